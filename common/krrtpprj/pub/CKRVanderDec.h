#pragma once
// Erasure decoder: recomputes the missing source blocks of a group from any
// k of its k + m blocks.

#include "vandermonde.h"

struct VanderDecHandle {
    VanderMondeState* state;
    // Work areas for the largest group the code takes (k < 256).
    int index[256];
    uint8_t matrix[256 * 256];
};

class CKRVanderDec {
public:
    CKRVanderDec();
    virtual ~CKRVanderDec();
    CKRVanderDec(const CKRVanderDec&) = delete;
    CKRVanderDec& operator=(const CKRVanderDec&) = delete;

    VanderDecHandle* m_handle;  // none when creation failed
};

CKRVanderDec* VanderDec_CreateNew();
void VanderDec_Destroy(CKRVanderDec* dec);
int vandermondedec_setparam(CKRVanderDec* dec, int type, const int* value);
int vandermondedec_getparam(CKRVanderDec* dec, int type, int* out);
// Present sources are zero-padded from their length up to the block length
// in place; each missing source with a data buffer (of at least the block
// length) receives its rebuilt block.
int vandermonde_decode(CKRVanderDec* dec, FecBlockDesc* sources, FecBlockDesc* parities,
                       const VanderDecGroupInfo* info);
