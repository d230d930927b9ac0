#pragma once
// The teacher's whiteboard: a child of the teaching area holding one page
// picture of a fixed size. Every chalk or eraser segment goes into the page
// at once, so the page is a picture, not a list of strokes; students see it
// as video grabbed through WM_NOTE_GET_TAPE_IMAGE. Pen input comes from the
// mouse and a pen tablet, both through the tablet manager, whose notices
// come back through the teaching area as WM_NOTE_PEN_POINTS.
//
// Clearing stores the page in the history store and tells the room; the
// history commands page through the stored pages, which the teacher may
// mark and save again.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "KRWindow.h"
#include "NoteCursorFile.h"
#include "NoteDrawObject.h"
#include "NoteTabletManager.h"

class CNoteImageManager;
class CNoteToggleButton;
class KRClock;
struct KRCriticalSection;
// Built on this board by the text, shape and picture tools.
class CGraphicsEdit;
class CNoteGraphStatic;
class CNoteIllustrationStatic;
class CNoteDialogMove;

class CNoteStatic : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    enum Mode { kModeDraw = 1, kModeText = 2, kModeTextMove = 4, kModeShape = 5 };
    // Tool commands of WM_NOTE_SELECT_TOOL.
    enum ToolCommand { kToolChalk = 1, kToolEraser = 2, kToolClear = 3, kToolText = 4, kToolPressure = 5,
                       kToolShape = 6, kToolMove = 8 };
    // History commands of WM_NOTE_HISTORY_PAGE.
    enum HistoryCommand { kHistoryFirst = 0, kHistoryPrevious = 1, kHistoryNext = 2, kHistoryLive = 3 };
    static constexpr int kToggleId = 0x2005;

    // `clock` (not owned) times the tablet's mouse lock and gives the
    // history store its keys; null: the system clock.
    explicit CNoteStatic(KRClock* clock = nullptr);
    ~CNoteStatic() override;

    // Makes the window a child of `parent` at `rect`: the page picture, the
    // toggle button, and the history store's index.
    bool Create(QWidget* parent, const QRect& rect);

    void SetPenColor(uint32_t argb);
    // The picture less its frame (9 left, 10 top, 19 right, 22 bottom)
    // becomes the background and is drawn over the whole page; the drawing
    // colour is reset to opaque white. 0 for a null picture or one no larger
    // than its frame (the board keeps what it had).
    int SetBackgroundImage(const QImage* picture);
    // Painting and tape images work from here on; the tablet is opened for
    // the parent (the teaching area gets the pen-point notices).
    int BindWritingPad();
    // Stores the page, tells the room, and returns to the plain board; on a
    // stored page asks whether to remove the marks made on it. Returns 1.
    int ClearWritingPad();
    void ShowToggleButton();
    void SetToggleState(int state);
    // Closes the tablet and, unless minimised is 1, opens it again.
    void ReopenTablet(int minimised);
    void CommitTextObjects();
    // A floating picture from a file (an empty one when it cannot be read),
    // activated, with the parent as its notice window; its index, or -1.
    int InsertIllustrationFile(const QString& path);
    // A floating picture from a copy of `image`, not activated; its index,
    // or -1 for null.
    int InsertIllustrationBitmap(const QImage* image);
    // The tool strip's layout: 1 collapsed, 2 expanded, 3 expanded with a
    // panel. The board draws only while it is 1.
    void SetLayoutState(int state) { m_nStripState = state; }

    // Commits and closes what the text, shape and picture tools hold open.
    void EndEditing();
    // Picks every visible text under the client point into a movable panel.
    void PickTextsAt(QPoint point);
    // The panels' texts back into their items at the panels' places; mode 2.
    void CommitTextPanels();
    // A client-sized picture of the page shown with the item's text in white.
    QImage MakeTextImage(const CNoteTextItem* item);
    // Clears the target and draws the page layer (once a background is set)
    // and, with flag 1, the texts. Used by painting, tapes and the history.
    void ComposePage(QImage* target, int flags);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // What tests and the teaching area read.
    const QImage& GetPage() const { return m_page; }
    const QImage* GetBackground() const { return m_pBackground.get(); }
    const QImage* GetHistoryImage() const { return m_pHistoryImage.get(); }
    int GetMode() const { return m_nMode; }
    CNoteDrawObject* GetTool() const { return m_pTool.get(); }
    CNoteTextObject* GetTextTool() const { return m_pTextTool.get(); }
    CNoteTabletManager* GetTabletManager() const { return m_pTablet.get(); }
    CNoteImageManager* GetImageManager() const { return m_pImageManager.get(); }
    CNoteToggleButton* GetToggleButton() const { return m_pToggle; }
    NoteTextList& GetTextList() { return m_textList; }
    NoteTextList* GetHistoryTextList() const { return m_pHistoryTextList.get(); }
    bool IsHistoryShown() const { return m_bHistoryNeedShow != 0; }
    int GetHistoryIndex() const { return m_nHistoryIndex; }
    int IsPageChanged() const { return m_bPageChanged; }
    int GetGraphType() const { return m_nGraphType; }
    const NoteCursorFile& GetCursorFile() const { return m_cursor; }
    CGraphicsEdit* GetTextBox() const { return m_pTextBox; }
    CNoteGraphStatic* GetGraph() const { return m_pGraph; }
    const std::vector<CNoteDialogMove*>& GetMovePanels() const { return m_movePanels; }
    const std::vector<CNoteIllustrationStatic*>& GetIllustrations() const { return m_illustrations; }
    // The history label's text, "第<i + 1>/<n>张".
    QString HistoryLabelText() const;
    // Where the label is drawn in a client area of `client`.
    static QRect HistoryLabelRect(const QRect& client);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    HWND ParentHwnd() const;
    // Mouse input in client coordinates, from the board's own events and
    // from the text box.
    void OnMouseMoveAt(unsigned keys, QPoint point);
    void OnLButtonDown(unsigned keys, QPoint point);
    void OnLButtonUp(unsigned keys, QPoint point);
    void TextDragTo(QPoint point);
    void ShapeDragTo(QPoint point);
    // Commits and deletes the text box; burns and deletes the overlay.
    void CloseTextBox();
    void CloseGraph();
    // After a click: asks whether to release the visible pictures into the page.
    void AskReleasePictures();
    void OnPictureActivate(HWND picture);
    LRESULT GetPageArea(const QRect* rect, QImage* target);
    void OnTextPanelClosed();
    // The shown page's layer: the history picture or the page.
    const QImage& ShownPage() const;
    void OnPenPoints();
    void ProcessPenPoint(const TABLET_POINT& pt);
    bool IsOutsideDrawingArea(const QPoint& pt) const;
    void PacketToMouseEvent(const TABLET_POINT& pt);
    void SelectTool(int command, int pressureFlag);
    void CreateTool(int type);
    void LoadToolCursor(const CNoteDrawObject* tool);
    LRESULT GetTapeImage(QImage* target, int* flag);
    void OnToggleClick(int action, const uint32_t* screenPoint);
    // The page layer and, with flag 1, the texts of the page shown.
    void ComposeInto(QPainter& p, const QSize& target, int flags);
    // The visible texts of `list`, scaled from the client area to `target`;
    // nothing while the client area has no width or height.
    void DrawTextItems(QPainter& p, const QSize& target, const NoteTextList* list) const;

    // History (clearing and paging).
    int SavePageToHistory();
    void SendClearNotice(int32_t key);
    void OnHistoryPage(int command);
    bool AskSaveHistoryChanges();
    void SaveHistoryChanges();
    void LoadHistoryPicture(const QImage* stored);
    void ShowHistoryPage(int index);
    void ShowLivePage();
    void DrawHistoryLabel(QPainter& p);
    int AskUser(const char* text, const char* caption, unsigned type);

    NoteTextList m_textList;
    NoteTabletContext m_tabletContext;
    std::unique_ptr<CNoteTabletManager> m_pTablet;
    // Set by BindWritingPad: painting and tape images need it.
    bool m_bBound = false;
    std::unique_ptr<QImage> m_pBackground;
    int m_nMode = kModeDraw;
    KRCriticalSection* m_pHistoryLock;
    std::unique_ptr<QImage> m_pHistoryImage;
    std::unique_ptr<NoteTextList> m_pHistoryTextList;
    int m_bHistoryNeedShow = 0;
    int m_nHistoryIndex = -1;
    int m_bPageChanged = 0;
    std::unique_ptr<CNoteImageManager> m_pImageManager;
    std::unique_ptr<CNoteDrawObject> m_pTool;
    std::unique_ptr<CNoteTextObject> m_pTextTool;
    int m_bDrag = 0;
    NoteCursorFile m_cursor;
    bool m_bCursorLoaded = false;
    QPoint m_ptDragStart{-1, -1};
    // Child windows, owned.
    CGraphicsEdit* m_pTextBox = nullptr;
    int m_nGraphType = 0;
    CNoteGraphStatic* m_pGraph = nullptr;
    CNoteToggleButton* m_pToggle = nullptr;  // a child window
    std::vector<CNoteDialogMove*> m_movePanels;
    QImage m_page;
    KRCriticalSection* m_pPageLock;
    int m_bRepaint = 0;
    int m_bTapeChanged = 0;
    int m_bPenOutside = 0;
    uint32_t m_penColor = 0xFFFFFFFFu;
    int m_nStripState = 2;
    std::vector<CNoteIllustrationStatic*> m_illustrations;
    QRect m_rcSaved;
    bool m_bNoX11Logged = false;
};
