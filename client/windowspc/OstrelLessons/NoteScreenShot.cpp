/*
 * Lets the user pick a rectangle of a frozen picture of the screen and keeps it as an image or, in
 * region mode, as coordinates alone. DoModal grabs the screen, shows the dialog over it and runs a
 * nested event loop until Leave ends it; Accept stores the result first. m_tracker holds the
 * selection, which the other methods read through Selection(); while it is empty, FindHover offers
 * the window under the cursor. The bar and the tracker report back by messages to WindowProc. When
 * the cursor leaves a preselected notice window, that window is hidden and two timers lead to a
 * fresh grab.
 */
#include "NoteScreenShot.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "KRLog.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "KRX11Screen.h"
#include "NoteStaticButton.h"

namespace {

constexpr const char* kMod = "CNoteScreenShot";
// The two timers run one after the other: the first waits until the notice window is hidden, the
// second gives the screen another 300 ms before Regrab. The bar's buttons use the same numbers,
// but as WM_COMMAND ids in another window.
constexpr unsigned kTimerHidden = 256;
constexpr unsigned kTimerRegrab = 257;
constexpr int kBarW = 97, kBarH = 26;
constexpr unsigned kStnClicked = 0;

xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

QRect FromRECT(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top).normalized(); }

}  // namespace

// Right-aligned 2 pixels below the selection, or inside it when the screen ends too soon. With a
// 97 x 26 bar on a 1080 high screen, a selection ending at (500, 400) puts the bar at (403, 402);
// one ending at (500, 1070) would need 1072 + 26 = 1098, so the bar goes to (393, 1042).
QPoint ScreenShotBarPlace(const QRect& sel, QSize bar, QSize screen) {
    const int right = sel.x() + sel.width(), bottom = sel.y() + sel.height();
    QPoint at(right - bar.width(), bottom + 2);
    if (at.y() + bar.height() > screen.height()) at = QPoint(right - bar.width() - 10, bottom - 2 - bar.height());
    return at;
}

// ---- accept bar -------------------------------------------------------------

CNoteShotAcceptBar::CNoteShotAcceptBar(QWidget* parent) : krgui::KRWnd<QWidget>(parent) {
    setWindowTitle(QStringLiteral("接受"));
    resize(kBarW, kBarH);
    m_back.reset(CutSkinPicture(g_pBitmapWidget, 417, 406, kBarW, kBarH));
    static const int kCuts[4][4] = {{362, 406, 54, 20}, {307, 406, 54, 20}, {284, 406, 22, 20}, {260, 406, 22, 20}};
    for (int i = 0; i < 4; ++i)
        m_pics[i].reset(CutSkinPicture(g_pBitmapWidget, kCuts[i][0], kCuts[i][1], kCuts[i][2], kCuts[i][3]));
    m_pAccept = new CNoteStaticButton;
    m_pAccept->Create(QStringLiteral("接受"), 0, QRect(38, 3, 54, 20), this, 256);
    m_pAccept->SetImages(m_pics[0].get(), m_pics[1].get(), nullptr, nullptr);
    m_pRedraw = new CNoteStaticButton;
    m_pRedraw->Create(QStringLiteral("重绘"), 0, QRect(5, 3, 22, 20), this, 257);
    m_pRedraw->SetImages(m_pics[2].get(), m_pics[3].get(), nullptr, nullptr);
    m_pAccept->show();
    m_pRedraw->show();
    hide();
}

CNoteShotAcceptBar::~CNoteShotAcceptBar() = default;

void CNoteShotAcceptBar::paintEvent(QPaintEvent*) {
    if (!m_back) return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), *m_back);
}

// The high word of wParam is the notification and the low word the button's id. 256 is passed on
// as 1, accept, and 257 as 0, draw again.
LRESULT CNoteShotAcceptBar::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message != WM_COMMAND || (wParam >> 16) != kStnClicked) return 0;
    const unsigned id = wParam & 0xFFFF;
    if (id != 256 && id != 257) return 0;
    if (!m_hNotice) {
        KRLOG(kMod, 1, "AcceptBar: no notice window\n");
        return 0;
    }
    hide();
    krgui::SendMessage(m_hNotice, WM_NOTE_SHOT_DONE, id == 256 ? 1 : 0, 0);
    return 1;
}

// ---- dialog -------------------------------------------------------------------

CNoteScreenShot::CNoteScreenShot(QWidget* parent) : krgui::KRWnd<QWidget>(parent) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    m_tracker.m_nStyle = CRectTracker::solidLine | CRectTracker::resizeInside;
    m_tracker.SetColor(0xFF1C6FDA);
    m_pBar = new CNoteShotAcceptBar(this);
    m_pBar->SetNoticeWnd(GetSafeHwnd());
    m_pMenu = std::make_unique<QMenu>();
    BuildMenu();
}

CNoteScreenShot::~CNoteScreenShot() {
    if (m_pLoop) m_pLoop->exit(0);
}

void CNoteScreenShot::BuildMenu() {
    m_pMenu->clear();
    const bool region = m_nMode == kRegionMode;
    m_pMenu->addAction(region ? QStringLiteral("完成选区") : QStringLiteral("完成截屏"), [this] { OnMenu(100); });
    m_pMenu->addAction(QStringLiteral("放弃选区"), [this] { OnMenu(101); });
    m_pMenu->addSeparator();
    m_pMenu->addAction(region ? QStringLiteral("退出选区") : QStringLiteral("退出截屏"), [this] { OnMenu(102); });
}

void CNoteScreenShot::SetNoticeWndHandle(QWidget* wnd, int preselect) {
    m_pNotice = wnd;
    // Frame geometry is in global coordinates, which is what mouseMoveEvent compares it with. An
    // empty rectangle turns the hiding step off.
    m_rcPreselect = preselect && wnd ? wnd->frameGeometry() : QRect();
}

void CNoteScreenShot::SetShotMode(int mode) {
    m_nMode = mode;
    if (mode == kRegionMode) BuildMenu();
}

QString CNoteScreenShot::HintText() const {
    return m_nMode == kRegionMode ? QStringLiteral("右键退出选区..") : QStringLiteral("右键退出截图..");
}

QRect CNoteScreenShot::Selection() const {
    RECT r;
    m_tracker.GetTrackerRect(&r);
    return FromRECT(r);
}

RECT CNoteScreenShot::GetSelectRect() const { return m_bAccepted ? m_rcResult : RECT{0, 0, 0, 0}; }

// The caller owns the returned copy. It is null after a run in region mode, as Accept then keeps
// no image.
QImage* CNoteScreenShot::GetResultImage() const { return m_result ? new QImage(*m_result) : nullptr; }

int CNoteScreenShot::SaveImageToFile(const QString& path) const {
    if (!m_result) return 0;
    return m_result->save(path, "PNG") ? 1 : 0;
}

bool CNoteScreenShot::GrabScreen() {
    xcb_connection_t* c = X11Connection();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!c || !screen) return false;
    m_screen = screen->geometry();
    const qreal dpr = screen->devicePixelRatio();
    // Qt's geometry is in logical units, the X server's in pixels: a 1920 x 1080 screen with a
    // ratio of 1.5 is grabbed as 2880 x 1620.
    m_rootOrigin = QPoint(qRound(m_screen.x() * dpr), qRound(m_screen.y() * dpr));
    const krx11::Box box{m_rootOrigin.x(), m_rootOrigin.y(), qRound(m_screen.width() * dpr),
                         qRound(m_screen.height() * dpr)};
    krx11::ScreenGrabber grabber(c);
    if (!grabber.Grab(box)) return false;
    const QImage view(grabber.Pixels(), box.width, box.height, box.width * 4, QImage::Format_RGB32);
    // The view only borrows the grabber's pixels, and the grabber ends with this function, so a
    // deep copy is kept. A failed Grab returns earlier and leaves the previous picture in place
    // for Regrab to show.
    m_frozen = view.copy();
    if (dpr != 1.0) m_frozen.setDevicePixelRatio(dpr);
    return !m_frozen.isNull();
}

bool CNoteScreenShot::DoModal() {
    if (m_pLoop) return false;
    if (!GrabScreen()) {
        KRLOG(kMod, 1, "DoModal: the screen cannot be seen on this display\n");
        return false;
    }
    setGeometry(m_screen);
    m_tracker.SetOwner(GetSafeHwnd());
    m_tracker.SetTrackerRect(nullptr);
    m_result.reset();
    m_bAccepted = false;
    m_rcHover = QRect();
    show();
    raise();
    activateWindow();
    // Past the window manager nobody gives it the focus: it takes the
    // keyboard and the pointer itself.
    grabKeyboard();
    grabMouse();
    QEventLoop loop;
    // Leave reaches the loop through this pointer, so it is set before exec and cleared after it.
    m_pLoop = &loop;
    m_bRunning = true;
    loop.exec();
    m_pLoop = nullptr;
    releaseKeyboard();
    releaseMouse();
    hide();
    return m_bAccepted;
}

void CNoteScreenShot::Leave() {
    // The lesson window comes back whatever the mode.
    if (m_bNoticeHidden && m_pNotice) {
        m_pNotice->setGeometry(m_rcNoticeSaved);
        m_pNotice->show();
    }
    m_bNoticeHidden = false;
    // A timer left running would call Regrab after the end and bring the dialog up again.
    KillTimer(kTimerHidden);
    KillTimer(kTimerRegrab);
    m_bRunning = false;
    if (m_pLoop) m_pLoop->exit(0);
}

void CNoteScreenShot::Accept() {
    const QRect sel = Selection();
    if (sel.isEmpty()) return;
    if (m_nMode != kRegionMode)
        m_result = std::make_unique<QImage>(m_frozen.copy(sel).convertToFormat(QImage::Format_ARGB32));
    // The result has to be complete before Leave, which ends the loop that DoModal is waiting in.
    m_bAccepted = true;
    m_rcResult = RECT{sel.x(), sel.y(), sel.x() + sel.width(), sel.y() + sel.height()};
    Leave();
}

void CNoteScreenShot::GiveUpSelection() {
    m_tracker.SetTrackerRect(nullptr);
    m_pBar->hide();
    update();
}

void CNoteScreenShot::OnMenu(int command) {
    switch (command) {
        case 100:
            Accept();
            break;
        case 101:
            GiveUpSelection();
            break;
        case 102:
            Leave();
            break;
        default:
            KRLOG(kMod, 0, "OnMenu: unknown command %d\n", command);
            break;
    }
}

void CNoteScreenShot::PlaceBar() {
    const QRect sel = Selection();
    if (sel.isEmpty()) {
        m_pBar->hide();
        return;
    }
    m_pBar->move(ScreenShotBarPlace(sel, m_pBar->size(), size()));
    m_pBar->show();
    m_pBar->raise();
    m_pBar->update();
}

void CNoteScreenShot::paintEvent(QPaintEvent*) {
    if (m_frozen.isNull()) {
        KRLOG(kMod, 1, "OnPaint: no frozen screen\n");
        return;
    }
    QPainter p(this);
    p.drawImage(rect(), m_frozen);
    // A black veil of alpha 0x50, 80 of 255, dims the whole picture; the hovered window or the
    // selection is then drawn again from the frozen picture and stands out at full brightness.
    p.fillRect(rect(), QColor::fromRgba(0x50000000));
    const QRect sel = Selection();
    if (sel.isEmpty()) {
        if (!m_rcHover.isEmpty()) {
            p.drawImage(m_rcHover, m_frozen, m_rcHover);
            p.setPen(QPen(QColor::fromRgba(0xFF2A87E4), 5));
            p.drawRect(m_rcHover);
        }
        QFont f(QStringLiteral("Arial"));
        f.setPointSize(8);
        p.setFont(f);
        p.setPen(Qt::red);
        p.drawText(QRect(m_cursor.x() + 10, m_cursor.y(), 300, 20), Qt::AlignLeft | Qt::AlignVCenter, HintText());
    } else {
        p.drawImage(sel, m_frozen, sel);
    }
    m_tracker.Draw(&p);
    p.end();
    PlaceBar();
}

void CNoteScreenShot::FindHover(QPoint screenPt) {
    const QRect before = m_rcHover;
    m_rcHover = QRect();
    xcb_connection_t* c = X11Connection();
    if (!c) return;
    const int rx = m_rootOrigin.x() + screenPt.x(), ry = m_rootOrigin.y() + screenPt.y();
    // The dialog covers the screen and would otherwise be the hit itself. Both its own id and that
    // of its ancestor directly below the root are skipped, since a window manager may wrap a
    // window in a frame.
    const uint32_t self = krx11::RootChildOf(c, static_cast<uint32_t>(winId()));
    uint32_t hit = 0;
    for (const krx11::TopWindow& w : krx11::TopLevelsTopFirst(c)) {
        if (w.id == self || w.id == static_cast<uint32_t>(winId())) continue;
        if (!w.viewable || w.inputTransparent || !w.frame.Contains(rx, ry)) continue;
        // The list runs from top to bottom, so the first match is the window the user sees there.
        hit = w.id;
        break;
    }
    if (!hit) {
        KRLOG(kMod, 1, "FindHover: no window at %d,%d\n", rx, ry);
    } else {
        krx11::Box b;
        // Narrows the hit to the innermost child window at the point, then cuts it to the dialog,
        // as a window may reach past the screen.
        if (krx11::WindowBox(c, krx11::DeepestChildAt(c, hit, rx, ry), &b))
            m_rcHover = QRect(b.x - m_rootOrigin.x(), b.y - m_rootOrigin.y(), b.width, b.height).intersected(rect());
    }
    if (m_rcHover != before) update();
}

bool CNoteScreenShot::ForwardToBar(QMouseEvent* e) {
    // The dialog holds the pointer: what happens over the accept bar is
    // handed to the bar's button there.
    if (!m_pBar->isVisible()) return false;
    QWidget* target = childAt(e->position().toPoint());
    if (!target || (target != m_pBar && !m_pBar->isAncestorOf(target))) return false;
    // The copy carries the position in the target's coordinates. sendEvent delivers it before
    // returning, so it may live on the stack.
    QMouseEvent copy(e->type(), target->mapFrom(this, e->position()), e->scenePosition(), e->globalPosition(),
                     e->button(), e->buttons(), e->modifiers());
    QApplication::sendEvent(target, &copy);
    return true;
}

void CNoteScreenShot::mouseMoveEvent(QMouseEvent* e) {
    if (ForwardToBar(e)) return;
    m_cursor = e->position().toPoint();
    const bool none = Selection().isEmpty();
    // A cross while nothing is chosen, the size cursors over the handles.
    if (none)
        setCursor(Qt::CrossCursor);
    else if (!m_tracker.SetCursor(this, m_cursor))
        setCursor(Qt::ArrowCursor);
    if (none) {
        FindHover(m_cursor);
        // Repainted even when the hovered window is unchanged, because the hint text moves with
        // the cursor.
        update();
    } else if (!m_rcHover.isEmpty()) {
        m_rcHover = QRect();
        update();
    }
    if (!m_rcPreselect.isEmpty() && none && m_pNotice && !m_bNoticeHidden &&
        !m_rcPreselect.contains(e->globalPosition().toPoint())) {
        // Out of the lesson window: it goes, and what lies behind it is
        // grabbed again.
        hide();
        m_rcNoticeSaved = m_pNotice->geometry();
        m_bNoticeHidden = true;
        m_pNotice->hide();
        SetTimer(kTimerHidden, 100);
    }
}

void CNoteScreenShot::OnTimer(unsigned id) {
    if (id == kTimerHidden) {
        if (m_pNotice && m_pNotice->isVisible()) return;
        SetTimer(kTimerRegrab, 300);
        KillTimer(kTimerHidden);
    } else if (id == kTimerRegrab) {
        m_rcPreselect = QRect();
        KillTimer(kTimerRegrab);
        Regrab();
    }
}

void CNoteScreenShot::Regrab() {
    // The dialog is shown even after a failed grab: it was hidden while the loop went on, and
    // staying hidden would leave the user no way to end it.
    if (!GrabScreen()) KRLOG(kMod, 1, "OnTimer: the screen could not be grabbed again\n");
    show();
    raise();
    grabKeyboard();
    grabMouse();
    update();
}

void CNoteScreenShot::mousePressEvent(QMouseEvent* e) {
    if (ForwardToBar(e)) return;
    const QPoint pt = e->position().toPoint();
    const QRect sel = Selection();
    if (e->button() == Qt::LeftButton) {
        if (!sel.isEmpty()) {
            if (m_tracker.HitTest(pt) != CRectTracker::hitNothing) m_tracker.Track(this, pt, false);
        } else {
            m_tracker.TrackRubberBand(this, pt, true);
            QRect band = Selection();
            // A band under 20 on either side counts as a click: a drag of 15 x 200 is thrown away,
            // and the hovered window, if there is one, is taken at its own size.
            if (band.width() < 20 || band.height() < 20) m_tracker.SetTrackerRect(nullptr);
            if (Selection().isEmpty() && !m_rcHover.isEmpty()) {
                // A click takes the window under the cursor.
                const RECT r{m_rcHover.x(), m_rcHover.y(), m_rcHover.x() + m_rcHover.width(),
                             m_rcHover.y() + m_rcHover.height()};
                m_tracker.SetTrackerRect(&r);
            }
            m_rcHover = QRect();
        }
        // The tracker let the pointer go when it was done.
        if (m_pLoop) grabMouse();
        update();
    } else if (e->button() == Qt::RightButton) {
        // A right press leaves the dialog or gives the selection up; inside the selection it does
        // nothing, and the release opens the menu.
        if (sel.isEmpty())
            Leave();
        else if (!sel.contains(pt))
            GiveUpSelection();
    }
}

void CNoteScreenShot::mouseReleaseEvent(QMouseEvent* e) {
    if (ForwardToBar(e)) return;
    if (e->button() != Qt::RightButton) return;
    const QRect sel = Selection();
    if (!sel.isEmpty() && sel.contains(e->position().toPoint())) m_pMenu->popup(e->globalPosition().toPoint());
}

void CNoteScreenShot::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && Selection().contains(e->position().toPoint())) Accept();
}

void CNoteScreenShot::keyPressEvent(QKeyEvent* e) {
    if (e->key() != Qt::Key_Escape) return;
    // Escape goes back one step at a time: first the selection, then the dialog.
    if (!Selection().isEmpty())
        GiveUpSelection();
    else
        Leave();
}

LRESULT CNoteScreenShot::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_NOTE_TRACKER_CHANGED:
            // The tracker reports each redraw here, as DoModal made this window its owner; the
            // repaint ends in PlaceBar, so the bar follows the selection.
            update();
            return 1;
        case WM_NOTE_SHOT_DONE:
            if (wParam == 1)
                Accept();
            else
                GiveUpSelection();
            return 1;
        default:
            return 0;
    }
}
