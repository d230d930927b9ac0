/*
 * Checks an erasure code over a field of 256 elements from the bottom up: lookup tables, matrices,
 * region loops, encoder and decoder. Each layer is compared with a result reached another way:
 * slow bitwise arithmetic and plain matrix inversion for tables and matrices, the table loop for
 * the vector loops, ISA-L for parity bytes, and the sources themselves for decoding. Encoding sets
 * up the matrix for the group, and the tests read its parity rows back to feed the oracle. The
 * vector level outlives a test, so tests that change it restore it through LevelGuard. Random data
 * comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../LogCapture.h"
#include "CKRVanderDec.h"
#include "CKRVanderEnc.h"
#include "gf_region.h"

namespace {

// Reference field arithmetic, independent of the code's tables.
uint8_t RefMul(uint8_t a, uint8_t b) {
    // Multiplies bit by bit: XOR is the addition of this field, and x is doubled each round. A bit
    // that leaves the byte is folded back with 0x11D: 0x80 doubled is 0x100, and 0x100 ^ 0x11D =
    // 0x1D.
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1 << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}
// Tries the candidates one after another, which is slow but needs no logarithms. No product with 0
// is 1, so RefInv(0) falls through to 0, the value the tables also hold for it.
uint8_t RefInv(uint8_t a) {
    for (int b = 1; b < 256; ++b)
        if (RefMul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
    return 0;
}
uint8_t RefPow(uint8_t a, int e) {
    uint8_t r = 1;
    while (e-- > 0) r = RefMul(r, a);
    return r;
}

// Parity rows of the systematic matrix: bottom rows of V times the inverse of
// V's top square, by plain Gauss-Jordan with row exchange.
std::vector<uint8_t> RefParityRows(int k, int n) {
    // Row 0 is 1, 0, 0 and so on; row r holds the powers 0 to k - 1 of 2^(r - 1), so row 1 is all
    // ones and row 2 is 1, 2, 4, 8. Exponents are reduced by 255 because the powers of 2 repeat
    // with that period.
    std::vector<std::vector<uint8_t>> v(n, std::vector<uint8_t>(k, 0));
    v[0][0] = 1;
    for (int r = 1; r < n; ++r)
        for (int c = 0; c < k; ++c) v[r][c] = RefPow(2, ((r - 1) * c) % 255);
    std::vector<std::vector<uint8_t>> a(v.begin(), v.begin() + k), inv(k, std::vector<uint8_t>(k, 0));
    for (int i = 0; i < k; ++i) inv[i][i] = 1;
    for (int p = 0; p < k; ++p) {
        // Looks downward for a row with a usable pivot. The search has no end check because one
        // exists: the rows belong to different field elements while n is at most 256, which makes
        // the top square invertible.
        int r = p;
        while (a[r][p] == 0) ++r;
        std::swap(a[r], a[p]);
        std::swap(inv[r], inv[p]);
        const uint8_t s = RefInv(a[p][p]);
        for (int c = 0; c < k; ++c) {
            a[p][c] = RefMul(a[p][c], s);
            inv[p][c] = RefMul(inv[p][c], s);
        }
        for (int q = 0; q < k; ++q)
            if (q != p && a[q][p]) {
                // Copied first, because the loop clears a[q][p] when c reaches p and the later
                // columns still need the old factor.
                const uint8_t f = a[q][p];
                for (int c = 0; c < k; ++c) {
                    a[q][c] ^= RefMul(f, a[p][c]);
                    inv[q][c] ^= RefMul(f, inv[p][c]);
                }
            }
    }
    // Only the parity rows are kept, k bytes each: k = 10 and n = 13 give 30 bytes. The top of the
    // product is the identity, which is why source blocks stay unchanged in the code.
    std::vector<uint8_t> out;
    for (int r = k; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            uint8_t acc = 0;
            for (int j = 0; j < k; ++j) acc ^= RefMul(v[r][j], inv[j][c]);
            out.push_back(acc);
        }
    return out;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// ISA-L's encoder over the given parity rows: the oracle.
std::vector<std::vector<uint8_t>> IsalParity(int k, int m, const uint8_t* rows,
                                             std::vector<std::vector<uint8_t>>& src, int len) {
    // ISA-L expands each coefficient into 32 bytes of tables. ec_init_tables takes a non-const
    // pointer although it only reads the rows, hence the cast.
    std::vector<uint8_t> tbls(32 * k * m);
    ec_init_tables(k, m, const_cast<uint8_t*>(rows), tbls.data());
    std::vector<std::vector<uint8_t>> par(m, std::vector<uint8_t>(len));
    std::vector<uint8_t*> sp, pp;
    for (auto& s : src) sp.push_back(s.data());
    for (auto& p : par) pp.push_back(p.data());
    ec_encode_data(len, k, m, tbls.data(), sp.data(), pp.data());
    return par;
}

// Puts the level back in its destructor, so this also happens when a failed ASSERT returns from
// the test early.
struct LevelGuard {
    int saved = gf_region_level();
    ~LevelGuard() { gf_region_set_level(saved); }
};

}  // namespace

TEST(VanderTables, MatchTheReferenceField) {
    const GfTables& t = gf_tables();
    // 2^8 leaves the byte and reduces to 0x1D, which pins down the polynomial. Zero has no
    // logarithm or inverse; the tables hold 255, outside the exponents 0 to 254, and 0 for them.
    EXPECT_EQ(t.exp[8], 0x1D);
    EXPECT_EQ(t.log[0], 255);
    EXPECT_EQ(t.inv[0], 0);
    for (int a = 0; a < 256; ++a) {
        if (a) {
            EXPECT_EQ(t.exp[t.log[a]], a);
            EXPECT_EQ(t.inv[a], RefInv(static_cast<uint8_t>(a)));
        }
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(t.mul[a][b], RefMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    }
    // The powers are stored twice in a row, so the sum of two logarithms, at most 254 + 254 = 508,
    // can index the table without a modulo.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(t.exp[i + 255], t.exp[i]);
}

TEST(VanderMatrix, PresetCacheEqualsComputedMatrices) {
    // Running offset into the cache. Each matrix must begin exactly where the one before it ended,
    // in the order of these two loops, and the final sum must be the declared cache size.
    size_t total = 0;
    for (int k : kVanderPresetK)
        for (int n = k + 1; n <= 2 * k; ++n) {
            const std::vector<uint8_t> ref = RefParityRows(k, n);
            const uint8_t* cached = vander_preset_rows(k, n);
            ASSERT_NE(cached, nullptr);
            ASSERT_EQ(std::memcmp(cached, ref.data(), ref.size()), 0) << "k=" << k << " n=" << n;
            EXPECT_EQ(cached, vander_preset_cache() + total);
            total += ref.size();
        }
    EXPECT_EQ(total, static_cast<size_t>(VANDER_PRESET_CACHE_BYTES));

    // k = 10 at redundancy 30: n = 13 from the cache; a (k, n) outside it computed.
    VanderMondeState* st = vander_monde_new("test");
    ASSERT_EQ(vander_monde_set_param(st, 10, 10 + vandermonde_parity_count(10, 30)), 0);
    EXPECT_EQ(st->n, 13);
    // The top k rows are the identity. The parity rows follow at offset k * k, which is 100 here
    // and 49 for k = 7 below.
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) EXPECT_EQ(st->matrix[i * 10 + j], i == j ? 1 : 0);
    EXPECT_EQ(std::memcmp(st->matrix.data() + 100, RefParityRows(10, 13).data(), 30), 0);
    ASSERT_EQ(vander_monde_set_param(st, 7, 19), 0);
    EXPECT_EQ(std::memcmp(st->matrix.data() + 49, RefParityRows(7, 19).data(), 12 * 7), 0);
    vander_monde_free(st);
}

TEST(VanderMatrix, InvalidParameters) {
    LogCapture log;
    VanderMondeState* st = vander_monde_new("test");
    EXPECT_EQ(vander_monde_set_param(nullptr, 10, 13), -1);
    // n has to be greater than k, so a group without parity is refused, as are an n below k and
    // one too large for the field.
    EXPECT_EQ(vander_monde_set_param(st, 10, 10), -2);
    EXPECT_TRUE(log.Has("vandermonde", "vander_monde_set_param:Invalid parameters k 10 n 10 GF_SIZE 255"));
    EXPECT_EQ(vander_monde_set_param(st, 10, 257), -2);
    EXPECT_TRUE(log.Has("vandermonde", "Invalid parameters k 10 n 257 GF_SIZE 255"));
    EXPECT_EQ(vander_monde_set_param(st, 12, 11), -2);
    EXPECT_EQ(st->k, 0);  // nothing taken over
    ASSERT_EQ(vander_monde_set_param(st, 4, 6), 0);
    // With n = 6 the valid block numbers are 0 to 5, so 6 is the first one out of range. area has
    // the k * k = 16 bytes of a 4 by 4 matrix.
    const int index[4] = {0, 1, 2, 6};
    uint8_t area[16];
    EXPECT_EQ(build_decode_matrix(st, index, area), nullptr);
    EXPECT_TRUE(log.Has("vandermonde", "build_decode_matrix: decode: invalid index 6 (max 5)"));
    vander_monde_free(st);
    vander_monde_free(nullptr);
    EXPECT_TRUE(log.Has("vandermonde", "vander_monde_free:bad parameters to fec_free"));
}

TEST(VanderRegion, EveryLevelGivesTheTableLoopBytes) {
    LevelGuard guard;
    std::mt19937 rng(7);
    // Lengths on both sides of 16 and 32 leave vector loops with no tail, a short tail or nothing
    // but a tail; 0 must write nothing.
    const size_t lens[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 100, 1300, 2048};
    for (int rows = 1; rows <= 8; ++rows)
        for (int k : {1, 3, 10})
            for (size_t len : lens) {
                std::vector<std::vector<uint8_t>> src;
                std::vector<const uint8_t*> sp;
                // One byte more than is processed. In the outputs the extra byte holds 0xEE, so a
                // vector loop that stores past len makes got differ from want.
                for (int j = 0; j < k; ++j) src.push_back(RandomBytes(rng, len + 1));
                for (auto& s : src) sp.push_back(s.data());
                std::vector<uint8_t> coef = RandomBytes(rng, static_cast<size_t>(rows * k));
                coef[0] = 0;  // a zero coefficient adds nothing
                std::vector<std::vector<uint8_t>> want(rows, std::vector<uint8_t>(len + 1, 0xEE));
                std::vector<uint8_t*> wp;
                for (auto& w : want) wp.push_back(w.data());
                gf_vect_dot_prod_table(len, k, rows, coef.data(), sp.data(), wp.data());
                // Stops at the best level available where the test runs, so the number of levels
                // covered depends on the machine.
                for (int level = GF_LEVEL_TABLE; level <= gf_region_best_level(); ++level) {
                    ASSERT_EQ(gf_region_set_level(level), level);
                    std::vector<std::vector<uint8_t>> got(rows, std::vector<uint8_t>(len + 1, 0xEE));
                    std::vector<uint8_t*> gp;
                    for (auto& g : got) gp.push_back(g.data());
                    gf_vect_dot_prod(len, k, rows, coef.data(), sp.data(), gp.data());
                    ASSERT_EQ(got, want)
                        << gf_region_level_name(level) << " rows=" << rows << " k=" << k << " len=" << len;
                }
            }
}

// Parity of every preset k and n equals ISA-L's for the same rows, at every
// vector level.
TEST(VanderEncode, ParityEqualsIsaLForEveryPreset) {
    LevelGuard guard;
    std::mt19937 rng(11);
    VanderMondeState* st = vander_monde_new("test");
    for (int level = GF_LEVEL_TABLE; level <= gf_region_best_level(); ++level) {
        gf_region_set_level(level);
        for (int k : kVanderPresetK)
            for (int n = k + 1; n <= 2 * k; ++n)
                for (int len : {1300, 2048, 77}) {
                    const int m = n - k;
                    std::vector<std::vector<uint8_t>> src;
                    std::vector<FecBlockDesc> sd(k), pd(m);
                    for (int j = 0; j < k; ++j) src.push_back(RandomBytes(rng, len));
                    for (int j = 0; j < k; ++j)
                        sd[j] = FecBlockDesc{src[j].data(), static_cast<uint32_t>(len), 1, nullptr};
                    // Filled with a pattern instead of zeros, so an encoder that XORs into the
                    // output without clearing it first fails.
                    std::vector<std::vector<uint8_t>> par(m, std::vector<uint8_t>(len, 0xCC));
                    for (int i = 0; i < m; ++i) pd[i] = FecBlockDesc{par[i].data(), 0, 0, nullptr};
                    // No vander_monde_set_param call comes before this: the encode itself sets the
                    // matrix for k and n, so the oracle can read the matrix only afterwards.
                    ASSERT_EQ(vander_monde_encode(st, sd.data(), pd.data(), k, n, len), 0);
                    const auto oracle = IsalParity(k, m, st->matrix.data() + k * k, src, len);
                    ASSERT_EQ(par, oracle)
                        << gf_region_level_name(level) << " k=" << k << " n=" << n << " len=" << len;
                    // The length went in as 0, so this shows that the encoder fills it in.
                    EXPECT_EQ(pd[0].len, static_cast<uint32_t>(len));
                }
    }
    vander_monde_free(st);
}

// One encoder whose tables are made once per group size: the group size and
// the vector level change between groups, and every group's parity is still
// ISA-L's.
TEST(VanderEncode, KeptTablesFollowGroupSizeAndLevel) {
    LevelGuard guard;
    std::mt19937 rng(13);
    VanderMondeState* st = vander_monde_new("test");
    // The order matters. Steps 1 and 2 keep the group and change the level, steps 2 and 3 keep the
    // level and change the group, and the last step returns to 6, 8 after two steps of 4, 6.
    // Tables wrongly carried over from an earlier step would show up as wrong parity.
    struct Step {
        int k, n, level, len;
    } steps[] = {{4, 5, GF_LEVEL_GFNI, 1300}, {4, 5, GF_LEVEL_TABLE, 1300}, {6, 8, GF_LEVEL_TABLE, 40},
                 {6, 8, GF_LEVEL_AVX2, 40},   {6, 8, GF_LEVEL_SSSE3, 17},   {4, 6, GF_LEVEL_GFNI, 2048},
                 {4, 6, GF_LEVEL_AVX2, 33},   {6, 8, GF_LEVEL_GFNI, 1299}};
    for (const Step& s : steps) {
        // The returned level, not the requested one, goes into the failure message.
        const int level = gf_region_set_level(s.level);
        const int m = s.n - s.k;
        std::vector<std::vector<uint8_t>> src;
        std::vector<FecBlockDesc> sd(s.k), pd(m);
        for (int j = 0; j < s.k; ++j) src.push_back(RandomBytes(rng, s.len));
        for (int j = 0; j < s.k; ++j)
            sd[j] = FecBlockDesc{src[j].data(), static_cast<uint32_t>(s.len), 1, nullptr};
        std::vector<std::vector<uint8_t>> par(m, std::vector<uint8_t>(s.len, 0xCC));
        for (int i = 0; i < m; ++i) pd[i] = FecBlockDesc{par[i].data(), 0, 0, nullptr};
        ASSERT_EQ(vander_monde_encode(st, sd.data(), pd.data(), s.k, s.n, static_cast<uint32_t>(s.len)), 0);
        ASSERT_EQ(par, IsalParity(s.k, m, st->matrix.data() + s.k * s.k, src, s.len))
            << gf_region_level_name(level) << " k=" << s.k << " n=" << s.n << " len=" << s.len;
    }
    vander_monde_free(st);
}

TEST(VanderEncode, RedundancyGivesTheParityCount) {
    // stored is what the encoder keeps of set: 5 becomes 30, 70 is cut to 60 and 10 stays. m is
    // stored percent of k, rounded to the nearest but at least 1: 30 % of 4 is 1.2 and gives 1, 25
    // % of 6 is 1.5 and gives 2, 10 % of 4 is 0.4 and gives 1.
    struct Case {
        int set, stored, k, m;
    } cases[] = {{20, 20, 10, 2}, {30, 30, 10, 3}, {40, 40, 10, 4}, {50, 50, 10, 5}, {60, 60, 10, 6},
                 {5, 30, 10, 3},  {70, 60, 10, 6}, {30, 30, 4, 1},  {25, 25, 6, 2},  {10, 10, 4, 1}};
    LogCapture log;
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        ASSERT_EQ(vandermondeenc_setparam(enc, 0, &c.set), 0);
        int got = -1;
        ASSERT_EQ(vandermondeenc_getparam(enc, 0, &got), 0);
        EXPECT_EQ(got, c.stored) << c.set;
        std::vector<std::vector<uint8_t>> src;
        // The encoder decides the parity count, so the array has room for the largest group.
        std::vector<FecBlockDesc> sd(c.k), pd(VANDER_MAX_GROUP);
        for (int j = 0; j < c.k; ++j) src.push_back(RandomBytes(rng, 1300));
        for (int j = 0; j < c.k; ++j) sd[j] = FecBlockDesc{src[j].data(), 1300, 1, nullptr};
        VanderEncGroupInfo info{static_cast<uint16_t>(c.k), 1300, 0, 0, 0, 7};
        ASSERT_EQ(vandermonde_encode(enc, sd.data(), pd.data(), &info), 0);
        EXPECT_EQ(info.m, c.m) << "k=" << c.k << " r=" << c.set;
        EXPECT_EQ(info.blockLenCopy1, 1300);
        EXPECT_EQ(info.blockLenCopy2, 1300);
        const auto oracle = IsalParity(c.k, c.m, enc->m_handle->state->matrix.data() + c.k * c.k, src, 1300);
        for (int i = 0; i < c.m; ++i) {
            // The parity sits behind the head room of its own buffer.
            ASSERT_NE(pd[i].buf, nullptr);
            // The 7 in info asks for that many free bytes, so the parity starts at Data() + 7.
            EXPECT_EQ(pd[i].data, pd[i].buf->Data() + 7);
            EXPECT_EQ(std::memcmp(pd[i].data, oracle[i].data(), 1300), 0);
            // The encoder hands the parity buffers over; the caller frees them or gives them back
            // with vandermonde_put_parity.
            FreePacketBuffer(pd[i].buf);
        }
    }
    EXPECT_TRUE(log.Has("vandermonde_enc",
                        "VanderMonde Set Fec Redundancy=70 oversize, Set as Max Fec Redundancy 60!",
                        "WARNING"));
    VanderEnc_Destroy(enc);
}

// Parity buffers given back serve the next group with their fields cleared
// and the right parity; a buffer the caller freed itself, one of another
// capacity and one given back without an encoder are no fault (ASan shows
// any leak or double free, also of the buffers kept when the encoder goes).
TEST(VanderEncode, ParityBuffersGivenBackServeTheNextGroup) {
    const int k = 10, m = 3, L = 1300;
    std::mt19937 rng(11);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    const int red = 30;
    ASSERT_EQ(vandermondeenc_setparam(enc, 0, &red), 0);
    std::vector<PacketBuffer*> first;
    // Round 0 gives all three buffers back, round 1 must receive those same three and disposes of
    // them in different ways, and round 2 leaves its buffers to VanderEnc_Destroy.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<uint8_t>> src;
        std::vector<FecBlockDesc> sd(k), pd(VANDER_MAX_GROUP);
        for (int j = 0; j < k; ++j) src.push_back(RandomBytes(rng, L));
        for (int j = 0; j < k; ++j) sd[j] = FecBlockDesc{src[j].data(), L, 1, nullptr};
        VanderEncGroupInfo info{k, L, 0, 0, 0, 7};
        ASSERT_EQ(vandermonde_encode(enc, sd.data(), pd.data(), &info), 0);
        ASSERT_EQ(info.m, m);
        const auto oracle = IsalParity(k, m, enc->m_handle->state->matrix.data() + k * k, src, L);
        for (int i = 0; i < m; ++i) {
            PacketBuffer* b = pd[i].buf;
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->capacity, 2048u);
            EXPECT_EQ(b->dataLen, 0u);
            EXPECT_EQ(b->refCount, 0);
            EXPECT_EQ(b->Info()->mark, 0);
            EXPECT_EQ(pd[i].data, b->Data() + 7);
            EXPECT_EQ(std::memcmp(pd[i].data, oracle[i].data(), L), 0) << "round " << round << " parity " << i;
            // What a sender leaves in a buffer it has sent.
            b->dataLen = 1307;
            b->Info()->mark = 0xAA;
        }
        if (round == 0) {
            for (int i = 0; i < m; ++i) first.push_back(pd[i].buf);
            for (int i = 0; i < m; ++i) vandermonde_put_parity(enc, pd[i].buf);
        } else if (round == 1) {
            // The buffers of the first group, in some order.
            for (int i = 0; i < m; ++i)
                EXPECT_NE(std::find(first.begin(), first.end(), pd[i].buf), first.end()) << i;
            // Of the three buffers just one goes back to the encoder. The 1500-byte one differs
            // from the 2048 that parity buffers have, and null has to be ignored.
            FreePacketBuffer(pd[0].buf);
            vandermonde_put_parity(enc, pd[1].buf);
            vandermonde_put_parity(nullptr, pd[2].buf);
            vandermonde_put_parity(enc, NewPacketBuffer(1500));
            vandermonde_put_parity(enc, nullptr);
        } else {
            // Kept with the encoder, freed by its end.
            for (int i = 0; i < m; ++i) vandermonde_put_parity(enc, pd[i].buf);
        }
    }
    VanderEnc_Destroy(enc);
}

TEST(VanderEncode, ErrorCodes) {
    LogCapture log;
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    uint8_t a[64] = {0};
    FecBlockDesc sd[4] = {{a, 64, 1, nullptr}, {a, 64, 1, nullptr}, {a, 64, 1, nullptr}, {a, 64, 1, nullptr}};
    FecBlockDesc pd[4] = {};
    VanderEncGroupInfo info{4, 64, 0, 0, 0, 7};
    // No redundancy has been set yet; a new encoder refuses to encode instead of taking a default.
    EXPECT_EQ(vandermonde_encode(enc, sd, pd, &info), VANDER_ENC_NO_REDUNDANCY);
    const int r = 30;
    EXPECT_EQ(vandermondeenc_setparam(nullptr, 0, &r), VANDER_ENC_NO_HANDLE);
    EXPECT_TRUE(log.Has("vandermonde_enc", "VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!"));
    EXPECT_EQ(vandermondeenc_setparam(enc, 0, nullptr), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(log.Has("vandermonde_enc", "VanderMonde value is NULL  in  vandermondeenc_setparam!"));
    EXPECT_EQ(vandermondeenc_setparam(enc, 5, &r), 0);  // unknown type: nothing
    int got = -1;
    vandermondeenc_getparam(enc, 0, &got);
    // Still 0: neither the refused calls nor the unknown type stored anything.
    EXPECT_EQ(got, 0);
    ASSERT_EQ(vandermondeenc_setparam(enc, 0, &r), 0);
    EXPECT_EQ(vandermonde_encode(enc, nullptr, pd, &info), VANDER_ENC_BAD_ARG);
    EXPECT_EQ(vandermonde_encode(nullptr, sd, pd, &info), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(log.Has("vandermonde_enc", "VanderMonde vandermonde_encode error pVanderEnc = NULL!"));
    // A block longer than a parity buffer holds is refused, not overrun.
    VanderEncGroupInfo big{4, 4000, 0, 0, 0, 7};
    // The blocks in sd have 64 bytes, so the refusal has to come before 4000 bytes of them are
    // read.
    EXPECT_EQ(vandermonde_encode(enc, sd, pd, &big), VANDER_ENC_BAD_ARG);
    // A group the field cannot hold: the matrix failure is returned, no parity made.
    VanderEncGroupInfo huge{300, 64, 0, 0, 0, 7};
    // sd and pd have 4 entries against k = 300, so the size must be refused before either array is
    // walked.
    EXPECT_EQ(vandermonde_encode(enc, sd, pd, &huge), -2);
    EXPECT_EQ(pd[0].buf, nullptr);
    VanderEnc_Destroy(enc);

    CKRVanderDec* dec = VanderDec_CreateNew();
    VanderDecGroupInfo di{4, 1, 64};
    EXPECT_EQ(vandermonde_decode(dec, nullptr, pd, &di), VANDER_DEC_BAD_ARG);
    EXPECT_TRUE(log.Has("vandermonde_dec", "VanderMonde Input pointor is NULL at  vandermonde_decode!"));
    // The decoder has a code of its own for a missing handle, whereas vandermonde_encode reports
    // VANDER_ENC_BAD_ARG for it.
    EXPECT_EQ(vandermonde_decode(nullptr, sd, pd, &di), VANDER_DEC_NO_HANDLE);
    EXPECT_TRUE(log.Has("vandermonde_dec", "VanderMonde vandermonde_decode error pVanderDec = NULL!"));
    EXPECT_EQ(vandermondedec_setparam(dec, 0, nullptr), VANDER_DEC_BAD_ARG);
    EXPECT_EQ(vandermondedec_getparam(dec, 0, nullptr), VANDER_DEC_BAD_ARG);
    EXPECT_EQ(vandermondedec_setparam(dec, 0, &r), 0);
    VanderDec_Destroy(dec);
}

// Every loss pattern of up to m blocks of a k = 10, m = 4 group restores
// the sources byte for byte, with sources shorter than the block length.
TEST(VanderDecode, AnyKOfKPlusMRestoreTheSources) {
    const int k = 10, m = 4, L = 1300;
    std::mt19937 rng(5);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    CKRVanderDec* dec = VanderDec_CreateNew();
    const int red = 40;
    vandermondeenc_setparam(enc, 0, &red);

    std::vector<std::vector<uint8_t>> src(k);
    std::vector<uint32_t> lens(k);
    std::vector<FecBlockDesc> sd(k), pd(VANDER_MAX_GROUP);
    for (int j = 0; j < k; ++j) {
        // Block 3 has one byte, block 6 the full length and the rest 100 to 1299, so both extremes
        // take part in each loss pattern.
        lens[j] = j == 3 ? 1 : (j == 6 ? L : static_cast<uint32_t>(100 + rng() % (L - 100)));
        src[j] = RandomBytes(rng, lens[j]);
        // Parity covers L bytes of each block, so the unused end must hold a value that both sides
        // agree on.
        src[j].resize(L, 0);  // zero padded for the encoder
        sd[j] = FecBlockDesc{src[j].data(), lens[j], 1, nullptr};
    }
    VanderEncGroupInfo info{k, L, 0, 0, 0, 7};
    ASSERT_EQ(vandermonde_encode(enc, sd.data(), pd.data(), &info), 0);
    ASSERT_EQ(info.m, m);

    int patterns = 0;
    // Bits 0 to 9 of lost stand for the sources and bits 10 to 13 for the parity blocks. Patterns
    // with more than 4 bits set are skipped, since fewer than k blocks would remain.
    for (unsigned lost = 0; lost < (1u << (k + m)); ++lost) {
        if (__builtin_popcount(lost) > m) continue;
        ++patterns;
        // Receive side: present sources carry garbage past their length.
        std::vector<std::vector<uint8_t>> rx(k, std::vector<uint8_t>(L + 8, 0xA5));
        std::vector<FecBlockDesc> rs(k), rp(m);
        for (int j = 0; j < k; ++j) {
            const bool gone = lost & (1u << j);
            // Just the real bytes are copied and the 0xA5 behind them stays. The comparison over
            // all L bytes below therefore also demands that the decoder clears the end of blocks
            // that did arrive.
            if (!gone) std::memcpy(rx[j].data(), src[j].data(), lens[j]);
            rs[j] = FecBlockDesc{rx[j].data(), gone ? 0 : lens[j], gone ? 0 : 1, nullptr};
        }
        // The same encoded parity serves all patterns, so a decode that changed it would spoil the
        // later ones.
        for (int i = 0; i < m; ++i)
            rp[i] = FecBlockDesc{pd[i].data, L, (lost & (1u << (k + i))) ? 0 : 1, nullptr};
        VanderDecGroupInfo di{k, m, L};
        ASSERT_EQ(vandermonde_decode(dec, rs.data(), rp.data(), &di), 0) << lost;
        for (int j = 0; j < k; ++j)
            ASSERT_EQ(std::memcmp(rx[j].data(), src[j].data(), L), 0) << lost << " " << j;
        for (int j = 0; j < k; ++j) ASSERT_EQ(rx[j][L], 0xA5);  // nothing past the block
    }
    // The ways to lose 0 to 4 of 14 blocks, 1471 in all. The sum keeps a mistake in the loop from
    // passing with fewer patterns.
    EXPECT_EQ(patterns, 1 + 14 + 91 + 364 + 1001);
    for (int i = 0; i < m; ++i) FreePacketBuffer(pd[i].buf);
    VanderEnc_Destroy(enc);
    VanderDec_Destroy(dec);
}

TEST(VanderDecode, FewerThanKBlocksLeaveTheSourcesUntouched) {
    const int k = 4, m = 2, L = 64;
    CKRVanderDec* dec = VanderDec_CreateNew();
    std::vector<std::vector<uint8_t>> rx(k, std::vector<uint8_t>(L, 0x11)),
        par(m, std::vector<uint8_t>(L, 0x22));
    std::vector<FecBlockDesc> rs(k), rp(m);
    // Sources 0 and 1 are missing and one of the two parity blocks is there: 2 + 1 = 3 blocks, one
    // short of k.
    for (int j = 0; j < k; ++j) rs[j] = FecBlockDesc{rx[j].data(), j < 2 ? 0u : 10u, j < 2 ? 0 : 1, nullptr};
    rp[0] = FecBlockDesc{par[0].data(), L, 0, nullptr};
    rp[1] = FecBlockDesc{par[1].data(), L, 1, nullptr};
    VanderDecGroupInfo di{k, m, L};
    EXPECT_EQ(vandermonde_decode(dec, rs.data(), rp.data(), &di), VANDER_DEC_FAILED);
    // The two present sources are 10 bytes long, so this also shows that their ends were not
    // cleared before the decode gave up.
    for (auto& b : rx) EXPECT_EQ(b, std::vector<uint8_t>(L, 0x11));
    VanderDec_Destroy(dec);
}
