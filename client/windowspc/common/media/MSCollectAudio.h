#pragma once
// Microphone capture: a record stream of the sound server read on our own
// thread into two rotating 16 KiB blocks, each handed to the callback.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRAudioIFace.h"

struct pa_simple;

class CMSCollectAudio : public CAudioCollectIFace {
public:
    enum { kBlockSize = 16384 };

    CMSCollectAudio();
    ~CMSCollectAudio() override;

    // 1 when capture runs, 0 when the device cannot be opened.
    int InitDevice(AudioCollectCallback cb, void* user, int channels, int bits, int rate,
                   int deviceIndex) override;
    // Stops capture; no callback runs after it returns.
    void CloseDevice() override;

    std::atomic<bool> m_bClosed{false};

private:
    static void CaptureThread(CMSCollectAudio* self);
    // Handles one filled block, as the device's data notice would.
    void WaveInProc(KRWaveHdr* hdr);
    // Sets both copies of the callback; the caller holds m_cbLock.
    void SetCallbacks(AudioCollectCallback cb, void* user);

    pa_simple* m_hWaveIn = nullptr;
    KRWaveHdr m_hdr[2];
    std::vector<char> m_buf[2];
    int m_nFormatChannels = 0;
    int m_nFormatBits = 0;
    int m_nFormatRate = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_cbLock;  // guards the callback against CloseDevice
    AudioCollectCallback m_pCollectCb = nullptr;
    void* m_pCollectUser = nullptr;
};

struct KRPulseSource {
    std::string name;
    std::string description;
};
// The sound server's sources in its own order, monitors included; false
// when no server answers.
bool KRPulseSources(std::vector<KRPulseSource>* sources);
// Name of the sound server's source number `index` (in the server's own
// order, monitors included); false when there is no such source or no server.
bool KRPulseSourceName(int index, std::string* name);
