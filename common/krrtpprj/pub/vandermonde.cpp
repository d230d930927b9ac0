/*
 * Builds the generator matrix of an erasure code and the inverses that decoding needs. Parity rows
 * are the lower Vandermonde rows multiplied by the inverse of the top square; for the preset group
 * sizes they are computed once into a process-wide cache. vander_monde_set_param copies or
 * computes them into a state, under an identity block. build_decode_matrix then picks the rows of
 * the blocks in hand and inverts them, so it needs a state whose parameters have been set.
 */
#include "vandermonde.h"

#include <cstring>
#include <new>

#include "KRLog.h"
#include "gf_region.h"

// The cache size follows from these values: preset k needs k * k * (k + 1) / 2 bytes, so 40 + 126
// + 550 + 936 + 1470 = 3122. A change here needs VANDER_PRESET_CACHE_BYTES and the dimensions of
// PresetCache::offset changed with it.
const int kVanderPresetK[5] = {4, 6, 10, 12, 14};

namespace {

// Plain GF matrix inversion with row exchange, for the Vandermonde square
// and as the fall-back of the decode matrix.
int InvertWithPivoting(uint8_t* a, int k) {
    const GfTables& t = gf_tables();
    std::vector<uint8_t> inv(static_cast<size_t>(k) * k, 0);
    std::vector<uint8_t> m(a, a + static_cast<size_t>(k) * k);
    for (int i = 0; i < k; ++i) inv[static_cast<size_t>(i) * k + i] = 1;
    for (int p = 0; p < k; ++p) {
        // Rows above p already hold their pivots, so the search for a nonzero entry only goes
        // down.
        int r = p;
        while (r < k && m[static_cast<size_t>(r) * k + p] == 0) ++r;
        // A column without a pivot means the matrix is singular. The work is done on copies, so
        // the caller's matrix is still unchanged here.
        if (r == k) return -1;
        if (r != p)
            for (int c = 0; c < k; ++c) {
                std::swap(m[static_cast<size_t>(r) * k + c], m[static_cast<size_t>(p) * k + c]);
                std::swap(inv[static_cast<size_t>(r) * k + c], inv[static_cast<size_t>(p) * k + c]);
            }
        uint8_t* mp = &m[static_cast<size_t>(p) * k];
        uint8_t* ip = &inv[static_cast<size_t>(p) * k];
        const uint8_t s = t.inv[mp[p]];
        for (int c = 0; c < k; ++c) {
            mp[c] = t.mul[s][mp[c]];
            ip[c] = t.mul[s][ip[c]];
        }
        // Clears column p above and below the pivot, so no back substitution follows. XOR is both
        // addition and subtraction in this field.
        for (int q = 0; q < k; ++q) {
            if (q == p) continue;
            uint8_t* mq = &m[static_cast<size_t>(q) * k];
            uint8_t* iq = &inv[static_cast<size_t>(q) * k];
            const uint8_t f = mq[p];
            if (!f) continue;
            for (int c = 0; c < k; ++c) {
                mq[c] ^= t.mul[f][mp[c]];
                iq[c] ^= t.mul[f][ip[c]];
            }
        }
    }
    std::memcpy(a, inv.data(), inv.size());
    return 0;
}

struct PresetCache {
    uint8_t bytes[VANDER_PRESET_CACHE_BYTES];
    int offset[5][15];  // [preset][n - k - 1]
};

// Lays the rows out without gaps. For k = 4, n = 5 starts at 0, n = 6 at 4, n = 7 at 12 and n = 8
// at 24; k = 6 then starts at 40.
PresetCache BuildCache() {
    PresetCache c{};
    int off = 0;
    for (int p = 0; p < 5; ++p) {
        const int k = kVanderPresetK[p];
        for (int n = k + 1; n <= 2 * k; ++n) {
            c.offset[p][n - k - 1] = off;
            vander_compute_parity_rows(k, n, c.bytes + off);
            off += (n - k) * k;
        }
    }
    return c;
}

const PresetCache& Cache() {
    // A function-local static is built exactly once, even when several threads make the first call
    // together.
    static const PresetCache c = BuildCache();
    return c;
}

}  // namespace

int vander_compute_parity_rows(int k, int n, uint8_t* out) {
    const GfTables& t = gf_tables();
    // Row 0 = (1, 0, ..., 0); row r >= 1 holds alpha^((r - 1) * c) in column c.
    std::vector<uint8_t> v;
    try {
        v.assign(static_cast<size_t>(n) * k, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    v[0] = 1;
    // Nonzero field elements repeat with period 255, so the exponent is reduced: r = 27, c = 13
    // gives 26 * 13 = 338, which becomes 83.
    for (int r = 1; r < n; ++r)
        for (int c = 0; c < k; ++c) v[static_cast<size_t>(r) * k + c] = t.exp[((r - 1) * c) % 255];
    // Only the first k rows are replaced by their inverse; the rows below keep their Vandermonde
    // values for the product. The top square times its own inverse would be the identity, so only
    // rows from k on are computed.
    if (InvertWithPivoting(v.data(), k) != 0) return -3;
    const uint8_t* top = v.data();
    for (int r = k; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            uint8_t acc = 0;
            for (int j = 0; j < k; ++j)
                acc ^= t.mul[v[static_cast<size_t>(r) * k + j]][top[static_cast<size_t>(j) * k + c]];
            out[static_cast<size_t>(r - k) * k + c] = acc;
        }
    return 0;
}

const uint8_t* vander_preset_cache() {
    return Cache().bytes;
}

// Example: k = 10, n = 13 reads offset[2][2] = 196, the start of 3 * 10 bytes.
const uint8_t* vander_preset_rows(int k, int n) {
    for (int p = 0; p < 5; ++p)
        if (kVanderPresetK[p] == k) {
            if (n <= k || n > 2 * k) return nullptr;
            return Cache().bytes + Cache().offset[p][n - k - 1];
        }
    return nullptr;
}

VanderMondeState* vander_monde_new(const char* creator) {
    (void)vander_preset_cache();  // built once, before the first group
    auto* st = new (std::nothrow) VanderMondeState();
    if (!st) {
        KRLOG("vandermonde", 6, "calloc failed in vander_monde_new!");
        KRLOG("vandermonde", 6, "vander_monde_new failed in %s!", creator ? creator : "");
        return nullptr;
    }
    st->encId = 0;
    st->k = 0;
    st->n = 0;
    st->blockLen = 0;
    return st;
}

void vander_monde_free(VanderMondeState* st) {
    if (!st) {
        KRLOG("vandermonde", 6, "vander_monde_free:bad parameters to fec_free\n");
        return;
    }
    delete st;
}

int vander_monde_set_param(VanderMondeState* st, int k, int n) {
    if (!st) return -1;
    // An unchanged pair keeps both the matrix and the parity plan already made from it.
    if (st->k == k && st->n == n) return 0;
    if (k > 256 || n > 256 || k >= n || k < 1) {
        KRLOG("vandermonde", 6, "vander_monde_set_param:Invalid parameters k %d n %d GF_SIZE %d\n", k, n,
              GF_SIZE);
        return -2;
    }
    std::vector<uint8_t> m;
    try {
        m.assign(static_cast<size_t>(n) * k, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    for (int i = 0; i < k; ++i) m[static_cast<size_t>(i) * k + i] = 1;
    uint8_t* rows = m.data() + static_cast<size_t>(k) * k;
    if (const uint8_t* cached = vander_preset_rows(k, n))
        std::memcpy(rows, cached, static_cast<size_t>(n - k) * k);
    else if (vander_compute_parity_rows(k, n, rows) != 0)
        return -3;
    // The state is touched only after everything has succeeded, so a failed call leaves the
    // previous matrix, k and n in use together. The plan is emptied because it belongs to the old
    // parity rows.
    st->matrix.swap(m);
    st->k = k;
    st->n = n;
    st->parityPlan = GfDotPlan();
    return 0;
}

// Needs no second matrix, but a zero on the diagonal stops it with -2 and leaves the input partly
// reduced. The caller must then reload the rows before trying another method.
int vander_invert_matrix(uint8_t* a, int k) {
    const GfTables& t = gf_tables();
    // Gauss-Jordan in place, pivots from the diagonal.
    for (int p = 0; p < k; ++p) {
        uint8_t* rp = a + static_cast<size_t>(p) * k;
        const uint8_t piv = rp[p];
        if (piv == 0) {
            // No diagonal pivot: the exchanging inversion finds the same
            // inverse whenever one exists. Start again from the original.
            return -2;
        }
        if (piv != 1) {
            const uint8_t s = t.inv[piv];
            // The pivot column is reused for the inverse: writing 1 before scaling leaves the
            // pivot's inverse here. Clearing rq[p] before its XOR below does the same for the
            // other rows.
            rp[p] = 1;
            for (int c = 0; c < k; ++c) rp[c] = t.mul[s][rp[c]];
        }
        for (int q = 0; q < k; ++q) {
            if (q == p) continue;
            uint8_t* rq = a + static_cast<size_t>(q) * k;
            const uint8_t f = rq[p];
            if (!f) continue;
            rq[p] = 0;
            const uint8_t* row = t.mul[f];
            for (int c = 0; c < k; ++c) rq[c] ^= row[rp[c]];
        }
    }
    return 0;
}

uint8_t* build_decode_matrix(VanderMondeState* st, const int* index, uint8_t* area) {
    if (!st || !index || !area || st->k <= 0) return nullptr;
    const int k = st->k;
    // The order of index fixes the order of the input blocks. With k = 4 and index {0, 5, 2, 3},
    // row 1 of the result rebuilds block 1 from blocks 0, 5, 2 and 3, in that order.
    for (int i = 0; i < k; ++i) {
        if (index[i] < 0 || index[i] >= st->n) {
            KRLOG("vandermonde", 6, "build_decode_matrix: decode: invalid index %d (max %d)\n", index[i],
                  st->n - 1);
            return nullptr;
        }
        std::memcpy(area + static_cast<size_t>(i) * k, st->matrix.data() + static_cast<size_t>(index[i]) * k,
                    static_cast<size_t>(k));
    }
    // Identity rows out of place, such as index {1, 0, 2, 3}, put a zero on the diagonal although
    // an inverse exists; the second attempt below handles them.
    if (vander_invert_matrix(area, k) == 0) return area;
    // A zero on the diagonal: redo from the rows with row exchange.
    for (int i = 0; i < k; ++i)
        std::memcpy(area + static_cast<size_t>(i) * k, st->matrix.data() + static_cast<size_t>(index[i]) * k,
                    static_cast<size_t>(k));
    if (InvertWithPivoting(area, k) == 0) return area;
    KRLOG("vandermonde", 6, "Vandermonde XXX pivot not found!!");
    return nullptr;
}
