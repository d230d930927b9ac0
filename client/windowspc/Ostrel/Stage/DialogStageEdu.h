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
#include <ctime>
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
#include "StageMediaRules.h"

class CAdImageStatic;
class CDialogSimplWeb2;
class CDialogGuestInfo;
class CDialogPlayBar;
#include "StageTimerRules.h"

class CAdImageStatic;
class CDialogSimplWeb2;
class CNoteScreenShot;
class CDialogLocalVideo;
class CLessonGuest;
class CDialogFloatTools;
class CDialogScreenDraw;
class CDialogSimplWeb2;
class CNoteBlackBroad;
class CNoteRemoteInputGate;
class CNoteParentStatic;
class CKRDXCamera;
class CMciPlayer;
struct VideoListItem;
struct MediaControlRecord;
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
class QTimer;
struct JsonReaderParam;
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
// The teacher's room media video plays to the room.
extern std::atomic<int> g_bPlayVCR;
// A start or stop of desktop sharing runs (GUI thread).
extern uint8_t g_bShareBusy;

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
    // `beforeQueue` sees the item once it passed, before it is queued.
    bool QueueFtpItem(int server, uint8_t kind, int32_t key, const std::string& remotePath, bool absolute,
                      const std::string& localPath, uint8_t flags, bool atFront,
                      const std::function<void(const FtpItem&)>& beforeQueue = nullptr);
    // Chooses courseware files and asks the web service for their records;
    // each one is queued for transcoding once its record id arrives
    // (OnCoursewareAdded). The count of files asked for.
    int AddCoursewareFiles(const std::string& prefix);
    // The web service's answer to a courseware record (lesson object's
    // result; owned): the job waiting for it starts transcoding, or is freed.
    void OnCoursewareAdded(JsonReaderParam* result);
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
    // A converted courseware file that only lives until its converter
    // reports (WM_TRANSCODE_RESULT kind 1 deletes it).
    void SetTempCoursewareFile(const std::string& path) { m_strTempCourseware = path; }

    // The stage's own notices (DialogStageEduNotices.cpp) ----------------------------------
    // The teacher's double-click on a seat: the camera picture goes to the
    // room as board video, or back to the teaching area. `backToNormal`
    // always ends in the normal mode.
    void SwitchSendMode(bool backToNormal);
    // A web dialog that the stage deletes when it reports its close (3):
    // the quiz window, the bulletin editor and the ask window register
    // their layer handle and how they are destroyed and forgotten; no
    // `destroy` forgets the handle.
    void WatchClosingDialog(HWND dialog, std::function<void()> destroy);
    // A media file plays on the board (the player's notices set it): the
    // send mode stays as it is meanwhile.
    // Room media playing for everybody (the process-wide flag).
    void SetMediaPlaying(bool on) { g_bPlayVCR = on ? 1 : 0; }
    bool IsMediaPlaying() const { return g_bPlayVCR != 0; }
    // A recorded lesson's transfer was reported finished.
    bool IsVcrTransferFinished() const { return m_bVcrTranstFinished; }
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

    // The lesson recording and its upload (DialogStageEduRecord.cpp) --------------------------
    // "record" below the data root, made when missing.
    static std::string RecordFolder();
    // The recording's file name: course name and lesson title each cut to
    // 16 bytes with "..." and cleaned for a file name, `suffix`, the local time.
    static std::string RecordFileName(const std::string& course, const std::string& title, const char* suffix,
                                      const struct tm& t);
    bool StartRecord();
    void StopRecord();
    // "TB_Record": starts, or stops after a question.
    void ToggleRecord();
    // True when the file's head names this lesson, organisation, recorder and course.
    static bool CheckRecordFile(const char* path, uint32_t lessonId, uint32_t orgId, uint32_t userId,
                                uint32_t courseId);
    // 0 when the upload was queued, else the error number (its text in `error`).
    int UploadRecordFile(uint32_t lessonId, const std::string& path, std::string* error);
    // Chooses a recording and uploads it; true when an upload started.
    bool AddVideo(uint32_t lessonId, const std::string& title);
    // The end-of-lesson upload: 0 nothing started, 1 an upload runs, 3 a
    // merge runs whose reply uploads its result.
    int AutoUploadRecord(uint32_t lessonId, uint32_t orgId, uint32_t userId, uint32_t courseId);
    // The end-of-lesson question, asked once a stage; true when an upload now runs.
    bool OfferAutoUpload();
    void OnLessonFileEditReply(WPARAM wParam, const char* path);
    // The end-of-lesson upload is over (its FTP job ended, or the web
    // service refused it); a lesson video's end is told in a box.
    void OnAutoUploadOver(bool video);
    // "mergeVideo": the merge-and-upload page's choice.
    void SetMergeChoice(const std::string& name, int choice);
    int AutoUploadState() const { return m_nAutoUploadResult; }
    const std::string& RecordPath() const { return m_strRecordPath; }
    bool IsLocalPlaying() const { return m_bLocalPlaying; }
    // The merge-and-upload page (resource 1016) run modally with its
    // "displayVideo" text: its answer. Tests answer in its place.
    std::function<int(const std::string& entries)>& MergeUploadPage() { return m_mergeUploadPage; }
    struct RecordEntry {
        std::string name, created;
        uint64_t size = 0;
        uint32_t seconds = 0;
    };
    // The recordings in "record" with this lesson's head, oldest first.
    static std::vector<RecordEntry> ListRecordFiles(uint32_t lessonId, uint32_t orgId, uint32_t userId,
                                                    uint32_t courseId);
    // "name|created|seconds|size" joined by "||".
    static std::string RecordEntriesText(const std::vector<RecordEntry>& entries);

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
    // Marks the recording as running without a recorder (tests of the pages).
    void SetRecordingVideo(bool on) { m_bRecording = on; }
    // The period timer `id` last started with, 0 when it never ran.
    int StartedTimerPeriod(unsigned id) const;
    // The local video window in the visible board's lower right corner;
    // `first` sizes it when it has no size yet.
    void PlaceLocalVideoWindow(bool first);
    CDialogLocalVideo* LocalVideoWindow() const { return m_pDlgLocalVideo; }
    bool LocalVideoWanted() const { return m_bLocalVideoShown; }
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
    // Tick 41: the answer link's invitation or acceptance timed out.
    void OnAvLinkTimeout();
    CDialogSimplWeb2* QuizResultWindow() const;
    CDialogSimplWeb2* AskWindow() const;
    CDialogSimplWeb2* GuestNoticeWindow() const;
    // A dialog of the stage closed (WM_WEB_DLG_CLOSED 3): the quiz result,
    // the ask window or the bulletin editor is deleted and forgotten; false
    // for any other dialog.
    bool ForgetClosedDialog(CDialogSimplWeb2* dlg);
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

    // Seats' video and the own media (DialogStageEduSeats.cpp) ----------------------------
    // The display thread: every decoded member frame to its seat panel.
    void StartDisplayThread();
    // Stops and joins it; frames still queued stay in the list.
    void StopDisplayThread();
    bool DisplayThreadRunning() const { return m_displayThread.joinable(); }
    // Rebuilds the threads' copy of the lesson (GUI thread): after each
    // message and at least every 200 ms.
    void RebuildGate();
    StageGate GateCopy() const;
    // Makes the member a seat student and binds him to the student panel's
    // seat; a member not known is read from the web service. False without one.
    bool PutMemberOnStudentSeat(uint32_t uid);
    // Hands the item to panel 0 (teacher) or 1 (student), else frees it.
    void PostFrameToPanel(int panel, VideoListItem* item);
    // The playback's timing bases of member video (0: none).
    void SetVideoBase(bool main, uint32_t base) { (main ? m_nVideoBaseMain : m_nVideoBaseOther) = base; }
    // The seat panels' button callbacks.
    int SeatButtonState(int kind, CVideoStatic* panel);
    std::string SeatButtonText(int kind, CVideoStatic* panel);
    int SeatButtonCanToggle(int kind, CVideoStatic* panel);
    void SeatButtonToggled(int kind, CVideoStatic* panel);
    // The camera frame kept while the teacher sends the logo (tick 37
    // reads it): false when none is kept.
    bool CopyLastCameraFrame(std::vector<uint8_t>* data, uint32_t* width, uint32_t* height);
    // The first captured frame's size (width << 16 | height), 0 before.
    uint32_t FirstCaptureSize() const { return m_szCaptureFirst; }
    // Own frames and blocks handed to the terminal (tests).
    uint64_t SentCameraFrames() const { return m_nSentFrames; }
    uint64_t SentLogoFrames() const { return m_nSentLogos; }
    uint64_t SentAudioBlocks() const { return m_nSentBlocks; }
    // Web look-ups of unknown members sent so far.
    int MemberLookUps() const { return m_nLookUps; }
    // The camera and microphone callbacks as the capture objects call them
    // (benchmarks and tests feed frames through them).
    static void CameraFrameArrived(const CameraFrame* frame, const CameraParam* param) {
        CallBack_VideoCollect(frame, param);
    }
    static int MicBlockArrived(KRWaveHdr* hdr, void* user) { return CallBack_AudioCollect(hdr, user); }

    // Devices, volumes and sounds (DialogStageEduMedia.cpp) -----------------------------------
    void InitAudioDevices();
    void ToggleLocalVideo();
    // "Tools" sub-commands of the devices; false for others.
    bool OnToolsDeviceCommand(const std::vector<std::string>& params, std::string& result);
    // Always 1.
    int OnSettingsChanged(int kind, int value);
    void PlaySound(int id, int slot, bool stop, bool repeat, int startMs);
    void PlayMediaFile(int slot, const std::string& file, const std::string& title, int startMs);
    void PlayRoomMedia(int32_t id, int32_t owner, bool stop);
    void StopAudioFilePlay();
    // The player's notice: a room media file or a sound effect played to its end.
    void OnPlayerNotice(WPARAM code, LPARAM device);
    void RoomSoundEffect(uint32_t id);
    void SendMediaVolume(uint32_t volume);
    void SendMicGain(uint32_t step, uint32_t uid);
    // A received volume (type 20): kept and given to the player.
    void ApplyMediaVolume(int volume);
    void OnMediaControl(const MediaControlRecord& r);
    // Plays what the room played before the first show, from where it is now.
    void ResumeRoomMedia();
    void PlayFile(int slot, const std::string& file, const std::string& title, bool repeat, int startMs);
    CMciPlayer* Player() const { return m_pPlayer.get(); }
    int MicVolume() const { return m_nMicVolume; }
    // What the last "TS_Speaker" gave the playback (tests).
    double LastPlayGain() const { return m_dLastPlayGain; }
    // Reminders, background checks and deferred steps (DialogStageEduTimers.cpp) -------------
    // The ticks of these; false for others.
    bool OnStageTimer(unsigned id);
    void ShowLessonBanner();
    void CheckRemainTime();
    void RemindLessonTime();
    void OnLessonStartTick();
    void OnGuestTimeUp();
    // The guest's notice reported "closeMainWin".
    void OnGuestNoticeClosed();
    void CloseAdvertisement();
    void TickSignalStrength();
    void UploadShareFiles();
    void EditBulletin();
    void ScreenCutToChat();
    void SendCameraAsBoardVideo();
    void ResumeDesktopShow();
    // The period of the camera-as-board-video timer: 1000 / the vice frame
    // rate, 200 when that rate is 0.
    static int BoardCameraPeriodMs();
    const StageSignalCheck& SignalCheck() const { return m_signal; }
    bool TcpMediaAsked() const { return m_bTcpMedia; }
    CDialogSimplWeb2* BulletinEditor() const { return m_pBulletinEditor.data(); }
    // The kept camera frame read under its lock: `use` gets data, width,
    // height and size. Its owner is the own camera of the seats.
    using FrameUse = std::function<void(const uint8_t*, uint32_t, uint32_t, uint32_t)>;
    std::function<void(const FrameUse&)>& KeptCameraFrame() { return m_keptCameraFrame; }
    uint64_t BoardCameraFrames() const { return m_nBoardCameraFrames; }
    // Runs the screen-shot dialog owned by `owner`: true when a cut was
    // confirmed. The dialog's own modal run by default; tests answer here.
    std::function<bool(CNoteScreenShot&, QWidget* owner)>& RunScreenShot() { return m_runScreenShot; }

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
    // Stand-ins for the settings box (given the personal-centre address) and
    // the About box, which run modally when none is set.
    std::function<void(const std::string& url)>& SettingsDialog() { return m_settingsDialog; }
    std::function<void()>& AboutDialog() { return m_aboutDialog; }

    // Settings, About and the guest window (DialogStageEduSettings.cpp) ------------
    // Shows the guest's details in the one guest window (made on first use).
    void ShowGuestInfo(const CLessonGuest* guest);
    CDialogGuestInfo* GuestInfo() const;

    // Recorded lessons and room media (DialogStageEduPlayback.cpp) ----------------------
    // Local playback on and off; `fromCut` keeps the cut marks. False when
    // nothing was started or stopped.
    bool ToggleLocalFilePlay(bool fromCut);
    // Chooses a lesson file and plays it from `startPercent`: the service's result.
    int PlayLocalFile(int startPercent);
    // The board's background as the first vice-video frame: false when none was pushed.
    bool PushWaitingPicture();
    int SliderRecordFile(int percent);
    void PauseOnDemand();
    // A position report; -1 ends the slider's seek.
    void SetPlayPosition(int seconds);
    // Places the playback bar over the board's lower edge; `toggle` cuts the
    // marked ranges and shows or hides the bar.
    void PlaceCutBar(bool toggle);
    // Cuts one range into the first free "_N(切割).edu" name from *counter
    // on, which then stands after it. 0 when refused.
    int CutRecordFile(int start, int end, int* counter);
    void MergeRecordFiles();
    // Room media for everybody ("mediaPlay").
    void PlayVCR(bool start, uint32_t mediaId, const std::string& path, uint32_t value, bool video);
    CDialogPlayBar* PlayBar() const { return m_pPlayBar; }
    bool IsOnDemandPlaying() const { return m_bOnDemandPlaying; }
    bool IsRemotePlayPaused() const { return m_bRemotePlayPause; }
    bool IsSliderPlay() const { return m_bSliderPlay; }
    const std::string& PlayingFile() const { return m_strPlayingFile; }
    int PlayPercent() const { return m_nPlayPercent; }
    int PlayStart() const { return m_nPlayStart; }
    // The lesson-file service's replies and the end of local playback
    // (DialogStageEduPlayReplies.cpp); false for other messages.
    bool HandlePlaybackMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void EndLocalPlayback(bool fromTranscode);
    // After a reconnection: the local file or the on-demand lesson goes on
    // where it was (0 to 95 %).
    void ResumePlayback();
    // The playback states of recorded lessons and room media (state, value).
    void OnMediaPlayState(WPARAM state, LPARAM value);
    // The page commands of recorded lessons and room media in `group`
    // ("Tools", "tc"); false for others.
    bool PlaybackCommand(const std::string& group, const std::vector<std::string>& params, std::string& result);
    // Desktop sharing, the student's desktop show, the floating toolbar and the
    // toolbox (DialogStageEduShare.cpp, DialogStageEduShareNotices.cpp) ---------------------
    // Starts or ends sharing the desktop (or a region of it) as the board's video.
    void ToggleDesktopShare();
    bool IsDesktopShare() const { return m_bDesktopShare; }
    // Asks `uid` to show his desktop (`request`) or ends the show: 1 when
    // something was done.
    int RemoteControlRequest(uint32_t uid, bool request);
    // The student the request went to agreed, or refused, ended or did not
    // answer in time; answers about anybody else are dropped.
    void StartRemoteControl(uint32_t uid);
    void EndOrTimeOutRemoteControl(uint32_t uid, bool timeout, bool refused);
    uint32_t RemoteControlUid() const { return m_unRemoteControlUid; }
    // From the restored stage while a desktop is shown.
    void StudentEndDesktopShow();
    void DisplayFloatTools(bool show, bool atWorkArea);
    CDialogFloatTools* FloatToolbar() const { return m_pDlgFloatTools.get(); }
    CDialogScreenDraw* ScreenDraw() const { return m_pDlgScreenDraw.get(); }
    // Opens the teacher toolbox on `tab` without a loop of its own; nothing
    // while it is open.
    void ShowTeacherToolbox(int tab, const std::string& extra);
    void CloseTeacherToolbox();
    CDialogSimplWeb2* Toolbox() const;
    // The toolbox page's "addLesson" (timer 45's tick).
    void ToolboxAddLesson();
    // The share-mode choice (1 whole screen, 2 region, else nothing) and the
    // region picker (false when nothing was picked): the dialogs by default,
    // tests answer here.
    std::function<int()>& ShareModeChooser() { return m_shareMode; }
    std::function<bool(RECT*)>& ShareRegionChooser() { return m_shareRegion; }
    // Room media plays (set by the room-media playback).
    // Only while the overlay and toolbar messages are handled here.
    bool HandleShareMessage(UINT message, WPARAM wParam, LPARAM lParam);
    bool OnShareTimer(unsigned id);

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
    // The stage's own notices; false for others (DialogStageEduNotices.cpp).
    bool HandleNotice(UINT message, WPARAM wParam, LPARAM lParam);
    void OnTranscodeStatus(WPARAM status, TranscodeJob* job);
    void OnWebDialogClosed(WPARAM how, HWND dialog);
    // A script call on the teacher-tools dialog's page.
    void ToolboxCall(const std::string& function, const std::string& arg);
    std::map<HWND, std::function<void()>> m_closingDialogs;
    bool m_bVcrTranstFinished = false;
    std::string m_strTempCourseware;
    // The student board and the remote-input gate (DialogStageEduBoard.cpp);
    // every role has one (a teacher's shows recordings and the send mode).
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
    // Recorded lessons: the bar, on-demand state, the file and its position.
    CDialogPlayBar* m_pPlayBar = nullptr;  // a child: Qt deletes it
    bool m_bOnDemandPlaying = false;
    bool m_bRemotePlayPause = false;
    bool m_bSliderPlay = false;
    bool m_bBoardShowsPlayback = false;  // the teacher's student board shows a recording
    std::string m_strPlayingFile;
    int m_nPlayPercent = 0;
    int m_nPlayStart = 0;
    int m_nPlaySeconds = 0;
    bool m_bAutoUploadDeclined = false;
    bool m_bAutoUploadDone = false;
    int m_nAutoUploadResult = 0;
    std::string m_strRecordPath;
    bool m_bCloseAfterUpload = false;
    bool m_bExitChecking = false;
    std::string m_strMergeName;
    int m_nMergeChoice = 0;
    std::function<int(const std::string&)> m_mergeUploadPage;
    std::string NewRecordPath(const char* suffix) const;
    void ShowRecordButton();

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
    // Chosen courseware waiting for its record id, by the request's tag.
    std::map<uint32_t, TranscodeJob*> m_coursewareAdds;
    bool m_bChatFloating = false;
    StageRect m_rcFloatChat, m_rcDockChat;
    ChooseFilesFn m_chooseFiles;
    void OnFtpFinished(const FtpItem& item);

    RecentKeys m_recentKeys;
    uint32_t m_unInvitedUid = 0;
    int m_nMediaVolume = kMediaVolumeUnset;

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
    // Seats' video and the own media.
    bool HandleMediaMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void DisplayThread();
    // A need the display thread saw, on the GUI thread.
    void OnVideoNeed(uint32_t uid, VideoNeed need, int canvas);
    void OnMemberLookUpResult(JsonReaderParam* request);
    void PostVideoNeed(uint32_t uid, VideoNeed need, int canvas);
    SeatButtonInput SeatInputOf(CVideoStatic* panel) const;
    void InitSeatButtons();
    mutable std::mutex m_csGate;
    StageGate m_gate;                   // under m_csGate
    std::map<uint64_t, bool> m_postedNeeds;  // under m_csGate: needs on their way to the GUI thread
    const uint8_t* m_pLogo = nullptr;   // the lesson's logo (BGR), fixed while a lesson runs
    uint32_t m_nLogoWidth = 0, m_nLogoHeight = 0;
    std::thread m_displayThread;
    std::atomic<bool> m_bDisplayRunning{false};
    StageStopWait m_displayWait;
    std::atomic<uint32_t> m_nVideoBaseMain{0}, m_nVideoBaseOther{0};
    std::atomic<uint32_t> m_szCaptureFirst{0};
    std::atomic<int> m_nCameraDecision{-1};
    std::atomic<uint64_t> m_nSentFrames{0}, m_nSentLogos{0}, m_nSentBlocks{0};
    std::mutex m_csLastCameraFrame;
    std::vector<uint8_t> m_lastCameraFrame;  // under m_csLastCameraFrame
    uint32_t m_nLastCameraWidth = 0, m_nLastCameraHeight = 0;
    struct LookUp {
        bool pending = false;
        uint32_t failedTick = 0;  // 0: none failed
        uint32_t sentTick = 0;
    };
    std::map<uint32_t, LookUp> m_lookUps;  // GUI thread
    int m_nLookUps = 0;
    QImage m_seatIcons[4];  // resources 137 to 140
    QTimer* m_gateTimer = nullptr;
    // Devices, volumes and sounds.
    std::unique_ptr<CMciPlayer> m_pPlayer;
    int m_nMicVolume = 0;
    bool m_bHighVolumeWarned = false;
    double m_dLastPlayGain = -1;

    // Notification-area icon, menu and hot keys.
    bool HandleTrayMessage(UINT message, WPARAM wParam, LPARAM lParam);
    std::unique_ptr<CStageTray> m_pTray;
    std::function<void(const std::string&)> m_settingsDialog;
    std::function<void()> m_aboutDialog;
    std::vector<int> m_hotKeys;  // the ids this stage holds

    // Settings, About and guest windows.
    void RunSettingsDialog(const std::string& url);
    void RunAboutDialog();
    QPointer<CDialogGuestInfo> m_pGuestInfo;
    // Desktop sharing and the desktop show.
    std::unique_ptr<CDialogFloatTools> m_pDlgFloatTools;  // top-level, no parent
    std::unique_ptr<CDialogScreenDraw> m_pDlgScreenDraw;  // top-level, no parent
    QPointer<CDialogSimplWeb2> m_pDlgToolbox;
    void ShowOwnDesktopToRoom();
    std::unique_ptr<CNoteVideoTape> m_pDesktopTape;  // a student's shown desktop
    std::function<int()> m_shareMode;
    std::function<bool(RECT*)> m_shareRegion;
    RECT m_rcShareRegion{0, 0, 0, 0};
    int m_nShareHintCount = 1;
    bool m_bEndShowAsking = false;
    void SetTapeBack();
    // Reminders, background checks and deferred steps.
    StageSignalCheck m_signal;
    bool m_bGuestTimeUp = false;
    QPointer<CDialogSimplWeb2> m_pBulletinEditor;
    std::function<void(const FrameUse&)> m_keptCameraFrame;
    uint64_t m_nBoardCameraFrames = 0;
    std::function<bool(CNoteScreenShot&, QWidget*)> m_runScreenShot;
};

// The program's stage maker: registered by the program with
// COstrelApp::SetLessonStageMaker.
class CStageMaker : public CLessonStageMaker {
public:
    // Also sets the recorded-video window's size.
    void ParsePlaybackScale(const std::string& text) override;
    std::unique_ptr<CLessonStageIFace> NewStage() override;
    const std::string& VcrScale() const { return m_strVcrScale; }

private:
    std::string m_strVcrScale;
};
