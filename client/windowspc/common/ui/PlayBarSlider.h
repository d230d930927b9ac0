#pragma once
// The position slider of the recorded-lesson playback bar: a horizontal
// slider that paints its channel and round thumb itself in dark colours,
// jumps to the clicked point, shows the position under the mouse as a percent
// tooltip, keeps cut marks (pairs of positions) and paints them on the
// channel, and sends the position to the main window on every release.

#include <QColor>
#include <QRect>
#include <QSlider>
#include <optional>
#include <vector>

#include "KRColorRef.h"

class CPlayBarSlider : public QSlider {
    Q_OBJECT
public:
    explicit CPlayBarSlider(QWidget* parent = nullptr);
    ~CPlayBarSlider() override;

    // 0 keeps the system colour. Also turns on the percent tooltip.
    void SetThumbColors(COLORREF normal, COLORREF pressed);

    // add: appends the current position as a mark and returns 1, unless marks
    // exist and the last mark is not before it (0, nothing added). Otherwise
    // removes all marks and returns 0.
    int AddCutMark(bool add);
    // With an odd number of marks closes the last range at the current
    // position, or drops its start when that fails. 1 when no mark is left.
    int CloseCutMarks();
    // Takes the first range off: 1 with both ends; 0 with no mark, or with a
    // lone start (which is consumed).
    int PopCutRange(int* start, int* end);
    const std::vector<int>& CutMarks() const { return m_marks; }
    // Repaints; with `repaint` also disables and re-enables the slider.
    void ReleaseBackground(bool repaint);

    // A left button press on the slider is held (the thumb is being dragged).
    bool IsButtonDown() const { return m_bButtonDown; }

    // The thin channel the thumb runs on, and the round thumb.
    QRect ChannelRect() const;
    QRect ThumbRect() const;

    // The position under `pt`: none outside the channel or for a range too
    // large; the slider clamps what it gets.
    static std::optional<int> PositionAt(const QRect& channel, int minimum, int maximum, QPoint pt);

    // The last mark position of all sliders of the process (0 when cleared).
    static int LastCutMark();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    int ThumbSize() const;
    int MarkX(int mark) const;
    void ShowTip(const QPoint& global, int position);

    QColor m_thumb;
    QColor m_thumbPressed;
    std::vector<int> m_marks;
    bool m_bTip = false;
    bool m_bButtonDown = false;
};
