// Member, user and resource records: cache names (also from hostile server
// names), display tables, presence and the notices each flag setter posts.
#include <QThread>
#include <vector>

#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "RoomMember.h"
#include "VentrelSeat.h"

namespace {

// Keeps what reaches the window in order of arrival and answers 0, so a test can check messages
// and parameters after running the event loop.
class Recorder : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back({message, wParam, lParam});
        return 0;
    }
    struct Seen {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Seen> seen;
};

// Points the two global window handles at separate recorders, so a test can tell which window a
// notice went to. The handles are cleared before the recorders are destroyed.
class RoomMemberTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        g_hMsgWnd = rec.GetSafeHwnd();
        g_hMainWnd = mainRec.GetSafeHwnd();
    }
    void TearDown() override {
        g_hMsgWnd = 0;
        g_hMainWnd = 0;
        // Drops the web root source that a test may have installed, as it is shared by the whole
        // process.
        SetMainWebRootSource(nullptr);
    }
    Recorder rec;
    Recorder mainRec;
};

// The order of arguments differs from Init, which takes the id first and the kind third. The flags
// are set after Init, so they hold whatever Init does to them.
CRoomResItem Item(int kind, int id, uint32_t sub, int owner, const char* path, uint8_t flags = 0) {
    CRoomResItem it;
    it.Init(id, 0, static_cast<uint8_t>(kind), nullptr, path, sub, owner);
    it.flags = flags;
    return it;
}

}  // namespace

// Kinds 1, 2 and 7 are named by id, sub number and extension, as in 5_2.mp3, while kinds 3 to 6
// keep the last part of the path after the id, as in 9_face.jpg. Kind 3 goes to the owner's
// folder, or to pic/ when the owner is 0.
TEST_F(RoomMemberTest, CachePathsByKind) {
    struct Case {
        int kind, id;
        uint32_t sub;
        int owner;
        const char* path;
        uint8_t flags;
        const char* want;  // null: no cache place
    } cases[] = {
        {1, 5, 2, 0, "/snd/a.mp3", 0, "music/5_2.mp3"},
        {2, 7, 3, 1001, "rec/x/clip.mp3", 0, "member/1001/7_3.mp3"},
        {3, 9, 0, 1001, "http://h/p/face.jpg", 0, "member/1001/9_face.jpg"},
        {3, 9, 0, 0, "face.jpg", 0, "pic/9_face.jpg"},
        {4, 11, 0, 0, "ad/banner.png", 0, "ad/11_banner.png"},
        {5, 12, 0, 0, "ads\\b.gif", 0, "ad/12_b.gif"},
        {6, 13, 0, 0, "g/rose.png", 0, "pic/gift/13_rose.png"},
        {7, 14, 1, 0, "s/song.ogg", 0, "song/14_1.ogg"},
        {8, 15, 0, 0, "x/y.jpg", 0, nullptr},
        // No '.': an empty extension; no '/': the whole path is the name.
        {1, 5, 2, 0, "/snd/noext", 0, "music/5_2."},
        {3, 9, 0, 0, "plainname", 0, "pic/9_plainname"},
        // A present copy answers its own path.
        {2, 7, 3, 1001, "/data/member/1001/7_3.mp3", 1, "/data/member/1001/7_3.mp3"},
    };
    for (const Case& c : cases) {
        const CRoomResItem it = Item(c.kind, c.id, c.sub, c.owner, c.path, c.flags);
        // The preset text shows that a refused item leaves the caller's string alone.
        std::string out = "untouched";
        const bool ok = it.GetLocalPath(&out);
        if (c.want) {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_EQ(out, c.want) << c.path;
        } else {
            EXPECT_FALSE(ok) << c.path;
            EXPECT_EQ(out, "untouched");
        }
    }
}

// Slash and backslash both separate parts, and just the last part is used. It is refused when it
// is empty, "." or "..", or when its extension is too long or holds a space. For kind 1 the path
// ending in passwd has no extension, which leaves music/1_2. with its closing dot.
TEST_F(RoomMemberTest, HostileServerNamesStayInTheCacheOrAreRefused) {
    struct Case {
        int kind;
        const char* path;
        const char* want;  // null: refused
    } cases[] = {
        {2, "a.b/../../x", "member/3/1_2."},      // the extension comes from the last part only
        {1, "x.mp3/../../../etc/passwd", "music/1_2."},  // only the last part counts
        {3, "../../../.bashrc", "member/3/1_.bashrc"},
        {3, "/abs/..", nullptr},
        {3, "dir/.", nullptr},
        {3, "dir/", nullptr},
        {4, "x/evil.averyverylongext", nullptr},
        {7, "a.ex e", nullptr},
        {3, "C:\\..\\..\\win.ini", "member/3/1_win.ini"},
    };
    for (const Case& c : cases) {
        const CRoomResItem it = Item(c.kind, 1, 2, 3, c.path);
        std::string out;
        const bool ok = it.GetLocalPath(&out);
        if (!c.want) {
            EXPECT_FALSE(ok) << c.path << " -> " << out;
            continue;
        }
        EXPECT_TRUE(ok) << c.path;
        EXPECT_EQ(out, c.want) << c.path;
        // Checked apart from the exact name, so the rule still holds if a row of the table is
        // changed: no parent step and no absolute path.
        EXPECT_EQ(out.find(".."), std::string::npos) << out;
        EXPECT_NE(out.front(), '/') << out;
    }
}

// Kinds have names from 1 to 11. Values outside the tables, such as 0, 12 or -1, answer the text
// for unknown instead of reading past an end.
TEST_F(RoomMemberTest, NameTables) {
    EXPECT_STREQ(GetKindName(0), "未知类型");
    EXPECT_STREQ(GetKindName(12), "未知类型");
    EXPECT_STREQ(GetKindName(1), "老师");
    EXPECT_STREQ(GetKindName(10), "候场嘉宾");
    EXPECT_STREQ(GetKindName(11), "学员");
    EXPECT_STREQ(GetOnlineStateName(6), "登录中");
    EXPECT_STREQ(GetOnlineStateName(7), "未知");
    EXPECT_STREQ(GetOnlineStateName(-1), "未知");
}

// Several flags can be set at once, and the text follows a fixed order: a waiting seat comes
// before kicked, kicked before left, and left before present.
TEST_F(RoomMemberTest, PresenceAndMarks) {
    CRoomMemberEducation m;
    m.unUid = 42;
    m.SetLeft(true);
    EXPECT_STREQ(m.GetPresenceText(), "已退场");
    m.SetPresent(true);  // clears "has left"
    EXPECT_STREQ(m.GetPresenceText(), "在场");
    m.SetLeft(true);  // keeps "present", but "has left" is tested first
    EXPECT_TRUE(m.byStatusFlags & CRoomMember::STATUS_PRESENT);
    EXPECT_STREQ(m.GetPresenceText(), "已退场");
    m.SetKicked(true);
    EXPECT_STREQ(m.GetPresenceText(), "被踢出场");

    // Marks need a seat; a waiting seat shows its own.
    EXPECT_STREQ(m.GetAudioMark(), "");
    CVentrelSeat seat(1, CVentrelSeat::SEAT_STUDENT, CVentrelSeat::FLAG_VIDEO_ON);
    m.pSeat = &seat;
    EXPECT_STREQ(m.GetVideoMark(), "√");
    EXPECT_STREQ(m.GetAudioMark(), "×");
    EXPECT_STREQ(m.GetSeatMark(), "◎");
    seat.byFlags |= CVentrelSeat::FLAG_CONTROLLED;
    EXPECT_STREQ(m.GetSeatMark(), "●");
    CVentrelSeat waiting(2, CVentrelSeat::SEAT_WAITING, 0);
    m.pSeat = &waiting;
    EXPECT_STREQ(m.GetAudioMark(), "◇");
    EXPECT_STREQ(m.GetSeatMark(), "");
    // The kicked flag from above is still set, so this shows that the waiting seat wins over it.
    EXPECT_STREQ(m.GetPresenceText(), "在测试区");
    // The seats are declared after the member and are destroyed before it, so the pointer is
    // cleared while they still exist.
    m.pSeat = nullptr;

    m.SetDeviceTestState(3);
    EXPECT_STREQ(m.GetDeviceTestText(), "通过");
    EXPECT_STREQ(m.GetDeviceTestMark(), "√");
    EXPECT_TRUE(m.IsAudioOn() && m.IsVideoOn());  // the other bits stay
}

// Setters called with false post as well, so there is one message for each call and six calls give
// six. The messages are posted, which is why the test runs the event loop before counting.
TEST_F(RoomMemberTest, EveryFlagSetterPostsMemberChangedWithTheUid) {
    CRoomMemberEducation m;
    m.unUid = 1001;
    m.SetPresent(true);
    m.SetLeft(true);
    m.SetHandInHand(false);
    m.SetKicked(false);
    m.SetActive(true);
    m.SetDeviceTestState(1);
    ASSERT_TRUE(krtest::WaitFor([&] { return rec.seen.size() == 6; }));
    for (const auto& s : rec.seen) {
        EXPECT_EQ(s.message, static_cast<UINT>(WM_MEMBER_CHANGED));
        EXPECT_EQ(s.wParam, 1001u);
        // lParam is the address of the record itself, so the record has to outlive the handling of
        // the message.
        EXPECT_EQ(s.lParam, reinterpret_cast<LPARAM>(&m));
    }
    EXPECT_TRUE(mainRec.seen.empty());
    m.NotifyChanged();  // both windows
    ASSERT_TRUE(krtest::WaitFor([&] { return rec.seen.size() == 7 && mainRec.seen.size() == 1; }));
}

TEST_F(RoomMemberTest, UserRecordSetters) {
    MemberRecord r;
    EXPECT_EQ(r.sceneGuest.bySeatGuestPosi, 255);
    r.sceneGuest.unUid = 77;
    r.SetDefaultNickName();
    EXPECT_EQ(r.pszNickName, "77(未注册)");
    MemberRecord logged;
    // A logged-in user gets no made-up name, while the record with uid 77 above gets its number
    // and a suffix.
    logged.sceneGuest.bLogined = 1;
    logged.SetDefaultNickName();
    EXPECT_EQ(logged.pszNickName, "");

    r.SetCookie("sid", "abc");
    // A cookie with an empty name or an empty value is ignored, and the earlier pair stays.
    r.SetCookie("other", "");
    r.SetCookie("", "v");
    EXPECT_EQ(r.pszCookieName, "sid");
    EXPECT_EQ(r.pszCookie, "abc");

    // The result counts the closing NUL, so "Nick" gives 5. Empty or null text gives 0 and the
    // stored name is kept.
    EXPECT_EQ(r.SetNickName("Nick"), 5);
    EXPECT_EQ(r.SetNickName(""), 0);
    EXPECT_EQ(r.SetPassword(nullptr), 0);
    EXPECT_EQ(r.pszNickName, "Nick");

    r.sceneGuest.bySeatGuestPosi = 6;
    // The stored position is 6 in both checks: type 5 has it answered as 2, type 9 as it stands.
    r.sceneGuest.byType = 5;
    EXPECT_EQ(r.GetSeatGuestPosi(), 2);
    r.sceneGuest.byType = 9;
    EXPECT_EQ(r.GetSeatGuestPosi(), 6);
}

TEST_F(RoomMemberTest, TipProfileAvatarAndNames) {
    CRoomMemberEducation m;
    m.unUid = 5;
    m.EnsureNickName();
    EXPECT_EQ(m.strNickName, "5");
    m.SetNickName("Lin");
    m.byStatusFlags |= CRoomMember::STATUS_MALE;
    EXPECT_EQ(m.GetTipText(), "昵称：Lin\r\n性别：男");

    for (const auto& [root, want] : std::vector<std::pair<std::string, std::string>>{
             {"HTTP://a", "HTTP://a/index/index.php?s=/singer/per/id/5"},
             {"a", "http://a/index/index.php?s=/singer/per/id/5"}}) {
        SetMainWebRootSource([r = root] { return r; });
        EXPECT_EQ(m.GetProfileUrl(), want);
    }

    EXPECT_FALSE(m.IsAvatarLocal());
    EXPECT_EQ(m.GetAvatarPath(), "");
    auto item = std::make_shared<CRoomResItem>(Item(3, 5, 0, 5, "/c/member/5/5_f.png", CRoomResItem::FLAG_PRESENT));
    m.AddResItem(item);
    EXPECT_TRUE(m.IsAvatarLocal());
    EXPECT_EQ(m.GetAvatarPath(), "/c/member/5/5_f.png");

    m.byKind = 1;
    EXPECT_EQ(m.GetRoleName(), "老师");
    EXPECT_EQ(FormatMemberDisplayName(&m, "x", ": "), "老师: Lin");
    // Without a member the second argument is the name shown, and the separator is not used.
    EXPECT_EQ(FormatMemberDisplayName(nullptr, "x", ": "), "x");
    EXPECT_EQ(GetMemberFolder(1001), "member/1001/");
}
