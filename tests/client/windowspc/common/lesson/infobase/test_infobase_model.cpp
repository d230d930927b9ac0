// The lesson-information base's model: room status, user type, member
// placement, status bits applied to members, seats and real seat panels,
// the message-panel lines and the audio/video switch.
#include <QWidget>
#include <map>
#include <mutex>

#include "InfoBaseKit.h"
#include "VideoStatic.h"

namespace {

// Guards g_posts. The hook adds to the list from whatever thread posts, while the test reads and
// empties it.
std::mutex g_postsLock;
// Kept outside the fixture because the hook is a plain function and has no object to write to.
// What one test leaves here is still there for the next, so empty it with PostsTo before counting.
std::vector<std::pair<HWND, UINT>> g_posts;

void RecordPost(HWND hwnd, UINT message) {
    std::lock_guard<std::mutex> lk(g_postsLock);
    g_posts.emplace_back(hwnd, message);
}

// Notices of the model go to two recording windows, so a test can tell what the main window was
// told from what the message panel was told. No threads are needed here: a test calls info, runs
// the queue and reads the windows.
class InfoModelTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        // The model finds its windows through these globals, so they must be set before a test
        // makes it post anything.
        g_hMainWnd = mainWnd.GetSafeHwnd();
        g_hMsgWnd = msgWnd.GetSafeHwnd();
        // No test adds a member with this uid, so the log-on record doesn't match a member by
        // accident.
        record.sceneGuest.unUid = 77;
        // Given by address: the tests change record directly and read back what info wrote into
        // it.
        info.SetGuestLoginInfo(&record);
    }
    void TearDown() override {
        // Removed before the queue is run, so whatever the last messages set off is no longer
        // recorded.
        krgui::SetPostHook(nullptr);
        krtest::ProcessQueued();
        // The windows go with the fixture, and a handle left here would point the next user of the
        // globals at a window that is gone.
        g_hMainWnd = 0;
        g_hMsgWnd = 0;
    }
    // Messages posted to `hwnd` since the last call.
    std::vector<UINT> PostsTo(HWND hwnd) {
        std::lock_guard<std::mutex> lk(g_postsLock);
        std::vector<UINT> out;
        for (auto& p : g_posts)
            if (p.first == hwnd) out.push_back(p.second);
        // The whole list is emptied, including posts to other windows. Asking for one window
        // therefore loses what was recorded for another, and a test can follow one at a time.
        g_posts.clear();
        return out;
    }

    RecordingWnd mainWnd, msgWnd;
    MemberRecord record;
    // Declared last and so destroyed first, while the record and the windows it was given still
    // exist.
    TestVentrel info;
};

}  // namespace

TEST_F(InfoModelTest, RoomStatusPostsOnlyAChange) {
    // The notice value travels as wParam of the message; 0 means that nothing is posted.
    info.noticeValue = 9;
    info.SetRoomStatus(15);  // the value at creation
    info.SetRoomStatus(2);
    // The same status again is no change, so of the four calls just the first one with 2 posts a
    // message.
    info.SetRoomStatus(2);
    info.noticeValue = 0;
    info.SetRoomStatus(4);  // a change without a notice value
    krtest::ProcessQueued();
    const auto seen = msgWnd.Of(WM_ROOM_STATUS_CHANGED);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, 9u);
    EXPECT_EQ(seen[0].lParam, 2);
    // The status is taken over even when its notice is suppressed.
    EXPECT_EQ(info.GetRoomStatus(), 4);
    EXPECT_TRUE(info.IsRoomInClass());
}

TEST_F(InfoModelTest, LoginUserTypeSetsThePositionClass) {
    // Types 0 and 12 are left out on purpose: they lie just outside the table and must change
    // nothing. Several types share one class, for example 1, 7 and 8 all give 9.
    const std::map<int, int> classes = {{1, 9}, {7, 9}, {8, 9}, {2, 8},  {3, 8}, {4, 6},
                                        {5, 6}, {6, 6}, {9, 1}, {10, 3}, {11, 3}};
    for (int type = 0; type <= 12; ++type) {
        // 200 is neither a type nor a class in the table, so an untouched field can be told from a
        // written one. It is set again each round because the round before may have overwritten
        // it.
        record.sceneGuest.byType = 200;
        record.sceneGuest.byPosiType = 200;
        // Without this the count below would include the notices of earlier types.
        mainWnd.seen.clear();
        info.ChangeLoginUserType(static_cast<uint8_t>(type));
        krtest::ProcessQueued();
        auto it = classes.find(type);
        if (it == classes.end()) {
            EXPECT_EQ(record.sceneGuest.byType, 200) << type;
            EXPECT_EQ(record.sceneGuest.byPosiType, 200) << type;
            EXPECT_TRUE(mainWnd.Of(WM_LESSON_INFO_CHANGED).empty()) << type;
        } else {
            EXPECT_EQ(record.sceneGuest.byType, type);
            EXPECT_EQ(record.sceneGuest.byPosiType, it->second) << type;
            EXPECT_EQ(mainWnd.Of(WM_LESSON_INFO_CHANGED).size(), 1u) << type;
        }
    }
}

// The position depends on the kind and on who is there already. The members added with AddMember
// are the given surroundings; the ones passed to InsertMember are under test and are the ones
// noted in info.inserted.
TEST_F(InfoModelTest, InsertMemberPlacesByKind) {
    // The kind is set before the insertion, because InsertMember chooses the place by it.
    auto make = [&](uint32_t uid, uint8_t kind) {
        std::unique_ptr<CRoomMember> m = info.NewMemberForUid(uid);
        m->byKind = kind;
        return m;
    };
    info.AddMember(1, 1);  // the teacher's place
    auto guest = make(10, 10);
    EXPECT_FALSE(info.InsertMember(guest));  // only the teacher: no place
    // InsertMember takes the pointer by reference and empties it only on success. After a refusal
    // the caller keeps the member, and this one is tried again further down.
    EXPECT_TRUE(guest);                      // still the caller's

    auto left = make(11, 11);
    ASSERT_TRUE(info.InsertMember(left));  // appended
    auto student = make(2, 9);
    EXPECT_FALSE(info.InsertMember(student));  // not a kind this places
    info.AddMember(3, 9);
    // The list is now {1, 11, 3, 12}. Members 11 and 12 are of kind 11, so 3 is the last one the
    // next guest can follow, giving {1, 11, 3, 10, 12}.
    info.AddMember(12, 11);
    // After the last member that is neither kind 6 nor 11.
    ASSERT_TRUE(info.InsertMember(guest));
    auto judge = make(5, 5);
    // Goes behind 10, which is now the last of neither kind: {1, 11, 3, 10, 5, 12}.
    ASSERT_TRUE(info.InsertMember(judge));
    auto singer = make(6, 6);
    // Kind 6 is appended like kind 11, so it lands behind 12.
    ASSERT_TRUE(info.InsertMember(singer));
    std::vector<uint32_t> order;
    for (auto& m : info.Members()) order.push_back(m->unUid);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 11, 3, 10, 5, 12, 6}));
    EXPECT_EQ(info.inserted, (std::vector<uint32_t>{11, 10, 5, 6}));

    EXPECT_TRUE(info.RemoveMember(10));
    // The second call finds no such uid, returns false and gives no second removal notice.
    EXPECT_FALSE(info.RemoveMember(10));
    EXPECT_EQ(info.removed, (std::vector<uint32_t>{10}));
}

TEST_F(InfoModelTest, MemberWithoutSeatTakesItsOwnBits) {
    CRoomMember* m = info.AddMember(5, 9);
    const uint8_t audioOnly = GUEST_AUDIO_SELF;
    // Uid 0, a null status and an unknown uid are each refused, and none of them adds to the
    // notices counted at the end.
    EXPECT_FALSE(info.SetMemberStatus(0, &audioOnly));
    EXPECT_FALSE(info.SetMemberStatus(5, nullptr));
    EXPECT_FALSE(info.SetMemberStatus(99, &audioOnly));
    // With no seat the member's own bit decides alone, so audio goes on without
    // GUEST_AUDIO_STATUS.
    ASSERT_TRUE(info.SetMemberStatus(5, &audioOnly));
    EXPECT_TRUE(m->IsAudioOn());
    EXPECT_FALSE(m->IsVideoOn());
    ASSERT_TRUE(info.SetMemberStatus(5, &audioOnly));  // no change: no notice
    krtest::ProcessQueued();
    // One change is told to both windows, once each.
    EXPECT_EQ(msgWnd.Of(WM_MEMBER_CHANGED).size(), 1u);
    EXPECT_EQ(mainWnd.Of(WM_MEMBER_CHANGED).size(), 1u);
}

// Follows one status byte through the model: into the seat's flags, the member's own bits, the
// posts to the panel and the lamp notice to the main window.
TEST_F(InfoModelTest, SeatStatusDrivesTheSeatPanel) {
    QWidget parent;
    parent.resize(300, 300);
    CVideoStatic panel(&parent);
    panel.setGeometry(0, 0, 251, 219);
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(panel.AddButton(CVideoStatic::kLampKind, 0, 0, &icon, &icon));
    CVentrelSeat* seat = info.AddSeat(CVentrelSeat::SEAT_STUDENT, 0);
    CRoomMember* m = info.AddMember(5, 9);
    // The link is made in both directions: the member leads SetMemberStatus to the seat, and the
    // seat leads back to its member.
    seat->pMemberInfo = m;
    m->pSeat = seat;
    panel.BindSeat(seat);
    parent.show();
    // The first painting must be over before the hook is set, or its posts would be counted as the
    // effect of a status.
    ASSERT_TRUE(krtest::WaitFor([&] { return panel.IsPainted(); }));
    krtest::ProcessQueued();
    // Makes the seat the user's own, which is what brings the lamp notice checked in each step.
    info.SetMemberMyself(m);
    info.lampId = 31;
    krgui::SetPostHook(RecordPost);
    const HWND h = panel.GetSafeHwnd();
    PostsTo(h);

    // Each status is compared with what the step before left, so the order counts. The third step
    // differs from the second by the seat flag alone; the fourth drops both video bits and the
    // self bit of the audio.
    struct Step {
        uint8_t status;
        std::vector<UINT> posts;  // to the panel
    } steps[] = {
        // Video on: a redraw of the last frame, then the button tips.
        {GUEST_AUDIO_STATUS | GUEST_AUDIO_SELF | GUEST_VIDEO_STATUS | GUEST_VIDEO_SELF,
         {WM_VIDEO_STATIC_FRAME, WM_VIDEO_STATIC_BUTTON_TIP}},
        // The same again: nothing.
        {GUEST_AUDIO_STATUS | GUEST_AUDIO_SELF | GUEST_VIDEO_STATUS | GUEST_VIDEO_SELF, {}},
        // Only the seat flag: tips (the title strip is repainted, not posted).
        {GUEST_AUDIO_STATUS | GUEST_AUDIO_SELF | GUEST_VIDEO_STATUS | GUEST_VIDEO_SELF | GUEST_SEAT_FLAG,
         {WM_VIDEO_STATIC_BUTTON_TIP}},
        // Video off: the picture, then tips.
        {GUEST_AUDIO_STATUS | GUEST_SEAT_FLAG, {WM_VIDEO_STATIC_PICTURE, WM_VIDEO_STATIC_BUTTON_TIP}},
    };
    for (const Step& s : steps) {
        krtest::ProcessQueued();
        // The queue was run first, so late messages of the step before are recorded and then
        // thrown away, and the lamp notice below is this step's own.
        mainWnd.seen.clear();
        PostsTo(h);
        ASSERT_TRUE(info.SetMemberStatus(5, &s.status));  // through its seat
        // The hook records a message when it is posted, so the list is complete before the queue
        // is run.
        EXPECT_EQ(PostsTo(h), s.posts) << int(s.status);
        // The STATUS bits set the seat and the SELF bits the member. In the last step the seat
        // keeps its audio on although GUEST_AUDIO_SELF is gone.
        EXPECT_EQ(seat->IsAudioOn(), (s.status & GUEST_AUDIO_STATUS) != 0);
        EXPECT_EQ(seat->IsVideoOn(), (s.status & GUEST_VIDEO_STATUS) != 0);
        EXPECT_EQ((seat->byFlags & CVentrelSeat::FLAG_CONTROLLED) != 0, (s.status & GUEST_SEAT_FLAG) != 0);
        EXPECT_EQ(m->IsVideoOn(), (s.status & GUEST_VIDEO_SELF) != 0);
        krtest::ProcessQueued();
        // The own seat tells the stage its lamp state every time.
        const auto lamp = mainWnd.Of(WM_ROOM_STATUS_CHANGED);
        // The second step also sends one, although nothing changed and the panel got no post.
        ASSERT_EQ(lamp.size(), 1u);
        EXPECT_EQ(lamp[0].wParam, 31u);
        EXPECT_EQ(lamp[0].lParam, (s.status & GUEST_SEAT_FLAG) ? 1 : 0);
    }
    krgui::SetPostHook(nullptr);
    // The panel is a local and ends before the seat, which belongs to info; the tie is undone
    // while both exist.
    panel.BindSeat(nullptr);
}

// The two flags choose the wording: false, false gives the plain line, true, true says that the
// student did it himself, true, false that the teacher did.
TEST_F(InfoModelTest, AudioVideoLinesOnTheMessagePanel) {
    CVentrelSeat* seat = info.AddSeat(CVentrelSeat::SEAT_STUDENT, 0);
    CRoomMember* m = info.AddMember(5, 9);
    m->strNickName = "小明";
    m->pSeat = seat;
    seat->pMemberInfo = m;
    info.AudioVideoControl(m, AV_CTRL_CLOSE_A, false, false);
    info.AudioVideoControl(m, AV_CTRL_OPEN_V, true, true);
    info.AudioVideoControl(m, AV_CTRL_OPEN_A, true, false);
    // An unknown code still gives a line, with a text of its own.
    info.AudioVideoControl(m, 9, false, false);
    // Without a member there is nothing to name, so five calls give four lines.
    info.AudioVideoControl(nullptr, 1, false, false);
    krtest::ProcessQueued();
    std::vector<std::string> lines;
    for (const SeenMessage& s : mainWnd.Of(WM_SYS_TEXT_MSG)) lines.push_back(s.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"学员 小明 关闭麦克风.", "学员 小明自己打开摄像头.",
                                               "学员 小明被老师打开麦克风.", "学员 小明 未知控制."}));
    // A person's control also applies to the seat.
    EXPECT_TRUE(seat->IsVideoOn());
    EXPECT_TRUE(seat->IsAudioOn());
}

TEST_F(InfoModelTest, SwitchingAudioOrVideoChoosesTheControl) {
    CVentrelSeat* seat = info.AddSeat(CVentrelSeat::SEAT_STUDENT, 0);
    CRoomMember* m = info.AddMember(5, 9);
    m->pSeat = seat;
    seat->pMemberInfo = m;
    // For a seat, audio or video is closed only when both seat and member have it on; any other
    // mix opens it. For a member the seat decides first: if it is off nothing is sent, otherwise
    // the member's own bit is switched over. A which of 3 is neither audio nor video and sends
    // nothing.
    struct Case {
        bool isSeat;
        int which;
        bool seatOn, memberOn;
        int control;  // 0: nothing sent
    } cases[] = {
        {true, 1, true, true, AV_CTRL_CLOSE_A},
        {true, 1, true, false, AV_CTRL_OPEN_A},
        {true, 1, false, true, AV_CTRL_OPEN_A},
        {true, 2, true, true, AV_CTRL_CLOSE_V},
        {true, 2, false, false, AV_CTRL_OPEN_V},
        {true, 3, true, true, 0},
        {false, 1, true, true, AV_CTRL_CLOSE_A},
        {false, 1, true, false, AV_CTRL_OPEN_A},
        {false, 1, false, true, 0},  // the seat's audio is off: nothing for a member
        {false, 2, true, false, AV_CTRL_OPEN_V},
        {false, 2, false, true, 0},
    };
    for (const Case& c : cases) {
        const uint8_t flag = c.which == 2 ? CVentrelSeat::FLAG_VIDEO_ON : CVentrelSeat::FLAG_AUDIO_ON;
        const uint8_t bit = c.which == 2 ? CRoomMember::AV_VIDEO_ON : CRoomMember::AV_AUDIO_ON;
        // The whole byte is set, so the other medium is off and can't influence the case.
        seat->byFlags = c.seatOn ? flag : 0;
        m->byAVFlags = c.memberOn ? bit : 0;
        info.sentControls.clear();
        // The pointer is untyped and isSeat says what it points to, so the two must agree.
        info.SwitchAVControl(c.isSeat ? static_cast<void*>(seat) : static_cast<void*>(m), c.isSeat, c.which);
        if (c.control == 0) {
            EXPECT_TRUE(info.sentControls.empty()) << c.isSeat << c.which << c.seatOn << c.memberOn;
        } else {
            ASSERT_EQ(info.sentControls.size(), 1u);
            // The control goes to the uid of the member even when the seat was passed in.
            EXPECT_EQ(info.sentControls[0], std::make_pair(5u, static_cast<uint8_t>(c.control)))
                << c.isSeat << c.which << c.seatOn << c.memberOn;
        }
    }
    info.SwitchAVControl(nullptr, true, 1);
    seat->pMemberInfo = nullptr;
    // A seat without a member has nobody to send to. The last case of the table left sentControls
    // empty, so the check below covers these two calls.
    info.SwitchAVControl(seat, true, 1);  // an empty seat
    EXPECT_TRUE(info.sentControls.empty());
}
