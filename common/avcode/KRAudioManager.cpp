/*
 * Queues PCM per user and, paced by a clock, mixes the queued blocks into one encoded stream.
 * InsertAudioBlock cuts incoming audio into pieces and stores them with the sender's member.
 * MixAndEncode waits for a tick from CKRAudioTriggers, whose thread reads clock packets from a
 * loopback socket, then takes a block per member, mixes and encodes. The unmixed records go back
 * to the caller, who can pass them to MixForMember for a mix without one user's own sound. m_pcs
 * guards the members and the shared mix buffer, and Start must come before inserting or mixing.
 */
#include "KRAudioManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "KRAudioIFace.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRPeerCred.h"
#include "KRSocket.h"

CKRAudioCacheMember::CKRAudioCacheMember(uint32_t index, uint8_t userType)
    : m_nIndex(index), m_byUserType(userType) {
    m_queue.Init(&CKRAudioCacheMember::FreeBlock);
}

CKRAudioCacheMember::~CKRAudioCacheMember() {
    m_queue.Close();
}

void CKRAudioCacheMember::FreeBlock(void* item) {
    auto* b = static_cast<KRAudioBlock*>(item);
    if (!b) return;
    delete[] b->pcm;
    delete b;
}

// Stores a copy, so the caller keeps its buffer. Before the new block goes in, the queue is
// thinned: first overdue blocks, then the oldest ones until fewer than kMaxBlocks remain.
int CKRAudioCacheMember::InsertAudioBlock(time_t sec, int ms, int size, const unsigned char* pcm) {
    if (!pcm || size <= 0 || size > KR_AUDIO_MIX_MAX) return 0;
    if (m_queue.GetCount() > kDropAbove) {
        time_t now;
        int nowMs;
        GetLocalTimeSecMs(&now, &nowMs);
        void* item = nullptr;
        // With 0 as second argument the head is expected to stay queued, and PopAndFree removes it
        // once it proves overdue. The walk stops at the first block that is still in time.
        while (m_queue.Pop(&item, 0) && item) {
            auto* head = static_cast<KRAudioBlock*>(item);
            if (DiffTimeMs(now, nowMs, head->sec, head->ms) <= kOverdueMs) break;
            KRLOG("CKRAudioCacheMember", 1, "InsertAudioBlock->Losss audio data..userindex%d, type:%d\n",
                  static_cast<int>(m_nIndex), m_byUserType);
            m_queue.PopAndFree();
            item = nullptr;
        }
    }
    // Blocks that are not yet overdue would otherwise pile up without end.
    while (m_queue.GetCount() >= kMaxBlocks) {
        KRLOG("CKRAudioCacheMember", 1, "InsertAudioBlock->Losss audio data..userindex%d, type:%d\n",
              static_cast<int>(m_nIndex), m_byUserType);
        m_queue.PopAndFree();
    }
    auto* b = new (std::nothrow) KRAudioBlock{sec, ms, size, nullptr};
    if (!b) return 0;
    b->pcm = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    if (!b->pcm) {
        delete b;
        return 0;
    }
    std::memcpy(b->pcm, pcm, static_cast<size_t>(size));
    if (m_queue.Push(b) != 1) {
        FreeBlock(b);
        return 0;
    }
    return 1;
}

// Hands out the first queued block that is not overdue and fits cap, freeing those it passes over.
// Pop with 1 gives the block to this method, so each path must free it. *len is set only when the
// result is true.
bool CKRAudioCacheMember::TakeDueBlock(time_t nowSec, int nowMs, int* len, unsigned char* out, int cap) {
    void* item = nullptr;
    while (m_queue.Pop(&item, 1) && item) {
        auto* b = static_cast<KRAudioBlock*>(item);
        item = nullptr;
        if (DiffTimeMs(nowSec, nowMs, b->sec, b->ms) > kOverdueMs || b->size > cap) {
            FreeBlock(b);
            continue;
        }
        std::memcpy(out, b->pcm, static_cast<size_t>(b->size));
        *len = b->size;
        FreeBlock(b);
        return true;
    }
    return false;
}

CKRAudioTriggers::CKRAudioTriggers(unsigned short port) : m_port(port) {
    m_event.create();
}

CKRAudioTriggers::~CKRAudioTriggers() {
    Close();
}

// Returns 1 at once when already connected, so a second call starts no second thread.
int CKRAudioTriggers::Open() {
    if (m_sock >= 0) return 1;
    int sock = single_connect("127.0.0.1", m_port);
    if (sock < 0 || sock == 0) return 0;
    // Clock packets pace the mixing: only a source of this user may give them.
    if (!krplat::LoopbackPeerIsSameUser(sock)) {
        KRLOG("CKRAudioTriggers", 6, "clock source on port %d belongs to another user, refused!\n", m_port);
        single_close(sock);
        return 0;
    }
    // ReceiveLoop reads the socket and the stop flag, so both must be set before the thread
    // starts. The reset discards the post that an earlier Close left behind, which would pass for
    // a tick.
    m_sock = sock;
    m_stop = false;
    m_event.reset();
    m_thread = std::thread(&CKRAudioTriggers::ReceiveLoop, this);
    return 1;
}

// A packet is three little-endian 32-bit values: kMagic, seconds and milliseconds. It counts as a
// tick when its time is within a second of the local clock: a difference of 1000 ms passes, 1001
// does not.
void CKRAudioTriggers::ReceiveLoop() {
    unsigned char pkt[12];
    while (!m_stop) {
        if (single_recive(m_sock, pkt, sizeof(pkt), 0) != 1) break;
        const uint32_t v[3] = {krbo::GetLe32(pkt), krbo::GetLe32(pkt + 4), krbo::GetLe32(pkt + 8)};
        if (v[0] != kMagic) continue;
        int32_t diff = DiffTimeMsToNow(static_cast<time_t>(v[1]), static_cast<int>(v[2]));
        if (diff >= -1000 && diff <= 1000) m_event.post();
    }
}

int CKRAudioTriggers::WaitTick(int ms) {
    return m_event.waittime(static_cast<unsigned>(ms));
}

// The order matters: shutdown wakes a thread blocked in its receive, join waits for it, and only
// then is the descriptor closed, so the thread cannot read from a number already reused. The last
// post releases a caller waiting in WaitTick.
void CKRAudioTriggers::Close() {
    m_stop = true;
    if (m_sock >= 0) shutdown(m_sock, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_sock >= 0) {
        single_close(m_sock);
        m_sock = -1;
    }
    m_event.post();
}

CKRAudioManager::CKRAudioManager(unsigned short clockPort)
    : m_triggers(clockPort),
      m_members(128),
      m_pcs(NewCriticalSection()),
      m_mix(new unsigned char[KR_AUDIO_MIX_MAX]) {
    std::memset(m_mix, 0, KR_AUDIO_MIX_MAX);
    GetLocalTimeSecMs(&m_startSec, &m_startMs);
    m_event.create();
}

// Stop locks m_pcs to delete the members, so it runs first and the lock is freed last.
CKRAudioManager::~CKRAudioManager() {
    Stop();
    if (m_pAudiocode) DestroyAudioCodec(m_pAudiocode);
    delete[] m_work;
    delete[] m_mix;
    FreeCriticalSection(m_pcs);
}

// The result depends on the codec alone: without a clock source Start still gives 1, but
// MixAndEncode then returns -134 until a later Start connects.
int CKRAudioManager::Start() {
    if (!m_pAudiocode) m_pAudiocode = CreateAudioCodec();
    if (!m_work) m_work = new (std::nothrow) unsigned char[4 << 20];
    m_bLocalTriggers = m_triggers.Open() == 1;
    if (!m_bLocalTriggers) KRLOG("CKRAudioManager", 6, "连接外部音频触发源失败!\n");
    return m_pAudiocode ? 1 : 0;
}

void CKRAudioManager::Stop() {
    DeleteAllMembers();
    if (m_bLocalTriggers) {
        m_triggers.Close();
        m_bLocalTriggers = false;
    }
    m_event.post();
}

void CKRAudioManager::DeleteAllMembers() {
    CKRAutoLock lock(m_pcs);
    uint32_t key;
    void* value;
    // Starting again from the first entry after each removal avoids keeping a map position that
    // the removal may have changed.
    while (m_members.GetFirst(&key, &value) == 0) {
        m_members.Remove(key);
        delete static_cast<CKRAudioCacheMember*>(value);
    }
}

int CKRAudioManager::InsertAudioBlock(uint32_t index, uint8_t userType, time_t sec, int ms, int len,
                                      const unsigned char* pcm) {
    CKRAutoLock lock(m_pcs);
    if (len > KR_AUDIO_MIX_MAX) {
        KRLOG("CKRAudioManager", 6, "InsertAudioBlock fail, nLen:%d is too large!\n", len);
        return -138;
    }
    if (!m_pAudiocode) return -134;
    // The low byte holds the type, so a user has a separate queue per type: index 5 with type 2
    // gives 1282.
    const uint32_t key = index * 256 + userType;
    void* value = nullptr;
    if (!m_members.Find(key, &value) || !value) {
        auto* m = new (std::nothrow) CKRAudioCacheMember(index, userType);
        if (!m || m_members.Insert(key, m) != 1) {
            delete m;
            KRLOG("CKRAudioManager", 6, "recv audio date from invalid user, nIndex:%d byUserType:%d!\n",
                  static_cast<int>(index), userType);
            return -137;
        }
        value = m;
    }
    auto* member = static_cast<CKRAudioCacheMember*>(value);
    int result = 0;
    // The pieces share one time stamp. A remainder shorter than KR_AUDIO_PIECE is not queued, and
    // the result is that of the last piece, or 0 if there was none.
    for (int off = 0; pcm && off + KR_AUDIO_PIECE <= len; off += KR_AUDIO_PIECE) {
        result = member->InsertAudioBlock(sec, ms, KR_AUDIO_PIECE, pcm + off);
    }
    return result;
}

void CKRAudioManager::DeleteMemberAudio(uint32_t index) {
    CKRAutoLock lock(m_pcs);
    bool found = false;
    // Tries each value the low byte of the key can have, since a user may have sent several types.
    for (uint32_t type = 0; type < 256; ++type) {
        void* value = nullptr;
        if (m_members.Find(index * 256 + type, &value)) {
            m_members.Remove(index * 256 + type);
            delete static_cast<CKRAudioCacheMember*>(value);
            found = true;
        }
    }
    if (!found)
        KRLOG("CKRAudioManager", 1, "DeleteMemberAudio fail, index:%d is not exist!\n",
              static_cast<int>(index));
}

int MixAudioRecords(const KRAudioMixRecord* recs, int count, unsigned char* mix, bool skip,
                    uint32_t skipIndex) {
    // Mixing starts from silence, and mixing 0 with b gives b, so a lone record comes through
    // unchanged.
    std::memset(mix, 0, KR_AUDIO_MIX_MAX);
    int mixLen = -1;
    for (int i = 0; i < count; ++i) {
        const KRAudioMixRecord& r = recs[i];
        if (skip && r.nIndex == skipIndex) continue;
        int len =
            r.nLen > static_cast<uint32_t>(KR_AUDIO_MIX_MAX) ? KR_AUDIO_MIX_MAX : static_cast<int>(r.nLen);
        // -1 means that no record has been used yet; if all are skipped, the function returns 0.
        if (mixLen < 0) mixLen = len;
        if (len > mixLen) {
            MixSample16(mixLen, reinterpret_cast<int16_t*>(mix), reinterpret_cast<const int16_t*>(r.pcm));
            KRLOG("CKRAudioManager", 1, "......data size:%d is big than old:%d...\n", len, mixLen);
            mixLen = len;
        } else {
            MixSample16(len, reinterpret_cast<int16_t*>(mix), reinterpret_cast<const int16_t*>(r.pcm));
        }
    }
    return mixLen < 0 ? 0 : mixLen;
}

// Takes at most one block per member; members not reached because of maxRecs keep theirs. Returns
// 1, -136 when no member had a block in time, or -135 for a missing argument or codec or a failed
// encode.
int CKRAudioManager::MixAudioBlock(unsigned char* out, int* outLen, int* recCount, KRAudioMixRecord* recs,
                                   int maxRecs) {
    CKRAutoLock lock(m_pcs);
    if (!m_pAudiocode || !m_pcs || !out || !outLen || !recCount || !recs) {
        KRLOG("CKRAudioManager", 6, "m_bLocalTriggers:%d m_pAudiocode:%d,m_pcs:%d failed!\n",
              m_bLocalTriggers ? 1 : 0, m_pAudiocode ? 1 : 0, m_pcs ? 1 : 0);
        return -135;
    }
    time_t now;
    int nowMs;
    GetLocalTimeSecMs(&now, &nowMs);
    int n = 0;
    uint32_t key;
    void* value;
    for (int i = m_members.GetFirst(&key, &value); i >= 0 && n < maxRecs;
         i = m_members.GetNext(i, &key, &value)) {
        auto* m = static_cast<CKRAudioCacheMember*>(value);
        int len = 0;
        if (m->TakeDueBlock(now, nowMs, &len, recs[n].pcm, KR_AUDIO_MIX_MAX)) {
            recs[n].nIndex = m->Index();
            recs[n].nLen = static_cast<uint32_t>(len);
            ++n;
        }
    }
    *recCount = n;
    if (n == 0) return -136;
    int mixLen = MixAudioRecords(recs, n, m_mix, false, 0);
    // With CKRAudioFdkAac as the codec, mixLen must be a whole number of input frames, or Encode
    // refuses it.
    if (m_pAudiocode->Encode(m_mix, mixLen, out, outLen) != 1) {
        KRLOG("CKRAudioManager", 6, "MixAudioBlock failed because encode failed!\n");
        return -135;
    }
    return 1;
}

int CKRAudioManager::MixAndEncode(unsigned char* out, int* outLen, int* recCount, KRAudioMixRecord* recs,
                                  int maxRecs) {
    // The waiting is done without m_pcs, so blocks can be inserted meanwhile. The result of
    // WaitTick is not looked at: when the wait runs out, mixing is tried anyway.
    if (m_bLocalTriggers) {
        m_triggers.WaitTick(5000);
        return MixAudioBlock(out, outLen, recCount, recs, maxRecs);
    }
    // Without a clock this wait keeps a looping caller from spinning; Stop posts the event to cut
    // it short.
    m_event.waittime(500);
    return -134;
}

// Gives PCM, not encoded audio. out must have KR_AUDIO_MIX_MAX bytes, because mixing clears that
// much whatever the final length. Returns 0 when all records belong to index, as nothing would be
// left to hear.
int CKRAudioManager::MixForMember(uint32_t index, int recCount, const KRAudioMixRecord* recs, int* outLen,
                                  unsigned char* out) {
    if (!recs || !out || !outLen || recCount <= 0) return 0;
    bool any = false;
    for (int i = 0; i < recCount; ++i) any = any || recs[i].nIndex != index;
    if (!any) return 0;
    *outLen = MixAudioRecords(recs, recCount, out, true, index);
    return 1;
}

int CKRAudioManager::GetAudioSpecificConfig(unsigned char* buf, int size) {
    return m_pAudiocode ? m_pAudiocode->GetAudioSpecificConfig(buf, size) : 0;
}
