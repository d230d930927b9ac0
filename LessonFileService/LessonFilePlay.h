#pragma once
// Playback of a lesson file as paced UDP datagrams to the main program's
// audio and video ports, driven by messages from the control link.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "EduFile.h"

class LessonFileLink;
class MessageQueue;

constexpr uint16_t AVCOMMN_AUDIO_PORT = 60000;
constexpr uint16_t AVCOMMN_VEDIO_PORT = 60002;
constexpr uint16_t AVCOMMN_SMALL_AUDIO_PORT = 4800;
constexpr uint16_t AVCOMMN_SMALL_VIDEO_PORT = 4802;

constexpr int LESSONPLAY_VIDEO_SLOTS = 30;
constexpr int LESSONPLAY_AUDIO_SLOTS = 10;
constexpr size_t LESSONPLAY_BUFFER_LEN = 1024 * 1024;

// A stop request that also cuts short the senders' pacing waits.
class PlayStopSignal {
public:
    void Set();
    bool IsSet() const { return m_stop.load(); }
    // Sleeps up to ms; false when the stop came first.
    bool SleepFor(uint32_t ms);

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mtx;
    std::condition_variable m_cv;
};

struct LessonPlayContext {
    LessonFileLink* link = nullptr;  // status and data replies
    MessageQueue* queue = nullptr;   // play, stop, pause, quit
    bool smallPorts = false;
    uint16_t audioPort = 0;  // 0: the system's port for smallPorts
    uint16_t videoPort = 0;
    uint32_t destIp = 0x7F000001;  // host order: where the control client is (used without an export address)
    PlayStopSignal stop;           // set when the service ends
    // Set when the play thread and its senders have returned; until then
    // the context must stay.
    std::atomic<bool> ended{false};
};

// The play thread ("EduMessage"): runs until the quit message, then stops
// its senders and frees its queues. `ctx` is a LessonPlayContext.
int PlayThread(void* ctx);

// The progress datagram: a bare head, media type 63, kind 124, the played
// seconds (or -1 at a start) at byte 16.
AVPackHead MakeProgressHead(uint32_t seconds);
