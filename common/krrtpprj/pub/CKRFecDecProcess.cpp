/*
 * Receives media packets that the sender numbered in groups of k source and m parity packets,
 * passes them on through FecDecOutput and rebuilds lost source packets from the parity. While a
 * group arrives in order, its source packets go out at once and are also kept for a possible
 * rebuild. The first hole sets `gap`, and from then on packets are held until enough units are
 * there to run the Vandermonde decoder or until another group begins. FlushGroup then delivers
 * what is still due in index order and counts the rest as lost. One group is open at a time, and
 * its state lives in m_state across the calls.
 */
#include "CKRFecDecProcess.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "KRRtpHeader.h"

namespace {

using krbo::GetBe16;
// Marks a free slot: the code tests `buf` for null to see whether an index is taken.
const FecBlockDesc kEmpty{nullptr, 0, 0, nullptr};

}  // namespace

// If the state cannot be allocated the object still works as a plain pass-through:
// FecDecode_decode hands packets straight to the output, while start, stop and SetCapture return
// -1.
CKRFecDecProcess::CKRFecDecProcess()
    : m_endMarkLen(FEC_END_MARK_LEN), m_vander(VanderDec_CreateNew()), m_state(new (std::nothrow) FecDecState()) {
    std::memcpy(m_endMark, FecEndMark, FEC_END_MARK_LEN);
    if (!m_state) {
        KRLOG("fecdecode", 6, "calloc return null when FecDecode_CreateNew!");
    } else if (FecDecode_InitObject() != 0) {
        KRLOG("fecdecode", 6, "FecDecode_InitObject failed!");
        m_state.reset();
    }
}

CKRFecDecProcess::~CKRFecDecProcess() {
    if (m_state) {
        ReleaseHeld();
        if (m_state->captureSock >= 0) ::close(m_state->captureSock);
    }
}

int CKRFecDecProcess::FecDecode_InitObject() {
    m_state->started = 0;
    m_state->captureOn = 0;
    // -1 means that no socket is open; the destructor and SetCapture test for it, as 0 would be a
    // valid descriptor.
    m_state->captureSock = -1;
    return 0;
}

// Drops the held packets without delivering them, unlike FlushGroup. It clears the full arrays and
// not just k slots, because k may already differ from the value the slots were filled under.
void CKRFecDecProcess::ReleaseHeld() {
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        m_state->srcRef[i].reset();
        m_state->src[i] = kEmpty;
        m_state->parityRef[i].reset();
        m_state->parity[i] = kEmpty;
    }
    m_state->srcReceived = m_state->parReceived = 0;
}

int CKRFecDecProcess::FecDecode_Start() {
    if (!m_state) return -1;
    if (m_state->started) return 0;
    ReleaseHeld();
    m_state->started = 1;
    m_state->buffersPrepared = 0;
    m_state->blockLen = 0;
    if (m_state->groupOpen) {
        // The sender may go on with the group that was open at the stop: what
        // was delivered of it must not come again, rebuilt from its rest.
        // The held packets are gone, so an undelivered part is a gap.
        m_state->gap = m_state->index0Seen || m_state->flushed ? 0 : 1;
        return 0;
    }
    m_state->firstPacket = 1;
    m_state->gap = m_state->index0Seen = 0;
    m_state->groupId = m_state->k = m_state->m = 0;
    m_state->lastDelivered = 0;
    m_state->buffersPrepared = m_state->flushed = 0;
    m_state->parityHeadLen = FEC_PARITY_HEAD_LEN;
    m_state->blockLen = 0;
    return 0;
}

// Undelivered packets of the open group are discarded, but its id, lastDelivered and flushed stay,
// since the next start reads them to carry on with the same group. Until then packets pass through
// unprocessed.
int CKRFecDecProcess::FecDecode_Stop() {
    if (!m_state) return -1;
    m_state->started = 0;
    ReleaseHeld();
    return 0;
}

int CKRFecDecProcess::FecDecode_SetParam(int type, const void*) {
    KRLOG("fecdecode", 0, "FEC Set Param type=%d", type);
    return 0;
}

int CKRFecDecProcess::FecDecode_GetParam(int type, void*) {
    KRLOG("fecdecode", 0, "FEC Get Param type=%d", type);
    return 0;
}

// Leaves k and m at their old values; the first packet that AddSource or AddParity accepts sets k.
// A group whose first packet is a source with an index other than 0 starts with a gap, since the
// packets before it have not come.
void CKRFecDecProcess::BeginGroup(const PacketBuffer* packet) {
    FecDecState* st = m_state.get();
    // Whatever a finished group still holds goes back to the pool first.
    ReleaseHeld();
    const PacketInfo* in = const_cast<PacketBuffer*>(packet)->Info();
    st->groupOpen = 1;
    st->groupId = in->groupId;
    st->parReceived = st->srcReceived = 0;
    st->index0Seen = 0;
    st->lastDelivered = 0;
    st->buffersPrepared = 0;
    st->flushed = 0;
    st->gap = (in->payloadType != RTP_PT_FEC && in->groupIndex != 0) ? 1 : 0;
}

// For a parity packet groupCount is m and groupIndex counts within the parity packets; k comes
// from the parity head. ADD_DROPPED means the packet goes no further, and ADD_NOT_HELD means it
// was acceptable but is not stored for a rebuild.
CKRFecDecProcess::AddResult CKRFecDecProcess::AddParity(PacketBuffer* packet) {
    FecDecState* st = m_state.get();
    const PacketInfo* in = packet->Info();
    const uint8_t idx = in->groupIndex;
    if (st->parity[idx].buf) {
        m_stats.duplicates++;
        return ADD_DROPPED;
    }
    // Every parity head must name a possible group, the group's own k, and
    // hold the parity bytes it announces.
    if (packet->dataLen < FEC_PARITY_HEAD_LEN) {
        m_stats.parityRefused++;
        return ADD_DROPPED;
    }
    const uint8_t* head = packet->Data();
    const uint32_t headLen = GetBe16(head);
    const uint8_t headK = head[6];
    // Before a packet of this group has been counted, st->k may still belong to the previous
    // group, so it is not compared.
    const bool groupKnown = st->srcReceived > 0 || st->parReceived > 0;
    // The decoder's matrix takes (k + m) rows of k entries, which must fit its fixed area: k = 10
    // and m = 4 need 140.
    if (headK < 1 || headK > MAX_GROUP_SIZE || (groupKnown && headK != st->k) ||
        (headK + in->groupCount) * headK > FEC_MATRIX_AREA) {
        m_stats.parityRefused++;
        return ADD_DROPPED;
    }
    // The first held parity packet fixes the block length for the group; later ones must carry at
    // least that many bytes, whatever their own head says.
    const uint32_t L = st->parReceived == 0 ? headLen : st->blockLen;
    if (packet->dataLen < FEC_PARITY_HEAD_LEN + L) {
        m_stats.parityRefused++;
        return ADD_DROPPED;
    }
    st->m = in->groupCount;
    if (st->parReceived == 0) {
        st->blockLen = headLen;
        st->parityHeadLen = FEC_PARITY_HEAD_LEN;
        st->k = headK;
        // With the sources complete there is nothing to rebuild. This return leaves parReceived at
        // 0, so the next parity packet is treated as the first again.
        if (st->srcReceived > 0 && st->srcReceived >= st->k) return ADD_NOT_HELD;
        // Parity alone cannot reach k units here: with k = 10 and m = 4, four parity packets and
        // no source are too few.
        if (st->srcReceived == 0 && st->m < st->k) {
            st->gap = 0;
            return ADD_NOT_HELD;
        }
        // Parity has come while sources are missing, so later packets are held for a rebuild
        // instead of being passed on.
        st->gap = 1;
    }
    if (st->blockLen >= MAX_FEC_SRC_PKT_LEN) {
        KRLOG("fecdecode", 6, "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow",
              st->blockLen, MAX_FEC_SRC_PKT_LEN);
        return ADD_NOT_HELD;
    }
    st->parity[idx] = FecBlockDesc{packet->Data() + FEC_PARITY_HEAD_LEN, st->blockLen, 1, packet};
    st->parityRef[idx] = PacketRef::Share(packet);
    st->parReceived++;
    return ADD_HELD;
}

// Stores a source packet as the unit the parity was computed over: RTP header, payload and end
// mark in one contiguous run. The packet stays referenced after its delivery, because a later
// rebuild needs its bytes.
CKRFecDecProcess::AddResult CKRFecDecProcess::AddSource(PacketBuffer* packet) {
    FecDecState* st = m_state.get();
    const PacketInfo* in = packet->Info();
    const uint8_t idx = in->groupIndex;
    if (st->src[idx].buf) {
        m_stats.duplicates++;
        return ADD_DROPPED;
    }
    st->k = in->groupCount;
    st->srcReceived++;
    if (idx == 0) {
        st->index0Seen = 1;
        st->gap = 0;
    } else if (!st->gap && idx != st->lastDelivered + 1) {
        st->gap = 1;
    }
    uint32_t len = packet->rtpHeaderLen + packet->dataLen;
    if (packet->dataLen > MAX_FEC_SRC_PKT_LEN - 1) {
        KRLOG("fecdecode", 6, "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow",
              packet->dataLen, MAX_FEC_SRC_PKT_LEN);
    } else {
        // The mark is written behind the payload without changing dataLen, so the receiver of the
        // packet does not see it. The buffer needs FEC_END_MARK_LEN spare bytes there.
        // CheckRebuilt finds a rebuilt packet's true length by this mark.
        std::memcpy(packet->Data() + packet->dataLen, m_endMark, FEC_END_MARK_LEN);
        len += FEC_END_MARK_LEN;
    }
    st->src[idx] = FecBlockDesc{packet->Data() - packet->rtpHeaderLen, len, 1, packet};
    // Keeps the head as it arrived, since the packet may be delivered and its head rewritten
    // before Recover runs. The sequence number in this copy also serves the restart test in
    // FecDecode_decode.
    std::memcpy(st->savedInfo[idx], packet->head, MAX_HEADER_LEN);
    st->srcRef[idx] = PacketRef::Share(packet);
    return ADD_HELD;
}

CKRFecDecProcess::AddResult CKRFecDecProcess::AddPacket(PacketBuffer* packet) {
    return packet->Info()->payloadType == RTP_PT_FEC ? AddParity(packet) : AddSource(packet);
}

// Puts an empty buffer in each missing source slot for the decoder to fill. The result is
// remembered for the group: 1 is ready, and -1 ends further rebuild attempts, as FecDecode_decode
// checks for it.
bool CKRFecDecProcess::PrepareBuffers() {
    FecDecState* st = m_state.get();
    if (st->buffersPrepared) return st->buffersPrepared > 0;
    for (int i = 0; i < st->k; ++i) {
        if (st->src[i].buf) continue;
        PacketRef b = FecDecGetBuffer();
        if (!b) {
            KRLOG("fecdecode", 6, "Fec Dec No enough packet buffer for RecoverParity!");
            st->buffersPrepared = -1;
            return false;
        }
        b->dataLen = st->blockLen;
        // `present` stays 0 even after decoding, which is how FlushGroup tells a rebuilt packet,
        // to be checked first, from a received one.
        st->src[i] = FecBlockDesc{b->Data(), st->blockLen, 0, b.get()};
        st->srcRef[i] = std::move(b);
    }
    st->buffersPrepared = 1;
    return true;
}

bool CKRFecDecProcess::Recover() {
    FecDecState* st = m_state.get();
    if (!PrepareBuffers()) return false;
    // The received packets' own head bytes are put back while the code reads
    // their units; whatever the program wrote there since is restored after.
    uint8_t own[MAX_GROUP_SIZE][MAX_HEADER_LEN];
    for (int i = 0; i < st->k; ++i)
        if (st->src[i].present) {
            std::memcpy(own[i], st->src[i].buf->head, MAX_HEADER_LEN);
            std::memcpy(st->src[i].buf->head, st->savedInfo[i], MAX_HEADER_LEN);
        }
    const VanderDecGroupInfo gi{st->k, st->m, st->blockLen};
    const int r = vandermonde_decode(m_vander.get(), st->src, st->parity, &gi);
    for (int i = 0; i < st->k; ++i)
        if (st->src[i].present) std::memcpy(st->src[i].buf->head, own[i], MAX_HEADER_LEN);
    return r == 0;
}

// Entry point for packets. A packet is passed through, delivered in order, held, or dropped as a
// duplicate or a bad parity packet; a packet of another group first flushes the open one.
void CKRFecDecProcess::FecDecode_decode(PacketBuffer* packet) {
    if (!packet) {
        KRLOG("fecdecode", 6, "Point is NULL!\n");
        return;
    }
    FecDecState* st = m_state.get();
    if (!st || !st->started || packet->dataLen == 0) {
        FecDecOutput(packet);
        return;
    }
    const PacketInfo* in = packet->Info();
    // AddSource and AddParity index their arrays without a further check, so this test is what
    // keeps groupIndex below MAX_GROUP_SIZE.
    if (in->groupCount == 0 || in->groupCount > MAX_GROUP_SIZE || in->groupIndex >= in->groupCount) {
        FecDecOutput(packet);
        return;
    }
    if (packet->truncated)
        KRLOG("fecdecode", 4, "FEC Packet buffer size %d is small, truncated bytes = %d!", packet->capacity,
              packet->truncated);
    const bool parity = in->payloadType == RTP_PT_FEC;
    if (st->firstPacket) {
        st->firstPacket = 0;
        BeginGroup(packet);
    }
    // A source packet of the open group's id that finds its group already
    // delivered, or its index held by another packet, belongs to a new group
    // of a sender that started again.
    bool restarted = false;
    // Parity is left out because a late parity packet of a delivered group is normal. The flushed
    // flag is needed beside the slot test, since a flush empties the slots.
    if (!parity && in->groupId == st->groupId) {
        const FecBlockDesc& held = st->src[in->groupIndex];
        restarted =
            st->flushed ||
            (held.buf && reinterpret_cast<const PacketInfo*>(st->savedInfo[in->groupIndex])->seq != in->seq);
    }
    if (in->groupId == st->groupId && !restarted) {
        // The last source has gone out or the group was flushed, so parity is no longer needed:
        // with k = 4, lastDelivered is 3.
        if (parity && st->lastDelivered + 1 == st->k) {
            FecDecOutput(packet);
            return;
        }
        const AddResult added = AddPacket(packet);
        if (added == ADD_DROPPED) return;
        if (!st->gap) {
            FecDecOutput(packet);
            st->lastDelivered = in->groupIndex;
            return;
        }
        // Any k units out of sources and parity are enough: with k = 4, three sources and one
        // parity packet start the rebuild. At least one parity packet is required, as it supplies
        // the block length.
        if (st->parReceived > 0 && st->k <= st->srcReceived + st->parReceived && st->buffersPrepared >= 0) {
            if (Recover()) {
                // Must be cleared before the flush, which takes slots that are not present as
                // rebuilt when there is no gap and as lost when there is one.
                st->gap = 0;
                if (st->srcReceived == 0) st->srcReceived = st->k;
                FlushGroup();
            }
        }
        return;
    }
    // The old group must be flushed first, because BeginGroup releases whatever is still held.
    FlushGroup();
    BeginGroup(packet);
    const AddResult added = AddPacket(packet);
    if (added == ADD_DROPPED) return;
    // Index 0 goes out at once; a group that opens with another index or with parity waits.
    if (!parity && st->index0Seen && !st->gap) {
        FecDecOutput(packet);
        st->lastDelivered = in->groupIndex;
    }
}

// Tests that the decoder produced a believable packet of this group and slot, then lays the buffer
// out like a received one. It returns false before changing the buffer.
bool CKRFecDecProcess::CheckRebuilt(PacketBuffer* buf, uint8_t index) {
    FecDecState* st = m_state.get();
    uint8_t* b = buf->Data();
    const uint32_t L = st->blockLen;
    if (L < RTP_FIXED_HEADER_LEN + RTP_EXT_HEAD_LEN + FEC_END_MARK_LEN) return false;
    KRRtpHeader rh;
    if (!KRRtpParseHeader(std::span<const uint8_t>(b, L), MAX_HEADER_LEN, &rh) || !rh.hasExtension ||
        rh.extProfile != FEC_EXT_PROFILE || rh.extLen < 1)
        return false;
    const uint8_t* ext = rh.extData;
    // The sender's header extension repeats the group id, k and index, so a wrong rebuild shows up
    // as a mismatch here.
    if (ext[0] != st->groupId || ext[1] != st->k || ext[2] != index) return false;
    const uint32_t hl = rh.headerLen;
    // Only zero padding follows the real end mark, so the last mark found is it.
    int64_t pos = -1;
    // The search stops above the header length, so an accepted packet has at least one payload
    // byte. With a 20-byte header and the mark at 60, the payload is 40 bytes.
    for (int64_t p = static_cast<int64_t>(L) - FEC_END_MARK_LEN; p > static_cast<int64_t>(hl); --p)
        if (b[p] == m_endMark[0] && std::memcmp(b + p, m_endMark, FEC_END_MARK_LEN) == 0) {
            pos = p;
            break;
        }
    if (pos < 0) return false;
    const uint32_t dataLen = static_cast<uint32_t>(pos) - hl;
    PacketInfo info{};
    info.mark = 0xAA;
    info.payloadLen = static_cast<uint16_t>(dataLen);
    info.payloadType = rh.payloadType;
    info.marker = rh.marker;
    info.seq = rh.seq;
    info.timestamp = rh.timestamp;
    info.one = 1;
    info.groupId = st->groupId;
    info.groupCount = st->k;
    info.groupIndex = index;
    // The header goes in front of the data area, as in a received packet.
    std::memcpy(buf->head + MAX_HEADER_LEN - hl, b, hl);
    std::memmove(b, b + hl, dataLen);
    std::memcpy(buf->head, &info, sizeof(info));
    buf->rtpHeaderLen = hl;
    buf->dataLen = dataLen;
    buf->truncated = 0;
    return true;
}

void CKRFecDecProcess::Capture(const uint8_t* data, uint32_t len) {
    FecDecState* st = m_state.get();
    if (!st->captureOn || st->captureSock < 0) return;
    (void)::sendto(st->captureSock, data, len, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&st->captureDest), sizeof(st->captureDest));
}

// Ends the open group: delivers the sources still due in index order, then the held parity
// packets, and empties the slots. A second call does nothing until BeginGroup clears `flushed`.
void CKRFecDecProcess::FlushGroup() {
    FecDecState* st = m_state.get();
    if (st->flushed) return;
    for (int i = 0; i < st->k; ++i) {
        FecBlockDesc& d = st->src[i];
        // lastDelivered is 0 both when nothing and when index 0 was delivered, so index0Seen
        // decides for the first slot. With lastDelivered 2, slots 3 and up are due.
        const bool consider = (i == 0 && !st->index0Seen) || i > st->lastDelivered;
        if (!d.buf) {
            if (consider) m_stats.lost++;
            continue;
        }
        if (consider) {
            if (d.present) {
                FecDecOutput(d.buf);
            } else if (st->gap) {
                m_stats.lost++;
            } else {
                uint8_t raw[MAX_FEC_SRC_PKT_LEN];
                const uint32_t rawLen = st->blockLen < sizeof(raw) ? st->blockLen : sizeof(raw);
                // Copied beforehand because CheckRebuilt moves the payload over the header. Units
                // that fail the check are captured at any level, good ones from level 1 up.
                if (st->captureOn) std::memcpy(raw, d.buf->Data(), rawLen);
                if (CheckRebuilt(d.buf, static_cast<uint8_t>(i))) {
                    if (st->captureOn && st->captureLevel >= 1) Capture(raw, rawLen);
                    m_stats.recovered++;
                    FecDecOutput(d.buf);
                } else {
                    if (st->captureOn) Capture(raw, rawLen);
                    m_stats.rebuiltInvalid++;
                    m_stats.lost++;
                }
            }
        }
        st->srcRef[i].reset();
        d = kEmpty;
    }
    // Set to the last index so that late parity of this group takes the direct path in
    // FecDecode_decode.
    st->lastDelivered = st->k ? static_cast<uint8_t>(st->k - 1) : 0;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        if (st->parity[i].buf) FecDecOutput(st->parity[i].buf);
        st->parityRef[i].reset();
        st->parity[i] = kEmpty;
    }
    st->srcReceived = st->parReceived = 0;
    st->flushed = 1;
}

// Switching off keeps the socket for the next use; the destructor closes it. The address must be a
// dotted IPv4 address, as inet_pton does not resolve names.
int CKRFecDecProcess::SetCapture(int on, int level, const char* ip, int port) {
    FecDecState* st = m_state.get();
    if (!st) return -1;
    if (!on) {
        st->captureOn = 0;
        KRLOG("fecdecode", 4, "Fec SetCapture Stop");
        return 0;
    }
    if (st->captureSock < 0) {
        st->captureSock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (st->captureSock < 0) return -1;
    }
    st->captureLevel = level;
    KRLOG("fecdecode", 4, "Fec SetCapture Level=%d ", level);
    in_addr a{};
    // Returns before captureDest is touched, so a bad address does not replace an earlier
    // destination.
    if (!ip || inet_pton(AF_INET, ip, &a) != 1 || port <= 0 || port > 65535) return -1;
    st->captureDest = sockaddr_in{};
    st->captureDest.sin_family = AF_INET;
    st->captureDest.sin_addr = a;
    st->captureDest.sin_port = htons(static_cast<uint16_t>(port));
    st->captureOn = 1;
    KRLOG("fecdecode", 4, "Fec SetCapture ip=%s port=%d", ip, port);
    return 0;
}
