#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "LogFile.h"

namespace {

// Two processes log to one file with a small cap: nothing is overwritten or
// lost, no file holds NUL bytes, and every copy stays near the cap.
TEST(LogFileProcesses, TwoWritersShareRotation) {
    char tmpl[] = "/tmp/kr_logfile2_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/shared.log";
    // The log file's named mutex goes into this folder, not a shared one.
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const int kEntries = 300, kCap = 4096, kBackups = 40;
    const size_t kEntryLen = 20 + 31 + 2;  // stamp, text, CR LF
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            alarm(30);
            CLogFile f(path.c_str(), true);
            f.SetMaxSize(kCap);
            f.SetBackupCount(kBackups);
            for (int i = 0; i < kEntries; ++i) {
                char text[64];
                snprintf(text, sizeof(text), "writer%d seq%04d payload-payload", k, i);
                if (f.vLogInfo(text) != 1) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t p : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    CLogFile names(path.c_str(), true);
    std::set<std::string> seen;
    int files = 0;
    for (int n = 0; n <= kBackups; ++n) {
        const std::string p = n == 0 ? path : names.CopyPath(n);
        std::ifstream f(p, std::ios::binary);
        if (!f) continue;
        ++files;
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string t = ss.str();
        EXPECT_EQ(t.find('\0'), std::string::npos) << p;
        // Each writer checks the size before its own entry: a copy may pass
        // the cap by one entry per writer.
        EXPECT_LE(t.size(), static_cast<size_t>(kCap) - 1 + 2 * kEntryLen) << p;
        std::istringstream lines(t);
        std::string line;
        while (std::getline(lines, line)) {
            ASSERT_EQ(line.size(), kEntryLen - 1) << p << ": " << line;  // stamp, text, CR
            EXPECT_TRUE(seen.insert(line.substr(20, 15)).second) << line;
        }
    }
    EXPECT_GT(files, 3);
    EXPECT_EQ(seen.size(), 2u * kEntries);
    if (oldRuntime)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
