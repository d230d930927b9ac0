#pragma once
// The main program's end of the lesson-file service's control link: one
// local connection to the service (started on demand), one 1024-byte
// command record per request, and a receive thread that turns the service's
// replies into posted messages with owned copies:
//   WM_LESSONFILE_PLAY_REPLY    wParam the result (may be negative),
//                               lParam the status text
//   WM_LESSONFILE_EDIT_REPLY    wParam result x 65536 + command,
//                               lParam the destination text
//   WM_LESSONFILE_STATUS_REPLY  wParam 0, lParam the recorded message packet
// The link is taken only from a listener of this process's user: the
// runtime-folder socket first (SO_PEERCRED), else loopback TCP.
// A cut, merge or play still unanswered when the link ends (the service
// died) is answered with its failure reply: result 0 and its destination
// path (a play: wParam 0 and "service ended...").

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRReport.h"
#include "LessonFileReplyReader.h"

class CLessonFileServiceControl {
public:
    CLessonFileServiceControl();
    ~CLessonFileServiceControl();
    CLessonFileServiceControl(const CLessonFileServiceControl&) = delete;
    CLessonFileServiceControl& operator=(const CLessonFileServiceControl&) = delete;

    static CLessonFileServiceControl& GetInstance();

    // Where replies go instead of the main window (tests; a set-up without
    // windows). Reports carry the message, wParam and an lParam that points
    // into the report.
    void SetReceiver(std::weak_ptr<IKRReportReceiver> receiver);
    // The service program to start (default: "LessonFileService" in the
    // program folder).
    void SetServiceProgram(const std::string& path);

    // 1 when connected (starts the service when nobody answers).
    int Connect();
    // Ends the link and waits for the receive thread; any thread, repeatedly.
    void Disconnect();
    bool IsConnected() const { return m_connected.load(); }

    int PlayEduFile(int param, const char* path);
    int StopEduFile();
    int CutEduFile(int start, int end, const char* srcPath, const char* dstPath);
    int MergeEduFile(const char* folder, const char* parts, const char* dstPath, int secondForm);
    // 1 when the service program was started.
    int StartLessonFileService();
    // The pid of the last service started (0 none).
    pid_t ServicePid() const { return m_servicePid.load(); }
    // Ends the link, then the service this object started, by its pid:
    // SIGTERM, SIGKILL after the grace period, then reaped. No other process
    // is touched. 1 when a service was ended, 0 when none was running.
    int StopService();

    // The command record of a request (tests pin its bytes); false when a
    // text does not fit.
    static bool BuildPlay(int param, const char* path, LessonFileCommand* rec);
    static bool BuildCut(int start, int end, const char* src, const char* dst, LessonFileCommand* rec);
    static bool BuildMerge(const char* folder, const char* parts, const char* dst, int secondForm,
                           LessonFileCommand* rec);

private:
    int ConnectLocked();
    int OpenLink();
    void DisconnectLocked();
    int Send(const LessonFileCommand& rec);
    void ReceiveLoop(int fd);
    void Deliver(LessonFileReplyEvent&& ev);
    void ReapService();
    // Requests that wait for a reply of the service.
    struct Pending {
        uint64_t id;
        int32_t type;
        std::string dst;
    };
    uint64_t AddPending(const LessonFileCommand& rec);
    void DropPending(uint64_t id);
    void OnReplyRecord(const LessonFileReplyEvent& ev);
    void FailPending();

    std::mutex m_lock;  // the link: socket, thread, connecting, sending
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_configLock;  // receiver and program path
    std::weak_ptr<IKRReportReceiver> m_receiver;
    bool m_hasReceiver = false;
    std::string m_program;
    std::atomic<pid_t> m_servicePid{0};
    std::mutex m_pendingLock;  // below m_lock: the receive thread takes it alone
    std::vector<Pending> m_pending;
    uint64_t m_nextPending = 1;
};
