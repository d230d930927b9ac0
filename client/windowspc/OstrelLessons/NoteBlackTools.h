#pragma once
// The strip along the bottom of the teaching area and of the student board:
// it collapses to a thin bar with a grip and asks its parent to expand it
// while the mouse rests on it. It holds the teacher's toolbar on the left
// and the history panel (four buttons that page through the stored board
// pictures) on the right, and forwards its notice window to both; it acts
// on the board only through their messages.

#include <QImage>
#include <functional>
#include <memory>

#include "NoteSlidePanel.h"
#include "NoteStudentBase.h"
#include "NoteToolsContorl.h"

class CNoteStaticButton;

// The history panel: "首页", "前一页", "后一页", "继续听课", sending
// WM_NOTE_HISTORY_PAGE 0 to 3 to the notice window.
class CNotePanelContorl : public CNoteSlidePanel {
    Q_OBJECT
public:
    static constexpr int kWidth = 202, kHeight = 62;
    static constexpr int kFirstId = 8193;

    explicit CNotePanelContorl(QWidget* parent = nullptr);
    ~CNotePanelContorl() override;

    bool Create(const QString& text, unsigned style, const RECT& rcHidden, const RECT& rcShown, const RECT& rcTab,
                QWidget* parent, int id) override;
    // The buttons' hover notices and commands go there.
    void SetNoticeWndHandle(HWND wnd);
    void EnableButtons(bool enable);
    CNoteStaticButton* Button(int i) const { return i >= 0 && i < 4 ? m_buttons[i] : nullptr; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void DrawPanel(QImage* target);
    void GiveButtonsBackground();

    HWND m_hNotice = 0;
    CNoteStaticButton* m_buttons[4] = {};
};

class CNoteBlackTools : public CNoteStudentBase {
    Q_OBJECT
public:
    static constexpr unsigned kExpandTimer = 257;
    static constexpr unsigned kCollapseTimer = 258;
    static constexpr int kHoverMs = 200;
    static constexpr int kToolbarRight = 549, kToolbarRightOnDocument = 352;
    static constexpr int kTabWidth = 60;
    static constexpr int kWideScreen = 1280;

    explicit CNoteBlackTools(QWidget* parent = nullptr);
    ~CNoteBlackTools() override;

    enum class Form { ByUser, Student };
    // Creates the window and its panels: the toolbar only for a teacher
    // (the logged-in user's type 1); the student form never has one.
    bool Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id,
                Form form = Form::ByUser);

    // Keeps an ARGB copy of the whole picture, tiled across the strip on
    // every size change: 0 (and a log line) for none, else 1.
    int SetBackGroudImage(const QImage* image);
    void SetNoticeWndHandle(HWND wnd);
    // 1 collapsed (both panels hidden), 2 expanded, 3 with a toolbar panel.
    void SetLayoutState(int state);
    // Where the cursor is (QCursor::pos by default), for the strip and the
    // toolbar.
    void SetCursorSource(NoteCursorSource source);
    // The primary screen's width by default.
    void SetScreenWidthSource(std::function<int()> source) { m_screenWidth = std::move(source); }

    CNoteToolsContorl* Toolbar() const { return m_pToolsControl.get(); }
    CNotePanelContorl* HistoryPanel() const { return m_pPanelControl.get(); }
    int LayoutState() const { return m_nLayoutState; }
    int DocumentFlag() const { return m_bOffice; }
    bool ExpandTimerRunning() const { return m_nExpandTimer != 0; }
    bool CollapseTimerRunning() const { return m_nCollapseTimer != 0; }

    // The rectangles sizing gives the toolbar: its full one and the one it
    // stands on (the first 60 pixels of it on a narrow screen and a low strip).
    QRect ToolbarFullRect() const { return m_rcToolbarFull; }

    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void Resize(int w, int h);
    bool CursorOutside() const;
    void ParentNotice(UINT message, WPARAM wParam);

    int m_bOffice = 0;
    std::unique_ptr<CNoteToolsContorl> m_pToolsControl;
    std::unique_ptr<CNotePanelContorl> m_pPanelControl;
    std::unique_ptr<QImage> m_pGrip;
    unsigned m_nExpandTimer = 0;
    unsigned m_nCollapseTimer = 0;
    std::unique_ptr<QImage> m_srcBkImage;
    int m_nLayoutState = 0;
    QRect m_rcToolbarFull;
    NoteCursorSource m_cursor;
    std::function<int()> m_screenWidth;
};
