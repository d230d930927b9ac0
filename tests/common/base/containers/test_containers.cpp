/*
 * Checks an integer-to-pointer map of fixed capacity, a pointer queue, a pointer array that grows
 * in blocks and a sorted integer set. Small integers cast to pointers serve as items, so order and
 * ownership can be read from their values. The map and the set are also compared with std::map and
 * std::set under seeded random input. The queue is then used from several threads, and a shared
 * vector records what it hands to its free callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "KRIntPtrMap.h"
#include "KRIntSet.h"
#include "KRPtrArray.h"
#include "KRPtrQueue.h"

namespace {
// The result only carries a number and must not be dereferenced. A queue closed while holding such
// items needs a callback that does not call free on them.
void* P(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

std::vector<std::pair<uint32_t, void*>> Entries(CKRIntPtrMap& m) {
    std::vector<std::pair<uint32_t, void*>> out;
    uint32_t k = 0;
    void* v = nullptr;
    for (int i = m.GetFirst(&k, &v); i != -1; i = m.GetNext(i, &k, &v)) out.emplace_back(k, v);
    return out;
}
}  // namespace

TEST(KRIntPtrMap, FixedCapacityAndKeyOrder) {
    CKRIntPtrMap m(2);
    EXPECT_EQ(m.GetFirst(nullptr, nullptr), -1);
    EXPECT_EQ(m.GetLast(nullptr, nullptr), -1);
    ASSERT_EQ(m.Insert(9, P(90)), 1);
    ASSERT_EQ(m.Insert(5, P(50)), 1);
    EXPECT_EQ(m.Insert(7, P(70)), 0);  // full
    EXPECT_EQ(m.Insert(5, P(51)), 0);  // present (and full)
    // This frees one of the two slots, so the refusal of 9 below can only come from the duplicate
    // check. Removing 5 twice must not lower the count twice.
    m.Remove(5);
    m.Remove(5);                       // absent: nothing
    EXPECT_EQ(m.Insert(9, P(91)), 0);  // present
    ASSERT_EQ(m.Insert(7, P(70)), 1);
    EXPECT_EQ(Entries(m), (std::vector<std::pair<uint32_t, void*>>{{7, P(70)}, {9, P(90)}}));

    void* v = nullptr;
    EXPECT_EQ(m.Find(9, &v), 1);
    EXPECT_EQ(v, P(90));
    EXPECT_EQ(m.Find(5, &v), 0);
    EXPECT_EQ(m.SetValue(9, P(99)), 1);
    EXPECT_EQ(m.SetValue(4, P(44)), 0);
    uint32_t k = 0;
    EXPECT_EQ(m.GetLast(&k, &v), 1);
    EXPECT_EQ(k, 9u);
    EXPECT_EQ(v, P(99));
    EXPECT_EQ(m.GetNext(1, &k, &v), -1);
    EXPECT_EQ(m.GetNext(-1, &k, &v), -1);
    m.Clear();
    EXPECT_EQ(m.GetCount(), 0);
    EXPECT_EQ(m.GetFirst(&k, &v), -1);
}

// Read as signed, 0xFFFFFFFF would be -1 and 0x80000000 the smallest int, and both would come
// before 0.
TEST(KRIntPtrMap, KeysOrderAsUnsigned) {
    CKRIntPtrMap m(4);
    m.Insert(0xFFFFFFFFu, P(1));
    m.Insert(1, P(2));
    m.Insert(0x80000000u, P(3));
    m.Insert(0, P(4));
    auto e = Entries(m);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].first, 0u);
    EXPECT_EQ(e[1].first, 1u);
    EXPECT_EQ(e[2].first, 0x80000000u);
    EXPECT_EQ(e[3].first, 0xFFFFFFFFu);
}

// Random inserts and removes agree with a reference map at every step.
TEST(KRIntPtrMap, AgreesWithAReferenceMap) {
    constexpr int kCap = 48;
    CKRIntPtrMap m(kCap);
    std::map<uint32_t, void*> ref;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        // There are 100 possible keys; the largest, 99 * 42949673 = 4252017627, still fits 32
        // bits, so the product never wraps and keys stay distinct. About half lie above the signed
        // range.
        const uint32_t key = rng() % 100 * 0x028F5C29u;  // spread over the whole range
        if (rng() % 3) {
            const int want = (ref.size() < kCap && !ref.count(key)) ? 1 : 0;
            // Two steps in three insert, which drives the map towards its 48 entries, so refusals
            // for a full map and for a duplicate both occur. The + 1 keeps the value for key 0
            // from being null.
            ASSERT_EQ(m.Insert(key, P(key + 1)), want) << step;
            if (want) ref[key] = P(key + 1);
        } else {
            m.Remove(key);
            ref.erase(key);
        }
        ASSERT_EQ(m.GetCount(), static_cast<int>(ref.size()));
    }
    std::vector<std::pair<uint32_t, void*>> want(ref.begin(), ref.end());
    EXPECT_EQ(Entries(m), want);
}

namespace {
// Global because the callback receives just the item and no context.
std::vector<uintptr_t> g_freed;
void NoFree(void*) {}

void RecordFree(void* p) {
    g_freed.push_back(reinterpret_cast<uintptr_t>(p));
}
}  // namespace

TEST(KRPtrQueue, FifoPeekNewestAndFreeing) {
    CKRPtrQueue q;
    EXPECT_EQ(q.Push(P(1)), 0);  // no Init
    EXPECT_EQ(q.GetCount(), 0);
    g_freed.clear();
    q.Init(&RecordFree);
    void* v = nullptr;
    EXPECT_EQ(q.Pop(&v, 1), 0);
    EXPECT_EQ(q.PopAndFree(), 0);
    EXPECT_EQ(q.PopNewest(&v), 0);
    for (uintptr_t i = 1; i <= 6; ++i) ASSERT_EQ(q.Push(P(i)), 1);
    EXPECT_EQ(q.GetCount(), 6);

    EXPECT_EQ(q.Pop(&v, 0), 1);  // peek
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(q.Pop(&v, 0), 1);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(q.Pop(&v, 1), 1);
    EXPECT_EQ(v, P(1));
    EXPECT_EQ(q.PopNewest(&v), 1);
    EXPECT_EQ(v, P(6));
    EXPECT_EQ(q.PopAndFree(), 1);  // 2
    EXPECT_EQ(q.GetCount(), 3);
    q.Clear();  // 3, 4, 5 oldest first
    // Items 1 and 6 are missing here: Pop and PopNewest hand the item to the caller without
    // running the callback. PopAndFree, Clear and Close do run it.
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{2, 3, 4, 5}));
    EXPECT_EQ(q.GetCount(), 0);

    // Pushing onto an emptied list works again, then Close drops and refuses.
    ASSERT_EQ(q.Push(P(7)), 1);
    // 7 is the only item, so taking it from the newest end must reset both ends of the list;
    // otherwise 8 and 9 could not be linked in and later freed in order.
    EXPECT_EQ(q.PopNewest(&v), 1);
    ASSERT_EQ(q.Push(P(8)), 1);
    ASSERT_EQ(q.Push(P(9)), 1);
    q.Close();
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{2, 3, 4, 5, 8, 9}));
    EXPECT_EQ(q.Push(P(10)), 0);
    EXPECT_EQ(q.Pop(&v, 1), 0);
    EXPECT_EQ(q.GetCount(), 0);
}

TEST(KRPtrQueue, WithoutCallbackItemsAreFreed) {
    CKRPtrQueue q;
    q.Init(nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(std::malloc(16)), 1);
    EXPECT_EQ(q.PopAndFree(), 1);
    q.Close();  // the sanitizer build catches a leak or a wrong free
    // An owner that forgets Close does not leak either.
    CKRPtrQueue q2;
    q2.Init(nullptr);
    q2.Push(std::malloc(8));
}

// Producers and a consumer at once: every item arrives once, each
// producer's items in order.
TEST(KRPtrQueue, ConcurrentProducersAndConsumer) {
    constexpr int kThreads = 4, kPer = 5000;
    CKRPtrQueue q;
    q.Init(nullptr);
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            // The thread number sits above bit 20 and the counter below it: thread 2 with i = 4
            // pushes 0x200005. Counting from 1 keeps thread 0 from pushing null, and 5000 fits the
            // 20 bits.
            for (int i = 0; i < kPer; ++i) ASSERT_EQ(q.Push(P(static_cast<uintptr_t>(t) << 20 | (i + 1))), 1);
        });
    std::vector<int> last(kThreads, 0);
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < kThreads * kPer && std::chrono::steady_clock::now() < deadline) {
        void* v = nullptr;
        if (!q.Pop(&v, 1)) {
            std::this_thread::yield();
            continue;
        }
        const auto x = reinterpret_cast<uintptr_t>(v);
        const int t = static_cast<int>(x >> 20), i = static_cast<int>(x & 0xFFFFF);
        ASSERT_LT(t, kThreads);
        // Counters start at 1 and last at 0, so a lost, repeated or swapped item of one producer
        // breaks this step.
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
        ++got;
    }
    for (auto& t : th) t.join();
    EXPECT_EQ(got, kThreads * kPer);
    EXPECT_EQ(q.GetCount(), 0);
    q.Close();
}

// Close while other threads push: the pushers see the queue closed and
// nothing touches a freed lock or list.
TEST(KRPtrQueue, CloseRacingPushers) {
    for (int round = 0; round < 20; ++round) {
        CKRPtrQueue q;
        q.Init(&NoFree);
        std::atomic<int> pushed{0};
        std::vector<std::thread> th;
        for (int t = 0; t < 3; ++t)
            th.emplace_back([&] {
                for (uintptr_t i = 1; q.Push(P(i)); ++i) ++pushed;
            });
        while (pushed < 100) std::this_thread::yield();
        // The wait for 100 pushes has shown that pushing is under way. The pushers stop only when
        // Push returns 0, so the joins would hang if a closed queue went on accepting items.
        q.Close();
        for (auto& t : th) t.join();
        EXPECT_EQ(q.GetCount(), 0);
        EXPECT_EQ(q.Push(P(1)), 0);
    }
}

// Capacity is the index rounded up to the end of its block: 5 gives 128, 300 gives 384 and 384
// gives 512. Get past the end returns null and does not grow the array.
TEST(KRPtrArray, GrowsInBlocksOf128) {
    CKRPtrArray a;
    EXPECT_EQ(a.GetCapacity(), 0u);
    EXPECT_EQ(a.Get(0), nullptr);
    ASSERT_EQ(a.Set(5, P(5)), 1);
    EXPECT_EQ(a.GetCapacity(), 128u);
    ASSERT_EQ(a.Set(300, P(300)), 1);
    EXPECT_EQ(a.GetCapacity(), 384u);
    EXPECT_EQ(a.Get(5), P(5));  // kept across the growth
    EXPECT_EQ(a.Get(300), P(300));
    EXPECT_EQ(a.Get(299), nullptr);
    EXPECT_EQ(a.Get(383), nullptr);
    EXPECT_EQ(a.Get(384), nullptr);
    ASSERT_EQ(a.Set(127, P(1)), 1);  // inside: no growth
    EXPECT_EQ(a.GetCapacity(), 384u);
    ASSERT_EQ(a.Set(384, P(2)), 1);
    EXPECT_EQ(a.GetCapacity(), 512u);
    // An index whose block lies past 32 bits cannot be reached.
    EXPECT_EQ(a.Set(UINT_MAX, P(3)), 0);
    // Rounding 4294967295 up to a whole block gives 2^32, one more than 32 bits hold. The refusal
    // must leave the existing capacity alone.
    EXPECT_EQ(a.GetCapacity(), 512u);
    a.Free();
    EXPECT_EQ(a.GetCapacity(), 0u);
    EXPECT_EQ(a.Get(5), nullptr);
}

TEST(KRIntSet, SortedSignedGrowingSet) {
    CKRIntSet s;
    int v = 0;
    EXPECT_EQ(s.GetFirst(&v), -1);
    EXPECT_EQ(s.GetLast(&v), -1);
    std::set<int> ref;
    std::mt19937 rng(3);
    for (int i = 0; i < 400; ++i) {
        const int x = static_cast<int>(rng() % 1000) - 500;
        EXPECT_EQ(s.Insert(x), ref.insert(x).second);
    }
    // Lower than the -500 to 499 drawn above, so it must land at index 0. A comparison by
    // subtraction would overflow here.
    EXPECT_TRUE(s.Insert(INT_MIN));
    ref.insert(INT_MIN);
    ASSERT_GT(ref.size(), 128u);  // grew at least once
    ASSERT_EQ(s.GetCount(), static_cast<int>(ref.size()));
    std::vector<int> got;
    for (int i = s.GetFirst(&v); i != -1; i = s.GetNext(i, &v)) got.push_back(v);
    EXPECT_EQ(got, std::vector<int>(ref.begin(), ref.end()));
    EXPECT_EQ(s.GetAt(0), INT_MIN);
    // An index outside the set yields -1, which can also be a member, so callers have to check the
    // index and not the value.
    EXPECT_EQ(s.GetAt(-1), -1);
    EXPECT_EQ(s.GetAt(s.GetCount()), -1);
    EXPECT_EQ(s.GetLast(&v), s.GetCount() - 1);
    EXPECT_EQ(v, *ref.rbegin());
    const int some = *std::next(ref.begin(), 10);
    EXPECT_EQ(s.Find(some), 10);
    s.Remove(some);
    EXPECT_EQ(s.Find(some), -1);
    EXPECT_EQ(s.GetCount(), static_cast<int>(ref.size()) - 1);
    s.Clear();
    EXPECT_EQ(s.GetCount(), 0);
    EXPECT_EQ(s.GetFirst(&v), -1);
}
