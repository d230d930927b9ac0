#pragma once
// A rectangle with resize handles: hit testing, size cursors and tracking of
// a rubber band or a handle with the mouse grabbed. Derived trackers draw it.

#include <QPoint>

#include "KRWindow.h"

class QPainter;
class QWidget;

class CRectTracker {
public:
    // Style bits.
    enum StyleFlags {
        solidLine = 1,
        dottedLine = 2,
        hatchedBorder = 4,
        resizeInside = 8,
        resizeOutside = 16,
        hatchInside = 32,
    };
    // Hit codes; handle i has code i.
    enum TrackerHit {
        hitNothing = -1,
        hitTopLeft = 0,
        hitTopRight = 1,
        hitBottomRight = 2,
        hitBottomLeft = 3,
        hitTop = 4,
        hitRight = 5,
        hitBottom = 6,
        hitLeft = 7,
        hitMiddle = 8,
    };
    // Side length of a resize handle, in pixels.
    static constexpr int kHandleSize = 8;

    CRectTracker();
    CRectTracker(const RECT& rect, unsigned style);
    virtual ~CRectTracker();

    RECT m_rect{0, 0, 0, 0};
    unsigned m_nStyle = 0;
    QPoint m_sizeMin{kHandleSize * 2, kHandleSize * 2};
    int m_nHandleSize = kHandleSize;
    RECT m_rectLast{0, 0, 0, 0};

    // Which handles show: bit i for handle i. None without a resize style;
    // the side handles go when the rectangle is too small to hold them.
    virtual unsigned GetHandleMask() const;
    // The rectangle of handle `hit` (0 to 7) for the normalised rectangle.
    void GetHandleRect(int hit, RECT* out) const;
    // The hit code of a point in the window's client coordinates.
    int HitTest(QPoint point) const;
    // Puts the size cursor of the hit code under `point` on `wnd`; false
    // (cursor unchanged) when nothing is hit.
    bool SetCursor(QWidget* wnd, QPoint point) const;
    // Follows the mouse with the window's mouse grabbed from `point` until the
    // left button is released (true when the rectangle changed) or Esc is
    // pressed (false, the rectangle restored). Without `allowInvert` the
    // rectangle is kept normalised.
    bool TrackRubberBand(QWidget* wnd, QPoint point, bool allowInvert = true);
    // The same for the handle (or the middle) under `point`; false when
    // nothing is hit.
    bool Track(QWidget* wnd, QPoint point, bool allowInvert = false);

    // Called on every change while tracking.
    virtual void DrawTrackerRect(const RECT& rect, QWidget* clipWnd, QPainter* pDC, QWidget* wnd);
    virtual void AdjustRect(int hit, RECT* rect);
    virtual void OnChangedRect(const RECT& rectOld);

    // True while a tracking loop runs.
    bool IsTracking() const { return m_bTracking; }

private:
    bool TrackHandle(int hit, QWidget* wnd, QPoint point, bool allowInvert);
    bool m_bTracking = false;
};
