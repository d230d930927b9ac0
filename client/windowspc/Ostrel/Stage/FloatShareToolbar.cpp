/*
 * Runs the small button strip that floats above other windows during a desktop share and can be
 * dragged by its buttons. Clicks are posted to the main window, which does the real work; the
 * strip itself keeps only the look of its buttons and the unread count, raised by AddUnreadCount
 * and cleared by OnChat. Events of the buttons pass through eventFilter first, so that a drag does
 * not end as a click and closing keys have no effect. ShowBar sets the width and runs the timer
 * that keeps the full bar on top.
 */
#include "FloatShareToolbar.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cstdlib>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "SkinButton.h"
#include "StageShareRules.h"
#include "WinUtility.h"

namespace {

constexpr const char* kMod = "CDialogFloatTools";

// Modifiers are not looked at, so F4 here covers Alt+F4 as well.
bool IsClosingKey(const QKeyEvent* k) {
    switch (k->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_F4:
            return true;
        default:
            return false;
    }
}

}  // namespace

CDialogFloatTools::CDialogFloatTools() : krgui::KRWnd<QWidget>(nullptr) {
    // The window manager is bypassed, so it does not keep the bar in front; the timer of ShowBar
    // does that. Refusing the focus leaves the keyboard with the program being shown.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("浮动工具条"));
    m_picture = QImage(QString::fromStdString(SkinFilePath("msgWin.png")));
    if (m_picture.isNull()) KRLOG(kMod, 1, "no skin picture msgWin.png: the buttons stay blank\n");
    const auto make = [this](int id, const QRect* source, const char* tip, int x) {
        auto* b = new CSkinButton(this);
        b->setObjectName(QString::number(id));
        b->SetSkinImage(&m_picture, source, true);
        b->SetTextRect(&m_rcText);
        b->SetTooltipText(tip, true);
        b->setGeometry(x, 0, kButtonWidth, kButtonHeight);
        b->setFocusPolicy(Qt::NoFocus);
        // Mouse events go to the button under the cursor and not to the bar, so dragging has to be
        // caught here.
        b->installEventFilter(this);
        return b;
    };
    m_pChat = make(kIdChat, &m_rcChat, "显示消息窗口", 0);
    // Check mode drops the picture: it is given again after.
    m_pChat->Attach(CSkinButton::kCheckBoxBit);
    m_pChat->SetSkinImage(&m_picture, &m_rcChat, true);
    m_pChat->setGeometry(0, 0, kButtonWidth, kButtonHeight);
    m_pChat->SetTextStyle(false, 0xFFFF0000u, false);
    // Starting checked lets the first AddUnreadCount uncheck it and set the matching tooltip.
    m_pChat->SetCheck(true, false);
    m_pDraw = make(kIdDraw, &m_rcDrawOff, "屏幕标记", kButtonWidth);
    m_pExit = make(kIdExit, &m_rcExit, "退出屏幕共享", 2 * kButtonWidth);
    // Outside the visible width; it has no command.
    m_pPreview = make(kIdPreview, &m_rcPreview, "退出屏幕共享", 3 * kButtonWidth);
    QObject::connect(m_pChat, &QAbstractButton::clicked, this, [this] { OnChat(); });
    QObject::connect(m_pDraw, &QAbstractButton::clicked, this,
                     [] { PostMainWndMessage(WM_TOGGLE_SCREEN_DRAW, 2, 0); });
    QObject::connect(m_pExit, &QAbstractButton::clicked, this,
                     [] { PostMainWndMessage(WM_TOGGLE_DESKTOP_SHARE, 0, 0); });
    setFixedSize(3 * kButtonWidth, kButtonHeight);
    // Repeated after a change of size, as in ShowBar, because the rounded region is cut for the
    // current one.
    SetRoundedWindowRegion(this);
}

CDialogFloatTools::~CDialogFloatTools() = default;

CSkinButton* CDialogFloatTools::Button(int id) const {
    switch (id) {
        case kIdChat:
            return m_pChat;
        case kIdDraw:
            return m_pDraw;
        case kIdExit:
            return m_pExit;
        case kIdPreview:
            return m_pPreview;
        default:
            return nullptr;
    }
}

QString CDialogFloatTools::UnreadCaption() const { return m_pChat->text(); }

void CDialogFloatTools::AddUnreadCount(int n) {
    if (m_pChat->GetCheck()) {
        m_pChat->SetCheck(false, true);
        m_pChat->SetTooltipText("显示消息窗口", true);
    }
    // The caption is made from the running total: calls with 2 and then 3 pass 5 to
    // FloatUnreadCaption.
    m_nUnread += n;
    m_pChat->setText(QString::fromStdString(FloatUnreadCaption(m_nUnread)));
    m_pChat->update();
}

// Only 5 checks the button; other values, 0 and 1 included, uncheck it. The unread count and
// caption stay as they are.
void CDialogFloatTools::SetChatShown(int showCommand) { m_pChat->SetCheck(showCommand == 5, true); }

void CDialogFloatTools::OnChat() {
    PostMainWndMessage(WM_FLOAT_WINDOWS, 2, 0);
    // A click checks it whatever the chat window does next.
    m_pChat->SetCheck(true, true);
    m_nUnread = 0;
    m_pChat->setText(QString());
    m_pChat->SetTooltipText("隐藏消息窗口", true);
}

void CDialogFloatTools::ShowBar(int showCommand, bool full) {
    // Stopped first, so a change from the full bar to the single chat button also ends the
    // raising. With full set the timer runs even if the bar is then hidden, which is why OnTimer
    // tests isVisible.
    KillTimer(kTimerRaise);
    if (full) SetTimer(kTimerRaise, 100);
    setFixedSize(full ? 3 * kButtonWidth : kButtonWidth, kButtonHeight);
    SetRoundedWindowRegion(this);
    if (showCommand == 0) {
        hide();
        return;
    }
    show();
    raise();
}

void CDialogFloatTools::SetScreenDrawPicture(int off) {
    m_bDrawOff = off != 0;
    m_pDraw->SetSkinImage(&m_picture, m_bDrawOff ? &m_rcDrawOff : &m_rcDrawOn, true);
    m_pDraw->setGeometry(kButtonWidth, 0, kButtonWidth, kButtonHeight);
    m_pDraw->update();
}

LRESULT CDialogFloatTools::WindowProc(UINT, WPARAM, LPARAM) { return 0; }

void CDialogFloatTools::OnTimer(unsigned id) {
    // Back on top of whatever opened since, without taking the focus.
    if (id == kTimerRaise && isVisible()) raise();
}

void CDialogFloatTools::keyPressEvent(QKeyEvent* e) {
    if (IsClosingKey(e)) {
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void CDialogFloatTools::closeEvent(QCloseEvent* e) {
    // Alt+F4 and the window manager's close: the bar goes only with the share.
    e->ignore();
}

bool CDialogFloatTools::eventFilter(QObject* watched, QEvent* e) {
    // Swallowed before the button sees it, so Return or Enter cannot press one.
    if (e->type() == QEvent::KeyPress && IsClosingKey(static_cast<QKeyEvent*>(e))) return true;
    if (OnDragEvent(e)) return true;
    return QWidget::eventFilter(watched, e);
}

bool CDialogFloatTools::OnDragEvent(QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() != Qt::LeftButton) return false;
            // m_ptPress stays put for the drag threshold while m_ptLast follows the cursor. Global
            // positions are needed because the bar moves under the cursor, which would shift local
            // ones.
            m_ptPress = m_ptLast = m->globalPosition().toPoint();
            m_bPressed = true;
            return false;
        }
        case QEvent::MouseMove: {
            if (!m_bPressed) return false;
            const QPoint pt = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
            // A small tremble remains a click: pressed at x 100, moving to 101 does nothing and
            // 102 starts the drag. m_ptLast is still 100 then, so the first step moves the full 2
            // pixels.
            if (!m_bDragging && (std::abs(pt.x() - m_ptPress.x()) > 1 || std::abs(pt.y() - m_ptPress.y()) > 1))
                m_bDragging = true;
            if (!m_bDragging) return false;
            move(pos() + (pt - m_ptLast));
            m_ptLast = pt;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
            m_bPressed = false;
            // Without a drag the release goes on to the button, which then emits its click.
            if (!m_bDragging) return false;
            // A drag is no click: the button under the cursor gets no release.
            m_bDragging = false;
            m_ptPress = m_ptLast = QPoint();
            // The button took the press but will not see the release, so it would stay drawn as
            // pressed; setDown emits no click.
            for (CSkinButton* b : {m_pChat, m_pDraw, m_pExit, m_pPreview}) b->setDown(false);
            return true;
        }
        default:
            return false;
    }
}
