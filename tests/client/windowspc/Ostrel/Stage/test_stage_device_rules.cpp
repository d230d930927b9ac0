// The stage's device and desktop decisions that need no window: the local
// video window's period, the translation of udev events, the balloon's cut
// and the tools mask after the settings dialog.
#include <gtest/gtest.h>

#include "StageDevices.h"
#include "StageRules.h"

namespace {

TEST(StageDeviceRules, LocalVideoPeriod) {
    const struct {
        bool read;
        int minutes;
        uint8_t flags;
        int ms;
    } rows[] = {
        {true, 2, 0, 120000},   // the user's minutes
        {true, 3, 0, 180000},   // the most
        {true, 4, 0, 180000},   // above the most
        {true, -1, 0, 180000},  // negative
        {true, 65535, 0, 180000},
        {true, 2, 0x01, -1},    // always shown: no timer
        {true, 2, 0x06, 120000},  // other flags change nothing
        {false, 1, 0x01, 180000},  // unreadable: 3 minutes, no flags
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.read << " " << r.minutes << " " << int(r.flags));
        EXPECT_EQ(LocalVideoPeriodMs(r.read, r.minutes, r.flags), r.ms);
    }
}

TEST(StageDeviceRules, UdevEventsBecomeDeviceNotices) {
    const char* kCapture = ":capture:";
    const struct {
        const char* action;
        const char* subsystem;
        const char* caps;
        bool counts;
        uintptr_t event;
    } rows[] = {
        {"add", "video4linux", kCapture, true, DBT_DEVICEARRIVAL},
        {"remove", "video4linux", kCapture, true, DBT_DEVICEREMOVECOMPLETE},
        {"change", "video4linux", kCapture, false, 0},
        {"add", "sound", kCapture, false, 0},
        {"add", "video4linux", ":video_output:", false, 0},  // not a capture node
        {"add", "video4linux", nullptr, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.action << " " << r.subsystem);
        uintptr_t event = 0;
        DeviceBroadcast b;
        EXPECT_EQ(TranslateDeviceEvent(r.action, r.subsystem, "/dev/video3", r.caps, &event, &b), r.counts);
        if (!r.counts) continue;
        EXPECT_EQ(event, r.event);
        EXPECT_EQ(b.type, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(b.name, "/dev/video3");
    }
}

TEST(StageDeviceRules, BalloonCutAndSettingsMask) {
    // "题" is three bytes: 63 bytes hold 21 of them, 64 too.
    std::string title;
    for (int i = 0; i < 24; ++i) title += "题";
    EXPECT_EQ(Utf8Prefix(title, 63).size(), 63u);
    EXPECT_EQ(Utf8Prefix(title, 64).size(), 63u);
    EXPECT_EQ(Utf8Prefix(title, 2), "");
    EXPECT_EQ(Utf8Prefix("abc", 255), "abc");
    EXPECT_EQ(Utf8Prefix("a题", 3), "a");

    EXPECT_EQ(SettingsToolsMask(true, true), 0xF300E0u);
    EXPECT_EQ(SettingsToolsMask(true, false), 0x300E0u);
    EXPECT_EQ(SettingsToolsMask(false, true), 0xF30030u);
    EXPECT_EQ(SettingsToolsMask(false, false), 0x30030u);
}

}  // namespace
