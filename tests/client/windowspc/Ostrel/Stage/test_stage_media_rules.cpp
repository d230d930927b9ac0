// The media threads' decisions without a window: the own camera frame and
// microphone block gates, the routing of decoded member frames, the seat
// buttons, the display wait and the tools strip's levels.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "StageMediaRules.h"

namespace {

// A teacher in class on his seat with video and audio allowed, camera and
// microphone on, the start allowed.
StageGate TeacherInClass() {
    // Every condition starts out passing, so a table row that breaks one field shows that this
    // field alone closes the gate.
    StageGate g;
    g.closing = false;
    g.termPresent = true;
    g.inClass = true;
    g.ownUid = 1001;
    g.loginType = 1;
    g.ownFound = true;
    // 0x80 is the member's own camera bit and 0x40 his microphone bit; the rows below clear one of
    // them by assigning the other.
    g.ownAVFlags = 0xC0;
    // In the seat flags 0x10 allows video and 0x08 allows audio, so 0x18 allows both. The fourth
    // value is the uid of the member sitting there.
    g.ownSeat = {true, 0, 0x18, 1001, 0};
    g.allowStart = true;
    return g;
}

// A student on the student seat, answered by the teacher and ready.
StageGate AnsweredStudent() {
    // Starts from the teacher's gate, so class, terminal, camera and microphone bits and the start
    // permission carry over; a change to that base reaches the student rows too.
    StageGate g = TeacherInClass();
    g.ownUid = 2001;
    g.loginType = 2;
    g.ownSeat = {true, 1, 0x18, 2001, 1};
    g.loginInAsking = true;
    g.inTeacherAnswer = true;
    g.readySend = true;
    return g;
}

// Each row takes a passing gate and changes one condition. A teacher is known by login type 1 or,
// as the row with type 4 shows, by position class 7. A student needs asking, answered and ready
// together, and losing any one of them gives None.
TEST(StageMediaRules, CameraGate) {
    using M = void (*)(StageGate&);
    const struct {
        const char* name;
        StageGate (*base)();
        M change;
        // Send mode 2 matters by role: the same change gives LogoKeepFrame for the teacher but a
        // plain Frame for the answered student.
        CameraSend want;
    } rows[] = {
        {"teacher sends", TeacherInClass, [](StageGate&) {}, CameraSend::Frame},
        {"teacher in send mode 2", TeacherInClass, [](StageGate& g) { g.sendMode = 2; }, CameraSend::LogoKeepFrame},
        {"teacher by position class", TeacherInClass, [](StageGate& g) { g.loginType = 4, g.posClass = 7; },
         CameraSend::Frame},
        {"out of class", TeacherInClass, [](StageGate& g) { g.inClass = false; }, CameraSend::None},
        {"closing", TeacherInClass, [](StageGate& g) { g.closing = true; }, CameraSend::None},
        {"no terminal", TeacherInClass, [](StageGate& g) { g.termPresent = false; }, CameraSend::None},
        {"own member unknown", TeacherInClass, [](StageGate& g) { g.ownFound = false; }, CameraSend::None},
        {"own camera off", TeacherInClass, [](StageGate& g) { g.ownAVFlags = 0x40; }, CameraSend::None},
        {"seat video off", TeacherInClass, [](StageGate& g) { g.ownSeat.flags = 0x08; }, CameraSend::None},
        {"no seat", TeacherInClass, [](StageGate& g) { g.ownSeat = {}; }, CameraSend::None},
        {"start not allowed", TeacherInClass, [](StageGate& g) { g.allowStart = false; }, CameraSend::None},
        {"answered student", AnsweredStudent, [](StageGate&) {}, CameraSend::Frame},
        {"student type 9", AnsweredStudent, [](StageGate& g) { g.loginType = 9; }, CameraSend::Frame},
        {"student send mode 2 sends the frame", AnsweredStudent, [](StageGate& g) { g.sendMode = 2; },
         CameraSend::Frame},
        {"student not asking", AnsweredStudent, [](StageGate& g) { g.loginInAsking = false; }, CameraSend::None},
        {"student not answered", AnsweredStudent, [](StageGate& g) { g.inTeacherAnswer = false; },
         CameraSend::None},
        {"student not ready", AnsweredStudent, [](StageGate& g) { g.readySend = false; }, CameraSend::None},
        {"student start not allowed", AnsweredStudent, [](StageGate& g) { g.allowStart = false; },
         CameraSend::None},
        {"other type", AnsweredStudent, [](StageGate& g) { g.loginType = 5; }, CameraSend::None},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh gate for each row, so one row's change can't leak into the next.
        StageGate g = r.base();
        r.change(g);
        EXPECT_EQ(DecideCameraSend(g), r.want);
    }
}

// The microphone gate differs from the camera's in two ways. A member's own microphone being off
// still sends, as silence, where the camera being off sends nothing; and login type 9 is refused
// here although its camera frame goes out. Seat audio off, by contrast, stops the sending
// altogether.
TEST(StageMediaRules, MicrophoneGate) {
    using M = void (*)(StageGate&);
    const struct {
        const char* name;
        StageGate (*base)();
        M change;
        // 0 means no block is sent, 2 is the block of a class and 3 that of the test area, which
        // is chosen even for login type 9.
        uint8_t type;
        bool silence;
    } rows[] = {
        {"teacher on a seat with audio", TeacherInClass, [](StageGate&) {}, 2, false},
        {"teacher's own microphone off: silence", TeacherInClass, [](StageGate& g) { g.ownAVFlags = 0x80; }, 2, true},
        {"teacher seat audio off", TeacherInClass, [](StageGate& g) { g.ownSeat.flags = 0x10; }, 0, false},
        {"teacher start not allowed", TeacherInClass, [](StageGate& g) { g.allowStart = false; }, 0, false},
        {"test area", TeacherInClass, [](StageGate& g) { g.testArea = true, g.loginType = 9; }, 3, false},
        {"out of class", TeacherInClass, [](StageGate& g) { g.inClass = false; }, 0, false},
        {"closing", TeacherInClass, [](StageGate& g) { g.closing = true; }, 0, false},
        {"own member unknown", TeacherInClass, [](StageGate& g) { g.ownFound = false; }, 0, false},
        {"answered student", AnsweredStudent, [](StageGate&) {}, 2, false},
        {"answered student, microphone off", AnsweredStudent, [](StageGate& g) { g.ownAVFlags = 0x80; }, 2, true},
        {"student not answered", AnsweredStudent, [](StageGate& g) { g.inTeacherAnswer = false; }, 0, false},
        {"student not asking", AnsweredStudent, [](StageGate& g) { g.loginInAsking = false; }, 0, false},
        {"type 9 student", AnsweredStudent, [](StageGate& g) { g.loginType = 9; }, 0, false},
        {"type 11", AnsweredStudent, [](StageGate& g) { g.loginType = 11; }, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StageGate g = r.base();
        r.change(g);
        const MicSend m = DecideMicSend(g);
        EXPECT_EQ(m.type, r.type);
        // With type 0 nothing goes out and silence has no meaning, so the false in those rows is
        // only filler.
        if (m.type) {
            EXPECT_EQ(m.silence, r.silence);
        }
    }
    // Both points fit a quarter of the argument: 16 / 4 = 4 and 32 / 4 = 8.
    EXPECT_FLOAT_EQ(MicGainFactor(16), 4.0f);
    EXPECT_FLOAT_EQ(MicGainFactor(32), 8.0f);
}

// A teacher's stage in class: the teacher (1001) on canvas 0, the student
// seat free; student 2001 known and present, 2002 known but not yet marked.
StageGate Routing() {
    StageGate g = TeacherInClass();
    g.canvasSeat[0] = {true, 0, 0x18, 1001, 0};
    // The seat exists but holds uid 0, which is free. That is not the same as an absent seat: a
    // free seat asks for a bind first, while a canvas without a seat takes the picture directly.
    g.canvasSeat[1] = {true, 1, 0x18, 0, 1};
    // Members are keyed by uid; the first value is the present mark, the second the seat they
    // hold, empty for none.
    g.members[1001] = {true, g.canvasSeat[0]};
    g.members[2001] = {true, {}};
    // The missing mark makes a live frame ask for MarkPresent before anything is drawn.
    g.members[2002] = {false, {}};
    g.members[2003] = {true, {true, 3, 0, 2003, -1}};   // on a waiting seat
    g.members[2004] = {true, {true, 6, 0, 2004, -1}};   // on seat position 6 without panel
    return g;
}

VideoItemView Item(uint8_t kind, uint16_t source, uint16_t canvas, uint32_t uid) {
    // A picture of 4 x 2 at three bytes a pixel needs 24 bytes, so the row with size 23 is exactly
    // one byte short. Only the hasData flag is set; no pixels are needed for a routing decision.
    VideoItemView v;
    v.kind = kind;
    v.source = source;
    v.canvas = canvas;
    v.uid = uid;
    v.width = 4;
    v.height = 2;
    v.size = 24;
    v.hasData = true;
    return v;
}

// A route is either a panel to draw on or a need the caller has to meet first; in these rows a
// need comes with panel -1. For kind 1, source 1 means live and the canvas number is used, so
// canvas 2 is refused. Any other source goes to canvas 1: source 0 with canvas 9 from 2001 finds
// that seat free and asks for BindCanvasSeat.
TEST(StageMediaRules, RouteVideoItems) {
    const struct {
        const char* name;
        VideoItemView item;
        // Null leaves the Routing stage as it is.
        void (*change)(StageGate&);
        // -1 means the frame is not drawn; 0 is the teacher's canvas and 1 the student's.
        int panel;
        VideoNeed need;
    } rows[] = {
        {"teacher's live video to canvas 0", Item(1, 1, 0, 1001), nullptr, 0, VideoNeed::None},
        {"out of class live video is not drawn", Item(1, 1, 0, 1001), [](StageGate& g) { g.inClass = false; }, -1,
         VideoNeed::None},
        {"canvas above 1", Item(1, 1, 2, 1001), nullptr, -1, VideoNeed::None},
        {"not live goes to canvas 1; seat free: bind first", Item(1, 0, 9, 2001), nullptr, -1,
         VideoNeed::BindCanvasSeat},
        {"bound elsewhere: bind first", Item(1, 1, 0, 2001), nullptr, -1, VideoNeed::BindCanvasSeat},
        {"canvas without a seat takes it", Item(1, 1, 1, 2001), [](StageGate& g) { g.canvasSeat[1] = {}; }, 1,
         VideoNeed::None},
        {"unknown member: look-up", Item(1, 1, 0, 4242), nullptr, -1, VideoNeed::LookUp},
        {"not marked yet", Item(1, 1, 1, 2002), nullptr, -1, VideoNeed::MarkPresent},
        {"no data", [] { auto v = Item(1, 1, 0, 1001); v.hasData = false; return v; }(), nullptr, -1,
         VideoNeed::None},
        {"size short of the picture", [] { auto v = Item(1, 1, 0, 1001); v.size = 23; return v; }(), nullptr, -1,
         VideoNeed::None},
        {"zero width", [] { auto v = Item(1, 1, 0, 1001); v.width = 0; return v; }(), nullptr, -1, VideoNeed::None},
        {"unknown kind", Item(9, 1, 0, 1001), nullptr, -1, VideoNeed::None},
        {"kind 3 to the teacher panel", Item(3, 0, 0, 0), nullptr, 0, VideoNeed::None},
        {"kind 3 without the teacher seat", Item(3, 0, 0, 0), [](StageGate& g) { g.canvasSeat[0] = {}; }, -1,
         VideoNeed::None},
        {"kind 4 live canvas 1", Item(4, 1, 1, 0), nullptr, 1, VideoNeed::None},
        {"kind 4 canvas 5 from elsewhere", Item(4, 0, 5, 0), nullptr, 1, VideoNeed::None},
        {"kind 4 canvas byte 6 source 0", Item(4, 0, 6, 0), nullptr, -1, VideoNeed::None},
        {"kind 4 canvas byte 2 source 0", Item(4, 0, 2, 0), nullptr, -1, VideoNeed::None},
        {"kind 4 live canvas 2", Item(4, 1, 2, 0), nullptr, -1, VideoNeed::None},
        {"kind 4 while answering", Item(4, 1, 0, 0), [](StageGate& g) { g.inTeacherAnswer = true; }, -1,
         VideoNeed::None},
        {"kind 2 on a seat: leaves it", Item(2, 0, 0, 2003), nullptr, -1, VideoNeed::LeaveSeat},
        {"kind 2 without a seat: waiting seat", Item(2, 0, 0, 2001), nullptr, -1, VideoNeed::BindWaitSeat},
        {"kind 2 on seat 6 without panel", Item(2, 0, 0, 2004), nullptr, -1, VideoNeed::None},
        {"kind 2 unknown", Item(2, 0, 0, 4242), nullptr, -1, VideoNeed::None},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StageGate g = Routing();
        if (r.change) r.change(g);
        // The zeros are the last refreshed user and the milliseconds since. The kind 4 items carry
        // uid 0 as well and still reach canvas 1, so a 0 here must not hold them back as a
        // refreshed user.
        const VideoRoute route = RouteVideoItem(g, r.item, 0, 0, true);
        EXPECT_EQ(route.panel, r.panel);
        EXPECT_EQ(route.need, r.need);
    }
    // The student canvas drops the last refreshed user's frames for 5 s.
    StageGate g = Routing();
    // Without 2001 on the seat the route would be BindCanvasSeat, also with panel -1, and the
    // check at 4999 ms would pass for the wrong reason.
    g.canvasSeat[1].memberUid = 2001;
    const VideoItemView v = Item(1, 1, 1, 2001);
    // The limit is exclusive: 4999 ms still drops the frame, 5000 ms draws it.
    EXPECT_EQ(RouteVideoItem(g, v, 2001, 4999, true).panel, -1);
    EXPECT_EQ(RouteVideoItem(g, v, 2001, 5000, true).panel, 1);
    // Another user was refreshed, so 10 ms is no obstacle for 2001.
    EXPECT_EQ(RouteVideoItem(g, v, 2002, 10, true).panel, 1);
    // The teacher canvas does not look at the refresh.
    EXPECT_EQ(RouteVideoItem(g, Item(1, 1, 0, 1001), 1001, 10, true).panel, 0);
}

// The wait is the second time minus the base, used only when it lies between 1 and 2999 ms;
// anything else gives 0, so a broken clock pair can't stall the display.
TEST(StageMediaRules, DisplayWait) {
    EXPECT_EQ(VideoWaitMs(0, 500), 0u);         // no base
    EXPECT_EQ(VideoWaitMs(1000, 1000), 0u);     // not after it
    EXPECT_EQ(VideoWaitMs(1000, 1001), 1u);
    EXPECT_EQ(VideoWaitMs(1000, 3999), 2999u);
    EXPECT_EQ(VideoWaitMs(1000, 4000), 0u);     // 3000 or more: no wait
    EXPECT_EQ(VideoWaitMs(1000, 900), 0u);      // before the base
    // Unsigned, the difference would be 16 ms and look like a valid wait; the base has to be
    // judged as a signed number first.
    EXPECT_EQ(VideoWaitMs(0x80000000u, 0x80000010u), 0u);  // a negative base is none

    // The stop wakes a long wait at once, and a stopped wait does not wait.
    StageStopWait w;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w.Stop();
    });
    // False means the wait was stopped, true that the time ran out.
    EXPECT_FALSE(w.WaitFor(60000));
    // The thread uses w by reference and must end before w does.
    stopper.join();
    // Half of the 60 s asked for: wide enough for a slow machine, yet a wait that missed the stop
    // would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // The stop stays set until Reset, so a wait that begins after it returns at once too.
    EXPECT_FALSE(w.WaitFor(60000));
    w.Reset();
    EXPECT_TRUE(w.WaitFor(1));
}

// A device shows as on when the seat allows it and the member's own bit is set. A cleared seat
// flag gives the teacher's text, a cleared member bit the member's own. With no member, the seat
// flag alone decides and the text is empty.
TEST(StageMediaRules, SeatButtons) {
    // kind, seat flags, member (AV bits; -1 none), own seat, position class, login type
    const struct {
        // 2 is the camera, 3 the microphone, 5 the raised hand and 7 the fourth button; 4 has no
        // rule and gives the empty answers.
        int kind;
        // 0x10 is video, 0x08 audio, 0x04 belongs to button 7 and 0x01 is the raised hand.
        uint8_t flags;
        int av;
        bool own;
        uint8_t cls;
        uint8_t type;
        bool state;
        const char* text;
        // Separate from the action: the toggle rule names an action even where toggling is
        // refused, as for class 6 on another's seat, so a caller must ask both.
        bool canToggle;
        SeatToggle::Action action;
        // 2 for the camera, 1 for the microphone, 0 where no device is switched.
        int device;
    } rows[] = {
        {2, 0x10, 0x80, false, 9, 1, true, "摄像头打开", true, SeatToggle::SwitchSeat, 2},
        {2, 0x10, 0x00, false, 9, 1, false, "自己关闭摄像头", true, SeatToggle::SwitchSeat, 2},
        {2, 0x00, 0x80, false, 9, 1, false, "老师关闭摄像头", true, SeatToggle::SwitchSeat, 2},
        {2, 0x10, -1, false, 9, 1, true, "", true, SeatToggle::SwitchSeat, 2},
        {2, 0x10, -1, false, 1, 1, true, "", true, SeatToggle::FlipSeatFlag, 2},
        {2, 0x10, -1, false, 6, 2, true, "", false, SeatToggle::FlipSeatFlag, 2},
        {2, 0x10, 0x80, true, 6, 2, true, "摄像头打开", true, SeatToggle::SwitchMember, 2},
        {2, 0x00, 0x80, true, 6, 2, false, "老师关闭摄像头", false, SeatToggle::SwitchMember, 2},
        {2, 0x10, 0x80, false, 6, 2, true, "摄像头打开", false, SeatToggle::SwitchMember, 2},
        {2, 0x10, 0x80, true, 1, 1, true, "摄像头打开", false, SeatToggle::SwitchMember, 2},
        {3, 0x08, 0x40, false, 9, 1, true, "麦克风打开", true, SeatToggle::SwitchSeat, 1},
        {3, 0x08, 0x80, false, 9, 1, false, "自己关闭麦克风", true, SeatToggle::SwitchSeat, 1},
        {3, 0x10, 0x40, false, 9, 1, false, "老师关闭麦克风", true, SeatToggle::SwitchSeat, 1},
        {3, 0x08, 0x40, true, 6, 2, true, "麦克风打开", true, SeatToggle::SwitchMember, 1},
        {5, 0x01, 0xC0, true, 6, 2, true, "举手,单击取消", true, SeatToggle::ClearHand, 0},
        {5, 0x01, 0xC0, false, 6, 2, true, "举手", false, SeatToggle::ClearHand, 0},
        {5, 0x01, 0xC0, false, 9, 1, true, "举手", true, SeatToggle::ClearHand, 0},
        {5, 0x00, 0xC0, false, 9, 1, false, "", true, SeatToggle::ClearHand, 0},
        {7, 0x04, 0xC0, true, 0, 5, true, "", true, SeatToggle::None, 0},
        {7, 0x00, 0xC0, true, 0, 5, false, "", false, SeatToggle::None, 0},
        {7, 0x04, 0xC0, false, 9, 1, true, "", true, SeatToggle::None, 0},
        {4, 0x1F, 0xC0, false, 9, 1, false, "", false, SeatToggle::None, 0},
    };
    for (const auto& r : rows) {
        // The casts print numbers; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << r.kind << " flags " << int(r.flags) << " av " << r.av << " own " << r.own
                                        << " class " << int(r.cls));
        SeatButtonInput in;
        in.hasSeat = true;
        in.seatFlags = r.flags;
        in.hasMember = r.av >= 0;
        in.memberAV = r.av >= 0 ? static_cast<uint8_t>(r.av) : 0;
        in.memberActive = true;
        in.ownSeat = r.own;
        in.posClass = r.cls;
        in.loginType = r.type;
        EXPECT_EQ(SeatButtonStateRule(r.kind, in), r.state);
        EXPECT_EQ(SeatButtonTextRule(r.kind, in), r.text);
        EXPECT_EQ(SeatButtonCanToggleRule(r.kind, in), r.canToggle);
        const SeatToggle t = SeatButtonToggleRule(r.kind, in);
        EXPECT_EQ(t.action, r.action);
        EXPECT_EQ(t.device, r.device);
    }
    // No seat: nothing at all; the fourth button wants an active member.
    SeatButtonInput none;
    // Class 9 may toggle others' seats in the rows above, so the refusals here come from the
    // missing seat alone.
    none.posClass = 9;
    for (int kind : {2, 3, 5, 7}) {
        EXPECT_FALSE(SeatButtonStateRule(kind, none));
        EXPECT_EQ(SeatButtonTextRule(kind, none), "");
        EXPECT_FALSE(SeatButtonCanToggleRule(kind, none));
        EXPECT_EQ(SeatButtonToggleRule(kind, none).action, SeatToggle::None);
    }
    // Equals the class 9 row of kind 7 except that the member is not active.
    SeatButtonInput idle{true, 0x04, true, 0xC0, false, false, 9, 1};
    EXPECT_FALSE(SeatButtonCanToggleRule(7, idle));
    // No member and class 1 lead to FlipSeatFlag; the flag named is the seat's audio bit, 0x08, as
    // the button is the microphone.
    SeatButtonInput flip{true, 0x08, false, 0, false, false, 1, 1};
    EXPECT_EQ(SeatButtonToggleRule(3, flip).flag, 0x08);
}

TEST(StageMediaRules, Levels) {
    const struct {
        int position, speaker;
        double gain;
        int mic;
    } rows[] = {
        {12, 100, 3.0, 100}, {6, 45, 0.9, 45}, {1, 0, 0.0, 0}, {7, 54, 1.16, 54}, {0, 0, 0.0, 0}, {13, 100, 3.0, 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.position);
        EXPECT_EQ(SpeakerLevelOfSlider(r.position), r.speaker);
        // Fed with the table's level, not the slider's result, so an error in one function does
        // not show up as an error in the other.
        EXPECT_NEAR(SpeakerGainOfLevel(r.speaker), r.gain, 1e-9);
        EXPECT_EQ(MicLevelOfSlider(r.position), r.mic);
    }
    // 4095 alone passes unchanged; its neighbour 4094 is cut to 1000 like any other value above
    // the range 0 to 1000.
    EXPECT_EQ(ClampMediaVolume(4095), 4095);
    EXPECT_EQ(ClampMediaVolume(1001), 1000);
    EXPECT_EQ(ClampMediaVolume(4094), 1000);
    EXPECT_EQ(ClampMediaVolume(500), 500);
    EXPECT_EQ(ClampMediaVolume(-3), 0);
}

}  // namespace

namespace {

TEST(StageMediaRules, RoomMediaResume) {
    // Builds the 20-byte record from five 32-bit words in the machine's byte order: sound id,
    // sound start, media id, media owner, media start. The starts are in seconds.
    auto record = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        const uint32_t v[5] = {a, b, c, d, e};
        uint8_t r[20];
        std::memcpy(r, v, sizeof r);
        // A plain array can't be returned by value, a std::array can.
        return std::to_array(r);
    };
    // A fixed clock keeps the results independent of when the test runs.
    const uint32_t now = 1700000000;
    {
        const auto r = record(7, now - 12, 9, 1001, now - 3);
        uint8_t raw[20];
        std::copy(r.begin(), r.end(), raw);
        const RoomMediaResume m = RoomMediaResumeOf(raw, now);
        EXPECT_EQ(m.soundId, 7u);
        // Seconds in the record become milliseconds already played: 12 s back gives 12000.
        EXPECT_EQ(m.soundStartMs, 12000);
        EXPECT_EQ(m.mediaId, 9u);
        EXPECT_EQ(m.mediaOwner, 1001u);
        EXPECT_EQ(m.mediaStartMs, 3000);
    }
    // Nothing playing, a start ahead of the clock, a start a day and more back.
    for (const auto& r : {record(0, now - 1, 0, 0, now - 1), record(7, now + 5, 9, 1, now + 5),
                          record(7, now - 86401, 9, 1, 0)}) {
        uint8_t raw[20];
        std::copy(r.begin(), r.end(), raw);
        const RoomMediaResume m = RoomMediaResumeOf(raw, now);
        // -1 means there is nothing to resume. It must also cover a start 5 s ahead, where an
        // unsigned difference would wrap to a huge age, and one 86401 s back, one second more than
        // a day.
        EXPECT_EQ(m.soundStartMs, -1);
        EXPECT_EQ(m.mediaStartMs, -1);
    }
}

}  // namespace
