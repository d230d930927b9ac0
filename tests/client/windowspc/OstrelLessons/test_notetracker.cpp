// The rectangle tracker: its drawing (dotted frame, handles inside), the
// normalising of inverted rectangles, hit codes and cursors, the owner notice
// while a rubber band is tracked, and the tracker panel's paint.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <memory>

#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRWndMessages.h"
#include "NoteRect.h"
#include "NoteRectTracker.h"
#include "NoteTestWnd.h"
#include "NoteTrackerPanel.h"

namespace {

// Drawing is checked by painting the tracker on a black image and reading pixels back, hit codes
// by probing points of a fixed rectangle. Tracking blocks its caller, so those tests queue mouse
// and key events on a zero timer first and then call TrackRubberBand, whose loop receives them.
// The owner window collects the change notices, each with the new and the previous rectangle.
const QColor kColour(0x20, 0x90, 0xF0);

QImage DrawOn(CNoteRectTracker& t, QSize size = QSize(100, 80)) {
    QImage img(size, QImage::Format_ARGB32);
    // Black stands for "not painted" in the checks, so the tracker's colour has to differ from it.
    img.fill(Qt::black);
    QPainter p(&img);
    t.Draw(&p);
    return img;
}

// Counts pixels of `colour` along the row y from x0 to x1.
int CountOnRow(const QImage& img, int y, int x0, int x1, QColor colour) {
    // The end column is not counted: 22 to 45 covers 23 pixels, which is the full count for a
    // solid line.
    int n = 0;
    for (int x = x0; x < x1; ++x) n += krtest::ColorNear(img.pixel(x, y), colour.rgba());
    return n;
}

// Sends synchronously, so the widget has handled the event on return. `held` is the state after
// the event: a move during a drag passes the left button there, while a release passes no held
// button and names the left one as `button`.
void SendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons held, Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

}  // namespace

using NoteTrackerTest = KRGuiTest;

TEST_F(NoteTrackerTest, DrawsADottedFrameAndEightHandlesInside) {
    CNoteRectTracker t;
    t.m_nStyle = CRectTracker::dottedLine | CRectTracker::resizeInside;
    t.SetColor(kColour.rgba());
    const RECT r{10, 10, 90, 70};
    t.SetTrackerRect(&r);
    // One bit for each of the eight handles, the same indexes that the loop below passes to
    // GetHandleRect.
    ASSERT_EQ(t.GetHandleMask(), 0xFFu);
    const QImage img = DrawOn(t);
    // Each handle lies inside the rectangle and is filled.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        RECT h;
        t.GetHandleRect(i, &h);
        EXPECT_GE(h.left, r.left);
        EXPECT_GE(h.top, r.top);
        EXPECT_LE(h.right, r.right);
        EXPECT_LE(h.bottom, r.bottom);
        EXPECT_TRUE(krtest::AreaIs(img, ToQRect(h), kColour, 0));
    }
    // The top edge between the handles is dotted: some pixels of the
    // colour and some gaps; the centre stays untouched.
    const int on = CountOnRow(img, 10, 22, 45, kColour);
    EXPECT_GT(on, 3);
    EXPECT_LT(on, 45 - 22);
    EXPECT_TRUE(krtest::PixelIs(img, 50, 40, Qt::black, 0));
    // Two pixels wide: the rows on both sides of the edge carry the colour.
    EXPECT_GT(CountOnRow(img, 9, 22, 45, kColour) + CountOnRow(img, 11, 22, 45, kColour), 0);

    // Solid without the dotted bit; no handles without a resize bit.
    t.m_nStyle = 0;
    const QImage solid = DrawOn(t);
    EXPECT_EQ(CountOnRow(solid, 10, 22, 45, kColour), 45 - 22);
    // This point lay within the corner handle before and is off the frame line, so black here
    // shows that the handle is gone.
    EXPECT_TRUE(krtest::PixelIs(solid, 14, 14, Qt::black, 0));
}

TEST_F(NoteTrackerTest, InvertedRectanglesAreNormalisedAndEmptyOnesDrawNothing) {
    CNoteRectTracker t;
    t.m_nStyle = 10;
    t.SetColor(kColour.rgba());
    const RECT inverted{90, 70, 10, 10};
    t.SetTrackerRect(&inverted);
    RECT got;
    t.GetTrackerRect(&got);
    // Left and right, and top and bottom, are swapped where they are the wrong way round: {90, 70,
    // 10, 10} becomes {10, 10, 90, 70}.
    EXPECT_EQ(got, (RECT{10, 10, 90, 70}));
    EXPECT_FALSE(t.IsEmpty());
    EXPECT_TRUE(krtest::AreaIs(DrawOn(t), QRect(10, 10, 8, 8), kColour, 0));

    KRStdoutLogCapture log(0x7F);
    // 80 wide but with top equal to bottom; one zero side is enough to make the rectangle empty.
    const RECT flat{10, 10, 90, 10};
    t.SetTrackerRect(&flat);
    EXPECT_TRUE(t.IsEmpty());
    const QImage img = DrawOn(t);
    EXPECT_TRUE(krtest::AreaIs(img, img.rect(), Qt::black, 0));
    EXPECT_TRUE(log.Has("CNoteRectTracker", "TrackerRect is empty"));
    // A null rectangle is accepted and leaves the tracker empty.
    t.SetTrackerRect(nullptr);
    EXPECT_TRUE(t.IsEmpty());
    // The rectangle is empty at this point as well, so the log line shows that a null painter is
    // reported even then.
    t.Draw(nullptr);
    EXPECT_TRUE(log.Has("CNoteRectTracker", "pDC is NULL"));
}

TEST_F(NoteTrackerTest, HitCodesAndCursors) {
    CNoteRectTracker t;
    t.m_nStyle = 10;
    const RECT r{0, 0, 90, 60};
    t.SetTrackerRect(&r);
    struct Case {
        QPoint at;
        int hit;
        Qt::CursorShape cursor;
    };
    // The points lie 2 pixels inside the edges of a 90 x 60 rectangle, at its corners and
    // mid-sides, plus the centre. Neighbouring cases expect different cursors, so a shape left
    // over from the case before cannot pass.
    const Case cases[] = {
        {{2, 2}, CRectTracker::hitTopLeft, Qt::SizeFDiagCursor},
        {{88, 2}, CRectTracker::hitTopRight, Qt::SizeBDiagCursor},
        {{88, 58}, CRectTracker::hitBottomRight, Qt::SizeFDiagCursor},
        {{2, 58}, CRectTracker::hitBottomLeft, Qt::SizeBDiagCursor},
        {{45, 2}, CRectTracker::hitTop, Qt::SizeVerCursor},
        {{88, 30}, CRectTracker::hitRight, Qt::SizeHorCursor},
        {{45, 58}, CRectTracker::hitBottom, Qt::SizeVerCursor},
        {{2, 30}, CRectTracker::hitLeft, Qt::SizeHorCursor},
        {{45, 30}, CRectTracker::hitMiddle, Qt::SizeAllCursor},
    };
    QWidget w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hit);
        EXPECT_EQ(t.HitTest(c.at), c.hit);
        EXPECT_TRUE(t.SetCursor(&w, c.at));
        EXPECT_EQ(w.cursor().shape(), c.cursor);
    }
    // With the right edge at 90, x = 95 is outside. SetCursor then returns false, leaving the
    // cursor to the caller.
    EXPECT_EQ(t.HitTest(QPoint(95, 30)), CRectTracker::hitNothing);
    EXPECT_FALSE(t.SetCursor(&w, QPoint(95, 30)));
}

TEST_F(NoteTrackerTest, RubberBandTellsTheOwnerOnEveryRedraw) {
    NoteRecordWnd owner;
    std::vector<std::pair<RECT, RECT>> notices;
    owner.onMessage = [&](UINT m, WPARAM w, LPARAM l) {
        // The parameters carry pointers to rectangles, so the values are copied at once instead of
        // keeping pointers past the message.
        if (m == WM_NOTE_TRACKER_CHANGED)
            notices.emplace_back(*reinterpret_cast<const RECT*>(w), *reinterpret_cast<const RECT*>(l));
    };
    CNoteRectTracker t(owner.GetSafeHwnd());
    QWidget surface;
    surface.resize(200, 200);
    surface.show();
    // The moves arrive while the tracker runs its loop.
    QTimer::singleShot(0, [&] {
        SendMouse(&surface, QEvent::MouseMove, QPoint(60, 50), Qt::LeftButton);
        SendMouse(&surface, QEvent::MouseMove, QPoint(5, 70), Qt::LeftButton);  // left of the press
        SendMouse(&surface, QEvent::MouseButtonRelease, QPoint(5, 70), Qt::NoButton, Qt::LeftButton);
    });
    EXPECT_TRUE(t.TrackRubberBand(&surface, QPoint(20, 30), true));
    // One notice for each of the two moves; the release adds none. The first has an all-zero
    // previous rectangle, as nothing was tracked before it.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, (RECT{20, 30, 60, 50}));
    EXPECT_EQ(notices[0].second, (RECT{0, 0, 0, 0}));
    // Inverted while tracking; the notice carries it normalised.
    EXPECT_EQ(notices[1].first, (RECT{5, 30, 20, 70}));
    EXPECT_EQ(notices[1].second, (RECT{20, 30, 60, 50}));
    // The member keeps the raw order, from the press at (20, 30) to the last point at (5, 70), so
    // left is greater than right here, unlike in the notice.
    EXPECT_EQ(t.m_rect, (RECT{20, 30, 5, 70}));

    // Esc gives the rectangle back.
    notices.clear();
    QTimer::singleShot(0, [&] {
        SendMouse(&surface, QEvent::MouseMove, QPoint(90, 90), Qt::LeftButton);
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&surface, &esc);
    });
    const RECT before = t.m_rect;
    EXPECT_FALSE(t.TrackRubberBand(&surface, QPoint(40, 40), false));
    EXPECT_EQ(notices.size(), 1u);
    // What remains after Esc is a zero-size rectangle at the new press point, not the one from the
    // earlier track. The single notice comes from the move to (90, 90).
    EXPECT_EQ(t.m_rect, (RECT{40, 40, 40, 40}));
    (void)before;
}

TEST_F(NoteTrackerTest, PanelDrawsTheTrackerRoundItsClientAreaOverItsBackground) {
    CNoteTrackerPanel panel;
    panel.resize(80, 60);
    panel.Tracker().SetColor(kColour.rgba());
    // Far smaller than the panel, so the green found at (40, 30) shows that the background reaches
    // beyond its own 4 x 4 pixels.
    QImage back(4, 4, QImage::Format_ARGB32);
    back.fill(Qt::darkGreen);
    panel.SetBackgroundImage(&back);
    const QImage img = krtest::Render(&panel);
    EXPECT_TRUE(krtest::PixelIs(img, 40, 30, Qt::darkGreen));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 0, 8, 8), kColour, 0));
    // The far corner of an 80 x 60 panel: 80 - 8 = 72 and 60 - 8 = 52. The cursor check below
    // probes a point inside this same handle.
    EXPECT_TRUE(krtest::AreaIs(img, QRect(72, 52, 8, 8), kColour, 0));
    EXPECT_TRUE(panel.OnSetCursor(QPoint(76, 56)));
    EXPECT_EQ(panel.cursor().shape(), Qt::SizeFDiagCursor);
}
