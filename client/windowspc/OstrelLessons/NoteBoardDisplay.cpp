/*
 * Paints the student board's display area and, for a controlled user, translates local mouse and
 * key events into remote records. m_unRemoteUser is the switch: while it is 0, events keep their
 * local meaning or are dropped; StartRemoteInput sets it and StopRemoteInput clears it. Buttons,
 * wheel and keys are sent as they happen, whereas moves are only noted and sampled by a timer.
 * Mouse and wheel records carry the area's size, taken at the last resize, beside the position.
 * The toggle button reports back to this window, which then cuts it a fresh piece of background.
 */
#include "NoteBoardDisplay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "NoteRemoteMessage.h"
#include "NoteStaticButton.h"
#include "NoteToggleButton.h"

namespace {
constexpr const char* kLog = "CNoteRemoteContorlDisplay";
}

// For A to Z and 0 to 9 the Qt value and the Windows code are both the ASCII code, so they pass
// unchanged. Function keys are offset from 0x70, so F5 gives 0x74. The rest is looked up in the
// table, and 0 means there is no code to send.
uint32_t NoteVirtualKeyOfQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint32_t>(key);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint32_t>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0x70 + static_cast<uint32_t>(key - Qt::Key_F1);
    // Qt reports the symbol typed, not the key pressed, so both symbols of a key need an entry:
    // Shift+; arrives as Key_Colon and yields 0xBA just like the plain semicolon. Shift+Tab
    // likewise arrives as Key_Backtab. The pairs hold for a US layout.
    static constexpr struct {
        int key;
        uint32_t vk;
    } kTable[] = {
        {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09}, {Qt::Key_Backtab, 0x09}, {Qt::Key_Return, 0x0D},
        {Qt::Key_Enter, 0x0D}, {Qt::Key_Shift, 0x10}, {Qt::Key_Control, 0x11}, {Qt::Key_Alt, 0x12},
        {Qt::Key_Escape, 0x1B}, {Qt::Key_Space, 0x20}, {Qt::Key_PageUp, 0x21}, {Qt::Key_PageDown, 0x22},
        {Qt::Key_End, 0x23}, {Qt::Key_Home, 0x24}, {Qt::Key_Left, 0x25}, {Qt::Key_Up, 0x26},
        {Qt::Key_Right, 0x27}, {Qt::Key_Down, 0x28}, {Qt::Key_Insert, 0x2D}, {Qt::Key_Delete, 0x2E},
        // Shifted digits and punctuation are the same keys.
        {Qt::Key_Exclam, '1'}, {Qt::Key_At, '2'}, {Qt::Key_NumberSign, '3'}, {Qt::Key_Dollar, '4'},
        {Qt::Key_Percent, '5'}, {Qt::Key_AsciiCircum, '6'}, {Qt::Key_Ampersand, '7'}, {Qt::Key_Asterisk, '8'},
        {Qt::Key_ParenLeft, '9'}, {Qt::Key_ParenRight, '0'},
        {Qt::Key_Semicolon, 0xBA}, {Qt::Key_Colon, 0xBA}, {Qt::Key_Equal, 0xBB}, {Qt::Key_Plus, 0xBB},
        {Qt::Key_Comma, 0xBC}, {Qt::Key_Less, 0xBC}, {Qt::Key_Minus, 0xBD}, {Qt::Key_Underscore, 0xBD},
        {Qt::Key_Period, 0xBE}, {Qt::Key_Greater, 0xBE}, {Qt::Key_Slash, 0xBF}, {Qt::Key_Question, 0xBF},
        {Qt::Key_QuoteLeft, 0xC0}, {Qt::Key_AsciiTilde, 0xC0}, {Qt::Key_BracketLeft, 0xDB},
        {Qt::Key_BraceLeft, 0xDB}, {Qt::Key_Backslash, 0xDC}, {Qt::Key_Bar, 0xDC}, {Qt::Key_BracketRight, 0xDD},
        {Qt::Key_BraceRight, 0xDD}, {Qt::Key_Apostrophe, 0xDE}, {Qt::Key_QuoteDbl, 0xDE},
    };
    for (const auto& e : kTable)
        if (e.key == key) return e.vk;
    return 0;
}

CNoteBoardDisplay::CNoteBoardDisplay(QWidget* parent, int ctrlId) : CNoteStudentBase(parent), m_nCtrlId(ctrlId) {}

CNoteBoardDisplay::~CNoteBoardDisplay() = default;

// To make the change visible the caller has to follow up with a repaint, for instance through
// WM_NOTE_REDRAW.
void CNoteBoardDisplay::SetPageLabel(int live, int index, int count) {
    m_nLive = live;
    m_nIndex = index;
    m_nCount = count;
}

// The stored index counts from zero: index 0 of 5 reads "第1/5张".
QString CNoteBoardDisplay::LabelText() const {
    return QString::asprintf("第%d/%d张", m_nIndex + 1, m_nCount);
}

QRect CNoteBoardDisplay::LabelRect(int width) {
    // The label ends 20 pixels short of the right edge: a width of 800 gives x 600 and a width of
    // 180. Below a width of 200 it starts left of the area.
    return QRect(width - 200, 5, 180, 45);
}

void CNoteBoardDisplay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The stored background is the fallback: it is drawn when the area is not live, when no
    // painter is set, or when the painter returns false. The label follows so that it lies on top.
    if (m_nLive != 1 || !m_livePainter || !m_livePainter(p, rect())) OnPaint(p);
    if (m_nLive != 1) {
        QFont f("Arial");
        f.setPointSize(12);
        p.setFont(f);
        p.setPen(QColor::fromRgba(0xFFFF0000u));
        p.drawText(LabelRect(width()), Qt::AlignRight | Qt::AlignVCenter, LabelText());
    }
}

void CNoteBoardDisplay::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && parentWidget()) {
        // The layout request goes out only if the parent is one of the toolkit's windows; any
        // other parent leaves the click without effect.
        if (auto* owner = dynamic_cast<krgui::KRWndBase*>(parentWidget()))
            krgui::SendMessage(owner->GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 1, 0);
    }
}

void CNoteBoardDisplay::mouseDoubleClickEvent(QMouseEvent*) {
    // Only the area created with the board's display id toggles full view; the constructor's
    // default id of 0 does not.
    if (m_nCtrlId == kBoardDisplayId) SendMainWndMessage(WM_TOGGLE_BOARD_FULL, 0, 0);
}

LRESULT CNoteBoardDisplay::WindowProc(UINT message, WPARAM, LPARAM) {
    if (message == WM_NOTE_REDRAW) {
        update();
        return 1;
    }
    // Other messages end here with 0 and are not passed on to CNoteStudentBase.
    return 0;
}

CNoteRemoteContorlDisplay::CNoteRemoteContorlDisplay(QWidget* parent, int ctrlId) : CNoteBoardDisplay(parent, ctrlId) {
    // Without tracking, Qt reports moves only while a button is held. Click focus is what lets key
    // events reach this area at all.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    m_pToggle = new CNoteToggleButton();
    m_pToggle->Create(QString(), 0, QRect(0, 0, CNoteToggleButton::kSize, CNoteToggleButton::kSize), this, kToggleId);
    m_pToggle->SetToggleState(0);
    // The button's notices come back to this window, where WindowProc handles WM_NOTE_TOGGLE_MOVED
    // and WM_NOTE_BUTTON_HOVER.
    m_pToggle->SetNotifyWnd(GetSafeHwnd());
    m_pToggle->show();
}

CNoteRemoteContorlDisplay::~CNoteRemoteContorlDisplay() {
    if (m_bTimer) KillTimer(kMoveTimer);
}

void CNoteRemoteContorlDisplay::StartRemoteInput(uint32_t userId) {
    m_unRemoteUser = userId;
    if (m_pToggle) m_pToggle->show();
    SetTimer(kMoveTimer, kMoveMs);
    m_bTimer = true;
    KRLOG(kLog, 0, "remote input to %u started\n", userId);
}

void CNoteRemoteContorlDisplay::StopRemoteInput() {
    KRLOG(kLog, 0, "remote input to %u stopped\n", m_unRemoteUser);
    m_unRemoteUser = 0;
    // (0, 0) stands for "no position", so a tick has nothing to send until the mouse moves again
    // during remote input.
    m_current = QPoint(0, 0);
    if (m_pToggle) m_pToggle->show();
    KillTimer(kMoveTimer);
    m_bTimer = false;
}

void CNoteRemoteContorlDisplay::SendMouse(uint32_t message, uint32_t flags, QPoint at) {
    KRLOG(kLog, 0, "mouse %u to %u at (%d, %d)\n", message, m_unRemoteUser, at.x(), at.y());
    SendRemoteMouseMessage(m_unRemoteUser, message, flags, at.x(), at.y(), m_rcReference.width(),
                           m_rcReference.height());
}

// Thins out moves: a point is sent only once it leaves a small box around the last one sent. With
// (100, 100) sent last, x and y from 95 to 104 stay silent, while (105, 100) goes out. A cursor
// exactly at (0, 0) is not reported, since that value means no position.
void CNoteRemoteContorlDisplay::OnMoveTick() {
    if (!m_unRemoteUser) return;
    const QPoint c = m_current, l = m_lastSent;
    if (c == l || c == QPoint(0, 0)) return;
    if (c.x() >= l.x() - 5 && c.x() < l.x() + 5 && c.y() >= l.y() - 5 && c.y() < l.y() + 5) return;
    SendMouse(REMOTE_MOUSE_MOVE, 0, c);
    m_lastSent = c;
}

int CNoteRemoteContorlDisplay::OnKeyDown(uint32_t virtualKey) {
    return m_unRemoteUser ? SendRemoteKeyMessage(m_unRemoteUser, REMOTE_KEY_DOWN, virtualKey) : 0;
}

int CNoteRemoteContorlDisplay::OnKeyUp(uint32_t virtualKey) {
    return m_unRemoteUser ? SendRemoteKeyMessage(m_unRemoteUser, REMOTE_KEY_UP, virtualKey) : 0;
}

void CNoteRemoteContorlDisplay::OnTimer(unsigned id) {
    // The flag discards a tick that arrives after the timer was stopped.
    if (id == kMoveTimer && m_bTimer) OnMoveTick();
}

void CNoteRemoteContorlDisplay::CutToggleBackground() {
    if (!m_pToggle) return;
    const QRect g = m_pToggle->geometry();
    // The clone belongs to this method and is deleted right after the call, so the button must not
    // rely on the pointer afterwards.
    if (QImage* back = CloneBackImageRect(g.x(), g.y(), g.width(), g.height())) {
        m_pToggle->SetBackImage(back);
        delete back;
    }
}

LRESULT CNoteRemoteContorlDisplay::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_TOGGLE_MOVED:
            // The new piece must be cut before the repaint, or the button would show the
            // background of its old place.
            CutToggleBackground();
            update();
            return 1;
        case WM_NOTE_BUTTON_HOVER:
            update();
            return 1;
        default:
            return CNoteBoardDisplay::WindowProc(message, wParam, lParam);
    }
}

void CNoteRemoteContorlDisplay::resizeEvent(QResizeEvent* e) {
    CNoteStudentBase::resizeEvent(e);
    // The order counts: the reference size is renewed first, then the button is moved, and only
    // then does the message cut its background at the new position.
    m_rcReference = rect();
    if (m_pToggle) m_pToggle->OnParentResize(static_cast<unsigned>(width()), static_cast<unsigned>(height()));
    krgui::SendMessage(GetSafeHwnd(), WM_NOTE_TOGGLE_MOVED, 0, 0);
}

void CNoteRemoteContorlDisplay::mouseMoveEvent(QMouseEvent* e) {
    m_current = m_unRemoteUser ? e->position().toPoint() : QPoint(0, 0);
}

void CNoteRemoteContorlDisplay::mousePressEvent(QMouseEvent* e) {
    const unsigned flags = NoteKeyFlags(e->buttons(), e->modifiers());
    if (e->button() == Qt::LeftButton) {
        // The left button keeps its local effect, the layout request to the parent, even during
        // remote input. Taking the focus here makes the following keys arrive in this area.
        CNoteBoardDisplay::mousePressEvent(e);
        setFocus();
        if (m_unRemoteUser) SendMouse(REMOTE_LBUTTON_DOWN, flags, e->position().toPoint());
    } else if (e->button() == Qt::RightButton && m_unRemoteUser) {
        SendMouse(REMOTE_RBUTTON_DOWN, flags, e->position().toPoint());
    }
}

void CNoteRemoteContorlDisplay::mouseReleaseEvent(QMouseEvent* e) {
    if (!m_unRemoteUser) return;
    // On a release Qt's buttons() no longer contains the button let go, so the flags describe what
    // is still held.
    const unsigned flags = NoteKeyFlags(e->buttons(), e->modifiers());
    if (e->button() == Qt::LeftButton) SendMouse(REMOTE_LBUTTON_UP, flags, e->position().toPoint());
    else if (e->button() == Qt::RightButton) SendMouse(REMOTE_RBUTTON_UP, flags, e->position().toPoint());
}

void CNoteRemoteContorlDisplay::mouseDoubleClickEvent(QMouseEvent* e) {
    // During remote input a double click belongs to the remote user and does not toggle full view.
    // Qt delivers it in place of the second press, so that press is not sent as a button-down.
    if (!m_unRemoteUser) {
        CNoteBoardDisplay::mouseDoubleClickEvent(e);
        return;
    }
    if (e->button() == Qt::LeftButton)
        SendMouse(REMOTE_LBUTTON_DBLCLK, NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteRemoteContorlDisplay::keyPressEvent(QKeyEvent* e) {
    if (!m_unRemoteUser) {
        CNoteBoardDisplay::keyPressEvent(e);
        return;
    }
    const uint32_t vk = NoteVirtualKeyOfQtKey(e->key());
    if (!vk) {
        KRLOG(kLog, 0, "key 0x%x is not sent\n", static_cast<unsigned>(e->key()));
        return;
    }
    OnKeyDown(vk);
}

void CNoteRemoteContorlDisplay::keyReleaseEvent(QKeyEvent* e) {
    if (!m_unRemoteUser) {
        CNoteBoardDisplay::keyReleaseEvent(e);
        return;
    }
    // For a held key Qt produces release and press pairs. Dropping the repeated releases makes the
    // key look held on the other side until it is really let go.
    if (e->isAutoRepeat()) return;
    if (const uint32_t vk = NoteVirtualKeyOfQtKey(e->key())) OnKeyUp(vk);
}

bool CNoteRemoteContorlDisplay::focusNextPrevChild(bool next) {
    // Returning false tells Qt that the focus did not move, and Tab then arrives in keyPressEvent
    // like any other key.
    return m_unRemoteUser ? false : CNoteBoardDisplay::focusNextPrevChild(next);
}

bool CNoteRemoteContorlDisplay::event(QEvent* e) {
    // Accepting the override makes Qt deliver the combination as an ordinary key press instead of
    // triggering the program's shortcut.
    if (e->type() == QEvent::ShortcutOverride && m_unRemoteUser) {
        e->accept();
        return true;
    }
    return CNoteBoardDisplay::event(e);
}

void CNoteRemoteContorlDisplay::wheelEvent(QWheelEvent* e) {
    if (!m_unRemoteUser) return;
    // The wheel record takes the screen position, as WM_MOUSEWHEEL does, while the button and move
    // records use the area's own coordinates. Only the vertical delta is sent; one notch of a
    // common wheel is 120 in Qt as in Windows.
    const QPoint global = e->globalPosition().toPoint();
    SendRemoteWheelMessage(m_unRemoteUser, REMOTE_MOUSE_WHEEL, NoteKeyFlags(e->buttons(), e->modifiers()), global.x(),
                           global.y(), e->angleDelta().y(), m_rcReference.width(), m_rcReference.height());
}
