// The lesson object's message boxes (HTML pages in a modal web dialog), how
// a failed web request is reported, and the processing window.

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "AppLogFile.h"
#include "DialogSimplWeb2.h"
#include "DialogWebProcess.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRNetCommon.h"
#include "KRTiming.h"
#include "KrWinApp.h"
#include "LessonWebText.h"
#include "VentrelInfoEducation.h"
#include "WebBrowser2.h"

using lessonweb::HtmlEscape;

namespace {

// The resource page of the message box, and the local page used without it.
constexpr int kMsgBoxResource = 98;
constexpr char kMsgBoxLocalPage[] = "/tools/Confirm/MsgBox.html";
constexpr int kMsgBoxWidth = 378, kMsgBoxHeight = 158;
// Each box opened inside another sits this much further right and down.
constexpr int kMsgBoxStep = 25;
constexpr unsigned kMsgBoxTopMost = 0x40000;

// Function number of the lesson-video upload start.
constexpr uint8_t kFuncUploadStart = 33;

// Both belong to the GUI thread.
int g_nMsgBoxNesting = 0;
bool g_bWebDialogShown = false;

bool OnGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

int CVentrelInfoEducation::MsgBoxNesting() {
    return g_nMsgBoxNesting;
}

bool CVentrelInfoEducation::IsWebDialogShown() {
    return g_bWebDialogShown;
}

int CVentrelInfoEducation::ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) {
    if (!OnGuiThread()) {
        KRLOG("ShowMsgBox", 1, "not on the GUI thread, box not shown: %s\n", text.c_str());
        return 0;
    }
    // A text meant as plain text never becomes markup of the page.
    const std::string shown = (type & KR_MB_PLAINTEXT) ? HtmlEscape(text) : text;
    type &= ~KR_MB_PLAINTEXT;
    const std::string title = caption.empty() ? std::string("信息提示") : caption;
    // Inside a page's call no page can load: the plain stand-in answers now.
    if (IsInPageCallback())
        return KRShowPageStandInBox(shown, title, type & ~kMsgBoxTopMost, g_pTopWnd.data(),
                                    (type & kMsgBoxTopMost) != 0, KRGetTiming().msgBoxSecondMs);
    std::string url;
    if (!GetResourceUrl(kMsgBoxResource, &url, nullptr)) GetLocalPageUrl(&url, kMsgBoxLocalPage);
    const std::string argument = shown + "||" + title + "||" + std::to_string(static_cast<int>(type));

    // The owner may delete the box with itself while it runs.
    QPointer<CDialogSimplWeb2> dlg = new CDialogSimplWeb2(5, g_pTopWnd.data());
    dlg->SetPage(kMsgBoxWidth, kMsgBoxHeight, title.c_str(), url.c_str(), false);
    dlg->SetLoadScript("dispInfo", argument.c_str(), true);
    dlg->SetShowAfterLoad(true, nullptr);
    dlg->SetStayHidden(true);
    if (type & kMsgBoxTopMost) dlg->SetTopMost(true);
    dlg->SetOffset(kMsgBoxStep * g_nMsgBoxNesting, kMsgBoxStep * g_nMsgBoxNesting);
    ++g_nMsgBoxNesting;
    const int result = dlg->DoModal();
    --g_nMsgBoxNesting;
    delete dlg.data();
    return result;
}

void CVentrelInfoEducation::ShowWebAccessError(const JsonReaderParam* request, const std::string& text, int code,
                                               const std::string& errorText) {
    if (!request) return;
    if (request->byFuncNum == kFuncUploadStart && code > 20) {
        // The web service refused the upload: its own words, as text.
        PostMainWndMessage(WM_UPLOAD_REFUSED, 0, 0);
        ShowMsgBox(HtmlEscape(errorText), "不能上传@10", kMsgBoxTopMost);
        return;
    }
    // The request's digest never reaches the log in clear.
    AppLogFilePrintf("%s  %s", text.c_str(), KRMaskUrlSecrets(request->strUrl).c_str());
    if (request->byFlags & JRP_SHOW_ERROR) ShowMsgBox(HtmlEscape(text), "Web访问失败@15", kMsgBoxTopMost);
}

// Processing window ---------------------------------------------------------------------------

void CVentrelInfoEducation::WebDialogCloser::operator()(CDialogWebProcess* dlg) const {
    if (!dlg) return;
    dlg->hide();
    delete dlg;
    g_bWebDialogShown = false;
}

bool CVentrelInfoEducation::ShowWebDialog(const std::string& text) {
    if (g_bWebDialogShown) return false;
    if (!OnGuiThread()) {
        KRLOG("ShowWebDialog", 1, "not on the GUI thread\n");
        return false;
    }
    m_strProcessText = text;
    g_bWebDialogShown = true;
    if (m_pDlgProcess) {
        m_pDlgProcess->SetMessageText(text, true);
        m_pDlgProcess->show();
        return true;
    }
    // The first call makes the window and leaves it hidden (the start-up
    // makes it this way before anything is shown in it).
    m_pDlgProcess.reset(new CDialogWebProcess(nullptr));
    CDialogWebProcess* dlg = m_pDlgProcess.get();
    // Closed from outside (the window manager): no longer shown.
    QObject::connect(dlg, &QDialog::finished, dlg, [] { g_bWebDialogShown = false; });
    dlg->SetMessageText(m_strProcessText, true);
    dlg->Create();
    dlg->hide();
    return true;
}

bool CVentrelInfoEducation::OpenWebDialog(HWND escWnd, const std::string& text) {
    const bool shown = ShowWebDialog(text);
    if (m_pDlgProcess) m_pDlgProcess->SetEscNotifyWnd(escWnd);
    return shown;
}

void CVentrelInfoEducation::HideWebDialog() {
    if (m_pDlgProcess) m_pDlgProcess->hide();
    g_bWebDialogShown = false;
}

void CVentrelInfoEducation::SendTextToWebDialog(const std::string& text) {
    CDialogWebProcess* dlg = m_pDlgProcess.get();
    if (!dlg) return;
    dlg->SetMessageText(text, true);
    char* copy = krgui::NewHeapText(text.c_str());
    if (!krgui::PostMessage(dlg->GetSafeHwnd(), WM_HTML_MSG, 0, reinterpret_cast<LPARAM>(copy),
                            krgui::FreeHeapText))
        krgui::FreeHeapText(reinterpret_cast<LPARAM>(copy));
    dlg->show();
}
