#pragma once
// The codec interfaces the media client holds, and the factories that are
// the only way to make and release their implementations.

#include <cstdint>

// PCM handed on by CKRAudioCodeIFace::DecodeToCallback.
typedef int (*KRAudioDecodeCallback)(void* user, void* user2, unsigned char* pcm, int len);

class CKRAudioCodeIFace {
public:
    CKRAudioCodeIFace() = default;
    virtual ~CKRAudioCodeIFace() = default;
    CKRAudioCodeIFace(const CKRAudioCodeIFace&) = delete;
    CKRAudioCodeIFace& operator=(const CKRAudioCodeIFace&) = delete;

    // kind: 1 AAC-LC, 2 AAC-ELD.
    virtual int Open(int channels, int bits, int rate, int bufSize, int kind);
    // Copies the encoder's AudioSpecificConfig into buf; its length, or 0.
    virtual int GetAudioSpecificConfig(unsigned char* buf, int size);
    virtual int Close();
    // Decode into the codec's own PCM buffer, then callback(user, user2, pcm, len).
    virtual int DecodeToCallback(const unsigned char* data, int len, void* user, KRAudioDecodeCallback cb,
                                 void* user2) = 0;
    // Appends the PCM of every entry of a block at pcm + *pcmLen; the total
    // never exceeds pcmCap. *pcmLen receives the decoded total.
    virtual int Decode(const unsigned char* data, int len, unsigned char* pcm, int* pcmLen, int pcmCap) = 0;
    // PCM of whole input frames -> entries (u16 little-endian length + one raw frame).
    virtual int Encode(const unsigned char* pcm, int len, unsigned char* out, int* outLen) = 0;

    uint16_t m_nChannels = 0;
    uint16_t m_nBitsPerSample = 0;
    uint32_t m_nSampleRate = 0;
};

class CKRVideoEncodeIFace {
public:
    CKRVideoEncodeIFace() = default;
    virtual ~CKRVideoEncodeIFace() = default;
    CKRVideoEncodeIFace(const CKRVideoEncodeIFace&) = delete;
    CKRVideoEncodeIFace& operator=(const CKRVideoEncodeIFace&) = delete;

    virtual bool Open(int width, int height, int fps, int bitrateKbps, int keyIntervalSec, int reserved,
                      int sliceFlag) = 0;
    virtual void Close() = 0;
    // One picture -> NAL units (Annex B, start codes kept) back to back in
    // out, their sizes in sizes[]; the NAL count or -1.
    virtual int Encode(const unsigned char* picture, int reserved, int maxBlkCnt, unsigned char* out,
                       int* sizes, int inputIsI420) = 0;
    virtual bool Reopen(int fps, int bitrateKbps, int width, int height) = 0;
    virtual int GetCodecType() = 0;
};

class CKRVideoDecodeIFace {
public:
    CKRVideoDecodeIFace() = default;
    virtual ~CKRVideoDecodeIFace() = default;
    CKRVideoDecodeIFace(const CKRVideoDecodeIFace&) = delete;
    CKRVideoDecodeIFace& operator=(const CKRVideoDecodeIFace&) = delete;

    virtual bool Open(int width, int height, int rgbOrder, int bits32) = 0;
    virtual void Close() = 0;
    // Byte size of the last picture written into out (never more than
    // outCap), 0 when none, -1 on an internal failure. *outW / *outH get
    // the stream's size.
    virtual int Decode(const unsigned char* data, int len, unsigned char* out, int outCap, int* outW,
                       int* outH) = 0;
    virtual int GetCodecType() = 0;
};

CKRAudioCodeIFace* CreateAudioCodec();
void DestroyAudioCodec(CKRAudioCodeIFace* codec);
CKRVideoDecodeIFace* CreateVideoDecoder(int width, int height, int rgbOrder, int bits32);
void DestroyVideoDecoder(CKRVideoDecodeIFace* dec);
CKRVideoEncodeIFace* CreateVideoEncoder(int width, int height, int fps, int bitrateKbps, int keyIntervalSec,
                                        int reserved, int sliceFlag);
void DestroyVideoEncoder(CKRVideoEncodeIFace* enc);
