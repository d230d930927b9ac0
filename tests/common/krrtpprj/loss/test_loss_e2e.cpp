// The endpoint against the independent media peer over loopback. Streams
// with losses run at 200 to 250 blocks a second; rates are the benchmark's.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "../BlockCollector.h"
#include "../RtpTestUtil.h"
#include "../avcommn/AVTestObject.h"
#include "KRRTPComm.h"
#include "PeerProcess.h"

using namespace rtptest;

namespace {

// The peer process and its control port.
class MediaPeer {
public:
    bool Start(uint16_t port, uint16_t target, unsigned seed) {
        if (!proc.Start("mediapeer", {"--port", std::to_string(port), "--target", std::to_string(target),
                                      "--seed", std::to_string(seed)}))
            return false;
        const std::string& ready = proc.ReadyLine();
        const size_t at = ready.find("ctl=");
        if (at == std::string::npos) return false;
        ctl = static_cast<uint16_t>(std::stoi(ready.substr(at + 4)));
        return true;
    }
    // Sends a command and returns the first reply that begins with `expect`.
    std::string Cmd(const std::string& text, const std::string& expect = "OK", int ms = 3000) {
        sock.SendTo(ctl, Bytes(text.begin(), text.end()));
        return Await(expect, ms);
    }
    std::string Await(const std::string& prefix, int ms) {
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string r = *it;
                pending.erase(it);
                return r;
            }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const Bytes d = sock.Recv(50);
            if (d.empty()) continue;
            std::string r(d.begin(), d.end());
            if (r.rfind(prefix, 0) == 0) return r;
            pending.push_back(r);
        }
        return "";
    }
    std::map<std::string, long> Stats(int stream) {
        std::map<std::string, long> out;
        std::istringstream in(Cmd("stats " + std::to_string(stream), "STATS"));
        std::string item;
        in >> item;
        while (in >> item) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos) out[item.substr(0, eq)] = std::stol(item.substr(eq + 1));
        }
        return out;
    }
    std::vector<int> MSeq(int stream) {
        std::istringstream in(Cmd("mseq " + std::to_string(stream), "MSEQ"));
        std::string w;
        in >> w;
        std::vector<int> v;
        int m;
        while (in >> m) v.push_back(m);
        return v;
    }

    PeerProcess proc;
    RawPeer sock;
    uint16_t ctl = 0;
    std::vector<std::string> pending;
};

// Exactly the numbers first..first+n-1, each intact, in order.
void ExpectAll(const std::vector<Bytes>& blocks, uint32_t first, uint32_t n) {
    if (blocks.size() != n) {
        std::set<uint32_t> have;
        for (const auto& b : blocks) {
            uint32_t num = 0;
            if (IsNumbered(b, &num)) have.insert(num);
        }
        std::string missing;
        for (uint32_t i = first; i < first + n; ++i)
            if (!have.count(i)) missing += std::to_string(i) + " ";
        ADD_FAILURE() << "missing: " << missing;
    }
    ASSERT_EQ(blocks.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t num = 0;
        ASSERT_TRUE(IsNumbered(blocks[i], &num)) << "block " << i << " corrupted";
        ASSERT_EQ(num, first + i) << "out of order or missing";
    }
}

// Whatever came is intact and in order; returns how many.
size_t ExpectIntactInOrder(const std::vector<Bytes>& blocks) {
    uint32_t prev = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint32_t num = 0;
        EXPECT_TRUE(IsNumbered(blocks[i], &num)) << "block " << i << " corrupted";
        if (i) {
            EXPECT_GT(num, prev) << "out of order at " << i;
        }
        prev = num;
    }
    return blocks.size();
}

class LossE2E : public ::testing::Test {
protected:
    void SetUp() override {
        base = FreePorts(4);
        peerPort = FreePorts(4);
        ASSERT_TRUE(peer.Start(peerPort, base, 20261216)) << peer.proc.Output();
        RtpStartParam p{&got, Addr("127.0.0.1", base), Addr("127.0.0.1", peerPort), 0};
        ASSERT_EQ(ep.Start(p), 1);
    }
    // Lets the peer's last packets out of the reordering (which gives a gap
    // up only when a packet arrives 400 ms later), then waits for n blocks.
    void Drain(size_t n) {
        peer.Cmd("loss 0 0 -1");
        peer.Cmd("reorder 0 0 0");
        peer.Cmd("tick 0 40 15", "OK", 100);
        peer.Await("TICKED", 3000);
        WaitFor([&] { return got.Count() >= n; }, 3000);
    }
    uint16_t base = 0, peerPort = 0;
    MediaPeer peer;
    CKRRTPComm ep;
    Collector got;
};

TEST_F(LossE2E, RandomLossWithinTheRedundancyIsRepaired) {
    // Three parity packets a group; at most three of its thirteen packets
    // lost, some reordered or duplicated on the way.
    peer.Cmd("fec 0 3");
    peer.Cmd("loss 0 20 3");
    peer.Cmd("reorder 0 10 2");
    peer.Cmd("dup 0 5");
    peer.Cmd("send 0 800 0 5000", "OK", 100);
    ASSERT_NE(peer.Await("SENT 0 0 800", 15000), "");
    Drain(800);
    const auto ps = peer.Stats(0);
    const RtpEndpointStats s = ep.GetStats();
    ExpectAll(got.Take(), 0, 800);
    EXPECT_GT(ps.at("dropped"), 100);
    EXPECT_GE(s.fec.recovered, 80u);
    EXPECT_EQ(s.fec.lost, 0u);
    EXPECT_EQ(s.fec.rebuiltInvalid, 0u);
}

TEST_F(LossE2E, LossBeyondTheRedundancyIsCountedNeverCorrupted) {
    peer.Cmd("fec 0 2");
    peer.Cmd("loss 0 30 -1");
    peer.Cmd("send 0 600 0 5000", "OK", 100);
    ASSERT_NE(peer.Await("SENT 0 0 600", 15000), "");
    Drain(600);
    const size_t delivered = ExpectIntactInOrder(got.Take());
    const RtpEndpointStats s = ep.GetStats();
    EXPECT_LT(delivered, 570u);
    EXPECT_GT(s.fec.recovered, 0u) << "groups within reach are still repaired";
    // Every block that did not come is counted as lost (a group lost whole
    // would not be, but at 30 percent of 12 packets that does not happen).
    EXPECT_EQ(delivered + s.fec.lost, 600u);
}

TEST_F(LossE2E, RedundancyFollowsTheReportedLoss) {
    ep.SetAdaptiveFec(1);
    // Loss percent reported, parity packets per group of 10 that follow.
    const struct {
        int loss, parity;
    } steps[] = {{0, 2}, {3, 3}, {5, 4}, {7, 5},   {9, 6},  {0, 5},
                 {1, 4}, {0, 3}, {0, 2}, {100, 2}, {40, 6}, {85, 5}};
    uint64_t reports = 0;
    uint32_t n = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.loss);
        peer.Cmd("feedback 0 " + std::to_string(st.loss) + " 0");
        // The reordering lets the report go only when a later packet arrives
        // 10 ms after it; a busy receiver reads a few ticks at once, so tick
        // until the report is through.
        ASSERT_TRUE(WaitFor(
            [&] {
                peer.Cmd("tick 0 3 15", "OK", 100);
                peer.Await("TICKED", 3000);
                return ep.GetStats().feedback > reports;
            },
            10000));
        reports = ep.GetStats().feedback;
        for (int i = 0; i < 10; ++i, ++n) {
            const Bytes b = Numbered(n, 200);
            ASSERT_EQ(ep.SendBlock(static_cast<int>(b.size()), b.data()), 1);
        }
        ASSERT_TRUE(WaitFor([&] { return peer.Stats(0).at("lastm") == st.parity; }, 3000))
            << "parity seen " << peer.Stats(0).at("lastm");
    }
    const auto ps = peer.Stats(0);
    EXPECT_EQ(ps.at("blocks"), static_cast<long>(n));
    EXPECT_EQ(ps.at("good"), static_cast<long>(n));
    EXPECT_GT(ps.at("pok"), 40) << "parity checked against an independent encoder";
    EXPECT_EQ(ps.at("pbad"), 0);
}

TEST_F(LossE2E, JunkAndImpairedTrafficDoNotStallDelivery) {
    peer.Cmd("fec 0 3");
    peer.Cmd("junk 0 20000");
    peer.Cmd("dup 0 10");
    peer.Cmd("reorder 0 5 1");
    peer.Cmd("alt 0 5");
    const auto t0 = std::chrono::steady_clock::now();
    peer.Cmd("send 0 800 0 4000", "OK", 100);
    ASSERT_NE(peer.Await("SENT 0 0 800", 15000), "");
    peer.Cmd("junk 0 0");
    Drain(800);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // A flood can overrun the socket buffer on a busy machine, beyond what
    // the groups repair; what arrives must still be whole and in order. That
    // such traffic costs no valid block is checked in process by the
    // endpoint's tests; the rate the chain keeps up with, by the benchmark.
    EXPECT_GT(ExpectIntactInOrder(got.Take()), 0u);
    EXPECT_GT(ep.GetStats().refused, 5000u);
    EXPECT_GT(peer.Stats(0).at("junk"), 10000);
}

TEST_F(LossE2E, StopsCleanlyUnderLoad) {
    peer.Cmd("fec 0 3");
    peer.Cmd("junk 0 5000");
    peer.Cmd("send 0 100000 0 1500", "OK", 100);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t before = got.Count();
        EXPECT_TRUE(WaitFor([&] { return got.Count() > before + 100; }, 5000));
        const auto t0 = std::chrono::steady_clock::now();
        ep.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        RtpStartParam p{&got, Addr("127.0.0.1", base), Addr("127.0.0.1", peerPort), 0};
        ASSERT_EQ(ep.Start(p), 1);
    }
    peer.Cmd("quit");
}

// The audio/video object against the peer as its media server, echoing.
TEST(AVCommnE2E, EchoesAudioAndVideoThroughThePeer) {
    const uint16_t local = FreePorts(4), server = FreePorts(4);
    MediaPeer peer;
    ASSERT_TRUE(peer.Start(server, local, 7));
    peer.Cmd("echo 0 1");
    peer.Cmd("echo 1 1");
    TestAV av;
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", server, 0, 1, local), 1);
    for (uint32_t i = 0; i < 60; ++i) {
        const Bytes a = Numbered(i, 160), v = Numbered(1000 + i, 1200);
        ASSERT_EQ(av.SendAudioData(static_cast<int>(a.size()), a.data()), 1);
        ASSERT_EQ(av.SendVideoData(static_cast<int>(v.size()), v.data()), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    peer.Cmd("tick 0 5 15", "OK", 100);
    peer.Cmd("tick 1 5 15", "OK", 100);
    EXPECT_TRUE(WaitFor([&] { return av.Audio() == 60 && av.Video() == 60; }, 5000));
    {
        std::lock_guard<std::mutex> g(av.m);
        for (uint32_t i = 0; i < av.audio.size(); ++i) EXPECT_EQ(av.audio[i], Numbered(i, 160));
        for (uint32_t i = 0; i < av.video.size(); ++i) EXPECT_EQ(av.video[i], Numbered(1000 + i, 1200));
    }
    for (int s = 0; s < 2; ++s) {
        const auto ps = peer.Stats(s);
        EXPECT_EQ(ps.at("good"), 60);
        EXPECT_GE(ps.at("fb"), 1) << "loss reports reach the server";
        EXPECT_EQ(ps.at("pbad"), 0);
        EXPECT_GT(ps.at("pok"), 0);
        EXPECT_EQ(ps.at("lastm"), s == 0 ? 6 : 4) << "audio 60 percent, video 40";
    }
}

}  // namespace
