// The URL opener starts the desktop's opener with the URL as one argument,
// only for web and mail URLs. A recording stand-in for xdg-open, first on the
// PATH, writes the arguments it got and exits with a chosen code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KROpenUrl.h"
#include "KRTestFiles.h"
#include "KRTestLogCapture.h"

namespace {

class OpenUrlTest : public ::testing::Test {
protected:
    // One stand-in for the whole program: the opener is looked up once.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/kr_openurl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        const std::string script = s_dir + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\0' \"$#\" \"$@\" > \"$KR_OPENER_OUT\"\n"
                                 "while [ -n \"$KR_OPENER_HOLD\" ] && [ ! -e \"$KR_OPENER_HOLD\" ]; do\n"
                                 "  sleep 0.01\n"
                                 "done\n"
                                 "exit \"${KR_OPENER_EXIT:-0}\"\n";
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        const char* path = getenv("PATH");
        setenv("PATH", (s_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("KR_OPENER_OUT", (s_dir + "/args").c_str(), 1);
    }
    static void TearDownTestSuite() { ASSERT_EQ(system(("rm -rf '" + s_dir + "'").c_str()), 0); }
    void SetUp() override { Reset(); }
    static void Reset() {
        unlink((s_dir + "/args").c_str());
        setenv("KR_OPENER_EXIT", "0", 1);
        unsetenv("KR_OPENER_HOLD");
    }
    // The arguments the stand-in got, its count first; empty when it did not run.
    static std::vector<std::string> Args() {
        const std::string all = krtest::ReadFile(s_dir + "/args");
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

    static std::string s_dir;
};
std::string OpenUrlTest::s_dir;

}  // namespace

TEST_F(OpenUrlTest, WebAndMailUrlsReachTheOpenerAsOneArgument) {
    const char* const urls[] = {
        "http://example.test/a b/c?d=1&e=2",    "https://example.test/say?q=\"quoted\"&r='single'",
        "ftp://files.example.test/pub/x.zip",   "mailto:someone@example.test?subject=two words",
        "HTTPS://EXAMPLE.TEST/$(touch x);`id`",
    };
    for (const char* url : urls) {
        Reset();
        EXPECT_TRUE(krplat::OpenUrl(url)) << url;
        EXPECT_EQ(Args(), (std::vector<std::string>{"1", url}));
    }
}

TEST_F(OpenUrlTest, OtherTextsAreRefusedAndLogged) {
    const char* const refused[] = {
        "file:///etc/passwd", "/etc/passwd", "-h", "--help http://example.test", "javascript:alert(1)",
        "smb://host/share",   "http:",       "",   " http://example.test",
    };
    for (const char* text : refused) {
        KRStdoutLogCapture log(0x7Fu);
        EXPECT_FALSE(krplat::OpenUrl(text)) << text;
        EXPECT_TRUE(log.Has("OpenUrl", "refused")) << text;
        EXPECT_TRUE(Args().empty()) << text;
    }
}

TEST_F(OpenUrlTest, AFailingOpenerIsReportedAsFailure) {
    setenv("KR_OPENER_EXIT", "3", 1);
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_FALSE(krplat::OpenUrl("http://example.test/"));
    EXPECT_EQ(Args(), (std::vector<std::string>{"1", "http://example.test/"}));
    EXPECT_TRUE(log.Has("OpenUrl", "failed"));
}

TEST_F(OpenUrlTest, AnOpenerStillRunningAfterTheBoundIsCollectedLater) {
    const std::string hold = s_dir + "/hold";
    setenv("KR_OPENER_HOLD", hold.c_str(), 1);
    {
        KRStdoutLogCapture log(0x7Fu);
        EXPECT_TRUE(krplat::OpenUrl("https://example.test/slow", 50));
        EXPECT_TRUE(log.Has("OpenUrl", "still runs"));
    }
    std::ofstream(hold).put('x');
    // Wait, without collecting it, until the held opener has ended.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    unsetenv("KR_OPENER_HOLD");
    EXPECT_TRUE(krplat::OpenUrl("https://example.test/next"));
    // Both openers are collected: no child is left, not even a finished one.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
