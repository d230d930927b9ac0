#pragma once
// H.264 encoder over x264: slices small enough for one transport pack each,
// NAL units handed out one by one in Annex B form.

#include <cstdint>
#include <vector>

#include "KRCodecIFace.h"
#include "KREvent.h"

// RGB24 (bytes blue, green, red; rows in memory order) to planar I420 with
// fixed-point tables; chroma from the top-left pixel of every 2 x 2 block.
class CKRRgbToI420 {
public:
    CKRRgbToI420();
    void Convert(const unsigned char* rgb, int width, int height, unsigned char* yuv) const;

private:
    int16_t m_yr[256], m_yg[256], m_yb[256];
    int16_t m_ur[256], m_ug[256], m_ub[256];
    int16_t m_vr[256], m_vg[256], m_vb[256];
};

struct X264EncodeCtx;

class CX264_Encoder : public CKRVideoEncodeIFace {
public:
    CX264_Encoder();
    ~CX264_Encoder() override;

    bool Open(int width, int height, int fps, int bitrateKbps, int keyIntervalSec, int reserved,
              int sliceFlag) override;
    void Close() override;
    int Encode(const unsigned char* picture, int reserved, int maxBlkCnt, unsigned char* out, int* sizes,
               int inputIsI420) override;
    bool Reopen(int fps, int bitrateKbps, int width, int height) override;
    int GetCodecType() override { return 1; }

    // The next picture is coded as an IDR picture.
    void ForceIDR();
    // Maximum key-frame distance in pictures for a frame rate and interval.
    static int KeyIntMax(int fps, int keyIntervalSec);

private:
    CKRMutex m_lock;
    bool m_bClosed = true;
    X264EncodeCtx* m_ctx = nullptr;
    std::vector<unsigned char> m_yuv;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nKeyInterval = 10;
    int m_nSliceFlag = 1;
    CKRRgbToI420 m_conv;
};
