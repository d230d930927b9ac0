/*
 * Passes frames between threads through a deque guarded by one mutex. Push hands an item to the
 * list and Pop hands it on to the caller; a full list or Clear frees it instead. Items are freed
 * outside the lock, so the free hook and the delete don't hold up other threads.
 */
#include "KRVideoList.h"

#include <atomic>
#include <chrono>

#include "KRLog.h"

CVideoList* g_pVideoList = nullptr;
CVideoList* g_pVideoListAddition = nullptr;

namespace {
std::atomic<VideoListItemFreeHook> g_freeHook{nullptr};
}

void SetVideoListItemFreeHook(VideoListItemFreeHook hook) { g_freeHook = hook; }

void FreeVideoListItem(VideoListItem* item) {
    if (!item) return;
    // The hook runs first, while the item and its data can still be read.
    if (VideoListItemFreeHook hook = g_freeHook.load()) hook(item);
    if (item->byOwnsData) delete[] item->pData;
    delete item;
}

CVideoList::CVideoList(uint32_t maxCount) : m_unMaxCount(maxCount) {}

CVideoList::~CVideoList() {
    Clear();
}

int CVideoList::Push(VideoListItem* item) {
    VideoListItem* dropped = nullptr;
    bool full = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_items.push_back(item);
        // With a maximum of 6 the seventh item pushes out the first, leaving 6.
        if (m_items.size() > m_unMaxCount) {
            dropped = m_items.front();
            m_items.pop_front();
            full = true;
        }
    }
    m_notEmpty.notify_one();
    if (full) {
        FreeVideoListItem(dropped);
        KRLOG("CVideoList", 6, "Video List is full(Max:%d), The prev element is dropped!\n",
              static_cast<int>(m_unMaxCount));
    }
    return 0;
}

VideoListItem* CVideoList::Pop(uint32_t ms) {
    // One fixed deadline, so that waking without an item doesn't extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(m_lock);
    if (!m_notEmpty.wait_until(lk, until, [this] { return !m_items.empty(); })) return nullptr;
    VideoListItem* item = m_items.front();
    m_items.pop_front();
    return item;
}

void CVideoList::Clear() {
    std::deque<VideoListItem*> items;
    {
        std::lock_guard<std::mutex> g(m_lock);
        items.swap(m_items);
    }
    for (VideoListItem* item : items) FreeVideoListItem(item);
}

uint32_t CVideoList::Count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<uint32_t>(m_items.size());
}
