// Desktop sharing, the desktop show of a student, the floating toolbar and
// the teacher toolbox: the stage's side. The tape that carries the board's
// video grabs the desktop (or a region of it) instead of the teaching area
// while the teacher shares; the stage then hides and the floating toolbar
// stands in for it.
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "DialogLocalVideo.h"
#include "DialogShareMode.h"
#include "DialogSimplWeb2.h"
#include "DialogStageEdu.h"
#include "FloatShareToolbar.h"
#include "KRLog.h"
#include "KRTermMsgRecord.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "NoteParentStatic.h"
#include "NoteRemoteMessage.h"
#include "NoteScreenShot.h"
#include "NoteVideoTape.h"
#include "OstrelApp.h"
#include "ScreenDrawOverlay.h"
#include "StageShareRules.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

// Set while ToggleDesktopShare starts or ends a share. The mode box and the region picker let
// events run, and a second toggle could arrive then. Each way out after it is set must clear it,
// or every later toggle is turned away.
uint8_t g_bShareBusy = 0;

namespace {

constexpr const char* kMod = "CDialogStageEdu";
constexpr uint8_t kToUser = 1;
// The Windows SC_RESTORE command. Sent with WM_SYSCOMMAND, it brings the stage back through its
// own message handling.
constexpr WPARAM kScRestore = 0xF120;
// Sub-types of the CUSTOM_MSG_SCREEN_CONTORL message to and from the student: one asks for the
// show, the other ends it.
constexpr uint32_t kScreenRequest = 1, kScreenFinish = 4;

// Qt calls its X11 platform "xcb".
bool IsX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Right and bottom lie one past the last pixel, so they are built from the width and height: a
// screen 1920 wide at x 0 gives right 1920, where QRect::right() would say 1919. Without a primary
// screen the rectangle is empty.
RECT WholeScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect g = screen ? screen->geometry() : QRect();
    return RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
}

}  // namespace

// The tape back on the desktop while sharing, else on the teaching area.
void CDialogStageEdu::SetTapeBack() {
    // The flag alone picks the target, so a caller sets m_bDesktopShare, and for a share also
    // m_rcShareRegion, before calling.
    if (m_bDesktopShare) {
        if (!m_pTape) m_pTape = std::make_unique<CNoteVideoTape>();
        m_pTape->StartShare(kTapeDesktopWnd, &m_rcShareRegion);
        return;
    }
    // Tested before a tape is made, so a stage without a teaching area does not end up with an
    // idle one.
    if (!m_pTeachingArea) {
        KRLOG(kMod, 1, "the tape has no teaching area to go back to\n");
        return;
    }
    if (!m_pTape) m_pTape = std::make_unique<CNoteVideoTape>();
    m_pTape->StartShare(m_pTeachingArea->GetSafeHwnd());
}

// Starts or ends the share, depending on m_bDesktopShare. Only a start has to pass
// DesktopShareGate. The call may stay inside nested event loops for the mode box, the pause and
// the picker before it returns.
void CDialogStageEdu::ToggleDesktopShare() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher()) {
        KRLOG(kMod, 1, "ToggleDesktopShare: only the teacher shares the desktop\n");
        return;
    }
    if (g_bShareBusy) {
        KRLOG(kMod, 0, "ToggleDesktopShare: a start or stop runs already\n");
        return;
    }
    // Ending a share is never refused: the teacher must get the stage back.
    if (!m_bDesktopShare) {
        DesktopShareAsk a;
        a.remoteControlStatus = lesson->GetRemoteContorlStatus();
        a.teacherSendMode = lesson->GetTeacherSendMode();
        a.roomMediaPlays = IsMediaPlaying();
        a.roomStatus = lesson->GetRoomStatus();
        a.minimiseConfirming = m_bMinimiseConfirming;
        a.displayMode = lesson->GetDisplayMode();
        std::string text;
        switch (DesktopShareGate(a, &text)) {
            case ShareGate::Refuse:
                m_ask(text, "提示@10", KR_MB_OK);
                return;
            case ShareGate::Ignore:
                KRLOG(kMod, 0, "ToggleDesktopShare: ignored in display mode %d\n", a.displayMode);
                return;
            case ShareGate::Go:
                break;
        }
    }
    // Set only after the gate has let the start through, so the refusals above leave nothing to
    // clear.
    g_bShareBusy = 1;
    lesson->SetMinimizeNeedsConfirm(false);
    const HWND self = GetSafeHwnd();
    if (m_bDesktopShare) {
        krgui::PostMessage(self, WM_ACTIVATE_STAGE, 1, 0);
        krgui::SendMessage(self, WM_SYSCOMMAND, kScRestore, 0);
        krgui::PostMessage(self, WM_TOGGLE_SCREEN_DRAW, 1, 0);
        // Must be cleared before SetTapeBack, which would otherwise put the tape on the desktop
        // again.
        m_bDesktopShare = false;
        SetTapeBack();
        DockChatWindow(1);
        if (m_pDlgFloatTools) m_pDlgFloatTools->ShowBar(0, false);
        if (m_bLocalVideoShown && m_pDlgLocalVideo) m_pDlgLocalVideo->show();
        Event("share:end");
        g_bShareBusy = 0;
        return;
    }
    // Stays 0 where no mode can be chosen, which leads to the last branch below and shares
    // nothing.
    int mode = 0;
    // A handler set here takes the place of the mode box; m_shareRegion does the same for the
    // region picker further down.
    if (m_shareMode) {
        mode = m_shareMode();
    } else if (IsX11()) {
        CDialogShareMode dlg(this);
        dlg.exec();
        mode = dlg.GetShareMode();
    } else {
        KRLOG(kMod, 1, "ToggleDesktopShare: no X11 display, nothing to share\n");
    }
    m_bDesktopShare = true;
    // The whole screen is the region for mode 1; mode 2 replaces it with the picked one.
    m_rcShareRegion = WholeScreen();
    if (mode == 1) {
        hide();
    } else if (mode == 2) {
        hide();
        // The stage must be off the screen before the picker freezes it.
        QEventLoop wait;
        // A nested loop and not a sleep, because Qt has to go on handling events for the hidden
        // window to leave the screen.
        QTimer::singleShot(KRGetTiming().stageShareRegionPauseMs, &wait, &QEventLoop::quit);
        wait.exec();
        RECT picked{0, 0, 0, 0};
        bool ok = false;
        if (m_shareRegion) {
            ok = m_shareRegion(&picked);
        } else {
            CNoteScreenShot shot;
            shot.SetNoticeWndHandle(this, 0);
            shot.SetShotMode(CNoteScreenShot::kRegionMode);
            ok = shot.DoModal();
            if (ok) picked = shot.GetSelectRect();
        }
        // A cancelled pick and one that is too small end alike. Corners 100,100 and 400,300 are
        // tested as 300 by 200.
        if (!ok || !ShareRegionLargeEnough(picked.right - picked.left, picked.bottom - picked.top)) {
            KRLOG(kMod, 0, "ToggleDesktopShare: region %dx%d too small, nothing shared\n", picked.right - picked.left,
                  picked.bottom - picked.top);
            // The stage was hidden for the picker and has to come back, as no share follows.
            krgui::SendMessage(self, WM_SYSCOMMAND, kScRestore, 0);
            m_bDesktopShare = false;
            g_bShareBusy = 0;
            Event("share:none");
            return;
        }
        m_rcShareRegion = picked;
    } else {
        // The stage has not been hidden on this path, so only the flags are put back.
        m_bDesktopShare = false;
        g_bShareBusy = 0;
        Event("share:none");
        return;
    }
    // The share flag and the region are both final here, and SetTapeBack reads them to start the
    // tape on the desktop.
    SetTapeBack();
    // Counts down with each start, so a count of 3 shows the hint for three shares and then no
    // more.
    if (m_nShareHintCount > 0) {
        --m_nShareHintCount;
        ShowTrayBalloon("温馨提示", "您可以点击此处托盘图或使用CTRL+ALT+R快捷键标结束屏幕共享功能！");
    }
    if (m_pDlgLocalVideo) m_pDlgLocalVideo->hide();
    Event("share:start");
    g_bShareBusy = 0;
}

// The student's desktop show ---------------------------------------------------------------------

int CDialogStageEdu::RemoteControlRequest(uint32_t uid, bool request) {
    // Asks a student for his desktop, or ends the show if request is false. Returns 1 when a
    // message went to the student and 0 when the call was turned down. The status goes from ended
    // to requested here, to started in StartRemoteControl, and back to ended when the show or the
    // request is over.
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher() || uid == 0) return 0;
    const std::string room = RemoteControlRoomRefusal(lesson->GetRoomStatus());
    if (!room.empty()) {
        m_ask(room, "提示", KR_MB_OK);
        return 0;
    }
    const int status = lesson->GetRemoteContorlStatus();
    // An open request is neither repeated nor ended from here; the student's answer or the timeout
    // settles it.
    if (status == REMOTE_CONTROL_REQUESTED) {
        KRLOG(kMod, 0, "RemoteContorlStatus Is not Request status\n");
        return 0;
    }
    if (IsMediaPlaying()) {
        m_ask("现在正在播放VCR，无法进行桌面共享操作。", "提示@10", KR_MB_OK);
        return 0;
    }
    const HWND self = GetSafeHwnd();
    if (!request) {
        KRLOG(kMod, 0, "Send Msg:CUSTOM_MSG_SCREEN_CONTORL TYPE_SCREEN_CONTORL_FINISH\n");
        SendCustom(kToUser, uid, CUSTOM_MSG_SCREEN_CONTORL, kScreenFinish, 0, 0, nullptr);
        SetTapeBack();
        krgui::PostMessage(self, WM_REMOTE_CONTROL_VIEW, 0, 0);
        lesson->SetRemoteContorlEnd();
        m_unRemoteControlUid = 0;
        return 1;
    }
    if (status == REMOTE_CONTROL_ENDED) {
        // The tape leaves the board for the time of the show. SetTapeBack starts it again when the
        // show ends or the request fails.
        if (m_pTape) m_pTape->StopVideoTape();
        krgui::PostMessage(self, WM_VIDEO_STATIC_DBCLICK, 0, 1);
        KRLOG(kMod, 0, "Send Msg:CUSTOM_MSG_SCREEN_CONTORL TYPE_CONTORL_STATUS_REQUEST\n");
        SendCustom(kToUser, uid, CUSTOM_MSG_SCREEN_CONTORL, kScreenRequest, 0, 0, nullptr);
        // StartRemoteControl and EndOrTimeOutRemoteControl compare against this uid and drop
        // answers about anybody else.
        m_unRemoteControlUid = uid;
        lesson->ShowWebDialog("桌面展示申请中，等待学员允许");
        lesson->SetRemoteContorlRequest();
        // Limits the wait for an answer; both functions that take one kill this timer.
        StartTimer(ID_TIMER_REMOTE_CONTROL_TIMEOUT, KRGetTiming().stageRemoteControlTimeoutMs);
        Event("remote:request:" + std::to_string(uid));
        return 1;
    }
    m_ask("您已控制或已有申请桌面展示，请先结束后再进行申请。", "提示", KR_MB_OK);
    return 0;
}

// Takes the student's consent. It counts only from the uid that was asked and only while the
// request is open, so a repeated or late one closes the web dialog and starts nothing.
void CDialogStageEdu::StartRemoteControl(uint32_t uid) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    if (uid == 0 || uid != m_unRemoteControlUid) {
        KRLOG(kMod, 1, "StartRemoteControl: an allow from %u, but the request went to %u\n", uid,
              m_unRemoteControlUid);
        return;
    }
    lesson->HideWebDialog();
    if (lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_REQUESTED) {
        KillTimer(ID_TIMER_REMOTE_CONTROL_TIMEOUT);
        krgui::PostMessage(GetSafeHwnd(), WM_REMOTE_CONTROL_VIEW, 1, static_cast<LPARAM>(uid));
        lesson->SetRemoteContorlStart();
        SetRemoteControlStatus();
        Event("remote:start:" + std::to_string(uid));
    }
    KRLOG(kMod, 0, "StartRemoteControl\n");
}

// Handles three outcomes: no answer in time, a refusal, and a show ended by the student. If both
// flags are set, timeout decides the text and the event.
void CDialogStageEdu::EndOrTimeOutRemoteControl(uint32_t uid, bool timeout, bool refused) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    if (uid == 0 || uid != m_unRemoteControlUid) {
        KRLOG(kMod, 1, "EndOrTimeOutRemoteControl: an answer about %u, but the request went to %u\n", uid,
              m_unRemoteControlUid);
        return;
    }
    KillTimer(ID_TIMER_REMOTE_CONTROL_TIMEOUT);
    lesson->HideWebDialog();
    if (!IsTeacher()) {
        KRLOG(kMod, 0, "Request Refuse but is not teacher...\n");
        return;
    }
    const int status = lesson->GetRemoteContorlStatus();
    if (status == REMOTE_CONTROL_ENDED) {
        KRLOG(kMod, 0, "Request refuse but teacher is not in request status..\n");
        return;
    }
    // A running show is ended through RemoteControlRequest, which also sends the student the
    // finish message. For a request that never started, only the tape and the view are put back.
    if (status == REMOTE_CONTROL_STARTED) {
        RemoteControlRequest(uid, false);
    } else {
        SetTapeBack();
        krgui::PostMessage(GetSafeHwnd(), WM_REMOTE_CONTROL_VIEW, 0, 0);
    }
    // Status and uid are reset before the notice opens, so an answer that arrives while it is on
    // the screen matches no request any more.
    lesson->SetRemoteContorlEnd();
    m_unRemoteControlUid = 0;
    m_ask(timeout ? "学员端应答超时." : refused ? "学员拒绝了桌面展示." : "学员端主动断开桌面展示.", "提示@10",
          KR_MB_OK);
    SetRemoteControlStatus();
    Event(std::string("remote:end:") + (timeout ? "timeout" : refused ? "refused" : "ended"));
    KRLOG(kMod, 0, "now Contorl Request Refuse..\n");
}

void CDialogStageEdu::StudentEndDesktopShow() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || lesson->GetRemoteContorlStatus() != REMOTE_CONTROL_STARTED) return;
    // For the teacher this only brings the stage to the front, restoring it if minimised; the show
    // goes on.
    if (IsTeacher()) {
        if (isMinimized() || g_bMinimized) {
            RestoreOrMinimize();
        } else {
            raise();
            activateWindow();
        }
        return;
    }
    if (!lesson->IsLoginUserInAsking() || m_bEndShowAsking) return;
    // Keeps a second question from opening while the first is still waiting for its answer.
    m_bEndShowAsking = true;
    const int answer = m_ask("老师正在展示你的桌面，是否断开？", "提示@10", KR_MB_YESNO);
    m_bEndShowAsking = false;
    // 6 is the yes of a Windows message box; any other answer lets the show run on.
    if (answer != 6) return;
    if (const CRoomMember* t = lesson->GetTeacherMember())
        SendCustom(kToUser, t->unUid, CUSTOM_MSG_SCREEN_CONTORL, kScreenFinish, 0, 0, nullptr);
    // The tape is stopped before it is destroyed, and both happen before the status says the show
    // has ended.
    if (m_pDesktopTape) m_pDesktopTape->StopVideoTape();
    m_pDesktopTape.reset();
    // Ended before the restore: the restore asks again while a show runs.
    lesson->SetRemoteContorlEnd();
    if (m_pRemoteGate) m_pRemoteGate->Revoke();
    krgui::SendMessage(GetSafeHwnd(), WM_SYSCOMMAND, kScRestore, 0);
    Event("remote:student-end");
}

// The floating toolbar ----------------------------------------------------------------------------

void CDialogStageEdu::DisplayFloatTools(bool show, bool atWorkArea) {
    // Hiding docks the chat window even if the toolbar was never made.
    if (!show) {
        if (m_pDlgFloatTools) {
            m_pDlgFloatTools->ShowBar(0, false);
            KRLOG(kMod, 0, "m_pDlgFloatTools is hide\n");
        }
        DockChatWindow(1);
        return;
    }
    if (!m_pDlgFloatTools) m_pDlgFloatTools = std::make_unique<CDialogFloatTools>();
    QRect area = frameGeometry();
    int top = area.top() + 6;
    if (atWorkArea) {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) area = screen->availableGeometry();
        top = area.top() + 2;
    }
    // Placed 400 pixels left of the area's right edge: a work area 1920 wide at 0,0 puts it at x
    // 1520, y 2.
    m_pDlgFloatTools->move(area.left() + area.width() - 400, top);
    m_pDlgFloatTools->ShowBar(5, IsTeacher() && m_bDesktopShare);
    KRLOG(kMod, 0, "m_pDlgFloatTools is show\n");
}

// The teacher toolbox ----------------------------------------------------------------------------

CDialogSimplWeb2* CDialogStageEdu::Toolbox() const { return m_pDlgToolbox.data(); }

// One toolbox at a time: while one is open the call does nothing, not even a change of its tab.
void CDialogStageEdu::ShowTeacherToolbox(int tab, const std::string& extra) {
    if (m_pDlgToolbox) return;
    if (COstrelApp* app = App())
        if (CDialogSimplWeb2* room = app->GetRoomDlg()) CDialogSimplWeb2::PostScriptCall(room, "setCookie", "2880", true);
    std::string url;
    if (!g_pVentrel || !g_pVentrel->GetResourceUrl(1011, &url, nullptr) || url.empty()) {
        KRLOG(kMod, 1, "ShowTeacherToolbox: no toolbox page (resource 1011)\n");
        return;
    }
    auto* dlg = new CDialogSimplWeb2(5, this);
    dlg->SetPage(904, 604, "老师工具箱", url.c_str(), false);
    // The script gets the tab alone or with the extra text after a comma: tab 2 with "abc" becomes
    // "2,abc".
    const std::string arg = extra.empty() ? std::to_string(tab) : std::to_string(tab) + "," + extra;
    dlg->SetLoadScript("setTab", arg.c_str(), false);
    // The pointer and the pause are in place before the window is created; the failure branch
    // below undoes both.
    m_pDlgToolbox = dlg;
    if (m_pTape) m_pTape->SetPauseTape(1);
    // Guarded, because the dialog may still report its end when the stage is already gone.
    QPointer<CDialogStageEdu> self(this);
    QObject::connect(dlg, &QDialog::finished, this, [self, dlg](int) {
        if (!self) return;
        if (self->m_pTape) self->m_pTape->SetPauseTape(0);
        // Cleared only if it still names this dialog, so that a newer toolbox is not forgotten.
        if (self->m_pDlgToolbox == dlg) self->m_pDlgToolbox = nullptr;
        // Not deleted directly, since the dialog is still in the middle of sending this signal.
        dlg->deleteLater();
        self->Event("toolbox:closed");
    });
    // A page callback runs this: the toolbox runs without a loop of its own.
    if (!dlg->Create()) {
        KRLOG(kMod, 1, "ShowTeacherToolbox: the window could not be made\n");
        m_pDlgToolbox = nullptr;
        if (m_pTape) m_pTape->SetPauseTape(0);
        dlg->deleteLater();
        return;
    }
    dlg->show();
    Event("toolbox:" + arg);
}

void CDialogStageEdu::CloseTeacherToolbox() {
    if (!m_pDlgToolbox) return;
    // Its OK: allowed to close, ended with 1.
    m_pDlgToolbox->SetAllowClose(true);
    // done() emits finished, so the handler from ShowTeacherToolbox resumes the tape, clears the
    // pointer and deletes the dialog; nothing of that is repeated here.
    m_pDlgToolbox->done(IDOK);
}

// Without an open toolbox the call is dropped and not kept for the next one.
void CDialogStageEdu::ToolboxAddLesson() {
    if (m_pDlgToolbox) CDialogSimplWeb2::PostScriptCall(m_pDlgToolbox.data(), "addLesson", "1", true);
}
