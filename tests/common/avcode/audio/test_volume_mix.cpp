// Gain and mixing of PCM samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "KRAudioIFace.h"

namespace {

// Checks gain and pairwise mixing of 16-bit PCM through small wrappers that turn in-place library
// calls into functions returning a value, so rows of inputs can be compared with expected outputs.
// Gain runs on single samples, on raw bytes and on a generated tone. Mixing runs on hand-picked
// pairs first, then on random and edge-value buffers against a scalar formula. Both library calls
// take their length in bytes, not samples, and overwrite the buffer they are given, so tests that
// need the input afterwards keep a copy.
int16_t Gain16(int16_t s, float gain) {
    unsigned char b[2];
    std::memcpy(b, &s, 2);
    EXPECT_EQ(1, AdjustAudioVolume(b, 2, gain, 16));
    std::memcpy(&s, b, 2);
    return s;
}

// The length 2 is one sample in bytes. The sum lands in the first argument, which is a by-value
// copy here, so the caller's sample stays as it was.
int16_t Mix(int16_t a, int16_t b) {
    MixSample16(2, &a, &b);
    return a;
}

std::vector<int16_t> Tone(size_t n, double amp, double hz) {
    std::vector<int16_t> s(n);
    // The cast does not clamp, so amp has to stay within the 16-bit range; the callers use 12000
    // and 16000.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * i / 44100.0));
    return s;
}

}  // namespace

TEST(AdjustAudioVolume, Scales16BitSamplesAndSaturates) {
    // Products are cut toward zero: 1001 x 0.5 = 500.5 gives 500 and -3 x 1.5 = -4.5 gives -4. The
    // limits differ by one: 8192 x 4 = 32768 clamps to 32767, while -8192 x 4 = -32768 just fits.
    struct Row {
        int16_t in;
        float gain;
        int16_t out;
    } rows[] = {
        {1001, 0.5f, 500},    {-1001, 0.5f, -500},    {20000, 2.0f, 32767},  {-20000, 2.0f, -32768},
        {8191, 4.0f, 32764},  {8192, 4.0f, 32767},    {-8192, 4.0f, -32768}, {-8193, 4.0f, -32768},
        {32767, 1.0f, 32767}, {-32768, 1.0f, -32768}, {1234, 0.0f, 0},       {-3, 1.5f, -4},
        {100, -1.0f, -100},   {-32768, -1.0f, 32767},
    };
    for (const auto& r : rows) EXPECT_EQ(r.out, Gain16(r.in, r.gain)) << r.in << " x " << r.gain;
}

TEST(AdjustAudioVolume, Scales8BitBytesAndLeavesOtherWidths) {
    // Bytes are scaled from zero, not around a midpoint of 128: 51 x 0.5 = 25.5 gives 25, and 200
    // x 2 below clamps to 255.
    unsigned char b[] = {200, 100, 51, 0, 255};
    EXPECT_EQ(1, AdjustAudioVolume(b, 5, 0.5f, 8));
    const unsigned char half[] = {100, 50, 25, 0, 127};
    EXPECT_EQ(0, std::memcmp(b, half, 5));
    unsigned char c[] = {200, 100, 51};
    AdjustAudioVolume(c, 3, 2.0f, 8);
    const unsigned char dbl[] = {255, 200, 102};
    EXPECT_EQ(0, std::memcmp(c, dbl, 3));

    unsigned char d[] = {1, 2, 3, 4};
    // A width of 24 still returns 1, so the return value does not tell whether samples were
    // changed.
    EXPECT_EQ(1, AdjustAudioVolume(d, 4, 3.0f, 24));
    const unsigned char same[] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(d, same, 4));
    // An odd byte at the end of 16-bit data is left alone.
    unsigned char e[] = {0x10, 0x00, 0x77};
    AdjustAudioVolume(e, 3, 2.0f, 16);
    EXPECT_EQ(0x20, e[0]);
    EXPECT_EQ(0x77, e[2]);
}

// The microphone gain of 4.0 on ordinary speech levels: loud peaks clip,
// no sample turns to the opposite sign.
TEST(AdjustAudioVolume, MicrophoneGainOnSpeechLevelsNeverFlipsSign) {
    auto tone = Tone(4410, 12000, 300);
    std::vector<int16_t> out(tone);
    AdjustAudioVolume(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size() * 2), 4.0f,
                      16);
    int clipped = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
        ASSERT_GE(static_cast<int>(out[i]) * tone[i], 0) << i;
        // The bound allows clipping but no overshoot: a peak of 12000 wants 48000, gets 32767, and
        // the difference 15233 is below 48000.
        ASSERT_LE(std::abs(out[i] - 4 * tone[i]), std::abs(4 * tone[i]));
        clipped += out[i] == 32767 || out[i] == -32768;
    }
    EXPECT_GT(clipped, 100);
}

TEST(MixSample16, CombinesPairsBySign) {
    // Equal signs subtract a product term: 16000 + 16000 - 16000 * 16000 / 32767 = 32000 - 7812 =
    // 24188. Opposite signs just add, and for small values the term is zero, so 100 + 200 stays
    // 300.
    struct Row {
        int16_t a, b, out;
    } rows[] = {
        {16000, 16000, 24188},    {-16000, -16000, -24188},
        {16000, -16000, 0},       {-16000, 16000, 0},
        {0, 1234, 1234},          {0, -1234, -1234},
        {1234, 0, 1234},          {32767, 32767, 32767},
        {-32768, -32768, -32767}, {32767, -32768, -1},
        {100, 200, 300},          {-100, -200, -300},
        {30000, -5000, 25000},    {1, 1, 2},
    };
    for (const auto& r : rows) EXPECT_EQ(r.out, Mix(r.a, r.b)) << r.a << " + " << r.b;
}

TEST(MixSample16, MixingAToneWithItsOppositeCancels) {
    auto a = Tone(2000, 16000, 440);
    std::vector<int16_t> b(a.size());
    // Negation fits because the tone peaks at 16000; -32768 would have no positive 16-bit
    // counterpart.
    for (size_t i = 0; i < a.size(); ++i) b[i] = static_cast<int16_t>(-a[i]);
    std::vector<int16_t> acc(a);
    MixSample16(static_cast<int>(acc.size() * 2), acc.data(), b.data());
    for (int16_t s : acc) ASSERT_EQ(0, s);

    // Only whole samples of the given byte count are mixed.
    int16_t x[2] = {5, 5}, y[2] = {7, 7};
    // Three bytes hold one whole sample, so x[1] keeps its 5. The term 35 / 32767 is zero in
    // integers, which makes x[0] 12.
    MixSample16(3, x, y);
    EXPECT_EQ(12 - 35 / 32767, x[0]);
    EXPECT_EQ(5, x[1]);
}

// The block-wise (vector) path against the formula with a true division, on
// lengths around its block and on the values at the ends of the range.
TEST(MixSample16, BlocksGiveTheFormulasSamplesAtEveryLength) {
    // The largest product, -32768 squared, is 2^30 and fits 32 bits. Both conditions test the
    // inputs, not r, so at most one correction applies.
    auto formula = [](int32_t a, int32_t b) {
        int32_t r = a + b;
        if (a > 0 && b > 0) r -= a * b / 32767;
        if (a < 0 && b < 0) r += a * b / 32767;
        return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
    };
    const int16_t edges[] = {-32768, -32767, -16384, -1, 0, 1, 181, 16383, 32766, 32767};
    // The fixed seed makes a failing pair come back on the next run.
    std::mt19937 rng(17);
    for (int n : {31, 32, 33, 64, 95, 8192}) {
        std::vector<int16_t> a(static_cast<size_t>(n)), b(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<int16_t>(rng());
            b[i] = static_cast<int16_t>(rng());
            // The steps 3 and 5 put edge values beside random ones, and edge against edge at each
            // multiple of 15.
            if (i % 3 == 0) a[i] = edges[rng() % 10];
            if (i % 5 == 0) b[i] = edges[rng() % 10];
        }
        std::vector<int16_t> acc(a);
        acc.push_back(777);  // past the length: left alone
        MixSample16(n * 2, acc.data(), b.data());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(formula(a[i], b[i]), acc[i]) << a[i] << " + " << b[i];
        EXPECT_EQ(777, acc.back());
    }
    // Every pair of edge values.
    for (int16_t x : edges)
        for (int16_t y : edges) {
            std::vector<int16_t> acc(32, x), other(32, y);
            MixSample16(64, acc.data(), other.data());
            ASSERT_EQ(formula(x, y), acc[31]) << x << " + " << y;
        }
}
