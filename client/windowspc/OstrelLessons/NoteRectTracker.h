#pragma once
// The board's rectangle tracker: drawn in one colour, 2 pixels wide, and
// telling an owner window about every redraw while it is tracked.

#include <cstdint>

#include "RectTracker.h"

class CNoteRectTracker : public CRectTracker {
public:
    CNoteRectTracker();
    explicit CNoteRectTracker(HWND owner);
    ~CNoteRectTracker() override;

    void SetColor(std::uint32_t argb) { m_argb = argb; }
    std::uint32_t GetColor() const { return m_argb; }
    void SetOwner(HWND owner) { m_hOwner = owner; }
    bool IsEmpty() const;
    void GetTrackerRect(RECT* out) const;
    // Null empties the rectangle.
    void SetTrackerRect(const RECT* rect);

    // Draws the normalised rectangle and the handles the style asks for.
    void Draw(QPainter* pDC);

    // Tells the owner (WM_NOTE_TRACKER_CHANGED, wParam the current normalised
    // rectangle, lParam the previous one), draws on `pDC` when given (else
    // asks `wnd` to repaint) and keeps the rectangle as the previous one.
    void DrawTrackerRect(const RECT& rect, QWidget* clipWnd, QPainter* pDC, QWidget* wnd) override;

    const RECT& PreviousRect() const { return m_rcPrev; }

private:
    HWND m_hOwner = 0;
    RECT m_rcPrev{0, 0, 0, 0};
    std::uint32_t m_argb = 0xFFFFFFFFu;
};
