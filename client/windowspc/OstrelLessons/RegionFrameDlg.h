#pragma once
// The translucent red frame that marks the shared desktop rectangle: a
// screen-sized tool window shaped to eight handle bars, so the mouse reaches
// the desktop everywhere else; the bars move and resize the rectangle.

#include <QRegion>
#include <QWidget>

#include "KRWindow.h"

// The eight bars round (L, T, R, B), 10 pixels thick, and their hit
// rectangles in this order: top-left, top-right, bottom-left, bottom-right
// corner, left, right, top, bottom middle.
QRegion RegionFrameBars(const RECT& r, RECT hits[8]);
// The drag kind a hit rectangle index starts (1 move, 2-8 resize).
int RegionFrameDragKind(int hitIndex);
// The rectangle after a drag of `kind` to (x, y) on a screen of `screenW` ×
// `screenH`: it never becomes narrower or lower than 150 pixels, and a move
// never pushes it past the right or bottom edge.
RECT RegionFrameApplyDrag(const RECT& r, int kind, int x, int y, int screenW, int screenH);

class CRegionFrameDlg : public krgui::KRWnd<QWidget> {
public:
    CRegionFrameDlg();
    ~CRegionFrameDlg() override;

    // Before Create: the rectangle in screen pixels and the lock flag.
    void SetRect(const RECT& r) { m_rect = r; }
    RECT GetRect() const { return m_rect; }
    void SetLockFlag(uint8_t flag) { m_byLock = flag; }
    uint8_t GetLockFlag() const { return m_byLock; }
    int GetDragKind() const { return m_nDrag; }

    // Covers the primary screen (`screen`, logical pixels), stays on top,
    // bypasses the window manager; shown without activation by the caller.
    void Create(const QRect& screen);
    void ShowNoActivate();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void RebuildRegion();
    int HitIndex(QPoint p) const;
    void ShowCursorAt(int hitIndex);

    RECT m_rect;
    RECT m_hits[8]{};
    int m_nDrag = 0;
    uint8_t m_byLock = 1;
    bool m_bClosing = false;
};
