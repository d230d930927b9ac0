/*
 * Keeps a doubly linked list of nodes, oldest to newest, under one non-recursive mutex. Public
 * methods take the lock and then call the private helpers, which expect it to be held already.
 * Items leave the list through Unlink, and those the queue drops itself go on to FreeItem.
 */
#include "KRPtrQueue.h"

#include <cstdlib>
#include <new>

CKRPtrQueue::CKRPtrQueue() = default;

CKRPtrQueue::~CKRPtrQueue() {
    // An owner that forgot Close would leak every queued item.
    Close();
}

void CKRPtrQueue::Init(KRPtrQueueFreeFunc freeFunc) {
    std::lock_guard<std::mutex> l(m_lock);
    // Clears before the new callback is stored, so items left from an earlier Init go to the
    // callback they were queued under.
    ClearLocked();
    m_freeFunc = freeFunc;
    m_open = true;
}

int CKRPtrQueue::GetCount() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_count;
}

// A list whose single node disagrees with the count has been corrupted;
// refuse to touch it further.
bool CKRPtrQueue::Consistent() const {
    return !(m_oldest && m_oldest == m_newest && m_count != 1);
}

int CKRPtrQueue::Push(void* item) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_open || !Consistent()) return 0;
    Node* n = new (std::nothrow) Node{nullptr, m_newest, item};
    if (!n) return 0;
    if (m_newest)
        m_newest->newer = n;
    else
        m_oldest = n;
    m_newest = n;
    ++m_count;
    return 1;
}

// Deletes the node but hands its item back, so the caller decides whether to free it.
void* CKRPtrQueue::Unlink(Node* n) {
    if (n->older)
        n->older->newer = n->newer;
    else
        m_oldest = n->newer;
    if (n->newer)
        n->newer->older = n->older;
    else
        m_newest = n->older;
    --m_count;
    void* item = n->item;
    delete n;
    return item;
}

int CKRPtrQueue::Pop(void** item, int bRemove) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_oldest || !Consistent()) return 0;
    void* it = bRemove ? Unlink(m_oldest) : m_oldest->item;
    if (item) *item = it;
    return 1;
}

void CKRPtrQueue::FreeItem(void* item) {
    if (m_freeFunc)
        m_freeFunc(item);
    else
        std::free(item);
}

int CKRPtrQueue::PopAndFree() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_oldest || !Consistent()) return 0;
    // The callback runs with the lock held, so it must not call back into this queue.
    FreeItem(Unlink(m_oldest));
    return 1;
}

int CKRPtrQueue::PopNewest(void** item) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_newest || !Consistent()) return 0;
    void* it = Unlink(m_newest);
    if (item) *item = it;
    return 1;
}

void CKRPtrQueue::ClearLocked() {
    while (m_oldest) FreeItem(Unlink(m_oldest));
    m_count = 0;
}

void CKRPtrQueue::Clear() {
    std::lock_guard<std::mutex> l(m_lock);
    ClearLocked();
}

void CKRPtrQueue::Close() {
    std::lock_guard<std::mutex> l(m_lock);
    m_open = false;
    ClearLocked();
    // Forgotten last, because the clearing still needs it.
    m_freeFunc = nullptr;
}
