#pragma once
// Receive reordering: puts received RTP packets back into sequence order,
// holds each a little so late ones can take their place, skips a missing
// packet after a longer delay, drops duplicates and packets that come too
// late, and hands the rest on in order.

#include <atomic>
#include <cstdint>

#include "KRClock.h"
#include "packetbufman.h"

#define QOS_RING_SIZE 250
// How far ahead of the newest held packet a packet still belongs to the
// stream. Ahead of the ring's free space but within this window the ring has
// overrun: it gives up its oldest gaps early instead of dropping what it
// holds. Beyond it lies a jump (a restarted sender), which starts the ring
// again.
#define QOS_STREAM_WINDOW (2 * QOS_RING_SIZE)
// A packet up to this far behind the last released one is too late, however
// full the ring is; further back it is a jump.
#define QOS_LATE_WINDOW QOS_RING_SIZE
// ... but only while its stream flows: late packets come among their
// neighbours. Once the ring has taken nothing for longer than the lost
// delay, a packet further behind the last released one than this starts a
// new sequence (a restarted sender whose numbers begin below the old ones),
// as does a packet from another source; one this close is still a
// straggler of the old stream.
#define QOS_STRAGGLER_WINDOW 16

enum {
    QOS_OK = 0,
    QOS_NO_STATE = 2,
    QOS_OUT_OF_RANGE = 3,
    QOS_NO_STATE_CLOSE = 4,
    QOS_DUPLICATE = 7,
    QOS_TOO_LATE = 8,
};

struct QosTime {
    int32_t sec;
    int32_t usec;
};

struct QosSlot {
    PacketRef packet;
    uint32_t dataLen;  // occupied when not 0
    uint16_t seq;
    QosTime arrival;
};

struct QosState {
    int32_t started;
    QosTime uDelay;
    QosTime delayRange;
    QosTime uLostDelay;
    uint16_t held;
    QosSlot ring[QOS_RING_SIZE];
    QosTime now;
    uint16_t startPos, endPos;
    uint16_t startSeq, endSeq;
    uint16_t lastSeq;
};

struct QosStats {
    uint64_t earlyGiveUps;  // puts that released held packets early to make room
    uint64_t resets;        // jumps that dropped the held packets
    uint64_t newSequences;  // restarted senders and new sources (held packets released first)
};

class CKRQos {
public:
    CKRQos();
    virtual ~CKRQos();
    CKRQos(const CKRQos&) = delete;
    CKRQos& operator=(const CKRQos&) = delete;

    int MDStartQos(uint32_t uDelayMs, uint32_t delayRangeMs, uint32_t uLostDelayMs);
    int MDSetDelay(uint32_t ms);
    int MDSetDelayRange(uint32_t delayMs, uint32_t rangeMs);
    int MDSetLostDelay(uint32_t ms);
    // 0: the ring holds the packet with the caller's reference; any other
    // code: the caller keeps it and releases it.
    int MDPutPacketToQos(PacketBuffer* packet);
    // The same with a handle: taken (left empty) on 0, else left as it was.
    int MDPutPacketToQos(PacketRef& packet);
    // The same for a packet of RTP source `ssrc`: a packet of another source
    // than the ring's starts a new sequence.
    int MDPutPacketToQos(PacketRef& packet, uint32_t ssrc);
    int MDQosProcess(int flush);
    void MDQosPacketOut(QosSlot* slot);
    int MDResetQos(int flag);
    int MDCloseQos();

    // The millisecond clock (the system's unless a test sets another; null
    // for the system's).
    void SetClock(KRClock* clock) {
        m_clock.store(clock ? clock : &KRSystemClock(), std::memory_order_release);
    }
    uint16_t HeldCount() const { return m_state ? m_state->held : 0; }
    // Readable from any thread.
    QosStats GetQosStats() const { return QosStats{m_earlyGiveUps.load(), m_resets.load(), m_newSequences.load()}; }

protected:
    // Receives each packet in order; the ring releases its reference after.
    virtual void OnQosOutput(PacketBuffer* packet) = 0;

private:
    QosTime Now() const;
    uint32_t NowMs() const;
    uint32_t LostDelayMs() const;
    void Store(uint16_t pos, PacketRef& packet, uint16_t seq, const QosTime& at);
    bool Due(const QosSlot& s, int flush) const;
    void ReleaseAt(uint16_t pos);
    void DropAll();
    uint16_t FreePlaces() const;
    bool GiveUpHead();
    void MakeRoomFor(uint16_t newSeq);
    int Put(PacketRef& packet, bool hasSource, uint32_t ssrc);
    // Releases every held packet in order and clears started, so that the
    // next put starts the ring again.
    void StartNewSequence(uint16_t newSeq, const char* why);

    QosState* m_state;
    std::atomic<KRClock*> m_clock;
    std::atomic<uint64_t> m_earlyGiveUps;
    std::atomic<uint64_t> m_resets;
    std::atomic<uint64_t> m_newSequences{0};
    uint32_t m_takenMs = 0;     // clock of the last packet the ring took
    uint32_t m_ssrc = 0;        // the ring's source, when m_hasSource
    bool m_hasSource = false;
    uint32_t m_giveUpLogMs;  // rate limit of the early give-up line
    uint32_t m_giveUpUnlogged;
};
