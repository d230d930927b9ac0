/*
 * Runs a button that can be dragged inside its parent and also works as a switch. A press records
 * the button's rectangle, moves with exactly the left button held centre it on the cursor, and the
 * release compares the two rectangles to tell a click from a drag. Both the drag and
 * OnParentResize() store the position in m_nPosX and m_nPosY, from which the next parent resize
 * scales. Moves delivered through moveEvent() end in OnMove(), which applies the margin and
 * notifies the parent.
 */
#include "NoteToggleButton.h"

#include <QCursor>
#include <QMoveEvent>

#include "KRMainWndMsg.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "NoteRect.h"

CNoteToggleButton::CNoteToggleButton() {
    for (int i = 0; i < 4; ++i) m_pCuts[i] = CutSkinPicture(g_pBitmapWidget, kCutX[i], kCutY, kSize, kSize);
}

CNoteToggleButton::~CNoteToggleButton() {
    for (QImage*& img : m_pCuts) {
        delete img;
        img = nullptr;
    }
}

void CNoteToggleButton::SetToggleState(int state) {
    if (state == 1)
        SetImages(m_pCuts[0], m_pCuts[1], m_pCuts[1], m_pCuts[0]);
    else
        SetImages(m_pCuts[2], m_pCuts[3], m_pCuts[3], m_pCuts[2]);
    update();
}

void CNoteToggleButton::OnParentResize(unsigned cx, unsigned cy) {
    // A zero size is skipped: if stored, it would make the next call lose the proportion and put
    // the button back in the corner.
    if (cx == 0 || cy == 0) return;
    unsigned x, y;
    if (m_nParentCx && m_nParentCy) {
        // Multiplied before dividing to keep the fraction: from a parent 800 wide with x 758, a
        // parent 1000 wide gives 1000 * 758 / 800 = 947.
        x = cx * static_cast<unsigned>(m_nPosX) / m_nParentCx;
        y = cy * static_cast<unsigned>(m_nPosY) / m_nParentCy;
    } else {
        x = cx - (kSize + kMargin);
        y = kMargin;
    }
    setGeometry(static_cast<int>(x), static_cast<int>(y), kSize, kSize);
    m_nPosX = static_cast<int>(x);
    m_nPosY = static_cast<int>(y);
    m_nParentCx = cx;
    m_nParentCy = cy;
}

QPoint CNoteToggleButton::DragPlacement(int x, int y, int width, int height, int parentWidth, int parentHeight) {
    int left = x - width / 2, top = y - height / 2;
    left = std::max(left, kMargin);
    top = std::max(top, kMargin);
    // The far edges are tested last and win in a parent that is too small. In a parent 800 wide, x
    // 795 gives left 779, and 779 + 32 + 10 passes 800, so left becomes 758.
    if (left + width + kMargin > parentWidth) left = parentWidth - width - kMargin;
    if (top + height + kMargin > parentHeight) top = parentHeight - height - kMargin;
    return QPoint(left, top);
}

void CNoteToggleButton::CentreOn(QPoint pt) {
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QPoint at = DragPlacement(pt.x(), pt.y(), width(), height(), parent->width(), parent->height());
    move(at);
    update();
    m_nPosX = at.x();
    m_nPosY = at.y();
}

void CNoteToggleButton::OnLButtonDown(unsigned keyFlags, QPoint point) {
    CNoteStaticButton::OnLButtonDown(keyFlags, point);
    m_bPressed = 1;
    m_rcPress = ToRECT(geometry());
}

void CNoteToggleButton::OnMouseMove(unsigned keyFlags, QPoint point) {
    CNoteStaticButton::OnMouseMove(keyFlags, point);
    if (keyFlags != MK_LBUTTON) {
        m_bPressed = 0;  // another button or a key held: the drag ends
    } else if (m_bPressed) {
        CentreOn(mapToParent(point));
    }
}

void CNoteToggleButton::OnMouseLeave() {
    CNoteStaticButton::OnMouseLeave();
    // The cursor outran the button: the drag goes on.
    if (m_bPressed && parentWidget()) CentreOn(parentWidget()->mapFromGlobal(QCursor::pos()));
}

void CNoteToggleButton::OnLButtonUp(unsigned keyFlags, QPoint point) {
    CNoteStaticButton::OnLButtonUp(keyFlags, point);
    m_bPressed = 0;
    if (IsRectEmpty(m_rcPress)) {
        SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
        return;
    }
    const RECT now = ToRECT(geometry());
    // Up to 9 pixels on both axes still count as a click: from left 100, a release at 109 toggles
    // and one at 110 does not.
    if (std::abs(now.left - m_rcPress.left) > 9 || std::abs(now.top - m_rcPress.top) > 9) return;  // a drag
    SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
    m_nToggle = !m_nToggle;
    SetToggleState(m_nToggle);
}

void CNoteToggleButton::OnMove(int x, int y) {
    QWidget* parent = parentWidget();
    if (!parent || m_bInMove) return;
    // One clamp where moving the window again would settle.
    const int far = kSize + kMargin;
    int nx = std::max(x, kMargin), ny = std::max(y, kMargin);
    if (nx + far > parent->width()) nx = parent->width() - far;
    if (ny + far > parent->height()) ny = parent->height() - far;
    if (nx != x || ny != y) {
        // move() can re-enter OnMove() through moveEvent(); the flag stops the inner call, so the
        // parent gets one message, after the clamp.
        m_bInMove = true;
        move(nx, ny);
        m_bInMove = false;
    }
    if (HWND p = HwndOf(parent)) krgui::SendMessage(p, WM_NOTE_TOGGLE_MOVED, 0, 0);
}

void CNoteToggleButton::moveEvent(QMoveEvent* e) {
    OnMove(e->pos().x(), e->pos().y());
}
