// Desktop sharing and the desktop show on a stage with recording panels,
// against the fake web service and the fake message server: the refusals,
// the start and end of a share with the dialogs answered by the test, the
// region too small to share, and a student's desktop asked for, allowed,
// refused, timed out and ended, with answers from the wrong student dropped.
#include <QGuiApplication>
#include <QScreen>

#include "FloatShareToolbar.h"
#include "KRStageFixture.h"
#include "ScreenDrawOverlay.h"
#include "KRTermMsgRecord.h"
#include "DialogSimplWeb2.h"
#include "KRTestLogCapture.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "NoteVideoTape.h"
#include "VentrelInfoEducation.h"

static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

constexpr uint32_t kOtherStudent = 2002;

void PostCustom(CDialogStageEdu& s, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2) {
    s.WindowProc(IOM_CUSTOM_MESSAGE, 0, reinterpret_cast<LPARAM>(NewCustomMsgRecord(src, type, p1, p2, 0, nullptr)));
}

class StageShare : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
    void RunTeacher(const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(kTeacher, 2);
        info->answers.push_back({"确定要离开本课时", 6});
        info->answers.push_back({"您想怎样退出呢", 7});
        RunStarted(body);
    }
    size_t Boxes(const std::string& text) const {
        size_t n = 0;
        for (const auto& b : info->boxes) n += b.text == text ? 1 : 0;
        return n;
    }
    bool HasEvent(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    // The stage sent the desktop-show message `sub` to `dst` (earlier ones are passed over).
    bool SentScreenControl(uint32_t dst, uint32_t sub) {
        StageWire::Peer p;
        while (wire.NextPeerMessage(5000, &p))
            if (p.type == CUSTOM_MSG_SCREEN_CONTORL && p.dst == dst && p.p1 == sub) return true;
        return false;
    }
    std::vector<std::string> RemoteStatusWrites() const {
        std::vector<std::string> out;
        for (const auto& r : web.Requests()) {
            auto a = r.query.find("a");
            if (a == r.query.end() || a->second != "remoteContorlStatus") continue;
            auto v = r.query.find("val");
            out.push_back(v == r.query.end() ? "" : v->second);
        }
        return out;
    }
};

// Each refusal shows its text and starts nothing; display mode and a share
// already starting are ignored without a box.
TEST_F(StageShare, RefusalsAndIgnores) {
    RunTeacher([&](CDialogStageEdu& s) {
        int chooserRuns = 0;
        s.ShareModeChooser() = [&] {
            ++chooserRuns;
            return 0;
        };
        const struct {
            const char* text;
            std::function<void()> set, reset;
        } rows[] = {
            {"正在展示学员的桌面，不能进行桌面共享操作。", [&] { info->SetRemoteContorlStart(); },
             [&] { info->SetRemoteContorlEnd(); }},
            {"等待学员应答“桌面展示”，不能行桌面共享，\n请在学员应答操作结束后再试。",
             [&] { info->SetRemoteContorlRequest(); }, [&] { info->SetRemoteContorlEnd(); }},
            {"现在是视频教学模式，无法进行桌面共享操作。", [&] { info->SetTeacherSendMode(2); },
             [&] { info->SetTeacherSendMode(0); }},
            {"现在正在播放VCR，无法进行桌面共享操作。", [&] { s.SetMediaPlaying(true); },
             [&] { s.SetMediaPlaying(false); }},
            {"您还没开始课堂，不能使用屏幕共享功能。", [&] { info->SetRoomStatus(1); }, [&] { info->SetRoomStatus(2); }},
            {"您还没开始课堂，不能使用屏幕共享功能。", [&] { info->SetRoomStatus(7); }, [&] { info->SetRoomStatus(2); }},
            {"课堂已经结束，不能使用屏幕共享功能。", [&] { info->SetRoomStatus(5); }, [&] { info->SetRoomStatus(2); }},
            {"课堂已经结束，不能使用屏幕共享功能。", [&] { info->SetRoomStatus(6); }, [&] { info->SetRoomStatus(2); }},
        };
        for (const auto& r : rows) {
            info->boxes.clear();
            r.set();
            s.ToggleDesktopShare();
            r.reset();
            ASSERT_EQ(info->boxes.size(), 1u) << r.text;
            EXPECT_EQ(info->boxes[0].text, r.text);
            EXPECT_EQ(info->boxes[0].caption, "提示@10");
        }
        EXPECT_EQ(chooserRuns, 0);
        info->boxes.clear();
        info->SetDisplayMode(1);
        s.ToggleDesktopShare();
        info->SetDisplayMode(0);
        EXPECT_TRUE(info->boxes.empty());
        EXPECT_EQ(chooserRuns, 0);
        // A second request while the first one's dialog runs is ignored.
        s.ShareModeChooser() = [&] {
            ++chooserRuns;
            s.ToggleDesktopShare();
            return 0;
        };
        s.ToggleDesktopShare();
        EXPECT_EQ(chooserRuns, 1);
        EXPECT_TRUE(info->boxes.empty());
        EXPECT_FALSE(s.IsDesktopShare());
        // Without X11 the real dialog is not run and nothing is shared.
        s.ShareModeChooser() = nullptr;
        s.ToggleDesktopShare();
        EXPECT_FALSE(s.IsDesktopShare());
        EXPECT_TRUE(s.isVisible());
    });
}

// The whole screen hides the stage and turns the tape to the desktop; the
// end brings the stage back on the teaching area. A region under 150 pixels
// shares nothing; a larger one shares exactly that.
TEST_F(StageShare, StartEndAndRegions) {
    RunTeacher([&](CDialogStageEdu& s) {
        ASSERT_TRUE(s.isVisible());
        s.ShareModeChooser() = [] { return 1; };
        std::string reply;
        s.OnJsCallTc({"shareWin"}, reply);
        EXPECT_TRUE(s.IsDesktopShare());
        EXPECT_FALSE(s.isVisible());
        ASSERT_TRUE(s.Tape());
        EXPECT_TRUE(s.Tape()->IsDesktopShare());
        EXPECT_TRUE(HasEvent("balloon:温馨提示|您可以点击此处托盘图或使用CTRL+ALT+R快捷键标结束屏幕共享功能！"));
        EXPECT_FALSE(info->GetMinimizeNeedsConfirm());

        // The tape's notice shows the toolbar, full, at the top of the work
        // area 400 pixels left of its right edge.
        s.WindowProc(WM_FLOAT_WINDOWS, 0x300, 0);
        CDialogFloatTools* bar = s.FloatToolbar();
        ASSERT_TRUE(bar);
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->pos(), QPoint(work.right() + 1 - 400, work.top() + 2));
        EXPECT_EQ(bar->size(), QSize(228, 20));
        // Chat lines while the chat is hidden are counted on it.
        s.ChatPanel()->Widget()->hide();
        s.AddSystemLine("一");
        s.AddSystemLine("二");
        EXPECT_EQ(bar->UnreadCaption(), QStringLiteral("2"));
        // The drawing button: the overlay over the shared region, then off again.
        s.WindowProc(WM_TOGGLE_SCREEN_DRAW, 2, 0);
        ASSERT_TRUE(s.ScreenDraw());
        EXPECT_EQ(s.ScreenDraw()->Region(), QRect(QPoint(0, 0), QGuiApplication::primaryScreen()->size()));
        EXPECT_FALSE(bar->IsScreenDrawOff());
        s.WindowProc(WM_TOGGLE_SCREEN_DRAW, 2, 0);
        EXPECT_FALSE(s.ScreenDraw()) << "a second press closes it";
        EXPECT_TRUE(bar->IsScreenDrawOff());
        s.WindowProc(WM_TOGGLE_SCREEN_DRAW, 2, 0);
        ASSERT_TRUE(s.ScreenDraw());

        // The toolbar's exit button.
        s.WindowProc(WM_TOGGLE_DESKTOP_SHARE, 0, 0);
        EXPECT_FALSE(bar->isVisible());
        EXPECT_TRUE(krtest::WaitFor([&] { return !s.ScreenDraw(); })) << "the end of the share removes the overlay";
        EXPECT_FALSE(s.IsChatFloating());
        EXPECT_FALSE(s.IsDesktopShare());
        EXPECT_TRUE(krtest::WaitFor([&] { return s.isVisible(); }));
        EXPECT_FALSE(s.Tape()->IsDesktopShare());

        events.clear();
        s.ShareModeChooser() = [] { return 2; };
        s.ShareRegionChooser() = [](RECT* r) {
            *r = RECT{10, 20, 159, 420};
            return true;
        };
        s.ToggleDesktopShare();
        EXPECT_FALSE(s.IsDesktopShare());
        EXPECT_TRUE(HasEvent("share:none"));
        EXPECT_TRUE(krtest::WaitFor([&] { return s.isVisible(); })) << "149 x 400 brings the stage back";
        EXPECT_FALSE(s.Tape()->IsDesktopShare());
        EXPECT_FALSE(HasEvent("balloon:温馨提示|您可以点击此处托盘图或使用CTRL+ALT+R快捷键标结束屏幕共享功能！"))
            << "the hint is shown once";

        s.ShareRegionChooser() = [](RECT* r) {
            *r = RECT{100, 50, 500, 350};
            return true;
        };
        s.ToggleDesktopShare();
        ASSERT_TRUE(s.IsDesktopShare());
        const RECT got = s.Tape()->GetRegion();
        EXPECT_EQ(got.left, 100);
        EXPECT_EQ(got.top, 50);
        EXPECT_EQ(got.right, 500);
        EXPECT_EQ(got.bottom, 350);
        s.ToggleDesktopShare();
        EXPECT_FALSE(s.IsDesktopShare());
    });
}

// The student being answered is asked; an allow from another student is
// dropped; the right one starts the view; asking again then is refused;
// "rmtCtrl" again ends it.
TEST_F(StageShare, DesktopShowAskedAllowedAndEnded) {
    RunTeacher([&](CDialogStageEdu& s) {
        info->SetStudentUidInAsking(kStudent);
        const size_t writesBefore = RemoteStatusWrites().size();
        std::string reply;
        s.OnJsCallTc({"rmtCtrl"}, reply);
        EXPECT_TRUE(SentScreenControl(kStudent, 1));
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_REQUESTED);
        EXPECT_EQ(info->GetWebDialogText(), "桌面展示申请中，等待学员允许");
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_REMOTE_CONTROL_TIMEOUT), KRGetTiming().stageRemoteControlTimeoutMs);
        EXPECT_EQ(s.RemoteControlUid(), kStudent);

        // Pending: a second request only logs.
        EXPECT_EQ(s.RemoteControlRequest(kStudent, true), 0);
        EXPECT_TRUE(info->boxes.empty());

        // Another student, even one being answered now, cannot take the view.
        KRStdoutLogCapture log(0);
        PostCustom(s, kOtherStudent, CUSTOM_MSG_SCREEN_CONTORL, 2, 0);
        info->SetStudentUidInAsking(kOtherStudent);
        PostCustom(s, kOtherStudent, CUSTOM_MSG_SCREEN_CONTORL, 2, 0);
        info->SetStudentUidInAsking(kStudent);
        krtest::ProcessQueued();
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_REQUESTED) << "the wrong student's allow";
        EXPECT_FALSE(HasEvent("view:on"));
        EXPECT_EQ(log.Count("an allow from 2002, but the request went to 2001"), 1);

        PostCustom(s, kStudent, CUSTOM_MSG_SCREEN_CONTORL, 2, 0);
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_STARTED);
        EXPECT_TRUE(krtest::WaitFor([&] { return HasEvent("view:on"); }));
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_REMOTE_CONTROL_TIMEOUT), 0);
        ASSERT_TRUE(s.StudentBoard());
        EXPECT_TRUE(s.StudentBoard()->isVisible());

        EXPECT_EQ(s.RemoteControlRequest(kStudent, true), 0);
        EXPECT_EQ(Boxes("您已控制或已有申请桌面展示，请先结束后再进行申请。"), 1u);
        // A finish from the wrong student changes nothing.
        info->SetStudentUidInAsking(kOtherStudent);
        PostCustom(s, kOtherStudent, CUSTOM_MSG_SCREEN_CONTORL, 4, 0);
        info->SetStudentUidInAsking(kStudent);
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_STARTED);

        s.OnJsCallTc({"rmtCtrl"}, reply);
        EXPECT_TRUE(SentScreenControl(kStudent, 4));
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_ENDED);
        EXPECT_TRUE(krtest::WaitFor([&] { return HasEvent("view:off"); }));
        EXPECT_FALSE(s.StudentBoard()->isVisible());
        EXPECT_TRUE(krtest::WaitFor([&] {
            const auto w = RemoteStatusWrites();
            return w.size() == writesBefore + 3 && w[writesBefore] == "2" && w[writesBefore + 1] == "1" &&
                   w.back() == "3";
        }));
    });
}

// No answer within the (shortened) timer, a refusal, and the student ending
// the show each give their box.
TEST_F(StageShare, DesktopShowTimedOutRefusedAndEndedByStudent) {
    RunTeacher([&](CDialogStageEdu& s) {
        KRTimingProfile t = KRGetTiming();
        t.stageRemoteControlTimeoutMs = 200;
        KRSetTiming(t);
        info->SetStudentUidInAsking(kStudent);
        ASSERT_EQ(s.RemoteControlRequest(kStudent, true), 1);
        EXPECT_TRUE(krtest::WaitFor([&] { return Boxes("学员端应答超时.") == 1; }));
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_ENDED);

        ASSERT_EQ(s.RemoteControlRequest(kStudent, true), 1);
        info->SetStudentUidInAsking(kOtherStudent);
        PostCustom(s, kOtherStudent, CUSTOM_MSG_SCREEN_CONTORL, 3, 0);
        info->SetStudentUidInAsking(kStudent);
        EXPECT_EQ(Boxes("学员拒绝了桌面展示."), 0u) << "the wrong student's refusal";
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_REQUESTED);
        PostCustom(s, kStudent, CUSTOM_MSG_SCREEN_CONTORL, 3, 0);
        EXPECT_EQ(Boxes("学员拒绝了桌面展示."), 1u);
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_ENDED);

        ASSERT_EQ(s.RemoteControlRequest(kStudent, true), 1);
        PostCustom(s, kStudent, CUSTOM_MSG_SCREEN_CONTORL, 2, 0);
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_STARTED);
        PostCustom(s, kStudent, CUSTOM_MSG_SCREEN_CONTORL, 4, 0);
        EXPECT_EQ(Boxes("学员端主动断开桌面展示."), 1u);
        EXPECT_TRUE(SentScreenControl(kStudent, 4)) << "the teacher's side sends its finish too";
        EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_ENDED);
        EXPECT_TRUE(krtest::WaitFor([&] { return HasEvent("view:off"); }));
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_REMOTE_CONTROL_TIMEOUT), 0);
    });
}

// The toolbox opens from a page command without blocking it, on tab 0,
// with the board's video paused while it is open; a second "more" does
// nothing, "closeWin" closes it, upload lines reach its page and
// "addLesson" calls its page 300 ms later. Its page reports each call to
// the fake web service.
TEST_F(StageShare, TeacherToolbox) {
    const std::string report = Url("/toolbox");
    fakeweb::Reply page;
    page.contentType = "text/html; charset=utf-8";
    page.body = "<html><body><script>function r(a,v){new Image().src='" + report +
                "?a='+a+'&v='+encodeURIComponent(v);}function setTab(t){r('tab',t);}"
                "function addLesson(f){r('addLesson',f);}function dispInfo(t){r('info',t);}</script></body></html>";
    web.SetPath("/toolbox.html", page);
    const auto calls = [&](const std::string& action) {
        std::vector<std::string> out;
        for (const auto& q : web.Requests())
            if (q.path == "/toolbox" && q.Param("a") == action) out.push_back(q.Param("v"));
        return out;
    };
    RunTeacher([&](CDialogStageEdu& s) {
        info->AddResourcePage(1011, Url("/toolbox.html"));
        s.ShareModeChooser() = [] { return 0; };
        std::string reply;
        s.OnJsCallTc({"more"}, reply);
        CDialogSimplWeb2* box = s.Toolbox();
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowTitle(), QStringLiteral("老师工具箱"));
        EXPECT_EQ(box->size(), QSize(904, 604));
        EXPECT_TRUE(krtest::WaitFor([&] { return calls("tab") == std::vector<std::string>{"0"}; }, std::chrono::seconds(20)));
        s.OnJsCallTc({"more"}, reply);
        EXPECT_EQ(s.Toolbox(), box) << "a second one while it is open";

        // An upload queued meanwhile is announced on its page.
        auto* item = new FtpItem;
        item->kind = FtpItem::KIND_UPLOAD;
        item->mediaKind = 1;
        item->key = 7;
        item->fileSize = 1234;
        s.OnFtpProgress(FTP_REPORT_QUEUED, reinterpret_cast<LPARAM>(item));
        EXPECT_TRUE(krtest::WaitFor([&] { return calls("info") == std::vector<std::string>{"ftp&&&1||ftpAddIn||7,1234"}; }));

        s.OnJsCallTeacherTools({"addLesson"}, reply);
        EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_ADD_LESSON), KRGetTiming().stageAddLessonMs);
        EXPECT_TRUE(krtest::WaitFor([&] { return calls("addLesson") == std::vector<std::string>{"1"}; }));

        s.OnJsCallTeacherTools({"closeWin"}, reply);
        EXPECT_TRUE(krtest::WaitFor([&] { return s.Toolbox() == nullptr; }));
        EXPECT_TRUE(HasEvent("toolbox:closed"));
        s.ShowTeacherToolbox(1, std::string());
        EXPECT_TRUE(krtest::WaitFor([&] { return calls("tab").size() == 2 && calls("tab")[1] == "1"; },
                                    std::chrono::seconds(20)))
            << "the end-of-lesson upload's tab";
        s.CloseTeacherToolbox();
        EXPECT_TRUE(krtest::WaitFor([&] { return s.Toolbox() == nullptr; }));
    });
}

// The student being answered: the teacher's request is answered Yes, and
// restoring the window asks whether to end the show; Yes tells the teacher.
TEST_F(StageShare, StudentAgreesAndEndsTheShow) {
    OpenAs(kStudent, 2);
    info->answers = {{"老师申请展示并控制您的桌面", 6}, {"老师正在展示你的桌面", 6}, {"确定要离开本课时", 1}};
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return Started(); }, [&] {
                               info->SetStudentUidInAsking(kStudent);
                               PostCustom(s, kTeacher, CUSTOM_MSG_SCREEN_CONTORL, 1, 0);
                               EXPECT_TRUE(SentScreenControl(kTeacher, 2));
                               EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_STARTED);
                               s.WindowProc(WM_SYSCOMMAND, 0xF120, 0);
                               EXPECT_EQ(Boxes("老师正在展示你的桌面，是否断开？"), 1u);
                               EXPECT_TRUE(SentScreenControl(kTeacher, 4));
                               EXPECT_EQ(info->GetRemoteContorlStatus(), REMOTE_CONTROL_ENDED);
                               EXPECT_TRUE(HasEvent("remote:student-end"));
                               // Restored now: no second question.
                               s.WindowProc(WM_SYSCOMMAND, 0xF120, 0);
                               EXPECT_EQ(Boxes("老师正在展示你的桌面，是否断开？"), 1u);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

}  // namespace
