// The settings box's choices and notices and the private chat window's
// layout, without a window.
#include <gtest/gtest.h>

#include "SettingsRules.h"

namespace {

TEST(SettingsRules, StoredValuesSelectTheirEntries) {
    // The frame-rate radios and back.
    const struct {
        int stored;
        int radio;
    } rates[] = {{1, 0}, {2, 1}, {3, 2}, {6, 3}, {0, 3}, {4, 3}, {-1, 3}, {255, 3}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.stored);
        EXPECT_EQ(FrameRateRadio(r.stored), r.radio);
    }
    const int values[] = {FrameRateOfRadio(0), FrameRateOfRadio(1), FrameRateOfRadio(2), FrameRateOfRadio(3)};
    EXPECT_EQ(std::vector<int>(std::begin(values), std::end(values)), (std::vector<int>{1, 2, 3, 6}));
    EXPECT_EQ(FrameRateOfRadio(-1), 0);
    EXPECT_EQ(FrameRateOfRadio(4), 0);

    // Audio: entry 0 is the system's default device (-1).
    const struct {
        int stored, devices, entry;
    } audio[] = {
        {-1, 2, 0}, {0, 2, 1},  {1, 2, 2}, {2, 2, 1},  // not below the count: the first device
        {5, 2, 1},  {-7, 2, 0},                        // any negative is the default
        {0, 0, 0},                                     // no device: the default
        {5, 0, 0},
    };
    for (const auto& r : audio) {
        SCOPED_TRACE(testing::Message() << r.stored << " of " << r.devices);
        EXPECT_EQ(AudioListEntry(r.stored, r.devices), r.entry);
    }
    EXPECT_EQ(AudioListValue(0), -1);
    EXPECT_EQ(AudioListValue(2), 1);

    const struct {
        int stored, devices, entry;
    } video[] = {{0, 2, 0}, {1, 2, 1}, {2, 2, 0}, {-1, 2, 0}, {0, 0, -1}, {3, 0, -1}};
    for (const auto& r : video) {
        SCOPED_TRACE(testing::Message() << r.stored << " of " << r.devices);
        EXPECT_EQ(VideoListEntry(r.stored, r.devices), r.entry);
    }
    EXPECT_EQ(ClampAvQuant(39), 40);
    EXPECT_EQ(ClampAvQuant(241), 240);
    EXPECT_EQ(ClampAvQuant(100), 100);
}

TEST(SettingsRules, OkPostsOneNoticePerChange) {
    const AvSettings stored{-1, 0, 6, 80};
    using N = std::vector<SettingsNotice>;
    const struct {
        const char* what;
        AvSettings chosen;
        N notices;
    } rows[] = {
        {"nothing changed", {-1, 0, 6, 80}, {}},
        {"quality only", {-1, 0, 6, 120}, {{1, 120}}},
        {"frame rate", {-1, 0, 2, 80}, {{2, 2}}},
        {"no radio chosen", {-1, 0, 0, 80}, {}},
        {"audio", {1, 0, 6, 80}, {{3, 1}}},
        {"video", {-1, 2, 6, 80}, {{4, 2}}},
        {"all, in order", {0, 1, 1, 40}, {{3, 0}, {4, 1}, {2, 1}, {1, 40}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(SettingsNotices(stored, r.chosen), r.notices);
    }
}

TEST(SettingsRules, PrivateChatLayout) {
    // Start widths: 139 up to a wanted 100, else the width + 4; plus 8.
    EXPECT_EQ(PrivateChatClientWidth(0), 147);
    EXPECT_EQ(PrivateChatClientWidth(100), 147);
    EXPECT_EQ(PrivateChatClientWidth(101), 113);
    EXPECT_EQ(PrivateChatClientWidth(320), 332);

    // With the verdict the free width splits in thirds around both buttons.
    const PrivateChatLayout both = LayoutPrivateChat(240, 200, 60, 20, true);
    EXPECT_EQ(both.passX, 40);
    EXPECT_EQ(both.closeX, 240 - 40 - 60);
    EXPECT_EQ(both.buttonY, 203);
    EXPECT_EQ(both.clientHeight, 203 + 20 + 4);
    // Else one centred button.
    const PrivateChatLayout one = LayoutPrivateChat(240, 200, 60, 20, false);
    EXPECT_EQ(one.passX, -1);
    EXPECT_EQ(one.closeX, 90);
    EXPECT_EQ(one.buttonY, 203);
    // Narrower than both buttons: they touch the edges, never beyond.
    const PrivateChatLayout narrow = LayoutPrivateChat(100, 50, 60, 20, true);
    EXPECT_EQ(narrow.passX, 0);
    EXPECT_EQ(narrow.closeX, 40);
}

}  // namespace
