/*
 * Draws tool input, given in window coordinates, into the page picture, scaled by the ratio of
 * picture size to window size. Chalk and eraser join each point to the last one through
 * DrawSegment, which paints the page and asks the window to repaint that spot; they hold the page
 * lock meanwhile. Text is added to a list as an item and touches no picture. The pen colour is one
 * global, so a change made through one tool object reaches the others.
 */
#include "NoteDrawObject.h"

#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "KREvent.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteUtility.h"

int BOARD_PAGE_WIDTH = 960;
int BOARD_PAGE_HEIGHT = 592;
uint32_t g_CurrentPenColor = 0xFFFFFFFFu;

void EnsureBoardPageSize() {
    if (BOARD_PAGE_WIDTH == 0 || BOARD_PAGE_HEIGHT == 0) {
        BOARD_PAGE_WIDTH = 960;
        BOARD_PAGE_HEIGHT = 592;
    }
}

CNoteDrawObject::CNoteDrawObject(QImage* target, KRCriticalSection* pageLock, QWidget* window, int extX, int extY)
    : m_pTarget(target), m_pPageLock(pageLock), m_pWnd(window), m_nExtX(extX), m_nExtY(extY) {
    ReadClientRect();
}

CNoteDrawObject::~CNoteDrawObject() = default;

void CNoteDrawObject::SetToolColor(uint32_t argb) {
    g_CurrentPenColor = argb;
    m_bColorChanged = 1;
}

void CNoteDrawObject::SetEraserTexture(const QImage* background) {
    m_pAuxImage.reset();
    if (!background || background->isNull()) return;
    // A copy of its own, so the background may change or go away afterwards.
    m_pAuxImage = std::make_unique<QImage>(background->copy(10, 10, 20, 12).convertToFormat(QImage::Format_ARGB32));
}

int CNoteDrawObject::PenUp() {
    // (-1, -1) marks that no stroke is open: the next point only starts one.
    m_ptLast = QPoint(-1, -1);
    return -1;
}

void CNoteDrawObject::ReadClientRect() {
    m_rcClient = m_pWnd ? m_pWnd->rect() : QRect();
}

bool CNoteDrawObject::WindowToPage(QPoint* pt) {
    if (!m_pTarget || !pt) return false;
    if (m_rcClient.isEmpty()) ReadClientRect();
    if (m_rcClient.isEmpty()) return false;
    // Multiplying comes first because the division is integer: x 480 in a window 1920 wide gives
    // 240 on a 960 page, while dividing first would give 0.
    pt->setX(pt->x() * m_pTarget->width() / m_rcClient.width());
    pt->setY(pt->y() * m_pTarget->height() / m_rcClient.height());
    return true;
}

bool CNoteDrawObject::WindowToPage(QRect* rect) {
    if (!rect) return false;
    // QRect's bottomRight() lies one pixel inside, so the outer edge is scaled instead: x 10,
    // width 100 at half scale gives 5 to 55, width 50.
    QPoint tl = rect->topLeft(), br(rect->x() + rect->width(), rect->y() + rect->height());
    if (!WindowToPage(&tl) || !WindowToPage(&br)) return false;
    *rect = QRect(tl, QSize(br.x() - tl.x(), br.y() - tl.y()));
    return true;
}

double CNoteDrawObject::WidthToPage(double width) {
    if (!m_pTarget) return width;
    if (m_rcClient.isEmpty()) ReadClientRect();
    if (m_rcClient.isEmpty()) return width;
    // The larger scale counts: width 4 from a 1920x592 window to a 960x592 page stays 4, not 2.
    return std::max(width * m_pTarget->width() / m_rcClient.width(), width * m_pTarget->height() / m_rcClient.height());
}

void CNoteDrawObject::DrawImageAt(const QImage* image, const QRect& windowRect) {
    if (!image || image->isNull() || !m_pTarget) return;
    CKRAutoLock lk(m_pPageLock);
    QRect r = windowRect;
    if (!WindowToPage(&r)) return;
    QPainter p(m_pTarget);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, *image);
}

float CNoteDrawObject::ChalkWidth(int32_t pressure, int pressureFlag) {
    const float p = pressureFlag ? static_cast<float>(pressure) : 1.0f;
    // The factor is about 1/2047, so pressure 0 gives 3 and 2047 gives CHALK_BASE_WIDTH. Without
    // the flag the pressure counts as 1.
    return (CHALK_BASE_WIDTH - 3.0f) * p * 0.0004885198f + 3.0f;
}

void CNoteDrawObject::DrawSegment(const QPoint& from, const QPoint& to, float width, const QBrush& brush) {
    if (!m_pTarget) return;
    QPoint a = from, b = to;
    if (!WindowToPage(&a) || !WindowToPage(&b)) return;
    {
        QPainter p(m_pTarget);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setPen(QPen(brush, WidthToPage(width), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(a, b);
    }
    // The window shows the segment at its next paint: its rectangle with the
    // pen's half width and a pixel of margin.
    if (m_pWnd) {
        const int m = static_cast<int>(std::ceil(width / 2)) + 1;
        // These are still window coordinates. A stroke going up or left gives a negative size,
        // which normalized() turns round.
        m_pWnd->update(QRect(from, to).normalized().adjusted(-m, -m, m, m));
    }
}

void CNoteChalkObject::DrawPoint(const TABLET_POINT& pt) {
    CKRAutoLock lk(m_pPageLock);
    m_bPressed = pt.pressed;
    // A pen that is down but without pressure ends the stroke too.
    if (!pt.pressed || pt.pressure <= 0) {
        m_ptLast = QPoint(-1, -1);
        return;
    }
    const QPoint at(pt.x, pt.y);
    if (m_ptLast == QPoint(-1, -1)) {
        m_ptLast = at;
        return;
    }
    DrawSegment(m_ptLast, at, ChalkWidth(pt.pressure, m_bPressure), QBrush(QColor::fromRgba(g_CurrentPenColor)));
    m_ptLast = at;
}

NoteCursorFile CNoteChalkObject::GetToolCursor() const {
    return LoadCursorFile(SkinFilePath("chalk.ani"));
}

void CNoteEraserObject::DrawPoint(const TABLET_POINT& pt) {
    CKRAutoLock lk(m_pPageLock);
    m_bPressed = pt.pressed;
    if (!pt.pressed) {
        m_ptLast = QPoint(-1, -1);
        return;
    }
    const QPoint at(pt.x, pt.y);
    if (m_ptLast == QPoint(-1, -1)) {
        m_ptLast = at;
        return;
    }
    // Erasing paints the background patch, tiled by the brush, over the strokes. Without a patch
    // only the position is followed.
    if (m_pAuxImage) DrawSegment(m_ptLast, at, ERASER_WIDTH, QBrush(*m_pAuxImage));
    m_ptLast = at;
}

NoteCursorFile CNoteEraserObject::GetToolCursor() const {
    return LoadCursorFile(SkinFilePath("Eraser.ani"));
}

CNoteTextObject::CNoteTextObject(NoteTextList* textList, QWidget* window, int extX, int extY)
    : CNoteDrawObject(nullptr, nullptr, window, extX, extY), m_pTextList(textList) {}

void CNoteTextObject::PutText(const char16_t* text, int left, int top, int right, int bottom) {
    if (!m_pTextList || !text) return;
    auto item = std::make_unique<CNoteTextItem>();
    ReadClientRect();
    const QRect ref = m_rcClient;
    if (!item->Init(text, left, top, right, bottom, ref.left(), ref.top(), ref.left() + ref.width(),
                    ref.top() + ref.height()))
        return;
    item->SetColor(g_CurrentPenColor);
    item->SetTextAVisable(true);
    KRLOG("CNoteTextObject", 0, "(*oo)=0x%p , SetTextAVisable(1)\n", static_cast<void*>(item.get()));
    // The item is in the list before the message goes out, so a redraw it sets off can find it.
    m_pTextList->push_back(std::move(item));
    if (auto* w = dynamic_cast<krgui::KRWndBase*>(m_pWnd)) krgui::SendMessage(w->GetSafeHwnd(), WM_NOTE_REDRAW, 0, 0);
}

void CNoteImageObject::PutImage(const QImage* image, int left, int top, int right, int bottom) {
    // Right and bottom are exclusive: left 10 and right 110 give width 100.
    DrawImageAt(image, QRect(QPoint(left, top), QSize(right - left, bottom - top)));
}
