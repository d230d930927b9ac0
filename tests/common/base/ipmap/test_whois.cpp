// Whois client against the fake whois server in its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "KRCommon.h"
#include "KRFile.h"
#include "KRSocket.h"
#include "KRSocketAddr.h"
#include "KRTiming.h"
#include "PeerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock is used so that a change of the system time cannot disturb the limits checked
// below.
long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Runs lookups against a fake whois server in a child process. The timing profile and the server
// address are process-wide, so SetUp shortens the query limit to 800 ms, TearDown restores the
// defaults, and a test has to call StartFake or set a server itself before it looks anything up.
class WhoisTest : public ::testing::Test {
protected:
    void SetUp() override {
        KRTimingProfile p;
        p.whoisTotalMs = 800;
        KRSetTiming(p);
        // The process id keeps test runs going on at the same time apart. Tests within one process
        // share the name, so StartFake rewrites the file each time.
        answerPath = "/tmp/whois_answer_" + std::to_string(getpid()) + ".txt";
    }
    void TearDown() override {
        KRSetTiming(KRTimingProfile{});
        unlink(answerPath.c_str());
    }
    // Starts the fake with an answer text; the whois client then points at it.
    void StartFake(const std::string& mode, const std::string& answer) {
        // The answer is written and closed before the child starts, so the fake cannot read a
        // half-written file.
        FILE* f = std::fopen(answerPath.c_str(), "wb");
        std::fwrite(answer.data(), 1, answer.size(), f);
        std::fclose(f);
        ASSERT_TRUE(peer.Start("fake_whois", {"--mode", mode, "--answer", answerPath}));
        int port = 0;
        // The fake reports its port in its READY line, so the client can be pointed at it only
        // after that line has been read.
        ASSERT_EQ(std::sscanf(peer.ReadyLine().c_str(), "READY %d", &port), 1);
        SetWhoisServer("127.0.0.1", static_cast<unsigned short>(port));
    }
    // Counts QUERY lines until none arrives for 200 ms, so each call takes at least that long. The
    // lines are used up: a second call counts only newer queries.
    int QueryCount() {
        int n = 0;
        while (peer.WaitLine("QUERY", 200)) ++n;
        return n;
    }
    PeerProcess peer;
    std::string answerPath;
};

// Holds both a netname and a mnt-by, and two address lines, so the lookup has to choose:
// MAINT-CNCGROUP gives the name and type 2.
const char kAnswer[] =
    "% fake registry\n"
    "inetnum:        11.1.0.0 - 11.1.255.255\n"
    "netname:        FAKE-NET\n"
    "address:        Shenzhen\n"
    "address:        Some Road\n"
    "mnt-by:         MAINT-CNCGROUP\n";

TEST_F(WhoisTest, LookupAddsTheRangeAndTheSecondAddressNeedsNoQuery) {
    StartFake("normal", kAnswer);
    CKRIpFile map;
    uint32_t area = 0;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    ASSERT_EQ(map.GetIPOwnerInfor("11.1.2.3", &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(name, "MAINT-CNCGROUP");
    // Area 0 is what a failed lookup reports, so a stored area must have another number.
    EXPECT_NE(area, 0u);
    EXPECT_EQ(map.GetIPOwnerInfor("11.1.200.1", &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(QueryCount(), 1);
}

// An answer's range is kept only when it holds the address asked about and
// lies in public space (a registry answers "0.0.0.0 - 255.255.255.255" for
// space it does not manage); else one answer would classify addresses it
// says nothing of.
TEST_F(WhoisTest, RangeThatDoesNotHoldTheAddressIsNotKept) {
    for (const char* range :
         {"0.0.0.0 - 255.255.255.255", "12.0.0.0 - 12.255.255.255", "11.1.255.255 - 11.1.0.0"}) {
        SCOPED_TRACE(range);
        // Ends the previous round's fake before a new one starts. In the first round nothing is
        // running yet, so Stop has to accept that.
        peer.Stop();
        StartFake("normal",
                  std::string("inetnum:        ") + range + "\nnetname: X\nmnt-by:         MAINT-CNCGROUP\n");
        CKRIpFile map;
        uint32_t area = 0;
        uint8_t type = 0;
        char name[64];
        const uint8_t assumed = 3;
        EXPECT_EQ(map.GetIPOwnerInfor("11.1.2.3", &area, &type, name, &assumed), 0);
        EXPECT_EQ(type, 3);
        // An address of the claimed range is asked about again.
        map.GetIPOwnerInfor("12.0.0.1", &area, &type, name, &assumed);
        // Two queries mean the first answer left nothing that covers 12.0.0.1. The second lookup's
        // own result is not checked, because in the second round the answer really does hold that
        // address.
        EXPECT_EQ(QueryCount(), 2);
    }
}

TEST_F(WhoisTest, BadServersEndWithinTheTimeLimit) {
    // The result depends on what arrived before the query ended, not on how it ended: "stall" and
    // "huge" deliver a full range first and count as answered.
    const struct {
        const char* mode;
        std::string answer;
        int result;
    } cases[] = {
        {"hang", "", 0},                                      // never answers, never closes
        {"stall", kAnswer, 1},                                // answers, then keeps the line open
        {"huge", kAnswer, 1},                                 // endless filler after the answer
        {"normal", "inetnum: 11.1.0.0 - \nnetname: X\n", 0},  // truncated range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        peer.Stop();
        StartFake(c.mode, c.answer);
        CKRIpFile map;
        uint32_t area = 0;
        uint8_t type = 0;
        char name[64];
        const uint8_t assumed = 3;
        auto t0 = Clock::now();
        EXPECT_EQ(map.GetIPOwnerInfor("11.1.2.3", &area, &type, name, &assumed), c.result);
        // Far above the 800 ms limit, to leave room for a slow machine while still catching a
        // lookup that never ends.
        EXPECT_LT(MsSince(t0), 3000);
        if (!c.result) {
            EXPECT_EQ(type, 3);
            EXPECT_STREQ(name, "默认网络");
        }
    }
}

TEST_F(WhoisTest, HugeAnswerIsCapped) {
    StartFake("huge", kAnswer);
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    // Raises the limit from 800 to 3000 ms. With the fixture's value the time limit could end the
    // query first and the cap would go untested.
    KRTimingProfile p;
    p.whoisTotalMs = 3000;
    KRSetTiming(p);
    auto t0 = Clock::now();
    EXPECT_EQ(single_WhoisQuery("11.1.2.3", buf.get(), 64 * 1024), 1);
    // The buffer is filled to its last byte but one, 65535 characters, and the terminator takes
    // the rest.
    EXPECT_EQ(std::strlen(buf.get()), 64u * 1024 - 1);
    EXPECT_LT(MsSince(t0), 2500);  // the cap ends it, not the time limit
}

TEST_F(WhoisTest, UnreachableServerGivesTheAssumedType) {
    // The fixture's SetUp does not choose a server, so this test must do so; no fake is started.
    SetWhoisServer("127.0.0.1", 1);
    CKRIpFile map;
    uint32_t area = 9;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    EXPECT_EQ(map.GetIPOwnerInfor("11.1.2.3", &area, &type, name, &assumed), 0);
    EXPECT_EQ(type, 1);
    EXPECT_STREQ(name, "默认网络");
    EXPECT_EQ(area, 0u);
}

TEST_F(WhoisTest, StuckQueryDoesNotHoldOtherLookups) {
    // Replaces the fixture's 800 ms so that the slow lookup is still waiting when the fast one is
    // timed.
    KRTimingProfile p;
    p.whoisTotalMs = 2000;
    KRSetTiming(p);
    StartFake("hang", "");
    CKRIpFile map;
    map.AddRange("12.0.0.0", "12.0.0.255", "A", "MAINT-CHINANET", 1);
    std::atomic<bool> done{false};
    std::thread slow([&] {
        uint32_t area = 0;
        uint8_t type = 0;
        char name[64];
        const uint8_t assumed = 1;
        map.GetIPOwnerInfor("11.1.2.3", &area, &type, name, &assumed);
        done = true;
    });
    // Without this wait the fast lookup could run before the slow one has begun, and the test
    // would prove nothing.
    ASSERT_TRUE(peer.WaitLine("QUERY", 2000));  // the slow lookup is waiting on the network now
    uint32_t area = 0;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    auto t0 = Clock::now();
    EXPECT_EQ(map.GetIPOwnerInfor("12.0.0.9", &area, &type, name, &assumed), 1);
    EXPECT_LT(MsSince(t0), 500);
    // Shows that the two lookups really overlapped.
    EXPECT_FALSE(done.load());
    // The thread uses map and done by reference, so it must end before they go out of scope.
    slow.join();
}

TEST_F(WhoisTest, LocalAddressByServer) {
    StartFake("normal", kAnswer);
    KRSocketInit();
    uint32_t table[64];
    const int n = single_GetLocalIpTable(table, 64);
    // The table depends on the machine, so these checks run only when it has entries.
    if (n > 0) {
        EXPECT_EQ(single_GetLocalIpByServer(0xFFFFFFFFu), table[0]);
        // A server on an operator that no local (private) address shares: the last entry.
        uint32_t server = 0;
        IPStrToNum("11.1.0.5", &server);
        EXPECT_EQ(single_GetLocalIpByServer(server), table[n - 1]);
    }
    KRSocketCleanup();
    // After cleanup both calls give all ones, which here means no address; before it, the same
    // argument returned the first entry.
    EXPECT_EQ(single_GetLocalIpByServer(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(single_GetLocalIpByServer(12345), 0xFFFFFFFFu);
}

}  // namespace
