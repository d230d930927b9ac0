#pragma once
// A panel that slides out from a hidden to a shown rectangle while the mouse
// is over it and slides back when the mouse leaves, with a tab picture and a
// collapsed or expanded picture.

#include <QImage>

#include "NoteStudentBase.h"

// One coordinate's step of a slide from origin `o` towards target `t`, from
// the current value `c`: a quarter of the whole distance, landing on the
// target when the step would pass it or when `c` is outside the way.
int NoteSlideStep(int c, int t, int o);
// The same for each edge of a rectangle.
RECT NoteSlideRect(const RECT& current, const RECT& target, const RECT& origin);

// The slide states and which of the two timers runs, fed with what happens.
class CNoteSlideMachine {
public:
    enum State { kHidden = 0, kShowing = 1, kShown = 2, kHiding = 3 };
    static constexpr unsigned kHideTimer = 2048;
    static constexpr unsigned kShowTimer = 2049;
    static constexpr int kTimerMs = 25;

    // What the panel does after an event.
    struct Actions {
        bool startShow = false, killShow = false, startHide = false, killHide = false;
        bool step = false;     // move one step towards the target
        bool arrived = false;  // the target is reached
    };

    Actions MouseMove();
    // `cursorInside`: the cursor is still inside the panel's window rectangle.
    Actions MouseLeave(bool cursorInside);
    // A timer tick; `atTarget`: the window already stands at the target.
    Actions ShowTick(bool atTarget);
    Actions HideTick(bool atTarget);

    int State() const { return m_nSlideState; }
    unsigned ShowTimer() const { return m_nShowTimer; }
    unsigned HideTimer() const { return m_nHideTimer; }

private:
    int m_nSlideState = kHidden;
    unsigned m_nShowTimer = 0;
    unsigned m_nHideTimer = 0;
};

class CNoteSlidePanel : public CNoteStudentBase {
    Q_OBJECT
public:
    explicit CNoteSlidePanel(QWidget* parent = nullptr);
    ~CNoteSlidePanel() override;

    // Rectangles in the parent's client coordinates (the tab's in the
    // panel's); the window starts at `rcHidden`.
    virtual bool Create(const QString& text, unsigned style, const RECT& rcHidden, const RECT& rcShown,
                        const RECT& rcTab, QWidget* parent, int id);
    // The collapsed picture also becomes the background. Returns 0.
    int SetImages(const QImage* tab, const QImage* collapsed, const QImage* expanded);

    void OnMouseMove();
    // `cursorInside` as the leave handler finds it with the cursor position.
    void OnMouseLeave(bool cursorInside);
    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int GetSlideState() const { return m_machine.State(); }
    const CNoteSlideMachine& Machine() const { return m_machine; }
    const RECT& HiddenRect() const { return m_rcHidden; }
    const RECT& ShownRect() const { return m_rcShown; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void Apply(const CNoteSlideMachine::Actions& a);
    RECT WindowRect() const;
    void MoveTo(const RECT& r);

    RECT m_rcHidden{0, 0, 0, 0};
    RECT m_rcShown{0, 0, 0, 0};
    RECT m_rcTab{0, 0, 0, 0};
    CNoteSlideMachine m_machine;
    QImage* m_pTabImage = nullptr;
    QImage* m_pCollapsedImage = nullptr;
    QImage* m_pExpandedImage = nullptr;
};
