// A burst of server events through the lesson stage: a worker thread posts
// them as the terminal's callback object does, each with its heap record
// (the mix of KRStageBurst.h, which test_stage_burst runs leak-checked),
// and the stage (a student's, on the stage fixture with recording panels,
// against the fake services) handles them.
// Beside it, in the same run, a bare posted-event loop: postEvent of a
// plain event to a plain QObject, handled and deleted. Events per second
// and the time from post to handled at p50 and p99.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "KRStageBurst.h"
#include "KRStageFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kBurst = kStageBurst;

CDialogStageEdu* g_stage = nullptr;
CKRWindowTermCmdIFace* g_term = nullptr;

// Post times by event index (written by the worker before its post) and
// the handled times (GUI thread).
std::vector<std::atomic<Clock::rep>> g_postedAt(kBurst);
std::vector<Clock::rep> g_handledAt(kBurst);
std::atomic<long> g_handled{0};

void Handled() {
    const long i = g_handled.load(std::memory_order_relaxed);
    if (i < kBurst) g_handledAt[static_cast<size_t>(i)] = Clock::now().time_since_epoch().count();
    g_handled.store(i + 1, std::memory_order_release);
}

void Stamp(long i) { g_postedAt[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count()); }

void DeliverUntil(long target) {
    while (g_handled.load(std::memory_order_acquire) < target)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void Report(benchmark::State& state, std::vector<double>& lat) {
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) return;
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    state.SetItemsProcessed(state.iterations() * kBurst);
}

template <class PostFn>
void Burst(benchmark::State& state, PostFn post) {
    std::vector<double> lat;
    for (auto _ : state) {
        g_handled = 0;
        std::thread worker([&] {
            for (long i = 0; i < kBurst; ++i) post(i);
        });
        DeliverUntil(kBurst);
        worker.join();
        for (long i = 0; i < kBurst; ++i)
            lat.push_back(std::chrono::duration<double, std::micro>(
                              Clock::duration(g_handledAt[static_cast<size_t>(i)] - g_postedAt[static_cast<size_t>(i)]))
                              .count());
    }
    Report(state, lat);
}

void BM_StageEventBurst(benchmark::State& state) {
    g_stage->OnHandled() = [] { Handled(); };
    Burst(state, [](long i) {
        Stamp(i);
        PostStageBurstEvent(*g_term, i);
    });
    g_stage->OnHandled() = nullptr;
}
BENCHMARK(BM_StageEventBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

const QEvent::Type kBareType = static_cast<QEvent::Type>(QEvent::registerEventType());
class BareTarget : public QObject {
protected:
    bool event(QEvent* e) override {
        if (e->type() != kBareType) return QObject::event(e);
        Handled();
        return true;
    }
};

void BM_BarePostedEventBurst(benchmark::State& state) {
    BareTarget target;
    Burst(state, [&](long i) {
        Stamp(i);
        QCoreApplication::postEvent(&target, new QEvent(kBareType));
    });
}
BENCHMARK(BM_BarePostedEventBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

class StageBurst : public StageTest {};

TEST_F(StageBurst, Run) {
    OpenAs(kStudent);
    info->answers.push_back({"确定要离开本课时", 1});
    RunStarted(
        [&](CDialogStageEdu& s) {
            g_stage = &s;
            g_term = term.get();
            benchmark::RunSpecifiedBenchmarks();
        },
        600000);
    g_stage = nullptr;
    g_term = nullptr;
}

}  // namespace
