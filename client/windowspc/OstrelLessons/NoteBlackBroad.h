#pragma once
// The student board: what the teacher shares arrives as vice video and is
// shown in the display area; the teacher's document commands go on to the
// student's document view; a teacher's clear stores the picture on screen in
// the board's own history, through which the student can page back. The
// teacher's stage holds the same window to show a student's desktop under
// remote control, its display area sending the teacher's mouse input.
//
// Room messages reach the board only through TakeRoomMessage, which checks
// the sender and the lengths before the board acts.
//
// Threads: the display thread takes frames from g_pVideoListAddition and
// scales each into the display image (under m_imageLock); it touches no
// widget and posts the display area a repaint. Destruction clears the run
// flag and joins it.

#include <QImage>
#include <QPointer>
#include <QRect>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>

#include "KRThreadSafety.h"
#include "NoteOfficeSync.h"
#include "NoteStudentBase.h"

class CNoteBlackTools;
class CNoteImageManager;
class CNoteOfficeStudent;
class CNoteRemoteContorlDisplay;
class KRClock;
struct CustomMsgRecord;
struct VideoListItem;

// The operations of the student's document view that the board calls.
class INoteBoardOfficeView {
public:
    virtual ~INoteBoardOfficeView() = default;
    virtual QWidget* Widget() = 0;
    virtual int StartImageSynchron() = 0;
    virtual bool IsDocumentReady(uint32_t gsidLow, uint32_t gsidHigh) const = 0;
    virtual void SetOfficeViewParam(const OFFICE_SYNC_PARAM* record) = 0;
    virtual void ForwardViewParam(const OFFICE_SYNC_PARAM* record) = 0;
    virtual void OnOfficeTools(uint32_t code, uint32_t value) = 0;
    virtual void OnOfficeDraw(int32_t x, int32_t y) = 0;
    virtual void OnOfficeViewChange(uint32_t width, uint32_t height) = 0;
    virtual void OnOfficeViewEvent(uint32_t state, int32_t seek) = 0;
    virtual void OnOfficeDelete(uint32_t gsidLow, uint32_t gsidHigh) = 0;
    virtual void OnRecvPageOut(uint32_t gsidLow, uint32_t gsidHigh, int page) = 0;
    virtual void ShowFirstHistoryPage() = 0;
    virtual void ShowPrevHistoryPage() = 0;
    virtual void ShowNextHistoryPage() = 0;
    virtual void ShowCurrentPage(const char* file, int line) = 0;
};

// The real view behind that interface (a child of `board`).
std::unique_ptr<INoteBoardOfficeView> NewOfficeStudentView(QWidget* board);

class CNoteBlackBroad : public CNoteStudentBase {
    Q_OBJECT
public:
    static constexpr unsigned kDownloadTimer = 101;
    static constexpr int kDisplayId = 8198;

    // What the intake did with a room message.
    enum class Intake { Taken, Ignored, Refused, NotBoard };

    // `view` null makes the real document view; `clock` (not owned) gives
    // the history store its keys.
    explicit CNoteBlackBroad(QWidget* parent = nullptr, std::unique_ptr<INoteBoardOfficeView> view = {},
                             KRClock* clock = nullptr);
    ~CNoteBlackBroad() override;

    // The tool strip: the board makes its own (the student form, with the
    // history buttons only, sending their steps here); another widget given
    // here takes its place (the board's own goes). The board places it on
    // its two rectangles and disables it while remote input is on. Null
    // leaves the board without one.
    void SetToolStrip(QWidget* strip);
    QWidget* ToolStrip() const { return m_pTools; }
    int StripLayoutState() const { return m_nStripState; }

    // The stage's operations.
    void SetDisplayStaticShow(int flag);
    void StartRemoteInput(uint32_t userId);
    void StopRemoteInput();
    int LoadBackImage(const char* relativePath);
    void StopDisplayThread();
    void EnableToolsStrip(int flag);
    int SyncOfficeDocuments();
    int IsOfficeDocumentReady(uint32_t gsidLow, uint32_t gsidHigh);

    // The only way room messages reach the board: board clear (0x2006),
    // video tape start (0x201B) and the document-view types (0x2012 to
    // 0x201D). The first form reads the teacher and the own uid from the
    // lesson object.
    Intake TakeRoomMessage(const CustomMsgRecord& r);
    Intake TakeRoomMessage(const CustomMsgRecord& r, uint32_t teacherUid, uint32_t ownUid);

    CNoteRemoteContorlDisplay* Display() const { return m_pDisplay; }
    INoteBoardOfficeView* OfficeView() const { return m_pOffice.get(); }
    CNoteImageManager* HistoryStore() const { return m_pBDImageManager.get(); }
    QRect ContentRect() const { return m_rcContent; }
    QRect CollapsedStripRect() const { return m_rcStripCollapsed; }
    QRect ExpandedStripRect() const { return m_rcStripExpanded; }
    int HistoryIndex() const { return m_nHistoryIndex; }
    bool Live() const { return m_bLive.load(); }
    // A copy of the display image (the last frame, at the display area's size).
    QImage DisplayImage() const;
    // The delay the download timer was armed with; 0 when it is not armed.
    int DownloadDelayMs() const { return m_nDownloadDelay; }
    // Frames the display thread has taken.
    uint32_t FramesTaken() const { return m_framesTaken.load(); }

    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void OnResizeBlackLayout(WPARAM state);
    void PlaceStrip(int state);
    void OnTeacherClearPad(int32_t key);
    void OnHistoryPage(WPARAM step);
    void ShowHistoryPicture(int index);
    void GoLive();
    void OnTapeStart(WPARAM which);
    void ShowDisplay(bool display);
    bool OfficeShown() const;
    void OnOfficeUploaded();

    void DisplayAdditionVideoThread();
    void DrawFrame(const VideoListItem* item);
    bool PaintLive(QPainter& p, const QRect& r);

    CNoteRemoteContorlDisplay* m_pDisplay = nullptr;
    std::unique_ptr<INoteBoardOfficeView> m_pOffice;
    QPointer<QWidget> m_pTools;
    QPointer<CNoteBlackTools> m_pOwnStrip;
    std::unique_ptr<CNoteImageManager> m_pBDImageManager;
    QRect m_rcContent;
    QRect m_rcStripCollapsed;
    QRect m_rcStripExpanded;
    int m_nStripState = 1;
    int m_nHistoryIndex = -1;
    int m_bStripLayoutAllowed = 1;
    uint32_t m_pageInLow = 0, m_pageInHigh = 0;
    int m_pageInSeq = 0;
    bool m_bOfficeWasShown = false;
    int m_nDownloadDelay = 0;
    std::minstd_rand m_random;

    HWND m_hParent = 0;
    HWND m_hDisplay = 0;
    std::atomic<bool> m_bLive{true};
    std::atomic<bool> m_bRun{true};
    std::atomic<bool> m_bFirstFrame{true};
    std::atomic<bool> m_bRepaintPending{false};
    std::atomic<uint32_t> m_framesTaken{0};
    mutable KRMutex m_imageLock;
    QImage m_displayImage KR_GUARDED_BY(m_imageLock);
    bool m_bHaveFrame KR_GUARDED_BY(m_imageLock) = false;
    std::thread m_thread;
};
