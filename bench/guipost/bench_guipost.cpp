// Messages through the window layer (handle lookup, a queued event carrying
// message, wParam and a heap lParam freed by the handler) against a bare
// QCoreApplication::postEvent of an empty event to a plain QObject, in the
// same run: throughput from worker threads, and the latency from a worker's
// post to the handler on the GUI thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "KRWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Payload {
    long value;
};
void FreePayload(LPARAM p) {
    delete reinterpret_cast<Payload*>(p);
}

std::atomic<long> g_handled{0};
std::atomic<Clock::rep> g_postedAt{0};
Clock::rep g_latency = 0;

void Handled() {
    g_latency = Clock::now().time_since_epoch().count() - g_postedAt.load(std::memory_order_acquire);
    g_handled.fetch_add(1, std::memory_order_release);
}

class LayerTarget : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT, WPARAM, LPARAM lParam) override {
        sum += reinterpret_cast<Payload*>(lParam)->value;
        FreePayload(lParam);  // the payload is the window's
        Handled();
        return 0;
    }
    long sum = 0;
};

const QEvent::Type kBareType = static_cast<QEvent::Type>(QEvent::registerEventType());

class BareTarget : public QObject {
protected:
    bool event(QEvent* e) override {
        if (e->type() != kBareType) return QObject::event(e);
        Handled();
        return true;
    }
};

// The two ways of posting one message from any thread.
struct LayerPoster {
    HWND hwnd;
    void Post(long i) const {
        krgui::PostMessage(hwnd, 0x0500, 0, reinterpret_cast<LPARAM>(new Payload{i}), FreePayload);
    }
};
struct BarePoster {
    QObject* target;
    void Post(long) const { QCoreApplication::postEvent(target, new QEvent(kBareType)); }
};

// Runs the GUI thread's loop until `target` messages were handled.
void DeliverUntil(long target) {
    while (g_handled.load(std::memory_order_acquire) < target)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

constexpr long kPerWorker = 2000;

template <class Poster>
void Throughput(benchmark::State& state, const Poster& poster) {
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        g_handled = 0;
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (long i = 0; i < kPerWorker; ++i) poster.Post(i);
            });
        DeliverUntil(workers * kPerWorker);
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * workers * kPerWorker);
}

// One worker posts one message per round; the GUI thread waits in its loop.
template <class Poster>
void Latency(benchmark::State& state, const Poster& poster) {
    std::mutex mu;
    std::condition_variable cv;
    long round = 0;
    bool stop = false;
    g_handled = 0;
    std::thread worker([&] {
        long seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return stop || round > seen; });
            if (stop) return;
            seen = round;
            lk.unlock();
            g_postedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            poster.Post(seen);
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lk(mu);
            ++round;
        }
        cv.notify_one();
        DeliverUntil(round);
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(g_latency)).count());
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        stop = true;
    }
    cv.notify_one();
    worker.join();
}

void BM_LayerThroughput(benchmark::State& state) {
    LayerTarget target;
    Throughput(state, LayerPoster{target.GetSafeHwnd()});
}
void BM_BareThroughput(benchmark::State& state) {
    BareTarget target;
    Throughput(state, BarePoster{&target});
}
void BM_LayerLatency(benchmark::State& state) {
    LayerTarget target;
    Latency(state, LayerPoster{target.GetSafeHwnd()});
}
void BM_BareLatency(benchmark::State& state) {
    BareTarget target;
    Latency(state, BarePoster{&target});
}

BENCHMARK(BM_LayerThroughput)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_BareThroughput)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_LayerLatency)->UseManualTime();
BENCHMARK(BM_BareLatency)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
