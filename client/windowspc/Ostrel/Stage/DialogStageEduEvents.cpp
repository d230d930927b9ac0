// The stage window's one message handler: server events, the notices of the
// other parts of the program, and its timers. Every payload is freed here
// by its poster's rule unless a case keeps it.
#include "KRTermMsgRecord.h"
#include "DialogStageEdu.h"

#include <cstring>

#include "AppLogFile.h"
#include "CoursewareTranscode.h"
#include "HttpJsonReader.h"
#include "KRLog.h"
#include "KrWinApp.h"
#include "KRMsgPack.h"
#include "KROpenUrl.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "RoomMember.h"
#include "StageDevices.h"
#include "VentrelInfoEducation.h"

// Each message reaches WindowProc first: it is queued until initialisation is done, and after that
// Handle offers it to a chain of handlers and finally to its own switch. FreePayload then releases
// lParam, choosing the routine from the message number and, for FTP and transcoding reports, from
// wParam as well. A case that keeps its payload or passes it on must therefore return before the
// shared release at the end of Handle. Timers do not take this path; OnTimer sends each id to the
// matching method, and several of them continue work that a message began.
void CDialogStageEdu::FreePayload(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!lParam) return;
    switch (message) {
        case IOM_ACTIVE_MEMBERS:
            FreeActiveMemberIds(reinterpret_cast<uint8_t*>(lParam));
            break;
        case IOM_TEXT_MESSAGE:
            FreeTextMessageRecord(reinterpret_cast<TextMessageRecord*>(lParam));
            break;
        case IOM_MEMBER_CANVAS:
            FreeMemberCanvasRecord(reinterpret_cast<MemberCanvasRecord*>(lParam));
            break;
        case IOM_CUSTOM_MESSAGE:
            FreeCustomMsgRecord(reinterpret_cast<CustomMsgRecord*>(lParam));
            break;
        case IOM_ALL_SEAT_STATUS:
            FreeRoomSeatRecord(reinterpret_cast<RoomSeatRecord*>(lParam));
            break;
        case IOM_MEDIA_CONTROL:
            FreeMediaControlRecord(reinterpret_cast<MediaControlRecord*>(lParam));
            break;
        case IOM_ROOM_MEDIA_STATE:
            FreeRoomMediaStateRecord(reinterpret_cast<RoomMediaStateRecord*>(lParam));
            break;
        case WM_SYS_TEXT_MSG:
        case WM_HTML_MSG:
        case WM_UPDATE_MEDIA_RECORD:
        case WM_LOG_TEXT:
        case WM_TRAY_BALLOON:
        case WM_LESSONFILE_PLAY_REPLY:
        case WM_LESSONFILE_EDIT_REPLY:
            krgui::FreeHeapText(lParam);
            break;
        case WM_LESSONFILE_STATUS_REPLY:
            FreePack(reinterpret_cast<KRMsgPack*>(lParam));
            break;
        case WM_DEVICECHANGE:
            krgui::FreeDelete<DeviceBroadcast>(lParam);
            break;
        case WM_MEDIA_FILE_DOWNLOADED:
            krgui::FreeDelete<CRoomResItem>(lParam);
            break;
        case WM_WEB_ACCESS_RESULT:
            krgui::FreeDelete<JsonReaderParam>(lParam);
            break;
        case WM_FTP_PROGRESS:
            // wParam decides what lParam points to: an FtpItem for queued, taken and finished,
            // heap text for an error. For other reports nothing is released here, so a new report
            // that carries memory needs its own branch.
            if (wParam == FTP_REPORT_QUEUED || wParam == FTP_REPORT_TAKEN || wParam == FTP_REPORT_FINISHED)
                krgui::FreeDelete<FtpItem>(lParam);
            else if (wParam == FTP_REPORT_ERROR)
                krgui::FreeHeapText(lParam);
            break;
        case WM_TRANSCODE_STATUS:
            // Only the end hands the job over; the others point at the queue's.
            if (wParam == TRANSCODE_STATUS_ENDED) krgui::FreeDelete<TranscodeJob>(lParam);
            break;
        default:
            // Values, or pointers that stay their sender's.
            break;
    }
}

// Only WM_OPEN_URL has a meaningful result, the 1 or 0 of OnOpenUrl, and its text is not released
// here. Everything else answers 1, whether it was handled or only queued.
LRESULT CDialogStageEdu::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A sent question with an answer for its sender, at any time.
    if (message == WM_OPEN_URL) return OnOpenUrl(reinterpret_cast<const char*>(lParam));
    if (!m_bInitDone) {
        // The opening's own waits deliver events before the seats, panels
        // and chat exist: they wait for its end.
        m_held.push_back({message, wParam, lParam});
        // Nothing has been handled or released at this point, so the payload has to stay valid for
        // as long as the entry sits in m_held.
        return 1;
    }
    Handle(message, wParam, lParam);
    // The media threads decide on a copy of what the message may have changed.
    if (DisplayThreadRunning()) RebuildGate();
    // Runs after the handlers and the gate rebuild, so the callback sees the finished state. A
    // message that was only queued does not trigger it.
    if (m_onHandled) m_onHandled();
    return 1;
}

// The first helper to return true ends the dispatch, so their order decides who gets a message
// that two of them know. Only HandleRoomEvent leaves the release to this method; any other helper
// that returns true must have settled the payload itself, because nothing after it does.
void CDialogStageEdu::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (HandleConnectionMessage(message, wParam, lParam) || HandleMediaMessage(message, wParam, lParam)) return;
    if (HandleRoomEvent(message, wParam, lParam)) {
        FreePayload(message, wParam, lParam);
        return;
    }
    if (HandleDeviceMessage(message, wParam, lParam) || HandleTrayMessage(message, wParam, lParam)) return;
    if (HandleNotice(message, wParam, lParam)) return;
    if (HandlePlaybackMessage(message, wParam, lParam)) return;
    if (HandleShareMessage(message, wParam, lParam)) return;
    // Lesson() can return null, so the cases below test it before use. The uid is simply wParam
    // cut to 32 bits and means a member only in the member messages.
    CVentrelInfoEducation* lesson = Lesson();
    const uint32_t uid = static_cast<uint32_t>(wParam);
    switch (message) {
        // Status 0 to 2 allows the start and 5 or more withdraws it, while 3 and 4 leave the flag
        // as it was. A move from 2 to 3 thus keeps the permission.
        case IOM_ROOM_STATUS: {
            const uint8_t status = static_cast<uint8_t>(lParam);
            if (g_pVentrel) g_pVentrel->SetRoomStatus(status);
            if (lesson) {
                if (status <= 2)
                    lesson->SetTeacherAllowStart(true);
                else if (status >= 5)
                    lesson->SetTeacherAllowStart(false);
            }
            break;
        }
        case IOM_MEMBER_ONLINE:
            ShowMemberStatusLine(uid, 0);
            break;
        case IOM_MEMBER_OFFLINE: {
            if (!g_pVentrel) break;
            if (CRoomMember* m = g_pVentrel->GetMemberInfoByUid(uid, false)) {
                // The seat is given up before OnMemberLeft runs. A uid without a member record
                // skips both steps, but the link and teacher checks below still run.
                g_pVentrel->LeaveSeat(m, 6, false);
                OnMemberLeft(m);
            }
            // The student of an open link without a question left: the link ends.
            if (IsTeacher() && lesson && uid != 0 && uid == lesson->KnownStudentUidInAsking() &&
                lesson->IsAskActive() && lesson->GetAskRecordId() == 0)
                AnswerOrTalk(false, uid, 0, 0, nullptr, nullptr);
            const CRoomMember* teacher = lesson ? lesson->GetTeacherMember() : nullptr;
            // The line appears only on clients other than the teacher's own, and a uid of 0 never
            // counts as the teacher.
            if (teacher && uid != 0 && uid == teacher->unUid && !IsTeacher())
                AddSystemLine("老师：" + teacher->strNickName + " 离开教室。");
            break;
        }
        case IOM_ACTIVE_MEMBERS: {
            if (g_pVentrel && lParam) {
                // wParam is the array's size in bytes, four per id: 12 gives three ids, and 14
                // also gives three because the remainder is dropped. The ids are copied since the
                // payload is released after the switch.
                std::vector<uint32_t> ids(wParam / 4);
                if (!ids.empty()) std::memcpy(ids.data(), reinterpret_cast<const void*>(lParam), ids.size() * 4);
                g_pVentrel->MarkActiveMembers(ids);
            }
            break;
        }
        case IOM_MEMBER_STATUS: {
            // The line is written before this message's status is stored; swapping the two steps
            // would let it see the new value.
            ShowMemberStatusLine(uid, 2);
            const uint8_t status = static_cast<uint8_t>(lParam);
            if (g_pVentrel) g_pVentrel->SetMemberStatus(uid, &status);
            break;
        }
        // Stores the status just as IOM_MEMBER_STATUS does, but writes no status line.
        case IOM_MEMBER_STATUS_APPEND: {
            const uint8_t status = static_cast<uint8_t>(lParam);
            if (g_pVentrel) g_pVentrel->SetMemberStatus(uid, &status);
            break;
        }
        case IOM_SEAT_CHANGE:
        case IOM_STUDENT_CHANGE:
            if (CRoomMember* m = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(uid, false) : nullptr) {
                g_pVentrel->LeaveSeat(m, message == IOM_SEAT_CHANGE ? 5 : 4, false);
                OnMemberLeft(m);
            }
            break;
        case IOM_ROOM_MEDIA_STATE:
            if (!lParam) break;
            // After startup the record is not kept, and the break leads to its release below.
            if (m_bStartupDone) break;  // shown already: nothing to resume
            // A newer state replaces the one kept for the first show.
            FreeRoomMediaStateRecord(m_pRoomMediaState);
            // Ownership moves to m_pRoomMediaState, so the return has to skip FreePayload; a break
            // here would leave the member pointing at released memory.
            m_pRoomMediaState = reinterpret_cast<RoomMediaStateRecord*>(lParam);
            return;
        case WM_HTML_MSG:
            if (lParam) OnHtmlMsg(reinterpret_cast<const char*>(lParam));
            break;
        case WM_UPDATE_MEDIA_RECORD:
            // Only a wParam of 9 brings the student list; with other values the text is just
            // released.
            if (wParam == 9 && lParam) ShowStudentList(reinterpret_cast<const char*>(lParam));
            break;
        case WM_MEMBERS_MARKED:
            if (lesson) SetTeacherOnChatPage(lesson->GetTeacherMember());
            break;
        case WM_MEMBER_CHANGED: {
            // lParam may name a member that is gone: only the id is read.
            CRoomMember* m = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(uid, false) : nullptr;
            if (m && m->byKind == MEMBER_KIND_TEACHER) SetTeacherOnChatPage(m);
            break;
        }
        case WM_LESSON_INFO_CHANGED:
            UpdateWindowTitle();
            break;
        case WM_SYS_TEXT_MSG:
            if (lParam) AddSystemLine(reinterpret_cast<const char*>(lParam));
            break;
        case WM_ROOM_STATUS_CHANGED:
            // The signed cast lets a wParam with all bits set compare equal to -1. The status goes
            // to the page as decimal text, so 3 becomes "3", and only once the member list has a
            // document.
            if (static_cast<intptr_t>(wParam) == -1 && IsTeacher())
                if (CStagePanel* list = Panel(kPanelMemberList); list && list->HasDocument())
                    list->Call("modiStatus", {std::to_string(static_cast<uint8_t>(lParam))});
            break;
        case WM_WEB_ACCESS_RESULT:
            // The lesson object takes the request.
            if (g_pVentrel && lParam) {
                g_pVentrel->OnWebAccessResult(reinterpret_cast<JsonReaderParam*>(lParam));
                return;
            }
            // Without a room object nobody has taken the request, so it falls through to the
            // release below.
            break;
        case WM_FTP_PROGRESS:
            OnFtpProgress(wParam, lParam);  // frees the payload
            return;
        case WM_LOG_TEXT:
            // The text is passed as an argument and not as the format, so percent signs in it are
            // printed as they stand.
            if (lParam) AppLogFilePrintf("%s", reinterpret_cast<const char*>(lParam));
            break;
        case WM_CLOSE:
            OnClose();
            break;
        case WM_TOGGLE_TEACH_AREA_FULL:
        case WM_TOGGLE_BOARD_FULL:
            ToggleTeachAreaFull();
            break;
        case WM_START_LESSON:
            // Bit 0 of wParam is the fresh flag. SyncRoomStatus posts 0 to resume a running class,
            // which leaves the student in the seat.
            StartGame((wParam & 1) != 0);
            break;
        case WM_END_LESSON:
            ConfirmEndLesson();
            break;
        case WM_LESSONFILE_EDIT_REPLY:
            OnLessonFileEditReply(wParam, reinterpret_cast<const char*>(lParam));
            break;
        case WM_UPLOAD_REFUSED:
            // The web service's box has told why; the recording stays.
            OnAutoUploadOver(false);
            break;
        default:
            // A message that has a name but no case here passes without a log entry and still goes
            // through FreePayload.
            if (!KRWndMessageName(message))
                KRLOG("CDialogStageEdu", 1, "unknown message %u freed\n", message);
            break;
    }
    FreePayload(message, wParam, lParam);
}

// Acts on two texts and ignores the rest. The first page report starts a timer whose tick calls
// NavigateNextPanel, and the closing text starts the timer that hides the window.
void CDialogStageEdu::OnHtmlMsg(const std::string& text) {
    if (text == "msgPageLoadOk") {
        // Only the first: the panels load once.
        if (m_bChatPageLoaded || m_nLodingWebPageIndex != 0 || m_bStartupDone) return;
        // Set before the steps below, so a second report that arrives while they run is turned
        // away by the test above.
        m_bChatPageLoaded = true;
        Event("msgPageLoadOk");
        StartTimer(ID_TIMER_LOAD_HTML, KRGetTiming().stageLoadHtmlMs);
        if (!IsTeacher())
            if (CVentrelInfoEducation* lesson = Lesson())
                if (CRoomMember* t = lesson->GetTeacherMember(); t && t->IsActive()) SetTeacherOnChatPage(t);
        AppLogFilePrintf("WM_HTML_MSG: pstrMsg = %s, m_nLoadedWebPageCount = %d", text.c_str(),
                         m_nLoadedWebPageCount);
        if (m_pChat && m_pChat->Widget()) m_pChat->Widget()->show();
        ReduceLoadedWebPageCount();
        FlushChat();
    } else if (text == "closeMainWin") {
        StartTimer(ID_TIMER_HIDE_WINDOW, KRGetTiming().stageHideWindowMs);
        OnGuestNoticeClosed();
    }
}

// Returns 1 only if the opener accepted the link; a null text, a refused scheme and a failed
// opening all give the sender 0.
LRESULT CDialogStageEdu::OnOpenUrl(const char* url) {
    // Only web and FTP links leave for the browser; the opener would take
    // other schemes too.
    if (!url || !IsBrowserUrl(url)) return 0;
    return krplat::OpenUrl(url) ? 1 : 0;
}

void CDialogStageEdu::OnTimer(unsigned id) {
    // A one-shot timer is stopped before its handler runs. Stopping it afterwards would also
    // cancel a timer that the handler had just started again under the same id.
    if (IsOneShotStageTimer(id)) KillTimer(id);
    if (OnShareTimer(id)) return;
    switch (id) {
        case ID_TIMER_FLUSH_CHAT:
            FlushChat();
            break;
        case ID_TIMER_PAGES_LATE:
            KRLOG("CDialogStageEdu", 1, "the panels are late (%d left)\n", m_nLoadedWebPageCount);
            // The completion step runs even with panels outstanding, so a page that never reports
            // cannot hold the stage back.
            OnAllWebPagesLoaded();
            break;
        case ID_TIMER_CLOSE30:
            SetProgress("close30");
            break;
        case ID_TIMER_HIDE_WINDOW:
            hide();
            break;
        case ID_TIMER_MEMBER_LIST:
            TickMemberList();
            break;
        case ID_TIMER_LOAD_HTML:
            NavigateNextPanel();
            break;
        case ID_TIMER_CAMERA_BUTTON:
            ShowLocalVideo(false);
            break;
        case ID_TIMER_RESTART_CAMERA:
            ReStartCamera();
            break;
        case ID_TIMER_CAMERA_OPEN_FAILED:
            m_ask("打开摄像头出错!\n摄像头可能已被其它程序占用。", "信息提示@10", KR_MB_OK);
            break;
        case ID_TIMER_REFRESH_TRAY:
            // A dead program's tray item goes with its bus name: nothing to repaint.
            break;
        case ID_TIMER_LOCAL_FILE_PLAY:
            ShowPendingExam();
            break;
        case ID_TIMER_AV_LINK_TIMEOUT:
            OnAvLinkTimeout();
            break;
        case ID_TIMER_QUIZ_FINISH:
            OnQuizFinishTimer();
            break;
        default:
            // Ids not listed above go to OnStageTimer first, and to OnConnectionTimer only if that
            // one declines them.
            if (!OnStageTimer(id)) OnConnectionTimer(id);
            break;
    }
}
