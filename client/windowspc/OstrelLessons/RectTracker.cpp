/*
 * Turns mouse input into a moved, resized or newly drawn rectangle. HitTest is the common entry:
 * it asks GetHandleMask which handles count and GetHandleRect where they lie, and SetCursor and
 * Track act on its code. TrackHandle then runs TrackLoop, a nested event loop, so Track and
 * TrackRubberBand return only once the drag is over. During the loop each mouse position becomes a
 * rectangle that passes through AdjustRect, is stored in m_rect and is announced through
 * DrawTrackerRect. OnChangedRect follows once, after the loop, and only if the drag ended with a
 * different rectangle.
 */
#include "RectTracker.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "NoteRect.h"

namespace {

// Which edges a hit code moves: left, top, right, bottom.
struct Edges {
    bool left, top, right, bottom;
};
Edges EdgesOf(int hit) {
    switch (hit) {
        case CRectTracker::hitTopLeft: return {true, true, false, false};
        case CRectTracker::hitTopRight: return {false, true, true, false};
        case CRectTracker::hitBottomRight: return {false, false, true, true};
        case CRectTracker::hitBottomLeft: return {true, false, false, true};
        case CRectTracker::hitTop: return {false, true, false, false};
        case CRectTracker::hitRight: return {false, false, true, false};
        case CRectTracker::hitBottom: return {false, false, false, true};
        case CRectTracker::hitLeft: return {true, false, false, false};
        default: return {true, true, true, true};  // the middle moves all four
    }
}

// Runs a nested loop that feeds the mouse and Esc to `onMove` and ends on
// the left button's release (1) or Esc (0).
class TrackLoop : public QObject {
public:
    TrackLoop(QWidget* wnd, std::function<void(QPoint)> onMove) : m_wnd(wnd), m_onMove(std::move(onMove)) {}
    int Run() {
        // The filter sits on the application, so it sees mouse and key events before the widget
        // they are meant for, whichever widget that is.
        qApp->installEventFilter(this);
        m_wnd->grabMouse();
        const int r = m_loop.exec();
        // Other events run inside exec and may delete the window, so the pointer is tested again
        // before the grab is released.
        if (m_wnd) m_wnd->releaseMouse();
        qApp->removeEventFilter(this);
        return r;
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseMove:
            case QEvent::MouseButtonRelease: {
                // The QPointer turns null when the window is deleted during the loop; the drag
                // then ends like a cancelled one.
                if (!m_wnd) {
                    m_loop.exit(0);
                    return false;
                }
                auto* me = static_cast<QMouseEvent*>(e);
                // The event's local position belongs to the widget it was sent to, so the global
                // position is mapped into the tracked window instead.
                const QPoint pt = m_wnd->mapFromGlobal(me->globalPosition()).toPoint();
                m_onMove(pt);
                // The release point has already gone to m_onMove, so it counts in the final
                // rectangle. Releasing another button is swallowed but does not end the loop.
                if (e->type() == QEvent::MouseButtonRelease && me->button() == Qt::LeftButton) m_loop.exit(1);
                return true;
            }
            case QEvent::KeyPress:
                if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
                    m_loop.exit(0);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

private:
    QPointer<QWidget> m_wnd;
    std::function<void(QPoint)> m_onMove;
    QEventLoop m_loop;
};

}  // namespace

CRectTracker::CRectTracker() = default;

CRectTracker::CRectTracker(const RECT& rect, unsigned style) : m_rect(rect), m_nStyle(style) {}

CRectTracker::~CRectTracker() = default;

unsigned CRectTracker::GetHandleMask() const {
    if (!(m_nStyle & (resizeInside | resizeOutside))) return 0;
    unsigned mask = 0xFF;
    const RECT r = NormalizeRect(m_rect);
    // A side handle needs room beside the two corner handles of its side.
    if (r.right - r.left < m_nHandleSize * 3) mask &= ~((1u << hitTop) | (1u << hitBottom));
    // With 8-pixel handles a height of 23 drops the left and right handles and 24 keeps them. The
    // corner bits, 0 to 3, are not cleared by either test.
    if (r.bottom - r.top < m_nHandleSize * 3) mask &= ~((1u << hitLeft) | (1u << hitRight));
    return mask;
}

void CRectTracker::GetHandleRect(int hit, RECT* out) const {
    if (!out) return;
    const RECT r = NormalizeRect(m_rect);
    const int hs = m_nHandleSize;
    // Inside: handles lie within the rectangle; outside: beyond its edges.
    const int in = (m_nStyle & resizeOutside) ? -hs : 0;
    const int cx = (r.left + r.right) / 2 - hs / 2;
    const int cy = (r.top + r.bottom) / 2 - hs / 2;
    // For edges at 100 and 200 and 8-pixel handles, the left and right handles span 100 to 108 and
    // 192 to 200 inside, or 92 to 100 and 200 to 208 outside. With both resize styles set, outside
    // wins.
    const int l = r.left + in, t = r.top + in, rr = r.right - in - hs, b = r.bottom - in - hs;
    int x = 0, y = 0;
    switch (hit) {
        case hitTopLeft: x = l, y = t; break;
        case hitTopRight: x = rr, y = t; break;
        case hitBottomRight: x = rr, y = b; break;
        case hitBottomLeft: x = l, y = b; break;
        case hitTop: x = cx, y = t; break;
        case hitRight: x = rr, y = cy; break;
        case hitBottom: x = cx, y = b; break;
        case hitLeft: x = l, y = cy; break;
        default: *out = RECT{0, 0, 0, 0}; return;
    }
    *out = RECT{x, y, x + hs, y + hs};
}

int CRectTracker::HitTest(QPoint point) const {
    const unsigned mask = GetHandleMask();
    // Handles go before the body because inside handles overlap it; where handles overlap each
    // other, the lower code wins, so corners beat sides.
    for (int i = 0; i < 8; ++i) {
        if (!(mask & (1u << i))) continue;
        RECT h;
        GetHandleRect(i, &h);
        if (point.x() >= h.left && point.x() < h.right && point.y() >= h.top && point.y() < h.bottom) return i;
    }
    const RECT r = NormalizeRect(m_rect);
    if (point.x() >= r.left && point.x() < r.right && point.y() >= r.top && point.y() < r.bottom) return hitMiddle;
    return hitNothing;
}

bool CRectTracker::SetCursor(QWidget* wnd, QPoint point) const {
    const int hit = HitTest(point);
    // hitNothing is -1 and must not reach the table below, which is indexed by hit codes 0 to 8.
    if (!wnd || hit == hitNothing) return false;
    static const Qt::CursorShape kShapes[9] = {
        Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::SizeVerCursor,
        Qt::SizeHorCursor,   Qt::SizeVerCursor,   Qt::SizeHorCursor,   Qt::SizeAllCursor,
    };
    wnd->setCursor(kShapes[hit]);
    return true;
}

bool CRectTracker::TrackRubberBand(QWidget* wnd, QPoint point, bool allowInvert) {
    // The rectangle starts empty at the press point, so the offsets in TrackHandle are zero and
    // the dragged corner sits exactly on the pointer.
    m_rect = RECT{point.x(), point.y(), point.x(), point.y()};
    return TrackHandle(hitBottomRight, wnd, point, allowInvert);
}

bool CRectTracker::Track(QWidget* wnd, QPoint point, bool allowInvert) {
    const int hit = HitTest(point);
    if (hit == hitNothing) return false;
    return TrackHandle(hit, wnd, point, allowInvert);
}

bool CRectTracker::TrackHandle(int hit, QWidget* wnd, QPoint point, bool allowInvert) {
    // The nested loop keeps delivering events, so a handler could call in again; a second drag is
    // refused while one runs.
    if (!wnd || m_bTracking) return false;
    const RECT orig = m_rect;
    const Edges e = EdgesOf(hit);
    const bool middle = hit == hitMiddle;
    // The distance from the press to each moved edge stays while tracking.
    const int dl = orig.left - point.x(), dt = orig.top - point.y();
    // A right edge at 200 grabbed at 197 gives dr = 3, so moving the pointer to 250 puts the edge
    // at 253 and it does not jump at the first move.
    const int dr = orig.right - point.x(), db = orig.bottom - point.y();
    m_bTracking = true;
    m_rectLast = orig;
    TrackLoop loop(wnd, [&](QPoint pt) {
        // Each step starts from the original rectangle, not the last one, so adjustments do not
        // add up and normalising cannot change which edge is being dragged.
        RECT r = orig;
        if (middle) {
            const int ox = pt.x() - point.x(), oy = pt.y() - point.y();
            r = RECT{orig.left + ox, orig.top + oy, orig.right + ox, orig.bottom + oy};
        } else {
            if (e.left) r.left = pt.x() + dl;
            if (e.top) r.top = pt.y() + dt;
            if (e.right) r.right = pt.x() + dr;
            if (e.bottom) r.bottom = pt.y() + db;
        }
        if (!allowInvert) r = NormalizeRect(r);
        AdjustRect(hit, &r);
        // The comparison follows AdjustRect, so a mouse move that is adjusted back to the same
        // rectangle causes no redraw.
        if (r == m_rect) return;
        m_rect = r;
        // m_rectLast still holds the previous rectangle during this call, so an override can use
        // both.
        DrawTrackerRect(r, wnd, nullptr, wnd);
        m_rectLast = r;
    });
    const int done = loop.Run();
    m_bTracking = false;
    if (!done) {
        m_rect = orig;
        return false;
    }
    // A rubber band released where it began is still the empty start rectangle and returns false,
    // unless AdjustRect altered it.
    if (m_rect == orig) return false;
    OnChangedRect(orig);
    return true;
}

void CRectTracker::DrawTrackerRect(const RECT&, QWidget*, QPainter*, QWidget* wnd) {
    if (wnd) wnd->update();
}

// An override may change the rectangle through the pointer; TrackHandle stores whatever it leaves
// there.
void CRectTracker::AdjustRect(int, RECT*) {}

void CRectTracker::OnChangedRect(const RECT&) {}
