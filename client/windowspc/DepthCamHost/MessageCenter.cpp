/*
 * Links the helper to the main program over a loopback TCP connection. Init connects, checks who
 * owns the listener and starts the receive thread, which puts each record it reads into the
 * mailbox and wakes GetMessage. m_lock guards the mailbox and the running flags, while m_sendLock
 * keeps sends whole and holds off the closing of the socket. Stop ends the link in a fixed order:
 * flag, shutdown, join, close.
 */
#include "MessageCenter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "DepthCamLog.h"
#include "KRPeerCred.h"

namespace krdch {

CSocketClient::~CSocketClient() {
    Close();
}

bool CSocketClient::Init() {
    // Close-on-exec keeps the link from being inherited by a program this process starts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(DepthCamMessagePort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        DebugOut("CSocketClient::Init  connect error\n");
        close(fd);
        return false;
    }
    // Camera state, gestures and the close command belong to this user's
    // program only: another user listening on the port gets nothing.
    if (!krplat::LoopbackPeerIsSameUser(fd)) {
        DebugOut("CSocketClient::Init  127.0.0.1:%d is held by uid %ld, not ours; refused\n",
                 DepthCamMessagePort(), krplat::LoopbackPeerUid(fd));
        close(fd);
        return false;
    }
    DebugOut("CSocketClient::Init  connect success\n");
    // Stored after the owner check, so a failed Init leaves m_socket at -1 and SendMessage does
    // nothing.
    m_socket = fd;
    return true;
}

void CSocketClient::Shutdown() {
    // The descriptor stays open here: closing it while the receive thread still uses it would let
    // its number be reused for something else.
    int fd = m_socket.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CSocketClient::Close() {
    // The exchange hands the descriptor to one caller, so repeated or concurrent calls cannot
    // close it twice.
    int fd = m_socket.exchange(-1);
    if (fd >= 0) close(fd);
}

CMessageCenter::~CMessageCenter() {
    Stop();
}

bool CMessageCenter::Init() {
    if (!m_Socket.Init()) return false;
    {
        // The flags are set before the thread exists because its loop ends as soon as it finds
        // m_bRunning false.
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = true;
        m_bStarted = true;
    }
    try {
        m_thread = std::thread(&CMessageCenter::MessageCenterThread, this);
    } catch (...) {
        // With m_bStarted still set, GetMessage now returns -1. The socket stays open until Stop.
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = false;
        return false;
    }
    return true;
}

void CMessageCenter::MessageCenterThread() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mailbox = DepthCamHostMessagePack{};
        m_mailbox.type = TYPE_CLIENT_CONNECT;
    }
    DepthCamHostMessagePack pack;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_bRunning) break;
        }
        // The read runs without m_lock, otherwise GetMessage and Stop would be blocked for as long
        // as the main program is silent.
        if (ReadDepthCamPack(m_Socket.Socket(), &pack, kDepthCamTextRoom) <= 0) {
            DebugOut("CMessageCenter::MessageCenterThread RecvMessage error\n");
            std::lock_guard<std::mutex> g(m_lock);
            m_bRunning = false;
            m_cv.notify_all();
            break;
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_mailbox = pack;
        m_bPending = true;
        m_cv.notify_all();
    }
}

int CMessageCenter::GetMessage(int* type, int* param, char** text) {
    std::unique_lock<std::mutex> g(m_lock);
    *type = 0;
    *param = 0;
    if (text) *text = nullptr;
    // Before Init has connected, m_bStarted is false, so the call waits and returns 0 rather than
    // reporting an ended link.
    if (!m_bRunning && m_bStarted) return -1;
    if (!m_bPending) {
        // Wakes early for a message or the end of the link.
        m_cv.wait_for(g, std::chrono::milliseconds(500));
        // If the wake came from the end of the link, this call still returns 0 and the next one
        // returns -1.
        if (!m_bPending) return 0;
    }
    *type = m_mailbox.type;
    *param = m_mailbox.param;
    if (text && m_mailbox.length > 0) {
        *text = new char[m_mailbox.length + 1];
        memcpy(*text, m_mailbox.text, m_mailbox.length);
        (*text)[m_mailbox.length] = '\0';
    }
    m_bPending = false;
    return 1;
}

void CMessageCenter::SendMessage(int type, int param) {
    std::lock_guard<std::mutex> g(m_sendLock);
    int fd = m_Socket.Socket();
    if (fd < 0) return;
    DepthCamHostMessagePack pack;
    pack.type = type;
    pack.param = param;
    unsigned char buf[kDepthCamHeadSize];
    EncodeDepthCamPack(pack, 0, buf);
    SendAllBytes(fd, buf, sizeof buf);
}

void CMessageCenter::Stop() {
    // Serialises callers: the second one finds the thread already joined and the socket closed.
    std::lock_guard<std::mutex> s(m_stopLock);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = false;
        m_cv.notify_all();
    }
    // The shutdown has to come before the join, since the thread may be blocked in its read and
    // would not see the flag.
    m_Socket.Shutdown();
    if (m_thread.joinable()) m_thread.join();
    // Waits for a send in progress, so the descriptor is not closed under it.
    std::lock_guard<std::mutex> g(m_sendLock);
    m_Socket.Close();
}

}  // namespace krdch
