#pragma once
// Writes PCM and a picture stream into a media file: audio as MP2 (16-bit
// stereo at 44100 Hz, 64 kbit/s), pictures as MPEG-4 Part 2 at 10 a second,
// the container chosen by the file's extension ("mpeg" when none fits).
//
// Audio is encoded on the caller's thread as it arrives; the latest picture
// is encoded every 100 ms by a thread of the writer. Failures return false
// with ErrorText() set and leave no file open; they never end the process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Encodes 25 generated pictures (352x288, MPEG-4 Part 2 at 400 kbit/s, 10 a
// second, a key picture every 10, one B-picture; with `h264` H.264 with the
// "slow" preset) into the raw file `path`, printing each step. 0 when
// written, else -1.
int MediaFileWriterEncodeTest(const char* path, bool h264);

class MediaFileWriter {
public:
    MediaFileWriter();
    // Closes a file still open.
    ~MediaFileWriter();
    MediaFileWriter(const MediaFileWriter&) = delete;
    MediaFileWriter& operator=(const MediaFileWriter&) = delete;

    // Opens `path` for pictures of width x height (no picture stream when
    // either is 0). False with the error text set.
    bool Open(const char* path, int width, int height);
    // Encodes 16-bit stereo PCM (what does not fit the 64 KiB buffer is cut).
    void WriteAudio(const unsigned char* pcm, int length);
    // The picture to write from now on: width x height x 3 bytes, blue first.
    void SetPicture(const unsigned char* picture);
    // Flushes the encoders, writes the trailer and closes the file; any
    // thread, repeatedly.
    void Close();

    const std::string& ErrorText() const { return m_error; }
    // Pictures encoded so far.
    int FrameCount() const { return m_frameCount.load(); }
    bool IsOpen() const { return m_oc != nullptr; }

    static constexpr int kAudioBufferSize = 65536;

private:
    bool Fail(const char* text);
    bool AddVideoStream();
    bool AddAudioStream();
    void TimerThread();
    void EncodePicture();
    // Encodes `frame` (null flushes) and writes what comes out; false on an error.
    bool Encode(AVCodecContext* enc, AVStream* st, AVFrame* frame, int64_t* lastDts);
    bool WritePacket(AVStream* st, AVPacket* pkt, int64_t* lastDts);
    void Release();

    AVFormatContext* m_oc = nullptr;
    AVStream* m_videoSt = nullptr;
    AVStream* m_audioSt = nullptr;
    AVCodecContext* m_videoEnc = nullptr;
    AVCodecContext* m_audioEnc = nullptr;
    AVFrame* m_yuv = nullptr;
    AVFrame* m_audioFrame = nullptr;
    SwsContext* m_sws = nullptr;
    int m_width = 0;
    int m_height = 0;

    std::mutex m_packetLock;   // interleaved writes of both sides
    std::mutex m_pictureLock;  // m_input and m_newPicture
    std::mutex m_audioSide;
    std::mutex m_videoSide;
    unsigned char* m_input = nullptr;  // width x height x 3
    bool m_newPicture = false;
    bool m_havePicture = false;
    int64_t m_lastVideoDts;  // guarded by m_packetLock
    int64_t m_lastAudioDts;
    std::atomic<int> m_frameCount{0};
    std::atomic<bool> m_stopped{true};
    unsigned char m_pcm[kAudioBufferSize];
    int m_pcmFill = 0;
    int64_t m_audioPts = 0;

    std::thread m_timer;
    std::mutex m_timerLock;
    std::condition_variable m_timerCv;
    std::mutex m_closeLock;  // one Close at a time
    std::string m_error;
};
