#pragma once
// The helper's end of the message link: a TCP client to the main program,
// a receive thread filling a one-record mailbox, and sends of 12-byte heads.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DepthCamHostMessagePack.h"

namespace krdch {

class CSocketClient {
public:
    CSocketClient() = default;
    virtual ~CSocketClient();
    CSocketClient(const CSocketClient&) = delete;
    CSocketClient& operator=(const CSocketClient&) = delete;

    // Connects to 127.0.0.1 on the link's port; false when the listener
    // there belongs to another user.
    bool Init();
    int Socket() const { return m_socket.load(); }
    // Wakes a blocked receive; the socket is closed by Close.
    void Shutdown();
    void Close();

private:
    std::atomic<int> m_socket{-1};
};

// Where the camera sends its gesture messages.
class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    virtual void SendMessage(int type, int param) = 0;
};

class CMessageCenter : public IMessageSink {
public:
    CMessageCenter() = default;
    ~CMessageCenter() override;

    bool Init();  // connects and starts the receive thread
    // 1 with a message (text: heap, terminated, caller frees with delete[];
    // null without text), 0 when none came within 500 ms, -1 once the link
    // has ended.
    int GetMessage(int* type, int* param, char** text);
    void SendMessage(int type, int param) override;
    // Any thread, repeatedly.
    void Stop();

private:
    void MessageCenterThread();

    DepthCamHostMessagePack m_mailbox;
    std::mutex m_lock;
    std::mutex m_sendLock;
    std::condition_variable m_cv;
    bool m_bRunning = false;
    bool m_bStarted = false;
    bool m_bPending = false;
    std::thread m_thread;
    std::mutex m_stopLock;
    CSocketClient m_Socket;
};

}  // namespace krdch
