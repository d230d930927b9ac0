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

// Custom peer messages: who may send each kind to which stage, and their
// payloads read within their length.
#include "KRTermCmdIFace.h"
#include "StageCustom.h"

namespace {

constexpr uint32_t kT = 1001, kInvited = 2001, kAnswered = 2002, kOther = 2003, kUnknown = 7777;

TEST(StageCustomSenders, OnlyTheAllowedSenderIsActedOn) {
    const CustomSenders known{kT, kInvited, kAnswered};
    enum : uint8_t { T = 1, I = 2, A = 4, O = 8, U = 16, All = 31 };
    const struct {
        uint16_t type;
        uint32_t p1;
        bool teacherStage;
        uint8_t allowed;  // senders acted on; 0: the stage drops the kind
    } cases[] = {
        {CUSTOM_MSG_LESSON_BEGIN, 0, false, T},
        {CUSTOM_MSG_LESSON_END, 0, true, T},
        {CUSTOM_MSG_PLAY_SOUND, 500, false, T},
        {CUSTOM_MSG_SET_MIC_GAIN, 255, false, T},
        {CUSTOM_MSG_VERSION_CONTROL, 2, false, T},
        {CUSTOM_MSG_ALLOW_ASK, 0, false, T},
        {CUSTOM_MSG_STUDENT_ASK, 0, true, All},
        {CUSTOM_MSG_AV_LINK_INVITE, 1, false, T},
        {CUSTOM_MSG_AV_LINK_INVITE, 1, true, 0},
        {CUSTOM_MSG_AV_LINK_INVITE, 2, true, I},
        {CUSTOM_MSG_AV_LINK_INVITE, 4, true, I},
        {CUSTOM_MSG_AV_LINK_INVITE, 3, false, 0},
        {CUSTOM_MSG_AV_LINK_INVITE, 9, true, 0},
        {CUSTOM_MSG_TEACHER_ANSWER_BEGIN, kOther, true, T},
        {CUSTOM_MSG_TEACHER_ANSWER_END, kOther, false, T},
        {CUSTOM_MSG_IGNORE_ASK, kOther, false, T},
        {CUSTOM_MSG_STUDENT_LIST, 0, false, T},
        {CUSTOM_MSG_STUDENT_LIST, 0, true, 0},
        {CUSTOM_MSG_EXAM, 1, false, T},
        {CUSTOM_MSG_EXAM, 7, true, T},
        {CUSTOM_MSG_EXAM, 3, true, All},
        {CUSTOM_MSG_EXAM, 4, false, 0},
        {CUSTOM_MSG_EXAM, 9, true, 0},
        {CUSTOM_MSG_SWTICH_SERVER_OK, kInvited, true, I | A},
        {CUSTOM_MSG_SWTICH_SERVER_OK, kInvited, false, 0},
        {CUSTOM_MSG_SHARE_DOC_CHANGED, 0, false, All},
        {CUSTOM_MSG_BULLETIN_CHANGED, 0, false, T},
        {CUSTOM_MSG_SCREEN_CONTORL, 1, false, T},
        {CUSTOM_MSG_SCREEN_CONTORL, 1, true, 0},
        {CUSTOM_MSG_SCREEN_CONTORL, 4, false, T},
        {CUSTOM_MSG_SCREEN_CONTORL, 2, true, A},
        {CUSTOM_MSG_SCREEN_CONTORL, 4, true, A},
        {CUSTOM_MSG_SCREEN_CONTORL, 5, false, 0},
        {CUSTOM_MSG_REMOTE_MESSAGE, 0, false, T},
        {CUSTOM_MSG_REMOTE_MESSAGE, 0, true, 0},
        {CUSTOM_MSG_OFFICEVIEW_DRAW, 0, false, T},
        {CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, 0, true, 0},
        {0x3000, 0, false, 0},
    };
    const std::pair<uint8_t, uint32_t> senders[] = {{T, kT}, {I, kInvited}, {A, kAnswered}, {O, kOther}, {U, kUnknown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << " p1 " << std::dec << c.p1 << " teacher "
                                        << c.teacherStage);
        const CustomRule* rule = FindCustomRule(c.type, c.p1, c.teacherStage);
        ASSERT_EQ(rule != nullptr, c.allowed != 0);
        if (!rule) continue;
        for (const auto& [bit, uid] : senders)
            EXPECT_EQ(CustomSenderAllowed(rule->sender, uid, known), (c.allowed & bit) != 0) << uid;
    }
    // Nobody is the teacher or the invited student while none is known.
    EXPECT_FALSE(CustomSenderAllowed(CustomSender::Teacher, 0, CustomSenders{}));
    EXPECT_FALSE(CustomSenderAllowed(CustomSender::InvitedStudent, 0, CustomSenders{}));
}

TEST(StageCustomPayload, TextsAreReadWithinTheirLength) {
    const uint8_t gbk[] = {0xC4, 0xE3, 0xBA, 0xC3, 0, 'x'};  // "你好", then bytes past the zero
    EXPECT_EQ(PayloadText(gbk, sizeof gbk), "你好");
    EXPECT_EQ(PayloadText(gbk, 2), "你");
    const uint8_t noZero[] = {'a', 'b', 'c'};
    EXPECT_EQ(PayloadText(noZero, sizeof noZero), "abc");
    EXPECT_EQ(PayloadText(nullptr, 10), "");
    EXPECT_EQ(PayloadText(noZero, 0), "");
    EXPECT_EQ(PayloadText(noZero, 3, 3), "");

    const struct {
        std::vector<uint8_t> bytes;
        bool ok;
        const char* name;
        const char* question;
    } links[] = {
        {{5, 'B', 'o', 'b', 0, 'w', 'h', 'y', 0}, true, "Bob", "why"},
        {{5, 'B', 'o', 'b', 0, 0}, true, "Bob", ""},
        {{5, 0, 0}, true, "", ""},
        {{5, 'B', 'o', 'b', 0, 'w', 'h', 'y'}, false, "", ""},  // question without its zero
        {{5, 'B', 'o', 'b'}, false, "", ""},                    // name without its zero
        {{5, 'B', 'o', 'b', 0}, false, "", ""},                 // no question at all
        {{5}, false, "", ""},
        {{}, false, "", ""},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.bytes.size());
        LinkPayload p;
        ASSERT_EQ(ParseLinkPayload(l.bytes.empty() ? nullptr : l.bytes.data(), static_cast<uint32_t>(l.bytes.size()), &p),
                  l.ok);
        if (!l.ok) continue;
        EXPECT_EQ(p.status, 5);
        EXPECT_EQ(p.nickName, l.name);
        EXPECT_EQ(p.question, l.question);
    }
    const uint8_t end[] = {1, 'B', 'o', 'b'};
    EXPECT_EQ(AnswerEndName(end, sizeof end), "Bob");
    EXPECT_EQ(AnswerEndName(end, 1), "");
    EXPECT_EQ(AnswerEndName(nullptr, 0), "");
}

TEST(StageCustomRules, KeysGainsVersionsAndRoles) {
    RecentKeys keys;
    for (uint32_t k : {1u, 2u, 3u, 4u}) keys.RememberKey(k);
    EXPECT_TRUE(keys.IsRememberedKey(1));
    keys.RememberKey(5);  // the oldest goes
    EXPECT_FALSE(keys.IsRememberedKey(1));
    EXPECT_TRUE(keys.IsRememberedKey(2));
    EXPECT_TRUE(keys.IsRememberedKey(5));

    EXPECT_EQ(ClampMicGainStep(255), 32);
    EXPECT_EQ(ClampMicGainStep(0), 1);
    EXPECT_EQ(ClampMicGainStep(0x10000 + 7), 32);
    EXPECT_EQ(ClampMicGainStep(12), 12);

    EXPECT_TRUE(SameVersionText("Tavren 1.2.3 Beta", "tavren 1.2.3 BETA"));
    EXPECT_FALSE(SameVersionText("Tavren 1.2.3", "Tavren 1.2.4"));
    EXPECT_FALSE(SameVersionText("Tavren 1.2", "Tavren 1.2 "));

    EXPECT_STREQ(RoomRoleName(1), "老师");
    EXPECT_STREQ(RoomRoleName(2), "编导");
    EXPECT_STREQ(RoomRoleName(4), "2号评论员");
    EXPECT_STREQ(RoomRoleName(7), "未知操作者");
}

// The lesson-start timer's period: none without a start ahead, the
// milliseconds up to the longest period an int holds, never a wrapped one.
TEST(StageLessonRules, LessonStartTimerPeriod) {
    const struct {
        int64_t seconds;
        int ms;
    } cases[] = {
        {-5, 0}, {0, 0}, {1, 1000}, {90, 90000}, {2147483, 2147483000}, {2147484, 2147483647},
        {40LL * 86400, 2147483647}, {int64_t{1} << 40, 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(LessonStartTimerMs(c.seconds), c.ms) << c.seconds;
}

}  // namespace
