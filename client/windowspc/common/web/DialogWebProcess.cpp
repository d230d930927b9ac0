/*
 * Two small browser dialogs that load their real page late: Create starts with about:blank and
 * arms a timer, and OnTimer stops that timer and navigates. In CDialogWebProcess a new text is
 * stored under a lock and the page is loaded again; when the load completes, the script bridge is
 * bound to the page and the stored text goes to its "loadMsg". CDialogWebPanel gets its address
 * from a lookup shared by the process and tells its page about changes of visibility. Key rules
 * sit both in the browser's input filter and in keyPressEvent, because either widget may receive
 * the key.
 */
#include "DialogWebProcess.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include "KRLog.h"
#include "KRPlatform.h"
#include "KRScreenFit.h"
#include "KRWndMessages.h"
#include "WebBrowser2.h"

namespace {

std::mutex g_folderLock;
std::string g_programFolder;

std::mutex g_lookupLock;
CDialogWebPanel::ResourceUrlLookup g_lookup;

// These three types are all delivered as QKeyEvent, which is what makes the casts after this check
// valid.
bool IsKey(QEvent* e) {
    return e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease ||
           e->type() == QEvent::ShortcutOverride;
}

// Top-left that centres `size` in `area`.
QPoint Centred(const QRect& area, const QSize& size) {
    // A 383 wide window in an area 1000 wide at x = 100 gets 100 + 617 / 2 = 408. A size larger
    // than the area gives a negative offset and overhangs on both sides.
    return {area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2};
}

QWidget* MakeFilling(QDialog* dlg, CWebBrowser2* browser) {
    auto* layout = new QVBoxLayout(dlg);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
    return browser;
}

}  // namespace

CDialogWebProcess::CDialogWebProcess(QWidget* parent)
    : krgui::KRWnd<QDialog>(parent), m_pBrowser(new CWebBrowser2(this)) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    MakeFilling(this, m_pBrowser);
    connect(m_pBrowser, &CWebBrowser2::documentComplete, this, [this](const QUrl&) {
        m_PageScript.SetDocument(m_pBrowser->page());
        m_PageScript.CallScript1("loadMsg", MessageText());
    });
    m_pBrowser->SetInputFilter([this](QEvent* e) { return OnInput(e); });
}

CDialogWebProcess::~CDialogWebProcess() = default;

void CDialogWebProcess::SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_folderLock);
    g_programFolder = folder;
}

std::string CDialogWebProcess::PageFile() {
    std::lock_guard<std::mutex> lk(g_folderLock);
    const std::string folder = g_programFolder.empty() ? krplat::ProgramFolder() : g_programFolder;
    return folder + "/html/tools/Process/Process.html";
}

bool CDialogWebProcess::Create() {
    m_pBrowser->Navigate(QStringLiteral("about:blank"));
    SetTimer(kTimerLoad, 100);
    setFixedSize(kWidth, kHeight);
    krgui::FitToScreen(this);
    show();
    return true;
}

void CDialogWebProcess::SetMessageText(const std::string& text, bool showNow) {
    {
        std::lock_guard<std::mutex> lk(m_textLock);
        m_strMessage = text;
    }
    // Posted after the text is stored, and with lParam 0, so WindowProc keeps the stored text and
    // only starts a new load.
    if (showNow) krgui::PostMessage(GetSafeHwnd(), WM_HTML_MSG, 0, 0);
}

std::string CDialogWebProcess::MessageText() const {
    std::lock_guard<std::mutex> lk(m_textLock);
    return m_strMessage;
}

// Answers 1 for WM_HTML_MSG and 0 for anything else. The text in lParam is owned here: it is
// copied under the lock, then freed. With lParam 0 only the reload happens.
LRESULT CDialogWebProcess::WindowProc(UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_HTML_MSG) return 0;
    if (lParam) {
        // A text that came with the message is the one to show.
        {
            std::lock_guard<std::mutex> lk(m_textLock);
            m_strMessage = reinterpret_cast<const char*>(lParam);
        }
        krgui::FreeHeapText(lParam);
    }
    // The text is not sent to the page from here; it gets there through the reload, whose
    // completion calls "loadMsg".
    SetTimer(kTimerLoad, 100);
    return 1;
}

void CDialogWebProcess::OnTimer(unsigned id) {
    if (id != kTimerLoad) return;
    // Makes the timer fire once; otherwise the page would be loaded again at each period.
    KillTimer(id);
    m_pBrowser->Navigate(QUrl::fromLocalFile(QString::fromStdString(PageFile())).toString());
    m_pBrowser->setAcceptDrops(false);
}

void CDialogWebProcess::closeEvent(QCloseEvent* e) {
    // A window closed before its timer fires must not start loading the page afterwards.
    KillTimer(kTimerLoad);
    QDialog::closeEvent(e);
}

// True means the event is consumed and the page does not get it. Used for events from the browser
// and, through keyPressEvent, for keys that reach the dialog itself.
bool CDialogWebProcess::OnInput(QEvent* e) {
    if (e->type() == QEvent::MouseButtonPress) {
        // The top strip is the caption: it moves the window.
        const auto* m = static_cast<QMouseEvent*>(e);
        // A left press at y = 19 starts a move, one at y = 20 goes to the page.
        if (m->button() != Qt::LeftButton || m->position().y() >= 20) return false;
        if (QWindow* w = windowHandle()) w->startSystemMove();
        return true;
    }
    if (!IsKey(e)) return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key != Qt::Key_Escape && key != Qt::Key_Backspace && key != Qt::Key_Return && key != Qt::Key_Enter &&
        key != Qt::Key_F4)
        return false;
    // Only the press is reported, since the release and the shortcut override of the same
    // keystroke also pass here. Without a window to notify, Esc is still swallowed.
    if (key == Qt::Key_Escape && e->type() == QEvent::KeyPress && m_hEscWnd)
        krgui::SendMessage(m_hEscWnd, WM_WEB_ESC_KEY, 0, 0);
    return true;
}

void CDialogWebProcess::keyPressEvent(QKeyEvent* e) {
    // Goes to QWidget and not QDialog, whose handler gives Esc and Enter their usual dialog
    // meaning.
    if (!OnInput(e)) QWidget::keyPressEvent(e);
}

void CDialogWebPanel::SetResourceUrlLookup(ResourceUrlLookup lookup) {
    std::lock_guard<std::mutex> lk(g_lookupLock);
    g_lookup = std::move(lookup);
}

CDialogWebPanel::CDialogWebPanel(QWidget* parent)
    : krgui::KRWnd<QDialog>(parent), m_pBrowser(new CWebBrowser2(this)) {
    MakeFilling(this, m_pBrowser);
    connect(m_pBrowser, &CWebBrowser2::documentComplete, this,
            [this](const QUrl&) { m_PageScript.SetDocument(m_pBrowser->page()); });
    m_pBrowser->SetInputFilter([](QEvent* e) {
        // Alt+F4 does not close the panel.
        return IsKey(e) && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F4 &&
               (static_cast<QKeyEvent*>(e)->modifiers() & Qt::AltModifier);
    });
}

bool CDialogWebPanel::Create() {
    m_pBrowser->Navigate(QStringLiteral("about:blank"));
    SetTimer(kTimerLoad, 100);
    resize(kWidth, kHeight);
    if (parentWidget())
        setGeometry(QRect(Centred(parentWidget()->window()->geometry(), size()), size()));
    else
        krgui::FitToScreen(this);
    // The panel is not shown here; that is left to the caller.
    return true;
}

void CDialogWebPanel::OnTimer(unsigned id) {
    if (id != kTimerLoad) return;
    KillTimer(id);
    ResourceUrlLookup lookup;
    {
        // The lookup is copied so that it runs without the lock, and may itself take time or call
        // SetResourceUrlLookup.
        std::lock_guard<std::mutex> lk(g_lookupLock);
        lookup = g_lookup;
    }
    const std::string url = lookup ? lookup(1010) : std::string();
    if (url.empty()) {
        KRLOG("CDialogWebPanel", 1, "no resource URL 1010\n");
        return;
    }
    m_pBrowser->Navigate(QString::fromStdString(url));
}

void CDialogWebPanel::setVisible(bool visible) {
    // No change of state, so the page is not told a second time.
    if (visible == isVisible()) {
        QDialog::setVisible(visible);
        return;
    }
    // Called while the panel is still visible, whereas "onFocus" follows the show. Before the
    // first completed load the bridge has no page and both calls do nothing.
    if (!visible) m_PageScript.CallScript0("onClearContent");
    QDialog::setVisible(visible);
    if (visible) m_PageScript.CallScript0("onFocus");
}

void CDialogWebPanel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_F4 && (e->modifiers() & Qt::AltModifier)) return;
    QDialog::keyPressEvent(e);
}
