// Leaving the lesson: the exit questions, the tear-down of a closing stage
// in its fixed order, and the end of the modal run.
#include "DialogStageEdu.h"

#include "AppConfig.h"
#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRSocket.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "KrWinApp.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

namespace {

// The box style of two named buttons.
constexpr unsigned kNamedButtons = 515;

}  // namespace

// m_bExitChecking bars a second close while questions are open, m_bClosing once the tear-down has
// begun. A refused close leaves both false, so the user can try again later.
void CDialogStageEdu::OnClose() {
    if (m_bClosing) return;
    if (m_nAutoUploadResult != 0) {
        m_ask("正在自动上传录像文件，请稍候……", "提示", KR_MB_OK);
        Event("close refused");
        return;
    }
    // The check waits on boxes and the web service: a second close meanwhile
    // is the same request.
    if (m_bExitChecking) return;
    m_bExitChecking = true;
    m_bAllowExit = CanExit();
    m_bExitChecking = false;
    // m_bForcedOffline is read again after the questions: if it was set while a box was open, a
    // "no" in that box no longer keeps the stage open.
    if (!m_bAllowExit && !m_bForcedOffline) {
        Event("close refused");
        return;
    }
    m_bAllowExit = true;
    m_bClosing = true;
    if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetVideoShow(0);
    Event("video-show-off");
    // The helper link and its thread end here; the helper itself ends with
    // the camera that started it.
    StopIntelLink();
    Event("depth-link-stopped");
    if (g_bReturnToRoomChoice) {
        // The room window owns the boxes again once it is shown.
        if (COstrelApp* app = App()) app->ShowChooseRoomDlg(true, true);
        if (g_pTopWnd == this) g_pTopWnd = nullptr;
        Event("room-choice");
    }
    hide();
    Event("hidden");
    // Set before the display thread and the lesson services are stopped, since loops that watch
    // it, like IntelMessageThread, leave by it.
    g_bQuit = 1;
    Event("quit");
    StopDisplayThread();
    StopLessonServices();
    CVentrelInfoEducation* lesson = Lesson();
    const uint32_t uid = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // Only a student who was logged on is taken off the list, and this must come before the
    // log-off below and before m_bLoggedOn is cleared.
    if (lesson && !IsTeacher() && m_bLoggedOn) {
        lesson->UpdateStudentList(3);
        Event("student-list-del");
    }
    if (StageTermExists() && g_pVentrel) {
        StageTermOfflineUser(uid);
        Event("logoff");
    }
    m_bLoggedOn = false;
    if (m_bTcpMedia) {
        const bool tcp = GetAvTcpDownMode();
        KRLOG("CDialogStageEdu", 0, tcp ? "Change av down mode from:tcp to:udp!\n" : "Change av down mode from:udp to:tcp!\n");
        SetAvTcpDownMode(tcp ? 0 : 1);
    }
    // The frames are cleared only after the display thread was stopped above.
    if (g_pVideoList) g_pVideoList->Clear();
    Event("frames-cleared");
    UnregisterHotKeys();
    Event("hotkeys-released");
    SetQbMax(m_bQbMax);
    Event("qbmax");
    OnCancel();
}

// Asks whatever the role and the lesson state call for. A true result has already stopped the
// transfers and removed the tray icon, so the caller has to go on and close; each refusal returns
// before that point.
bool CDialogStageEdu::CanExit() {
    CVentrelInfoEducation* lesson = Lesson();
    // A conversion in progress holds the lesson open, unless the server ended it.
    if (!m_bForcedOffline && !IsTeachingAreaIdle()) {
        m_ask("office文档展示中，请稍后", "使用中", KR_MB_OK);
        return false;
    }
    // A forced end only tells the reason and asks nothing. Reasons 0 and 1 have their own texts;
    // other values count as a lost connection.
    if (m_bForcedOffline) {
        const char* text = m_nForcedOfflineReason == 0   ? "账号已在别处登录。"
                           : m_nForcedOfflineReason == 1 ? "服务器强制您离线。"
                                                         : "已与服务器断开连接。";
        m_ask(text, "确认退出", KR_MB_OK);
    } else if (IsTeacher()) {
        const uint8_t state = lesson ? lesson->GetLessonState() : 0;
        const int answer = AskTeacherExit(true);
        // Outside a running class 6 (yes) is the only answer that leaves.
        if (state != LESSON_STATE_IN_CLASS) {
            if (answer != 6) return false;
            // Leaving a trial lecture ends it.
            if (state == LESSON_STATE_TRIAL) {
                Event("end-lesson");
                EndGame();
            }
        } else if (answer == 6) {
            // In class the first box has named buttons: 6 is "class is finished", 7 is "leave for
            // now". Finishing needs a second yes before EndGame; 7 leaves the lesson running;
            // anything else stays.
            if (AskTeacherExit(false) != 6) return false;
            Event("end-lesson");
            EndGame();
        } else if (answer != 7) {
            return false;
        }
        // The recording ends before the upload is offered, so that its file is complete by then.
        if (m_bRecording) StopRecord();
        // The upload's end closes the stage.
        if (m_nAutoUploadResult != 0 || OfferAutoUpload()) {
            // false keeps the stage open for now, so OnClose reports a refusal although the
            // teacher agreed; this flag remembers that the close is still wanted.
            m_bCloseAfterUpload = true;
            return false;
        }
    } else {
        std::string text;
        if (lesson && lesson->IsLoginUserInAsking())
            text += lesson->GetAskRecordId() ? "老师正在回答您的提问，" : "老师正在与您对话，";
        // Empty means that no answer or talk is running, so the question stands alone; otherwise
        // it follows the notice on a new line.
        text += text.empty() ? "确定要离开本课时？" : "\n确定要离开本课时？";
        if (m_ask(text, "确认退出", KR_MB_OKCANCEL) != 1) return false;
    }
    // Only after the last question, so that a refused close leaves the transfers running.
    if (g_pVentrel) g_pVentrel->StopFtpThreads(true);
    SetTrayIcon(false);
    return true;
}

// Puts the question that fits the lesson state and returns the box's answer: 6 for yes, 7 for no.
// leaving tells an exit from merely ending the lesson. An answer that goes ahead also ends a
// running answer or talk.
int CDialogStageEdu::AskTeacherExit(bool leaving) {
    CVentrelInfoEducation* lesson = Lesson();
    const uint8_t state = lesson ? lesson->GetLessonState() : 0;
    if (!IsTeacher() || (state != LESSON_STATE_TRIAL && state != LESSON_STATE_IN_CLASS))
        return m_ask("确定要离开本课时？", "确认退出", KR_MB_YESNO);
    int answer = 0;
    // Marks the one box where 7 isn't a refusal but "leave for now". The test at the end needs it
    // to tell that 7 from a plain no.
    bool named = false;
    if (state == LESSON_STATE_TRIAL) {
        answer = leaving ? m_ask("当前正在试讲，退出将结束试讲。\n确定退出并结束试讲吗？", "结束试讲退出", KR_MB_YESNO)
                         : m_ask("要结束本课时的试讲吗？", "结束试讲", KR_MB_YESNO);
    } else if (leaving) {
        named = true;
        answer = m_ask("当前正在上课，您想怎样退出呢？", "退出上课@10@课上完了;临时退出", kNamedButtons);
    } else if (m_endLessonPage) {
        // When set, this takes the place of the web page below.
        answer = m_endLessonPage();
    } else {
        std::string url;
        // Counts as a no, so the lesson isn't ended when the page's address can't be had.
        answer = 7;
        if (g_pVentrel && g_pVentrel->GetResourceUrl(1012, &url, nullptr)) {
            CDialogSimplWeb2 dlg(1, this);
            dlg.SetPage(660, 360, "确认结束本课时", url.c_str(), false);
            dlg.SetShowAfterLoad(true, nullptr);
            answer = dlg.DoModal();
        }
    }
    if (answer == 6 || (answer == 7 && named)) EndCurrentAnswer();
    return answer;
}

// Ends the running answer or talk, if there is one, and returns whether it did.
bool CDialogStageEdu::EndCurrentAnswer() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return false;
    const uint32_t asking = lesson->GetStudentUidInAsking(false);
    // Both values are taken as "no student is being answered".
    if (asking == 0 || asking == 0xFFFFFFFFu) return false;
    Event("answer-end");
    // Read before AnswerOrTalk, since ending the answer may change it. A zero record is a talk
    // without a question, so the member list then has no entry to update.
    const uint32_t record = lesson->GetAskRecordId();
    AnswerOrTalk(false, asking, record, 0, nullptr, nullptr);
    if (record)
        if (CStagePanel* list = Panel(kPanelMemberList)) list->Call("answerQ", {std::to_string(record), "3"});
    return true;
}
