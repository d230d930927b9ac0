#pragma once
// The screen-shot dialog: the screen frozen and dimmed; the user drags a
// rubber band, clicks a window to take it, or adjusts the selection with its
// handles, and accepts with the accept bar, a double click or the menu. In
// region mode only the rectangle counts (the share of a desktop region).

#include <QImage>
#include <QString>
#include <QWidget>
#include <memory>

#include "KRWindow.h"
#include "NoteRectTracker.h"

class CNoteStaticButton;
class QEventLoop;
class QMenu;

// Where the accept bar (`bar` in size) goes for a selection on a screen of
// `screen` size: right-aligned under the selection, or inside it when that
// would leave the screen.
QPoint ScreenShotBarPlace(const QRect& selection, QSize bar, QSize screen);

// The bar under the selection: its background and the "接受" (command 256)
// and "重绘" (257) buttons; they tell the notice window WM_NOTE_SHOT_DONE
// 1 or 0.
class CNoteShotAcceptBar : public krgui::KRWnd<QWidget> {
public:
    explicit CNoteShotAcceptBar(QWidget* parent);
    ~CNoteShotAcceptBar() override;
    void SetNoticeWnd(HWND wnd) { m_hNotice = wnd; }
    CNoteStaticButton* AcceptButton() const { return m_pAccept; }
    CNoteStaticButton* RedrawButton() const { return m_pRedraw; }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    HWND m_hNotice = 0;
    std::unique_ptr<QImage> m_back;
    std::unique_ptr<QImage> m_pics[4];
    CNoteStaticButton* m_pAccept = nullptr;
    CNoteStaticButton* m_pRedraw = nullptr;
};

class CNoteScreenShot : public krgui::KRWnd<QWidget> {
public:
    static constexpr int kShotMode = 1;
    static constexpr int kRegionMode = 2;

    explicit CNoteScreenShot(QWidget* parent = nullptr);
    ~CNoteScreenShot() override;

    // The notice window (the lesson window); with `preselect` its rectangle
    // is preselected: leaving it hides that window and grabs the screen again.
    void SetNoticeWndHandle(QWidget* wnd, int preselect);
    void SetShotMode(int mode);
    int GetShotMode() const { return m_nMode; }

    // Freezes the screen and runs until the user leaves; true when a result
    // was accepted. Ends at once, without result, where the screen cannot
    // be seen (not X11).
    bool DoModal();
    // From the start of DoModal until the user leaves.
    bool IsRunning() const { return m_bRunning; }
    // Ends a running dialog without result (the caller gives up).
    void Cancel() { Leave(); }

    // The normalised selection after an accepted shot or region, else empty.
    RECT GetSelectRect() const;
    // A new copy of the result (the caller owns it), or null; a region
    // choice keeps no picture.
    QImage* GetResultImage() const;
    // The result as a PNG file: 1 on success, 0 without result or on failure.
    int SaveImageToFile(const QString& path) const;

    // For the tests: what the dialog shows now.
    QRect Selection() const;
    QRect HoverRect() const { return m_rcHover; }
    const QImage& FrozenScreen() const { return m_frozen; }
    CNoteShotAcceptBar* AcceptBar() const { return m_pBar; }
    QMenu* Menu() const { return m_pMenu.get(); }
    QString HintText() const;
    QRect PreselectedRect() const { return m_rcPreselect; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    bool GrabScreen();
    bool ForwardToBar(QMouseEvent* e);
    void FindHover(QPoint screenPt);
    void GiveUpSelection();
    void PlaceBar();
    void Leave();
    void Accept();
    void OnMenu(int command);
    void BuildMenu();
    void Regrab();

    CNoteRectTracker m_tracker;
    std::unique_ptr<QImage> m_result;
    bool m_bAccepted = false;
    RECT m_rcResult{0, 0, 0, 0};
    QRect m_rcPreselect;
    QImage m_frozen;
    QRect m_rcHover;
    QRect m_rcNoticeSaved;
    bool m_bNoticeHidden = false;
    QWidget* m_pNotice = nullptr;
    CNoteShotAcceptBar* m_pBar = nullptr;
    std::unique_ptr<QMenu> m_pMenu;
    int m_nMode = kShotMode;
    QRect m_screen;  // the primary screen, logical pixels
    QPoint m_rootOrigin;  // its place in the root window
    QEventLoop* m_pLoop = nullptr;
    bool m_bRunning = false;
    QPoint m_cursor;
};
