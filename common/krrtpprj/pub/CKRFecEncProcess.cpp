/*
 * Sends each packet at once and keeps a copy of what went out, so that parity can be computed when
 * the group is full. FecEncode_encode numbers the packets of a group, and the one that fills it
 * leads to SendParity, which runs the erasure coder over the copies. Until FecEncode_Start is
 * called, packets go out with their group fields at zero. One lock covers the group state, the
 * coder calls and SendPacket, so parameters cannot change in the middle of a packet. FreeGroup
 * ends a group, whether it was completed or abandoned.
 */
#include "CKRFecEncProcess.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "KRLog.h"
#include "KRRtpHeader.h"

CKRFecEncProcess::CKRFecEncProcess()
    : m_endMarkLen(FEC_END_MARK_LEN),
      m_lock(NewCriticalSection()),
      m_vander(VanderEnc_CreateNew()),
      m_state(new (std::nothrow) FecEncState()),
      m_spareCount(0) {
    std::memcpy(m_endMark, FecEndMark, FEC_END_MARK_LEN);
    // Without a state the object still exists, but the public FecEncode calls return -1.
    if (!m_state) {
        KRLOG("fecencode", 6, "calloc failed in FecEncode_CreateNew!");
    } else if (FecEncode_InitObject() != 0) {
        KRLOG("fecencode", 6, "FecEncode_InitObject failed!");
        m_state.reset();
    }
}

CKRFecEncProcess::~CKRFecEncProcess() {
    FreeCriticalSection(m_lock);
}

int CKRFecEncProcess::FecEncode_InitObject() {
    if (!m_state) return -1;
    m_state->groupSize = 10;
    m_state->redundancy = 30;
    m_state->started = 0;
    m_state->newGroup = 1;
    return 0;
}

// Empties all slots, so it also serves a half-filled group or none at all. The entries in src and
// parity point into the buffers given away here and are cleared in the same pass. newGroup is left
// alone: a caller that abandons a group sets it too, or the next packet would continue the old
// numbering.
void CKRFecEncProcess::FreeGroup() {
    FecEncState* st = m_state.get();
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        // The copy buffers serve the next group: a sender at a high rate
        // would otherwise allocate one for every packet.
        if (st->srcCopy[i] && m_spareCount < MAX_GROUP_SIZE)
            m_spare[m_spareCount++] = std::move(st->srcCopy[i]);
        // Frees a copy only if the spare list was full; after the move above there is nothing left
        // to free.
        st->srcCopy[i].reset();
        st->src[i] = FecBlockDesc{nullptr, 0, 0, nullptr};
        // Parity buffers go back to the coder for the next group.
        vandermonde_put_parity(m_vander.get(), st->parityBuf[i].release());
        st->parity[i] = FecBlockDesc{nullptr, 0, 0, nullptr};
    }
}

// Too low a value falls back to 30, not to the lower bound: 5 gives 30, 10 stays 10, 75 gives 60.
static uint16_t ClampRedundancy(int r) {
    if (r < 10) return 30;
    if (r > 60) return 60;
    return static_cast<uint16_t>(r);
}

static uint8_t ClampGroupSize(int k) {
    if (k < MIN_GROUP_SIZE) return MIN_GROUP_SIZE;
    if (k > MAX_GROUP_SIZE) return MAX_GROUP_SIZE;
    return static_cast<uint8_t>(k);
}

// A second start changes nothing, so a running group keeps its numbering. Otherwise the redundancy
// goes to the coder here, because FecEncode_SetParam only stores it while stopped. With groupId at
// 0, the first group gets number 1.
int CKRFecEncProcess::FecEncode_Start() {
    if (!m_state) return -1;
    CKRAutoLock lock(m_lock);
    if (m_state->started) return 0;
    m_state->groupSize = ClampGroupSize(m_state->groupSize);
    m_state->redundancy = ClampRedundancy(m_state->redundancy);
    const int r = m_state->redundancy;
    vandermondeenc_setparam(m_vander.get(), 0, &r);
    FreeGroup();
    m_state->started = 1;
    m_state->newGroup = 1;
    m_state->groupId = 0;
    m_state->index = 0;
    m_state->parityCount = 0;
    return 0;
}

int CKRFecEncProcess::FecEncode_Stop() {
    if (!m_state) return -1;
    CKRAutoLock lock(m_lock);
    m_state->started = 0;
    m_state->newGroup = 1;
    FreeGroup();
    return 0;
}

// A new redundancy keeps the open group and counts from the next parity calculation. A new group
// size abandons it, since packets already sent carry the old size in groupCount; setting the same
// size again does no harm. Unknown types are ignored and return 0.
int CKRFecEncProcess::FecEncode_SetParam(int type, const void* value) {
    if (!m_state || !value) return -1;
    CKRAutoLock lock(m_lock);
    if (type == FEC_PARAM_REDUNDANCY) {
        m_state->redundancy = ClampRedundancy(*static_cast<const uint16_t*>(value));
        if (m_state->started) {
            const int r = m_state->redundancy;
            vandermondeenc_setparam(m_vander.get(), 0, &r);
        }
    } else if (type == FEC_PARAM_GROUP_SIZE) {
        const uint8_t k = ClampGroupSize(*static_cast<const uint8_t*>(value));
        if (k != m_state->groupSize) {
            m_state->groupSize = k;
            m_state->newGroup = 1;
            FreeGroup();
        }
    }
    return 0;
}

// The redundancy is the coder's own value, so one set while stopped shows up only after
// FecEncode_Start.
int CKRFecEncProcess::FecEncode_GetParam(int type, void* out) {
    if (!m_state || !out) return -1;
    CKRAutoLock lock(m_lock);
    if (type == FEC_PARAM_REDUNDANCY) return vandermondeenc_getparam(m_vander.get(), 0, static_cast<int*>(out));
    if (type == FEC_PARAM_GROUP_SIZE) *static_cast<int*>(out) = m_state->groupSize;
    return 0;
}

int CKRFecEncProcess::FecEncode_encode(PacketBuffer* packet, int32_t* seqCounter) {
    if (!m_state) {
        KRLOG("fecencode", 6, "Fec Enc hand is NULL! Can not Encode");
        return -1;
    }
    if (!packet || !seqCounter) return -1;
    CKRAutoLock lock(m_lock);
    FecEncState* st = m_state.get();
    if (packet->dataLen == 0) return 0;
    if (packet->truncated != 0) {
        KRLOG("fecencode", 1, "FEC FecEncode_encode: Packet buffer size %d is small, truncated bytes = %d!",
              packet->capacity, packet->truncated);
        return -1;
    }
    PacketInfo* info = packet->Info();
    // Such a packet goes out with group number 0, outside the protection. An open group is not
    // disturbed: its index does not advance.
    if (!st->started || packet->dataLen >= MAX_FEC_SRC_PKT_LEN) {
        info->groupId = info->groupCount = info->groupIndex = 0;
        return SendPacket(packet, nullptr);
    }
    if (st->newGroup) {
        st->blockLen = 0;
        // The number runs from 1 to 255 and then back to 1, as 0 marks a packet without a group.
        st->groupId = static_cast<uint8_t>(st->groupId == 255 ? 1 : st->groupId + 1);
        st->index = 0;
        st->newGroup = 0;
        st->parityCount = 0;
    } else {
        st->index++;
    }
    if (st->index >= MAX_GROUP_SIZE) {
        st->newGroup = 1;
        FreeGroup();
        info->groupId = info->groupCount = info->groupIndex = 0;
        const int r = SendPacket(packet, nullptr);
        KRLOG("fecencode", 6, "FEC Buffer Data =%d More Than MAX_GROUP_SIZE=%d!\n", st->index + 1,
              MAX_GROUP_SIZE);
        return r;
    }
    info->groupId = st->groupId;
    info->groupCount = st->groupSize;
    info->groupIndex = st->index;

    PacketBufferPtr copy = m_spareCount ? std::move(m_spare[--m_spareCount])
                                        : PacketBufferPtr(NewPacketBufferUncleared(FEC_COPY_CAPACITY));
    if (copy) {
        copy->dataLen = 0;
        copy->truncated = 0;
        copy->rtpHeaderLen = 0;
    }
    if (!copy) {
        KRLOG("fecencode", 6, "FEC Get PakcetBuffer len=%d Failed!\n", FEC_COPY_CAPACITY);
        const int r = SendPacket(packet, nullptr);
        st->newGroup = 1;
        FreeGroup();
        return r;
    }
    // The buffer may hold bytes of an earlier group or be fresh and uncleared. Zeroing it defines
    // what follows a short unit when another one sets a larger blockLen.
    std::memset(copy->Data(), 0, FEC_COPY_CAPACITY);
    // Sending comes first because SendPacket fills the copy: the parity has to cover the complete
    // RTP packet with its header.
    const int sent = SendPacket(packet, copy.get());
    // The unit ends inside the cleared area: a copy never exceeds 2012 + 48.
    uint32_t unitLen = copy->dataLen;
    if (unitLen > FEC_COPY_CAPACITY - FEC_END_MARK_LEN) unitLen = FEC_COPY_CAPACITY - FEC_END_MARK_LEN;
    std::memcpy(copy->Data() + unitLen, m_endMark, FEC_END_MARK_LEN);
    unitLen += FEC_END_MARK_LEN;
    st->src[st->index] = FecBlockDesc{copy->Data(), unitLen, 1, copy.get()};
    st->srcCopy[st->index] = std::move(copy);
    // The longest unit sets the block length: units of 300, 1200 and 700 bytes give 1200.
    if (unitLen > st->blockLen) st->blockLen = unitLen;

    // With groupSize 10, indexes 0 to 8 return here and index 9 goes on to the parity.
    if (st->index + 1 < st->groupSize) return sent;
    st->newGroup = 1;
    const PacketInfo last = *info;
    const int r = SendParity(last, seqCounter);
    FreeGroup();
    return r;
}

// Runs under the caller's lock once the group is full. Returns -1 if the coder fails, otherwise
// the result of the last parity packet sent; an earlier failed send does not stop the rest.
int CKRFecEncProcess::SendParity(const PacketInfo& last, int32_t* seqCounter) {
    FecEncState* st = m_state.get();
    VanderEncGroupInfo gi{};
    gi.k = st->groupSize;
    gi.blockLen = static_cast<uint16_t>(st->blockLen);
    gi.parityHeadRoom = FEC_PARITY_HEAD_LEN;
    if (vandermonde_encode(m_vander.get(), st->src, st->parity, &gi) != 0) return -1;
    // The coder hands over the parity buffers it made; they are ours from here.
    for (int i = 0; i < gi.m; ++i) st->parityBuf[i].reset(st->parity[i].buf);
    st->parityCount = gi.m;
    int result = 0;
    for (int i = 0; i < gi.m && st->parityBuf[i]; ++i) {
        PacketBuffer* p = st->parityBuf[i].get();
        PacketInfo* pi = p->Info();
        std::memset(pi, 0, sizeof(*pi));
        pi->mark = 0xAA;
        pi->payloadType = RTP_PT_FEC;
        pi->marker = 0;
        pi->timestamp = last.timestamp;
        pi->one = 1;
        pi->groupId = st->groupId;
        pi->groupCount = static_cast<uint8_t>(gi.m);
        pi->groupIndex = static_cast<uint8_t>(i);
        // Parity takes the numbers right after the last source packet: after 107, three parity
        // packets get 108 to 110. The caller's counter moves along, so the next source packet does
        // not reuse them.
        pi->seq = static_cast<uint16_t>(last.seq + 1 + i);
        (*seqCounter)++;
        FecPutParityHead(p->Data(), static_cast<uint16_t>(st->blockLen), st->groupSize);
        p->dataLen = FEC_PARITY_HEAD_LEN + st->blockLen;
        pi->payloadLen = static_cast<uint16_t>(p->dataLen);
        p->truncated = 0;
        result = SendPacket(p, nullptr);
        st->parity[i] = FecBlockDesc{nullptr, 0, 0, nullptr};
        // release() leaves the slot empty, so the later FreeGroup does not return the same buffer
        // twice.
        vandermonde_put_parity(m_vander.get(), st->parityBuf[i].release());
    }
    return result;
}
