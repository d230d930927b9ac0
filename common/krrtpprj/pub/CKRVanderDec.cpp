/*
 * Rebuilds the missing source blocks of a group: vandermonde_decode picks k of the blocks that
 * arrived, has the matching matrix inverted and multiplies the chosen blocks by the rows of the
 * missing ones. The handle carries the matrix state and the work areas from call to call, so two
 * decodes on one decoder must not overlap. A decoder whose handle could not be allocated still
 * exists as an object, and decoding with it returns VANDER_DEC_NO_HANDLE.
 */
#include "CKRVanderDec.h"

#include <cstring>
#include <new>

#include "KRLog.h"
#include "gf_region.h"

// The state is made first, so a failed handle allocation has to free it again; on both failures
// m_handle stays null.
CKRVanderDec::CKRVanderDec() : m_handle(nullptr) {
    VanderMondeState* st = vander_monde_new("VanderDec_CreateNew");
    if (!st) return;
    m_handle = new (std::nothrow) VanderDecHandle();
    if (!m_handle) {
        KRLOG("vandermonde_dec", 6, "calloc failed in VanderDec_CreateNew!");
        vander_monde_free(st);
        return;
    }
    m_handle->state = st;
}

CKRVanderDec::~CKRVanderDec() {
    if (m_handle) {
        vander_monde_free(m_handle->state);
        delete m_handle;
    }
}

CKRVanderDec* VanderDec_CreateNew() {
    return new (std::nothrow) CKRVanderDec();
}

void VanderDec_Destroy(CKRVanderDec* dec) {
    delete dec;
}

int vandermondedec_setparam(CKRVanderDec*, int, const int* value) {
    if (!value) {
        KRLOG("vandermonde_dec", 6, "VanderMonde value is NULL  in  vandermondedec_setparam!");
        return VANDER_DEC_BAD_ARG;
    }
    return 0;
}

int vandermondedec_getparam(CKRVanderDec*, int, int* out) {
    if (!out) {
        KRLOG("vandermonde_dec", 6, "VanderMonde value is NULL  in  vandermondedec_getparam!");
        return VANDER_DEC_BAD_ARG;
    }
    return 0;
}

int vandermonde_decode(CKRVanderDec* dec, FecBlockDesc* sources, FecBlockDesc* parities,
                       const VanderDecGroupInfo* info) {
    if (!sources || !parities || !info) {
        KRLOG("vandermonde_dec", 6, "VanderMonde Input pointor is NULL at  vandermonde_decode!");
        return VANDER_DEC_BAD_ARG;
    }
    if (!dec || !dec->m_handle) {
        KRLOG("vandermonde_dec", 6, "VanderMonde vandermonde_decode error pVanderDec = NULL!");
        return VANDER_DEC_NO_HANDLE;
    }
    VanderDecHandle* h = dec->m_handle;
    if (!h->state) {
        KRLOG("vandermonde_dec", 6, "pVanderDec->pDecHdl is NULL at  vandermonde_decode!");
        return VANDER_DEC_NO_STATE;
    }
    const int k = info->k, m = info->m;
    const uint32_t L = info->blockLen;
    if (k < 1 || k > 255 || m < 0) {
        KRLOG("vandermonde", 6, "vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k,
              h->state->k, k + m, h->state->n);
        return VANDER_DEC_FAILED;
    }

    // Choose k inputs: each missing source takes the next present parity.
    const uint8_t* input[256];
    // With k=4, m=2, source 1 missing and parity 0 absent, index becomes {0, 5, 2, 3} and cursor
    // ends at 2. An index of k or more thus marks a rebuilt source.
    int* index = h->index;
    int cursor = 0;
    for (int a = 0; a < k; ++a) {
        if (sources[a].present) {
            if (!sources[a].data) return VANDER_DEC_BAD_ARG;
            index[a] = a;
            input[a] = sources[a].data;
            continue;
        }
        while (cursor < m && !(parities[cursor].present && parities[cursor].data)) ++cursor;
        if (cursor >= m) return VANDER_DEC_FAILED;
        index[a] = k + cursor;
        input[a] = parities[cursor].data;
        ++cursor;
    }
    // Padding waits until the choice has succeeded, so a group with too few blocks leaves its
    // sources unchanged. It needs a buffer of L bytes behind each short source.
    for (int a = 0; a < k; ++a)
        if (sources[a].present && sources[a].len < L)
            std::memset(sources[a].data + sources[a].len, 0, L - sources[a].len);

    VanderMondeState* st = h->state;
    if (st->k != k || st->n != k + m) {
        // Kept for the log, as the call below may change the state's own values.
        const int lastK = st->k, lastN = st->n;
        if (vander_monde_set_param(st, k, k + m) != 0) {
            KRLOG("vandermonde", 6, "vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k,
                  lastK, k + m, lastN);
            return VANDER_DEC_FAILED;
        }
    }
    if (cursor == 0) return 0;  // nothing missing
    uint8_t* mat = build_decode_matrix(st, index, h->matrix);
    if (!mat) return VANDER_DEC_FAILED;

    // Rebuild the missing sources: their rows of the inverted matrix.
    uint8_t coef[VANDER_MAX_GROUP * 256];
    uint8_t* dst[VANDER_MAX_GROUP];
    int rows = 0;
    // Row i of the inverted matrix yields source i. Rows are packed k bytes apart in coef and
    // multiplied in batches of at most VANDER_MAX_GROUP; a missing source without a buffer is
    // passed over.
    for (int i = 0; i < k; ++i) {
        if (index[i] < k || !sources[i].data) continue;
        std::memcpy(coef + static_cast<size_t>(rows) * k, mat + static_cast<size_t>(i) * k,
                    static_cast<size_t>(k));
        dst[rows++] = sources[i].data;
        if (rows == VANDER_MAX_GROUP) {
            gf_vect_dot_prod(L, k, rows, coef, input, dst);
            rows = 0;
        }
    }
    if (rows) gf_vect_dot_prod(L, k, rows, coef, input, dst);
    st->blockLen = L;
    return 0;
}
