// Queries of the lesson actions and the small texts made from lesson values.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "LessonWebText.h"
#include "WinUtility.h"

using namespace lessonweb;

namespace {

// Compares the texts built from lesson values with exact expected strings: request queries,
// durations, shortened file names, remote paths, status lines, message ids and escaped HTML. No
// request is sent and the tests share only a constant path, so they can run in any order. Where
// many inputs need the same check, a table pairs each input with its wanted result and one loop
// walks it, so a new case is usually one more row.
const char* const kApi = "/pc/index.php";

TEST(LessonWebText, EveryQueryAsTheServiceReadsIt) {
    char digest[33] = {};
    // 32 hex digits plus the terminator fill the 33-byte buffer exactly. Both checks are ASSERTs
    // because the digest goes into many rows below, which would all fail with it.
    ASSERT_EQ(GetMd5String("123456", digest), 32);
    ASSERT_STREQ(digest, "e10adc3949ba59abbe56e057f20f883e");
    const std::string d = digest;
    // Each row calls its query function while the table is being built, so the loop only compares
    // finished strings. The match is byte for byte: parameter order, lower-case hex escapes and a
    // plus for a space all count.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {CheckLoginQuery(kApi, "a&b c#+@x.cn", digest, kAppCode, nullptr, nullptr),
         "/pc/index.php?a=checkLogin&email=a%26b+c%23%2b%40x.cn&password=" + d + "&appCode=4"},
        {CheckLoginQuery(kApi, "t", digest, kAppCode, "E 1", "小明&"),
         "/pc/index.php?a=checkLogin&email=t&password=" + d +
             "&appCode=4&ec=E+1&nickname=%e5%b0%8f%e6%98%8e%26"},
        // A nickname only travels with an extra code.
        {CheckLoginQuery(kApi, "t", digest, kAppCode, "", "n"),
         "/pc/index.php?a=checkLogin&email=t&password=" + d + "&appCode=4"},
        {LessonInfoQuery(kApi, false, 7, 8, 9), "/pc/index.php?a=getLessonInfo&cid=7&uid=9"},
        {LessonInfoQuery(kApi, true, 7, 8, 9), "/pc/index.php?a=getLessonInfo&lid=8&uid=9"},
        {EduPathQuery(kApi, 8), "/pc/index.php?a=getLessonEduPath&lid=8"},
        {LessonStateQuery(kApi, 2, 8, 9, 7, digest),
         "/pc/index.php?a=lessonState&state=2&lid=8&tid=9&cid=7&psw=" + d},
        {ServerConfigQuery(kApi, 7, false), "/pc/index.php?a=getServerConfig&coursesId=7"},
        {ServerConfigQuery(kApi, 7, true), "/pc/index.php?a=getServerConfig&coursesId=7&refresh=1"},
        {PopedomQuery(kApi, 7, 8, 9), "/pc/index.php?a=checkPopedom&cid=7&lid=8&uid=9"},
        {LessonVideoPopedomQuery(kApi, 8, 9), "/pc/index.php?a=checkLessonVideoPopedom&lid=8&uid=9"},
        {VideoPopedomQuery(kApi, 5, 7, 8, 9), "/pc/index.php?a=checkVideoPopedom&vKey=5&cid=7&lid=8&uid=9"},
        {SoundQuery(kApi), "/pc/index.php?a=getSound"},
        {UserInfoQuery(kApi, 9), "/pc/index.php?a=getUserInfo&uid=9"},
        {StudentListQuery(kApi, 1, 8, false, 9, "x", 3, digest), "/pc/index.php?a=studentList&lid=8&typ=z"},
        {StudentListQuery(kApi, 1, 8, true, 9, "x", 3, digest), "/pc/index.php?a=studentList&lid=8&typ=d"},
        {StudentListQuery(kApi, 2, 8, false, 9, "王 五", 3, digest),
         "/pc/index.php?a=studentList&lid=8&typ=z&fun=add&uid=9&name=%e7%8e%8b+%e4%ba%94,1,3"},
        {StudentListQuery(kApi, 3, 8, false, 9, "x", 3, digest),
         "/pc/index.php?a=studentList&lid=8&typ=z&fun=del&uid=9"},
        {StudentListQuery(kApi, 4, 8, false, 9, "x", 3, digest),
         "/pc/index.php?a=studentList&lid=8&typ=z&fun=clear&psw=" + d},
        {StudentListQuery(kApi, 5, 8, false, 9, "x", 3, digest), ""},
        {ShareDocAddQuery(kApi, 9, 7, 1234, "讲义 1.pdf", "http://h/a b?x=1&y=2"),
         "/pc/index.php?a=shareDoc&act=add&uid=9&rid=7&fileSize=1234&fileName=%e8%ae%b2%e4%b9%89+1.pdf"
         "&url=http%3a//h/a+b%3fx%3d1%26y%3d2"},
        {ShareDocDelQuery(kApi, 20000000, 7, digest),
         "/pc/index.php?a=shareDoc&act=del&id=20000000&rid=7&psw=" + d},
        {VupStartQuery(kApi, 8, 9, 7, digest, 11, 4096, 3723),
         "/pc/index.php?a=lessonManager&act=VupStart&id=8&tid=9&cid=7&psw=" + d +
             "&key=11&size=4096&time=01:02:03"},
        {VupEndQuery(kApi, 8, 9, 7, digest, "/v/9/课 1.mp4"),
         "/pc/index.php?a=lessonManager&act=VupEnd&id=8&tid=9&cid=7&&psw=" + d +
             "&path=/v/9/%e8%af%be+1.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LessonWebText, DurationTextsBothWays) {
    // 1 * 3600 + 2 * 60 + 3 = 3723. Parts count from the right, so two parts are minutes and
    // seconds, and one is seconds alone.
    EXPECT_EQ(ParseDurationText("1:02:03"), 3723);
    EXPECT_EQ(ParseDurationText("02:03"), 123);
    EXPECT_EQ(ParseDurationText("75"), 75);
    EXPECT_EQ(ParseDurationText(""), 0);
    EXPECT_EQ(ParseDurationText(nullptr), 0);
    // Hours past the int range, and parts past 64 bits, are held to the range.
    EXPECT_EQ(ParseDurationText("596524:00:00"), INT_MAX);
    // 596524 hours are 2147486400 seconds, just beyond what an int holds in either direction.
    EXPECT_EQ(ParseDurationText("-596524:00:00"), INT_MIN);
    EXPECT_EQ(ParseDurationText("99999999999999999999:99999999999:9"), INT_MAX);
    EXPECT_EQ(ParseDurationText("1:99999999999"), INT_MAX);
    // The largest int reached without clamping: 2147482800 + 840 + 7 = 2147483647.
    EXPECT_EQ(ParseDurationText("596523:14:07"), INT_MAX);
    EXPECT_EQ(DurationText(3723), "01:02:03");
    // All three fields are written and padded even when hours and minutes are zero.
    EXPECT_EQ(DurationText(59), "00:00:59");
}

TEST(LessonWebText, LongNamesKeepTheirExtensionAndWholeCharacters) {
    // 120 characters of three bytes each: cut within 96 bytes, no split character.
    std::string stem;
    for (int i = 0; i < 116; ++i) stem += "资";
    const std::string shared = ShareDocFileName("/home/u/docs/" + stem + ".pdf");
    EXPECT_LE(shared.size(), 95u);
    // Three dots mark the cut and the extension follows, seven bytes in all.
    EXPECT_EQ(shared.substr(shared.size() - 7), "...\x2epdf");
    // Whatever precedes those seven bytes must be a multiple of three, or a character was split.
    // Of the 88 bytes left under the limit, whole characters can fill at most 87.
    EXPECT_EQ((shared.size() - 7) % 3, 0u);
    EXPECT_EQ(ShareDocFileName("C:\\a\\short.doc"), "short.doc");
    // One-byte characters with no extension can use the limit to the last byte.
    EXPECT_EQ(ShareDocFileName(std::string(200, 'n')).size(), 95u);

    EXPECT_EQ(VideoRemoteName(9, "/r/lesson.mp4"), "9/lesson.mp4");
    const std::string longName = std::string(70, 'v') + ".mp4";
    const std::string remote = VideoRemoteName(9, "/r/" + longName);
    // The 74-byte name shrinks to 52 + 3 + 4 = 59 bytes, and the user id folder stays whole in
    // front.
    EXPECT_EQ(remote, "9/" + std::string(52, 'v') + "....mp4");
    EXPECT_EQ(VideoRemotePath("video", "9/a.mp4"), "/video/9/a.mp4");
    // Slashes on either side of the join, or missing from both, still give exactly one.
    EXPECT_EQ(VideoRemotePath("/video/", "/9/a.mp4"), "/video/9/a.mp4");
    EXPECT_EQ(VideoRemotePath("", "9/a.mp4"), "/9/a.mp4");
    EXPECT_EQ(StripTrailingSlash("/v/"), "/v");
    EXPECT_EQ(StripTrailingSlash("/v\\"), "/v");
    // Only one slash is removed, not the whole run.
    EXPECT_EQ(StripTrailingSlash("/v//"), "/v/");
}

TEST(LessonWebText, LessonStateTexts) {
    const struct {
        uint8_t state;
        uint8_t room;
        const char* text;
    } cases[] = {
        {0, 1, "未开始上课"}, {1, 2, "已试讲12分钟"}, {2, 2, "已上课12分钟"},
        {3, 5, "已下课"},     {4, 0, ""},             {9, 0, ""},
    };
    for (const auto& c : cases) {
        // The cast prints the state as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(RoomStatusForLessonState(c.state), c.room) << int(c.state);
        EXPECT_EQ(LessonStatusText(false, c.state, 12), c.text) << int(c.state);
        // With the flag set, the text is the same for every state in the table, even those that
        // otherwise have none.
        EXPECT_EQ(LessonStatusText(true, c.state, 12), "点播中");
    }
}

TEST(LessonWebText, LoginFailuresAndEscapedServerText) {
    const int errors[] = {0, 1, 2, 3, 4, 7, -1, 99};
    // Paired with errors by index, so both arrays must grow together: 7 and -1 share 905, while 99
    // gets 903.
    const uint32_t ids[] = {0, 906, 907, 902, 904, 905, 905, 903};
    for (size_t i = 0; i < std::size(errors); ++i) EXPECT_EQ(LoginMessageId(errors[i]), ids[i]) << errors[i];
    // The ampersands of the new entities must not be escaped again, or &lt; would turn into
    // &amp;lt;.
    EXPECT_EQ(HtmlEscape("<b>\"A&B's\"</b>"), "&lt;b&gt;&quot;A&amp;B&#39;s&quot;&lt;/b&gt;");
}

}  // namespace
