#pragma once
// The small bar that stands in for the stage while the teacher shares the
// desktop: the chat button (with the count of unread chat lines), the
// screen-draw button and the button that ends the share. Every button only
// posts a message to the stage; the stage does the work. A frameless tool
// window without parent, on top, shown without taking the focus; the
// keyboard and the window manager cannot close it.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QWidget>

#include "KRWindow.h"

class CSkinButton;

class CDialogFloatTools : public krgui::KRWnd<QWidget> {
public:
    enum : unsigned { kTimerRaise = 1025 };
    enum : int { kIdChat = 1176, kIdDraw = 1177, kIdExit = 1183, kIdPreview = 1184 };
    static constexpr int kButtonWidth = 76, kButtonHeight = 20;

    CDialogFloatTools();
    ~CDialogFloatTools() override;

    // count += n; the caption follows (see FloatUnreadCaption). A checked
    // chat button is unchecked first.
    void AddUnreadCount(int n);
    int UnreadCount() const { return m_nUnread; }
    QString UnreadCaption() const;
    // 5 (shown) checks the chat button, anything else unchecks it.
    void SetChatShown(int showCommand);
    // Full: three buttons and the raise timer; else the chat button only.
    // Keeps its place; 0 hides, anything else shows.
    void ShowBar(int showCommand, bool full);
    // Non-zero: the drawing button shows its off picture.
    void SetScreenDrawPicture(int off);
    bool IsScreenDrawOff() const { return m_bDrawOff; }
    CSkinButton* Button(int id) const;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    bool OnDragEvent(QEvent* e);
    void OnChat();

    QImage m_picture;
    QRect m_rcChat{0, 0, kButtonWidth, kButtonHeight};
    QRect m_rcDrawOff{0, 40, kButtonWidth, kButtonHeight};
    QRect m_rcDrawOn{0, 60, kButtonWidth, kButtonHeight};
    QRect m_rcExit{0, 80, kButtonWidth, kButtonHeight};
    QRect m_rcPreview{0, 120, kButtonWidth, kButtonHeight};
    QRectF m_rcText{0, 0, 24, 20};
    CSkinButton* m_pChat = nullptr;
    CSkinButton* m_pDraw = nullptr;
    CSkinButton* m_pExit = nullptr;
    CSkinButton* m_pPreview = nullptr;
    int m_nUnread = 0;
    bool m_bDrawOff = true;
    bool m_bPressed = false;
    bool m_bDragging = false;
    QPoint m_ptPress, m_ptLast;
};
