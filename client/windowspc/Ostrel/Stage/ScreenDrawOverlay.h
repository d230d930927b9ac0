#pragma once
// The screen-draw overlay: while the teacher shares the desktop, a frameless
// top-most window over the shared region shows the region as it was when the
// overlay opened and takes red freehand strokes. The students see them
// because the share grabs the screen with the overlay on it. Enter, Escape,
// F4 and a close request ask the stage to remove it; it never closes itself.

#include <QImage>
#include <QPen>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <vector>

#include "KRWindow.h"

class QPainter;

// The strokes and the picture they make. Each new point draws only its own
// segment into a cached layer, so a move costs the same however much has
// been drawn before.
class ScreenDrawLayer {
public:
    // A stroke starts after this point.
    static constexpr QPoint kStrokeStart{-1, -1};

    void Reset(QSize size);
    void StartStroke();
    // Appends the point; the part of the layer that changed, empty when the
    // point only starts a stroke. The point just added again adds nothing.
    QRect AddPoint(QPoint pt);
    const QImage& Layer() const { return m_layer; }
    const std::vector<QPoint>& Points() const { return m_points; }
    QSize Size() const { return m_layer.size(); }

    static QPen StrokePen();
    static QPen FramePen();
    // Draws the part `clip` of the overlay: the frozen picture (when it has
    // one), the strokes and the dotted frame at the edges.
    void Paint(QPainter& p, const QImage& picture, const QRect& clip) const;

private:
    QImage m_layer;  // premultiplied ARGB, transparent where nothing is drawn
    std::vector<QPoint> m_points;
};

class CDialogScreenDraw : public krgui::KRWnd<QWidget> {
public:
    explicit CDialogScreenDraw(QWidget* owner = nullptr);
    ~CDialogScreenDraw() override;

    // The screen region to cover, in screen pixels (right and bottom exclusive).
    void SetRegion(int left, int top, int right, int bottom);
    QRect Region() const { return m_rcRegion; }
    // Grabs the region when there is no picture yet (before the window
    // shows, so the overlay is not in it), then shows the window on top
    // with the focus. 0 hides.
    void Show(int showCommand);
    const QImage& FrozenPicture() const { return m_frozen; }
    const ScreenDrawLayer& Strokes() const { return m_strokes; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    bool CaptureRegion();

    QRect m_rcRegion;
    QImage m_frozen;
    ScreenDrawLayer m_strokes;
};
