#include "KRThreadProcessData.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRCommon.h"
#include "KRFile.h"
#include "KRLog.h"
#include "KRSocketAddr.h"
#include "KRTiming.h"

CKRThreadProcessData::CKRThreadProcessData(CKRListenSerBase* owner)
    : m_pOwner(owner),
      m_pEventGroup(new CKREventGroup),
      m_pReplies(new CKRPtrArray),
      m_pRepliesLock(NewCriticalSection()),
      m_pReplyQueue(new CKRReplyQueue(&CKRThreadProcessData::ReplyCallback, this)) {
    if (!m_pReplyQueue->Create(100)) {
        std::printf("CKRThreadProcessData create CKRMessage fail...\n");
        m_pReplyQueue->ClearCallback();
    }
}

CKRThreadProcessData::CKRThreadProcessData(const char* shortName, CKRListenSerBase* owner)
    : CKRThreadProcessData(owner) {
    SetShortName(shortName);
}

CKRThreadProcessData::~CKRThreadProcessData() {
    // The queue's worker files replies under the lock: stop it first.
    m_pReplyQueue->Stop();
    delete m_pReplyQueue;
    {
        CKRAutoLock lk(m_pRepliesLock);
        for (unsigned int i = 0; i < m_pReplies->GetCapacity(); ++i) FreeStoredReply(i);
    }
    FreeCriticalSection(m_pRepliesLock);
    m_pOwner = nullptr;
    m_unPort = 0;
    m_nChannelId = -1;
    m_nClientIndex = -1;
    m_byNetType = 1;
    delete m_pReplies;
    delete m_pEventGroup;
}

int CKRThreadProcessData::ReplyCallback(KRMsgPack* pack, void* user) {
    return static_cast<CKRThreadProcessData*>(user)->FileRespond(pack);
}

void CKRThreadProcessData::FreeStoredReply(unsigned int index) {
    auto* old = static_cast<KRMsgPack*>(m_pReplies->Get(index));
    if (old) {
        FreePack(old);
        m_pReplies->Set(index, nullptr);
    }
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
        CKRAutoLock lk(m_pRepliesLock);
        FreeStoredReply(static_cast<unsigned int>(type));
        if (CKREvent* ev = m_pEventGroup->FindEvent(static_cast<uint32_t>(reply))) ev->reset();
        m_unWaitKeyOffset = keyOffset;
        m_unWaitKey = keyOffset == kNoKey ? 0 : HeadWord(pack, keyOffset);
        m_nWaitType = reply;
        breaks = m_unBreaks;
    }
    if (!krsend(pack->PackLen(), pack)) {
        m_nWaitType = -1;
        return KR_RESPOND_SEND_FAILED;
    }
    // Only from here on may a broken connection end the wait early: a wake
    // meant for the time before this request went out must not end it.
    m_unWaitSeq++;
    m_nWakeType = reply;
    // A close that came between the send and the line above found no
    // waiter to wake: do not wait for a reply that cannot come.
    const int signalled = IsWork() ? m_pEventGroup->waittime(static_cast<uint32_t>(reply), ms) : 0;
    CKRAutoLock lk(m_pRepliesLock);
    m_nWaitType = -1;
    m_nWakeType = -1;
    m_unWaitKeyOffset = kNoKey;
    // A reply filed just as the time ran out is still this request's.
    auto* stored = static_cast<KRMsgPack*>(m_pReplies->Get(static_cast<unsigned int>(type)));
    int result = KR_RESPOND_TIMEOUT;
    if (stored && stored->shCmdMessage == reply) {
        if (stored->PackLen() > capacity) {
            KRLOG("CKRSocket", 6, "reply %d of %u bytes does not fit %u bytes!\n", reply, stored->PackLen(),
                  capacity);
            result = KR_RESPOND_TOO_LARGE;
        } else {
            std::memcpy(pack, stored, stored->PackLen());
            result = KR_RESPOND_OK;
        }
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
    FreeStoredReply(static_cast<unsigned int>(type));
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

namespace {
// Marks the wake a broken connection sends through the reply queue.
constexpr int16_t kWakeMark = -1;
}  // namespace

int CKRThreadProcessData::FileRespond(KRMsgPack* pack) {
    if (!pack) return 0;
    if (pack->shCmdMessage == 0 && pack->shSubType == kWakeMark) {
        CKRAutoLock lk(m_pRepliesLock);
        const int t = m_nWakeType;
        if (t != -1 && static_cast<uint32_t>(t) == pack->unParam1 && m_unWaitSeq == pack->unParam2) {
            m_pEventGroup->post(static_cast<uint32_t>(t));
        }
        return 0;
    }
    if (pack->shCmdMessage < 10000) return 0;
    const int reply = pack->shCmdMessage;
    CKRAutoLock lk(m_pRepliesLock);
    if (m_nWaitType != reply) {
        // Its request is gone (timed out) or never was: keep nothing.
        PayOwedReply(reply);
        KRLOG("CKRSocket", 1, "drop reply %d, no request waits for it\n", reply);
        return 0;
    }
    const uint32_t key = m_unWaitKeyOffset == kNoKey ? 0 : HeadWord(pack, m_unWaitKeyOffset);
    if (key != 0) {
        if (key != m_unWaitKey) {
            PayOwedReply(reply);
            KRLOG("CKRSocket", 1, "drop reply %d for %u, the request waits for %u\n", reply, key, m_unWaitKey);
            return 0;
        }
    } else if (PayOwedReply(reply)) {
        KRLOG("CKRSocket", 1, "drop reply %d, a late answer to an earlier request\n", reply);
        return 0;
    }
    const unsigned int index = reply - 10000u;
    KRMsgPack* copy = CopyPack(pack);
    if (!copy) return 0;
    FreeStoredReply(index);
    m_pReplies->Set(index, copy);
    m_pEventGroup->post(reply);
    return 0;
}

int CKRThreadProcessData::PostPackMessage(KRMsgPack* pack) {
    return m_pReplyQueue->PostPackMessage(pack);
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
    CKRAutoLock lk(m_pRepliesLock);
    m_unBreaks++;
    m_owed.clear();
}

void CKRThreadProcessData::WakeWaiter() {
    const int t = m_nWakeType;
    if (t == -1) return;
    // Replies reach the waiter through the reply queue. The wake goes the
    // same way, behind them, so a reply that came in before the connection
    // ended is still filed instead of being cut off by the wake.
    KRMsgPack wake{};
    wake.shSubType = kWakeMark;
    wake.unPriority = 3;
    wake.unParam1 = static_cast<uint32_t>(t);
    wake.unParam2 = m_unWaitSeq;
    if (!m_pReplyQueue->PostPackMessage(&wake)) m_pEventGroup->post(static_cast<uint32_t>(t));
}
