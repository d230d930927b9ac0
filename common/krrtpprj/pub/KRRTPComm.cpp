/*
 * Runs one RTP endpoint on top of the RTP, reordering and FEC layers it inherits. Outgoing data
 * goes through SendRaw to the FEC encoder and reaches the RTP layer by way of SendPacket. One
 * receive thread reads datagrams into pooled buffers; outside receive mode 1 they pass through
 * reordering and FEC decoding to OnRecvBlock, where CKRRTPComm checks the block head before the
 * callback gets the data. The receive lock is taken before the send lock, and m_maxPayload is 0
 * while the endpoint is stopped.
 */
#include "KRRTPComm.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "EduFile.h"
#include "EduFileOps.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRRand.h"

namespace {

uint32_t g_crcTable[256];
std::once_flag g_crcOnce;

void InitCrc() {
    std::call_once(g_crcOnce, [] { InitCrc32Table(g_crcTable); });
}

uint32_t Le32(const uint8_t* p) {
    return krbo::GetLe32(p);
}

}  // namespace

uint32_t KRBlockHeadCrc(const uint8_t* head) {
    InitCrc();
    return CalcCrc32(head + 16, 4, g_crcTable);
}

// The CRC covers the random word as it lies on the wire, so the head is written once to lay out
// those bytes and again with the CRC in place. The word is scaled to 0 to 10000: a draw of 16384
// gives 163840000 / 32767 = 5000.
void KRMakeBlockHead(uint8_t* out, uint32_t kind, uint32_t word8, uint32_t word12) {
    KRBlockHead h{0, kind, word8, word12, KRRand15() * 10000u / 32767u};
    KRWriteBlockHead(out, h);
    h.crc = KRBlockHeadCrc(out);
    KRWriteBlockHead(out, h);
}

// ---------------------------------------------------------------------------
// CKRRTPBase

CKRRTPBase::CKRRTPBase()
    : m_flag(0),
      m_lastTimerSend(0),
      m_maxPayload(0),
      m_sendSeq(0),
      m_remoteIp(0),
      m_remotePort(0),
      m_callback(nullptr),
      m_stopping(false),
      m_sendBuf(NewSendPacketBuffer()),
      m_pool(nullptr),
      m_poolSize(RTP_DEFAULT_POOL_SIZE),
      m_recvMode(0),
      m_datagrams(0),
      m_refused(0),
      m_blocks(0),
      m_invalidBlocks(0),
      m_feedback(0) {
    InitCrc();
    m_stopEvent.create();
}

CKRRTPBase::~CKRRTPBase() {
    Stop();
}

// Each step runs only if the ones before it worked. The thread comes last, so a failure leaves no
// thread behind and can be undone under the locks already held.
int CKRRTPBase::Start(const RtpStartParam& param) {
    KRLockGuard<KRMutex> recvLock(m_recvLock);
    KRLockGuard<KRMutex> sendLock(m_sendLock);
    // A thread not yet joined counts as running, so Stop has to come first. Returning here skips
    // Teardown, which would free the running endpoint's pool.
    if (m_thread.joinable()) {
        KRLOG("CKRRTPBase", 0, "Create finish(Failed)! already started");
        return 0;
    }
    m_flag = param.flag;
    if (m_pool) {
        KRLOG("CKRRTPBase", 6, "receive pool already exists!");
    } else {
        m_pool = PacketBufMan_CreateNew(RTP_RECV_BUF_SIZE, m_poolSize);
    }
    bool ok = m_pool != nullptr;
    if (ok && FecEncode_Start() != 0) ok = false;
    if (ok && FecDecode_Start() != 0) {
        KRLOG("CKRRTPBase", 0, "FecDecode_Start Failed!");
        ok = false;
    }
    if (ok && MDStartQos(10, 200, 400) != 0) {
        KRLOG("CKRRTPBase", 0, "MDStartQos Failed!");
        ok = false;
    }
    if (ok && MDrtpOpen(param.local) != 0) {
        KRLOG("CKRRTPBase", 0, "MDrtpStart Failed!");
        ok = false;
    }
    if (ok) {
        MDrtpSetDest(param.remote);
        MDrtpSetTTL(0);
        m_remoteIp = ntohl(param.remote.sin_addr.s_addr);
        m_remotePort = ntohs(param.remote.sin_port);
        m_callback = param.callback;
        // An earlier Stop left the flag set and the event posted; uncleared, they would end the
        // new thread at once. m_maxPayload is set before the thread starts too, since RecvLoop
        // returns when it is 0.
        m_stopping = false;
        m_stopEvent.reset();
        m_maxPayload = RTP_MAX_PAYLOAD;
        try {
            m_thread = std::thread(&CKRRTPBase::RecvThread, this);
        } catch (...) {
            KRLOG("CKRRTPBase", 0, "CreateThread Failed!");
            ok = false;
        }
    }
    if (ok) return 1;
    KRLOG("CKRRTPBase", 0, "Create finish(Failed)!");
    m_maxPayload = 0;
    MDrtpClose();
    Teardown();
    return 0;
}

// Needs both locks and no running receive thread. Reordering and FEC shut down before the buffers
// are counted, so that what they hold can go back first: 398 of 400 back means 2 missing.
void CKRRTPBase::Teardown() {
    m_remoteIp = 0;
    m_remotePort = 0;
    MDrtpDestroy();
    MDCloseQos();
    FecDecode_Stop();
    FecEncode_Stop();
    if (m_pool) {
        int32_t st[2] = {0, 0};
        PacketBufMan_GetStatistics(m_pool, st);
        m_missingAtStop = m_pool->count - st[0];
        if (m_missingAtStop != 0)
            KRLOG("CKRRTPBase", 6, "%d receive buffers not back in the pool at stop", m_missingAtStop.load());
    }
    PacketBufMan_Destroy(m_pool);
    m_pool = nullptr;
}

// The order matters: a payload limit of 0 turns new data away, the flag and the event end the loop
// and its pauses, and closing wakes the poll. Only after the join can the pool be freed. Never
// call this from the receive callback: the receive thread would join itself.
void CKRRTPBase::Stop() {
    m_maxPayload = 0;
    m_stopping = true;
    m_stopEvent.post();
    MDrtpClose();  // wakes a receive that is waiting
    // The receive thread takes the receive lock per datagram: join without it.
    if (m_thread.joinable()) m_thread.join();
    KRLockGuard<KRMutex> recvLock(m_recvLock);
    KRLockGuard<KRMutex> sendLock(m_sendLock);
    Teardown();
}

int CKRRTPBase::RecvThread(CKRRTPBase* self) {
    pthread_setname_np(pthread_self(), "rtprecv");
    self->RecvLoop();
    return 0;
}

void CKRRTPBase::RecvLoop() {
    int errors = 0;
    while (!m_stopping) {
        // Waiting happens outside the receive lock; only the read and the
        // work on one datagram happen inside it. What the socket holds is
        // read before waiting again: one wait per burst, not per datagram.
        if (!WaitReadable(200)) continue;
        for (int n = 0; n < RTP_RECV_BURST && !m_stopping; ++n) {
            RecvResult r;
            sockaddr_in from{};
            {
                KRLockGuard<KRMutex> lock(m_recvLock);
                if (!m_pool || m_maxPayload == 0) return;
                r = RecvOnce(&from);
            }
            if (r == RECV_EMPTY) break;
            if (r == RECV_OK) {
                errors = 0;
                const uint16_t port = ntohs(from.sin_port);
                // SendRaw refuses while this port is 0, so an endpoint started without a remote
                // port can send only after it has accepted a datagram.
                if (port != 0) m_remotePort = port;
            } else if (r == RECV_NO_BUFFER) {
                // Only another holder can give buffers back.
                if (m_stopEvent.waittime(50)) return;
                break;
            } else if (r == RECV_ERROR) {
                // Two errors in a row are retried at once; from the third on, each costs 50 ms, so
                // a lasting error does not spin the thread.
                if (++errors >= 3 && m_stopEvent.waittime(50)) return;
                break;
            } else {
                errors = 0;  // a refused datagram costs nothing more
            }
        }
    }
}

// False on timeout, poll error, missing socket or stop. m_stopping is read again after poll
// because a wake-up through wakeFd also counts as a ready descriptor.
bool CKRRTPBase::WaitReadable(int ms) {
    const RtpSession* s = Session();
    if (!s || !s->rtp || s->rtp->fd < 0 || m_stopping) return false;
    pollfd fds[2] = {{s->rtp->fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
    return ::poll(fds, s->wakeFd >= 0 ? 2 : 1, ms) > 0 && !m_stopping;
}

CKRRTPBase::RecvResult CKRRTPBase::RecvOnce(sockaddr_in* from) {
    PacketRef buf = GetPacket(m_pool);
    if (!buf) {
        KRLOG("QOS", 0, "getFreePacketBuffer failed for Rtp recv from g_ptPacketBufMan1500\n");
        return RECV_NO_BUFFER;
    }
    // hdr.start stays null unless a datagram was read; Process relies on this to tell a refused
    // datagram from a failed read.
    RtpRecvHeader hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    const int r = MDrtpRecvWaiting(buf.get(), &hdr, from, m_recvMode);
    if (r == -2) return RECV_EMPTY;
    if (hdr.start) m_datagrams++;
    return Process(std::move(buf), r, hdr);
}

// Runs on the caller's thread. The copy starts 12 bytes before the data area, so the payload
// behind a plain 12-byte RTP header lands at its start. With a capacity of 2048, a datagram of
// 3000 bytes is cut to 2060.
int CKRRTPBase::InjectDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
    KRLockGuard<KRMutex> lock(m_recvLock);
    if (!m_pool || m_maxPayload == 0 || !data) return -1;
    PacketRef buf = GetPacket(m_pool);
    if (!buf) return -1;
    uint8_t* start = buf->Data() - 12;
    const size_t room = static_cast<size_t>(buf->capacity) + 12;
    const uint32_t kept = static_cast<uint32_t>(len < room ? len : room);
    std::memcpy(start, data, kept);
    RtpRecvHeader hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    m_datagrams++;
    const int r = MDrtpHandleDatagram(start, kept, static_cast<uint32_t>(len), from, &hdr, m_recvMode);
    const RecvResult res = Process(std::move(buf), r, hdr);
    if (res == RECV_OK && from.sin_port != 0) m_remotePort = ntohs(from.sin_port);
    return res == RECV_OK ? 1 : 0;
}

CKRRTPBase::RecvResult CKRRTPBase::Process(PacketRef buf, int r, const RtpRecvHeader& hdr) {
    // Whatever the reordering does not take goes back to the pool on return.
    if (r < 0) {
        if (hdr.start) {
            m_refused++;
            return RECV_REFUSED;
        }
        return RECV_ERROR;
    }
    if (m_recvMode == 1) {
        // The qualified call bypasses the override in CKRRTPComm: mode 1 delivers the r bytes from
        // hdr.start without reordering, FEC or a block head check.
        CKRRTPBase::OnRecvBlock(r, hdr.start);
        return RECV_OK;
    }
    const uint32_t total = hdr.totalLen;
    const uint32_t hl = hdr.headerLen;
    if (total > 11 && total <= buf->capacity + 12 && hl <= total && hl <= MAX_HEADER_LEN) {
        // Copied before the memmove below, which can overwrite the extension bytes. Without an FEC
        // extension the group values stay 0.
        uint8_t ext[3] = {0, 0, 0};
        if (hdr.extData && hdr.extProfile == FEC_EXT_PROFILE && hdr.extLen >= 1)
            std::memcpy(ext, hdr.extData, 3);
        // The header goes directly in front of the data area, the payload to its start.
        std::memmove(buf->Data() - hl, hdr.start, total);
        PacketInfo info{};
        info.mark = 0xAA;
        info.payloadLen = static_cast<uint16_t>(total - hl);
        info.payloadType = hdr.payloadType;
        info.marker = hdr.marker;
        info.seq = hdr.seq;
        info.timestamp = hdr.timestamp;
        info.one = 1;
        // A header longer than 32 bytes shares its first bytes with the packet
        // info, so such a packet cannot take part in a group.
        if (hl <= MAX_HEADER_LEN - sizeof(PacketInfo)) {
            info.groupId = ext[0];
            info.groupCount = ext[1];
            info.groupIndex = ext[2];
        }
        std::memcpy(buf->head, &info, sizeof(info));
        buf->dataLen = total - hl;
        buf->rtpHeaderLen = hl;
        buf->truncated = buf->dataLen > buf->capacity ? buf->dataLen - buf->capacity : 0;
        if (buf->dataLen > 0) {
            MDPutPacketToQos(buf, hdr.ssrc);
            MDQosProcess(0);
            return RECV_OK;
        }
    }
    return RECV_OK;
}

void CKRRTPBase::OnQosOutput(PacketBuffer* packet) {
    FecDecode_decode(packet);
}

// Parity packets only serve the decoder, so they stop here. The virtual OnRecvBlock lets
// CKRRTPComm check the block head before delivery.
void CKRRTPBase::FecDecOutput(PacketBuffer* packet) {
    if (packet->Info()->payloadType == RTP_PT_FEC) return;
    OnRecvBlock(static_cast<int>(packet->dataLen), packet->Data());
}

PacketRef CKRRTPBase::FecDecGetBuffer() {
    return GetPacket(m_pool);
}

// A keepalive word returns 1 but reaches neither the callback nor the block count. The callback
// must stay valid until Stop has returned.
int CKRRTPBase::OnRecvBlock(int len, const uint8_t* data) {
    if (len >= 4 && Le32(data) == RTP_KEEPALIVE_WORD) return 1;
    CKRRecvCallback* cb = m_callback.load();
    if (!cb) {
        KRLOG("RTP", 6, "Point is NULL!\n");
        return 0;
    }
    m_blocks++;
    cb->OnData(len, data);
    return 1;
}

// Sends at most once per 1950 ms. The unsigned subtraction survives the clock's wrap: from
// 4294967000 to 1000 is 1296 ms.
void CKRRTPBase::OnTimer() {
    const uint32_t now = ClockMs();
    if (now - m_lastTimerSend < RTP_LOSS_REPORT_MS - RTP_LOSS_REPORT_MARGIN_MS) return;
    m_lastTimerSend = now;
    uint8_t word[4];
    krbo::PutLe32(word, RTP_KEEPALIVE_WORD);
    SendRaw(4, word);
}

void CKRRTPBase::SetClock(KRClock* clock) {
    if (!clock) clock = &KRSystemClock();
    CKRRtp::SetClock(clock);
    CKRQos::SetClock(clock);
    m_clock.store(clock, std::memory_order_release);
}

int CKRRTPBase::SendPacket(PacketBuffer* packet, PacketBuffer* copy) {
    return SendPacketEx(packet, copy, 1);
}

// The group id, count and index fill one 32-bit extension word, hence extLen 1; Process reads them
// back in this order. In the copy, dataLen includes the header, unlike in the packet itself, and
// it is set even when the send fails.
int CKRRTPBase::SendPacketEx(PacketBuffer* packet, PacketBuffer* copy, int sendFlag) {
    const PacketInfo in = *packet->Info();
    const uint8_t ext[4] = {in.groupId, in.groupCount, in.groupIndex, 0};
    RtpSendFields f{};
    f.timestamp = in.timestamp;
    f.marker = in.marker;
    f.payloadType = in.payloadType;
    f.seq = in.seq;
    f.extProfile = FEC_EXT_PROFILE;
    f.extLen = 1;
    f.extData = ext;
    const int n = MDrtpSend(packet, copy, packet->dataLen, &f, sendFlag);
    if (copy) {
        copy->rtpHeaderLen = RTP_GROUP_HEADER_LEN;
        copy->dataLen = copy->rtpHeaderLen + packet->dataLen;
    }
    if (n < 0) {
        KRLOG("RTP", 6, "RTP Send Error!");
        return -1;
    }
    return 0;
}

// The lock covers the whole send because all callers share m_sendBuf and the sequence counter.
// Returns 1 once the encoder has accepted the packet, otherwise 0.
int CKRRTPBase::SendRaw(int len, const void* data) {
    KRLockGuard<KRMutex> lock(m_sendLock);
    if (len < 0 || !data || len > m_maxPayload || m_remotePort == 0 || !m_sendBuf) return 0;
    PacketBuffer* b = m_sendBuf.get();
    std::memcpy(b->Data(), data, static_cast<size_t>(len));
    b->dataLen = static_cast<uint32_t>(len);
    b->truncated = 0;
    const uint32_t now = ClockMs();
    b->arrivalSec = static_cast<int32_t>(now / 1000);
    b->arrivalUsec = static_cast<int32_t>((now % 1000) * 1000);
    PacketInfo info{};
    info.mark = 0xAA;
    info.payloadLen = static_cast<uint16_t>(len);
    info.payloadType = RTP_PT_MEDIA;
    info.marker = 0;
    info.seq = static_cast<uint16_t>(m_sendSeq);
    info.timestamp = now;
    info.one = 1;
    std::memcpy(b->head, &info, sizeof(info));
    // Moved on before encoding, because the encoder gets the counter's address and any number it
    // takes must follow this packet's.
    m_sendSeq++;
    if (FecEncode_encode(b, &m_sendSeq) == 0) return 1;
    KRLOG("RTP", 6, "FecEncode_encode failed!\n");
    return 0;
}

// Adds no block heads. With a limit of 1308, 3000 bytes go as 1308, 1308 and 384; a length of 0
// sends one empty piece. A result of 0 can mean that earlier pieces are already out.
int CKRRTPBase::SendSplit(int len, const void* data) {
    if (len < 0 || !data) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    int done = 0;
    do {
        const int max = m_maxPayload;
        // Read again for each piece: a Stop in between makes it 0, and pieces of 0 bytes would
        // never finish.
        if (max == 0) return 0;
        const int piece = len - done < max ? len - done : max;
        if (SendRaw(piece, p + done) != 1) return 0;
        done += piece;
    } while (done < len);
    return 1;
}

int CKRRTPBase::SetFecRedundancy(int percent) {
    if (percent < 1 || percent > 100) return 0;
    const uint16_t v = static_cast<uint16_t>(percent);
    return FecEncode_SetParam(FEC_PARAM_REDUNDANCY, &v) == 0 ? 1 : 0;
}

// Clamps instead of refusing: 50 becomes 200 and 5000 becomes 3000. Start reads the value when it
// creates the pool, so a running endpoint keeps its size.
void CKRRTPBase::SetPoolSize(int count) {
    m_poolSize = count < 200 ? 200 : (count > 3000 ? 3000 : count);
}

int CKRRTPBase::SetLostDelay(int ms) {
    if (ms < 200 || ms > 5000) return 0;
    return MDSetLostDelay(static_cast<uint32_t>(ms)) == 0 ? 1 : 0;
}

RtpEndpointStats CKRRTPBase::GetStats() {
    RtpEndpointStats s{};
    s.datagrams = m_datagrams;
    s.refused = m_refused;
    s.blocks = m_blocks;
    s.invalidBlocks = m_invalidBlocks;
    s.feedback = m_feedback;
    s.fec = GetFecStats();
    s.qos = GetQosStats();
    return s;
}

// ---------------------------------------------------------------------------
// CKRRTPComm

CKRRTPComm::CKRRTPComm()
    : m_blockCounter(0),
      m_recordFile(nullptr),
      m_recordLock(nullptr),
      m_recordType(0),
      m_recordCount(0),
      m_recordSuspended(1),
      m_lastRecordTime(0),
      m_adaptiveFec(0),
      m_curRedundancy(30),
      m_lastReportedLoss(100),
      m_feedbackSeen(0) {}

CKRRTPComm::~CKRRTPComm() {
    // The receive thread calls into this class: it must end before we do.
    Stop();
}

int CKRRTPComm::SendBlock(int size, const void* data) {
    const uint16_t counter = m_blockCounter.fetch_add(1);
    if (size < 0 || size > RECIVE_BLOCK_SIZE || (size > 0 && !data)) {
        KRLOG("HANDLE", 8, "Send Size:%d large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!\n", size);
        return 0;
    }
    uint8_t buf[KR_BLOCK_HEAD_LEN + RECIVE_BLOCK_SIZE];
    // The size takes the low 11 bits of word12 and 0x800 is the bit above; 1288 is below 2048, so
    // they cannot collide. Block 3 with 100 bytes gets word8 0x00030064 and word12 0x864.
    const uint32_t sz = static_cast<uint32_t>(size);
    KRMakeBlockHead(buf, PACK_ONE_BLOCK, (static_cast<uint32_t>(counter) << 16) | sz, 0x800u | sz);
    if (size > 0) std::memcpy(buf + KR_BLOCK_HEAD_LEN, data, sz);
    return SendRaw(size + KR_BLOCK_HEAD_LEN, buf) == 1 ? 1 : 0;
}

// Sends a loss report in place of the base keepalive. A loss of 25 percent travels as 25 << 11 =
// 51200, whose low 11 bits give a block size of 0.
void CKRRTPComm::OnTimer() {
    const uint32_t now = ClockMs();
    if (now - m_lastTimerSend < RTP_LOSS_REPORT_MS - RTP_LOSS_REPORT_MARGIN_MS) return;
    m_lastTimerSend = now;
    const uint32_t loss = static_cast<uint32_t>(GetLossRate() * 100.0f);
    uint8_t head[KR_BLOCK_HEAD_LEN];
    KRMakeBlockHead(head, PACK_HANDLE_BLOCK, 0, loss << 11);
    SendRaw(KR_BLOCK_HEAD_LEN, head);
}

// The steps rise with the loss, so 4 gives 40, but anything above 80 falls back to 20.
int CKRRTPComm::RedundancyForLoss(uint32_t loss) {
    if (loss <= 1) return 20;
    if (loss <= 3) return 30;
    if (loss <= 5) return 40;
    if (loss <= 8) return 50;
    if (loss <= 80) return 60;
    return 20;
}

// Tests len for a negative value before the cast, which would turn it into a huge span. A block
// must hold its head and stated size: size 100 needs at least 120 bytes.
int CKRRTPComm::OnRecvBlock(int len, const uint8_t* data) {
    KRBlockHead head{};
    bool valid = len >= 0 && KRReadBlockHead(std::span<const uint8_t>(data, static_cast<size_t>(len)), &head);
    if (valid) {
        const uint32_t computed = KRBlockHeadCrc(data);
        if (head.crc != computed) {
            KRLOG("CRC_check", 6, "check error. block crc=%d, computer crc=%d!!!", head.crc, computed);
            valid = false;
        }
    }
    const uint32_t word12 = head.word12;
    const uint32_t size = word12 & 0x7FF;
    if (valid && (size > RECIVE_BLOCK_SIZE || (head.word8 & 0xFFFF) > 0xA100 ||
                  KR_BLOCK_HEAD_LEN + size > static_cast<uint32_t>(len)))
        valid = false;
    if (!valid) {
        m_invalidBlocks++;
        KRLOG("HANDLE", 6, "Recv invalid packet!, Len:%d\n", size);
        return 0;
    }
    const uint32_t kind = head.kind;
    if (kind == PACK_ONE_BLOCK) {
        // The bits above the size must be exactly the 0x800 that SendBlock sets.
        if ((word12 & 0xFFFFF800u) != 0x800u) return 0;
        return CKRRTPBase::OnRecvBlock(static_cast<int>(size), data + KR_BLOCK_HEAD_LEN);
    }
    if (kind == PACK_HANDLE_BLOCK) {
        const uint32_t loss = word12 >> 11;
        m_lastReportedLoss = static_cast<int>(loss);
        int r = RedundancyForLoss(loss);
        const int cur = m_curRedundancy;
        // From 60 with no loss, successive reports give 50, 40, 30 and 20; from 30, a loss of 10
        // goes straight to 60.
        if (m_adaptiveFec && r != cur) {
            // Down by at most 10 per report; up at once.
            if (cur > 10 && r < cur - 10) r = cur - 10;
            m_curRedundancy = r;
            const uint16_t v = static_cast<uint16_t>(r);
            FecEncode_SetParam(FEC_PARAM_REDUNDANCY, &v);
        }
        m_feedbackSeen = 1;
        m_feedback++;
        return 1;
    }
    KRLOG("HANDLE", 8,
          "Recv Type != PACK_HANDLE_BLOCK && != PACK_ONE_BLOCK, Our System donot support this type!!\n");
    return 0;
}

// The lowest type bit marks the direction: type 0x10 is written as 0x11 for sent and 0x10 for
// received data. Head and data go out under one hold of the lock, so no other writer using it can
// come between them.
bool CKRRTPComm::MDudp_writeFile(const uint8_t* data, uint32_t len, int sent) {
    if (!m_recordLock || !m_recordFile || m_recordSuspended) return false;
    CKRAutoLock lock(m_recordLock);
    const uint32_t now = ClockMs();
    OldEduPackHead h{};
    h.wType = static_cast<uint16_t>(sent ? (m_recordType | 1u) : (m_recordType & ~1u));
    h.shLength = static_cast<int16_t>(len);
    h.wDelta =
        static_cast<uint16_t>(m_recordCount == 0 || m_lastRecordTime == 0 ? 0 : now - m_lastRecordTime);
    h.wReserved = 0;
    // fwrite returns 0 for a size of 0, so an empty record must skip it to count as written.
    const bool ok = WritePackHead(&h, m_recordFile) &&
                    (len == 0 || std::fwrite(data, len, 1, m_recordFile) == 1);
    m_lastRecordTime = now;
    m_recordCount++;
    return ok;
}

// The file and lock stay the caller's and must outlive the recording. A null argument leaves the
// earlier settings in place.
void CKRRTPComm::SetRecordFile(FILE* file, KRCriticalSection* lock, uint16_t recordType) {
    if (!file || !lock) {
        KRLOG("HANDLE", 6, "Param point is NULL!\n");
        return;
    }
    m_recordFile = file;
    m_recordLock = lock;
    m_recordType = recordType;
}

// Switching on also lifts the suspension; switching off leaves it lifted, because the other
// direction may still be recording.
void CKRRTPComm::SetRecordSend(uint8_t on) {
    CKRRtp::SetRecordSend(on);
    if (on) m_recordSuspended = 0;
}

void CKRRTPComm::SetRecordRecv(uint8_t on) {
    CKRRtp::SetRecordRecv(on);
    if (on) m_recordSuspended = 0;
}

// Suspends both directions but keeps the file pointer, so switching recording on again writes to
// the same file unless SetRecordFile is called first.
void CKRRTPComm::ResetRecord() {
    m_recordSuspended = 1;
    m_recordCount = 0;
    m_lastRecordTime = 0;
}
