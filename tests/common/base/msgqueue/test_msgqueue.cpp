/*
 * Drives two worker-thread queues: one takes packs in four priorities and refuses a post when that
 * priority is full, the other takes byte blocks and drops its oldest to make room. Each test
 * derives a queue whose handler records what it receives and can hold the worker at a gate during
 * its first call. The usual order is to create the queue, post one message, wait until the worker
 * sits at the gate, fill the queue while nothing drains, then open the gate and compare what was
 * handled. The handler runs on the worker thread, so its records are shared through a mutex and
 * atomics. Further tests cover refused calls, stopping with messages still queued, and deleting a
 * queue whose handler is slow.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "KRMessage.h"
#include "KRTestLogCapture.h"

using namespace std::chrono_literals;

namespace {

// Log lines at every level on the console, caught.
class LogCapture : public KRStdoutLogCapture {
public:
    LogCapture() : KRStdoutLogCapture(0x7Fu) {}
};

// No log output while it lives.
class LogQuiet {
public:
    // Only bits 5 and 6 are replaced, with the value 2; the other settings stay. Settings of 0x7F
    // become 0x1F and then 0x5F. The destructor puts the saved word back whole.
    LogQuiet() : m_saved(g_KRLog.Settings()) { g_KRLog.SetSettings((m_saved & ~0x60u) | (2u << 5)); }
    ~LogQuiet() { g_KRLog.SetSettings(m_saved); }

private:
    uint32_t m_saved;
};

// Holds the worker inside its first handler until opened (bounded).
class Gate {
public:
    void Enter() {
        std::unique_lock<std::mutex> l(m_mtx);
        m_entered = true;
        m_cv.notify_all();
        // The wait releases the mutex, which lets WaitEntered and Open in. It gives up after 5
        // seconds even if nobody opens, so a test that fails early does not leave the worker stuck
        // in its handler.
        m_cv.wait_for(l, 5s, [&] { return m_open; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> l(m_mtx);
        // The flag is tested before sleeping, so an arrival that was signalled earlier is not
        // missed. False means that no handler came within 5 seconds.
        return m_cv.wait_for(l, 5s, [&] { return m_entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> l(m_mtx);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_open = false;
};

// Polls a condition that has no signal of its own: 500 tries 10 ms apart, about 5 seconds, and one
// last test after the final sleep. The condition runs many times, so it must have no side effects.
template <class F>
bool WaitFor(F cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// What a test queue's handler saw; its first call waits at the gate.
template <class T>
struct Recorder {
    void Arrive() {
        // The exchange returns the old value, so just the first message ever handled can enter the
        // gate. The flag is not reset when a queue is created again. An outer gate, if set, takes
        // the place of the queue's own.
        if (!started.exchange(true) && useGate) (outerGate ? outerGate : &gate)->Enter();
    }
    // Returns a copy made under the lock, so a test can go through it while the worker may still
    // be adding.
    std::vector<T> Seen() {
        std::lock_guard<std::mutex> l(mtx);
        return seen;
    }
    bool useGate = true;
    Gate gate;
    Gate* outerGate = nullptr;  // one that outlives the queue
    std::atomic<bool> started{false};
    std::atomic<int> handled{0};
    std::mutex mtx;
    std::vector<T> seen;
};

// Records (type, source) of each pack; the first pack waits at the gate.
class PackQueue : public CKRMessage, public Recorder<std::pair<int, uint32_t>> {
public:
    explicit PackQueue(const char* name = "packq") : CKRMessage(name) {}
    // Stopping must happen here and not be left to the base destructor: by then the recorder and
    // this OnMessage would already be gone while the worker could still call them.
    ~PackQueue() override { Stop(); }
    int OnMessage(KRMsgPack* pack) override {
        Arrive();
        {
            std::lock_guard<std::mutex> l(mtx);
            seen.emplace_back(pack->shCmdMessage, pack->unSrcId);
            // Kept for comparing addresses only. The pack may be freed once the handler returns,
            // so it must not be read through this pointer.
            lastPtr = pack;
        }
        // Counted last, after the record is stored: a test that has seen the count reach N finds
        // at least N entries in Seen().
        ++handled;
        return 0;
    }
    const void* lastPtr = nullptr;
};

// Builds a pack with a 4-byte payload that repeats the source id. The caller owns it until it is
// freed or handed to a queue.
KRMsgPack* Pack(int type, int prio, uint32_t src = 0) {
    KRMsgPack* p = NewPackWithLen(4, 1, type);
    p->unPriority = static_cast<uint32_t>(prio);
    p->unSrcId = src;
    std::memcpy(p->Data(), &src, 4);
    return p;
}

// Frees its pack whatever the result, so it relies on PostPackMessage leaving ownership with the
// caller. PostOwnedPack differs in this.
int Post(PackQueue& q, int type, int prio, uint32_t src = 0) {
    KRMsgPack* p = Pack(type, prio, src);
    const int r = q.PostPackMessage(p);
    FreePack(p);
    return r;
}

std::vector<int> Types(const std::vector<std::pair<int, uint32_t>>& v) {
    std::vector<int> t;
    for (auto& e : v) t.push_back(e.first);
    return t;
}

}  // namespace

// The bound counts per priority and leaves out the pack in the handler. With a bound of 2, packs 2
// and 3 fill priority 3 and pack 4 is refused, yet 5, 6 and 7 still find room in priorities 0, 2
// and 1. After the gate opens the lowest number goes first: 5, 7, 6, then 2 and 3 in posting
// order.
TEST(KRMessage, FullQueueRefusesWhileHigherPriorityIsServedFirst) {
    LogCapture log;
    PackQueue q;
    ASSERT_EQ(q.Create(2), 1);
    ASSERT_EQ(Post(q, 1, 3), 1);  // the worker takes it and waits at the gate
    ASSERT_TRUE(q.gate.WaitEntered());
    EXPECT_EQ(Post(q, 2, 3), 1);
    EXPECT_EQ(Post(q, 3, 3), 1);
    EXPECT_EQ(Post(q, 4, 3), 0);  // full: the oldest stay
    EXPECT_EQ(log.Count("PostPackMessage failed, Queue is already full!"), 1);
    EXPECT_EQ(Post(q, 5, 0), 1);
    EXPECT_EQ(Post(q, 6, 2), 1);
    EXPECT_EQ(Post(q, 7, 1), 1);
    q.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return q.handled == 6; }));
    EXPECT_EQ(Types(q.Seen()), (std::vector<int>{1, 5, 7, 6, 2, 3}));
}

TEST(KRMessage, LifecycleRefusals) {
    LogCapture log;
    PackQueue q;
    q.useGate = false;
    EXPECT_EQ(Post(q, 1, 0), 0);  // before Create
    EXPECT_EQ(q.Create(0), 0);
    EXPECT_EQ(log.Count("CKRMessage::Create failed! nMsgQueueLen:0"), 1);
    ASSERT_EQ(q.Create(4), 1);
    EXPECT_EQ(q.Create(4), 0);
    EXPECT_EQ(log.Count("CKRMessage::Create failed! is already running!"), 1);
    EXPECT_EQ(Post(q, 1, 0), 1);
    EXPECT_EQ(q.PostPackMessage(nullptr), 0);
    // Must come before Stop, which frees packs that are still queued without handling them.
    ASSERT_TRUE(WaitFor([&] { return q.handled == 1; }));
    EXPECT_FALSE(q.IsThreadOver());

    q.Stop();
    EXPECT_TRUE(q.IsThreadOver());
    EXPECT_EQ(Post(q, 2, 0), 0);
    EXPECT_GE(log.Count("PostPackMessage failed, is already closed!"), 1);
    KRMsgPack* own = Pack(3, 0);
    EXPECT_EQ(q.PostOwnedPack(own), 0);  // still ours
    FreePack(own);

    // A stopped queue can be created again.
    ASSERT_EQ(q.Create(4), 1);
    EXPECT_EQ(Post(q, 4, 1), 1);
    // The recorder keeps its count over the restart: one pack from the first run and one from this
    // run make 2.
    ASSERT_TRUE(WaitFor([&] { return q.handled == 2; }));
    EXPECT_TRUE(q.HasName("packq"));
    EXPECT_FALSE(q.HasName("other"));
    EXPECT_FALSE(q.HasName(nullptr));
}

TEST(KRMessage, OwnedPackIsQueuedItselfAndFreedByTheQueue) {
    PackQueue q;
    ASSERT_EQ(q.Create(1), 1);
    ASSERT_EQ(Post(q, 1, 0), 1);
    ASSERT_TRUE(q.gate.WaitEntered());
    KRMsgPack* own = Pack(2, 0);
    EXPECT_EQ(q.PostOwnedPack(own), 1);
    // A result of 0 does not tell who owns the pack. A full queue has freed it, so the pointer
    // must not be touched again, while a stopped queue leaves it with the caller, as
    // LifecycleRefusals shows.
    EXPECT_EQ(q.PostOwnedPack(Pack(3, 0)), 0);  // full: freed by the queue
    q.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return q.handled == 2; }));
    {
        std::lock_guard<std::mutex> l(q.mtx);
        // The same address proves that the pack itself was queued and not a copy, as
        // PostPackMessage would need.
        EXPECT_EQ(q.lastPtr, own);
    }
    EXPECT_EQ(Types(q.Seen()), (std::vector<int>{1, 2}));
}

// Packs still queued at Stop are freed unhandled (the sanitizer build
// reports any leak); the pack being handled finishes first.
TEST(KRMessage, StopsCleanlyWithPacksQueued) {
    auto q = std::make_unique<PackQueue>();
    ASSERT_EQ(q->Create(8), 1);
    ASSERT_EQ(Post(*q, 1, 0), 1);
    ASSERT_TRUE(q->gate.WaitEntered());
    // Sixteen packs, four in each priority, stay under the bound of 8, so every post must succeed.
    for (int i = 0; i < 4; ++i)
        for (int prio = 0; prio < 4; ++prio) ASSERT_EQ(Post(*q, 10 + i, prio), 1);
    // Stop waits for the running handler, so another thread has to open the gate. The 50 ms let
    // Stop begin first; if the gate opened earlier, the worker would go on to the queued packs and
    // the count of 1 would not hold.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        q->gate.Open();
    });
    q->Stop();
    opener.join();
    EXPECT_TRUE(q->IsThreadOver());
    EXPECT_EQ(q->handled, 1);
    EXPECT_EQ(Post(*q, 2, 0), 0);
    q.reset();

    // Destroyed while the worker drains.
    auto q2 = std::make_unique<PackQueue>();
    q2->useGate = false;
    ASSERT_EQ(q2->Create(64), 1);
    // Gives each priority 16 packs, well under 64. How many get handled before the reset depends
    // on timing, so no count is checked.
    for (int i = 0; i < 64; ++i) Post(*q2, i, i % 4);
    q2.reset();
}

// Several posters at once: each priority queue takes exactly its bound,
// priorities are served strictly, and each poster's packs keep their order.
TEST(KRMessage, BoundsAndPrioritiesHoldUnderSeveralPosters) {
    // Each poster sends 10 packs per priority, so 40 compete for 16 places in each. That leaves 4
    // * 16 = 64 accepted, plus the pack held at the gate, which makes 65 handled.
    constexpr int kThreads = 4, kPerThread = 40, kLen = 16;
    PackQueue q;
    ASSERT_EQ(q.Create(kLen), 1);
    ASSERT_EQ(Post(q, 999, 0), 1);
    ASSERT_TRUE(q.gate.WaitEntered());
    std::atomic<int> accepted{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            // The source id carries both poster and sequence: 2037 is poster 2, pack 37. The post
            // result is 1 or 0, so adding it up counts the accepted packs.
            for (int i = 0; i < kPerThread; ++i)
                accepted += Post(q, i % 4, i % 4, static_cast<uint32_t>(t * 1000 + i));
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(accepted, 4 * kLen);
    q.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return q.handled == 1 + 4 * kLen; }));
    auto seen = q.Seen();
    seen.erase(seen.begin());
    std::vector<int> last(kThreads, -1);
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].first, static_cast<int>(k / kLen)) << k;  // strict priority
        // Each priority holds its own run of a poster's packs, so the sequence starts low again. A
        // poster may end priority 0 at 36 and begin priority 1 at 1, which is correct order.
        if (k % kLen == 0) std::fill(last.begin(), last.end(), -1);
        const int t = static_cast<int>(seen[k].second / 1000), i = static_cast<int>(seen[k].second % 1000);
        ASSERT_LT(t, kThreads);
        EXPECT_GT(i, last[t]) << "poster " << t << " out of order";
        last[t] = i;
    }
    // Gives a surplus pack time to reach the handler; the wait above ends as soon as the expected
    // count is reached and would miss it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.handled, 1 + 4 * kLen);
}

namespace {
class BlockQueue : public CKRMessage2, public Recorder<std::string> {
public:
    BlockQueue() : CKRMessage2("blockq") {}
    ~BlockQueue() override { Stop(); }
    int OnMessage(int nLen, char* pData) override {
        Arrive();
        {
            std::lock_guard<std::mutex> l(mtx);
            // Built from pointer and length, so an empty block is recorded as an empty string and
            // no closing zero is needed.
            seen.emplace_back(pData, pData + nLen);
        }
        ++handled;
        return 0;
    }
};

// The text is often a temporary that is gone before the worker runs, so this relies on the queue
// copying the bytes during the call.
int PostText(BlockQueue& q, const std::string& s) {
    return q.PostDataMessage(static_cast<int>(s.size()), s.data());
}
}  // namespace

// With "first" in the handler, A and B fill the queue. C pushes out A and the empty block pushes
// out B, so C and the empty block remain. Unlike the pack queue, a full queue still answers 1.
TEST(KRMessage2, FullQueueDropsItsOldestBlock) {
    LogCapture log;
    BlockQueue q;
    ASSERT_EQ(q.Create(2), 1);
    ASSERT_EQ(PostText(q, "first"), 1);
    ASSERT_TRUE(q.gate.WaitEntered());
    EXPECT_EQ(PostText(q, "A"), 1);
    EXPECT_EQ(PostText(q, "B"), 1);
    EXPECT_TRUE(q.IsFull());
    EXPECT_EQ(PostText(q, "C"), 1);
    // Checked before the next post, which finds the queue full again and drops once more.
    EXPECT_EQ(log.Count("Queue is full, just drop the front packs"), 1);
    EXPECT_EQ(PostText(q, ""), 1);  // an empty block is a message too
    q.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return q.handled == 3; }));
    EXPECT_EQ(q.Seen(), (std::vector<std::string>{"first", "C", ""}));
}

TEST(KRMessage2, LifecycleAndBadArguments) {
    BlockQueue q;
    q.useGate = false;
    EXPECT_EQ(PostText(q, "early"), 0);  // before Create
    EXPECT_EQ(q.Create(-1), 0);
    ASSERT_EQ(q.Create(4), 1);
    EXPECT_EQ(q.Create(4), 0);  // already made
    EXPECT_EQ(q.PostDataMessage(-1, "x"), 0);
    EXPECT_EQ(q.PostDataMessage(3, nullptr), 0);

    // A block already in the queued form.
    const char text[] = "own";
    // The queued form is a 4-byte length in host byte order followed by the bytes, here 7 in all
    // without the closing zero of the text. Once the post returns 1 the block belongs to the queue
    // and must not be freed here.
    auto* block = static_cast<uint8_t*>(std::malloc(4 + 3));
    const uint32_t len = 3;
    std::memcpy(block, &len, 4);
    std::memcpy(block + 4, text, 3);
    EXPECT_EQ(q.PostOwnedBlock(block), 1);
    ASSERT_TRUE(WaitFor([&] { return q.handled == 1; }));
    EXPECT_EQ(q.Seen(), (std::vector<std::string>{"own"}));

    q.Stop();
    EXPECT_TRUE(q.IsThreadOver());
    EXPECT_EQ(PostText(q, "late"), 0);
    void* b2 = std::malloc(4);
    EXPECT_EQ(q.PostOwnedBlock(b2), 0);  // still ours
    std::free(b2);
}

TEST(KRMessage2, StopsCleanlyWithBlocksQueued) {
    auto q = std::make_unique<BlockQueue>();
    ASSERT_EQ(q->Create(16), 1);
    ASSERT_EQ(PostText(*q, "busy"), 1);
    ASSERT_TRUE(q->gate.WaitEntered());
    // Ten blocks under a bound of 16, so none is dropped on posting. The differing lengths, 100 to
    // 109, give each block its own size.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(PostText(*q, std::string(100 + i, 'x')), 1);
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        q->gate.Open();
    });
    q->Stop();  // waits for the running handler
    opener.join();
    EXPECT_EQ(q->handled, 1);
    q.reset();
}

// Several posters into a small queue: it never holds more than its bound,
// every block arrives intact, and each poster's blocks keep their order.
TEST(KRMessage2, SeveralPostersKeepBoundAndOrder) {
    LogQuiet quiet;  // one drop line per post
    constexpr int kThreads = 4, kPerThread = 200, kLen = 8;
    BlockQueue q;
    ASSERT_EQ(q.Create(kLen), 1);
    ASSERT_EQ(PostText(q, "busy"), 1);
    ASSERT_TRUE(q.gate.WaitEntered());
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            // Poster 2 with sequence 40 sends "2:40:ccc", since 40 % 37 is 3. The receiver can
            // work out the whole body from the two numbers, which exposes a mixed or cut block.
            for (int i = 0; i < kPerThread; ++i) {
                // poster, sequence, then a body whose length varies
                std::string s =
                    std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 37, 'a' + t);
                EXPECT_EQ(PostText(q, s), 1);
            }
        });
    for (auto& t : th) t.join();
    q.gate.Open();
    // Of 800 accepted posts just the last 8 in the queue survive, and "busy" makes 9.
    ASSERT_TRUE(WaitFor([&] { return q.handled == 1 + kLen; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.handled, 1 + kLen);
    auto seen = q.Seen();
    seen.erase(seen.begin());
    std::vector<int> last(kThreads, -1);
    for (const auto& s : seen) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(s.c_str(), "%d:%d:", &t, &i), 2) << s;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Cuts after the second colon: in "2:40:ccc" the colons are at 1 and 4, so the body starts
        // at 5.
        const std::string body = s.substr(s.find(':', s.find(':') + 1) + 1);
        EXPECT_EQ(body, std::string(i % 37, static_cast<char>('a' + t)));
        // Greater, not the next number: blocks dropped in between leave gaps.
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

// A handler that outlives the stop protocol keeps its queue: the stop logs
// the forced-close line when the time-out passes and the delete waits for
// the handler, which still writes into the queue object.
template <class Q, class PostFn>
void SlowHandlerOutlivesTheStopTimeOut(PostFn post) {
    // Shortens the stop time-out so that it passes while the handler is still held. The timing
    // belongs to the class and not to one queue, so it is changed again at the end for the tests
    // that follow.
    CKRThread::SetCloseTiming(2, 10);
    // Lives outside the queue because this thread opens it while another is deleting the queue.
    Gate gate;
    auto* q = new Q;
    q->outerGate = &gate;
    ASSERT_EQ(q->Create(4), 1);
    ASSERT_EQ(post(*q), 1);
    ASSERT_TRUE(gate.WaitEntered());
    std::atomic<bool> deleted{false};
    {
        LogCapture log;
        // The delete blocks until the handler returns, so it needs its own thread; this one
        // watches the log and then opens the gate. The flag is set after the delete has come back,
        // so false means the queue is still being held.
        std::thread owner([&] {
            delete q;
            deleted = true;
        });
        const char* line = "Thread force close is call,force the running thread out!";
        EXPECT_TRUE(WaitFor([&] { return log.Count(line) > 0; }));
        EXPECT_FALSE(deleted.load());
        gate.Open();
        owner.join();
    }
    EXPECT_TRUE(deleted.load());
    CKRThread::SetCloseTiming(8, 200);
}

// The lambda hides how each kind of queue is posted to, so one template serves both tests.
TEST(KRMessage, SlowHandlerKeepsItsQueueUntilItReturns) {
    SlowHandlerOutlivesTheStopTimeOut<PackQueue>([](PackQueue& q) { return Post(q, 1, 0); });
}

TEST(KRMessage2, SlowHandlerKeepsItsQueueUntilItReturns) {
    SlowHandlerOutlivesTheStopTimeOut<BlockQueue>([](BlockQueue& q) { return PostText(q, "slow"); });
}
