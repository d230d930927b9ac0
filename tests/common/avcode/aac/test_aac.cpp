// AAC codec: the block format, the round trip of a tone, and decoding into
// a bounded output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "KRAudioFdkAac.h"
#include "KRCodecIFace.h"

namespace {

const int kRate = 44100;
const int kFrame = 4096;  // bytes of one stereo 16-bit input frame

// Stereo 16-bit sine, `frames` input frames long.
std::vector<unsigned char> Sine(int frames, double hz, double amp) {
    std::vector<unsigned char> pcm(static_cast<size_t>(frames) * kFrame);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    const size_t n = pcm.size() / 4;
    for (size_t i = 0; i < n; ++i) {
        auto v = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return pcm;
}

// Entry lengths of a block; fails the test when the block does not parse whole.
std::vector<int> Entries(const unsigned char* p, int len) {
    std::vector<int> out;
    int off = 0;
    while (off < len) {
        EXPECT_LE(off + 2, len);
        int n = p[off] | (p[off + 1] << 8);
        off += 2 + n;
        out.push_back(n);
    }
    EXPECT_EQ(off, len);
    return out;
}

struct Codec {
    CKRAudioCodeIFace* c = CreateAudioCodec();
    ~Codec() { DestroyAudioCodec(c); }
};

// Encodes `frames` frames of a tone in blocks of four frames.
std::vector<std::vector<unsigned char>> EncodeBlocks(CKRAudioCodeIFace* c,
                                                     const std::vector<unsigned char>& pcm) {
    std::vector<std::vector<unsigned char>> blocks;
    for (size_t off = 0; off < pcm.size(); off += 4 * kFrame) {
        std::vector<unsigned char> out(32768);
        int outLen = 0;
        EXPECT_EQ(1, c->Encode(pcm.data() + off, 4 * kFrame, out.data(), &outLen));
        out.resize(static_cast<size_t>(outLen));
        blocks.push_back(out);
    }
    return blocks;
}

}  // namespace

TEST(AacCodec, OpensWithTheSendersConfiguration) {
    Codec codec;
    ASSERT_NE(codec.c, nullptr);
    EXPECT_EQ(2, codec.c->m_nChannels);
    EXPECT_EQ(16, codec.c->m_nBitsPerSample);
    EXPECT_EQ(44100u, codec.c->m_nSampleRate);
    EXPECT_EQ(kFrame, static_cast<CKRAudioFdkAac*>(codec.c)->InputFrameSize());

    unsigned char asc[64];
    ASSERT_EQ(2, codec.c->GetAudioSpecificConfig(asc, sizeof(asc)));
    EXPECT_EQ(0x12, asc[0]);
    EXPECT_EQ(0x10, asc[1]);
    EXPECT_EQ(0, codec.c->GetAudioSpecificConfig(asc, 63));

    CKRAudioFdkAac bad;
    EXPECT_EQ(0, bad.Open(2, 16, 44100, 16384, 3));
    EXPECT_EQ(0, bad.GetAudioSpecificConfig(asc, sizeof(asc)));
    EXPECT_EQ(0, bad.m_nChannels);
}

TEST(AacCodec, BlockHasOneEntryPerInputFrame) {
    Codec codec;
    ASSERT_NE(codec.c, nullptr);
    auto pcm = Sine(12, 440, 8000);
    auto blocks = EncodeBlocks(codec.c, pcm);
    ASSERT_EQ(3u, blocks.size());
    int nonEmpty = 0;
    for (const auto& b : blocks) {
        auto lens = Entries(b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(4u, lens.size());
        for (int n : lens) {
            EXPECT_LE(n, 1024);
            nonEmpty += n > 0;
        }
    }
    // Only the encoder's priming may leave entries empty.
    EXPECT_GE(nonEmpty, 10);

    std::vector<unsigned char> out(32768, 0xAB);
    int outLen = 77;
    EXPECT_EQ(0, codec.c->Encode(pcm.data(), kFrame + 2, out.data(), &outLen));
    EXPECT_EQ(0, outLen);
    EXPECT_EQ(0xAB, out[0]);
}

TEST(AacCodec, ToneSurvivesTheRoundTrip) {
    Codec enc, dec;
    ASSERT_NE(enc.c, nullptr);
    ASSERT_NE(dec.c, nullptr);
    const double hz = 1000;
    auto pcm = Sine(48, hz, 10000);  // about 1.1 s
    std::vector<int16_t> decoded;
    for (const auto& b : EncodeBlocks(enc.c, pcm)) {
        std::vector<unsigned char> out(16384);
        int len = 0;
        ASSERT_EQ(1, dec.c->Decode(b.data(), static_cast<int>(b.size()), out.data(), &len, 16384));
        ASSERT_EQ(0, len % 4);
        const auto* s = reinterpret_cast<const int16_t*>(out.data());
        decoded.insert(decoded.end(), s, s + len / 2);
    }
    // The decoder gives a frame for every non-empty entry.
    ASSERT_GE(decoded.size(), 40u * 2048);

    // Fit a sine of the tone's frequency (any phase) to the left channel
    // after the priming delay and the encoder's first, coarser frames;
    // what the fit leaves is noise.
    const size_t start = 12 * 1024;
    const size_t n = decoded.size() / 2 - start;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = 2 * M_PI * hz * static_cast<double>(i) / kRate;
        double y = decoded[2 * (start + i)];
        ss += std::sin(t) * std::sin(t);
        cc += std::cos(t) * std::cos(t);
        sc += std::sin(t) * std::cos(t);
        ys += y * std::sin(t);
        yc += y * std::cos(t);
    }
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double sig = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = 2 * M_PI * hz * static_cast<double>(i) / kRate;
        double fit = a * std::sin(t) + b * std::cos(t);
        double e = decoded[2 * (start + i)] - fit;
        sig += fit * fit;
        noise += e * e;
    }
    double snr = 10 * std::log10(sig / noise);
    EXPECT_GT(snr, 18.0);  // about 22 dB at 32 kbit/s
    EXPECT_NEAR(std::hypot(a, b), 10000, 1500);
}

TEST(AacCodec, DecodeStopsAtACutEntryAndRespectsTheOutputCapacity) {
    Codec enc, dec;
    ASSERT_NE(enc.c, nullptr);
    ASSERT_NE(dec.c, nullptr);
    auto blocks = EncodeBlocks(enc.c, Sine(8, 440, 8000));
    const auto& full = blocks[1];  // four non-empty entries after the priming
    auto lens = Entries(full.data(), static_cast<int>(full.size()));
    ASSERT_EQ(4u, lens.size());
    for (int n : lens) ASSERT_GT(n, 0);

    {  // The last entry cut short: the whole ones before it are decoded.
        std::vector<unsigned char> out(16384);
        int len = 0;
        EXPECT_EQ(1, dec.c->Decode(full.data(), static_cast<int>(full.size()) - 3, out.data(), &len, 16384));
        EXPECT_EQ(3 * kFrame, len);
    }
    {  // Three frames of room for four: nothing written past the capacity.
        std::vector<unsigned char> out(4 * kFrame, 0xCD);
        int len = 0;
        EXPECT_EQ(0, dec.c->Decode(full.data(), static_cast<int>(full.size()), out.data(), &len, 3 * kFrame));
        EXPECT_EQ(3 * kFrame, len);
        for (size_t i = 3 * kFrame; i < out.size(); ++i) ASSERT_EQ(0xCD, out[i]) << i;
    }
    {  // An entry longer than any frame is skipped; the walk goes on.
        std::vector<unsigned char> block = {0x01, 0x05};  // 1281 bytes
        block.resize(2 + 1281, 0x55);
        block.insert(block.end(), full.begin(), full.begin() + 2 + lens[0]);
        std::vector<unsigned char> out(16384);
        int len = 0;
        EXPECT_EQ(1, dec.c->Decode(block.data(), static_cast<int>(block.size()), out.data(), &len, 16384));
        EXPECT_EQ(kFrame, len);
    }
    {  // Five frames do not fit the callback's 16 KiB buffer: no callback.
        std::vector<unsigned char> five(full);
        five.insert(five.end(), full.begin(), full.begin() + 2 + lens[0]);
        int calls = 0;
        auto cb = [](void* user, void*, unsigned char*, int) {
            ++*static_cast<int*>(user);
            return 0;
        };
        EXPECT_EQ(0,
                  dec.c->DecodeToCallback(five.data(), static_cast<int>(five.size()), &calls, cb, nullptr));
        EXPECT_EQ(0, calls);
        EXPECT_EQ(1,
                  dec.c->DecodeToCallback(full.data(), static_cast<int>(full.size()), &calls, cb, nullptr));
        EXPECT_EQ(1, calls);
    }
    int len = 0;
    EXPECT_EQ(1, dec.c->Decode(nullptr, 0, nullptr, &len, 0));  // empty block
}
