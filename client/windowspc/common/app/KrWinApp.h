#pragma once
// The application object's side of the page bridge: the operations that
// `window.external` calls land in, the script message box, and the one
// external object every allowed page reaches. The lesson client derives its
// application from CKrWinApp and overrides what it answers.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"

class CExternalDispatch;
class CKRSingleInstance;
class CKrWinApp;
class CVentrelInfoBase;
class QDialog;
class QEventLoop;

// What the start-up hands to DoLogin.
struct LoginParam {
    uint8_t byKind = 3;                     // kind of login dialog
    char szTitle[35] = {};                  // window title, empty keeps the kind's
    CVentrelInfoBase* pVentrel = nullptr;   // the lesson object
    CKrWinApp* pApp = nullptr;              // filled by DoLogin
    int32_t bWebLaunch = 0;                 // 1: started by a web page for a named account
    char szWebLaunchName[256] = {};         // that account's name
};

// What the log-in flow needs of the login dialog (the lesson client wraps
// its dialog in one). The dialog lives on the GUI thread, reports its result
// with SetLoginResult, and the flow watches QDialog::finished on GetDialog()
// for its end.
class CLoginDlgIFace {
public:
    virtual ~CLoginDlgIFace() = default;
    virtual QDialog* GetDialog() = 0;
    virtual void SetKind(uint8_t kind) = 0;
    // Also takes the logged-in user's record and the web reader from it.
    virtual void SetVentrel(CVentrelInfoBase* ventrel) = 0;
    // Builds the window and its controls from the layout (not yet shown);
    // false when it could not.
    virtual bool CreateDlg() = 0;
    // The answer another site's log-in page delivered; empty texts ignored.
    virtual void SetExternalLoginText(const std::string& text) = 0;
    // The automatic log-ins without a window: the last account (flags 0x02
    // and 0x04, name and password set) or the named one (remembers a
    // non-empty password). TRUE when it logged in; *result is then 1.
    virtual bool AutoLoginLast(int* result) = 0;
    virtual bool AutoLoginNamed(int* result, const char* name) = 0;
};

class CKrWinApp {
public:
    CKrWinApp();
    virtual ~CKrWinApp();
    CKrWinApp(const CKrWinApp&) = delete;
    CKrWinApp& operator=(const CKrWinApp&) = delete;

    // Single instance per user, under "Pellmark_<className>" in the runtime
    // folder. TRUE when this process runs on: the crash report is in place
    // and the program folder is the current directory. FALSE when the start
    // was handed to the running instance (its window comes forward), when
    // the program folder's updater is at work, or when the lock could not be
    // taken; SingleInstanceResult tells which.
    bool RegClassAndSingleInstanceCtrl(const char* className, const char* title, const char* productName);
    // CKRSingleInstance::Result of the last call; -1 before it.
    int SingleInstanceResult() const { return m_nSingleInstanceResult; }
    // Lets the lock go (the end of the shut-down).
    void ReleaseSingleInstance();
    bool HoldsSingleInstance() const;
    // How long a running instance has to answer a later start.
    void SetSingleInstanceWait(int ms) { m_nSingleInstanceWaitMs = ms; }
    // Brings the window that stands for the application to the front,
    // restored when minimised (a later start asked for it).
    virtual void RaiseTopWindow();

    // Makes the external object (once); the program calls it at start-up.
    void DoInitInstance();
    // Drops the external object; pages reach nothing afterwards.
    void ExitInstanceBase();
    CExternalDispatch* GetExternal() const { return m_pExternal.get(); }

    // Chat text of a page ("CB_SendTextMessage").
    virtual void SendTextMessage(const std::string& text, long number) = 0;
    // "CB_Notify"; the base does nothing.
    virtual void JsNotify(int first, int second);
    // "CB_Common": a command with its parameter texts; a non-empty `result`
    // goes back to the page as a string.
    virtual void JsCommonCall(const std::string& command, const std::vector<std::string>& params,
                              std::string& result);
    // The room page's answers; the base does nothing.
    virtual void OnHtmlMsg(const std::string& text);
    // A message box with a text, a caption and a box type (MB_* bits);
    // returns the button (ID* values). The base shows a plain box.
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, unsigned type);

    // Handles the program's command line: the updater's "rename" and the
    // parameters of a web launch (see CommandLine.h). The start-up keeps no
    // extra code.
    void ParseCommandLine(bool keepExtraCode);
    // What a web launch named; zeroed until one with a user name is parsed.
    const WebLaunchParam& GetWebLaunchParam() const { return m_webLaunchParam; }

    // Log-in ------------------------------------------------------------------
    // Runs the login dialog (or the automatic log-in) on the GUI thread and
    // waits, in a nested event loop, until the dialog reports a result or
    // ends. 1 logged in, 0 not. A dialog that logged in stays up (its
    // controls hidden) until EndLoginDlg.
    int DoLogin(LoginParam* param);
    // The dialog's result: stored, and DoLogin's wait ends.
    void SetLoginResult(int result);
    // The dialog ended after its limit of failed log-ins (not closed by the
    // user); DoLogin's 0 is then a failed start.
    void SetLoginLimitReached() { m_bLoginLimitReached = true; }
    bool LoginFailedForGood() const { return m_bLoginLimitReached; }
    // Ends the login dialog with 1 ("show", the shut-down).
    void EndLoginDlg();
    CLoginDlgIFace* GetLoginDlg() const { return m_pDlgLogin; }
    // The window that owns the program's dialogs now (the login dialog while
    // it lives); null when none.
    QWidget* GetCurTopDlg() const { return m_pCurTopDlg.data(); }
    void SetCurTopDlg(QWidget* w) { m_pCurTopDlg = w; }

    // TRUE when an account logged in without the window (*result then set).
    virtual bool AutoLogin(int* result, LoginParam* param);
    // Sets the dialog's layout tables before its window is made.
    virtual void PrepareLoginDlgLayout();
    // After the window is made: the base disables the register and
    // forgotten-password links and the guest button.
    virtual void OnLoginDlgCreated();
    // Log-in with another site's account for the dialog's button `controlId`;
    // the page dialog's result (the base has none: 0).
    virtual int ExternalAccountLogin(int controlId);

protected:
    // A new login dialog without parent; null when the program has none.
    virtual CLoginDlgIFace* NewLoginDlg() { return nullptr; }
    void LoginThread(LoginParam* param);
    void OnLoginDlgFinished(CLoginDlgIFace* dlg);

    std::unique_ptr<CExternalDispatch> m_pExternal;
    std::unique_ptr<CKRSingleInstance> m_pSingleInstance;
    int m_nSingleInstanceResult = -1;
    int m_nSingleInstanceWaitMs = 3000;
    WebLaunchParam m_webLaunchParam;
    CLoginDlgIFace* m_pDlgLogin = nullptr;
    int m_nLoginResult = 0;
    bool m_bLoginResultSet = false;
    bool m_bLoginLimitReached = false;
    QEventLoop* m_pLoginLoop = nullptr;  // DoLogin's wait while it runs
    QPointer<QWidget> m_pCurTopDlg;
};


// The application object, null before it is made and after it is gone.
extern CKrWinApp* g_pKrApp;

// Box types and answers of ShowMessageBox.
constexpr unsigned KR_MB_OK = 0x0, KR_MB_OKCANCEL = 0x1, KR_MB_YESNOCANCEL = 0x3, KR_MB_YESNO = 0x4;
constexpr unsigned KR_MB_ICONERROR = 0x10, KR_MB_ICONQUESTION = 0x20, KR_MB_ICONWARNING = 0x30,
                   KR_MB_ICONINFORMATION = 0x40;
// The text is shown as it stands, never as a page (script boxes).
constexpr unsigned KR_MB_PLAINTEXT = 0x40000000;
constexpr int KR_IDOK = 1, KR_IDCANCEL = 2, KR_IDYES = 6, KR_IDNO = 7;
// A timed box ("caption@seconds") whose time ran out: none of its buttons.
constexpr int KR_IDTIMEOUT = 32000;

// The plain box (GUI thread): text, caption, box type; the pressed button.
// Without an owner it has none; `topMost` keeps it above other windows.
int KRShowPlainMessageBox(const std::string& text, const std::string& caption, unsigned type,
                          QWidget* owner = nullptr, bool topMost = false);
// The HTML box's stand-in where no page can load (inside a page's call):
// the text's markup as rich text, the caption without its "@seconds", the
// box closing itself after that many seconds (`secondMs` each) with its
// close answer (cancel, else no, else the only button), the type's buttons
// with their keyboard letters and its default button (bits 8 to 11).
int KRShowPageStandInBox(const std::string& text, const std::string& caption, unsigned type, QWidget* owner,
                         bool topMost, int secondMs);
// The caption without a trailing "@<seconds>", and those seconds (0 without).
std::string KRSplitBoxCaption(const std::string& caption, int* seconds);
