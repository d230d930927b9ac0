#pragma once
// Server side of the message channel: listens on a TCP port, answers the
// init exchange, keeps one connection object per client, lets a client
// resume a lost connection, sends keep-alives and removes clients.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientCommon.h"
#include "KREvent.h"
#include "KRMessage.h"
#include "KRThread.h"

constexpr int KR_LISTEN_MSG_REMOVE_CLIENT = 55;
constexpr int KR_LISTEN_MSG_NEW_CLIENT = 77;
constexpr int KR_KEEP_ALIVE_MSG = 9;

class CKRListenSerBase : public CKRMessage {
public:
    explicit CKRListenSerBase(bool fastKeepAlive);
    ~CKRListenSerBase() override;

    bool IsThreadOver() override;
    void Stop() override;
    int OnMessage(KRMsgPack* pack) override;
    virtual int Start(unsigned short port);
    virtual int OnNewClient(KRSOCKET sock, uint32_t peerIp, KRInitBlock* block);
    virtual int AllocClientIndex() = 0;
    // A new connection object with the server-side flag and this server as owner.
    virtual CKRSingleComSocket* CreateClient() = 0;
    virtual void FreeClientIndex(int index) = 0;
    virtual void OnClientCreated(CKRSingleComSocket* client, uint32_t peerIp, KRInitBlock* block) = 0;
    virtual void OnClientDeleted(CKRSingleComSocket* client, uint32_t peerIp) = 0;

    void RemoveClient(int index);
    int SendToClient(int index, KRMsgPack* pack);
    std::shared_ptr<CKRSingleComSocket> FindClient(int index);
    int GetClientCount();

    // Address to listen on (dotted text); every local address when unset.
    void SetListenAddress(const char* ip);
    // True once the listening socket is bound and listening.
    bool IsListening() const { return m_listenSock > 0; }
    // The port listened on: the one the system chose for a Start(0), once
    // IsListening is true.
    unsigned short GetPort() const { return static_cast<unsigned short>(m_unPort.load()); }

protected:
    // A derived server may turn new connections away for a while; they are
    // closed right after the accept.
    virtual bool IsAcceptingClients() { return true; }

private:
    static int AcceptProc(void* user);
    static void AcceptClose(void* user);
    static int KeepAliveProc(void* user);
    static void KeepAliveClose(void* user);
    void AcceptLoop();
    void KeepAliveLoop();
    void RemoveClientNow(int index);
    std::shared_ptr<CKRSingleComSocket> Own(CKRSingleComSocket* client);
    void StopAcceptThread();
    void ReapDead();

    std::map<int, std::shared_ptr<CKRSingleComSocket>> m_clients;
    KRCriticalSection* m_pClientsLock;
    CKRThread m_keepAliveThread;
    CKREvent m_stopEvent;
    CKRThread m_acceptThread;
    std::atomic<KRSOCKET> m_listenSock{0};
    std::atomic<uint32_t> m_unPort{0};
    bool m_bFastKeepAlive;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bAcceptRunning{false};
    std::atomic<bool> m_bAcceptStarted{false};
    std::string m_listenAddr;
    // Clients whose last holder was their own receive thread.
    std::mutex m_deadLock;
    std::vector<CKRSingleComSocket*> m_dead;
};

// Console entry beside the server base; only debug builds had one.
void ListenSerBaseConsole();
