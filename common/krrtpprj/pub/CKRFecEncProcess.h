#pragma once
// Sending side of the FEC groups: gathers the RTP packets an endpoint sends
// into groups of k source packets and sends m parity packets after each
// complete group.

#include <cstdint>
#include <memory>

#include "CKRVanderEnc.h"
#include "KREvent.h"
#include "KRFecDefs.h"
#include "packetbufman.h"

enum { FEC_PARAM_REDUNDANCY = 0, FEC_PARAM_GROUP_SIZE = 1 };

struct FecEncState {
    // Views on the group's buffers, as the erasure coder takes them; the
    // buffers themselves belong to srcCopy and parityBuf.
    FecBlockDesc src[MAX_GROUP_SIZE];  // buf: the copy buffer of the source
    FecBlockDesc parity[MAX_GROUP_SIZE];
    PacketBufferPtr srcCopy[MAX_GROUP_SIZE];
    PacketBufferPtr parityBuf[MAX_GROUP_SIZE];
    int32_t started;
    int32_t newGroup;  // the next packet opens a group
    uint16_t parityCount;
    uint16_t redundancy;  // percent
    uint32_t blockLen;    // longest unit of the open group
    uint8_t groupId;      // 0 until the first group
    uint8_t groupSize;    // k
    uint8_t index;        // of the last source packet in the group
};

class CKRFecEncProcess {
public:
    CKRFecEncProcess();
    virtual ~CKRFecEncProcess();
    CKRFecEncProcess(const CKRFecEncProcess&) = delete;
    CKRFecEncProcess& operator=(const CKRFecEncProcess&) = delete;

    // Sends the packet as RTP (its packet info gives the header fields). With
    // a copy buffer, the complete RTP packet is copied into it and its data
    // length and RTP header length are set. 0 or -1.
    virtual int SendPacket(PacketBuffer* packet, PacketBuffer* copy) = 0;

    int FecEncode_Start();
    int FecEncode_Stop();
    // Type 0: redundancy (const uint16_t*); type 1: group size (const uint8_t*).
    int FecEncode_SetParam(int type, const void* value);
    // Type 0: redundancy of the erasure encoder (int*); type 1: group size (int*).
    int FecEncode_GetParam(int type, void* out);
    // The packet's info holds payload type, length, sequence number and time
    // stamp; seqCounter is the endpoint's sequence counter, advanced here for
    // each parity packet.
    int FecEncode_encode(PacketBuffer* packet, int32_t* seqCounter);

protected:
    uint8_t m_endMark[FEC_END_MARK_LEN];
    int m_endMarkLen;

private:
    int FecEncode_InitObject();
    void FreeGroup();
    int SendParity(const PacketInfo& last, int32_t* seqCounter);

    KRCriticalSection* m_lock;
    struct VanderFree {
        void operator()(CKRVanderEnc* e) const { VanderEnc_Destroy(e); }
    };
    std::unique_ptr<CKRVanderEnc, VanderFree> m_vander;
    std::unique_ptr<FecEncState> m_state;
    PacketBufferPtr m_spare[MAX_GROUP_SIZE];  // copy buffers of past groups, for reuse
    int m_spareCount;
};
