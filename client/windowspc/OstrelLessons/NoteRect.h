#pragma once
// Small RECT helpers shared by the note widgets.

#include <QRect>
#include <utility>

#include "KRWindow.h"

inline QRect ToQRect(const RECT& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}
inline RECT ToRECT(const QRect& r) {
    return RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}
inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool IsRectEmpty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}
// Left and right, top and bottom swapped where they stand the wrong way.
inline RECT NormalizeRect(const RECT& r) {
    RECT n = r;
    if (n.right < n.left) std::swap(n.left, n.right);
    if (n.bottom < n.top) std::swap(n.top, n.bottom);
    return n;
}
// The window handle of a widget of the window layer, 0 for any other.
inline HWND HwndOf(const QObject* w) {
    auto* b = dynamic_cast<const krgui::KRWndBase*>(w);
    return b ? b->GetSafeHwnd() : 0;
}
