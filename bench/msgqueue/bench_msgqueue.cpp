// Post-to-handler throughput of the message queues against a plain
// std::mutex + std::deque worker doing the same copies.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "KRLog.h"
#include "KRMessage.h"

namespace {

// Measures how many messages per second get from a posting thread through a worker's handler, for
// two queue classes and a hand-written baseline. Each benchmark posts a batch, then spins in
// WaitCount until the handler's counter has caught up, so at most 512 messages are outstanding and
// a queue of 1024 has room for them. The counters are never reset; the target grows by a batch
// each round instead.
constexpr int kBatch = 512;
constexpr int kQueueLen = 1024;

// The acquire load pairs with the handlers' release increment, so what a handler wrote before
// counting is visible on return.
void WaitCount(const std::atomic<long>& n, long target) {
    while (n.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

class CountingQueue : public CKRMessage {
public:
    CountingQueue() : CKRMessage("bench") {}
    // Stop must run here and not be left to the base destructor, by which time the override and
    // the counters are gone. The benchmark has already called Stop, so a second call has to be
    // harmless.
    ~CountingQueue() override { Stop(); }
    int OnMessage(KRMsgPack* pack) override {
        sum += pack->Data()[0];
        count.fetch_add(1, std::memory_order_release);
        return 0;
    }
    std::atomic<long> count{0};
    long sum = 0;
};

class CountingQueue2 : public CKRMessage2 {
public:
    CountingQueue2() : CKRMessage2("bench2") {}
    ~CountingQueue2() override { Stop(); }
    int OnMessage(int nLen, char* pData) override {
        sum += nLen + pData[0];
        count.fetch_add(1, std::memory_order_release);
        return 0;
    }
    std::atomic<long> count{0};
    long sum = 0;
};

// The baseline: one worker draining a deque under a mutex, woken by a
// condition variable; posts copy the message into a fresh heap block.
class DequeWorker {
public:
    DequeWorker()
        : m_th([this] {
              std::unique_lock<std::mutex> l(m_mtx);
              for (;;) {
                  m_cv.wait(l, [&] { return m_stop || !m_q.empty(); });
                  // Reached with an empty queue only when stopping, so messages still queued at
                  // shutdown are handled and freed first.
                  if (m_q.empty()) return;
                  void* p = m_q.front();
                  m_q.pop_front();
                  // The message is handled without the lock, so posting can go on meanwhile.
                  l.unlock();
                  // Reads the first byte after the pack head, so a message must be longer than
                  // KR_PACK_HEAD_LEN.
                  sum += static_cast<unsigned char*>(p)[KR_PACK_HEAD_LEN];
                  std::free(p);
                  count.fetch_add(1, std::memory_order_release);
                  l.lock();
              }
          }) {}
    ~DequeWorker() {
        {
            std::lock_guard<std::mutex> l(m_mtx);
            m_stop = true;
        }
        m_cv.notify_one();
        m_th.join();
    }
    // Copies before taking the lock to keep it short, and notifies after releasing it so that the
    // woken worker does not run straight into a held mutex. The worker frees the copy.
    void Post(const void* data, size_t len) {
        void* p = std::malloc(len);
        std::memcpy(p, data, len);
        {
            std::lock_guard<std::mutex> l(m_mtx);
            m_q.push_back(p);
        }
        m_cv.notify_one();
    }
    std::atomic<long> count{0};
    long sum = 0;

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<void*> m_q;
    bool m_stop = false;
    // Must stay the last member: the thread starts during construction and uses all the members
    // above at once.
    std::thread m_th;
};

// Replaces the low seven bits with 0x40 and keeps the rest, so 0x1234FF becomes 0x1234C0.
void Quiet() {
    g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));
}

void BM_CKRMessage(benchmark::State& st) {
    Quiet();
    const auto payload = static_cast<unsigned>(st.range(0));
    KRMsgPack* pack = NewPackWithLen(payload, 1, 1);
    CountingQueue q;
    q.Create(kQueueLen);
    long target = 0;
    for (auto _ : st) {
        for (int i = 0; i < kBatch; ++i) q.PostPackMessage(pack);
        target += kBatch;
        WaitCount(q.count, target);
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
    // The worker is stopped before the pack is freed. The same pack serves for every post.
    q.Stop();
    FreePack(pack);
}

void BM_CKRMessage2(benchmark::State& st) {
    Quiet();
    // The head length is added so that the sizes match those of the other two benchmarks.
    const int payload = static_cast<int>(st.range(0)) + KR_PACK_HEAD_LEN;
    char* data = static_cast<char*>(std::calloc(1, static_cast<size_t>(payload)));
    CountingQueue2 q;
    q.Create(kQueueLen);
    long target = 0;
    for (auto _ : st) {
        for (int i = 0; i < kBatch; ++i) q.PostDataMessage(payload, data);
        target += kBatch;
        WaitCount(q.count, target);
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
    q.Stop();
    std::free(data);
}

void BM_MutexDeque(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0)) + KR_PACK_HEAD_LEN;
    void* data = std::calloc(1, len);
    DequeWorker w;
    long target = 0;
    for (auto _ : st) {
        for (int i = 0; i < kBatch; ++i) w.Post(data, len);
        target += kBatch;
        WaitCount(w.count, target);
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
    std::free(data);
}

}  // namespace

// Wall time is used because much of the work happens on the worker, which the posting thread's CPU
// time would not show.
BENCHMARK(BM_CKRMessage)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_CKRMessage2)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_MutexDeque)->Arg(64)->Arg(1024)->UseRealTime();

int main(int argc, char** argv) {
    // A batch of 1 KiB copies freed on the worker would otherwise make glibc
    // trim and re-fault the heap top on every batch, and the numbers would
    // show page faults rather than the queues.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
