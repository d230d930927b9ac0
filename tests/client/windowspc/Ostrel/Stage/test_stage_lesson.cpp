// The lesson's start and end on a stage with recording panels, against the
// fake web service and the fake message server: the teacher's start and end
// in their order (web state, room status, the room's peer message, tools),
// the students' stages following the teacher's messages only, the start
// timer, and the room status synchronised at the log-on.
#include <climits>
#include <ctime>

#include "KRStageFixture.h"
#include "KRTermMsgRecord.h"
#include "KRWndMessages.h"
#include "NoteVideoTape.h"
#include "StageTerm.h"
#include "VideoStatic.h"

namespace {

constexpr uint32_t kRealStart = 1700000100, kRealEnd = 1700003000;

// A peer message as the terminal posts it, stamped with `src`.
void PostCustom(CDialogStageEdu& s, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2) {
    s.WindowProc(IOM_CUSTOM_MESSAGE, 0, reinterpret_cast<LPARAM>(NewCustomMsgRecord(src, type, p1, p2, 0, nullptr)));
}

std::string LessonRec(int state, uint32_t rst, uint32_t ret) {
    return R"({"error":0,"updateRecc":1,"rec":{"state":")" + std::to_string(state) +
           R"(","st":"0","et":"0","minute":"45","rst":")" + std::to_string(rst) + R"(","ret":")" +
           std::to_string(ret) + R"(","now":")" + std::to_string(time(nullptr)) + R"("}})";
}

class StageLessonTest : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
    // Opens a stage as `uid` in lesson state `state` and runs `body` once it has started.
    void RunStage(uint32_t uid, int state, const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid, state);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        // A teacher leaving in class leaves for now, without ending the lesson.
        info->answers.push_back({"您想怎样退出呢", 7});
        RunStarted(body);
    }
    // The next request `cmd` to the server whose parameters match.
    bool WaitPack(int cmd, uint32_t p1, uint32_t p2, StageWire::Peer* out = nullptr) {
        StageWire::Peer p;
        while (wire.NextPack(cmd, 5000, &p))
            if (p.p1 == p1 && p.p2 == p2) {
                if (out) *out = p;
                return true;
            }
        return false;
    }
    // The mask of the tools page's last "initToolsShow" (the device bits
    // 0xFC00 come from the stage's own state).
    uint32_t ToolsMask() const {
        const auto calls = Panel(CDialogStageEdu::kPanelTools)->Of("initToolsShow");
        if (calls.empty()) return 0;
        const std::string& a = calls.back().args.at(0);
        return static_cast<uint32_t>(std::stoul(a.substr(a.find(';') + 1)));
    }
    std::vector<std::string> LessonStateQueries() const {
        std::vector<std::string> out;
        for (const auto& r : web.Requests()) {
            auto a = r.query.find("a");
            if (a == r.query.end() || a->second != "lessonState") continue;
            auto st = r.query.find("state");
            out.push_back(st == r.query.end() ? "" : st->second);
        }
        return out;
    }
};

// A teacher's start and end: the web service's state, the room status and
// the room's message in that order, with the server's times; the tools,
// the board's tape and the seats; the upload question asked once.
TEST_F(StageLessonTest, TeacherStartsAndEndsTheLesson) {
    web.SetAction("lessonState", fakeweb::Reply::Json(LessonRec(2, kRealStart, 0)));
    // The web service holds no video of the ended lesson yet.
    web.SetAction("getLessonEduPath", fakeweb::Reply::Json(R"({"error":0,"state":"3"})"));
    RunStage(kTeacher, 0, [&](CDialogStageEdu& s) {
        // The log-on made the room "not started" on the server.
        EXPECT_TRUE(WaitPack(26, kRoom, 1));
        // Bob sits on the student seat: a fresh start frees it.
        CRoomMember* bob = info->GetMemberInfoByUid(kStudent, false);
        if (!bob) bob = info->AddMember(kStudent, "Bob", 0);
        ASSERT_NE(bob, nullptr);
        ASSERT_TRUE(info->BindSeatMember(s.StudentPanel()->GetSeat(), bob, true));
        ASSERT_EQ(info->GetStudent(), bob);
        // Room media plays: the start leaves recorded-lesson mode.
        StageTermSetPlayVCR(1);
        ASSERT_EQ(StageTermPlayVCR(), 1);
        s.WindowProc(WM_START_LESSON, 1, 0);
        EXPECT_EQ(StageTermPlayVCR(), 0);
        EXPECT_EQ(info->GetStudent(), nullptr);
        EXPECT_EQ(LessonStateQueries(), (std::vector<std::string>{"2"}));
        EXPECT_TRUE(WaitPack(26, kRoom, 2)) << "room status 2";
        StageWire::Peer begin;
        ASSERT_TRUE(WaitPack(43, kRealStart, 2, &begin)) << "lesson begun to the room";
        EXPECT_EQ(begin.type, CUSTOM_MSG_LESSON_BEGIN);
        EXPECT_EQ(begin.dst, kRoom);
        // Then the teacher's own video and audio are opened, in that order.
        EXPECT_TRUE(WaitPack(7, 4, kTeacher)) << "open video";
        EXPECT_TRUE(WaitPack(7, 2, kTeacher)) << "open audio";
        EXPECT_EQ(info->GetLessonState(), 2);
        EXPECT_EQ(info->GetRoomStatus(), 2);
        EXPECT_TRUE(info->GetTeacherAllowStart());
        EXPECT_EQ(ToolsMask() & 0xFF00FF, 0x30003u) << "tools of a running lesson";
        EXPECT_TRUE(s.IsTapeRunning());
        ASSERT_NE(s.Tape(), nullptr);
        EXPECT_TRUE(s.Tape()->IsRunning());
        EXPECT_TRUE(s.TeacherPanel()->isVisible());

        // The end: the page answers 6, the server stored its end time.
        web.SetAction("lessonState", fakeweb::Reply::Json(LessonRec(3, kRealStart, kRealEnd)));
        s.EndLessonPage() = [] { return 6; };
        info->answers.push_back({"是否自动上传录像文件？", 7});
        StageTermSetPlayVCR(1);
        s.WindowProc(WM_END_LESSON, 0, 0);
        EXPECT_EQ(StageTermPlayVCR(), 0);
        EXPECT_EQ(LessonStateQueries(), (std::vector<std::string>{"2", "3"}));
        EXPECT_TRUE(WaitPack(26, kRoom, 5)) << "room status 5";
        StageWire::Peer end;
        ASSERT_TRUE(WaitPack(43, kRealEnd, 3, &end)) << "lesson ended with the stored end time";
        EXPECT_EQ(end.type, CUSTOM_MSG_LESSON_END);
        EXPECT_EQ(ToolsMask() & 0xFF00FF, 0x30030u);
        EXPECT_TRUE(s.IsAutoUploadDeclined());
        const auto asked = [&] {
            int n = 0;
            for (const auto& b : info->boxes) n += b.text == "是否自动上传录像文件？";
            return n;
        };
        EXPECT_EQ(asked(), 1);
        // A second end does not ask again after No.
        s.EndGame();
        EXPECT_EQ(asked(), 1);
    });
}

// The member list's begin button by the room's status: an ended lesson
// restarts only after its question, a running one goes to the end page.
TEST_F(StageLessonTest, TheBeginButtonStartsEndsOrRestarts) {
    web.SetAction("lessonState", fakeweb::Reply::Json(LessonRec(2, kRealStart, 0)));
    RunStage(kTeacher, 0, [&](CDialogStageEdu& s) {
        int endPages = 0;
        s.EndLessonPage() = [&] {
            ++endPages;
            return 7;
        };
        std::string r;
        const auto restartAsked = [&] {
            int n = 0;
            for (const auto& b : info->boxes) n += b.text == "确定要让已结束了的课程重新开始吗？";
            return n;
        };
        info->SetRoomStatus(5);
        info->answers.insert(info->answers.begin(), {"重新开始吗", 7});
        s.OnJsCallTc({"beginBtn"}, r);
        krtest::ProcessQueued();
        EXPECT_EQ(restartAsked(), 1);
        EXPECT_TRUE(LessonStateQueries().empty()) << "No keeps it ended";
        info->SetLessonState(LESSON_STATE_IN_CLASS);
        info->SetRoomStatus(3);
        s.OnJsCallTc({"beginBtn"}, r);
        EXPECT_TRUE(krtest::WaitFor([&] { return endPages == 1; })) << "in class: the end page";
        EXPECT_TRUE(LessonStateQueries().empty());
        info->SetLessonState(LESSON_STATE_ENDED);
        info->SetRoomStatus(5);
        info->answers.front().second = 6;
        s.OnJsCallTc({"beginBtn"}, r);
        EXPECT_TRUE(krtest::WaitFor([&] { return LessonStateQueries() == std::vector<std::string>{"2"}; }));
        EXPECT_EQ(restartAsked(), 2);
        EXPECT_EQ(endPages, 1);
    });
}

// An end the page does not confirm changes nothing; an end whose state the
// web service did not take sends the local clock and room status 1.
TEST_F(StageLessonTest, EndWithoutTheServersEnd) {
    web.SetAction("lessonState", fakeweb::Reply::Json(LessonRec(2, kRealStart, 0)));
    RunStage(kTeacher, 2, [&](CDialogStageEdu& s) {
        s.EndLessonPage() = [] { return 7; };
        s.WindowProc(WM_END_LESSON, 0, 0);
        EXPECT_TRUE(LessonStateQueries().empty());
        // The web service keeps the lesson running.
        s.EndLessonPage() = [] { return 6; };
        const uint32_t before = static_cast<uint32_t>(time(nullptr));
        s.WindowProc(WM_END_LESSON, 0, 0);
        const uint32_t after = static_cast<uint32_t>(time(nullptr));
        EXPECT_EQ(LessonStateQueries(), (std::vector<std::string>{"3"}));
        EXPECT_TRUE(WaitPack(26, kRoom, 1)) << "room status 1";
        StageWire::Peer end;
        bool found = false;
        while (!found && wire.NextPack(43, 5000, &end)) found = end.type == CUSTOM_MSG_LESSON_END;
        ASSERT_TRUE(found);
        EXPECT_GE(end.p1, before);
        EXPECT_LE(end.p1, after);
        EXPECT_EQ(end.p2, 2u);
    });
}

// A student's stage follows the teacher's two messages and no one else's.
TEST_F(StageLessonTest, StudentFollowsOnlyTheTeacher) {
    RunStage(kStudent, 0, [&](CDialogStageEdu& s) {
        info->AddMember(2003, "Carol", 0);
        const std::string caption = s.CaptionText();
        PostCustom(s, 2003, CUSTOM_MSG_LESSON_BEGIN, kRealStart, 2);
        PostCustom(s, 9999, CUSTOM_MSG_LESSON_END, kRealEnd, 3);
        EXPECT_EQ(info->GetLessonState(), 0);
        EXPECT_EQ(info->GetRealStartTime(), 0u);
        EXPECT_FALSE(info->GetTeacherAllowStart());
        EXPECT_EQ(s.CaptionText(), caption);

        PostCustom(s, kTeacher, CUSTOM_MSG_LESSON_BEGIN, kRealStart, 2);
        EXPECT_EQ(info->GetLessonState(), 2);
        EXPECT_EQ(info->GetRealStartTime(), kRealStart);
        EXPECT_TRUE(info->GetTeacherAllowStart());
        EXPECT_NE(s.CaptionText(), caption) << "the caption tells the running lesson";

        PostCustom(s, kTeacher, CUSTOM_MSG_LESSON_END, kRealEnd, 3);
        EXPECT_EQ(info->GetLessonState(), 3);
        EXPECT_EQ(info->GetRealEndTime(), kRealEnd);
        EXPECT_FALSE(info->GetTeacherAllowStart());
        // An end back to "not started" lets the students' media start again.
        PostCustom(s, kTeacher, CUSTOM_MSG_LESSON_END, kRealEnd, 0);
        EXPECT_TRUE(info->GetTeacherAllowStart());
    });
}

// The start timer: the seconds to the planned start, capped at the longest
// period and armed again at its tick; the lesson starts itself when the
// tick finds the start reached.
TEST_F(StageLessonTest, StartTimerArmsUntilThePlannedStart) {
    web.SetAction("lessonState", fakeweb::Reply::Json(LessonRec(2, kRealStart, 0)));
    RunStage(kTeacher, 0, [&](CDialogStageEdu& s) {
        info->SetServerTimeOffset(0);
        const auto startIn = [&](int64_t seconds) {
            info->SetStartTime(static_cast<uint32_t>(time(nullptr) + seconds));
            s.ArmLessonStartTimer(true);
            return s.TimerPeriod(ID_TIMER_LESSON_START);
        };
        const int ninety = startIn(90);
        EXPECT_GE(ninety, 89000);
        EXPECT_LE(ninety, 90000);
        EXPECT_EQ(startIn(40LL * 86400), INT_MAX);
        s.OnTimer(ID_TIMER_LESSON_START);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_LESSON_START), INT_MAX) << "armed again at the cap's tick";
        EXPECT_TRUE(LessonStateQueries().empty());
        EXPECT_EQ(startIn(0), 0);
        s.ArmLessonStartTimer(false);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_LESSON_START), 0);

        // The start arrives.
        info->SetStartTime(static_cast<uint32_t>(time(nullptr) - 1));
        s.OnTimer(ID_TIMER_LESSON_START);
        ASSERT_FALSE(info->boxes.empty());
        EXPECT_EQ(info->boxes.back().text, "上课时间到了！马上开始上课。");
        EXPECT_EQ(info->boxes.back().caption, "开始上课");
        EXPECT_EQ(LessonStateQueries(), (std::vector<std::string>{"2"}));
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_LESSON_START), 0) << "a running lesson arms nothing";
    });
}

// A teacher who enters a room in class: the log-on's synchronisation puts
// the room in class on the server and continues the lesson without a fresh
// start; a reconnection keeps it and starts no second lesson.
TEST_F(StageLessonTest, TeacherEnteringInClassContinuesTheLesson) {
    RunStage(kTeacher, 2, [&](CDialogStageEdu& s) {
        EXPECT_TRUE(WaitPack(26, kRoom, 2));
        EXPECT_TRUE(krtest::WaitFor([&] { return Saw("start-game"); }));
        EXPECT_TRUE(s.IsTapeRunning());
        EXPECT_TRUE(LessonStateQueries().empty()) << "the web service has the state already";
        const int starts = static_cast<int>(std::count(events.begin(), events.end(), "start-game"));
        EXPECT_EQ(s.SyncRoomStatus(true), 2);
        krtest::ProcessQueued();
        EXPECT_EQ(std::count(events.begin(), events.end(), "start-game"), starts);
        EXPECT_TRUE(s.IsTapeRunning());
    });
}

// The room status read from the server: an unknown answer (255) is asked
// again, up to five requests; a teacher out of class stops the board's tape.
TEST_F(StageLessonTest, TeacherReadsAndSynchronisesTheRoomStatus) {
    RunStage(kTeacher, 0, [&](CDialogStageEdu& s) {
        const auto requests = [&] {
            int n = 0;
            StageWire::Peer p;
            while (wire.NextPack(78, 500, &p)) ++n;
            return n;
        };
        requests();  // the log-on's
        const struct {
            int unknown;
            int status;
            int requests;
        } cases[] = {{0, 1, 1}, {4, 1, 5}, {5, 255, 5}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.unknown);
            ASSERT_TRUE(wire.Control("room-status-unknown " + std::to_string(c.unknown)));
            EXPECT_EQ(s.GetServerRoomStatus(), c.status);
            EXPECT_EQ(requests(), c.requests);
        }

        s.StartTeachVideoTape();
        ASSERT_TRUE(s.IsTapeRunning());
        EXPECT_EQ(s.SyncRoomStatus(true), 1);
        EXPECT_FALSE(s.IsTapeRunning());
        EXPECT_FALSE(s.Tape()->IsRunning());
        EXPECT_FALSE(Saw("start-game"));
    });
}

// A student's stage takes the server's room status: in class the teacher
// allows the media and local playback is off; out of class the reverse.
TEST_F(StageLessonTest, StudentTakesTheServersRoomStatus) {
    RunStage(kStudent, 0, [&](CDialogStageEdu& s) {
        const struct {
            int server;
            bool allow;
            const char* play;
        } cases[] = {{2, true, "disable"}, {4, true, "disable"}, {5, false, "normal"}, {1, false, "normal"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.server);
            ASSERT_TRUE(wire.Control("answer 78 0 0 " + std::to_string(c.server) + " -"));
            EXPECT_EQ(s.SyncRoomStatus(false), c.server);
            EXPECT_EQ(info->GetRoomStatus(), c.server);
            EXPECT_EQ(info->GetTeacherAllowStart(), c.allow);
            const auto calls = Panel(CDialogStageEdu::kPanelTools)->Of("doCall");
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().args, (std::vector<std::string>{"local_file_play", c.play}));
        }
        // Out of class, a student who is being answered leaves his seat;
        // in class he keeps it.
        CRoomMember* self = info->GetMemberInfoByUid(kStudent, false);
        if (!self) self = info->AddMember(kStudent, "Bob", 0);
        ASSERT_NE(self, nullptr);
        info->SetStudentUidInAsking(kStudent);
        for (const int server : {2, 5}) {
            SCOPED_TRACE(server);
            if (info->GetStudent() != self) {
                ASSERT_TRUE(info->BindSeatMember(s.StudentPanel()->GetSeat(), self, true));
            }
            ASSERT_EQ(info->GetStudent(), self);
            ASSERT_TRUE(wire.Control("answer 78 0 0 " + std::to_string(server) + " -"));
            s.SyncRoomStatus(false);
            EXPECT_EQ(info->GetStudent(), server == 2 ? self : nullptr);
        }
        wire.Control("silent 0");
    });
}

}  // namespace
