// The frame list: bounded, oldest dropped when full, blocking pop with a
// time limit, items freed by their owns-data rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KRTestLogCapture.h"
#include "KRVideoList.h"

using namespace std::chrono_literals;

namespace {

// An item owning a heap copy of one byte: its id1 and the byte say which it is.
VideoListItem* Item(uint16_t n) {
    auto* item = new VideoListItem{};
    item->shId1 = n;
    item->unSize = 1;
    item->pData = new uint8_t[1]{static_cast<uint8_t>(n)};
    item->byKind = VIDEO_ITEM_MEMBER;
    item->byOwnsData = 1;
    return item;
}

const char* kFullLine = "Video List is full(Max:64), The prev element is dropped!";

}  // namespace

TEST(VideoList, FullListDropsTheOldestKeepsTheRestInOrderAndLogsOnce) {
    KRStdoutLogCapture log(0x7Fu);
    CVideoList list(KR_VIDEO_LIST_MAX);
    for (uint16_t n = 1; n <= KR_VIDEO_LIST_MAX; ++n) list.Push(Item(n));
    EXPECT_EQ(0, log.Count(kFullLine));
    EXPECT_EQ(0, list.Push(Item(KR_VIDEO_LIST_MAX + 1)));
    EXPECT_EQ(1, log.Count(kFullLine));
    EXPECT_TRUE(log.Has("CVideoList", kFullLine));
    ASSERT_EQ(64u, list.Count());
    for (uint16_t n = 2; n <= KR_VIDEO_LIST_MAX + 1; ++n) {
        VideoListItem* item = list.Pop(0);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(n, item->shId1);
        EXPECT_EQ(static_cast<uint8_t>(n), item->pData[0]);
        FreeVideoListItem(item);
    }
    EXPECT_EQ(nullptr, list.Pop(0));
}

TEST(VideoList, PopOnAnEmptyListWithoutWaitReturnsAtOnce) {
    CVideoList list(KR_VIDEO_LIST_ADDITION_MAX);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, list.Pop(0));
    // Far below any wait the list could do by mistake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(VideoList, PopTimesOutOnAnEmptyList) {
    CVideoList list(KR_VIDEO_LIST_ADDITION_MAX);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, list.Pop(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(VideoList, BlockedConsumerWakesOnAPushFromAnotherThread) {
    CVideoList list(KR_VIDEO_LIST_ADDITION_MAX);
    std::atomic<bool> waiting{false};
    VideoListItem* got = nullptr;
    std::thread consumer([&] {
        waiting = true;
        // A limit far beyond the test's own: returning means it was woken.
        got = list.Pop(600000);
    });
    while (!waiting) std::this_thread::yield();
    list.Push(Item(7));
    consumer.join();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(7, got->shId1);
    FreeVideoListItem(got);
}

TEST(VideoList, ItemsThatDoNotOwnTheirDataAreFreedWithoutIt) {
    // Dropped when full, cleared, and freed with the list: the caller's
    // buffer stays whole (AddressSanitizer reports a delete of it).
    std::vector<uint8_t> pixels(12, 0x5A);
    {
        CVideoList list(2);
        for (int i = 0; i < 4; ++i) {
            auto* item = new VideoListItem{};
            item->unSize = static_cast<uint32_t>(pixels.size());
            item->pData = pixels.data();
            item->byOwnsData = 0;
            list.Push(item);
        }
        list.Clear();
        EXPECT_EQ(0u, list.Count());
        EXPECT_EQ(nullptr, list.Pop(0));
        list.Push(Item(1));
        auto* borrowed = new VideoListItem{};
        borrowed->pData = pixels.data();
        list.Push(borrowed);
    }
    EXPECT_EQ(std::vector<uint8_t>(12, 0x5A), pixels);
}

TEST(VideoList, ProducersAndOneConsumerLoseNothingButWhatWasDropped) {
    // Each producer's frames arrive in its order; what arrived plus what was
    // dropped is what was pushed (the leak checker sees the rest freed).
    KRStdoutLogCapture log(0x7Fu);
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    CVideoList list(KR_VIDEO_LIST_MAX);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto* item = Item(static_cast<uint16_t>(i));
                item->shId0 = static_cast<uint16_t>(p);
                list.Push(item);
            }
            ++done;
        });
    }
    std::vector<int> last(kProducers, -1);
    int received = 0;
    for (;;) {
        const bool finished = done == kProducers;
        VideoListItem* item = list.Pop(5);
        if (!item) {
            if (finished) break;
            continue;
        }
        EXPECT_GT(static_cast<int>(item->shId1), last[item->shId0]);
        last[item->shId0] = item->shId1;
        ++received;
        FreeVideoListItem(item);
    }
    for (auto& t : producers) t.join();
    const int dropped = log.Count("Video List is full(Max:64)");
    EXPECT_EQ(kProducers * kPerProducer, received + dropped);
}
