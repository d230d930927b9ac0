/*
 * Holds keys and pointers in two parallel arrays sorted by key, so a lookup is a binary search and
 * a walk goes in ascending key order. Insertion and removal shift both tails alike, which keeps a
 * key and its pointer at the same index. The public calls other than Clear take the lock, then
 * rely on Search and Entry, which expect it to be held.
 */
#include "KRIntPtrMap.h"

#include <algorithm>
#include <cstring>
#include <new>

// If either array cannot be allocated the capacity is 0, so Insert refuses. m_capacity reads both
// pointers and must stay declared after them.
CKRIntPtrMap::CKRIntPtrMap(int capacity)
    : m_keys(capacity > 0 ? new (std::nothrow) uint32_t[capacity]() : nullptr),
      m_values(capacity > 0 ? new (std::nothrow) void*[capacity]() : nullptr),
      m_capacity(m_keys && m_values ? capacity : 0),
      m_lock(NewCriticalSection()) {}

CKRIntPtrMap::~CKRIntPtrMap() {
    delete[] m_keys;
    delete[] m_values;
    FreeCriticalSection(m_lock);
}

int CKRIntPtrMap::GetCount() {
    CKRAutoLock l(m_lock);
    return m_count;
}

// With keys 10, 20, 30: key 20 gives 1, key 25 gives 2 not found, key 40 gives 3. That last index
// equals m_count, so the bound is tested before the slot is read.
int CKRIntPtrMap::Search(uint32_t key, bool* found) const {
    const int lo = static_cast<int>(std::lower_bound(m_keys, m_keys + m_count, key) - m_keys);
    *found = lo < m_count && m_keys[lo] == key;
    return lo;
}

int CKRIntPtrMap::Insert(uint32_t key, void* value) {
    CKRAutoLock l(m_lock);
    if (m_count >= m_capacity) return 0;
    bool found = false;
    const int at = Search(key, &found);
    if (found) return 0;
    const size_t tail = static_cast<size_t>(m_count - at);
    std::memmove(m_keys + at + 1, m_keys + at, tail * sizeof(*m_keys));
    std::memmove(m_values + at + 1, m_values + at, tail * sizeof(*m_values));
    m_keys[at] = key;
    m_values[at] = value;
    ++m_count;
    return 1;
}

int CKRIntPtrMap::Find(uint32_t key, void** value) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(key, &found);
    if (!found) return 0;
    if (value) *value = m_values[at];
    return 1;
}

int CKRIntPtrMap::SetValue(uint32_t key, void* value) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(key, &found);
    if (!found) return 0;
    m_values[at] = value;
    return 1;
}

void CKRIntPtrMap::Remove(uint32_t key) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(key, &found);
    if (!found) return;
    const size_t tail = static_cast<size_t>(m_count - at - 1);
    std::memmove(m_keys + at, m_keys + at + 1, tail * sizeof(*m_keys));
    std::memmove(m_values + at, m_values + at + 1, tail * sizeof(*m_values));
    --m_count;
    m_keys[m_count] = 0;
    m_values[m_count] = nullptr;
}

int CKRIntPtrMap::Entry(int index, uint32_t* key, void** value) const {
    if (index < 0 || index >= m_count) return -1;
    if (key) *key = m_keys[index];
    if (value) *value = m_values[index];
    return index;
}

int CKRIntPtrMap::GetFirst(uint32_t* key, void** value) {
    CKRAutoLock l(m_lock);
    return Entry(0, key, value);
}

int CKRIntPtrMap::GetLast(uint32_t* key, void** value) {
    CKRAutoLock l(m_lock);
    return Entry(m_count - 1, key, value);
}

// The index is a position, not a key: if entry 2 is removed during a walk, entry 3 becomes 2 and
// GetNext(2) skips it.
int CKRIntPtrMap::GetNext(int index, uint32_t* key, void** value) {
    CKRAutoLock l(m_lock);
    // Without this test, passing back the -1 that ended a walk would start it again at entry 0.
    if (index < 0) return -1;
    return Entry(index + 1, key, value);
}

void CKRIntPtrMap::Clear() {
    m_count = 0;
    if (m_capacity > 0) {
        std::memset(m_keys, 0, static_cast<size_t>(m_capacity) * sizeof(*m_keys));
        std::memset(m_values, 0, static_cast<size_t>(m_capacity) * sizeof(*m_values));
    }
}
