// Mixed audio handed to the terminal's window callback reaches a private
// sound server's null sink with the gain and mute applied; its monitor
// records what was played.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KRTestPulse.h"
#include "KRWindowTermCmdIFace.h"
#include "MSCollectAudio.h"

using namespace std::chrono_literals;

namespace {

// The monitor's samples, in order.
struct Monitor {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<int16_t> samples;

    static int Callback(KRWaveHdr* hdr, void* user) {
        auto* m = static_cast<Monitor*>(user);
        const auto* s = reinterpret_cast<const int16_t*>(hdr->lpData);
        std::lock_guard<std::mutex> g(m->mtx);
        m->samples.insert(m->samples.end(), s, s + hdr->dwBytesRecorded / 2);
        m->cv.notify_all();
        return 0;
    }
    // Runs of equal non-zero values, with the silence before each: (value, count, zeros before).
    struct Run {
        int16_t value;
        size_t count, zerosBefore;
    };
    std::vector<Run> Runs() {
        std::lock_guard<std::mutex> g(mtx);
        return RunsLocked();
    }
    // Waits until `value` was recorded and silence after it: what was played has ended.
    bool WaitPlayedOut(int16_t value, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, limit, [&] {
            const auto runs = RunsLocked();
            return !runs.empty() && runs.back().value == value && samples.back() == 0;
        });
    }

private:
    std::vector<Run> RunsLocked() const {
        std::vector<Run> runs;
        size_t zeros = 0;
        for (int16_t s : samples) {
            if (s == 0) {
                ++zeros;
                continue;
            }
            if (runs.empty() || runs.back().value != s || zeros > 0) runs.push_back({s, 0, zeros});
            ++runs.back().count;
            zeros = 0;
        }
        return runs;
    }
};

int MonitorIndex() {
    std::string name;
    for (int i = 0; i < 16 && KRPulseSourceName(i, &name); ++i) {
        if (name == KRTestPulse::MonitorName()) return i;
    }
    return -1;
}

std::vector<uint8_t> Block(int16_t value) {
    std::vector<int16_t> s(CMSCollectAudio::kBlockSize / 2, value);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return std::vector<uint8_t>(p, p + CMSCollectAudio::kBlockSize);
}

}  // namespace

TEST(WindowTermCallbackSound, GainAndMuteReachTheSink) {
    KRTestPulse pulse;
    if (!pulse.Start()) {
        if (access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << pulse.Error();
        FAIL() << pulse.Error();
    }
    const int monitor = MonitorIndex();
    ASSERT_GE(monitor, 0);
    Monitor mon;
    CMSCollectAudio mic;
    const size_t whole = CMSCollectAudio::kBlockSize / 2;
    ASSERT_EQ(1, mic.InitDevice(&Monitor::Callback, &mon, 2, 16, 44100, monitor));
    {
        CKRWindowTermCmdIFace callback(3);
        ASSERT_TRUE(callback.WaveOutOpen());
        callback.SetPlayGain(2.0);
        callback.SetPlayGain(0.0);  // both refused: the gain stays 2
        callback.SetPlayGain(7.0);

        auto play = [&](int16_t value) {
            auto b = Block(value);
            callback.OnAudioPlay(0, static_cast<uint32_t>(b.size()), b.data());
            EXPECT_EQ(Block(value), b) << "the caller's block is left as it was";
        };
        play(1000);   // 2000
        play(20000);  // saturates at 32767
        callback.SetPlayMute(1);
        play(3000);  // silence of a block's length
        callback.SetPlayMute(0);
        callback.SetPlayGain(1.0);
        play(4000);
        ASSERT_TRUE(mon.WaitPlayedOut(4000, 10s));
    }
    mic.CloseDevice();

    // 2000, 32767, silence of the muted block, 4000. The monitor misses
    // what the sink rewinds (at the stream's start, and after an underrun on
    // a busy machine, which may also leave gaps of any length inside a
    // block): merge the runs of one value and ask for at least half of each
    // block and never more than one block.
    std::vector<Monitor::Run> blocks;
    for (const auto& r : mon.Runs()) {
        if (!blocks.empty() && blocks.back().value == r.value) {
            blocks.back().count += r.count;
        } else {
            blocks.push_back(r);
        }
    }
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(2000, blocks[0].value);
    EXPECT_EQ(32767, blocks[1].value);
    EXPECT_EQ(4000, blocks[2].value);
    for (const auto& b : blocks) {
        EXPECT_GE(b.count, whole / 2) << b.value;
        EXPECT_LE(b.count, whole) << b.value;
    }
    EXPECT_GE(blocks[2].zerosBefore, whole / 2) << "the muted block plays as silence";
}
