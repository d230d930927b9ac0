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
    // Runs of equal values after the first non-zero sample: (value, count).
    std::vector<std::pair<int16_t, size_t>> Runs() {
        std::lock_guard<std::mutex> g(mtx);
        std::vector<std::pair<int16_t, size_t>> runs;
        for (int16_t s : samples) {
            if (runs.empty() && s == 0) continue;
            if (runs.empty() || runs.back().first != s) runs.emplace_back(s, 0);
            ++runs.back().second;
        }
        return runs;
    }
    bool WaitFor(int16_t value, size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, limit, [&] {
            size_t n = 0;
            for (int16_t s : samples) n += s == value;
            return n >= count;
        });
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
    ASSERT_EQ(1, mic.InitDevice(&Monitor::Callback, &mon, 2, 16, 44100, monitor));
    {
        CKRWindowTermCmdIFace callback(3);
        ASSERT_TRUE(callback.WaveOutOpen());
        callback.SetPlayGain(2.0);
        callback.SetPlayGain(0.0);  // both refused: the gain stays 2
        callback.SetPlayGain(7.0);

        const size_t whole = CMSCollectAudio::kBlockSize / 2;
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
        ASSERT_TRUE(mon.WaitFor(4000, whole, 10s));
    }
    mic.CloseDevice();

    // (value, samples): 2000 (its start may be missed while the stream
    // starts), 32767, silence at least a block long, 4000.
    const auto runs = mon.Runs();
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(2000, runs[0].first);
    EXPECT_EQ(32767, runs[1].first);
    EXPECT_EQ(CMSCollectAudio::kBlockSize / 2u, runs[1].second);
    EXPECT_EQ(0, runs[2].first);
    EXPECT_GE(runs[2].second, CMSCollectAudio::kBlockSize / 2u);
    EXPECT_EQ(4000, runs[3].first);
    EXPECT_EQ(CMSCollectAudio::kBlockSize / 2u, runs[3].second);
}
