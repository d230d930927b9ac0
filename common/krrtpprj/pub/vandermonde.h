#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8): an n x k Vandermonde
// matrix made systematic by the inverse of its top k x k square; decoding
// inverts the k x k matrix of the rows that arrived.

#include <cstdint>
#include <vector>

#include "gf_region.h"

#include "packetbufman.h"

#define GF_SIZE 255
#define VANDER_MAX_GROUP 20

// Result codes.
enum {
    VANDER_DEC_FAILED = -3000,
    VANDER_DEC_NO_HANDLE = -3002,
    VANDER_DEC_NO_STATE = -3003,
    VANDER_DEC_BAD_ARG = -3005,
    VANDER_ENC_NO_HANDLE = -4002,
    VANDER_ENC_NO_STATE = -4003,
    VANDER_ENC_BAD_ARG = -4005,
    VANDER_ENC_NO_BUFFER = -4006,
    VANDER_ENC_NO_REDUNDANCY = -4008,
};

// One block of a group (an entry of the FEC group tables).
struct FecBlockDesc {
    uint8_t* data;
    uint32_t len;
    int32_t present;  // 1 when the block arrived
    PacketBuffer* buf;
};

struct VanderEncGroupInfo {
    uint16_t k;
    uint16_t blockLen;
    uint16_t m;  // computed by the encoder
    uint16_t blockLenCopy1;
    uint16_t blockLenCopy2;
    uint16_t parityHeadRoom;  // bytes left free in front of each parity block
};

struct VanderDecGroupInfo {
    int32_t k;
    int32_t m;
    uint32_t blockLen;
};

struct VanderMondeState {
    int32_t encId;
    int32_t k;
    int32_t n;
    uint32_t blockLen;
    std::vector<uint8_t> matrix;  // n x k: identity on top, parity rows below
    GfDotPlan parityPlan;         // the parity rows' tables, made at the first group
};

// Preset group sizes whose parity rows (n = k + 1 .. 2k) are kept ready.
extern const int kVanderPresetK[5];
#define VANDER_PRESET_CACHE_BYTES 3122

// The preset cache: parity rows for each preset k and n, preset after
// preset, by increasing n; nullptr for a (k, n) outside it.
const uint8_t* vander_preset_rows(int k, int n);
const uint8_t* vander_preset_cache();

VanderMondeState* vander_monde_new(const char* creator);
void vander_monde_free(VanderMondeState* st);
// 0, -1 no state, -2 invalid k or n, -3 no memory or singular matrix.
int vander_monde_set_param(VanderMondeState* st, int k, int n);
// Parity rows of the systematic matrix computed from the Vandermonde matrix
// ((n - k) x k bytes into out); 0 or -3.
int vander_compute_parity_rows(int k, int n, uint8_t* out);
// Copies the rows named by index (k of them) into area (k x k) and inverts
// them; area or nullptr.
uint8_t* build_decode_matrix(VanderMondeState* st, const int* index, uint8_t* area);
// Inverts a k x k matrix in place; 0 or -1 when singular.
int vander_invert_matrix(uint8_t* a, int k);
