#pragma once
// Receiving side of the FEC groups: takes the packets in sequence order,
// passes source packets on while their group has no gap, holds them after a
// gap, rebuilds missing source packets as soon as k packets of the group are
// there, and delivers the held and rebuilt packets in order.

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <cstdint>

#include "CKRVanderDec.h"
#include "KRFecDefs.h"
#include "packetbufman.h"

struct FecDecState {
    FecBlockDesc src[MAX_GROUP_SIZE];     // data: start of the protected unit
    FecBlockDesc parity[MAX_GROUP_SIZE];  // data: after the FecParityHead
    // The group's references to the packets the tables point at.
    PacketRef srcRef[MAX_GROUP_SIZE];
    PacketRef parityRef[MAX_GROUP_SIZE];
    uint8_t savedInfo[MAX_GROUP_SIZE][MAX_HEADER_LEN];
    int32_t started;
    int32_t firstPacket;
    // A group was begun: a stop and start (a reconnect) resume it where
    // delivery stood instead of taking its rest for a new group.
    int32_t groupOpen;
    int32_t gap;
    int32_t index0Seen;
    uint8_t groupId;
    uint8_t k;
    uint8_t m;
    uint8_t srcReceived;
    uint8_t parReceived;
    uint8_t lastDelivered;
    int32_t buffersPrepared;  // 1 done, -1 the pool ran dry
    int32_t flushed;
    uint16_t parityHeadLen;
    uint32_t blockLen;
    // Diagnostic copies of rebuilt packets.
    int32_t captureOn;
    int captureSock;
    sockaddr_in captureDest;
    int32_t captureLevel;
};

// What the decoder did, for tests and diagnostics.
struct FecDecStats {
    uint32_t recovered;       // rebuilt packets that passed the check and were delivered
    uint32_t lost;            // source packets of closed groups that were never delivered
    uint32_t rebuiltInvalid;  // rebuilt packets discarded by the check
    uint32_t duplicates;      // packets whose index the group already held
    uint32_t parityRefused;   // parity packets with an impossible head or length
};

class CKRFecDecProcess {
public:
    CKRFecDecProcess();
    virtual ~CKRFecDecProcess();
    CKRFecDecProcess(const CKRFecDecProcess&) = delete;
    CKRFecDecProcess& operator=(const CKRFecDecProcess&) = delete;

    int FecDecode_Start();
    int FecDecode_Stop();
    // The packet holds one reference from the caller, who releases it after.
    void FecDecode_decode(PacketBuffer* packet);
    int FecDecode_SetParam(int type, const void* value);
    int FecDecode_GetParam(int type, void* out);
    // Sends each rebuilt packet (level 1) or each one that failed the check
    // (level 0) as one datagram to ip:port.
    int SetCapture(int on, int level, const char* ip, int port);

    // Safe from any thread.
    FecDecStats GetFecStats() const {
        return FecDecStats{m_stats.recovered, m_stats.lost, m_stats.rebuiltInvalid, m_stats.duplicates,
                           m_stats.parityRefused};
    }

protected:
    // Delivers one packet in order; the decoder keeps its own reference.
    virtual void FecDecOutput(PacketBuffer* packet) = 0;
    // A buffer for a rebuilt packet, or none.
    virtual PacketRef FecDecGetBuffer() = 0;

    uint8_t m_endMark[FEC_END_MARK_LEN];
    int m_endMarkLen;

private:
    enum AddResult { ADD_HELD, ADD_NOT_HELD, ADD_DROPPED };
    int FecDecode_InitObject();
    void BeginGroup(const PacketBuffer* packet);
    AddResult AddPacket(PacketBuffer* packet);
    AddResult AddParity(PacketBuffer* packet);
    AddResult AddSource(PacketBuffer* packet);
    bool PrepareBuffers();
    bool Recover();
    void FlushGroup();
    bool CheckRebuilt(PacketBuffer* buf, uint8_t index);
    void Capture(const uint8_t* data, uint32_t len);
    void ReleaseHeld();

    struct VanderFree {
        void operator()(CKRVanderDec* d) const { VanderDec_Destroy(d); }
    };
    std::unique_ptr<CKRVanderDec, VanderFree> m_vander;  // holds its own index and matrix work areas
    std::unique_ptr<FecDecState> m_state;
    struct {
        std::atomic<uint32_t> recovered{0}, lost{0}, rebuiltInvalid{0}, duplicates{0}, parityRefused{0};
    } m_stats;
};
