// The lesson-information base through a real terminal logged on to the fake
// message server: the audio/video controls as the server reads them, and the
// own network type of the log-on choosing the FTP server's address.
// The terminal's headers before Qt's (its keyword macros).
#include "TermFixture.h"
// Then the Qt side.
#include "InfoBaseKit.h"

namespace {

constexpr uint32_t kOwn = 60, kRoom = 41;

class InfoTermTest : public TermTest {
protected:
    void SetUp() override {
        TermTest::SetUp();
        krtest::GuiApp();
    }
    void TearDown() override {
        g_TermManger = nullptr;
        CVentrelInfoBase::SetNetworkTypeSource(nullptr);
        TermTest::TearDown();
    }
    // Logs on through a domain server that names `ownType` as the client's network.
    void LogOn(int domainId, int ownType) {
        ASSERT_TRUE(dom.Start("fake_domain", {"--addr", Ip(2), "--domain-id", std::to_string(domainId),
                                              "--suggest", Ip(1), "--server", Ip(1) + ":1:0", "--channel",
                                              "77", "--own-type", std::to_string(ownType)}));
        ASSERT_TRUE(StartServer(srv, domainId, {}));
        uint32_t uid = kOwn;
        ASSERT_EQ(Logon(t, &uid, kRoom, 5, domainId, 1), 0);
        g_TermManger = &t;
    }
    TestTerminal t{&rec};
};

TEST_F(InfoTermTest, ControlsReachTheServer) {
    TestVentrel info;
    info.toTerminal = true;
    // Without a terminal nothing goes anywhere.
    EXPECT_EQ(info.ControlAVOfGuests(AV_CTRL_CLOSE_A), 0);
    ASSERT_NO_FATAL_FAILURE(LogOn(162, 1));

    CVentrelSeat* seat = info.AddSeat(CVentrelSeat::SEAT_STUDENT, 0);
    CRoomMember* m = info.AddMember(5, 9);
    m->pSeat = seat;
    seat->pMemberInfo = m;
    struct Case {
        bool isSeat;
        int which;
        uint8_t seatFlags, memberBits;
    } cases[] = {
        {true, 1, CVentrelSeat::FLAG_AUDIO_ON, CRoomMember::AV_AUDIO_ON},  // close audio
        {false, 1, 0, CRoomMember::AV_AUDIO_ON},                           // seat's audio off: nothing
        {false, 2, CVentrelSeat::FLAG_VIDEO_ON, 0},                        // open video
        {true, 2, CVentrelSeat::FLAG_VIDEO_ON, CRoomMember::AV_VIDEO_ON},  // close video
    };
    for (const Case& c : cases) {
        seat->byFlags = c.seatFlags;
        m->byAVFlags = c.memberBits;
        info.SwitchAVControl(c.isSeat ? static_cast<void*>(seat) : static_cast<void*>(m), c.isSeat, c.which);
    }
    // Request 7 for each control, in order: uid at 24, code at 12, the sender at 16, the room at 28.
    std::vector<uint32_t> codes;
    for (Bytes b = NextRaw(7); !b.empty(); b = NextRaw(7, 300)) {
        EXPECT_EQ(U32(b, 24), 5u);
        EXPECT_EQ(U32(b, 16), kOwn);
        EXPECT_EQ(U32(b, 28), kRoom);
        codes.push_back(U32(b, 12));
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{AV_CTRL_CLOSE_A, AV_CTRL_OPEN_V, AV_CTRL_CLOSE_V}));

    // The guests (kinds 4 to 6) in one request 8, with the server's result.
    info.AddMember(6, 4);
    info.AddMember(7, 10);
    info.AddMember(8, 6);
    ASSERT_TRUE(Control("answer 8 2 0 0 -"));
    EXPECT_EQ(info.ControlAVOfGuests(AV_CTRL_OPEN_A), 2);
    const Bytes b = NextRaw(8);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(U16(b, 6), 2);
    EXPECT_EQ(U32(b, 12), static_cast<uint32_t>(AV_CTRL_OPEN_A));
    EXPECT_EQ(U32(b, 32), 6u);
    EXPECT_EQ(U32(b, 36), 8u);
}

TEST_F(InfoTermTest, NetworkTypeOfTheLogOnChoosesTheFtpAddress) {
    FtpServerInfo entry;
    entry.pszIp = "10.0.0.1";
    entry.pszIp2 = "10.0.0.2";
    FtpItem item;
    item.server = &entry;
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.1");  // no terminal
    ASSERT_NO_FATAL_FAILURE(LogOn(163, 2));
    EXPECT_EQ(t.GetOwnNetType(), 2);
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.2");
    // A source set by hand wins; a null one gives the terminal's back.
    CVentrelInfoBase::SetNetworkTypeSource([] { return 1; });
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.1");
    CVentrelInfoBase::SetNetworkTypeSource(nullptr);
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.2");
}

}  // namespace
