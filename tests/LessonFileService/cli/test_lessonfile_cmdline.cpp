// The service's command-line dispatch in-process (also run under the
// sanitizers, which the process tests are not).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../EduTestGen.h"
#include "LessonFileEdit.h"
#include "LessonFileService.h"

using namespace edutest;

namespace {

// Calls the service's command-line dispatcher directly and judges it by its return code and by
// what it prints. RunCmd builds an argv, routes the console through Capture into g_console for
// that one call and hands back the code, so a test has to read g_console before it runs the next
// command.
std::string g_console;
void Capture(const char* text) {
    g_console += text;
}

int RunCmd(std::vector<std::string> args) {
    std::vector<const char*> argv = {"LessonFileService"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    g_console.clear();
    SetEduConsole(Capture);
    const int rc = RunLessonFileCommandLine(static_cast<int>(argv.size()), argv.data());
    SetEduConsole(nullptr);
    return rc;
}

}  // namespace

TEST(LessonFileCmdLine, DispatchesAndRefuses) {
    TempDir dir;
    File f;
    f.head = Head{3, 4, 0, 0, 0, 0x01335256};
    f.recs = {Audio(1500, 1200), ViceKey(900)};
    WriteAll(dir / "a.edu", f.Build());
    EXPECT_EQ(RunCmd({"-cef", dir / "a.edu"}), 0);
    EXPECT_NE(g_console.find("read pack cnt:2  total_cnt:2\ncheck file success...\n"), std::string::npos);

    // The code is 0 even though nothing is converted: the file already has the current version,
    // and the console text and the absent b.edu show the refusal.
    EXPECT_EQ(RunCmd({"-o2n", dir / "a.edu", dir / "b.edu"}), 0);
    EXPECT_EQ(g_console, "Edu file system version != 1000! 1895\n");
    EXPECT_FALSE(Exists(dir / "b.edu"));

    struct Case {
        std::vector<std::string> args;
        int line;
    } cases[] = {{{}, 212}, {{"-o2n", "x"}, 199}, {{"-cef", "x", "y"}, 185}, {{"-cef", "x", "y", "z"}, 212}};
    for (const Case& c : cases) {
        EXPECT_EQ(RunCmd(c.args), -1) << c.line;
        EXPECT_EQ(g_console, "input param invalid! " + std::to_string(c.line) + "\nprogram exit!\n");
    }
}
