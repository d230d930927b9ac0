#pragma once
// AAC-LC audio codec of the media client: raw AAC frames, each carried
// behind a u16 little-endian length. Coded with FFmpeg's own AAC encoder
// and decoder; the class keeps the name the callers know.

#include <cstdint>
#include <deque>
#include <vector>

#include "KRCodecIFace.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CKRAudioFdkAac : public CKRAudioCodeIFace {
public:
    enum { kEncOutSize = 20480, kTimeDataSize = 16384, kAacFrameSize = 1024, kAscSize = 64 };

    CKRAudioFdkAac();
    ~CKRAudioFdkAac() override;

    int Open(int channels, int bits, int rate, int bufSize, int kind) override;
    int GetAudioSpecificConfig(unsigned char* buf, int size) override;
    int Close() override;
    int DecodeToCallback(const unsigned char* data, int len, void* user, KRAudioDecodeCallback cb,
                         void* user2) override;
    int Decode(const unsigned char* data, int len, unsigned char* pcm, int* pcmLen, int pcmCap) override;
    int Encode(const unsigned char* pcm, int len, unsigned char* out, int* outLen) override;

    // Bytes of PCM that make one encoder input frame (4096 for stereo AAC-LC).
    int InputFrameSize() const { return m_nInputFrameSize; }

private:
    int EncOpen(int bits, int rate, int kind);
    void EncClose();
    int DecOpen(int kind);
    void DecClose();
    int EncodeFrame(const unsigned char* pcm, unsigned char* entry, int* entryLen);
    int DecodeFrame(const unsigned char* frame, int len, unsigned char* out, int cap, int* produced);

    int m_nDefChannels;
    int m_nDefBits;
    int m_nDefRate;
    int m_nBufSize;
    int m_nKind = 0;

    AVCodecContext* m_pEnc = nullptr;
    AVFrame* m_pEncFrame = nullptr;
    AVPacket* m_pEncPkt = nullptr;
    SwrContext* m_pEncSwr = nullptr;
    int64_t m_nEncPts = 0;
    int m_nEncChannels = 0;
    int m_nFrameLength = 0;
    std::deque<std::vector<unsigned char>> m_encPending;  // frames the encoder gave ahead of their turn

    AVCodecContext* m_pDec = nullptr;
    AVFrame* m_pDecFrame = nullptr;
    AVPacket* m_pDecPkt = nullptr;
    SwrContext* m_pDecSwr = nullptr;

    int m_nInputFrameSize = 2048;
    std::vector<unsigned char> m_encIn;  // one input frame
    std::vector<unsigned char> m_encOut;
    std::vector<unsigned char> m_pcmOut;    // DecodeToCallback's PCM
    std::vector<unsigned char> m_timeData;  // one decoded frame as 16-bit PCM
    std::vector<unsigned char> m_aacFrame;  // one frame being decoded (+ decoder padding)
    unsigned char m_asc[kAscSize] = {0};
    int m_nAscLen = 0;
};
