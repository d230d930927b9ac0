#pragma once
// First-in first-out queue of pointers under its own lock, with a free
// callback for items it drops. Owners call Init before use and Close when
// done.

#include <mutex>

typedef void (*KRPtrQueueFreeFunc)(void* item);

class CKRPtrQueue {
public:
    CKRPtrQueue();
    virtual ~CKRPtrQueue();
    CKRPtrQueue(const CKRPtrQueue&) = delete;
    CKRPtrQueue& operator=(const CKRPtrQueue&) = delete;

    // Stores the callback (none: items are released with free()), empties
    // the list, opens the queue and creates the lock.
    void Init(KRPtrQueueFreeFunc freeFunc);
    int GetCount();
    // 0 without Init or after Close; 1 when queued as the newest item.
    int Push(void* item);
    // The oldest item, removed when bRemove is set (else a peek); 0 when empty.
    int Pop(void** item, int bRemove = 1);
    // Removes the oldest item and hands it to the free callback; 0 when empty.
    int PopAndFree();
    // Removes and returns the newest item; 0 when empty.
    int PopNewest(void** item);
    // Drops every item, oldest first, through the free callback.
    void Clear();
    // Closes the queue: drops the items and forgets the callback. Safe
    // against other threads still pushing or popping: the lock lives as
    // long as the queue.
    void Close();

private:
    struct Node {
        Node* newer;
        Node* older;
        void* item;
    };
    bool Consistent() const;
    void* Unlink(Node* n);
    void FreeItem(void* item);
    void ClearLocked();

    KRPtrQueueFreeFunc m_freeFunc = nullptr;
    Node* m_oldest = nullptr;
    Node* m_newest = nullptr;
    int m_count = 0;
    bool m_open = false;  // between Init and Close
    std::mutex m_lock;
};
