// The full layout table of the stage, the alternative arrangements' rectangles
// and the minimise rule, all without a window.
#include <gtest/gtest.h>

#include "StageRules.h"

namespace {

// The expected numbers tie together. Two video heights and lh fill the window height (2 * 218 +
// 164 = 600), and cw and rw fill clientWidth (251 + 749 = 1000). One more row of height goes to lh
// and bw, one more column of width to rw alone. The 599 row holds the lower limit: the layout is
// computed for a clientWidth of 600, so rw is 349.
TEST(StageFullLayout, SizesAndRoles) {
    // Odd sizes and a large screen beside the 1000 x 600 row.
    const struct {
        int w, h;
        bool teacher;
        int vh, lh, cw, rw, bh, bw, clientWidth;
    } cases[] = {
        {1000, 600, true, 218, 164, 251, 749, 400, 221, 1000},
        {1000, 601, false, 218, 165, 251, 749, 400, 222, 1000},
        {1001, 600, true, 218, 164, 251, 750, 400, 221, 1001},
        {1920, 1080, false, 392, 296, 468, 1452, 748, 399, 1920},
        {1920, 1080, true, 392, 296, 468, 1452, 748, 399, 1920},
        {599, 600, false, 218, 164, 251, 349, 400, 221, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " teacher " << c.teacher);
        StageLayoutInput in;
        in.width = c.w;
        in.height = c.h;
        in.teacher = c.teacher;
        const StageFullLayout l = ComputeStageLayout(in);
        EXPECT_EQ(l.vh, c.vh);
        EXPECT_EQ(l.lh, c.lh);
        EXPECT_EQ(l.cw, c.cw);
        EXPECT_EQ(l.rw, c.rw);
        EXPECT_EQ(l.bh, c.bh);
        EXPECT_EQ(l.bw, c.bw);
        EXPECT_EQ(l.clientWidth, c.clientWidth);
        // These rectangles are rebuilt from the sizes just checked. The 38 high tools strip closes
        // the gap between board and lower row: at height 600 the board ends at 400, the strip at
        // 438, and 2 * 218 + 2 is 438 too. Changing one of these numbers alone makes the panels
        // overlap or leaves a gap.
        EXPECT_EQ(l.board, (StageRect{c.cw, 0, c.rw, c.bh}));
        EXPECT_EQ(l.tools, (StageRect{c.cw, c.bh, c.rw, 38}));
        EXPECT_EQ(l.chat, (StageRect{c.cw, 2 * c.vh + 2, c.rw - c.bw, c.lh - 2}));
        // The bulletin keeps its own width bw at the right edge and the chat gets the rest: 749 -
        // 221 = 528 wide, so the bulletin starts at 251 + 528 = 779.
        EXPECT_EQ(l.bulletin, (StageRect{c.cw + c.rw - c.bw, 2 * c.vh + 2, c.bw, c.lh - 2}));
        EXPECT_EQ(l.ad, (StageRect{c.cw + 40, 30, c.rw - 80, c.bh - 60}));
        EXPECT_EQ(l.mainPanel, (StageRect{c.cw, 2 * c.vh + 2, c.rw, c.lh - 2}));
        EXPECT_TRUE(l.boardsShown);
        // Both lists end at the window's bottom. The teacher's starts one video height higher, at
        // 218 instead of 436 for height 600, and is taller by the same amount.
        EXPECT_EQ(l.memberList, (c.teacher ? StageRect{0, c.vh, c.cw, c.lh + c.vh} : StageRect{0, 2 * c.vh, c.cw, c.lh}));
        EXPECT_EQ(l.studentBoardVisible, !c.teacher);
    }
}

TEST(StageFullLayout, TeacherAnsweringShowsTheStudentInHisPlace) {
    StageLayoutInput in{.width = 1000, .height = 600, .teacher = true, .teacherAnswers = true};
    const StageFullLayout l = ComputeStageLayout(in);
    EXPECT_FALSE(l.teacherVideoShown);
    EXPECT_TRUE(l.studentVideoShown);
    // The student's picture moves to the top left place, which the hidden teacher video leaves
    // free, instead of its usual place one video height down.
    EXPECT_EQ(l.studentVideo, (StageRect{0, 0, 251, 218}));
    // A student's stage ignores the flag.
    in.teacher = false;
    const StageFullLayout s = ComputeStageLayout(in);
    EXPECT_TRUE(s.teacherVideoShown);
    EXPECT_EQ(s.studentVideo, (StageRect{0, 218, 251, 218}));
}

TEST(StageFullLayout, DisplayModes) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        StageLayoutInput in{.width = 1000, .height = 600, .teacher = true, .displayMode = mode};
        in.localVideoWanted = true;
        const StageFullLayout l = ComputeStageLayout(in);
        if (mode == 2) {
            // In mode 2 the main panel takes the whole height of the right column, and savedMain
            // keeps the rectangle it has in the other modes, so the normal arrangement can be
            // restored from it.
            EXPECT_EQ(l.mainPanel, (StageRect{251, 0, 749, 600}));
            EXPECT_EQ(l.savedMain, (StageRect{251, 438, 749, 162}));
            EXPECT_FALSE(l.boardsShown);
            // The local video stays hidden here although localVideoWanted is set; the mode
            // outweighs the wish.
            EXPECT_FALSE(l.localVideoShown);
        } else {
            EXPECT_EQ(l.mainPanel, (StageRect{251, 438, 749, 162}));
            EXPECT_TRUE(StageRectEmpty(l.savedMain));
            EXPECT_TRUE(l.boardsShown);
            EXPECT_TRUE(l.localVideoShown);
        }
    }
}

// Each row sets at most one condition, so each is shown to work by itself. Remote control counts
// only with status 1 and the send mode only with 2; their other values leave the board hidden as
// in the plain row.
TEST(StageFullLayout, BoardChoiceOnTheTeachersStage) {
    const struct {
        const char* name;
        bool vcr, localFile;
        int remote, sendMode;
        bool studentBoard;
    } cases[] = {
        {"plain", false, false, 0, 0, false},      {"recorded lesson", true, false, 0, 0, true},
        {"local playback", false, true, 0, 0, true}, {"remote control 1", false, false, 1, 0, true},
        {"remote control 2", false, false, 2, 0, false}, {"send mode 2", false, false, 0, 2, true},
        {"send mode 1", false, false, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageLayoutInput in{.width = 1000, .height = 600, .teacher = true};
        in.recordedLessonPlaying = c.vcr;
        in.localFilePlaying = c.localFile;
        in.remoteControlStatus = c.remote;
        in.teacherSendMode = c.sendMode;
        EXPECT_EQ(ComputeStageLayout(in).studentBoardVisible, c.studentBoard);
        in.teacher = false;
        // The same inputs on a student's stage never hide the board.
        EXPECT_TRUE(ComputeStageLayout(in).studentBoardVisible);
    }
}

TEST(StageArrangements, QuizChatAndLocalVideoRectangles) {
    const StageFullLayout l = ComputeStageLayout(StageLayoutInput{.width = 1000, .height = 600});
    // The quiz panel grows over the board and its own saved place.
    EXPECT_EQ(StageUnion(l.board, l.mainPanel), (StageRect{251, 0, 749, 600}));
    // An empty rectangle must not count as a point at 0,0, or the union would stretch left to x 0
    // and become 1000 wide instead of 749.
    EXPECT_EQ(StageUnion(StageRect{}, l.board), l.board);
    // The chat zoomed over the board and back beside the bulletin.
    EXPECT_EQ(ZoomedChatRect(true, l.board, l.chat, l.bulletin), (StageRect{251, 0, 749, 600}));
    // The zoomed rectangle is passed in as the current chat, so its old width is already lost. The
    // expected place follows from the neighbours: 779 - 251 = 528 wide, with the bulletin's top
    // and height.
    EXPECT_EQ(ZoomedChatRect(false, l.board, ZoomedChatRect(true, l.board, l.chat, l.bulletin), l.bulletin),
              (StageRect{251, 438, 528, 162}));
    int x = 0, y = 0;
    // The picture sits in the board's lower right corner, 10 from the right edge and 12 from the
    // bottom, giving 790, 208.
    LocalVideoTopLeft(l.board, 200, 180, &x, &y);
    EXPECT_EQ(x, 1000 - 10 - 200);
    EXPECT_EQ(y, 400 - 12 - 180);
}

// For 1920 x 1080 the width is 1728 and the height 1004, fractions dropped, and half of what
// remains gives 96 and 38. For 1280 x 1024 the cap applies: 93 % would be 952, but 78 % of 1152 is
// 898. With the left panel, x is (1920 - 1674) / 2 = 123.
TEST(StageArrangements, FirstShow) {
    const struct {
        StageRect workArea, want;
    } cases[] = {
        // Up to a right edge of 1024 the whole work area.
        {{0, 0, 1024, 768}, {0, 0, 1024, 768}},
        // Beyond, 90 % by 93 % with the height capped at 78 % of the width.
        {{0, 0, 1920, 1080}, {96, 38, 1728, 1004}},
        {{0, 0, 1280, 1024}, {64, 63, 1152, 898}},
        // A panel on the left: the x is taken from the right edge alone.
        {{60, 0, 1860, 1080}, {123, 38, 1674, 1004}},
    };
    for (const auto& c : cases) EXPECT_EQ(StageFirstShowRect(c.workArea), c.want);
}

// Out of class even a teacher gets the default action, and a student in class minimises although
// needsConfirm is set. The remaining flags are tried only for a teacher in class, where Ask is
// what is left when no confirmation is open and no remote control runs.
TEST(StageArrangements, MinimiseRule) {
    using M = StageMinimise;
    const struct {
        bool inClass, teacher, needsConfirm, confirming;
        int remote;
        M want;
    } cases[] = {
        {false, true, true, false, 0, M::Default},  {true, false, true, false, 0, M::Minimise},
        {true, true, false, false, 0, M::FloatToolsAndMinimise}, {true, true, true, true, 0, M::Swallow},
        {true, true, true, false, 1, M::RefuseRemoteControl},    {true, true, true, false, 0, M::Ask},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StageMinimiseAction(c.inClass, c.teacher, c.needsConfirm, c.confirming, c.remote), c.want);
}

}  // namespace

namespace {

// On demand gives one mask whatever the role, state or recording. Otherwise a teacher's states 1
// and 2 share a mask, and outside them recording adds 0xF00000 to 0x30030.
TEST(StageToolsRules, MaskByRoleAndLesson) {
    const struct {
        const char* name;
        bool onDemand, teacher;
        int state;
        bool record;
        uint32_t mask;
    } cases[] = {
        {"on demand", true, true, 2, true, 0x303F0},        {"student on demand", true, false, 0, false, 0x303F0},
        {"teacher trial lecture", false, true, 1, true, 0x30003}, {"teacher in class", false, true, 2, false, 0x30003},
        {"teacher before, recording", false, true, 0, true, 0xF30030},
        {"teacher after, no recording", false, true, 3, false, 0x30030}, {"student", false, false, 2, true, 0x3000C},
    };
    for (const auto& c : cases) EXPECT_EQ(ToolsPageMask(c.onDemand, c.teacher, c.state, c.record), c.mask) << c.name;
    // A teacher outside class without recording, nothing muted, own picture shown.
    EXPECT_EQ(ToolsPageMask(false, true, 0, false) | ToolsDeviceBits(false, false, true), 261168u);
    // With nothing muted and the picture shown, bits 10 to 15 are all set (0xFC00). Turning all
    // three flags round clears 10, 12 and 14 and leaves 0xA800.
    EXPECT_EQ(ToolsDeviceBits(true, true, false), (1u << 11) | (1u << 13) | (1u << 15));
}

// A teacher gets 0 whatever the state. For a student, states 0, 1 and 2 are returned as they are,
// even against onDemand or canAsk. Only with 255 do the flags decide: on demand gives 0, otherwise
// canAsk chooses between 1 and 2.
TEST(StageToolsRules, AskButton) {
    const struct {
        bool teacher;
        int state;
        bool onDemand, canAsk;
        int want;
    } cases[] = {
        {true, 1, false, true, 0},    {true, 255, false, true, 0},  {false, 0, false, true, 0},
        {false, 1, true, false, 1},   {false, 2, false, true, 2},   {false, 255, true, true, 0},
        {false, 255, false, true, 1}, {false, 255, false, false, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(AskButtonState(c.teacher, c.state, c.onDemand, c.canAsk), c.want);
    EXPECT_STREQ(AskButtonWord(0), "none");
    EXPECT_STREQ(AskButtonWord(1), "normal");
    EXPECT_STREQ(AskButtonWord(2), "disable");
    // A state past the last word yields a null pointer, so it is compared as a pointer and callers
    // must not use it as text unchecked.
    EXPECT_EQ(AskButtonWord(3), nullptr);
}

}  // namespace
