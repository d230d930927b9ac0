// The stage's notices from its own windows and the lesson's workers: the
// teacher's send mode, courseware transcoding and its upload, the recorded
// commands of a playing lesson file, media records, closed web dialogs, and
// the small notices that only call an operation of the stage.
#include "KRTermCmdIFace.h"
#include "DialogStageEdu.h"

#include <unistd.h>

#include <QWidget>

#include "AppConfig.h"
#include "CoursewareTranscode.h"
#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRMsgPack.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "NoteParentStatic.h"
#include "StageNoticeRules.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr uint8_t kToRoom = 2;
constexpr int kCoursewareTotalDefault = 20;

void PostLine(const std::string& text) {
    char* heap = krgui::NewHeapText(text.c_str());
    if (!PostSystemTextToMainWnd(heap)) krgui::FreeHeapText(reinterpret_cast<LPARAM>(heap));
}

HWND HandleOf(QWidget* w) {
    const auto* base = dynamic_cast<krgui::KRWndBase*>(w);
    return base ? base->GetSafeHwnd() : 0;
}
}  // namespace

bool CDialogStageEdu::HandleNotice(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_VIDEO_STATIC_DBCLICK:
            // wParam is the seat panel: never read here.
            SwitchSendMode(lParam != 0);
            return true;
        case WM_TRANSCODE_STATUS:
            OnTranscodeStatus(wParam, reinterpret_cast<TranscodeJob*>(lParam));
            return true;
        case WM_TRANSCODE_RESULT: {
            const TranscodeResultWord w = SplitTranscodeResult(wParam);
            if (w.kind != 1) return false;  // the end of local playback is the player's
            if (!m_strTempCourseware.empty()) {
                if (::unlink(m_strTempCourseware.c_str()) != 0)
                    KRLOG("CDialogStageEdu", 1, "temporary courseware %s not deleted\n", m_strTempCourseware.c_str());
                m_strTempCourseware.clear();
            }
            return true;
        }
        case WM_LESSONFILE_STATUS_REPLY: {
            auto* pack = reinterpret_cast<KRMsgPack*>(lParam);
            if (pack) {
                if (IsReplayableCommandPack(*pack)) {
                    Event("replay:" + std::to_string(pack->shCmdMessage));
                    StageTermReplayPack(reinterpret_cast<const uint8_t*>(pack), pack->PackLen());
                } else {
                    KRLOG("CDialogStageEdu", 1,
                          "lesson file packet %u (word %u, type 0x%x) is no recorded command: dropped\n",
                          pack->shCmdMessage, pack->shReqWord, static_cast<uint16_t>(pack->shSubType));
                    Event("replay dropped:" + std::to_string(pack->shCmdMessage));
                }
            }
            FreePack(pack);
            return true;
        }
        case WM_UPDATE_MEDIA_RECORD: {
            if (wParam != 1 && wParam != 2 && wParam != 3) return false;
            const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
            krgui::FreeHeapText(lParam);
            if (wParam == 2) {
                if (CStagePanel* list = Panel(kPanelMemberList); IsTeacher() && list && list->HasDocument())
                    list->Call("updateMediaRecord", {text});
            }
            ToolboxCall("callIframeFunc", MediaRecordToolboxArg(wParam == 3 ? 3 : 1, text));
            return true;
        }
        case WM_WEB_DLG_CLOSED:
            OnWebDialogClosed(wParam, static_cast<HWND>(lParam));
            return true;
        case WM_SHOW_POPUP: {
            // lParam is the window's layer handle; a window that is gone finds nothing.
            QWidget* w = dynamic_cast<QWidget*>(krgui::FromHandle(static_cast<HWND>(lParam)));
            if (w) w->setVisible(wParam != 0);
            return true;
        }
        case WM_PLAY_VCR_CANCELED:
            m_bVcrTranstFinished = true;
            KRLOG("CDialogStageEdu", 0, "m_bVcrTranstFinished = %d !\n", 1);
            return true;
        case WM_FIRST_KEY_FRAME:
            if (TimerPeriod(ID_TIMER_CLOSE_AD) == 0) {
                StartTimer(ID_TIMER_CLOSE_AD, 50);
                KRLOG("CDialogStageEdu", 0, "recv first key frame.close ad\n");
            }
            return true;
        default:
            return false;
    }
}

// The teacher's send mode -----------------------------------------------------------------------------

void CDialogStageEdu::SwitchSendMode(bool backToNormal) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher() || IsMediaPlaying() || !lesson->IsRoomInClass() ||
        lesson->GetRemoteContorlStatus() == 1)
        return;
    // The switch below then leads back to the normal mode.
    if (backToNormal) lesson->SetTeacherSendMode(2);
    const uint32_t room = lesson->GetRoomId();
    if (lesson->GetTeacherSendMode() != 2) {
        const int fps = GetFrameRateForCameraOnVice();
        if (fps <= 0) KRLOG("CDialogStageEdu", 6, "SetTeacherSendMode with invalid fps!\n");
        StartTimer(ID_TIMER_SEND_WINDOW_VIDEO, CameraBoardVideoPeriodMs(fps));
        lesson->SetTeacherSendMode(2);
        KRLOG("CDialogStageEdu", 0, "SetTeacherSendMode VICE\n");
        SendCustom(kToRoom, room, CUSTOM_MSG_VIDEO_TAPE_START, 0, 0, 0, nullptr);
        // The teacher sees the student board while the camera goes to the room.
        CreateStudentBoard();
        m_layout.studentBoardVisible = true;
        if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(0);
        if (m_pTeachingArea) m_pTeachingArea->hide();
        if (m_stShowScreenShot) {
            const StageRect& r = m_layout.board;
            m_stShowScreenShot->setGeometry(r.x, r.y, r.width, r.height);
            m_stShowScreenShot->setVisible(m_layout.boardsShown);
            m_stShowScreenShot->SetDisplayStaticShow(1);
        }
        Event("send mode:2");
    } else {
        KillTimer(ID_TIMER_SEND_WINDOW_VIDEO);
        lesson->SetTeacherSendMode(1);
        KRLOG("CDialogStageEdu", 0, "SetTeacherSendMode DEF\n");
        SendCustom(kToRoom, room, CUSTOM_MSG_VIDEO_TAPE_START, 1, 0, 0, nullptr);
        m_layout.studentBoardVisible = StudentBoardVisible(LayoutInput());
        if (m_pTeachingArea) {
            m_pTeachingArea->EnableToolsStrip(1);
            ShowTeachingArea(m_layout.boardsShown);
        }
        if (m_stShowScreenShot) m_stShowScreenShot->hide();
        Event("send mode:1");
    }
}

// Courseware transcoding and its upload ----------------------------------------------------------------

void CDialogStageEdu::OnTranscodeStatus(WPARAM status, TranscodeJob* job) {
    if (!job) return;
    CVentrelInfoEducation* lesson = Lesson();
    switch (status) {
        case TRANSCODE_STATUS_STARTED:
            // The worker's job: only its key and paths are read.
            if (lesson) lesson->UploadCoursesFile(2, job, nullptr);
            PostLine("文件：" + TranscodeShownName(job->pszSource) + "，开始编码...");
            return;
        case TRANSCODE_STATUS_PROGRESS: {
            const std::string line = EncodeRateLine(job->unKey, job->nEncodeTime.load(), job->nDuration.load());
            if (!line.empty()) ToolboxCall("dispInfo", line);
            return;
        }
        case TRANSCODE_STATUS_ENDED:
            break;
        default:
            return;
    }
    // The job is ours from here: kept with its upload or freed.
    std::unique_ptr<TranscodeJob> owned(job);
    const std::string name = TranscodeShownName(job->pszSource);
    if (job->byStatus == TRANSCODE_FAILED) {
        // The source file stays where it is.
        PostLine("文件：" + name + " 编码失败!");
        Event("courseware failed:" + std::to_string(job->unKey));
        return;
    }
    if (job->byStatus != TRANSCODE_DONE || !lesson) return;  // cancelled: ends without a line
    const uint32_t uid = lesson->GetLoginUserUid();
    const std::string remote = std::to_string(uid) + "/" + TranscodeShownName(job->pszOutput);
    const int32_t key = static_cast<int32_t>(job->unKey);
    TranscodeJob* kept = owned.get();
    const bool queued = QueueFtpItem(FTP_SERVER_GENERAL, FtpItem::KIND_UPLOAD, key, remote, false, job->pszOutput, 0,
                                     false, [this, lesson, kept, owned = &owned, name](const FtpItem& item) {
                                         if (kept->nDuration.load() == 0)
                                             kept->nDuration.store(kCoursewareTotalDefault);
                                         lesson->UploadCoursesFile(3, kept, &item);
                                         PostLine("文件：" + name + "，编码完成, 准备上传.");
                                         AdoptCoursewareJob(owned->release());
                                     });
    if (!queued) {
        // Refused (the size check, no server): nothing of the job is left.
        ::unlink(job->pszOutput.c_str());
        Event("courseware refused:" + std::to_string(key));
    }
}

// Closed web dialogs -----------------------------------------------------------------------------------

void CDialogStageEdu::WatchClosingDialog(HWND dialog, std::function<void()> destroy) {
    if (!dialog) return;
    if (destroy)
        m_closingDialogs[dialog] = std::move(destroy);
    else
        m_closingDialogs.erase(dialog);
}

void CDialogStageEdu::OnWebDialogClosed(WPARAM how, HWND dialog) {
    // Handles are never reused: one that finds no window is of a dialog
    // already gone, and names nothing here any more.
    if (!dialog || !krgui::IsWindow(dialog)) {
        m_closingDialogs.erase(dialog);
        return;
    }
    if (how == 2) {
        QWidget* chat = m_pChat ? m_pChat->Widget() : nullptr;
        if (chat && HandleOf(chat) == dialog) {
            DockChatWindow(1);
            chat->hide();
            Event("chat docked");
        }
        return;
    }
    if (how != 3) return;
    auto it = m_closingDialogs.find(dialog);
    if (it == m_closingDialogs.end()) return;
    // Forgotten before it runs: the destruction may close the dialog again.
    std::function<void()> destroy = std::move(it->second);
    m_closingDialogs.erase(it);
    destroy();
}

// The teacher-tools dialog ------------------------------------------------------------------------------

void CDialogStageEdu::ToolboxCall(const std::string& function, const std::string& arg) {
    Event("toolbox:" + function + ":" + arg);
    // Only while the toolbox is open: its page shows what it is told then.
    CDialogSimplWeb2* box = Toolbox();
    if (!box || !CDialogSimplWeb2::PostScriptCall(box, function.c_str(), arg.c_str(), false))
        KRLOG("CDialogStageEdu", 0, "toolbox %s(%s): the toolbox is not open\n", function.c_str(), arg.c_str());
}
