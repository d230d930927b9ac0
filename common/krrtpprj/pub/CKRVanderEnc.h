#pragma once
// Erasure encoder: m parity blocks from k equally long source blocks.

#include "vandermonde.h"

struct VanderEncHandle {
    uint8_t redundancy;  // percent; 0 until set
    VanderMondeState* state;
};

class CKRVanderEnc {
public:
    CKRVanderEnc();
    virtual ~CKRVanderEnc();
    CKRVanderEnc(const CKRVanderEnc&) = delete;
    CKRVanderEnc& operator=(const CKRVanderEnc&) = delete;

    VanderEncHandle* m_handle;  // none when creation failed
    // Parity buffers given back after past groups (vandermonde_put_parity),
    // taken again by the next: a group then allocates none.
    std::vector<PacketBufferPtr> m_spareParity;
};

CKRVanderEnc* VanderEnc_CreateNew();
void VanderEnc_Destroy(CKRVanderEnc* enc);
// Type 0: redundancy in percent (*(const int*)value); other types do nothing.
int vandermondeenc_setparam(CKRVanderEnc* enc, int type, const int* value);
int vandermondeenc_getparam(CKRVanderEnc* enc, int type, int* out);
// Number of parity blocks for k sources at the given redundancy.
int vandermonde_parity_count(int k, int redundancy);
// Makes the group's parity blocks: parities[i].buf receives a stand-alone
// buffer (capacity 2048, contents uncleared) whose data area, after
// info->parityHeadRoom bytes, holds the block. The buffers are the caller's:
// it gives each back with vandermonde_put_parity once sent, or frees it with
// FreePacketBuffer. Sources hold info->blockLen bytes each.
int vandermonde_encode(CKRVanderEnc* enc, FecBlockDesc* sources, FecBlockDesc* parities,
                       VanderEncGroupInfo* info);
// Takes back a parity buffer that vandermonde_encode handed out, for a later
// group (on the thread or under the lock that encodes). Beyond what a group
// can use, and for a buffer of another capacity, the buffer is freed.
void vandermonde_put_parity(CKRVanderEnc* enc, PacketBuffer* buf);
// The code step alone: parities[i].data must hold blockLen bytes.
int vander_monde_encode(VanderMondeState* st, FecBlockDesc* sources, FecBlockDesc* parities, int k, int n,
                        uint32_t blockLen);
