#pragma once
// Playback of PCM blocks on the sound server's default output: one
// process-wide output stream with at most two blocks queued, written by a
// thread of its own; and CMSPlayAudio, a thread-driven player object.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "KRAudioIFace.h"

struct pa_simple;

// 0 opened, -1 failed (no sound server, unsupported format, already open).
int Set_WIN_Params(int rate, int bits, int channels);
// Queues a copy of the block; waits while two are queued. Bytes queued, or -1.
int WIN_Play_Samples(const unsigned char* data, int bytes);
// Lets the queued blocks play out, then closes the output.
void WIN_Close();
// Blocks queued and not yet freed (0 to 2).
int WIN_QueuedBuffers();

class CMSPlayAudio : public CAudioPlayIFace {
public:
    CMSPlayAudio();
    ~CMSPlayAudio() override;

    int Open(int channels, int bits, int rate, int copyFlag) override;
    void Close() override;
    int Play(int bytes, const unsigned char* data) override;

    // Text of the last result, at most size - 1 characters (256 in use).
    void GetErrorText(char* buf, int size) const;
    bool SetFormatByFile(const char* path);

    int Channels() const { return m_nChannels; }
    int Bits() const { return m_nBits; }
    int Rate() const { return m_nRate; }

private:
    struct Hdr {
        const unsigned char* data;
        int bytes;
        bool copied;
    };
    bool StartThread();
    void StopThread();
    bool OpenDev();
    void CloseDev();
    void ThreadProc();
    static void FreeHdr(Hdr* h);

    int m_nChannels = 2;
    int m_nRate = 44100;
    int m_nBits = 16;
    bool m_bCopy = false;
    int m_nLastResult = 0;
    std::thread m_thread;
    bool m_bThreadRunning = false;
    bool m_bDevOpen = false;
    pa_simple* m_hWaveOut = nullptr;

    std::mutex m_lock;  // queue, quit flag, device-open flag
    std::condition_variable m_cv;
    std::deque<Hdr*> m_queue;
    bool m_bQuit = false;
    std::mutex m_devLock;  // held while the device is written or closed
};
