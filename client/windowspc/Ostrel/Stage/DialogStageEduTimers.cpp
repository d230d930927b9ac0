// The stage's reminders, background checks and deferred steps: the lesson
// status box and the time reminders, the guest's time limit, the line
// quality and the switch to TCP media, the shared-file upload, the bulletin
// editor and the screen cut (deferred out of page commands, which may not
// open windows themselves), the teacher's camera sent as board video, the
// advertisement's end and a desktop show resumed after a reconnect. Every
// tick runs on the GUI thread.
#include "DialogStageEdu.h"

#include <QDir>
#include <QImage>
#include <QTimer>
#include <cstdio>
#include <ctime>

#include "AdImageStatic.h"
#include "AppConfig.h"
#include "DialogSimplWeb2.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRSocket.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "NoteBlackBroad.h"
#include "NoteParentStatic.h"
#include "NoteScreenShot.h"
#include "StageTerm.h"
#include "StageTimerRules.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

namespace {

constexpr uint8_t kReminderLineKind = 8;
constexpr int kBulletinEditorPage = 1009;
constexpr int kExamPage = 1000;
constexpr unsigned kScMinimize = 0xF020;

bool InClass(uint8_t roomStatus) { return roomStatus >= 2 && roomStatus <= 4; }

}  // namespace

bool CDialogStageEdu::OnStageTimer(unsigned id) {
    switch (id) {
        case ID_TIMER_CHECK_REMAIN_TIME:
            CheckRemainTime();
            return true;
        case ID_TIMER_LESSON_BANNER:
            ShowLessonBanner();
            return true;
        case ID_TIMER_CLOSE_MAIN_WIN:
            OnGuestTimeUp();
            return true;
        case ID_TIMER_CLOSE_AD:
            CloseAdvertisement();
            return true;
        case ID_TIMER_SIGNAL_STRENGTH:
            TickSignalStrength();
            return true;
        case ID_TIMER_UPLOAD_SHARE:
            UploadShareFiles();
            return true;
        case ID_TIMER_EDIT_BULLETIN:
            EditBulletin();
            return true;
        case ID_TIMER_SEND_WINDOW_VIDEO:
            SendCameraAsBoardVideo();
            return true;
        case ID_TIMER_LESSON_START:
            OnLessonStartTick();
            return true;
        case ID_TIMER_TIME_REMINDER:
            RemindLessonTime();
            return true;
        case ID_TIMER_MODI_STATUS:
            krgui::PostMessage(GetSafeHwnd(), WM_ROOM_STATUS_CHANGED, 1002, 1);
            return true;
        case ID_TIMER_SCREEN_CUT:
            ScreenCutToChat();
            return true;
        case ID_TIMER_STUDENT_DESKTOP_SHOW:
            ResumeDesktopShow();
            return true;
        case kReservedTimer17:
        case kReservedTimer23:
        case kReservedTimer35:
            // Nothing starts them; the dispatch has killed them.
            return true;
        default:
            return false;
    }
}

// Lesson status and reminders ---------------------------------------------------------------

void CDialogStageEdu::ShowLessonBanner() {
    CVentrelInfoEducation* lesson = Lesson();
    // A stage on its way out tells nothing more of the lesson.
    if (!lesson || m_bForcedOffline || m_bClosing) return;
    // Over the exit questions the box would be one more to answer: it waits
    // for their end and is shown only if the stage stays open.
    if (m_bExitChecking) {
        StartTimer(ID_TIMER_LESSON_BANNER, KRGetTiming().stageLessonBannerMs);
        return;
    }
    const bool teacher = IsTeacher();
    if (teacher) {
        const int32_t linked = StageTermAVMemberUid(1);
        if (linked != 0 && linked != -1)
            KRLOG("CDialogStageEdu", 0, "lesson banner: AnswerOrTalk(0, %d) ends the link (quizzes and answers)\n",
                  linked);
    }
    LessonBannerInput in;
    in.teacher = teacher;
    in.lessonState = lesson->GetLessonState();
    in.title = lesson->GetLessonTitle();
    in.plannedStart = static_cast<time_t>(lesson->GetStartTime());
    in.plannedMinutes = static_cast<int>(lesson->GetLessonMinute());
    in.secondsToStart = lesson->GetSecondsToStart();
    const LessonBanner b = LessonBannerFor(in);
    if (b.armStart) ArmLessonStartTimer(true);
    Event("lesson-banner");
    if (!b.text.empty() && m_ask) m_ask(b.text, "课时状态@20", KR_MB_OK);
    if (teacher || lesson->IsOnDemandMode() || (in.lessonState != 1 && in.lessonState != 2) || lesson->GetExamText())
        return;
    std::string q, a;
    int seconds = 0;
    if (lesson->ReadCurrentExamFromWeb(&q, &a, &seconds) <= 0 || q.empty()) return;
    Event("exam-read");
    // The quiz keeps the exam it shows; the main panel's page shows it.
    KRLOG("CDialogStageEdu", 0, "lesson banner: a running quiz (%d s) is held by the quiz window\n", seconds);
    CStagePanel* main = Panel(kPanelMain);
    if (main && main->HasDocument()) {
        StartTimer(ID_TIMER_LOCAL_FILE_PLAY, 10);
    } else if (main) {
        std::string url;
        bool changed = false;
        if (lesson->GetResourceUrl(kExamPage, &url, &changed) && !url.empty()) main->Navigate(url);
    }
}

void CDialogStageEdu::CheckRemainTime() {
    UpdateWindowTitle();
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher() || lesson->GetLessonState() != LESSON_STATE_IN_CLASS) return;
    const int left = lesson->GetSecondsToEnd();
    if (left < 1 || left > 60) return;
    KillTimer(ID_TIMER_TIME_REMINDER);
    StartTimer(ID_TIMER_TIME_REMINDER, left * 1000);
}

void CDialogStageEdu::RemindLessonTime() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher()) return;
    AddChatLine(lesson->GetLessonStatusText() + "，请注意把握授课时间。", 0, nullptr, nullptr, 0, kReminderLineKind);
    if (lesson->GetLessonState() == LESSON_STATE_IN_CLASS)
        StartTimer(ID_TIMER_TIME_REMINDER, KRGetTiming().stageTimeReminderRepeatMs);
}

void CDialogStageEdu::OnLessonStartTick() {
    CVentrelInfoEducation* lesson = Lesson();
    // A trial lecture still running at the planned start ends before the lesson starts.
    if (lesson && lesson->GetSecondsToStart() <= 0 && lesson->GetLessonState() == LESSON_STATE_TRIAL) {
        Event("trial-ended");
        EndGame();
    }
    OnLessonStartTimer();
}

void CDialogStageEdu::OnGuestTimeUp() {
    m_bGuestTimeUp = true;
    Event("guest-time-up");
    ShowGuestNotice("注册学习更多知识", "closeMainWin");
}

void CDialogStageEdu::OnGuestNoticeClosed() {
    if (!m_bGuestTimeUp) return;
    // The program ends instead of going back to the room choice.
    g_bReturnToRoomChoice = 0;
    Event("guest-closed");
    krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0);
}

// The advertisement ---------------------------------------------------------------------------

void CDialogStageEdu::CloseAdvertisement() {
    if (CNoteBlackBroad* board = StudentBoard()) board->SetDisplayStaticShow(1);
    if (!m_pstBlackBroadAd) return;
    m_pstBlackBroadAd->StopAd();
    delete m_pstBlackBroadAd;
    m_pstBlackBroadAd = nullptr;
    m_bAdShown = false;
    Event("ad-closed");
}

// Line quality and the media port ---------------------------------------------------------------

void CDialogStageEdu::TickSignalStrength() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    SignalReading r;
    r.teacherInClass = IsTeacher() && InClass(lesson->GetRoomStatus());
    r.level = r.teacherInClass ? StageTermUpSignalLevel() : StageTermDownSignalLevel();
    r.tcpMedia = m_bTcpMedia || GetAvTcpDownMode();
    // The relay answers media: before class nothing is sent, so no answer
    // is no sign of a blocked port.
    r.mediaExpected = InClass(lesson->GetRoomStatus());
    // Only read while the check waits: the reading asks the media client.
    r.portReachable = m_signal.PortCheckPending() && !r.tcpMedia && r.mediaExpected && StageTermAVPortReachable();
    const SignalActions a = m_signal.Tick(r);
    if (a.showLevel)
        if (CStagePanel* tools = Panel(kPanelTools)) tools->Call("doSignalStrength", {std::to_string(a.level)});
    if (a.lossBox && m_ask) {
        m_signal.SetLossBoxOpen(true);
        Event("loss-box");
        m_ask("系统检测到您的上行线路丢包严重，建议在系统设置中: \n降低清晰度和流畅感 \n(教师端请尽量不要使用WIFI网络)",
              "网络不好@15", KR_MB_OK);
        m_signal.LossBoxClosed();
    }
    if (a.askTcp) {
        KRLOG("AVPORT", 6, "AV Port maybe disable by fireware(route), handle with server failed!\n");
        StageTermAskTcpForAV();
        // The next close switches the configured download mode.
        m_bTcpMedia = true;
        Event("tcp-media-asked");
        if (m_ask) m_ask("提醒：检测到您与服务器之间的线路异常，系统已帮您自动修复", "线路异常@15", KR_MB_OK);
    }
}

// Shared files, the bulletin editor and the screen cut -------------------------------------------

void CDialogStageEdu::UploadShareFiles() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    const std::vector<std::string> chosen = ChooseFilesNow(false, "All Files (*.*)|*.*||", std::string());
    if (chosen.empty()) return;
    uint32_t t = static_cast<uint32_t>(time(nullptr));
    const uint32_t uid = lesson->GetLoginUserUid();
    bool refusalShown = false;
    CStagePanel* bulletin = Panel(kPanelBulletin);
    for (const std::string& path : chosen) {
        if (IsRefusedShareFile(path)) {
            if (!refusalShown && m_ask)
                m_ask("不允许共享上传exe、bat、dll、php等类型的文件.", "共享文件类型限制@15", KR_MB_OK);
            refusalShown = true;
            KRLOG("CDialogStageEdu", 0, "shared file refused by its type: %s\n", path.c_str());
            continue;
        }
        // Keys shared with the chat pictures: a second dialog never reuses one.
        const int32_t key = NextTransferKey();
        const std::string remote = ShareRemotePath(uid, t++, path);
        if (!QueueFtpItem(FTP_SERVER_SHARE, FtpItem::KIND_UPLOAD, key, remote, false, path, 0, false)) {
            KRLOG("CDialogStageEdu", 1, "shared file not queued: %s\n", path.c_str());
            continue;
        }
        if (bulletin) bulletin->Call("addUpload", {std::to_string(key) + ":" + ShareFileName(path)});
        Event("share-upload " + std::to_string(key));
    }
}

void CDialogStageEdu::EditBulletin() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    std::string url;
    bool changed = false;
    if (!lesson->GetResourceUrl(kBulletinEditorPage, &url, &changed) || url.empty()) {
        KRLOG("CDialogStageEdu", 1, "no address for the bulletin editor\n");
        return;
    }
    char param[1024];
    snprintf(param, sizeof param, "http://%s%s;%u;%s", lesson->GetWebServer(), lesson->GetWebApiPath(),
             lesson->GetCourseId(), lesson->GetLoginUserPsw().c_str());
    // An earlier editor goes at once; its close notice, if one is still on
    // its way, then finds nothing.
    m_closeBulletinEditor = nullptr;
    if (CDialogSimplWeb2* old = m_pBulletinEditor.data()) {
        WatchClosingDialog(old->GetSafeHwnd(), nullptr);
        delete old;
    }
    auto* dlg = new CDialogSimplWeb2(5, this);
    dlg->SetPage(610, 425, "公告编辑", url.c_str(), false);
    dlg->SetLoadScript("setParam", param, false);
    dlg->SetAllowClose(false);
    dlg->SetShowAfterLoad(true, nullptr);
    dlg->SetStayHidden(true);
    dlg->SetCloseScript("doClose");
    m_pBulletinEditor = dlg;
    m_bBulletinEditorOpen = true;
    QPointer<CDialogSimplWeb2> guard(dlg);
    // The page has decided ("closeBulletin"): the dialog's own close without
    // asking the page again, then its close notice, on which the stage
    // deletes it.
    m_closeBulletinEditor = [guard] {
        if (!guard) return;
        guard->SetCloseScript(nullptr);
        guard->SetAllowClose(true);
        QTimer::singleShot(0, guard.data(), [guard] {
            if (guard) guard->close();
        });
    };
    connect(dlg, &QDialog::finished, this, [this, guard](int) {
        if (m_pBulletinEditor == guard) m_bBulletinEditorOpen = false;
    });
    dlg->Create();
    ForgetWhenClosed(dlg);
    Event("bulletin-editor");
    KRLOG("CDialogStageEdu", 0, "bulletin editor opened on page %d\n", kBulletinEditorPage);
}

void CDialogStageEdu::ScreenCutToChat() {
    QWidget* owner = m_bChatFloating && m_pChat && m_pChat->Widget() ? m_pChat->Widget()->window() : this;
    auto dlg = std::make_unique<CNoteScreenShot>(nullptr);
    dlg->SetNoticeWndHandle(owner, 0);
    Event("screen-cut");
    const bool ok = m_runScreenShot ? m_runScreenShot(*dlg, owner) : dlg->DoModal();
    if (!ok) return;
    const std::string path = MakeUniqueFilePath("temp", "png", 2);
    if (path.empty() || !dlg->SaveImageToFile(QString::fromStdString(path))) {
        KRLOG("CDialogStageEdu", 1, "screen cut not saved: %s\n", path.c_str());
        return;
    }
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (m_pChat) m_pChat->Call("insertImg", {"../../temp/" + name});
    Event("screen-cut-saved");
}

// The camera as board video ------------------------------------------------------------------------

void CDialogStageEdu::SendCameraAsBoardVideo() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_STARTED) return;
    const uint32_t self = lesson->GetLoginUserUid();
    const int rate = GetFrameRateForCameraOnVice();
    const bool minimised = isMinimized();
    if (!m_keptCameraFrame) {
        // The camera's last frame, kept by the own-camera path.
        std::vector<uint8_t> frame;
        uint32_t width = 0, height = 0;
        if (minimised || !CopyLastCameraFrame(&frame, &width, &height) || frame.empty()) return;
        StageTermSendBoardCameraFrame(self, lesson->GetRoomId(), width, height, static_cast<uint32_t>(frame.size()),
                                      frame.data(), rate);
        ++m_nBoardCameraFrames;
        return;
    }
    m_keptCameraFrame([&](const uint8_t* data, uint32_t width, uint32_t height, uint32_t size) {
        // Under the frame's lock: the camera thread may not replace it meanwhile.
        if (!data || minimised) return;
        StageTermSendBoardCameraFrame(self, lesson->GetRoomId(), width, height, size, data, rate);
        ++m_nBoardCameraFrames;
    });
}

int CDialogStageEdu::BoardCameraPeriodMs() {
    const int rate = GetFrameRateForCameraOnVice();
    return rate > 0 ? 1000 / rate : 200;
}

// A desktop show resumed ------------------------------------------------------------------------------

void CDialogStageEdu::ResumeDesktopShow() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return;
    const bool teacher = IsTeacher();
    const bool running = InClass(lesson->GetRoomStatus()) && lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_STARTED;
    if (running && teacher && m_unRemoteControlUid) {
        krgui::PostMessage(GetSafeHwnd(), WM_REMOTE_CONTROL_VIEW, 1, m_unRemoteControlUid);
        if (CNoteBlackBroad* board = StudentBoard()) board->StartRemoteInput(m_unRemoteControlUid);
        lesson->SetRemoteContorlStart();
        Event("desktop-show-resumed");
        return;
    }
    if (running && !teacher && lesson->IsLoginUserInAsking()) {
        lesson->SetRemoteContorlStart();
        krgui::SendMessage(GetSafeHwnd(), WM_SYSCOMMAND, kScMinimize, 0);
        ShowOwnDesktopToRoom();
        Event("desktop-show-shared");
        return;
    }
    if (!teacher) return;
    lesson->SetRemoteContorlEnd();
    SetRemoteControlStatus();
    if (!(m_pTeachingArea && m_pTeachingArea->isVisible()))
        krgui::PostMessage(GetSafeHwnd(), WM_REMOTE_CONTROL_VIEW, 0, 0);
    Event("desktop-show-ended");
}
