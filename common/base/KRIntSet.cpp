/*
 * Keeps distinct ints in one ascending array, searched by bisection and enlarged by a fixed step
 * when full. Insert and Remove find the slot through Search and shift the tail, so an index stays
 * valid only until the next change. Search and Entry take no lock themselves; the locked calls
 * hold it around them.
 */
#include "KRIntSet.h"

#include <algorithm>
#include <cstring>
#include <new>

#define KR_INT_SET_GROW 128

CKRIntSet::CKRIntSet()
    : m_values(new (std::nothrow) int[KR_INT_SET_GROW]()),
      m_capacity(m_values ? KR_INT_SET_GROW : 0),
      m_lock(NewCriticalSection()) {}

CKRIntSet::~CKRIntSet() {
    delete[] m_values;
    FreeCriticalSection(m_lock);
}

int CKRIntSet::Search(int value, bool* found) const {
    const int lo = static_cast<int>(std::lower_bound(m_values, m_values + m_count, value) - m_values);
    *found = lo < m_count && m_values[lo] == value;
    return lo;
}

// False also means that the array could not grow; the set is then unchanged.
bool CKRIntSet::Insert(int value) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(value, &found);
    if (found) return false;
    // The 129th value finds count and capacity both 128 and moves the set to an array of 256.
    // After a failed first allocation the capacity is 0, and this same step makes the first array.
    if (m_count >= m_capacity) {
        int* grown = new (std::nothrow) int[static_cast<size_t>(m_capacity) + KR_INT_SET_GROW]();
        if (!grown) return false;
        if (m_count) std::memcpy(grown, m_values, static_cast<size_t>(m_count) * sizeof(int));
        delete[] m_values;
        m_values = grown;
        m_capacity += KR_INT_SET_GROW;
    }
    std::memmove(m_values + at + 1, m_values + at, static_cast<size_t>(m_count - at) * sizeof(int));
    m_values[at] = value;
    ++m_count;
    return true;
}

void CKRIntSet::Remove(int value) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(value, &found);
    if (!found) return;
    std::memmove(m_values + at, m_values + at + 1, static_cast<size_t>(m_count - at - 1) * sizeof(int));
    m_values[--m_count] = 0;
}

int CKRIntSet::Find(int value) {
    CKRAutoLock l(m_lock);
    bool found = false;
    const int at = Search(value, &found);
    return found ? at : -1;
}

// A stored -1 reads the same as an index out of range; Entry keeps the two apart by returning the
// index.
int CKRIntSet::GetAt(int index) const {
    return index >= 0 && index < m_count ? m_values[index] : -1;
}

int CKRIntSet::Entry(int index, int* value) const {
    if (index < 0 || index >= m_count) return -1;
    if (value) *value = m_values[index];
    return index;
}

int CKRIntSet::GetFirst(int* value) {
    CKRAutoLock l(m_lock);
    return Entry(0, value);
}

int CKRIntSet::GetLast(int* value) {
    CKRAutoLock l(m_lock);
    return Entry(m_count - 1, value);
}

// Starting from -1 is refused rather than taken as a request for entry 0; a walk begins with
// GetFirst.
int CKRIntSet::GetNext(int index, int* value) {
    CKRAutoLock l(m_lock);
    if (index < 0) return -1;
    return Entry(index + 1, value);
}

void CKRIntSet::Clear() {
    CKRAutoLock l(m_lock);
    m_count = 0;
    if (m_capacity > 0) std::memset(m_values, 0, static_cast<size_t>(m_capacity) * sizeof(int));
}
