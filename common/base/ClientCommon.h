#pragma once
// One framed TCP connection of the message protocol: connect with the init
// exchange, a receive thread that hands each packet to the derived class,
// sends under a lock, reconnect with resume when the connection breaks, and
// an orderly close. Also the per-client connection of a listening server.
//
// A derived class must call Close() in its own destructor: the receive
// thread calls its handlers until then.

#include <atomic>

#include "KREvent.h"
#include "KRThread.h"
#include "KRThreadProcessData.h"
#include "KRThreadSafety.h"

enum {
    SOCKET_RECIVE_STATUS_OK = 1,
    SOCKET_RECIVE_STATUS_FAIL = 2,
    SOCKET_RECIVE_STATUS_RECONNECT = 3,
};

// Channel events for OnErrorId.
enum {
    KR_CHANNEL_LOST = 1,
    KR_CHANNEL_SEND_FAILED = 2,
    KR_CHANNEL_RECONNECTING = 3,
    KR_CHANNEL_RECONNECTED = 5,
};

class CKRSingleComSocket : public CKRThreadProcessData {
public:
    CKRSingleComSocket(const char* channelName, CKRListenSerBase* owner);
    ~CKRSingleComSocket() override;

    bool IsThreadOver() override;
    int Close() override;
    int SendPack(KRMsgPack* pack) override;
    int krsend(uint32_t len, const void* bytes) override;
    bool IsWork() override;
    int OnInitChannel(KRSOCKET sock, uint32_t serverIp, int clientIndex, KRInitBlock* block) override;
    void DispatchPackMessage(uint32_t len, KRMsgPack* pack) override;
    uint32_t GetExportIp() override;
    virtual int ConnectServer(const char* ip, unsigned short port, int channelId, uint32_t v1, uint32_t v2,
                              uint32_t v3, uint32_t v4);
    virtual void OnErrorId(int id);

    // One received message (receive thread only); the buffer is the caller's to free().
    int RecvMessage(uint32_t* len, char** buf);
    int SetKeepAlive(unsigned int intervalMs, unsigned int idleMs);

    uint8_t GetReciveStatus() const { return m_byReciveStatus; }
    KRSOCKET GetSocket() const { return m_sockfd; }
    bool IsOnReceiveThread() const;

private:
    static int RecvProc(void* user);
    static void RecvClose(void* user);
    void RecvLoop();
    bool ClientReconnect();
    bool ServerWait();
    int EndStep(int count);
    void ShutdownSocket();
    void RetireSocket();
    void StopRecvThread();
    void SendInitAnswer(KRSOCKET sock, uint32_t status);

    std::atomic<bool> m_bClosed{true};
    std::atomic<uint8_t> m_byReciveStatus{SOCKET_RECIVE_STATUS_OK};
    std::atomic<KRSOCKET> m_sockfd{0};
    CKRThread m_recvThread;
    // Both are held across the virtual OnErrorId, which may come back in.
    KRRecursiveMutex m_recvLock;
    // Held while a descriptor number is used, so that it is never closed
    // and reused in between.
    KRRecursiveMutex m_sendLock;
    CKREvent m_wakeEvent;
    // The receive thread as other threads may see it: 0 never started,
    // 1 started, 3 over (its routine returned or it was closed).
    std::atomic<int> m_nRecvState{0};
};
