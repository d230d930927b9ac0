/*
 * Keeps one TCP message channel alive across broken connections. OnInitChannel installs a socket
 * and starts the receive thread, whose RecvLoop fetches messages with RecvMessage and dispatches
 * them. When the connection breaks, that same thread closes the socket, then dials again as a
 * client or, on the server side, waits for OnInitChannel to bring a new one. m_sockfd (0 while
 * there is none), m_byReciveStatus and m_bClosed carry the state between threads; m_sendLock
 * guards the socket number against being closed during use, and m_wakeEvent cuts the waits short.
 */
#include "ClientCommon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "KRCommon.h"
#include "KRListenSerBase.h"
#include "KRLog.h"
#include "KRSocketAddr.h"
#include "KRTcpFraming.h"
#include "KRTiming.h"

CKRSingleComSocket::CKRSingleComSocket(const char* channelName, CKRListenSerBase* owner)
    : CKRThreadProcessData(owner),
      m_recvThread(channelName) {
    m_wakeEvent.create();
}

CKRSingleComSocket::~CKRSingleComSocket() {
    // The derived class closes in its own destructor: the receive thread
    // calls its handlers until then.
    KRCheckWorkerStopped(!m_recvThread.IsActive(), "CKRSingleComSocket");
    // Status and closed flag are set before the post, so that a loop it wakes already sees them
    // and leaves.
    m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
    m_bClosed = true;
    m_wakeEvent.post();
    ShutdownSocket();
    StopRecvThread();
    m_wakeEvent.close();
}

bool CKRSingleComSocket::IsOnReceiveThread() const {
    return m_recvThread.IsCurrent();
}

// Reads a state flag, not the thread itself: RecvLoop sets it as its last step, so the thread may
// still be returning.
bool CKRSingleComSocket::IsThreadOver() {
    return m_nRecvState == CKRThread::STATUS_CLOSED;
}

// Remains true during a reconnect, although there is no socket then.
bool CKRSingleComSocket::IsWork() {
    return !m_bClosed && !IsThreadOver();
}

// Wakes whatever waits on the socket; the descriptor itself stays valid.
// Under the send lock, so that the number cannot be closed and reused
// between reading it and the shutdown.
void CKRSingleComSocket::ShutdownSocket() {
    KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
    const KRSOCKET fd = m_sockfd;
    if (fd > 0) ::shutdown(fd, SHUT_RDWR);
}

// Receive thread (or a stop after it let go): gives the socket up for good.
// The send lock keeps a sender from using a number that is being closed.
void CKRSingleComSocket::RetireSocket() {
    // The shutdown comes before the lock: a sender blocked in its send holds m_sendLock and
    // returns only once the connection is shut down.
    const KRSOCKET fd = m_sockfd;
    if (fd <= 0) return;
    ::shutdown(fd, SHUT_RDWR);
    {
        KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
        KRSOCKET expected = fd;
        // Clears the field only if it still holds this number, so a newer socket is not wiped out.
        m_sockfd.compare_exchange_strong(expected, 0);
    }
    ::close(fd);
}

// Joins the receive thread, then closes what it left. On the receive thread
// itself it only signals: the routine ends once it returns there, and the
// owner's later close joins it.
void CKRSingleComSocket::StopRecvThread() {
    m_recvThread.Close();
    if (IsOnReceiveThread()) return;
    m_nRecvState = CKRThread::STATUS_CLOSED;
    KRSOCKET fd;
    {
        KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
        // The exchange hands the number to one caller alone, so it is not closed twice.
        fd = m_sockfd.exchange(0);
    }
    if (fd > 0) ::close(fd);
}

int CKRSingleComSocket::RecvProc(void* user) {
    static_cast<CKRSingleComSocket*>(user)->RecvLoop();
    return 0;
}

// Stop callback of the receive thread. The thread may be waiting in a reconnect or blocked in a
// receive; the post ends the first, the shutdown the second.
void CKRSingleComSocket::RecvClose(void* user) {
    auto* self = static_cast<CKRSingleComSocket*>(user);
    self->m_wakeEvent.post();
    self->ShutdownSocket();
}

// Runs until the system flags drop or RecvMessage returns 0. The loop owns every buffer and frees
// it after dispatch, so a handler must copy what it wants to keep.
void CKRSingleComSocket::RecvLoop() {
    uint32_t len = 0;
    char* buf = nullptr;
    while ((IsSysInit() || IsSysRunning()) && RecvMessage(&len, &buf)) {
        if (buf && len != 0) DispatchPackMessage(len, reinterpret_cast<KRMsgPack*>(buf));
        std::free(buf);
        buf = nullptr;
    }
    std::free(buf);
    // The socket goes before the state changes: whoever sees STATUS_CLOSED from here finds no old
    // socket left.
    RetireSocket();
    m_nRecvState = CKRThread::STATUS_CLOSED;
}

// Common end of a channel that will not resume. The result is 0 in every case, which is why
// callers can write EndStep(n) != 0 for false. A channel closed on purpose reports no loss.
int CKRSingleComSocket::EndStep(int count) {
    m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
    KRLOG("RECONNECT", 8, "client reconnect nRepeatCnt = %d!!!!!!!, m_bClosed=%d\n", count,
          m_bClosed ? 1 : 0);
    WakeWaiter();
    if (!m_bClosed) OnErrorId(KR_CHANNEL_LOST);
    return 0;
}

// Returns 1 for a received message, whose buffer the caller must free, and 0 once the channel has
// ended. Reconnecting happens inside this call, so RecvLoop does not notice a break that was
// repaired.
int CKRSingleComSocket::RecvMessage(uint32_t* len, char** buf) {
    KRCheckOwnThread(IsOnReceiveThread(), "CKRSingleComSocket::RecvMessage");
    KRLockGuard<KRRecursiveMutex> lk(m_recvLock);
    *len = 0;
    *buf = nullptr;
    if (m_sockfd <= 0) return 0;
    for (;;) {
        if (m_bClosed) {
            WakeWaiter();
            return 0;
        }
        // OnInitChannel takes this value to mean that the loss has not been noticed yet, and holds
        // a reconnecting client off until it changes.
        m_byReciveStatus = SOCKET_RECIVE_STATUS_OK;
        const int r = single_RecvBlockMsg(m_sockfd, buf, len);
        // Codes 0 and 2 count as received, 1 is an orderly end without reconnect, and anything
        // else is a broken connection.
        if (r == 0 || r == 2) return 1;
        if (r == 1) {
            KRLOG("RECONNECT", 0, "client is close normally!\n");
            return EndStep(0);
        }
        // What arrived of the interrupted message is dropped; reading starts afresh on the new
        // socket.
        std::free(*buf);
        *buf = nullptr;
        *len = 0;
        // Our own Close also breaks the receive; that must not start a reconnect.
        if (m_bClosed) {
            WakeWaiter();
            return 0;
        }
        // Must come first, because both ways of resuming wait only while m_sockfd is 0.
        RetireSocket();
        ConnectionBroken();
        const bool resumed = IsServerSide() ? ServerWait() : ClientReconnect();
        if (!resumed) return 0;
    }
}

// Works in two stages on the receive thread: up to 8 probes until the server answers, then up to 8
// connection attempts with the full handshake. Returns true only with a new socket in place.
bool CKRSingleComSocket::ClientReconnect() {
    const KRTimingProfile tp = KRGetTiming();
    m_byReciveStatus = SOCKET_RECIVE_STATUS_RECONNECT;
    KRLOG("RECONNECT", 8, "client start reconnect!\n");
    // Room for the longest dotted address, 15 characters and the terminator.
    char ip[16];
    IPNumToStr(m_unServerIp, ip);
    // A local copy, since Close sets m_unPort to 0 while this may still be running.
    const unsigned short port = static_cast<unsigned short>(m_unPort.load());
    // Clears an old post that would end the first wait at once. A Close just before this is still
    // noticed, because the loops test m_bClosed as well.
    m_wakeEvent.reset();

    int probes = 0;
    while (m_sockfd <= 0 && !m_bClosed) {
        if (single_server_exist(ip, port, nullptr)) break;
        // Eight failed probes have seven waits between them.
        if (++probes >= 8) return EndStep(probes) != 0;
        KRLOG("RECONNECT", 8, "server %s not exist...", ip);
        m_wakeEvent.waittime(static_cast<unsigned>(tp.reconnectProbeWaitMs));
    }
    if (m_bClosed) return EndStep(probes) != 0;
    OnErrorId(KR_CHANNEL_RECONNECTING);

    KRSOCKET fd = -1;
    KRInitBlock sent{};
    bool ok = false;
    int tries = 0;
    for (; tries < 8 && !m_bClosed; ++tries) {
        fd = single_connect(ip, port);
        if (fd > 0) {
            KRLOG("RECONNECT", 8, "client connect server with new socket success!\n");
            // The server has to answer this block twice: a general respond, then the verdict on
            // the reconnect. If either is missing or refuses, the socket is closed and the next
            // attempt uses a new one.
            KRInitBlock b{};
            b.byCmd = SOCKET_INIT_TYPE_RECONNECT;
            b.nChannelId = m_nChannelId;
            if (single_send_init(fd, b)) {
                KRLOG("RECONNECT", 8, "client send SOCKET_INIT_TYPE_RECONNECT msg to server success!\n");
                KRInitBlock a{};
                if (single_recive_init(fd, &a, 1) && a.byCmd == SOCKET_INIT_TYPE_RESPOND) {
                    KRLOG("RECONNECT", 8, "client recv SOCKET_INIT_TYPE_RESPOND msg from server success!\n");
                    KRInitBlock a2{};
                    if (single_recive_init(fd, &a2, 1) && a2.byCmd == SOCKET_INIT_TYPE_RECNT_RESPOND &&
                        a2.unReciveStatus == SOCKET_INIT_RECNT_ACCEPTED) {
                        sent = b;
                        ok = true;
                        break;
                    }
                }
            }
            single_close(fd);
            fd = -1;
        }
        // A true result means that the event was posted, so no further attempt is made.
        if (m_wakeEvent.waittime(static_cast<unsigned>(tp.reconnectRetryWaitMs))) {
            KRLOG("RECONNECT", 8, "Event was post!\n");
            break;
        }
    }
    if (!ok) {
        m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
        if (m_bClosed) {
            WakeWaiter();
            return false;
        }
        return EndStep(tries) != 0;
    }
    KRLOG("RECONNECT", 8, "client recv SOCKET_INIT_TYPE_RECNT_RESPOND msg from server success!\n");
    if (!InitSocketChannel(fd, m_unServerIp, 123, &sent)) {
        KRLOG("RECONNECT", 8, "init failed when reconnect!\n");
        single_close(fd);
        return EndStep(tries) != 0;
    }
    if (m_bClosed) {
        // Closed while the new socket came in: nothing would wake it.
        WakeWaiter();
        return false;
    }
    KRLOG("RECONNECT", 8, "client reconnect success, init success!\n");
    // Releases a request that was still waiting for its reply when the connection broke.
    WakeWaiter();
    OnErrorId(KR_CHANNEL_RECONNECTED);
    m_byReciveStatus = SOCKET_RECIVE_STATUS_OK;
    return true;
}

// Does not connect by itself: another thread must deliver the client's new socket through
// OnInitChannel while this one waits.
bool CKRSingleComSocket::ServerWait() {
    // Only in this status does OnInitChannel accept a reconnecting client.
    m_byReciveStatus = SOCKET_RECIVE_STATUS_RECONNECT;
    if (m_bClosed) {
        KRLOG("CKRSingleComSocket", 8, "waitting reconnect error(1)...");
        m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
        return false;
    }
    OnErrorId(KR_CHANNEL_RECONNECTING);
    KRLOG("CKRSingleComSocket", 8, "server start wait reconnect!\n");
    const unsigned step = static_cast<unsigned>(KRGetTiming().serverWaitStepMs);
    int steps = 0;
    // Waits at most 200 times serverWaitStepMs. The socket is stored before the event is posted,
    // so a wake-up by a reconnect finds it set.
    while (steps < 200 && m_sockfd <= 0 && !m_bClosed) {
        if (m_wakeEvent.waittime(step)) break;
        ++steps;
    }
    if (m_sockfd <= 0)
        KRLOG("CKRSingleComSocket", 8, "server wait timeout!\n");
    else
        KRLOG("CKRSingleComSocket", 8, "server wait quit because m_sockfd!=NULL!\n");
    if (m_bClosed) {
        KRLOG("CKRSingleComSocket", 8, "waitting reconnect error(2)...");
        m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
        return false;
    }
    // A socket that appears only after the 200th step counts as too late, and the channel ends as
    // lost.
    if (m_sockfd > 0 && steps < 200) {
        KRLOG("CKRSingleComSocket", 8, "server wait client reconnect success!\n");
        WakeWaiter();
        OnErrorId(KR_CHANNEL_RECONNECTED);
        m_byReciveStatus = SOCKET_RECIVE_STATUS_OK;
        return true;
    }
    m_byReciveStatus = SOCKET_RECIVE_STATUS_FAIL;
    KRLOG("CKRSingleComSocket", 8, "server wait client reconnect failed!\n");
    EndStep(steps);
    return false;
}

// Connects, sends the INIT block with the channel number and four values, and waits for the
// answer. Returns 1 with the channel set up; on 0 a socket opened here has been closed again.
int CKRSingleComSocket::ConnectServer(const char* ip, unsigned short port, int channelId, uint32_t v1,
                                      uint32_t v2, uint32_t v3, uint32_t v4) {
    // A channel whose receive thread has ended by itself may connect again without a Close.
    if (!m_bClosed && !IsThreadOver()) {
        KRLOG("ConnectServer", 1,
              "connect failed! TCP channel still in work status, Please close it first!\n");
        return 0;
    }
    const KRSOCKET fd = single_connect(ip, port);
    if (fd <= 0) {
        KRLOG("ConnectServer", 6, "single_connect failed! sockfd:%d\n", fd);
        return 0;
    }
    KRInitBlock b{};
    b.unInitVal1 = v1;
    b.unInitVal2 = v2;
    b.unInitVal3 = v3;
    b.unInitVal4 = v4;
    b.byCmd = SOCKET_INIT_TYPE_INIT;
    b.nChannelId = channelId;
    if (!single_send_init(fd, b)) {
        KRLOG("ConnectServer", 6, "single_send failed!\n");
        single_close(fd);
        return 0;
    }
    KRInitBlock a{};
    if (!single_recive_init(fd, &a, 1) || a.byCmd != SOCKET_INIT_TYPE_RESPOND) {
        KRLOG("ConnectServer", 6, "single_recive SOCKET_INIT_TYPE_RESPOND failed!\n");
        single_close(fd);
        return 0;
    }
    // The server's answer is passed on as the init block, so its other fields reach the channel;
    // only command and channel number are overwritten.
    a.byCmd = SOCKET_INIT_TYPE_INIT;
    a.nChannelId = channelId;
    uint32_t server = 0;
    IPStrToNum(ip, &server);
    m_unPort = port;  // a reconnect may start as soon as the thread runs
    if (!InitSocketChannel(fd, server, 123, &a)) {
        KRLOG("ConnectServer", 6, "Init failed!\n");
        single_close(fd);
        m_sockfd = 0;
        m_unPort = 0;
        return 0;
    }
    return 1;
}

// The send result is not checked: a client that gets no answer gives up this attempt and goes on
// to its next.
void CKRSingleComSocket::SendInitAnswer(KRSOCKET sock, uint32_t status) {
    KRInitBlock a{};
    a.byCmd = SOCKET_INIT_TYPE_RECNT_RESPOND;
    a.unReciveStatus = status;
    single_send_init(sock, a);
}

// INIT starts a fresh channel with its own thread, RECONNECT passes a new socket to the thread
// already waiting, and other commands only store the socket. On 0 the socket has not been taken
// over and remains the caller's to close.
int CKRSingleComSocket::OnInitChannel(KRSOCKET sock, uint32_t serverIp, int clientIndex, KRInitBlock* block) {
    if (block->byCmd == SOCKET_INIT_TYPE_INIT) {
        // A fresh start: a routine of an earlier run is gone by now.
        StopRecvThread();
        // All of this must be in place before the thread starts, as RecvMessage leaves at once
        // without a socket or with m_bClosed set.
        m_sockfd = sock;
        m_unServerIp = serverIp;
        m_nClientIndex = clientIndex;
        m_nChannelId = block->nChannelId;
        m_byReciveStatus = SOCKET_RECIVE_STATUS_OK;
        m_bClosed = false;
        m_wakeEvent.reset();
        if (sock > 0) {
            // Set before the start: a thread that ends quickly sets STATUS_CLOSED itself, and a
            // later write would hide that.
            m_nRecvState = CKRThread::STATUS_RUNNING;
            if (!m_recvThread.Start(&CKRSingleComSocket::RecvProc, &CKRSingleComSocket::RecvClose, this)) {
                m_nRecvState = CKRThread::STATUS_CLOSED;
                m_bClosed = true;
                m_sockfd = 0;
                m_byNetType = 1;
                return 0;
            }
        }
        return 1;
    }
    if (block->byCmd == SOCKET_INIT_TYPE_RECONNECT) {
        if (m_sockfd > 0) {
            // The receive thread still holds the old connection: wake it so
            // that it notices the loss and lets the socket go itself.
            ShutdownSocket();
            PreciseSleep(static_cast<unsigned>(KRGetTiming().resumeSettleMs));
        }
        KRLOG("RECONNECT", 8,
              "Recv SOCKET_INIT_TYPE_RECONNECT and start Create tcp link with this socket!\n");
        // The receive thread has not reacted to the loss yet. It gets up to 50 looks of
        // resumeLookMs each before the client is refused.
        if (m_byReciveStatus == SOCKET_RECIVE_STATUS_OK) {
            const unsigned look = static_cast<unsigned>(KRGetTiming().resumeLookMs);
            for (int i = 0; i < 50 && !m_bClosed && m_byReciveStatus == SOCKET_RECIVE_STATUS_OK; ++i)
                PreciseSleep(look);
            if (m_byReciveStatus == SOCKET_RECIVE_STATUS_OK) {
                SendInitAnswer(sock, SOCKET_INIT_RECNT_REFUSED);
                KRLOG("RECONNECT", 8,
                      "m_byReciveStatus is SOCKET_RECIVE_STATUS_OK, send SOCKET_RECIVE_STATUS_FAIL!\n");
                return 0;
            }
        }
        // One reading for all comparisons below, since the receive thread may change the status in
        // between.
        const uint8_t st = m_byReciveStatus;
        if (st == SOCKET_RECIVE_STATUS_FAIL) {
            SendInitAnswer(sock, SOCKET_INIT_RECNT_REFUSED);
            KRLOG("RECONNECT", 8,
                  "m_byReciveStatus is SOCKET_RECIVE_STATUS_FAIL, send SOCKET_RECIVE_STATUS_FAIL!\n");
            return 0;
        }
        if (st == SOCKET_RECIVE_STATUS_RECONNECT) {
            // A client is reconnecting from its own receive thread, so there is nobody to answer
            // or wake.
            if (!IsServerSide()) {
                m_sockfd = sock;
                return 1;
            }
            // The old socket must be gone before the new one is handed over.
            for (int i = 0; i < 50 && m_sockfd > 0; ++i) PreciseSleep(10);
            // Still there after 50 sleeps of 10 ms, about half a second: the client is refused.
            if (m_sockfd > 0) {
                SendInitAnswer(sock, SOCKET_INIT_RECNT_REFUSED);
                return 0;
            }
            // The answer goes out before the socket is stored. Once m_sockfd is set, a waiting
            // krsend may write to it, and its pack would reach the client where the verdict is
            // expected.
            SendInitAnswer(sock, SOCKET_INIT_RECNT_ACCEPTED);
            m_sockfd = sock;
            m_wakeEvent.post();
            KRLOG("CKRSingleComSocket", 0, "server create client %d", sock);
            return 1;
        }
        SendInitAnswer(sock, SOCKET_INIT_RECNT_REFUSED);
        KRLOG("RECONNECT", 8, "m_byReciveStatus is undefined, send SOCKET_RECIVE_STATUS_FAIL!\n");
        return 0;
    }
    m_sockfd = sock;
    return 1;
}

void CKRSingleComSocket::DispatchPackMessage(uint32_t len, KRMsgPack* pack) {
    CKRThreadProcessData::DispatchPackMessage(len, pack);
}

// Tries the stored own address, then the local address of the socket, then a lookup. 0 and
// 0xFFFFFFFF both count as unknown; without a socket the lookup is skipped and 0xFFFFFFFF
// returned.
uint32_t CKRSingleComSocket::GetExportIp() {
    const uint32_t own = m_unOwnIp;
    if (own != 0 && own != 0xFFFFFFFFu) return own;
    uint32_t local;
    {
        // Held during the query so that the number cannot be closed meanwhile.
        KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
        const KRSOCKET fd = m_sockfd;
        if (fd <= 0) return 0xFFFFFFFFu;
        local = single_GetSockLocalIp(fd);
    }
    if (local != 0 && local != 0xFFFFFFFFu) return local;
    const std::string text = single_GetExportIp();
    if (text.empty()) return 0xFFFFFFFFu;
    uint32_t n = 0;
    IPStrToNum(text.c_str(), &n);
    return n;
}

int CKRSingleComSocket::SendPack(KRMsgPack* pack) {
    if (!pack) return 0;
    return krsend(pack->PackLen(), pack);
}

// Sends one block whole under the lock, so that blocks from several threads do not mix. Returns 1
// when sent, 0 otherwise.
int CKRSingleComSocket::krsend(uint32_t len, const void* bytes) {
    if (m_bClosed || IsThreadOver()) return 0;
    KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
    m_unLastSendTick = GetMsTick();
    const unsigned step = static_cast<unsigned>(KRGetTiming().sendWaitStepMs);
    // Bridges a short reconnect with up to 10 sleeps. The lock stays held meanwhile, which works
    // because OnInitChannel stores the new socket without taking it.
    for (int waits = 0; m_sockfd <= 0; ++waits) {
        if (m_bClosed || waits >= 10) {
            KRLOG("CKRSingleComSocket", 6, "Tcp msg channel krsend failed, because socket is null!");
            return 0;
        }
        PreciseSleep(step);
    }
    if (single_SendBlockMsg(m_sockfd, bytes, len)) return 1;
    KRLOG("CKRSingleComSocket", 6, "Tcp msg channel krsend failed!");
    // Leads to ShutdownSocket, which takes m_sendLock again on this thread; the mutex has to be
    // recursive for that.
    OnErrorId(KR_CHANNEL_SEND_FAILED);
    return 0;
}

// Returns 1 if a socket was still open, else 0. May be called repeatedly, and on the receive
// thread, where it only signals the stop.
int CKRSingleComSocket::Close() {
    // The exchange tells the first call from later ones, so the close block is sent at most once
    // per run.
    const bool first = !m_bClosed.exchange(true);
    m_byNetType = 1;
    m_unPort = 0;
    m_nChannelId = -1;
    m_nClientIndex = -1;
    KRLOG("RECONNECT", 8, "close oooooouuuuuuuuu tttttttttt!\n");
    m_wakeEvent.post();
    // A request waiting for its reply returns now with its time-out code.
    WakeWaiter();
    int result = 0;
    if (m_sockfd > 0) {
        if (first && !IsServerSide()) {
            KRLockGuard<KRRecursiveMutex> lk(m_sendLock);
            // Read again under the lock, because the receive thread may have given the socket up
            // since the test above.
            const KRSOCKET fd = m_sockfd;
            if (fd > 0) single_SendCloseBlock(fd);
        }
        // Gives the close block time to leave before the connection is shut down. The lock is free
        // again by now.
        PreciseSleep(static_cast<unsigned>(KRGetTiming().closeLingerMs));
        ShutdownSocket();
        result = 1;
    }
    // Also during a reconnect (no socket yet): the routine must end before
    // the object can be reused or deleted.
    StopRecvThread();
    return result;
}

void CKRSingleComSocket::OnErrorId(int id) {
    switch (id) {
        case KR_CHANNEL_LOST:
            if (IsServerSide()) {
                if (m_pOwner && !m_bClosed) {
                    // Set before RemoveClient, so that a repeated loss report does not remove the
                    // client twice.
                    m_bClosed = true;
                    m_pOwner->RemoveClient(GetClientIndex());
                }
            } else if (IsOnReceiveThread()) {
                // Only the receive thread may close the number here; another thread just shuts it
                // down, since a receive may still be using it.
                RetireSocket();
            } else {
                ShutdownSocket();
            }
            break;
        case KR_CHANNEL_SEND_FAILED:
            // The receive thread notices the broken socket and reconnects.
            ShutdownSocket();
            break;
        case KR_CHANNEL_RECONNECTING:
        case KR_CHANNEL_RECONNECTED:
            break;
        default:
            ShutdownSocket();
            KRLOG("ConnectServer", 6, "Error id:%d is invalid!\n", id);
            break;
    }
}

// Applies to the present socket only. The values are not stored here, so a socket from a later
// reconnect needs another call.
int CKRSingleComSocket::SetKeepAlive(unsigned int intervalMs, unsigned int idleMs) {
    const KRSOCKET fd = m_sockfd;
    if (fd <= 0) {
        KRLOG("RECONNECT", 6, "SetKeepAlive m_sockfd == NULL\n");
        return 0;
    }
    single_SetKeepAliveVals(fd, intervalMs, idleMs);
    return 1;
}
