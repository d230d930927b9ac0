// The page commands' parameters, the chat record on the wire, chat
// pictures, FTP remote paths and progress, courseware kinds, and where a
// floating chat window goes: the decisions that need no window.
#include <gtest/gtest.h>

#include "KRPlatform.h"
#include "StagePageRules.h"

namespace {

TEST(StagePageParams, TextsAndLeadingDigits) {
    const std::vector<std::string> p = {"cmd", "12abc", "abc", "", " 7", "-3x", "99999999999999"};
    EXPECT_EQ(JsParam(p, 0), "cmd");
    EXPECT_EQ(JsParam(p, 9), "");
    // Reading stops at the first character that is no digit, after optional spaces and a sign:
    // "12abc" gives 12, " 7" gives 7, "-3x" gives -3. No digits at all, or an index past the end
    // such as 42, gives 0, and 99999999999999 stops at 0x7FFFFFFF instead of wrapping.
    const struct {
        size_t i;
        long value;
    } cases[] = {{1, 12}, {2, 0}, {3, 0}, {4, 7}, {5, -3}, {6, 0x7FFFFFFF}, {42, 0}};
    for (const auto& c : cases) EXPECT_EQ(JsNumber(p, c.i), c.value) << c.i;
    // Case is ignored but the whole name must match, so a prefix such as "getPar" is refused.
    EXPECT_TRUE(JsNameIs("GETPARA", "getPara"));
    EXPECT_FALSE(JsNameIs("getPar", "getPara"));
}

// Counts the GBK characters of a well-formed GBK text.
size_t GbkChars(const std::string& g) {
    size_t n = 0;
    // A byte of 0x81 or more leads a two-byte character. The body moves i along the bytes while
    // the loop's step counts characters.
    for (size_t i = 0; i < g.size(); ++n) i += static_cast<unsigned char>(g[i]) >= 0x81 ? 2 : 1;
    return n;
}

TEST(StageChatRecord, NicknameAndTextInGbkCutAtWholeCharacters) {
    const std::string nick = "老师";
    // The record is one length byte, the nickname, the text and a closing NUL. The length counts
    // GBK bytes: the two characters of this nickname give 4, not the 6 they take in UTF-8.
    std::string rec = ChatWireRecord(nick, "你好 a");
    const std::string gNick = krplat::Utf8ToGbk(nick), gText = krplat::Utf8ToGbk("你好 a");
    EXPECT_EQ(rec, std::string(1, static_cast<char>(gNick.size())) + gNick + gText + std::string(1, '\0'));
    // An empty nickname: the record begins with its NUL length.
    rec = ChatWireRecord("", "x");
    // The explicit length 3 is needed because the literal holds NULs; without it the string would
    // end before its first byte.
    EXPECT_EQ(rec, std::string("\0x\0", 3));

    // 70 GBK bytes of nickname: "a", 34 double-byte characters and "b"; a
    // character sits on bytes 64 and 65, so the cut steps back to 63.
    std::string odd = "a";
    for (int i = 0; i < 34; ++i) odd += "中";
    odd += "b";
    rec = ChatWireRecord(odd, "t");
    EXPECT_EQ(static_cast<unsigned char>(rec[0]), 63u);
    // With single-byte characters nothing straddles the limit, so the nickname keeps the full 64
    // bytes.
    const std::string even = std::string(70, 'n');
    EXPECT_EQ(static_cast<unsigned char>(ChatWireRecord(even, "t")[0]), 64u);

    // Text lengths around the cut, in GBK bytes.
    const struct {
        std::string text;
        size_t sent;
    } cases[] = {
        {std::string(kChatTextWhole, 'x'), kChatTextWhole},
        {std::string(kChatTextWhole + 1, 'x'), kChatTextCut},
        // Double-byte characters only: 81 879 would split one.
        {[] {
             std::string s;
             // At two bytes each these characters come to at least kChatTextWhole + 1 bytes,
             // whether that constant is odd or even, so the text is long enough to be cut.
             for (size_t i = 0; i < (kChatTextWhole + 2) / 2; ++i) s += "中";
             return s;
         }(),
         kChatTextCut - 1},
    };
    for (const auto& c : cases) {
        rec = ChatWireRecord("", c.text);
        // The two bytes taken off are the zero nickname length in front and the closing NUL.
        const size_t textLen = rec.size() - 2;
        EXPECT_EQ(textLen, c.sent);
        EXPECT_EQ(rec.back(), '\0');
        const std::string body = rec.substr(1, textLen);
        // Half a character would not survive the conversion to UTF-8 and back, so an unchanged
        // body shows the cut fell between characters.
        EXPECT_EQ(krplat::Utf8ToGbk(krplat::GbkToUtf8(body)), body) << "a character was split";
        EXPECT_GT(GbkChars(body), 0u);
    }
}

TEST(StageChatPictures, NamesPlainOnlyAndFolderRewritten) {
    const std::string text = std::string("a<img src=\"../../temp/p1.png\">b") + kChatPicturePrefix +
                             "../x.png\">" + kChatPicturePrefix + "d/e.png\">" + kChatPicturePrefix + "q.jpg\">";
    // Names come back in text order and unfiltered, "../x.png" included; whether one is a plain
    // file name is left to IsPlainPictureName.
    const std::vector<std::string> names = ChatPictureNames(text);
    ASSERT_EQ(names, (std::vector<std::string>{"p1.png", "../x.png", "d/e.png", "q.jpg"}));
    // Two dots in a row are refused anywhere in a name, even in "a..b", which is stricter than
    // FtpRemotePath's rule.
    const struct {
        const char* name;
        bool plain;
    } cases[] = {{"p1.png", true}, {"../x.png", false}, {"d/e.png", false}, {"a\\b.png", false},
                 {"..", false},    {"", false},        {"a..b", false}};
    for (const auto& c : cases) EXPECT_EQ(IsPlainPictureName(c.name), c.plain) << c.name;

    EXPECT_EQ(ReplaceChatPictureFolder("<img src=\"../../temp/a.png\"><img src=\"../../temp/b.png\">",
                                       "http://h:8/img/20261217/1001"),
              "<img src=\"http://h:8/img/20261217/1001/a.png\"><img src=\"http://h:8/img/20261217/1001/b.png\">");
    // The root and the file name come off the remote path and the rest joins the prefix with a
    // single slash, whether or not prefix and root carry slashes of their own.
    const struct {
        const char *prefix, *root, *remote, *url;
    } urls[] = {
        {"http://h/img/", "images", "/images/20261217/1001/a.png", "http://h/img/20261217/1001"},
        {"http://h/img", "/images/", "/images/20261217/1001/a.png", "http://h/img/20261217/1001"},
        {"http://h/img", "", "/20261217/1001/a.png", "http://h/img/20261217/1001"},
    };
    for (const auto& u : urls) EXPECT_EQ(ChatPictureFolderUrl(u.prefix, u.root, u.remote), u.url) << u.root;
    const std::string folder = ChatPictureRemoteFolder(0, 1001);
    // Only the length and the tail are compared, so the test holds whether time 0 falls on
    // 19700101 or, in a zone west of Greenwich, on 19691231.
    EXPECT_EQ(folder.size(), std::string("/19700101/1001/").size());
    EXPECT_EQ(folder.substr(folder.size() - 6), "/1001/");
}

TEST(StageFtpRules, RemotePaths) {
    // The root goes in front unless the path is given as absolute. A path counts as absolute in
    // the result only if it begins with a slash and either was given so or has no root: "d/x.doc"
    // gains its slash but leaves the flag false. ".." is refused as a whole component, with
    // backslashes separating too, so "a..b/x" passes.
    const struct {
        const char *root, *path;
        bool givenAbsolute;
        bool ok;
        const char* out;
        bool absoluteFlag;
    } cases[] = {
        {"share", "x.doc", false, true, "/share/x.doc", false},
        {"/share/", "x.doc", false, true, "/share/x.doc", false},
        {"/share", "/x.doc", false, true, "/share/x.doc", false},
        {"", "x.doc", false, true, "/x.doc", false},
        {"", "/d/x.doc", false, true, "/d/x.doc", true},
        {"share", "/d/x.doc", true, true, "/d/x.doc", true},
        {"share", "d/x.doc", true, true, "/d/x.doc", false},
        {"share", "../x.doc", false, false, "", false},
        {"share", "/a/../../x", true, false, "", false},
        {"share", "a\\..\\x", false, false, "", false},
        {"share", "a..b/x", false, true, "/share/a..b/x", false},
    };
    for (const auto& c : cases) {
        std::string out;
        bool absolute = false;
        EXPECT_EQ(FtpRemotePath(c.root, c.path, c.givenAbsolute, &out, &absolute), c.ok) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(out, c.out) << c.root << " " << c.path;
        EXPECT_EQ(absolute, c.absoluteFlag) << c.path;
    }
}

TEST(StageFtpRules, ProgressIn64BitsWithoutDivisionByZero) {
    // Five billion does not fit in 32 bits, so narrowed arithmetic would fail the first two cases.
    const int64_t fiveGb = 5LL * 1000 * 1000 * 1000;
    // Speed is the bytes gained times 1000 over the elapsed milliseconds: 500 bytes in 10 ms give
    // 50000. Zero elapsed counts as 1 ms, a zero total gives 0 percent, and a count that went
    // backwards (200 to 100) gives speed 0, not a negative one.
    const struct {
        int64_t done, previous, total, elapsed;
        int percent;
        int64_t speed;
    } cases[] = {
        {fiveGb / 2, fiveGb / 2 - 100 * 1000 * 1000, fiveGb, 1000, 50, 100 * 1000 * 1000},
        {fiveGb, 0, fiveGb, 2000, 100, fiveGb / 2},
        {500, 0, 0, 10, 0, 50000},
        {4096, 0, 8192, 0, 50, 4096 * 1000},
        {100, 200, 1000, 5, 10, 0},
    };
    for (const auto& c : cases) {
        const FtpRate r = FtpProgressRate(c.done, c.previous, c.total, c.elapsed);
        EXPECT_EQ(r.percent, c.percent) << c.done << "/" << c.total;
        EXPECT_EQ(r.speed, c.speed) << c.done << "/" << c.total;
    }
}

TEST(StageFtpRules, CoursewareKindsCancelKeysAndQuestionState) {
    // The extension is matched without regard to case and taken from the last path component only:
    // the dot in "/m.d/e" belongs to the folder, so the kind is 0.
    const struct {
        const char* path;
        uint8_t kind;
    } kinds[] = {{"/m/a.MP3", 3}, {"/m/b.flv", 13}, {"/m/c.txt", 0}, {"/m.d/e", 0},
                 {"x.Wma", 1},    {"x.mpeg4", 10},  {"x.3GP", 11},   {"noext", 0}};
    for (const auto& k : kinds) EXPECT_EQ(CoursewareMediaKind(k.path), k.kind) << k.path;

    // A leading u or U selects kind 1 and is skipped before the number is read; anything else is
    // kind 2. Missing digits give key 0.
    const struct {
        const char* text;
        int32_t key;
        uint8_t kind;
    } keys[] = {{"u12", 12, 1}, {"12", 12, 2}, {"U7", 7, 1}, {"", 0, 2}, {"ux", 0, 1}};
    for (const auto& k : keys) {
        // No case expects -1 or kind 0, so an output left unwritten fails the test.
        int32_t key = -1;
        uint8_t kind = 0;
        ParseTransferKey(k.text, &key, &kind);
        EXPECT_EQ(key, k.key) << k.text;
        EXPECT_EQ(kind, k.kind) << k.text;
    }

    // A first argument of 0 or 0xFFFFFFFF gives 0 whatever follows; otherwise false in the second
    // gives 4, and true lets the third through.
    EXPECT_EQ(QuestionState(0, true, 1), 0);
    EXPECT_EQ(QuestionState(0xFFFFFFFFu, true, 1), 0);
    EXPECT_EQ(QuestionState(2001, false, 1), 4);
    EXPECT_EQ(QuestionState(2001, true, 2), 2);
}

TEST(StageChatWindowRules, UnusableRectanglesGoToTheLowerRightCorner) {
    const StageRect work{0, 0, 1366, 740};
    const StageRect corner{1366 - 480, 740 - 280, 480, 280};
    // At least 40 pixels must stay reachable at each edge. {-600, 100, 620, 300} ends at x = 20
    // and is refused; a left of 1326 is exactly 1366 - 40 and still passes, while 1327 does not.
    const struct {
        StageRect r;
        bool usable;
    } cases[] = {
        {{100, 100, 500, 300}, true},
        {{100, 100, 0, 300}, false},      // right equals left
        {{-600, 100, 620, 300}, false},   // right below 40
        {{100, -400, 500, 420}, false},   // bottom below 40
        {{1327, 100, 500, 300}, false},   // left beyond the work area's right - 40
        {{100, 701, 500, 300}, false},    // top beyond the work area's bottom - 40
        {{1326, 700, 500, 300}, true},
    };
    for (const auto& c : cases) {
        // Starting from the opposite value makes the check fail if the function does not write the
        // flag.
        bool usable = !c.usable;
        const StageRect out = FloatingChatRect(c.r, work, &usable);
        EXPECT_EQ(usable, c.usable) << c.r.x << "," << c.r.y;
        // A usable rectangle comes back unchanged, even when it hangs over the edge; an unusable
        // one is replaced entirely, its size included, by 480 by 280 at 886,460.
        EXPECT_EQ(out, c.usable ? c.r : corner) << c.r.x << "," << c.r.y;
    }
}

}  // namespace
