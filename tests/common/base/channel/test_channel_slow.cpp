// Reconnect and request waits with the system's own timing.
#include "ChannelFixture.h"

namespace {

TEST_F(ChannelTest, RealTimingDropResumeAndLateReply) {
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--drop-after", "1", "--late-ms", "3300", "--late-count", "1"},
                            "127.0.0.1", "1"));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 3, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 1, buf, 3000), -52);  // dropped: the waiter is woken by the reconnect
    ASSERT_TRUE(ch.WaitError(KR_CHANNEL_RECONNECTED, 10000));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(ch, 20, 2, buf, 3000), -52);  // answered after 3.3 s
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    PreciseSleep(500);
    ASSERT_EQ(Request(ch, 20, 3, buf, 3000), 0);
    EXPECT_EQ(buf->unParam3, 3u);
}

}  // namespace
