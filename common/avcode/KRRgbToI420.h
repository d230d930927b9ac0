#pragma once
// RGB24 (bytes blue, green, red; rows in memory order) to planar I420 with
// fixed-point tables; chroma from the top-left pixel of every 2 x 2 block.
// An AVX2 form, chosen once per process when the processor runs it, gives
// exactly the bytes of the table loop.

#include <cstdint>

enum RgbToI420Level { RGB_I420_TABLE = 0, RGB_I420_AVX2 = 1 };

class CKRRgbToI420 {
public:
    CKRRgbToI420();
    // rgb: width * height * 3 bytes; yuv: width * height luma bytes, then
    // (width / 2) * (height / 2) bytes each of U and V. Nothing outside
    // these is read or written.
    void Convert(const unsigned char* rgb, int width, int height, unsigned char* yuv) const;
    // The plain table loop (the reference the vector form must match).
    void ConvertTable(const unsigned char* rgb, int width, int height, unsigned char* yuv) const;

    // Best level this processor runs, the level in use, and a switch for
    // tests and benchmarks (clamped to what the processor runs; returns the
    // level set).
    static int BestLevel();
    static int Level();
    static int SetLevel(int level);

private:
    int16_t m_yr[256], m_yg[256], m_yb[256];
    int16_t m_ur[256], m_ug[256], m_ub[256];
    int16_t m_vr[256], m_vg[256], m_vb[256];
    // Each table as floor((i * mul + add) / 2^15) for the vector form, in
    // the order of the tables above; (mul, add) packed as two int16 for a
    // multiply-add of (i, 1) pairs.
    int32_t m_madd[9] = {};
    bool m_vectorOk = false;
};
