// The lesson's start and end on the stage. The teacher's client owns the
// transitions and makes them in a fixed order: the web service's lesson
// state, the room status on the message server, the peer message that
// tells every member, then the teacher's own tools. The members' stages
// only mirror them. Web requests of the GUI thread wait on a worker
// (WebWait); the room-status reads wait for the server's reply.
#include "KRTermCmdIFace.h"
#include "KRTermAVControl.h"
#include "DialogStageEdu.h"

#include <cstdint>
#include <ctime>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "NoteParentStatic.h"
#include "NoteVideoTape.h"
#include "RoomMember.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

namespace {

// Moves a lesson between its states and keeps the web service, the message server and this client
// in step. StartGame and EndGame carry out a change, OnLessonBegun and OnLessonEnded store one
// from values passed in, and SyncRoomStatus compares the room status with the server's and repairs
// the difference. The lesson object links them: its state is updated first, and the room status
// and the message to the room are taken from it afterwards. The start timer and the teaching tape
// follow these changes, each with a method to switch it on and off.
constexpr uint8_t kToRoom = 2;
// Stands for a status that could not be read; GetServerRoomStatus tries again when it sees this
// value.
constexpr uint8_t kRoomUnknown = 255;

// True for 2, 3 and 4. 1, 5 and the unknown 255 all count as not in class.
bool InClass(uint8_t roomStatus) { return roomStatus >= 2 && roomStatus <= 4; }

}  // namespace

// The old timer is always stopped first, so at most one is pending. It stays off if there is no
// lesson or no start lies ahead.
void CDialogStageEdu::ArmLessonStartTimer(bool arm) {
    KillTimer(ID_TIMER_LESSON_START);
    if (!arm) return;
    CVentrelInfoEducation* lesson = Lesson();
    // A start more than 24.8 days ahead is reached through several ticks.
    const int ms = lesson ? LessonStartTimerMs(lesson->GetSecondsToStart()) : 0;
    if (ms > 0) SetTimer(ID_TIMER_LESSON_START, ms);
}

// With a start 30 days ahead the first tick comes after about 24.8 days, finds some 5 days left
// and only arms the timer again. The notice and the start follow when no seconds remain.
void CDialogStageEdu::OnLessonStartTimer() {
    CVentrelInfoEducation* lesson = Lesson();
    if (lesson && lesson->GetSecondsToStart() > 0) {
        // The capped period ran out before the planned start.
        ArmLessonStartTimer(true);
        return;
    }
    if (m_ask) m_ask("上课时间到了！马上开始上课。", "开始上课", KR_MB_OK);
    StartGame(true);
}

// The teacher's client does the whole transition; any other only frees the seat on a fresh start,
// sets its own room status and allows the start. With fresh false the student stays seated, as
// needed when a running class is resumed.
void CDialogStageEdu::StartGame(bool fresh) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return;
    const bool teacher = IsTeacher();
    const uint32_t self = g_pVentrel->GetLoginUserUid();
    const uint32_t roomId = g_pVentrel->GetRoomId();
    KRLOG("CDialogStageEdu", 0, "StartGame fresh=%d teacher=%d\n", fresh ? 1 : 0, teacher ? 1 : 0);
    Event("start-game");
    if (teacher) {
        // The exam, the main panel, local playback and room media are all wound up before the new
        // state is announced, so the class does not open on top of them.
        if (lesson->GetExamText()) lesson->EndExam();
        ShowMainWebPanel(false);
        if (CStagePanel* list = Panel(kPanelMemberList)) list->Call("ignoreAskAll", {});
        m_bLocalPlaying = false;
        lesson->SetPlaybackActive(false);
        // Only the service this program started ends here.
        StopLessonServices();
        StageTermRemoteEduControl(0, 0, 0, nullptr);
        LeaveRoomMedia();
        const bool remote = lesson->GetRemoteContorlStatusFromWeb() == REMOTE_CONTROL_STARTED;
        ShowTeachingArea(!remote);
        if (remote) KRLOG("CDialogStageEdu", 0, "StartGame: the student board comes with remote input\n");
        StageTermSetSelfVideoFilter(self, g_pVentrel->GetLoginUserType(), 0);
        SwapSeatPanels(!m_bInTeacherAnswer);
        // Comes after the teaching area has been shown or hidden. The call does nothing if a board
        // tape is already running or remote control has not ended.
        StartTeachVideoTape();
    }
    if (fresh) {
        if (CRoomMember* student = lesson->GetStudent()) g_pVentrel->LeaveSeat(student, 4, teacher);
    }
    if (teacher) {
        // The timer is off during the web requests so that it cannot fire and begin the same
        // lesson again; afterwards it is set from the seconds then remaining.
        ArmLessonStartTimer(false);
        lesson->UpdateLessonStateToWeb(LESSON_STATE_IN_CLASS);
        lesson->UpdateRoomStatusByLessonState();
        ArmLessonStartTimer(true);
        StartRecord();
        StageTermSetRoomStatus(roomId, 2);
        // Start time and state are read only after the web update, so the members receive the
        // values that update left in the lesson object.
        SendCustom(kToRoom, roomId, CUSTOM_MSG_LESSON_BEGIN, lesson->GetRealStartTime(), lesson->GetLessonState(), 0,
                   nullptr);
        if (const CRoomMember* t = lesson->GetTeacherMember()) {
            KRLOG("CDialogStageEdu", 0, "StartGame IFace_ControlAV unUid =%d AV_CTRL_OPEN_V && AV_CTRL_OPEN_A \n",
                  t->unUid);
            StageTermControlAV(t->unUid, AV_CTRL_OPEN_V);
            StageTermControlAV(t->unUid, AV_CTRL_OPEN_A);
        }
    }
    // Reached on every client: this sets the local room status, whereas the server's copy was set
    // above by the teacher alone.
    g_pVentrel->SetRoomStatus(2);
    lesson->SetTeacherAllowStart(true);
    CStagePanel* tools = Panel(kPanelTools);
    if (teacher && tools && tools->HasDocument()) {
        InitToolsShow(0x30003);
        // Comes after InitToolsShow has set up the strip, so the record button shows the recording
        // already in progress.
        if (m_bRecording) tools->Call("doCall", {"record", "clicked"});
    }
}

// Does nothing unless room media is playing. The playing flag is cleared before the message goes
// out, so whoever handles it already finds playback off.
void CDialogStageEdu::LeaveRoomMedia() {
    if (!StageTermPlayVCR()) return;
    StageTermSetPlayVCR(0);
    krgui::SendMessage(GetSafeHwnd(), WM_MEDIA_PLAY_STATE, 0, 1);
}

void CDialogStageEdu::ConfirmEndLesson() {
    if (AskTeacherExit(false) == 6) EndGame();
}

void CDialogStageEdu::EndGame() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return;
    const bool teacher = IsTeacher();
    const uint32_t roomId = g_pVentrel->GetRoomId();
    KRLOG("CDialogStageEdu", 0, "EndGame\n");
    Event("end-game");
    if (lesson->GetExamText()) lesson->EndExam();
    // The recording is closed before the lesson state changes, and well before OfferAutoUpload at
    // the end.
    if (m_bRecording) StopRecord();
    krgui::SendMessage(GetSafeHwnd(), WM_VIDEO_STATIC_DBCLICK, 0, 1);
    ArmLessonStartTimer(false);
    lesson->UpdateLessonStateToWeb(LESSON_STATE_ENDED);
    lesson->UpdateRoomStatusByLessonState();
    ArmLessonStartTimer(true);
    const uint8_t state = lesson->GetLessonState();
    // The state is read back and not assumed: if the web service did not end the lesson, the room
    // goes to 1 instead of 5, and the message below carries this computer's clock time.
    StageTermSetRoomStatus(roomId, state == LESSON_STATE_ENDED ? 5 : 1);
    LeaveRoomMedia();
    // The server's end time only once it has ended the lesson.
    const uint32_t end =
        state == LESSON_STATE_ENDED ? lesson->GetRealEndTime() : static_cast<uint32_t>(time(nullptr));
    SendCustom(kToRoom, roomId, CUSTOM_MSG_LESSON_END, end, state, 0, nullptr);
    lesson->SetRemoteContorlEnd();
    if (teacher) {
        EndCurrentAnswer();
        SwapSeatPanels(true);
        InitToolsShow(lesson->GetRecordVideoOption() ? 0xF30030 : 0x30030);
    }
    OfferAutoUpload();
}

// The state has to be stored before UpdateRoomStatusByLessonState, which works from it.
// OnLessonEnded keeps the same order.
void CDialogStageEdu::OnLessonBegun(uint32_t realStart, uint8_t state) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    lesson->SetRealStartTime(realStart);
    lesson->SetLessonState(state);
    lesson->UpdateRoomStatusByLessonState();
    lesson->SetTeacherAllowStart(true);
    UpdateWindowTitle();
}

void CDialogStageEdu::OnLessonEnded(uint32_t realEnd, uint8_t state) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    lesson->SetRealEndTime(realEnd);
    lesson->SetLessonState(state);
    lesson->UpdateRoomStatusByLessonState();
    // The start is allowed again only if the lesson went back to not started; an ended lesson
    // withdraws it.
    lesson->SetTeacherAllowStart(state == LESSON_STATE_NOT_STARTED);
    if (m_videoTeacher) m_videoTeacher->PostRefresh();
    if (m_videoStudent) m_videoStudent->PostRefresh();
    UpdateWindowTitle();
}

// Asks up to five times and stops at the first known status: replies of 255, 255 and 2 return 2
// after three reads. Five unknown replies return 255, which callers must expect.
uint8_t CDialogStageEdu::GetServerRoomStatus() {
    const uint32_t roomId = g_pVentrel ? g_pVentrel->GetRoomId() : 0;
    int tries = 0;
    while (tries < 5) {
        ++tries;
        const int status = StageTermGetRoomStatus(roomId);
        if (status != kRoomUnknown) return static_cast<uint8_t>(status);
    }
    KRLOG("CDialogStageEdu", 6, "IFace_GetVentrelRoomStatus = 255, nTry = %d\n", tries + 1);
    return kRoomUnknown;
}

// The teacher's client imposes its own lesson state on the server, while the others adopt what the
// server reports. The result is the server's last reply and may be kRoomUnknown.
uint8_t CDialogStageEdu::SyncRoomStatus(bool reconnected) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return kRoomUnknown;
    const uint32_t roomId = g_pVentrel->GetRoomId();
    const bool onDemand = lesson->IsOnDemandMode();
    CStagePanel* tools = Panel(kPanelTools);
    uint8_t server = kRoomUnknown;
    if (IsTeacher()) {
        if (!reconnected) KRLOG("CDialogStageEdu", 0, "SyncRoomStatus: the question state comes with the quiz\n");
        const uint8_t wanted = lesson->UpdateRoomStatusByLessonState();
        server = GetServerRoomStatus();
        // The status is read again after being set, so the steps below follow what the server
        // holds and not what was asked for.
        if (server != wanted) {
            StageTermSetRoomStatus(roomId, wanted);
            server = GetServerRoomStatus();
        }
        if (InClass(server)) {
            // The lesson goes on without freeing the student seat.
            if (!reconnected) krgui::PostMessage(GetSafeHwnd(), WM_START_LESSON, 0, 0, nullptr);
            // When the posted message later reaches StartGame, this is called a second time; a
            // board tape already running makes that call return at once.
            StartTeachVideoTape();
        } else {
            if (m_bTapeRunning) StopTeachVideoTape();
            if (!onDemand) EndCurrentAnswer();
        }
        return server;
    }
    server = GetServerRoomStatus();
    g_pVentrel->SetRoomStatus(server);
    if (InClass(server)) {
        lesson->SetTeacherAllowStart(true);
        StopLessonServices();
        StageTermRemoteEduControl(0, 0, 0, nullptr);
        if (tools) tools->Call("doCall", {"local_file_play", "disable"});
    } else {
        // Outside class a user still shown as asking gives up the seat, except in on-demand mode,
        // where the question may go on.
        if (!onDemand && lesson->IsLoginUserInAsking()) {
            const uint32_t self = g_pVentrel->GetLoginUserUid();
            if (CRoomMember* m = g_pVentrel->GetMemberInfoByUid(self, false)) g_pVentrel->LeaveSeat(m, 2, true);
        }
        lesson->SetTeacherAllowStart(false);
        if (tools) tools->Call("doCall", {"local_file_play", "normal"});
    }
    SetAskButton(255);
    return server;
}

void CDialogStageEdu::StartTeachVideoTape() {
    CVentrelInfoEducation* lesson = Lesson();
    if (m_bTapeRunning || !lesson || lesson->GetRemoteContorlStatus() != REMOTE_CONTROL_ENDED) return;
    // Only the board's tape needs a teaching area to grab; a desktop share goes ahead without one.
    if (!m_bDesktopShare && !m_pTeachingArea) {
        KRLOG("CDialogStageEdu", 1, "StartTeachVideoTape: no teaching area to grab\n");
        return;
    }
    if (!m_pTape) {
        m_pTape = std::make_unique<CNoteVideoTape>();
    }
    m_pTape->StartShare(m_bDesktopShare ? kTapeDesktopWnd : m_pTeachingArea->GetSafeHwnd());
    // A desktop share is the sharing's own tape, not the board's.
    if (!m_bDesktopShare) m_bTapeRunning = true;
}

// Can be called with no tape made yet. Both flags are cleared, so the next start grabs the board
// and not the desktop, and the tape object is kept for reuse.
void CDialogStageEdu::StopTeachVideoTape() {
    if (m_pTape) m_pTape->StopVideoTape();
    m_bDesktopShare = false;
    m_bTapeRunning = false;
}
