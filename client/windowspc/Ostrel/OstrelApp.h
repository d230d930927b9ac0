#pragma once
// The lesson client's application object: its answers to page calls (the
// "portal", "log" and "login" commands, the stage's command groups), its
// message boxes, and its side of the log-in (automatic log-in, the login
// dialog's layout and links, another site's log-in page). GUI thread.

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// QPointer members need the dialog class whole.
#include "DialogSimplWeb2.h"
#include "KrWinApp.h"

class CHttpJsonReader;
class CKRWindowTermCmdIFace;
class CVentrelInfoEducation;
class QEventLoop;
class QImage;
struct MemberRecord;

// The stage window's side of the page commands and the chat send; the stage
// registers itself with COstrelApp::SetStage while it exists.
class CStageJsIFace {
public:
    virtual ~CStageJsIFace() = default;
    virtual void OnJsCallQb(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallBs(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallTeacherTools(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallTools(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallTc(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallMsg(const std::vector<std::string>& params, std::string& result) = 0;
    virtual void OnJsCallAsk(const std::vector<std::string>& params, std::string& result) = 0;
    // A page's chat text; `flag` 1 for texts from pages.
    virtual void SendTextMessage(const std::string& text, long number, int flag) = 0;
};

// The lesson stage window as the lesson loop sees it: made without parent,
// handed the logged-in user's record, the web reader, the microphone gain
// and the skin, run modally, then destroyed.
class CLessonStageIFace {
public:
    virtual ~CLessonStageIFace() = default;
    virtual void SetLoginMember(MemberRecord* member) = 0;
    virtual void SetHttpJsonReader(CHttpJsonReader* reader) = 0;
    virtual void SetMicGain(uint8_t gain) = 0;
    virtual void SetSkin(QImage* skin) = 0;
    // Returns when the stage has closed.
    virtual int DoModal() = 0;
};

// Makes the stage windows. The program registers one with
// COstrelApp::SetLessonStageMaker; without one no lesson window opens.
class CLessonStageMaker {
public:
    virtual ~CLessonStageMaker() = default;
    // The "VcrScale" setting, for the stage's playback scales.
    virtual void ParsePlaybackScale(const std::string& text) = 0;
    virtual std::unique_ptr<CLessonStageIFace> NewStage() = 0;
};

// The logged-in user's record, the terminal's callback object (made at
// start-up), and whether the user goes back to the room choice after a
// lesson (the stage clears it when the user closes the whole program).
extern MemberRecord* g_pLoginMember;
extern CKRWindowTermCmdIFace* g_pWindowTermCmdIFace;
extern uint8_t g_bReturnToRoomChoice;
// The VcrPlayMode setting is 1: the room's media files are not played by
// the stage's player. Set at start-up (default 1).
extern uint8_t g_bVcrPlayMode;

// The resource of the room page.
constexpr int kRoomPageResource = 1013;

// The product name, the caption of the application's own boxes.
constexpr const char* kProductName = "QuorvelTavren";

// The resource of another site's log-in page.
constexpr int kExternalLoginResource = 1017;

// The main window's title: the product name and "(公测版)".
const char* GetAppTitle();
// The logger's output: the line on standard error.
int DebugOutputHook(const char* line, void* user);
// Whether the start-up asks the updater: an empty command line, or a web
// launch ("QuorvelTavren:", any case) without "/updated".
bool StartupWantsUpdate(const std::string& commandLine);

class COstrelApp : public CKrWinApp {
public:
    COstrelApp();
    ~COstrelApp() override;

    // Start-up and shut-down (GUI thread) ---------------------------------------
    // The whole life of the program; always false, as the shut-down follows.
    bool InitInstance();
    // The shut-down in its fixed order; 0.
    int ExitInstance();
    // The process's exit code: 0 after a normal end, 1 when the start-up failed.
    int GetExitCode() const { return m_nExitCode; }
    // Makes the process-wide objects and reads the resource configuration.
    bool Init();
    void ReadCommonWebData();
    // Tests follow the start-up and shut-down steps through this: each step
    // reports a short name.
    void SetEventSink(std::function<void(const std::string&)> sink) { m_eventSink = std::move(sink); }
    // Where the program's own files (pages, skin) are read: the program
    // folder unless a test points elsewhere.
    void SetResourceFolder(const std::string& folder) { m_strResourceFolder = folder; }
    std::string ResourceFolder() const;
    // The account settings the start-up read.
    int IsPlayerForceFullScreenSet() const { return m_nPlayerForceFullScreen; }
    int GetShowRecordEdit() const { return m_nShowRecordEdit; }
    // The settings dialog's new choice.
    void SetShowRecordEdit(int value) { m_nShowRecordEdit = value; }

    void SendTextMessage(const std::string& text, long number) override;
    void JsNotify(int first, int second) override;
    void JsCommonCall(const std::string& command, const std::vector<std::string>& params,
                      std::string& result) override;
    int ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) override;

    bool AutoLogin(int* result, LoginParam* param) override;
    void PrepareLoginDlgLayout() override;
    void OnLoginDlgCreated() override;
    int ExternalAccountLogin(int controlId) override;

    // The stage window while it exists, else null.
    void SetStage(CStageJsIFace* stage) { m_pStage = stage; }
    CStageJsIFace* GetStage() const { return m_pStage; }

    // The open page dialog of another site's log-in, null when none.
    CDialogSimplWeb2* GetExternalLoginDlg() const { return m_pExternalLoginDlg.data(); }

    // Another site's log-in page for a button: the page URL (resource 1017)
    // with the site's type and the application code; empty for an unknown
    // button. `siteName` gets the site's name for the title.
    static std::string ExternalLoginUrl(const std::string& pageUrl, int controlId, std::string* siteName);

    // Room choice and lesson loop (GUI thread) -----------------------------------
    // Shows the room page and waits, in a nested event loop, until the user
    // has chosen a lesson that may be entered (true) or has closed the room
    // window (false).
    bool ChooseRoom();
    // The lesson passes, each followed by the room choice, until the program
    // should end. 0.
    int RunLessonLoop();
    // Reads the chosen lesson.
    bool ReadWebData();
    // The room page's answers.
    void OnHtmlMsg(const std::string& text) override;
    // Whether the user may enter the chosen course (and lesson).
    bool CheckRoomEntry();
    void ShowChooseRoomDlg(bool show, bool fromLesson);
    // Calls the room page's "progress" with `text`.
    void SetProgressInfo(const char* text);
    // The room window's client size on a work area of this size.
    static void RoomDlgSize(int workWidth, int workHeight, int* width, int* height);
    CDialogSimplWeb2* GetRoomDlg() const { return m_pDlgSelectRoom.data(); }
    uint32_t GetSelectedCoursesId() const { return m_unSelectedCoursesId; }
    // Not owned; null: this build has no lesson window.
    void SetLessonStageMaker(CLessonStageMaker* maker) { m_pStageMaker = maker; }
    // Where the audio-control library and the skin are read (empty: the
    // program folder).
    void SetAudioCtrlFolder(const std::string& folder) { m_strAudioCtrlFolder = folder; }
    void SetSkinFolder(const std::string& folder) { m_strSkinFolder = folder; }

    std::string m_strSavedPos;

protected:
    // The room window, made and shown; false without the room page.
    bool OpenRoomDlg();
    void OnRoomDlgFinished(CDialogSimplWeb2* dlg, int result);
    void ForgetRoomDlg(CDialogSimplWeb2* dlg);
    // Ends ChooseRoom's wait.
    void SignalChooseRoom();
    // One lesson: false when the program should end.
    bool RunLesson(bool firstPass);

    uint32_t m_unSelectedCoursesId = 0;
    bool m_bChooseRoomSignal = false;
    bool m_bChooseRoomCanceled = false;
    bool m_bAudioCtrlTried = false;
    QEventLoop* m_pChooseRoomLoop = nullptr;
    QPointer<CDialogSimplWeb2> m_pDlgSelectRoom;
    // An ended room window, deleted once no call of its own is running.
    QPointer<CDialogSimplWeb2> m_pDlgRoomEnded;
    CLessonStageMaker* m_pStageMaker = nullptr;
    std::string m_strAudioCtrlFolder;
    std::string m_strSkinFolder;

    CLoginDlgIFace* NewLoginDlg() override;
    // The lesson object the start-up makes.
    virtual CVentrelInfoEducation* NewLessonObject();

private:
    // Whether the call being served may deliver another site's log-in
    // answer: only the open log-in page dialog's page, from the page's own
    // origin or the web server's.
    bool IsExternalLoginCaller() const;

    void Event(const std::string& name) {
        if (m_eventSink) m_eventSink(name);
    }
    // Deletes the files an older installation left in the program folder.
    void DeleteOldInstallFiles();
    // The origins the program's pages may come from: the web server and the
    // resource configuration's hosts.
    void SetPageOrigins();

    std::function<void(const std::string&)> m_eventSink;
    std::string m_strResourceFolder;
    int m_nExitCode = 0;
    int m_nClearCache = 0;
    int m_nShowRecordEdit = 0;
    int m_nPlayerForceFullScreen = 0;
    char m_szDomainServers[80] = {};
    char m_szWebServer[80] = {};
    CStageJsIFace* m_pStage = nullptr;
    QPointer<CDialogSimplWeb2> m_pExternalLoginDlg;
    std::string m_strExternalLoginOrigin;
};
