#pragma once
// The lesson stage window: the program's main window while a lesson is open.
// It logs on to the message server, shows who is in the room in its seats,
// its member list, its caption and its chat, takes every notice the other
// parts of the program post to the main window, and is left again through
// its exit questions. GUI thread.

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRWindow.h"
#include "RoomMember.h"
#include "OstrelApp.h"
#include "PageScript.h"
#include "StagePanel.h"
#include "StageCustom.h"
#include "StageRules.h"

class CAdImageStatic;
class CDialogSimplWeb2;
class CDialogLocalVideo;
class CNoteBlackBroad;
class CNoteRemoteInputGate;
class CNoteParentStatic;
class CKRDXCamera;
class CKRCameraView;
class CMSCollectAudio;
class CMessageCenter;
class CStageDeviceMonitor;
class CStageTray;
struct DeviceBroadcast;
struct CameraFrame;
struct CameraParam;
struct KRWaveHdr;
class CNoteVideoTape;
class CVideoStatic;
class CVentrelInfoEducation;
class CRoomMember;
class QEventLoop;
struct FtpItem;
struct RoomMediaStateRecord;
struct TranscodeJob;
struct CustomMsgRecord;

// The stage is closing: threads of the lesson end when they see it.
extern std::atomic<uint8_t> g_bQuit;
// The microphone gain in quarter steps (1 to 32).
extern std::atomic<int> g_nMicGain;
// The student being answered may send its own video (set once it is on the
// guest connection).
extern std::atomic<uint8_t> g_bStudentReadySendVideo;

class CDialogStageEdu : public krgui::KRWnd<QDialog>, public CLessonStageIFace, public CStageJsIFace {
    Q_OBJECT
public:
    enum { IDOK = 1, IDCANCEL = 2 };
    // Control ids of the panels.
    enum : int { kPanelMain = 1127, kPanelBulletin = 1129, kPanelMemberList = 1163, kPanelTools = 1172 };

    // `factory` makes the panels (the program's browser views by default).
    explicit CDialogStageEdu(QWidget* parent = nullptr, CStagePanelFactory* factory = nullptr);
    ~CDialogStageEdu() override;

    // The stage while one exists, else null.
    static CDialogStageEdu* GetInstance();

    // The lesson loop's side ------------------------------------------------------
    void SetLoginMember(MemberRecord* member) override { m_pLoginMember = member; }
    void SetHttpJsonReader(CHttpJsonReader* reader) override { m_pHttpJsonReader = reader; }
    // 1 to 32 is kept, anything else becomes 4.
    void SetMicGain(uint8_t gain) override;
    void SetSkin(QImage* skin) override { m_pSkin = skin; }
    int DoModal() override;

    // Page commands (DialogStageEduCommands.cpp): sub-commands compared without
    // case, parameters read as texts and numbers, "" for anything unknown ------
    void OnJsCallQb(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallBs(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallTeacherTools(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallTools(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallTc(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallMsg(const std::vector<std::string>& params, std::string& result) override;
    void OnJsCallAsk(const std::vector<std::string>& params, std::string& result) override;
    void SendTextMessage(const std::string& text, long number, int flag) override;

    // Start-up: 1 when the stage opened, 0 after a failed log-on.
    int OnInitDialog();
    void UpdateWindowTitle();
    std::string CaptionText() const;

    // Messages and timers --------------------------------------------------------------
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;
    // Frees a payload by the rule its poster uses for `message`.
    static void FreePayload(UINT message, WPARAM wParam, LPARAM lParam);

    // Leaving ---------------------------------------------------------------------------
    void OnOK();
    void OnCancel();
    void OnClose();
    bool CanExit();
    // 6 yes (or "课上完了"), 7 no (or "临时退出"), 2 cancel.
    int AskTeacherExit(bool leaving);
    bool EndCurrentAnswer();
    // The account was taken over or the server threw the user out (set by
    // the connection handling): 0 elsewhere, 1 forced, other lost.
    void SetForcedOffline(int reason) {
        m_bForcedOffline = true;
        m_nForcedOfflineReason = reason;
    }

    // Seats, members, chat, panels ----------------------------------------------------
    void InitSeatPanels();
    void BindSeatPanels();
    void ShowMemberStatusLine(uint32_t uid, int status);
    void OnMemberLeft(CRoomMember* member);
    // Queues one chat line and flushes. `senderId` 0: a system line of `kind`.
    void AddChatLine(const std::string& text, uint32_t senderId, const char* senderName, const char* tag,
                     uint32_t receiverId, uint8_t kind);
    void AddSystemLine(const std::string& text) { AddChatLine(text, 0, nullptr, nullptr, 0, 0); }
    void FlushChat();
    void SetTeacherOnChatPage(CRoomMember* member);
    void ReduceLoadedWebPageCount();
    void OnAllWebPagesLoaded();
    void ShowStudentList(const std::string& list);
    void ApplyLayout();

    // The "getPara" text of "bs", "ask", "tc" or "teacherTools".
    std::string GetParaText(const std::string& group);

    // Chat sending and the chat window (DialogStageEduChat.cpp) -------------------------
    // Sends one chat record (request 17) to the room (receiver 0) or one
    // member; a private one shows at once with `showLocally`.
    void SendChatText(const std::string& text, uint32_t receiverId, bool showLocally);
    // Messages whose pictures are still uploading.
    size_t PendingChatSends() const { return m_pendingSends.size(); }
    // 1 dock, 2 the floating window was hidden, 3 it was closed.
    void DockChatWindow(int mode);
    void FloatChatWindow();
    void PlaceFloatingChat(const StageRect& rect, bool moveAndSize);
    bool IsChatFloating() const { return m_bChatFloating; }
    StageRect FloatChatRect() const { return m_rcFloatChat; }
    void SetFloatChatRect(const StageRect& r) { m_rcFloatChat = r; }

    // File transfers (DialogStageEduTransfer.cpp) ---------------------------------------
    // One step of an FTP item of the lesson object's queue; frees the payload.
    void OnFtpProgress(WPARAM step, LPARAM lParam);
    // Queues an item on server entry `server` (FTP_SERVER_*); false when it
    // was refused (a remote path leaving the root, the size check).
    bool QueueFtpItem(int server, uint8_t kind, int32_t key, const std::string& remotePath, bool absolute,
                      const std::string& localPath, uint8_t flags, bool atFront);
    // Chooses courseware files and queues them for transcoding: the count.
    int AddCoursewareFiles(const std::string& prefix);
    // Keys of chat pictures and shared-file uploads: one process-wide
    // counter that only grows.
    static int32_t NextTransferKey();
    // Where the stage asks for files: a save dialog (one path proposed) or
    // a multi-select open dialog; empty when cancelled. Tests answer here.
    using ChooseFilesFn = std::function<std::vector<std::string>(bool save, const std::string& filter,
                                                                 const std::string& proposed)>;
    ChooseFilesFn& ChooseFiles() { return m_chooseFiles; }
    std::vector<std::string> ChooseFilesNow(bool save, const std::string& filter, const std::string& proposed);
    // A converted courseware job whose upload the stage follows: owned by
    // the stage until that upload's last step.
    void AdoptCoursewareJob(TranscodeJob* job);
    // The bulletin editor (its window comes with the stage's timers): open
    // while set, and how it is closed.
    bool m_bBulletinEditorOpen = false;
    std::function<void()> m_closeBulletinEditor;

    // Room events and peer messages (DialogStageEduCustom.cpp) ---------------------------
    // Acts on a peer message when its sender may send that kind to this
    // stage; anything else is logged and dropped. The record stays the caller's.
    void DisposalCustomMessage(const CustomMsgRecord* record);
    bool IsRememberedKey(uint32_t key) const { return m_recentKeys.IsRememberedKey(key); }
    void RememberKey(uint32_t key) { m_recentKeys.RememberKey(key); }
    // The student the teacher's stage last invited to the answer link.
    uint32_t InvitedUid() const { return m_unInvitedUid; }
    void SetInvitedUid(uint32_t uid) { m_unInvitedUid = uid; }
    int MediaVolume() const { return m_nMediaVolume; }
    CNoteBlackBroad* StudentBoard() const { return m_stShowScreenShot; }
    CNoteRemoteInputGate* RemoteGate() const { return m_pRemoteGate.get(); }
    uint32_t LastStudentListTick() const { return m_dwLastStudentListTick; }

    // Window states (DialogStageEduLayout.cpp) ---------------------------------------------
    void ShowStagePanels(bool show);
    void ToggleTeachAreaFull();
    void ShowMainWebPanel(bool show);
    void MaximiseQuizPanel(bool max);
    void ZoomChat(bool zoom);
    // Lesson start and end (DialogStageEduLesson.cpp) ----------------------------------------
    // `fresh` frees the student seat; a teacher's start changes the web
    // service's state, the room status and the members' stages.
    void StartGame(bool fresh);
    // The teacher's end question; EndGame on its answer 6.
    void ConfirmEndLesson();
    void EndGame();
    // Timer 43 until the planned start; stopped without `arm`.
    void ArmLessonStartTimer(bool arm);
    // Timer 43's tick: armed again while the start is ahead, else the lesson starts.
    void OnLessonStartTimer();
    // Room media that plays stops when a lesson starts or ends.
    void LeaveRoomMedia();
    void OnLessonBegun(uint32_t realStart, uint8_t state);
    void OnLessonEnded(uint32_t realEnd, uint8_t state);
    // The room's status on the server, 255 when it stays unknown.
    uint8_t GetServerRoomStatus();
    uint8_t SyncRoomStatus(bool reconnected);
    void StartTeachVideoTape();
    void StopTeachVideoTape();
    bool IsTapeRunning() const { return m_bTapeRunning; }
    CNoteVideoTape* Tape() const { return m_pTape.get(); }
    bool IsRecording() const { return m_bRecording; }
    bool IsAutoUploadDeclined() const { return m_bAutoUploadDeclined; }

    // The tools strip (DialogStageEduPanels.cpp): its buttons for the role
    // and the lesson, and the ask button (255 works the state out).
    void InitToolsShow(uint32_t mask);
    void SetAskButton(int state);
    // Once the tools page has loaded: the buttons for the role, the lesson
    // state and the recording, then the volumes.
    void InitToolsPage();
    bool IsToolsPageReady() const { return m_bToolsPageReady; }
    void SetToolsStatus(const std::string& name, const std::string& state);
    void SetPlaySliderStatus(bool disabled);
    void SetSliders();
    void SetRemoteControlStatus();
    // The member list's mark of an answer or talk (`value` the question
    // record, 0 for a talk) that starts or failed.
    void StartAnswerOrTalk(uint32_t value, uint32_t uid, bool talk);
    // Teacher only; kept until the member list has loaded.
    void SetPlayingFid(uint32_t fid);
    // A navigation of a panel; true cancels it (a clicked web or FTP link
    // went to the browser).
    bool OnBeforeNavigate(const std::string& url, unsigned flags);
    bool IsSpeakerMuted() const { return m_bSpeakerMuted; }
    bool IsMicMuted() const { return m_bMicMuted; }
    // Set by the lesson's recording while it runs.
    void SetRecordingVideo(bool on) { m_bRecordingVideo = on; }
    // The period timer `id` last started with, 0 when it never ran.
    int StartedTimerPeriod(unsigned id) const;
    // The local video window in the visible board's lower right corner;
    // `first` sizes it when it has no size yet.
    void PlaceLocalVideoWindow(bool first);
    CDialogLocalVideo* LocalVideoWindow() const { return m_pDlgLocalVideo; }
    // The advertisement over a student's board (DialogStageEduAd.cpp); null
    // on the teacher's stage.
    CAdImageStatic* Advertisement() const { return m_pstBlackBroadAd; }
    void CreateAdvertisement();
    void PlaceAdvertisement();
    // Whether the teacher's panel was visible before.
    bool SwapSeatPanels(bool teacher);
    // A minimise request, from the window manager or the stage's own
    // callers; false when the stage stays up.
    bool OnSysMinimise();
    bool IsTeachAreaFull() const { return m_bTeachAreaFull; }
    bool IsChatZoomed() const { return m_bChatZoomed; }
    // The floating screen-share toolbar (shown, at the top of the work area).
    std::function<void(bool, bool)>& FloatTools() { return m_floatTools; }
    // The teacher's teaching area (DialogStageEduArea.cpp); null on other
    // clients and before the opening made it.
    CNoteParentStatic* TeachingArea() const { return m_pTeachingArea; }

    // Quizzes, questions and answering a student (DialogStageEduQuiz.cpp,
    // DialogStageEduAsk.cpp) -------------------------------------------------------------
    // A received quiz record (0x2008) whose sender the table allowed; a
    // record too short for its texts is dropped.
    void OnExamMessage(const CustomMsgRecord& r);
    // The graded result in its window (a second one replaces the first).
    void ShowQuizResult(const std::string& text);
    // The student's ask window in class; refusals and the guest notice else.
    void ShowAskWindow();
    // The guest notice, shown once the current call has returned; its end
    // with "closeMainWin" ends the program instead of the room choice.
    void ShowGuestNotice(const std::string& title, const std::string& notice);
    // Starts (invites) or ends the audio/video link with `uid`; `name` and
    // `text` (UTF-8, null for none) make the link payload.
    void AnswerOrTalk(bool start, uint32_t uid, uint32_t value, uint8_t kind, const char* name, const char* text);
    // The quiz on the main panel (display mode not 0).
    bool IsQuizShown() const;
    bool HasPendingExam() const { return m_pPendingExam != nullptr; }
    // The value of the last invitation (the time-out's record).
    uint32_t InvitedValue() const { return m_nLinkValue; }
    CDialogSimplWeb2* QuizResultWindow() const;
    CDialogSimplWeb2* AskWindow() const;
    CDialogSimplWeb2* GuestNoticeWindow() const;
    // A dialog of the stage closed (WM_WEB_DLG_CLOSED 3): the quiz result or
    // ask window is deleted and forgotten; false for any other dialog.
    bool ForgetQuizDialog(CDialogSimplWeb2* dlg);
    // The member list's "tc" commands of answering and asks, and the
    // toolbox's "issueQue" (refused outside class).
    void TcAnswerOrTalk(const std::vector<std::string>& p, bool talk);
    void TcIgnoreAsks(const std::string& uids, const std::string& values);
    void IssueQuiz(const std::string& text);
    // Timer 19: the held quiz on the main panel; timer 20: the teacher's result.
    void ShowPendingExam();
    void OnQuizFinishTimer();

    // Connection loss, reconnection and the guest connection (DialogStageEduReconnect.cpp)
    // The connection notices and WM_SWITCH_SERVER; false for others.
    bool HandleConnectionMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // The connection's ticks; false for others.
    bool OnConnectionTimer(unsigned id);
    int ReconnectFailures() const { return m_nReconnectFailures; }
    int SwitchFailures() const { return m_nSwitchFailures; }
    bool IsLogonAttemptRunning() const { return m_bLogonRunning; }
    bool IsForcedOffline() const { return m_bForcedOffline; }
    int ForcedOfflineReason() const { return m_nForcedOfflineReason; }

    // Camera, microphone and depth camera (DialogStageEduCamera.cpp) -----------------------
    // Opens the user's camera with the configured device; `showLocalVideo`
    // shows the local video window for the user's period.
    bool InitCamera(bool showLocalVideo);
    // Up to five attempts, the depth camera first when one is attached.
    bool OpenCamera(int deviceIndex);
    bool InitAudio();
    int StopCamera();
    bool ReStartCamera();
    // The local video window shown or hidden, and the tools strip's camera button.
    void ShowLocalVideo(bool show);
    // Makes the camera-change monitor (replacing an earlier one); a box
    // tells the user when it cannot be made.
    void RegisterDeviceNotify();
    // Where the depth camera's gestures go: the teaching area's window.
    void SetTeachAreaWindow(HWND hwnd) { m_hTeachArea = hwnd; }
    static void IntelMessageThread(CDialogStageEdu* self);
    // A message of the depth-camera helper; `lParam` (heap text or null)
    // is taken over.
    void IntelDispatchMessage(int type, WPARAM wParam, LPARAM lParam);
    CKRDXCamera* Camera() const { return m_pCamera.get(); }
    CMSCollectAudio* Microphone() const { return m_pAudio.get(); }
    CMessageCenter* MessageCenter() const { return m_pMessageCenter.get(); }
    bool IsDepthCamera() const { return m_bDepthCamera; }
    bool IntelThreadRunning() const { return m_intelThread.joinable(); }
    void JoinIntelThread();
    int VideoInputDevice() const { return m_nVideoInputDevice; }
    bool FrameLogging() const { return m_bFrameLog; }
    void SetFrameLogging(bool on) { m_bFrameLog = on; }
    // Camera frames and microphone blocks counted since the open (tests).
    uint64_t CameraFrames() const { return m_nCameraFrames; }
    uint64_t AudioBlocks() const { return m_nAudioBlocks; }
    // The size of the last camera frame (width << 16 | height).
    uint32_t LastCameraFrameSize() const { return m_nLastFrameSize; }
    // Makes the device monitor; tests put a failing one in.
    std::function<bool(CStageDeviceMonitor&, std::function<void(uintptr_t, const DeviceBroadcast&)>)>&
    DeviceMonitorStart() {
        return m_deviceMonitorStart;
    }

    // Notification-area icon, menu, commands and hot keys (DialogStageEduTray.cpp) ----------
    bool SetTrayIcon(bool add);
    void ShowTrayBalloon(const std::string& title, const std::string& text);
    void OnTrayNotify(UINT mouseMessage);
    void OnStageCommand(unsigned id);
    void OpenSettings();
    void RestoreOrMinimize();
    void OnHotKey(int id);
    bool RegisterHotKeys();
    void UnregisterHotKeys();
    CStageTray* Tray() const { return m_pTray.get(); }
    // The settings dialog, run modally with the personal-centre address;
    // its maker comes with the settings dialog.
    std::function<void(const std::string& url)>& SettingsDialog() { return m_settingsDialog; }
    std::function<void()>& AboutDialog() { return m_aboutDialog; }

    // Tests and tools --------------------------------------------------------------------
    // Each step of the opening and closing reports a short name.
    void SetEventSink(std::function<void(const std::string&)> sink) { m_eventSink = std::move(sink); }
    // Told after each message the stage has handled (benchmarks).
    std::function<void()>& OnHandled() { return m_onHandled; }
    CStagePanel* Panel(int controlId) const;
    CStagePanel* ChatPanel() const { return m_pChat.get(); }
    CVideoStatic* TeacherPanel() const { return m_videoTeacher; }
    CVideoStatic* StudentPanel() const { return m_videoStudent; }
    int LoadedWebPageCount() const { return m_nLoadedWebPageCount; }
    bool StartupDone() const { return m_bStartupDone; }
    bool IsLoggedOn() const { return m_bLoggedOn; }
    size_t QueuedChatLines() const;
    const StageFullLayout& Layout() const { return m_layout; }
    const RoomMediaStateRecord* RoomMediaState() const { return m_pRoomMediaState; }
    // Where the stage asks the user; the lesson object's box by default.
    using AskFn = std::function<int(const std::string& text, const std::string& caption, unsigned type)>;
    AskFn& Ask() { return m_ask; }
    // The end-lesson page (resource 1012) run modally: its answer, 7 without
    // the page. Tests answer in its place.
    std::function<int()>& EndLessonPage() { return m_endLessonPage; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void reject() override { OnCancel(); }
    void accept() override { OnOK(); }

private:
    friend struct StageCommands;
    bool LogOn();
    // A log-off, a pause and a log-on on a worker; `then` runs on the GUI
    // thread with the outcome. False when an attempt runs already.
    struct LogonOutcome {
        bool ok = false;
        int code = 0;
        std::string text;
        MemberRecord record;
    };
    bool StartLogonAttempt(bool force, std::function<void(const LogonOutcome&)> then);
    void JoinLogonAttempt();
    void StopLogonAttempt();
    void OnSystemExit(int code);
    void OnForceOffline(WPARAM reason);
    void OnSwitchServer(uint8_t type, int delayMs);
    void TickReconnect();
    void ReconnectDone(const LogonOutcome& r);
    void TickSwitchServer();
    void SwitchDone(const LogonOutcome& r);
    void RestoreAnswerSeat(uint32_t asking);
    void ArmCameraRestart();
    // The server events of the room and its members; false for others.
    bool HandleRoomEvent(UINT message, WPARAM wParam, LPARAM lParam);
    void OnAvLinkInvite(const CustomMsgRecord& r);
    void OnAvLinkAnswer(const CustomMsgRecord& r);
    void OnTeacherAnswerBegin(const CustomMsgRecord& r);
    void OnTeacherAnswerEnd(const CustomMsgRecord& r);
    void OnVersionControl(const CustomMsgRecord& r);
    void OnStudentAsk(const CustomMsgRecord& r);
    void OnScreenControl(const CustomMsgRecord& r);
    // The student board and the remote-input gate (DialogStageEduBoard.cpp).
    void CreateStudentBoard();
    void DestroyStudentBoard();
    void ToStudentBoard(const CustomMsgRecord& r);
    void OnRemoteMessage(const CustomMsgRecord& r);
    QWidget* StudentBoardWidget() const;
    void SendCustom(uint8_t kind, uint32_t dst, uint16_t type, uint32_t p1, uint32_t p2, uint32_t len,
                    const uint8_t* data);
    void Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnHtmlMsg(const std::string& text);
    LRESULT OnOpenUrl(const char* url);
    void OnMemberListLoaded();
    void OnPanelLoaded(int controlId);
    void NavigateNextPanel();
    void TickMemberList();
    void StartTimer(unsigned id, int ms);
    void EndModal(int result);
    void Event(const std::string& name) {
        if (m_eventSink) m_eventSink(name);
    }
    bool IsTeacher() const;
    CVentrelInfoEducation* Lesson() const;
    COstrelApp* App() const;
    void SetProgress(const char* text);
    std::string ImageHost() const;
    void StopLessonServices();
    void CreateTeachingArea();
    void DestroyTeachingArea();
    bool IsTeachingAreaIdle() const;
    void PlaceTeachingArea();
    void SetTeachingAreaFull(bool full);
    void ShowTeachingArea(bool show);
    void ResetTeachingAreaTablet(bool minimised);

    CStagePanelFactory* m_pFactory;
    MemberRecord* m_pLoginMember = nullptr;
    CHttpJsonReader* m_pHttpJsonReader = nullptr;
    QImage* m_pSkin = nullptr;
    CVideoStatic* m_videoTeacher = nullptr;
    CVideoStatic* m_videoStudent = nullptr;
    std::unique_ptr<CStagePanel> m_panels[4];  // main, bulletin, member list, tools
    std::unique_ptr<CStagePanel> m_pChat;
    AskFn m_ask;
    std::function<int()> m_endLessonPage;
    bool m_bChatPageLoaded = false;
    std::function<void(const std::string&)> m_eventSink;
    std::function<void()> m_onHandled;

    QEventLoop* m_pLoop = nullptr;
    int m_nResult = 0;
    bool m_bEnded = false;
    bool m_bAllowExit = true;
    bool m_bInitDone = false;
    bool m_bLogOnFailed = false;
    bool m_bLoggedOn = false;
    bool m_bForceLogon = false;
    bool m_bForcedOffline = false;
    int m_nForcedOfflineReason = 0;
    bool m_bTcpMedia = false;
    bool m_bInTeacherAnswer = false;
    bool m_bClosing = false;
    uint32_t m_unRemoteControlUid = 0;
    CNoteBlackBroad* m_stShowScreenShot = nullptr;  // a child: Qt deletes it
    std::shared_ptr<CNoteRemoteInputGate> m_pRemoteGate;
    int m_nSendMsgKeyMode = 0;
    bool m_bQbMax = true;
    bool m_bLayoutEnabled = false;
    StageFullLayout m_layout;
    StageLayoutInput LayoutInput() const;
    StageMinimise MinimiseAction() const;
    bool m_bTeachAreaFull = false;
    bool m_bQuizMaximised = false;
    StageRect m_rcSavedMain;
    bool m_bChatZoomed = false;
    bool m_bMinimiseConfirming = false;
    bool m_bSelfMinimise = false;
    bool m_bWasMinimised = false;
    bool m_bMinimisePending = false;
    bool m_bSpeakerMuted = false;
    bool m_bMicMuted = false;
    bool m_bLocalVideoShown = true;
    int m_nAskButtonState = -1;  // the last one sent to the tools page
    bool m_bToolsPageReady = false;
    bool m_bRecordingVideo = false;  // the lesson's recording runs
    uint32_t m_nPendingPlayingFid = 0;
    std::map<unsigned, int> m_timerPeriods;  // the last period of each timer started
    CDialogLocalVideo* m_pDlgLocalVideo = nullptr;  // a child: Qt deletes it
    CNoteParentStatic* m_pTeachingArea = nullptr;   // deleted before the page exchange
    CAdImageStatic* m_pstBlackBroadAd = nullptr;     // a child: Qt deletes it
    bool m_bAdShown = false;
    std::function<void(bool, bool)> m_floatTools;
    std::unique_ptr<CNoteVideoTape> m_pTape;  // the teacher's board video
    bool m_bTapeRunning = false;
    bool m_bDesktopShare = false;
    bool m_bRecording = false;
    bool m_bLocalPlaying = false;
    bool m_bAutoUploadDeclined = false;
    bool m_bAutoUploadDone = false;
    int m_nAutoUploadResult = 0;

    // Messages that came before the opening had ended, in their order.
    struct Held {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::deque<Held> m_held;

    // Panels: how many of the four counted pages still load, which panel the
    // load timer navigates next, and whether the start-up after them ran.
    std::mutex m_csPageCount;
    int m_nLoadedWebPageCount = 4;
    int m_nLodingWebPageIndex = 0;
    bool m_bStartupDone = false;
    std::string m_strLastStudentList;
    uint32_t m_dwLastStudentListTick = 0;

    // Chat lines waiting for the page, and those handed over until the page
    // says it took them.
    mutable std::mutex m_csChat;
    std::list<ChatLine*> m_chatQueue;
    std::list<ChatLine> m_chatInFlight;
    bool m_bFlushRunning = false;
    uint32_t m_dwLastChatFlush = 0;

    // Chat sending, the chat window and transfers.
    struct PendingChatSend {
        uint16_t remaining = 0, total = 0;
        std::string text;
        uint32_t receiverId = 0;
        bool showLocally = false;
    };
    // By the key of each picture item of the image server.
    std::map<int32_t, std::shared_ptr<PendingChatSend>> m_pendingSends;
    std::unique_ptr<FtpItem> m_pFtpCurrent;
    std::string m_szFtpName;
    uint32_t m_dwFtpTick = 0;
    int64_t m_nFtpTotal = 0, m_nFtpDone = 0;
    // Courseware jobs by their key, until their upload finished.
    std::map<int32_t, TranscodeJob*> m_coursewareJobs;
    bool m_bChatFloating = false;
    StageRect m_rcFloatChat, m_rcDockChat;
    ChooseFilesFn m_chooseFiles;
    void OnFtpFinished(const FtpItem& item);

    RecentKeys m_recentKeys;
    uint32_t m_unInvitedUid = 0;
    int m_nMediaVolume = 0;

    RoomMediaStateRecord* m_pRoomMediaState = nullptr;  // kept until the first show or the end

    // Reconnection by hand and the switch: one log-on attempt at a time.
    bool m_bAskBeforeReconnect = true;
    int m_nReconnectFailures = 0;
    int m_nSwitchFailures = 0;
    bool m_bLogonRunning = false;
    std::thread m_logonThread;
    std::mutex m_csLogon;
    std::condition_variable m_cvLogon;
    bool m_bLogonStop = false;  // under m_csLogon: the stage goes, the pause ends
    // Camera, microphone and depth camera.
    bool HandleDeviceMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnDeviceChange(WPARAM event, const DeviceBroadcast* b);
    void StopIntelLink();
    static void CallBack_VideoCollect(const CameraFrame* frame, const CameraParam* param);
    static int CallBack_AudioCollect(KRWaveHdr* hdr, void* user);
    std::unique_ptr<CMessageCenter> m_pMessageCenter;
    std::unique_ptr<CKRCameraView> m_pCameraView;
    std::unique_ptr<CKRDXCamera> m_pCamera;
    std::unique_ptr<CMSCollectAudio> m_pAudio;
    std::unique_ptr<CStageDeviceMonitor> m_pDeviceMonitor;
    std::function<bool(CStageDeviceMonitor&, std::function<void(uintptr_t, const DeviceBroadcast&)>)>
        m_deviceMonitorStart;
    std::thread m_intelThread;
    bool m_bDepthCamera = false;
    int m_nVideoInputDevice = 0;
    int m_nAudioInputDevice = -1;
    std::atomic<bool> m_bFrameLog{false};
    std::atomic<HWND> m_hTeachArea{0};
    std::atomic<uint64_t> m_nCameraFrames{0};
    std::atomic<uint64_t> m_nAudioBlocks{0};
    std::atomic<uint32_t> m_nLastFrameSize{0};
    std::atomic<bool> m_bPreviewShown{false};  // the capture threads read it

    // Quizzes, questions and answering.
    struct PendingExam {
        std::string text;     // the quiz, UTF-8
        std::string answers;  // a student's answers read back, "" for none
        int seconds = 0;      // the quiz's time left
    };
    std::unique_ptr<PendingExam> m_pPendingExam;
    QPointer<CDialogSimplWeb2> m_pDlgQuizResult;
    QPointer<CDialogSimplWeb2> m_pDlgAsk;
    QPointer<CDialogSimplWeb2> m_pDlgGuestNotice;
    uint32_t m_nLinkValue = 0;
    void CloseQuizResult(bool now);
    void ForgetWhenClosed(CDialogSimplWeb2* dlg);
    void CloseAskWindow();
    void EndShownQuiz();
    void QuizSound(int effect);
    std::string StageResourceUrl(int key);
    // Notification-area icon, menu and hot keys.
    bool HandleTrayMessage(UINT message, WPARAM wParam, LPARAM lParam);
    std::unique_ptr<CStageTray> m_pTray;
    std::function<void(const std::string&)> m_settingsDialog;
    std::function<void()> m_aboutDialog;
    std::vector<int> m_hotKeys;  // the ids this stage holds
};

// The program's stage maker: registered by the program with
// COstrelApp::SetLessonStageMaker.
class CStageMaker : public CLessonStageMaker {
public:
    void ParsePlaybackScale(const std::string& text) override { m_strVcrScale = text; }
    std::unique_ptr<CLessonStageIFace> NewStage() override;
    const std::string& VcrScale() const { return m_strVcrScale; }

private:
    std::string m_strVcrScale;
};
