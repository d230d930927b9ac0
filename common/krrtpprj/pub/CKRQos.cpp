/*
 * Puts packets back into sequence order and hands them to OnQosOutput after a wait. Put files each
 * packet in a ring at the place its sequence number gives, and MDQosProcess, which has to be
 * called again and again, releases from the head what is due. startPos with startSeq and endPos
 * with endSeq bound the window and must move together; lastSeq is the last number released.
 * Sequence differences are cut to 16 bits, so the step from 65535 to 0 counts as one. MDStartQos
 * sets the delays before the first packet.
 */
#include "CKRQos.h"

#include <cstring>
#include <new>

#include "KRCommon.h"
#include "KRLog.h"

namespace {

// 1500 ms becomes 1 s and 500000 us.
QosTime MsToTime(uint32_t ms) {
    return QosTime{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
}

// Borrows a second when the microseconds go negative: 5 s 100000 us minus 4 s 900000 us gives 0 s
// 200000 us. A time that lies ahead of now counts as age zero.
QosTime Age(const QosTime& now, const QosTime& at) {
    QosTime d{now.sec - at.sec, now.usec - at.usec};
    if (d.usec < 0) {
        d.usec += 1000000;
        d.sec -= 1;
    }
    if (d.sec < 0) return QosTime{0, 0};
    return d;
}

bool AtLeast(const QosTime& a, const QosTime& b) {
    return a.sec > b.sec || (a.sec == b.sec && a.usec >= b.usec);
}

uint16_t Seq(PacketBuffer* p) {
    return p->Info()->seq;
}

}  // namespace

// The letter must be a string literal, as it is joined to the text around it. It names the case in
// Put: C at or past the end, B inside the window, A before its start, D too late, E a jump.
#define QOS_ERROR_LINE(letter, st, newSeq)                                                       \
    KRLOG("QOS", 0,                                                                              \
          "Qos: Error" letter                                                                    \
          ": lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d", \
          (st)->lastSeq, (st)->startSeq, (st)->endSeq, (newSeq), (st)->startPos, (st)->endPos)

CKRQos::CKRQos()
    : m_state(new (std::nothrow) QosState()),
      m_clock(&KRSystemClock()),
      m_earlyGiveUps(0),
      m_resets(0),
      m_giveUpLogMs(0),
      m_giveUpUnlogged(0) {
    if (!m_state) KRLOG("qos", 6, "FATAL ERROR:malloc QosState failed!");
}

CKRQos::~CKRQos() {
    delete m_state;
}

QosTime CKRQos::Now() const {
    return MsToTime(NowMs());
}

uint32_t CKRQos::NowMs() const {
    return m_clock.load(std::memory_order_acquire)->NowMs();
}

uint32_t CKRQos::LostDelayMs() const {
    return static_cast<uint32_t>(m_state->uLostDelay.sec) * 1000u +
           static_cast<uint32_t>(m_state->uLostDelay.usec) / 1000u;
}

// Values are checked before anything is stored, so a refused call leaves the old settings in
// force. Clearing started makes the next packet open a new window.
int CKRQos::MDStartQos(uint32_t uDelayMs, uint32_t delayRangeMs, uint32_t uLostDelayMs) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at StartQos!");
        return QOS_NO_STATE;
    }
    if (uLostDelayMs > 200000) {
        KRLOG("qos", 6, "QOS: uLostDelay is oversize!");
        return QOS_OUT_OF_RANGE;
    }
    if (uDelayMs > 1000 || delayRangeMs > 1000) {
        KRLOG("qos", 6, "QOS: uDelay is oversize!");
        return QOS_OUT_OF_RANGE;
    }
    m_state->started = 0;
    m_state->held = 0;
    m_state->uDelay = MsToTime(uDelayMs);
    m_state->delayRange = MsToTime(delayRangeMs);
    m_state->uLostDelay = MsToTime(uLostDelayMs);
    for (auto& s : m_state->ring) s.dataLen = 0;
    return QOS_OK;
}

// Also applies to packets already held, because Due compares their age with the current setting.
int CKRQos::MDSetDelay(uint32_t ms) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDSetDelay!");
        return QOS_NO_STATE;
    }
    if (ms > 1000) {
        KRLOG("qos", 6, "QOS: uDelay is oversize2!");
        return QOS_OUT_OF_RANGE;
    }
    m_state->uDelay = MsToTime(ms);
    return QOS_OK;
}

int CKRQos::MDSetDelayRange(uint32_t delayMs, uint32_t rangeMs) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDSetDelayRange!");
        return QOS_NO_STATE;
    }
    if (delayMs > 1000 || rangeMs > 1000) {
        KRLOG("qos", 6, "QOS: Delay is not in range!");
        return QOS_OUT_OF_RANGE;
    }
    m_state->uDelay = MsToTime(delayMs);
    m_state->delayRange = MsToTime(rangeMs);
    return QOS_OK;
}

int CKRQos::MDSetLostDelay(uint32_t ms) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDSetLostDelay!");
        return QOS_NO_STATE;
    }
    if (ms > 200000) {
        KRLOG("qos", 6, "QOS: uLostDelay is oversize1!");
        return QOS_OUT_OF_RANGE;
    }
    m_state->uLostDelay = MsToTime(ms);
    return QOS_OK;
}

// Moves the reference into the slot and leaves the caller's empty. The caller has checked that the
// place is free and adjusts the window bounds itself.
void CKRQos::Store(uint16_t pos, PacketRef& packet, uint16_t seq, const QosTime& at) {
    QosSlot& s = m_state->ring[pos];
    // A zero-length packet still occupies its place.
    s.dataLen = packet->dataLen ? packet->dataLen : 1;
    s.packet = std::move(packet);
    s.seq = seq;
    s.arrival = at;
    m_state->held++;
}

// Counts the places after endPos up to the one before startPos. With startPos 5 and endPos 8 the
// window covers four places and QOS_RING_SIZE - 4 are free. Adding the size twice keeps the sum
// positive when endPos is the larger.
uint16_t CKRQos::FreePlaces() const {
    const QosState* st = m_state;
    return static_cast<uint16_t>((st->startPos + 2 * QOS_RING_SIZE - st->endPos - 1) % QOS_RING_SIZE);
}

// Gives up the oldest position of the window: releases its packet, or skips
// it when it is a gap, as the lost delay would have done. False when the
// window holds nothing more.
bool CKRQos::GiveUpHead() {
    QosState* st = m_state;
    QosSlot& s = st->ring[st->startPos];
    // On the last place the positions stay and only the numbers move on: the emptied slot now
    // stands for seq + 1, where the next packet in order will land.
    if (st->startPos == st->endPos) {
        if (!s.dataLen) return false;
        const uint16_t seq = s.seq;
        ReleaseAt(st->startPos);
        st->endSeq = st->startSeq = static_cast<uint16_t>(seq + 1);
        st->held = 0;
        return true;
    }
    if (s.dataLen) {
        const uint16_t seq = s.seq;
        ReleaseAt(st->startPos);
        st->startSeq = static_cast<uint16_t>(seq + 1);
    } else {
        // lastSeq is not touched for a gap; it names only packets that were really released.
        st->startSeq++;
    }
    st->startPos = static_cast<uint16_t>((st->startPos + 1) % QOS_RING_SIZE);
    return true;
}

// newSeq lies ahead of the free space but within the stream window: the
// oldest gaps are given up now rather than dropping every held packet.
void CKRQos::MakeRoomFor(uint16_t newSeq) {
    QosState* st = m_state;
    const uint16_t lastBefore = st->lastSeq;
    // Each place given up frees one more. If newSeq is 5 beyond the free places, five steps are
    // enough, unless the window runs empty first.
    while (static_cast<uint16_t>(newSeq - st->endSeq) > FreePlaces()) {
        if (!GiveUpHead()) {
            // Nothing is held and the packet is still too far ahead: the
            // missing ones before it are given up and the ring restarts.
            st->started = 0;
            break;
        }
    }
    m_earlyGiveUps++;
    const uint32_t now = m_clock.load(std::memory_order_acquire)->NowMs();
    // Logs at most once a second and counts the calls in between. Zero means nothing was logged
    // yet, so a clock reading of 0 is stored as 1.
    if (m_giveUpLogMs == 0 || now - m_giveUpLogMs >= 1000) {
        KRLOG("QOS", 0,
              "Qos: overrun: gave up early from lastSeq = %d to %d for newSeq = %d (%u more in the last "
              "second)",
              lastBefore, st->lastSeq, newSeq, m_giveUpUnlogged);
        m_giveUpLogMs = now ? now : 1;
        m_giveUpUnlogged = 0;
    } else {
        m_giveUpUnlogged++;
    }
}

// Takes the reference over only if the packet is stored: Store has then emptied ref, and the
// release below has nothing to let go.
int CKRQos::MDPutPacketToQos(PacketBuffer* packet) {
    PacketRef ref(packet);
    const int code = MDPutPacketToQos(ref);
    // Refused: the reference stays the caller's.
    (void)ref.release();
    return code;
}

int CKRQos::MDPutPacketToQos(PacketRef& packet) {
    return Put(packet, false, 0);
}

int CKRQos::MDPutPacketToQos(PacketRef& packet, uint32_t ssrc) {
    return Put(packet, true, ssrc);
}

// Flushes what is held and clears started, so that Put falls through to its restart. A jump goes
// through MDResetQos instead, which drops the held packets.
void CKRQos::StartNewSequence(uint16_t newSeq, const char* why) {
    QosState* st = m_state;
    KRLOG("QOS", 0, "Qos: new sequence at newSeq = %d (lastSeq = %d): %s", newSeq, st->lastSeq, why);
    m_newSequences++;
    // What the old sequence holds is still good: it goes on first.
    MDQosProcess(1);
    st->started = 0;
}

// Sorts newSeq into one of several ranges, tested in order from the end of the window; later tests
// rely on the earlier ones having failed. A pass returns, leaves the loop, or makes room and tries
// again. Any code but QOS_OK leaves the reference with the caller, and a null packet counts as
// QOS_OK.
int CKRQos::Put(PacketRef& packet, bool hasSource, uint32_t ssrc) {
    QosState* st = m_state;
    if (!st) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDPutPacketToQos!");
        return QOS_NO_STATE;
    }
    if (!packet) return QOS_OK;
    const uint16_t newSeq = Seq(packet.get());
    if (st->started && hasSource && m_hasSource && ssrc != m_ssrc) StartNewSequence(newSeq, "another source");
    while (st->started) {
        // Places ahead of endPos.
        const uint16_t freeplaces = FreePlaces();
        // At or ahead of the end: with endSeq 65534, newSeq 1 lies three places on, and the two
        // skipped places stay empty as gaps. A difference of 0 is a duplicate, unless the window
        // is empty and waits for this very number.
        if (static_cast<uint16_t>(newSeq - st->endSeq) <= freeplaces) {
            const uint16_t p = static_cast<uint16_t>(
                (st->endPos + static_cast<uint16_t>(newSeq - st->endSeq)) % QOS_RING_SIZE);
            if (st->ring[p].dataLen) {
                QOS_ERROR_LINE("C", st, newSeq);
                return QOS_DUPLICATE;
            }
            // The arrival is st->now, set by the last MDQosProcess or restart; m_takenMs reads the
            // clock afresh to measure pauses in the stream.
            Store(p, packet, newSeq, st->now);
            m_takenMs = NowMs();
            st->endPos = p;
            st->endSeq = newSeq;
            return QOS_OK;
        }
        // Inside the window, so only a gap can take it; the bounds stay as they are.
        if (static_cast<uint16_t>(newSeq - st->startSeq) <=
            static_cast<uint16_t>(st->endSeq - st->startSeq)) {
            const uint16_t p = static_cast<uint16_t>(
                (st->startPos + static_cast<uint16_t>(newSeq - st->startSeq)) % QOS_RING_SIZE);
            if (st->ring[p].dataLen) {
                QOS_ERROR_LINE("B", st, newSeq);
                return QOS_DUPLICATE;
            }
            Store(p, packet, newSeq, st->now);
            m_takenMs = NowMs();
            return QOS_OK;
        }
        // Arises when MDQosProcess has skipped a gap. With lastSeq 10 and startSeq 14, packet 12
        // goes two places before startPos, the window starts there again, and 13 remains a gap.
        if (static_cast<uint16_t>(newSeq - st->lastSeq) <=
                static_cast<uint16_t>(st->startSeq - st->lastSeq) &&
            newSeq != st->lastSeq) {
            // Late, between the last released packet and the oldest held one.
            // Only the free places behind startPos can take it: further back
            // it would land among the held packets.
            const uint16_t back = static_cast<uint16_t>(st->startSeq - newSeq);
            if (back > freeplaces) {
                QOS_ERROR_LINE("D", st, newSeq);
                return QOS_TOO_LATE;
            }
            const uint16_t p = static_cast<uint16_t>((st->startPos + QOS_RING_SIZE - back) % QOS_RING_SIZE);
            if (st->ring[p].dataLen) {
                QOS_ERROR_LINE("A", st, newSeq);
                return QOS_DUPLICATE;
            }
            Store(p, packet, newSeq, st->now);
            m_takenMs = NowMs();
            st->startPos = p;
            st->startSeq = newSeq;
            return QOS_OK;
        }
        // Behind the last release, a packet is normally a straggler or a repeat. It opens a new
        // sequence only if no packet was taken for longer than the lost delay and it lies at least
        // QOS_STRAGGLER_WINDOW back.
        if (static_cast<uint16_t>(st->lastSeq - newSeq) < QOS_LATE_WINDOW) {
            const uint32_t quiet = NowMs() - m_takenMs;
            if (quiet <= LostDelayMs() || static_cast<uint16_t>(st->lastSeq - newSeq) < QOS_STRAGGLER_WINDOW) {
                QOS_ERROR_LINE("D", st, newSeq);
                return QOS_TOO_LATE;
            }
            StartNewSequence(newSeq, "behind the last released packet after a pause");
            break;
        }
        if (static_cast<uint16_t>(newSeq - st->endSeq) < QOS_STREAM_WINDOW) {
            MakeRoomFor(newSeq);
            continue;
        }
        // A jump (a restarted sender): start again from this packet.
        QOS_ERROR_LINE("E", st, newSeq);
        m_resets++;
        MDResetQos(0);
    }

    // Anything still in the ring goes out from startPos onwards, before place 0 is used again.
    for (int i = 0, pos = st->startPos; i < QOS_RING_SIZE; ++i, pos = (pos + 1) % QOS_RING_SIZE)
        if (st->ring[pos].dataLen) {
            MDQosPacketOut(&st->ring[pos]);
            st->ring[pos].dataLen = 0;
        }
    st->held = 0;
    st->now = Now();
    st->started = 1;
    st->startPos = st->endPos = 0;
    Store(0, packet, newSeq, st->now);
    m_takenMs = NowMs();
    // The source is noted only when a window opens; later packets are compared with the one that
    // opened it.
    m_hasSource = hasSource;
    m_ssrc = ssrc;
    st->held = 1;
    // Makes the first packet the next in order, so it waits only uDelay and not the longer lost
    // delay.
    st->lastSeq = static_cast<uint16_t>(newSeq - 1);
    st->endSeq = st->startSeq = newSeq;
    return QOS_OK;
}

// A packet next in order waits uDelay, one behind a gap waits uLostDelay. With 50 and 200 ms and
// lastSeq 6, packet 8 goes at 200 ms; if 7 comes and is released, 8 may go from 50 ms on.
bool CKRQos::Due(const QosSlot& s, int flush) const {
    if (flush) return true;
    const QosTime age = Age(m_state->now, s.arrival);
    if (AtLeast(age, m_state->uLostDelay)) return true;
    return s.seq == static_cast<uint16_t>(m_state->lastSeq + 1) && AtLeast(age, m_state->uDelay);
}

// Leaves the window bounds to the caller, who has to move them on, since the slot is empty
// afterwards.
void CKRQos::ReleaseAt(uint16_t pos) {
    QosSlot& s = m_state->ring[pos];
    const uint16_t seq = s.seq;
    MDQosPacketOut(&s);
    s.dataLen = 0;
    m_state->lastSeq = seq;
    if (m_state->held) m_state->held--;
}

int CKRQos::MDQosProcess(int flush) {
    QosState* st = m_state;
    if (!st) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDQosProcess!");
        return QOS_NO_STATE;
    }
    st->now = Now();
    if (!st->started) return QOS_OK;
    while (st->startPos != st->endPos) {
        QosSlot& s = st->ring[st->startPos];
        // Skipping moves only the window start. The wait for the missing packet lies in Due, which
        // holds the next packet for the lost delay, and until that one goes out a late arrival can
        // still be put in front of it.
        if (!s.dataLen) {
            // A missing packet at the head no longer blocks; lastSeq keeps the gap.
            st->startPos = static_cast<uint16_t>((st->startPos + 1) % QOS_RING_SIZE);
            st->startSeq++;
            continue;
        }
        // Stops at the first packet not yet due, even if later ones are older; otherwise the order
        // would break.
        if (!Due(s, flush)) return QOS_OK;
        const uint16_t seq = s.seq;
        ReleaseAt(st->startPos);
        st->startPos = static_cast<uint16_t>((st->startPos + 1) % QOS_RING_SIZE);
        st->startSeq = static_cast<uint16_t>(seq + 1);
    }
    // The last place is handled apart because startPos must not pass endPos. After the release
    // both stay on the emptied slot, which then stands for seq + 1.
    QosSlot& s = st->ring[st->startPos];
    if (s.dataLen && Due(s, flush)) {
        const uint16_t seq = s.seq;
        ReleaseAt(st->startPos);
        st->endSeq = st->startSeq = static_cast<uint16_t>(seq + 1);
        st->held = 0;
    }
    return QOS_OK;
}

void CKRQos::MDQosPacketOut(QosSlot* slot) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:Invalid pQosT=NULL at MDQosPacketOut!");
        return;
    }
    if (!slot) {
        KRLOG("qos", 6, "FATAL ERROR:Invalid pData=NULL at MDQosPacketOut!");
        return;
    }
    // The slot's reference goes back when this returns, however it ends.
    PacketRef p = std::move(slot->packet);
    if (!p) {
        KRLOG("qos", 0, "lost a packet 1, seq = %d\n", slot->seq);
        return;
    }
    // Store counts an empty packet as length 1 to keep its place in the order, but it ends here
    // and does not reach OnQosOutput.
    if (p->dataLen == 0) {
        KRLOG("qos", 0, "lost a packet 2, seq = %d\n", slot->seq);
        return;
    }
    p->arrivalSec = slot->arrival.sec;
    p->arrivalUsec = slot->arrival.usec;
    OnQosOutput(p.get());
}

// Releases the references without output and leaves the window bounds as they are.
void CKRQos::DropAll() {
    for (auto& s : m_state->ring) {
        s.packet.reset();
        s.dataLen = 0;
    }
    m_state->held = 0;
}

// Clearing started makes the next packet open a new window, so the old bounds no longer matter.
// The argument is not used.
int CKRQos::MDResetQos(int) {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:pQosT is NULL at MDResetQos!");
        return QOS_NO_STATE;
    }
    DropAll();
    m_state->started = 0;
    return QOS_OK;
}

int CKRQos::MDCloseQos() {
    if (!m_state) {
        KRLOG("qos", 6, "FATAL ERROR:Invalid pQosT=NULL at MDCloseQos!");
        return QOS_NO_STATE_CLOSE;
    }
    DropAll();
    return QOS_OK;
}
