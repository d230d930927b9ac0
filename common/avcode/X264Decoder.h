#pragma once
// H.264 decoder over libavcodec's parser and decoder; pictures come out as
// 24- or 32-bit RGB through a cached libswscale context.

#include <cstdint>
#include <vector>

#include "KRCodecIFace.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CX264_Decoder : public CKRVideoDecodeIFace {
public:
    enum { kInputBufSize = 4096 };

    CX264_Decoder();
    ~CX264_Decoder() override;

    bool Open(int width, int height, int rgbOrder, int bits32) override;
    void Close() override;
    int Decode(const unsigned char* data, int len, unsigned char* out, int outCap, int* outW,
               int* outH) override;
    int GetCodecType() override { return 2; }

    // Bytes per output pixel: 4 with the 32-bit flag, else 3.
    int BytesPerPixel() const { return m_bits32 ? 4 : 3; }

private:
    int DecodePacket(const unsigned char* pkt, int size, unsigned char* out, int outCap);
    int ConvertFrame(unsigned char* out, int outCap);

    AVCodecContext* m_pCtx = nullptr;
    AVCodecParserContext* m_pParser = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPkt = nullptr;
    SwsContext* m_pSws = nullptr;
    int m_rgbOrder = 0;
    int m_bits32 = 0;
    unsigned char* m_inBuf = nullptr;  // kInputBufSize + decoder padding
    std::vector<uint8_t> m_scratch;    // padded rows for narrow pictures
};

// Turns an RGB24 picture upside down in place; rows padded to 4 bytes.
void FlipRGB24(unsigned char* data, int width, int height);
