#pragma once
// The lesson client's application object: its answers to page calls (the
// "portal", "log" and "login" commands, the stage's command groups), its
// message boxes, and its side of the log-in (automatic log-in, the login
// dialog's layout and links, another site's log-in page). GUI thread.

#include <QPointer>
#include <string>
#include <vector>

#include "KrWinApp.h"

class CDialogSimplWeb2;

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

// The product name, the caption of the application's own boxes.
constexpr const char* kProductName = "QuorvelTavren";

// The resource of another site's log-in page.
constexpr int kExternalLoginResource = 1017;

class COstrelApp : public CKrWinApp {
public:
    COstrelApp();
    ~COstrelApp() override;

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

    std::string m_strSavedPos;

protected:
    CLoginDlgIFace* NewLoginDlg() override;

private:
    // Whether the call being served may deliver another site's log-in
    // answer: only the open log-in page dialog's page, from the page's own
    // origin or the web server's.
    bool IsExternalLoginCaller() const;

    CStageJsIFace* m_pStage = nullptr;
    QPointer<CDialogSimplWeb2> m_pExternalLoginDlg;
    std::string m_strExternalLoginOrigin;
};
