#include "DomainFixture.h"

namespace {

class FastDomainTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        KRTimingProfile p = KRScaledTiming(0.1);
        p.rankRecvTimeoutMs = 150;  // answers arrive within tens of ms
        KRSetTiming(p);
    }
};

TEST_F(FastDomainTest, ReplyFillsTheOutputs) {
    PeerProcess dom;
    ASSERT_TRUE(
        dom.Start("fake_domain", {"--addr", Host(2), "--domain-id", "41", "--room", "555", "--suggest",
                                  Host(5), "--channel", "4242", "--own-type", "2", "--own-area", "17",
                                  "--server", Host(5) + ":2:17", "--server", Host(6) + ":3:18"}));
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(2).c_str());
    DomainResult r = Query(1, 41);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.room, 555u);
    EXPECT_EQ(r.suggested, Ip(Host(5)));
    EXPECT_EQ(r.channel, 4242u);
    EXPECT_EQ(r.ownType, 2u);
    EXPECT_EQ(r.ownArea, 17u);
    EXPECT_EQ(r.addrs[0], Ip(Host(5)));
    EXPECT_EQ(r.types[1], 3u);
    EXPECT_EQ(r.areas[1], 18u);
    EXPECT_EQ(r.addrs[2], 0xEEEEEEEEu);
    // Kind 1 picks one of the seven ports 8 apart.
    std::string line;
    ASSERT_TRUE(dom.WaitLine("QUERY 1 ", 1000, &line));
    const int port = std::atoi(line.c_str() + 8);
    EXPECT_EQ((port - 6001 - 4100) % 8, 0) << line;
    EXPECT_LE(port, 6001 + 4100 + 48);
}

TEST_F(FastDomainTest, IdsWhosePortsDoNotFitAreRefused) {
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(3).c_str());
    for (int id : {496, 600, 655, -60, 2147483647, -2147483647 - 1}) EXPECT_EQ(Query(1, id).rc, -32768) << id;
}

TEST_F(FastDomainTest, FallbacksToTheBuiltInAddresses) {
    PeerProcess dom;
    ASSERT_TRUE(dom.Start("fake_domain", {"--addr", Host(3), "--domain-id", "42", "--channel", "9"}));
    SetBuiltinDomainServers(Host(4).c_str(), Host(3).c_str());
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond("");  // empty: the built-in second address
    EXPECT_EQ(Query(10, 42).channel, 9u);
    SetDefaultServer("not an address");  // refused: the built-in first address
    SetDefaultServerSecond(Host(3).c_str());
    EXPECT_EQ(Query(1, 42).rc, 0);
    SetDefaultServerSecond(Host(2).c_str());
    SetBuiltinDomainServers(Host(3).c_str(), nullptr);
    EXPECT_EQ(Query(1, 42).rc, 0);
}

TEST_F(FastDomainTest, SilentServers) {
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(3).c_str());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(1, 43).rc, -52);  // nobody listens: nine passes
    EXPECT_GE(MsSince(t0), 9 * 40);

    // Silent for the first three passes (3 queries per pass each), then answers.
    PeerProcess dom;
    ASSERT_TRUE(dom.Start("fake_domain", {"--addr", Host(2), "--domain-id", "43", "--ignore", "9"}));
    EXPECT_EQ(Query(1, 43).rc, 0);
}

TEST_F(FastDomainTest, InvalidReplies) {
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(2).c_str());
    const struct {
        std::vector<std::string> knobs;
        int rc;
    } cases[] = {
        {{"--invalid", "5"}, 0},  // a valid reply after five invalid ones is taken
        {{"--invalid", "6"}, -32768},
        {{"--wrong-source"}, -32768},  // from another port: not the queried server
        {{"--short"}, -32768},         // 100 bytes: the rest would be stale
    };
    for (const auto& c : cases) {
        PeerProcess dom;
        std::vector<std::string> args = {"--addr", Host(2), "--domain-id", "44"};
        args.insert(args.end(), c.knobs.begin(), c.knobs.end());
        ASSERT_TRUE(dom.Start("fake_domain", args));
        EXPECT_EQ(Query(1, 44).rc, c.rc) << c.knobs[0];
    }
}

TEST_F(FastDomainTest, RankingPicksTheFasterServer) {
    // The first candidate answers everything 300 ms late, well within the
    // receive wait, so both answer in full and only the times differ.
    KRTimingProfile p = KRGetTiming();
    p.rankRecvTimeoutMs = 1000;
    KRSetTiming(p);
    PeerProcess sp;
    const int port = 45 * 100 + 16000;
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(port), "--node", Host(2) + ":300",
                                             "--node", Host(3) + ":0"}));
    const uint32_t addrs[2] = {Ip(Host(2)), Ip(Host(3))};
    const uint32_t types[2] = {1, 1}, areas[2] = {3, 3};
    uint32_t best = 0, avg = 0;
    ASSERT_EQ(single_OptimizeChooseIp(addrs, types, areas, 2, &best, &avg, 1, 3, port, 1), 0);
    EXPECT_EQ(best, addrs[1]);
    // The winner's average, not the late one's (none of whose answers comes before 300 ms).
    EXPECT_LT(avg, 300u);
    // Both tests probed both candidates.
    int probes = 0;
    while (sp.WaitLine("PROBE", 300)) ++probes;
    EXPECT_EQ(probes, 4);
}

TEST_F(FastDomainTest, SilentCandidateIsNeverChosen) {
    PeerProcess sp;
    const int port = 46 * 100 + 16000;
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(port), "--node", Host(3) + ":5"}));
    // The silent first candidate shares the client's network type and area.
    const uint32_t addrs[2] = {Ip(Host(2)), Ip(Host(3))};
    const uint32_t types[2] = {1, 2}, areas[2] = {3, 4};
    uint32_t best = 0, avg = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(single_OptimizeChooseIp(addrs, types, areas, 2, &best, &avg, 1, 3, port, 1), 0);
    EXPECT_EQ(best, addrs[1]);
    EXPECT_LT(MsSince(t0), 3000);

    // Nobody answers: -1 and 32768.
    const uint32_t none[1] = {Ip(Host(9))};
    best = 0;
    EXPECT_EQ(single_OptimizeChooseIp(none, types, areas, 1, &best, &avg, 1, 3, port, 1), -1);
    EXPECT_EQ(best, 0u);
    EXPECT_EQ(avg, 32768u);
}

// Foreign datagrams keep arriving at the speed test's socket for seconds:
// the test still ends at its own deadline, the answers that came count,
// and nothing is freed under the worker.
TEST_F(FastDomainTest, ForeignFloodDoesNotStretchTheRanking) {
    PeerProcess sp;
    const int port = 49 * 100 + 16000;
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(port), "--node", Host(2) + ":0",
                                             "--node", Host(3) + ":200", "--flood", Host(7) + ":4000"}));
    const uint32_t addrs[2] = {Ip(Host(2)), Ip(Host(3))};
    const uint32_t types[2] = {1, 1}, areas[2] = {3, 3};
    uint32_t best = 0, avg = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(single_OptimizeChooseIp(addrs, types, areas, 2, &best, &avg, 1, 3, port, 1), 0);
    EXPECT_EQ(best, addrs[0]);
    EXPECT_LT(avg, 200u);  // the winner's average, not the late one's
    // Two tests of at most 3 x 150 ms each, ending well inside the flood.
    EXPECT_LT(MsSince(t0), 3500);
}

TEST_F(FastDomainTest, RankingSwitchedOff) {
    PeerProcess sp;
    const int port = 47 * 100 + 16000;
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(port), "--node", Host(2) + ":1"}));
    ASSERT_EQ(IniWriteInt("Config", "TestMsgIp", 0), 0);
    const uint32_t addrs[1] = {Ip(Host(2))}, types[1] = {1}, areas[1] = {1};
    uint32_t best = 0, avg = 0;
    EXPECT_EQ(single_OptimizeChooseIp(addrs, types, areas, 1, &best, &avg, 1, 1, port, 1), -1);
    EXPECT_FALSE(sp.WaitLine("PROBE", 300));
    EXPECT_EQ(single_OptimizeChooseIp(addrs, types, areas, 0, &best, &avg, 1, 1, port, 1), -1);
}

}  // namespace
