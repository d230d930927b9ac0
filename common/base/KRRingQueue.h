#pragma once
// Fixed-capacity circular queue of heap pointers. Not locked: its owner
// guards it. Pointers still queued when it is destroyed are released with
// free().

#include <cstdlib>
#include <new>

class CKRRingQueue {
public:
    explicit CKRRingQueue(int capacity)
        : m_capacity(capacity > 0 ? capacity : 0),
          m_items(m_capacity ? new (std::nothrow) void*[m_capacity]() : nullptr) {
        if (!m_items) m_capacity = 0;
    }
    virtual ~CKRRingQueue() {
        void* p = nullptr;
        while (Pop(&p)) std::free(p);
        delete[] m_items;
    }
    CKRRingQueue(const CKRRingQueue&) = delete;
    CKRRingQueue& operator=(const CKRRingQueue&) = delete;

    // 0 when full, else queued at the write index and 1.
    int Push(void* p) {
        if (IsFull()) return 0;
        m_items[m_write] = p;
        if (++m_write >= m_capacity) m_write = 0;
        ++m_count;
        return 1;
    }
    // 0 when empty, else the oldest pointer and 1.
    int Pop(void** p) {
        if (m_count <= 0) return 0;
        *p = m_items[m_read];
        m_items[m_read] = nullptr;
        if (++m_read >= m_capacity) m_read = 0;
        --m_count;
        return 1;
    }
    bool IsFull() const { return m_count >= m_capacity; }
    int GetCount() const { return m_count; }
    int GetCapacity() const { return m_capacity; }

private:
    int m_capacity;
    void** m_items;
    int m_read = 0;
    int m_write = 0;
    int m_count = 0;
};
