#pragma once
// One RTP endpoint: carries one media stream over one UDP port pair. Blocks
// go out behind a 20-byte block head (KRRtpHeader.h) as RTP packets protected by FEC
// groups; received datagrams are reordered, repaired, checked and handed to
// a receive callback. Loss reports travel back as feedback blocks.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "CKRFecDecProcess.h"
#include "CKRFecEncProcess.h"
#include "CKRQos.h"
#include "CKRRtp.h"
#include "KREvent.h"
#include "KRRtpHeader.h"
#include "KRThreadSafety.h"

#define RECIVE_BLOCK_SIZE 1288
#define RTP_KEEPALIVE_WORD 0x4998E4B5u
// Largest datagram payload sent: the largest block a receiver accepts.
#define RTP_MAX_PAYLOAD (RECIVE_BLOCK_SIZE + KR_BLOCK_HEAD_LEN)
#define RTP_RECV_BUF_SIZE 2048
#define RTP_DEFAULT_POOL_SIZE 400
// Datagrams the receive thread reads in a row before it waits again.
#define RTP_RECV_BURST 256
#define RTP_LOSS_REPORT_MS 2000
// A report is due this much before the full period, so that a worker
// waking every 2000 ms sends on every wake.
#define RTP_LOSS_REPORT_MARGIN_MS 50

// Fills a head (CRC and random word included) in wire order at out.
void KRMakeBlockHead(uint8_t* out, uint32_t kind, uint32_t word8, uint32_t word12);
// CRC-32 of the four bytes of the random word (bytes 16 to 19 of a head).
uint32_t KRBlockHeadCrc(const uint8_t* head);

class CKRRecvCallback {
public:
    virtual ~CKRRecvCallback() = default;
    // One received block, valid during the call (receive thread).
    virtual void OnData(int len, const uint8_t* data) = 0;
    virtual void OnEvent() {}
};

struct RtpStartParam {
    CKRRecvCallback* callback;
    sockaddr_in local;
    sockaddr_in remote;  // port 0: learnt from the first datagram
    uint8_t flag;
};

struct RtpEndpointStats {
    uint64_t datagrams;      // read from the socket or injected
    uint64_t refused;        // refused by the RTP layer
    uint64_t blocks;         // handed to the receive callback
    uint64_t invalidBlocks;  // failed the block check
    uint64_t feedback;       // valid feedback blocks
    FecDecStats fec;
    QosStats qos;
};

class CKRRTPBase : public CKRFecEncProcess, public CKRFecDecProcess, public CKRQos, public CKRRtp {
public:
    CKRRTPBase();
    ~CKRRTPBase() override;

    int SendPacket(PacketBuffer* packet, PacketBuffer* copy) override;
    virtual int Start(const RtpStartParam& param);
    virtual void Stop();
    virtual int OnRecvBlock(int len, const uint8_t* data);
    virtual void OnTimer();

    int SendRaw(int len, const void* data);
    int SendSplit(int len, const void* data);
    int SetFecRedundancy(int percent);
    void SetPoolSize(int count);
    int SetLostDelay(int ms);
    void SetRecvMode(uint8_t mode) { m_recvMode = mode; }
    uint8_t GetRecvMode() const { return m_recvMode; }

    // Runs one datagram that came from `from` through the receive path, as
    // if the socket had delivered it. 1 taken, 0 refused, -1 not started or
    // no buffer.
    int InjectDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
    RtpEndpointStats GetStats();
    bool IsStarted() const { return m_maxPayload.load() != 0; }
    uint16_t MaxPayload() const { return m_maxPayload.load(); }
    uint16_t RemotePort() const { return m_remotePort.load(); }
    // Receive buffers still out of the pool when the last Stop freed it: a
    // missed release somewhere in the receive chain when not 0.
    int BuffersMissingAtStop() const { return m_missingAtStop.load(); }
    // One clock for the whole endpoint: the RTP layer's loss window, the
    // reordering delay, the report timer and send times (null: the system's).
    void SetClock(KRClock* clock);

protected:
    // Sends as SendPacket does; with sendFlag 0 only the copy is made.
    int SendPacketEx(PacketBuffer* packet, PacketBuffer* copy, int sendFlag);
    void FecDecOutput(PacketBuffer* packet) override;
    PacketRef FecDecGetBuffer() override KR_REQUIRES(m_recvLock);
    void OnQosOutput(PacketBuffer* packet) override;
    uint32_t ClockMs() const { return m_clock.load(std::memory_order_acquire)->NowMs(); }

    uint8_t m_flag;
    std::atomic<uint32_t> m_lastTimerSend;

private:
    enum RecvResult { RECV_OK, RECV_REFUSED, RECV_NO_BUFFER, RECV_ERROR, RECV_EMPTY };
    static int RecvThread(CKRRTPBase* self);
    void RecvLoop();
    RecvResult RecvOnce(sockaddr_in* from) KR_REQUIRES(m_recvLock);
    RecvResult Process(PacketRef buf, int r, const RtpRecvHeader& hdr) KR_REQUIRES(m_recvLock);
    bool WaitReadable(int ms);
    void Teardown() KR_REQUIRES(m_recvLock, m_sendLock);

    std::atomic<uint16_t> m_maxPayload;
    // Lock order: receive, then send.
    KRMutex m_recvLock;
    KRMutex m_sendLock;
    int32_t m_sendSeq KR_GUARDED_BY(m_sendLock);
    std::atomic<uint32_t> m_remoteIp;  // host order
    std::atomic<uint16_t> m_remotePort;
    std::atomic<CKRRecvCallback*> m_callback;
    std::thread m_thread;
    std::atomic<bool> m_stopping;
    PacketBufferPtr m_sendBuf KR_GUARDED_BY(m_sendLock);
    PacketBufMan* m_pool KR_GUARDED_BY(m_recvLock);
    CKREvent m_stopEvent;
    int m_poolSize;
    std::atomic<uint8_t> m_recvMode;
    std::atomic<uint64_t> m_datagrams, m_refused, m_blocks, m_invalidBlocks, m_feedback;
    std::atomic<int> m_missingAtStop{0};
    std::atomic<KRClock*> m_clock{&KRSystemClock()};

    friend class CKRRTPComm;
};

class CKRRTPComm : public CKRRTPBase {
public:
    CKRRTPComm();
    ~CKRRTPComm() override;

    int OnRecvBlock(int len, const uint8_t* data) override;
    void OnTimer() override;
    bool MDudp_writeFile(const uint8_t* data, uint32_t len, int sent) override;

    int SendBlock(int size, const void* data);
    void SetAdaptiveFec(uint8_t on) { m_adaptiveFec = on; }
    int GetCurrentRedundancy() const { return m_curRedundancy.load(); }
    int GetLastReportedLoss() const { return m_lastReportedLoss.load(); }
    uint8_t FeedbackSeen() const { return m_feedbackSeen.load(); }
    // Forgets feedback seen so far, so that a new connection is judged on its own.
    void ResetFeedbackSeen() { m_feedbackSeen = 0; }

    void SetRecordFile(FILE* file, KRCriticalSection* lock, uint16_t recordType);
    void SetRecordSend(uint8_t on);
    void SetRecordRecv(uint8_t on);
    int GetRecordCount() const { return m_recordCount.load(); }
    void ResetRecord();

    // Loss percent to redundancy percent.
    static int RedundancyForLoss(uint32_t lossPercent);

private:
    std::atomic<uint16_t> m_blockCounter;
    FILE* m_recordFile;
    KRCriticalSection* m_recordLock;
    uint16_t m_recordType;
    std::atomic<int> m_recordCount;
    std::atomic<uint8_t> m_recordSuspended;
    uint32_t m_lastRecordTime;
    std::atomic<uint8_t> m_adaptiveFec;
    std::atomic<int> m_curRedundancy;
    std::atomic<int> m_lastReportedLoss;
    std::atomic<uint8_t> m_feedbackSeen;
};
