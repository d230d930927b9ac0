/*
 * Shows eight red bars round a rectangle and lets the mouse drag them. RegionFrameBars derives
 * both the window mask and the hit rectangles from m_rect, and RebuildRegion applies them. A press
 * goes through HitIndex and RegionFrameDragKind to set m_nDrag; each move then asks
 * RegionFrameApplyDrag for the next rectangle and rebuilds, while the window itself keeps its
 * place and size. The rectangle has to be set before Create, which builds the first mask. A lock
 * flag of 2 makes the mouse handlers return at once.
 */
#include "RegionFrameDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "KRLog.h"

namespace {

constexpr int kBar = 10;
constexpr int kArm = 60;
constexpr int kMin = 150;

// QRect wants a width and height, while the bars are given by exclusive right and bottom edges:
// Q(10, 0, 70, 10) is 60 wide and 10 high.
QRect Q(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }

}  // namespace

QRegion RegionFrameBars(const RECT& rc, RECT hits[8]) {
    const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
    // Centres the 60-pixel middle bars: with L = 0 and R = 300, mx is 120 and the bar runs from
    // 120 to 180.
    const int mx = (L + R - kArm) / 2, my = (T + B - kArm) / 2;
    QRegion bars;
    // Corner arms: along the top or bottom edge, and down or up the side
    // from 9 pixels inside the edge.
    bars += Q(L, T, L + kArm, T + kBar);
    // With T = 100 the top arm covers 100 to 110 and this one 109 to 169, so the two overlap by
    // one row and leave no gap.
    bars += Q(L, T + 9, L + kBar, T + 9 + kArm);
    bars += Q(R - kArm, T, R, T + kBar);
    bars += Q(R - kBar, T + 9, R, T + 9 + kArm);
    bars += Q(L, B - kBar, L + kArm, B);
    bars += Q(L, B - 9 - kArm, L + kBar, B - 9);
    bars += Q(R - kArm, B - kBar, R, B);
    bars += Q(R - kBar, B - 9 - kArm, R, B - 9);
    // Middle bars.
    bars += Q(L, my, L + kBar, my + kArm);
    bars += Q(R - kBar, my, R, my + kArm);
    bars += Q(mx, T, mx + kArm, T + kBar);
    bars += Q(mx, B - kBar, mx + kArm, B);
    if (hits) {
        // Only the 10 by 10 square of a corner can be grabbed; the rest of its arms is visible but
        // matches no hit rectangle.
        hits[0] = RECT{L, T, L + kBar, T + kBar};
        hits[1] = RECT{R - kBar, T, R, T + kBar};
        hits[2] = RECT{L, B - kBar, L + kBar, B};
        hits[3] = RECT{R - kBar, B - kBar, R, B};
        hits[4] = RECT{L, my, L + kBar, my + kArm};
        hits[5] = RECT{R - kBar, my, R, my + kArm};
        hits[6] = RECT{mx, T, mx + kArm, T + kBar};
        hits[7] = RECT{mx, B - kBar, mx + kArm, B};
    }
    return bars;
}

int RegionFrameDragKind(int hitIndex) {
    // top-left moves; the other corners and the middles resize.
    static const int kKinds[8] = {1, 2, 3, 4, 5, 7, 6, 8};
    // Hit order and kind order differ: index 5, the right bar, gives kind 7, and index 6, the top
    // bar, gives kind 6. The -1 of HitIndex gives 0, no drag.
    return hitIndex >= 0 && hitIndex < 8 ? kKinds[hitIndex] : 0;
}

RECT RegionFrameApplyDrag(const RECT& r, int kind, int x, int y, int screenW, int screenH) {
    RECT o = r;
    const int w = r.right - r.left, h = r.bottom - r.top;
    switch (kind) {
        case 1:
            // The axes are checked apart, so a frame stopped on one still follows on the other. A
            // refused position is dropped, not clamped: a 300-pixel frame on a 1920-pixel screen
            // accepts x = 1620 and ignores 1621.
            if (x + w <= screenW && x >= 0) o.left = x, o.right = x + w;
            if (y + h <= screenH && y >= 0) o.top = y, o.bottom = y + h;
            break;
        case 2:
            // With the bottom at 500, y = 350 is accepted and 351 leaves the top where it was. The
            // resize kinds below test their edges in the same way.
            if (r.bottom - y >= kMin) o.top = y;
            if (x - r.left >= kMin) o.right = x;
            break;
        case 3:
            if (y - r.top >= kMin) o.bottom = y;
            if (r.right - x >= kMin) o.left = x;
            break;
        case 4:
            if (y - r.top >= kMin) o.bottom = y;
            if (x - r.left >= kMin) o.right = x;
            break;
        case 5:
            if (r.right - x >= kMin) o.left = x;
            break;
        case 6:
            if (r.bottom - y >= kMin) o.top = y;
            break;
        case 7:
            if (x - r.left >= kMin) o.right = x;
            break;
        case 8:
            if (y - r.top >= kMin) o.bottom = y;
            break;
        default:
            break;
    }
    return o;
}

CRegionFrameDlg::CRegionFrameDlg() : m_rect{0, 0, 1, 1} {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Without tracking, Qt sends moves only while a button is down, and the cursor would not
    // change when hovering over a bar.
    setMouseTracking(true);
}

CRegionFrameDlg::~CRegionFrameDlg() { m_bClosing = true; }

void CRegionFrameDlg::Create(const QRect& screen) {
    // m_rect is used directly as window coordinates, so it matches screen pixels only if this
    // geometry starts at the screen's origin.
    setGeometry(screen);
    // Translucent where a compositor runs; plain red bars without one.
    setWindowOpacity(125.0 / 255.0);
    RebuildRegion();
}

void CRegionFrameDlg::ShowNoActivate() {
    show();
    raise();
}

void CRegionFrameDlg::RebuildRegion() {
    setMask(RegionFrameBars(m_rect, m_hits));
    update();
}

int CRegionFrameDlg::HitIndex(QPoint p) const {
    // The order the drag kinds are looked for in.
    static const int kOrder[8] = {0, 3, 1, 2, 4, 5, 6, 7};
    // At the 150-pixel minimum the corner squares end at 10 and start again at 140, and the middle
    // bar spans 45 to 105, so the order decides only for smaller rectangles.
    for (const int i : kOrder) {
        const RECT& h = m_hits[i];
        if (p.x() >= h.left && p.x() < h.right && p.y() >= h.top && p.y() < h.bottom) return i;
    }
    return -1;
}

void CRegionFrameDlg::ShowCursorAt(int hitIndex) {
    switch (RegionFrameDragKind(hitIndex)) {
        case 1:
            setCursor(Qt::SizeAllCursor);
            break;
        case 4:
            setCursor(Qt::SizeFDiagCursor);
            break;
        case 2:
        case 3:
            setCursor(Qt::SizeBDiagCursor);
            break;
        case 5:
        case 7:
            setCursor(Qt::SizeHorCursor);
            break;
        case 6:
        case 8:
            setCursor(Qt::SizeVerCursor);
            break;
        default:
            setCursor(Qt::ArrowCursor);
            break;
    }
}

void CRegionFrameDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Fills the whole window; the mask cuts the fill down to the bars.
    p.fillRect(rect(), QColor(255, 0, 0));
}

void CRegionFrameDlg::mousePressEvent(QMouseEvent* e) {
    if (m_byLock == 2) return;
    if (e->button() != Qt::LeftButton) return;
    const int hit = HitIndex(e->position().toPoint());
    m_nDrag = RegionFrameDragKind(hit);
    ShowCursorAt(hit);
    if (!m_nDrag) releaseMouse();
}

void CRegionFrameDlg::mouseMoveEvent(QMouseEvent* e) {
    if (m_byLock == 2) return;
    const QPoint p = e->position().toPoint();
    if (!m_nDrag) {
        ShowCursorAt(HitIndex(p));
        return;
    }
    // The window covers the screen, so its own width and height serve as the limits for a move.
    const RECT next = RegionFrameApplyDrag(m_rect, m_nDrag, p.x(), p.y(), width(), height());
    // A refused or unchanged position ends here and spares the rebuilding of the mask.
    if (next.left == m_rect.left && next.top == m_rect.top && next.right == m_rect.right &&
        next.bottom == m_rect.bottom)
        return;
    m_rect = next;
    RebuildRegion();
}

void CRegionFrameDlg::mouseReleaseEvent(QMouseEvent* e) {
    if (m_byLock == 2 || e->button() != Qt::LeftButton) return;
    setCursor(Qt::ArrowCursor);
    m_nDrag = 0;
    releaseMouse();
}

void CRegionFrameDlg::keyPressEvent(QKeyEvent* e) {
    // The frame cannot be closed from the keyboard.
    e->accept();
}

// Qt keeps a widget open when its close event is ignored. m_bClosing is set only in the
// destructor.
void CRegionFrameDlg::closeEvent(QCloseEvent* e) {
    // Alt+F4 and other close requests leave it open; the tape deletes it.
    if (!m_bClosing) e->ignore();
}

LRESULT CRegionFrameDlg::WindowProc(UINT, WPARAM, LPARAM) { return 0; }
