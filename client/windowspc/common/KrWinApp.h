#pragma once
// The application object's side of the page bridge: the operations that
// `window.external` calls land in, the script message box, and the one
// external object every allowed page reaches. The lesson client derives its
// application from CKrWinApp and overrides what it answers.

#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"

class CExternalDispatch;

class CKrWinApp {
public:
    CKrWinApp();
    virtual ~CKrWinApp();
    CKrWinApp(const CKrWinApp&) = delete;
    CKrWinApp& operator=(const CKrWinApp&) = delete;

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

protected:
    std::unique_ptr<CExternalDispatch> m_pExternal;
    WebLaunchParam m_webLaunchParam;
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
