/*
 * Computes parity blocks for a group of equally long source blocks. vandermonde_encode derives the
 * parity count from the configured redundancy, collects buffers from the spare pool or the heap,
 * and lets vander_monde_encode do the matrix multiplication. Buffers come back through
 * vandermonde_put_parity and serve later groups. The redundancy has to be set before the first
 * group, since encoding at 0 is refused. Pool and matrix state have no lock here, so encoding and
 * giving back must be serialized by the caller.
 */
#include "CKRVanderEnc.h"

#include <new>
#include <utility>

#include "KRLog.h"
#include "gf_region.h"

#define PARITY_BUFFER_CAPACITY 2048
// Parity buffers kept at most: more than a group of 20 at 60 % redundancy
// needs (the pool never holds more than the groups took out).
#define MAX_SPARE_PARITY 32

CKRVanderEnc::CKRVanderEnc() : m_handle(nullptr) {
    VanderMondeState* st = vander_monde_new("VanderEnc_CreateNew");
    if (!st) return;
    // Room for the full pool is taken up front, so giving a buffer back does not grow the vector.
    m_spareParity.reserve(MAX_SPARE_PARITY);
    m_handle = new (std::nothrow) VanderEncHandle{0, st};
    if (!m_handle) {
        KRLOG("vandermonde_enc", 6, "calloc failed in VanderEnc_CreateNew!");
        vander_monde_free(st);
    }
}

CKRVanderEnc::~CKRVanderEnc() {
    if (m_handle) {
        vander_monde_free(m_handle->state);
        delete m_handle;
    }
}

CKRVanderEnc* VanderEnc_CreateNew() {
    return new (std::nothrow) CKRVanderEnc();
}

void VanderEnc_Destroy(CKRVanderEnc* enc) {
    delete enc;
}

int vandermondeenc_setparam(CKRVanderEnc* enc, int type, const int* value) {
    if (!enc || !enc->m_handle) {
        KRLOG("vandermonde_enc", 6, "VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
        return VANDER_ENC_NO_HANDLE;
    }
    if (!value) {
        KRLOG("vandermonde_enc", 6, "VanderMonde value is NULL  in  vandermondeenc_setparam!");
        return VANDER_ENC_BAD_ARG;
    }
    if (type != 0) return 0;
    // 10 to 60 percent is kept as given. Anything lower, negative values included, becomes the
    // default of 30, and anything higher becomes 60: 5 gives 30, 75 gives 60. The result therefore
    // fits the uint8_t field.
    int r = *value;
    if (r < 10) {
        r = 30;
    } else if (r > 60) {
        KRLOG("vandermonde_enc", 1,
              "VanderMonde Set Fec Redundancy=%d oversize, Set as Max Fec Redundancy %d!", r, 60);
        r = 60;
    }
    enc->m_handle->redundancy = static_cast<uint8_t>(r);
    return 0;
}

int vandermondeenc_getparam(CKRVanderEnc* enc, int type, int* out) {
    if (!enc || !enc->m_handle) return VANDER_ENC_NO_HANDLE;
    if (!out) return VANDER_ENC_BAD_ARG;
    // Reads 0 until a redundancy has been set; for another type *out is left as it was.
    if (type == 0) *out = enc->m_handle->redundancy;
    return 0;
}

// Rounds half up, with at least one parity block: k=10 at 25 % is 250, so 2 plus one for the
// remainder of 50, giving 3; k=1 at 30 % would be 0 and gives 1.
int vandermonde_parity_count(int k, int redundancy) {
    int m = k * redundancy / 100;
    if ((k * redundancy) % 100 >= 50) ++m;
    return m < 1 ? 1 : m;
}

int vander_monde_encode(VanderMondeState* st, FecBlockDesc* sources, FecBlockDesc* parities, int k, int n,
                        uint32_t blockLen) {
    if (!st || !sources || !parities) return VANDER_ENC_BAD_ARG;
    // The matrix depends on the group's shape, so it is set up again just when k or n differs from
    // the last group.
    if (st->k != k || st->n != n) {
        const int lastK = st->k, lastN = st->n;
        const int r = vander_monde_set_param(st, k, n);
        if (r != 0) {
            KRLOG("vandermonde", 6,
                  "vander_monde_encode EncID=%d Reset GF k=%d(last=%d), n=%d(last=%d) Error!", st->encId, k,
                  lastK, n, lastN);
            return r;
        }
    }
    const int m = n - k;
    const uint8_t* src[256];
    uint8_t* dst[256];
    for (int j = 0; j < k; ++j) {
        if (!sources[j].data) return VANDER_ENC_BAD_ARG;
        src[j] = sources[j].data;
    }
    // Lengths are set while the pointers are gathered, so a missing buffer part way leaves the
    // earlier parities already marked with blockLen.
    for (int i = 0; i < m; ++i) {
        if (!parities[i].data) return VANDER_ENC_NO_BUFFER;
        dst[i] = parities[i].data;
        parities[i].len = blockLen;
    }
    // The plan is kept while k and the row count stay the same. Parity rows follow the k source
    // rows of k bytes each, so for k=10 they start at byte 100 of the matrix.
    if (st->parityPlan.k != k || st->parityPlan.rows != m)
        gf_dot_plan_make(&st->parityPlan, k, m, st->matrix.data() + static_cast<size_t>(k) * k);
    gf_vect_dot_prod_plan(&st->parityPlan, blockLen, src, dst);
    st->blockLen = blockLen;
    return 0;
}

int vandermonde_encode(CKRVanderEnc* enc, FecBlockDesc* sources, FecBlockDesc* parities,
                       VanderEncGroupInfo* info) {
    if (!sources || !parities || !info) return VANDER_ENC_BAD_ARG;
    if (!enc || !enc->m_handle) {
        KRLOG("vandermonde_enc", 6, "VanderMonde vandermonde_encode error pVanderEnc = NULL!");
        return VANDER_ENC_BAD_ARG;
    }
    VanderEncHandle* h = enc->m_handle;
    if (!h->state) {
        KRLOG("vandermonde_enc", 6, "pVanderEnc->pEncHdl is NULL at  vandermonde_encode!");
        return VANDER_ENC_NO_STATE;
    }
    if (h->redundancy == 0) return VANDER_ENC_NO_REDUNDANCY;
    // The parity block and its head room must fit the parity buffer.
    if (info->k < 1 ||
        info->blockLen + static_cast<uint32_t>(info->parityHeadRoom) > 2 * PARITY_BUFFER_CAPACITY ||
        info->blockLen > PARITY_BUFFER_CAPACITY)
        return VANDER_ENC_BAD_ARG;

    const int k = info->k;
    int m = vandermonde_parity_count(k, h->redundancy);
    // Checked before any buffer is taken, so there is nothing to give back. For example, k=200 at
    // 60 % asks for 120 parities, 320 blocks in all.
    if (k + m > 256) return vander_monde_set_param(h->state, k, k + m);  // logs the invalid (k, n)
    int made = 0;
    for (; made < m; ++made) {
        PacketBuffer* b;
        if (!enc->m_spareParity.empty()) {
            // release() empties the pool's pointer first, so pop_back does not free the buffer now
            // in use.
            b = enc->m_spareParity.back().release();
            enc->m_spareParity.pop_back();
            ClearPacketBufferFields(b);
        } else {
            b = NewPacketBufferUncleared(PARITY_BUFFER_CAPACITY);
        }
        if (!b) break;
        parities[made].data = b->Data() + info->parityHeadRoom;
        // Provisional: vander_monde_encode replaces it with the block length.
        parities[made].len = PARITY_BUFFER_CAPACITY;
        parities[made].present = 0;
        parities[made].buf = b;
    }
    if (made == 0) {
        KRLOG("vandermonde_enc", 6, "get buffer number=%d failed for Parity!", m);
        return VANDER_ENC_NO_BUFFER;
    }
    // A shortage lowers the protection instead of failing the group: with 4 of 6 buffers the group
    // is encoded as n = k + 4, and info->m tells the caller so.
    if (made < m) {
        KRLOG("vandermonde_enc", 6, "VanderMonde need buffer number=%d but get %d for Parity!", m, made);
        m = made;
    }
    const int r = vander_monde_encode(h->state, sources, parities, k, k + m, info->blockLen);
    if (r != 0) {
        // On failure the caller receives no buffers: each goes back to the pool, and its
        // descriptor is cleared so that no pointer to a reusable buffer remains.
        for (int i = 0; i < m; ++i) {
            vandermonde_put_parity(enc, parities[i].buf);
            parities[i] = FecBlockDesc{nullptr, 0, 0, nullptr};
        }
        return r;
    }
    info->m = static_cast<uint16_t>(m);
    info->blockLenCopy1 = info->blockLen;
    info->blockLenCopy2 = info->blockLen;
    return 0;
}

void vandermonde_put_parity(CKRVanderEnc* enc, PacketBuffer* buf) {
    // Ownership is taken at once, so each early return frees the buffer. The capacity test matters
    // because vandermonde_encode reuses pooled buffers without looking at their size.
    PacketBufferPtr b(buf);
    if (!b || !enc || b->capacity != PARITY_BUFFER_CAPACITY || enc->m_spareParity.size() >= MAX_SPARE_PARITY)
        return;
    enc->m_spareParity.push_back(std::move(b));
}
