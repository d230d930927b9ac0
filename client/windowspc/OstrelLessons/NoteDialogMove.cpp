/*
 * Draws a picked-up text over a copy of the page beneath it and lets the left button drag it about
 * the board. Each drag step moves the panel first, then asks the board by window message for the
 * page picture at the new place. Closing hides the panel, keeps the item attached but invisible,
 * and tells the board.
 */
#include "NoteDialogMove.h"

#include <QMouseEvent>
#include <QPainter>
#include <memory>

#include "KRLog.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "NoteStaticButton.h"
#include "NoteUtility.h"

namespace {

constexpr int kTextPixelSize = 16;

}  // namespace

CNoteDialogMove::CNoteDialogMove(const QImage& background, QWidget* board)
    : m_background(background), m_pClose(new CNoteStaticButton()) {
    setParent(board);
    setFocusPolicy(Qt::ClickFocus);
    m_pClose->Create(QStringLiteral("关闭"), 0, QRect(), this, kCloseCommand);
    m_pClose->hide();
    // The close pictures lie over the skin's picture-close row.
    std::unique_ptr<QImage> normal(CutSkinPicture(g_pBitmapWidget, 252, 53, 18, 19));
    std::unique_ptr<QImage> pressed(CutSkinPicture(g_pBitmapWidget, 271, 53, 18, 19));
    m_pClose->SetImages(normal.get(), normal.get(), pressed.get(), normal.get());
}

CNoteDialogMove::~CNoteDialogMove() = default;

// Null is accepted: paintEvent then draws only the background and the frame.
void CNoteDialogMove::SetTextItem(CNoteTextItem* item) {
    m_pItem = item;
    if (m_pItem) m_pItem->SetTextAVisable(false);
}

void CNoteDialogMove::resizeEvent(QResizeEvent*) {
    // A panel 200 wide puts the button at x 182 to 197, two pixels short of the edge.
    m_pClose->setGeometry(width() - 18, 2, 16, 16);
    m_pClose->show();
}

void CNoteDialogMove::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_background.isNull()) p.drawImage(rect(), m_background);
    if (m_pItem) {
        QFont font(QStringLiteral("Arial"));
        font.setPixelSize(kTextPixelSize);
        p.setFont(font);
        p.setPen(Qt::white);
        QRect unused;
        const char16_t* text = m_pItem->GetRect(&unused);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   QString::fromUtf16(text ? text : u""));
    }
    // Dash lengths count in pen widths, so each 1 stands for 4 pixels before the caps.
    QPen frame(Qt::white, 4);
    frame.setDashPattern({1, 1});
    p.setPen(frame);
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect());
}

void CNoteDialogMove::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    m_bDragging = 1;
    // Global coordinates, because local ones would shift as the panel itself moves.
    m_ptLast = e->globalPosition().toPoint();
}

void CNoteDialogMove::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_bDragging = 0;
}

void CNoteDialogMove::focusOutEvent(QFocusEvent*) {
    m_bDragging = 0;
}

void CNoteDialogMove::mouseMoveEvent(QMouseEvent* e) {
    if (!m_bDragging || e->buttons() != Qt::LeftButton) return;
    QWidget* board = parentWidget();
    if (!board) return;
    const QPoint now = e->globalPosition().toPoint();
    // The panel stays 5 pixels inside the board's sides and 10 inside its
    // top and bottom, whatever the mouse does.
    const QRect area = QRect(board->mapToGlobal(QPoint(0, 0)), board->size()).adjusted(5, 10, -5, -10);
    QRect r(mapToGlobal(QPoint(0, 0)), size());
    r.translate(now - m_ptLast);
    // The order matters for a panel larger than the area: left is applied after right and bottom
    // after top, so the left and bottom edges win.
    if (r.right() > area.right()) r.moveRight(area.right());
    if (r.left() < area.left()) r.moveLeft(area.left());
    if (r.top() < area.top()) r.moveTop(area.top());
    if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
    // Taken from the mouse even when the panel was held at a limit, so it follows at once when the
    // mouse turns back.
    m_ptLast = now;
    const QRect old = geometry();
    move(board->mapFromGlobal(r.topLeft()));
    RefreshBackground();
    // The union also repaints the strip of board the panel has just left.
    board->update(old.united(geometry()));
    update();
}

void CNoteDialogMove::RefreshBackground() {
    auto* board = dynamic_cast<krgui::KRWndBase*>(parentWidget());
    if (!board) return;
    QImage area(size(), QImage::Format_ARGB32_Premultiplied);
    area.fill(Qt::transparent);
    QRect r = geometry();
    // The board gets pointers to two locals, usable only during this call; a zero result keeps the
    // old background.
    if (krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_GET_PAGE_AREA, reinterpret_cast<WPARAM>(&r),
                           reinterpret_cast<LPARAM>(&area)))
        m_background = area;
}

void CNoteDialogMove::OnClose() {
    // Cleared before the board is told, so a handler asking IsShown gets 0.
    m_bShown = 0;
    hide();
    if (m_pItem) m_pItem->SetTextAVisable(false);
    KRLOG("CNoteStatic", 0, "(*oo)=0x%p , SetTextAVisable(0)\n", static_cast<void*>(m_pItem));
    if (auto* board = dynamic_cast<krgui::KRWndBase*>(parentWidget()))
        krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_TEXT_PANEL_CLOSED, 0, 0);
}

LRESULT CNoteDialogMove::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND && (wParam & 0xFFFF) == kCloseCommand) {
        OnClose();
        return 1;
    }
    return 0;
}
