// The stage's timers on a stage with recording panels, against the fake web
// service and the fake message server: the lesson status box and the lesson
// start it arms, a student's running quiz, the time reminders, a trial ended
// at the planned start, the guest's time limit, the switch to TCP media and
// its flip at the close, the advertisement's end, the camera sent as board
// video, the screen cut and a desktop show that is no longer running.
#include <cstdlib>
#include <ctime>

#include "AppConfig.h"
#include "KRSocket.h"
#include "KRStageFixture.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "NoteScreenShot.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

// The guest's notice is a web page.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

class StageTimers : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("TAVREN_INI", (dir + "/prog.ini").c_str(), 1);
    }
    void TearDown() override {
        StageTest::TearDown();
        unsetenv("TAVREN_INI");
    }
    bool Started() const { return stage && stage->StartupDone(); }
    // Opens a stage as `uid` in lesson state `state`, lets `prepare` set the
    // lesson up, and runs `body` once the stage has started.
    void RunStage(uint32_t uid, int state, const std::function<void()>& prepare,
                  const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid, state);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        info->answers.push_back({"您想怎样退出呢", 7});
        if (prepare) prepare();
        RunStarted(body);
    }
    std::vector<ShownBox> BoxesTitled(const std::string& caption) const {
        std::vector<ShownBox> out;
        for (const auto& b : info->boxes)
            if (b.caption == caption) out.push_back(b);
        return out;
    }
    uint32_t Now() const { return static_cast<uint32_t>(time(nullptr)); }
};

// The teacher's status box before the planned start arms the lesson start;
// past it, the teacher is told to start, and nothing is armed.
TEST_F(StageTimers, LessonStatusBoxAndTheLessonStart) {
    const struct {
        int64_t toStart;
        const char* text;
        bool armed;
    } cases[] = {
        {3600, "\n\n在预定开始时间之前，您可以点【开始】按钮进行试讲。", true},
        {-60, "\n\n上课时间过了！请点【开始】按钮立即开始上课。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toStart);
        info->boxes.clear();
        RunStage(kTeacher, 0, [&] { info->SetStartTime(static_cast<uint32_t>(Now() + c.toStart)); },
                 [&](CDialogStageEdu& s) {
                     s.OnTimer(ID_TIMER_LESSON_BANNER);
                     const int period = s.TimerPeriod(ID_TIMER_LESSON_START);
                     if (c.armed) {
                         EXPECT_GT(period, 3590000);
                         EXPECT_LE(period, 3600000);
                     } else {
                         EXPECT_EQ(period, 0);
                     }
                 });
        const auto boxes = BoxesTitled("课时状态@20");
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().text.rfind("【一次函数】还没有开始。\n预定开始时间：", 0), 0u) << boxes.back().text;
        EXPECT_NE(boxes.back().text.find(c.text), std::string::npos) << boxes.back().text;
        stage.reset();
    }
}

// The status box's time coming while the exit questions are open shows
// nothing over them (under load the box's timer fired inside them and the
// box was left open on the way out); it comes once the stage stays open.
TEST_F(StageTimers, LessonStatusBoxWaitsForTheExitQuestions) {
    RunStage(kTeacher, 0,
             [&] {
                 info->SetStartTime(Now() + 3600);
                 info->answers.insert(info->answers.begin(), {"确定要离开本课时", 7});
             },
             [&](CDialogStageEdu& s) {
                 s.KillTimer(ID_TIMER_LESSON_BANNER);
                 info->boxes.clear();
                 bool fired = false;
                 info->onBox = [&](const std::string& text) {
                     if (fired || text.find("确定要离开本课时") == std::string::npos) return;
                     fired = true;
                     s.OnTimer(ID_TIMER_LESSON_BANNER);
                 };
                 s.OnClose();  // answered No: the stage stays
                 info->onBox = nullptr;
                 ASSERT_TRUE(fired);
                 EXPECT_TRUE(BoxesTitled("课时状态@20").empty());
                 EXPECT_GT(s.TimerPeriod(ID_TIMER_LESSON_BANNER), 0);
                 s.OnTimer(ID_TIMER_LESSON_BANNER);
                 EXPECT_EQ(BoxesTitled("课时状态@20").size(), 1u);
                 info->answers.erase(info->answers.begin());
             });
}

// A student joining a running quiz: the exam is read, and the main panel
// is sent to the quiz page when it has none yet, else the quiz is shown at once.
TEST_F(StageTimers, StudentInClassSeesTheRunningQuiz) {
    for (const bool mainLoaded : {false, true}) {
        SCOPED_TRACE(mainLoaded);
        web.SetAction("getCurrentExam",
                      fakeweb::Reply::Json(R"({"error":0,"cid":"12","status":"1","jsonQ":"[{\"q\":1}]",)"
                                           R"("startTime":"100","currentTime":"130"})"));
        RunStage(kStudent, 2, [&] { info->AddResourcePage(1000, "quiz/exam.html"); },
                 [&](CDialogStageEdu& s) {
                     krtest::RecordingPanel* main = Panel(CDialogStageEdu::kPanelMain);
                     ASSERT_NE(main, nullptr);
                     main->navigations.clear();
                     main->loaded = mainLoaded;
                     s.OnTimer(ID_TIMER_LESSON_BANNER);
                     EXPECT_TRUE(Saw("exam-read"));
                     if (mainLoaded) {
                         EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_LOCAL_FILE_PLAY), 10);
                         EXPECT_TRUE(main->navigations.empty());
                     } else {
                         ASSERT_EQ(main->navigations.size(), 1u);
                         EXPECT_NE(main->navigations[0].find("quiz/exam.html"), std::string::npos);
                     }
                 });
        stage.reset();
        events.clear();
    }
    // No exam: nothing read into the panel.
    web.SetAction("getCurrentExam", fakeweb::Reply::Json(R"({"error":0,"cid":"12","status":"0"})"));
    RunStage(kStudent, 2, [&] { info->AddResourcePage(1000, "quiz/exam.html"); }, [&](CDialogStageEdu& s) {
        Panel(CDialogStageEdu::kPanelMain)->navigations.clear();
        s.OnTimer(ID_TIMER_LESSON_BANNER);
        EXPECT_FALSE(Saw("exam-read"));
        EXPECT_TRUE(Panel(CDialogStageEdu::kPanelMain)->navigations.empty());
    });
}

// The remaining-time check arms the reminder with the seconds left; the
// reminder writes its line and comes again every ten minutes in class only.
TEST_F(StageTimers, TimeRemindersInClass) {
    RunStage(kTeacher, 2, [&] { info->SetEndTime(Now() + 30); }, [&](CDialogStageEdu& s) {
        s.OnTimer(ID_TIMER_CHECK_REMAIN_TIME);
        const int period = s.TimerPeriod(ID_TIMER_TIME_REMINDER);
        EXPECT_GE(period, 28000);
        EXPECT_LE(period, 30000);
        s.KillTimer(ID_TIMER_TIME_REMINDER);
        // Outside the last minute nothing is armed.
        info->SetEndTime(Now() + 300);
        s.OnTimer(ID_TIMER_CHECK_REMAIN_TIME);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_TIME_REMINDER), 0);

        s.OnTimer(ID_TIMER_TIME_REMINDER);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_TIME_REMINDER), 600000);
        s.KillTimer(ID_TIMER_TIME_REMINDER);
        info->SetLessonState(3);
        s.OnTimer(ID_TIMER_TIME_REMINDER);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_TIME_REMINDER), 0);
        info->SetLessonState(2);
        s.FlushChat();
    });
    bool line = false;
    for (const auto& c : Chat()->Of("dispMsgVBArray"))
        line |= c.args[0].find("，请注意把握授课时间。") != std::string::npos;
    EXPECT_TRUE(line);
}

// A trial lecture still running when the planned start comes is ended
// before the lesson starts.
TEST_F(StageTimers, PlannedStartEndsTheTrialFirst) {
    info->answers.push_back({"是否自动上传录像文件", 7});
    // The web service keeps the trial: the stage leaves it at the close.
    info->answers.push_back({"当前正在试讲", 6});
    RunStage(kTeacher, 1, [&] { info->SetStartTime(Now() - 5); }, [&](CDialogStageEdu& s) {
        events.clear();
        s.OnTimer(ID_TIMER_LESSON_START);
    });
    const int ended = IndexOf("trial-ended"), end = IndexOf("end-game"), start = IndexOf("start-game");
    ASSERT_GE(ended, 0);
    EXPECT_LT(ended, end);
    EXPECT_LT(end, start);
    EXPECT_EQ(BoxesTitled("开始上课").size(), 1u);
}

// The guest's time is up: once the notice's page reports "closeMainWin" the
// stage closes and the program ends instead of going back to the room choice.
TEST_F(StageTimers, GuestTimeLimitEndsTheProgram) {
    OpenAs(kStudent, 2);
    info->answers.push_back({"确定要离开本课时", 1});
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return Started(); }, [&] {
                               // Another page's "closeMainWin" only hides the stage.
                               s.WindowProc(WM_HTML_MSG, 13, reinterpret_cast<LPARAM>(krgui::NewHeapText("closeMainWin")));
                               EXPECT_EQ(g_bReturnToRoomChoice, 1);
                               s.OnTimer(ID_TIMER_CLOSE_MAIN_WIN);
                               s.WindowProc(WM_HTML_MSG, 13, reinterpret_cast<LPARAM>(krgui::NewHeapText("closeMainWin")));
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Saw("guest-closed"));
    EXPECT_EQ(g_bReturnToRoomChoice, 0);
}

// In class without media feedback (no relay in reach): after the third unreachable reading
// TCP media is asked for once (request 95), the user is told, and the close
// flips the configured download mode.
TEST_F(StageTimers, BlockedMediaPortSwitchesToTcpMedia) {
    const bool before = GetAvTcpDownMode();
    RunStage(kTeacher, 2, nullptr, [&](CDialogStageEdu& s) {
        s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
        s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
        EXPECT_FALSE(s.TcpMediaAsked());
        s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
        EXPECT_TRUE(s.TcpMediaAsked());
        EXPECT_TRUE(wire.NextRequest(95, 5000));
        for (int i = 0; i < 3; ++i) s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
        EXPECT_FALSE(wire.NextRequest(95, 300));
        // The level went to the tools page once: it never changed.
        EXPECT_EQ(Panel(CDialogStageEdu::kPanelTools)->Of("doSignalStrength").size(), 1u);
    });
    EXPECT_EQ(BoxesTitled("线路异常@15").size(), 1u);
    EXPECT_EQ(GetAvTcpDownMode(), !before);
}

// The same check against the media relay, with the terminal's real media
// client. It sends no sound here (no microphone), yet both of its ports hear
// the relay, which answers whatever reaches it: the check ends and nothing
// changes. With the relay withholding its answers the third reading asks for
// TCP media once.
class StageTimersRelay : public StageTimers {
protected:
    void SetUp() override {
        relay = true;
        StageTimers::SetUp();
    }
    void RunPortCheck(bool feedback) {
        const bool before = GetAvTcpDownMode();
        const auto prepare = [&] {
            if (!feedback) {
                ASSERT_TRUE(wire.RelayControl("nofb 1"));
            }
        };
        RunStage(kTeacher, 2, prepare, [&](CDialogStageEdu& s) {
            // The readings are the test's.
            s.KillTimer(ID_TIMER_SIGNAL_STRENGTH);
            // The relay has heard from both ports of the teacher's media client.
            std::string line;
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(wire.RelayWaitLine("CLIENT " + wire.MediaIp(11), 15000, &line));
            if (feedback) {
                ASSERT_TRUE(krtest::WaitFor([] { return StageTermAVPortReachable(); }, std::chrono::seconds(10)));
            }
            s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
            s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
            EXPECT_FALSE(s.TcpMediaAsked());
            s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
            EXPECT_EQ(s.TcpMediaAsked(), !feedback);
            EXPECT_EQ(wire.NextRequest(95, feedback ? 300 : 5000), !feedback);
            for (int i = 0; i < 3; ++i) s.OnTimer(ID_TIMER_SIGNAL_STRENGTH);
            EXPECT_FALSE(wire.NextRequest(95, 300));
        });
        EXPECT_EQ(BoxesTitled("线路异常@15").size(), feedback ? 0u : 1u);
        EXPECT_EQ(GetAvTcpDownMode(), feedback ? before : !before);
    }
};

TEST_F(StageTimersRelay, MediaPortAnsweredByTheRelayKeepsUdp) { RunPortCheck(true); }
TEST_F(StageTimersRelay, MediaPortWithoutTheRelaysAnswerSwitchesToTcp) { RunPortCheck(false); }

// The send mode's camera frames as another member sees them: a student in a
// process of its own, on the same servers and relay, decodes the board video
// (stream 7) with the camera's picture centred in it. The frames go at the
// send mode's own period; none go once the mode ends.
TEST_F(StageTimersRelay, CameraAsBoardVideoReachesTheStudent) {
    constexpr uint32_t kW = 320, kH = 240;
    // Top half one colour, bottom half another, in the frame's byte order.
    std::vector<uint8_t> frame(kW * kH * 3);
    for (uint32_t i = 0; i < kW * kH; ++i) {
        const bool top = i < kW * kH / 2;
        frame[3 * i] = top ? 0xE0 : 0x30;
        frame[3 * i + 1] = 0x30;
        frame[3 * i + 2] = top ? 0x30 : 0xE0;
    }
    OpenAs(kTeacher, 2);
    info->answers.push_back({"确定要离开本课时", 6});
    info->answers.push_back({"您想怎样退出呢", 7});
    // The 960 × 600 picture holds the frame at (320, 180).
    ASSERT_TRUE(wire.StartStudent(kDomain, kStudent, kRoom, {"--vice-points", "480,240;480,360;100,100"}))
        << wire.StudentOutput();
    CDialogStageEdu& s = NewStage();
    std::string line;
    size_t sentAtEnd = 0;
    const auto near = [](const std::string& l, const std::string& point, uint32_t rgb) {
        const size_t at = l.find(" " + point + "=");
        if (at == std::string::npos) return false;
        const uint32_t v = static_cast<uint32_t>(std::stoul(l.substr(at + point.size() + 2, 6), nullptr, 16));
        for (int shift : {0, 8, 16})
            if (std::abs(static_cast<int>((v >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) > 0x30)
                return false;
        return true;
    };
    auto script = Script(
        {{[&] { return s.StartupDone(); },
          [&] {
              s.KeptCameraFrame() = [&](const CDialogStageEdu::FrameUse& use) {
                  use(frame.data(), kW, kH, static_cast<uint32_t>(frame.size()));
              };
              s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
              EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), CDialogStageEdu::BoardCameraPeriodMs());
          }},
         // The room hears of the start, then sees the camera.
         {[&] { return wire.StudentWaitLine("EVENT OnCustomMessage 1001 8219 0 0", 0); }, [] {}},
         {[&] { return wire.StudentWaitLine("EVENT onViceVideoRecive ", 0, &line); },
          [&] {
              EXPECT_EQ(line.find("EVENT onViceVideoRecive 960 600 "), 0u) << line;
              EXPECT_TRUE(near(line, "480,240", 0xE03030)) << line;
              EXPECT_TRUE(near(line, "480,360", 0x3030E0)) << line;
              EXPECT_TRUE(near(line, "100,100", 0x000000)) << line;
              EXPECT_GE(s.BoardCameraFrames(), 1u);
              s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
              EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), 0);
              sentAtEnd = s.BoardCameraFrames();
          }},
         {[&] { return wire.StudentWaitLine("EVENT OnCustomMessage 1001 8219 1 0", 0); },
          [&] {
              s.KeptCameraFrame() = nullptr;
              Close();
          }}});
    s.DoModal();
    EXPECT_FALSE(timedOut) << wire.RelayOutput() << wire.StudentOutput();
    EXPECT_EQ(s.BoardCameraFrames(), sentAtEnd);
}

// The advertisement goes once the teacher's board arrives; a second tick
// finds nothing to remove.
TEST_F(StageTimers, AdvertisementClosedOnce) {
    RunStage(kStudent, 2, nullptr, [&](CDialogStageEdu& s) {
        ASSERT_NE(s.Advertisement(), nullptr);
        s.OnTimer(ID_TIMER_CLOSE_AD);
        EXPECT_EQ(s.Advertisement(), nullptr);
        s.OnTimer(ID_TIMER_CLOSE_AD);
    });
    EXPECT_EQ(std::count(events.begin(), events.end(), "ad-closed"), 1);
}

// The kept camera frame goes out as board video, but not while the stage is
// minimised or while the teacher controls a student's desktop.
TEST_F(StageTimers, CameraAsBoardVideo) {
    RunStage(kTeacher, 2, nullptr, [&](CDialogStageEdu& s) {
        const std::vector<uint8_t> frame(16 * 12 * 3, 0x40);
        s.KeptCameraFrame() = [&](const CDialogStageEdu::FrameUse& use) { use(frame.data(), 16, 12, 16 * 12 * 3); };
        s.OnTimer(ID_TIMER_SEND_WINDOW_VIDEO);
        EXPECT_EQ(s.BoardCameraFrames(), 1u);
        s.showMinimized();
        s.OnTimer(ID_TIMER_SEND_WINDOW_VIDEO);
        EXPECT_EQ(s.BoardCameraFrames(), 1u);
        s.showNormal();
        info->SetRemoteContorlStart();
        s.OnTimer(ID_TIMER_SEND_WINDOW_VIDEO);
        EXPECT_EQ(s.BoardCameraFrames(), 1u);
        info->SetRemoteContorlEnd();
        s.OnTimer(ID_TIMER_SEND_WINDOW_VIDEO);
        EXPECT_EQ(s.BoardCameraFrames(), 2u);
        s.KeptCameraFrame() = nullptr;
    });
    EXPECT_EQ(CDialogStageEdu::BoardCameraPeriodMs(), GetFrameRateForCameraOnVice() > 0
                                                          ? 1000 / GetFrameRateForCameraOnVice()
                                                          : 200);
}

// A cancelled screen cut saves nothing and sends nothing to the chat; the
// dialog is owned by the floating chat window while the chat floats.
TEST_F(StageTimers, ScreenCutCancelledAndItsOwner) {
    RunStage(kTeacher, 0, nullptr, [&](CDialogStageEdu& s) {
        std::vector<QWidget*> owners;
        s.RunScreenShot() = [&](CNoteScreenShot&, QWidget* owner) {
            owners.push_back(owner);
            return false;
        };
        s.OnTimer(ID_TIMER_SCREEN_CUT);
        s.FloatChatWindow();
        s.OnTimer(ID_TIMER_SCREEN_CUT);
        ASSERT_EQ(owners.size(), 2u);
        EXPECT_EQ(owners[0], &s);
        EXPECT_NE(owners[1], &s);
        EXPECT_EQ(owners[1], Chat()->Widget()->window());
        EXPECT_TRUE(Chat()->Of("insertImg").empty());
        s.DockChatWindow(1);
    });
    EXPECT_FALSE(Saw("screen-cut-saved"));
}

// A desktop show that is not running any more is ended on the teacher's
// side: the web service hears the end and the remote view is left.
TEST_F(StageTimers, DesktopShowNotRunningIsEnded) {
    web.SetAction("remoteContorlStatus", fakeweb::Reply::Json("3"));
    RunStage(kTeacher, 0, nullptr, [&](CDialogStageEdu& s) { s.OnTimer(ID_TIMER_STUDENT_DESKTOP_SHOW); });
    EXPECT_TRUE(Saw("desktop-show-ended"));
    int ends = 0;
    for (const auto& r : web.Requests()) ends += r.Param("a") == "remoteContorlStatus" && r.Param("val") == "3";
    EXPECT_GE(ends, 1);
}

// A desktop show still running after the reconnect: the teacher's side
// takes up the remote view and its input again, the controlled student
// minimises to share the desktop; the web service hears "started" again.
TEST_F(StageTimers, RunningDesktopShowIsResumed) {
    const struct {
        uint32_t uid;
        const char* event;
    } cases[] = {{kTeacher, "desktop-show-resumed"}, {kStudent, "desktop-show-shared"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        info->answers.clear();
        web.SetAction("getInAskUid", fakeweb::Reply::Json(R"({"error":0,"id":"5","userId":"2001"})"));
        web.SetAction("remoteContorlStatus", fakeweb::Reply::Json("1"));
        bool minimised = false;
        RunStage(c.uid, 2, nullptr, [&](CDialogStageEdu& s) {
            // Armed by the opening, which found the show running.
            EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_STUDENT_DESKTOP_SHOW), 2000);
            info->SetRemoteContorlStart();
            s.OnTimer(ID_TIMER_STUDENT_DESKTOP_SHOW);
            minimised = s.isMinimized();
            s.showNormal();
        });
        EXPECT_TRUE(Saw(c.event));
        EXPECT_EQ(minimised, c.uid == kStudent);
        EXPECT_FALSE(Saw("desktop-show-ended"));
        stage.reset();
        events.clear();
    }
}

}  // namespace
