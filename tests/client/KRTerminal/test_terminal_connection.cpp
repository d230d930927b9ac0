// The connection: drops and resumes through the fake server's knobs,
// connect tries, closing while requests wait or the worker dispatches, and
// what reaches the dispatch at all.
#include <thread>

#include "TermFixture.h"

using namespace std::chrono_literals;

namespace {

// Generous: a wait ends as soon as the event comes; a loaded machine is slow.
constexpr std::chrono::milliseconds kEventWait{15000};


constexpr uint32_t kOwn = 60, kRoom = 41;

std::vector<int64_t> ExitCodes(const KRRecordingTermCmdIFace& rec) {
    std::vector<int64_t> codes;
    for (const auto& c : rec.Calls(KRTermSlot::OnSystemExit)) codes.push_back(c.args[0]);
    return codes;
}

class TermConnection : public TermTest {
protected:
    void LogOn(int domainId, std::vector<std::string> knobs = {}) {
        ASSERT_TRUE(StartPeers(domainId, knobs));
        uint32_t uid = kOwn;
        ASSERT_EQ(Logon(t, &uid, kRoom, 5, domainId, 1), 0);
    }
    TestTerminal t{&rec};
};

TEST_F(TermConnection, DropAndResume) {
    LogOn(130, {"--drop-after", "2"});
    t.IFace_GetUserStatus(7);  // the server drops the connection on this one
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnSystemExit, 2, 5000ms));
    EXPECT_EQ(ExitCodes(rec), (std::vector<int64_t>{4, 5}));
    EXPECT_TRUE(t.IsWork());
    ASSERT_TRUE(Control("answer 4 0 0 9 -"));
    EXPECT_EQ(t.IFace_GetUserStatus(7), 9);
}

TEST_F(TermConnection, RefusedResumeClosesTheTerminal) {
    LogOn(131, {"--drop-after", "2", "--refuse-resume"});
    t.IFace_GetUserStatus(7);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnSystemExit, 3, 5000ms));
    EXPECT_EQ(ExitCodes(rec), (std::vector<int64_t>{4, 2, 0}));
    EXPECT_FALSE(t.IsWork());
    EXPECT_EQ(t.GetOnlineStatus(), 0);
    // A loss after Close reports nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.Count(KRTermSlot::OnSystemExit), 3u);
}

TEST_F(TermConnection, ConnectTriesSixTimes) {
    // A port held but not listened on refuses: six tries, 0, and no loss reported.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Connect("127.0.0.1", ntohs(sa.sin_port), 0), 0);
    ::close(held);
    EXPECT_GE(MsSince(t0), 5 * KRGetTiming().termConnectRetryMs);
    EXPECT_FALSE(t.IsWork());
    EXPECT_EQ(rec.Count(KRTermSlot::OnSystemExit), 0u);
    std::string text(32, '\0');
    t.GetServerAddressText(text.data());
    EXPECT_STREQ(text.c_str(), "未连接");
}

TEST_F(TermConnection, CloseWhileARequestWaits) {
    KRTimingProfile p = KRGetTiming();
    p.replyWaitMs = 20000;
    KRSetTiming(p);
    LogOn(133);
    ASSERT_TRUE(Control("silent 4"));
    int result = 1;
    std::thread req([&] { result = t.IFace_GetUserStatus(7); });
    ASSERT_FALSE(NextRaw(4).empty());
    const auto t0 = std::chrono::steady_clock::now();
    t.Close();
    req.join();
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_EQ(result, -52);
    EXPECT_EQ(ExitCodes(rec), (std::vector<int64_t>{0}));
}

TEST_F(TermConnection, CloseWhileTheWorkerDispatches) {
    LogOn(134);
    std::atomic<bool> inside{false};
    rec.SetHook([&](const KRTermCall& c) {
        if (c.slot == KRTermSlot::OnMemberOnline) {
            inside = true;
            // The worker holds both terminal locks meanwhile; a request of
            // this thread would be its own lock, so just stay a while.
            std::this_thread::sleep_for(300ms);
        }
    });
    ASSERT_TRUE(Push(kOwn, Packet(30, 1, 0, 0, 0, 7, kRoom)));
    ASSERT_TRUE(Push(kOwn, Packet(30, 1, 0, 0, 0, 8, kRoom)));
    for (int i = 0; i < 300 && !inside; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inside);
    const auto t0 = std::chrono::steady_clock::now();
    t.Close();
    EXPECT_LT(MsSince(t0), 3000);
    // The packet behind the one being dispatched is never dispatched.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.Count(KRTermSlot::OnMemberOnline), 1u);
    rec.SetHook(nullptr);
}

TEST_F(TermConnection, RequestsGoOnWhileARecordedFileWaits) {
    KRTimingProfile p = KRGetTiming();
    p.termPlayRecordWaitMs = 1000;
    KRSetTiming(p);
    LogOn(135);
    ASSERT_TRUE(Push(kOwn, Packet(58, 0, 0, 0, 0, 0, 0)));
    ASSERT_TRUE(Push(kOwn, Packet(30, 1, 0, 0, 0, 7, kRoom)));
    std::this_thread::sleep_for(100ms);  // the worker is in its wait now
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Control("answer 4 0 0 2 -"));
    EXPECT_EQ(t.IFace_GetUserStatus(7), 2);
    EXPECT_LT(MsSince(t0), 700);
    EXPECT_EQ(rec.Count(KRTermSlot::OnPlayRecordFile), 0u);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnMemberOnline, 1, 5000ms));
    // The order of the events stays.
    EXPECT_LT(rec.Nth(KRTermSlot::OnPlayRecordFile, 1).seq, rec.Nth(KRTermSlot::OnMemberOnline, 1).seq);
}

TEST_F(TermConnection, OtherModulesNeverReachTheDispatch) {
    LogOn(136);
    ASSERT_TRUE(Push(kOwn, Packet(30, 1, 0, 0, 0, 7, kRoom, {}, 5)));
    ASSERT_TRUE(Push(kOwn, Packet(30, 2, 0, 0, 0, 8, kRoom)));
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnMemberOffline, 1, kEventWait));
    EXPECT_EQ(rec.Count(KRTermSlot::OnMemberOnline), 0u);
}

TEST_F(TermConnection, TwoMembersMeetInTheRoom) {
    LogOn(137);
    PeerProcess dom2;
    ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", Ip(3), "--domain-id", "137", "--suggest", Ip(1),
                                           "--server", Ip(1) + ":1:0", "--channel", "78"}));
    KRRecordingTermCmdIFace rec2;
    rec2.SetDomainServerIps(Ip(3), "");
    TestTerminal s(&rec2);
    uint32_t uid = 61;
    ASSERT_EQ(Logon(s, &uid, kRoom, 3, 137, 2), 0);
    // The teacher sees the student come; the student was told of the teacher.
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnMemberOnline, 1, kEventWait));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMemberOnline, 1).args, (std::vector<int64_t>{61, kRoom}));
    ASSERT_EQ(rec2.Count(KRTermSlot::OnActiveMembers), 1u);
    EXPECT_EQ(U32(rec2.Nth(KRTermSlot::OnActiveMembers, 1).bytes, 0), kOwn);
    // A custom message each way, a whiteboard text as the same bytes.
    t.IFace_SendCustomMessage(kOwn, 1, 61, CUSTOM_MSG_ALLOW_ASK, 1, 2, 3, Bytes{7, 8, 9}.data());
    s.IFace_SendCustomMessage(61, 1, kOwn, CUSTOM_MSG_STUDENT_ASK, 3, 4, 0, nullptr);
    const char gbk[] = "\xc4\xe3\xba\xc3";
    t.IFace_SendWhiteboardMsg(kOwn, 2, kRoom, 9, gbk);
    ASSERT_TRUE(rec2.WaitFor(KRTermSlot::OnCustomMessage, 1, kEventWait));
    EXPECT_EQ(rec2.Nth(KRTermSlot::OnCustomMessage, 1).args, (std::vector<int64_t>{kOwn, CUSTOM_MSG_ALLOW_ASK, 1, 2, 3}));
    EXPECT_EQ(rec2.Nth(KRTermSlot::OnCustomMessage, 1).bytes, (Bytes{7, 8, 9}));
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnCustomMessage, 1, kEventWait));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnCustomMessage, 1).args, (std::vector<int64_t>{61, CUSTOM_MSG_STUDENT_ASK, 3, 4, 0}));
    ASSERT_TRUE(rec2.WaitFor(KRTermSlot::OnTextMessage, 1, kEventWait));
    EXPECT_EQ(rec2.Nth(KRTermSlot::OnTextMessage, 1).Text(), std::string(gbk, sizeof(gbk)));
    // The log-off reaches the server. The teacher seeing it is the two-process
    // test's: a terminal's close ends every receive loop of its process, the
    // teacher's here too, so in one process that notice may never be read.
    s.IFace_OfflineUser(61);
    const Bytes off = NextRaw(2, 15000);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(U32(off, 24), 61u);
}

}  // namespace
