/*
 * Slides a child window between a hidden and a shown rectangle in timed steps. Mouse events and
 * timer ticks go to CNoteSlideMachine, which moves no window and starts no timer itself: it
 * changes its state and returns Actions. Apply turns these into real timer calls, and OnTimer
 * moves the window by NoteSlideRect. The machine's timer fields mirror the real timers, so the
 * Actions it returns have to reach Apply.
 */
#include "NoteSlidePanel.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "KRDlgItem.h"
#include "KRWndMessages.h"
#include "NoteRect.h"

// From 0 to 100 the step is 25: 25, 50, 75, 100. From 0 to 11 it is 2, and after 10 the next value
// 12 would pass the target, so 11 is returned.
int NoteSlideStep(int c, int t, int o) {
    // Signed throughout: a hidden rectangle left of or above the parent has
    // negative edges.
    const int lo = std::min(t, o), hi = std::max(t, o);
    // Can happen when the rectangles were replaced while the window stood at the old ones; the
    // edge then jumps to the target.
    if (c < lo || c > hi) return t;
    // At least one pixel a step: a way shorter than four would never end.
    const int step = std::max((t > o ? t - o : o - t) / 4, t == o ? 0 : 1);
    const int next = t > o ? c + step : c - step;
    if (next < lo || next > hi) return t;
    return next;
}

// Every edge has its own step, so edges with different ways may land on different ticks.
RECT NoteSlideRect(const RECT& c, const RECT& t, const RECT& o) {
    return RECT{NoteSlideStep(c.left, t.left, o.left), NoteSlideStep(c.top, t.top, o.top),
                NoteSlideStep(c.right, t.right, o.right), NoteSlideStep(c.bottom, t.bottom, o.bottom)};
}

CNoteSlideMachine::Actions CNoteSlideMachine::MouseMove() {
    Actions a;
    // Further moves while showing or shown do not start the timer again. From kHiding the slide
    // turns round where the window stands, since the step works from the current edges.
    if (m_nSlideState != kShowing && m_nSlideState != kShown) {
        m_nSlideState = kShowing;
        m_nShowTimer = kShowTimer;
        a.startShow = true;
    }
    if (m_nHideTimer) {
        m_nHideTimer = 0;
        a.killHide = true;
    }
    return a;
}

CNoteSlideMachine::Actions CNoteSlideMachine::MouseLeave(bool cursorInside) {
    Actions a;
    if (cursorInside) return a;
    if (m_nSlideState != kHidden && m_nSlideState != kHiding) {
        m_nSlideState = kHiding;
        m_nHideTimer = kHideTimer;
        a.startHide = true;
    }
    // After a leave from kShown the show timer has already ended, so there is nothing to kill.
    if (m_nHideTimer && m_nShowTimer) {
        m_nShowTimer = 0;
        a.killShow = true;
    }
    return a;
}

// Arrival is found by the tick after the last step: that tick moves nothing, kills the timer and
// settles the state.
CNoteSlideMachine::Actions CNoteSlideMachine::ShowTick(bool atTarget) {
    Actions a;
    m_nSlideState = kShowing;
    if (atTarget) {
        m_nShowTimer = 0;
        m_nSlideState = kShown;
        a.killShow = true;
        a.arrived = true;
    } else {
        a.step = true;
    }
    return a;
}

CNoteSlideMachine::Actions CNoteSlideMachine::HideTick(bool atTarget) {
    Actions a;
    m_nSlideState = kHiding;
    if (atTarget) {
        m_nHideTimer = 0;
        m_nSlideState = kHidden;
        a.killHide = true;
        a.arrived = true;
    } else {
        a.step = true;
    }
    return a;
}

CNoteSlidePanel::CNoteSlidePanel(QWidget* parent) : CNoteStudentBase(parent) {}

CNoteSlidePanel::~CNoteSlidePanel() {
    delete m_pTabImage;
    delete m_pCollapsedImage;
    delete m_pExpandedImage;
}

bool CNoteSlidePanel::Create(const QString& text, unsigned, const RECT& rcHidden, const RECT& rcShown,
                             const RECT& rcTab, QWidget* parent, int id) {
    m_rcHidden = rcHidden;
    m_rcShown = rcShown;
    m_rcTab = rcTab;
    setParent(parent);
    setWindowTitle(text);
    // Without tracking, Qt reports moves only while a button is held, and hovering would not open
    // the panel.
    setMouseTracking(true);
    krgui::SetDlgCtrlID(this, id);
    setGeometry(ToQRect(rcHidden));
    // setParent hides a widget, so it has to be shown again; the geometry is set first, so it
    // appears at the hidden place.
    show();
    return true;
}

int CNoteSlidePanel::SetImages(const QImage* tab, const QImage* collapsed, const QImage* expanded) {
    SetBackImage(collapsed);
    // A null picture keeps the earlier one. Others are deep copies owned by the panel, so the
    // caller keeps its own.
    auto copy = [](QImage*& slot, const QImage* img) {
        if (!img) return;
        delete slot;
        slot = new QImage(img->copy().convertToFormat(QImage::Format_ARGB32));
    };
    copy(m_pTabImage, tab);
    copy(m_pCollapsedImage, collapsed);
    copy(m_pExpandedImage, expanded);
    update();
    return 0;
}

// geometry() is in the parent's coordinates, like the stored rectangles, so OnTimer can compare
// them directly.
RECT CNoteSlidePanel::WindowRect() const {
    return ToRECT(geometry());
}

void CNoteSlidePanel::MoveTo(const RECT& r) {
    setGeometry(ToQRect(r));
    if (parentWidget()) parentWidget()->update(ToQRect(r));
}

void CNoteSlidePanel::Apply(const CNoteSlideMachine::Actions& a) {
    if (a.killShow) KillTimer(CNoteSlideMachine::kShowTimer);
    if (a.killHide) KillTimer(CNoteSlideMachine::kHideTimer);
    if (a.startShow) SetTimer(CNoteSlideMachine::kShowTimer, CNoteSlideMachine::kTimerMs);
    if (a.startHide) SetTimer(CNoteSlideMachine::kHideTimer, CNoteSlideMachine::kTimerMs);
}

void CNoteSlidePanel::OnMouseMove() {
    Apply(m_machine.MouseMove());
}

void CNoteSlidePanel::OnMouseLeave(bool cursorInside) {
    Apply(m_machine.MouseLeave(cursorInside));
}

void CNoteSlidePanel::OnTimer(unsigned id) {
    if (id == CNoteSlideMachine::kShowTimer) {
        const auto a = m_machine.ShowTick(WindowRect() == m_rcShown);
        Apply(a);
        if (a.arrived) {
            if (parentWidget()) parentWidget()->update(ToQRect(m_rcShown));
        } else {
            MoveTo(NoteSlideRect(WindowRect(), m_rcShown, m_rcHidden));
        }
    } else if (id == CNoteSlideMachine::kHideTimer) {
        const auto a = m_machine.HideTick(WindowRect() == m_rcHidden);
        Apply(a);
        if (a.arrived) {
            // The slide back is over only here; until then paintEvent still draws the expanded
            // picture.
            if (m_pCollapsedImage) SetBackImage(m_pCollapsedImage);
            update();
            if (parentWidget()) parentWidget()->update(ToQRect(m_rcHidden));
        } else {
            MoveTo(NoteSlideRect(WindowRect(), m_rcHidden, m_rcShown));
        }
    }
}

LRESULT CNoteSlidePanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Either pointer may be 0 to keep that rectangle. The values are copied and the window is not
    // moved here; a later tick uses them.
    if (message == WM_NOTE_SLIDE_RECTS) {
        if (wParam) m_rcHidden = *reinterpret_cast<const RECT*>(wParam);
        if (lParam) m_rcShown = *reinterpret_cast<const RECT*>(lParam);
        return 1;
    }
    return CNoteStudentBase::WindowProc(message, wParam, lParam);
}

void CNoteSlidePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    OnPaint(p);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRect tab = ToQRect(m_rcTab);
    if (m_pTabImage) p.drawImage(tab, *m_pTabImage);
    const QImage* body = m_machine.State() != CNoteSlideMachine::kHidden ? m_pExpandedImage : m_pCollapsedImage;
    // QRect::right() is the last column inside: a tab at 0, 30 wide, has right() 29, so the body
    // starts at 30.
    if (body) p.drawImage(QRect(tab.right() + 1, tab.top(), width() - tab.width(), height()), *body);
}

void CNoteSlidePanel::mouseMoveEvent(QMouseEvent*) {
    OnMouseMove();
}

void CNoteSlidePanel::leaveEvent(QEvent*) {
    // A leave into a child of the panel is no leave.
    const QRect window(mapToGlobal(QPoint(0, 0)), size());
    // QCursor::pos() is in screen coordinates, hence the mapped rectangle.
    OnMouseLeave(window.contains(QCursor::pos()));
}
