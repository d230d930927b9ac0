#pragma once
// The board's in-place text box: white text over the board, growing with
// its lines until it nears the board's bottom. Its mouse moves with the left
// button, releases and presses at negative coordinates go on to the board
// (in board coordinates), so dragging over the box keeps resizing it. The
// board commits its text when it closes it.
#include <QPlainTextEdit>

class CNoteDrawObject;

class CGraphicsEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    // `board` is the parent and gets the mouse messages.
    explicit CGraphicsEdit(QWidget* board);

    // The box's whole text to `textTool` at its board rectangle (nothing
    // when empty).
    void Commit(CNoteDrawObject* textTool);

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void OnTextChanged();
    void PassToBoard(unsigned message, unsigned keys, QPoint local);
};
