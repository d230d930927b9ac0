// The stage's reminder texts, the lesson status box, the line-quality and
// media-port check, and which shared files may be uploaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "StageTimerRules.h"

namespace {

TEST(StageTimerTexts, DurationsAndDates) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{90061, "1天1小时1分钟"}, {45, "45秒"},        {7200, "2小时"}, {3601, "1小时"},
                 {86400, "1天"},           {60, "1分钟"},       {0, "0秒"},      {172799, "1天23小时59分钟"}, {172859, "2天"}};
    for (const auto& c : cases) EXPECT_EQ(StageDurationText(c.seconds), c.text) << c.seconds;

    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(StageLocalDateText(1700000000), "2023-11-15 06:13:20");
    EXPECT_EQ(StageLocalDateText(0), "");
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// (role, lesson state, seconds to start) → the box and whether the lesson
// start is armed.
TEST(StageTimerTexts, LessonStatusBox) {
    const struct {
        bool teacher;
        int state;
        int64_t toStart;
        const char* has;      // a part the text holds ("" for no box)
        const char* hasNot;   // a part it may not hold
        bool arm;
    } cases[] = {
        {true, 0, 3600, "\n\n在预定开始时间之前，您可以点【开始】按钮进行试讲。", "上课时间过了", true},
        {true, 0, 0, "\n\n上课时间过了！请点【开始】按钮立即开始上课。", "距开始上课", false},
        {true, 1, 90061, "【一次函数】正在试讲。", "进行试讲", true},
        {true, 1, 0, "上课时间过了", "进行试讲", false},
        {false, 0, 45, "\n距开始上课还有 45秒。", "上课时间过了", false},
        {false, 0, 0, "【一次函数】还没有开始。", "上课时间过了", false},
        {true, 3, 0, "【一次函数】已下课。", "预定开始时间", false},
        {true, 2, 0, "", "", false},
        {false, 7, 0, "", "", false},
    };
    for (const auto& c : cases) {
        LessonBannerInput in;
        in.teacher = c.teacher;
        in.lessonState = c.state;
        in.title = "一次函数";
        in.plannedStart = 0;
        in.plannedMinutes = 45;
        in.secondsToStart = c.toStart;
        const LessonBanner b = LessonBannerFor(in);
        SCOPED_TRACE(std::to_string(c.teacher) + "/" + std::to_string(c.state) + "/" + std::to_string(c.toStart));
        EXPECT_EQ(b.armStart, c.arm);
        if (!*c.has) {
            EXPECT_EQ(b.text, "");
            continue;
        }
        EXPECT_NE(b.text.find(c.has), std::string::npos) << b.text;
        EXPECT_EQ(b.text.find(c.hasNot), std::string::npos) << b.text;
    }
    LessonBannerInput in;
    in.teacher = true;
    in.title = "一次函数";
    in.plannedMinutes = 45;
    in.secondsToStart = 90061;
    EXPECT_EQ(LessonBannerFor(in).text,
              "【一次函数】还没有开始。\n预定开始时间：　预定时长：45分钟\n距开始上课还有 1天1小时1分钟。"
              "\n\n在预定开始时间之前，您可以点【开始】按钮进行试讲。");
}

SignalReading Teacher(int level) {
    SignalReading r;
    r.teacherInClass = true;
    r.level = level;
    r.portReachable = true;
    return r;
}

// 61 bad ticks give the box once; the next needs 61 more after it was
// closed; a good tick starts counting again; no box while one is open,
// or with TCP media on.
TEST(StageSignalCheck, LossBoxCounting) {
    const struct {
        const char* name;
        bool portPending;  // the check has not seen the port yet
        bool tcp;
        bool open;
        int boxesAfter122;
    } cases[] = {
        {"plain", false, false, false, 2},
        {"box open", false, false, true, 0},
        {"tcp media", false, true, false, 0},
    };
    for (const auto& c : cases) {
        StageSignalCheck s;
        SignalReading first = Teacher(3);
        first.tcpMedia = c.tcp;
        s.Tick(first);  // the port answers: the check ends
        s.SetLossBoxOpen(c.open);
        int boxes = 0, firstAt = 0;
        for (int i = 1; i <= 122; ++i) {
            SignalReading r = Teacher(2);
            r.tcpMedia = c.tcp;
            if (s.Tick(r).lossBox) {
                ++boxes;
                if (!firstAt) firstAt = i;
                s.LossBoxClosed();
            }
        }
        EXPECT_EQ(boxes, c.boxesAfter122) << c.name;
        if (c.boxesAfter122) {
            EXPECT_EQ(firstAt, 61) << c.name;
        }
    }
    // A good tick in between resets the count.
    StageSignalCheck s;
    s.Tick(Teacher(3));
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(s.Tick(Teacher(1)).lossBox);
    s.Tick(Teacher(4));
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(s.Tick(Teacher(0)).lossBox);
    EXPECT_TRUE(s.Tick(Teacher(0)).lossBox);
}

TEST(StageSignalCheck, LevelShownOnChangeAndStudentsNeverCount) {
    StageSignalCheck s;
    SignalReading r;
    r.level = 4;
    r.portReachable = true;
    const int levels[] = {4, 4, 3, 3, 3, 5, 5};
    const bool shown[] = {true, false, true, false, false, true, false};
    for (size_t i = 0; i < std::size(levels); ++i) {
        r.level = levels[i];
        const SignalActions a = s.Tick(r);
        EXPECT_EQ(a.showLevel, shown[i]) << i;
        if (a.showLevel) {
            EXPECT_EQ(a.level, levels[i]);
        }
    }
    for (int i = 0; i < 200; ++i) {
        r.level = 0;
        EXPECT_FALSE(s.Tick(r).lossBox);
    }
    EXPECT_EQ(s.BadTicks(), 0);
}

// The media port: asked for TCP media once, after the third unreachable
// reading; a reachable port ends the check; TCP media already on never
// asks; before class (no media sent, so no feedback) nothing is counted.
TEST(StageSignalCheck, MediaPortCheck) {
    const struct {
        const char* name;
        std::vector<bool> reachable;
        bool tcp;
        int askedAt;  // 0: never; -1: never, and the check still waits (no media yet)
    } cases[] = {
        {"blocked", {false, false, false, false, false, false}, false, 3},
        {"reachable at once", {true, false, false, false}, false, 0},
        {"reachable on the second", {false, true, false, false, false}, false, 0},
        {"tcp already", {false, false, false, false}, true, 0},
        {"before class", {false, false, false, false}, false, -1},
    };
    for (const auto& c : cases) {
        StageSignalCheck s;
        int asked = 0, askedAt = 0;
        for (size_t i = 0; i < c.reachable.size(); ++i) {
            SignalReading r;
            r.level = 4;
            r.portReachable = c.reachable[i];
            r.tcpMedia = c.tcp;
            r.mediaExpected = c.askedAt != -1;
            if (s.Tick(r).askTcp) {
                ++asked;
                askedAt = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(askedAt, c.askedAt < 0 ? 0 : c.askedAt) << c.name;
        EXPECT_LE(asked, 1) << c.name;
        EXPECT_EQ(s.TcpMediaAsked(), c.askedAt > 0) << c.name;
        if (!c.tcp) {
            EXPECT_EQ(s.PortCheckPending(), c.askedAt == -1) << c.name;
        }
    }
}

TEST(StageSharedFiles, RefusedTypesNamesAndRemotePaths) {
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"/tmp/a.EXE", true},       {"/tmp/b.txt", false},     {"/tmp/c.php", true},   {"/tmp/d.phtml", true},
        {"/tmp/e.Php5", true},      {"/tmp/f.aspx", true},     {"/tmp/g.sh", true},    {"/tmp/h.jsp", true},
        {"/tmp/x.exe/readme", false}, {"/tmp/noext", false},   {"/tmp/k.exe.txt", false}, {"/tmp/l.txt.BAT", true},
        {"/tmp/m.json", false},     {"/tmp/n.pl", true},       {"/tmp/o.pdf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsRefusedShareFile(c.path), c.refused) << c.path;
    EXPECT_EQ(ShareFileExtension("/home/u/dir.v2/notes"), "");
    EXPECT_EQ(ShareFileExtension("/home/u/dir.v2/notes.Txt"), ".Txt");
    EXPECT_EQ(ShareFileName("/home/u/b.txt"), "b.txt");
    EXPECT_EQ(ShareRemotePath(1001, 1700000000, "/home/u/b.txt"), "/1001/1700000000.txt");
    EXPECT_EQ(ShareRemotePath(1001, 7, "/home/u.x/README"), "/1001/7");
}

}  // namespace
