// The stage window's life: construction, the opening with its log-on to the
// message server, the panels and their loading, seats, chat and layout.
#include "DialogStageEdu.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "AppConfig.h"
#include "AppLogFile.h"
#include "AutoUpdate.h"
#include "CoursewareTranscode.h"
#include "DepthCamLink.h"
#include "DialogLocalVideo.h"
#include "PlaybackBar.h"
#include "DialogSimplWeb2.h"
#include "FloatShareToolbar.h"
#include "ScreenDrawOverlay.h"
#include "MSCollectAudio.h"
#include "StageDevices.h"
#include "StageTray.h"
#include "KRCameraView.h"
#include "KRCommon.h"
#include "KRDXCamera.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRTermMsgRecord.h"
#include "KRNetCommon.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "LessonFileServiceControl.h"
#include "LoginMsgServer.h"
#include "MciPlayer.h"
#include "NoteDocimgUpdata.h"
#include "NoteParentStatic.h"
#include "NoteUtility.h"
#include "NoteVideoTape.h"
#include "RoomMember.h"
#include "StageCustom.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"
#include "WebWait.h"
#include "WinUtility.h"

std::atomic<uint8_t> g_bQuit{0};
// Starts at 16. SetMicGain stores only values from 1 to 32 and puts 4 in place of others, so no
// call through it can leave a gain of 0.
std::atomic<int> g_nMicGain{16};

namespace {

// The stage constructed last. The constructor overwrites it without a check, and the destructor
// clears it only while it still points to the stage being destroyed, so the end of an older stage
// does not hide a newer one.
CDialogStageEdu* s_instance = nullptr;

// The panels by index: main, bulletin, member list, tools.
constexpr int kPanelIds[4] = {CDialogStageEdu::kPanelMain, CDialogStageEdu::kPanelBulletin,
                              CDialogStageEdu::kPanelMemberList, CDialogStageEdu::kPanelTools};
// Gives the slot in m_panels for a control id, or -1 for an id that is not a panel. Panel() turns
// the -1 into a null pointer, so a caller tests one value for both an unknown id and a panel the
// factory did not make.
int PanelIndex(int id) {
    for (int i = 0; i < 4; ++i)
        if (kPanelIds[i] == id) return i;
    return -1;
}

// The counted panels in their loading order and the pages they show.
struct PanelPage {
    int id;
    const char* page;
};
// NavigateNextPanel takes one entry per call, from the top. The main panel is not in the list
// because its load is not counted. A change in the number of entries also needs the limit of 3 in
// NavigateNextPanel and the starting page count in OnInitDialog looked at.
constexpr PanelPage kLoadOrder[3] = {{CDialogStageEdu::kPanelMemberList, "stage/MemberList.html"},
                                     {CDialogStageEdu::kPanelBulletin, "stage/Bulletin.html"},
                                     {CDialogStageEdu::kPanelTools, "stage/Tools.html"}};
// The chat page when the web service names none.
constexpr const char* kOwnChatPage = "stage/Chat.html";

// Local time with two digits per part, for example 09:05:03. That is 8 characters and the closing
// zero, well inside the 16 bytes. localtime_r fills the struct given here and not a shared buffer,
// so calls from several threads do not disturb each other.
std::string TimeText() {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

CDialogStageEdu* CDialogStageEdu::GetInstance() { return s_instance; }

// Builds only the parts that need no server: the seat windows, the local video window and the four
// panels. The log-on and the page loading wait for OnInitDialog, which DoModal runs. Without a
// factory the program's own one is used.
CDialogStageEdu::CDialogStageEdu(QWidget* parent, CStagePanelFactory* factory)
    : krgui::KRWnd<QDialog>(parent), m_pFactory(factory ? factory : &ProgramStagePanelFactory()) {
    s_instance = this;
    if (COstrelApp* app = App()) app->SetStage(this);
    // Questions go through this function object so that another can be put in its place. Without
    // g_pVentrel it answers 0, which is not the 6 that LogOn takes as a yes.
    m_ask = [](const std::string& text, const std::string& caption, unsigned type) {
        return g_pVentrel ? g_pVentrel->ShowMsgBox(text, caption, type) : 0;
    };
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(QFont(QStringLiteral("宋体"), 9));
    setMinimumSize(kStageMinTrackWidth, kStageMinTrackHeight);
    setWindowIcon(QIcon(QString::fromStdString(krplat::ProgramFolder() + "/skin/default/stage.png")));
    m_videoTeacher = new CVideoStatic(this);
    m_videoStudent = new CVideoStatic(this);
    m_pDlgLocalVideo = new CDialogLocalVideo(this);
    for (int i = 0; i < 4; ++i) {
        m_panels[i] = m_pFactory->NewPanel(this, kPanelIds[i]);
        // Copied so that the two handlers capture the id by value. They run long after the loop
        // has ended, when its counter no longer exists. A factory may return null for a panel, and
        // the slot then stays empty, which is why users of Panel() check the pointer.
        const int id = kPanelIds[i];
        if (!m_panels[i]) continue;
        m_panels[i]->onDocumentComplete = [this, id] { OnPanelLoaded(id); };
        m_panels[i]->onLinkClicked = [this](const std::string& url) { return OnBeforeNavigate(url, 0x40); };
    }
    m_floatTools = [this](bool show, bool atWorkArea) { DisplayFloatTools(show, atWorkArea); };
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->SetDisplayMode(0);
    Event("constructed");
}

CDialogStageEdu::~CDialogStageEdu() {
    // Before the panels it posts to go.
    StopDisplayThread();
    StopLogonAttempt();
    KillTimer(ID_TIMER_FLUSH_CHAT);
    // Devices first: their threads call back into the stage.
    m_pDeviceMonitor.reset();
    if (m_bDepthCamera) StopCamera();
    StopIntelLink();
    if (m_pCamera) m_pCamera->Close();
    m_pCamera.reset();
    if (m_pAudio) m_pAudio->CloseDevice();
    m_pAudio.reset();
    m_pCameraView.reset();
    UnregisterHotKeys();
    m_pTray.reset();
    m_pTape.reset();  // before the teaching area it grabs
    m_pDesktopTape.reset();
    m_pDlgScreenDraw.reset();
    m_pDlgFloatTools.reset();
    delete m_pDlgToolbox.data();
    DestroyTeachingArea();
    DestroyStudentBoard();
    m_pChat.reset();
    for (auto& p : m_panels) p.reset();
    {
        // The queue owns its lines through plain pointers and they are deleted one by one. The
        // lines in flight are copies held by value, so clearing that list is enough.
        std::lock_guard<std::mutex> lk(m_csChat);
        for (ChatLine* l : m_chatQueue) delete l;
        m_chatQueue.clear();
        m_chatInFlight.clear();
    }
    // A held message still owns what its parameters point to, because Handle never saw it. DoModal
    // does the same when the opening fails, and clears the list so that nothing is freed twice.
    for (const Held& h : m_held) FreePayload(h.message, h.wParam, h.lParam);
    m_held.clear();
    for (auto& job : m_coursewareJobs) delete job.second;
    m_coursewareJobs.clear();
    // A record answered after the stage closed finds nothing and converts nothing.
    for (auto& job : m_coursewareAdds) delete job.second;
    m_coursewareAdds.clear();
    FreeRoomMediaStateRecord(m_pRoomMediaState);
    m_pRoomMediaState = nullptr;
    // Each global registration is taken back only if it still names this stage. A second stage may
    // have registered itself before this one is destroyed, and its entries must stay.
    if (s_instance == this) s_instance = nullptr;
    if (COstrelApp* app = App(); app && app->GetStage() == this) app->SetStage(nullptr);
    delete g_DocumentUpdate;
    g_DocumentUpdate = nullptr;
    // Our handle is gone with us; a newer main window keeps its own.
    HWND mine = GetSafeHwnd();
    g_hMainWnd.compare_exchange_strong(mine, 0);
    // Read again because a failed compare_exchange_strong writes the value it found into its first
    // argument. Without this line a foreign g_hMainWnd would become the value compared with
    // g_hMsgWnd, and that window's handle could be cleared.
    mine = GetSafeHwnd();
    g_hMsgWnd.compare_exchange_strong(mine, 0);
    if (g_pTopWnd == this) g_pTopWnd = nullptr;
}

// A value out of range is replaced by 4 and not moved to the nearest limit: 32 stays 32, while 33
// and 0 both become 4.
void CDialogStageEdu::SetMicGain(uint8_t gain) { g_nMicGain = gain >= 1 && gain <= 32 ? gain : 4; }

// Null both when there is no g_pVentrel and when it is some other kind of object, since
// dynamic_cast gives null in either case. Callers test the result before use.
CVentrelInfoEducation* CDialogStageEdu::Lesson() const { return dynamic_cast<CVentrelInfoEducation*>(g_pVentrel); }

COstrelApp* CDialogStageEdu::App() const { return dynamic_cast<COstrelApp*>(g_pKrApp); }

bool CDialogStageEdu::IsTeacher() const { return g_pVentrel && g_pVentrel->GetLoginUserType() == MEMBER_KIND_TEACHER; }

void CDialogStageEdu::SetProgress(const char* text) {
    Event(std::string("progress:") + text);
    if (COstrelApp* app = App()) app->SetProgressInfo(text);
}

CStagePanel* CDialogStageEdu::Panel(int controlId) const {
    const int i = PanelIndex(controlId);
    return i < 0 ? nullptr : m_panels[i].get();
}

void CDialogStageEdu::StartTimer(unsigned id, int ms) {
    // A period of 0 or less is raised to 1 ms. The same value is recorded for StartedTimerPeriod,
    // which answers 0 for an id without a record, so 0 cannot be mistaken for a real period.
    m_timerPeriods[id] = ms < 1 ? 1 : ms;
    SetTimer(id, ms < 1 ? 1 : ms);
}

int CDialogStageEdu::StartedTimerPeriod(unsigned id) const {
    auto it = m_timerPeriods.find(id);
    return it == m_timerPeriods.end() ? 0 : it->second;
}

// The modal run ---------------------------------------------------------------------------

int CDialogStageEdu::DoModal() {
    // A failed log-on has already called OnCancel, and so EndModal, before any loop existed. The
    // result here is IDCANCEL in any case, and the loop below is never entered.
    if (!OnInitDialog()) {
        // Whatever arrived meanwhile is nobody's now.
        for (const Held& h : m_held) FreePayload(h.message, h.wParam, h.lParam);
        m_held.clear();
        Event("modal:cancel");
        return IDCANCEL;
    }
    m_bInitDone = true;
    // Held in their order, handled now that every part exists.
    while (!m_held.empty() && !m_bEnded) {
        // Copied and taken off the list before it is handled, so the list is in order if the
        // handler adds to it or ends the stage. Once m_bEnded is set the loop stops, and the
        // destructor frees what is left.
        const Held h = m_held.front();
        m_held.pop_front();
        Handle(h.message, h.wParam, h.lParam);
    }
    // The first show: sized to the work area, but mapped only once the
    // panels have loaded (or are late).
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect work = screen->availableGeometry();
        const StageRect r = StageFirstShowRect({work.x(), work.y(), work.width(), work.height()});
        // The work area may be smaller than the stage allows. Each side is raised to the minimum
        // on its own, so on a small screen the window may reach past the edge but its layout still
        // has room.
        resize(std::max(r.width, kStageMinTrackWidth), std::max(r.height, kStageMinTrackHeight));
        move(r.x, r.y);
    }
    ApplyLayout();
    StartTimer(ID_TIMER_PAGES_LATE, KRGetTiming().stagePagesLateMs);
    // A held message may have ended the stage already. EndModal found no loop to quit then, so a
    // loop started now would miss that end and keep running.
    if (!m_bEnded) {
        QEventLoop loop;
        // The loop lives on the stack. The pointer lets EndModal quit it from inside exec() and is
        // cleared straight after, so a later EndModal does not touch a loop that is gone.
        m_pLoop = &loop;
        loop.exec();
        m_pLoop = nullptr;
    }
    Event("modal:end");
    return m_nResult;
}

void CDialogStageEdu::EndModal(int result) {
    // The result and the ended flag are set before the loop is told to quit, because DoModal
    // returns m_nResult as soon as exec() comes back. It also works before the loop runs: DoModal
    // then sees m_bEnded and skips it.
    m_nResult = result;
    m_bEnded = true;
    hide();
    if (m_pLoop) m_pLoop->quit();
}

void CDialogStageEdu::OnOK() {
    // The flag is true from the start of OnInitDialog until just before its end. LogOn can
    // therefore cancel the opening, while an OK or Cancel on the running stage is dropped until
    // some code allows the exit again.
    if (!m_bAllowExit) {
        KRLOG("CDialogStageEdu", 0, "m_bAllowExit == false, OnOK call droped\n");
        return;
    }
    EndModal(IDOK);
}

void CDialogStageEdu::OnCancel() {
    if (!m_bAllowExit) {
        KRLOG("CDialogStageEdu", 0, "m_bAllowExit == false, OnCancel call droped\n");
        return;
    }
    EndModal(IDCANCEL);
}

void CDialogStageEdu::closeEvent(QCloseEvent* e) {
    // Ignoring the event keeps Qt from hiding the window by itself. Whether the stage ends is left
    // to OnClose.
    e->ignore();
    OnClose();
}

// The opening ------------------------------------------------------------------------------

int CDialogStageEdu::OnInitDialog() {
    SetProgress("正在初始化窗口...");
    if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetReserveFlag(0);
    if (!g_DocumentUpdate) g_DocumentUpdate = new CNoteDocimgUpdata();
    m_bAllowExit = true;
    CheckInterferingPrograms(m_ask);
    // The seat panels' look for the stage (colours as 0x00BBGGRR).
    SetVideoStaticStageStyle(4, 0xC79254, 0xFFEBD5, 0.8);
    // Cleared before LogOn, which sets it when a student is in asking. The end of this method
    // reads it to put that student on the seat, so the reset must not move below the log-on.
    m_bInTeacherAnswer = false;
    g_bStudentReadySendVideo = 0;
    CVentrelInfoEducation* lesson = Lesson();
    if (g_pVentrel) g_pVentrel->SetRoomStatus(15);
    if (lesson) lesson->SetMinimizeConfirming(false);
    if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetVideoShow(1);
    CreateTeachingArea();
    if (!m_pPlayBar) {
        m_pPlayBar = new CDialogPlayBar(this);
        m_pPlayBar->hide();
    }
    m_nSendMsgKeyMode = GetSendMsgKeyMode();
    m_bQbMax = IsQbMax();
    if (CStagePanel* main = Panel(kPanelMain); main && main->Widget()) main->Widget()->hide();
    if (lesson) lesson->SetDisplayMode(0);
    {
        std::lock_guard<std::mutex> lk(m_csPageCount);
        // OnPanelLoaded takes one off for a finished load of the member list, the bulletin or the
        // tools page, but none for the main panel. The stage is first shown when the count reaches
        // 0. Count and m_bStartupDone are reset together under the lock that their readers take.
        m_nLoadedWebPageCount = 4;
        m_bStartupDone = false;
    }
    // Both handles are set before the log-on, which keeps the window's events running while a
    // worker waits for the server. Messages that come in too early are held and handled by DoModal
    // after this method has returned.
    g_hMainWnd = GetSafeHwnd();
    g_hMsgWnd = GetSafeHwnd();
    m_bLayoutEnabled = true;
    // The icon carries the menu the window menu carried elsewhere.
    SetTrayIcon(true);
    RegisterHotKeys();

    SetProgress("正在登录消息服务器...");
    // Returning 0 makes DoModal free the held messages and give back IDCANCEL. LogOn has by then
    // shown its message and ended the dialog, so nothing more is done here.
    if (!LogOn()) return 0;
    Event("login success");
    m_bLoggedOn = true;
    SyncRoomStatus(false);
    m_bForcedOffline = false;
    g_bQuit = 0;
    m_bTcpMedia = false;

    const bool onDemand = lesson && lesson->IsOnDemandMode();
    if (onDemand) {
        StageTermRemoteEduControl(1, 1, 0, lesson->GetVodLessonInfo().pszPath.c_str());
        m_bOnDemandPlaying = true;
        lesson->SetOnDemandMode(true);
        m_bLocalPlaying = false;
        lesson->SetPlaybackActive(false);
        m_nPlayPercent = m_nPlayStart = 0;
        if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(0);
    }
    InitAudioDevices();
    InitSeatPanels();
    UpdateWindowTitle();

    SetProgress("正在进入课堂...");
    const uint32_t uid = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    if (g_pVentrel)
        if (CRoomMember* me = g_pVentrel->GetMemberInfoByUid(uid, false)) me->SetActive(true);
    const int rate = StageTermFrameRate();
    // Only a positive rate replaces the camera's value. With 0 or less the one already in
    // CCameraIFace stays in force. It is set here, ahead of the teacher's camera start at the
    // first show.
    if (rate > 0) CCameraIFace::m_byFrameRate = static_cast<uint8_t>(rate);
    KRLOG("CDialogStageEdu", 0, "nFrameRate = %d, CCameraIFace::m_byFrameRate = %d\n", rate,
          static_cast<int>(CCameraIFace::m_byFrameRate.load()));
    const uint8_t type = g_pVentrel ? g_pVentrel->GetLoginUserType() : 0;
    if (type == MEMBER_KIND_STUDENT) StageTermInitStageHook(g_pVentrel->GetRoomId(), uid);
    BindSeatPanels();
    // The teacher's own picture comes with the camera at the first show.
    if (!IsTeacher()) ShowLocalVideo(false);
    CreateAdvertisement();
    CreateStudentBoard();

    SetProgress("正在加载窗口资源...");
    for (int id : {kPanelMain, kPanelMemberList, kPanelTools})
        if (CStagePanel* p = Panel(id)) p->Navigate("about:blank");
    // The chat window; it stays hidden until its page reports in. Without a
    // chat page from the web service the program's own page serves, so that
    // a lesson always has a chat.
    std::string chatUrl;
    if (g_pVentrel) {
        if (!g_pVentrel->GetResourceUrl(99, &chatUrl, nullptr) || chatUrl.empty()) {
            chatUrl.clear();
            g_pVentrel->GetLocalPageUrl(&chatUrl, kOwnChatPage);
        }
        char mode[32];
        snprintf(mode, sizeof mode, "%csendMode=%d", chatUrl.find('?') == std::string::npos ? '?' : '&',
                 m_nSendMsgKeyMode);
        chatUrl += mode;
    }
    m_pChat = m_pFactory->NewChatWindow(this, chatUrl);
    if (m_pChat && m_pChat->Widget()) m_pChat->Widget()->hide();

    // LogOn has already changed the login type to the seat kind in this case. Here the member
    // record follows and takes the student seat, which must come after BindSeatPanels so that the
    // seat has its panel.
    if (lesson && lesson->IsLoginUserInAsking()) {
        // Our own answer runs already: we sit on the student seat.
        if (CRoomMember* me = g_pVentrel->GetMemberInfoByUid(uid, false)) {
            me->byKind = MEMBER_KIND_STUDENT_SEAT;
            g_pVentrel->EnterSeat(me, g_pVentrel->GetVentrelSeatByPosition(SEAT_POSITION_STUDENT), false);
        }
        g_bStudentReadySendVideo = 1;
        StageTermSetSelfVideoFilter(uid, type, 1);
        KRLOG("CDialogStageEdu", 0, "the camera start after the first show comes with the camera\n");
    } else {
        StageTermSetSelfVideoFilter(uid, type, IsTeacher() ? 0 : 1);
    }
    // A desktop show that ran before is taken up again once the stage is up.
    if (m_unRemoteControlUid) StartTimer(ID_TIMER_STUDENT_DESKTOP_SHOW, kDesktopShowResumeMs);
    if (lesson && !onDemand && m_bInTeacherAnswer) {
        PutMemberOnStudentSeat(lesson->KnownStudentUidInAsking());
        StartTimer(ID_TIMER_ROOM_INFO_STEP, KRGetTiming().stageRoomInfoStepMs);
    }
    // Only the service and the converter this program started end here.
    StopLessonServices();
    if (!onDemand) StageTermRemoteEduControl(0, 0, 0, nullptr);
    RegisterDeviceNotify();
    // From here on OnOK and OnCancel are dropped. It stands at the end because a failure further
    // up must still be able to leave through OnCancel.
    m_bAllowExit = false;
    KRLOG("CDialogStageEdu", 0, "OnInitDialog end.\n");
    Event("init end");
    return 1;
}

void CDialogStageEdu::StopLessonServices() {
    CLessonFileServiceControl::GetInstance().StopService();
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->StopTranscoding();
}

bool CDialogStageEdu::LogOn() {
    CVentrelInfoEducation* lesson = Lesson();
    const uint32_t roomId = g_pVentrel ? g_pVentrel->GetRoomId() : 0;
    if (lesson && !lesson->IsOnDemandMode()) {
        const uint32_t asking = lesson->GetStudentUidInAsking(false);
        // Both 0 and 0xFFFFFFFF count as no student in asking. For any other uid the answer is
        // marked as running, and if the web service reports remote control as started, the uid is
        // kept so that OnInitDialog can take the desktop show up again.
        if (asking != 0 && asking != 0xFFFFFFFFu) {
            m_bInTeacherAnswer = true;
            if (lesson->GetRemoteContorlStatusFromWeb() == REMOTE_CONTROL_STARTED) m_unRemoteControlUid = asking;
        }
        if (lesson->IsLoginUserInAsking()) {
            lesson->SetLoginUserType(MEMBER_KIND_STUDENT_SEAT);
            if (m_pLoginMember) m_pLoginMember->sceneGuest.bySeatGuestPosi = 1;
        }
    }
    const int domainId = lesson ? static_cast<int>(lesson->GetDomainId()) : 0;
    int code = 0;
    // One turn per attempt; only a yes to the question about code -81 leads to another. First
    // turn: force 0, code -81, answer 6. Second turn: force 1. m_bForceLogon stays set afterwards.
    // Any other failure leaves the loop and ends the stage.
    for (;;) {
        std::string text;
        bool ok = false;
        code = 0;
        MemberRecord* record = m_pLoginMember;
        const uint8_t force = m_bForceLogon ? 1 : 0;
        // The log-on waits for the server on a worker; the room page keeps
        // painting its progress meanwhile.
        CWebWait::RunWork([&](const CKRNetCancel&) {
            // The result, text and code are captured by reference and read right after RunWork.
            // This relies on RunWork coming back only when the work has finished. The record
            // pointer and the force byte are copied to locals beforehand, so the worker does not
            // read the stage's members.
            ok = LoginMsgServer(roomId, record, &text, 3, &code, force, domainId);
        });
        if (ok) return true;
        Event("logon failed:" + std::to_string(code));
        if (roomId && !text.empty()) {
            if (code == -81) {
                if (m_ask(text, "信息提示", KR_MB_YESNO) == 6) {
                    m_bForceLogon = true;
                    // The refused connection is closed before the next attempt, so that the forced
                    // log-on starts with a new one.
                    StageTermCloseConnection();
                    KRLOG("CDialogStageEdu", 0, "the same user is logined, force Login server ....\n");
                    continue;
                }
                KRLOG("CDialogStageEdu", 0, "the same user is logined, leave Login server ....\n");
                StageTermCloseConnection();
            } else {
                m_ask(text, "信息提示", KR_MB_OK);
            }
        }
        break;
    }
    m_bLogOnFailed = true;
    // This gets through because m_bAllowExit is still true during the opening. It sets the ended
    // state before the update step below, which opens the web root, if there is one, and starts
    // the updater for code -55.
    OnCancel();
    if (code == -55 && g_pVentrel) {
        KRLOG("CDialogStageEdu", 0, "check out the cliet version\n");
        std::string root;
        g_pVentrel->GetMainWebRootUrl(&root);
        if (!root.empty()) OpenUrlWithShell(root.c_str());
        StartupAutoUpdate(kMainProgramName, g_pVentrel->GetWebUpdateUrlPrefix().c_str(),
                          g_pVentrel->GetWebDownloadNewUrl().c_str(), false, true, root.c_str(), nullptr);
    }
    SetProgress("close");
    return false;
}

// Caption --------------------------------------------------------------------------------------

std::string CDialogStageEdu::CaptionText() const {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return kProductName;
    const CRoomMember* teacher = lesson->GetTeacherMember();
    return StageCaption(kProductName, lesson->GetOrgName(), lesson->IsOnDemandMode(), lesson->GetCourseName(),
                        lesson->GetLessonTitle(), teacher ? teacher->strNickName : std::string(),
                        lesson->GetLoginUserNickName(), lesson->GetLessonStatusText());
}

void CDialogStageEdu::UpdateWindowTitle() { setWindowTitle(QString::fromStdString(CaptionText())); }

// Seats -------------------------------------------------------------------------------------------

void CDialogStageEdu::InitSeatPanels() {
    static const VSSlice kSlices[10] = {{2, 0, 12, 17},    {15, 0, 18, 17},   {34, 0, 12, 17},  {2, 19, 12, 17},
                                        {15, 19, 18, 17},  {34, 19, 12, 17},  {133, 196, 82, 28},
                                        {227, 196, 23, 28}, {251, 196, 10, 28}, {267, 196, 82, 28}};
    // Static, so the address handed to SetSkin stays valid after this method returns, even if a
    // panel keeps the pointer. Without a usable skin both colours remain 0.
    static uint32_t gradient[2] = {0, 0};
    // The pixels read are (51,4) and (51,1), so the picture must be at least 52 wide and 5 high. A
    // smaller one can still be set as the skin below, with the gradient left as it was.
    if (m_pSkin && !m_pSkin->isNull() && m_pSkin->width() > 51 && m_pSkin->height() > 4) {
        gradient[0] = m_pSkin->pixel(51, 4);
        gradient[1] = m_pSkin->pixel(51, 1);
    }
    const struct {
        CVideoStatic* panel;
        const char* name;
    } panels[] = {{m_videoTeacher, "老师"}, {m_videoStudent, "学员"}};
    for (const auto& p : panels) {
        p.panel->SetMemberName(p.name);
        p.panel->SetNameClickable(false);
        if (m_pSkin && !m_pSkin->isNull()) p.panel->SetSkin(m_pSkin, gradient, kSlices);
    }
    InitSeatButtons();
}

void CDialogStageEdu::BindSeatPanels() {
    if (!g_pVentrel) return;
    if (CVentrelSeat* s = g_pVentrel->GetVentrelSeatByPosition(SEAT_POSITION_TEACHER)) m_videoTeacher->BindSeat(s);
    if (CVentrelSeat* s = g_pVentrel->GetVentrelSeatByPosition(SEAT_POSITION_STUDENT)) m_videoStudent->BindSeat(s);
}

void CDialogStageEdu::ShowMemberStatusLine(uint32_t uid, int status) {
    CRoomMember* member = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(uid, false) : nullptr;
    if (!member) return;
    // Done before the chat page is told about a teacher, because SetTeacherOnChatPage shows the
    // name only for an active member. It also comes before the word lookup, so a status without a
    // word still marks the member active but adds no line.
    if (status == 0 || status == 2 || status == 255) member->SetActive(true);
    if (member->byKind == MEMBER_KIND_TEACHER) SetTeacherOnChatPage(member);
    const char* word = MemberStatusWord(status);
    if (!word) return;
    std::string w = word;
    if (CVentrelInfoEducation* lesson = Lesson();
        status == 2 && lesson && uid == lesson->GetStudentUidInAsking(false) && !lesson->IsAskActive())
        w = "切换连接成功";
    AddSystemLine(member->GetRoleName() + " " + member->strNickName + " " + w + ".");
}

void CDialogStageEdu::OnMemberLeft(CRoomMember* member) {
    if (!member) return;
    // SetPresent is called only for a member who is marked present and not yet marked left, so a
    // second report of the same leaving does not repeat it. The seat refresh and the chat page
    // update below run each time.
    if ((member->byStatusFlags & CRoomMember::STATUS_PRESENT) && !(member->byStatusFlags & CRoomMember::STATUS_LEFT))
        member->SetPresent(false);
    if (member->pSeat && member->pSeat->pStatic) member->pSeat->pStatic->PostRefresh();
    if (member->byKind == MEMBER_KIND_TEACHER && m_pChat) m_pChat->Call("setTeacher", {"", ""});
}

// Chat ---------------------------------------------------------------------------------------------------

std::string CDialogStageEdu::ImageHost() const {
    CVentrelInfoEducation* lesson = Lesson();
    const FtpServerInfo* image = lesson ? lesson->GetFtpServerInfo(FTP_SERVER_IMAGE) : nullptr;
    return image ? HttpHostOf(image->pszHttpUrl) : std::string();
}

void CDialogStageEdu::AddChatLine(const std::string& text, uint32_t senderId, const char* senderName,
                                  const char* tag, uint32_t receiverId, uint8_t kind) {
    // Lines the teacher cannot see while sharing are counted on the toolbar.
    if (m_pDlgFloatTools && m_pChat && m_pChat->Widget() && !m_pChat->Widget()->isVisible())
        m_pDlgFloatTools->AddUnreadCount(1);
    auto* line = new ChatLine;
    const std::string t = TimeText();
    snprintf(line->time, sizeof line->time, "%s", t.c_str());
    line->uid = senderId;
    const uint32_t own = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // Names and texts come from the wire: nothing reaches the page unescaped.
    if (senderId == 0) {
        line->kind = kind > 8 ? 0 : kind;
        line->audience = "系统";
    } else if (senderId == own) {
        // Receiver 0 means everyone. g_pVentrel needs no check in this branch: without it the own
        // uid is 0, and a sender of 0 was taken by the branch above.
        if (receiverId == 0) {
            line->kind = 1;
            line->audience = "我对大家说";
        } else {
            line->kind = 7;
            line->tag = "[私聊]";
            CRoomMember* to = g_pVentrel->GetMemberInfoByUid(receiverId, false);
            line->audience = to ? HtmlEscape("我对 " + to->GetRoleName() + " " + to->strNickName)
                                : "我对ID=" + std::to_string(receiverId) + "的会员";
        }
    } else if (CRoomMember* m = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(senderId, false) : nullptr) {
        line->kind = LineKindOfMember(m->byKind);
        line->name = HtmlEscape(m->GetRoleName());
        line->audience = HtmlEscape(m->strNickName);
    } else {
        line->kind = 6;
        line->name = "学员";
        line->audience =
            senderName && *senderName ? HtmlEscape(senderName) : "(UID=" + std::to_string(senderId) + ")";
    }
    // Comes after the sender branches on purpose: a tag makes the line kind 7 whoever sent it, and
    // replaces the private chat tag set above.
    if (tag && *tag) {
        line->kind = 7;
        line->tag = HtmlEscape(tag);
    }
    line->message = SanitizeChatHtml(text, ImageHost());
    {
        // The lock ends with this block. FlushChat takes the same mutex, which a thread cannot
        // lock twice, so calling it from inside would hang.
        std::lock_guard<std::mutex> lk(m_csChat);
        m_chatQueue.push_back(line);
    }
    Event("chat:" + text);
    FlushChat();
}

size_t CDialogStageEdu::QueuedChatLines() const {
    std::lock_guard<std::mutex> lk(m_csChat);
    return m_chatQueue.size();
}

// Sends the whole queue in one call. If the page is not ready, a flush is still running or the
// last one was too recent, the lines stay queued and the timer is started for another try. An
// empty queue stops the timer.
void CDialogStageEdu::FlushChat() {
    const int period = KRGetTiming().stageFlushChatMs;
    std::list<ChatLine*> lines;
    {
        std::lock_guard<std::mutex> lk(m_csChat);
        if (m_chatQueue.empty()) {
            KillTimer(ID_TIMER_FLUSH_CHAT);
            return;
        }
        // A last flush of 0 means none has succeeded yet, so the first lines never wait. With a
        // period of 500, a flush at tick 1000 holds back lines at 1400 and at 1500, and they can
        // go from 1501 on.
        const bool tooSoon = m_dwLastChatFlush && static_cast<int>(GetMsTick() - m_dwLastChatFlush) <= period;
        if (!m_pChat || !m_pChat->HasDocument() || m_bFlushRunning || tooSoon) {
            StartTimer(ID_TIMER_FLUSH_CHAT, period);
            return;
        }
        // The page frees what it is handed; a copy stays here until it says
        // it took the lines.
        lines.swap(m_chatQueue);
        for (const ChatLine* l : lines) m_chatInFlight.push_back(*l);
        m_bFlushRunning = true;
    }
    // The page may answer after the stage is gone. The QPointer is null then and the answer is
    // dropped, where a plain this would point to freed memory.
    QPointer<CDialogStageEdu> self(this);
    const auto done = [self](bool ok) {
        if (!self) return;
        const int period = KRGetTiming().stageFlushChatMs;
        // The answer takes the chat lock itself, so DispMsgVBArray must be called with the lock
        // released. That is why the block above ends before the call.
        std::lock_guard<std::mutex> lk(self->m_csChat);
        self->m_bFlushRunning = false;
        if (ok) {
            self->m_chatInFlight.clear();
            self->m_dwLastChatFlush = GetMsTick();
            // A line added during the flush has already started the timer, because FlushChat found
            // m_bFlushRunning set. The timer is stopped only when no such line is waiting.
            if (self->m_chatQueue.empty()) self->KillTimer(ID_TIMER_FLUSH_CHAT);
            return;
        }
        // Back in front of what came since, for the next try.
        for (auto it = self->m_chatInFlight.rbegin(); it != self->m_chatInFlight.rend(); ++it)
            self->m_chatQueue.push_front(new ChatLine(*it));
        // The copies were walked from the back and each put at the front, which keeps the order.
        // With A and B in flight and C queued since, B goes in first and then A, giving A, B, C.
        self->m_chatInFlight.clear();
        self->StartTimer(ID_TIMER_FLUSH_CHAT, period);
    };
    // A false return means the page did not take the lines, so the failure path runs here. It
    // clears m_bFlushRunning and puts the copies back; without it no later flush would start.
    if (!m_pChat->DispMsgVBArray(lines, done)) done(false);
}

void CDialogStageEdu::SetTeacherOnChatPage(CRoomMember* member) {
    if (!m_pChat) return;
    if (member && member->IsActive())
        m_pChat->Call("setTeacher", {std::to_string(member->unUid), member->strNickName});
    else
        m_pChat->Call("setTeacher", {"", ""});
}

// Panels ---------------------------------------------------------------------------------------------------

void CDialogStageEdu::OnPanelLoaded(int controlId) {
    switch (controlId) {
        case kPanelMemberList:
            OnMemberListLoaded();
            break;
        case kPanelBulletin:
            AppLogFilePrintf("OnDocumentCompleteExplorerBulletinShare: m_webBulletin, m_nLoadedWebPageCount = %d",
                             m_nLoadedWebPageCount);
            ReduceLoadedWebPageCount();
            break;
        case kPanelTools:
            AppLogFilePrintf("OnDocumentCompleteExplorerTools: m_webTools, m_nLoadedWebPageCount = %d",
                             m_nLoadedWebPageCount);
            ReduceLoadedWebPageCount();
            // Runs after the count was lowered. If this was the last page awaited, the stage has
            // already been shown when the tools page gets its contents.
            InitToolsPage();
            m_bToolsPageReady = true;
            break;
        case kPanelMain: {
            // Not counted; a quiz that came before it is shown now.
            CVentrelInfoEducation* lesson = Lesson();
            if (m_pPendingExam || (lesson && lesson->GetExamText())) StartTimer(ID_TIMER_LOCAL_FILE_PLAY, 100);
            break;
        }
        default:
            break;
    }
}

void CDialogStageEdu::OnMemberListLoaded() {
    CStagePanel* list = Panel(kPanelMemberList);
    CVentrelInfoEducation* lesson = Lesson();
    if (IsTeacher() && list && g_pVentrel) list->Call("modiStatus", {std::to_string(g_pVentrel->GetRoomStatus())});
    const KRTimingProfile t = KRGetTiming();
    // The list is asked for only once the log-on is done, but the timer below starts either way,
    // so TickMemberList fetches it later. A playing file that was set before this page existed is
    // shown at the end of the method.
    if (m_bLoggedOn && lesson) lesson->UpdateStudentList(IsTeacher() ? 1 : 2);
    StartTimer(ID_TIMER_MEMBER_LIST, IsTeacher() ? t.stageMemberListTeacherMs : t.stageMemberListStudentMs);
    AppLogFilePrintf("OnDocumentCompleteExplorerMemberList: m_webLeft, m_nLoadedWebPageCount = %d",
                     m_nLoadedWebPageCount);
    ReduceLoadedWebPageCount();
    if (m_nPendingPlayingFid) SetPlayingFid(m_nPendingPlayingFid);
}

void CDialogStageEdu::TickMemberList() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    if (IsTeacher()) {
        lesson->UpdateStudentList(1);
        return;
    }
    const CRoomMember* teacher = lesson->GetTeacherMember();
    // A teacher's stage asks for the list on each tick. Other users ask only while the teacher is
    // absent or has flag 0x10 clear, and then no more often than stageStudentListGapMs, however
    // short the timer's own period is.
    const bool teacherFlag = teacher && (teacher->byStatusFlags & 0x10);
    if (!teacherFlag &&
        static_cast<int>(GetMsTick() - m_dwLastStudentListTick) > KRGetTiming().stageStudentListGapMs) {
        m_dwLastStudentListTick = GetMsTick();
        lesson->UpdateStudentList(1);
    }
}

void CDialogStageEdu::NavigateNextPanel() {
    // Nothing happens after the third page. Without g_pVentrel it returns before the index moves,
    // so no page is skipped and a later call can still load it.
    if (m_nLodingWebPageIndex >= 3 || !g_pVentrel) return;
    const PanelPage& next = kLoadOrder[m_nLodingWebPageIndex++];
    std::string url;
    g_pVentrel->GetLocalPageUrl(&url, next.page);
    if (CStagePanel* p = Panel(next.id)) p->Navigate(url);
}

void CDialogStageEdu::ReduceLoadedWebPageCount() {
    bool all = false;
    {
        std::lock_guard<std::mutex> lk(m_csPageCount);
        // Reports that come after the count has reached 0 are ignored. The count therefore never
        // goes negative, and the step from 1 to 0 happens once per opening.
        if (m_nLoadedWebPageCount <= 0) return;
        --m_nLoadedWebPageCount;
        Event("pages left " + std::to_string(m_nLoadedWebPageCount));
        if (m_nLoadedWebPageCount > 0) {
            StartTimer(ID_TIMER_LOAD_HTML, KRGetTiming().stageLoadHtmlMs);
            if (m_nLoadedWebPageCount == 1) SetProgress("启动完成...");
        } else {
            // Only noted here and acted on after the block, because OnAllWebPagesLoaded locks
            // m_csPageCount too. Starting from 4, the reports give 3, 2, 1 and 0: the first three
            // restart the load timer, 1 also changes the progress text, and 0 opens the stage.
            all = true;
        }
    }
    if (all) OnAllWebPagesLoaded();
}

void CDialogStageEdu::OnAllWebPagesLoaded() {
    {
        std::lock_guard<std::mutex> lk(m_csPageCount);
        // Start-up must run once, even if this is called a second time. The flag is tested and set
        // under the lock, so of two callers only one goes on to start the display thread and show
        // the window.
        if (m_bStartupDone) return;
        m_bStartupDone = true;
    }
    Event("all pages loaded");
    KillTimer(ID_TIMER_PAGES_LATE);
    StartDisplayThread();
    const KRTimingProfile t = KRGetTiming();
    CVentrelInfoEducation* lesson = Lesson();
    StartTimer(ID_TIMER_REFRESH_TRAY, t.stageRefreshTrayMs);
    if (!(lesson && lesson->IsOnDemandMode())) StartTimer(ID_TIMER_LESSON_BANNER, t.stageLessonBannerMs);
    if (lesson && lesson->IsGuestStudent()) StartTimer(ID_TIMER_CLOSE_MAIN_WIN, t.stageGuestCloseMs);
    StartTimer(ID_TIMER_SIGNAL_STRENGTH, t.stageSignalStrengthMs);
    StartTimer(ID_TIMER_CHECK_REMAIN_TIME, t.stageRemainTimeMs);
    if (m_pChat) m_pChat->Call("setH", {});
    if (COstrelApp* app = App()) app->ShowChooseRoomDlg(false, false);
    // Boxes go on the stage from now on.
    g_pTopWnd = this;
    show();
    raise();
    activateWindow();
    Event("shown");
    // The room's media state was for the first show.
    ResumeRoomMedia();
    // Freed only after ResumeRoomMedia has run. The pointer is set to null because the destructor
    // frees the record as well.
    FreeRoomMediaStateRecord(m_pRoomMediaState);
    m_pRoomMediaState = nullptr;
    StartTimer(ID_TIMER_CLOSE30, KRGetTiming().stageClose30Ms);
    // The teacher's own camera and microphone come with the first show.
    if (IsTeacher()) {
        SetProgress("正在启动音视频设备...");
        InitCamera(true);
        InitAudio();
    }
}

void CDialogStageEdu::ShowStudentList(const std::string& list) {
    // The list is fetched again and again by the timer and mostly has not changed. An equal text
    // is dropped here, so the pages do not rebuild their lists for nothing.
    if (list == m_strLastStudentList) return;
    m_strLastStudentList = list;
    if (CStagePanel* p = Panel(kPanelMemberList); p && p->HasDocument()) p->Call("dispStudentList", {list});
    if (m_pChat && g_pVentrel) m_pChat->Call("dispStudentList", {std::to_string(g_pVentrel->GetLoginUserUid()), list});
}

// Layout -------------------------------------------------------------------------------------------------

void CDialogStageEdu::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // A minimised window has no useful size, so the layout keeps its last state. Size events
    // before OnInitDialog enables the layout are passed over too, because the parts to be placed
    // do not all exist yet.
    if (m_bLayoutEnabled && !isMinimized()) {
        ApplyLayout();
        // A client narrower than the layout needs is widened; the next size
        // event lays it out.
        if (m_layout.clientWidth != width()) {
            // Off during the call because resize() can send another size event before it returns,
            // which would enter ApplyLayout from within itself. Only the width is corrected; the
            // height stays as the user set it.
            m_bLayoutEnabled = false;
            resize(m_layout.clientWidth, height());
            m_bLayoutEnabled = true;
        }
        update();
    }
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->SetMinimizeNeedsConfirm(true);
}

// The maker -----------------------------------------------------------------------------------------------

std::unique_ptr<CLessonStageIFace> CStageMaker::NewStage() { return std::make_unique<CDialogStageEdu>(); }
