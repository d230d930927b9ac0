#pragma once
// The shape being drawn on the board: a tracker panel over the board that
// shows a line, dotted line, arrow, ellipse, rectangle or callout between
// the drag's start and end. Burn puts the shape alone into the page through
// the board's current tool (the picture tool), so texts and pictures under
// it stay what they are.
#include <QImage>
#include <QLine>
#include <QPoint>
#include <QRect>
#include <memory>
#include <vector>

#include "NoteTrackerPanel.h"

class CNoteDrawObject;
class QPainter;

class CNoteGraphStatic : public CNoteTrackerPanel {
    Q_OBJECT
public:
    enum Kind { kLine = 1, kDotted = 2, kArrow = 3, kEllipse = 4, kRectangle = 5, kCallout = 6 };

    // `toolSlot` is the board's current-tool member (not owned): the shape
    // burns in with whatever tool is current then.
    CNoteGraphStatic(std::unique_ptr<CNoteDrawObject>* toolSlot, QWidget* board);
    ~CNoteGraphStatic() override;

    // Stores a kind of 1..6 (another keeps the previous one) and the two
    // board points; `rect` gets the overlay's board rectangle.
    void SetPoints(const QPoint* start, const QPoint* end, QRect* rect, int kind);
    void SetColor(uint32_t argb) { m_color = argb; }
    int GetKind() const { return m_nKind; }
    // The shape alone into `target` at the overlay's place, scaled from
    // `reference` (the board's client rectangle).
    void DrawInto(QImage* target, const QRect& reference);
    // The shape into the page through the tool; nothing for an overlay
    // smaller than 30 x 30 both ways.
    void Burn();

    // The straight strokes of a line, dotted line, arrow or callout between
    // two points, in the order they are drawn.
    static std::vector<QLine> Strokes(int kind, QPoint start, QPoint end);
    static QRect OverlayRect(QPoint start, QPoint end);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // The shape in overlay coordinates on `p`.
    void PaintShape(QPainter& p, const QSize& size) const;

    std::unique_ptr<CNoteDrawObject>* m_pToolSlot;
    QPoint m_start, m_end;
    std::unique_ptr<QImage> m_pSnapshot;
    int m_nKind = kLine;
    uint32_t m_color = 0xFFFFFFFFu;
};
