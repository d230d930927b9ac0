/*
 * Runs the client channel against helper processes on loopback addresses and checks both ends of
 * each exchange. A test starts its peers, connects a TestChannel to the port the message server
 * reports, and sends tagged requests whose result codes it compares. The error ids recorded by the
 * channel show how it saw a drop, a resume or a loss, while the lines printed by the server show
 * what arrived there. Timing is scaled down before a channel exists, and several expected results
 * depend on those shortened waits. Peers are declared before the channel, so the channel is
 * destroyed, and thereby closed, first.
 */
#include "ChannelFixture.h"

#include <netinet/tcp.h>

#include "KRDomainServer.h"
#include "KRIPPreference.h"
#include "KRTestNet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot upset the limits checked below.
// Fractions of a millisecond are cut off.
long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Host `n` of the process's own loopback net, for the peers whose ports
// follow the domain id.
std::string Host(int n) { return krtest::OwnIp(n); }

uint32_t Ip(const char* t) {
    uint32_t n = 0;
    IPStrToNum(t, &n);
    return n;
}

// Scaled waits: probes 150 ms apart, replies awaited 300 ms.
class FastChannelTest : public ChannelTest {
protected:
    // The base set-up runs first because it initialises the system and allocates buf. The base
    // TearDown puts the default timing profile back, so the short waits do not leak into other
    // tests.
    void SetUp() override {
        ChannelTest::SetUp();
        KRTimingProfile p = KRScaledTiming(0.1);
        // Replaces the scaled value with a fixed one, because ServerGoneForGood computes its lower
        // time limit from 150 ms.
        p.rankRecvTimeoutMs = 150;
        KRSetTiming(p);
        wait = p.replyWaitMs;
    }
    // SetUp overwrites this with the profile's reply wait, so requests use the same limit as the
    // rest of the timing.
    int wait = 300;
};

// Follows the whole life of a channel: ask the domain server for candidates, rank them, connect to
// the winner, exchange requests, survive one drop, close and connect again. Each stage feeds the
// next, which is why the early checks are ASSERTs.
TEST_F(FastChannelTest, MainRoadQueryRankConnectRequestDropResumeClose) {
    const int id = 60;
    PeerProcess dom, speed, srv;
    ASSERT_TRUE(
        dom.Start("fake_domain", {"--addr", Host(2), "--domain-id", std::to_string(id), "--suggest",
                                  Host(4), "--channel", "8086", "--own-type", "1", "--own-area", "5",
                                  "--server", Host(4) + ":1:5", "--server", Host(3) + ":1:5"}));
    // The port follows the domain id: 60 * 100 + 16000 = 22000. The ranking call below must be
    // given the same number to reach this responder.
    ASSERT_TRUE(speed.Start("speed_responder", {"--port", std::to_string(id * 100 + 16000), "--node",
                                                Host(4) + ":80", "--node", Host(3) + ":2"}));
    // The message server runs on Host(3) alone, so the connect below works only if the ranking
    // picks that host.
    ASSERT_TRUE(StartServer(srv, {"--drop-after", "2"}, Host(3).c_str()));

    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(2).c_str());
    uint32_t room = 0, suggested = 0, channel = 0, ownType = 0, ownArea = 0;
    uint32_t addrs[9] = {0}, types[9] = {0}, areas[9] = {0};
    ASSERT_EQ(single_GetUplinkServerIp(1, 9, &room, &suggested, &channel, &ownType, &ownArea, addrs, types,
                                       areas, id),
              0);
    // The choice starts at the suggested server, Host(4), and must end at Host(3). An unchanged
    // value would therefore show up as a failure.
    uint32_t best = suggested, avg = 0;
    ASSERT_EQ(
        single_OptimizeChooseIp(addrs, types, areas, 2, &best, &avg, ownType, ownArea, id * 100 + 16000, 1),
        0);
    ASSERT_EQ(best, Ip(Host(3).c_str()));

    TestChannel ch;
    char bestText[16];
    IPNumToStr(best, bestText);
    ASSERT_EQ(ch.ConnectServer(bestText, static_cast<unsigned short>(PortOf(srv)), static_cast<int>(channel),
                               0, 0, 0, 0),
              1);
    std::string line;
    ASSERT_TRUE(srv.WaitLine("CREATED", 2000, &line));
    // The spaces on both sides make this match a whole field. 8086 came from the domain answer, so
    // it shows that the channel number was carried through to the server.
    EXPECT_NE(line.find(" 8086 "), std::string::npos) << line;
    EXPECT_EQ(ch.GetNetType(), 5);  // a loopback server: private address
    EXPECT_TRUE(ch.IsWork());
    // Connecting a channel that is already working returns 0 and leaves it usable, as the next
    // request shows.
    EXPECT_EQ(ch.ConnectServer(bestText, static_cast<unsigned short>(PortOf(srv)), 1, 0, 0, 0, 0), 0);

    ASSERT_EQ(Request(ch, 20, 1, buf, wait), 0);
    // The reply carries the request type plus 10000, here 20 + 10000. The tag in parameter 3 ties
    // it to this particular request.
    EXPECT_EQ(buf->shCmdMessage, 10020);
    EXPECT_EQ(buf->unParam3, 1u);
    EXPECT_EQ(std::memcmp(buf->Data(), "ping", 4), 0);

    // The second request makes the server reset the connection: the request
    // ends, the channel resumes its channel on a new connection.
    EXPECT_EQ(Request(ch, 20, 2, buf, wait), -52);
    // Waiting for the resume comes first, since the counts below are meaningful only once the
    // reconnect has finished.
    ASSERT_TRUE(ch.WaitError(KR_CHANNEL_RECONNECTED, 5000));
    EXPECT_EQ(ch.Count(KR_CHANNEL_RECONNECTING), 1);
    EXPECT_EQ(ch.Count(KR_CHANNEL_LOST), 0);
    ASSERT_TRUE(srv.WaitLine("RESUMED 8086", 2000));
    ASSERT_EQ(Request(ch, 21, 3, buf, wait), 0);
    EXPECT_EQ(buf->unParam3, 3u);
    int noDelay = 0;
    socklen_t noDelayLen = sizeof(noDelay);
    ASSERT_EQ(getsockopt(ch.GetSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLen), 0);
    EXPECT_NE(noDelay, 0);  // on the resumed connection too
    // The earlier WaitLine already took the first CREATED line, so a line found here would mean a
    // second client had been created.
    EXPECT_FALSE(srv.WaitLine("CREATED", 100));  // the same client, not a new one

    EXPECT_EQ(ch.Close(), 1);
    EXPECT_TRUE(srv.WaitLine("DELETED", 2000));
    EXPECT_FALSE(ch.IsWork());
    EXPECT_EQ(ch.GetNetType(), 1);
    // A close asked for by the client is not a loss and must not be reported as one.
    EXPECT_EQ(ch.Count(KR_CHANNEL_LOST), 0);
    // In these tests -51 is a request that found no connection to send on, while -52 is one that
    // went out and ended without its reply.
    EXPECT_EQ(Request(ch, 20, 4, buf, wait), -51);
    // After the close the channel connects again.
    ASSERT_EQ(ch.ConnectServer(bestText, static_cast<unsigned short>(PortOf(srv)), 9, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 5, buf, wait), 0);
}

// No domain server is started, so the query fails with -52 and the caller ranks a list of its own.
// The responder knows Host(5) alone, the second entry, so simply taking the first entry would fail
// the test.
TEST_F(FastChannelTest, NoDomainAnswerUsesTheDefaultList) {
    const int id = 61;
    PeerProcess speed, srv;
    ASSERT_TRUE(speed.Start("speed_responder",
                            {"--port", std::to_string(id * 100 + 16000), "--node", Host(5) + ":1"}));
    ASSERT_TRUE(StartServer(srv, {}, Host(5).c_str()));
    SetDefaultServer(Host(2).c_str());
    SetDefaultServerSecond(Host(3).c_str());
    uint32_t room = 0, suggested = 0, channel = 0, ownType = 0, ownArea = 0;
    uint32_t addrs[9] = {0}, types[9] = {0}, areas[9] = {0};
    ASSERT_EQ(single_GetUplinkServerIp(1, 9, &room, &suggested, &channel, &ownType, &ownArea, addrs, types,
                                       areas, id),
              -52);
    // The caller's own list of default servers.
    const uint32_t defaults[2] = {Ip(Host(6).c_str()), Ip(Host(5).c_str())};
    const uint32_t dTypes[2] = {1, 1}, dAreas[2] = {0, 0};
    // There is no suggestion to start from, so best begins at 0 and must be filled in by the
    // ranking.
    uint32_t best = 0, avg = 0;
    ASSERT_EQ(single_OptimizeChooseIp(defaults, dTypes, dAreas, 2, &best, &avg, 1, 0, id * 100 + 16000, 0),
              0);
    ASSERT_EQ(best, defaults[1]);
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer(Host(5).c_str(), static_cast<unsigned short>(PortOf(srv)), 77, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 1, buf, wait), 0);
}

// The server drops the connection on the first request and then turns down each resume, so the
// channel must stop trying and report the loss.
TEST_F(FastChannelTest, RefusedResumeGivesUpAfterEightTries) {
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--drop-after", "1", "--refuse-resume"}));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 5, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 1, buf, wait), -52);
    ASSERT_TRUE(ch.WaitError(KR_CHANNEL_LOST, 10000));
    // The loss has been reported by now, so the tries are over. Each WaitLine call takes one
    // REFUSED line, and the loop ends when none appears for 200 ms.
    int refused = 0;
    while (srv.WaitLine("REFUSED", 200)) ++refused;
    EXPECT_EQ(refused, 8);
    EXPECT_EQ(ch.GetReciveStatus(), SOCKET_RECIVE_STATUS_FAIL);
    // The receive thread reports the loss just before it ends, so the stopped state has to be
    // polled for instead of checked at once.
    EXPECT_TRUE(WaitStopped(ch));
    EXPECT_EQ(Request(ch, 20, 2, buf, wait), -51);
}

// The request gives up after about 300 ms while its reply is sent at 700 ms. With the sleep, the
// second request starts about 1000 ms in, after the stale reply has arrived.
TEST_F(FastChannelTest, LateReplyIsDropped) {
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--late-ms", "700", "--late-count", "1"}));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 5, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 1, buf, wait), -52);
    EXPECT_EQ(buf->shCmdMessage, 0);  // zeroed
    PreciseSleep(700);                // the late reply has come and gone by now
    auto t0 = Clock::now();
    ASSERT_EQ(Request(ch, 20, 2, buf, wait), 0);
    // Tag 2 proves that this is the answer to the second request. Had the late reply been kept, it
    // would have turned up here with tag 1.
    EXPECT_EQ(buf->unParam3, 2u);
    EXPECT_LT(MsSince(t0), wait);
}

TEST_F(FastChannelTest, GarbageFromTheServer) {
    // The first two kinds are dropped while the connection stays in use. The third makes the
    // channel give up the connection and resume on a new one.
    const struct {
        const char* kind;
        bool reconnects;
    } cases[] = {{"short", false}, {"len", false}, {"frame", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        PeerProcess srv;
        ASSERT_TRUE(StartServer(srv, {"--garbage-after", "1", "--garbage", c.kind}));
        TestChannel ch;
        ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 5, 0, 0, 0, 0), 1);
        ASSERT_EQ(Request(ch, 20, 1, buf, wait), 0);
        ASSERT_TRUE(srv.WaitLine("GARBAGE", 2000));
        // The next request must wait for the resume here, or it could run into the middle of the
        // reconnect.
        if (c.reconnects) {
            ASSERT_TRUE(ch.WaitError(KR_CHANNEL_RECONNECTED, 5000));
        }
        EXPECT_EQ(Request(ch, 20, 2, buf, wait), 0);
        EXPECT_EQ(buf->unParam3, 2u);
        EXPECT_EQ(ch.Count(KR_CHANNEL_RECONNECTING), c.reconnects ? 1 : 0);
        EXPECT_EQ(ch.Count(KR_CHANNEL_LOST), 0);
        // Garbage must not reach the message handler either, whichever way the channel dealt with
        // it.
        EXPECT_TRUE(ch.messages.empty());
    }
}

TEST_F(FastChannelTest, ServerAwayForAWhile) {
    // A send while the channel reconnects waits up to 10 steps for the new
    // socket: with 100 ms steps it outlasts a 500 ms absence, with 10 ms
    // steps it gives up before the server is back.
    const struct {
        // Ten steps of 100 ms give 1000 ms, longer than the 500 ms absence, so the second request
        // succeeds. Ten steps of 10 ms give 100 ms, far less than 800 ms, so it ends with -51.
        int stepMs;
        const char* awayMs;
        int secondResult;
    } cases[] = {{100, "500", 0}, {10, "800", -51}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stepMs);
        KRTimingProfile p = KRGetTiming();
        p.sendWaitStepMs = c.stepMs;
        KRSetTiming(p);
        PeerProcess srv;
        ASSERT_TRUE(StartServer(srv, {"--drop-after", "1", "--away-ms", c.awayMs}));
        TestChannel ch;
        ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 6, 0, 0, 0, 0), 1);
        EXPECT_EQ(Request(ch, 20, 1, buf, wait), -52);
        // The second request has to start while the channel is still reconnecting; otherwise it
        // would not exercise the wait for a new socket.
        ASSERT_EQ(ch.GetReciveStatus(), SOCKET_RECIVE_STATUS_RECONNECT);
        EXPECT_EQ(Request(ch, 20, 2, buf, wait), c.secondResult);
        // The resume is expected in both cases: a send that gave up waiting does not stop the
        // channel from reconnecting.
        ASSERT_TRUE(ch.WaitError(KR_CHANNEL_RECONNECTED, 5000));
        EXPECT_TRUE(srv.WaitLine("RESUMED 6", 2000));
        EXPECT_EQ(Request(ch, 20, 3, buf, wait), 0);
        EXPECT_EQ(buf->unParam3, 3u);
    }
}

// Covers a server that never returns, once until the channel gives up by itself and once with a
// close in the middle of its waiting.
TEST_F(FastChannelTest, ServerGoneForGood) {
    {
        PeerProcess srv;
        ASSERT_TRUE(StartServer(srv, {}));
        TestChannel ch;
        ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 6, 0, 0, 0, 0), 1);
        kill(srv.Pid(), SIGKILL);
        auto t0 = Clock::now();
        ASSERT_TRUE(ch.WaitError(KR_CHANNEL_LOST, 10000));
        // Eight probes, seven waits of 150 ms between them.
        EXPECT_GE(MsSince(t0), 7 * 150 - 50);
        // No probe finds the server again, so the loss is reported without a RECONNECTING before
        // it.
        EXPECT_EQ(ch.Count(KR_CHANNEL_RECONNECTING), 0);
        EXPECT_TRUE(WaitStopped(ch));
        EXPECT_EQ(Request(ch, 20, 1, buf, wait), -51);
    }
    {
        // A close while the channel waits for the server ends it at once,
        // without reporting the loss.
        PeerProcess srv;
        ASSERT_TRUE(StartServer(srv, {}));
        TestChannel ch;
        ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 7, 0, 0, 0, 0), 1);
        srv.Stop();
        // 300 ms is about two probe intervals out of seven, so the channel is still waiting when
        // it is closed.
        PreciseSleep(300);
        EXPECT_EQ(ch.GetReciveStatus(), SOCKET_RECIVE_STATUS_RECONNECT);
        auto t0 = Clock::now();
        ch.Close();
        EXPECT_LT(MsSince(t0), 1000);
        EXPECT_EQ(ch.Count(KR_CHANNEL_LOST), 0);
    }
}

// A close block is a deliberate end, unlike a reset connection. The channel reports the loss and
// stops without trying to resume.
TEST_F(FastChannelTest, CloseBlockFromTheServerEndsTheChannel) {
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--close-after", "1"}));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 8, 0, 0, 0, 0), 1);
    EXPECT_EQ(Request(ch, 20, 1, buf, wait), 0);
    ASSERT_TRUE(ch.WaitError(KR_CHANNEL_LOST, 3000));
    EXPECT_EQ(ch.Count(KR_CHANNEL_RECONNECTING), 0);
    EXPECT_TRUE(WaitStopped(ch));
}

// The server's own timing scale is 0.05, half the usual 0.1. No request is sent, so the type 9
// message can only come from the server unasked and must pass through OnPackMessage.
TEST_F(FastChannelTest, KeepAliveReachesTheClient) {
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--fast-keepalive"}, "127.0.0.1", "0.05"));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 8, 0, 0, 0, 0), 1);
    EXPECT_TRUE(ch.WaitMessage(9, 3000));
}

}  // namespace

// Several threads close one channel at once while a request waits for a
// reply that comes late: no close joins twice, and the waiting request
// returns its time-out code at once instead of at its limit.
TEST_F(FastChannelTest, ConcurrentClosesWakeAWaitingRequest) {
    // The reply is held back for 5000 ms and the request may wait 20000 ms. A result of -52
    // therefore means that the close ended it before the reply, and a time under 10000 ms that it
    // did not run to its limit.
    PeerProcess srv;
    ASSERT_TRUE(StartServer(srv, {"--late-ms", "5000", "--late-count", "1"}));
    TestChannel ch;
    ASSERT_EQ(ch.ConnectServer("127.0.0.1", static_cast<unsigned short>(PortOf(srv)), 5, 0, 0, 0, 0), 1);
    // Starts at a value that is neither success nor one of the expected codes, so a request that
    // never stored its result is noticed.
    std::atomic<int> result{1};
    std::atomic<long> took{0};
    std::thread requester([&] {
        // The requester has a packet of its own, so the thread does not share the fixture's buf.
        KRMsgPack* b = NewPack(5, 0);
        const auto t0 = Clock::now();
        result = Request(ch, 20, 1, b, 20000);
        took = MsSince(t0);
        FreePack(b);
    });
    // Without this wait a close could come before the send, and the request would find no
    // connection instead of being woken from its wait.
    ASSERT_TRUE(srv.WaitLine("REQUEST", 5000));  // the request is out, its reply held back
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back([&] { ch.Close(); });
    for (auto& t : closers) t.join();
    // Both groups are joined before the results are read, since the threads hold references to
    // locals of this test.
    requester.join();
    EXPECT_EQ(result.load(), -52);
    EXPECT_LT(took.load(), 10000);
    EXPECT_FALSE(ch.IsWork());
    EXPECT_EQ(ch.Close(), 0);  // once more: nothing left to close
}
