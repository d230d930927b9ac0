#pragma once
// The thin bar under a recorded lesson while it plays: the position slider
// between the cut-mark button and the reset button. The stage makes it once
// as its child, moves its slider as the lesson plays and takes the marked
// ranges off it to cut the lesson file. As a child it is never closed by
// the window manager; Esc and Alt+F4 are swallowed all the same.

#include <QRect>
#include <QWidget>

class CPlayBarSlider;
class CSkinButton;

class CDialogPlayBar : public QWidget {
    Q_OBJECT
public:
    enum : int { kSlider = 1180, kCutMark = 1181, kReset = 1 };
    static constexpr int kButtonWidth = 65, kButtonHeight = 26;

    explicit CDialogPlayBar(QWidget* parent = nullptr);
    ~CDialogPlayBar() override;

    // State 0 and no marks; `keepPlace` repaints the thumb where it is
    // (one step back at the end), else it goes to 0.
    void Reset(bool keepPlace);
    // Ignored while the thumb is held.
    void SetPosition(int value);
    // Pairs an open start with the current position or drops it; 1 when no
    // mark is left.
    int CloseMarks();
    // The first marked range; 0 when there is none.
    int PopRange(int* start, int* end);
    // The cut-mark button: a mark at the current position when it lies
    // after the last one, and then the state toggles.
    void OnCutMark();
    // 0 no range open, 1 a start set and its end awaited.
    int State() const { return m_nState; }

    CPlayBarSlider* Slider() const { return m_slider; }
    CSkinButton* CutMarkButton() const { return m_cutMark; }
    CSkinButton* ResetButton() const { return m_reset; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool event(QEvent* e) override;

private:
    void Layout();
    void ShowState();

    CPlayBarSlider* m_slider;
    CSkinButton* m_cutMark;
    CSkinButton* m_reset;
    // Skin rectangles of the reset button and of the cut-mark button in
    // state 0 and 1 (borrowed by the buttons).
    QRect m_rcReset{6, 670, kButtonWidth, kButtonHeight};
    QRect m_rcMark0{6, 638, kButtonWidth, kButtonHeight};
    QRect m_rcMark1{6, 607, kButtonWidth, kButtonHeight};
    int m_nState = 0;
};
