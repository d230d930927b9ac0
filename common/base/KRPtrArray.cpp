/*
 * Grows and releases the pointer table; growth allocates and copies before it swaps, so a failed
 * Set leaves the old table intact.
 */
#include "KRPtrArray.h"

#include <cstdint>
#include <cstring>
#include <new>

int CKRPtrArray::Set(unsigned int index, void* p) {
    if (index >= m_capacity) {
        // Rounds up to whole blocks, in 64 bits: index 128 gives (1 + 1) * 128 = 256.
        const uint64_t want = (static_cast<uint64_t>(index) / KR_PTR_ARRAY_BLOCK + 1) * KR_PTR_ARRAY_BLOCK;
        if (want > UINT32_MAX) return 0;
        void** grown = new (std::nothrow) void*[want]();
        if (!grown) return 0;
        if (m_items) std::memcpy(grown, m_items, m_capacity * sizeof(void*));
        delete[] m_items;
        m_items = grown;
        m_capacity = static_cast<unsigned int>(want);
    }
    m_items[index] = p;
    return 1;
}

void CKRPtrArray::Free() {
    delete[] m_items;
    m_items = nullptr;
    m_capacity = 0;
}
