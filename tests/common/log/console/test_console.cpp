/*
 * Drives the console command registry, the line loop and the token parsers with fixed input, and
 * compares return codes and printed text exactly. The fixture registers two Demo commands before a
 * test and removes them afterwards. Run feeds one line to ExecuteConsoleLine and returns what
 * reached standard output, while Demo::last shows the argument text that was handed on. The loop
 * test reads its lines from a temporary file instead, and the parser tests need no fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KRCommon.h"
#include "KRConsoleLoop.h"
#include "KRLog.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Test command whose result 7 differs from the 0 and 1 that the console itself returns here, so a
// 7 proves that ExecCommand ran.
struct Demo : CKRConsleIFace {
    explicit Demo(const char* name) : CKRConsleIFace(name) {}
    void PrintHelp() override { printf("help of %s\n", CommandName()); }
    int ExecCommand(const char* args) override {
        last = args;
        return 7;
    }
    std::string last;
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterConsoleCommand(&a);
        RegisterConsoleCommand(&b);
        RegisterConsoleCommand(&a);  // once only
    }
    void TearDown() override {
        UnregisterConsoleCommand(&a);
        UnregisterConsoleCommand(&b);
    }
    std::string Run(const char* line, int want) {
        CaptureStdout();
        EXPECT_EQ(ExecuteConsoleLine(line), want) << line;
        // Pushes out text still held in the stdio buffer before the capture is read.
        fflush(stdout);
        return GetCapturedStdout();
    }
    // Registered by address, so both must outlive TearDown, which takes them off the list again.
    Demo a{"alpha"}, b{"log2"};
};

TEST_F(ConsoleTest, Dispatch) {
    EXPECT_EQ(Run("", 1), "");
    EXPECT_EQ(Run("alpha -x 1", 7), "");
    // The argument text starts right behind the name and keeps its leading space.
    EXPECT_EQ(a.last, " -x 1");
    EXPECT_EQ(Run("alpha", 7), "");
    EXPECT_EQ(a.last, "");
    const char* missing = "Does not exist command!!!\n";
    EXPECT_EQ(Run("beta", 0), missing);
    // Leading blanks are not skipped, so this name does not match alpha.
    EXPECT_EQ(Run(" alpha", 0), missing);
    EXPECT_EQ(Run(std::string(64, 'a').c_str(), 0), missing);
    EXPECT_EQ(Run("alph", 0), missing);
}

TEST_F(ConsoleTest, Help) {
    EXPECT_EQ(Run("help", 1), "Syn version number is 20140822\nCommand list:\nalpha\nlog2\n");
    EXPECT_EQ(Run("?  ", 1), "Syn version number is 20140822\nCommand list:\nalpha\nlog2\n");
    EXPECT_EQ(Run("help log2", 1), "help of log2\n");
    // A blank after the name or a dash in it is a syntax error; a well-formed name that is not
    // registered gets the other message.
    EXPECT_EQ(Run("help log2 ", 0), "Syntax error in parameters!!!\n");
    EXPECT_EQ(Run("help lo-g", 0), "Syntax error in parameters!!!\n");
    EXPECT_EQ(Run("help gamma", 0), "Does not exist command!!!\n");
}

TEST_F(ConsoleTest, LogHelpText) {
    CKRLog log;
    RegisterConsoleCommand(&log);
    const std::string out = Run("help log", 1);
    // The registry holds a pointer to this local, so it has to go before the test returns,
    // whatever the comparison below finds.
    UnregisterConsoleCommand(&log);
    EXPECT_EQ(
        out,
        "NAME\n"
        "       log - Set the log shows parameters.\n"
        "\n"
        "SYNOPSIS\n"
        "       log [-o|-ls|-li|-f|-s] [consle|network|close]|[0~7]|[]|[ip|path|cachesize] ...\n"
        "\n"
        "DESCRIPTION\n"
        "       -o, -- Set the log output mode.\n"
        "             'consle' is command line mode.\n"
        "             'network' is network output mode. Thereafter follows the IP address.\n"
        "             'close' is close output mode.\n"
        "             'custom' is custom output mode. This model requires programmers themselves in "
        "accordance with the log interface specification development output function\n"
        "\n"
        "       -ls, -- Set log level specified output.The value in 0 ~ 7 between.\n"
        "\n"
        "       -li, -- Set log contains a specified level the following output.The value In 0 ~ 7 between.\n"
        "\n"
        "       -f,  -- Set log is output to a file, and specify the path to the file. If you close the file "
        "output, then there is no file path.\n"
        "              '-f 0' is to close the file output.\n"
        "              '-f 1 path' is to open the file output.\n"
        "\n"
        "       -s, -- Set log file log the maximum amount of memory. The value in 1~100000 between.\n");
}

TEST_F(ConsoleTest, LoopReadsAllowedCharactersUntilExit) {
    FILE* in = tmpfile();
    fputs("alpha -a:b/c\\d.e?f\nalpha x!ignored\nnothing\nexit\nalpha never\n", in);
    rewind(in);
    SetSysRunning();
    CaptureStdout();
    // The name my-shell gives the prompt "my/". It appears four times: for two alpha lines, for
    // the unknown command and for exit.
    EXPECT_EQ(RunConsoleLoop("my-shell", in), 1);
    const std::string out = GetCapturedStdout();
    fclose(in);
    EXPECT_EQ(out, "my/my/my/Does not exist command!!!\nmy/");
    // The "!" ends the second line's text at " x". This value also shows that the line after exit
    // was not run.
    EXPECT_EQ(a.last, " x");
    EXPECT_TRUE(IsSysExit());
    // The run state is shared by the process, so it is put back for later tests.
    SetSysInit();
}

TEST(ConsoleTokens, Parsers) {
    int v = -1, d = -1;
    // Five characters are consumed, two blanks and three digits; d counts the digits alone.
    EXPECT_EQ(ParseNumberToken("  123 x", &v, &d), 5);
    EXPECT_EQ(v, 123);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(ParseNumberToken("12a", &v, &d), -1);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(ParseNumberToken("   ", &v, &d), -1);
    uint32_t ip = 0;
    int c = 0;
    EXPECT_EQ(ParseIpToken(" 10.1.2.3 rest", &ip, &c), 9);
    EXPECT_EQ(ip, 0x0A010203u);
    // c is the length of the address, 8, while the result 9 includes the blank before it.
    EXPECT_EQ(c, 8);
    for (const char* bad : {"", "  ", "1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4x"})
        EXPECT_EQ(ParseIpToken(bad, &ip, &c), -1) << bad;
    char w[32];
    // Here the result is the length of the word without the blanks before it, and CR ends the
    // word.
    EXPECT_EQ(ParseWordToken("  word\r\nmore", w, sizeof(w), &c), 4);
    EXPECT_STREQ(w, "word");
    // A word longer than the buffer is cut to fit.
    char small[4];
    EXPECT_EQ(ParseWordToken(" abcdefgh x", small, sizeof(small), &c), 3);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(c, 3);
    EXPECT_TRUE(IsValidIpText("255.255.255.255"));
    // The whole text must be the address, so the blank that ParseIpToken skips is refused here.
    EXPECT_FALSE(IsValidIpText(" 1.2.3.4"));
}

}  // namespace
