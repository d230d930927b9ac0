/*
 * Carries the application object from the single-instance lock through start-up and log-in, and
 * draws the program's message boxes. Log-in runs on the GUI thread: DoLogin clears the result and
 * calls LoginThread, which tries AutoLogin, then shows the dialog and waits in a nested event
 * loop. SetLoginResult or the closing of the dialog ends that loop, and DoLogin returns
 * m_nLoginResult. The pointers to the dialog, the loop and the top window are shared by these
 * steps and cleared as soon as their target goes, since callbacks test them to see whether they
 * still apply.
 */
#include "KrWinApp.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "AutoUpdate.h"
#include "CrashReport.h"
#include "ExternalDispatch.h"
#include "KRDlgItem.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRScreenFit.h"
#include "SingleInstance.h"
#include "WebWait.h"
#include "WinUtility.h"

CKrWinApp* g_pKrApp = nullptr;

CKrWinApp::CKrWinApp() {
    g_pKrApp = this;
    // Web requests of the GUI thread wait on a worker from the start.
    CWebWait::Install();
}

CKrWinApp::~CKrWinApp() {
    // Goes first because its callback captures this object and would call RaiseTopWindow on it.
    m_pSingleInstance.reset();
    if (m_pDlgLogin) {
        QDialog* dlg = m_pDlgLogin->GetDialog();
        m_pDlgLogin = nullptr;
        // Cut before the deletion so that no signal of the dying dialog, such as finished, calls
        // back into this half-destroyed object.
        if (dlg) QObject::disconnect(dlg, nullptr, nullptr, nullptr);
        delete dlg;
    }
    // Clears the global only if it still points here; a later application object may have replaced
    // it.
    if (g_pKrApp == this) g_pKrApp = nullptr;
}

bool CKrWinApp::RegClassAndSingleInstanceCtrl(const char* className, const char* title,
                                              const char* productName) {
    const std::string name = std::string("Pellmark_") + (className ? className : "");
    // A repeated call tries again with the same lock object, so the class name of the first call
    // stays in force.
    if (!m_pSingleInstance) m_pSingleInstance = std::make_unique<CKRSingleInstance>(name);
    const auto result = m_pSingleInstance->Acquire([this] { RaiseTopWindow(); }, m_nSingleInstanceWaitMs,
                                                   krplat::ProgramFolder() + "/" + kUpdaterName);
    m_nSingleInstanceResult = result;
    switch (result) {
        case CKRSingleInstance::kTaken:
            if (const int pid = m_pSingleInstance->EndedHolder())
                KRLOG("RegClassAndSingleInstanceCtrl", 6,
                      "KillProcess nResult = 1, dwCurrentProcessId = %d\n", pid);
            // Only the process that got the lock comes here. A start that is turned away neither
            // sets up the crash report nor changes the working directory.
            InstallCrashReport(krplat::DataRoot() + "/CrashDumpFile.dmp");
            SetProgramDirAsCurrent();
            KRLOG("RegClassAndSingleInstanceCtrl", 0, "return TRUE.\n");
            return true;
        case CKRSingleInstance::kHandedOver:
            KRLOG("RegClassAndSingleInstanceCtrl", 6,
                  "Singleton failed, m_hAppEvent = %s, pWndPrev = %d, pWndPrev GetWindowText = %s|%s\n",
                  name.c_str(), 1, title ? title : "", productName ? productName : "");
            return false;
        case CKRSingleInstance::kUpdaterRunning:
            KRLOG("RegClassAndSingleInstanceCtrl", 6,
                  "an update is running; the updater starts the program again\n");
            return false;
        default:
            KRLOG("RegClassAndSingleInstanceCtrl", 6, "single-instance lock %s not taken\n", name.c_str());
            return false;
    }
}

void CKrWinApp::ReleaseSingleInstance() {
    if (m_pSingleInstance) m_pSingleInstance->Release();
}

bool CKrWinApp::HoldsSingleInstance() const {
    return m_pSingleInstance && m_pSingleInstance->Held();
}

void CKrWinApp::RaiseTopWindow() {
    // An open modal dialog blocks input to the other windows, so it is the one to bring forward;
    // the current top dialog is the second choice.
    QWidget* w = QApplication::activeModalWidget();
    if (!w) w = m_pCurTopDlg.data();
    if (!w) {
        KRLOG("RaiseTopWindow", 1, "no window to bring forward\n");
        return;
    }
    // Restores a minimized window only, so a maximized one keeps its size.
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
    KRLOG("RaiseTopWindow", 4, "brought forward: %s\n", w->windowTitle().toUtf8().constData());
}

void CKrWinApp::DoInitInstance() {
    if (!m_pExternal) m_pExternal = std::make_unique<CExternalDispatch>();
}

void CKrWinApp::ExitInstanceBase() {
    m_pExternal.reset();
}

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

// Log-in ---------------------------------------------------------------------------------------

int CKrWinApp::DoLogin(LoginParam* param) {
    if (!param || !param->pVentrel) {
        KRLOG("DoLogin", 6, "pLoginParam = %d ", param ? 1 : 0);
        return 0;
    }
    // Cleared for each attempt so that an earlier result cannot end this one. A result of 0 is
    // also what a caller gets when no dialog could be made.
    m_nLoginResult = 0;
    m_bLoginResultSet = false;
    m_bLoginLimitReached = false;
    param->pApp = this;
    LoginThread(param);
    return m_nLoginResult;
}

// The login "thread" of the system runs on the GUI thread: the dialog is
// shown without a loop of its own and the wait is a nested event loop.
void CKrWinApp::LoginThread(LoginParam* param) {
    CLoginDlgIFace* dlg = m_pDlgLogin;
    // A dialog left over from an earlier attempt is reused with its kind, Ventrel and signal
    // connection; setting it up again would connect the handler twice.
    if (dlg) {
        KRLOG("LoginThread", 0, "m_pDlgLogin already exists, use it\n");
    } else {
        dlg = NewLoginDlg();
        if (!dlg || !dlg->GetDialog()) {
            KRLOG("LoginThread", 6, "no login dialog\n");
            delete dlg;
            return;
        }
        dlg->SetKind(param->byKind);
        dlg->SetVentrel(param->pVentrel);
        m_pDlgLogin = dlg;
        m_pCurTopDlg = dlg->GetDialog();
        // The dialog is also the context object, so the connection disappears with it. The
        // captured pointer lets the handler recognise a dialog that is no longer the current one.
        QObject::connect(dlg->GetDialog(), &QDialog::finished, dlg->GetDialog(),
                         [this, dlg](int) { OnLoginDlgFinished(dlg); });
    }
    QDialog* window = dlg->GetDialog();
    int autoResult = 0;
    bool created = window->isVisible();
    // A dialog already on screen skips this. AutoLogin returning true means the attempt is
    // settled: created stays false and the dialog is never shown.
    if (!created && !AutoLogin(&autoResult, param)) {
        PrepareLoginDlgLayout();
        created = dlg->CreateDlg();
        if (created) {
            if (param->szTitle[0]) window->setWindowTitle(QString::fromUtf8(param->szTitle));
            OnLoginDlgCreated();
        }
    }
    // The automatic log-in may have ended the dialog already.
    if (m_pDlgLogin != dlg) return;
    // Reached when AutoLogin settled the attempt or CreateDlg failed. Either way autoResult is the
    // answer, and it is 0 unless AutoLogin changed it. The dialog is given up here, with its
    // deletion left to the event loop.
    if (!created) {
        m_nLoginResult = autoResult;
        m_bLoginResultSet = true;
        m_pDlgLogin = nullptr;
        if (m_pCurTopDlg == window) m_pCurTopDlg = nullptr;
        QObject::disconnect(window, nullptr, nullptr, nullptr);
        window->deleteLater();
        return;
    }
    m_nLoginResult = 0;
    krgui::FitToScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
    // A result given before the loop exists had nothing to quit, so waiting now would hang until
    // the user closed the dialog.
    if (m_bLoginResultSet) return;
    QEventLoop loop;
    // Points to a local variable and is valid only during exec; it is reset right after so that a
    // late result does not touch a loop that has gone.
    m_pLoginLoop = &loop;
    loop.exec();
    m_pLoginLoop = nullptr;
}

void CKrWinApp::OnLoginDlgFinished(CLoginDlgIFace* dlg) {
    // Ignores the end of a dialog that has already been given up or replaced.
    if (m_pDlgLogin != dlg) return;
    QDialog* window = dlg->GetDialog();
    m_pDlgLogin = nullptr;
    if (m_pCurTopDlg == window) m_pCurTopDlg = nullptr;
    // Closed without a result: the log-in failed.
    m_bLoginResultSet = true;
    // m_nLoginResult is left alone: a value from SetLoginResult survives the closing, and
    // otherwise the 0 from LoginThread is returned.
    if (m_pLoginLoop) m_pLoginLoop->quit();
    QObject::disconnect(window, nullptr, nullptr, nullptr);
    window->hide();
    window->deleteLater();
}

// Ends the wait but not the dialog, which stays in m_pDlgLogin until EndLoginDlg or the user
// closes it, and is reused by a DoLogin before that.
void CKrWinApp::SetLoginResult(int result) {
    m_nLoginResult = result;
    m_bLoginResultSet = true;
    if (m_pLoginLoop) m_pLoginLoop->quit();
}

void CKrWinApp::EndLoginDlg() {
    if (!m_pDlgLogin) {
        KRLOG("EndLoginDlg", 0, "m_pDlgLogin == NULL\n");
        return;
    }
    // done emits finished, which runs OnLoginDlgFinished; the pointer is cleared and the deletion
    // scheduled there, not here.
    m_pDlgLogin->GetDialog()->done(1);
}

// Default for applications without automatic log-in: false sends LoginThread on to the dialog. An
// override that returns true puts the result into the first argument.
bool CKrWinApp::AutoLogin(int*, LoginParam*) {
    return false;
}

void CKrWinApp::PrepareLoginDlgLayout() {}

void CKrWinApp::OnLoginDlgCreated() {
    if (!m_pDlgLogin) return;
    // The register and forgotten-password links, the guest button.
    for (int id : {5007, 5008, 5006})
        if (QWidget* w = krgui::GetDlgItem(m_pDlgLogin->GetDialog(), id)) w->setEnabled(false);
}

int CKrWinApp::ExternalAccountLogin(int) {
    return 0;
}

int CKrWinApp::ShowMessageBox(const std::string& text, const std::string& caption, unsigned type) {
    return KRShowPlainMessageBox(text, caption, type);
}

int KRShowPlainMessageBox(const std::string& text, const std::string& caption, unsigned type, QWidget* owner,
                          bool topMost) {
    QMessageBox box(owner);
    if (topMost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Texts are shown literally, so "<b>" in a message appears as typed.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromStdString(caption));
    // The type packs its choices into groups of four bits: the buttons in the lowest, the icon in
    // the next. An unknown icon value shows none, and an unknown button value falls back to OK.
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
        // Covers Cancel and a box that was closed without one of the buttons above.
        default:
            return KR_IDCANCEL;
    }
}

// Takes a trailing "@seconds" off a caption: "Note@30" gives "Note" and 30. "a@b" and "Note@" come
// back whole with 0 seconds, as only digits may follow the last '@' and at least one must.
std::string KRSplitBoxCaption(const std::string& caption, int* seconds) {
    *seconds = 0;
    const size_t at = caption.rfind('@');
    if (at == std::string::npos || at + 1 >= caption.size()) return caption;
    int n = 0;
    for (size_t i = at + 1; i < caption.size(); ++i) {
        if (caption[i] < '0' || caption[i] > '9') return caption;
        // Further digits are checked but no longer added once n reaches 100000, so n is at most
        // 999999. At 1000 ms per second that still fits the int passed to the timer.
        if (n < 100000) n = n * 10 + (caption[i] - '0');
    }
    *seconds = n;
    return caption.substr(0, at);
}

int KRShowPageStandInBox(const std::string& text, const std::string& caption, unsigned type, QWidget* owner,
                         bool topMost, int secondMs) {
    struct Button {
        int id;
        const char* text;
        QMessageBox::ButtonRole role;
    };
    // The HTML box's button sets by type, with the system boxes' letters.
    static const std::vector<std::vector<Button>> kSets = {
        {{KR_IDOK, "确定", QMessageBox::AcceptRole}},
        {{KR_IDOK, "确定", QMessageBox::AcceptRole}, {KR_IDCANCEL, "取消", QMessageBox::RejectRole}},
        {{3, "终止(&A)", QMessageBox::RejectRole}, {4, "重试(&R)", QMessageBox::AcceptRole},
         {5, "忽略(&I)", QMessageBox::AcceptRole}},
        {{KR_IDYES, "是(&Y)", QMessageBox::YesRole}, {KR_IDNO, "否(&N)", QMessageBox::NoRole},
         {KR_IDCANCEL, "取消", QMessageBox::RejectRole}},
        {{KR_IDYES, "是(&Y)", QMessageBox::YesRole}, {KR_IDNO, "否(&N)", QMessageBox::NoRole}},
        {{4, "重试(&R)", QMessageBox::AcceptRole}, {KR_IDCANCEL, "取消", QMessageBox::RejectRole}},
        {{KR_IDCANCEL, "取消", QMessageBox::RejectRole}, {10, "重试(&T)", QMessageBox::AcceptRole},
         {11, "继续(&C)", QMessageBox::AcceptRole}},
    };
    // The low four bits index the list above, so the order of the sets matters. Values 7 to 15
    // have no set and get the single OK button.
    const size_t setIndex = (type & 0xF) < kSets.size() ? (type & 0xF) : 0;
    const std::vector<Button>& set = kSets[setIndex];
    int seconds = 0;
    std::string title = KRSplitBoxCaption(caption, &seconds);
    if (title.empty()) title = "信息提示";
    QMessageBox box(owner);
    if (topMost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.setTextFormat(Qt::RichText);
    QString shown = QString::fromStdString(text);
    // Rich text treats line ends as blanks, so they become breaks. "\r\n" is replaced first, or
    // its '\r' would be left behind.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("<br>")).replace(QChar('\n'), QStringLiteral("<br>"));
    box.setText(shown);
    box.setWindowTitle(QString::fromStdString(title));
    // Keeps the buttons in the order of the set, whatever order Qt shows them in, so the index of
    // the default button below fits both lists.
    std::vector<std::pair<QAbstractButton*, int>> ids;
    for (const Button& b : set) ids.emplace_back(box.addButton(QString::fromUtf8(b.text), b.role), b.id);
    // Bits 8 to 11 choose the default button: 0x100 means the second one. An index beyond the set
    // falls back to the first.
    size_t def = (type >> 8) & 0xF;
    if (def >= set.size()) def = 0;
    box.setDefaultButton(qobject_cast<QPushButton*>(ids[def].first));
    // The answer for closing or running out of time is Cancel if the set has it, else No, else the
    // first button. Yes/No gives No, and the abort/retry/ignore set gives 3.
    int onClose = set[0].id;
    for (const Button& b : set)
        if (b.id == KR_IDCANCEL) onClose = KR_IDCANCEL;
    if (onClose != KR_IDCANCEL)
        for (const Button& b : set)
            if (b.id == KR_IDNO) onClose = KR_IDNO;
    for (const auto& [button, id] : ids)
        if (id == onClose) box.setEscapeButton(button);
    // Stays 0 unless the timer runs out, so it tells an expiry from a click.
    int answer = 0;
    QTimer expiry;
    if (seconds > 0) {
        expiry.setSingleShot(true);
        expiry.setTimerType(Qt::PreciseTimer);
        QObject::connect(&expiry, &QTimer::timeout, &box, [&box, &answer, onClose] {
            answer = onClose;
            box.done(0);
        });
        // "@30" with a secondMs of 1000 waits 30000 ms; a secondMs below 1 counts as 1.
        expiry.start(seconds * (secondMs < 1 ? 1 : secondMs));
    }
    box.exec();
    // Comes before the button check because on expiry the box was closed by the timer and not by a
    // choice of the user.
    if (answer) return answer;
    for (const auto& [button, id] : ids)
        if (box.clickedButton() == button) return id;
    return onClose;
}
