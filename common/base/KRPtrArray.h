#pragma once
// Index-to-pointer array that grows in blocks of 128 entries. Not locked:
// its owner guards it. It never frees the pointers it holds.

#include <cstddef>

#define KR_PTR_ARRAY_BLOCK 128

class CKRPtrArray {
public:
    CKRPtrArray() = default;
    ~CKRPtrArray() { Free(); }
    CKRPtrArray(const CKRPtrArray&) = delete;
    CKRPtrArray& operator=(const CKRPtrArray&) = delete;

    // The pointer at index, none beyond the capacity.
    void* Get(unsigned int index) const { return index < m_capacity ? m_items[index] : nullptr; }
    // Stores p, first growing to the block that holds index; 0 when the
    // array cannot grow that far.
    int Set(unsigned int index, void* p);
    unsigned int GetCapacity() const { return m_capacity; }
    // Frees the array (not the pointers); capacity 0.
    void Free();

private:
    void** m_items = nullptr;
    unsigned int m_capacity = 0;
};
