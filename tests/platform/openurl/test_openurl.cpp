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
#include "KRTestOpener.h"
#include "KRTestLogCapture.h"

namespace {

class OpenUrlTest : public ::testing::Test {
protected:
    // One stand-in for the whole program: the opener is looked up once.
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
    void SetUp() override { Reset(); }
    static void Reset() { krtest::OpenerStandIn::Reset(); }
    static std::vector<std::string> Args() { return krtest::OpenerStandIn::Args(); }
};

}  // namespace

TEST_F(OpenUrlTest, WebAndMailUrlsReachTheOpenerAsOneArgument) {
    struct Case {
        const char* url;
        const char* arg;  // what the opener gets
    } cases[] = {
        {"http://example.test/a b/c?d=1&e=2", "http://example.test/a b/c?d=1&e=2"},
        {"https://example.test/say?q=\"quoted\"&r='single'",
         "https://example.test/say?q=\"quoted\"&r='single'"},
        {"ftp://files.example.test/pub/x.zip", "ftp://files.example.test/pub/x.zip"},
        {"HTTPS://EXAMPLE.TEST/$(touch x);`id`", "HTTPS://EXAMPLE.TEST/$(touch x);`id`"},
        {"mailto:someone@example.test", "mailto:someone@example.test"},
        // A mail URL's query could attach a local file: the address alone goes.
        {"mailto:someone@example.test?subject=two words", "mailto:someone@example.test"},
        {"MailTo:a@example.test?attach=/home/u/.ssh/id_rsa&body=x", "MailTo:a@example.test"},
    };
    for (const Case& c : cases) {
        Reset();
        EXPECT_TRUE(krplat::OpenUrl(c.url)) << c.url;
        EXPECT_EQ(Args(), (std::vector<std::string>{"1", c.arg}));
    }
}

TEST_F(OpenUrlTest, OtherTextsAreRefusedAndLogged) {
    const char* const refused[] = {
        "file:///etc/passwd", "/etc/passwd", "-h", "--help http://example.test", "javascript:alert(1)",
        "smb://host/share",   "http:",       "",   " http://example.test",
        "mailto:?to=a@example.test&attach=/etc/passwd",
    };
    for (const char* text : refused) {
        KRStdoutLogCapture log(0x7Fu);
        EXPECT_FALSE(krplat::OpenUrl(text)) << text;
        EXPECT_TRUE(log.Has("OpenUrl", "refused")) << text;
        EXPECT_TRUE(Args().empty()) << text;
    }
}

TEST_F(OpenUrlTest, AFailingOpenerIsReportedAsFailure) {
    krtest::OpenerStandIn::Reset(3);
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_FALSE(krplat::OpenUrl("http://example.test/"));
    EXPECT_EQ(Args(), (std::vector<std::string>{"1", "http://example.test/"}));
    EXPECT_TRUE(log.Has("OpenUrl", "failed"));
}

TEST_F(OpenUrlTest, AnOpenerStillRunningAfterTheBoundIsCollectedLater) {
    const std::string hold = krtest::OpenerStandIn::Dir() + "/hold";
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
