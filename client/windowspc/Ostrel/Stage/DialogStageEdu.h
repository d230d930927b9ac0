#pragma once
// The lesson stage window: the program's main window while a lesson is open.
// It logs on to the message server, shows who is in the room in its seats,
// its member list, its caption and its chat, takes every notice the other
// parts of the program post to the main window, and is left again through
// its exit questions. GUI thread.

#include <QDialog>
#include <QImage>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KRWindow.h"
#include "OstrelApp.h"
#include "PageScript.h"
#include "StagePanel.h"
#include "StageCustom.h"
#include "StageRules.h"

class CDialogLocalVideo;
class CNoteBlackBroad;
class CNoteRemoteInputGate;
class CNoteParentStatic;
class CVideoStatic;
class CVentrelInfoEducation;
class CRoomMember;
class QEventLoop;
struct RoomMediaStateRecord;
struct CustomMsgRecord;

// The stage is closing: threads of the lesson end when they see it.
extern std::atomic<uint8_t> g_bQuit;
// The microphone gain in quarter steps (1 to 32).
extern std::atomic<int> g_nMicGain;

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

    // Page commands (the groups answer "" until their bodies come) ------------------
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
    // The tools strip (DialogStageEduPanels.cpp): its buttons for the role
    // and the lesson, and the ask button (255 works the state out).
    void InitToolsShow(uint32_t mask);
    void SetAskButton(int state);
    // The local video window in the visible board's lower right corner;
    // `first` sizes it when it has no size yet.
    void PlaceLocalVideoWindow(bool first);
    CDialogLocalVideo* LocalVideoWindow() const { return m_pDlgLocalVideo; }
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

    // Tests and tools --------------------------------------------------------------------
    // Each step of the opening and closing reports a short name.
    void SetEventSink(std::function<void(const std::string&)> sink) { m_eventSink = std::move(sink); }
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
    bool LogOn();
    // The server events of the room and its members; false for others.
    bool HandleRoomEvent(UINT message, WPARAM wParam, LPARAM lParam);
    void OnAvLinkInvite(const CustomMsgRecord& r);
    void OnAvLinkAnswer(const CustomMsgRecord& r);
    void OnTeacherAnswerBegin(const CustomMsgRecord& r);
    void OnTeacherAnswerEnd(const CustomMsgRecord& r);
    void OnVersionControl(const CustomMsgRecord& r);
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
    CDialogLocalVideo* m_pDlgLocalVideo = nullptr;  // a child: Qt deletes it
    CNoteParentStatic* m_pTeachingArea = nullptr;   // deleted before the page exchange
    std::function<void(bool, bool)> m_floatTools;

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

    RecentKeys m_recentKeys;
    uint32_t m_unInvitedUid = 0;
    int m_nMediaVolume = 0;

    RoomMediaStateRecord* m_pRoomMediaState = nullptr;  // kept until the first show or the end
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
