/*
 * Ties the lesson client's application object to its pages, its log-in dialog and the stage. Calls
 * from page scripts arrive in JsCommonCall, which answers a few commands itself and passes the
 * rest to the stage by group name. Log-in through another site runs as a modal dialog: while it is
 * open, its page and origin are remembered, and a "login" call is checked against them before its
 * text reaches the log-in dialog. The remaining methods create and prepare that dialog, log in
 * automatically and show message boxes.
 */
#include "OstrelApp.h"

#include <strings.h>

#include <QDialog>
#include <QUrl>
#include <QWebEnginePage>
#include <cstdio>

#include "AppLogFile.h"
#include "DialogLogin.h"
#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "LessonWebText.h"
#include "RoomMember.h"
#include "VentrelInfoBase.h"
#include "WebBrowser2.h"

namespace {

// Ignores case, so pages may write command names in any case; the portal actions below are
// compared exactly.
bool Same(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// A page's text on one log line: line breaks would forge further lines.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Gives scheme, host and port in one comparable form. The default port is written out, so an http
// address without a port equals the same one with ":80"; a scheme other than http or https without
// a port gets -1.
std::string OriginOf(const QUrl& u) {
    const QString scheme = u.scheme().toLower();
    int port = u.port();
    if (port < 0) port = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return (scheme + QStringLiteral("://") + u.host().toLower() + QStringLiteral(":") + QString::number(port))
        .toStdString();
}

}  // namespace

COstrelApp::COstrelApp() = default;

COstrelApp::~COstrelApp() {
    // Deleting a null pointer does nothing, so a dialog that is not there needs no test.
    delete m_pDlgRoomEnded.data();
    delete m_pDlgSelectRoom.data();
}

void COstrelApp::SendTextMessage(const std::string& text, long number) {
    if (!m_pStage) {
        KRLOG("SendTextMessage", 6, "GetInstance == NULL\n");
        return;
    }
    m_pStage->SendTextMessage(text, number, 1);
}

void COstrelApp::JsNotify(int, int) {}

void COstrelApp::JsCommonCall(const std::string& command, const std::vector<std::string>& params,
                              std::string& result) {
    // A page may pass fewer parameters than a command reads; the missing ones become empty texts
    // instead of reads past the end.
    auto param = [&params](size_t i) { return i < params.size() ? params[i] : std::string(); };
    // This command, "log" and "login" are handled before the stage is tested, so they also work
    // while no stage exists.
    if (Same(command, "portal")) {
        const std::string action = param(0);
        if (action == "getPara") {
            const MemberRecord* rec = g_pVentrel ? g_pVentrel->GetGuestLoginInfo() : nullptr;
            // The fields are joined with commas in a fixed order: user id, cookie name, cookie,
            // then the saved position if one is set. Without a login record the result is "0,,".
            result = std::to_string(rec ? rec->sceneGuest.unUid : 0u) + "," + (rec ? rec->pszCookieName : "") + "," +
                     (rec ? rec->pszCookie : "");
            if (!m_strSavedPos.empty()) result += "," + m_strSavedPos;
        } else if (action == "savePos") {
            m_strSavedPos = param(1);
        }
        return;
    }
    if (Same(command, "log")) {
        if (g_pLogFile)
            AppLogFilePrintf("%s  navigator.appVersion: %s", OneLine(param(0)).c_str(), OneLine(param(1)).c_str());
        return;
    }
    if (Same(command, "login")) {
        // Whoever delivers this text logs the user in with it: only the page
        // of another site's log-in, while its dialog is open, may.
        if (!GetLoginDlg()) {
            KRLOG("JsCommonCall", 1, "login: no login dialog\n");
        } else if (!IsExternalLoginCaller()) {
            KRLOG("JsCommonCall", 1, "login: not from the log-in page, dropped\n");
        } else {
            GetLoginDlg()->SetExternalLoginText(param(0));
        }
        return;
    }
    if (!m_pStage) {
        KRLOG("JsCommonCall", 6, "pDlg == NULL\n");
        return;
    }
    using Handler = void (CStageJsIFace::*)(const std::vector<std::string>&, std::string&);
    // Maps a group name to the stage method that serves it; a new group needs only an entry here
    // and a method of the same signature. The stage pointer was tested above, as the call through
    // the table depends on it.
    static const struct {
        const char* name;
        Handler handler;
    } kGroups[] = {
        {"qb", &CStageJsIFace::OnJsCallQb},       {"bs", &CStageJsIFace::OnJsCallBs},
        {"teacherTools", &CStageJsIFace::OnJsCallTeacherTools},
        {"Tools", &CStageJsIFace::OnJsCallTools}, {"tc", &CStageJsIFace::OnJsCallTc},
        {"msg", &CStageJsIFace::OnJsCallMsg},     {"ask", &CStageJsIFace::OnJsCallAsk},
    };
    for (const auto& g : kGroups) {
        if (Same(command, g.name)) {
            (m_pStage->*g.handler)(params, result);
            return;
        }
    }
    KRLOG("JsCommonCall", 1, "unsupported cmd: %s\n", command.c_str());
}

// Two things must hold: the call comes from the very page shown in the open log-in dialog, and
// that page's origin is either the one first opened or the web server's. A page that has moved
// from the log-in address to the web server therefore still qualifies.
bool COstrelApp::IsExternalLoginCaller() const {
    CDialogSimplWeb2* dlg = m_pExternalLoginDlg.data();
    if (!dlg || !dlg->Browser() || KRCallerPage() != dlg->Browser()->page()) return false;
    const std::string origin = OriginOf(KRCallerOrigin());
    if (origin == m_strExternalLoginOrigin) return true;
    const char* server = g_pVentrel ? g_pVentrel->GetWebServer() : "";
    // The server's origin is built with http, so an https page on the same host does not match:
    // its scheme and default port both differ.
    return server && *server && origin == OriginOf(QUrl(QString::fromUtf8("http://") + QString::fromUtf8(server)));
}

// The title argument is ignored. Text holding both '<' and '>' goes to the HTML box, so "a < b"
// alone stays plain; KR_MB_PLAINTEXT forces the plain box and is removed from the type before that
// box sees it.
int COstrelApp::ShowMessageBox(const std::string& text, const std::string&, unsigned type) {
    // Inside a page callback no page can load, so no HTML box either.
    if (g_pVentrel && !(type & KR_MB_PLAINTEXT) && !IsInPageCallback() && text.find('<') != std::string::npos &&
        text.find('>') != std::string::npos)
        return g_pVentrel->ShowMsgBox(text, "", type);
    return KRShowPlainMessageBox(text, kProductName, type & ~KR_MB_PLAINTEXT, g_pTopWnd.data(), true);
}

bool COstrelApp::AutoLogin(int* result, LoginParam* param) {
    CLoginDlgIFace* dlg = GetLoginDlg();
    if (!dlg || !param || !result) return false;
    int r = 0;
    const bool ok =
        param->bWebLaunch ? dlg->AutoLoginNamed(&r, param->szWebLaunchName) : dlg->AutoLoginLast(&r);
    // The caller's result is written only on success, so after false it is unchanged. The dialog
    // must both return true and report 1.
    if (!ok || r != 1) return false;
    *result = 1;
    return true;
}

// The dialog is created without a parent and no pointer is kept here, so the caller has to hold on
// to it.
CLoginDlgIFace* COstrelApp::NewLoginDlg() {
    auto* dlg = new CDialogLogin(nullptr);
    if (!m_strResourceFolder.empty()) dlg->SetProgramPath(m_strResourceFolder);
    return dlg;
}

void COstrelApp::PrepareLoginDlgLayout() {
    // The cast gives null when there is no log-in dialog or it is of another class, and that null
    // is passed on.
    OstrelPrepareLoginDlgLayout(dynamic_cast<CDialogLogin*>(GetLoginDlg()));
}

void COstrelApp::OnLoginDlgCreated() {
    OstrelLoginDlgCreated(dynamic_cast<CDialogLogin*>(GetLoginDlg()));
}

std::string COstrelApp::ExternalLoginUrl(const std::string& pageUrl, int controlId, std::string* siteName) {
    const char* type = nullptr;
    const char* name = nullptr;
    switch (controlId) {
        case IDC_LOGIN_QQ:
            type = "qq", name = "腾讯QQ";
            break;
        case IDC_LOGIN_SINA:
            type = "sina", name = "新浪";
            break;
        case IDC_LOGIN_RENREN:
            type = "renren", name = "人人网";
            break;
        default:
            return std::string();
    }
    // Set only for a known button; for any other the address is empty and siteName keeps its
    // value.
    if (siteName) *siteName = name;
    char tail[64];
    // A page that already has a query is continued with '&', otherwise '?' starts one: "p?x=1"
    // becomes "p?x=1&type=qq&from=pc&app=4". The longest tail, for "renren", has 26 characters and
    // fits the buffer.
    snprintf(tail, sizeof tail, "%ctype=%s&from=pc&app=%d", pageUrl.find('?') == std::string::npos ? '?' : '&', type,
             lessonweb::kAppCode);
    return pageUrl + tail;
}

int COstrelApp::ExternalAccountLogin(int controlId) {
    CVentrelInfoBase* ventrel = g_pVentrel;
    std::string page;
    if (!ventrel || !ventrel->GetResourceUrl(kExternalLoginResource, &page, nullptr)) {
        KRLOG("ExternalAccountLogin", 6, "no log-in page (resource %d)\n", kExternalLoginResource);
        return 0;
    }
    std::string site;
    const std::string url = ExternalLoginUrl(page, controlId, &site);
    if (url.empty()) return 0;
    const std::string title = "以" + site + "帐号登录" + kProductName;
    CDialogSimplWeb2 dlg(1, GetCurTopDlg());
    dlg.SetPage(690, 390, title.c_str(), url.c_str(), false);
    dlg.SetShowAfterLoad(true, nullptr);
    // Both members must be set before DoModal, because the page's "login" call arrives while the
    // dialog runs and IsExternalLoginCaller reads them.
    m_pExternalLoginDlg = &dlg;
    m_strExternalLoginOrigin = OriginOf(QUrl(QString::fromStdString(url)));
    const int result = dlg.DoModal();
    // The dialog lives on this stack frame, so the pointer must not outlast it; with it cleared,
    // later "login" calls are dropped.
    m_pExternalLoginDlg = nullptr;
    m_strExternalLoginOrigin.clear();
    return result;
}
