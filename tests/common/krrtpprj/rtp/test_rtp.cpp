/*
 * Exercises CKRRtp over real UDP sockets on the loopback interface. Tests build raw datagrams with
 * MakeRtp, send them from a Peer to the fixture's port, take them in through the bounded Recv and
 * check result codes, parsed headers, session counters and the log. The session runs on a fake
 * clock, so loss windows and source timeouts move on when a test advances it. Its destination
 * starts at a port the peers do not use; a valid packet from the configured host moves it to the
 * sender's port, which is why tests that send to a peer first receive one packet from it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "../LogCapture.h"
#include "CKRRtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the port in host order and stores it in network order. Port 0 in a later bind lets the
// kernel choose one.
sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Two free neighbouring UDP ports on 127.0.0.1 (RTP and RTCP).
uint16_t FreePortPair() {
    for (int tries = 0; tries < 50; ++tries) {
        int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = Addr("127.0.0.1", 0);
        socklen_t l = sizeof(sa);
        bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        getsockname(a, reinterpret_cast<sockaddr*>(&sa), &l);
        const uint16_t p = ntohs(sa.sin_port);
        sockaddr_in sb = Addr("127.0.0.1", static_cast<uint16_t>(p + 1));
        // The bound of 65000 keeps p + 1 a real port: at p = 65535 the cast above wraps to 0, and
        // a bind to 0 would succeed on some unrelated port.
        const bool ok = p < 65000 && bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) == 0;
        close(a);
        close(b);
        if (ok) return p;
    }
    // 0 stands for no pair found in 50 tries; SetUp skips the open for it and tries again.
    return 0;
}

// A peer in the test that writes its own datagrams.
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    explicit Peer(const char* ip = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Addr(ip, 0);
        socklen_t l = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(fd); }
    void SendTo(uint16_t to, const Bytes& b) const {
        sockaddr_in a = Addr("127.0.0.1", to);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // Waits at most ms for one datagram. An empty result means that none came in time, which is
    // how a test shows that nothing was sent.
    Bytes Recv(int ms = 2000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        Bytes b(4096);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// The defaults describe a header the session accepts. The announced sizes (cc, extLen) are kept
// apart from what is written, so a test can build a header that claims more than it carries.
struct Hdr {
    uint8_t version = 2, padding = 0, cc = 0, marker = 0, pt = 97;
    uint16_t seq = 1;
    uint32_t ts = 1000, ssrc = 0x1234;
    bool ext = false;
    uint16_t extProfile = 18, extLen = 1;
    size_t extWords = 1;  // words actually written
};

// Writes the header in network order, then the payload 0, 1, 2 and so on. csrcWritten left at
// SIZE_MAX writes cc entries; another value breaks that agreement: cc = 3 with csrcWritten = 1 and
// no payload gives 16 bytes where the header announces 24.
Bytes MakeRtp(const Hdr& h, size_t payload, size_t csrcWritten = SIZE_MAX) {
    Bytes b;
    // With the defaults this is 2 << 6 = 0x80, and the extension flag makes it 0x90. cc is cut to
    // its four bits.
    b.push_back(
        static_cast<uint8_t>((h.version << 6) | (h.padding << 5) | (h.ext ? 0x10 : 0) | (h.cc & 0x0F)));
    b.push_back(static_cast<uint8_t>((h.marker << 7) | h.pt));
    b.push_back(static_cast<uint8_t>(h.seq >> 8));
    b.push_back(static_cast<uint8_t>(h.seq));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(h.ts >> s));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(h.ssrc >> s));
    const size_t nc = csrcWritten == SIZE_MAX ? h.cc : csrcWritten;
    for (size_t i = 0; i < nc; ++i)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>((0xC0000000u + i) >> s));
    if (h.ext) {
        b.push_back(static_cast<uint8_t>(h.extProfile >> 8));
        b.push_back(static_cast<uint8_t>(h.extProfile));
        b.push_back(static_cast<uint8_t>(h.extLen >> 8));
        b.push_back(static_cast<uint8_t>(h.extLen));
        for (size_t i = 0; i < h.extWords * 4; ++i) b.push_back(static_cast<uint8_t>(0xE0 + i));
    }
    for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// Replaces the recording hook with one that keeps the length and direction of a datagram, which is
// what the tests compare.
class TestRtp : public CKRRtp {
public:
    struct Rec {
        size_t len;
        int sent;
    };
    bool MDudp_writeFile(const uint8_t*, uint32_t len, int sent) override {
        // Received datagrams can be recorded on the thread that Recv starts, sent ones on the
        // test's own thread, so the list is locked.
        std::lock_guard<std::mutex> g(m);
        records.push_back({len, sent});
        return true;
    }
    std::mutex m;
    std::vector<Rec> records;
};

// Outlives each session that holds its address. SetUp puts it back to the same time, so one test's
// advances do not reach the next.
KRFakeClock g_clock{0};
class RtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_clock.Set(100000);
        rtp.SetClock(&g_clock);
        // Another process may take the pair between the probe and the bind.
        for (int i = 0; i < 10 && !rtp.Session(); ++i) {
            port = FreePortPair();
            if (port) rtp.MDrtpOpen(Addr("127.0.0.1", port));
        }
        ASSERT_NE(rtp.Session(), nullptr);
        // The configured peer port differs from the one the peer sends from.
        ASSERT_EQ(rtp.MDrtpSetDest(Addr("127.0.0.1", 9)), 0);
        pool = PacketBufMan_CreateNew(2048, 8);
    }
    void TearDown() override {
        rtp.MDrtpDestroy();
        PacketBufMan_Destroy(pool);
    }
    // One MDrtpRecv, bounded: a receive still waiting after 2 s is ended by
    // MDrtpClose.
    int Recv(RtpRecvHeader* h, sockaddr_in* from = nullptr, int mode = 0) {
        PacketBuffer* b = pool->get(pool);
        // Kept so a test can compare h.start with the buffer. The buffer is released before this
        // method returns, so such checks belong before the next Recv, which may get the same one
        // again.
        last = b;
        auto f = std::async(std::launch::async, [&] { return rtp.MDrtpRecv(b, h, from, mode); });
        if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) rtp.MDrtpClose();
        // get waits for the worker, so the references captured by the lambda stay valid while it
        // runs and the buffer is released after the receive is done with it.
        const int r = f.get();
        b->release(b);
        return r;
    }

    TestRtp rtp;
    uint16_t port = 0;
    PacketBufMan* pool = nullptr;
    PacketBuffer* last = nullptr;
};

}  // namespace

TEST_F(RtpTest, SendWritesTheHeaderInPlace) {
    Peer peer;
    RtpRecvHeader h;
    peer.SendTo(port, MakeRtp(Hdr{}, 4));  // latches the destination to the peer
    ASSERT_EQ(Recv(&h), 0);
    ASSERT_EQ(rtp.DestPort(), peer.port);

    PacketBuffer* pkt = NewSendPacketBuffer();
    PacketBuffer* copy = NewPacketBuffer(2048);
    // A known pattern in the head area lets the loop further down tell whether MDrtpSend left it
    // as it was.
    std::memset(pkt->head, 0x77, MAX_HEADER_LEN);
    for (int i = 0; i < 100; ++i) pkt->Data()[i] = static_cast<uint8_t>(i);
    const uint8_t ext[4] = {5, 10, 3, 0};
    RtpSendFields f{0xA1B2C3D4, 1, 97, 0, nullptr, 18, 1, ext, 0xBEEF};
    // 120 is 12 bytes of fixed header, 4 of extension head, 4 of extension data and 100 of
    // payload.
    ASSERT_EQ(rtp.MDrtpSend(pkt, copy, 100, &f, 1), 120);
    const Bytes got = peer.Recv();
    ASSERT_EQ(got.size(), 120u);
    EXPECT_EQ(got[0], 0x90);  // version 2, extension, no CSRC
    EXPECT_EQ(got[1], 0x80 | 97);
    EXPECT_EQ(got[2], 0xBE);
    EXPECT_EQ(got[3], 0xEF);
    EXPECT_EQ((Bytes{got.begin() + 4, got.begin() + 8}), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    const uint32_t ssrc = rtp.MDrtpGetSSRC();
    // A value up to 32767 fits in two bytes, so the first two SSRC bytes compared below are 0.
    EXPECT_LE(ssrc, 32767u);
    EXPECT_EQ((Bytes{got.begin() + 8, got.begin() + 12}),
              (Bytes{0, 0, static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)}));
    EXPECT_EQ((Bytes{got.begin() + 12, got.begin() + 20}), (Bytes{0, 18, 0, 1, 5, 10, 3, 0}));
    EXPECT_EQ(got[20], 0);
    EXPECT_EQ(got[119], 99);
    EXPECT_EQ(std::memcmp(copy->Data(), got.data(), got.size()), 0);
    for (uint8_t b : pkt->head) ASSERT_EQ(b, 0x77);  // packet info put back

    // Send flag 0: the copy only.
    std::memset(copy->Data(), 0, 200);
    f.seq = 7;
    // The result is 0 here rather than a byte count, and the short wait below shows that no
    // datagram left.
    EXPECT_EQ(rtp.MDrtpSend(pkt, copy, 100, &f, 0), 0);
    EXPECT_EQ(copy->Data()[3], 7);
    EXPECT_TRUE(peer.Recv(100).empty());
    FreePacketBuffer(pkt);
    FreePacketBuffer(copy);
}

TEST_F(RtpTest, HeadersAboveFortyEightBytesAreNotSent) {
    LogCapture log;
    PacketBuffer* pkt = NewSendPacketBuffer();
    const uint32_t csrc[16] = {0};
    const uint8_t ext[40] = {0};
    struct Case {
        uint8_t cc;
        uint16_t extLen;
        bool withExt;
        int result;
    } cases[] = {
        {9, 0, false, 0},                                          // 48 bytes: the most there is room for
        {10, 0, false, -1}, {16, 0, false, -1}, {0, 9, true, -1},  // 12 + 4 + 36
        {0, 8, true, 0},
    };
    for (const Case& c : cases) {
        // With send flag 0 and no copy buffer the header size alone decides: 12 + 9 * 4 = 48
        // passes, 12 + 10 * 4 = 52 does not, and 12 + 4 + 8 * 4 = 48 passes again.
        RtpSendFields f{0, 0, 97, c.cc, csrc, 18, c.extLen, c.withExt ? ext : nullptr, 1};
        EXPECT_EQ(rtp.MDrtpSend(pkt, nullptr, 10, &f, 0), c.result) << int(c.cc) << " " << c.extLen;
    }
    EXPECT_EQ(log.Count("rtp", "(sByte > MAX_HEADER_LEN)", "ERROR"), 3);
    EXPECT_EQ(rtp.MDrtpSend(nullptr, nullptr, 10, nullptr, 1), -1);
    EXPECT_TRUE(log.Has("rtp", "hRTP=NULL or pInBuf==NULL or p==NULL"));
    FreePacketBuffer(pkt);
}

TEST_F(RtpTest, ReceiveParsesTheHeader) {
    Peer peer;
    Hdr hd;
    hd.cc = 2;
    hd.ext = true;
    hd.extLen = 1;
    hd.marker = 1;
    hd.pt = 27;
    hd.seq = 0x0102;
    hd.ts = 0x0A0B0C0D;
    hd.ssrc = 0xDEADBEEF;
    const Bytes sent = MakeRtp(hd, 50);
    peer.SendTo(port, sent);
    RtpRecvHeader h;
    sockaddr_in from{};
    ASSERT_EQ(Recv(&h, &from), 0);
    // Parsing reads the datagram and leaves it as it came (CSRCs included).
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), h.start));
    EXPECT_EQ(ntohs(from.sin_port), peer.port);
    // 12 fixed bytes, 8 for two CSRCs and 8 for the extension: its 4-byte head and one word.
    EXPECT_EQ(h.headerLen, 12u + 8 + 8);
    EXPECT_EQ(h.totalLen, 12u + 8 + 8 + 50);
    // The datagram is received 12 bytes in front of Data(), so behind a plain 12-byte header the
    // payload begins exactly at Data(). Here it begins at Data() + 16.
    EXPECT_EQ(h.start, last->Data() - 12);
    EXPECT_EQ(h.marker, 1);
    EXPECT_EQ(h.payloadType, 27);
    EXPECT_EQ(h.seq, 0x0102);
    EXPECT_EQ(h.timestamp, 0x0A0B0C0Du);
    EXPECT_EQ(h.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(h.csrcCount, 2);
    EXPECT_EQ(h.csrc[1], 0xC0000001u);
    EXPECT_EQ(h.extProfile, 18);
    EXPECT_EQ(h.extLen, 1);
    ASSERT_NE(h.extData, nullptr);
    EXPECT_EQ(h.extData[0], 0xE0);
    EXPECT_EQ(rtp.Session()->counters.received, 1u);
    EXPECT_EQ(rtp.Session()->ssrcCount, 4);  // own, the sender, two contributors
}

TEST_F(RtpTest, MalformedHeadersAreRefused) {
    LogCapture log;
    Peer peer;
    // Changes a default header and returns it, so what a lambda sets is the whole difference from
    // a header that passes.
    auto with = [](auto f) {
        Hdr h;
        f(h);
        return h;
    };
    struct Case {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"12 bytes", MakeRtp(Hdr{}, 0)},
        {"version 1", MakeRtp(with([](Hdr& h) { h.version = 1; }), 20)},
        {"padding", MakeRtp(with([](Hdr& h) { h.padding = 1; }), 20)},
        {"payload type 96", MakeRtp(with([](Hdr& h) { h.pt = 96; }), 20)},
        {"15 CSRCs: 72-byte header", MakeRtp(with([](Hdr& h) { h.cc = 15; }), 20)},
        {"CSRCs past the end", MakeRtp(with([](Hdr& h) { h.cc = 3; }), 0, 1)},
        {"extension head past the end", MakeRtp(with([](Hdr& h) { h.ext = true; }), 0, 0)},
        {"extension past the end", MakeRtp(with([](Hdr& h) {
                                               // Announces 200 words, which is 800 bytes, but
                                               // writes 2.
                                               h.ext = true;
                                               h.extLen = 200;
                                               h.extWords = 2;
                                           }),
                                           0)},
        {"extension beyond 48 bytes", MakeRtp(with([](Hdr& h) {
                                                  h.ext = true;
                                                  h.extLen = 9;
                                                  h.extWords = 9;
                                              }),
                                              100)},
        {"CSRCs and extension beyond 48 bytes", MakeRtp(with([](Hdr& h) {
                                                            // Neither part is too long alone; together they make
                                                            // 12 + 32 + 8 = 52 bytes.
                                                            h.cc = 8;
                                                            h.ext = true;
                                                        }),
                                                        100)},
    };
    // "extension head past the end" must end at the extension head.
    cases[6].datagram.resize(14);
    uint32_t refused = 0;
    for (const Case& c : cases) {
        log.Clear();
        peer.SendTo(port, c.datagram);
        RtpRecvHeader h;
        EXPECT_EQ(Recv(&h), -1) << c.what;
        EXPECT_TRUE(log.Has("rtp", "Recv invalid rtp packet, maybe attack!!!!!!!!", "ERROR")) << c.what;
        // The counter has to rise by exactly one for each bad datagram.
        EXPECT_EQ(rtp.Session()->counters.refusedHeader, ++refused) << c.what;
    }
    // A header filling the whole datagram, and one of exactly 48 bytes, pass.
    peer.SendTo(port, MakeRtp(with([](Hdr& h) { h.cc = 2; }), 0));
    RtpRecvHeader h;
    EXPECT_EQ(Recv(&h), 0);
    peer.SendTo(port, MakeRtp(with([](Hdr& h) {
                                  h.cc = 7;
                                  h.ext = true;
                              }),
                              4));
    EXPECT_EQ(Recv(&h), 0);
    EXPECT_EQ(h.headerLen, 48u);
}

TEST_F(RtpTest, OnlyTheConfiguredPeerMovesTheDestination) {
    Peer stranger("127.0.0.2");
    RtpRecvHeader h;
    stranger.SendTo(port, MakeRtp(Hdr{}, 10));
    EXPECT_EQ(Recv(&h), -1);
    EXPECT_EQ(rtp.DestPort(), 9);
    EXPECT_EQ(rtp.Session()->counters.droppedAddress, 1u);

    Peer peer;
    peer.SendTo(port, MakeRtp(Hdr{}, 10));
    // Only the port differs from the configured one. The host matches, so the session takes the
    // packet and follows the sender's port.
    EXPECT_EQ(Recv(&h), 0);
    EXPECT_EQ(rtp.DestPort(), peer.port);
    EXPECT_EQ(rtp.DestIp(), 0x7F000001u);

    // The stranger still cannot take it over, even with a valid packet.
    stranger.SendTo(port, MakeRtp(Hdr{}, 10));
    EXPECT_EQ(Recv(&h), -1);
    EXPECT_EQ(rtp.DestPort(), peer.port);
}

TEST_F(RtpTest, OnlyAValidHeaderMovesTheDestination) {
    Peer peer;
    RtpRecvHeader h;
    peer.SendTo(port, MakeRtp(Hdr{}, 10));
    ASSERT_EQ(Recv(&h), 0);
    ASSERT_EQ(rtp.DestPort(), peer.port);
    // The peer's host, another port, a malformed datagram: refused, and the
    // stream stays where it was.
    Peer other;
    Hdr bad;
    bad.version = 1;
    other.SendTo(port, MakeRtp(bad, 10));
    EXPECT_EQ(Recv(&h), -1);
    EXPECT_EQ(rtp.DestPort(), peer.port);
    // The same sender with a good header does take the stream over: among ports of the configured
    // host, the latest valid packet wins.
    other.SendTo(port, MakeRtp(Hdr{}, 10));
    EXPECT_EQ(Recv(&h), 0);
    EXPECT_EQ(rtp.DestPort(), other.port);
}

TEST_F(RtpTest, LossCountsAndRate) {
    Peer peer;
    RtpRecvHeader h;
    // Sends one packet and receives it at once, so the session sees the numbers in the order the
    // test gives them.
    auto arrive = [&](uint16_t seq) {
        Hdr hd;
        hd.seq = seq;
        peer.SendTo(port, MakeRtp(hd, 8));
        ASSERT_EQ(Recv(&h), 0);
    };
    // 1, 2, 5: two lost.
    for (uint16_t s : {1, 2, 5}) arrive(s);
    // 1 to 5 makes five expected numbers with 3 and 4 missing. The rate still has its starting
    // value of 1, because no window has closed yet.
    EXPECT_EQ(rtp.GetLostInWindow(), 2);
    EXPECT_FLOAT_EQ(rtp.GetLossRate(), 1.0f);
    // A window of five packets: too few for a rate.
    g_clock.Advance(1501);
    // The first packet after the window's time closes it and still counts in it: 1 to 6 gives 6
    // expected. The loss count then starts again from 0, while the rate keeps its old value.
    arrive(6);
    EXPECT_EQ(rtp.GetExpectedInWindow(), 6);
    EXPECT_FLOAT_EQ(rtp.GetLossRate(), 1.0f);
    EXPECT_EQ(rtp.GetLostInWindow(), 0);
    // 40 numbers with 4 missing.
    for (uint16_t s = 7; s < 46; ++s)
        if (s != 10 && s != 20 && s != 21 && s != 30) arrive(s);
    g_clock.Advance(1501);
    arrive(46);
    // 7 to 46 is 40 numbers, of which 10, 20, 21 and 30 were left out.
    EXPECT_EQ(rtp.GetExpectedInWindow(), 40);
    EXPECT_FLOAT_EQ(rtp.GetLossRate(), 4.0f / 40.0f);
    // Across the wrap, without effect.
    for (uint16_t s : {65534, 65535, 0, 1}) arrive(s);
    // Counted in 16 bits, 65534 lies 48 behind 46 and 1 lies 45 behind it, so these are late
    // packets and not a jump with thousands lost.
    EXPECT_EQ(rtp.GetLostInWindow(), 0);
}

TEST_F(RtpTest, PlaybackTakesOnlyTheOwnAddressUnparsed) {
    Peer stranger("127.0.0.2");
    Peer self;
    RtpRecvHeader h;
    // Five bytes cannot hold a 12-byte RTP header. Mode 1 still returns them, with the length as
    // the result where the normal mode returns 0.
    const Bytes junk = {1, 2, 3, 4, 5};
    stranger.SendTo(port, junk);
    EXPECT_EQ(Recv(&h, nullptr, 1), -1);
    self.SendTo(port, junk);
    EXPECT_EQ(Recv(&h, nullptr, 1), 5);
    EXPECT_EQ(std::memcmp(h.start, junk.data(), 5), 0);
}

TEST_F(RtpTest, PlaybackDropsADatagramLongerThanTheBuffer) {
    Peer self;
    RtpRecvHeader h;
    // The buffer takes its capacity and the 12 bytes in front of it.
    const struct {
        size_t len;
        int result;
    } cases[] = {{2060, 2060}, {2061, -1}, {4000, -1}};
    // 2048 + 12 = 2060 bytes just fit. One byte more is dropped and counted instead of being
    // handed on cut short.
    uint32_t dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        self.SendTo(port, Bytes(c.len, 0x42));
        EXPECT_EQ(Recv(&h, nullptr, 1), c.result);
        if (c.result < 0) ++dropped;
        EXPECT_EQ(rtp.Session()->counters.droppedTooLong, dropped);
    }
}

TEST_F(RtpTest, RecordHooksSeeSentAndReceivedDatagrams) {
    Peer peer;
    rtp.SetRecordSend(1);
    rtp.SetRecordRecv(1);
    RtpRecvHeader h;
    peer.SendTo(port, MakeRtp(Hdr{}, 30));
    ASSERT_EQ(Recv(&h), 0);
    PacketBuffer* pkt = NewSendPacketBuffer();
    RtpSendFields f{0, 0, 97, 0, nullptr, 0, 0, nullptr, 1};
    ASSERT_EQ(rtp.MDrtpSend(pkt, nullptr, 10, &f, 1), 22);
    ASSERT_EQ(rtp.records.size(), 2u);
    // Lengths cover the whole datagram: 12 + 30 received, then 12 + 10 sent.
    EXPECT_EQ(rtp.records[0].len, 42u);
    EXPECT_EQ(rtp.records[0].sent, 0);
    EXPECT_EQ(rtp.records[1].len, 22u);
    EXPECT_EQ(rtp.records[1].sent, 1);
    FreePacketBuffer(pkt);
}

TEST_F(RtpTest, ValidationOptionRefusesLongDatagrams) {
    LogCapture log;
    Peer peer;
    RtpRecvHeader h;
    EXPECT_EQ(rtp.rtp_set_option(5, 1), 0);
    EXPECT_TRUE(log.Has("rtp", "Ignoring unknown option (5) in call to rtp_set_option()."));
    // The datagram has 1712 bytes: few enough for the 2060 the buffer takes, but above the limit
    // of 1600 that option 2 switches on.
    peer.SendTo(port, MakeRtp(Hdr{}, 1700));
    EXPECT_EQ(Recv(&h), 0);  // off by default
    EXPECT_EQ(rtp.rtp_set_option(2, 1), 1);
    peer.SendTo(port, MakeRtp(Hdr{}, 1700));
    EXPECT_EQ(Recv(&h), -1);
    EXPECT_TRUE(log.Has("rtp", "p->len(1712) not in (0~1600)", "WARNING"));
    EXPECT_TRUE(log.Has("rtp", "Invalid RTP packet discarded", "WARNING"));
}

TEST_F(RtpTest, SourceSequenceStatisticsAndTimeouts) {
    LogCapture log;
    Peer peer;
    RtpRecvHeader h;
    Hdr hd;
    hd.ssrc = 77;
    peer.SendTo(port, MakeRtp(hd, 4));
    ASSERT_EQ(Recv(&h), 0);
    // Probation: valid after two packets in sequence.
    struct Step {
        uint16_t seq;
        int counts;
    } steps[] = {{10, 0}, {11, 1}, {12, 1}, {12, 1}, {5000, 0}, {5001, 1}, {5002, 1}, {4950, 1}};
    // 10 gives 0 and 11, next in sequence, gives 1. A repeated 12 still counts. The jump to 5000
    // is refused until 5001 follows it, and 4950, only 52 behind 5002, passes as a late packet.
    for (const Step& st : steps) EXPECT_EQ(rtp.rtp_update_seq(77, st.seq), st.counts) << st.seq;
    EXPECT_EQ(rtp.rtp_update_seq(78, 1), 0);  // unknown source

    const int before = rtp.Session()->ssrcCount;
    // Puts 12 s between the last packet and the check but 2 s between the BYE and the check, so
    // the 2.000 in the log has to be measured from the BYE.
    g_clock.Advance(10000);
    rtp.rtp_mark_bye(77);
    g_clock.Advance(2000);
    rtp.rtp_check_timeouts();
    EXPECT_TRUE(log.Has("rtp", "Deleting source 0x0000004d due to reception of BYE 2.000"));
    EXPECT_EQ(rtp.Session()->ssrcCount, before - 1);
    EXPECT_EQ(rtp.rtp_delete_source(77), -1);
    EXPECT_TRUE(log.Has("rtp", "Deleting a source which donesn't exist."));

    hd.ssrc = 78;
    peer.SendTo(port, MakeRtp(hd, 4));
    ASSERT_EQ(Recv(&h), 0);
    g_clock.Advance(25001);
    rtp.rtp_check_timeouts();
    EXPECT_TRUE(log.Has("rtp", "Deleting source 0x0000004e due to timeout..."));
    EXPECT_EQ(rtp.Session()->ssrcCount, 1);  // our own stays
}

TEST_F(RtpTest, ReceiveFromTheDestinationOnly) {
    Peer peer, other;
    RtpRecvHeader h;
    peer.SendTo(port, MakeRtp(Hdr{}, 4));
    ASSERT_EQ(Recv(&h), 0);  // destination: the peer's port
    other.SendTo(port, MakeRtp(Hdr{}, 4));
    PacketBuffer* b = pool->get(pool);
    // Same host, but another port than the destination. This call refuses it, where MDrtpRecv
    // would accept it and move the destination; the peer's next packet passing shows that the
    // destination stayed.
    EXPECT_EQ(rtp.MDrtpRecvFromDest(b, &h), -1);
    peer.SendTo(port, MakeRtp(Hdr{}, 4));
    EXPECT_EQ(rtp.MDrtpRecvFromDest(b, &h), 0);
    // Without this the next call would wait, since both datagrams have been consumed.
    ASSERT_EQ(rtp.MDrtpSetNonBlocking(1), 0);
    EXPECT_EQ(rtp.MDrtpRecvFromDest(b, &h), -1);  // nothing waiting
    b->release(b);
}

TEST_F(RtpTest, CloseEndsAWaitingReceive) {
    PacketBuffer* b = pool->get(pool);
    RtpRecvHeader h;
    auto f = std::async(std::launch::async, [&] { return rtp.MDrtpRecv(b, &h, nullptr, 0); });
    // A timeout here shows that the receive had not returned by itself before MDrtpClose is
    // called.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    rtp.MDrtpClose();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(f.get(), -1);
    b->release(b);
}

TEST(Rtp, BindErrorWithoutSharingThePort) {
    LogCapture log;
    const uint16_t port = FreePortPair();
    // a stays open and holds the port, so b's bind fails with 98, the Linux number for an address
    // in use. The failed open leaves Session() null, which is what the retry loop in SetUp tests
    // for.
    TestRtp a, b;
    ASSERT_EQ(a.MDrtpOpen(Addr("127.0.0.1", port)), 0);
    EXPECT_EQ(a.LocalPort(), port);
    EXPECT_EQ(b.MDrtpOpen(Addr("127.0.0.1", port)), -1);
    EXPECT_TRUE(log.Has("rtp", "bind error = 98, with port:" + std::to_string(port), "WARNING"));
    EXPECT_TRUE(log.Has("rtp", "Address already in use"));
    EXPECT_TRUE(log.Has("rtp", "error to create rtp recv socket"));
    EXPECT_TRUE(log.Has("rtp", "MDrtpOpen failed!"));
    EXPECT_EQ(b.Session(), nullptr);
}
