#pragma once
// Ordered map from an unsigned 32-bit key to a pointer, with a capacity
// fixed at construction. Each call is atomic under the map's lock;
// iteration (GetFirst, then GetNext until -1) is not.

#include <cstdint>

#include "KREvent.h"

class CKRIntPtrMap {
public:
    explicit CKRIntPtrMap(int capacity);
    virtual ~CKRIntPtrMap();  // frees the arrays, not the values
    CKRIntPtrMap(const CKRIntPtrMap&) = delete;
    CKRIntPtrMap& operator=(const CKRIntPtrMap&) = delete;

    int GetCount();
    // 0 when full or when the key exists; 1 when inserted in key order.
    int Insert(uint32_t key, void* value);
    int Find(uint32_t key, void** value);
    int SetValue(uint32_t key, void* value);
    void Remove(uint32_t key);
    // Entry 0: 0, or -1 when empty.
    int GetFirst(uint32_t* key, void** value);
    // The last entry: its index, or -1 when empty.
    int GetLast(uint32_t* key, void** value);
    // The entry after index: index + 1, or -1 past the end.
    int GetNext(int index, uint32_t* key, void** value);
    // Not locked: only while no other thread uses the map.
    void Clear();

private:
    // Index of the key, or its insertion point with *found false.
    int Search(uint32_t key, bool* found) const;
    int Entry(int index, uint32_t* key, void** value) const;

    uint32_t* m_keys;
    void** m_values;
    int m_count = 0;
    int m_capacity;
    KRCriticalSection* m_lock;
};
