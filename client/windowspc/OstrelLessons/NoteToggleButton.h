#pragma once
// The 32 x 32 button that floats over a content view, can be dragged
// anywhere inside its parent (10 pixels from every edge) and, clicked
// without moving, switches its pictures and tells the main window to switch
// the teaching area between its normal and full layout.

#include "NoteStaticButton.h"

class CNoteToggleButton : public CNoteStaticButton {
    Q_OBJECT
public:
    static constexpr int kSize = 32;
    static constexpr int kMargin = 10;
    // Pictures cut from the skin bitmap: state 1 normal and hover, other
    // states normal and hover.
    static constexpr int kCutY = 53;
    static constexpr int kCutX[4] = {340, 373, 406, 439};

    CNoteToggleButton();
    ~CNoteToggleButton() override;

    // 1: the full-layout pair; any other value: the normal pair.
    void SetToggleState(int state);
    int GetToggle() const { return m_nToggle; }
    // The owner's new client size: the first call puts the button 42 pixels
    // from the right and 10 from the top; later calls move it in proportion.
    void OnParentResize(unsigned cx, unsigned cy);

    void OnMouseMove(unsigned keyFlags, QPoint point) override;
    void OnLButtonDown(unsigned keyFlags, QPoint point) override;
    void OnLButtonUp(unsigned keyFlags, QPoint point) override;
    void OnMouseLeave() override;
    // The window moved to (x, y): kept 10 pixels inside the parent.
    void OnMove(int x, int y);

    // Where a drag centred on (x, y) of the parent puts the button's top-left.
    static QPoint DragPlacement(int x, int y, int width, int height, int parentWidth, int parentHeight);

protected:
    void moveEvent(QMoveEvent* e) override;

private:
    void CentreOn(QPoint parentPoint);

    int m_nToggle = 0;
    RECT m_rcPress{0, 0, 0, 0};
    int m_bPressed = 0;
    QImage* m_pCuts[4] = {};
    unsigned m_nParentCx = 0, m_nParentCy = 0;
    int m_nPosX = 0, m_nPosY = 0;
    bool m_bInMove = false;
};
