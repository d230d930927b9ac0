/*
 * Runs the student's board as a switch between two child widgets on the same rectangle: the
 * display area with live video or stored pages, and the document view. Window messages enter
 * through WindowProc, which changes the board's own state or passes the command to the document
 * view. Beside this the display thread pops frames, scales them into m_displayImage and posts
 * WM_NOTE_REDRAW, upon which the GUI thread repaints through PaintLive. Both threads share that
 * image under m_imageLock. m_bLive decides whether new frames cause a repaint; while the student
 * pages through history they still update the image, but unseen.
 */
#include "NoteBlackBroad.h"

#include <QPainter>
#include <QResizeEvent>
#include <chrono>

#include "KRDXCamera.h"
#include "KRLog.h"
#include "KRSkin.h"
#include "KRVideoList.h"
#include "KRWndMessages.h"
#include "NoteBlackTools.h"
#include "NoteBoardDisplay.h"
#include "NoteImageManager.h"
#include "NoteOfficeStudent.h"

namespace {
constexpr const char* kLog = "CNoteBlackBroad";
constexpr const char* kBackPicture = "skin/default/bg_blackboard.jpg";

// Gives 0 for a null parent and for a widget that is not a KRWndBase; the display thread tests for
// that 0 before it posts to the parent.
HWND HandleOf(QWidget* w) {
    auto* wnd = dynamic_cast<krgui::KRWndBase*>(w);
    return wnd ? wnd->GetSafeHwnd() : 0;
}

// Forwards each call unchanged to the real view. It does not own the view: the widget is a child
// of the board and is deleted with it, so the adapter must not be used after that.
class OfficeStudentView : public INoteBoardOfficeView {
public:
    explicit OfficeStudentView(QWidget* board) : m_view(new CNoteOfficeStudent(board)) {}
    QWidget* Widget() override { return m_view; }
    int StartImageSynchron() override { return m_view->StartImageSynchron(); }
    bool IsDocumentReady(uint32_t lo, uint32_t hi) const override { return m_view->IsDocumentReady(lo, hi); }
    void SetOfficeViewParam(const OFFICE_SYNC_PARAM* r) override { m_view->SetOfficeViewParam(r); }
    void ForwardViewParam(const OFFICE_SYNC_PARAM* r) override { m_view->ForwardViewParam(r); }
    void OnOfficeTools(uint32_t code, uint32_t value) override { m_view->OnOfficeTools(code, value); }
    void OnOfficeDraw(int32_t x, int32_t y) override { m_view->OnOfficeDraw(x, y); }
    void OnOfficeViewChange(uint32_t w, uint32_t h) override { m_view->OnOfficeViewChange(w, h); }
    void OnOfficeViewEvent(uint32_t state, int32_t seek) override { m_view->OnOfficeViewEvent(state, seek); }
    void OnOfficeDelete(uint32_t lo, uint32_t hi) override { m_view->OnOfficeDelete(lo, hi); }
    void OnRecvPageOut(uint32_t lo, uint32_t hi, int page) override { m_view->OnRecvPageOut(lo, hi, page); }
    void ShowFirstHistoryPage() override { m_view->ShowFirstHistoryPage(); }
    void ShowPrevHistoryPage() override { m_view->ShowPrevHistoryPage(); }
    void ShowNextHistoryPage() override { m_view->ShowNextHistoryPage(); }
    void ShowCurrentPage(const char* file, int line) override { m_view->ShowCurrentPage(file, line); }

private:
    CNoteOfficeStudent* m_view;  // a child of the board
};
}  // namespace

std::unique_ptr<INoteBoardOfficeView> NewOfficeStudentView(QWidget* board) {
    return std::make_unique<OfficeStudentView>(board);
}

// The order matters: the display area and the document view come before the strip that lies over
// them, and the display thread starts after the handles, the flags and the history store it runs
// beside are set. m_random is seeded from the clock so that boards draw differing download delays.
CNoteBlackBroad::CNoteBlackBroad(QWidget* parent, std::unique_ptr<INoteBoardOfficeView> view, KRClock* clock)
    : CNoteStudentBase(parent),
      m_pOffice(std::move(view)),
      m_random(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())) {
    m_hParent = HandleOf(parent);
    m_pDisplay = new CNoteRemoteContorlDisplay(this, kDisplayId);
    m_pDisplay->setWindowTitle("显示区");
    m_pDisplay->LoadBackImage(kBackPicture);
    m_pDisplay->SetLivePainter([this](QPainter& p, const QRect& r) { return PaintLive(p, r); });
    m_pDisplay->hide();
    m_hDisplay = m_pDisplay->GetSafeHwnd();

    if (!m_pOffice) m_pOffice = NewOfficeStudentView(this);
    if (QWidget* w = m_pOffice->Widget()) {
        // A view handed in by the caller is taken over as a child, so that it shares the board's
        // coordinates and lifetime.
        if (w->parentWidget() != this) w->setParent(this);
        w->setWindowTitle("OFFICE STUDENT");
        m_pOffice->StartImageSynchron();
        w->hide();
    }

    // The strip lies over the content's lower edge when expanded, so it
    // comes after the view and is raised.
    auto* strip = new CNoteBlackTools;
    strip->Create(QString::fromUtf8("工具条"), 0x56000000, QRect(), this, 0xFFFF, CNoteBlackTools::Form::Student);
    std::unique_ptr<QImage> stripBack(CutSkinPicture(g_pBitmapWidget, 404, 96, 39, 60));
    strip->SetBackGroudImage(stripBack.get());
    strip->SetNoticeWndHandle(GetSafeHwnd());
    m_pOwnStrip = strip;
    SetToolStrip(strip);

    m_bLive = true;
    m_bRun = true;
    m_nHistoryIndex = -1;
    m_pDisplay->SetPageLabel(1, 0, 0);
    m_pBDImageManager = std::make_unique<CNoteImageManager>(clock);
    m_thread = std::thread([this] { DisplayAdditionVideoThread(); });
    m_pBDImageManager->LoadIndex();
}

// The thread uses the image, its lock and the window handle, so it is joined before any member
// goes. The join can last as long as one wait of the thread's loop.
CNoteBlackBroad::~CNoteBlackBroad() {
    KillTimer(kDownloadTimer);
    m_bRun = false;
    if (m_thread.joinable()) m_thread.join();
    // The view's widget is a child and goes with the board; the adapter
    // only points at it.
    m_pOffice.reset();
}

void CNoteBlackBroad::SetToolStrip(QWidget* strip) {
    // Deleting the board's own strip also clears the QPointers to it. A strip that came from
    // outside is merely replaced here, not deleted.
    if (m_pOwnStrip && m_pOwnStrip != strip) delete m_pOwnStrip.data();
    m_pTools = strip;
    if (!strip) return;
    if (strip->parentWidget() != this) strip->setParent(this);
    PlaceStrip(1);
    strip->show();
    strip->raise();
}

// State 1 is the collapsed strip and any other state the expanded one. Before the first resize
// both rectangles are empty, so the geometry is left alone and resizeEvent calls this again. Popup
// panels are hidden because they belong to the former position.
void CNoteBlackBroad::PlaceStrip(int state) {
    m_nStripState = state;
    if (!m_pTools) return;
    const QRect& place = state == 1 ? m_rcStripCollapsed : m_rcStripExpanded;
    if (!place.isEmpty()) m_pTools->setGeometry(place);
    if (auto* tools = qobject_cast<CNoteBlackTools*>(m_pTools.data())) {
        if (CNoteToolsContorl* bar = tools->Toolbar()) bar->HidePopupPanels();
        tools->SetLayoutState(state);
    }
}

void CNoteBlackBroad::SetDisplayStaticShow(int flag) {
    if (!m_pDisplay) {
        KRLOG(kLog, 6, "SetDisplayStaticShow: no display area\n");
        return;
    }
    m_pDisplay->setVisible(flag == 1);
    if (m_pTools) m_pTools->setVisible(flag == 1);
    // With the flag at anything but 1, WM_NOTE_REDRAW no longer repaints the display area,
    // although the thread goes on taking frames.
    m_bLive = flag == 1;
}

void CNoteBlackBroad::StartRemoteInput(uint32_t userId) {
    if (m_pTools) m_pTools->setEnabled(false);
    if (m_pDisplay) m_pDisplay->StartRemoteInput(userId);
}

void CNoteBlackBroad::StopRemoteInput() {
    if (m_pTools) m_pTools->setEnabled(true);
    if (m_pDisplay) m_pDisplay->StopRemoteInput();
}

int CNoteBlackBroad::LoadBackImage(const char* relativePath) {
    return m_pDisplay ? m_pDisplay->LoadBackImage(relativePath) : 0;
}

// Does not wait: the thread leaves its loop at the next look at the flag, and the destructor joins
// it.
void CNoteBlackBroad::StopDisplayThread() {
    m_bRun = false;
}

void CNoteBlackBroad::EnableToolsStrip(int flag) {
    // The collapse has to be sent before the flag changes, because OnResizeBlackLayout ignores
    // layout messages while the flag is 0. The other way round, a strip being locked would stay
    // expanded.
    krgui::SendMessage(GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 1, 0);
    m_bStripLayoutAllowed = flag;
}

int CNoteBlackBroad::SyncOfficeDocuments() {
    return m_pOffice ? m_pOffice->StartImageSynchron() : 0;
}

int CNoteBlackBroad::IsOfficeDocumentReady(uint32_t gsidLow, uint32_t gsidHigh) {
    return m_pOffice && m_pOffice->IsDocumentReady(gsidLow, gsidHigh) ? 1 : 0;
}

QImage CNoteBlackBroad::DisplayImage() const {
    KRLockGuard lock(m_imageLock);
    // A deep copy made under the lock, since the display thread paints into the same pixels.
    return m_displayImage.copy();
}

void CNoteBlackBroad::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(0xFFD5EBEBu));
    QPen pen(QColor::fromRgba(0xFF5492C7u));
    pen.setWidth(4);
    p.setPen(pen);
    p.drawRect(rect());
}

void CNoteBlackBroad::resizeEvent(QResizeEvent* e) {
    CNoteStudentBase::resizeEvent(e);
    const int w = e->size().width(), h = e->size().height();
    // An empty size would give inverted rectangles and a null display image, so the last layout is
    // kept.
    if (w == 0 || h == 0) return;
    // Windows rectangles: right and bottom exclusive.
    m_rcContent = QRect(QPoint(9, 10), QPoint(w - 10 - 1, h - 33 - 1));
    // QRect takes its second point as inclusive, hence the extra - 1. At a height of 600 the
    // collapsed strip covers rows 566 to 587 (22 high) and the expanded one rows 516 to 587 (72
    // high), over the lower part of the content.
    m_rcStripCollapsed = QRect(QPoint(9, h - 34), QPoint(w - 10 - 1, h - 12 - 1));
    m_rcStripExpanded = QRect(QPoint(9, h - 84), QPoint(w - 10 - 1, h - 12 - 1));
    if (m_pDisplay) m_pDisplay->setGeometry(m_rcContent);
    if (m_pOffice && m_pOffice->Widget()) m_pOffice->Widget()->setGeometry(m_rcContent);
    // Each resize collapses the strip, even if it was expanded.
    PlaceStrip(1);
    const QSize area = m_pDisplay ? m_pDisplay->size() : m_rcContent.size();
    KRLockGuard lock(m_imageLock);
    // The old picture is stretched into the new image, so the last frame stays visible until the
    // next one arrives. The lock is held across the exchange so that DrawFrame never paints into
    // an image being replaced.
    QImage fresh(area, QImage::Format_ARGB32);
    fresh.fill(Qt::transparent);
    if (!m_displayImage.isNull()) {
        QPainter p(&fresh);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRect(QPoint(0, 0), area), m_displayImage);
    }
    m_displayImage = std::move(fresh);
}

void CNoteBlackBroad::OnResizeBlackLayout(WPARAM state) {
    if (!m_pTools) {
        KRLOG(kLog, 6, "OnResizeBlackLayout: no tool strip\n");
        return;
    }
    if (!m_bStripLayoutAllowed) return;
    // States 2 and 3 are passed on; whatever else arrives, 0 included, collapses the strip.
    PlaceStrip(state == 2 || state == 3 ? static_cast<int>(state) : 1);
    update();
}

void CNoteBlackBroad::OnTeacherClearPad(int32_t key) {
    if (!m_pBDImageManager || !m_pDisplay) {
        KRLOG(kLog, 6, "OnTeacherClearPad: no history store or display area\n");
        return;
    }
    // A board that is not on screen stores no page.
    if (!isVisible()) return;
    {
        KRLockGuard lock(m_imageLock);
        if (m_displayImage.isNull()) {
            KRLOG(kLog, 6, "OnTeacherClearPad: no display image\n");
            return;
        }
        m_pBDImageManager->SavePageForValue(key, &m_displayImage);
    }
    // While a stored page is shown the new page raises the count, so the label is refreshed; the
    // page shown and its index stay the same.
    if (!m_bLive) {
        m_pDisplay->SetPageLabel(0, m_nHistoryIndex, m_pBDImageManager->GetCount());
        m_pDisplay->update();
    }
}

// LoadPage hands over the picture, which is deleted here. If it gives null, the former background
// stays while the label still moves to the new index.
void CNoteBlackBroad::ShowHistoryPicture(int index) {
    QImage* picture = m_pBDImageManager->LoadPage(index);
    if (picture) {
        m_pDisplay->SetBackImage(picture);
        delete picture;
    }
    m_pDisplay->SetPageLabel(0, index, m_pBDImageManager->GetCount());
    m_pDisplay->update();
}

void CNoteBlackBroad::GoLive() {
    m_bLive = true;
    m_nHistoryIndex = -1;
    m_pDisplay->SetPageLabel(1, 0, 0);
    // Until a frame comes the board's own background shows.
    m_pDisplay->LoadBackImage(kBackPicture);
    m_pDisplay->update();
}

// Steps are 0 first, 1 previous, 2 next and 3 back to live; index -1 means live. With 5 stored
// pages, previous from live shows index 4, then 3; next from 4 goes live again, and previous at 0
// stays there.
void CNoteBlackBroad::OnHistoryPage(WPARAM step) {
    if (!m_pBDImageManager || !m_pDisplay) {
        KRLOG(kLog, 6, "OnHistoryPage: no history store\n");
        return;
    }
    if (step > 3) {
        KRLOG(kLog, 6, "OnHistoryPage: step %u\n", static_cast<unsigned>(step));
        return;
    }
    // With the display area hidden the document view is in front, so the same buttons page through
    // its history instead.
    if (m_pDisplay->isHidden() && m_pOffice) {
        switch (step) {
            case 0: m_pOffice->ShowFirstHistoryPage(); break;
            case 1: m_pOffice->ShowPrevHistoryPage(); break;
            case 2: m_pOffice->ShowNextHistoryPage(); break;
            default: m_pOffice->ShowCurrentPage(__FILE__, __LINE__); break;
        }
        return;
    }
    const int count = m_pBDImageManager->GetCount();
    if (step == 3) {
        GoLive();
        return;
    }
    // Cleared before the page is loaded, so that arriving frames do not repaint over it. With an
    // empty history GoLive sets it again at once.
    m_bLive = false;
    if (count == 0) {
        GoLive();
        return;
    }
    if (step == 0) {
        m_nHistoryIndex = 0;
    } else if (step == 1) {
        if (m_nHistoryIndex == 0) return;
        // From live, or from an index beyond the stored pages, the newest page comes first.
        m_nHistoryIndex = (m_nHistoryIndex < 0 || m_nHistoryIndex >= count) ? count - 1 : m_nHistoryIndex - 1;
    } else {
        if (m_nHistoryIndex < 0 || m_nHistoryIndex + 1 >= count) {
            GoLive();
            return;
        }
        ++m_nHistoryIndex;
    }
    ShowHistoryPicture(m_nHistoryIndex);
}

// isHidden() reports the widget's own hide state, so the answer holds even while the board itself
// is not on screen.
bool CNoteBlackBroad::OfficeShown() const {
    return m_pOffice && m_pOffice->Widget() && !m_pOffice->Widget()->isHidden();
}

void CNoteBlackBroad::ShowDisplay(bool display) {
    if (m_pDisplay) m_pDisplay->setVisible(display);
    if (m_pOffice && m_pOffice->Widget()) m_pOffice->Widget()->setVisible(!display);
}

// 0 remembers whether the document view was in front and brings up the display area; any other
// value restores what was remembered. Without a preceding 0 that is the display area.
void CNoteBlackBroad::OnTapeStart(WPARAM which) {
    if (which == 0) {
        m_bOfficeWasShown = OfficeShown();
        if (m_bOfficeWasShown) ShowDisplay(true);
    } else {
        ShowDisplay(!m_bOfficeWasShown);
    }
}

void CNoteBlackBroad::OnOfficeUploaded() {
    // Whole seconds from 0 to 29: a random value of 1000 leaves 10 and gives 10000 ms. Spreading
    // the delay keeps the boards from all fetching at the same moment.
    m_nDownloadDelay = static_cast<int>(m_random() % 30) * 1000;
    KRLOG(kLog, 0, "Recv Teacher Office Msg.%d ms\n", m_nDownloadDelay);
    SetTimer(kDownloadTimer, m_nDownloadDelay);
}

void CNoteBlackBroad::OnTimer(unsigned id) {
    if (id != kDownloadTimer) return;
    KRLOG(kLog, 0, "Student Do Sync Office Page\n");
    if (m_pOffice) m_pOffice->StartImageSynchron();
    // The timer would repeat, so it is stopped after its first tick.
    KillTimer(kDownloadTimer);
    m_nDownloadDelay = 0;
}

// Works in two stages: the first switch handles what the board can do without a document view, and
// the second is reached with m_pOffice set, so its cases use it unchecked. Records and ids travel
// as pointers in wParam or lParam and must stay valid until the call returns.
LRESULT CNoteBlackBroad::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_REDRAW:
            // Cleared before the update, so a frame drawn from now on can post its own repaint.
            m_bRepaintPending = false;
            if (m_pDisplay && m_bLive) m_pDisplay->update();
            return 1;
        case WM_NOTE_TEACHER_CLEAR:
            OnTeacherClearPad(static_cast<int32_t>(wParam));
            return 1;
        case WM_NOTE_HISTORY_PAGE:
            OnHistoryPage(wParam);
            return 1;
        case WM_NOTE_BUTTON_HOVER:
        case WM_NOTE_TOGGLE_MOVED:
            if (m_pDisplay) m_pDisplay->update();
            return 1;
        case WM_NOTE_CHANGE_LAYOUT:
            OnResizeBlackLayout(wParam);
            return 1;
        case WM_NOTE_DISPLAY_SWITCH:
            ShowDisplay(wParam == 1);
            return 1;
        case WM_NOTE_TAPE_START:
            OnTapeStart(wParam);
            return 1;
        case WM_NOTE_OFFICE_UPLOADED:
            OnOfficeUploaded();
            return 1;
        case WM_NOTE_OFFICE_ANSWER:
            return 1;
        default:
            break;
    }
    if (!m_pOffice) {
        KRLOG(kLog, 6, "message 0x%x: no document view\n", message);
        return 1;
    }
    switch (message) {
        case WM_NOTE_OFFICE_START: {
            const auto* rec = reinterpret_cast<const OFFICE_SYNC_PARAM*>(wParam);
            // A missing record or a board id brings the display area forward; a document id shows
            // the document view before it gets the record.
            if (rec && !rec->Id().IsBoard()) {
                ShowDisplay(false);
                m_pOffice->SetOfficeViewParam(rec);
            } else {
                ShowDisplay(true);
            }
            return 1;
        }
        case WM_NOTE_OFFICE_SYNC: {
            const auto* rec = reinterpret_cast<const OFFICE_SYNC_PARAM*>(wParam);
            if (!rec) {
                KRLOG(kLog, 6, "WM_NOTE_OFFICE_SYNC without a record\n");
            } else if (!rec->Id().IsBoard()) {
                if (m_pDisplay) m_pDisplay->hide();
                m_pOffice->ForwardViewParam(rec);
            } else if (m_pDisplay && m_pDisplay->isHidden()) {
                ShowDisplay(true);
            }
            return 1;
        }
        case WM_NOTE_OFFICE_TOOLS:
            m_pOffice->OnOfficeTools(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
            return 1;
        case WM_NOTE_OFFICE_DRAW: {
            const auto* points = reinterpret_cast<const OfficePoint*>(lParam);
            // wParam is the number of points and lParam the array; a null array draws nothing.
            for (WPARAM i = 0; points && i < wParam; ++i) m_pOffice->OnOfficeDraw(points[i].x, points[i].y);
            return 1;
        }
        case WM_NOTE_OFFICE_CHANGE:
            m_pOffice->OnOfficeViewChange(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
            return 1;
        case WM_NOTE_OFFICE_EVENT:
            m_pOffice->OnOfficeViewEvent(static_cast<uint32_t>(wParam), static_cast<int32_t>(lParam));
            return 1;
        case WM_NOTE_OFFICE_DELETE:
            // The low half of the id comes in lParam and the high half in wParam.
            m_pOffice->OnOfficeDelete(static_cast<uint32_t>(lParam), static_cast<uint32_t>(wParam));
            return 1;
        case WM_NOTE_PAGE_IN: {
            const auto* id = reinterpret_cast<const GSID*>(wParam);
            if (!id) return 1;
            m_pageInLow = id->Low;
            m_pageInHigh = id->High;
            m_pageInSeq = static_cast<int>(lParam);
            KRLOG(kLog, 0, "Student Recv Page InMode:[GSID:%llu, Seq:%d]\n",
                  static_cast<unsigned long long>(id->Value()), m_pageInSeq);
            return 1;
        }
        case WM_NOTE_PAGE_OUT: {
            const auto* id = reinterpret_cast<const GSID*>(wParam);
            if (!id) return 1;
            const int seq = static_cast<int>(lParam);
            KRLOG(kLog, 0, "Student Recv Page OutMode:[GSID:%llu, Seq:%d]\n",
                  static_cast<unsigned long long>(id->Value()), seq);
            // Leaving the page that was entered last is not passed on. After page in with Seq 3,
            // page out with Seq 3 of the same document is dropped, while Seq 2 goes to the view.
            if (id->Low != m_pageInLow || id->High != m_pageInHigh || seq != m_pageInSeq)
                m_pOffice->OnRecvPageOut(id->Low, id->High, seq);
            return 1;
        }
        default:
            return CNoteStudentBase::WindowProc(message, wParam, lParam);
    }
}

bool CNoteBlackBroad::PaintLive(QPainter& p, const QRect& r) {
    KRLockGuard lock(m_imageLock);
    // False until the first frame has been drawn, which tells the display area that nothing was
    // painted.
    if (!m_bHaveFrame || m_displayImage.isNull()) return false;
    p.drawImage(r, m_displayImage);
    return true;
}

void CNoteBlackBroad::DrawFrame(const VideoListItem* item) {
    // Wraps the item's pixels without copying them, so the item must outlive this call. The row
    // length is given because QImage would otherwise expect rows padded to 4 bytes: 181 pixels
    // take 543 bytes here, not 544.
    const QImage frame(item->pData, item->shWidth, item->shHeight, item->shWidth * 3, QImage::Format_BGR888);
    {
        KRLockGuard lock(m_imageLock);
        if (m_displayImage.isNull()) {
            KRLOG(kLog, 6, "DrawDiaplayImageOnShow: no display image\n");
            return;
        }
        QPainter p(&m_displayImage);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(m_displayImage.rect(), frame);
        m_bHaveFrame = true;
    }
    // One repaint pending at most: the newest frame wins.
    if (!m_bRepaintPending.exchange(true)) {
        // If the post fails the flag must be taken back, or no later frame would ask for a
        // repaint.
        if (!krgui::PostMessage(GetSafeHwnd(), WM_NOTE_REDRAW, 0, 0)) m_bRepaintPending = false;
    }
}

void CNoteBlackBroad::DisplayAdditionVideoThread() {
    while (m_bRun) {
        const unsigned rate = CCameraIFace::m_byFrameRate.load();
        // One frame's time at the camera's rate, at least 1 ms: 25 frames give 40 ms, which is
        // also the value for an unset rate. It bounds the wait, so the run flag is looked at
        // regularly.
        const uint32_t waitMs = rate ? std::max(1u, 1000u / rate) : 40u;
        CVideoList* list = g_pVideoListAddition;
        if (!list) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            continue;
        }
        VideoListItem* item = list->Pop(waitMs);
        if (!item) continue;
        ++m_framesTaken;
        // Sent once, for the first frame taken, even if that frame is then skipped below.
        if (m_bFirstFrame.exchange(false) && m_hParent) krgui::PostMessage(m_hParent, WM_FIRST_KEY_FRAME, 0, 0);
        // Counted in 64 bits so that large dimensions cannot wrap round and pass the size test;
        // DrawFrame relies on the buffer holding width × height × 3 bytes.
        const uint64_t need = uint64_t(item->shWidth) * item->shHeight * 3;
        if (!item->pData || need == 0 || item->unSize < need)
            KRLOG(kLog, 6, "frame %ux%u with %u bytes skipped\n", item->shWidth, item->shHeight, item->unSize);
        else
            DrawFrame(item);
        // The popped item belongs to this loop and is freed whether it was drawn or skipped.
        FreeVideoListItem(item);
    }
}
