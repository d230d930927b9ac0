#pragma once
// A picked-up board text: a small framed panel showing the text in white
// over the part of the page under it. The teacher drags it within the board
// or deletes the text with its close button; the board turns it back into
// the text item when editing ends.
#include <QImage>
#include <QPoint>
#include <QWidget>

#include "KRWindow.h"

class CNoteStaticButton;
class CNoteTextItem;

class CNoteDialogMove : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    static constexpr int kCloseCommand = 2096;

    // `background` is what the panel shows under the text until it moves.
    CNoteDialogMove(const QImage& background, QWidget* board);
    ~CNoteDialogMove() override;

    // Attaches the item and hides it on the board.
    void SetTextItem(CNoteTextItem* item);
    CNoteTextItem* GetTextItem() const { return m_pItem; }
    int IsShown() const { return m_bShown; }
    const QImage& Background() const { return m_background; }
    CNoteStaticButton* CloseButton() const { return m_pClose; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void OnClose();
    void RefreshBackground();

    QImage m_background;
    CNoteTextItem* m_pItem = nullptr;
    int m_bDragging = 0;
    QPoint m_ptLast;
    int m_bShown = 1;
    CNoteStaticButton* m_pClose;
};
