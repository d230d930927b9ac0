#pragma once
// A panel that draws the frame and handles of a rectangle tracker round its
// client area over its background; the base of the board's movable shapes.

#include "NoteRectTracker.h"
#include "NoteStudentBase.h"

class CNoteTrackerPanel : public CNoteStudentBase {
    Q_OBJECT
public:
    explicit CNoteTrackerPanel(QWidget* parent = nullptr);
    ~CNoteTrackerPanel() override;

    bool TrackRubberBand(QWidget* wnd, int x, int y, bool allowInvert);
    CNoteRectTracker& Tracker() { return m_tracker; }
    // Puts the tracker's size cursor for the point; false when nothing is hit.
    bool OnSetCursor(QPoint point);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    CNoteRectTracker m_tracker;
};
