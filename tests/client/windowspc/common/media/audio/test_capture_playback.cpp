// Microphone capture and block playback against a private sound server:
// what is played on the null sink is recorded back from its monitor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KRTestPulse.h"
#include "MSCollectAudio.h"
#include "WaveOut.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects captured blocks; the callback runs on the capture thread.
struct Recorder {
    // Guards the fields below, which the capture thread fills while the test thread reads them.
    // Code that touches them directly has to hold it.
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    std::vector<const char*> buffers;  // which of the two buffers each block came in
    std::vector<uint32_t> sizes;
    std::set<std::thread::id> threads;

    // Static so that it can be passed as a plain function pointer; the Recorder itself comes back
    // through user. The samples are copied out before returning because the capture reuses its two
    // buffers.
    static int Callback(KRWaveHdr* hdr, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(r->mtx);
        const auto* s = reinterpret_cast<const int16_t*>(hdr->lpData);
        // dwBytesRecorded counts bytes, so half of it is the number of 16-bit samples, with both
        // channels interleaved.
        r->samples.insert(r->samples.end(), s, s + hdr->dwBytesRecorded / 2);
        r->buffers.push_back(hdr->lpData);
        r->sizes.push_back(hdr->dwBytesRecorded);
        r->threads.insert(std::this_thread::get_id());
        r->cv.notify_all();
        return 0;
    }
    // n is the total since the recorder was created, so blocks that arrived before the call count
    // too. Returns false on timeout.
    bool WaitBlocks(size_t n, int ms) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return buffers.size() >= n; });
    }
    size_t Blocks() {
        std::lock_guard<std::mutex> g(mtx);
        return buffers.size();
    }
    // Distinct non-zero values in the order they were recorded, with their sample counts.
    std::vector<std::pair<int16_t, size_t>> Runs() {
        std::lock_guard<std::mutex> g(mtx);
        return RunsLocked();
    }
    // Waits until n values were recorded and silence after the last: what
    // was played has ended.
    bool WaitPlayedOut(size_t n, int ms) {
        // Runs again after each recorded block. The value count has to be tested first, because
        // the silence before playback also ends in zeros. With n = 1, samples 0 0 5 5 0 give one
        // run and last = 4, below the size of 5, so the wait ends; without the final 0 it goes on.
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            if (RunsLocked().size() < n) return false;
            size_t last = samples.size();
            while (last > 0 && samples[last - 1] == 0) --last;
            return last < samples.size();
        });
    }

private:
    // The caller must hold mtx. WaitPlayedOut calls this from its wait predicate, where the lock
    // is already taken and Runs() would lock the same mutex twice.
    std::vector<std::pair<int16_t, size_t>> RunsLocked() const {
        std::vector<std::pair<int16_t, size_t>> runs;
        for (int16_t s : samples) {
            // Zeros are dropped before the comparison, so a gap does not split a run: 1000 0 1000
            // becomes one run of two samples. Equal neighbouring blocks would merge as well, so
            // the tests give each block its own value.
            if (s == 0) continue;
            if (runs.empty() || runs.back().first != s) runs.emplace_back(s, 0);
            ++runs.back().second;
        }
        return runs;
    }
};

// The index is used as the device number for InitDevice. Callers must check for -1 first, since
// InitDevice accepts -1 as a device and would record from something other than the monitor.
int MonitorIndex() {
    std::string name;
    for (int i = 0; i < 16 && KRPulseSourceName(i, &name); ++i) {
        if (name == KRTestPulse::MonitorName()) return i;
    }
    return -1;
}

std::vector<unsigned char> Block(int16_t value) {
    std::vector<int16_t> s(CMSCollectAudio::kBlockSize / 2, value);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return std::vector<unsigned char>(p, p + CMSCollectAudio::kBlockSize);
}

// One server is shared by all tests of the suite. A failed start is only stored in s_error during
// suite setup, and SetUp then reports it for each test.
class SoundServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pulse = new KRTestPulse();
        if (!s_pulse->Start()) s_error = s_pulse->Error();
    }
    static void TearDownTestSuite() {
        delete s_pulse;
        s_pulse = nullptr;
    }
    void SetUp() override {
        if (!s_error.empty()) {
            // Without an executable pulseaudio the test is skipped; if it is installed but did not
            // start, that is a failure.
            if (access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << s_error;
            FAIL() << s_error;
        }
        setenv("PULSE_SERVER", s_pulse->Server().c_str(), 1);
    }
    static KRTestPulse* s_pulse;
    static std::string s_error;
};
KRTestPulse* SoundServer::s_pulse = nullptr;
std::string SoundServer::s_error;

}  // namespace

TEST_F(SoundServer, CaptureHandsOverFullBlocksInTwoRotatingBuffers) {
    Recorder rec;
    CMSCollectAudio mic;
    ASSERT_EQ(1, mic.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, -1));
    // Six blocks give the rotation check below four pairs to compare and make sure that buffers[0]
    // and buffers[1] exist.
    ASSERT_TRUE(rec.WaitBlocks(6, 5000));
    mic.CloseDevice();
    const size_t after = rec.Blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(after, rec.Blocks()) << "no block after the close";

    std::lock_guard<std::mutex> g(rec.mtx);
    for (uint32_t s : rec.sizes) EXPECT_EQ(static_cast<uint32_t>(CMSCollectAudio::kBlockSize), s);
    for (size_t i = 2; i < rec.buffers.size(); ++i) EXPECT_EQ(rec.buffers[i - 2], rec.buffers[i]);
    EXPECT_NE(rec.buffers[0], rec.buffers[1]);
    EXPECT_EQ(1u, rec.threads.size());
    EXPECT_EQ(0u, rec.threads.count(std::this_thread::get_id()));
    // ASSERT stops at the first wrong sample instead of reporting thousands.
    for (int16_t s : rec.samples) ASSERT_EQ(0, s);  // the null source records silence

    // A device number past the server's sources does not open.
    CMSCollectAudio none;
    EXPECT_EQ(0, none.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, 99));
}

TEST_F(SoundServer, PlaysBlocksInOrderWithTwoInFlight) {
    int monitor = MonitorIndex();
    ASSERT_GE(monitor, 0);
    Recorder rec;
    CMSCollectAudio mic;
    // Recording starts before anything is played, so that the first block is not missed.
    ASSERT_EQ(1, mic.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, monitor));

    ASSERT_EQ(0, Set_WIN_Params(44100, 16, 2));
    EXPECT_EQ(-1, Set_WIN_Params(44100, 16, 2));  // already open
    const int kBlocks = 6;
    int most = 0;
    long thirdWaitMs = -1;
    for (int k = 0; k < kBlocks; ++k) {
        // Values run from 1000 to 6000: distinct and non-zero, as Runs() needs to tell the blocks
        // apart.
        auto b = Block(static_cast<int16_t>(1000 * (k + 1)));
        auto t0 = Clock::now();
        ASSERT_EQ(CMSCollectAudio::kBlockSize, WIN_Play_Samples(b.data(), static_cast<int>(b.size())));
        if (k == 2) {
            thirdWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        }
        if (k == 1) {
            EXPECT_EQ(2, WIN_QueuedBuffers());
        }
        most = std::max(most, WIN_QueuedBuffers());
    }
    EXPECT_LE(most, 2);
    // The third block waits until the first has gone to the server, which
    // takes the playing of most of a block (93 ms).
    EXPECT_GE(thirdWaitMs, 20);
    EXPECT_EQ(-1, WIN_Play_Samples(nullptr, 10));

    auto t0 = Clock::now();
    WIN_Close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));  // only a hang
    EXPECT_EQ(0, WIN_QueuedBuffers());
    EXPECT_EQ(-1, WIN_Play_Samples(Block(1).data(), 100));

    // The capture stays open until silence follows the sixth value, because recorded data arrives
    // later than it is played.
    EXPECT_TRUE(rec.WaitPlayedOut(kBlocks, 10000));
    mic.CloseDevice();
    auto runs = rec.Runs();
    ASSERT_EQ(static_cast<size_t>(kBlocks), runs.size());
    // Every block in order, none twice, and the last played out by the
    // close. The monitor misses what the sink rewinds: a few milliseconds
    // at a stream's start, and after an underrun on a busy machine.
    const size_t whole = CMSCollectAudio::kBlockSize / 2;
    for (int k = 0; k < kBlocks; ++k) {
        EXPECT_EQ(1000 * (k + 1), runs[static_cast<size_t>(k)].first);
        EXPECT_GE(runs[static_cast<size_t>(k)].second, whole / 2) << "block " << k;
        // The upper bound is what catches a repeated block: played twice in a row, it would still
        // be one run, but up to twice as long.
        EXPECT_LE(runs[static_cast<size_t>(k)].second, whole) << "block " << k;
    }

    // The output opens again after a clean close.
    ASSERT_EQ(0, Set_WIN_Params(44100, 16, 2));
    WIN_Close();
}

TEST_F(SoundServer, ThreadPlayerPlaysQueuedCopies) {
    int monitor = MonitorIndex();
    ASSERT_GE(monitor, 0);
    Recorder rec;
    CMSCollectAudio mic;
    ASSERT_EQ(1, mic.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, monitor));
    {
        CMSPlayAudio player;
        ASSERT_EQ(1, player.Open(2, 16, 44100, 1));
        for (int k = 0; k < 3; ++k) {
            auto b = Block(static_cast<int16_t>(-700 * (k + 1)));
            ASSERT_EQ(1, player.Play(static_cast<int>(b.size()), b.data()));  // copied: b may go
        }
        // Waits before closing, so the result does not depend on whether Close() plays out what is
        // still queued.
        EXPECT_TRUE(rec.WaitPlayedOut(3, 10000));
        player.Close();
        EXPECT_EQ(0, player.Play(4, Block(1).data()));
    }
    mic.CloseDevice();
    auto runs = rec.Runs();
    ASSERT_EQ(3u, runs.size());
    // Only the order is checked here, not the run lengths.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(-700 * (k + 1), runs[static_cast<size_t>(k)].first);
}

TEST(NoSoundServer, OpeningFailsCleanly) {
    const char* old = std::getenv("PULSE_SERVER");
    // Copied because changing the environment may invalidate the pointer from getenv. old is
    // afterwards used only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    KRTestPulse::PointAtNoServer();

    Recorder rec;
    CMSCollectAudio mic;
    EXPECT_EQ(0, mic.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, -1));
    EXPECT_EQ(0, mic.InitDevice(&Recorder::Callback, &rec, 2, 16, 44100, 0));
    // Closing must also be harmless when no open has succeeded; WIN_Close below is tried in the
    // same state.
    mic.CloseDevice();
    EXPECT_EQ(-1, Set_WIN_Params(44100, 16, 2));
    EXPECT_EQ(-1, WIN_Play_Samples(Block(5).data(), 100));
    WIN_Close();
    CMSPlayAudio player;
    EXPECT_EQ(0, player.Open(2, 16, 44100, 1));
    EXPECT_EQ(0, player.Play(4, Block(1).data()));
    char text[256];
    player.GetErrorText(text, sizeof(text));
    EXPECT_NE('\0', text[0]);

    if (old) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

TEST(WaveFormat, ReadsTheFormatFromAWaveHead) {
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/kr_wav_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The bytes not listed are zero, so the multi-byte fields below need only their non-zero low
    // bytes set.
    unsigned char head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    head[22] = 1;                                                  // mono
    // Little-endian: 0x40 + 0x1F * 256 = 64 + 7936 = 8000.
    head[24] = 0x40, head[25] = 0x1F, head[26] = 0, head[27] = 0;  // 8000 Hz
    head[34] = 8;
    ASSERT_EQ(44, write(fd, head, sizeof(head)));
    close(fd);
    CMSPlayAudio player;
    ASSERT_TRUE(player.SetFormatByFile(path));
    EXPECT_EQ(1, player.Channels());
    EXPECT_EQ(8000, player.Rate());
    EXPECT_EQ(8, player.Bits());
    unlink(path);
    // With the file gone, the same path must be reported as a failure.
    EXPECT_FALSE(player.SetFormatByFile(path));
}
