/*
 * Paints a panel with a tracker frame round it: each paint first refits the tracker to the client
 * area, and later mouse moves are hit-tested against that rectangle.
 */
#include "NoteTrackerPanel.h"

#include <QMouseEvent>
#include <QPainter>

#include "NoteRect.h"

CNoteTrackerPanel::CNoteTrackerPanel(QWidget* parent) : CNoteStudentBase(parent) {
    m_tracker.m_nStyle = CRectTracker::dottedLine | CRectTracker::resizeInside;
    // Without tracking Qt reports moves only while a button is held, so the size cursor would not
    // appear on hover.
    setMouseTracking(true);
}

CNoteTrackerPanel::~CNoteTrackerPanel() = default;

bool CNoteTrackerPanel::TrackRubberBand(QWidget* wnd, int x, int y, bool allowInvert) {
    return m_tracker.TrackRubberBand(wnd, QPoint(x, y), allowInvert);
}

bool CNoteTrackerPanel::OnSetCursor(QPoint point) {
    if (m_tracker.SetCursor(this, point)) return true;
    unsetCursor();
    return false;
}

void CNoteTrackerPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    OnPaint(p);
    const RECT client = ToRECT(rect());
    m_tracker.SetTrackerRect(&client);
    m_tracker.Draw(&p);
}

void CNoteTrackerPanel::mouseMoveEvent(QMouseEvent* e) {
    OnSetCursor(e->position().toPoint());
}
