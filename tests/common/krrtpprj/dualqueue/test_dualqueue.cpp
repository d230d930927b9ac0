/*
 * Tests a bounded pointer queue and the DualQueue that pairs an empty and a full queue over one
 * array of slots. A pack goes round through GetEmptyPack, PutFullPack, GetFullPack and
 * PutEmptyPack, first in, first out. A non-blocking queue answers null at once when it has nothing
 * to give, while a blocking one makes the caller wait, which the threaded tests rely on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "../LogCapture.h"
#include "DualQueue.h"

using namespace std::chrono_literals;

namespace {
// Waits up to 2 s for the flag.
bool WaitFor(const std::atomic<bool>& flag) {
    // 200 looks 10 ms apart; the flag is read once more on return, so a change during the last
    // sleep still counts.
    for (int i = 0; i < 200 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag;
}
}  // namespace

TEST(DualQueue, NonBlockingPacksCycleThroughBothQueues) {
    LogCapture log;
    DualQueue* dq = CreateDualQueue(30, 16444, false);
    ASSERT_NE(dq, nullptr);
    EXPECT_TRUE(log.Has("DualQueue", "Create used none block queue!", "DEBUG"));
    // A request for 16444 bytes gives slots of 16448, which is also the distance between
    // neighbouring packs.
    EXPECT_EQ(dq->slotSize, 16448);
    std::vector<unsigned char*> packs;
    for (int i = 0; i < 30; ++i) {
        unsigned char* p = GetEmptyPack(dq);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, dq->slots + i * 16448);  // in address order
        p[0] = static_cast<unsigned char>(i);
        p[16447] = 0xEE;  // the whole slot is usable
        packs.push_back(p);
    }
    EXPECT_EQ(dq->freeCount, 0);
    EXPECT_EQ(GetEmptyPack(dq), nullptr);  // at once, without waiting
    EXPECT_EQ(dq->freeCount, 0);

    EXPECT_TRUE(IsFullQueueEmpty(dq));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PutFullPack(dq, packs[i]), 0);
    EXPECT_FALSE(IsFullQueueEmpty(dq));
    for (int i = 0; i < 3; ++i) {
        unsigned char* p = GetFullPack(dq);
        ASSERT_EQ(p, packs[i]);  // oldest first
        EXPECT_EQ(PutEmptyPack(dq, p), 0);
    }
    EXPECT_EQ(GetFullPack(dq), nullptr);
    // freeCount follows packs put back into the empty queue: 30 went out and 3 have returned.
    EXPECT_EQ(dq->freeCount, 3);
    // With the other 27 still out, the free packs are 0, 1 and 2, and the one returned first is
    // handed out first.
    EXPECT_EQ(GetEmptyPack(dq), packs[0]);

    EXPECT_EQ(PutFullPack(dq, nullptr), -1);
    EXPECT_EQ(PutEmptyPack(nullptr, packs[1]), -1);
    EXPECT_EQ(GetEmptyPack(nullptr), nullptr);
    EXPECT_EQ(GetFullPack(nullptr), nullptr);

    // Destroying succeeds with 28 packs still out. It takes the pointer's address and clears it,
    // so a second call finds null and returns -1.
    EXPECT_EQ(DestroyDualQueue(&dq), 0);
    EXPECT_EQ(dq, nullptr);
    EXPECT_EQ(DestroyDualQueue(&dq), -1);
    EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

TEST(DualQueue, BlockingQueueWaitsForAPlaceAndForAPack) {
    QueId q = CreateQueue(2, true);
    ASSERT_NE(q, nullptr);
    // Their addresses alone matter here; the queue carries pointers and the bytes are never read.
    unsigned char a, b, c;
    PushQueue(q, &a);
    PushQueue(q, &b);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        PushQueue(q, &c);
        pushed = true;
    });
    // Gives the producer time to reach the full queue, so that an unset flag means it is waiting.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed);  // full: the third push waits
    EXPECT_EQ(PopQueue(q), &a);
    EXPECT_TRUE(WaitFor(pushed));
    producer.join();
    EXPECT_EQ(PopQueue(q), &b);
    EXPECT_EQ(PopQueue(q), &c);
    EXPECT_TRUE(IsQueueEmpty(q));

    std::atomic<bool> popped{false};
    // Needs no atomic: it is written before popped is set and read after the join.
    unsigned char* got = nullptr;
    std::thread consumer([&] {
        got = PopQueue(q);
        popped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(popped);  // empty: the pop waits
    PushQueue(q, &b);
    EXPECT_TRUE(WaitFor(popped));
    consumer.join();
    EXPECT_EQ(got, &b);
    EXPECT_EQ(DestroyQueue(&q), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(DestroyQueue(&q), -1);
}

TEST(DualQueue, BlockingProducerAndConsumerPassEveryPack) {
    DualQueue* dq = CreateDualQueue(4, 100, true);
    ASSERT_NE(dq, nullptr);
    // Far more than the four slots, so packs are reused about 500 times each and both threads get
    // to wait on each other.
    constexpr int kPacks = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kPacks; ++i) {
            unsigned char* p = GetEmptyPack(dq);
            *reinterpret_cast<int*>(p) = i;
            PutFullPack(dq, p);
        }
    });
    int expected = 0;
    for (; expected < kPacks; ++expected) {
        unsigned char* p = GetFullPack(dq);
        // The number written into the slot must come out in sequence; a pack lost, repeated or
        // overwritten too early would break it.
        ASSERT_EQ(*reinterpret_cast<int*>(p), expected);
        PutEmptyPack(dq, p);
    }
    producer.join();
    // Read after the join, when the consumer has returned the last pack and all four are free
    // again.
    EXPECT_EQ(dq->freeCount, 4);
    DestroyDualQueue(&dq);
}
