// Server choice and log-on end to end: fake domain server, speed-test
// responders and the fake message server in their own processes.
#include "TermFixture.h"

using namespace std::chrono_literals;

namespace {

// Generous: a wait ends as soon as the event comes; a loaded machine is slow.
constexpr std::chrono::milliseconds kEventWait{15000};


// Builds the 48 bytes the server should receive for a log-on, to be compared as a whole. Bytes not
// set here must be zero in the request, so a stray value in an unused field fails the test too.
// The picture size, local address and version are asked for at run time and so follow the build
// and the machine.
Bytes ExpectedLogon(bool tcpDown, uint32_t room, uint8_t seat) {
    int tw = 0, th = 0;
    single_ByTypeGetVedioTransWH(3, &tw, &th);
    Bytes b(48, 0);
    // 24 is 0x018, so the word is 0x018 normally and 0x818 with the TCP down mode on.
    const uint16_t w0 = static_cast<uint16_t>(24 | (tcpDown ? 0x800 : 0));
    std::memcpy(&b[0], &w0, 2);
    b[4] = 1;
    b[6] = 24;
    // 16 << 6 is 0x400, which together with 0x10 gives 0x410.
    const uint32_t w8 = 0x10 | (16u << 6);
    std::memcpy(&b[8], &w8, 4);
    std::memcpy(&b[12], &tw, 4);
    std::memcpy(&b[16], &th, 4);
    const uint32_t local = single_GetLocalIpByServer(0xFFFFFFFFu);
    std::memcpy(&b[20], &local, 4);
    const uint32_t ver = GetSynVersionNumber();
    std::memcpy(&b[28], &ver, 4);
    std::memcpy(&b[36], &room, 4);
    b[40] = 3;
    b[41] = 1;
    b[42] = 9;
    b[44] = seat;
    return b;
}

TEST_F(TermTest, GuestLogonSendsTheRequestAndTakesTheAssignedUid) {
    // Both rounds use fresh peers and a fresh terminal; only the down mode, and with it one bit of
    // the request, differs.
    for (bool tcpDown : {false, true}) {
        SCOPED_TRACE(tcpDown);
        rec.Clear();
        ASSERT_TRUE(StartPeers(120, {"--media-ports", "41000", "4", "--access-base", "700"}));
        SetAvTcpDownMode(tcpDown ? 1 : 0);
        TestTerminal t(&rec);
        char text[32];
        t.GetServerAddressText(text);
        EXPECT_STREQ(text, "未连接");
        EXPECT_EQ(t.GetServerLabel(), "未连接");
        // The uid goes in and out: 0 asks for a guest, and the server's choice is written back.
        uint32_t uid = 0;
        ASSERT_EQ(Logon(t, &uid, 31, 5, 120, 2), 0);
        EXPECT_EQ(uid, 900001u);
        EXPECT_EQ(t.GetUid(), 900001u);
        // The log-on was called with type 5, but for a guest the top byte becomes 9: (9 << 24) |
        // 31 is 0x0900001F.
        EXPECT_EQ(t.GetRoomWord(), (9u << 24) | 31u);
        EXPECT_EQ(t.GetFrameRate(), 15);
        EXPECT_EQ(t.GetMediaPort(), 41000);
        EXPECT_EQ(t.GetSeatPosition(), 2);
        EXPECT_EQ(t.GetLogonSeat(), 1);
        EXPECT_EQ(ExpectedLogon(tcpDown, 31, 2), NextRaw(1));
        // The channel's init value came from the domain server.
        EXPECT_NE(srv.Output().find("CREATED 1 77 "), std::string::npos);
        // The media client gets the allotted port, its access value and both addresses.
        auto c = t.Calls("create");
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].args[2], 41000);
        EXPECT_EQ(c[0].args[4], 700);
        EXPECT_EQ(std::string(c[0].bytes.begin(), c[0].bytes.end()), single_GetExportIp() + " " + Ip(1));
        // Nobody else in the room: a payload of 8 reports no members.
        EXPECT_EQ(rec.Count(KRTermSlot::OnActiveMembers), 0u);
        EXPECT_EQ(rec.Count(KRTermSlot::OnMediaFilePlaying), 0u);
        t.GetServerAddressText(text);
        EXPECT_EQ(std::string(text), Ip(1));
        t.IFace_OfflineUser(uid);
        EXPECT_EQ(NextRaw(2).size(), 32u);
        EXPECT_FALSE(t.IsWork());
        // Stopped here because the next round starts its peers again with the same domain id.
        srv.Stop();
        dom.Stop();
    }
}

TEST_F(TermTest, ReplyMembersAndMediaFile) {
    ASSERT_TRUE(StartPeers(121, {"--media-file", "4711"}));
    // Set before the log-on, because the member list travels in the log-on's reply.
    ASSERT_TRUE(Control("members 11,12"));
    TestTerminal t(&rec);
    uint32_t uid = 55;
    ASSERT_EQ(Logon(t, &uid, 31, 5, 121), 0);
    EXPECT_EQ(uid, 55u);
    ASSERT_EQ(rec.Count(KRTermSlot::OnActiveMembers), 1u);
    const KRTermCall c = rec.Nth(KRTermSlot::OnActiveMembers, 1);
    // The length in bytes, not the number of members: two uids of 4 bytes each.
    EXPECT_EQ(c.args[0], 8);
    EXPECT_EQ(U32(c.bytes, 0), 11u);
    EXPECT_EQ(U32(c.bytes, 4), 12u);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMediaFilePlaying, 1).args[0], 4711);
}

TEST_F(TermTest, InvalidArgumentsSendNothing) {
    // The servers do run, so that the missing CREATED line further down proves that nothing was
    // sent, rather than that nobody was there to receive it.
    ASSERT_TRUE(StartPeers(122));
    // One wrong argument per row: uid all ones gives -62, type 0 gives -63, room all ones or 0
    // gives -61, and a domain id of 496 or -1 gives -32768.
    const struct {
        uint32_t uid, room;
        uint8_t type;
        int domainId;
        int rc;
    } cases[] = {
        {0xFFFFFFFFu, 31, 5, 122, -62}, {7, 31, 0, 122, -63},  {7, 0xFFFFFFFFu, 5, 122, -61},
        {7, 0, 5, 122, -61},            {7, 31, 5, 496, -32768}, {7, 31, 5, -1, -32768},
    };
    for (const auto& c : cases) {
        TestTerminal t(&rec);
        uint32_t uid = c.uid;
        EXPECT_EQ(Logon(t, &uid, c.room, c.type, c.domainId), c.rc) << c.uid << " " << c.room << " " << c.domainId;
    }
    // Both domain-server addresses empty.
    rec.SetDomainServerIps("", "");
    {
        TestTerminal t(&rec);
        uint32_t uid = 7;
        EXPECT_EQ(Logon(t, &uid, 31, 5, 122), -32768);
    }
    // Waits 200 ms for a line that must not come. It has to stand before the valid log-on below,
    // which does reach the server.
    EXPECT_FALSE(srv.WaitLine("CREATED", 200));
    // Room 0 is fine for a guest.
    rec.SetDomainServerIps(Ip(2), "");
    TestTerminal t(&rec);
    uint32_t uid = 0;
    EXPECT_EQ(Logon(t, &uid, 0, 5, 122), 0);
}

TEST_F(TermTest, RefusalsAndFailuresCloseTheTerminal) {
    ASSERT_TRUE(StartPeers(123));
    struct Case {
        std::vector<std::string> control;
        int createResult;
        int rc;
    };
    // The rows share one running server, and what a control line sets stays in force. Hence the
    // third row first puts the result back to 0 before it silences the reply.
    const Case cases[] = {
        {{"logon-result -96"}, 1, -96},
        {{"logon-result -140"}, 1, -140},
        {{"logon-result 0", "silent 1"}, 1, -52},
        {{"answer 1 0 0 0 - 10099"}, 1, -52},  // an answer of another type never matches the request
        {{"silent 0"}, 0, -141},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control.back());
        for (const auto& line : c.control) ASSERT_TRUE(Control(line));
        rec.Clear();
        // Only the rows that end in -52 have to sit out the whole reply wait, so only they get a
        // short one.
        ShortReplyWait(c.rc == -52);
        TestTerminal t(&rec);
        // With 0 the media client fails after the server has already accepted the log-on, which is
        // why that row must also send a log-off.
        t.createResult = c.createResult;
        uint32_t uid = 8;
        EXPECT_EQ(Logon(t, &uid, 31, 5, 123), c.rc);
        EXPECT_FALSE(t.IsWork());
        EXPECT_EQ(t.GetOnlineStatus(), 0);
        // Even a log-on that never succeeded closes the terminal with exactly one exit report,
        // code 0.
        EXPECT_EQ(rec.Count(KRTermSlot::OnSystemExit), 1u);
        EXPECT_EQ(rec.Nth(KRTermSlot::OnSystemExit, 1).args[0], 0);
        if (c.rc == -141) {
            EXPECT_EQ(NextRaw(2).size(), 32u);  // logged off again
        }
    }
}

TEST_F(TermTest, DefaultServersWhenTheDomainServersAreSilent) {
    // No domain server answers: the first default entry, unless the ranking
    // finds a better one.
    KRTimingProfile p = KRGetTiming();
    p.rankRecvTimeoutMs = 150;
    KRSetTiming(p);
    // All entries point to an address where nothing runs; then entry 0 alone gets the live server,
    // so success shows that it was taken without any ranking answer.
    for (int i = 0; i < KR_TERM_DEFAULT_SERVERS; ++i) KRTermSetDefaultServer(i, Ip(6).c_str());
    KRTermSetDefaultServer(0, Ip(5).c_str());
    ASSERT_TRUE(StartServer(srv, 124, {}, Ip(5)));
    {
        TestTerminal t(&rec);
        uint32_t uid = 9;
        ASSERT_EQ(Logon(t, &uid, 31, 5, 124), 0);
        EXPECT_EQ(t.GetMsgServerIp(), IpNum(5));
    }
    // Now the other way round: entry 0 is dead and entry 4 is live. Only the speed responder's
    // answer can lead the terminal there.
    KRTermSetDefaultServer(0, Ip(6).c_str());
    KRTermSetDefaultServer(4, Ip(5).c_str());
    PeerProcess sp;
    // The port follows from the domain id: 124 * 100 + 16000 = 28400.
    ASSERT_TRUE(sp.Start("speed_responder", {"--port", std::to_string(124 * 100 + 16000), "--node", Ip(5) + ":0"}));
    {
        TestTerminal t(&rec);
        uint32_t uid = 9;
        ASSERT_EQ(Logon(t, &uid, 31, 5, 124), 0);
        EXPECT_EQ(t.GetMsgServerIp(), IpNum(5));
    }
    // The default list belongs to the process, not to a terminal, so this test's addresses must
    // not stay in it.
    for (int i = 0; i < KR_TERM_DEFAULT_SERVERS; ++i) KRTermSetDefaultServer(i, Ip(1).c_str());
}

TEST_F(TermTest, RepeatedAndForcedLogon) {
    ASSERT_TRUE(StartPeers(125));
    TestTerminal a(&rec);
    uint32_t uid = 21;
    ASSERT_EQ(Logon(a, &uid, 31, 5, 125), 0);
    // A second log-on of the same terminal logs off first.
    ASSERT_EQ(Logon(a, &uid, 31, 5, 125), 0);
    const std::string out = srv.Output();
    const size_t off = out.find("LOGOFF");
    ASSERT_NE(off, std::string::npos);
    // Searched from the log-off onwards, because the first log-on wrote the same line earlier and
    // would match without it.
    EXPECT_NE(out.find("LOGON 21 31 0", off), std::string::npos);

    // The same user from another terminal (its own channel id): refused, then forced.
    PeerProcess dom2;
    ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", Ip(3), "--domain-id", "125", "--suggest", Ip(1),
                                           "--server", Ip(1) + ":1:0", "--channel", "78"}));
    // A recorder of its own, so that the force-off notice can be seen to reach the first terminal
    // and not the new one.
    KRRecordingTermCmdIFace rec2;
    rec2.SetDomainServerIps(Ip(3), "");
    TestTerminal b(&rec2);
    uint32_t uid2 = 21;
    // The last argument is what separates the two tries: 0 is refused with -81 while the user is
    // on line, 1 takes the place over.
    EXPECT_EQ(Logon(b, &uid2, 31, 5, 125, 0, 0), -81);
    ASSERT_EQ(Logon(b, &uid2, 31, 5, 125, 0, 1), 0);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnForceOffline, 1, kEventWait));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnForceOffline, 1).args[0], 0) << "taken over, not thrown out";
}

}  // namespace

namespace {

// The terminal with its real media client.
class RealTerminal : public CKRTerminal {
public:
    explicit RealTerminal(CKRTermCmdIFace* f) : CKRTerminal(f, 0, 1) {}
    // Closes while the object is still whole; once the base destructor runs, virtual calls no
    // longer reach this class.
    ~RealTerminal() override { Close(); }
};

TEST_F(TermTest, MediaClientOnTheAllottedPort) {
    // The media client binds the export address at port 60000: taken, the
    // log-on fails with -141 and logs off again; free, it succeeds.
    setenv("TAVREN_EXPORT_IP", Ip(9).c_str(), 1);
    ASSERT_TRUE(StartPeers(129, {"--media-ports", "42000", "2"}));
    // This plain socket only occupies the port, so that the media client's bind fails.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(60000);
    inet_pton(AF_INET, Ip(9).c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    {
        RealTerminal t(&rec);
        uint32_t uid = 30;
        EXPECT_EQ(t.IFace_OnlineUser(&uid, 31, 3, 5, 1, 0, 0, 129), -141);
        // The log-off shows that the server had accepted the log-on before the media client
        // failed.
        EXPECT_EQ(NextRaw(2).size(), 32u);
        EXPECT_FALSE(t.IsWork());
    }
    ::close(fd);
    RealTerminal t(&rec);
    uint32_t uid = 30;
    EXPECT_EQ(t.IFace_OnlineUser(&uid, 31, 3, 5, 1, 0, 0, 129), 0);
    EXPECT_TRUE(t.IsWork());
    EXPECT_EQ(t.GetAVMemberUid(0), -1);  // no room video yet
    EXPECT_FALSE(t.IsAVPortReachable());
    t.IFace_OfflineUser(uid);
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // address.
    unsetenv("TAVREN_EXPORT_IP");
}

}  // namespace
