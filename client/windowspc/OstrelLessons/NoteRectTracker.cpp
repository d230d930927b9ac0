/*
 * Keeps one selection rectangle, paints its outline and handles, and reports changes to the owner
 * window. The rectangle is stored as given, possibly with swapped sides, and each reader
 * normalises it.
 */
#include "NoteRectTracker.h"

#include <QPainter>
#include <QPen>
#include <QWidget>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteRect.h"

CNoteRectTracker::CNoteRectTracker() = default;

CNoteRectTracker::CNoteRectTracker(HWND owner) : m_hOwner(owner) {}

CNoteRectTracker::~CNoteRectTracker() = default;

bool CNoteRectTracker::IsEmpty() const {
    // Left 50 and right 10 become 10 to 50, which is not empty; zero width or height is.
    return IsRectEmpty(NormalizeRect(m_rect));
}

void CNoteRectTracker::GetTrackerRect(RECT* out) const {
    if (out) *out = NormalizeRect(m_rect);
}

void CNoteRectTracker::SetTrackerRect(const RECT* rect) {
    m_rect = rect ? *rect : RECT{0, 0, 0, 0};
}

void CNoteRectTracker::Draw(QPainter* pDC) {
    if (!pDC) {
        KRLOG("CNoteRectTracker", 6, "pDC is NULL\n");
        return;
    }
    const RECT r = NormalizeRect(m_rect);
    if (IsRectEmpty(r)) {
        KRLOG("CNoteRectTracker", 6, "TrackerRect is empty\n");
        return;
    }
    const QColor colour = QColor::fromRgba(m_argb);
    pDC->save();
    pDC->setRenderHint(QPainter::Antialiasing, false);
    QPen pen(colour, 2);
    pen.setStyle((m_nStyle & dottedLine) ? Qt::DotLine : Qt::SolidLine);
    pDC->setPen(pen);
    pDC->setBrush(Qt::NoBrush);
    pDC->drawRect(QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top));
    const unsigned mask = GetHandleMask();
    for (int i = 0; i < 8; ++i) {
        // Bit i selects handle i: a mask of 5 draws handles 0 and 2.
        if (!(mask & (1u << i))) continue;
        RECT h;
        GetHandleRect(i, &h);
        pDC->fillRect(ToQRect(h), colour);
    }
    pDC->restore();
}

// `rect` feeds only the message and m_rcPrev; Draw paints m_rect, so SetTrackerRect decides what
// appears.
void CNoteRectTracker::DrawTrackerRect(const RECT& rect, QWidget*, QPainter* pDC, QWidget* wnd) {
    RECT current = NormalizeRect(rect);
    RECT previous = NormalizeRect(m_rcPrev);
    // Both parameters point to locals, so the receiver must not keep them.
    if (m_hOwner)
        krgui::SendMessage(m_hOwner, WM_NOTE_TRACKER_CHANGED, reinterpret_cast<WPARAM>(&current),
                           reinterpret_cast<LPARAM>(&previous));
    if (pDC)
        Draw(pDC);
    else if (wnd)
        wnd->update();  // the window's paint draws the tracker
    // Stored after the message, which still needs the old value.
    m_rcPrev = rect;
}
