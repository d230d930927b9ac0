// Launch strings from a web page, the updater's "rename" and the string
// helpers the decoding stands on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AutoUpdate.h"
#include "CommandLine.h"
#include "KRTestFiles.h"
#include "KRTestLogCapture.h"
#include "KRTestTempIni.h"
#include "KrWinApp.h"
#include "WinUtility.h"

namespace {

// Starts with a fresh record each time, so nothing carries over between calls. Parsing also
// carries out a "rename" found in the tokens, which the RenameCommand tests below rely on.
WebLaunchParam Parse(const std::vector<std::string>& tokens, bool keep = false) {
    WebLaunchParam p;
    ParseCommandLine(tokens, keep, &p);
    return p;
}

}  // namespace

TEST(WebLaunch, DecodesFieldsOfALaunchString) {
    struct Case {
        const char* token;
        int valid;
        uint32_t course;
        uint32_t lesson;
        // Set for a valid launch that names no lesson, where a lesson ID of 0 counts as none.
        int direct;
        const char* user;
        const char* nick;
    };
    // Keys match in any case, and of two equal keys the later wins. A launch without a user is
    // invalid and leaves even its course at 0. Numbers stop at the first non-digit, so "5x" is 5
    // and "abc" is 0, and 99999999999 is held at the largest 32-bit value. Escapes are decoded
    // after the fields are split, so %3B puts a semicolon into the name without ending it, and the
    // malformed %zz stays as written. Unknown keys, empty fields and a key without "=" are passed
    // over.
    const Case cases[] = {
        {"QuorvelTavren:user=zhang;coursesid=12;", 1, 12, 0, 1, "zhang", ""},
        {"QuorvelTavren:USER=li;LessonId=7;coursesId=3", 1, 3, 7, 0, "li", ""},
        {"quorveltavren:coursesid=12", 0, 0, 0, 0, "", ""},
        {"QUORVELTAVREN:user=a;user=b;name=n1;name=n2;lessonid=0", 1, 0, 0, 1, "b", "n2"},
        {"QuorvelTavren:user=a;coursesid=abc;lessonid=5x", 1, 0, 5, 0, "a", ""},
        {"QuorvelTavren:user=a;coursesid=99999999999", 1, 4294967295u, 0, 1, "a", ""},
        {"QuorvelTavren:user=%E5%BC%A0;name=a%3Bb%zz", 1, 0, 0, 1, "张", "a;b%zz"},
        {"QuorvelTavren:user=a;other=1;;name", 1, 0, 0, 1, "a", ""},
    };
    for (const Case& c : cases) {
        const WebLaunchParam p = Parse({c.token});
        EXPECT_EQ(c.valid, p.bValid) << c.token;
        EXPECT_EQ(c.course, p.uCoursesId) << c.token;
        EXPECT_EQ(c.lesson, p.uLessonId) << c.token;
        EXPECT_EQ(c.direct, p.bDirect) << c.token;
        EXPECT_STREQ(c.user, p.szUserName) << c.token;
        EXPECT_STREQ(c.nick, p.szNickName) << c.token;
    }
    // No tokens at all, and a token that is no launch string.
    EXPECT_EQ(0, Parse({}).bValid);
    EXPECT_EQ(0, Parse({"/updated", "user=a"}).bValid);
}

TEST(WebLaunch, TextsAreCutAtAWholeCharacter) {
    // 85 three-byte characters (255 bytes) and one more: 255 bytes fit.
    std::string user;
    for (int i = 0; i < 86; ++i) user += "张";
    // 31 bytes hold ten three-byte characters and one byte: the eleventh
    // character is dropped whole.
    std::string ec = "a";
    for (int i = 0; i < 11; ++i) ec += "张";
    // Both texts are too long, which also shows that cutting the first does not disturb the
    // reading of the second.
    const WebLaunchParam p = Parse({"QuorvelTavren:user=" + user + ";ec=" + ec}, true);
    EXPECT_EQ(255u, strlen(p.szUserName));
    EXPECT_EQ(0, memcmp(p.szUserName, user.data(), 255));
    EXPECT_EQ(31u, strlen(p.szExtraCode));
    EXPECT_EQ(ec.substr(0, 31), p.szExtraCode);

    // A cut inside a character steps back to its start.
    const WebLaunchParam q = Parse({"QuorvelTavren:user=x" + user}, false);
    // After the "x", 254 of the 255 bytes are left: 84 whole characters take 252 and the 85th does
    // not fit, so 1 + 252 = 253.
    EXPECT_EQ(253u, strlen(q.szUserName));
}

TEST(WebLaunch, ExtraCodeIsKeptOnlyWhenAskedAndNeverLogged) {
    KRStdoutLogCapture log(0);
    const std::string token = "QuorvelTavren:user=a;ec=S3cr3tCode;lessonid=2";
    EXPECT_STREQ("", Parse({token}, false).szExtraCode);
    // The launch string occurs twice, as when the updater passes the program's own arguments back;
    // the code must still be kept and neither copy logged.
    EXPECT_STREQ("S3cr3tCode", Parse({token, "/param", token, "/updated"}, true).szExtraCode);
    EXPECT_EQ(0, log.Count("S3cr3tCode"));
    EXPECT_GT(log.Count("param test:user=a;ec=***;lessonid=2"), 0);
    EXPECT_GT(log.Count("UserName:a, uCoursesId=0, uLessonId=2, bDirect=0, ExtraCode=***"), 0);
    // The key keeps its own spelling, and the value is masked up to the next semicolon or blank.
    EXPECT_EQ("x EC=***;ec=*** y", MaskLaunchCode("x EC=1;ec=2 y"));
}

// Refused with 0: no text, a buffer without room even for the NUL, and a missing place for a
// number.
TEST(WebLaunch, DecoderRefusesMissingArguments) {
    char u[8], n[8], e[8];
    uint32_t c = 0, l = 0;
    EXPECT_EQ(0, DecodeWebLaunchParams(nullptr, u, 8, n, 8, &c, &l, e, 8));
    EXPECT_EQ(0, DecodeWebLaunchParams("user=a", u, 0, n, 8, &c, &l, e, 8));
    EXPECT_EQ(0, DecodeWebLaunchParams("user=a", u, 8, n, 8, &c, nullptr, e, 8));
}

TEST(CommandLineArgs, TokensAreTheArgumentsAsGiven) {
    const char* argv[] = {"/opt/Tavren", "QuorvelTavren:user=a b;name=c", "/param", "/updated", nullptr};
    // The count includes the program's path, which is not a token, so four arguments give three
    // tokens.
    SetCommandLineArgs(4, argv);
    std::vector<std::string> t;
    EXPECT_EQ(3, SplitCommandLine(t));
    EXPECT_EQ((std::vector<std::string>{"QuorvelTavren:user=a b;name=c", "/param", "/updated"}), t);
    // With nothing but the program's path there are no tokens, and the earlier ones must not
    // linger.
    SetCommandLineArgs(1, argv);
    EXPECT_EQ(0, SplitCommandLine(t));
}

TEST(CommandLineArgs, TheApplicationKeepsTheRecord) {
    // The smallest application object the test can create, with message sending turned into a
    // no-op.
    struct App : CKrWinApp {
        void SendTextMessage(const std::string&, long) override {}
    } app;
    EXPECT_EQ(0, app.GetWebLaunchParam().bValid);
    SetCommandLineArgs(std::vector<std::string>{"QuorvelTavren:name=n;user=u;ec=c;coursesid=4"});
    app.ParseCommandLine(true);
    const WebLaunchParam& p = app.GetWebLaunchParam();
    EXPECT_EQ(1, p.bValid);
    EXPECT_EQ(1, p.bDirect);
    EXPECT_EQ(4u, p.uCoursesId);
    EXPECT_STREQ("u", p.szUserName);
    EXPECT_STREQ("n", p.szNickName);
    EXPECT_STREQ("c", p.szExtraCode);
    // The arguments are shared by the whole process, so they are cleared for the tests that
    // follow.
    SetCommandLineArgs(std::vector<std::string>{});
}

TEST(StringHelpers, DivisionAndOccurrence) {
    KRStdoutLogCapture log(0);
    int n = -1;
    // Two separators give three pieces, the middle one empty. The array belongs to the caller, who
    // frees it with the same count.
    char** p = StringDivision("a||b", '|', &n);
    ASSERT_EQ(3, n);
    EXPECT_STREQ("a", p[0]);
    EXPECT_STREQ("", p[1]);
    EXPECT_STREQ("b", p[2]);
    FreeStringDivision(p, n);
    p = StringDivision("|", '|', &n);
    ASSERT_EQ(2, n);
    EXPECT_STREQ("", p[1]);
    FreeStringDivision(p, n);

    // An empty or null text gives no array and a count of 0, so there is nothing to free.
    EXPECT_EQ(nullptr, StringDivision("", '|', &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, StringDivision(nullptr, '|', &n));
    EXPECT_TRUE(log.Has("CWinUtility", "strSource = 0"));
    EXPECT_TRUE(log.Has("CWinUtility", "strSource = 1"));
    EXPECT_EQ(2, GetCharOccurrence("a;b;", ';'));
    EXPECT_EQ(0, GetCharOccurrence(nullptr, ';'));
    EXPECT_TRUE(log.Has("CWinUtility", "strSource == NULL"));
}

// "rename" from the updater, in a private program folder.
class RenameCommand : public KRTempDirTest {
protected:
    RenameCommand() : KRTempDirTest("kr_rename_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // Renames act on the update folder, so it has to be the private one before any test parses
        // a command.
        SetUpdateFolder(dir);
    }
    void TearDown() override {
        SetUpdateFolder("");
        KRTempDirTest::TearDown();
    }
    // Replaces an existing file, so a loop can restore its starting state. The temporary stream is
    // closed when the statement ends, so the text is on disk before the next call.
    void Put(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
    std::string Get(const std::string& name) { return krtest::ReadFile(dir + "/" + name); }
    bool Has(const std::string& name) {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0;
    }
};

TEST_F(RenameCommand, AloneOrWithOneNameFinishesTheSelfUpdate) {
    // The word is accepted in any case, and a single name after it makes no difference.
    for (const std::vector<std::string>& line : {std::vector<std::string>{"rename"}, {"RENAME", "x"}}) {
        Put("KRUpdate", "old");
        Put("KRUpdate_upg", "new");
        Parse(line);
        EXPECT_EQ("new", Get("KRUpdate"));
        EXPECT_FALSE(Has("KRUpdate_upg"));
    }
}

TEST_F(RenameCommand, FirstWithTwoNamesRenames) {
    Put("Tavren_new", "new");
    Put("Tavren", "old");
    // Exactly two names after the word: the first file takes the place of the second.
    Parse({"rename", "Tavren_new", "Tavren"});
    EXPECT_EQ("new", Get("Tavren"));
    EXPECT_FALSE(Has("Tavren_new"));
}

TEST_F(RenameCommand, UpdaterRestartWithPageParametersFinishesOnlyItsOwnSwap) {
    WebLaunchParam p;
    Put("KRUpdate", "old");
    Put("KRUpdate_upg", "new");
    // Text from a page follows the names here, which normally rules a rename out. The pair
    // KRUpdate_upg and KRUpdate is the exception, and the launch string after it is still decoded.
    ParseCommandLine({"rename", "KRUpdate_upg", "KRUpdate", "QuorvelTavren:user=a;coursesid=3", "/param", "/updated"},
                     false, &p);
    EXPECT_EQ("new", Get("KRUpdate"));
    EXPECT_FALSE(Has("KRUpdate_upg"));
    EXPECT_EQ(1, p.bValid);
    EXPECT_EQ(3u, p.uCoursesId);

    // The same pair anywhere but first is still a page's text.
    Put("KRUpdate_upg", "newer");
    Parse({"QuorvelTavren:user=a", "rename", "KRUpdate_upg", "KRUpdate"});
    EXPECT_EQ("new", Get("KRUpdate"));
    EXPECT_TRUE(Has("KRUpdate_upg"));
}

TEST_F(RenameCommand, IgnoredWhereAPageCouldHaveWrittenIt) {
    KRStdoutLogCapture log(0);
    // The first four are refused for their form: the word is not first, or page text follows a
    // pair that is not the updater's own. The last three have the right form but a name that leads
    // out of the folder or into a subfolder.
    const std::vector<std::vector<std::string>> lines = {
        {"QuorvelTavren:user=a", "rename", "Tavren_new", "Tavren"},
        {"rename", "Tavren_new", "Tavren", "QuorvelTavren:user=a"},
        {"/updated", "rename", "Tavren_new", "Tavren"},
        {"/updated", "rename"},
        {"rename", "../Tavren_new", "Tavren"},
        {"rename", "Tavren_new", "sub/Tavren"},
        {"rename", "..", "Tavren"},
    };
    for (const auto& line : lines) {
        // All files are restored for each line. The waiting KRUpdate_upg would disappear if a
        // refused rename were taken for the updater's own swap.
        Put("Tavren_new", "new");
        Put("Tavren", "old");
        Put("KRUpdate_upg", "new");
        Parse(line);
        EXPECT_EQ("old", Get("Tavren")) << line[0] << " " << line[1];
        EXPECT_TRUE(Has("Tavren_new"));
        EXPECT_TRUE(Has("KRUpdate_upg"));
    }
    // The two messages come from different places: one for a command in the wrong form, the other
    // for names that RenameProgramFile does not accept.
    EXPECT_TRUE(log.Has("CKrWinApp", "rename ignored"));
    EXPECT_TRUE(log.Has("CAutoUpdate", "RenameProgramFile refused"));
}
