#pragma once
// The display area of the student board. CNoteBoardDisplay is a picture
// panel with the page label "第%d/%d张" in its top-right corner while a
// saved board picture is shown; CNoteRemoteContorlDisplay adds the floating
// toggle button and, while remote input is on, turns the local mouse and the
// keys typed on it into REMOTE_MESSAGE records for the controlled user.

#include <QImage>
#include <QRect>
#include <functional>

#include "NoteStudentBase.h"

class CNoteToggleButton;

// The Windows virtual-key code of a Qt key as the controlled side reads it
// (the key's place on a US keyboard: Shift+1 is the "1" key); 0 for a key
// the records do not carry.
uint32_t NoteVirtualKeyOfQtKey(int qtKey);

class CNoteBoardDisplay : public CNoteStudentBase {
    Q_OBJECT
public:
    static constexpr int kBoardDisplayId = 8198;

    explicit CNoteBoardDisplay(QWidget* parent = nullptr, int ctrlId = 0);
    ~CNoteBoardDisplay() override;

    // Stores the label's state (no repaint): live 1 hides the label.
    void SetPageLabel(int live, int index, int count);
    int LabelLive() const { return m_nLive; }
    QString LabelText() const;
    // Where the label goes on a client rectangle of that size.
    static QRect LabelRect(int width);
    int CtrlId() const { return m_nCtrlId; }

    // While live, this draws the picture over the client area instead of the
    // background (the board's display image); returns false to leave the
    // background.
    void SetLivePainter(std::function<bool(QPainter&, const QRect&)> painter) { m_livePainter = std::move(painter); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

    int m_nCtrlId;
    int m_nLive = 1;
    int m_nIndex = 0;
    int m_nCount = 0;
    std::function<bool(QPainter&, const QRect&)> m_livePainter;
};

class CNoteRemoteContorlDisplay : public CNoteBoardDisplay {
    Q_OBJECT
public:
    static constexpr unsigned kMoveTimer = 1;
    static constexpr int kMoveMs = 300;
    static constexpr int kToggleId = 8197;

    explicit CNoteRemoteContorlDisplay(QWidget* parent = nullptr, int ctrlId = kBoardDisplayId);
    ~CNoteRemoteContorlDisplay() override;

    void StartRemoteInput(uint32_t userId);
    void StopRemoteInput();
    uint32_t RemoteUser() const { return m_unRemoteUser; }
    CNoteToggleButton* ToggleButton() const { return m_pToggle; }
    QPoint CurrentPoint() const { return m_current; }
    QPoint LastSentPoint() const { return m_lastSent; }

    // The move timer's step (timer 1).
    void OnMoveTick();

    // The key builders, fed by the area's key events while forwarding (a
    // held key repeats its key-down, as the system does; the repeats' key-ups
    // are not sent).
    int OnKeyDown(uint32_t virtualKey);
    int OnKeyUp(uint32_t virtualKey);

    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    // While forwarding, Tab and the program's shortcuts go to the student.
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* e) override;

private:
    void SendMouse(uint32_t message, uint32_t flags, QPoint at);
    void CutToggleBackground();

    QPoint m_current{0, 0};
    QPoint m_lastSent{0, 0};
    uint32_t m_unRemoteUser = 0;
    bool m_bTimer = false;
    QRect m_rcReference;
    CNoteToggleButton* m_pToggle = nullptr;
};
