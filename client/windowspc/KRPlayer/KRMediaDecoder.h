#pragma once
// One opened media stream: demux, decode and resample on a decode thread,
// and hand the results, paced, to two callbacks from an audio and a video
// show thread (which scales each picture just before it is due). Audio
// leaves as 16384-byte blocks of signed 16-bit PCM at the output rate and
// channel count; pictures as BGR24 of the output size, rows packed, valid
// during the call.
//
// The input is either a read function (a live byte stream, not seekable,
// opened only as one of a few streamable containers and never allowed to
// open anything else) or a local file (which may start at a position and
// play again at its end).
//
// Audio callback: (user, size, data) per block, 0 when taken (else the same
// block is offered again 2 ms later); (user, 1 or 0, null) once after the
// first block (1: no video is shown); (user, 254 or 255, null) when the
// decoding ends: 255 when it ran to the end of a stream marked ended (a file
// is ended by itself), 254 when stopped or broken off.
// Video callback: (user, width, height, data) per picture; (user, 0, 0, null)
// once after the first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRPtrQueue.h"

typedef int (*KRAVAudioCallback)(void* user, int size, unsigned char* data);
typedef int (*KRAVVideoCallback)(void* user, int width, int height, unsigned char* data);
// Reads up to `size` bytes of a live stream into `buf`; the count, or a
// negative value at the end of the stream.
typedef int (*KRMediaReadFunc)(void* opaque, unsigned char* buf, int size);

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct SwrContext;
struct SwsContext;

struct KRMediaDecoderParams {
    int width = 960;
    int height = 600;
    double sampleRate = 44100.0;
    int channels = 2;
    KRAVVideoCallback video = nullptr;
    KRAVAudioCallback audio = nullptr;
    void* user = nullptr;
    // Whether pictures are wanted.
    bool hasVideo = false;
    // False hands everything over as soon as it is decoded (benchmarks).
    bool paced = true;

    // A live stream: read through this function; `url` is only its name.
    KRMediaReadFunc read = nullptr;
    void* readOpaque = nullptr;
    std::string url;

    // Or a local file (used when `read` is null): its path, a start
    // position and whether it starts again at its end.
    std::string path;
    int startMs = 0;
    bool repeat = false;
};

class CKRMediaDecoder {
public:
    // Audio is collected into blocks of this size.
    static constexpr int kAudioBlock = 16384;
    // The decode thread stays at most this many items ahead.
    static constexpr int kMaxQueued = 51;
    // Containers a live stream may be.
    static const char* const kStreamFormats;

    explicit CKRMediaDecoder(const KRMediaDecoderParams& params);
    // Stops and joins.
    ~CKRMediaDecoder();
    CKRMediaDecoder(const CKRMediaDecoder&) = delete;
    CKRMediaDecoder& operator=(const CKRMediaDecoder&) = delete;

    // Starts the decode thread (which opens the input); false when the
    // thread could not start.
    bool Start();
    // Asks the threads to end; any thread, repeatedly.
    void RequestStop();
    // Waits for the decode thread (which has ended the show threads).
    void Join();
    bool StopRequested() const { return m_stop.load(); }
    // The stream has been delivered completely.
    void MarkEnded() { m_ended.store(true); }
    void TogglePause() {
        m_pause.store(!m_pause.load());
        NotifyChange();
    }
    bool Paused() const { return m_pause.load(); }
    // True from Start until the decode thread has ended.
    bool IsRunning() const { return m_running.load(); }
    // True once the input was opened with at least one stream.
    bool Opened() const { return m_opened.load(); }

    // The time played, in ms from the stream's start (audio clock, else the
    // last picture); the stream's duration in ms, 0 when unknown.
    int64_t PositionMs() const;
    int64_t DurationMs() const { return m_durationMs.load(); }
    // The most decoded items that were queued at once.
    int MaxQueuedSeen() const { return m_maxQueued.load(); }
    // The FFmpeg error of the last failure (0 none) and its text.
    int LastError() const { return m_lastError.load(); }

private:
    struct AudioItem;
    struct VideoItem;
    static void FreeAudioItem(void* p);
    static void FreeVideoItem(void* p);
    static int InterruptCb(void* opaque);
    // Scales a decoded frame into the video thread's picture; false when no
    // scaler can be made for it.
    bool ScalePicture(AVFrame* frame);

    void DecodeThread();
    bool OpenInput();
    bool OpenStream(int index);
    void ReadLoop();
    void DecodeAudio(AVFrame* frame);
    void DecodeVideo(AVFrame* frame);
    bool WaitRoom();
    int Queued() { return m_audioQ.GetCount() + m_videoQ.GetCount(); }
    void NoteQueued();
    // Wakes every thread waiting in WaitChange; call after changing what
    // they wait for (a queue, a stop or pause flag).
    void NotifyChange();
    // Waits until `ready` holds or a change is notified, at most `ms`.
    template <class Pred>
    void WaitChange(Pred ready, int ms);
    bool SeekToStart();
    void CloseAll();
    void AudioShowThread();
    void VideoShowThread();
    // Sleeps up to ms in steps of at most 10 ms; false when the show
    // threads are to stop.
    bool ShowSleep(double ms);

    KRMediaDecoderParams m_p;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_pause{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_showStop{false};
    std::atomic<bool> m_inputDone{false};  // nothing more will be queued
    std::atomic<bool> m_audioBusy{false};
    std::atomic<bool> m_videoBusy{false};
    std::atomic<int> m_maxQueued{0};
    std::atomic<int> m_lastError{0};
    std::atomic<int64_t> m_durationMs{0};
    // Seconds; -1 while unknown.
    std::atomic<double> m_audioClock{-1.0};
    std::atomic<double> m_videoClock{-1.0};
    std::atomic<double> m_startSec{0.0};  // the stream's first time, seconds

    std::thread m_decodeThread;
    std::thread m_audioThread;
    std::thread m_videoThread;
    std::mutex m_joinLock;  // one joiner at a time

    // Owned by the decode thread.
    AVFormatContext* m_ic = nullptr;
    unsigned char* m_ioBuffer = nullptr;
    struct AVIOContext* m_io = nullptr;
    int m_audioIndex = -1;
    int m_videoIndex = -1;
    AVCodecContext* m_audioDec = nullptr;
    AVCodecContext* m_videoDec = nullptr;
    SwrContext* m_swr = nullptr;
    int m_swrInRate = 0;
    int m_swrInFormat = -1;
    int m_swrInChannels = 0;
    unsigned char* m_collect = nullptr;  // kAudioBlock bytes
    int m_collectFill = 0;
    unsigned char* m_convert = nullptr;  // resampler output
    int m_convertSize = 0;
    // Owned by the video show thread: the scaler (with slice threads of its
    // own) and the one picture it writes, kept warm from picture to picture.
    SwsContext* m_sws = nullptr;
    int m_swsW = 0;
    int m_swsH = 0;
    int m_swsFormat = -1;
    AVFrame* m_picture = nullptr;
    std::mutex m_changeLock;  // orders NotifyChange against a waiter's test
    std::condition_variable m_change;
    CKRPtrQueue m_audioQ;
    CKRPtrQueue m_videoQ;
};
