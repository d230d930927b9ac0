// The stage and its connection: a forced disconnection and the log-on again
// by hand with its questions and retries, the lesson restored after it, the
// server's forced log-off, and a student's move to the guest connection
// while the teacher answers it. The log-off, its pause and the log-on wait
// on the network, so they run on a worker; the stage goes on when the
// outcome comes back to the GUI thread, and keeps painting and answering
// meanwhile.
#include "KRTermCmdIFace.h"
#include "DialogStageEdu.h"
#include "DialogSimplWeb2.h"
#include "NoteBlackBroad.h"

#include <QMetaObject>
#include <chrono>
#include <memory>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "LessonFileServiceControl.h"
#include "LoginMsgServer.h"
#include "RoomMember.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

std::atomic<uint8_t> g_bStudentReadySendVideo{0};

namespace {

constexpr int kMaxFailures = 6;
constexpr uint8_t kRoomKind = 3;
constexpr uint8_t kToUser = 1;
constexpr uint8_t kLineNotice = 8;
constexpr uint8_t kNoSeat = 255;
constexpr const char* kReconnectQuestion = "您已经和服务器断开连接，您要再次连接服务器吗？";

bool IsAskingUid(uint32_t uid) { return uid != 0 && uid != 0xFFFFFFFFu; }

}  // namespace

// Messages -----------------------------------------------------------------------------------------

bool CDialogStageEdu::HandleConnectionMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case IOM_SYSTEM_EXIT:
            OnSystemExit(static_cast<int>(static_cast<intptr_t>(wParam)));
            return true;
        case IOM_FORCE_OFFLINE:
            OnForceOffline(wParam);
            return true;
        case WM_SWITCH_SERVER:
            OnSwitchServer(static_cast<uint8_t>(wParam), static_cast<int>(lParam));
            return true;
        default:
            return false;
    }
}

void CDialogStageEdu::OnSystemExit(int code) {
    Event("system-exit:" + std::to_string(code));
    switch (code) {
        case KR_SYSEXIT_FORCED:
            if (IsDepthCamera()) StopCamera();
            m_nReconnectFailures = 0;
            m_bAskBeforeReconnect = true;
            if (!m_bForcedOffline) {
                StartTimer(ID_TIMER_RECONNECT_SERVER_MANUAL, KRGetTiming().stageReconnectFirstMs);
                Event("reconnect-armed");
            }
            break;
        case 3:
            AddSystemLine("与服务器重连失败.");
            break;
        case KR_SYSEXIT_RECONNECT_DONE: {
            if (!g_pVentrel) break;
            // The server may have lost the room while we were away: the
            // teacher's own status is the truth then.
            const uint32_t roomId = g_pVentrel->GetRoomId();
            const int server = StageTermGetRoomStatus(roomId);
            const uint8_t local = g_pVentrel->GetRoomStatus();
            if (server != local && IsTeacher()) {
                StageTermSetRoomStatus(roomId, local);
                Event("room-status-sent:" + std::to_string(local));
            }
            break;
        }
        default:
            break;
    }
}

void CDialogStageEdu::OnForceOffline(WPARAM reason) {
    m_nForcedOfflineReason = reason ? 1 : 0;
    m_bForcedOffline = true;
    if (m_nForcedOfflineReason == 0) m_bLoggedOn = false;
    Event("force-offline:" + std::to_string(m_nForcedOfflineReason));
    // A box the stage opened before (a timer's notice) would hold the close
    // under its own loop until answered: off line, it ends as timed out.
    for (auto* box : findChildren<CDialogSimplWeb2*>(QString(), Qt::FindDirectChildrenOnly))
        if (box->InModalRun()) {
            Event("box-ended");
            box->done(KR_IDTIMEOUT);
        }
    if (IsDepthCamera()) StopCamera();
    StageTermCloseConnection();
    krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
}

// The log-on attempt -------------------------------------------------------------------------------

bool CDialogStageEdu::StartLogonAttempt(bool force, std::function<void(const LogonOutcome&)> then) {
    if (m_bLogonRunning) return false;
    JoinLogonAttempt();
    m_bLogonRunning = true;
    CVentrelInfoEducation* lesson = Lesson();
    const uint32_t roomId = g_pVentrel ? g_pVentrel->GetRoomId() : 0;
    const uint32_t uid = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    const int domainId = lesson ? static_cast<int>(lesson->GetDomainId()) : 0;
    const int pauseMs = KRGetTiming().stageLogoffPauseMs;
    // The worker logs on with a copy: the GUI thread goes on reading the record.
    auto out = std::make_shared<LogonOutcome>();
    const bool hasRecord = m_pLoginMember != nullptr;
    if (hasRecord) out->record = *m_pLoginMember;
    Event(force ? "logon-attempt:force" : "logon-attempt");
    m_logonThread = std::thread([this, out, then = std::move(then), roomId, uid, domainId, pauseMs, force,
                                 hasRecord] {
        StageTermOfflineUser(uid);
        {
            std::unique_lock<std::mutex> lk(m_csLogon);
            if (m_cvLogon.wait_for(lk, std::chrono::milliseconds(pauseMs), [this] { return m_bLogonStop; })) return;
        }
        out->ok = LoginMsgServer(roomId, hasRecord ? &out->record : nullptr, &out->text, kRoomKind, &out->code,
                                 force ? 1 : 0, domainId);
        QMetaObject::invokeMethod(
            this,
            [this, out, then] {
                JoinLogonAttempt();
                m_bLogonRunning = false;
                if (out->ok && m_pLoginMember) {
                    m_pLoginMember->sceneGuest.unUid = out->record.sceneGuest.unUid;
                    m_pLoginMember->pszNickName = out->record.pszNickName;
                }
                then(*out);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void CDialogStageEdu::JoinLogonAttempt() {
    if (m_logonThread.joinable()) m_logonThread.join();
}

// Called by the destructor: a running attempt is ended, not waited out.
void CDialogStageEdu::StopLogonAttempt() {
    {
        std::lock_guard<std::mutex> lk(m_csLogon);
        m_bLogonStop = true;
    }
    m_cvLogon.notify_all();
    if (m_logonThread.joinable()) {
        // The log-on's own wait ends with the connection.
        if (m_bLogonRunning) StageTermCloseConnection();
        m_logonThread.join();
    }
}

// Reconnection by hand -----------------------------------------------------------------------------

void CDialogStageEdu::TickReconnect() {
    if (m_bClosing) return;
    if (m_bLogonRunning) {
        // Another attempt (a switch) holds the terminal: this one follows it.
        StartTimer(ID_TIMER_RECONNECT_SERVER_MANUAL, KRGetTiming().stageReconnectRetryMs);
        return;
    }
    CLessonFileServiceControl::GetInstance().StopService();
    if (m_bAskBeforeReconnect) {
        Event("reconnect:ask");
        // Anything but Yes: the user comes back by leaving and entering again.
        if (m_ask(kReconnectQuestion, "温馨提示", KR_MB_YESNO) != 6) return;
    }
    CVentrelInfoEducation* lesson = Lesson();
    if (lesson) lesson->ShowWebDialog("正在连接服务器，请稍候！");
    if (g_pVentrel && lesson && g_pVentrel->GetLoginUserType() == MEMBER_KIND_STUDENT_SEAT) {
        const uint32_t asking = lesson->GetStudentUidInAsking(false);
        if (asking != g_pVentrel->GetLoginUserUid()) {
            // The answer ended while we were away.
            g_pVentrel->SetLoginUserType(MEMBER_KIND_LEFT_SEAT);
            if (m_pLoginMember) m_pLoginMember->sceneGuest.bySeatGuestPosi = kNoSeat;
        }
    }
    if (IsDepthCamera()) StopCamera();
    StartLogonAttempt(true, [this](const LogonOutcome& r) { ReconnectDone(r); });
}

void CDialogStageEdu::ReconnectDone(const LogonOutcome& r) {
    if (m_bClosing) return;
    CVentrelInfoEducation* lesson = Lesson();
    const KRTimingProfile t = KRGetTiming();
    if (!r.ok) {
        ++m_nReconnectFailures;
        StageTermCloseConnection();
        g_bStudentReadySendVideo = 0;
        Event("reconnect-failed:" + std::to_string(r.code));
        if (m_nReconnectFailures < kMaxFailures) {
            AddSystemLine(r.code == -81 ? std::string("连接失败，程序会在3秒后重连服务器，请稍等。")
                                        : "连接失败，原因：" + r.text + "。程序会在3秒后重连服务器，请稍等。");
            m_bAskBeforeReconnect = false;
            StartTimer(ID_TIMER_RECONNECT_SERVER_MANUAL, t.stageReconnectRetryMs);
            return;
        }
        if (lesson) lesson->HideWebDialog();
        m_bAskBeforeReconnect = true;
        if (m_ask(kReconnectQuestion, "温馨提示", KR_MB_YESNO) == 6) {
            // The user said yes just now: the retry does not ask again.
            m_bAskBeforeReconnect = false;
            m_nReconnectFailures = 0;
            StartTimer(ID_TIMER_RECONNECT_SERVER_MANUAL, t.stageReconnectRetryMs);
            return;
        }
        m_ask("连接失败: " + r.text + " \n\n请退出程序后再重新启动。", "退出程序", KR_MB_OK);
        krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
        return;
    }
    m_nReconnectFailures = 0;
    if (!g_pVentrel) return;
    const uint32_t uid = g_pVentrel->GetLoginUserUid();
    CRoomMember* me = g_pVentrel->GetMemberInfoByUid(uid, false);
    if (me) {
        me->SetActive(true);
        me->byKind = g_pVentrel->GetLoginUserType();
    }
    m_bAskBeforeReconnect = true;
    m_bLoggedOn = true;
    if (lesson && !IsTeacher()) lesson->UpdateStudentList(2);
    const uint32_t asking = lesson ? lesson->GetStudentUidInAsking(true) : 0;
    m_bInTeacherAnswer = IsAskingUid(asking);
    if (m_bInTeacherAnswer && asking == uid) {
        g_pVentrel->SetLoginUserType(MEMBER_KIND_STUDENT_SEAT);
        StageTermSetUserType(uid, MEMBER_KIND_STUDENT_SEAT, 1);
        StageTermSetSelfVideoFilter(uid, MEMBER_KIND_STUDENT_SEAT, 1);
    }
    g_pVentrel->ChangeLoginUserType(g_pVentrel->GetLoginUserType());
    AddSystemLine("重连成功.");
    Event("reconnected");
    const uint8_t synced = SyncRoomStatus(true);
    // 255: the server did not know it; the last known status stands.
    const uint8_t status = synced == 255 ? g_pVentrel->GetRoomStatus() : synced;
    const uint8_t type = g_pVentrel->GetLoginUserType();
    if (!m_bInTeacherAnswer) g_bStudentReadySendVideo = 0;
    if (type == MEMBER_KIND_STUDENT_SEAT || type == MEMBER_KIND_LEFT_SEAT) {
        if (m_bInTeacherAnswer && asking == uid) {
            g_bStudentReadySendVideo = status >= 2 && status <= 4 ? 1 : 0;
        } else {
            // Our answer ended while we were away: the seat is free again.
            g_bStudentReadySendVideo = 0;
            if (me) g_pVentrel->LeaveSeat(me, 2, false);
            Event("left-seat");
        }
    }
    if (lesson && !lesson->IsOnDemandMode() && m_bInTeacherAnswer) {
        RestoreAnswerSeat(asking);
        StartTimer(ID_TIMER_ROOM_INFO_STEP, t.stageRoomInfoStepMs);
    }
    if (lesson) lesson->HideWebDialog();
    // Documents the teacher opened while we were away: their pages are
    // fetched now rather than at the next uploaded notice.
    if (!IsTeacher() && m_stShowScreenShot) m_stShowScreenShot->SyncOfficeDocuments();
    ResumePlayback();
    ArmCameraRestart();
}

// The student being answered on the student seat, as the opening and the
// answer's begin put it there.
void CDialogStageEdu::RestoreAnswerSeat(uint32_t asking) {
    CRoomMember* m = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(asking, false) : nullptr;
    if (!m) return;
    m->byKind = MEMBER_KIND_STUDENT_SEAT;
    if (m_videoStudent && m_videoStudent->GetSeat()) g_pVentrel->BindSeatMember(m_videoStudent->GetSeat(), m, true);
    Event("student-seat:" + std::to_string(asking));
}

void CDialogStageEdu::ArmCameraRestart() {
    if (!IsDepthCamera()) return;
    KillTimer(ID_TIMER_RESTART_CAMERA);
    StartTimer(ID_TIMER_RESTART_CAMERA, KRGetTiming().stageRestartCameraAfterLogonMs);
}

// The switch to the guest connection ---------------------------------------------------------------

void CDialogStageEdu::OnSwitchServer(uint8_t type, int delayMs) {
    if (!g_pVentrel) return;
    CVentrelInfoEducation* lesson = Lesson();
    if (type != g_pVentrel->GetLoginUserType()) {
        g_pVentrel->SetLoginUserType(type);
        if (type == MEMBER_KIND_STUDENT) {
            if (m_pLoginMember) m_pLoginMember->sceneGuest.bySeatGuestPosi = kNoSeat;
        } else if (type == MEMBER_KIND_STUDENT_SEAT) {
            if (m_pLoginMember) m_pLoginMember->sceneGuest.bySeatGuestPosi = 1;
            // Our own video goes to the room now: a local playback ends.
            if (lesson && lesson->IsPlaybackActive()) {
                CLessonFileServiceControl::GetInstance().StopService();
                StageTermRemoteEduControl(0, 0, 0, nullptr);
                lesson->SetPlaybackActive(false);
                m_bLocalPlaying = false;
                m_strPlayingFile.clear();
                Event("playback-stopped");
            }
        }
    }
    m_nSwitchFailures = 0;
    Event("switch-server:" + std::to_string(type));
    StartTimer(ID_TIMER_SWITCH_SERVER, delayMs);
}

void CDialogStageEdu::TickSwitchServer() {
    if (m_bClosing) return;
    if (m_bLogonRunning) {
        // A reconnection runs: the switch follows it.
        StartTimer(ID_TIMER_SWITCH_SERVER, KRGetTiming().stageSwitchRetryMs);
        return;
    }
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->ShowWebDialog("准备与老师直接音视频交流...");
    if (IsDepthCamera()) StopCamera();
    StartLogonAttempt(false, [this](const LogonOutcome& r) { SwitchDone(r); });
}

void CDialogStageEdu::SwitchDone(const LogonOutcome& r) {
    if (m_bClosing || !g_pVentrel) return;
    CVentrelInfoEducation* lesson = Lesson();
    if (!r.ok) {
        ++m_nSwitchFailures;
        StageTermCloseConnection();
        g_bStudentReadySendVideo = 0;
        Event("switch-failed:" + std::to_string(r.code));
        if (m_nSwitchFailures < kMaxFailures) {
            AddSystemLine("重新连接服务器时失败: " + r.text + " 3秒后重试.");
            StartTimer(ID_TIMER_SWITCH_SERVER, KRGetTiming().stageSwitchRetryMs);
            return;
        }
        if (lesson) lesson->HideWebDialog();
        m_ask("重新连接服务器时多次失败: " + r.text + " <br>请退出程序后再重新启动。", "提示", KR_MB_OK);
        krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
        return;
    }
    m_bLoggedOn = true;
    const uint32_t uid = g_pVentrel->GetLoginUserUid();
    const uint8_t type = g_pVentrel->GetLoginUserType();
    CRoomMember* me = g_pVentrel->GetMemberInfoByUid(uid, false);
    if (me) me->SetActive(true);
    const uint32_t asking = lesson ? lesson->GetStudentUidInAsking(false) : 0;
    if ((IsAskingUid(asking) && asking == uid) || type == MEMBER_KIND_STUDENT) {
        StageTermSetSelfVideoFilter(uid, type, 1);
        if (me) {
            me->byKind = type;
            if (m_videoStudent && m_videoStudent->GetSeat()) g_pVentrel->BindSeatMember(m_videoStudent->GetSeat(), me, true);
        }
        g_pVentrel->ChangeLoginUserType(type);
        m_nSwitchFailures = 0;
        g_bStudentReadySendVideo = 1;
        KRLOG("CDialogStageEdu", 0,
              " ID_TIMER_SWITCH_SERVER m_bStudentReadySendVideo = %d  pMiMyself->strNickName = %s 成功切换到嘉宾服务器\n",
              static_cast<int>(g_bStudentReadySendVideo.load()), me ? me->strNickName.c_str() : "");
        if (lesson) lesson->HideWebDialog();
        Event("switched");
        StartTimer(ID_TIMER_NOTIFY_SWITCH_OK, KRGetTiming().stageNotifySwitchOkMs);
        ArmCameraRestart();
        return;
    }
    // The teacher ended the answer while we switched.
    g_pVentrel->SetLoginUserType(MEMBER_KIND_LEFT_SEAT);
    if (m_pLoginMember) m_pLoginMember->sceneGuest.bySeatGuestPosi = kNoSeat;
    if (lesson) lesson->HideWebDialog();
    Event("switch-answer-ended");
    AddChatLine("老师已经结束了与我的直接音视频交流。", 0, nullptr, nullptr, 0, kLineNotice);
}

// Ticks ----------------------------------------------------------------------------------------------

bool CDialogStageEdu::OnConnectionTimer(unsigned id) {
    switch (id) {
        case ID_TIMER_RECONNECT_SERVER_MANUAL:
            TickReconnect();
            return true;
        case ID_TIMER_SWITCH_SERVER:
            TickSwitchServer();
            return true;
        case ID_TIMER_NOTIFY_SWITCH_OK: {
            CVentrelInfoEducation* lesson = Lesson();
            const CRoomMember* t = lesson ? lesson->GetTeacherMember() : nullptr;
            const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
            if (t) StageTermSendCustom(self, kToUser, t->unUid, CUSTOM_MSG_SWTICH_SERVER_OK, self, 0, 0, nullptr);
            Event("switch-ok-sent");
            return true;
        }
        case ID_TIMER_ROOM_INFO_STEP:
            if (CVentrelInfoEducation* lesson = Lesson()) lesson->SetAllVentrelSeatStatus();
            Event("seat-status");
            return true;
        default:
            return false;
    }
}
