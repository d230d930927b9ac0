#include "KRThreadProcessData.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRCommon.h"
#include "KRFile.h"
#include "KRLog.h"
#include "KRSocketAddr.h"
#include "KRTiming.h"

CKRThreadProcessData::CKRThreadProcessData(CKRListenSerBase* owner)
    : m_pOwner(owner), m_pEventGroup(new CKREventGroup) {}

CKRThreadProcessData::CKRThreadProcessData(const char* shortName, CKRListenSerBase* owner)
    : CKRThreadProcessData(owner) {
    SetShortName(shortName);
}

CKRThreadProcessData::~CKRThreadProcessData() {
    {
        KRLockGuard<KRMutex> lk(m_repliesLock);
        FreePack(m_pEarlyReply);
        m_pEarlyReply = nullptr;
    }
    m_pOwner = nullptr;
    m_unPort = 0;
    m_nChannelId = -1;
    m_nClientIndex = -1;
    m_byNetType = 1;
    delete m_pEventGroup;
}

int CKRThreadProcessData::Close() {
    m_byNetType = 1;
    m_nClientIndex = 0;
    m_unServerIp = 0;
    m_unOwnIp = 0;
    m_nChannelId = -1;
    return 0;
}

int CKRThreadProcessData::SendPackWithTime(KRMsgPack* pack) {
    if (!pack) return 0;
    time_t sec = 0;
    int ms = 0;
    GetLocalTimeSecMs(&sec, &ms);
    pack->unParam1 = static_cast<uint32_t>(sec);
    pack->unParam2 = static_cast<uint32_t>(ms);
    return SendPack(pack);
}

int CKRThreadProcessData::SendAndWaitRespond(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity) {
    return WaitRespond(type, pack, ms, capacity, kNoKey);
}

int CKRThreadProcessData::SendAndWaitKeyed(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity,
                                           uint32_t keyOffset) {
    if (keyOffset > KR_PACK_HEAD_LEN - sizeof(uint32_t)) return KR_RESPOND_SEND_FAILED;
    return WaitRespond(type, pack, ms, capacity, keyOffset);
}

namespace {
uint32_t HeadWord(const KRMsgPack* pack, uint32_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(pack) + offset, sizeof(v));
    return v;
}
}  // namespace

int CKRThreadProcessData::WaitRespond(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity,
                                      uint32_t keyOffset) {
    if (!pack || type < 0 || type + 10000 > 0xFFFF) return KR_RESPOND_SEND_FAILED;
    std::lock_guard<std::mutex> one(m_requestLock);
    const int reply = type + 10000;
    m_pEventGroup->AddEvent(static_cast<uint32_t>(reply));
    uint32_t breaks = 0;
    {
        // A reply left from an earlier request that timed out must not
        // answer this one.
        KRLockGuard<KRMutex> lk(m_repliesLock);
        FreePack(m_pEarlyReply);
        m_pEarlyReply = nullptr;
        m_unFiledLen = 0;
        m_bWoken = false;
        if (CKREvent* ev = m_pEventGroup->FindEvent(static_cast<uint32_t>(reply))) ev->reset();
        m_unWaitKeyOffset = keyOffset;
        m_unWaitKey = keyOffset == kNoKey ? 0 : HeadWord(pack, keyOffset);
        m_nWaitType = reply;
        breaks = m_unBreaks;
    }
    if (!krsend(pack->PackLen(), pack)) {
        KRLockGuard<KRMutex> lk(m_repliesLock);
        m_nWaitType = -1;
        return KR_RESPOND_SEND_FAILED;
    }
    {
        // The send no longer reads the buffer: a reply may now go straight
        // into it. Only from here on may a broken connection end the wait
        // early: a wake meant for the time before this request went out
        // must not end it.
        KRLockGuard<KRMutex> lk(m_repliesLock);
        m_pWaitBuf = pack;
        m_unWaitCapacity = capacity;
        m_nWakeType = reply;
    }
    // A close that came between the send and the lines above found no
    // waiter to wake: do not wait for a reply that cannot come.
    int signalled = 0;
    if (IsWork()) {
        // Replies and wakes post after letting the lock go, so a post meant
        // for an earlier request of this type may come in late: only a
        // reply or a wake for this one ends the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (uint32_t left = ms;;) {
            if (!m_pEventGroup->waittime(static_cast<uint32_t>(reply), left)) break;
            {
                KRLockGuard<KRMutex> lk(m_repliesLock);
                if (m_unFiledLen || m_pEarlyReply || m_bWoken) {
                    signalled = 1;
                    break;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            left = static_cast<uint32_t>(
                std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        }
    }
    KRLockGuard<KRMutex> lk(m_repliesLock);
    m_bWoken = false;
    m_nWaitType = -1;
    m_nWakeType = -1;
    m_unWaitKeyOffset = kNoKey;
    m_pWaitBuf = nullptr;
    // A reply filed just as the time ran out is still this request's.
    const KRMsgPack* early = m_pEarlyReply;
    const uint32_t filed = m_unFiledLen ? m_unFiledLen : (early ? early->PackLen() : 0);
    int result = KR_RESPOND_TIMEOUT;
    if (filed > capacity) {
        KRLOG("CKRSocket", 6, "reply %d of %u bytes does not fit %u bytes!\n", reply, filed, capacity);
        result = KR_RESPOND_TOO_LARGE;
    } else if (m_unFiledLen) {
        result = KR_RESPOND_OK;  // already in the buffer
    } else if (early) {
        std::memcpy(pack, early, filed);
        result = KR_RESPOND_OK;
    } else if (!signalled) {
        // Timed out: the reply may still come, and the next reply of this
        // type is that one, not an answer to a later request. A request
        // woken by a broken connection, or whose wait spans a break, owes
        // nothing: its reply went with the old socket.
        if (breaks == m_unBreaks) {
            OwedReplies& owed = m_owed[reply];
            owed.count++;
            owed.sinceMs = GetMsTick();
        }
        std::memset(pack, 0, pack->PackLen());
    }
    FreePack(m_pEarlyReply);
    m_pEarlyReply = nullptr;
    m_unFiledLen = 0;
    return result;
}

bool CKRThreadProcessData::PayOwedReply(int reply) {
    auto it = m_owed.find(reply);
    if (it == m_owed.end()) return false;
    // A reply later than this is taken as lost, or one request the server
    // never answered would cost every later request of its type.
    const uint32_t keep = static_cast<uint32_t>(KRGetTiming().lateReplyKeepMs);
    if (GetMsTick() - it->second.sinceMs >= keep) {
        KRLOG("CKRSocket", 1, "forget %u replies %d owed for %u ms\n", it->second.count, reply, keep);
        m_owed.erase(it);
        return false;
    }
    if (--it->second.count == 0) m_owed.erase(it);
    return true;
}

int CKRThreadProcessData::FileRespond(KRMsgPack* pack) {
    if (!pack || pack->shCmdMessage < 10000) return 0;
    const int reply = pack->shCmdMessage;
    // Posted after the lock is let go, so that the woken waiter does not
    // run straight into it.
    if (FileReply(pack, reply)) m_pEventGroup->post(static_cast<uint32_t>(reply));
    return 0;
}

bool CKRThreadProcessData::FileReply(KRMsgPack* pack, int reply) {
    KRLockGuard<KRMutex> lk(m_repliesLock);
    if (m_nWaitType != reply) {
        // Its request is gone (timed out) or never was: keep nothing.
        PayOwedReply(reply);
        KRLOG("CKRSocket", 1, "drop reply %d, no request waits for it\n", reply);
        return false;
    }
    const uint32_t key = m_unWaitKeyOffset == kNoKey ? 0 : HeadWord(pack, m_unWaitKeyOffset);
    if (key != 0) {
        if (key != m_unWaitKey) {
            PayOwedReply(reply);
            KRLOG("CKRSocket", 1, "drop reply %d for %u, the request waits for %u\n", reply, key, m_unWaitKey);
            return false;
        }
    } else if (PayOwedReply(reply)) {
        KRLOG("CKRSocket", 1, "drop reply %d, a late answer to an earlier request\n", reply);
        return false;
    }
    const uint32_t len = pack->PackLen();
    if (m_pWaitBuf) {
        // The waiter reads its buffer only under this lock, after it has
        // stopped waiting; one too large is left out and only its length kept.
        if (len <= m_unWaitCapacity) std::memcpy(m_pWaitBuf, pack, len);
        m_unFiledLen = len;
    } else {
        // The send may still be reading the request's buffer: keep a copy.
        KRMsgPack* copy = CopyPack(pack);
        if (!copy) return false;
        FreePack(m_pEarlyReply);
        m_pEarlyReply = copy;
    }
    return true;
}

int CKRThreadProcessData::PostPackMessage(KRMsgPack* pack) {
    FileRespond(pack);
    return 1;
}

uint8_t CKRThreadProcessData::GetNetType() {
    return m_byNetType;
}

void CKRThreadProcessData::SetShortName(const char* name) {
    std::memset(m_szShortName, 0, sizeof(m_szShortName));
    if (name) std::strncpy(m_szShortName, name, 7);
}

void CKRThreadProcessData::DispatchPackMessage(uint32_t len, KRMsgPack* pack) {
    // A message must hold a whole head and exactly the payload it announces.
    if (!pack || len < KR_PACK_HEAD_LEN || pack->PackLen() != len) {
        KRLOG("CKRSocket", 6, "drop a received message of %u bytes: length does not match its head\n", len);
        return;
    }
    if (pack->shCmdMessage <= 10000) {
        try {
            OnPackMessage(pack);
        } catch (...) {
            KRLOG("CKRSocket", 6, "ProcessReciveData exception error");
        }
    } else {
        try {
            OnPackRespond(pack);
        } catch (...) {
            KRLOG("CKRSocket", 6, "ProcessRespondData exception error");
        }
    }
}

uint32_t CKRThreadProcessData::GetExportIp() {
    return single_GetLocalIpByServer(m_unServerIp);
}

int CKRThreadProcessData::InitSocketChannel(KRSOCKET sock, uint32_t serverIp, int clientIndex,
                                            KRInitBlock* block) {
    if (!block) return 0;
    if (block->byCmd == SOCKET_INIT_TYPE_INIT) {
        m_unOwnIp = single_GetSockLocalIp(sock);
        // Replies owed on an earlier connection cannot come on a new one.
        ConnectionBroken();
    }
    const bool firstInit = m_nChannelId == -1;
    if (!OnInitChannel(sock, serverIp, clientIndex, block)) {
        KRLOG("CKRSocket", 6, "Create failed!\n");
        m_unOwnIp = 0;
        return 0;
    }
    if (firstInit) {
        uint32_t area = 0;
        uint8_t type = 1;
        char name[64];
        const uint8_t assumed = 1;
        g_IpFile.GetIPOwnerInfor(serverIp, &area, &type, name, &assumed);
        m_byNetType = type;
    }
    m_nClientIndex = clientIndex;
    m_unServerIp = serverIp;
    m_nChannelId = block->nChannelId;
    return 1;
}

void CKRThreadProcessData::ConnectionBroken() {
    KRLockGuard<KRMutex> lk(m_repliesLock);
    m_unBreaks++;
    m_owed.clear();
}

void CKRThreadProcessData::WakeWaiter() {
    // Replies are filed on the receive thread as they come, so one that came
    // in before the connection ended is in by the time the receive thread
    // wakes the waiter; under the lock, a wake finds only a request that is
    // out and still waits.
    int t;
    {
        KRLockGuard<KRMutex> lk(m_repliesLock);
        t = m_nWakeType;
        if (t == -1) return;
        m_bWoken = true;
    }
    m_pEventGroup->post(static_cast<uint32_t>(t));
}
