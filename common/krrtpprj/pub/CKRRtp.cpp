/*
 * Carries RTP media over a UDP socket pair: it opens and closes the session, sends packets and
 * checks received ones. A received datagram passes from the socket read in RecvOne to
 * MDrtpHandleDatagram, which checks address, header and sources in turn and then points the sender
 * at the address it came from. Everything hangs on one session record, created by MDrtpOpen and
 * freed by MDrtpDestroy; MDrtpSetDest must come before unicast reception, because without a peer
 * address every datagram outside playback is dropped. MDrtpClose only wakes and stops a receiver,
 * so the receiving thread has to end between it and MDrtpDestroy.
 */
#include "CKRRtp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRRand.h"

namespace {

bool IsMulticast(uint32_t hostIp) {
    return (hostIp & 0xF0000000u) == 0xE0000000u;
}

RtpSocket* NewSocketRecord() {
    auto* s = new (std::nothrow) RtpSocket();
    if (!s) return nullptr;
    s->fd = -1;
    s->bindIp = 0;
    s->bindPort = 0;
    s->destIp = 0;
    s->destPort = 0;
    return s;
}

// Closes the descriptor but keeps the record, which the caller still has to delete. Accepts null.
void CloseSocket(RtpSocket* s) {
    if (s && s->fd >= 0) {
        ::close(s->fd);
        // Marks the record as closed, so that a second call does not close a descriptor number the
        // system may have given out again.
        s->fd = -1;
    }
}

}  // namespace

CKRRtp::CKRRtp()
    : m_sendBufSize(0x20000),
      m_session(nullptr),
      m_recordSent(0),
      m_recordRecv(0),
      m_prevSeq(0),
      m_curSeq(0),
      m_windowStartSeq(0),
      m_lossWindowMs(1500),
      m_expectedInWindow(0),
      m_lostInWindow(0),
      m_lossRate(1.0f),
      m_windowStartMs(0),
      m_clock(&KRSystemClock()),
      m_nonBlocking(false),
      m_refusedWindowMs(0),
      m_refusedLogged(0),
      m_refusedUnlogged(0) {
    // Set in the body because m_windowStartMs is declared before m_clock: an initialiser calling
    // NowMs would read the clock pointer before it is set.
    m_windowStartMs = NowMs();
}

// The derived part is already gone here, so no thread may still be sending or receiving: the
// record hook those paths call is pure virtual in this class.
CKRRtp::~CKRRtp() {
    MDrtpDestroy();
}

// The acquire load pairs with the release store in SetClock, so a thread that sees a new clock
// also sees it fully set up.
uint32_t CKRRtp::NowMs() const {
    return m_clock.load(std::memory_order_acquire)->NowMs();
}

// Creates the socket and binds it to an address and port in host order. When setting the buffer or
// binding fails, the descriptor is closed again and the record stays with the caller.
int CKRRtp::OpenSocket(RtpSocket* s, uint32_t ip, uint16_t port) {
    s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
        KRLOG("rtp", 6, "create socket error\n");
        return -1;
    }
    s->bindIp = ip;
    s->bindPort = port;
    // Port 0 asks for an unbound pair. MDrtpOpen passes port + 1 for RTCP, so that request arrives
    // here as 0 and then as 1, and both sockets skip the buffer size and the bind.
    if (port == 0 || port == 1) return 0;
    // No SO_REUSEADDR: another local process must not share the media port.
    // 64 KiB hold a few milliseconds of a fast stream: a receive thread
    // that is not scheduled for longer loses datagrams. The system caps the
    // size at its own maximum.
    int rcv = RTP_RECV_SOCKET_BUF;
    if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0) {
        KRLOG("rtp", 1, "setsockopt SO_RCVBUF\n");
        CloseSocket(s);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = IsMulticast(ip) ? htonl(INADDR_ANY) : htonl(ip);
    if (::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // Saved at once, since the logging calls that follow may change errno.
        const int err = errno;
        char ipText[16];
        KRLOG("rtp", 1, "bind error = %d, with port:%d", err, port);
        KRLOG("rtp", 1, "cannot bind UDP %s:%d: %s", IPNumToStr(ip, ipText), port, strerror(err));
        CloseSocket(s);
        return -1;
    }
    return 0;
}

// Builds the session in a local pointer and publishes it in m_session only when both sockets
// exist. Up to that point each failure undoes its own steps; after it MDrtpDestroy does. An open
// session must be destroyed before the next open, even if it has been closed.
int CKRRtp::MDrtpOpen(const sockaddr_in& local) {
    if (m_session) {
        KRLOG("rtp", 6, "MDrtpOpen failed!");
        return -1;
    }
    const uint32_t ip = ntohl(local.sin_addr.s_addr);
    const uint16_t port = ntohs(local.sin_port);
    // The parentheses zero the record: the source chains start empty, the counters at 0, and
    // peerIp at 0, which refuses unicast datagrams until MDrtpSetDest.
    auto* s = new (std::nothrow) RtpSession();
    if (!s) {
        KRLOG("rtp", 6, "Point is NULL!\n");
        KRLOG("rtp", 6, "MDrtpOpen failed!");
        return -1;
    }
    s->rtp = NewSocketRecord();
    s->rtcp = nullptr;
    s->wakeFd = -1;
    s->closed = false;
    if (!s->rtp || OpenSocket(s->rtp, ip, port) != 0) {
        KRLOG("rtp", 6, "error to create rtp recv socket\n");
        delete s->rtp;
        delete s;
        KRLOG("rtp", 6, "MDrtpOpen failed!");
        return -1;
    }
    s->rtcp = NewSocketRecord();
    if (!s->rtcp) KRLOG("rtp", 6, "can't alloc rtp socket!\n");
    if (!s->rtcp || OpenSocket(s->rtcp, ip, static_cast<uint16_t>(port + 1)) != 0) {
        KRLOG("rtp", 6, "error to create rtcp recv socket\n");
        CloseSocket(s->rtp);
        delete s->rtp;
        delete s->rtcp;
        delete s;
        KRLOG("rtp", 6, "MDrtpOpen failed!");
        return -1;
    }
    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // rtp_init
    s->magic = RTP_SESSION_MAGIC;
    for (int& o : s->options) o = 0;
    s->ssrc = KRRand15();
    s->mode = 0;
    s->rtcpInterval = 5.0;
    s->rtcpBandwidth = 64000.0;
    m_session = s;
    // Enters our own SSRC as the first source. EnterSource works on m_session, and CheckSources
    // needs the magic, so both must be set before this.
    if (s->wakeFd < 0 || EnterSource(s->ssrc, false) != 0) {
        KRLOG("rtp", 6, "rtp_init error\n");
        MDrtpDestroy();
        KRLOG("rtp", 6, "MDrtpOpen failed!");
        return -1;
    }
    return 0;
}

// Sets where packets go and which address may send to us. The destination can later follow the
// peer to another port, while peerIp changes only here.
int CKRRtp::MDrtpSetDest(const sockaddr_in& remote) {
    if (!m_session) {
        KRLOG("rtp", 6, "Point is NULL\n");
        return -1;
    }
    RtpSocket* s = m_session->rtp;
    // The descriptor is missing only after an earlier call failed to set the send buffer and
    // closed it. The replacement is not bound to the local port.
    if (s->fd < 0) {
        s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s->fd < 0) {
            KRLOG("rtp", 6, "socket invalid!\n");
            return -1;
        }
    }
    const uint32_t ip = ntohl(remote.sin_addr.s_addr);
    s->destIp = ip;
    s->destPort = ntohs(remote.sin_port);
    m_session->peerIp = ip;
    int snd = static_cast<int>(m_sendBufSize);
    if (setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) != 0) {
        KRLOG("rtp", 6, "setsockopt SO_SNDBUF error!\n");
        CloseSocket(s);
        return -1;
    }
    return 0;
}

// Call it after MDrtpSetDest: the destination decides which socket option is set, and with none
// set yet the unicast TTL is changed. A TTL of 0 is refused.
int CKRRtp::MDrtpSetTTL(uint8_t ttl) {
    if (!m_session || ttl == 0) return -1;
    RtpSocket* s = m_session->rtp;
    const int v = ttl;
    const bool mc = IsMulticast(s->destIp);
    if (setsockopt(s->fd, IPPROTO_IP, mc ? IP_MULTICAST_TTL : IP_TTL, &v, sizeof(v)) != 0) {
        KRLOG("rtp", 6, "setsockopt IP_MULTICAST_TTL\n");
        return -1;
    }
    return 0;
}

// Sends one complete datagram to the current destination. The caller must have checked m_session.
// Returns the bytes sent or -1.
int CKRRtp::SendDatagram(const uint8_t* data, uint32_t len) {
    RtpSocket* s = m_session->rtp;
    if (s->fd < 0 || m_session->closed) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->destPort.load());
    to.sin_addr.s_addr = htonl(s->destIp.load());
    if (to.sin_port == 0) return -1;  // no peer known yet
    // Recorded before the send, so the recording also holds datagrams that the socket then
    // refuses. A failed recording does not stop the send.
    if (m_recordSent && !MDudp_writeFile(data, len, 1)) KRLOG("rtp", 6, "MDudp_writeFile unsuccessfully.\n");
    for (;;) {
        const ssize_t n =
            ::sendto(s->fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        KRLOG("rtp", 6, "rtp SOCKET send err,ErrNo=%d\n", errno);
        return -1;
    }
}

// Writes the header directly in front of the payload, so that one contiguous block goes out
// without moving the payload. The bytes overwritten there are put back before returning, whether
// or not the packet was sent.
int CKRRtp::MDrtpSend(PacketBuffer* pkt, PacketBuffer* copyTo, uint32_t payloadLen, const RtpSendFields* f,
                      int sendFlag) {
    if (!m_session || !pkt || !f) {
        KRLOG("rtp", 6, "hRTP=NULL or pInBuf==NULL or p==NULL \n");
        return -1;
    }
    // More than 15 CSRCs cannot be expressed at all.
    const uint8_t cc = f->csrcCount;
    // By the RTP layout the length is 12 bytes, 4 for each CSRC, and 4 plus 4 * extLen for an
    // extension: two CSRCs and a two-word extension give 12 + 8 + 4 + 8 = 32.
    const uint32_t hl = KRRtpHeaderLen(cc, f->extData != nullptr, f->extLen);
    if (cc > RTP_MAX_CSRC || hl > MAX_HEADER_LEN) {
        KRLOG("rtp", 6, "(sByte > MAX_HEADER_LEN)\n");
        return -1;
    }
    if (payloadLen > pkt->capacity || (cc && !f->csrc)) return -1;
    // The copy holds header and payload together, so its data area must fit both. This is checked
    // before anything is written.
    if (copyTo && hl + payloadLen > copyTo->capacity) return -1;

    uint8_t saved[MAX_HEADER_LEN];
    std::memcpy(saved, pkt->head, MAX_HEADER_LEN);
    uint8_t* h = pkt->Data() - hl;
    KRRtpHeader rh;
    rh.marker = f->marker;
    rh.payloadType = f->payloadType;
    rh.csrcCount = cc;
    rh.seq = f->seq;
    rh.timestamp = f->timestamp;
    rh.ssrc = m_session->ssrc;
    if (cc) std::memcpy(rh.csrc, f->csrc, 4u * cc);
    rh.hasExtension = f->extData != nullptr;
    rh.extProfile = f->extProfile;
    rh.extLen = f->extLen;
    rh.extData = f->extData;
    KRRtpWriteHeader(std::span<uint8_t>(h, hl), rh);
    if (copyTo) std::memcpy(copyTo->Data(), h, hl + payloadLen);
    // With the flag at 0 the call only fills copyTo; the statistics stay as they are.
    if (!sendFlag) {
        std::memcpy(pkt->head, saved, MAX_HEADER_LEN);
        return 0;
    }
    const int n = SendDatagram(h, hl + payloadLen);
    if (n >= 0) {
        m_session->sent.packets++;
        m_session->sent.bytes += static_cast<uint32_t>(n);
        m_session->sent.lastTimestamp = f->timestamp;
        m_session->sent.lastSentMs = NowMs();
    }
    std::memcpy(pkt->head, saved, MAX_HEADER_LEN);
    return n;
}

int CKRRtp::MDrtpRecv(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode) {
    return RecvOne(buf, hdr, from, mode, false, true);
}

int CKRRtp::MDrtpRecvWaiting(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode) {
    return RecvOne(buf, hdr, from, mode, false, false);
}

// Reads one datagram and passes it on for checking. With wait it polls first; without it an empty
// socket gives -2, which lets the caller tell nothing waiting from a refused datagram (-1).
int CKRRtp::RecvOne(PacketBuffer* buf, RtpRecvHeader* hdr, sockaddr_in* from, int mode, bool destOnly,
                    bool wait) {
    if (!m_session || !buf || !hdr) {
        KRLOG("rtp", 6, "some thing is NULL\n");
        return -1;
    }
    RtpSession* s = m_session;
    if (s->rtp->fd < 0 || s->closed) return -1;
    if (wait) {
        // Waiting on the eventfd as well lets MDrtpClose end a poll that has no timeout.
        pollfd fds[2] = {{s->rtp->fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        for (;;) {
            if (s->closed) return -1;
            // A non-blocking socket only looks.
            const int r = ::poll(fds, 2, m_nonBlocking ? 0 : -1);
            if (r == 0 && m_nonBlocking) return -1;
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return -1;
        }
        // The eventfd is not read here, so it stays readable and ends later waits too.
        if (s->closed || (fds[1].revents & POLLIN)) return -1;
    }
    sockaddr_in src{};
    socklen_t slen = sizeof(src);
    // Starts 12 bytes early, so that the payload of a packet with only the fixed header lands
    // exactly at Data().
    uint8_t* start = buf->Data() - 12;
    const size_t room = static_cast<size_t>(buf->capacity) + 12;
    // MSG_TRUNC returns the full length even when the datagram was cut: with a capacity of 1500,
    // room is 1512, and a datagram of 2000 bytes gives n = 2000 and kept = 1512. MSG_DONTWAIT
    // keeps the thread from blocking here if poll reported a datagram that the system then
    // discarded.
    const ssize_t n = ::recvfrom(s->rtp->fd, start, room, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&src), &slen);
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    if (n <= 0) return -1;
    if (from) *from = src;
    // The datagram has already been taken off the socket, so one from elsewhere is lost and the
    // call ends with -1 instead of waiting for the next.
    if (destOnly && (ntohl(src.sin_addr.s_addr) != s->rtp->destIp || ntohs(src.sin_port) != s->rtp->destPort))
        return -1;
    const uint32_t kept =
        static_cast<size_t>(n) > room ? static_cast<uint32_t>(room) : static_cast<uint32_t>(n);
    return MDrtpHandleDatagram(start, kept, static_cast<uint32_t>(n), src, hdr, mode);
}

// Runs the checks from cheap to costly and counts each kind of refusal separately. The header in
// hdr is meaningful only when 0 is returned; on -1 it may be partly filled.
int CKRRtp::MDrtpHandleDatagram(uint8_t* start, uint32_t kept, uint32_t total, const sockaddr_in& from,
                                RtpRecvHeader* hdr, int mode) {
    if (!m_session || !start || !hdr) {
        KRLOG("rtp", 6, "some thing is NULL\n");
        return -1;
    }
    RtpSession* s = m_session;
    // Cleared first so that a packet without an extension leaves extData null, even when the
    // caller reuses hdr.
    std::memset(hdr, 0, sizeof(*hdr));
    hdr->start = start;
    hdr->totalLen = total;
    hdr->keptLen = kept;
    const uint32_t ip = ntohl(from.sin_addr.s_addr);
    // Playback takes only our own address; otherwise only the configured
    // peer may move the destination port (NAT), and anything else is dropped.
    if (mode ? ip != s->rtp->bindIp : (s->peerIp == 0 || ip != s->peerIp)) {
        s->counters.droppedAddress++;
        return -1;
    }
    if (mode) {
        // Playback hands the datagram on whole: one cut to the buffer would
        // reach the receiver with a record head claiming more than it holds.
        if (kept < total) {
            s->counters.droppedTooLong++;
            return -1;
        }
        s->rtp->destIp = ip;
        s->rtp->destPort = ntohs(from.sin_port);
        if (m_recordRecv && !MDudp_writeFile(start, kept, 0))
            KRLOG("rtp", 6, "MDudp_writeFile unsuccessfully.\n");
        return static_cast<int>(kept);
    }
    if (m_recordRecv && !MDudp_writeFile(start, kept, 0))
        KRLOG("rtp", 6, "MDudp_writeFile unsuccessfully.\n");

    // The whole header must lie inside the datagram and within 48 bytes,
    // and something must follow the fixed header.
    KRRtpHeader rh;
    // The order matters: payloadType is read only after the parser has filled rh.
    const bool ok = kept > RTP_FIXED_HEADER_LEN &&
                    KRRtpParseHeader(std::span<const uint8_t>(start, kept), MAX_HEADER_LEN, &rh) &&
                    (rh.payloadType == RTP_PT_FEC || rh.payloadType == RTP_PT_MEDIA);
    if (!ok) {
        s->counters.refusedHeader++;
        LogRefused();
        return -1;
    }
    hdr->marker = rh.marker;
    hdr->payloadType = rh.payloadType;
    hdr->seq = rh.seq;
    hdr->timestamp = rh.timestamp;
    hdr->ssrc = rh.ssrc;
    hdr->csrcCount = rh.csrcCount;
    std::memcpy(hdr->csrc, rh.csrc, sizeof(hdr->csrc));
    if (rh.hasExtension) {
        hdr->extProfile = rh.extProfile;
        hdr->extLen = rh.extLen;
        hdr->extData = rh.extData;
    }
    hdr->headerLen = rh.headerLen;

    // Counted before the validation and source checks, so a packet refused by those still moves
    // the loss figures.
    UpdateLoss(hdr->seq);

    // Index 1 is option 2 of rtp_set_option; the extra validation runs only while it is set.
    if (s->options[1] && HeaderValidation(*hdr) != 0) {
        s->counters.refusedValidation++;
        KRLOG("rtp", 1, "Invalid RTP packet discarded\n");
        return -1;
    }
    // Only the SSRC counts as heard from; the CSRCs just need a place in the table. One source
    // that cannot be entered refuses the whole packet.
    bool known = EnterSource(hdr->ssrc, true) == 0;
    for (int i = 0; known && i < hdr->csrcCount; ++i) known = EnterSource(hdr->csrc[i], false) == 0;
    if (!known) {
        s->counters.refusedSource++;
        KRLOG("rtp", 1, "RTP packet from unknown source ignored\n");
        return -1;
    }
    // Only a datagram that passed every check may move the destination.
    s->rtp->destIp = ip;
    s->rtp->destPort = ntohs(from.sin_port);
    s->counters.received++;
    return 0;
}

// Adds up gaps between consecutive packets and turns them into a rate when a window ends. It runs
// only on arrivals, so during silence the last rate stands.
void CKRRtp::UpdateLoss(uint16_t seq) {
    m_curSeq = static_cast<int16_t>(seq);
    // Taken modulo 65536 and read as signed, so a wrap is a small step: from 65534 to 1 gives 3.
    const int d =
        std::abs(static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(m_curSeq - m_prevSeq))));
    // A step from 100 to 104 gives d = 4 and adds 3 missing packets. Distances of 20 or more count
    // as a jump and add nothing.
    if (d > 1 && d < 20) m_lostInWindow = static_cast<uint16_t>(m_lostInWindow + d - 1);
    m_prevSeq = m_curSeq;
    const uint32_t now = NowMs();
    // The unsigned difference stays right when the millisecond clock wraps.
    if (now - m_windowStartMs > m_lossWindowMs) {
        m_windowStartMs = now;
        const int expected = std::abs(static_cast<int>(
            static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(m_windowStartSeq)))));
        m_expectedInWindow = static_cast<uint16_t>(expected);
        m_windowStartSeq = static_cast<int16_t>(seq);
        float rate = 1.0f;
        // With 200 expected and 4 lost the rate is 0.02. Below 11 expected packets no ratio is
        // formed and the rate is 1.0.
        if (expected >= 11)
            rate = std::min(1.0f, static_cast<float>(m_lostInWindow) / static_cast<float>(expected));
        m_lossRate.store(rate, std::memory_order_relaxed);
        m_lostInWindow = 0;
    }
}

void CKRRtp::LogRefused() {
    // A flood of junk must not become a flood of log lines: a burst per
    // second, then a count of what went unlogged.
    const uint32_t now = NowMs();
    // No timer runs this: the count of unlogged refusals appears with the first refusal after the
    // second is over. Fifty refusals in one second give 20 lines, and later a line saying 30 more.
    if (now - m_refusedWindowMs >= 1000) {
        if (m_refusedUnlogged)
            KRLOG("rtp", 6, "%u more invalid rtp packets in the last second\n", m_refusedUnlogged);
        m_refusedWindowMs = now;
        m_refusedLogged = 0;
        m_refusedUnlogged = 0;
    }
    if (m_refusedLogged < 20) {
        ++m_refusedLogged;
        KRLOG("rtp", 6, "Recv invalid rtp packet, maybe attack!!!!!!!!\n");
    } else {
        ++m_refusedUnlogged;
    }
}

int CKRRtp::HeaderValidation(const RtpRecvHeader& h) {
    // An RTCP packet type read as RTP loses its top bit to the marker: 200 becomes marker 1 and
    // payload type 72, and 204 becomes 76.
    if (h.payloadType >= 72 && h.payloadType <= 76) {
        KRLOG("rtp", 1, "rtp_header_validation: payload-type invalid%s",
              h.marker ? " (RTCP packet on RTP port?)\n" : "\n");
        return -1;
    }
    if (h.csrcCount > 15) {
        KRLOG("rtp", 1, "cc(%d)>15\n", h.csrcCount);
        return -1;
    }
    if (h.totalLen < h.headerLen || h.totalLen > 1600) {
        KRLOG("rtp", 1, "p->len(%d) not in (0~%d)\n", h.totalLen, 1600);
        return -1;
    }
    return 0;
}

// Verifies the table before it is used: both magics, links that agree in both directions, a chain
// head without predecessor, and a total equal to ssrcCount. It walks every chain, and a received
// packet runs it once for its SSRC and once for each CSRC.
bool CKRRtp::CheckSources() {
    RtpSession* s = m_session;
    if (!s) {
        KRLOG("rtp", 6, "check_source error:session == NULL\n");
        return false;
    }
    if (s->magic != RTP_SESSION_MAGIC) {
        KRLOG("rtp", 6, "check_source error:magic != 0xfeedface\n");
        return false;
    }
    int count = 0;
    for (int c = 0; c < RTP_SOURCE_CHAINS; ++c)
        for (RtpSource* r = s->db[c]; r; r = r->next) {
            ++count;
            if (r->magic != RTP_SOURCE_MAGIC) {
                KRLOG("rtp", 6, "check_source error\n");
                return false;
            }
            if (r->next && r->next->prev != r) {
                KRLOG("rtp", 6, "s->next->prev != s\n");
                return false;
            }
            if (r->prev && r->prev->next != r) {
                KRLOG("rtp", 6, "s->prev->next != s\n");
                return false;
            }
            if (!r->prev && r != s->db[c]) {
                KRLOG("rtp", 6, "s != session->db[ chain ]\n");
                return false;
            }
        }
    if (count != s->ssrcCount) {
        KRLOG("rtp", 6, "source_count != session->ssrc_count\n");
        return false;
    }
    return true;
}

// Needs a session. The chain is the SSRC modulo 67, and insertion and deletion must use the same
// rule.
RtpSource* CKRRtp::FindSource(uint32_t ssrc) {
    for (RtpSource* r = m_session->db[ssrc % RTP_SOURCE_CHAINS]; r; r = r->next)
        if (r->ssrc == ssrc) return r;
    return nullptr;
}

// Finds the source or adds it. When the table is full, known sources still pass and only new ones
// are refused.
int CKRRtp::EnterSource(uint32_t ssrc, bool fromPacket) {
    if (!CheckSources()) return -1;
    RtpSource* r = FindSource(ssrc);
    if (!r) {
        // A bounded table: a flood of invented sources must not grow it.
        if (m_session->ssrcCount >= RTP_MAX_SOURCES) return -1;
        r = new (std::nothrow) RtpSource();
        if (!r) return -1;
        r->magic = RTP_SOURCE_MAGIC;
        r->ssrc = ssrc;
        r->probation = 2;  // two packets in sequence make a source valid
        // Lies above any 16-bit number, so no packet can match it until a jump has been seen.
        r->badSeq = 65536 + 1;
        // A reference to the chain head, so that the assignment below changes the table itself.
        // Count and links must change together, or CheckSources refuses the table from then on.
        RtpSource*& head = m_session->db[ssrc % RTP_SOURCE_CHAINS];
        r->next = head;
        r->prev = nullptr;
        if (head) head->prev = r;
        head = r;
        m_session->ssrcCount++;
    }
    if (fromPacket) {
        r->sender = 1;
        r->received++;
        r->lastHeardMs = NowMs();
    }
    return 0;
}

// Does not create sources: the SSRC must already be in the table. A new source starting at 500
// gets 0 for that packet and 1 for 501.
int CKRRtp::rtp_update_seq(uint32_t ssrc, uint16_t seq) {
    if (!m_session || !CheckSources()) return 0;
    RtpSource* s = FindSource(ssrc);
    if (!s) return 0;
    constexpr uint32_t kMaxDropout = 3000, kMaxMisorder = 100, kSeqMod = 65536;
    auto init = [&](uint16_t q) {
        s->baseSeq = q;
        s->maxSeq = q;
        s->badSeq = kSeqMod + 1;
        s->cycles = 0;
        s->received = 0;
    };
    // Distance ahead modulo 65536. With maxSeq 1000, packet 1005 gives 5, and the late packet 990
    // gives 65526.
    const uint16_t udelta = static_cast<uint16_t>(seq - s->maxSeq);
    if (s->probation) {
        if (seq == static_cast<uint16_t>(s->maxSeq + 1)) {
            s->probation--;
            s->maxSeq = seq;
            if (s->probation == 0) {
                init(seq);
                s->received++;
                return 1;
            }
        } else {
            // A break in the sequence makes this packet the first of the two needed.
            s->probation = 1;
            s->maxSeq = seq;
        }
        return 0;
    }
    if (udelta < kMaxDropout) {
        // From 65535 to 2 the distance is 3 but the number is smaller, so one full cycle is added.
        if (seq < s->maxSeq) s->cycles += kSeqMod;  // wrapped
        s->maxSeq = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        // A large jump: taken only when the next packet follows it.
        if (seq == s->badSeq) {
            init(seq);
        } else {
            // Remembers the number that would confirm the jump: after 5000 only 5001 is accepted,
            // and the mask turns 65535 + 1 into 0.
            s->badSeq = (seq + 1u) & (kSeqMod - 1);
            return 0;
        }
    }
    // Late and repeated packets also get here; they count as received but leave maxSeq alone.
    s->received++;
    return 1;
}

// Unlinks and frees the entry, so pointers to it from FindSource are invalid afterwards.
int CKRRtp::rtp_delete_source(uint32_t ssrc) {
    if (!m_session || !CheckSources()) return -1;
    RtpSource* r = FindSource(ssrc);
    if (!r) {
        KRLOG("rtp", 1, "Deleting a source which donesn't exist.\n");
        return -1;
    }
    if (r->prev)
        r->prev->next = r->next;
    else
        m_session->db[ssrc % RTP_SOURCE_CHAINS] = r->next;
    if (r->next) r->next->prev = r->prev;
    delete r;
    m_session->ssrcCount--;
    return 0;
}

// Only notes the time; rtp_check_timeouts does the deleting. A clock reading of 0 is stored as 1,
// because 0 means no BYE.
void CKRRtp::rtp_mark_bye(uint32_t ssrc) {
    if (!m_session) return;
    if (RtpSource* r = FindSource(ssrc)) r->byeMs = NowMs() ? NowMs() : 1;
}

void CKRRtp::rtp_check_timeouts() {
    if (!m_session || !CheckSources()) return;
    const uint32_t now = NowMs();
    // With the interval of 5.0 set by MDrtpOpen this is 25000 ms.
    const uint32_t unheardMs = static_cast<uint32_t>(5 * m_session->rtcpInterval * 1000);
    for (auto& head : m_session->db) {
        RtpSource* r = head;
        while (r) {
            // Read before a possible deletion, which frees r.
            RtpSource* next = r->next;
            // Our own entry is not refreshed by received packets, so it is left out of the
            // timeouts.
            if (r->ssrc != m_session->ssrc) {
                if (r->byeMs && now - r->byeMs >= 2000) {
                    KRLOG("rtp", 1, "Deleting source 0x%08lx due to reception of BYE %f seconds ago...\n",
                          static_cast<unsigned long>(r->ssrc), (now - r->byeMs) / 1000.0);
                    rtp_delete_source(r->ssrc);
                } else if (now - r->lastHeardMs > unheardMs) {
                    KRLOG("rtp", 1, "Deleting source 0x%08lx due to timeout...\n",
                          static_cast<unsigned long>(r->ssrc));
                    rtp_delete_source(r->ssrc);
                }
            }
            r = next;
        }
    }
}

int CKRRtp::MDrtpSetNonBlocking(int on) {
    if (!m_session || m_session->rtp->fd < 0) return -1;
    const int fd = m_session->rtp->fd;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0) {
        if (on)
            KRLOG("rtp", 6, "UnBlock:ioctl,errno=%d\n", errno);
        else
            KRLOG("rtp", 6, "Block:ioctl,errno=%d\n", errno);
        return -1;
    }
    // RecvOne chooses its poll timeout by this flag, since its read does not block in either mode.
    // It changes only after fcntl succeeded, so it matches the socket.
    m_nonBlocking = on != 0;
    return 0;
}

int CKRRtp::MDrtpRecvFromDest(PacketBuffer* buf, RtpRecvHeader* hdr) {
    if (!m_session) return -1;
    return RecvOne(buf, hdr, nullptr, 0, true, true);
}

void CKRRtp::FreeSources() {
    for (auto& head : m_session->db) {
        RtpSource* r = head;
        while (r) {
            RtpSource* n = r->next;
            delete r;
            r = n;
        }
        head = nullptr;
    }
    m_session->ssrcCount = 0;
}

// Frees nothing: the session stays readable until MDrtpDestroy, and sends and receives fail from
// here on.
void CKRRtp::MDrtpClose() {
    RtpSession* s = m_session;
    if (!s) return;
    // Set before the wake-ups, so that a receiver woken by them already finds the session closed.
    s->closed = true;
    if (s->wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(s->wakeFd, &one, sizeof(one));
    }
    // shutdown() wakes a receive that is already waiting; close() would not.
    if (s->rtp && s->rtp->fd >= 0) ::shutdown(s->rtp->fd, SHUT_RDWR);
    if (s->rtcp && s->rtcp->fd >= 0) ::shutdown(s->rtcp->fd, SHUT_RDWR);
}

// Frees the session and everything it owns, so no other thread may still use it. A call without a
// session does nothing, and MDrtpOpen can be used again afterwards.
void CKRRtp::MDrtpDestroy() {
    RtpSession* s = m_session;
    if (!s) return;
    MDrtpClose();
    CloseSocket(s->rtp);
    CloseSocket(s->rtcp);
    if (s->wakeFd >= 0) ::close(s->wakeFd);
    // Must come before the session is deleted, since it reaches the chains through m_session.
    FreeSources();
    delete s->rtp;
    delete s->rtcp;
    delete s;
    m_session = nullptr;
}

uint32_t CKRRtp::MDrtpGetSSRC() const {
    return m_session ? m_session->ssrc : 0;
}

// Options are numbered 1 to 4 and stored from index 0. Returns 1 on success and 0 on refusal,
// unlike the methods that return 0 or -1.
int CKRRtp::rtp_set_option(int option, int value) {
    if (!m_session || option < 1 || option > 4) {
        KRLOG("rtp", 6, "Ignoring unknown option (%d) in call to rtp_set_option().\n", option);
        return 0;
    }
    m_session->options[option - 1] = value;
    return 1;
}

// On refusal the caller's value is left untouched.
int CKRRtp::rtp_get_option(int option, int* value) {
    if (!m_session || option < 1 || option > 4 || !value) {
        KRLOG("rtp", 6, "Ignoring unknown option (%d) in call to rtp_get_option().\n", option);
        return 0;
    }
    *value = m_session->options[option - 1];
    return 1;
}

// Follows the peer: an accepted datagram changes it, not only MDrtpSetDest.
uint32_t CKRRtp::DestIp() const {
    return m_session ? m_session->rtp->destIp.load() : 0;
}
uint16_t CKRRtp::DestPort() const {
    return m_session ? m_session->rtp->destPort.load() : 0;
}
// Asks the system instead of using bindPort, so a port the system chose for an unbound socket
// shows up as well. Returns 0 when there is none yet.
uint16_t CKRRtp::LocalPort() const {
    if (!m_session || m_session->rtp->fd < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(m_session->rtp->fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}
