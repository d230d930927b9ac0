#pragma once
// Server-style audio mixer: per-member caches of PCM blocks with due times,
// mixed on the ticks of a local clock source and coded as AAC.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

#include "KRCodecIFace.h"
#include "KREvent.h"
#include "KRIntPtrMap.h"
#include "KRPtrQueue.h"

constexpr int KR_AUDIO_PIECE = 16384;      // PCM is cached in pieces of this size
constexpr int KR_AUDIO_MIX_MAX = 0x18000;  // 98304: largest block and mix

struct KRAudioBlock {
    time_t sec;
    int ms;
    int size;
    unsigned char* pcm;
};

struct KRAudioMixRecord {
    uint32_t nIndex;
    uint32_t nLen;
    unsigned char pcm[KR_AUDIO_MIX_MAX];
};

class CKRAudioCacheMember {
public:
    enum {
        kDropAbove = 22,   // overdue blocks are dropped once more than this many wait
        kOverdueMs = 800,  // a block this late is never played
        kMaxBlocks = 64,   // bound: the oldest block goes when a member sends faster than it is mixed
    };

    CKRAudioCacheMember(uint32_t index, uint8_t userType);
    ~CKRAudioCacheMember();
    CKRAudioCacheMember(const CKRAudioCacheMember&) = delete;
    CKRAudioCacheMember& operator=(const CKRAudioCacheMember&) = delete;

    uint32_t Key() const { return m_nIndex * 256 + m_byUserType; }
    uint32_t Index() const { return m_nIndex; }
    int Count() { return m_queue.GetCount(); }

    // 1 when the copy was queued, 0 for a bad block.
    int InsertAudioBlock(time_t sec, int ms, int size, const unsigned char* pcm);
    // Copies out the first block that is not more than 800 ms overdue at
    // `now` (at most `cap` bytes; a larger one is dropped), dropping the
    // overdue ones before it. True when a block was copied.
    bool TakeDueBlock(time_t nowSec, int nowMs, int* len, unsigned char* out, int cap);

private:
    static void FreeBlock(void* item);

    uint32_t m_nIndex;
    uint8_t m_byUserType;
    CKRPtrQueue m_queue;
};

// Client of the local clock source: 12-byte packets (magic 0x05175CCE,
// seconds, milliseconds) over TCP from 127.0.0.1; only a source run by this
// user is accepted.
class CKRAudioTriggers {
public:
    enum : uint32_t { kMagic = 0x05175CCE };

    explicit CKRAudioTriggers(unsigned short port = 8000);
    ~CKRAudioTriggers();
    CKRAudioTriggers(const CKRAudioTriggers&) = delete;
    CKRAudioTriggers& operator=(const CKRAudioTriggers&) = delete;

    // 1 connected and receiving, 0 not.
    int Open();
    // 1 when a valid clock packet arrived within ms.
    int WaitTick(int ms = 5000);
    void Close();
    bool IsOpen() const { return m_sock >= 0; }

private:
    void ReceiveLoop();

    unsigned short m_port;
    int m_sock = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    CKREvent m_event;
};

class CKRAudioManager {
public:
    explicit CKRAudioManager(unsigned short clockPort = 8000);
    ~CKRAudioManager();
    CKRAudioManager(const CKRAudioManager&) = delete;
    CKRAudioManager& operator=(const CKRAudioManager&) = delete;

    // Makes the codec and connects the clock client (runs without it when
    // that fails). 1 with a codec, 0 without.
    int Start();
    void Stop();

    int InsertAudioBlock(uint32_t index, uint8_t userType, time_t sec, int ms, int len,
                         const unsigned char* pcm);
    void DeleteMemberAudio(uint32_t index);
    // Waits for a clock tick, mixes the members' due blocks into the records
    // (at most maxRecs) and codes the mix into out. 1, or -134 to -138.
    int MixAndEncode(unsigned char* out, int* outLen, int* recCount, KRAudioMixRecord* recs, int maxRecs);
    // The mix of the records without the member's own; 1 when any was mixed.
    int MixForMember(uint32_t index, int recCount, const KRAudioMixRecord* recs, int* outLen,
                     unsigned char* out);
    int GetAudioSpecificConfig(unsigned char* buf, int size);

    bool HasClock() const { return m_bLocalTriggers; }
    int MemberCount() { return m_members.GetCount(); }

private:
    int MixAudioBlock(unsigned char* out, int* outLen, int* recCount, KRAudioMixRecord* recs, int maxRecs);
    void DeleteAllMembers();

    CKRAudioTriggers m_triggers;
    CKRIntPtrMap m_members;
    KRCriticalSection* m_pcs;
    time_t m_startSec = 0;
    int m_startMs = 0;
    unsigned char* m_mix;  // KR_AUDIO_MIX_MAX bytes
    CKREvent m_event;
    CKRAudioCodeIFace* m_pAudiocode = nullptr;
    unsigned char* m_work = nullptr;  // 4 MiB
    bool m_bLocalTriggers = false;
};

// Mixes the records into mix (KR_AUDIO_MIX_MAX bytes, cleared first),
// leaving out the record of `skipIndex` when skip is set; the mix length.
int MixAudioRecords(const KRAudioMixRecord* recs, int count, unsigned char* mix, bool skip,
                    uint32_t skipIndex);
