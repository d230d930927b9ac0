/*
 * Joins the framed TCP channel to the protocol part in one object. Requests go down through
 * SendPack or SendAndWait, which stamp the module id; received packets come up through
 * OnPackMessage into the protocol part's queue, while answers take OnPackRespond. A closing flag,
 * which starts at 1 and is cleared only by a successful Connect, and a connected flag together
 * decide whether the terminal counts as working. Connecting and closing the channel run under one
 * channel lock, and OnErrorId turns channel events into flag changes and application notices.
 */
#include "KRTerminal.h"

#include <cstddef>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRTiming.h"

namespace {
const char* const kMod = "CKRTerminal";
}

CKRTerminal::CKRTerminal(CKRTermCmdIFace* iface, uint8_t avOption, uint8_t tcpOption)
    : CKRSingleComSocket("Term", nullptr),
      CKRTermCommand(iface, avOption, tcpOption),
      m_csChannel(NewCriticalSection()) {}

// Closes the channel first, so nothing new arrives while the worker and then the media client
// stop. The lock goes last because the channel operations take it.
CKRTerminal::~CKRTerminal() {
    m_byClosing = 1;
    CKRSingleComSocket::Close();
    CKRMessage::Stop();
    CloseMediaClient();
    FreeCriticalSection(m_csChannel);
}

int CKRTerminal::SendPack(KRMsgPack* pack) {
    pack->byModelCmd = m_byModelCmd & 0x7F;
    return CKRSingleComSocket::SendPack(pack);
}

int CKRTerminal::SendAsync(KRMsgPack* pack) {
    return SendPack(pack);
}

int CKRTerminal::krsend(uint32_t len, const void* bytes) {
    return CKRSingleComSocket::krsend(len, bytes);
}

int CKRTerminal::SendAndWait(int type, KRMsgPack* pack) {
    pack->byModelCmd = m_byModelCmd & 0x7F;
    const uint32_t ms = static_cast<uint32_t>(KRGetTiming().replyWaitMs);
    // The answer is written back into the request, so `pack` needs room for a full packet however
    // small the request is.
    const uint32_t capacity = KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN;
    // The user-status and user-type answers come back in the request's head,
    // the asked uid at 24 included: an answer about another uid is not ours.
    // The other answers echo nothing that tells two requests apart.
    if (type == 4 || type == 6) return SendAndWaitKeyed(type, pack, ms, capacity, offsetof(KRMsgPack, unSrcId));
    return SendAndWaitRespond(type, pack, ms, capacity);
}

// The closing flag stays 1 during the attempts, so IsWork is false and a channel loss is not
// reported as a forced exit. The lock is held across all retries and their sleeps, so a Close from
// another thread waits for them.
int CKRTerminal::Connect(const char* ip, unsigned short port, uint32_t initValue) {
    CKRAutoLock lk(m_csChannel);
    m_byClosing = 1;
    int ok = 0;
    for (int i = 0; i < 6; ++i) {
        if (CKRSingleComSocket::IsWork()) {
            KRLOG(kMod, 1, "connect msg server, while old TCP channel is still in work status!!\n");
            CKRSingleComSocket::Close();
        }
        ok = ConnectServer(ip, port, static_cast<int>(initValue), 0, 0, 0, 0);
        if (ok == 1) {
            KRLOG(kMod, 0, "connect msg server:%s success!!\n", ip);
            break;
        }
        KRLOG(kMod, 6, "connect msg server failed, retry...\n");
        PreciseSleep(static_cast<unsigned>(KRGetTiming().termConnectRetryMs));
    }
    m_byConnected = ok == 1 ? 1 : 0;
    m_byClosing = ok == 1 ? 0 : 1;
    return ok == 1 ? 1 : 0;
}

int CKRTerminal::CloseChannel() {
    CKRAutoLock lk(m_csChannel);
    return CKRSingleComSocket::Close();
}

// Makes one attempt and leaves both flags alone: the closing flag must already have been cleared
// by an earlier Connect for IsWork to become true.
int CKRTerminal::Reconnect(const char* ip, unsigned short port, uint32_t initValue) {
    CKRAutoLock lk(m_csChannel);
    CKRSingleComSocket::Close();
    return ConnectServer(ip, port, static_cast<int>(initValue), 0, 0, 0, 0);
}

bool CKRTerminal::IsWork() {
    if (m_byClosing != 0 || m_byConnected == 0 || !CKRSingleComSocket::IsWork()) return false;
    // The channel can still report work while it reconnects; without a socket in that state the
    // terminal does not count as working.
    return !(GetReciveStatus() == SOCKET_RECIVE_STATUS_RECONNECT && GetSocket() <= 0);
}

int CKRTerminal::Close() {
    {
        CKRAutoLock lk(m_csChannel);
        KRLOG(kMod, 0, "CKRTerminal::Close() \n");
        m_byConnected = 0;
        SetSysExit();
        m_byClosing = 1;
        CKRSingleComSocket::Close();
    }
    // Called after the channel lock is released, so the protocol part does not shut down under it.
    return CKRTermCommand::Close();
}

int CKRTerminal::OnPackMessage(KRMsgPack* pack) {
    return PostRecvPack(pack);
}

int CKRTerminal::OnPackRespond(KRMsgPack* pack) {
    CKRThreadProcessData::PostPackMessage(pack);
    return 1;
}

void CKRTerminal::OnErrorId(int id) {
    switch (id) {
        case KR_CHANNEL_LOST:
            m_byConnected = 0;
            CKRSingleComSocket::OnErrorId(id);
            KRLOG(kMod, 6, "Client lost connection with server on TCP channel!\n");
            // During a deliberate close the loss is expected, so the application hears nothing and
            // Close is not entered again.
            if (m_byClosing) return;
            KRLOG(kMod, 6, "tell application SYS_EXIT_FORCE!!!");
            if (m_pIFace) m_pIFace->OnSystemExit(KR_SYSEXIT_FORCED);
            Close();
            break;
        case KR_CHANNEL_SEND_FAILED:
            CKRSingleComSocket::OnErrorId(id);
            break;
        case KR_CHANNEL_RECONNECTING:
            KRLOG(kMod, 6, "Client beggin reconnect with server on TCP channel!");
            if (m_pIFace) m_pIFace->OnSystemExit(KR_SYSEXIT_RECONNECT_BEGIN);
            break;
        // Restores the flag that a loss may have cleared; the closing flag is not touched.
        case KR_CHANNEL_RECONNECTED:
            m_byConnected = 1;
            KRLOG(kMod, 6, "Client finish reconnect with server on TCP channel success!");
            if (m_pIFace) m_pIFace->OnSystemExit(KR_SYSEXIT_RECONNECT_DONE);
            break;
        default:
            KRLOG(kMod, 6, "undefined error type:%d\n", id);
            break;
    }
}
