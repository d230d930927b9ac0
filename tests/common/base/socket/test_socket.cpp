/*
 * Drives the single_* socket calls, the local address table, the KRInitBlock byte layout and the
 * stored AvTcpDownMode switch, largely against real TCP peers on loopback. A socket test usually
 * takes a testsock::Listener or Pair, works one end with plain system calls and the other with the
 * call under test, then checks the result and often the time taken. The elapsed time tells a
 * time-out from an immediate failure, since both return 0. ProbePeer supplies the server side from
 * its own thread, so the command it records is read only after a join.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KRCommon.h"
#include "KRSocket.h"
#include "TestSockets.h"

using namespace std::chrono;
using testsock::Get32;
using testsock::Put32;

namespace {

uint32_t Ip(const char* text) {
    uint32_t n = 0;
    IPStrToNum(text, &n);
    return n;
}

long ElapsedMs(steady_clock::time_point t0) {
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

}  // namespace

TEST(LocalIpTable, SkipsLoopbackAndBroadcastTextsAndKeepsOrder) {
    const uint32_t cand[] = {Ip("127.0.0.1"), Ip("10.0.0.5"),    Ip("127.0.1.1"),
                             Ip("255.1.2.3"), Ip("192.168.1.2"), Ip("127.0.0.2")};
    uint32_t out[KR_MAX_LOCAL_IP];
    int n = KRFilterLocalIps(cand, 6, out, KR_MAX_LOCAL_IP);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], Ip("10.0.0.5"));
    EXPECT_EQ(out[1], Ip("192.168.1.2"));
    EXPECT_EQ(out[2], Ip("127.0.0.2"));  // only the two texts are skipped

    const uint32_t loopOnly[] = {Ip("127.0.0.1"), Ip("127.0.1.1")};
    EXPECT_EQ(KRFilterLocalIps(loopOnly, 2, out, KR_MAX_LOCAL_IP), 0);

    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 60; i++) many.push_back(Ip("10.1.0.1") + i);
    n = KRFilterLocalIps(many.data(), 60, out, KR_MAX_LOCAL_IP);
    ASSERT_EQ(n, 50);
    EXPECT_EQ(out[49], Ip("10.1.0.50"));
}

TEST(LocalIpTable, InitFillsFromInterfacesAndCleanupEmpties) {
    KRSocketInit();
    int n = KRGetLocalIpCount();
    EXPECT_LE(n, KR_MAX_LOCAL_IP);
    for (int i = 0; i < n; i++) {
        EXPECT_NE(KRGetLocalIp(i), Ip("127.0.0.1"));
        EXPECT_NE(KRGetLocalIp(i), Ip("127.0.1.1"));
    }
    EXPECT_EQ(KRGetLocalIp(n), 0u);
    KRSocketInit();  // once per process: a second call changes nothing
    EXPECT_EQ(KRGetLocalIpCount(), n);
    KRSocketCleanup();
    EXPECT_EQ(KRGetLocalIpCount(), 0);
    EXPECT_EQ(KRGetLocalIp(0), 0u);
}

TEST(Address, IsAddressAcceptsOnlyCanonicalDottedText) {
    // Each part must be 0 to 255 without sign, space or leading zero. 4294967297 is 2^32 + 1 and
    // would pass as 1 if the parser let a 32-bit number wrap.
    struct Case {
        const char* text;
        int ok;
    } cases[] = {
        {"1.2.3.4", 1},    {"0.0.0.0", 1},  {"255.255.255.255", 1},  {"10.0.100.9", 1}, {"1.2.3.256", 0},
        {"1.2.3", 0},      {"01.2.3.4", 0}, {"1.2.3.4 ", 0},         {" 1.2.3.4", 0},   {"1.2.3.4x", 0},
        {"1.2.3.4.5", 0},  {"", 0},         {"+1.2.3.4", 0},         {"1..2.3", 0},     {"1.2.3.-0", 0},
        {"1.2.3.0255", 0}, {"1.2.3.00", 0}, {"4294967297.1.1.1", 0}, {"a.b.c.d", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(single_IsAddress(c.text), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(single_IsAddress(nullptr), 0);
}

TEST(Address, ForUrlGetIpResolvesLocalhostAndRefusesEmptyNames) {
    EXPECT_EQ(single_ForUrlGetIp("localhost"), "127.0.0.1");
    EXPECT_EQ(single_ForUrlGetIp("127.0.0.9"), "127.0.0.9");
    EXPECT_EQ(single_ForUrlGetIp(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(single_ForUrlGetIp(""), "");

    char buf[16];
    EXPECT_EQ(single_ForUrlGetIp("localhost", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "127.0.0.1");
    char small[8] = "x";
    EXPECT_EQ(single_ForUrlGetIp("localhost", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
}

TEST(InitBlock, LayoutIsTwentyEightLittleEndianBytes) {
    KRInitBlock blk;
    // Clears the three padding bytes behind byCmd as well; the whole struct is compared by memcmp
    // below, and leftovers there would make it fail.
    std::memset(&blk, 0, sizeof(blk));
    blk.unInitVal1 = 0x04030201;
    blk.unInitVal2 = 0x08070605;
    blk.unInitVal3 = 0x0C0B0A09;
    blk.unInitVal4 = 0x100F0E0D;
    blk.byCmd = SOCKET_INIT_TYPE_RECNT_RESPOND;
    blk.nChannelId = -2;
    blk.unReciveStatus = SOCKET_INIT_RECNT_ACCEPTED;

    std::vector<uint8_t> want;
    Put32(want, 0x04030201);
    Put32(want, 0x08070605);
    Put32(want, 0x0C0B0A09);
    Put32(want, 0x100F0E0D);
    // byCmd is 10 at offset 16, followed by three zero bytes, which puts nChannelId at 20 and
    // unReciveStatus at 24, 28 bytes in total. The channel -2 becomes FE FF FF FF.
    want.insert(want.end(), {10, 0, 0, 0});
    Put32(want, 0xFFFFFFFE);
    Put32(want, 3);
    ASSERT_EQ(sizeof(KRInitBlock), want.size());
    EXPECT_EQ(0, std::memcmp(&blk, want.data(), want.size()));
    uint8_t enc[KR_INIT_BLOCK_SIZE];
    KREncodeInitBlock(blk, enc);
    EXPECT_EQ(0, std::memcmp(enc, want.data(), want.size()));
    KRInitBlock back{};
    KRDecodeInitBlock(want.data(), &back);
    EXPECT_EQ(0, std::memcmp(&back, &blk, sizeof(blk)));

    EXPECT_EQ(SOCKET_INIT_TYPE_INVALID, 1);
    EXPECT_EQ(SOCKET_INIT_TYPE_INIT, 2);
    EXPECT_EQ(SOCKET_INIT_TYPE_RECONNECT, 3);
    EXPECT_EQ(SOCKET_INIT_TYPE_PROBE, 5);
    EXPECT_EQ(SOCKET_INIT_TYPE_PROBE_RESPOND, 6);
    EXPECT_EQ(SOCKET_INIT_TYPE_RESPOND, 7);
    EXPECT_EQ(SOCKET_INIT_RECNT_REFUSED, 2u);
}

TEST(Connect, ConnectAppliesDefaultOptionsAndFailsCleanly) {
    testsock::Listener l;
    KRSOCKET s = single_connect("127.0.0.1", l.port);
    ASSERT_GT(s, 0);
    int peer = l.Accept();
    ASSERT_GE(peer, 0);

    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 800);
    len = sizeof(tv);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 2000);
    linger lg{};
    len = sizeof(lg);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 2);
    int buf = 0;
    len = sizeof(buf);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, &len);
    // Linux reports double the size that was requested, so only a lower bound is checked.
    EXPECT_GE(buf, 131072);
    len = sizeof(buf);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, &len);
    EXPECT_GE(buf, 131072);

    EXPECT_EQ(single_GetSockLocalIp(s), Ip("127.0.0.1"));
    EXPECT_EQ(single_GetSockLocalIp(-1), 0u);

    // Milliseconds go in but TCP takes whole seconds: the idle time of 5500 is rounded up to 6,
    // and the interval of 1000 becomes 1.
    single_SetKeepAliveVals(s, 1000, 5500);
    int v = 0;
    len = sizeof(v);
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 6);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 1);

    single_close(s);
    close(peer);

    EXPECT_EQ(single_connect(nullptr, l.port), -1);
    EXPECT_EQ(single_connect("not an address", l.port), -1);
    unsigned short closedPort = l.port;
    close(l.fd);
    // Without this ~Listener would close the same number a second time, by then perhaps another
    // socket.
    l.fd = -1;
    EXPECT_EQ(single_connect("127.0.0.1", closedPort), -1);
}

namespace {

// A peer that accepts one connection, reads the probe and answers `answer`
// (none when 0).
struct ProbePeer {
    testsock::Listener l;
    std::thread t;
    uint8_t seenCmd = 0;
    // The thread blocks in Accept until somebody connects and the destructor joins it, so each
    // ProbePeer needs one connection or the test hangs.
    explicit ProbePeer(uint8_t answer) {
        t = std::thread([this, answer] {
            int c = l.Accept();
            if (c < 0) return;
            // Bounds both reads below, and is longer than the roughly 2 s a prober waits for an
            // answer, so a silent peer does not hang up first.
            timeval tv{3, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::vector<uint8_t> got = testsock::ReadN(c, 28);
            // Byte 16 is byCmd in the 28-byte block; a shorter read leaves seenCmd at 0.
            if (got.size() == 28) seenCmd = got[16];
            if (answer) {
                KRInitBlock ans{};
                ans.byCmd = answer;
                send(c, &ans, sizeof(ans), MSG_NOSIGNAL);
            }
            // Closing at once would end the prober's receive early, and the silent case would no
            // longer reach its time-out.
            std::vector<uint8_t> rest = testsock::ReadN(c, 1);  // until the prober closes
            close(c);
        });
    }
    ~ProbePeer() {
        if (t.joinable()) t.join();
    }
};

}  // namespace

TEST(Probe, ServerExistOnlyForTheProbeAnswer) {
    {
        ProbePeer peer(SOCKET_INIT_TYPE_PROBE_RESPOND);
        EXPECT_EQ(single_server_exist("127.0.0.1", peer.l.port, nullptr), 1);
        peer.t.join();
        peer.t = std::thread();
        EXPECT_EQ(peer.seenCmd, SOCKET_INIT_TYPE_PROBE);
    }
    {
        ProbePeer peer(SOCKET_INIT_TYPE_RESPOND);
        EXPECT_EQ(single_server_exist("127.0.0.1", peer.l.port, nullptr), 0);
    }
    EXPECT_EQ(single_server_exist(nullptr, 1, nullptr), 0);
}

TEST(Probe, NothingListeningGivesZeroWithinASecond) {
    unsigned short port;
    {
        testsock::Listener l;
        // Binding a listener for a moment finds a port that was free; once it is closed, a connect
        // there is refused.
        port = l.port;
    }
    auto t0 = steady_clock::now();
    EXPECT_EQ(single_server_exist("127.0.0.1", port, nullptr), 0);
    EXPECT_LT(ElapsedMs(t0), 1500);
}

TEST(Probe, SilentServerFailsOnTheReceiveTimeout) {
    ProbePeer peer(0);
    auto t0 = steady_clock::now();
    EXPECT_EQ(single_server_exist("127.0.0.1", peer.l.port, nullptr), 0);
    long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 1800);
    EXPECT_LT(ms, 5000);
}

TEST(Receive, WaitsThroughTimeoutsOnlyWithFlagZero) {
    testsock::Pair p;
    single_set_recive_timeout(p.b, 200);
    char buf[4] = {};

    // Flag 1: a quiet peer makes it fail after the receive time-out.
    auto t0 = steady_clock::now();
    EXPECT_EQ(single_recive(p.b, buf, 4, 1), 0);
    EXPECT_GE(ElapsedMs(t0), 150);

    // Flag 0: survives several time-outs and gets the bytes, sent one by one.
    std::thread late([&] {
        // 700 ms spans three full 200 ms time-outs before the first byte comes.
        std::this_thread::sleep_for(milliseconds(700));
        for (char c : {'a', 'b', 'c', 'd'}) {
            send(p.a, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    EXPECT_EQ(single_recive(p.b, buf, 4, 0), 1);
    late.join();
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(Receive, PeerCloseEndsAtOnceInBothModes) {
    for (int flag : {0, 1}) {
        testsock::Pair p;
        single_set_recive_timeout(p.b, 2000);
        // Two of the eight bytes arrive before the close; a partial read still counts as failure.
        send(p.a, "xy", 2, MSG_NOSIGNAL);
        p.CloseA();
        char buf[8];
        auto t0 = steady_clock::now();
        EXPECT_EQ(single_recive(p.b, buf, 8, flag), 0) << flag;
        EXPECT_LT(ElapsedMs(t0), 1000) << flag;
    }
}

TEST(Receive, RawAndTimedReceiveNeedTheExactCount) {
    testsock::Pair p;
    send(p.a, "abc", 3, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(50));
    char buf[8];
    // Pair sets no receive time-out, so the call has to return with the short count rather than
    // wait for the missing five.
    EXPECT_EQ(single_recive_raw(p.b, 8, buf), 0);  // got 3 of 8
    send(p.a, "defg", 4, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(single_recive_raw(p.b, 4, buf), 1);
    auto t0 = steady_clock::now();
    // Seven bytes were sent and at least four taken, so fewer than four are left and the 100 ms
    // limit ends the call.
    EXPECT_EQ(single_recive_timeout(p.b, 4, buf, 100), 0);
    EXPECT_LT(ElapsedMs(t0), 1000);
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);  // reset to none
}

TEST(Send, SendsEveryByteOrReportsFailure) {
    testsock::Pair p;
    EXPECT_EQ(single_send(p.a, "x", 0), 0);
    // Small fixed buffers, so that a peer that stops reading blocks us soon.
    int small = 16 << 10;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    // Far more than the socket buffers hold: only a loop gets it all out.
    std::vector<uint8_t> big(2 << 20);
    // The i / 251 term breaks the 256-byte period of i * 7, so a lost or repeated block shows:
    // byte 0 is 0, byte 256 is 1.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> got;
    // The reader has to run beside the send, which blocks once both buffers are full. got is
    // touched by the main thread only after the join.
    std::thread reader([&] {
        timeval tv{5, 0};
        setsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        got = testsock::ReadN(p.b, big.size());
    });
    EXPECT_EQ(single_send(p.a, big.data(), static_cast<int>(big.size())), 1);
    reader.join();
    EXPECT_TRUE(got == big);

    // A peer that reads nothing: the send time-out ends it with 0.
    single_set_send_timeout(p.a, 300);
    auto t0 = steady_clock::now();
    EXPECT_EQ(single_send(p.a, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_LT(ElapsedMs(t0), 5000);
}

TEST(Send, ClosedPeerGivesZeroWithoutSignal) {
    testsock::Pair p;
    close(p.b);
    p.b = -1;
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<uint8_t> data(64 << 10, 1);
    int r = 1;
    // The first sends may still succeed, as the kernel takes the bytes before the peer's reset
    // arrives, so the loop repeats until one fails.
    for (int i = 0; i < 20 && r; i++) r = single_send(p.a, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(r, 0);  // and the process is still here: no SIGPIPE
}

TEST(AvTcpDownMode, SwitchIsKeptInTheConfigSection) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("krsock_ini_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string ini = (dir / "prog.ini").string();
    // Points the config calls at this private file until the unsetenv below, which keeps later
    // tests from using a path in the removed folder.
    setenv("TAVREN_INI", ini.c_str(), 1);

    EXPECT_FALSE(GetAvTcpDownMode());
    SetAvTcpDownMode(1);
    EXPECT_TRUE(GetAvTcpDownMode());
    EXPECT_TRUE(GetAvTcpDownModeOfFile(ini.c_str()));
    SetAvTcpDownMode(0x100);  // only the low byte counts
    EXPECT_FALSE(GetAvTcpDownMode());

    std::ifstream in(ini);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Config]"), std::string::npos);
    EXPECT_NE(text.find("AvTcpDownMode=0"), std::string::npos);

    EXPECT_FALSE(GetAvTcpDownModeOfFile((dir / "missing.ini").string().c_str()));
    unsetenv("TAVREN_INI");
    std::filesystem::remove_all(dir);
}
