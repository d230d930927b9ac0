// H.264 encoder and decoder: the NAL units that leave the encoder, key-frame
// spacing, the colour conversion, and round trips through the decoder.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "KRAvImage.h"
#include "KRCodecIFace.h"
#include "X264Decoder.h"
#include "X264Encoder.h"

namespace {

// Runs generated pictures through the H.264 encoder and decoder and checks the NAL units,
// key-frame spacing, output formats and the limits of what gets written. EncodeOne cuts the
// encoder's flat output into NAL units by its list of sizes, and the decoder tests feed these to
// Decode singly or joined. Enc and Dec tie a codec to a scope. The encoder holds pictures back, so
// a first call without output is no failure, and a decoded picture is matched against several
// sources, not one fixed index. The colour conversion is checked on its own against a formula and
// its table loop.
int StartCodeLen(const unsigned char* p, int n) {
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// A smooth picture (BGR24) with a bright square that moves with k.
std::vector<unsigned char> Frame(int w, int h, int k) {
    std::vector<unsigned char> f(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &f[(static_cast<size_t>(y) * w + x) * 3];
            // The first byte rises from left to right, the second from top to bottom and the third
            // along both, so a shifted or swapped picture would score badly in Psnr.
            p[0] = static_cast<unsigned char>(x * 255 / w);
            p[1] = static_cast<unsigned char>(y * 255 / h);
            p[2] = static_cast<unsigned char>((x + y) * 128 / (w + h) + 64);
            // The modulus keeps the 16-pixel square inside the picture: at width 64 its left edge
            // runs from 0 to 47. Sides of 16 or less use modulus 1, which pins the square to 0.
            int sx = (k * 3) % (w > 16 ? w - 16 : 1), sy = (k * 2) % (h > 16 ? h - 16 : 1);
            if (x >= sx && x < sx + 16 && y >= sy && y < sy + 16) p[0] = p[1] = p[2] = 240;
        }
    }
    return f;
}

struct Output {
    // Starting at -1 lets loops that wait for the first output test count <= 0 before anything was
    // encoded.
    int count = -1;
    std::vector<std::vector<unsigned char>> nals;
    bool Has(int type) const {
        for (const auto& n : nals) {
            int sc = StartCodeLen(n.data(), static_cast<int>(n.size()));
            // The low five bits of the byte after the start code are the NAL unit type: 0x65 &
            // 0x1F = 5, an IDR slice.
            if (sc && (n[static_cast<size_t>(sc)] & 0x1F) == type) return true;
        }
        return false;
    }
};

Output EncodeOne(CKRVideoEncodeIFace* enc, const unsigned char* pic, int maxBlk = 200) {
    std::vector<unsigned char> out(4 << 20);
    // One entry more than the encoder may fill, holding -7, so that a size written past the limit
    // is noticed.
    std::vector<int> sizes(static_cast<size_t>(maxBlk) + 1, -7);
    Output o;
    o.count = enc->Encode(pic, 0, maxBlk, out.data(), sizes.data(), 0);
    EXPECT_EQ(-7, sizes[static_cast<size_t>(maxBlk)]) << "sizes written past the maximum block count";
    size_t off = 0;
    // The units lie back to back, so each starts where the sizes before it end. A count of -1
    // skips the loop and leaves nals empty.
    for (int i = 0; i < o.count; ++i) {
        o.nals.emplace_back(out.begin() + static_cast<long>(off),
                            out.begin() + static_cast<long>(off + sizes[i]));
        off += static_cast<size_t>(sizes[i]);
    }
    return o;
}

// Owns one encoder for a scope, so a failed ASSERT that leaves the test early still destroys it.
// It must not be copied, or the same encoder would be destroyed twice. The pointer may be null,
// which the tests check before use.
struct Enc {
    CKRVideoEncodeIFace* e;
    Enc(int w, int h, int fps, int kbps, int interval, int slice = 1)
        : e(CreateVideoEncoder(w, h, fps, kbps, interval, 0, slice)) {}
    ~Enc() { DestroyVideoEncoder(e); }
};

struct Dec {
    CKRVideoDecodeIFace* d;
    Dec(int w, int h, int rgb, int b32) : d(CreateVideoDecoder(w, h, rgb, b32)) {}
    ~Dec() { DestroyVideoDecoder(d); }
};

double Psnr(const std::vector<unsigned char>& a, const unsigned char* b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    double mse = se / static_cast<double>(a.size());
    // Equal pictures have an error of zero, which would divide by zero, so a fixed 99 stands for a
    // perfect match.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Calls after which an IDR came out, for a still picture (no scene cuts).
std::vector<int> IdrCalls(CKRVideoEncodeIFace* enc, int w, int h, int calls) {
    std::vector<int> at;
    // One still picture is encoded again and again. The numbers returned are call numbers that
    // include the encoder's delay, so tests compare distances between them, not absolute
    // positions.
    auto f = Frame(w, h, 0);
    for (int k = 0; k < calls; ++k) {
        if (EncodeOne(enc, f.data()).Has(5)) at.push_back(k);
    }
    return at;
}

}  // namespace

TEST(X264Encoder, NalUnitsFitOnePackAndTheStreamOpensWithAnIdr) {
    for (int slice : {1, 0}) {
        // The slice argument picks the size limit of a unit: 1 allows 1200 bytes, 0 allows 1000.
        const int limit = slice == 1 ? 1200 : 1000;
        Enc enc(352, 288, 10, 800, 6, slice);
        ASSERT_NE(enc.e, nullptr);
        EXPECT_EQ(1, enc.e->GetCodecType());
        bool first = true;
        int multiSlice = 0;
        for (int k = 0; k < 12; ++k) {
            auto f = Frame(352, 288, k);
            // Noise makes the pictures expensive, so that frames need many slices.
            std::mt19937 rng(static_cast<unsigned>(k));
            // The noise changes only the low six bits, and seeding with k gives the same pictures
            // on each run.
            for (auto& b : f) b = static_cast<unsigned char>(b ^ (rng() & 0x3F));
            Output o = EncodeOne(enc.e, f.data());
            // An empty result is excused only until the first output; after that each call has to
            // deliver a picture.
            if (o.count == -1 && first) continue;  // the encoder's one-picture delay
            ASSERT_GT(o.count, 0) << "picture " << k;
            for (const auto& n : o.nals) {
                ASSERT_GT(StartCodeLen(n.data(), static_cast<int>(n.size())), 0);
                EXPECT_LE(static_cast<int>(n.size()), limit);
            }
            if (first) {
                EXPECT_TRUE(o.Has(7) && o.Has(8) && o.Has(5)) << "SPS, PPS and IDR first";
                first = false;
            }
            int slices = 0;
            for (const auto& n : o.nals) {
                int t = n[static_cast<size_t>(StartCodeLen(n.data(), static_cast<int>(n.size())))] & 0x1F;
                // Types 1 and 5 are coded slices; parameter sets and other units are not counted.
                slices += t == 1 || t == 5;
            }
            multiSlice += slices > 1;
        }
        EXPECT_FALSE(first);
        // At least one picture must have been split, or the size check above would hold without
        // having tested the limit.
        EXPECT_GT(multiSlice, 0);
    }
}

TEST(X264Encoder, KeyFrameIntervalIsLimitedTo8To200Pictures) {
    // The distance is frames per second times seconds, held within 8 to 200: 3 x 1 = 3 becomes 8,
    // 10 x 6 = 60 stays, and 15 x 30 = 450 becomes 200.
    struct Row {
        int fps, interval, keyint;
    } rows[] = {{3, 1, 8}, {1, 3, 8}, {8, 1, 8}, {10, 6, 60}, {4, 15, 60}, {20, 10, 200}, {15, 30, 200}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.keyint, CX264_Encoder::KeyIntMax(r.fps, r.interval)) << r.fps << " x " << r.interval;
    }
    {
        Enc enc(64, 64, 3, 100, 1);
        ASSERT_NE(enc.e, nullptr);
        // At a distance of 8, key frames start near calls 0, 8, 16 and 24, so 30 calls show four.
        auto at = IdrCalls(enc.e, 64, 64, 30);
        ASSERT_EQ(4u, at.size());
        // The B-frame may shift an IDR by one place in coding order.
        for (size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(8, at[i] - at[i - 1], 1);
        EXPECT_NEAR(24, at.back() - at.front(), 1);
    }
    {
        Enc enc(64, 64, 15, 100, 30);
        ASSERT_NE(enc.e, nullptr);
        // 420 calls reach just past the third key frame, near call 400.
        auto at = IdrCalls(enc.e, 64, 64, 420);
        ASSERT_EQ(3u, at.size());
        EXPECT_NEAR(200, at[1] - at[0], 1);
        EXPECT_NEAR(400, at[2] - at[0], 1);
    }
}

TEST(X264Encoder, ForcedIdrAndReopenStartAFreshKeyFrame) {
    Enc enc(160, 120, 10, 200, 10);
    ASSERT_NE(enc.e, nullptr);
    // ForceIDR is called on the concrete class. The cast is unchecked, so it relies on
    // CreateVideoEncoder having made a CX264_Encoder.
    auto* x = static_cast<CX264_Encoder*>(enc.e);
    // 20 calls stay far below the distance of 10 x 10 = 100, so only the opening key frame appears
    // and a later one has to come from ForceIDR.
    auto at = IdrCalls(enc.e, 160, 120, 20);
    ASSERT_EQ(1u, at.size());  // key frames every 100 pictures

    x->ForceIDR();
    int idrAfter = -1;
    for (int k = 0; k < 3 && idrAfter < 0; ++k) {
        auto f = Frame(160, 120, 20 + k);
        if (EncodeOne(enc.e, f.data()).Has(5)) idrAfter = k;
    }
    EXPECT_GE(idrAfter, 0);
    EXPECT_LE(idrAfter, 1);  // at most the one picture of delay

    // Reopen takes rate, bitrate, width and height in this order, while creating an encoder puts
    // the size first. From here on the pictures have to be 176 x 144.
    ASSERT_TRUE(enc.e->Reopen(10, 300, 176, 144));
    Output o;
    for (int k = 0; k < 3 && o.count <= 0; ++k) {
        auto f = Frame(176, 144, k);
        o = EncodeOne(enc.e, f.data());
    }
    EXPECT_TRUE(o.Has(7) && o.Has(5));
}

TEST(X264Encoder, RefusesWhatItCannotEncode) {
    // An encoder that was constructed but not opened refuses both Reopen and Encode.
    CX264_Encoder never;
    EXPECT_FALSE(never.Reopen(10, 100, 64, 64));
    auto f = Frame(64, 64, 0);
    std::vector<unsigned char> out(1 << 20);
    int sizes[8];
    EXPECT_EQ(-1, never.Encode(f.data(), 0, 8, out.data(), sizes, 0));
    EXPECT_EQ(nullptr, CreateVideoEncoder(0, 64, 10, 100, 6, 0, 1));

    Enc enc(352, 288, 10, 2000, 6);
    ASSERT_NE(enc.e, nullptr);
    EXPECT_EQ(-1, enc.e->Encode(nullptr, 0, 8, out.data(), sizes, 0));
    // The picture f is only 64 x 64 while this encoder expects 352 x 288, so the null output has
    // to be refused before the picture is read.
    EXPECT_EQ(-1, enc.e->Encode(f.data(), 0, 8, nullptr, sizes, 0));
    // More NAL units than allowed: only that many come out.
    auto big = Frame(352, 288, 1);
    // Plain noise hardly compresses, so the picture needs more than the two units allowed.
    // EncodeOne also checks that no third size was written.
    std::mt19937 rng(5);
    for (auto& b : big) b = static_cast<unsigned char>(rng());
    Output o;
    for (int k = 0; k < 3 && o.count <= 0; ++k) o = EncodeOne(enc.e, big.data(), 2);
    EXPECT_EQ(2, o.count);

    enc.e->Close();
    // After Close the object still exists, and Encode answers with -1 until Enc destroys it.
    EXPECT_EQ(-1, enc.e->Encode(big.data(), 0, 8, out.data(), sizes, 0));
}

TEST(RgbToI420, MatchesTheFixedPointFormulaExactly) {
    // 66 is four steps of 16 pixels plus two more, so pixels are left over at the end of each row.
    const int w = 66, h = 38;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(42);
    for (auto& b : rgb) b = static_cast<unsigned char>(rng());
    // Extremes in the first blocks.
    const unsigned char corners[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
    // A step of 6 bytes is two pixels, so each extreme lands on an even pixel of the first row,
    // where chroma is taken as well as luma.
    for (int i = 0; i < 5; ++i) std::memcpy(&rgb[static_cast<size_t>(i) * 6], corners[i], 3);

    std::vector<unsigned char> yuv(static_cast<size_t>(w) * h * 3 / 2, 0xEE);
    CKRRgbToI420 conv;
    conv.Convert(rgb.data(), w, h, yuv.data());

    auto T = [](double v) { return static_cast<int>(std::round(v)); };  // half away from zero
    auto C = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            int b = p[0], g = p[1], r = p[2];
            // Each product is rounded before the sum, not after it. White gives 76 + 149 + 30 =
            // 255.
            int ey = C(T(0.2991 * r) + T(0.5849 * g) + T(0.1159 * b));
            ASSERT_EQ(ey, yuv[static_cast<size_t>(y) * w + x]) << x << "," << y;
            // Chroma comes from the top left pixel of each 2 x 2 block alone; the other three are
            // not averaged in.
            if (x % 2 == 0 && y % 2 == 0) {
                size_t ci = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
                int eu = C(T(-0.1725 * r) + T(-0.3373 * g) + T(0.5097 * b) + 128);
                int ev = C(T(0.5097 * r) + T(-0.4254 * g) + T(-0.0843 * b) + 128);
                ASSERT_EQ(eu, yuv[static_cast<size_t>(w) * h + ci]) << "U " << x << "," << y;
                ASSERT_EQ(ev, yuv[static_cast<size_t>(w) * h + (w / 2) * (h / 2) + ci])
                    << "V " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(255, yuv[static_cast<size_t>(2)]);      // white
    EXPECT_EQ(128, yuv[static_cast<size_t>(w) * h]);  // black: no colour
}

// Bytes placed so that the last one is the last readable byte before an
// inaccessible page: a read or write past the end faults.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The size is rounded up to whole pages, plus one page for the guard: with 4096-byte
        // pages, 5000 bytes take 8192 + 4096 = 12288, and the data starts at 8192 - 5000 = 3192.
        m_len = (n + page - 1) / page * page + page;
        m_map = static_cast<unsigned char*>(
            mmap(nullptr, m_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_map == MAP_FAILED) std::abort();
        // The protection works on whole pages, which is why the guard is the last full page of the
        // mapping and the data is moved up against it.
        mprotect(m_map + m_len - page, page, PROT_NONE);
        m_data = m_map + m_len - page - n;
    }
    ~GuardedBytes() { munmap(m_map, m_len); }
    // A copy would unmap the same memory a second time, so copying is ruled out.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    unsigned char* data() const { return m_data; }

private:
    unsigned char* m_map = nullptr;
    unsigned char* m_data = nullptr;
    size_t m_len = 0;
};

// The level is shared by all converters, so it is saved here and put back at the end of the scope,
// also when an ASSERT leaves the test early.
struct RgbLevelGuard {
    int saved = CKRRgbToI420::Level();
    ~RgbLevelGuard() { CKRRgbToI420::SetLevel(saved); }
};

// The vector form against the table loop at widths and heights around its
// 16-pixel step, odd ones included, with both buffers ending at a guard page.
TEST(RgbToI420, EveryLevelGivesTheTableLoopBytesAtAwkwardSizes) {
    RgbLevelGuard guard;
    CKRRgbToI420 conv;
    std::mt19937 rng(9);
    const int widths[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 66, 352};
    const int heights[] = {1, 2, 3, 5, 16, 17};
    for (int w : widths)
        for (int h : heights) {
            const size_t n = static_cast<size_t>(w) * h * 3;
            // Halves are cut down for odd sizes, so the last odd column and row have no chroma of
            // their own: 3 x 3 needs 9 + 2 * 1 * 1 = 11 bytes, and 1 x 1 needs only 1.
            const size_t m = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2);
            GuardedBytes rgb(n);
            for (size_t i = 0; i < n; ++i) rgb.data()[i] = static_cast<unsigned char>(rng());
            // Extremes in the first and last pixels: saturation on both sides.
            if (n >= 6) {
                std::memset(rgb.data(), 255, 3);
                std::memset(rgb.data() + n - 3, 0, 3);
                rgb.data()[n - 1] = 255;  // pure red
            }
            // The extra byte shows whether the table loop itself stays within m. It is cut off
            // afterwards so that the vectors compare at equal length.
            std::vector<unsigned char> want(m + 1, 0xEE);
            conv.ConvertTable(rgb.data(), w, h, want.data());
            ASSERT_EQ(want[m], 0xEE) << w << "x" << h;
            want.resize(m);
            // Runs each level from the table loop up to the best one this machine offers. SetLevel
            // has to return the level asked for, or a different one would be tested under its
            // name.
            for (int level = RGB_I420_TABLE; level <= CKRRgbToI420::BestLevel(); ++level) {
                ASSERT_EQ(CKRRgbToI420::SetLevel(level), level);
                GuardedBytes out(m);
                // Output that a level left unwritten would keep 0xEE and so differ from the
                // expected bytes.
                std::memset(out.data(), 0xEE, m);
                conv.Convert(rgb.data(), w, h, out.data());
                ASSERT_EQ(std::vector<unsigned char>(out.data(), out.data() + m), want)
                    << "level " << level << " " << w << "x" << h;
            }
        }
}

// Every value of each channel, alone and with the other two at full (sums
// near both clamps), on the pixels luma and chroma are taken from.
TEST(RgbToI420, EveryChannelValueMatchesTheTableLoop) {
    RgbLevelGuard guard;
    CKRRgbToI420 conv;
    const int w = 512, h = 12;  // pixel x holds x / 2: even pixels see every value
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
        // Rows 0 to 3 vary the first byte, 4 to 7 the second and 8 to 11 the third. In each group
        // the first two rows hold the other channels at 0 and the next two at 255, so the even
        // rows used for chroma see both cases.
        const int c = y / 4, others = (y / 2) % 2 ? 255 : 0;
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // All three bytes get the fixed value first; the channel under test is then
            // overwritten, so the order matters.
            p[0] = p[1] = p[2] = static_cast<unsigned char>(others);
            p[c] = static_cast<unsigned char>(x / 2);
        }
    }
    const size_t m = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<unsigned char> want(m), got(m);
    conv.ConvertTable(rgb.data(), w, h, want.data());
    CKRRgbToI420::SetLevel(CKRRgbToI420::BestLevel());
    conv.Convert(rgb.data(), w, h, got.data());
    EXPECT_EQ(got, want);
}

// Every room kind's unit and composite size, read from a fresh INI file.
TEST(H264RoundTrip, GeneratedFramesAtEveryRoomKindsGeometry) {
    char dir[] = "/tmp/kr_h264_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string ini = std::string(dir) + "/Tavren.ini";
    // The variable has to be set before the table is set up. No file exists at that path yet, so
    // the sizes are the defaults.
    setenv("TAVREN_INI", ini.c_str(), 1);
    InitAvImageTable();
    for (int type = 0; type < 4; ++type) {
        // Row 0 holds the size of one unit, row 1 that of the whole composite.
        int sizes[2][2];
        ASSERT_EQ(1, single_ByTypeGetVedioTransWH(type, &sizes[0][0], &sizes[0][1]));
        ASSERT_EQ(1, single_ByTypeGetVedioMainWH(type, &sizes[1][0], &sizes[1][1]));
        for (auto& s : sizes) {
            const int w = s[0], h = s[1];
            SCOPED_TRACE("type " + std::to_string(type) + " " + std::to_string(w) + "x" + std::to_string(h));
            Enc enc(w, h, 10, 3000, 6);
            Dec dec(w, h, 0, 0);
            ASSERT_NE(enc.e, nullptr);
            ASSERT_NE(dec.d, nullptr);
            std::vector<std::vector<unsigned char>> src;
            std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 3);
            int decoded = 0, outW = 0, outH = 0;
            double worst = 99;
            for (int k = 0; k < 10; ++k) {
                src.push_back(Frame(w, h, k));
                Output o = EncodeOne(enc.e, src.back().data());
                for (const auto& n : o.nals) {  // one NAL unit per pack, as sent
                    int r = dec.d->Decode(n.data(), static_cast<int>(n.size()), pic.data(),
                                          static_cast<int>(pic.size()), &outW, &outH);
                    // A result of 0 means that no picture is complete yet; a positive one is the
                    // picture's size in bytes.
                    ASSERT_GE(r, 0);
                    if (r == 0) continue;
                    ASSERT_EQ(w * h * 3, r);
                    ++decoded;
                    double best = 0;
                    // Delay and reordering make it unknown which source a decoded picture belongs
                    // to, so it is scored against each one encoded so far and the best score
                    // counts. The worst of these bests has to pass.
                    for (const auto& s2 : src) best = std::max(best, Psnr(s2, pic.data()));
                    worst = std::min(worst, best);
                }
            }
            // Ten pictures go in, but nothing is flushed at the end, so those still held back in
            // the codecs do not come out.
            EXPECT_GE(decoded, 6);
            EXPECT_EQ(w, outW);
            EXPECT_EQ(h, outH);
            EXPECT_GT(worst, 25.0);  // about 29 dB: limited-range decoding stretches the colours
        }
    }
    FreeAvImageTable();
    // The table is freed and the variable removed before the directory goes, so that later code in
    // this process does not look for the deleted file.
    unsetenv("TAVREN_INI");
    std::filesystem::remove_all(dir);  // the INI and its lock file
}

TEST(H264Decoder, OutputFormatsFollowTheOpenFlags) {
    const int w = 64, h = 48;
    // One solid colour: blue 30, green 100, red 200.
    std::vector<unsigned char> f(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < f.size(); i += 3) {
        f[i] = 30;
        f[i + 1] = 100;
        f[i + 2] = 200;
    }
    // The stream is encoded once and given to four decoders, so that only their open flags differ.
    std::vector<std::vector<unsigned char>> stream;
    {
        Enc enc(w, h, 10, 500, 6);
        ASSERT_NE(enc.e, nullptr);
        for (int k = 0; k < 4; ++k) {
            Output o = EncodeOne(enc.e, f.data());
            for (auto& n : o.nals) stream.push_back(n);
        }
    }
    // The decoder reads the stream as limited-range video, so colours come
    // back stretched: the order of the bytes is what is checked.
    struct Row {
        int rgb, b32, bpp;
        int blue, red;  // byte positions
    } rows[] = {
        {0, 0, 3, 0, 2},
        {1, 0, 3, 2, 0},
        {0, 1, 4, 0, 2},
        {1, 1, 4, 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("rgb " + std::to_string(r.rgb) + " 32-bit " + std::to_string(r.b32));
        Dec dec(w, h, r.rgb, r.b32);
        ASSERT_NE(dec.d, nullptr);
        EXPECT_EQ(2, dec.d->GetCodecType());
        // Four bytes per pixel is the larger format, so the same buffer size serves all rows.
        std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 4);
        int got = 0, ow = 0, oh = 0;
        for (const auto& n : stream) {
            int res = dec.d->Decode(n.data(), static_cast<int>(n.size()), pic.data(),
                                    static_cast<int>(pic.size()), &ow, &oh);
            if (res > 0) got = res;
        }
        ASSERT_EQ(w * h * r.bpp, got);
        // The pixel in the middle, column 32 of row 24, lies away from the picture's edges.
        const unsigned char* mid =
            &pic[(static_cast<size_t>(h / 2) * w + w / 2) * static_cast<size_t>(r.bpp)];
        // Stretching pushes the low value 30 down and the high value 200 up, so these two are
        // checked on one side only, while 100 near the middle moves little. If the order were
        // swapped, both checks would fail.
        EXPECT_LT(mid[r.blue], 40);
        EXPECT_NEAR(100, mid[1], 12);
        EXPECT_GT(mid[r.red], 190);
        if (r.bpp == 4) {
            EXPECT_EQ(255, mid[3]);
        }
    }
}

TEST(H264Decoder, NeverWritesPastTheOutputAndTakesLongInput) {
    const int w = 352, h = 288;
    std::vector<unsigned char> all;  // whole pictures, many kilobytes each
    std::vector<size_t> ends;
    {
        Enc enc(w, h, 10, 3000, 6);
        ASSERT_NE(enc.e, nullptr);
        for (int k = 0; k < 4; ++k) {
            auto f = Frame(w, h, k);
            Output o = EncodeOne(enc.e, f.data());
            for (auto& n : o.nals) all.insert(all.end(), n.begin(), n.end());
            // Notes where each coded picture ends in the joined stream; calls without output add
            // nothing.
            if (o.count > 0) ends.push_back(all.size());
        }
    }
    ASSERT_GE(ends.size(), 2u);
    // The first picture alone has to be longer than 4096 bytes, or the long-input case below would
    // not be exercised.
    ASSERT_GT(ends[0], 4096u);
    {  // A buffer smaller than the picture: nothing decoded into it, nothing past it touched.
        Dec dec(w, h, 0, 0);
        ASSERT_NE(dec.d, nullptr);
        // The decoder is told of half the bytes it needs, while the real buffer holds a whole
        // picture. A write past the stated size would thus show up as a changed 0x5A.
        const int cap = w * h * 3 / 2;
        std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 3, 0x5A);
        int ow = 0, oh = 0;
        EXPECT_EQ(0, dec.d->Decode(all.data(), static_cast<int>(all.size()), pic.data(), cap, &ow, &oh));
        for (size_t i = 0; i < pic.size(); ++i) ASSERT_EQ(0x5A, pic[i]) << i;
        // The size is reported although no picture was delivered, so a caller can learn what
        // buffer it needs.
        EXPECT_EQ(w, ow);
    }
    {  // Pictures larger than the 4 KiB copy buffer decode whole.
        Dec dec(w, h, 0, 0);
        ASSERT_NE(dec.d, nullptr);
        std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 3);
        int ow = 0, oh = 0;
        // Several pictures go in with one call, but the result is the size of a single one.
        EXPECT_EQ(w * h * 3, dec.d->Decode(all.data(), static_cast<int>(all.size()), pic.data(),
                                           static_cast<int>(pic.size()), &ow, &oh));
        double best = 0;
        // Which of the four pictures is left in the buffer is not fixed here, so the closest
        // source counts.
        for (int k = 0; k < 4; ++k) best = std::max(best, Psnr(Frame(w, h, k), pic.data()));
        EXPECT_GT(best, 25.0);
    }
    {
        Dec dec(w, h, 0, 0);
        ASSERT_NE(dec.d, nullptr);
        std::vector<unsigned char> pic(16);
        // One input has a single byte after its start code, the other has no start code at all.
        // Both give 0, also with null pointers for the size.
        const unsigned char shortNal[] = {0, 0, 0, 1, 0x65};
        const unsigned char noStart[] = {0, 1, 0, 1, 0x65, 0x88, 0x84, 0x00};
        EXPECT_EQ(0, dec.d->Decode(shortNal, sizeof(shortNal), pic.data(), 16, nullptr, nullptr));
        EXPECT_EQ(0, dec.d->Decode(noStart, sizeof(noStart), pic.data(), 16, nullptr, nullptr));
    }
}

TEST(H264Decoder, TinyPicturesFitAnOutputOfExactlyTheirSize) {
    // Narrow pictures, where the converter's vector stores reach furthest
    // past the end of a row: canaries behind the picture must stay intact.
    const struct {
        int w, h, rgb, b32;
    } cases[] = {{2, 2, 0, 0}, {4, 4, 1, 0}, {6, 8, 0, 1}, {8, 8, 1, 1}, {8, 6, 0, 0}, {30, 8, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " 32-bit " + std::to_string(c.b32));
        std::vector<std::vector<unsigned char>> stream;
        {
            Enc enc(c.w, c.h, 10, 100, 6);
            ASSERT_NE(enc.e, nullptr);
            // Eight pictures are enough to get past the delay, so that at least one comes out of
            // the decoder.
            for (int k = 0; k < 8; ++k) {
                auto f = Frame(c.w, c.h, k);
                // The loop may run over nals of a temporary, because binding the member keeps the
                // whole Output alive until the loop ends.
                for (auto& n : EncodeOne(enc.e, f.data()).nals) stream.push_back(n);
            }
        }
        Dec dec(c.w, c.h, c.rgb, c.b32);
        ASSERT_NE(dec.d, nullptr);
        const int size = c.w * c.h * (c.b32 ? 4 : 3);
        // The 256 bytes behind the picture are the canaries; the decoder is told only about size
        // bytes, for example 30 * 8 * 3 = 720.
        std::vector<unsigned char> pic(static_cast<size_t>(size) + 256, 0xA5);
        int got = 0, ow = 0, oh = 0;
        for (const auto& n : stream) {
            const int r = dec.d->Decode(n.data(), static_cast<int>(n.size()), pic.data(), size, &ow, &oh);
            if (r > 0) got = r;
        }
        // Makes sure a picture was really written; without one, untouched canaries would prove
        // nothing.
        EXPECT_EQ(size, got);
        for (size_t i = static_cast<size_t>(size); i < pic.size(); ++i) ASSERT_EQ(0xA5, pic[i]) << i;
    }
}
