/*
 * Multiplies a coefficient matrix by a set of byte regions over GF(2^8), each output being the XOR
 * of the sources scaled by one matrix row. A plan first turns the coefficients into tables for the
 * level in use; running it hands those tables to a kernel that computes up to six outputs per walk
 * over the sources. The level is shared by the whole process, and a plan remembers the level it
 * was made for so that it can be rebuilt after a switch. Very short regions and very many sources
 * go through the scalar loop instead.
 */
#include "gf_region.h"

// GCC 12 takes the undefined-vector idiom of its AVX-512 headers for an
// uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Powers of 2 run through all 255 nonzero elements, so one walk fills both exp and log, and the
// inverses and products then follow from adding or subtracting logs.
GfTables BuildTables() {
    GfTables t{};
    // 1 + x^2 + x^3 + x^4 + x^8
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = i;
        x <<= 1;
        // Reduces the doubled value back to eight bits: 0x80 doubles to 0x100, which becomes 0x1D.
        if (x & 0x100) x ^= 0x11D;
    }
    // Two logs add up to at most 508, so exp can be indexed with such a sum without reducing it
    // first.
    for (int i = 255; i < 510; ++i) t.exp[i] = t.exp[i - 255];
    // Zero has no logarithm; 255 lies outside the real range of 0 to 254, and products with zero
    // must be handled apart, as the loop below does.
    t.log[0] = 255;
    t.inv[0] = 0;
    t.inv[1] = 1;
    // Since alpha^255 is 1, the inverse of alpha^n is alpha^(255 - n). For 2, whose log is 1, that
    // is exp[254] = 0x8E, and 2 times 0x8E is 0x11C, which reduces to 1.
    for (int i = 2; i < 256; ++i) t.inv[i] = t.exp[255 - t.log[i]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            if (a == 0 || b == 0) {
                t.mul[a][b] = 0;
                continue;
            }
            // The sum is brought back modulo 255 before the lookup: 300 becomes 45.
            int s = t.log[a] + t.log[b];
            while (s > 254) s = ((s - 255) >> 8) + ((s - 255) & 255);
            t.mul[a][b] = t.exp[s];
        }
    return t;
}

// Coefficient tables for the vector forms: for every coefficient 32 bytes,
// the 16 low-nibble products, then the 16 high-nibble products; the wider
// forms broadcast them to every 16-byte lane.
void MakeNibbleTables(const GfTables& t, int k, int rows, const uint8_t* coef, uint8_t* out) {
    // Layout [j][r]: the inner loop walks the outputs of one source.
    for (int j = 0; j < k; ++j)
        for (int r = 0; r < rows; ++r) {
            const uint8_t c = coef[r * k + j];
            // All rows of one source lie side by side, so a kernel reads the tables strictly
            // forward. With two rows, source 1 starts at byte 64.
            uint8_t* d = out + (static_cast<size_t>(j) * rows + r) * 32;
            // Multiplication distributes over XOR, so a product splits by nibble: c * 0xA7 is c *
            // 0xA0 ^ c * 0x07. Two 16-entry tables therefore replace a 256-entry one, and 16
            // entries are what a byte shuffle can look up.
            for (int n = 0; n < 16; ++n) {
                d[n] = t.mul[c][n];
                d[16 + n] = t.mul[c][n << 4];
            }
        }
}

// The scalar form: clears the destination range, then XORs in one source after another through the
// 256-byte product row of its coefficient. It works on one output at a time and needs no prepared
// tables.
void TailTable(const GfTables& t, size_t from, size_t len, int k, int rows, const uint8_t* coef,
               const uint8_t* const* src, uint8_t* const* dst) {
    // Also keeps the unsigned subtraction below from wrapping around.
    if (from >= len) return;
    for (int r = 0; r < rows; ++r) {
        uint8_t* d = dst[r];
        std::memset(d + from, 0, len - from);
        for (int j = 0; j < k; ++j) {
            const uint8_t c = coef[r * k + j];
            // A zero coefficient contributes nothing to the sum.
            if (!c) continue;
            const uint8_t* row = t.mul[c];
            const uint8_t* s = src[j];
            for (size_t i = from; i < len; ++i) d[i] ^= row[s[i]];
        }
    }
}

// GF(2^8) multiplication by a constant is linear over GF(2): with GFNI one
// affine instruction multiplies 64 bytes by its 8 x 8 bit matrix.
uint64_t AffineMatrix(const GfTables& t, uint8_t c) {
    // Column j of the matrix is c * 2^j, because the product of a byte is the XOR of the products
    // of its set bits. For c = 1 the result is the identity, 0x0102040810204080.
    uint64_t a = 0;
    for (int i = 0; i < 8; ++i) {  // result bit i comes from matrix byte 7 - i
        uint64_t row = 0;
        for (int j = 0; j < 8; ++j)
            if (t.mul[c][1 << j] & (1 << i)) row |= 1u << j;
        a |= row << (8 * (7 - i));
    }
    return a;
}

// Keeps N running sums in registers while it walks all the sources for one 64-byte step, then
// stores them once. The tables hold N matrices per source, so N must equal the row count of the
// group the plan laid out; another N would read the wrong matrices.
template <int N>
__attribute__((target("avx512f,avx512bw,gfni"))) size_t DotGfni(size_t len, int k, const uint8_t* tbl,
                                                                const uint8_t* const* src,
                                                                uint8_t* const* dst) {
    size_t i = 0;
    for (; i < len; i += 64) {
        // The last step loads and stores only the bytes that are left.
        const __mmask64 m = len - i >= 64 ? ~0ull : (1ull << (len - i)) - 1;
        __m512i acc[N];
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) acc[r] = _mm512_setzero_si512();
        const uint64_t* t = reinterpret_cast<const uint64_t*>(tbl);
        for (int j = 0; j < k; ++j) {
            const __m512i x = _mm512_maskz_loadu_epi8(m, src[j] + i);
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r) {
                // The matrix stays in a register: clang 14 folds the
                // broadcast into the instruction with a wrong displacement
                // scale and reads the wrong matrix.
                __m512i a = _mm512_set1_epi64(static_cast<long long>(t[r]));
                __asm__("" : "+v"(a));
                acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(x, a, 0));
            }
            // Moves on to the N matrices of the next source.
            t += N;
        }
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) _mm512_mask_storeu_epi8(dst[r] + i, m, acc[r]);
    }
    // The masked last step covers the remainder, so the caller is told that nothing is left.
    return len;
}

// The same walk as the GFNI form, but each product comes from two nibble lookups, and each source
// takes 32 bytes of table per output.
template <int N>
__attribute__((target("avx512f,avx512bw"))) size_t DotAvx512(size_t len, int k, const uint8_t* tbl,
                                                             const uint8_t* const* src, uint8_t* const* dst) {
    const __m512i mask = _mm512_set1_epi8(0x0f);
    size_t i = 0;
    for (; i < len; i += 64) {
        // Of 100 bytes the second step has 36 left, and the mask is 36 ones. A full step is chosen
        // separately because shifting a 64-bit value by 64 is undefined.
        const __mmask64 m = len - i >= 64 ? ~0ull : (1ull << (len - i)) - 1;
        __m512i acc[N];
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) acc[r] = _mm512_setzero_si512();
        const uint8_t* t = tbl;
        for (int j = 0; j < k; ++j) {
            const __m512i x = _mm512_maskz_loadu_epi8(m, src[j] + i);
            const __m512i lo = _mm512_and_si512(x, mask);
            // There is no shift for single bytes, so the 64-bit shift drags in bits from the
            // neighbouring byte; the mask removes them.
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r) {
                const __m512i tl =
                    _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32)));
                const __m512i th = _mm512_broadcast_i32x4(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32 + 16)));
                // 0x96 is the truth table of a three-way XOR, so one instruction folds both
                // lookups into the sum.
                acc[r] = _mm512_ternarylogic_epi64(acc[r], _mm512_shuffle_epi8(tl, lo),
                                                   _mm512_shuffle_epi8(th, hi), 0x96);
            }
            t += N * 32;
        }
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) _mm512_mask_storeu_epi8(dst[r] + i, m, acc[r]);
    }
    return len;
}

// Handles whole 32-byte steps only and returns how many bytes it did, leaving the rest to the
// caller. For 100 bytes it returns 96, whatever N is.
template <int N>
__attribute__((target("avx2"))) size_t DotAvx2(size_t len, int k, const uint8_t* tbl,
                                               const uint8_t* const* src, uint8_t* const* dst) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    if constexpr (N <= 2) {
        // Few outputs: two vectors a step, so that each table is loaded
        // once for 64 bytes and the two chains run side by side.
        for (; i + 64 <= len; i += 64) {
            __m256i a0[N], a1[N];
#pragma GCC unroll 2
            for (int r = 0; r < N; ++r) a0[r] = a1[r] = _mm256_setzero_si256();
            const uint8_t* t = tbl;
            for (int j = 0; j < k; ++j) {
                const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[j] + i));
                const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[j] + i + 32));
                const __m256i lo0 = _mm256_and_si256(x0, mask);
                const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
                const __m256i lo1 = _mm256_and_si256(x1, mask);
                const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask);
#pragma GCC unroll 2
                for (int r = 0; r < N; ++r) {
                    const __m256i tl = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32)));
                    const __m256i th = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32 + 16)));
                    a0[r] = _mm256_xor_si256(
                        a0[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo0), _mm256_shuffle_epi8(th, hi0)));
                    a1[r] = _mm256_xor_si256(
                        a1[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo1), _mm256_shuffle_epi8(th, hi1)));
                }
                t += N * 32;
            }
#pragma GCC unroll 2
            for (int r = 0; r < N; ++r) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + i), a0[r]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + i + 32), a1[r]);
            }
        }
    }
    // With one or two outputs this runs at most once, for a 32-byte piece left by the loop above;
    // with more outputs it does all the work.
    for (; i + 32 <= len; i += 32) {
        __m256i acc[N];
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_si256();
        const uint8_t* t = tbl;
        for (int j = 0; j < k; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[j] + i));
            const __m256i lo = _mm256_and_si256(x, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r) {
                const __m256i tl = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32)));
                const __m256i th = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32 + 16)));
                acc[r] = _mm256_xor_si256(
                    acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
            }
            t += N * 32;
        }
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + i), acc[r]);
    }
    return i;
}

// The 16-byte form, with the same table layout as the AVX2 one. That lets it run on a plan made
// for AVX2 when the region is too short for a 32-byte step.
template <int N>
__attribute__((target("ssse3"))) size_t DotSsse3(size_t len, int k, const uint8_t* tbl,
                                                 const uint8_t* const* src, uint8_t* const* dst) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i acc[N];
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) acc[r] = _mm_setzero_si128();
        const uint8_t* t = tbl;
        for (int j = 0; j < k; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[j] + i));
            const __m128i lo = _mm_and_si128(x, mask);
            const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r) {
                const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32));
                const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r * 32 + 16));
                acc[r] =
                    _mm_xor_si128(acc[r], _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
            }
            t += N * 32;
        }
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + i), acc[r]);
    }
    return i;
}

// Takes the length, source count, tables, sources and destinations, and returns the number of
// bytes done from the start.
typedef size_t (*DotFunc)(size_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*);

// Plans group their tables by this number and the run step steps through them by it, so both must
// use the same value. Eight rows make passes of 6 and 2. Raising it also needs further entries in
// the four arrays below, which would otherwise hold null.
constexpr int kMaxPass = 6;  // outputs computed in one pass over the sources
// Indexed by the number of outputs in the pass; entry 0 is a placeholder, as a pass has at least
// one.
const DotFunc kAvx2[kMaxPass + 1] = {nullptr,    DotAvx2<1>, DotAvx2<2>, DotAvx2<3>,
                                     DotAvx2<4>, DotAvx2<5>, DotAvx2<6>};
const DotFunc kAvx512[kMaxPass + 1] = {nullptr,      DotAvx512<1>, DotAvx512<2>, DotAvx512<3>,
                                       DotAvx512<4>, DotAvx512<5>, DotAvx512<6>};
const DotFunc kGfni[kMaxPass + 1] = {nullptr,    DotGfni<1>, DotGfni<2>, DotGfni<3>,
                                     DotGfni<4>, DotGfni<5>, DotGfni<6>};
const DotFunc kSsse3[kMaxPass + 1] = {nullptr,     DotSsse3<1>, DotSsse3<2>, DotSsse3<3>,
                                      DotSsse3<4>, DotSsse3<5>, DotSsse3<6>};

// Asks for the widest form first, since a processor with AVX-512BW also has the narrower ones.
int DetectLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni")) return GF_LEVEL_GFNI;
    if (__builtin_cpu_supports("avx512bw")) return GF_LEVEL_AVX512;
    if (__builtin_cpu_supports("avx2")) return GF_LEVEL_AVX2;
    if (__builtin_cpu_supports("ssse3")) return GF_LEVEL_SSSE3;
    return GF_LEVEL_TABLE;
}

int BestLevel() {
    // A local static is initialised once even when several threads arrive together.
    static const int best = DetectLevel();
    return best;
}

// Negative until the first use picks the best level. Relaxed ordering is enough because the value
// publishes no other data.
std::atomic<int> g_level{-1};

int CurrentLevel() {
    int l = g_level.load(std::memory_order_relaxed);
    if (l < 0) {
        l = BestLevel();
        g_level.store(l, std::memory_order_relaxed);
    }
    return l;
}

}  // namespace

const GfTables& gf_tables() {
    // Built on first use; later calls return the same object, so the reference stays valid until
    // static destruction.
    static const GfTables t = BuildTables();
    return t;
}

int gf_region_best_level() {
    return BestLevel();
}
int gf_region_level() {
    return CurrentLevel();
}
int gf_region_set_level(int level) {
    if (level < GF_LEVEL_TABLE) level = GF_LEVEL_TABLE;
    // Asking for GFNI on a processor that stops at AVX2 sets AVX2. Existing plans are not touched
    // here; they notice the change when next run.
    if (level > BestLevel()) level = BestLevel();
    g_level.store(level, std::memory_order_relaxed);
    return level;
}
const char* gf_region_level_name(int level) {
    switch (level) {
        case GF_LEVEL_GFNI:
            return "avx512bw+gfni";
        case GF_LEVEL_AVX512:
            return "avx512bw";
        case GF_LEVEL_AVX2:
            return "avx2";
        case GF_LEVEL_SSSE3:
            return "ssse3";
        default:
            return "table";
    }
}

void gf_vect_dot_prod_table(size_t len, int k, int rows, const uint8_t* coef, const uint8_t* const* src,
                            uint8_t* const* dst) {
    TailTable(gf_tables(), 0, len, k, rows, coef, src, dst);
}

// Stores the coefficients next to the tables, so the plan can be rebuilt or run by the scalar loop
// without the caller's matrix. `coef` must not point into the plan's own vector, which is assigned
// here.
void gf_dot_plan_make(GfDotPlan* plan, int k, int rows, const uint8_t* coef) {
    const GfTables& t = gf_tables();
    const int level = CurrentLevel();
    const size_t ncoef = static_cast<size_t>(k) * rows;
    plan->coef.assign(coef, coef + ncoef);
    plan->level = level;
    plan->k = k;
    plan->rows = rows;
    plan->tbl.clear();
    // The run step sends these cases to the scalar loop, which needs only the coefficients, so the
    // table stays empty.
    if (level == GF_LEVEL_TABLE || k > 256) return;
    // One 64-bit matrix per coefficient for GFNI, two 16-byte nibble tables otherwise.
    const size_t per = level == GF_LEVEL_GFNI ? 8 : 32;
    plan->tbl.resize(ncoef * per);
    for (int r0 = 0; r0 < rows; r0 += kMaxPass) {
        const int n = rows - r0 < kMaxPass ? rows - r0 : kMaxPass;
        // Each earlier row took k entries, whatever its group. With 10 sources and nibble tables
        // the second group starts at 6 * 10 * 32 = 1920 bytes.
        uint8_t* out = plan->tbl.data() + static_cast<size_t>(r0) * k * per;
        if (level == GF_LEVEL_GFNI) {
            for (int j = 0; j < k; ++j)
                for (int r = 0; r < n; ++r) {
                    const uint64_t a = AffineMatrix(t, coef[static_cast<size_t>(r0 + r) * k + j]);
                    std::memcpy(out + (static_cast<size_t>(j) * n + r) * 8, &a, 8);
                }
        } else {
            MakeNibbleTables(t, k, n, coef + static_cast<size_t>(r0) * k, out);
        }
    }
}

// May rewrite the plan when the level has changed, so threads must not share one plan while a
// switch is possible.
void gf_vect_dot_prod_plan(GfDotPlan* plan, size_t len, const uint8_t* const* src, uint8_t* const* dst) {
    const int k = plan->k, rows = plan->rows;
    if (len == 0 || k <= 0 || rows <= 0) return;
    if (plan->level != CurrentLevel()) {
        // A copy, because remaking the plan assigns to plan->coef and a vector must not be
        // assigned from its own elements.
        const std::vector<uint8_t> coef = plan->coef;
        gf_dot_plan_make(plan, k, rows, coef.data());
    }
    const int level = plan->level;
    // Below 16 bytes there is no full vector to fall back on for the overlapping last step.
    if (level == GF_LEVEL_TABLE || len < 16 || k > 256) {
        TailTable(gf_tables(), 0, len, k, rows, plan->coef.data(), src, dst);
        return;
    }
    const DotFunc* funcs = level == GF_LEVEL_GFNI     ? kGfni
                           : level == GF_LEVEL_AVX512 ? kAvx512
                           : level == GF_LEVEL_AVX2   ? kAvx2
                                                      : kSsse3;
    size_t step = level == GF_LEVEL_AVX2 ? 32 : 16;  // the wider forms do every byte
    // Reached only at the AVX2 level with 16 to 31 bytes.
    if (len < step) {
        funcs = kSsse3;
        step = 16;
    }
    const size_t per = level == GF_LEVEL_GFNI ? 8 : 32;
    for (int r0 = 0; r0 < rows; r0 += kMaxPass) {
        const int n = rows - r0 < kMaxPass ? rows - r0 : kMaxPass;
        const uint8_t* tb = plan->tbl.data() + static_cast<size_t>(r0) * k * per;
        // With 100 bytes at the AVX2 level the kernel stops at 96, and the second call covers
        // bytes 68 to 99, writing 68 to 95 again.
        if (funcs[n](len, k, tb, src, dst + r0) < len) {
            // The last step again over the last full vector: it overlaps
            // bytes already done, which come out the same (the destinations
            // are only written).
            const uint8_t* sEnd[256];
            uint8_t* dEnd[kMaxPass];
            // `len` is at least `step` by now, so these pointers do not fall before the start of
            // the regions.
            for (int j = 0; j < k; ++j) sEnd[j] = src[j] + len - step;
            for (int r = 0; r < n; ++r) dEnd[r] = dst[r0 + r] + len - step;
            funcs[n](step, k, tb, sEnd, dEnd);
        }
    }
}

void gf_vect_dot_prod(size_t len, int k, int rows, const uint8_t* coef, const uint8_t* const* src,
                      uint8_t* const* dst) {
    if (len == 0 || k <= 0 || rows <= 0) return;
    // The plan of the last coefficients is kept: a decoder's rows often
    // stay the same from group to group.
    thread_local GfDotPlan plan;
    const size_t ncoef = static_cast<size_t>(k) * rows;
    // The sizes are compared first, so memcmp only ever sees two matrices of equal size. A
    // thread's fresh plan has k = 0 and cannot match. A changed level is left to the plan call
    // below.
    if (plan.k != k || plan.rows != rows || std::memcmp(plan.coef.data(), coef, ncoef) != 0)
        gf_dot_plan_make(&plan, k, rows, coef);
    gf_vect_dot_prod_plan(&plan, len, src, dst);
}
