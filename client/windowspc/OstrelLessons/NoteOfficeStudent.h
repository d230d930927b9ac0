#pragma once
// The student's view of the teacher's documents, a child of the student
// board. One page model per document of the room over a local folder of
// page pictures that a worker downloads by document id; it follows the
// teacher's document, seek, view size, tool, colour and state, draws the
// teacher's strokes into its own copies of the pages, shows the teacher's
// pointer and lets the student look back at earlier pages. When it cannot
// show what the teacher shows it hands the area back to the board video
// (WM_NOTE_DISPLAY_SWITCH 1 to the parent) and, for a document it had
// reported complete, asks the server for it as a stream.
//
// Threads: the list and page worker (StartImageSynchron) and the page-out
// fetcher only download; they hand their results to the GUI thread by
// posted messages. Stopping one clears its run flag, which aborts the
// transfer in flight, and joins it.

#include <QImage>
#include <QPointF>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KRThreadSafety.h"
#include "KRWindow.h"
#include "NoteDocimgUpdata.h"
#include "NoteImageToShow.h"
#include "NoteOfficeSync.h"

class CNoteOfficeStudent : public krgui::KRWnd<QWidget> {
public:
    // Asks the message server: the document is complete (request 96), or
    // send it as a stream (request 99).
    using ServerAsk = std::function<void(bool stream, uint64_t id)>;

    static constexpr unsigned kPointerTimer = 102;
    static constexpr int kPointerMs = 500;

    explicit CNoteOfficeStudent(QWidget* parent = nullptr);
    ~CNoteOfficeStudent() override;

    // The page exchange (g_DocumentUpdate by default) and the server's
    // requests (the terminal's by default).
    void SetExchange(CNoteDocimgUpdata* exchange) { m_exchange = exchange; }
    void SetServerAsk(ServerAsk ask) { m_ask = std::move(ask); }

    // 0 on a teacher's program; otherwise a running worker is stopped and a
    // new one started (1).
    int StartImageSynchron();
    void StopImageSynchron();

    void SetOfficeViewParam(const OFFICE_SYNC_PARAM* record);
    void OnOfficeDraw(int32_t x, int32_t y);
    void OnOfficeTools(uint32_t code, uint32_t value);
    void OnOfficeViewChange(uint32_t width, uint32_t height);
    void OnOfficeViewEvent(uint32_t state, int32_t seek);
    void OnOfficeDelete(uint32_t gsidLow, uint32_t gsidHigh);
    void OnRecvPageOut(uint32_t gsidLow, uint32_t gsidHigh, int page);
    void ForwardViewParam(const OFFICE_SYNC_PARAM* record);
    bool IsDocumentReady(uint32_t gsidLow, uint32_t gsidHigh) const;

    void ShowFirstHistoryPage();
    int ShowPrevHistoryPage();
    int ShowNextHistoryPage();
    void ShowCurrentPage(const char* file, int line);

    // "DOCV/student/room%d_%s_%s" below the data root, made when missing;
    // empty without a lesson title or nickname. SetCacheRoot puts it
    // elsewhere (tools that run without a lesson).
    std::string StudentRoot() const;
    void SetCacheRoot(const std::string& root) { m_cacheRoot = root; }
    std::string DocumentFolder(GSID id) const;

    CNoteImageToShow* CurrentModel() const;
    GSID CurrentId() const { return m_current; }
    bool HistoryOn() const { return m_bHistory; }
    int HistoryIndex() const { return m_nHistoryIndex; }
    int TeacherTool() const { return m_nTool; }
    int TeacherState() const { return m_nState; }
    // The pointer position last painted (client coordinates).
    QPointF PointerPainted() const { return m_pointerPainted; }

    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The readiness check of a downloaded document (WM_NOTE_DOCUMENT_DOWNLOADED).
    void OnDocumentDownloaded(const DocumentListRecord* record);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    struct AnnotationSet {
        GSID id;
        std::vector<CachePageRecord> pages;
    };

    void ImageSynchronThread();
    void PageOutThread();
    void StopPageOut();
    // Runs the fallback now (outside painting).
    void Fallback(int line);
    // A fallback found while painting: once, right after the paint.
    void FallbackAfterPaint(int line);
    bool MapPointer(QPoint teacher, QPointF* out);
    bool DisplayRect(const CNoteImageToShow& m, QRect* out);
    void PaintLive(QPainter& p);
    void PaintHistory(QPainter& p);
    CNoteImageToShow* FindModel(GSID id) const;
    // The current model for a history step (history on) and the teacher's
    // page; null (logged) without one.
    CNoteImageToShow* HistoryModel(uint32_t* teacherPage);
    void Ask(bool stream, uint64_t id);

    std::vector<std::unique_ptr<CNoteImageToShow>> m_models;  // GUI thread
    GSID m_current;
    int m_nTool = 0;
    int m_nState = 1;
    QPointF m_pointerPainted{-1, -1};
    QPointF m_pointerToPaint{-1, -1};
    // The teacher's tool at the pointer: open hand, closed hand, chalk, eraser.
    QImage m_pointerPictures[4];
    std::vector<uint64_t> m_ready;
    bool m_bHistory = false;
    int m_nHistoryIndex = -1;
    CNoteDocimgUpdata* m_exchange;
    ServerAsk m_ask;
    UINT m_fallbackMessage;
    UINT m_pageOutMessage;
    int m_pendingFallbackLine = 0;
    std::string m_cacheRoot;

    mutable KRMutex m_lock;
    std::vector<AnnotationSet> m_sets KR_GUARDED_BY(m_lock);
    QPoint m_lastPoint KR_GUARDED_BY(m_lock){0, 0};

    std::atomic<int> m_running{0};
    std::thread m_worker;

    // Page-out fetches, in arrival order.
    std::condition_variable m_pageOutCv;
    std::deque<std::pair<GSID, int>> m_pageOuts KR_GUARDED_BY(m_lock);
    std::atomic<int> m_pageOutRunning{1};
    std::thread m_pageOutThread;
};
