// The decisions behind the stage's own notices that need no window: which
// recorded packets of a lesson file are replayed, the camera-as-board-video
// period, the converter's result word and the toolbox's lines.
#include <gtest/gtest.h>

#include "KRMsgPack.h"
#include "StageNoticeRules.h"

namespace {

KRMsgPack Head(uint16_t cmd, uint16_t word, uint16_t sub) {
    KRMsgPack p{};
    p.shCmdMessage = cmd;
    p.shReqWord = word;
    p.shSubType = static_cast<int16_t>(sub);
    return p;
}

// Only what a recording writes is replayed; the look-alikes that would let a
// shared file log the user off, set the room or speak as the teacher are not.
TEST(StageNoticeRules, ReplayedRecordedPackets) {
    const struct {
        uint16_t cmd, word, sub;
        bool replayed;
        const char* what;
    } cases[] = {
        {71, 0, 3, true, "media control"},
        {30, 74, 0, true, "notification 74"},
        {43, 0, 0x2008, true, "quiz message"},
        {43, 0, 0x2007, false, "another peer message"},
        {43, 0, 0x201B, false, "a teacher's send-mode message"},
        {30, 26, 0, false, "room status notification"},
        {30, 0, 0x2008, false, "notification carrying the quiz type"},
        {71 + 10000, 0, 0, false, "a reply"},
        {92, 0, 0, false, "forced log-off"},
        {34, 0, 0, false, "system exit"},
        {36, 0, 0x2008, false, "old-style peer message"},
        {17, 74, 0x2008, false, "text message"},
    };
    for (const auto& c : cases) EXPECT_EQ(IsReplayableCommandPack(Head(c.cmd, c.word, c.sub)), c.replayed) << c.what;
}

TEST(StageNoticeRules, CameraBoardVideoPeriod) {
    EXPECT_EQ(CameraBoardVideoPeriodMs(0), 200);
    EXPECT_EQ(CameraBoardVideoPeriodMs(-3), 200);
    EXPECT_EQ(CameraBoardVideoPeriodMs(8), 125);
    EXPECT_EQ(CameraBoardVideoPeriodMs(12), 83);
    EXPECT_EQ(CameraBoardVideoPeriodMs(1000), 1);
}

TEST(StageNoticeRules, TranscodeTextsAndWords) {
    EXPECT_EQ(TranscodeShownName("/home/t/课件/第一课.mp4"), "第一课.mp4");
    EXPECT_EQ(TranscodeShownName("C:\\a\\b.wmv"), "b.wmv");
    EXPECT_EQ(TranscodeShownName("plain.mp3"), "plain.mp3");
    EXPECT_EQ(TranscodeShownName("/dir/"), "");

    EXPECT_EQ(EncodeRateLine(31, 1, 4), "ftp&&&0||encodeRate||31,25");
    EXPECT_EQ(EncodeRateLine(4000000000u, 5, 5), "ftp&&&0||encodeRate||4000000000,100");
    // The product of done and 100 does not overflow a long encode.
    EXPECT_EQ(EncodeRateLine(7, 30000000, 60000000), "ftp&&&0||encodeRate||7,50");
    EXPECT_EQ(EncodeRateLine(7, 3, 0), "");
    EXPECT_EQ(EncodeRateLine(7, -1, 10), "ftp&&&0||encodeRate||7,0");

    const TranscodeResultWord w = SplitTranscodeResult(0x10102);
    EXPECT_EQ(w.kind, 2);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.flag, 1);
    const TranscodeResultWord k = SplitTranscodeResult(0xFF000001u);
    EXPECT_EQ(k.kind, 1);
    EXPECT_EQ(k.result, 0);
    EXPECT_EQ(k.flag, 0);

    EXPECT_EQ(MediaRecordToolboxArg(1, "a|b"), "0;dispReturnRec;a|b");
    EXPECT_EQ(MediaRecordToolboxArg(3, ""), "1;dispReturnRec;");
    EXPECT_EQ(MediaRecordToolboxArg(2, "x"), "");
}

}  // namespace
