#pragma once
// The main program's end of the depth-camera link: a one-client message
// server on loopback, the reader of the helper's frame mapping, and the
// helper process itself.

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DepthCamHostMessagePack.h"

// Accepts one client in its life, and only one of this user.
class CSocketServer {
public:
    CSocketServer() = default;
    ~CSocketServer();
    CSocketServer(const CSocketServer&) = delete;
    CSocketServer& operator=(const CSocketServer&) = delete;

    bool Start(int port);
    // 1 with a record, 0 when the peer closed, -1 on an error or without
    // a client. Lengths above 1023 are taken as 1023.
    int RecvMessage(DepthCamHostMessagePack* pack);
    bool Send(const DepthCamHostMessagePack& pack);
    bool IsConnected() const { return m_client.load() >= 0; }
    // Wakes a receive blocked on the client (Stop closes it later).
    void ShutdownClient();
    // Any thread, repeatedly.
    void Stop();

private:
    void AcceptThread();

    int m_listen = -1;
    int m_wake = -1;  // eventfd that ends the accept thread
    std::thread m_thread;
    std::atomic<int> m_client{-1};
    std::mutex m_sendLock;
    std::mutex m_stopLock;
};

class CMessageCenter {
public:
    CMessageCenter() = default;
    ~CMessageCenter();
    CMessageCenter(const CMessageCenter&) = delete;
    CMessageCenter& operator=(const CMessageCenter&) = delete;

    bool Initialize();
    // Sends the close command, ends the link and joins the receive thread.
    void Stop();
    // -1 once the link has ended; 1 with a message (text: heap, terminated,
    // free with delete[]; null without text); 0 when none came within
    // 500 ms.
    int GetMessage(int* type, int* param, char** text);
    void SendHostMessage(int type, int param, const char* text = nullptr);
    bool IsRunning();

private:
    void ReceiveThread();

    DepthCamHostMessagePack m_mailbox;  // the last message received
    bool m_bPending = false;
    bool m_bRunning = false;
    bool m_bStarted = false;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::thread m_thread;
    std::mutex m_stopLock;
    CSocketServer m_server;
};

// Reads frames the helper writes into the mapping.
class CShareMemroyClient {
public:
    // Returns true to give up a wait (stop asked, helper gone).
    using GiveUp = std::function<bool()>;

    CShareMemroyClient() = default;
    ~CShareMemroyClient();
    CShareMemroyClient(const CShareMemroyClient&) = delete;
    CShareMemroyClient& operator=(const CShareMemroyClient&) = delete;

    // Waits, in 100 ms slices that ask `giveUp`, for the helper to announce
    // the mapping, then maps it. Only objects of this user are opened.
    bool Open(const GiveUp& giveUp);
    bool WaitConnect(const GiveUp& giveUp);
    // Removes this user's mapping and events left by an earlier helper,
    // before a new one starts (a stale event would never be set).
    static void RemoveStale();
    // Copies the current frame (BGR, rows without padding) into the frame
    // buffer: its byte count, or -1 when it does not fit or no whole frame
    // could be read.
    int ReadFrame(const unsigned char** data, uint32_t* width, uint32_t* height);
    void Close();

    // Whether a frame of that size fits the mapping before its sequence
    // counter; the byte count of its pixels.
    static bool FrameFits(uint32_t width, uint32_t height, size_t* bytes);

private:
    sem_t* m_hMapCreated = SEM_FAILED;
    sem_t* m_hConnect = SEM_FAILED;
    const unsigned char* m_view = nullptr;
    std::vector<unsigned char> m_buffer;
};

// The helper program, started from the program folder with the picture
// size, in that folder (it reads its pictures there).
class CDepthCamHostProcess {
public:
    ~CDepthCamHostProcess();
    bool Start(const std::string& programFolder, int width, int height);
    // True while it has not ended (reaps it when it has).
    bool Alive();
    // Exit code once ended (then -1 while it runs); 1000 + signal.
    int ExitCode() const { return m_exit; }
    // Waits up to `ms` for it to end by itself.
    bool WaitExit(int ms);
    // Ends it: SIGTERM, SIGKILL after `graceMs`; reaped.
    void End(int graceMs);

private:
    pid_t m_pid = -1;
    int m_exit = -1;
    std::mutex m_lock;
};
