// The stage's decisions that need no window: the layout of the arrangement a
// lesson opens in, the caption, which links leave for the browser, and how a
// chat text from the wire is made safe for the chat page.
#include <gtest/gtest.h>

#include "StageRules.h"

namespace {

TEST(StageLayoutRules, ThousandBySixHundred) {
    for (bool teacher : {true, false}) {
        SCOPED_TRACE(teacher);
        const StageLayout l = ComputeStageLayout(1000, 600, teacher, false);
        EXPECT_EQ(l.vh, 218);
        EXPECT_EQ(l.lh, 164);
        EXPECT_EQ(l.cw, 251);
        EXPECT_EQ(l.rw, 749);
        EXPECT_EQ(l.bh, 400);
        EXPECT_EQ(l.bw, 221);
        EXPECT_EQ(l.teacherVideo, (StageRect{0, 0, 251, 218}));
        EXPECT_EQ(l.board, (StageRect{251, 0, 749, 400}));
        EXPECT_EQ(l.tools, (StageRect{251, 400, 749, 38}));
        EXPECT_EQ(l.chat, (StageRect{251, 438, 528, 162}));
        EXPECT_EQ(l.bulletin, (StageRect{779, 438, 221, 162}));
        EXPECT_EQ(l.ad, (StageRect{291, 30, 669, 340}));
        if (teacher) {
            // The student panel waits in the teacher's place, hidden.
            EXPECT_EQ(l.memberList, (StageRect{0, 218, 251, 382}));
            EXPECT_TRUE(l.teacherVideoShown);
            EXPECT_FALSE(l.studentVideoShown);
        } else {
            EXPECT_EQ(l.studentVideo, (StageRect{0, 218, 251, 218}));
            EXPECT_EQ(l.memberList, (StageRect{0, 436, 251, 164}));
            EXPECT_TRUE(l.studentVideoShown);
        }
    }
    // A client narrower than 600 is laid out 600 wide.
    EXPECT_EQ(ComputeStageLayout(500, 600, false, false).clientWidth, 600);
    // The teacher answering a student shows the student in his place.
    const StageLayout a = ComputeStageLayout(1000, 600, true, true);
    EXPECT_FALSE(a.teacherVideoShown);
    EXPECT_TRUE(a.studentVideoShown);
    EXPECT_EQ(a.studentVideo, a.teacherVideo);
}

TEST(StageCaptionRules, LiveAndOnDemandRooms) {
    const struct {
        bool onDemand;
        const char* status;
        const char* caption;
    } cases[] = {
        {false, "【未开始】", "QuorvelTavren　演示学校　《初二数学》：一次函数　主讲人：Alice　用户：Bob　【未开始】"},
        {true, "【视频点播】", "QuorvelTavren　演示学校　视频《初二数学》：一次函数　主讲人：Alice　用户：Bob　【视频点播】"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StageCaption("QuorvelTavren", "演示学校", c.onDemand, "初二数学", "一次函数", "Alice", "Bob", c.status),
                  c.caption);
}

TEST(StageLinkRules, OnlyWebAndFtpLinksLeave) {
    const struct {
        const char* url;
        bool leaves;
    } cases[] = {
        {"HTTP://a", true},          {"https://a/b?c", true},   {"ftp://a", true},
        {"about:blank", false},      {"httpx://a", false},      {"ftp-x://a", false},
        {"mailto:a@b", false},       {"file:///etc", false},    {"http://", false},
        {"javascript:alert(1)~", false}, {"http:a", false},      {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBrowserUrl(c.url), c.leaves) << c.url;
}

TEST(StageChatRules, TextsAreEscapedButBreaksAndServerPicturesPass) {
    const std::string host = HttpHostOf("http://img.example:8080/base/");
    ASSERT_EQ(host, "img.example:8080");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a<br>b<BR/>c<br />d", "a<br>b<br>c<br>d"},
        {R"~(<img src="http://img.example:8080/20250101/7/a.png" onerror="x()">)~",
         R"~(<img src="http://img.example:8080/20250101/7/a.png">)~"},
        {R"~(<img src='https://IMG.example:8080/a.png'>)~", R"~(<img src="https://IMG.example:8080/a.png">)~"},
        // Another host, another port, a user part, or no http: the tag stays text.
        {R"~(<img src="http://evil/a.png">)~", "&lt;img src=&quot;http://evil/a.png&quot;&gt;"},
        {R"~(<img src="http://img.example/a.png">)~", "&lt;img src=&quot;http://img.example/a.png&quot;&gt;"},
        {R"~(<img src="http://img.example:8080@evil/a.png">)~",
         "&lt;img src=&quot;http://img.example:8080@evil/a.png&quot;&gt;"},
        {R"~(<img src="javascript:x">)~", "&lt;img src=&quot;javascript:x&quot;&gt;"},
        {"<brx>", "&lt;brx&gt;"},
        {"5 > 3 & \"q\"", "5 &gt; 3 &amp; &quot;q&quot;"},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeChatHtml(c.in, host), c.out) << c.in;
    // Without an image server no picture passes.
    EXPECT_EQ(SanitizeChatHtml(R"~(<img src="http://img.example:8080/a.png">)~", ""),
              "&lt;img src=&quot;http://img.example:8080/a.png&quot;&gt;");
}

TEST(StageTimerRules, PeriodicTimersAreTheNamedFew) {
    for (unsigned id : {ID_TIMER_CHECK_REMAIN_TIME, ID_TIMER_SIGNAL_STRENGTH, ID_TIMER_MEMBER_LIST,
                        ID_TIMER_SEND_WINDOW_VIDEO})
        EXPECT_FALSE(IsOneShotStageTimer(id)) << id;
    for (unsigned id : {ID_TIMER_FLUSH_CHAT, ID_TIMER_PAGES_LATE, ID_TIMER_CLOSE30, ID_TIMER_HIDE_WINDOW,
                        ID_TIMER_LOAD_HTML})
        EXPECT_TRUE(IsOneShotStageTimer(id)) << id;
}

}  // namespace
