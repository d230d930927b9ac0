#pragma once
// A painter for one paint that draws into an offscreen ARGB image of the
// target's clip box and puts it onto the target in one copy when it goes, so
// that a window drawn in many steps shows no half-drawn state. Its origin is
// moved by the clip box's top-left: the caller keeps window coordinates.
// A printing target (a paged device such as QPrinter or QPdfWriter) is drawn
// on directly, without a buffer.
//
//   void paintEvent(QPaintEvent*) override {
//       QPainter target(this);
//       CBufferedDC dc(&target);
//       dc->fillRect(rect(), Qt::white);
//   }

#include <QImage>
#include <QPainter>
#include <QRect>

class CBufferedDC {
public:
    // `target` is active; it must outlive this object and is not used for
    // drawing while this object lives.
    explicit CBufferedDC(QPainter* target);
    ~CBufferedDC();
    CBufferedDC(const CBufferedDC&) = delete;
    CBufferedDC& operator=(const CBufferedDC&) = delete;

    // The painter to draw with: the buffer's, or the target itself.
    QPainter* operator->() { return m_draw; }
    QPainter& operator*() { return *m_draw; }
    QPainter* Painter() { return m_draw; }

    // False for a printing target.
    bool IsBuffered() const { return m_buffered; }
    // The target's clip box at construction, in the target's coordinates.
    QRect ClipBox() const { return m_clipBox; }

private:
    QPainter* m_target;
    QPainter* m_draw;
    QImage m_buffer;
    QPainter m_bufferPainter;
    QRect m_clipBox;
    bool m_buffered;
};
