// The main of every test program. The tests run with a runtime folder
// (XDG_RUNTIME_DIR) of the program's own under /tmp, removed at exit:
// without one Qt makes /tmp/runtime-<user> and leaves it, and with the
// session's one the code under test would put its sockets and locks beside
// those of a running Tavren. A test that wants another folder sets its own
// and puts this one back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string g_runtime;
pid_t g_owner = 0;

// Runs after the static objects made during the tests are gone (Qt's among
// them), so nothing makes the folder again.
void RemoveRuntime() {
    if (getpid() != g_owner) return;  // a forked child that exits
    std::error_code ec;
    std::filesystem::remove_all(g_runtime, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // A death test's child runs this program again and dies: it keeps its
    // parent's folder.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    char tmpl[] = "/tmp/kr_test_run_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("kr_test: cannot make a runtime folder");
        return 1;
    }
    g_runtime = tmpl;
    g_owner = getpid();
    std::atexit(RemoveRuntime);
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
