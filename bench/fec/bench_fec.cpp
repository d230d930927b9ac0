// Erasure code throughput, k = 10 and m = 2..6, blocks of 1300 and 2048
// bytes, side by side with ISA-L's ec_encode_data and jerasure's Vandermonde
// code in the same run. Throughput counts the k source bytes of a group.
// At the end our throughput is printed as a ratio of each.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <jerasure.h>
#include <reed_sol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CKRVanderDec.h"
#include "CKRVanderEnc.h"
#include "KRLog.h"
#include "gf_region.h"

namespace {

// Measures how fast parity is produced and lost blocks are rebuilt, by this code and by two other
// libraries on equally sized groups. Buffers, matrices and the parity used for decoding are
// prepared before the timed loops, while the ISA-L decode loops include the matrix inversion and
// table building that a loss pattern demands. main settles the vector level first, then registers
// the benchmarks under structured names. RatioReporter stores throughput under those names, and
// main builds the same names again to print the ratios, so the two spellings must agree.
constexpr int kK = 10;

// Holds the source and parity buffers of one group, plus the raw pointer arrays the C interfaces
// take. The pointers refer to this object's own vectors, so the vectors must not be resized
// afterwards, and a copied Group would still point into the original.
struct Group {
    int m, len;
    std::vector<std::vector<uint8_t>> src, par;
    std::vector<uint8_t*> srcPtr, parPtr;
    // room is the allocated size and must be at least len; bytes from len to room stay zero. The
    // seed depends only on m and len, so competing benchmarks code identical data: m = 2 and len =
    // 1300 give seed 17138.
    Group(int m_, int len_, int room, int k = kK) : m(m_), len(len_) {
        std::mt19937 rng(static_cast<unsigned>(m * 7919 + len));
        src.assign(static_cast<size_t>(k), std::vector<uint8_t>(room));
        par.assign(m, std::vector<uint8_t>(room));
        for (auto& s : src)
            for (int i = 0; i < len; ++i) s[i] = static_cast<uint8_t>(rng());
        for (auto& s : src) srcPtr.push_back(s.data());
        for (auto& p : par) parPtr.push_back(p.data());
    }
};

// ISA-L's entry point for the vector level measured: its dispatching one for
// the best level, its own AVX2, SSE or base code when ours is held lower.
typedef void (*IsalEncodeFn)(int, int, int, unsigned char*, unsigned char**, unsigned char**);
// Shared by the ISA-L benchmarks and the printed heading. The defaults remain when ChooseIsal
// returns early, so function and name must change together.
IsalEncodeFn g_isalEncode = ec_encode_data;
const char* g_isalName = "ec_encode_data";

void ChooseIsal(int level) {
    if (level >= GF_LEVEL_AVX512) return;
    if (level == GF_LEVEL_AVX2) {
        g_isalEncode = ec_encode_data_avx2;
        g_isalName = "ec_encode_data_avx2";
    } else if (level == GF_LEVEL_SSSE3) {
        g_isalEncode = ec_encode_data_sse;
        g_isalName = "ec_encode_data_sse";
    } else {
        g_isalEncode = ec_encode_data_base;
        g_isalName = "ec_encode_data_base";
    }
}

// Redundancy percent that gives m parity blocks for k = 10.
int RedundancyFor(int m) {
    return m * 10;
}

// Our matrix rows for (k, k + m): the same rows go to ISA-L.
std::vector<uint8_t> OurMatrix(int m, int k = kK) {
    VanderMondeState* st = vander_monde_new("bench");
    vander_monde_set_param(st, k, k + m);
    // Copied out because the state is freed before returning. The matrix has k bytes per row: rows
    // 0..k-1 stand for the sources and the next m rows produce the parities.
    std::vector<uint8_t> mat = st->matrix;
    vander_monde_free(st);
    return mat;
}

// Times the complete encoder call, which supplies the parity buffers itself. This is the
// difference from OursCodeEncode, where the destinations are allocated once beforehand.
void OursEncode(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    const int r = RedundancyFor(m);
    vandermondeenc_setparam(enc, 0, &r);
    std::vector<FecBlockDesc> sd(kK), pd(VANDER_MAX_GROUP);
    for (int j = 0; j < kK; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    for (auto _ : state) {
        // A fresh info goes in on each pass because the call reports its parity count through
        // info.m. The check then confirms that the redundancy percentage gave the intended count,
        // for example 20 % of 10 sources for m = 2.
        VanderEncGroupInfo info{kK, static_cast<uint16_t>(len), 0, 0, 0, 7};
        if (vandermonde_encode(enc, sd.data(), pd.data(), &info) != 0 || info.m != m)
            state.SkipWithError("encode");
        benchmark::DoNotOptimize(pd[0].data[0]);
        // Hands this pass's parity buffers back to the encoder, so they do not pile up over the
        // iterations. The first parity byte must be read before this point.
        for (int i = 0; i < info.m; ++i) vandermonde_put_parity(enc, pd[i].buf);
    }
    state.SetBytesProcessed(state.iterations() * kK * len);
    VanderEnc_Destroy(enc);
}

void OursCodeEncode(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    VanderMondeState* st = vander_monde_new("bench");
    std::vector<FecBlockDesc> sd(kK), pd(m);
    for (int j = 0; j < kK; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    // Parity goes straight into the group's own buffers, so the loop holds the coding step without
    // any handing out or returning of buffers.
    for (int i = 0; i < m; ++i) pd[i] = FecBlockDesc{g.parPtr[i], 0, 0, nullptr};
    for (auto _ : state) {
        vander_monde_encode(st, sd.data(), pd.data(), kK, kK + m, static_cast<uint32_t>(len));
        benchmark::DoNotOptimize(g.par[0][0]);
    }
    state.SetBytesProcessed(state.iterations() * kK * len);
    vander_monde_free(st);
}

void IsalEncode(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    const std::vector<uint8_t> mat = OurMatrix(m);
    // ISA-L expands each matrix coefficient into 32 bytes of lookup data, so m = 2 takes 32 * 10 *
    // 2 = 640 bytes. The tables are built before the loop and are not part of the encode time.
    std::vector<uint8_t> tbls(32 * kK * m);
    // Skipping kK * kK = 100 bytes passes over the ten source rows and lands on the first parity
    // row. The cast is there because the parameter is not const; the coefficients are only read.
    ec_init_tables(kK, m, const_cast<uint8_t*>(mat.data()) + kK * kK, tbls.data());
    for (auto _ : state) {
        g_isalEncode(len, kK, m, tbls.data(), g.srcPtr.data(), g.parPtr.data());
        benchmark::DoNotOptimize(g.par[0][0]);
    }
    state.SetBytesProcessed(state.iterations() * kK * len);
}

// Groups of k = 4 .. 20 at the redundancy the client sends with (30 %):
// the whole encode call (parity buffers included) and the coding step
// alone, beside ISA-L on the same rows.
constexpr int kSmallRedundancy = 30;
const int kSmallK[] = {4, 6, 10, 14, 20};

void OursEncodeK(benchmark::State& state, int k, int len) {
    // The parity count comes from the shared helper rather than from RedundancyFor, since these
    // groups fix the percentage and let m follow from k. The check in the loop stops the run with
    // an error if the encoder arrives at another count.
    const int m = vandermonde_parity_count(k, kSmallRedundancy);
    Group g(m, len, len, k);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    vandermondeenc_setparam(enc, 0, &kSmallRedundancy);
    std::vector<FecBlockDesc> sd(static_cast<size_t>(k)), pd(VANDER_MAX_GROUP);
    for (int j = 0; j < k; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    for (auto _ : state) {
        VanderEncGroupInfo info{static_cast<uint16_t>(k), static_cast<uint16_t>(len), 0, 0, 0, 7};
        if (vandermonde_encode(enc, sd.data(), pd.data(), &info) != 0 || info.m != m)
            state.SkipWithError("encode");
        benchmark::DoNotOptimize(pd[0].data[0]);
        for (int i = 0; i < info.m; ++i) vandermonde_put_parity(enc, pd[i].buf);
    }
    state.SetBytesProcessed(state.iterations() * k * len);
    VanderEnc_Destroy(enc);
}

void OursCodeEncodeK(benchmark::State& state, int k, int len) {
    const int m = vandermonde_parity_count(k, kSmallRedundancy);
    Group g(m, len, len, k);
    VanderMondeState* st = vander_monde_new("bench");
    std::vector<FecBlockDesc> sd(static_cast<size_t>(k)), pd(static_cast<size_t>(m));
    for (int j = 0; j < k; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    for (int i = 0; i < m; ++i) pd[i] = FecBlockDesc{g.parPtr[i], 0, 0, nullptr};
    for (auto _ : state) {
        vander_monde_encode(st, sd.data(), pd.data(), k, k + m, static_cast<uint32_t>(len));
        benchmark::DoNotOptimize(g.par[0][0]);
    }
    state.SetBytesProcessed(state.iterations() * k * len);
    vander_monde_free(st);
}

void IsalEncodeK(benchmark::State& state, int k, int len) {
    const int m = vandermonde_parity_count(k, kSmallRedundancy);
    Group g(m, len, len, k);
    const std::vector<uint8_t> mat = OurMatrix(m, k);
    std::vector<uint8_t> tbls(static_cast<size_t>(32 * k * m));
    // The source rows take k * k bytes here, so the parity rows start at byte 16 for k = 4 and at
    // byte 400 for k = 20.
    ec_init_tables(k, m, const_cast<uint8_t*>(mat.data()) + k * k, tbls.data());
    for (auto _ : state) {
        g_isalEncode(len, k, m, tbls.data(), g.srcPtr.data(), g.parPtr.data());
        benchmark::DoNotOptimize(g.par[0][0]);
    }
    state.SetBytesProcessed(state.iterations() * k * len);
}

// jerasure wants a multiple of sizeof(long): 1300 becomes 1304.
int JerasureLen(int len) {
    // Adding 7 before the integer division rounds up, and a length that is already a multiple
    // stays as it is: (2048 + 7) / 8 * 8 = 2048.
    return (len + 7) / 8 * 8;
}

void JerasureEncode(benchmark::State& state, int m, int len) {
    const int jl = JerasureLen(len);
    // The buffers have room for the rounded length, with zeros after the first len bytes. jerasure
    // codes that padding too.
    Group g(m, len, jl);
    // jerasure allocates this matrix with malloc, hence the free at the end. It holds only the m
    // coding rows, unlike OurMatrix, which also has the source rows.
    int* mat = reed_sol_vandermonde_coding_matrix(kK, m, 8);
    for (auto _ : state) {
        jerasure_matrix_encode(kK, m, 8, mat, reinterpret_cast<char**>(g.srcPtr.data()),
                               reinterpret_cast<char**>(g.parPtr.data()), jl);
        benchmark::DoNotOptimize(g.par[0][0]);
    }
    // Counts len rather than the padded jl, so the rate is for the same payload as the other
    // libraries.
    state.SetBytesProcessed(state.iterations() * kK * len);
    free(mat);
}

// Decode: the first m sources are lost and rebuilt from the m parities.
void OursDecode(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    CKRVanderDec* dec = VanderDec_CreateNew();
    const int r = RedundancyFor(m);
    vandermondeenc_setparam(enc, 0, &r);
    std::vector<FecBlockDesc> sd(kK), pd(VANDER_MAX_GROUP);
    for (int j = 0; j < kK; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    VanderEncGroupInfo info{kK, static_cast<uint16_t>(len), 0, 0, 0, 7};
    vandermonde_encode(enc, sd.data(), pd.data(), &info);
    // Rebuilt blocks go into separate buffers, which leaves the originals in g.src intact for the
    // comparison after the loop.
    std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(len));
    std::vector<FecBlockDesc> rs(kK);
    for (int j = 0; j < kK; ++j) rs[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    // Overwrites the first m entries set just above, so this must come second. A lost slot has
    // length 0 and a cleared third field, and its data pointer says where the rebuilt block goes.
    for (int i = 0; i < m; ++i) rs[i] = FecBlockDesc{out[i].data(), 0, 0, nullptr};
    for (int i = 0; i < m; ++i) pd[i].present = 1;
    VanderDecGroupInfo di{kK, m, static_cast<uint32_t>(len)};
    for (auto _ : state) {
        if (vandermonde_decode(dec, rs.data(), pd.data(), &di) != 0) state.SkipWithError("decode");
        benchmark::DoNotOptimize(out[0][0]);
    }
    if (std::memcmp(out[0].data(), g.src[0].data(), len) != 0) state.SkipWithError("wrong bytes");
    state.SetBytesProcessed(state.iterations() * kK * len);
    // Each decode reads the parity buffers the encoder handed out, so they are held for the whole
    // loop and released only here.
    for (int i = 0; i < m; ++i) FreePacketBuffer(pd[i].buf);
    VanderEnc_Destroy(enc);
    VanderDec_Destroy(dec);
}

void IsalDecode(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    const std::vector<uint8_t> mat = OurMatrix(m);
    std::vector<uint8_t> tbls(32 * kK * m);
    ec_init_tables(kK, m, const_cast<uint8_t*>(mat.data()) + kK * kK, tbls.data());
    // This encode only prepares parity for the decode and is not timed, so it uses the dispatching
    // function whatever level is being measured.
    ec_encode_data(len, kK, m, tbls.data(), g.srcPtr.data(), g.parPtr.data());
    std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(len));
    std::vector<uint8_t*> outPtr, inPtr;
    for (auto& o : out) outPtr.push_back(o.data());
    // The order of inPtr must match the order of the rows put into b below: parities in slots
    // 0..m-1, then the surviving sources in their own slots. A mismatch would multiply the wrong
    // blocks by each coefficient.
    for (int i = 0; i < m; ++i) inPtr.push_back(g.parPtr[i]);
    for (int j = m; j < kK; ++j) inPtr.push_back(g.srcPtr[j]);
    std::vector<uint8_t> b(kK * kK), inv(kK * kK), rows(m * kK), dt(32 * kK * m);
    for (auto _ : state) {
        // Rows that arrived: the m parities, then the sources m..k-1.
        for (int i = 0; i < m; ++i) std::memcpy(&b[i * kK], &mat[(kK + i) * kK], kK);
        for (int j = m; j < kK; ++j) std::memcpy(&b[j * kK], &mat[j * kK], kK);
        // The inversion works in place on b and destroys it, which is why b is filled again on
        // each pass.
        if (gf_invert_matrix(b.data(), inv.data(), kK) != 0) state.SkipWithError("singular");
        // Row i of the inverse gives source i in terms of the blocks that arrived. Only sources
        // 0..m-1 are lost, so the first m rows are enough: for m = 2, b holds matrix rows 10, 11,
        // 2..9, and inverse rows 0 and 1 rebuild sources 0 and 1.
        for (int i = 0; i < m; ++i) std::memcpy(&rows[i * kK], &inv[i * kK], kK);
        ec_init_tables(kK, m, rows.data(), dt.data());
        g_isalEncode(len, kK, m, dt.data(), inPtr.data(), outPtr.data());
        benchmark::DoNotOptimize(out[0][0]);
    }
    if (std::memcmp(out[0].data(), g.src[0].data(), len) != 0) state.SkipWithError("wrong bytes");
    state.SetBytesProcessed(state.iterations() * kK * len);
}

// Loss patterns that change from group to group: m of the k sources lost
// (different ones each time), the m parities arrived.
std::vector<std::vector<int>> LossPatterns(int m) {
    // Seeding from m alone gives both decode_vary benchmarks the same 64 patterns in the same
    // order, so they face equal work.
    std::mt19937 rng(static_cast<unsigned>(m * 104729));
    std::vector<std::vector<int>> out;
    for (int p = 0; p < 64; ++p) {
        std::vector<int> all(kK);
        for (int j = 0; j < kK; ++j) all[j] = j;
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<int> lost(all.begin(), all.begin() + m);
        // IsalDecodeVary looks up losses with binary_search, which needs ascending order. Sorting
        // also fixes which output buffer belongs to which lost source.
        std::sort(lost.begin(), lost.end());
        out.push_back(lost);
    }
    return out;
}

void OursDecodeVary(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    CKRVanderEnc* enc = VanderEnc_CreateNew();
    CKRVanderDec* dec = VanderDec_CreateNew();
    const int r = RedundancyFor(m);
    vandermondeenc_setparam(enc, 0, &r);
    std::vector<FecBlockDesc> sd(kK), pd(VANDER_MAX_GROUP);
    for (int j = 0; j < kK; ++j) sd[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
    VanderEncGroupInfo info{kK, static_cast<uint16_t>(len), 0, 0, 0, 7};
    vandermonde_encode(enc, sd.data(), pd.data(), &info);
    for (int i = 0; i < m; ++i) pd[i].present = 1;
    const std::vector<std::vector<int>> patterns = LossPatterns(m);
    std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(len));
    std::vector<FecBlockDesc> rs(kK);
    VanderDecGroupInfo di{kK, m, static_cast<uint32_t>(len)};
    size_t p = 0;
    for (auto _ : state) {
        const std::vector<int>& lost = patterns[p++ % patterns.size()];
        // The whole list is reset first because the lost positions move: a slot lost in the
        // previous pattern must point at its source again.
        for (int j = 0; j < kK; ++j)
            rs[j] = FecBlockDesc{g.srcPtr[j], static_cast<uint32_t>(len), 1, nullptr};
        // Output i receives source lost[i]. With lost = {3, 7}, slot 3 is rebuilt into out[0] and
        // slot 7 into out[1].
        for (int i = 0; i < m; ++i) rs[lost[i]] = FecBlockDesc{out[i].data(), 0, 0, nullptr};
        if (vandermonde_decode(dec, rs.data(), pd.data(), &di) != 0) state.SkipWithError("decode");
        benchmark::DoNotOptimize(out[0][0]);
    }
    // out holds only the result of the final pass, so it is compared using the pattern of that
    // pass. p has already moved on, hence p - 1: after 65 passes that is index 64 % 64 = 0.
    const std::vector<int>& last = patterns[(p - 1) % patterns.size()];
    for (int i = 0; i < m; ++i)
        if (std::memcmp(out[i].data(), g.src[last[i]].data(), len) != 0) state.SkipWithError("wrong bytes");
    state.SetBytesProcessed(state.iterations() * kK * len);
    for (int i = 0; i < m; ++i) FreePacketBuffer(pd[i].buf);
    VanderEnc_Destroy(enc);
    VanderDec_Destroy(dec);
}

void IsalDecodeVary(benchmark::State& state, int m, int len) {
    Group g(m, len, len);
    const std::vector<uint8_t> mat = OurMatrix(m);
    std::vector<uint8_t> tbls(32 * kK * m);
    ec_init_tables(kK, m, const_cast<uint8_t*>(mat.data()) + kK * kK, tbls.data());
    ec_encode_data(len, kK, m, tbls.data(), g.srcPtr.data(), g.parPtr.data());
    const std::vector<std::vector<int>> patterns = LossPatterns(m);
    std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(len));
    // Sized up front because the loop assigns the inputs by index, choosing a source or a parity
    // for each position.
    std::vector<uint8_t*> outPtr, inPtr(kK);
    for (auto& o : out) outPtr.push_back(o.data());
    std::vector<uint8_t> b(kK * kK), inv(kK * kK), rows(m * kK), dt(32 * kK * m);
    size_t p = 0;
    for (auto _ : state) {
        const std::vector<int>& lost = patterns[p++ % patterns.size()];
        // Rows that arrived: each lost source is replaced by the next parity.
        int next = 0;
        for (int j = 0; j < kK; ++j) {
            const bool isLost = std::binary_search(lost.begin(), lost.end(), j);
            // With lost = {3, 7}, position 3 takes matrix row 10 and parity 0, and position 7
            // takes row 11 and parity 1; other positions keep their own row and source. next moves
            // on only when the pointer is stored, after row has used it, so row and block stay
            // paired.
            const int row = isLost ? kK + next : j;
            std::memcpy(&b[j * kK], &mat[row * kK], kK);
            inPtr[j] = isLost ? g.parPtr[next++] : g.srcPtr[j];
        }
        if (gf_invert_matrix(b.data(), inv.data(), kK) != 0) state.SkipWithError("singular");
        // Position j of the system still stands for source j, so the inverse rows to use are those
        // of the lost sources themselves, not the first m as in IsalDecode.
        for (int i = 0; i < m; ++i) std::memcpy(&rows[i * kK], &inv[lost[i] * kK], kK);
        ec_init_tables(kK, m, rows.data(), dt.data());
        g_isalEncode(len, kK, m, dt.data(), inPtr.data(), outPtr.data());
        benchmark::DoNotOptimize(out[0][0]);
    }
    const std::vector<int>& last = patterns[(p - 1) % patterns.size()];
    for (int i = 0; i < m; ++i)
        if (std::memcmp(out[i].data(), g.src[last[i]].data(), len) != 0) state.SkipWithError("wrong bytes");
    state.SetBytesProcessed(state.iterations() * kK * len);
}

void JerasureDecode(benchmark::State& state, int m, int len) {
    const int jl = JerasureLen(len);
    Group g(m, len, jl);
    int* mat = reed_sol_vandermonde_coding_matrix(kK, m, 8);
    jerasure_matrix_encode(kK, m, 8, mat, reinterpret_cast<char**>(g.srcPtr.data()),
                           reinterpret_cast<char**>(g.parPtr.data()), jl);
    // jerasure rebuilds the erased blocks in place inside g.src, so the expected bytes are copied
    // before the first decode.
    const std::vector<uint8_t> first = g.src[0];
    std::vector<int> erasures;
    for (int i = 0; i < m; ++i) erasures.push_back(i);
    // jerasure takes no count for the erasure list; -1 marks its end.
    erasures.push_back(-1);
    for (auto _ : state) {
        // The 1 after the matrix tells jerasure that the first coding row is all ones, which holds
        // for the matrix built above.
        if (jerasure_matrix_decode(kK, m, 8, mat, 1, erasures.data(),
                                   reinterpret_cast<char**>(g.srcPtr.data()),
                                   reinterpret_cast<char**>(g.parPtr.data()), jl) != 0)
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(g.src[0][0]);
    }
    if (g.src[0] != first) state.SkipWithError("wrong bytes");
    state.SetBytesProcessed(state.iterations() * kK * len);
    free(mat);
}

// Collects each run's throughput for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // name -> bytes per second
    // Names whose median is already stored. A single-run result for such a name is ignored, so it
    // cannot replace the median.
    std::set<std::string> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median when repeated, else the one run.
        for (const Run& r : runs) {
            // Failed runs and runs without measured time leave no entry, so the tables treat them
            // as not measured.
            if (r.error_occurred || r.real_accumulated_time <= 0) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Single runs are accepted until a median appears, each overwriting the one before.
            // Other aggregates, such as the mean, are dropped.
            if (!median && (r.run_type != Run::RT_Iteration || medians.count(r.run_name.str()))) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // run_name carries no aggregate suffix, so a median lands under the same key as its
            // single runs and main can find it by the registered name.
            rate[r.run_name.str()] = it->second.value;
            if (median) medians.insert(r.run_name.str());
        }
        // Passes the runs on so that the usual console output still appears.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // --gf_level=table|ssse3|avx2|avx512bw|avx512bw+gfni measures one vector
    // level (the best one the processor runs by default).
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gf_level=", 11) == 0) {
            // Compares the text after the 11-character prefix with each level's name. A name that
            // matches none leaves the level as it was, and the argument is removed either way.
            for (int l = GF_LEVEL_TABLE; l <= GF_LEVEL_GFNI; ++l)
                if (std::strcmp(argv[i] + 11, gf_region_level_name(l)) == 0) gf_region_set_level(l);
            for (int j = i; j < argc - 1; ++j) argv[j] = argv[j + 1];
            --argc;
            // The next argument has just moved into slot i, so i steps back to have the loop
            // examine it too.
            --i;
        }
    // Reads the level back after the option has been applied, so that ISA-L is held to the level
    // in force.
    ChooseIsal(gf_region_level());
    // Clears the low seven bits and puts 2 into bits 5 and 6, which is 0x40. The higher settings
    // bits are kept.
    g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));  // no log output
    struct Kind {
        const char* name;
        // The second argument is m for the fixed k = 10 set and k for the small-group set; the
        // third is the block length in both.
        void (*fn)(benchmark::State&, int, int);
    } kinds[] = {{"encode/ours", OursEncode},         {"encode/ours_code", OursCodeEncode},
                 {"encode/isal", IsalEncode},         {"encode/jerasure", JerasureEncode},
                 {"decode/ours", OursDecode},         {"decode/isal", IsalDecode},
                 {"decode/jerasure", JerasureDecode}, {"decode_vary/ours", OursDecodeVary},
                 {"decode_vary/isal", IsalDecodeVary}};
    // Nine kinds, five values of m and two lengths make 90 benchmarks, with names such as
    // encode/ours/k10m2/1300. The ratio table looks results up by this exact form.
    for (int len : {1300, 2048})
        for (int m = 2; m <= 6; ++m)
            for (const Kind& k : kinds) {
                const std::string n =
                    std::string(k.name) + "/k10m" + std::to_string(m) + "/" + std::to_string(len);
                benchmark::RegisterBenchmark(n.c_str(), k.fn, m, len);
            }
    const Kind small[] = {{"encode_k/ours", OursEncodeK},
                          {"encode_k/ours_code", OursCodeEncodeK},
                          {"encode_k/isal", IsalEncodeK}};
    for (int len : {1300, 2048})
        for (int k : kSmallK)
            for (const Kind& kind : small) {
                const std::string n =
                    std::string(kind.name) + "/k" + std::to_string(k) + "/" + std::to_string(len);
                benchmark::RegisterBenchmark(n.c_str(), kind.fn, k, len);
            }
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    std::printf(
        "\nour throughput (%s) as a ratio of ISA-L (%s) and of jerasure; decode_vary: a loss pattern that\n"
        "changes from group to group (goals: encode >= 1.0 x ISA-L at the best level, >= 0.6 x with AVX2;\n"
        "decode_vary >= 1.5 x ISA-L)\n",
        gf_region_level_name(gf_region_level()), g_isalName);
    std::printf("%-11s %-4s %-4s %10s %10s %10s %10s\n", "op", "m", "len", "ours MB/s", "x ISA-L",
                "x jerasure", "code x ISA-L");
    for (const char* op : {"encode", "decode", "decode_vary"})
        for (int len : {1300, 2048})
            for (int m = 2; m <= 6; ++m) {
                const std::string tail = "/k10m" + std::to_string(m) + "/" + std::to_string(len);
                const std::string o = std::string(op) + "/ours" + tail;
                // A row is left out when our own benchmark has no result, for example because a
                // filter excluded it.
                if (!rep.rate.count(o)) continue;
                const double ours = rep.rate[o];
                // Indexing the map creates a zero entry for a missing name, so the zero tests
                // below stand for "not measured". decode_vary has no jerasure variant and
                // therefore shows a dash in that column.
                const double isal = rep.rate[std::string(op) + "/isal" + tail];
                const double jer = rep.rate[std::string(op) + "/jerasure" + tail];
                const std::string c = std::string(op) + "/ours_code" + tail;
                char code[16] = "-";
                // Only encode has a code-only variant, so the decode rows keep the dash.
                if (rep.rate.count(c) && isal > 0)
                    std::snprintf(code, sizeof(code), "%.2f", rep.rate[c] / isal);
                char xjer[16] = "-";
                if (jer > 0) std::snprintf(xjer, sizeof(xjer), "%.2f", ours / jer);
                std::printf("%-11s %-4d %-4d %10.0f %10.2f %10s %10s\n", op, m, len, ours / 1e6,
                            isal > 0 ? ours / isal : 0, xjer, code);
            }
    std::printf("\nsmall groups at %d %% redundancy (goal: encode >= 1.0 x ISA-L)\n", kSmallRedundancy);
    std::printf("%-4s %-4s %-4s %10s %10s %12s\n", "k", "m", "len", "ours MB/s", "x ISA-L", "code x ISA-L");
    for (int len : {1300, 2048})
        for (int k : kSmallK) {
            const std::string tail = "/k" + std::to_string(k) + "/" + std::to_string(len);
            const std::string o = "encode_k/ours" + tail;
            if (!rep.rate.count(o)) continue;
            const double isal = rep.rate["encode_k/isal" + tail];
            const double code = rep.rate["encode_k/ours_code" + tail];
            // A missing ISA-L result prints as 0.00 here, in both ratio columns, instead of a
            // dash. Rates are divided by 1e6, so they are decimal megabytes.
            std::printf("%-4d %-4d %-4d %10.0f %10.2f %12.2f\n", k,
                        vandermonde_parity_count(k, kSmallRedundancy), len, rep.rate[o] / 1e6,
                        isal > 0 ? rep.rate[o] / isal : 0, isal > 0 ? code / isal : 0);
        }
    benchmark::Shutdown();
    return 0;
}
