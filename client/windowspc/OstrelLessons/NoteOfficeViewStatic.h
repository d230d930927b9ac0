#pragma once
// The teacher's view of a converted document: the pages as one scrolling
// column (the page model's band), a hand tool to drag it, chalk and eraser
// to write on it, and a page strip at the right edge to jump to a page.
// Every move goes to the room through the view's sink: pointer and stroke
// points (the point queue), tools and colour, view size, scroll position
// and state, and the pages that come into view. Annotated pages are
// uploaded when they leave the view.
//
// Timers (the layer's, acting only while the view is visible): 5 every
// 30 ms samples the pointer (a stroke step and a queued point), 6 every
// 500 ms sends the queued points.

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "KRWindow.h"
#include "NoteCursorFile.h"
#include "NoteDocimgUpdata.h"
#include "NoteImageToShow.h"
#include "NoteOfficeSync.h"

class CNotePageListPanel;
class CNoteToggleButton;

class CNoteOfficeViewStatic : public krgui::KRWnd<QWidget> {
public:
    using OfficeSink = std::function<bool(const OfficeWireMessage&)>;
    // The pointer in global coordinates.
    using CursorSource = std::function<QPoint()>;

    static constexpr unsigned kStrokeTimer = 5;
    static constexpr unsigned kSendTimer = 6;
    static constexpr int kStrokeMs = 30;
    static constexpr int kSendMs = 500;
    static constexpr int kPageStripWidth = 160;
    static constexpr int kToggleId = 8198;
    enum Tool { kChalk = 1, kEraser = 2, kClear = 3, kMove = 8 };

    explicit CNoteOfficeViewStatic(QWidget* parent = nullptr);
    ~CNoteOfficeViewStatic() override;

    // The sink for room messages (SendOfficeMessage by default), the
    // pointer source (QCursor::pos by default) and the page exchange
    // (g_DocumentUpdate by default).
    void SetSink(OfficeSink sink) { m_sink = std::move(sink); }
    void SetCursorSource(CursorSource source) { m_cursor = std::move(source); }
    void SetExchange(CNoteDocimgUpdata* exchange) { m_exchange = exchange; }

    // 1 on success; 0 when the folder is missing, the page count is 0 or the
    // model cannot be made. A restored document (fresh 0) fetches its
    // annotated pages from the page cache on a worker.
    int InitOfficeView(uint32_t gsidLow, uint32_t gsidHigh, const std::string& folder, uint32_t count, int fresh,
                       int presentation);

    // The teaching area's gesture: no room message.
    void GotoNextPage();
    void GotoPreviousPage();

    CNoteImageToShow& Model() { return m_model; }
    GSID GetGsid() const { return m_model.GetGsid(); }
    int GetTool() const { return m_nTool; }
    int GetState() const { return m_nState; }
    uint32_t GetSeek() const { return m_model.GetSeek(); }
    uint32_t GetPageCount() const { return m_model.GetPageCount(); }
    uint32_t GetPenColor() const { return m_model.GetPenColor(); }
    // 0 without out pointers.
    int GetTeacherDisplaySize(uint32_t* width, uint32_t* height) const;
    // The whole record of the view (START and SYNC_PARAM).
    OFFICE_SYNC_PARAM FillSyncParam() const;
    void SetFullScreenState(int state);
    CNotePageListPanel* PageStrip() const { return m_pageStrip; }
    CNoteToggleButton* ToggleButton() const { return m_toggle; }
    // The cursor picture drawn into the tape picture: the current cursor's
    // (the open hand after InitOfficeView); a caller may set its own.
    void SetCursorPicture(const QImage& picture) { m_cursorPicture = picture; }
    const QImage& CursorPicture() const { return m_cursorPicture; }
    // Clears `target` white and draws the band stretched over it.
    void DrawCurrentPicture(QImage* target);

    virtual void OnLButtonDown(QPoint point);
    virtual void OnMouseMove(unsigned keyFlags, QPoint point);
    void OnLButtonUp(QPoint point);
    virtual void OnMouseWheel(int delta);
    virtual void OnLButtonDblClk(QPoint point);
    void OnMouseLeave();
    virtual void OnSize(int width, int height);
    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;

    void Send(const OfficeWireMessage& m);
    void SendEvent(uint32_t state);
    void StrokeStep(QPoint p);
    void SelectTool(unsigned tool);
    void SetPenColor(uint32_t argb);
    int TapeImage(QImage* target, const int* flag);
    void OnPageNotice(UINT message, int page, PageImageEntry* entry);
    void ShowPageStrip(bool show);
    QPoint CursorInClient() const;
    enum CursorKind { kOpenHand, kClosedHand, kChalkCursor, kEraserCursor, kCursorKinds };
    void LoadCursors();
    // The window's cursor and the tape's cursor picture become `kind`.
    void UseCursor(CursorKind kind);
    void StopCacheFetch();

    CNoteImageToShow m_model;
    COfficePointQueue m_queue;
    int m_bFirstMove = 0;
    int m_nTool = kMove;
    QPoint m_lastStroke{0, 0};
    QPoint m_dragStart{0, 0};
    QPoint m_dragEnd{0, 0};
    QPoint m_downPoint{0, 0};
    std::string m_folder;
    uint32_t m_nCount = 0;
    QImage m_cursorPicture;
    NoteCursorFile m_cursors[kCursorKinds];
    CNotePageListPanel* m_pageStrip = nullptr;  // child
    CNoteToggleButton* m_toggle = nullptr;      // child
    int m_nState = 1;                           // 1 static, 0 moving
    OfficeSink m_sink;
    CursorSource m_cursor;
    CNoteDocimgUpdata* m_exchange;
    UINT m_cachePagesMessage;

    // The page-cache fetch of a restored document.
    std::atomic<int> m_fetchRunning{0};
    std::thread m_fetch;
};
