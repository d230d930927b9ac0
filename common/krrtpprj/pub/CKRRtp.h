#pragma once
// The RTP layer of a media endpoint: a UDP socket pair, the RTP fixed header
// written in place in front of each payload, validated parsing of received
// datagrams, the table of synchronisation sources and the receive loss rate.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "KRClock.h"
#include "KRRtpHeader.h"
#include "packetbufman.h"

#define RTP_SOURCE_CHAINS 67
#define RTP_MAX_SOURCES 4096
#define RTP_SESSION_MAGIC 0xFEEDFACEu
#define RTP_SOURCE_MAGIC 0xC001FEEDu
#define RTP_RECV_SOCKET_BUF (1 << 20)  // SO_RCVBUF of both sockets

struct RtpSocket {
    int fd;           // -1 for none
    uint32_t bindIp;  // host order
    uint16_t bindPort;
    std::atomic<uint32_t> destIp;  // written by the receive thread, read by the sender
    std::atomic<uint16_t> destPort;
};

struct RtpSource {
    uint32_t magic;
    RtpSource* next;
    RtpSource* prev;
    uint32_t ssrc;
    std::string sdes[8];
    // Sequence statistics (see rtp_update_seq).
    uint16_t maxSeq;
    uint16_t baseSeq;
    uint32_t badSeq;
    uint32_t cycles;
    uint32_t probation;
    uint32_t received;
    int sender;
    uint32_t lastHeardMs;
    uint32_t byeMs;  // when a BYE arrived; 0 for none
};

struct RtpCounters {
    uint32_t received;        // datagrams accepted
    uint32_t droppedAddress;  // from an address other than the peer's
    uint32_t refusedHeader;   // malformed or foreign RTP headers
    uint32_t refusedValidation;
    uint32_t refusedSource;
    uint32_t droppedTooLong;  // playback datagrams longer than the buffer
};

struct RtpSenderStats {
    uint32_t packets;
    uint32_t bytes;
    uint32_t lastTimestamp;
    uint32_t lastSentMs;
};

struct RtpSession {
    RtpSocket* rtp;
    RtpSocket* rtcp;
    uint32_t ssrc;
    uint32_t magic;
    RtpSource* db[RTP_SOURCE_CHAINS];
    int ssrcCount;
    int options[4];
    RtpCounters counters;
    RtpSenderStats sent;
    double rtcpInterval;
    double rtcpBandwidth;
    int mode;
    uint32_t peerIp;  // the configured remote IPv4 (host order); 0 until set
    int wakeFd;       // eventfd that ends a waiting receive
    std::atomic<bool> closed;
};

// Header fields of a packet to send.
struct RtpSendFields {
    uint32_t timestamp;
    uint8_t marker;
    uint8_t payloadType;
    uint8_t csrcCount;
    const uint32_t* csrc;
    uint16_t extProfile;
    uint16_t extLen;         // in 32-bit words
    const uint8_t* extData;  // none = no extension
    uint16_t seq;
};

// A parsed received header.
struct RtpRecvHeader {
    uint32_t timestamp;
    uint8_t marker;
    uint8_t payloadType;
    uint8_t csrcCount;
    uint32_t csrc[RTP_MAX_CSRC];  // host order
    uint16_t extProfile;
    uint16_t extLen;
    const uint8_t* extData;  // inside the datagram; none without extension
    uint32_t ssrc;
    uint16_t seq;
    uint32_t headerLen;
    uint32_t totalLen;  // datagram length as sent (may exceed what was kept)
    uint32_t keptLen;   // bytes of it in the buffer
    uint8_t* start;     // first byte of the datagram in the buffer
};

class CKRRtp {
public:
    CKRRtp();
    virtual ~CKRRtp();
    CKRRtp(const CKRRtp&) = delete;
    CKRRtp& operator=(const CKRRtp&) = delete;

    // Record hook: sent datagrams (sent = 1) and received ones (0).
    virtual bool MDudp_writeFile(const uint8_t* data, uint32_t len, int sent) = 0;

    int MDrtpOpen(const sockaddr_in& local);
    int MDrtpSetDest(const sockaddr_in& remote);
    int MDrtpSetTTL(uint8_t ttl);
    // Bytes sent, 0 when not sent (send flag 0), -1 on failure. The header
    // goes in place in front of pkt's data; copyTo receives header and payload.
    int MDrtpSend(PacketBuffer* pkt, PacketBuffer* copyTo, uint32_t payloadLen, const RtpSendFields* fields,
                  int sendFlag);
    // Waits for one datagram and reads it into the 12 bytes in front of the
    // data area and the data area. 0 with the parsed header; in playback
    // mode (mode != 0) the datagram length, unparsed; -1 when nothing was
    // received or the datagram was refused.
    int MDrtpRecv(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode);
    // MDrtpRecv without the wait: reads a datagram that is already waiting,
    // -2 when none is.
    int MDrtpRecvWaiting(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode);
    // Ends a waiting receive and closes the session for use; the sockets
    // are released by MDrtpDestroy once the receiving thread has ended.
    void MDrtpClose();
    void MDrtpDestroy();
    uint32_t MDrtpGetSSRC() const;
    void SetRecordSend(uint8_t on) { m_recordSent = on; }
    void SetRecordRecv(uint8_t on) { m_recordRecv = on; }
    int rtp_set_option(int option, int value);
    int rtp_get_option(int option, int* value);
    // Per-source sequence statistics: a source is valid after two packets
    // in sequence; a jump of 3000 or more is taken only when the next packet
    // follows it; a step back of up to 100 is a late or repeated packet.
    // 1 when the packet counts, 0 when not (or no such source).
    int rtp_update_seq(uint32_t ssrc, uint16_t seq);
    // Deletes sources 2 s after their BYE, and sources unheard for five RTCP
    // intervals.
    void rtp_check_timeouts();
    // 0, or -1 when the source does not exist.
    int rtp_delete_source(uint32_t ssrc);
    // Marks the source as having said BYE now.
    void rtp_mark_bye(uint32_t ssrc);
    // Switches the RTP socket between blocking (0) and non-blocking (1).
    int MDrtpSetNonBlocking(int on);
    // MDrtpRecv that takes only datagrams from the current destination.
    int MDrtpRecvFromDest(PacketBuffer* buf, RtpRecvHeader* hdr);

    // Checks and parses one datagram that arrived from `from` (its first
    // `kept` bytes at `start`, `total` bytes long as sent): the receive path
    // after the socket read. The same results as MDrtpRecv.
    int MDrtpHandleDatagram(uint8_t* start, uint32_t kept, uint32_t total, const sockaddr_in& from,
                            RtpRecvHeader* hdr, int mode);

    float GetLossRate() const { return m_lossRate.load(std::memory_order_relaxed); }
    uint16_t GetLostInWindow() const { return m_lostInWindow; }
    uint16_t GetExpectedInWindow() const { return m_expectedInWindow; }
    const RtpSession* Session() const { return m_session; }
    // Current destination of the RTP socket (host order); 0s without session.
    uint32_t DestIp() const;
    uint16_t DestPort() const;
    uint16_t LocalPort() const;
    // The millisecond clock (the system's unless a test sets another; null
    // for the system's); the loss window starts again on it.
    void SetClock(KRClock* clock) {
        m_clock.store(clock ? clock : &KRSystemClock(), std::memory_order_release);
        m_windowStartMs = NowMs();
    }

    uint32_t m_sendBufSize;

private:
    int OpenSocket(RtpSocket* s, uint32_t ip, uint16_t port);
    int RecvOne(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode, bool destOnly, bool wait);
    int SendDatagram(const uint8_t* data, uint32_t len);
    void UpdateLoss(uint16_t seq);
    void LogRefused();
    int HeaderValidation(const RtpRecvHeader& h);
    int EnterSource(uint32_t ssrc, bool fromPacket);
    RtpSource* FindSource(uint32_t ssrc);
    bool CheckSources();
    void FreeSources();
    uint32_t NowMs() const;

    RtpSession* m_session;
    std::atomic<uint8_t> m_recordSent;  // set by the owner, read by the sending and receiving threads
    std::atomic<uint8_t> m_recordRecv;
    int16_t m_prevSeq;
    int16_t m_curSeq;
    int16_t m_windowStartSeq;
    uint16_t m_lossWindowMs;
    uint16_t m_expectedInWindow;
    uint16_t m_lostInWindow;
    // Written by the receive thread, read by the report worker.
    std::atomic<float> m_lossRate;
    uint32_t m_windowStartMs;
    std::atomic<KRClock*> m_clock;
    bool m_nonBlocking;
    uint32_t m_refusedWindowMs;  // rate limit of the refusal line
    uint32_t m_refusedLogged;
    uint32_t m_refusedUnlogged;
};
