#pragma once
// The teacher's view of a presentation: one slide at a time, fitted and
// centred on black, turned with a sliding animation of ten steps (timer
// 272) and a pop-up menu; otherwise the document view it derives from
// (chalk, eraser, tools, point stream, page strip, room messages), with
// pointer positions relative to the slide's rectangle.

#include <QImage>
#include <QRect>
#include <cstdint>

#include "NoteOfficeViewStatic.h"

class QMenu;
class QPainter;

class CNotePPTViewStatic : public CNoteOfficeViewStatic {
public:
    static constexpr unsigned kTurnTimer = 272;
    static constexpr int kTurnSteps = 10;
    static constexpr int kNextMs = 20, kPreviousMs = 50, kDestinationMs = 70;
    // Menu commands.
    enum Command { kCmdPrevious = 256, kCmdNext = 257, kCmdJump = 258, kCmdFirst = 259, kCmdFullScreen = 260 };

    // `skinFolder`: the folder of the menu pictures (the program's
    // skin/default when empty).
    explicit CNotePPTViewStatic(QWidget* parent = nullptr, const std::string& skinFolder = std::string());
    ~CNotePPTViewStatic() override;

    void SetFullScreenState(int state);
    QMenu* Menu() const { return m_menu; }
    QRect DisplayRect() const { return m_rcDisplay; }
    bool Turning() const { return m_nTurnTimer != 0; }
    int TurnStep() const { return m_nTurnStep; }
    // The picture shown during a turn.
    const QImage& TurnPicture() const { return m_turn; }

    // Turns (ignored while one runs); false when nothing starts.
    bool PageToNext();
    bool PageToFront();
    bool PageToDestination(int64_t seek);
    // One step of the running turn (timer 272).
    void OnTurnStep();
    // A menu command; returns 1.
    int OnCommand(int id);

    void OnLButtonDown(QPoint point) override;
    void OnMouseMove(unsigned keyFlags, QPoint point) override;
    void OnMouseWheel(int delta) override;
    void OnLButtonDblClk(QPoint point) override;
    void OnSize(int width, int height) override;
    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The painted picture at the client's size.
    QImage PaintedPicture();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void Paint(QPainter& p);
    bool StartTurn(int direction, int64_t destination, int ms);
    void FinishTurn();
    void SetMenuStates();

    QRect m_rcDisplay;
    QMenu* m_menu = nullptr;  // child
    int m_nDirection = 1;
    int64_t m_nDestination = -1;
    unsigned m_nTurnTimer = 0;
    int m_nTurnStep = 0;
    QImage m_from, m_to, m_turn;
    QImage m_menuButton, m_menuButtonHover;
};
