// Room-kind geometry from the INI file, unit grids, unit cutting and the
// picture scaler.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KRAvImage.h"
#include "KRIniFile.h"
#include "KRTestFiles.h"

namespace {

using krtest::ReadFile;

// Checks the room-kind geometry table, the grid split, cutting and filling units of a composite
// picture, the scaler and BMP files. The fixture points TAVREN_INI at a file in a temporary
// directory, and its test then follows a fixed order: write the file, set up the table, query it,
// free it. The other tests work on pictures in memory whose bytes encode their own position or one
// flat colour, often with a marker byte behind the output to reveal a write past its end.
class TempIni : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char dir[] = "/tmp/kr_geometry_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
        m_ini = m_dir + "/Tavren.ini";
        setenv("TAVREN_INI", m_ini.c_str(), 1);
    }
    // rmdir removes only an empty directory, so the INI file and the lock file beside it have to
    // go first.
    void TearDown() override {
        unlink(m_ini.c_str());
        unlink((m_ini + ".lock").c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir, m_ini;
};

int ReadKey(const char* section, const char* key) {
    // The same odd number is the start value and the default passed in, so it comes back for a key
    // that cannot be read and is told apart from real settings.
    int v = -12345;
    IniReadInt(section, key, &v, -12345);
    return v;
}

}  // namespace

// The table is loaded once per process: this one test sees it fresh.
TEST_F(TempIni, GeometryTableReadsDefaultsAndWritesThemBack) {
    {
        std::ofstream f(m_ini);
        f << "[Harlund]\r\nAvQuantVal=0\r\n"                        // not above 0: replaced
          << "[Quenby]\r\nAvImageWidth=300\r\nAvUnitCount=12\r\n";  // own values: kept
    }
    int w = 0, h = 0, q = 0;
    EXPECT_EQ(0, single_ByTypeGetVedioMainWH(3, &w, &h));  // no table lock yet
    InitAvImageTable();

    // Type 32 is refused without touching the file.
    std::string before = ReadFile(m_ini);
    EXPECT_EQ(0, single_ByTypeGetVedioMainWH(32, &w, &h));
    // Type 4 and a null output pointer are refused with 0 as well.
    EXPECT_EQ(0, single_ByTypeGetVedioQV(4, &q));
    EXPECT_EQ(0, single_ByTypeGetVedioMainWH(3, nullptr, &h));
    EXPECT_EQ(before, ReadFile(m_ini));

    // The main size is the unit size times the grid that the unit count splits into. Type 0 has 15
    // units of 96 x 120 in 5 x 3, so 480 x 360. Type 1 keeps the file's width of 300 and count of
    // 12, so 4 x 3 gives 1200 x 720.
    struct Row {
        int type;
        int mainW, mainH, unitW, unitH, quant;
    } rows[] = {
        {0, 96 * 5, 120 * 3, 96, 120, 100},
        {1, 300 * 4, 240 * 3, 300, 240, 80},
        {2, 128 * 4, 160 * 2, 128, 160, 240},
        {3, 704, 288, 352, 288, 160},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type));
        ASSERT_EQ(1, single_ByTypeGetVedioMainWH(r.type, &w, &h));
        EXPECT_EQ(r.mainW, w);
        EXPECT_EQ(r.mainH, h);
        // The minimum and the transfer size are both the size of one unit, not of the composite.
        ASSERT_EQ(1, single_ByTypeGetVedioMinWH(r.type, &w, &h));
        EXPECT_EQ(r.unitW, w);
        EXPECT_EQ(r.unitH, h);
        ASSERT_EQ(1, single_ByTypeGetVedioTransWH(r.type, &w, &h));
        EXPECT_EQ(r.unitW, w);
        EXPECT_EQ(r.unitH, h);
        ASSERT_EQ(1, single_ByTypeGetVedioQV(r.type, &q));
        EXPECT_EQ(r.quant, q);
    }

    // Defaults are written back; values of the user's own stay as they were.
    EXPECT_EQ(100, ReadKey("Harlund", "AvQuantVal"));
    EXPECT_EQ(96, ReadKey("Harlund", "AvImageWidth"));
    EXPECT_EQ(15, ReadKey("Harlund", "AvUnitCount"));
    EXPECT_EQ(300, ReadKey("Quenby", "AvImageWidth"));
    EXPECT_EQ(12, ReadKey("Quenby", "AvUnitCount"));
    EXPECT_EQ(240, ReadKey("Quenby", "AvImageHeight"));
    EXPECT_EQ(80, ReadKey("Quenby", "AvQuantVal"));
    for (const char* key : {"AvImageWidth", "AvImageHeight", "AvUnitCount", "AvQuantVal"}) {
        EXPECT_NE(-12345, ReadKey("Moraine", key)) << key;
    }
    EXPECT_EQ(352, ReadKey("Ostrel", "AvImageWidth"));
    EXPECT_EQ(288, ReadKey("Ostrel", "AvImageHeight"));
    EXPECT_EQ(2, ReadKey("Ostrel", "AvUnitCount"));
    EXPECT_EQ(160, ReadKey("Ostrel", "AvQuantVal"));

    // Loaded entries stay: a later change of the file has no effect.
    IniWriteInt("Ostrel", "AvImageWidth", 176);
    ASSERT_EQ(1, single_ByTypeGetVedioMinWH(3, &w, &h));
    EXPECT_EQ(352, w);
    FreeAvImageTable();
    // After the free, queries are refused again, as they were before the table was set up.
    EXPECT_EQ(0, single_ByTypeGetVedioMinWH(3, &w, &h));
}

TEST(SplitUnitGrid, GivesTheMostNearlySquareGrid) {
    // Of all factor pairs the closest one wins, with the larger factor as columns: 12 gives 4 x 3
    // rather than 6 x 2, and the prime 7 can only give 7 x 1.
    struct Row {
        int n, cols, rows;
    } rows[] = {{15, 5, 3}, {14, 7, 2}, {8, 4, 2},  {2, 2, 1}, {12, 4, 3}, {1, 1, 1},
                {7, 7, 1},  {16, 4, 4}, {36, 6, 6}, {6, 3, 2}, {9, 3, 3}};
    for (const auto& r : rows) {
        // Here w receives the row count. Both start at -1, so an output that was not written would
        // show.
        int c = -1, w = -1;
        ASSERT_TRUE(SplitUnitGrid(r.n, &c, &w)) << r.n;
        EXPECT_EQ(r.cols, c) << r.n;
        EXPECT_EQ(r.rows, w) << r.n;
    }
    int c = -1, w = -1;
    EXPECT_FALSE(SplitUnitGrid(0, &c, &w));
    EXPECT_FALSE(SplitUnitGrid(-3, &c, &w));
}

TEST(UnitImage, CutsUnitsOutOfTheComposite) {
    // A 5 x 3 grid of 4 x 2 units; every pixel holds its unit number and position.
    const int uw = 4, uh = 2, cols = 5, rows = 3, W = uw * cols, H = uh * rows;
    for (int bpp : {3, 4}) {
        std::vector<unsigned char> pic(static_cast<size_t>(W) * H * bpp);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                unsigned char* p = &pic[(static_cast<size_t>(y) * W + x) * bpp];
                // The first byte holds the unit number, row by row: pixel x = 6, y = 2 lies in
                // column 1 of row 1, so 1 * 5 + 1 = 6.
                p[0] = static_cast<unsigned char>((y / uh) * cols + x / uw);
                p[1] = static_cast<unsigned char>(x % uw);
                p[2] = static_cast<unsigned char>(y % uh);
                if (bpp == 4) p[3] = 0xA0;
            }
        }
        CKRUnitImage img;
        img.SetImage(W, H, uw, uh, pic.data());
        EXPECT_EQ(cols, img.Columns());
        EXPECT_EQ(rows, img.Rows());
        // The first unit, one in the middle of the grid and the last one.
        for (int unit : {0, 6, 14}) {
            // The extra 0xEE byte must survive, which shows that a cut writes exactly one unit.
            std::vector<unsigned char> out(static_cast<size_t>(uw) * uh * bpp + 1, 0xEE);
            ASSERT_EQ(0, bpp == 3 ? img.GetUnitRGB24(out.data(), unit) : img.GetUnitRGB32(out.data(), unit));
            for (int y = 0; y < uh; ++y) {
                for (int x = 0; x < uw; ++x) {
                    const unsigned char* p = &out[(static_cast<size_t>(y) * uw + x) * bpp];
                    EXPECT_EQ(unit, p[0]);
                    EXPECT_EQ(x, p[1]);
                    EXPECT_EQ(y, p[2]);
                }
            }
            EXPECT_EQ(0xEE, out.back());
        }
        std::vector<unsigned char> out(static_cast<size_t>(uw) * uh * bpp);
        // The 15 units are numbered 0 to 14, so 15 is the first number out of range.
        EXPECT_EQ(-1, img.GetUnitRGB24(out.data(), 15));
        EXPECT_EQ(-1, img.GetUnitRGB32(out.data(), -1));
    }
}

TEST(UnitImage, AllocatesFillsAndClearsUnits) {
    std::vector<unsigned char> pic(static_cast<size_t>(8) * 2 * 3 * 3, 0);
    CKRUnitImage img;
    // The image works on the caller's buffer and not on a copy: the checks below read pic directly
    // after each set and clear. The buffer therefore has to live as long as the image uses it.
    img.SetImage(8, 6, 4, 3, pic.data());  // 2 x 2 units
    EXPECT_EQ(-1, img.AllocUnit());        // units start at 4
    // With true the search starts at unit 0 instead of 4. This grid has only units 0 to 3, so the
    // plain call above finds none.
    EXPECT_EQ(0, img.AllocUnit(true));
    EXPECT_FALSE(img.ClaimUnit(0));
    EXPECT_TRUE(img.ClaimUnit(3));
    // Units 0 and 3 are taken, so the lowest free one is 1. Once 0 is freed, it is handed out
    // again before 2.
    EXPECT_EQ(1, img.AllocUnit(true));
    img.FreeUnit(0);
    EXPECT_EQ(0, img.AllocUnit(true));

    std::vector<unsigned char> unit(4 * 3 * 3, 9);
    ASSERT_EQ(0, img.SetUnitRGB24(unit.data(), 1, 1));  // bottom right
    // Pixel (7, 5) lies in the unit that was set. Pixel (7, 2) is in the unit above and (3, 5) in
    // the unit to the left, and both must stay 0.
    EXPECT_EQ(9, pic[(static_cast<size_t>(5) * 8 + 7) * 3]);
    EXPECT_EQ(0, pic[(static_cast<size_t>(2) * 8 + 7) * 3]);
    EXPECT_EQ(0, pic[(static_cast<size_t>(5) * 8 + 3) * 3]);
    ASSERT_EQ(0, img.ClearUnitRGB24(3));
    EXPECT_EQ(0, pic[(static_cast<size_t>(5) * 8 + 7) * 3]);
    EXPECT_EQ(-1, img.SetUnitRGB24(unit.data(), 4));

    // Setting the image again drops the used flags, even with the same buffer and sizes.
    img.SetImage(8, 6, 4, 3, pic.data());  // flags cleared
    EXPECT_FALSE(img.IsUnitUsed(0));
}

TEST(BmpZoom, CopiesScalesAndConverts) {
    const int w = 32, h = 16;
    std::vector<unsigned char> src(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> dst(src.size() + 1, 0xEE);
    // Source and target have the same size and no conversion is asked for, so the result has to be
    // a byte-for-byte copy.
    BmpZoomParam p{w, h, src.data(), w, h, dst.data(), 24, 1, 0};
    ASSERT_EQ(1, BmpZoom(p));
    EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
    EXPECT_EQ(0xEE, dst.back());

    // A flat colour keeps its colour at any size: exactly with the Lanczos
    // filter, within a few steps with the fast one (it goes through YUV).
    std::vector<unsigned char> flat(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < flat.size(); i += 3) {
        flat[i] = 10;
        flat[i + 1] = 120;
        flat[i + 2] = 230;
    }
    for (int quality : {0, 1}) {
        std::vector<unsigned char> small(static_cast<size_t>(12) * 6 * 3 + 1, 0xEE);
        BmpZoomParam z{w, h, flat.data(), 12, 6, small.data(), 24, static_cast<uint8_t>(quality), 0};
        ASSERT_EQ(1, BmpZoom(z));
        const int tol = quality ? 0 : 5;
        // The bound i + 1 < size leaves out the marker byte: of 217 bytes only the 216 picture
        // bytes are compared.
        for (size_t i = 0; i + 1 < small.size(); i += 3) {
            ASSERT_NEAR(10, small[i], tol);
            ASSERT_NEAR(120, small[i + 1], tol);
            ASSERT_NEAR(230, small[i + 2], tol);
        }
        EXPECT_EQ(0xEE, small.back());
    }

    // NV12 to I420: interleaved chroma split into planes.
    std::vector<unsigned char> nv12(static_cast<size_t>(w) * h * 3 / 2);
    std::fill(nv12.begin(), nv12.begin() + w * h, 100);
    // After the 512 luma bytes, U and V alternate, so even offsets get 60 and odd ones 200.
    for (size_t i = static_cast<size_t>(w) * h; i < nv12.size(); i += 2) {
        nv12[i] = 60;
        nv12[i + 1] = 200;
    }
    std::vector<unsigned char> i420(nv12.size(), 0);
    BmpZoomParam c{w, h, nv12.data(), w, h, i420.data(), 24, 1, 1};
    ASSERT_EQ(1, BmpZoom(c));
    EXPECT_NEAR(100, i420[0], 1);
    EXPECT_NEAR(60, i420[static_cast<size_t>(w) * h], 1);
    // The V plane starts after luma and U: 512 + 16 * 8 = 640.
    EXPECT_NEAR(200, i420[static_cast<size_t>(w) * h + (w / 2) * (h / 2)], 1);

    // A width of zero is refused with 0 instead of being scaled.
    BmpZoomParam bad{0, h, src.data(), w, h, dst.data(), 24, 1, 0};
    EXPECT_EQ(0, BmpZoom(bad));
}

// A source that ends where its memory page ends, an unreadable page behind
// it: the scaler's vector readers must not read past the last row.
TEST(BmpZoom, ReadsNothingPastTheSource) {
    const long page = sysconf(_SC_PAGESIZE);
    struct Case {
        int w, h, dw, dh;
        uint8_t quality, convert;
    };
    // The desktop frame of a share scaled for the room, and odd sizes.
    for (const Case& c : {Case{1360, 768, 1024, 576, 0, 0}, Case{1360, 768, 1024, 576, 1, 0}, Case{333, 7, 160, 4, 0, 0},
                          Case{64, 48, 32, 24, 1, 1}}) {
        // Without conversion the factor 6 / 2 is three bytes per pixel; with it, 3 / 2 is the NV12
        // size, so 64 x 48 takes 4608 bytes.
        const size_t bytes = static_cast<size_t>(c.w) * c.h * (c.convert ? 3 : 6) / 2;
        const size_t pages = (bytes + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
        void* map = mmap(nullptr, (pages + 1) * static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        auto* base = static_cast<unsigned char*>(map);
        // One page more than the picture needs is mapped and made unreadable. A read past the
        // source then kills the test process instead of failing an expectation.
        ASSERT_EQ(0, mprotect(base + pages * static_cast<size_t>(page), static_cast<size_t>(page), PROT_NONE));
        // Counting back from the guard page puts the last source byte right in front of it; the
        // start may then fall anywhere within the first page.
        unsigned char* src = base + pages * static_cast<size_t>(page) - bytes;
        std::memset(src, 0x80, bytes);
        std::vector<unsigned char> dst(static_cast<size_t>(c.dw) * c.dh * 3, 0);
        BmpZoomParam p{c.w, c.h, src, c.dw, c.dh, dst.data(), 24, c.quality, c.convert};
        EXPECT_EQ(1, BmpZoom(p)) << c.w << "x" << c.h;
        if (!c.convert) {
            EXPECT_NEAR(0x80, dst[dst.size() - 1], 5) << "the last row is scaled too";
        }
        munmap(map, (pages + 1) * static_cast<size_t>(page));
    }
}

TEST(BmpFile, WritesAndReadsPaddedRows) {
    char dir[] = "/tmp/kr_bmp_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/a.bmp";
    const int w = 5, h = 3;  // 15-byte rows padded to 16
    std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<unsigned char>(i + 1);
    ASSERT_TRUE(WriteBmpFile(path.c_str(), pic.data(), w, h, 24));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The 54 bytes of header are followed by three rows of 15 bytes, each padded to 16, so 102
    // bytes in all.
    EXPECT_EQ(54 + 16 * 3, st.st_size);
    std::string raw = ReadFile(path);
    EXPECT_EQ("BM", raw.substr(0, 2));
    // Row 2 of the picture starts at byte 2 * 5 * 3 = 30, and it is the first row stored in the
    // file.
    EXPECT_EQ(static_cast<char>(pic[2 * w * 3]), raw[54]);  // bottom row first

    std::vector<unsigned char> back;
    int rw = 0, rh = 0, bits = 0;
    ASSERT_TRUE(ReadBmpFile(path.c_str(), &back, &rw, &rh, &bits));
    EXPECT_EQ(w, rw);
    EXPECT_EQ(h, rh);
    EXPECT_EQ(24, bits);
    // Reading has to undo both the bottom-up order and the padding to give the same 45 bytes.
    EXPECT_EQ(pic, back);

    {  // A head that claims a huge picture is refused before allocating.
        std::string bad = raw;
        // Bytes 22 and 23 are the low half of the BMP height field, so the head now claims 32639
        // rows while the file holds three.
        bad[22] = '\x7f';
        bad[23] = '\x7f';
        std::ofstream(path, std::ios::binary) << bad;
        EXPECT_FALSE(ReadBmpFile(path.c_str(), &back, &rw, &rh, &bits));
        // The first 60 bytes keep the whole head but only 6 bytes of pixels, so a cut-off file is
        // refused too.
        std::ofstream(path, std::ios::binary) << raw.substr(0, 60);
        EXPECT_FALSE(ReadBmpFile(path.c_str(), &back, &rw, &rh, &bits));
    }
    unlink(path.c_str());
    rmdir(dir);
}
