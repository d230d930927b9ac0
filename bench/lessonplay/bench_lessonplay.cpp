// Pacing of lesson playback: how far the gaps between received audio and
// video datagrams stray from the recorded durations, on an idle machine and
// with every core kept busy by spinning threads.
//
// Counters (milliseconds): mean_abs and p99_abs / max_abs of the per-gap
// deviation, drift = last arrival - first arrival - recorded time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "../../tests/LessonFileService/EduTestGen.h"
#include "../../tests/LessonFileService/control/LessonLinkKit.h"
#include "LessonFileControl.h"
#include "LessonFilePlay.h"

using namespace edutest;
using namespace linkkit;

namespace {

// Plays a short made-up recording through the real playback thread and measures how evenly its
// datagrams arrive. For each load level, BM_PlaybackPacing starts the spinning threads, wires
// PlayThread to two UDP captures, a control socket pair and a message queue, posts a play message
// and waits for the reply that marks the end. Measure then turns the captured arrival times into
// deviations from the nominal gap.
constexpr int kAudioMs = 20;
constexpr int kVideoMs = 40;
constexpr int kSeconds = 3;

struct Deviation {
    double meanAbs = 0, p99Abs = 0, maxAbs = 0, drift = 0;
};

// Expects datagrams in order of arrival and skips progress ones. With fewer than two left there is
// no gap, and all results stay 0. Arrivals at 0, 21 and 39 ms with a duration of 20 give gaps of
// 21 and 18, deviations of 1 and 2, a mean of 1.5 and a drift of 39 - 40 = -1, so a negative drift
// means playing too fast.
Deviation Measure(const std::vector<Datagram>& ds, int durationMs) {
    std::vector<Clock::time_point> at;
    for (const Datagram& d : ds)
        if (!d.IsProgress()) at.push_back(d.at);
    Deviation r;
    if (at.size() < 2) return r;
    std::vector<double> dev;
    for (size_t i = 1; i < at.size(); ++i) {
        const double gap = std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count();
        dev.push_back(std::fabs(gap - durationMs));
    }
    std::sort(dev.begin(), dev.end());
    double sum = 0;
    for (double v : dev) sum += v;
    r.meanAbs = sum / static_cast<double>(dev.size());
    // With 149 gaps the index is 147, the second largest value. The cap keeps the index inside the
    // vector.
    r.p99Abs = dev[std::min(dev.size() - 1, static_cast<size_t>(static_cast<double>(dev.size()) * 0.99))];
    r.maxAbs = dev.back();
    r.drift = std::chrono::duration<double, std::milli>(at.back() - at.front()).count() -
              static_cast<double>(durationMs) * static_cast<double>(at.size() - 1);
    return r;
}

// Audio every 20 ms and video every 40 ms, as a recording interleaves them.
std::string MakeLesson(const TempDir& dir) {
    File f;
    f.recs.push_back(ViceKey(4000));
    f.recs.back().duration = kVideoMs;
    // 3000 / 20 = 150 audio records. Every second one is followed by a video record, so with the
    // key frame there are 76 video records and 226 in all.
    const int audioCount = kSeconds * 1000 / kAudioMs;
    for (int i = 0; i < audioCount; ++i) {
        f.recs.push_back(Audio(kAudioMs, 320));
        if (i % 2 == 1) {
            Rec v = Vice(3000);
            v.duration = kVideoMs;
            f.recs.push_back(v);
        }
    }
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    WriteAll(dir / "bench.edu", f.Build());
    return dir / "bench.edu";
}

void BM_PlaybackPacing(benchmark::State& state) {
    const int busy = static_cast<int>(state.range(0));
    TempDir dir;
    const std::string path = MakeLesson(dir);
    std::atomic<bool> stopBusy{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i)
        spinners.emplace_back([&stopBusy] {
            // volatile forces a real load and store each round, so the loop keeps its core busy.
            volatile uint64_t x = 0;
            while (!stopBusy.load(std::memory_order_relaxed)) x = x + 1;
        });

    Deviation audioDev, videoDev;
    for (auto _ : state) {
        // Everything ctx points to is local to this round, so the thread must be joined before the
        // round ends.
        UdpCapture audio, video;
        int sv[2];
        // The pair stands in for a control connection: the playback side writes to sv[0] and the
        // client reads the replies from sv[1].
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        LessonFileLink link(sv[0]);
        ControlClient client;
        client.Adopt(sv[1]);
        MessageQueue queue;
        queue.Create();
        LessonPlayContext ctx;
        ctx.link = &link;
        ctx.queue = &queue;
        ctx.audioPort = audio.Port();
        ctx.videoPort = video.Port();
        std::thread th([&ctx] { PlayThread(&ctx); });
        LessonFileMessage m{};
        m.type = LESSONFILE_MSG_PLAY;
        std::snprintf(m.path, sizeof(m.path), "%s", path.c_str());
        const auto t0 = Clock::now();
        queue.Post(m);
        // Allows 3000 ms for the recording and 20000 ms to spare, as busy cores can delay the end.
        const Reply end = client.Read(kSeconds * 1000 + 20000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        // Sent whatever the reply was, and the reply is checked only after the join: leaving the
        // loop with a joinable std::thread would terminate the program.
        m.type = LESSONFILE_MSG_QUIT;
        queue.Post(m);
        th.join();
        close(sv[0]);
        if (end.type != LESSONFILE_CMD_PLAY) {
            state.SkipWithError("playback did not end");
            break;
        }
        audioDev = Measure(audio.Snapshot(), kAudioMs);
        videoDev = Measure(video.Snapshot(), kVideoMs);
    }
    // Also reached after a failed round, so the spinners are always stopped and joined.
    stopBusy = true;
    for (std::thread& t : spinners) t.join();
    state.counters["audio_mean_abs_ms"] = audioDev.meanAbs;
    state.counters["audio_p99_abs_ms"] = audioDev.p99Abs;
    state.counters["audio_max_abs_ms"] = audioDev.maxAbs;
    state.counters["audio_drift_ms"] = audioDev.drift;
    state.counters["video_mean_abs_ms"] = videoDev.meanAbs;
    state.counters["video_p99_abs_ms"] = videoDev.p99Abs;
    state.counters["video_drift_ms"] = videoDev.drift;
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. On 8 cores
// the runs use 0, 8 and 16 spinners.
BENCHMARK(BM_PlaybackPacing)
    ->ArgName("busy_threads")
    ->Arg(0)
    ->Arg(static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Arg(static_cast<int64_t>(2 * std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
