// The window functions of WinUtility.h, over Qt widgets and, for the
// stacking order of other programs' windows, the X server Qt talks to.

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KRX11Screen.h"
#include "WinUtility.h"

namespace {

constexpr xcb_atom_t kNoAtom = XCB_ATOM_NONE;

// The widget's rectangle on the screen, its frame included.
QRect ScreenRect(QWidget* wnd) {
    // frameGeometry of a top-level window is already in screen coordinates; a child's position is
    // relative to its parent and has to be mapped.
    if (wnd->isWindow()) return wnd->frameGeometry();
    return QRect(wnd->mapToGlobal(QPoint(0, 0)), wnd->size());
}

// QRect::right() and bottom() name the last pixel inside, so the edges are computed: x 10 with
// width 100 gives 110, not 109.
QPoint Corner(const QRect& r, int corner) {
    // Right and bottom as exclusive edges, as window rectangles give them.
    const int right = r.x() + r.width();
    const int bottom = r.y() + r.height();
    switch (corner) {
        case 1:
            return QPoint(right, r.y());
        case 2:
            return QPoint(r.x(), bottom);
        case 3:
            return QPoint(right, bottom);
        default:
            return r.topLeft();
    }
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    // The 1 asks for existing atoms only, so a name unknown to the server gives XCB_ATOM_NONE
    // instead of creating it. The reply is malloc'ed by xcb and must be freed here.
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : kNoAtom;
    free(r);
    return a;
}

bool HasDockType(xcb_connection_t* c, xcb_window_t w, xcb_atom_t type, xcb_atom_t dock) {
    // Reads up to 32 four-byte values. A window may list several types, so all those returned are
    // compared.
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, type, XCB_ATOM_ATOM, 0, 32), nullptr);
    bool is = false;
    if (p && p->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
        // The length is given in bytes, four to an atom.
        const int n = xcb_get_property_value_length(p) / 4;
        for (int i = 0; i < n && !is; ++i) is = atoms[i] == dock;
    }
    free(p);
    return is;
}

// A dock window (a taskbar or panel), itself or the client inside its frame.
bool IsDock(xcb_connection_t* c, xcb_window_t w, xcb_atom_t type, xcb_atom_t dock) {
    if (type == XCB_ATOM_NONE || dock == XCB_ATOM_NONE) return false;
    if (HasDockType(c, w, type, dock)) return true;
    // A window manager may wrap a client in its own frame, which does not carry the client's type,
    // so the direct children are asked as well.
    xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!t) return false;
    const xcb_window_t* kids = xcb_query_tree_children(t);
    bool is = false;
    for (int i = 0; i < xcb_query_tree_children_length(t) && !is; ++i)
        is = HasDockType(c, kids[i], type, dock);
    free(t);
    return is;
}

// Walks the X server's stacking order upwards from the window. Without an X11 connection, or when
// the window cannot be located, the answer is false.
bool TopLevelCovered(QWidget* top, bool skipTaskbar, QWidget* stopAt) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || !top->isVisible()) return false;
    uint32_t root = 0;
    const uint32_t ours = krx11::RootChildOf(c, static_cast<uint32_t>(top->winId()), &root);
    if (!ours) return false;
    uint32_t stop = 0;
    // internalWinId, unlike winId, does not create a native window as a side effect. If there is
    // none, `stop` stays 0, which is no window's id, and the walk runs to the top.
    if (stopAt && stopAt->window()->internalWinId())
        stop = krx11::RootChildOf(c, static_cast<uint32_t>(stopAt->window()->internalWinId()), &root);
    krx11::Box mine;
    if (!krx11::WindowBox(c, ours, &mine)) return false;
    // The root's children come bottom first.
    const std::vector<uint32_t> stack = krx11::RootChildrenBottomFirst(c, root);
    const xcb_atom_t type = skipTaskbar ? Atom(c, "_NET_WM_WINDOW_TYPE") : kNoAtom;
    const xcb_atom_t dock = skipTaskbar ? Atom(c, "_NET_WM_WINDOW_TYPE_DOCK") : kNoAtom;
    bool above = false;
    for (const uint32_t w : stack) {
        // Everything up to and including our own window lies below or is itself. For the stack A,
        // ours, stop, B the walk passes A, starts after ours and ends at stop without looking at
        // B.
        if (!above) {
            above = w == ours;
            continue;
        }
        if (w == stop) break;
        krx11::Box r;
        // A window may vanish between the listing and these queries; one whose box cannot be read
        // is skipped.
        if (!krx11::IsViewable(c, w) || !krx11::WindowBox(c, w, &r) || !r.Intersects(mine)) continue;
        if (skipTaskbar && IsDock(c, w, type, dock)) continue;
        return true;
    }
    return false;
}

}  // namespace

// The results are the sums of both sides: a frame of 804 x 630 around a client area of 800 x 600
// gives 4 and 30. A child widget or a null `wnd` gives 0 and 0.
void GetWindowFrameExtent(QWidget* wnd, int* dx, int* dy) {
    int w = 0, h = 0;
    if (wnd) {
        const QRect frame = wnd->isWindow() ? wnd->frameGeometry() : wnd->geometry();
        w = frame.width() - wnd->width();
        h = frame.height() - wnd->height();
    }
    if (dx) *dx = w;
    if (dy) *dy = h;
}

bool GetWindowCornerPoint(QPoint* pt, QWidget* wnd, int corner) {
    if (!pt || !wnd) return false;
    *pt = Corner(ScreenRect(wnd), corner);
    return true;
}

bool MakeRectAroundCorner(QRect* rc, QWidget* wnd, int corner, int dx, int dy) {
    QPoint p;
    // The corner is the middle, so the size is twice the distance: corner (110, 20) with dx 5 and
    // dy 3 gives a 10 x 6 rectangle at (105, 17).
    if (!rc || !GetWindowCornerPoint(&p, wnd, corner)) return false;
    *rc = QRect(QPoint(p.x() - dx, p.y() - dy), QSize(2 * dx, 2 * dy));
    return true;
}

QRegion RoundedWindowRegion(int width, int height) {
    QRegion region(0, 0, width, height);
    static const int kCut[4] = {4, 2, 1, 1};
    for (int row = 0; row < 4; ++row) {
        const int cut = kCut[row];
        // Each row is treated together with its mirror row: at height 100, row 1 also trims y =
        // 98, by 2 pixels at each end.
        for (const int y : {row, height - 1 - row}) {
            region -= QRegion(0, y, cut, 1);
            region -= QRegion(width - cut, y, cut, 1);
        }
    }
    return region;
}

void SetRoundedWindowRegion(QWidget* wnd) {
    // The mask does not follow a resize; call this again when the size changes.
    if (wnd) wnd->setMask(RoundedWindowRegion(wnd->width(), wnd->height()));
}

bool IsWindowCovered(QWidget* wnd, bool skipTaskbar, QWidget* stopAt) {
    if (!wnd || !wnd->isVisible()) return false;
    QWidget* w = wnd;
    // Climbs one level per round, as a sibling of any ancestor can cover `wnd` too.
    while (!w->isWindow()) {
        QWidget* parent = w->parentWidget();
        if (!parent) break;
        const QObjectList& kids = parent->children();
        // Later siblings lie above.
        for (qsizetype i = kids.indexOf(w) + 1; i < kids.size(); ++i) {
            auto* s = qobject_cast<QWidget*>(kids[i]);
            // Children include objects that are not widgets, and dialogs that are windows of their
            // own; neither takes part in the order of siblings.
            if (!s || s->isWindow() || !s->isVisible()) continue;
            // Reaching `stopAt` ends the whole search, not just this level.
            if (s == stopAt) return false;
            // Both rectangles are in the parent's coordinates, so they compare directly.
            if (s->geometry().intersects(w->geometry())) return true;
        }
        w = parent;
    }
    return TopLevelCovered(w, skipTaskbar, stopAt);
}
