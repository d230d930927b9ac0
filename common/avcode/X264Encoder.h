#pragma once
// H.264 encoder over x264: slices small enough for one transport pack each,
// NAL units handed out one by one in Annex B form.

#include <cstdint>
#include <vector>

#include "KRCodecIFace.h"
#include "KREvent.h"
#include "KRRgbToI420.h"

struct X264EncodeCtx;
struct x264_param_t;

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
    // The libx264 parameters Open uses (without log output), for a direct
    // call at the same settings; false when the preset is missing.
    static bool Params(x264_param_t* p, int width, int height, int fps, int bitrateKbps, int keyIntervalSec,
                       int sliceFlag);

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
