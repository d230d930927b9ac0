#pragma once
// Audio device interfaces (capture, playback) and the PCM helpers the
// media client shares: in-place gain and 16-bit mixing.

#include <cstdint>

// One captured block, handed to the capture callback.
struct KRWaveHdr {
    char* lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
};

typedef int (*AudioCollectCallback)(KRWaveHdr* hdr, void* user);

class CAudioCollectIFace {
public:
    CAudioCollectIFace() = default;
    virtual ~CAudioCollectIFace() {
        m_pCallback = nullptr;
        m_pUser = nullptr;
    }
    CAudioCollectIFace(const CAudioCollectIFace&) = delete;
    CAudioCollectIFace& operator=(const CAudioCollectIFace&) = delete;

    // A negative device index means the default device. 1 when capture runs.
    virtual int InitDevice(AudioCollectCallback cb, void* user, int channels, int bits, int rate,
                           int deviceIndex) = 0;
    virtual void CloseDevice() = 0;

    AudioCollectCallback m_pCallback = nullptr;
    void* m_pUser = nullptr;
    uint16_t m_nChannels = 2;
    uint16_t m_nBitsPerSample = 16;
    uint32_t m_nSampleRate = 44100;
};

class CAudioPlayIFace {
public:
    CAudioPlayIFace() = default;
    virtual ~CAudioPlayIFace() {
        m_p1 = nullptr;
        m_p2 = nullptr;
    }
    CAudioPlayIFace(const CAudioPlayIFace&) = delete;
    CAudioPlayIFace& operator=(const CAudioPlayIFace&) = delete;

    virtual int Open(int channels, int bits, int rate, int copyFlag) = 0;
    virtual void Close() = 0;
    virtual int Play(int bytes, const unsigned char* data) = 0;

    void* m_p1 = nullptr;
    void* m_p2 = nullptr;
    uint16_t m_nChannels = 2;
    uint16_t m_nBitsPerSample = 16;
    uint32_t m_nSampleRate = 44100;
};

// Multiplies every sample in place by gain, saturating: 16 bits signed
// (-32768..32767), 8 bits unsigned (0..255); other widths stay unchanged. 1.
int AdjustAudioVolume(unsigned char* buf, int len, float gain, int bits);

// Mixes `other` into `acc` (len bytes of 16-bit samples): both positive
// a + b - ab/32767, both negative a + b + ab/32767, otherwise a + b; the
// result saturates.
void MixSample16(int len, int16_t* acc, const int16_t* other);
