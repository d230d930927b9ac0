#pragma once
// Decoded frames on their way from the media threads to the display
// threads: a bounded first-in first-out list of items that drops its oldest
// item when full, so a slow display shows the newest frames.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

enum VideoListItemKind : uint8_t {
    VIDEO_ITEM_MEMBER = 1,   // member video
    VIDEO_ITEM_DATA = 2,     // data block
    VIDEO_ITEM_PRIVATE = 3,  // private video
    VIDEO_ITEM_VICE = 7,     // vice video (shared teaching area or desktop)
};

// A heap item (new); its data is a new[] block. Whoever takes an item from
// the list owns it and frees it with FreeVideoListItem.
struct VideoListItem {
    uint16_t shId0;        // seat kind; 0 for private and vice video
    uint16_t shId1;        // seat index or data id
    uint32_t unUid;        // 0 for vice video
    uint32_t unSize;       // bytes at pData
    uint8_t* pData;        // 24-bit RGB for video kinds; null when unSize is 0
    uint16_t shWidth;      // 80 for a data block
    uint16_t shHeight;     // 112 for a data block
    uint8_t byKind;        // VideoListItemKind
    uint8_t byOwnsData;    // 1: freeing the item frees pData too
    uint32_t unUserValue;  // the sender's millisecond time stamp for video, else 0
};

// Frees the item, and its data when it owns it. Null does nothing.
void FreeVideoListItem(VideoListItem* item);
// Called with each item FreeVideoListItem is about to free (tests count
// frames with it); nullptr: none. Set it while no frames move.
using VideoListItemFreeHook = void (*)(const VideoListItem* item);
void SetVideoListItemFreeHook(VideoListItemFreeHook hook);

class CVideoList {
public:
    explicit CVideoList(uint32_t maxCount);
    ~CVideoList();
    CVideoList(const CVideoList&) = delete;
    CVideoList& operator=(const CVideoList&) = delete;

    // Appends the item, which the list owns from now on; past the maximum
    // the oldest item is freed. Wakes a waiting Pop. 0.
    int Push(VideoListItem* item);
    // The oldest item, waiting at most `ms` for one; null when none came.
    VideoListItem* Pop(uint32_t ms);
    // Frees every item.
    void Clear();
    uint32_t Count() const;
    uint32_t MaxCount() const { return m_unMaxCount; }

private:
    const uint32_t m_unMaxCount;
    mutable std::mutex m_lock;
    std::condition_variable m_notEmpty;
    std::deque<VideoListItem*> m_items;  // guarded by m_lock
};

#define KR_VIDEO_LIST_MAX 64
#define KR_VIDEO_LIST_ADDITION_MAX 6

// Member, private and data frames for the stage's display thread (64
// items), and vice video for the student board's display thread (6). The
// application creates both before the terminal and deletes them after it;
// null until then.
extern CVideoList* g_pVideoList;
extern CVideoList* g_pVideoListAddition;
