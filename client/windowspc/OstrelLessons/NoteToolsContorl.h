#pragma once
// The teacher's tool chooser of the board and the document views: a row of
// image buttons on a slide panel with three drop-down panels (colours,
// shapes, pictures) that are hidden children of the toolbar's parent. It
// draws nothing itself: every choice is a message to the notice window (the
// window that owns the strip), which routes it to the board or the shown
// document view. It acts on no room message and sends none.

#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "KRWindow.h"
#include "NoteSlidePanel.h"

class CNoteStaticButton;

// A button of the colour panel: its id, its tooltip and the colour it sends
// (0x00RRGGBB).
struct NoteColorChoice {
    int id;
    const char* title;
    uint32_t rgb;
};
extern const NoteColorChoice kNoteColorChoices[10];

// Where the cursor is, in global coordinates (QCursor::pos by default).
using NoteCursorSource = std::function<QPoint()>;

// The base of the three drop-down panels: a 435 x 43 window with its
// framed background, its buttons, and the notice window they send to.
class CNoteToolPopupPanel : public krgui::KRWnd<QWidget> {
public:
    static constexpr int kWidth = 435, kHeight = 43;
    static constexpr QRgb kFill = 0xFF569AEE, kFrame = 0xFF5492C7;
    static constexpr int kFrameWidth = 4;

    CNoteToolPopupPanel(QWidget* parent, const QString& title);
    ~CNoteToolPopupPanel() override;

    void SetNoticeWnd(HWND wnd) { m_hNotice = wnd; }
    HWND NoticeWnd() const { return m_hNotice; }
    CNoteStaticButton* Button(int id) const;
    // Places the panel above `toolbar` (a rectangle in the parent's client
    // coordinates): its left edge, its bottom 4 pixels above the toolbar.
    void PlaceAbove(const QRect& toolbar);

protected:
    // A button of the panel, with its pictures cut from the skin: `cuts` are
    // the eight state slots (x, y of a `w` x `h` picture; x < 0 leaves the
    // slot empty).
    CNoteStaticButton* AddButton(int id, const char* title, const QRect& place, unsigned flags, const int cuts[8][2],
                                 int w, int h);
    bool Send(UINT message, WPARAM wParam, LPARAM lParam);
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

    HWND m_hNotice = 0;
    QImage m_back;
    std::vector<CNoteStaticButton*> m_buttons;
};

class CNoteColorPanel : public CNoteToolPopupPanel {
public:
    explicit CNoteColorPanel(QWidget* parent);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

class CNoteShapePanel : public CNoteToolPopupPanel {
public:
    explicit CNoteShapePanel(QWidget* parent);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// The picture panel: pictures from files, and the screen shot by its
// button or by Win+Q, which it grabs on X11 for as long as it exists.
class CNotePicturePanel : public CNoteToolPopupPanel, public QAbstractNativeEventFilter {
public:
    static constexpr unsigned kShotTimer = 100;
    static constexpr int kShotDelayMs = 100;
    static constexpr int kShotButton = 8288;
    static constexpr int kFileButton = 8289;

    explicit CNotePicturePanel(QWidget* parent);
    ~CNotePicturePanel() override;

    // Whether Win+Q is grabbed.
    bool HasHotKey() const { return m_hotKeyCode != 0; }
    // The screen-shot sequence: collapse, then after the timer the dialog.
    void StartShot();
    bool IsShooting() const { return m_bShooting; }
    void SetCursorSource(NoteCursorSource source) { m_cursor = std::move(source); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void ChooseFiles();
    void TakeShot();
    void GrabHotKey();
    void ReleaseHotKey();

    uint8_t m_hotKeyCode = 0;
    bool m_bShooting = false;
    NoteCursorSource m_cursor;
};

class CNoteToolsContorl : public CNoteSlidePanel {
    Q_OBJECT
public:
    enum ButtonId {
        kMove = 8201,
        kChalk = 8208,
        kEraser = 8209,
        kClear = 8210,
        kText = 8211,
        kPressure = 8212,
        kShape = 8213,
        kColor = 8214,
        kPicture = 8215,
        kMenu = 8216,
    };
    // SelectTool's arguments.
    static constexpr int kToolChalk = 1, kToolEraser = 2, kToolShape = 8, kToolMove = 16;

    explicit CNoteToolsContorl(QWidget* parent = nullptr);
    ~CNoteToolsContorl() override;

    // Creates the buttons and the three panels (hidden children of
    // `parent`), applies the board layout and cuts all pictures.
    bool Create(const QString& text, unsigned style, const RECT& rcHidden, const RECT& rcShown, const RECT& rcTab,
                QWidget* parent, int id) override;

    // The slide pictures (tab, collapsed and expanded): the background is
    // drawn anew from it at every size, as the toolbar slides.
    void SetSlideImage(const QImage* image);
    void SetNoticeWndHandle(HWND wnd);
    HWND NoticeWnd() const { return m_hNotice; }
    void SetCursorSource(NoteCursorSource source);
    void SelectTool(int tool);
    void HidePopupPanels();
    void ChangeToolsStaticToBlackBroad();
    void ChangeToolsStaticToOfficeView();
    // The two halves of a document id: any non-zero gives the document
    // layout, both zero the board layout.
    void SetToolsMode(uint32_t high, uint32_t low);

    CNoteStaticButton* Button(int id) const;
    CNoteColorPanel* ColorPanel() const { return m_colorPanel ? m_pColorPanel : nullptr; }
    CNoteShapePanel* ShapePanel() const { return m_shapePanel ? m_pShapePanel : nullptr; }
    CNotePicturePanel* PicturePanel() const { return m_picturePanel ? m_pPicturePanel : nullptr; }
    // For the tests: drops a button, as a failed creation would.
    void ForgetButton(int id);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void OnCommand(int id);
    void SelectToolButton(int id);
    void ShowPanel(CNoteToolPopupPanel* panel);
    void HidePanels();
    bool Send(UINT message, WPARAM wParam, LPARAM lParam);
    void OnLeave();
    bool CursorStillInside() const;
    bool HasAllTools(const char* what) const;
    void GiveButtonsBackground();
    void RepaintParent();

    HWND m_hNotice = 0;
    CNoteStaticButton* m_pMoveButton = nullptr;
    CNoteStaticButton* m_pChilkButton = nullptr;
    CNoteStaticButton* m_pEraserButton = nullptr;
    CNoteStaticButton* m_pClearButton = nullptr;
    CNoteStaticButton* m_pTextAButton = nullptr;
    CNoteStaticButton* m_pPresButton = nullptr;
    CNoteStaticButton* m_pGraphButton = nullptr;
    CNoteStaticButton* m_pColorButton = nullptr;
    CNoteStaticButton* m_pIllustationButton = nullptr;
    CNoteStaticButton* m_pMenuButton = nullptr;
    std::unique_ptr<QImage> m_pMenuBack;
    std::unique_ptr<QImage> m_pSlideBack;
    // Children of the parent, deleted with the toolbar (or before it, with
    // the parent).
    QPointer<QWidget> m_colorPanel, m_shapePanel, m_picturePanel;
    CNoteColorPanel* m_pColorPanel = nullptr;
    CNoteShapePanel* m_pShapePanel = nullptr;
    CNotePicturePanel* m_pPicturePanel = nullptr;
    NoteCursorSource m_cursor;
};
