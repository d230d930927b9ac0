#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../LogCapture.h"
#include "../BlockCollector.h"
#include "../RtpTestUtil.h"
#include "KRCommon.h"
#include "KRRTPComm.h"

using namespace rtptest;

namespace {

// An endpoint whose sender can lose chosen packets on the way out.
class TestEndpoint : public CKRRTPComm {
public:
    // The receive thread calls virtual members: it ends before this part goes.
    ~TestEndpoint() override { Stop(); }
    std::function<bool(const PacketInfo&)> drop;
    std::atomic<int> dropped{0};
    int SendPacket(PacketBuffer* p, PacketBuffer* copy) override {
        if (drop && drop(*p->Info())) {
            dropped++;
            return SendPacketEx(p, copy, 0);
        }
        return SendPacketEx(p, copy, 1);
    }
    void SetLastReport(uint32_t ms) { m_lastTimerSend = ms; }
};

RtpStartParam Param(CKRRecvCallback* cb, uint16_t localPort, uint16_t remotePort) {
    return RtpStartParam{cb, Addr("127.0.0.1", localPort), Addr("127.0.0.1", remotePort), 0};
}

// Moves 20 ms on every look.
struct StepClock : KRClock {
    std::atomic<uint32_t> now{100000};
    uint32_t NowMs() override { return now += 20; }
} g_fakeClock;

// An endpoint fed through InjectDatagram; its reordering sees 20 ms pass per
// look at the clock, so every in-order packet leaves at once.
struct InjectFixture {
    TestEndpoint ep;
    Collector got;
    RawPeer peer;
    uint16_t seq = 1;
    InjectFixture() {
        ep.CKRQos::SetClock(&g_fakeClock);
        EXPECT_EQ(ep.Start(Param(&got, 0, peer.port)), 1);
    }
    // Whatever a test fed in, every receive buffer is back when it stops.
    ~InjectFixture() {
        ep.Stop();
        EXPECT_EQ(ep.BuffersMissingAtStop(), 0);
    }
    int Inject(const Bytes& payload) {
        const Bytes d = Rtp(seq++, payload);
        return ep.InjectDatagram(d.data(), d.size(), Addr("127.0.0.1", peer.port));
    }
};

TEST(RtpEndpoint, SendBlockWritesTheHeadAndHonoursTheSizeLimit) {
    RawPeer peer;
    const uint16_t base = FreePorts(2);
    TestEndpoint ep;
    Collector got;
    ASSERT_EQ(ep.Start(Param(&got, base, peer.port)), 1);
    EXPECT_EQ(ep.MaxPayload(), 1308);
    LogCapture log;
    const struct {
        int size;
        int result;
    } cases[] = {{1, 1}, {1284, 1}, {1288, 1}, {1289, 0}, {0, 1}};
    uint16_t counter = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data = Numbered(static_cast<uint32_t>(c.size), static_cast<size_t>(c.size));
        EXPECT_EQ(ep.SendBlock(c.size, data.data()), c.result);
        const uint16_t used = counter++;
        if (!c.result) {
            EXPECT_TRUE(log.Has("HANDLE", "Send Size:1289 large than RECIVE_BLOCK_SIZE"));
            EXPECT_TRUE(peer.Recv(50).empty());
            continue;
        }
        const Bytes d = peer.Recv(2000);
        ASSERT_EQ(d.size(), 20u + 20u + static_cast<size_t>(c.size)) << "RTP header, block head, data";
        EXPECT_EQ(d[0], 0x90);
        EXPECT_EQ(d[1], 97);
        const uint8_t* h = &d[20];
        EXPECT_EQ(Le32(h), Crc(h + 16, 4));
        EXPECT_EQ(Le32(h + 4), 0x9AC97DFDu);
        EXPECT_EQ(Le32(h + 8), static_cast<uint32_t>(used) << 16 | static_cast<uint32_t>(c.size));
        EXPECT_EQ(Le32(h + 12), 0x800u | static_cast<uint32_t>(c.size));
        EXPECT_LE(Le32(h + 16), 10000u);
        EXPECT_EQ(0, std::memcmp(h + 20, data.data(), static_cast<size_t>(c.size)));
    }
    ep.Stop();
    EXPECT_EQ(ep.SendBlock(10, "0123456789"), 0) << "a stopped endpoint sends nothing";
}

TEST(RtpEndpoint, ReceivedBlocksAreChecked) {
    InjectFixture f;
    LogCapture log;
    const Bytes data = Numbered(7, 100);
    Bytes tooLong = DataBlock(Numbered(1, 1289));
    const struct {
        const char* what;
        Bytes payload;
        int delivered;  // bytes handed on, -1 none
        const char* line;
    } cases[] = {
        {"valid", DataBlock(data), 100, nullptr},
        {"largest", DataBlock(Numbered(2, 1288)), 1288, nullptr},
        {"empty block", DataBlock({}), 0, nullptr},
        {"CRC mismatch", Block(0x9AC97DFDu, 100, 0x800 | 100, data, false), -1,
         "Recv invalid packet!, Len:100"},
        {"size above 1288", Block(0x9AC97DFDu, 1289, 0x800 | 1289, Numbered(1, 1289)), -1,
         "Recv invalid packet!, Len:1289"},
        {"word 8 above 0xA100", Block(0x9AC97DFDu, 0xA101, 0x800 | 100, data), -1,
         "Recv invalid packet!, Len:100"},
        {"size beyond the datagram", Block(0x9AC97DFDu, 200, 0x800 | 200, data), -1,
         "Recv invalid packet!, Len:200"},
        {"flag bits above bit 11", Block(0x9AC97DFDu, 100, 0x1800 | 100, data), -1, nullptr},
        {"unknown kind", Block(0x12345678u, 100, 0x800 | 100, data), -1,
         "Our System donot support this type"},
        {"keep-alive word", DataBlock(Bytes{0xB5, 0xE4, 0x98, 0x49, 1, 2}), -1, nullptr},
        {"shorter than a head", Bytes{1, 2, 3}, -1, "Recv invalid packet!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        const size_t before = f.got.Count();
        EXPECT_EQ(f.Inject(c.payload), 1);
        if (c.delivered < 0) {
            EXPECT_EQ(f.got.Count(), before);
        } else {
            ASSERT_EQ(f.got.Count(), before + 1);
            EXPECT_EQ(f.got.Take().back().size(), static_cast<size_t>(c.delivered));
        }
        if (c.line) {
            EXPECT_TRUE(log.Has("HANDLE", c.line)) << log.All();
        } else {
            EXPECT_FALSE(log.Has("HANDLE", "Recv invalid packet")) << log.All();
        }
    }
    EXPECT_EQ(f.got.Take()[0], data);
}

TEST(RtpEndpoint, FeedbackDrivesAnAdaptiveEndpointsRedundancy) {
    InjectFixture f;
    f.ep.SetAdaptiveFec(1);
    EXPECT_EQ(f.ep.FeedbackSeen(), 0);
    // Loss percent, redundancy after it: up at once, down by at most 10.
    const struct {
        uint32_t loss;
        int redundancy;
    } steps[] = {{0, 20},   {1, 20},   {2, 30},   {9, 60}, {5, 50}, {5, 40}, {80, 60}, {81, 50}, {100, 40},
                 {100, 30}, {100, 20}, {100, 20}, {4, 40}, {6, 50}, {8, 50}, {3, 40},  {3, 30}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.loss);
        EXPECT_EQ(f.Inject(Feedback(s.loss)), 1);
        EXPECT_EQ(f.ep.GetCurrentRedundancy(), s.redundancy);
        int enc = 0;
        f.ep.FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &enc);
        EXPECT_EQ(enc, s.redundancy);
        EXPECT_EQ(f.ep.GetLastReportedLoss(), static_cast<int>(s.loss));
    }
    EXPECT_EQ(f.ep.FeedbackSeen(), 1);
    EXPECT_EQ(f.got.Count(), 0u) << "feedback never reaches the callback";

    // Without adaptation feedback only marks the path as working.
    InjectFixture g;
    g.ep.SetFecRedundancy(40);
    g.Inject(Feedback(9));
    int enc = 0;
    g.ep.FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &enc);
    EXPECT_EQ(enc, 40);
    EXPECT_EQ(g.ep.FeedbackSeen(), 1);
}

TEST(RtpEndpoint, SendsOnlyOnceThePeerPortIsKnown) {
    const uint16_t base = FreePorts(2);
    RawPeer peer;
    TestEndpoint ep;
    Collector got;
    ASSERT_EQ(ep.Start(Param(&got, base, 0)), 1);
    EXPECT_EQ(ep.SendBlock(4, "abcd"), 0);
    ep.OnTimer();
    EXPECT_TRUE(peer.Recv(100).empty());
    peer.SendTo(base, Rtp(1, DataBlock(Numbered(1, 10))));
    ASSERT_TRUE(WaitFor([&] { return ep.RemotePort() == peer.port; }, 2000));
    EXPECT_EQ(ep.SendBlock(4, "abcd"), 1);
    const Bytes d = peer.Recv(2000);
    ASSERT_EQ(d.size(), 44u);
    EXPECT_EQ(0, std::memcmp(&d[40], "abcd", 4));

    // A second source port of the same host takes the stream over.
    RawPeer other;
    other.SendTo(base, Rtp(2, DataBlock(Numbered(2, 10))));
    ASSERT_TRUE(WaitFor([&] { return ep.RemotePort() == other.port; }, 2000));
    EXPECT_EQ(ep.SendBlock(2, "xy"), 1);
    EXPECT_EQ(other.Recv(2000).size(), 42u);
}

TEST(RtpEndpoint, PlaybackModeHandsOnWholeDatagrams) {
    const uint16_t base = FreePorts(2);
    RawPeer peer;
    TestEndpoint ep;
    Collector got;
    ep.SetRecvMode(1);
    ASSERT_EQ(ep.Start(Param(&got, base, peer.port)), 1);
    const Bytes raw{'n', 'o', 't', ' ', 'r', 't', 'p'};
    peer.SendTo(base, raw);
    ASSERT_TRUE(WaitFor([&] { return got.Count() == 1; }, 2000));
    EXPECT_EQ(got.Take()[0], raw);
}

TEST(RtpEndpoint, LossReportLeavesEveryTwoSeconds) {
    RawPeer peer;
    const uint16_t base = FreePorts(2);
    TestEndpoint ep;
    KRFakeClock clock;
    ep.SetClock(&clock);
    Collector got;
    ASSERT_EQ(ep.Start(Param(&got, base, peer.port)), 1);
    ep.OnTimer();
    Bytes d = peer.Recv(2000);
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(Le32(&d[24]), 0xDAC97CFEu);
    EXPECT_EQ(Le32(&d[28]), 0u);
    EXPECT_EQ(Le32(&d[32]), 100u << 11) << "no window measured yet: 100 percent";
    EXPECT_EQ(Le32(&d[20]), Crc(&d[36], 4));
    clock.Advance(1000);
    ep.OnTimer();
    EXPECT_TRUE(peer.Recv(50).empty()) << "not twice within the period";
    // A worker waking every 2000 ms finds slightly less than that elapsed
    // at times; the report must still leave.
    clock.Advance(960);
    ep.OnTimer();
    EXPECT_EQ(peer.Recv(2000).size(), 40u);
    clock.Advance(1800);
    ep.OnTimer();
    EXPECT_TRUE(peer.Recv(50).empty());
    clock.Advance(150);
    ep.OnTimer();
    EXPECT_EQ(peer.Recv(2000).size(), 40u);
}

// The datagrams a sending endpoint puts on the wire, caught on a plain
// socket: a stream to feed into another endpoint in process.
struct StreamCapture {
    RawPeer sink;
    TestEndpoint tx;
    Collector none;
    int droppedSources = 0;  // media packets the drop function kept back
    explicit StreamCapture(int redundancy = 30) {
        const uint16_t port = FreePorts(2);
        EXPECT_EQ(tx.Start(Param(&none, port, sink.port)), 1);
        tx.SetFecRedundancy(redundancy);
    }
    // Numbered blocks first..first+n-1 (sizes vary) with the packets that
    // `drop` picks left out, then keep-alive blocks that close the last group
    // and let the reordering release the tail.
    std::vector<Bytes> Send(uint32_t first, uint32_t n,
                            std::function<bool(const PacketInfo&)> drop = nullptr) {
        tx.drop = [this, drop](const PacketInfo& in) {
            const bool d = drop && drop(in);
            if (d && in.payloadType == 97) ++droppedSources;
            return d;
        };
        std::vector<Bytes> out;
        for (uint32_t i = first; i < first + n; ++i) {
            const Bytes b = Numbered(i, 50 + (i * 37) % 1200);
            EXPECT_EQ(tx.SendBlock(static_cast<int>(b.size()), b.data()), 1);
            for (Bytes d = sink.Recv(0); !d.empty(); d = sink.Recv(0)) out.push_back(d);
        }
        tx.drop = nullptr;
        uint8_t keep[4];
        PutLe32(keep, 0x4998E4B5u);
        for (int i = 0; i < 30; ++i) {
            tx.SendBlock(4, keep);
            for (Bytes d = sink.Recv(0); !d.empty(); d = sink.Recv(0)) out.push_back(d);
        }
        for (Bytes d = sink.Recv(200); !d.empty(); d = sink.Recv(50)) out.push_back(d);
        return out;
    }
};

void ExpectIntactInOrder(const std::vector<Bytes>& blocks) {
    uint32_t prev = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint32_t n = 0;
        ASSERT_TRUE(IsNumbered(blocks[i], &n)) << "block " << i << " corrupted";
        if (i) {
            ASSERT_GT(n, prev) << "out of order at " << i;
        }
        prev = n;
    }
}

TEST(RtpEndpoint, LossWithinTheRedundancyIsRepairedAndBeyondItCounted) {
    StreamCapture cap;
    InjectFixture f;
    const sockaddr_in from = Addr("127.0.0.1", f.peer.port);
    // Redundancy 30: three of each thirteen packets may go.
    const auto within = [](const PacketInfo& in) {
        if (in.groupCount == 0) return false;
        const int pos = in.payloadType == 27 ? 10 + in.groupIndex : in.groupIndex;
        const int g = in.groupId;
        return pos == g % 13 || pos == (g * 5 + 3) % 13 || (g % 3 == 0 && pos == (g * 7 + 1) % 13);
    };
    for (const Bytes& d : cap.Send(0, 400, within)) f.ep.InjectDatagram(d.data(), d.size(), from);
    std::vector<Bytes> blocks = f.got.Take();
    ASSERT_EQ(blocks.size(), 400u);
    ExpectIntactInOrder(blocks);
    RtpEndpointStats s = f.ep.GetStats();
    EXPECT_GT(cap.droppedSources, 40);
    EXPECT_EQ(s.fec.recovered, static_cast<uint64_t>(cap.droppedSources));
    EXPECT_EQ(s.fec.lost, 0u);
    EXPECT_EQ(s.fec.rebuiltInvalid, 0u);

    // Five of ten sources lost in every group: nothing can be rebuilt,
    // nothing wrong is delivered, and every block that does not come is
    // counted as lost.
    const auto half = [](const PacketInfo& in) {
        return in.groupCount != 0 && in.payloadType == 97 && in.groupIndex % 2 == 1;
    };
    for (const Bytes& d : cap.Send(400, 200, half)) f.ep.InjectDatagram(d.data(), d.size(), from);
    blocks = f.got.Take();
    ExpectIntactInOrder(blocks);
    s = f.ep.GetStats();
    const size_t delivered = blocks.size() - 400;
    EXPECT_LE(delivered, 120u);
    EXPECT_EQ(delivered + s.fec.lost, 600u - 400u);
    EXPECT_EQ(s.fec.rebuiltInvalid, 0u);
}

// A receiver that stops and starts again in the middle of a sender's FEC
// group (a reconnect) takes up that group where it stood: the blocks it
// delivered before the stop must not come again as rebuilt blocks, while a
// loss after the start is still repaired.
TEST(RtpEndpoint, ARestartMidGroupRebuildsNothingSentBeforeIt) {
    StreamCapture cap;
    const std::vector<Bytes> stream = cap.Send(0, 40);
    // Group 2 carries blocks 10..19 in datagrams 13..25 (ten sources, three parities).
    ASSERT_GE(stream.size(), 52u);
    ASSERT_EQ(stream[13][16], 2);
    ASSERT_EQ(stream[13][18], 0);
    const struct {
        const char* what;
        size_t restartAt;    // datagrams fed before the restart
        int lostIndex;       // source index of group 2 lost after it, or -1
        uint32_t firstBlock; // first block due after the restart
    } cases[] = {
        {"three sources before", 16, -1, 13},
        {"one source before, a later one lost", 14, 6, 11},
        {"only index 0 before", 14, -1, 11},
        {"all sources before, parity after", 23, -1, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InjectFixture f;
        const sockaddr_in from = Addr("127.0.0.1", f.peer.port);
        for (size_t i = 0; i < c.restartAt; ++i) f.ep.InjectDatagram(stream[i].data(), stream[i].size(), from);
        f.ep.Stop();
        EXPECT_EQ(f.ep.BuffersMissingAtStop(), 0);
        const size_t before = f.got.Count();
        const uint32_t recovered = f.ep.GetStats().fec.recovered;
        ASSERT_EQ(f.ep.Start(Param(&f.got, 0, f.peer.port)), 1);
        for (size_t i = c.restartAt; i < stream.size(); ++i) {
            const Bytes& d = stream[i];
            if (d[1] == 97 && d[16] == 2 && d[18] == c.lostIndex) continue;
            f.ep.InjectDatagram(d.data(), d.size(), from);
        }
        const std::vector<Bytes> all = f.got.Take();
        std::vector<uint32_t> after;
        for (size_t i = before; i < all.size(); ++i) {
            uint32_t n = 0;
            ASSERT_TRUE(IsNumbered(all[i], &n)) << "block " << i << " corrupted";
            after.push_back(n);
        }
        std::vector<uint32_t> due;
        for (uint32_t n = c.firstBlock; n < 40; ++n) due.push_back(n);
        EXPECT_EQ(after, due);
        EXPECT_EQ(f.ep.GetStats().fec.recovered - recovered, c.lostIndex < 0 ? 0u : 1u);
    }
}

// Datagrams the RTP layer refuses, in a mix.
std::vector<Bytes> JunkKinds() {
    std::vector<Bytes> j;
    j.push_back({});
    j.push_back({0x80, 97, 0, 1});
    Bytes v1 = Rtp(5, DataBlock(Numbered(1, 20)));
    v1[0] = 0x50;
    j.push_back(v1);
    Bytes pad = Rtp(5, DataBlock(Numbered(1, 20)));
    pad[0] |= 0x20;
    j.push_back(pad);
    j.push_back(Rtp(5, DataBlock(Numbered(1, 20)), 96));
    Bytes ext = Rtp(5, DataBlock(Numbered(1, 20)));
    ext[15] = 200;  // extension past the end
    j.push_back(ext);
    j.push_back(Bytes(3000, 0x55));
    return j;
}

KRFakeClock g_fixedClock{500000};

// Junk between the valid datagrams, duplicates, neighbours swapped and
// datagrams from another port of the peer's host: not one valid block may be
// lost. (Over a socket a flood can also overrun the receive buffer; how fast
// the chain keeps up is the benchmark's measure.)
TEST(RtpEndpoint, JunkAndImpairedTrafficCostNoValidBlock) {
    std::mt19937 rng(20261216);
    StreamCapture cap;
    InjectFixture f;
    f.ep.CKRRtp::SetClock(&g_fixedClock);  // one second of the refusal line's rate limit
    RawPeer other;
    const sockaddr_in from = Addr("127.0.0.1", f.peer.port), alt = Addr("127.0.0.1", other.port);
    std::vector<Bytes> stream = cap.Send(0, 600);
    for (size_t i = 0; i + 1 < stream.size(); ++i)
        if (rng() % 20 == 0) std::swap(stream[i], stream[i + 1]);
    const std::vector<Bytes> kinds = JunkKinds();
    LogCapture log;
    uint64_t junk = 0;
    for (const Bytes& d : stream) {
        for (int j = 0; j < 20; ++j, ++junk) {
            const Bytes& k = kinds[junk % kinds.size()];
            EXPECT_EQ(f.ep.InjectDatagram(k.empty() ? d.data() : k.data(), k.size(), from), 0);
        }
        const sockaddr_in& src = rng() % 20 == 0 ? alt : from;
        f.ep.InjectDatagram(d.data(), d.size(), src);
        if (rng() % 10 == 0) f.ep.InjectDatagram(d.data(), d.size(), src);
    }
    const std::vector<Bytes> blocks = f.got.Take();
    ASSERT_EQ(blocks.size(), 600u);
    ExpectIntactInOrder(blocks);
    const RtpEndpointStats s = f.ep.GetStats();
    EXPECT_EQ(s.refused, junk);
    EXPECT_EQ(s.fec.lost, 0u);
    EXPECT_EQ(s.qos.resets, 0u);
    // Refusals are logged, but not one line each.
    EXPECT_EQ(log.Count("rtp", "Recv invalid rtp packet, maybe attack"), 20);
}

TEST(RtpEndpoint, StopsPromptlyUnderLoadAndStartsAgain) {
    const uint16_t base = FreePorts(4);
    TestEndpoint a, b;
    Collector gotA, gotB;
    ASSERT_EQ(a.Start(Param(&gotA, base, static_cast<uint16_t>(base + 2))), 1);
    std::atomic<bool> run{true};
    std::thread load([&] {
        RawPeer j;
        const std::vector<Bytes> kinds = JunkKinds();
        const Bytes payload = Numbered(9, 600);
        for (uint32_t i = 0; run; ++i) {
            if (i % 16 == 0) {
                a.SendBlock(static_cast<int>(payload.size()), payload.data());
                std::this_thread::sleep_for(std::chrono::microseconds(1500));
            }
            j.SendTo(static_cast<uint16_t>(base + 2), kinds[i % kinds.size()]);
        }
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(b.Start(Param(&gotB, static_cast<uint16_t>(base + 2), base)), 1);
        const size_t before = gotB.Count();
        EXPECT_TRUE(WaitFor([&] { return gotB.Count() > before + 50; }, 3000));
        const auto t0 = std::chrono::steady_clock::now();
        b.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_FALSE(b.IsStarted());
    }
    run = false;
    load.join();
    a.Stop();
}

// Valid datagrams of n blocks as an endpoint sends them, caught raw.
std::vector<Bytes> CaptureStream(uint32_t first, uint32_t n, int redundancy) {
    RawPeer sink;
    TestEndpoint tx;
    Collector none;
    const uint16_t port = FreePorts(2);
    EXPECT_EQ(tx.Start(Param(&none, port, sink.port)), 1);
    tx.SetFecRedundancy(redundancy);
    std::vector<Bytes> out;
    for (uint32_t i = first; i < first + n; ++i) {
        const Bytes b = Numbered(i, 30 + (i * 53) % 900);
        tx.SendBlock(static_cast<int>(b.size()), b.data());
        for (Bytes d = sink.Recv(0); !d.empty(); d = sink.Recv(0)) out.push_back(d);
    }
    for (Bytes d = sink.Recv(200); !d.empty(); d = sink.Recv(50)) out.push_back(d);
    return out;
}

TEST(RtpEndpoint, DamagedDatagramsLeaveTheChainWorking) {
    // Seeded damage to group extensions, parity heads, lengths and payloads,
    // plus duplicates: the chain must neither fault nor stay stuck.
    std::mt19937 rng(20261216);
    InjectFixture f;
    const sockaddr_in from = Addr("127.0.0.1", f.peer.port);
    std::vector<Bytes> stream = CaptureStream(0, 400, 60);
    ASSERT_GT(stream.size(), 500u);
    uint16_t seq = 1;
    for (int round = 0; round < 4; ++round) {
        for (Bytes d : stream) {
            d[2] = static_cast<uint8_t>(seq >> 8);
            d[3] = static_cast<uint8_t>(seq);
            ++seq;
            switch (rng() % 8) {
                case 0:
                    d[16 + rng() % 3] = static_cast<uint8_t>(rng());
                    break;  // group id, count, index
                case 1:
                    if (d.size() > 27)
                        d[20 + rng() % 7] = static_cast<uint8_t>(rng());  // parity head / block head
                    break;
                case 2:
                    d.resize(12 + rng() % (d.size() - 12));
                    break;
                case 3:
                    d[20 + rng() % (d.size() - 20)] ^= static_cast<uint8_t>(1 + rng() % 255);
                    break;
                case 4:
                    f.ep.InjectDatagram(d.data(), d.size(), from);
                    break;  // twice
                default:
                    break;
            }
            f.ep.InjectDatagram(d.data(), d.size(), from);
        }
    }
    // A clean run afterwards comes through whole and in order.
    const size_t before = f.got.Count();
    std::vector<Bytes> clean = CaptureStream(1000, 100, 30);
    for (Bytes& d : clean) {
        d[2] = static_cast<uint8_t>(seq >> 8);
        d[3] = static_cast<uint8_t>(seq);
        ++seq;
        f.ep.InjectDatagram(d.data(), d.size(), from);
    }
    const std::vector<Bytes> all = f.got.Take();
    ASSERT_GE(all.size(), before + 90);
    uint32_t expect = 1000;
    for (size_t i = all.size() - 90; i < all.size(); ++i) {
        uint32_t n = 0;
        ASSERT_TRUE(IsNumbered(all[i], &n));
        EXPECT_GE(n, expect);
        expect = n + 1;
    }
}

}  // namespace
