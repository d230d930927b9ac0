/*
 * Gives the application object its base behaviour: it registers itself in g_pKrApp, owns the
 * object behind the page bridge, passes the command line on for parsing and shows message boxes.
 * DoInitInstance makes the bridge object and ExitInstanceBase drops it, so GetExternal returns
 * null outside that span. The page callbacks here only log, leaving real answers to derived
 * classes.
 */
#include "KrWinApp.h"

#include <QMessageBox>
#include <QString>

#include "ExternalDispatch.h"
#include "KRLog.h"

CKrWinApp* g_pKrApp = nullptr;

CKrWinApp::CKrWinApp() {
    g_pKrApp = this;
}

CKrWinApp::~CKrWinApp() {
    // Cleared only while it still points here, so an object made later stays registered.
    if (g_pKrApp == this) g_pKrApp = nullptr;
}

void CKrWinApp::DoInitInstance() {
    if (!m_pExternal) m_pExternal = std::make_unique<CExternalDispatch>();
}

void CKrWinApp::ExitInstanceBase() {
    m_pExternal.reset();
}

// The :: below picks the free function, which this member's name would hide.
void CKrWinApp::ParseCommandLine(bool keepExtraCode) {
    std::vector<std::string> tokens;
    SplitCommandLine(tokens);
    ::ParseCommandLine(tokens, keepExtraCode, &m_webLaunchParam);
}

void CKrWinApp::JsNotify(int, int) {
    KRLOG("CKrWinApp", 0, "do nothing..\n");
}

void CKrWinApp::JsCommonCall(const std::string&, const std::vector<std::string>&, std::string&) {
    KRLOG("CKrWinApp", 0, "do nothing..\n");
}

void CKrWinApp::OnHtmlMsg(const std::string&) {
    KRLOG("CKrWinApp", 0, "do nothing..\n");
}

int CKrWinApp::ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) {
    QMessageBox box;
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromStdString(caption));
    // Icon and buttons are number fields, not single bits, so each is masked out and compared
    // whole: 0x24 gives a question icon with Yes and No. KR_MB_PLAINTEXT lies outside both masks.
    switch (type & 0xF0) {
        case KR_MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case KR_MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case KR_MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case KR_MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (type & 0xF) {
        case KR_MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case KR_MB_YESNOCANCEL:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case KR_MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    switch (box.exec()) {
        case QMessageBox::Ok:
            return KR_IDOK;
        case QMessageBox::Yes:
            return KR_IDYES;
        case QMessageBox::No:
            return KR_IDNO;
        default:
            return KR_IDCANCEL;
    }
}
