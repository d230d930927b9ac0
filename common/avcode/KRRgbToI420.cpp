/*
 * Converts packed 24-bit pictures, blue byte first, into planar I420. The constructor fills nine
 * tables with the rounded share of each colour in Y, U and V, and fits a multiply-add constant to
 * each table so that the AVX2 rows produce the same bytes as the table loop. Convert chooses the
 * path by a level shared by all converters and finishes the end of each row from the tables.
 * Chroma comes from the top-left pixel of each 2 x 2 block, without averaging.
 */
#include "KRRgbToI420.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstddef>

namespace {

// Scaled by 2^15, the coefficients still fit a signed 16-bit factor: 0.5849 becomes about 19166.
constexpr int kShift = 15;

// Halves go away from zero on both sides: -2.5 gives -3, where a plain floor(x + 0.5) would give
// -2.
int16_t RoundAway(double x) {
    return static_cast<int16_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}

// The sums do leave the byte range: for pure blue, U is 130 + 128 = 258 and becomes 255.
unsigned char Clamp255(int v) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Finds mul and add (both int16) with floor((i * mul + add) / 2^15) == t[i]
// for every i; packs them as the int32 a multiply-add of (i, 1) wants.
bool FitTable(const int16_t* t, double coef, int32_t* packed) {
    const long one = 1L << kShift;
    const long mid = std::lround(coef * static_cast<double>(one));
    // Searches outwards from the scaled coefficient, so the closest usable factor is found first.
    for (long d = 0; d <= 256; ++d) {
        for (long mul : {mid - d, mid + d}) {
            if (mul < INT16_MIN || mul > INT16_MAX) continue;
            long lo = INT32_MIN, hi = INT32_MAX;
            for (long i = 0; i < 256; ++i) {
                // Each i allows add only between t[i] * 2^15 - i * mul and the last value before
                // the next integer; lo and hi keep the overlap of all 256 ranges. If it is empty,
                // this factor can't reproduce the table.
                lo = std::max(lo, t[i] * one - i * mul);
                hi = std::min(hi, (t[i] + 1) * one - i * mul - 1);
            }
            long add = lo + (hi - lo) / 2;
            if (lo > hi || add < INT16_MIN || add > INT16_MAX) continue;
            *packed = static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(add)) << 16) |
                                           static_cast<uint16_t>(mul));
            return true;
        }
    }
    return false;
}

// Byte masks that gather channel c (0 blue, 1 green, 2 red) of 16 pixels from
// the p-th 16 bytes of their 48.
struct Masks {
    // The alignment is required by the aligned loads in Channel.
    alignas(16) unsigned char m[3][3][16];
    Masks() {
        for (int c = 0; c < 3; ++c)
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 16; ++i) {
                    // Green of pixel 5 is byte 3 * 5 + 1 = 16, so it is index 0 of the second 16
                    // bytes. In the other two masks the entry is 0x80, which makes the shuffle
                    // write 0, and the three parts can simply be ORed.
                    const int at = 3 * i + c - 16 * p;
                    m[c][p][i] = at >= 0 && at < 16 ? static_cast<unsigned char>(at) : 0x80;
                }
    }
};
const Masks kMasks;

// The target attribute lets this compile without AVX2 enabled for the whole file; it may run only
// after the CPU check in DetectLevel.
__attribute__((target("avx2"))) inline __m128i Channel(__m128i s0, __m128i s1, __m128i s2, int c) {
    const auto* m = reinterpret_cast<const __m128i*>(kMasks.m[c]);
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(s0, _mm_load_si128(m)), _mm_shuffle_epi8(s1, _mm_load_si128(m + 1))),
        _mm_shuffle_epi8(s2, _mm_load_si128(m + 2)));
}

// floor((x * mul + add) / 2^15) for (x, 1) pairs.
__attribute__((target("avx2"))) inline __m256i Term(__m256i pairs, __m256i k) {
    // The arithmetic shift rounds down for negative products too, as FitTable assumed.
    return _mm256_srai_epi32(_mm256_madd_epi16(pairs, k), kShift);
}

// One row: luma of every pixel and, when uv is set, the chroma of every
// even pixel. Returns the pixels done (a multiple of 16); the caller does
// the rest with the table loop.
__attribute__((target("avx2"))) int RowAvx2(const unsigned char* s, int width, unsigned char* dy,
                                            unsigned char* du, unsigned char* dv, const int32_t* madd) {
    // madd holds the constants in the constructor's table order: red, green, blue for Y, then for
    // U, then for V.
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i yr = _mm256_set1_epi32(madd[0]), yg = _mm256_set1_epi32(madd[1]),
                  yb = _mm256_set1_epi32(madd[2]);
    const __m256i ur = _mm256_set1_epi32(madd[3]), ug = _mm256_set1_epi32(madd[4]),
                  ub = _mm256_set1_epi32(madd[5]);
    const __m256i vr = _mm256_set1_epi32(madd[6]), vg = _mm256_set1_epi32(madd[7]),
                  vb = _mm256_set1_epi32(madd[8]);
    const __m256i c128 = _mm256_set1_epi32(128);
    int x = 0;
    // Each step reads exactly 48 bytes, so the loads never pass the end of the row.
    for (; x + 16 <= width; x += 16, s += 48) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m256i b = _mm256_cvtepu8_epi16(Channel(s0, s1, s2, 0));
        const __m256i g = _mm256_cvtepu8_epi16(Channel(s0, s1, s2, 1));
        const __m256i r = _mm256_cvtepu8_epi16(Channel(s0, s1, s2, 2));
        // Pixels 0-3 and 8-11 in lo, 4-7 and 12-15 in hi; the pack puts them back in order.
        const __m256i ylo = _mm256_add_epi32(_mm256_add_epi32(Term(_mm256_unpacklo_epi16(r, one), yr),
                                                              Term(_mm256_unpacklo_epi16(g, one), yg)),
                                             Term(_mm256_unpacklo_epi16(b, one), yb));
        const __m256i yhi = _mm256_add_epi32(_mm256_add_epi32(Term(_mm256_unpackhi_epi16(r, one), yr),
                                                              Term(_mm256_unpackhi_epi16(g, one), yg)),
                                             Term(_mm256_unpackhi_epi16(b, one), yb));
        // This pack and the next one saturate, which does the work of Clamp255.
        const __m256i y16 = _mm256_packs_epi32(ylo, yhi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + x),
                         _mm_packus_epi16(_mm256_castsi256_si128(y16), _mm256_extracti128_si256(y16, 1)));
        // A null du marks a row without chroma; x and s still advance.
        if (!du) continue;
        // Even pixels paired with 1: chroma samples 0-3 in the low lane, 4-7 in the high.
        const __m256i re = _mm256_blend_epi16(r, one, 0xAA);
        const __m256i ge = _mm256_blend_epi16(g, one, 0xAA);
        const __m256i be = _mm256_blend_epi16(b, one, 0xAA);
        const __m256i u = _mm256_add_epi32(_mm256_add_epi32(Term(re, ur), Term(ge, ug)),
                                           _mm256_add_epi32(Term(be, ub), c128));
        const __m256i v = _mm256_add_epi32(_mm256_add_epi32(Term(re, vr), Term(ge, vg)),
                                           _mm256_add_epi32(Term(be, vb), c128));
        // U0-3 V0-3 | U4-7 V4-7, then U0-7 | V0-7.
        const __m256i uv16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(u, v), 0xD8);
        const __m128i uv8 = _mm_packus_epi16(_mm256_castsi256_si128(uv16), _mm256_extracti128_si256(uv16, 1));
        // 16 pixels give 8 samples of each plane: U is the low half of uv8, V the high half.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(du + x / 2), uv8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + x / 2), _mm_srli_si128(uv8, 8));
    }
    return x;
}

int DetectLevel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? RGB_I420_AVX2 : RGB_I420_TABLE;
}

// -1 means not chosen yet.
std::atomic<int> g_level{-1};

}  // namespace

CKRRgbToI420::CKRRgbToI420() {
    static const double kCoef[9] = {0.2991, 0.5849, 0.1159,  -0.1725, -0.3373,
                                    0.5097, 0.5097, -0.4254, -0.0843};
    int16_t* const tables[9] = {m_yr, m_yg, m_yb, m_ur, m_ug, m_ub, m_vr, m_vg, m_vb};
    m_vectorOk = true;
    for (int t = 0; t < 9; ++t) {
        for (int i = 0; i < 256; ++i) tables[t][i] = RoundAway(kCoef[t] * i);
        // FitTable stands before m_vectorOk so that it runs for every table, even after one has
        // failed.
        m_vectorOk = FitTable(tables[t], kCoef[t], &m_madd[t]) && m_vectorOk;
    }
}

int CKRRgbToI420::BestLevel() {
    static const int best = DetectLevel();
    return best;
}

int CKRRgbToI420::Level() {
    int l = g_level.load(std::memory_order_relaxed);
    if (l < 0) {
        l = BestLevel();
        g_level.store(l, std::memory_order_relaxed);
    }
    return l;
}

// Returns the level really set: a request above what the CPU supports is lowered to BestLevel.
int CKRRgbToI420::SetLevel(int level) {
    if (level < RGB_I420_TABLE) level = RGB_I420_TABLE;
    if (level > BestLevel()) level = BestLevel();
    g_level.store(level, std::memory_order_relaxed);
    return level;
}

// Needs width * height + 2 * (width / 2) * (height / 2) bytes in yuv, 460800 for 640 x 480.
void CKRRgbToI420::ConvertTable(const unsigned char* rgb, int width, int height, unsigned char* yuv) const {
    unsigned char* py = yuv;
    unsigned char* pu = yuv + width * height;
    unsigned char* pv = pu + (width / 2) * (height / 2);
    const int cw = width / 2;
    for (int y = 0; y < height; ++y) {
        const unsigned char* s = rgb + static_cast<size_t>(y) * width * 3;
        unsigned char* d = py + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x, s += 3) {
            d[x] = Clamp255(m_yr[s[2]] + m_yg[s[1]] + m_yb[s[0]]);
        }
        // With an odd height the last row is even but has no chroma row: for height 5, row 4 gives
        // 2 >= 2 and is skipped.
        if ((y & 1) || y / 2 >= height / 2) continue;
        s = rgb + static_cast<size_t>(y) * width * 3;
        unsigned char* du = pu + static_cast<size_t>(y / 2) * cw;
        unsigned char* dv = pv + static_cast<size_t>(y / 2) * cw;
        for (int x = 0; x < cw; ++x, s += 6) {
            const int b = s[0], g = s[1], r = s[2];
            du[x] = Clamp255(m_ur[r] + m_ug[g] + m_ub[b] + 128);
            dv[x] = Clamp255(m_vr[r] + m_vg[g] + m_vb[b] + 128);
        }
    }
}

void CKRRgbToI420::Convert(const unsigned char* rgb, int width, int height, unsigned char* yuv) const {
    // One table without a fitting constant is enough to send the whole picture through the table
    // loop.
    if (Level() < RGB_I420_AVX2 || !m_vectorOk) {
        ConvertTable(rgb, width, height, yuv);
        return;
    }
    unsigned char* py = yuv;
    unsigned char* pu = yuv + width * height;
    unsigned char* pv = pu + (width / 2) * (height / 2);
    const int cw = width / 2;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = rgb + static_cast<size_t>(y) * width * 3;
        unsigned char* d = py + static_cast<size_t>(y) * width;
        const bool chroma = !(y & 1) && y / 2 < height / 2;
        unsigned char* du = chroma ? pu + static_cast<size_t>(y / 2) * cw : nullptr;
        unsigned char* dv = chroma ? pv + static_cast<size_t>(y / 2) * cw : nullptr;
        // For a width of 100 this returns 96; the loops below add luma 96 to 99 and chroma 48 and
        // 49.
        const int done = RowAvx2(row, width, d, du, dv, m_madd);
        const unsigned char* s = row + static_cast<size_t>(done) * 3;
        for (int x = done; x < width; ++x, s += 3) {
            d[x] = Clamp255(m_yr[s[2]] + m_yg[s[1]] + m_yb[s[0]]);
        }
        if (!chroma) continue;
        s = row + static_cast<size_t>(done) * 3;
        // done is a multiple of 16, so done / 2 is exact and s starts on an even pixel.
        for (int x = done / 2; x < cw; ++x, s += 6) {
            const int b = s[0], g = s[1], r = s[2];
            du[x] = Clamp255(m_ur[r] + m_ug[g] + m_ub[b] + 128);
            dv[x] = Clamp255(m_vr[r] + m_vg[g] + m_vb[b] + 128);
        }
    }
}
