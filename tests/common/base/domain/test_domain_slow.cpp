// The same roads with the system's own waits.
#include "DomainFixture.h"

namespace {

TEST_F(DomainTest, RealTimingSilentQueryAndRanking) {
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(3).c_str());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(1, 48).rc, -52);
    // Nine passes of six 30 ms pauses and a 400 ms wait.
    EXPECT_GE(MsSince(t0), 9 * (6 * 30 + 400) - 100);
    EXPECT_LT(MsSince(t0), 2 * 9 * (6 * 30 + 400));  // only a hang

    // First answers 8 times at 150 ms, second 8 times at 30 ms, both within
    // the 200 ms receive wait: the second wins on time.
    PeerProcess sp;
    const int port = 48 * 100 + 16000;
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(port), "--node", Host(2) + ":150",
                                             "--node", Host(3) + ":30"}));
    const uint32_t addrs[2] = {Ip(Host(2)), Ip(Host(3))};
    const uint32_t types[2] = {1, 1}, areas[2] = {3, 3};
    uint32_t best = 0, avg = 0;
    ASSERT_EQ(single_OptimizeChooseIp(addrs, types, areas, 2, &best, &avg, 1, 3, port, 1), 0);
    EXPECT_EQ(best, addrs[1]);
    EXPECT_GE(avg, 30u);   // no answer comes before its delay
    EXPECT_LT(avg, 150u);  // the winner's average, not the late one's

    // Nobody answers: the tests end by their fail limit (3 x 200 ms).
    const uint32_t none[1] = {Ip(Host(9))};
    best = 0;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(single_OptimizeChooseIp(none, types, areas, 1, &best, &avg, 1, 3, port, 1), -1);
    EXPECT_EQ(avg, 32768u);
    EXPECT_LT(MsSince(t0), 2600);
}

}  // namespace
