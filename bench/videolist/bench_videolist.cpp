// The frame list between a producer and a display thread, against a plain
// std::mutex + std::deque + std::condition_variable list with the same
// bound and drop rule: items per second, and the wake-up latency of a
// display thread blocked in Pop (p50 and p99 in microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KRVideoList.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;  // below the bound: nothing is dropped
constexpr uint8_t kStopKind = 0xFF;

class PlainList {
public:
    explicit PlainList(size_t max) : m_max(max) {}
    void Push(VideoListItem* item) {
        VideoListItem* dropped = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_items.push_back(item);
            if (m_items.size() > m_max) {
                dropped = m_items.front();
                m_items.pop_front();
            }
        }
        m_cv.notify_one();
        FreeVideoListItem(dropped);
    }
    VideoListItem* Pop(uint32_t ms) {
        std::unique_lock<std::mutex> lk(m_lock);
        if (!m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !m_items.empty(); }))
            return nullptr;
        VideoListItem* item = m_items.front();
        m_items.pop_front();
        return item;
    }

private:
    const size_t m_max;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<VideoListItem*> m_items;
};

// The display thread: pops until the stop item, notes when each item came.
template <class List>
class Display {
public:
    explicit Display(List& list)
        : m_list(list), m_thread([this] {
              for (;;) {
                  VideoListItem* item = m_list.Pop(1000);
                  if (!item) continue;
                  if (item->byKind == kStopKind) return;
                  const auto now = Clock::now().time_since_epoch().count();
                  lastArrival.store(now, std::memory_order_relaxed);
                  count.fetch_add(1, std::memory_order_release);
              }
          }) {}
    ~Display() {
        VideoListItem stop{};
        stop.byKind = kStopKind;
        m_list.Push(&stop);
        m_thread.join();
    }
    void WaitCount(long target) const {
        while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    std::atomic<long> count{0};
    std::atomic<Clock::rep> lastArrival{0};

private:
    List& m_list;
    std::thread m_thread;
};

// Items that do not own their data: the list never frees them here.
std::vector<VideoListItem> Pool() {
    std::vector<VideoListItem> pool(kBatch);
    for (auto& item : pool) item.byKind = VIDEO_ITEM_MEMBER;
    return pool;
}

template <class List>
void Throughput(benchmark::State& st, List& list) {
    auto pool = Pool();
    Display<List> display(list);
    long target = 0;
    for (auto _ : st) {
        for (auto& item : pool) list.Push(&item);
        target += kBatch;
        display.WaitCount(target);
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
}

// One item at a time to a display thread that waits for it; the time from
// the push to the pop.
template <class List>
void WakeLatency(benchmark::State& st, List& list) {
    VideoListItem item{};
    item.byKind = VIDEO_ITEM_MEMBER;
    Display<List> display(list);
    std::vector<double> us;
    long target = 0;
    for (auto _ : st) {
        // Let the display thread reach its wait before the push.
        st.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        st.ResumeTiming();
        const auto pushed = Clock::now().time_since_epoch().count();
        list.Push(&item);
        display.WaitCount(++target);
        us.push_back(static_cast<double>(display.lastArrival.load(std::memory_order_relaxed) - pushed) /
                     1000.0);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p50_us"] = us[us.size() / 2];
        st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

void BM_CVideoList_Throughput(benchmark::State& st) {
    CVideoList list(KR_VIDEO_LIST_MAX);
    Throughput(st, list);
}
void BM_PlainList_Throughput(benchmark::State& st) {
    PlainList list(KR_VIDEO_LIST_MAX);
    Throughput(st, list);
}
void BM_CVideoList_WakeLatency(benchmark::State& st) {
    CVideoList list(KR_VIDEO_LIST_MAX);
    WakeLatency(st, list);
}
void BM_PlainList_WakeLatency(benchmark::State& st) {
    PlainList list(KR_VIDEO_LIST_MAX);
    WakeLatency(st, list);
}

}  // namespace

BENCHMARK(BM_CVideoList_Throughput)->UseRealTime();
BENCHMARK(BM_PlainList_Throughput)->UseRealTime();
BENCHMARK(BM_CVideoList_WakeLatency)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_PlainList_WakeLatency)->UseRealTime()->Iterations(5000);

BENCHMARK_MAIN();
