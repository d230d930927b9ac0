#pragma once
// The lesson-file service's control link: one client, whole 1024-byte
// records each way, commands handed to the play thread through the
// MessageQueue.

#include <cstdint>
#include <mutex>
#include <string>

#include "LessonFileCommand.h"

struct DualQueue;

// Messages of the play thread.
constexpr int32_t LESSONFILE_MSG_QUIT = 0;
constexpr int32_t LESSONFILE_MSG_PLAY = 2;
constexpr int32_t LESSONFILE_MSG_STOP = 6;
constexpr int32_t LESSONFILE_MSG_PAUSE = 7;

struct LessonFileMessage {
    int32_t type;
    int32_t percent;  // play only
    char path[512];   // play only; at most 259 characters
    uint8_t reserved[8];
};
static_assert(sizeof(LessonFileMessage) == 528);

// Commands from the control thread to the play thread: 30 messages in one
// allocation, passed between a free and a full queue.
class MessageQueue {
public:
    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    bool Create();
    void Destroy();
    // Waits while all 30 slots are in use. 0, or -1 without a queue.
    int Post(const LessonFileMessage& msg);
    // True when a Post would not wait (the control thread is the only poster).
    bool HasFreeSlot();
    // Never waits: 0 and the oldest message, or -1 when none is queued.
    int Receive(LessonFileMessage* out);

private:
    DualQueue* m_queue = nullptr;
};

// The connected control socket. Both the control thread and the play thread
// send on it; a lock keeps each whole record in one piece on the stream.
class LessonFileLink {
public:
    explicit LessonFileLink(int fd) : m_fd(fd) {}
    int Fd() const { return m_fd; }
    // All bytes or false (a closed or reset connection).
    bool Send(const void* data, size_t len);
    bool SendRecord(const LessonFileCommand& rec) { return Send(&rec, sizeof(rec)); }

private:
    int m_fd;
    std::mutex m_lock;
};

// Where the service listens and plays to. The system's values unless the
// environment names test ports (see LessonFileConfigFromEnv).
struct LessonFileServiceConfig {
    bool smallPorts = false;  // the number after "-TcpControl" is not 0
    uint16_t controlPort = LESSONFILE_CONTROL_PORT;
    uint16_t audioPort = 0;  // 0: 60000, or 4800 with smallPorts
    uint16_t videoPort = 0;  // 0: 60002, or 4802 with smallPorts
    std::string unixPath;    // also listen here (same-user check by SO_PEERCRED); empty: TCP only
};

// "TAVREN_LESSONFILE_PORT", "TAVREN_LESSONFILE_AUDIO_PORT" and
// "TAVREN_LESSONFILE_VIDEO_PORT" override the ports; the Unix-domain socket
// is "LessonFileService.sock" in the user's runtime folder
// ("LessonFileService-PORT.sock" on another control port).
LessonFileServiceConfig LessonFileConfigFromEnv(bool smallPorts);

// Serves one connection until the client closes it, then stops the play
// thread. 0, or -1 when the server could not be set up.
int ControlServer(const LessonFileServiceConfig& cfg);

// Acts on one command and writes its result into param as "%d" (the rest of
// param cleared); returns the result. Play and stop go to `queue`.
int HandleControlCommand(LessonFileCommand* rec, MessageQueue* queue);

// Reads exactly one record. 1: a record; 0: the connection ended (closed,
// reset, or any error but a time-out or an interruption).
int ReadControlRecord(int fd, LessonFileCommand* rec);
