/*
 * Hosts a web page in a dialog or docked child and carries commands both ways between the page and
 * the program. Create runs OnInitDialog once, which sets flags and size and starts a timer that
 * navigates; OnDocumentComplete then runs the load script, the calls that waited for the page, and
 * the show timer. Commands from the page arrive in OnAppCommand, which handles window commands
 * itself and passes the others to SendToOwner. Calls into the page arrive as messages in
 * WindowProc. Closing goes from OnClose, which may ask the page first, through FinishClose to
 * done(), which also ends the loop of DoModal.
 */
#include "DialogSimplWeb2.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRScreenFit.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "WebBrowser2.h"

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
    // Searching backwards from index 0 can match only at the start, so the rest of the string is
    // not scanned.
    return s.rfind(prefix, 0) == 0;
}

// An integral script result, as the engine hands numbers back.
bool IntegerResult(const QVariant& v, int* out) {
    // Booleans and strings are refused, so a script answering "1" as text does not set a result.
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            *out = v.toInt();
            return true;
        case QMetaType::Double: {
            const double d = v.toDouble();
            // The round trip through int refuses fractions: 3.0 gives 3, while 2.5 comes back as 2
            // and fails.
            if (d != static_cast<double>(static_cast<int>(d))) return false;
            *out = static_cast<int>(d);
            return true;
        }
        default:
            return false;
    }
}

// CustomizeWindowHint turns off the default title bar buttons, so a framed kind gets just the ones
// listed with it. Kind 1 takes the default branch.
Qt::WindowFlags KindFlags(int kind) {
    const Qt::WindowFlags framed =
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    switch (kind) {
        case 2:
            return Qt::Tool | framed | Qt::MSWindowsFixedSizeDialogHint;
        case 3:
            return Qt::Window | framed | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
        case 4:
            return Qt::Tool | framed;
        case 5:
            return Qt::Dialog | Qt::FramelessWindowHint;
        case 6:
            return Qt::Widget;
        default:
            return Qt::Dialog | framed | Qt::MSWindowsFixedSizeDialogHint;
    }
}

// Runs a modal run asked for inside a page callback once the GUI thread is
// out of every callback; the dialog deletes itself afterwards.
void RunDeferred(QPointer<CDialogSimplWeb2> dlg) {
    if (!dlg) return;
    // The dialog is the timer's context, so the call is dropped if the dialog is deleted first.
    QTimer::singleShot(0, dlg, [dlg] {
        if (!dlg) return;
        // The timer may fire in an event loop nested inside a callback; then it is armed again
        // until no callback is left on the stack.
        if (IsInPageCallback()) {
            RunDeferred(dlg);
            return;
        }
        dlg->DoModal();
        // DoModal runs an event loop in which the dialog may have been deleted, hence the second
        // check. The finished signal that done() queued was posted before this deletion and is
        // delivered first.
        if (dlg) dlg->deleteLater();
    });
}

}  // namespace

// Only styles 5 and 6 get the parent as their Qt parent; for the others it is remembered in
// m_pParent alone and does not delete the dialog. A style outside 1..6 becomes 1.
CDialogSimplWeb2::CDialogSimplWeb2(int style, QWidget* parent)
    : krgui::KRWnd<QDialog>(style >= 5 && style <= 6 ? parent : nullptr),
      m_pParent(parent),
      m_byStyle(style >= 1 && style <= 6 ? style : 1),
      m_pBrowser(new CWebBrowser2(this)) {
    m_bChild = m_byStyle == 6;
    // Kept apart from m_pParent so that SendToOwner can tell an owner that has gone from one that
    // never was.
    m_bHadParent = parent != nullptr;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_pBrowser);
    connect(m_pBrowser, &CWebBrowser2::documentComplete, this, [this](const QUrl&) { OnDocumentComplete(); });
    connect(m_pBrowser->Page(), &CKrWebPage::appCommand, this, [this](const QString& c) { OnAppCommand(c); });
    // Input events of the browser pass OnKey first; a true result keeps them from the page.
    m_pBrowser->SetInputFilter([this](QEvent* e) { return OnKey(e); });
}

CDialogSimplWeb2::~CDialogSimplWeb2() {
    // Releases a DoModal still waiting; it finds its guard empty and returns 0 without touching
    // members.
    if (m_pLoop) m_pLoop->exit(0);
}

// A null title keeps the present one, while a null url clears it, and then OnInitDialog starts no
// navigation.
void CDialogSimplWeb2::SetPage(int width, int height, const char* title, const char* url, bool noCache) {
    m_nWidth = width;
    m_nHeight = height;
    if (title) m_pszTitle = title;
    m_pszUrl = url ? url : "";
    m_bNoCache = noCache;
}

void CDialogSimplWeb2::SetOffset(int dx, int dy) {
    m_nOffsetX = dx;
    m_nOffsetY = dy;
}

void CDialogSimplWeb2::SetTrackSize(int minWidth, int minHeight, int maxWidth, int maxHeight) {
    // Each pair counts only when both its numbers are positive, so passing 0, 0 leaves that limit
    // as it was. CopySettingsFrom relies on this.
    if (minWidth > 0 && minHeight > 0) {
        m_pMinTrack = std::make_unique<std::pair<int, int>>(minWidth, minHeight);
        setMinimumSize(minWidth, minHeight);
    }
    if (maxWidth > 0 && maxHeight > 0) {
        m_pMaxTrack = std::make_unique<std::pair<int, int>>(maxWidth, maxHeight);
        setMaximumSize(maxWidth, maxHeight);
    }
}

void CDialogSimplWeb2::SetShowAfterLoad(bool showAfterLoad, const char* loadedMsg) {
    m_bShowAfterLoad = showAfterLoad;
    m_pszLoadedMsg = loadedMsg ? loadedMsg : "";
}

// Matters together with SetShowAfterLoad: the finished load then does not start the show timer,
// and the page's SetWinSize command does.
void CDialogSimplWeb2::SetStayHidden(bool stayHidden) {
    m_bStayHidden = stayHidden;
}

void CDialogSimplWeb2::SetTopMost(bool topMost) {
    m_bTopMost = topMost;
}

void CDialogSimplWeb2::SetAutoClose(int seconds) {
    // OnInitDialog turns this into a timer, so it must be set before Create() or DoModal().
    m_nAutoCloseSec = seconds;
}

void CDialogSimplWeb2::SetAllowClose(bool allowClose) {
    m_bAllowClose = allowClose;
}

// With modal set, an integral answer of the script becomes the modal result, and OnOK and OnCancel
// may end the dialog without m_bAllowClose.
void CDialogSimplWeb2::SetLoadScript(const char* function, const char* argument, bool modal) {
    m_strLoadScript = function ? function : "";
    m_strLoadArg = argument ? argument : "";
    m_bModalScript = modal;
}

void CDialogSimplWeb2::SetCloseScript(const char* function) {
    m_strCloseScript = function ? function : "";
}

void CDialogSimplWeb2::SetEnterScript(const char* function) {
    m_strEnterScript = function ? function : "";
}

void CDialogSimplWeb2::SetEscScript(const char* function) {
    m_strEscScript = function ? function : "";
}

void CDialogSimplWeb2::SetShowTimer(bool show, int delayMs) {
    SetTimer(show ? kTimerShow : kTimerHide, delayMs);
}

void CDialogSimplWeb2::SetDirectEntry(int type, unsigned coursesId, unsigned lessonId) {
    // Until the timer has reported the entry and cleared this, OnAppCommand drops every command of
    // the page.
    m_nDirectEntry = 1;
    m_nDirectType = type;
    m_uDirectCoursesId = coursesId;
    m_uDirectLessonId = lessonId;
    SetTimer(kTimerDirectEntry, m_periods.directEntryMs);
}

bool CDialogSimplWeb2::PostScriptCall(CDialogSimplWeb2* dlg, const char* function, const char* argument,
                                      bool send) {
    if (!dlg) return false;
    return PostScriptCall(dlg->GetSafeHwnd(), function, argument, send);
}

bool CDialogSimplWeb2::PostScriptCall(HWND dlg, const char* function, const char* argument, bool send) {
    if (!dlg || !function) return false;
    if (send) {
        // A sent call's record stays ours (wParam 0).
        ScriptCall call{function, argument ? argument : "", argument != nullptr};
        return krgui::SendMessage(dlg, WM_CALL_JS_FUNC, 0, reinterpret_cast<LPARAM>(&call)) != 0;
    }
    // A posted record outlives this function, so it lives on the heap; wParam 1 tells WindowProc
    // to delete it.
    auto* call = new ScriptCall{function, argument ? argument : "", argument != nullptr};
    if (krgui::PostMessage(dlg, WM_CALL_JS_FUNC, 1, reinterpret_cast<LPARAM>(call),
                           krgui::FreeDelete<ScriptCall>))
        return true;
    // A refused post leaves the record with us.
    delete call;
    return false;
}

HWND CDialogSimplWeb2::ParentHwnd() const {
    // Gives 0 when the parent is gone or is not one of the krgui windows; SendToOwner then looks
    // for another way.
    auto* wnd = dynamic_cast<krgui::KRWndBase*>(m_pParent.data());
    return wnd ? wnd->GetSafeHwnd() : 0;
}

void CDialogSimplWeb2::SendToOwner(const std::string& text) {
    if (const HWND parent = ParentHwnd()) {
        // The message is handled after text may be gone, so it carries a heap copy, with the
        // length in wParam.
        char* copy = krgui::NewHeapText(text.c_str());
        if (!krgui::PostMessage(parent, WM_HTML_MSG, text.size(), reinterpret_cast<LPARAM>(copy),
                                krgui::FreeHeapText))
            krgui::FreeHeapText(reinterpret_cast<LPARAM>(copy));
        return;
    }
    if (m_bHadParent && !m_pParent) {
        // The owner has gone; its answers are nobody else's.
        KRLOG("CDialogSimplWeb2", 1, "owner gone, message dropped\n");
        return;
    }
    if (g_pKrApp) g_pKrApp->OnHtmlMsg(text);
}

bool CDialogSimplWeb2::Create() {
    // Create can be called before DoModal, which calls it again; the set-up must run once only.
    if (!m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    return true;
}

void CDialogSimplWeb2::OnInitDialog() {
    m_bAllowClose = true;
    // While this is false setVisible refuses to show, so a show() from anywhere cannot reveal a
    // page that has not loaded.
    m_bMayShow = !m_bShowAfterLoad;
    Qt::WindowFlags flags = KindFlags(m_byStyle);
    if (m_bTopMost && m_bModalScript && !m_bChild) flags |= Qt::WindowStaysOnTopHint;
    // Done before any show(), since setWindowFlags hides a visible window. Size and place follow
    // later because they depend on the parent and the frame.
    setWindowFlags(flags);
    // The flags are passed again because setParent without them resets the window flags.
    if (m_bChild && m_pParent) setParent(m_pParent, flags);
    if (!m_bChild) setWindowTitle(QString::fromStdString(m_pszTitle));
    if (m_nWidth > 0 && m_nHeight > 0) ApplySize(m_nWidth, m_nHeight);
    m_pBrowser->setAcceptDrops(false);
    if (m_nAutoCloseSec > 0) SetTimer(kTimerAutoClose, m_nAutoCloseSec * 1000);
    // Also covers a page that never completes: the window appears after showMs all the same.
    if (m_bShowAfterLoad)
        SetTimer(kTimerShow, m_periods.showMs);
    else if (m_bModalScript)
        show();
    // From here a dialog without a modal script ignores OnOK and OnCancel until FinishClose allows
    // the close.
    m_bAllowClose = false;
    if (!m_pszUrl.empty()) SetTimer(kTimerNavigate, m_periods.navigateMs);
    KRLOG("CDialogSimplWeb2", 0, "OnInitDialog End.\n");
}

void CDialogSimplWeb2::ApplySize(int width, int height) {
    if (m_byStyle == 1 || m_byStyle == 2)
        setFixedSize(width, height);
    else
        resize(width, height);
    // Read back because resize() keeps within the limits of SetTrackSize and may differ from what
    // was asked.
    const QSize size = this->size();
    QRect area;
    if (m_bChild && parentWidget()) {
        // A child is placed in its parent's own coordinates, starting at 0, 0, while the style 5
        // window below needs screen coordinates.
        area = parentWidget()->rect();
    } else if (m_byStyle == 5 && m_pParent && m_pParent->isVisible()) {
        area = m_pParent->window()->geometry();
    } else {
        // A window of its own: whole on the screen, frame and all.
        krgui::FitToScreen(this);
        if (m_nOffsetX || m_nOffsetY) move(pos() + QPoint(m_nOffsetX, m_nOffsetY));
        return;
    }
    // Centres in the area: 400 x 300 in 1000 x 800 at (100, 50) gives (400, 300), before the
    // offset is added.
    const QPoint topLeft(area.x() + (area.width() - size.width()) / 2,
                         area.y() + (area.height() - size.height()) / 2);
    setGeometry(QRect(topLeft + QPoint(m_nOffsetX, m_nOffsetY), size));
}

// The load script is called before the waiting calls, so they can build on what it sets up.
void CDialogSimplWeb2::OnDocumentComplete() {
    m_PageScript.SetDocument(m_pBrowser->page());
    if (!m_strLoadScript.empty()) {
        CPageScript::Callback done;
        if (m_bModalScript) {
            // The answer may come after the dialog is deleted, so the callback holds a guarded
            // pointer. A failed call or an answer that is no integer leaves the earlier result.
            QPointer<CDialogSimplWeb2> self(this);
            done = [self](bool ok, const QVariant& v) {
                int n = 0;
                if (ok && self && IntegerResult(v, &n)) self->m_nModalResult = n;
            };
        }
        m_PageScript.CallScript1(m_strLoadScript, m_strLoadArg, std::move(done));
    }
    m_bLoaded = true;
    m_bMayShow = true;
    // The exchange empties the list first, so a second completed load does not repeat these calls.
    // They run in the order they came.
    for (const ScriptCall& call : std::exchange(m_pendingCalls, {})) {
        if (call.hasArgument)
            m_PageScript.CallScript1(call.name, call.argument);
        else
            m_PageScript.CallScript0(call.name);
    }
    if (m_bShowAfterLoad) {
        if (!m_bStayHidden) SetTimer(kTimerShow, m_periods.loadedShowMs);
        // Sent even when the window stays hidden, so the owner learns of the load either way.
        if (!m_pszLoadedMsg.empty()) SendToOwner(m_pszLoadedMsg);
    } else {
        SetTimer(kTimerShow, m_periods.loadedShowMs);
    }
}

// Each case kills its timer, which makes every one of them fire once per SetTimer.
void CDialogSimplWeb2::OnTimer(unsigned id) {
    switch (id) {
        case kTimerAutoClose:
            KillTimer(id);
            // Queued so that the close, which may end in the dialog's deletion, runs after this
            // timer call has returned.
            QMetaObject::invokeMethod(
                this, [this] { OnClose(); }, Qt::QueuedConnection);
            break;
        case kTimerShow:
            KillTimer(id);
            if (!isVisible()) {
                // Opens the gate in setVisible; without it the show() below would be refused.
                m_bMayShow = true;
                // Catches a topmost setting made after OnInitDialog. It comes before show()
                // because changing the flags hides the window.
                if (m_bModalScript && m_bTopMost && !m_bChild && !(windowFlags() & Qt::WindowStaysOnTopHint))
                    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
                show();
                raise();
                activateWindow();
            }
            break;
        case kTimerHide:
            KillTimer(id);
            hide();
            break;
        case kTimerNavigate:
            KillTimer(id);
            m_pBrowser->Navigate(QString::fromStdString(m_pszUrl),
                                 m_bNoCache ? CWebBrowser2::navNoReadFromCache : 0);
            break;
        case kTimerDirectEntry: {
            // Room enough: the longer text with two ten-digit ids takes 52 characters. Type 1 with
            // course 7 gives "type:live;coursesId:7;".
            char text[96];
            if (m_nDirectType == 1)
                snprintf(text, sizeof(text), "type:live;coursesId:%u;", m_uDirectCoursesId);
            else
                snprintf(text, sizeof(text), "type:video;coursesId:%u;lessonId:%u;", m_uDirectCoursesId,
                         m_uDirectLessonId);
            SendToOwner(text);
            KillTimer(id);
            m_nDirectEntry = 0;
            break;
        }
        default:
            break;
    }
}

void CDialogSimplWeb2::OnAppCommand(const QString& command) {
    const std::string c = command.toStdString();
    if (m_nDirectEntry) {
        // While the direct entry is pending the page steers nothing.
        KRLOG("CDialogSimplWeb2", 0, "direct entry pending, app: %s not handled\n", c.c_str());
        return;
    }
    // Minimising and closing are queued so that they run after the page's command has returned.
    if (c == "WinMin") {
        QMetaObject::invokeMethod(
            this, [this] { showMinimized(); }, Qt::QueuedConnection);
    } else if (c == "WinClose") {
        QMetaObject::invokeMethod(
            this, [this] { OnClose(); }, Qt::QueuedConnection);
    } else if (StartsWith(c, "WinMove")) {
        const std::string rest = c.substr(7);
        int x = 0, y = 0;
        // Catches trailing text: "10,20" reads two fields and moves the window, "10,20x" reads
        // three and is refused.
        char tail = 0;
        if (!rest.empty() && rest[0] == 'S') {
            // The window manager moves the window with the pointer.
            if (QWindow* w = window()->windowHandle()) w->startSystemMove();
        } else if (sscanf(rest.c_str(), "%d,%d%c", &x, &y, &tail) == 2) {
            // The page drives the move: its client point (x, y) follows the
            // pointer.
            const QPoint delta = QCursor::pos() - QPoint(x, y) - mapToGlobal(QPoint(0, 0));
            // With the pointer at (500, 300), page point (10, 20) and the client corner at (450,
            // 250), delta is (40, 30), and the page point lands under the pointer. A delta is used
            // because pos() includes the frame and the client corner does not.
            move(pos() + delta);
        }
        // Any other "WinMove..." ends a move; a system move ends by itself.
    } else if (StartsWith(c, "SetWinSize")) {
        int w = 0, h = 0;
        // Obeyed only while hidden, so a visible window keeps its size; both numbers must be
        // positive.
        if (!isVisible() && sscanf(c.c_str() + 10, "%d,%d", &w, &h) == 2 && w > 0 && h > 0) {
            ApplySize(w, h);
            // A dialog told to stay hidden is shown once its page has named a size.
            if (m_bShowAfterLoad && m_bStayHidden) SetTimer(kTimerShow, m_periods.loadedShowMs);
        }
    } else if (StartsWith(c, "MsgBox")) {
        // The number follows the word directly: "MsgBox6" ends the dialog with 6, and no number
        // gives 0.
        m_nModalResult = atoi(c.c_str() + 6);
        done(m_nModalResult);
    } else {
        SendToOwner(c);
    }
}

LRESULT CDialogSimplWeb2::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The result is 1 for a call that was made or kept and 0 for a message not handled, which a
    // sending PostScriptCall reports as false.
    if (message != WM_CALL_JS_FUNC || !lParam) return 0;
    auto* call = reinterpret_cast<ScriptCall*>(lParam);
    if (!m_bLoaded) {
        // No page to call yet: kept for it, not lost.
        m_pendingCalls.push_back(*call);
        if (wParam) delete call;
        return 1;
    }
    if (call->hasArgument)
        m_PageScript.CallScript1(call->name, call->argument);
    else
        m_PageScript.CallScript0(call->name);
    if (wParam) delete call;  // posted: ours
    return 1;
}

void CDialogSimplWeb2::closeEvent(QCloseEvent* e) {
    // Qt must not close the window itself; OnClose decides, and the page may still refuse.
    e->ignore();
    OnClose();
}

void CDialogSimplWeb2::OnClose() {
    // A docked page is only hidden and stays loaded. The main window hears 2 for this and 3 for a
    // real close.
    if (m_bChild) {
        hide();
        PostMainWndMessage(WM_WEB_DLG_CLOSED, 2, static_cast<LPARAM>(GetSafeHwnd()));
        return;
    }
    KillTimer(kTimerAutoClose);
    // One question at a time: further attempts to close are ignored until the page answers or the
    // wait runs out.
    if (m_bClosePending) return;
    if (!m_strCloseScript.empty()) {
        // Numbers each question, so that an answer or timeout of an earlier one cannot end a later
        // one: after ask 1 is cancelled and ask 2 is out, the timer of ask 1 sees 2 and does
        // nothing.
        const unsigned ask = ++m_closeAsk;
        QPointer<CDialogSimplWeb2> self(this);
        const bool out = m_PageScript.CallScript0(m_strCloseScript, [self, ask](bool ok, const QVariant& v) {
            if (!self || self->m_closeAsk != ask || !self->m_bClosePending) return;
            self->m_bClosePending = false;
            // Only the text "cancel", in any case, keeps the dialog open; another answer or a
            // failed script closes it.
            if (ok && v.typeId() == QMetaType::QString &&
                v.toString().compare(QLatin1String("cancel"), Qt::CaseInsensitive) == 0) {
                KRLOG("CDialogSimplWeb2", 0, "close cancelled by the page\n");
                return;
            }
            self->FinishClose();
        });
        // When the call could not go out there is no answer to wait for, and the dialog closes at
        // once.
        if (out) {
            m_bClosePending = true;
            // A page that never answers (hung or gone) cannot keep the dialog.
            QTimer::singleShot(m_periods.closeAnswerMs, this, [this, ask] {
                if (m_closeAsk != ask || !m_bClosePending) return;
                m_bClosePending = false;
                KRLOG("CDialogSimplWeb2", 1, "close script did not answer\n");
                FinishClose();
            });
            return;
        }
    }
    FinishClose();
}

void CDialogSimplWeb2::FinishClose() {
    // Cleared so that a later close does not ask the page again.
    m_strCloseScript.clear();
    // Must precede OnCancel, which otherwise returns without ending a dialog that has no modal
    // script.
    m_bAllowClose = true;
    OnCancel();
    PostMainWndMessage(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(GetSafeHwnd()));
}

void CDialogSimplWeb2::OnOK() {
    if (!m_bAllowClose && !m_bModalScript) return;
    // A nonzero result from the load script wins over the plain 1.
    done(m_bModalScript && m_nModalResult != 0 ? m_nModalResult : 1);
}

void CDialogSimplWeb2::OnCancel() {
    if (!m_bAllowClose && !m_bModalScript) return;
    // A modal script's own value is not used on cancel; the caller gets 0.
    done(m_bModalScript ? 0 : 2);
}

bool CDialogSimplWeb2::OnKey(QEvent* e) {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease &&
        e->type() != QEvent::ShortcutOverride)
        return false;
    const int key = static_cast<QKeyEvent*>(e)->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!enter && key != Qt::Key_Escape) return false;
    const std::string& script = enter ? m_strEnterScript : m_strEscScript;
    // A page docked as a child (the chat) keeps its keys: Enter sends there.
    if (m_bChild) {
        // Posted, so the script is not run inside the key event; false lets the page have the key
        // as well.
        if (e->type() == QEvent::KeyPress && !script.empty()) PostScriptCall(this, script.c_str(), nullptr, false);
        return false;
    }
    // Enter and Esc belong to the dialog, never to the page.
    if (e->type() != QEvent::KeyPress) return true;
    if (!script.empty()) PostScriptCall(this, script.c_str(), nullptr, false);
    if (enter)
        OnOK();
    else
        OnCancel();
    return true;
}

void CDialogSimplWeb2::keyPressEvent(QKeyEvent* e) {
    // A docked page's Enter or Esc that the page left unhandled comes back
    // here: its script was called on the way in, and the owner must not
    // take the key for its own.
    const int key = e->key();
    if (m_bChild && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
        e->accept();
        return;
    }
    // Goes past QDialog on purpose of its keys: QDialog would take Esc as reject and Enter as a
    // click on the default button.
    if (!OnKey(e)) QWidget::keyPressEvent(e);
}

void CDialogSimplWeb2::setVisible(bool visible) {
    // show() ends up here too. Hiding always passes.
    if (visible && !m_bMayShow) return;
    QDialog::setVisible(visible);
}

// Replaces QDialog's version: just finished is emitted, not accepted or rejected.
void CDialogSimplWeb2::done(int result) {
    setResult(result);
    // Set before the loop is told to exit, because DoModal reads it to choose its return value.
    m_bEnded = true;
    QDialog::setVisible(false);
    if (m_pLoop) m_pLoop->exit(result);
    // Reported from the event loop: a receiver may delete the dialog.
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
}

int CDialogSimplWeb2::DoModal() {
    if (IsInPageCallback()) {
        // Its page would never load here; the copy opens after the callback.
        KRLOG("CDialogSimplWeb2", 1, "DoModal inside a page callback: opened afterwards, answered 0\n");
        // The caller gets 0 at once, and this dialog is not shown; the copy has a life of its own
        // and is deleted after its run.
        auto* copy = new CDialogSimplWeb2(m_byStyle, m_pParent);
        copy->CopySettingsFrom(*this);
        RunDeferred(copy);
        return 0;
    }
    Create();
    // Modality takes effect when a window is shown, so it is set before show().
    if (!m_bChild) setWindowModality(Qt::ApplicationModal);
    m_bEnded = false;
    setResult(0);
    show();  // refused while the page may not show yet
    QPointer<CDialogSimplWeb2> guard(this);
    QEventLoop loop;
    m_pLoop = &loop;
    // If the dialog has already ended, the loop is not entered: an exit() before exec() has no
    // effect, and the wait would not end.
    const int r = m_bEnded ? result() : loop.exec(QEventLoop::DialogExec);
    if (!guard) return 0;
    // The loop is a local variable, so the pointer must not outlive this call.
    m_pLoop = nullptr;
    return m_bEnded ? result() : r;
}

// Copies settings only. The copy has its own browser and loads the page anew, so waiting calls and
// load state stay behind.
void CDialogSimplWeb2::CopySettingsFrom(const CDialogSimplWeb2& o) {
    m_nModalResult = o.m_nModalResult;
    m_bAllowClose = o.m_bAllowClose;
    // One pair at a time, with zeros for the other, which SetTrackSize skips.
    if (o.m_pMinTrack) SetTrackSize(o.m_pMinTrack->first, o.m_pMinTrack->second, 0, 0);
    if (o.m_pMaxTrack) SetTrackSize(0, 0, o.m_pMaxTrack->first, o.m_pMaxTrack->second);
    m_nWidth = o.m_nWidth;
    m_nHeight = o.m_nHeight;
    m_nOffsetX = o.m_nOffsetX;
    m_nOffsetY = o.m_nOffsetY;
    m_pszTitle = o.m_pszTitle;
    m_pszUrl = o.m_pszUrl;
    m_bNoCache = o.m_bNoCache;
    m_nAutoCloseSec = o.m_nAutoCloseSec;
    m_bShowAfterLoad = o.m_bShowAfterLoad;
    m_pszLoadedMsg = o.m_pszLoadedMsg;
    m_bStayHidden = o.m_bStayHidden;
    m_bTopMost = o.m_bTopMost;
    m_bModalScript = o.m_bModalScript;
    m_strLoadScript = o.m_strLoadScript;
    m_strLoadArg = o.m_strLoadArg;
    m_strCloseScript = o.m_strCloseScript;
    m_strEnterScript = o.m_strEnterScript;
    m_strEscScript = o.m_strEscScript;
    m_nDirectEntry = o.m_nDirectEntry;
    m_nDirectType = o.m_nDirectType;
    m_uDirectCoursesId = o.m_uDirectCoursesId;
    m_uDirectLessonId = o.m_uDirectLessonId;
    // Copied before the timer below is started, which takes its delay from here.
    m_periods = o.m_periods;
    // A pending direct entry is reported by the copy.
    if (m_nDirectEntry) SetTimer(kTimerDirectEntry, m_periods.directEntryMs);
}
