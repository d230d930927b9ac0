// The boost control's channels: read and set over all of them. A machine
// without a sound card has no mixer element to try this on, so a control
// of our own stands in.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "BoostControl.h"

namespace {

// Levels in hundredths of a dB by channel id.
class FakeBoost : public CBoostControl {
public:
    explicit FakeBoost(std::map<int, long> levels) : levels(std::move(levels)) {}
    bool HasChannel(int ch) override { return levels.count(ch) != 0; }
    bool Range(long* lo, long* hi) override {
        *lo = 0;
        *hi = 3000;
        return true;
    }
    bool Get(int ch, long* v) override {
        *v = levels.at(ch);
        return true;
    }
    bool Set(int ch, long v) override {
        if (ch == refuse) return false;
        levels.at(ch) = v;
        return true;
    }
    std::map<int, long> levels;
    int refuse = -1;
};

TEST(AudioCtrlBoost, EveryChannelIsReadAndSet) {
    struct Case {
        const char* what;
        std::map<int, long> levels;
        float reads;
    } cases[] = {
        {"mono", {{0, 1000}}, 10.0f},
        {"stereo, right boosted", {{0, 0}, {1, 2000}}, 20.0f},
        {"stereo, left boosted", {{0, 2000}, {1, 0}}, 20.0f},
        {"channels past the first two", {{0, 0}, {1, 0}, {5, 1200}}, 12.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoost boost(c.levels);
        float lo = -1, hi = -1, level = -1;
        ASSERT_TRUE(ReadBoost(boost, &lo, &hi, &level));
        EXPECT_EQ(lo, 0.0f);
        EXPECT_EQ(hi, 30.0f);
        EXPECT_EQ(level, c.reads);
        ASSERT_TRUE(WriteBoost(boost, 0.0f));
        for (const auto& [ch, v] : boost.levels) EXPECT_EQ(v, 0) << "channel " << ch;
        ASSERT_TRUE(WriteBoost(boost, 12.5f));
        for (const auto& [ch, v] : boost.levels) EXPECT_EQ(v, 1250) << "channel " << ch;
    }
}

TEST(AudioCtrlBoost, NoChannelBadLevelOrRefusedChannelFails) {
    FakeBoost none({});
    float lo, hi, level;
    EXPECT_FALSE(ReadBoost(none, &lo, &hi, &level));
    EXPECT_FALSE(WriteBoost(none, 0.0f));
    FakeBoost stereo({{0, 500}, {1, 500}});
    EXPECT_FALSE(WriteBoost(stereo, std::nanf("")));
    EXPECT_FALSE(WriteBoost(stereo, 1e6f));
    stereo.refuse = 1;
    EXPECT_FALSE(WriteBoost(stereo, 0.0f));
}

}  // namespace
