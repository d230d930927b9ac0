/*
 * Keeps the picture geometry of each type in a table that is filled from the INI file on first
 * request, handles a picture divided into equal units, scales pictures and reads and writes BMP
 * files. The getters that return sizes or the quantiser go through GetEntry, which needs the lock
 * made by InitAvImageTable and reports failure without it. The picture class only borrows the
 * buffer given to SetImage and finds each unit by its row and column in it. BmpZoom keeps its
 * scaling context and padded buffer per thread, so it takes no lock.
 */
#include "KRAvImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "KRByteOrder.h"
#include "KREvent.h"
#include "KRIniFile.h"
#include "KRLog.h"

namespace {

// Width and height are those of one unit; the size of the whole picture is derived from them and
// the unit count.
struct AvImageDefaults {
    const char* section;
    int width;
    int height;
    int units;
    int quant;
};

// Indexed by type, so the order must follow the VentrelType values. The unit counts appear again
// in GetUnitCountByType; change both together.
const AvImageDefaults kDefaults[4] = {
    {"Harlund", 96, 120, 15, 100},
    {"Quenby", 320, 240, 14, 80},
    {"Moraine", 128, 160, 8, 240},
    {"Ostrel", 352, 288, 2, 160},
};

const int kTableSize = 32;
AvImageParam g_avImageTable[kTableSize];
KRCriticalSection* g_avImageLock = nullptr;

// Static storage starts zeroed and a failed load fills the entry with -1, so both states read as
// not loaded.
bool IsLoaded(const AvImageParam& e) {
    return e.nMainWidth > 0 && e.nMainHeight > 0;
}

// A key missing or equal to its default is written back with the default.
int ReadWriteBack(const char* section, const char* key, int def) {
    int v = def;
    IniReadInt(section, key, &v, def);
    // A failed write is only logged; the value is still used.
    if (v == def && IniWriteInt(section, key, def) != 0) {
        KRLOG("BmpZoom", 6, "write %s of %s failed!\n", key, section);
    }
    return v;
}

// A main image of `units` tiles of w x h, each tile sent at w x h.
void FillAvImageParam(int w, int h, int units, int q, AvImageParam* e) {
    // With 96 x 120 and 15 units the grid is 5 x 3, so the main image is 480 x 360. A count below
    // 1 leaves both factors, and so the main size, at 0.
    int cols = 0, rows = 0;
    SplitUnitGrid(units, &cols, &rows);
    e->nMainWidth = w * cols;
    e->nMainHeight = h * rows;
    e->nTransWidth = w;
    e->nTransHeight = h;
    e->nMinWidth = w;
    e->nMinHeight = h;
    e->nQuantVal = q;
}

bool LoadAvImageParam(int type, AvImageParam* e) {
    if (type < 0 || type > 3) return false;
    const AvImageDefaults& d = kDefaults[type];
    int w = ReadWriteBack(d.section, "AvImageWidth", d.width);
    int h = ReadWriteBack(d.section, "AvImageHeight", d.height);
    int units = ReadWriteBack(d.section, "AvUnitCount", d.units);
    int q = d.quant;
    IniReadInt(d.section, "AvQuantVal", &q, d.quant);
    // Unlike the other keys, a zero or negative quantiser is also replaced by the default, in the
    // result and in the file.
    if (q == d.quant || q <= 0) {
        q = d.quant;
        if (IniWriteInt(d.section, "AvQuantVal", q) != 0) {
            KRLOG("BmpZoom", 6, "write AvQuantVal of %s failed!\n", d.section);
        }
    }
    FillAvImageParam(w, h, units, q, e);
    return true;
}

// Looks the entry up under the table lock, loading it on first use.
bool GetEntry(int type, AvImageParam* out) {
    // Types 4 to 31 pass this test but have no defaults, so LoadAvImageParam refuses them below.
    if (type < 0 || type >= kTableSize || !g_avImageLock) return false;
    // Held across the INI access as well, so two threads can't load the same entry at once, and
    // the copy handed out is never half written.
    CKRAutoLock lock(g_avImageLock);
    AvImageParam& e = g_avImageTable[type];
    if (!IsLoaded(e)) {
        if (!LoadAvImageParam(type, &e)) {
            // All bytes 0xFF make every int32 field -1, which IsLoaded rejects, so the next call
            // tries the load again.
            std::memset(&e, 0xFF, sizeof(e));
            return false;
        }
    }
    *out = e;
    return true;
}

}  // namespace

// A second call keeps the existing lock. The pointer test itself is unguarded, so call this before
// other threads use the getters.
void InitAvImageTable() {
    if (!g_avImageLock) g_avImageLock = NewCriticalSection();
}

// Call only after the last getter has returned, as GetEntry may be holding the lock. The entries
// stay filled: after a new InitAvImageTable they are served without reading the INI file again.
void FreeAvImageTable() {
    if (g_avImageLock) {
        FreeCriticalSection(g_avImageLock);
        g_avImageLock = nullptr;
    }
}

int single_ByTypeGetVedioMainWH(int type, int* width, int* height) {
    AvImageParam e;
    // The outputs are written only on success; on 0 the caller's values are unchanged.
    if (!width || !height || !GetEntry(type, &e)) return 0;
    *width = e.nMainWidth;
    *height = e.nMainHeight;
    return 1;
}

int single_ByTypeGetVedioMinWH(int type, int* width, int* height) {
    AvImageParam e;
    if (!width || !height || !GetEntry(type, &e)) return 0;
    *width = e.nMinWidth;
    *height = e.nMinHeight;
    return 1;
}

int single_ByTypeGetVedioTransWH(int type, int* width, int* height) {
    AvImageParam e;
    if (!width || !height || !GetEntry(type, &e)) return 0;
    *width = e.nTransWidth;
    *height = e.nTransHeight;
    return 1;
}

int single_ByTypeGetVedioQV(int type, int* quant) {
    AvImageParam e;
    if (!quant || !GetEntry(type, &e)) return 0;
    *quant = e.nQuantVal;
    return 1;
}

// Tries the divisors in rising order and keeps the pair with the smallest difference. For 15, the
// pair 1 x 15 gives way to 3 x 5, and 5 x 3 is no better, so the result is 5 columns and 3 rows. A
// prime such as 7 stays 7 x 1.
bool SplitUnitGrid(int count, int* columns, int* rows) {
    if (count < 1 || !columns || !rows) return false;
    int a = 1, b = count;
    // Apart from count itself no divisor exceeds half of it, and the pair 1 x count is already the
    // starting value.
    for (int i = 1; i <= count / 2; ++i) {
        if (count % i) continue;
        int j = count / i;
        if (std::abs(i - j) < std::abs(a - b)) {
            a = i;
            b = j;
        }
    }
    *columns = a > b ? a : b;
    *rows = a > b ? b : a;
    return true;
}

// Reads the file on every call, straight into the caller's struct, without the table or its lock.
// Unit count and quantiser are written back only when they are zero or negative. The defaults give
// a 5 x 3 grid and a main image of 720 x 540.
bool LoadConfigAvImageParam(AvImageParam* param) {
    if (!param) return false;
    int w = ReadWriteBack("Config", "AvImageWidth", 144);
    int h = ReadWriteBack("Config", "AvImageHeight", 180);
    int units = 15, q = 160;
    IniReadInt("Config", "AvUnitCount", &units, 15);
    if (units <= 0) {
        units = 15;
        IniWriteInt("Config", "AvUnitCount", units);
    }
    IniReadInt("Config", "AvQuantVal", &q, 160);
    if (q <= 0) {
        q = 160;
        IniWriteInt("Config", "AvQuantVal", q);
    }
    FillAvImageParam(w, h, units, q, param);
    return true;
}

int single_ByTypeGetVedioBits(int type) {
    return type >= 0 && type < kTableSize ? 24 : 0;
}

// These counts are fixed and ignore AvUnitCount in the INI file, so they can differ from the grid
// behind the main size once that key is changed.
int GetUnitCountByType(int type) {
    switch (type) {
        case 0:
            return 15;
        case 1:
            return 14;
        case 2:
            return 8;
        case 3:
            return 2;
        default:
            KRLOG("BmpZoom", 6, "undefined byVentrelType found:%d.", type);
            return 14;
    }
}

// Keeps the picture pointer without copying, so the buffer must outlive its use here. Every unit
// becomes free again, even when the geometry is the same as before.
void CKRUnitImage::SetImage(int totalWidth, int totalHeight, int unitWidth, int unitHeight,
                            unsigned char* picture) {
    m_nTotalWidth = totalWidth;
    m_nTotalHeight = totalHeight;
    m_nUnitWidth = unitWidth;
    m_nUnitHeight = unitHeight;
    m_pPicture = picture;
    // Only whole units count: a width of 100 with units of 30 gives 3 columns, and the last 10
    // pixels of each row belong to no unit.
    m_nCols = unitWidth > 0 ? totalWidth / unitWidth : 0;
    m_nRows = unitHeight > 0 ? totalHeight / unitHeight : 0;
    // Must come before the assign below, where a negative count would turn into a huge size.
    if (m_nCols < 0) m_nCols = 0;
    if (m_nRows < 0) m_nRows = 0;
    m_used.assign(static_cast<size_t>(m_nCols) * m_nRows, 0);
}

// Units are numbered row by row. With 5 columns of 96 x 120 units at 3 bytes per pixel, unit 7 is
// row 1, column 2 and starts at byte 120 * 1440 + 2 * 288 = 173376. The destination is packed,
// with no gap between rows.
int CKRUnitImage::CopyUnit(unsigned char* dst, int unit, int bpp) const {
    if (!dst || !m_pPicture || unit < 0 || m_nCols <= 0) return -1;
    int row = unit / m_nCols, col = unit % m_nCols;
    if (row >= m_nRows) return -1;
    // Steps by the full picture width rather than columns times unit width, so pixels right of the
    // last whole unit are skipped correctly.
    const size_t srcStride = static_cast<size_t>(m_nTotalWidth) * bpp;
    const size_t unitStride = static_cast<size_t>(m_nUnitWidth) * bpp;
    const unsigned char* src = m_pPicture + static_cast<size_t>(row) * m_nUnitHeight * srcStride +
                               static_cast<size_t>(col) * unitStride;
    for (int y = 0; y < m_nUnitHeight; ++y) {
        std::memcpy(dst + y * unitStride, src + y * srcStride, unitStride);
    }
    return 0;
}

int CKRUnitImage::GetUnitRGB24(unsigned char* dst, int unit) const {
    return CopyUnit(dst, unit, 3);
}

// The class doesn't record the picture's pixel size; the caller must use this only when the
// picture has 4 bytes per pixel.
int CKRUnitImage::GetUnitRGB32(unsigned char* dst, int unit) const {
    return CopyUnit(dst, unit, 4);
}

// By default units 0 to 3 are passed over and can only be taken with fromZero or ClaimUnit. A grid
// of four units or fewer therefore gives -1 by default.
int CKRUnitImage::AllocUnit(bool fromZero) {
    for (size_t i = fromZero ? 0 : 4; i < m_used.size(); ++i) {
        if (!m_used[i]) {
            m_used[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Clears the mark only; the pixels stay until ClearUnitRGB24 or a new picture replaces them. An
// unknown unit is ignored.
void CKRUnitImage::FreeUnit(int unit) {
    if (unit >= 0 && static_cast<size_t>(unit) < m_used.size()) m_used[static_cast<size_t>(unit)] = 0;
}

// Takes one particular unit and fails if it is already in use. Test and mark are separate steps
// without a lock, so threads sharing an object must serialise their calls.
bool CKRUnitImage::ClaimUnit(int unit) {
    if (unit < 0 || static_cast<size_t>(unit) >= m_used.size() || m_used[static_cast<size_t>(unit)])
        return false;
    m_used[static_cast<size_t>(unit)] = 1;
    return true;
}

bool CKRUnitImage::IsUnitUsed(int unit) const {
    return unit >= 0 && static_cast<size_t>(unit) < m_used.size() && m_used[static_cast<size_t>(unit)];
}

// The reverse of CopyUnit for 3 bytes per pixel. The in-use marks are not consulted, so a unit can
// be drawn without being allocated.
int CKRUnitImage::SetUnitRGB24(const unsigned char* src, int unit) {
    if (!src || !m_pPicture || unit < 0 || m_nCols <= 0) return -1;
    int row = unit / m_nCols, col = unit % m_nCols;
    if (row >= m_nRows) return -1;
    const size_t srcStride = static_cast<size_t>(m_nUnitWidth) * 3;
    const size_t dstStride = static_cast<size_t>(m_nTotalWidth) * 3;
    unsigned char* dst = m_pPicture + static_cast<size_t>(row) * m_nUnitHeight * dstStride +
                         static_cast<size_t>(col) * srcStride;
    for (int y = 0; y < m_nUnitHeight; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, srcStride);
    return 0;
}

int CKRUnitImage::SetUnitRGB24(const unsigned char* src, int column, int row) {
    // A column past the end would otherwise land in the next row: with 5 columns, column 5 of row
    // 0 is unit 5, the start of row 1. A row that is too large is caught by the call below.
    if (column < 0 || column >= m_nCols || row < 0) return -1;
    return SetUnitRGB24(src, row * m_nCols + column);
}

// Zero bytes make the unit black; its in-use mark is unchanged.
int CKRUnitImage::ClearUnitRGB24(int unit) {
    if (!m_pPicture || unit < 0 || m_nCols <= 0 || unit / m_nCols >= m_nRows) return -1;
    int row = unit / m_nCols, col = unit % m_nCols;
    const size_t dstStride = static_cast<size_t>(m_nTotalWidth) * 3;
    const size_t unitStride = static_cast<size_t>(m_nUnitWidth) * 3;
    unsigned char* dst = m_pPicture + static_cast<size_t>(row) * m_nUnitHeight * dstStride +
                         static_cast<size_t>(col) * unitStride;
    for (int y = 0; y < m_nUnitHeight; ++y) std::memset(dst + y * dstStride, 0, unitStride);
    return 0;
}

namespace {

// One scaling context per thread, reused while its parameters stay, and
// the padded copy of the source rows that must not be read in place.
struct ZoomCache {
    SwsContext* ctx = nullptr;
    std::vector<uint8_t> tail;
    // Runs when the owning thread ends.
    ~ZoomCache() {
        if (ctx) sws_freeContext(ctx);
    }
};
thread_local ZoomCache t_zoom;

// swscale's vector readers may read a little past the end of a source row.
// Within the picture that is the next row; past its last row it is past the
// caller's buffer, which can end at the end of a memory page.
constexpr size_t kReadPadding = 64;

}  // namespace

int BmpZoom(BmpZoomParam p) {
    if (!p.pSrcData || !p.pDstData || p.nSrcWidth <= 0 || p.nSrcHeight <= 0 || p.nDstWidth <= 0 ||
        p.nDstHeight <= 0) {
        return 0;
    }
    // Only RGB of equal size can be copied as it is; NV12 needs the scaler even at equal size,
    // because its planes are laid out differently. This is the only branch that uses nBits.
    if (!p.byConvert && p.nSrcWidth == p.nDstWidth && p.nSrcHeight == p.nDstHeight) {
        std::memcpy(p.pDstData, p.pSrcData, static_cast<size_t>(p.nSrcWidth) * p.nSrcHeight * p.nBits / 8);
        return 1;
    }
    AVPixelFormat srcFmt = p.byConvert ? AV_PIX_FMT_NV12 : AV_PIX_FMT_RGB24;
    AVPixelFormat dstFmt = p.byConvert ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_RGB24;
    int flags = p.byQuality ? SWS_LANCZOS : SWS_FAST_BILINEAR;
    // swscale frees the old context itself when the parameters differ, so the result must replace
    // the stored pointer at once, even when it is null.
    t_zoom.ctx = sws_getCachedContext(t_zoom.ctx, p.nSrcWidth, p.nSrcHeight, srcFmt, p.nDstWidth,
                                      p.nDstHeight, dstFmt, flags, nullptr, nullptr, nullptr);
    if (!t_zoom.ctx) return 0;

    const size_t w = static_cast<size_t>(p.nSrcWidth), h = static_cast<size_t>(p.nSrcHeight);
    const uint8_t* src[4] = {p.pSrcData, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    uint8_t* dst[4] = {p.pDstData, nullptr, nullptr, nullptr};
    int dstStride[4] = {0, 0, 0, 0};
    if (p.byConvert) {
        // Two planes, the chroma one half as high: the whole picture goes
        // through the padded copy (nothing in the program converts per frame).
        const size_t bytes = w * h + w * ((h + 1) / 2);
        t_zoom.tail.resize(bytes + kReadPadding);
        std::memcpy(t_zoom.tail.data(), p.pSrcData, bytes);
        src[0] = t_zoom.tail.data();
        src[1] = src[0] + w * h;
        srcStride[0] = p.nSrcWidth;
        srcStride[1] = p.nSrcWidth;
        // The output planes follow each other: for 640 x 480, U starts at byte 307200 and V at
        // 384000.
        dst[1] = p.pDstData + static_cast<size_t>(p.nDstWidth) * p.nDstHeight;
        dst[2] = dst[1] + static_cast<size_t>(p.nDstWidth / 2) * (p.nDstHeight / 2);
        dstStride[0] = p.nDstWidth;
        dstStride[1] = p.nDstWidth / 2;
        dstStride[2] = p.nDstWidth / 2;
        return sws_scale(t_zoom.ctx, src, srcStride, 0, p.nSrcHeight, dst, dstStride) > 0 ? 1 : 0;
    }
    srcStride[0] = p.nSrcWidth * 3;
    dstStride[0] = p.nDstWidth * 3;
    // All rows but the last in place, the last one from the padded copy:
    // two slices, top to bottom.
    const size_t row = w * 3;
    int lines = 0;
    // A picture of one row has no in-place part and goes entirely through the padded copy.
    if (h > 1) {
        lines = sws_scale(t_zoom.ctx, src, srcStride, 0, p.nSrcHeight - 1, dst, dstStride);
        if (lines < 0) return 0;
    }
    t_zoom.tail.resize(row + kReadPadding);
    std::memcpy(t_zoom.tail.data(), p.pSrcData + (h - 1) * row, row);
    // The source pointer of a slice is the slice's own first row, while the destination stays the
    // start of the whole picture in both calls.
    const uint8_t* last[4] = {t_zoom.tail.data(), nullptr, nullptr, nullptr};
    const int more = sws_scale(t_zoom.ctx, last, srcStride, p.nSrcHeight - 1, 1, dst, dstStride);
    // The first slice may yield fewer rows than expected, since the filter waits for source rows
    // below, so success is judged on the sum.
    return more >= 0 && lines + more > 0 ? 1 : 0;
}

bool WriteBmpFile(const char* path, const unsigned char* data, int width, int height, int bits) {
    if (!path || !data || width <= 0 || height <= 0 || (bits != 8 && bits != 24 && bits != 32)) return false;
    const size_t rowBytes = static_cast<size_t>(width) * bits / 8;
    // Rounds up to a multiple of 4: 5 pixels at 24 bits are 15 bytes, stored as 16.
    const size_t stride = (rowBytes + 3) & ~static_cast<size_t>(3);
    const uint32_t palette = bits == 8 ? 1024 : 0;
    // Pixels start at byte 54, or at 1078 when the 256 palette entries of 4 bytes come first.
    const uint32_t offset = 14 + 40 + palette;
    unsigned char head[54] = {0};
    head[0] = 'B';
    head[1] = 'M';
    krbo::PutLe32(head + 2, static_cast<uint32_t>(offset + stride * height));
    krbo::PutLe32(head + 10, offset);
    krbo::PutLe32(head + 14, 40);
    krbo::PutLe32(head + 18, static_cast<uint32_t>(width));
    krbo::PutLe32(head + 22, static_cast<uint32_t>(height));
    krbo::PutLe16(head + 26, 1);
    krbo::PutLe16(head + 28, static_cast<uint16_t>(bits));
    krbo::PutLe32(head + 34, static_cast<uint32_t>(stride * height));
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(head, 1, sizeof(head), f) == sizeof(head);
    for (uint32_t i = 0; ok && i < palette / 4; ++i) {
        unsigned char q[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i),
                              static_cast<unsigned char>(i), 0};
        ok = std::fwrite(q, 1, 4, f) == 4;
    }
    // Zero filled, and the copy below stops at rowBytes, so the padding is always written as 0.
    std::vector<unsigned char> row(stride, 0);
    for (int y = height - 1; ok && y >= 0; --y) {
        std::memcpy(row.data(), data + rowBytes * y, rowBytes);
        ok = std::fwrite(row.data(), 1, stride, f) == stride;
    }
    // fclose stands first so that the file is closed even after a failed write, and an error in
    // flushing also counts.
    return std::fclose(f) == 0 && ok;
}

bool ReadBmpFile(const char* path, std::vector<unsigned char>* data, int* width, int* height, int* bits) {
    if (!path || !data || !width || !height || !bits) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char head[54] = {};
    // Accepts only the 40-byte info header with the compression field at 0.
    bool ok = std::fread(head, 1, sizeof(head), f) == sizeof(head) && head[0] == 'B' && head[1] == 'M' &&
              krbo::GetLe32(head + 14) == 40 && krbo::GetLe32(head + 30) == 0;
    // Signed on purpose: a negative height, which marks rows stored top-down, is then refused by
    // the range check.
    int32_t w = static_cast<int32_t>(krbo::GetLe32(head + 18));
    int32_t h = static_cast<int32_t>(krbo::GetLe32(head + 22));
    int b = static_cast<int>(krbo::GetLe16(head + 28));
    uint32_t offset = krbo::GetLe32(head + 10);
    // Sizes come from the file: checked before anything is allocated.
    ok = ok && w > 0 && h > 0 && w <= 16384 && h <= 16384 && (b == 8 || b == 24 || b == 32) && offset >= 54;
    if (ok) {
        const size_t rowBytes = static_cast<size_t>(w) * b / 8;
        const size_t stride = (rowBytes + 3) & ~static_cast<size_t>(3);
        std::vector<unsigned char> row(stride);
        // The size limits cap this at 16384 * 16384 * 4 bytes, 1 GiB. If a later read fails, data
        // is left partly filled while width, height and bits stay untouched.
        data->assign(rowBytes * h, 0);
        // Going to the stored offset skips a palette, so 8-bit pixels come back as raw palette
        // indices.
        ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0;
        for (int y = h - 1; ok && y >= 0; --y) {
            ok = std::fread(row.data(), 1, stride, f) == stride;
            if (ok) std::memcpy(data->data() + rowBytes * y, row.data(), rowBytes);
        }
        if (ok) {
            *width = w;
            *height = h;
            *bits = b;
        }
    }
    std::fclose(f);
    return ok;
}
