#pragma once
// The teacher's teaching area: the board, the document list and one view
// per open document, of which one is shown at a time (the current id; 0 is
// the board). It routes the tool strip's, the tablet's and the tape's
// requests to whichever is shown, and tells the room which document is
// shown: at once on every change, again on every synchronisation tick, and
// when a document is closed. It acts on no room message.
//
// Timers (the layer's, acting only for a teacher): 101 shows the lists
// after the cursor left, 102 once asks the web service for the room's
// shown document (on a worker), 103 synchronises.

#include <QImage>
#include <QRect>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRWindow.h"
#include "NoteFileListPanel.h"
#include "NoteGsid.h"
#include "NoteOfficeSync.h"

class CNoteStatic;
class CNoteBlackTools;
class CNoteOfficeViewStatic;
class CNoteDocimgUpdata;

// The teaching area's window, for the tape and the stage.
extern HWND g_hTeachingAreaWnd;

class CNoteParentStatic : public krgui::KRWnd<QWidget> {
public:
    using OfficeSink = std::function<bool(const OfficeWireMessage&)>;
    using CursorSource = std::function<QPoint()>;
    // The tape's desktop-share flag; 0 until a tape shares the desktop.
    using ShareSource = std::function<int()>;
    // The teacher's send mode and whether the user is a teacher.
    using RoleSource = std::function<int()>;

    static constexpr unsigned kListsTimer = 101;
    static constexpr unsigned kShownDocTimer = 102;
    static constexpr unsigned kSyncTimer = 103;
    static constexpr int kThumbW = 140, kThumbH = 70;

    struct DocumentViewEntry {
        GSID id;
        std::unique_ptr<CNoteOfficeViewStatic> view;
    };

    explicit CNoteParentStatic(QWidget* parent = nullptr);
    ~CNoteParentStatic() override;

    // The room sink (SendOfficeMessage by default), the page exchange
    // (g_DocumentUpdate by default), the cursor (QCursor::pos), the tape's
    // share flag (0) and the teacher tests (the lesson object's).
    void SetSink(OfficeSink sink) { m_sink = std::move(sink); }
    void SetExchange(CNoteDocimgUpdata* exchange) { m_exchange = exchange; }
    void SetCursorSource(CursorSource source) { m_cursor = std::move(source); }
    void SetShareSource(ShareSource source) { m_share = std::move(source); }
    void SetSendModeSource(RoleSource source) { m_sendMode = std::move(source); }
    void SetTeacherSource(RoleSource source) { m_teacher = std::move(source); }
    // The window told of every change of the current document: the area's
    // own tool strip unless set otherwise.
    void SetToolStripWnd(HWND hwnd) { m_toolStrip = hwnd; }
    // The strip's tool chooser (the toolbar's SelectTool).
    void SelectTool(int tool);

    // After creation: the register's documents become views and entries,
    // and timers 102 and 103 start.
    void OnCreated();
    // FALSE while the document list's converter is busy.
    int IsConverterIdle() const;
    void EnableToolsStrip(int allow);
    int SetBlackBroadBackImage(const QString& path);
    int BindWritingPad();
    void SetPenColor(uint32_t argb);
    void SetFullScreenState(int state);

    CNoteStatic* Board() const { return m_board.get(); }
    CNoteFileListPanel* FileList() const { return m_list.get(); }
    CNoteBlackTools* ToolStrip() const { return m_strip.get(); }
    GSID CurrentId() const { return m_current; }
    CNoteOfficeViewStatic* FindView(GSID id) const;
    size_t ViewCount() const { return m_views.size(); }
    QRect BoardRect() const { return m_boardRect; }
    QRect StripRect(int state) const { return m_stripRects[state == 3 ? 2 : state == 2 ? 1 : 0]; }
    int LayoutState() const { return m_nLayoutState; }
    QRect ListRect() const { return m_listRect; }

    // The record START and SYNC_PARAM carry for `id` (zero fields without a
    // view).
    OFFICE_SYNC_PARAM BuildSyncParam(GSID id) const;

    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

    void Layout(const QRect& client);
    void OnChangeLayout(int kind);
    void SetLayoutState(int state);
    int OnOfficeViewInit(const OfficeViewInitRecord* record, int show);
    void SelectItem(GSID id);
    void CloseDocument(GSID id);
    void ShowLists(int showList, int showStrip);
    void Sync();
    void Send(const OfficeWireMessage& m);
    void TellToolStrip();
    bool IsTeacher() const;
    void AskShownDocument();
    void StopShownDocumentRead();
    void RefreshBoardThumbnail();
    LRESULT RouteToCurrent(UINT message, WPARAM wParam, LPARAM lParam, const char* what);

    std::unique_ptr<CNoteStatic> m_board;
    QRect m_boardRect;
    std::unique_ptr<QImage> m_background;
    QRect m_stripRects[3];
    int m_nLayoutFlag = 1;
    int m_nLayoutState = 2;
    GSID m_current;
    std::vector<DocumentViewEntry> m_views;
    QRect m_listRect;
    std::unique_ptr<CNoteFileListPanel> m_list;
    std::unique_ptr<CNoteBlackTools> m_strip;
    HWND m_toolStrip = 0;
    OfficeSink m_sink;
    CNoteDocimgUpdata* m_exchange;
    CursorSource m_cursor;
    ShareSource m_share;
    RoleSource m_sendMode;
    RoleSource m_teacher;
    QImage m_boardPicture;  // the board entry's last picture

    // Timer 102's read of the room's shown document.
    std::atomic<int> m_readRunning{0};
    std::thread m_read;
};
