// The media player's decisions that need no sound or pixels: the device
// kind by extension, the duration texts of the caption, the window's place.
#include <gtest/gtest.h>

#include "MciPlayer.h"

// The extension is matched without regard to case and only within the last path part, so
// "dir.mp4/noext" has none.
TEST(MciPlayerText, DeviceKindByExtension) {
    struct Case {
        const char* path;
        const char* type;
        bool video;
    } cases[] = {
        {"a.mp3", "MPEGVideo", false},
        {"dir.x/B.WMA", "MPEGVideo", false},
        {"lesson.AVI", "AVIVideo", true},
        {"c.mp4", "MPEGVideo", true},
        {"c.MoV", "MPEGVideo", true},
        {"c.3gpp", "MPEGVideo", true},
        {"c.wmv", "MPEGVideo", true},
        {"c.dat", "MPEGVideo", true},
        {"c.wav", nullptr, false},
        {"noext", nullptr, false},
        {"dir.mp4/noext", nullptr, false},
        {"trailing.", nullptr, false},
        {"win\\path\\e.mpeg", "MPEGVideo", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unset
        // fails, also in the rows with no device type.
        bool video = !c.video;
        const char* type = MciDeviceType(c.path, &video);
        // STREQ takes two null pointers as equal, which the nullptr rows rely on.
        EXPECT_STREQ(c.type, type) << c.path;
        EXPECT_EQ(c.video, video) << c.path;
    }
}

// Time is rounded to whole seconds, so 499 ms gives an empty text and 500 ms one second. Larger
// units that are zero are left out, while seconds are written even at zero: 3600000 ms gives hours
// and "0秒" without minutes.
TEST(MciPlayerText, DurationsAndCaption) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, ""},
        {499, ""},
        {500, "1秒"},
        {65000, "1分5秒"},
        {120000, "2分0秒"},
        {3600000, "1小时0秒"},
        {3660000, "1小时1分0秒"},
        {90061000, "1天1小时1分1秒"},
        {86400000, "1天0秒"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, MciDurationText(c.ms)) << c.ms;
    EXPECT_EQ("lesson.AVI (1分5秒 / 2分0秒)", MciTitleText("lesson.AVI", 65000, 120000));
    EXPECT_EQ("VCR播放 ( / )", MciTitleText("VCR播放", 0, 0));
}

// In the first row x is (1920 - 320) / 2 + 1 = 801 and the width 320 - 2 = 318. In the second (800
// - 1280) / 2 is negative, so the corner is held at 0 and the size is not cut to the area.
TEST(MciPlayerText, VideoWindowCentredInTheWorkAreaAndTwoPixelsSmaller) {
    struct Case {
        QRect work;
        int w, h;
        QRect want;
    } cases[] = {
        {QRect(0, 0, 1920, 1040), 320, 240, QRect(801, 401, 318, 238)},
        {QRect(0, 0, 800, 600), 1280, 720,
         QRect(0, 0, 1278, 718)},  // larger than the area: the corner stays at 0
        {QRect(100, 50, 1000, 700), 400, 300, QRect(351, 226, 398, 298)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, MciVideoWindowRect(c.work, c.w, c.h)) << c.w << "x" << c.h;
}
