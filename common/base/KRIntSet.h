#pragma once
// Sorted set of ints that grows by 128 entries. Each call but GetCount and
// GetAt is atomic under the set's lock.

#include "KREvent.h"

class CKRIntSet {
public:
    CKRIntSet();
    virtual ~CKRIntSet();
    CKRIntSet(const CKRIntSet&) = delete;
    CKRIntSet& operator=(const CKRIntSet&) = delete;

    bool Insert(int value);  // false when present
    void Remove(int value);
    int Find(int value);                 // index or -1
    int GetAt(int index) const;          // value or -1
    int GetFirst(int* value);            // 0 or -1
    int GetLast(int* value);             // last index or -1
    int GetNext(int index, int* value);  // index + 1 or -1
    int GetCount() const { return m_count; }
    void Clear();

private:
    int Search(int value, bool* found) const;
    int Entry(int index, int* value) const;

    int* m_values;
    int m_count = 0;
    int m_capacity;
    KRCriticalSection* m_lock;
};
