/*
 * Shows a converted document to the teacher, takes drags, chalk and eraser strokes, and reports
 * each step to the room. Mouse events just open and close a gesture in m_nState (0 while it runs,
 * 1 when idle); the stroke timer polls the cursor, changes the page model and queues points, and
 * the send timer passes the queue on. Queued points are flushed before an event or tool message,
 * so receivers get them in the order they were made. InitOfficeView must succeed before there is
 * anything to show. A background thread fetches annotated pages and hands them back as a window
 * message, so the model is changed in WindowProc.
 */
#include "NoteOfficeViewStatic.h"

#include <sys/stat.h>

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <vector>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "NoteGraphChoosePanal.h"
#include "NoteRect.h"
#include "NoteToggleButton.h"
#include "NoteUtility.h"

namespace {

const char kModule[] = "CNoteOfficeViewStatic";

// stat follows links, so a link to a folder passes as well.
bool IsFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The callbacks for sending and for the cursor position are members, so both can be replaced
// without changing the code that uses them. The exchange pointer is taken once here; a later
// change of g_DocumentUpdate doesn't reach this view.
CNoteOfficeViewStatic::CNoteOfficeViewStatic(QWidget* parent)
    : KRWnd(parent),
      m_queue([this](const OfficePoint* points, uint32_t n, uint32_t tick) {
          Send(MakeOfficeDraw(points, n, tick));
          KRLOG(kModule, 0, "[CUSTOM_MSG_OFFICEVIEW_DRAW] Teacher %u, Tick:%u\n", n, tick);
      }),
      m_sink([](const OfficeWireMessage& m) { return SendOfficeMessage(m); }),
      m_cursor([] { return QCursor::pos(); }),
      m_exchange(g_DocumentUpdate),
      m_cachePagesMessage(krgui::RegisterWindowMessage("NoteOfficeViewCachePages")) {
    hide();
    // Without tracking, Qt reports moves only while a button is held, and OnMouseMove would never
    // see the move without a button that closes a gesture released outside.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    m_model.SetPageListener([this](UINT message, int page, PageImageEntry* entry) {
        OnPageNotice(message, page, entry);
    });
    // Both timers run for the life of the view; OnTimer itself does nothing while the view is
    // hidden.
    SetTimer(kSendTimer, kSendMs);
    SetTimer(kStrokeTimer, kStrokeMs);
    m_toggle = new CNoteToggleButton();
    m_toggle->Create(QString(), 0, QRect(0, 0, CNoteToggleButton::kSize, CNoteToggleButton::kSize), this, kToggleId);
    m_toggle->SetToggleState(0);
    m_toggle->show();
}

CNoteOfficeViewStatic::~CNoteOfficeViewStatic() {
    KillTimer(kStrokeTimer);
    KillTimer(kSendTimer);
    // The fetch thread reads m_fetchRunning through `this`, so it must have ended before the
    // members go. Destroying a std::thread that is still joinable would also end the program.
    StopCacheFetch();
}

// The flag goes down before the join, so the thread sees it after its download and posts nothing.
// The caller waits until the download call has returned. Without a thread this does nothing, so it
// may be called at any time.
void CNoteOfficeViewStatic::StopCacheFetch() {
    m_fetchRunning.store(0);
    if (m_fetch.joinable()) m_fetch.join();
}

int CNoteOfficeViewStatic::InitOfficeView(uint32_t gsidLow, uint32_t gsidHigh, const std::string& folder,
                                          uint32_t count, int fresh, int presentation) {
    if (!IsFolder(folder) || count == 0) {
        KRLOG(kModule, 6, "InitOfficeView folder or page count invalid.[%s, %u]\n", folder.c_str(), count);
        return 0;
    }
    m_folder = folder;
    m_nCount = count;
    OFFICE_SYNC_PARAM rec;
    rec.uGSIDLow = gsidLow;
    rec.uGSIDHigh = gsidHigh;
    // The count is unsigned here and signed in the record; the clamp keeps a huge value from
    // turning negative.
    rec.nPageCount = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
    rec.uTeacherViewWidth = width();
    rec.uTeacherViewHeight = height();
    rec.uPenColor = kOfficeDefaultPenColor;
    rec.nDisplayMode = presentation;
    if (!m_model.InitPageImageCountAndPath(&rec, folder)) return 0;
    m_model.SetLocalViewSize(static_cast<uint32_t>(width()), static_cast<uint32_t>(height()));

    if (!fresh && m_exchange) {
        // The annotated pages of a restored document come from the page
        // cache; the plain pages show meanwhile.
        StopCacheFetch();
        m_fetchRunning.store(1);
        // Everything the thread needs is copied here on the calling thread. Of the view itself it
        // uses only m_fetchRunning, so it never calls into the widget.
        const GSID id = GetGsid();
        const HWND self = GetSafeHwnd();
        const UINT done = m_cachePagesMessage;
        CNoteDocimgUpdata* exchange = m_exchange;
        m_fetch = std::thread([this, id, self, done, exchange] {
            auto pages = std::make_unique<std::vector<CachePageRecord>>(exchange->DownLoadCacheFile(id, &m_fetchRunning));
            if (!m_fetchRunning.load()) return;
            // Ownership moves with the message: once posted, the pointer is released here and
            // WindowProc deletes the vector. If posting fails, the unique_ptr still owns it and
            // frees it.
            if (krgui::PostMessage(self, done, 0, reinterpret_cast<LPARAM>(pages.get()),
                                   &krgui::FreeDelete<std::vector<CachePageRecord>>))
                pages.release();
        });
    }

    // The strip is rebuilt for each document, since its items depend on page count and page
    // height. On the first call the pointer is null and the delete does nothing.
    delete m_pageStrip;
    m_pageStrip = new CNotePageListPanel();
    m_pageStrip->setParent(this);
    m_pageStrip->SetNotifyWnd(GetSafeHwnd());
    m_pageStrip->setGeometry(width() - kPageStripWidth, 0, kPageStripWidth, height());
    const uint64_t h = m_model.GetPageHeight();
    for (uint32_t i = 0; i < count; ++i) {
        // An item's id is not a document id but the page's scroll position packed into a GSID.
        // With a page height of 1000 the third item (i = 2) has 2000 and the label number 3.
        // WM_NOTE_SELECT_ITEM turns the id back into a position. The height is 64 bits wide, so
        // the product doesn't overflow in 32.
        const GSID seek = GSID::FromValue(h * i);
        m_pageStrip->AddPage(seek.Low, seek.High, QString::fromUtf8("第%1页").arg(i + 1));
    }
    m_pageStrip->hide();
    LoadCursors();
    // The tool outlives a change of document, so its cursor has to be set again after the files
    // are loaded.
    UseCursor(m_nTool == kChalk ? kChalkCursor : m_nTool == kEraser ? kEraserCursor : kOpenHand);
    return 1;
}

void CNoteOfficeViewStatic::GotoNextPage() {
    KRLOG(kModule, 0, "Goto Next Page\n");
    m_model.NextPage();
    const GSID seek = GSID::FromValue(m_model.GetSeek());
    // The strip's items are keyed by position, so the model has to move first; its new seek then
    // names the item to check.
    if (m_pageStrip) m_pageStrip->CheckOnly(seek.Low, seek.High);
    update();
}

void CNoteOfficeViewStatic::GotoPreviousPage() {
    KRLOG(kModule, 0, "Goto Previous Page\n");
    m_model.PrevPage();
    const GSID seek = GSID::FromValue(m_model.GetSeek());
    if (m_pageStrip) m_pageStrip->CheckOnly(seek.Low, seek.High);
    update();
}

int CNoteOfficeViewStatic::GetTeacherDisplaySize(uint32_t* width, uint32_t* height) const {
    if (!width || !height) {
        KRLOG(kModule, 6, "get teacher display size but param is null.(%d, %d)\n", width ? 1 : 0, height ? 1 : 0);
        return 0;
    }
    m_model.GetTeacherViewSize(width, height);
    return 1;
}

// Gathers the state from the model, except the tool, which this view keeps itself. The model's
// unsigned sizes and seek are narrowed to the record's signed fields.
OFFICE_SYNC_PARAM CNoteOfficeViewStatic::FillSyncParam() const {
    OFFICE_SYNC_PARAM p;
    const GSID id = GetGsid();
    p.uGSIDLow = id.Low;
    p.uGSIDHigh = id.High;
    p.nSeek = static_cast<int32_t>(m_model.GetSeek());
    p.nPageWidth = static_cast<int32_t>(m_model.GetPageWidth());
    p.nPageHeight = static_cast<int32_t>(m_model.GetPageHeight());
    p.nPageCount = static_cast<int32_t>(m_model.GetPageCount());
    uint32_t tw = 0, th = 0;
    m_model.GetTeacherViewSize(&tw, &th);
    p.uTeacherViewWidth = static_cast<int32_t>(tw);
    p.uTeacherViewHeight = static_cast<int32_t>(th);
    p.uPenColor = m_model.GetPenColor();
    p.nTool = m_nTool;
    p.nDisplayMode = m_model.GetDisplayMode();
    return p;
}

void CNoteOfficeViewStatic::SetFullScreenState(int state) {
    if (m_toggle) m_toggle->SetToggleState(state);
}

// Stretches the visible band over the whole target without keeping its proportions. Without a band
// the target stays white. Unlike TapeImage it never adds the cursor.
void CNoteOfficeViewStatic::DrawCurrentPicture(QImage* target) {
    if (!target || target->isNull()) return;
    target->fill(Qt::white);
    if (const QImage* band = m_model.GetPaintBitmap()) {
        QPainter p(target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target->rect(), *band);
    }
}

// Room messages ------------------------------------------------------------------------

void CNoteOfficeViewStatic::Send(const OfficeWireMessage& m) {
    if (m_sink) m_sink(m);
}

// Carries the scroll position along with the state, so a receiver can follow scrolling from these
// events alone. State 0 means a gesture is going on, 1 that none is.
void CNoteOfficeViewStatic::SendEvent(uint32_t state) {
    const uint32_t tick = GetMsTick();
    Send(MakeOfficeEvent(state, static_cast<int32_t>(m_model.GetSeek()), tick));
    KRLOG(kModule, 0, "[CUSTOM_MSG_OFFICEVIEW_EVENT] Teacher.Static:%u, Ticked:%u\n", state, tick);
}

// Called by the model through the listener set in the constructor. A page that leaves the view is
// uploaded if it has marks not yet sent; a page that enters is announced to the room.
void CNoteOfficeViewStatic::OnPageNotice(UINT message, int page, PageImageEntry* entry) {
    if (message == WM_NOTE_PAGE_OUT) {
        if (entry && entry->bAnnotated && entry->bUploadPending) {
            if (m_exchange) m_exchange->AddPageJob(GetGsid(), page, entry->picture);
            // Cleared so that scrolling the same page out again doesn't upload it twice. This also
            // happens when there is no exchange to upload to.
            entry->bUploadPending = 0;
        }
    } else if (message == WM_NOTE_PAGE_IN && entry) {
        Send(MakeOfficePageIn(static_cast<uint32_t>(page), GetGsid()));
        KRLOG(kModule, 0, "Teacher Send Page OutMode:[GSID:%s, uSeq:%d]\n", GsidText(GetGsid()).c_str(), page);
    }
}

// Mouse --------------------------------------------------------------------------------

void CNoteOfficeViewStatic::OnLButtonDown(QPoint point) {
    m_bFirstMove = 1;
    if (m_nState == 1) {
        // The stroke timer queues points even while no button is down. They are sent off before
        // state 0, so they can't be taken for the beginning of this stroke.
        m_queue.Send();
        SendEvent(0);
        m_nState = 0;
    }
    // Two starting points are kept: m_downPoint moves along with each drag step, while m_dragStart
    // stays where the button went down and is used to recognize a swipe on release.
    m_downPoint = point;
    setFocus();
    ShowPageStrip(false);
    if (m_nTool == kMove) {
        m_dragStart = point;
        UseCursor(kClosedHand);
    }
}

void CNoteOfficeViewStatic::OnMouseMove(unsigned keyFlags, QPoint point) {
    (void)point;
    // This compares for equality and doesn't test a bit, so MK_LBUTTON together with any other
    // flag also lands here and ends the gesture. QPoint(0, 0) stands for "no point" in both
    // members.
    if (keyFlags != MK_LBUTTON) {
        if (m_nTool == kMove && m_dragStart != QPoint(0, 0)) UseCursor(kOpenHand);
        m_lastStroke = QPoint(0, 0);
        m_dragStart = QPoint(0, 0);
        // A button released outside the view ends the gesture here.
        if (m_nState == 0) {
            SendEvent(1);
            m_nState = 1;
        }
    }
    // Runs once per press, on the first move with the button held, so a plain click leaves the
    // parent's layout alone. The stroke itself isn't drawn here but in StrokeStep.
    if (keyFlags == MK_LBUTTON && m_bFirstMove) {
        if (HWND parent = HwndOf(parentWidget())) {
            krgui::SendMessage(parent, WM_NOTE_CHANGE_LAYOUT, 1, 0);
            krgui::SendMessage(parent, WM_NOTE_SHOW_LISTS, 0, 0);
        }
        m_bFirstMove = 0;
    }
}

void CNoteOfficeViewStatic::OnLButtonUp(QPoint point) {
    m_lastStroke = QPoint(0, 0);
    // The end mark goes in before the flush, so the last batch closes the stroke. If the gesture
    // has already ended in OnMouseMove, the mark waits for the send timer.
    m_queue.PushEndMark();
    if (m_nState == 0) {
        m_queue.Send();
        SendEvent(1);
        m_nState = 1;
    }
    if (m_nTool == kMove) {
        m_dragEnd = point;
        const int dx = m_dragEnd.x() - m_dragStart.x(), dy = m_dragEnd.y() - m_dragStart.y();
        // A swipe is a nearly level drag of more than 400 pixels. From (900, 300) to (450, 340),
        // dx is -450 and dy 40, so the page strip opens; the same distance to the right asks the
        // parent for its lists. A dx of exactly 400 is too short. A start of (0, 0) means the
        // press was never recorded or was cleared by OnMouseMove.
        if (m_dragStart != QPoint(0, 0) && std::abs(dy) < 100 && std::abs(dx) > 400) {
            if (dx < 0) {
                ShowPageStrip(true);
            } else if (HWND parent = HwndOf(parentWidget())) {
                krgui::SendMessage(parent, WM_NOTE_SHOW_LISTS, 1, 0);
            }
            update();
        }
        m_dragStart = QPoint(0, 0);
        UseCursor(kOpenHand);
    }
}

void CNoteOfficeViewStatic::OnMouseWheel(int delta) {
    // While the strip is open the document stays where it is.
    if (m_pageStrip && m_pageStrip->isVisible()) return;
    m_model.ScrollByWheel(delta);
    m_model.ReportVisiblePages();
    // Repeats the current state instead of a fixed one, because the wheel can turn in the middle
    // of a stroke and must not end it for the receivers.
    SendEvent(static_cast<uint32_t>(m_nState));
    update();
}

// The end mark and the cleared m_lastStroke keep the point of leaving and the point of coming back
// from being joined by a line, in the room and here. The gesture state isn't touched; a later move
// or release settles it.
void CNoteOfficeViewStatic::OnMouseLeave() {
    if (HWND parent = HwndOf(parentWidget())) krgui::SendMessage(parent, WM_MOUSELEAVE, 0, 0);
    m_lastStroke = QPoint(0, 0);
    m_queue.PushEndMark();
}

void CNoteOfficeViewStatic::OnSize(int w, int h) {
    if (w <= 0 || h <= 0) return;
    if (m_pageStrip) m_pageStrip->setGeometry(w - kPageStripWidth, 0, kPageStripWidth, h);
    if (m_toggle) m_toggle->OnParentResize(static_cast<unsigned>(w), static_cast<unsigned>(h));
    // This is the teacher's own window, so its size is both the teacher size and the local size,
    // and the room is told about it.
    m_model.SetTeacherViewSize(w, h);
    m_model.SetLocalViewSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    Send(MakeOfficeChange(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    KRLOG(kModule, 0, "CUSTOM_MSG_OFFICEVIEW_CHANGE CNoteOfficeViewStatic::OnSize(width:%d, height:%d)\n", w, h);
}

void CNoteOfficeViewStatic::LoadCursors() {
    // UseCursor indexes m_cursors by CursorKind, so the order of these names has to follow that
    // enumeration.
    static const char* const kFiles[kCursorKinds] = {"openhand.cur", "closedhand.cur", "chalk.ani", "Eraser.ani"};
    for (int i = 0; i < kCursorKinds; ++i) m_cursors[i] = LoadCursorFile(SkinFilePath(kFiles[i]));
}

// Sets the widget's cursor and keeps its picture as well, since TapeImage has to draw the cursor
// into its image by hand. A file that didn't load leaves the picture empty, and TapeImage then
// draws none.
void CNoteOfficeViewStatic::UseCursor(CursorKind kind) {
    const NoteCursorFile& c = m_cursors[kind];
    setCursor(c.Cursor());
    // The hands are their files' pictures; chalk and eraser go through the
    // icon conversion, as any other cursor would.
    if (!c.Loaded())
        m_cursorPicture = QImage();
    else if (kind == kOpenHand || kind == kClosedHand)
        m_cursorPicture = c.picture;
    else
        m_cursorPicture = IconToArgbBitmap(c.picture);
}

QPoint CNoteOfficeViewStatic::CursorInClient() const {
    return mapFromGlobal(m_cursor ? m_cursor() : QCursor::pos());
}

// One step of a running gesture, fed from the timer with the polled cursor position. The first
// step of a chalk or eraser stroke merely stores the point, so a line appears from the second step
// on.
void CNoteOfficeViewStatic::StrokeStep(QPoint p) {
    if (m_nState != 0) return;
    switch (m_nTool) {
        case kMove:
            m_model.DragBy(m_downPoint.y(), p.y());
            m_model.ReportVisiblePages();
            SendEvent(0);
            // The next step measures from here. A press at y 300 followed by steps at 280 and 250
            // drags by 20 and then 30; without this line the second step would drag by 50.
            m_downPoint = p;
            update();
            break;
        case kChalk:
            if (m_lastStroke != QPoint(0, 0)) {
                m_model.DrawChalkLine(m_lastStroke.x(), m_lastStroke.y(), p.x(), p.y());
                // Repaints just the box around the new piece. normalized() is needed for strokes
                // going up or left, and the margin covers ink beside the line itself.
                update(QRect(m_lastStroke, p).normalized().adjusted(-10, -10, 10, 10).intersected(rect()));
            }
            break;
        case kEraser:
            if (m_lastStroke != QPoint(0, 0)) {
                m_model.DrawEraserBitmapLine(m_lastStroke.x(), m_lastStroke.y(), p.x(), p.y());
                update(QRect(m_lastStroke, p).normalized().adjusted(-5, -5, 5, 5).intersected(rect()));
            }
            break;
        default:
            break;
    }
    m_lastStroke = p;
}

void CNoteOfficeViewStatic::OnTimer(unsigned id) {
    if (!isVisible()) return;
    if (id == kStrokeTimer) {
        const QPoint p = CursorInClient();
        if (!rect().contains(p)) return;
        // (0, 0) is the "no point" value of m_lastStroke, so it isn't drawn as a stroke point,
        // though it is still queued. Points are queued whether or not a button is down.
        if (p != QPoint(0, 0)) StrokeStep(p);
        m_queue.PushPoint(p.x(), p.y());
    } else if (id == kSendTimer) {
        m_queue.Send();
    }
}

// Tools --------------------------------------------------------------------------------

void CNoteOfficeViewStatic::SelectTool(unsigned tool) {
    m_lastStroke = QPoint(0, 0);
    switch (tool) {
        case kChalk:
        case kEraser:
        case kMove:
            m_nTool = static_cast<int>(tool);
            UseCursor(tool == kChalk ? kChalkCursor : tool == kEraser ? kEraserCursor : kOpenHand);
            break;
        // Clearing is an action and not a mode: m_nTool and the cursor stay, so the teacher goes
        // on with the tool used before. Cached copies are deleted for the reported pages, both
        // ends included, so 3 to 5 deletes three of them.
        case kClear:
            m_model.ClearMarks();
            if (m_exchange)
                for (uint32_t p = m_model.GetFirstReportedPage(); p <= m_model.GetLastReportedPage(); ++p)
                    m_exchange->DeleteCacheFile(GetGsid(), static_cast<int>(p));
            update();
            break;
        default:
            break;
    }
    // The pending stroke is closed and sent before the tool message, so its points aren't applied
    // with the new tool. An unknown tool changes nothing here but is sent all the same.
    m_queue.PushEndMark();
    m_queue.Send();
    const uint32_t tick = GetMsTick();
    Send(MakeOfficeTools(tool, 0, tick));
    KRLOG(kModule, 0, "[CUSTOM_MSG_OFFICEVIEW_TOOLS] teacher Tools:%u, Ticked:%u\n", tool, tick);
}

void CNoteOfficeViewStatic::SetPenColor(uint32_t argb) {
    // The model gets an opaque color whatever alpha came in: 0x00FF8000 becomes 0xFFFF8000. The
    // message carries the value as it was passed.
    m_model.SetPenColor((argb & 0x00FFFFFFu) | 0xFF000000u);
    const uint32_t tick = GetMsTick();
    Send(MakeOfficeColor(argb, tick));
    KRLOG(kModule, 0, "[CUSTOM_MSG_OFFICEVIEW_TOOLS] Tools:%d, Ticked:%u\n", OFFICE_TOOL_COLOR, tick);
}

// Draws the visible band stretched to the target and, if *flag is 1, the cursor over it. A null
// flag means no cursor. The target is left unchanged when there is no band.
int CNoteOfficeViewStatic::TapeImage(QImage* target, const int* flag) {
    if (!target || target->isNull()) {
        KRLOG(kModule, 6, "Tape Office Viewer Clone Img is nil\n");
        return 0;
    }
    const QImage* band = m_model.GetPaintBitmap();
    if (!band) {
        KRLOG(kModule, 6, "GetPaintBitmap Result nil\n");
        return 0;
    }
    target->fill(Qt::white);
    QPainter p(target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target->rect(), *band);
    const QPoint c = CursorInClient();
    if (flag && *flag == 1 && rect().contains(c) && !m_cursorPicture.isNull() && width() > 0 && height() > 0) {
        // The position is scaled from view to target, the cursor picture isn't. In a view 800 wide
        // and a target 400 wide, x 200 becomes 100. The width and height tests above keep the
        // division from failing.
        const int x = c.x() * target->width() / width(), y = c.y() * target->height() / height();
        p.drawImage(QPoint(x, y), m_cursorPicture);
    }
    return 1;
}

void CNoteOfficeViewStatic::ShowPageStrip(bool show) {
    if (!m_pageStrip) return;
    m_pageStrip->setVisible(show);
    if (show) {
        m_pageStrip->raise();
        // Thumbnails are refreshed on showing and not while hidden, so the strip catches up with
        // marks made in the meantime.
        m_pageStrip->RefreshVisibleThumbnails();
    }
}

LRESULT CNoteOfficeViewStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The number is registered at run time and so can't be a case label; it has to be tested ahead
    // of the switch.
    if (message == m_cachePagesMessage) {
        auto* pages = reinterpret_cast<std::vector<CachePageRecord>*>(lParam);
        if (pages) m_model.ApplyAnnotatedPages(pages->data(), pages->size());
        // The vector was released by the fetch thread when it posted, so it is freed here, also
        // when it holds no pages.
        delete pages;
        update();
        return 1;
    }
    switch (message) {
        case WM_NOTE_SELECT_ITEM:
            // The two parameters are the strip item's id, which is the page's scroll position.
            m_model.SetSeek(static_cast<uint32_t>(GSID::FromParams(wParam, lParam).Value()));
            m_model.ReportVisiblePagesAfterJump();
            if (m_pageStrip) m_pageStrip->UncheckAll();
            update();
            SendEvent(1);
            return 1;
        // Both messages draw the page at the given position into the caller's image; the second
        // also stores the result in the strip's item.
        case WM_NOTE_GET_THUMBNAIL:
        case WM_NOTE_PAGE_THUMBNAIL: {
            auto* id = reinterpret_cast<const GSID*>(wParam);
            auto* target = reinterpret_cast<QImage*>(lParam);
            if (!id || !target) return 0;
            m_model.DrawPageToBitmap(id->Value(), target);
            if (message == WM_NOTE_PAGE_THUMBNAIL && m_pageStrip) m_pageStrip->SetItemPicture(id->Low, id->High, *target);
            return 1;
        }
        case WM_NOTE_SHOW_PAGE_LIST:
            clearFocus();
            ShowPageStrip(true);
            return 1;
        case WM_NOTE_SHOW_LISTS:
            ShowPageStrip(lParam != 0);
            return 1;
        case WM_NOTE_SELECT_TOOL:
            SelectTool(static_cast<unsigned>(wParam));
            return 1;
        case WM_NOTE_PEN_COLOR:
            SetPenColor(static_cast<uint32_t>(wParam));
            return 1;
        case WM_NOTE_GET_TAPE_IMAGE:
            return TapeImage(reinterpret_cast<QImage*>(wParam), reinterpret_cast<const int*>(lParam));
        case WM_NOTE_GET_GSID:
            // The high half goes through wParam and the low half through lParam. Either pointer
            // may be null if that half isn't wanted.
            if (wParam) *reinterpret_cast<uint32_t*>(wParam) = GetGsid().High;
            if (lParam) *reinterpret_cast<uint32_t*>(lParam) = GetGsid().Low;
            return 1;
        case WM_NOTE_TOGGLE_CLICK: {
            const auto* packed = reinterpret_cast<const uint32_t*>(lParam);
            if (!packed || !m_toggle) return 0;
            // Two 16-bit screen coordinates share one value, x in the low half. The signed casts
            // matter for a screen left of or above the main one: 0x0064FFF6 is x -10, y 100.
            const QPoint screen(static_cast<int16_t>(*packed & 0xFFFF), static_cast<int16_t>(*packed >> 16));
            const QPoint local = m_toggle->mapFromGlobal(screen);
            if (!m_toggle->rect().contains(local)) return 0;
            if (wParam == 1) m_toggle->OnLButtonDown(MK_LBUTTON, local);
            if (wParam == 2) m_toggle->OnLButtonUp(0, local);
            return 1;
        }
        case WM_NOTE_TOGGLE_MOVED: {
            if (!m_toggle) return 0;
            QImage own(size(), QImage::Format_ARGB32);
            // The cursor is left out, or it would stay behind as part of the button's background.
            // The image has the view's size, so the button's geometry cuts out exactly what lies
            // under it.
            const int flag = 0;
            if (!TapeImage(&own, &flag)) return 0;
            const QImage back = own.copy(m_toggle->geometry());
            m_toggle->SetBackImage(&back);
            update(m_toggle->geometry());
            return 1;
        }
        default:
            return 0;
    }
}

// Qt events ----------------------------------------------------------------------------

void CNoteOfficeViewStatic::paintEvent(QPaintEvent*) {
    if (!isVisible()) return;
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    // The picture is put together off screen and copied in one go. The inner block ends the
    // painter on `img` before that image is drawn, and the frame comes after the band so it isn't
    // covered.
    img.fill(Qt::white);
    {
        QPainter p(&img);
        if (const QImage* band = m_model.GetPaintBitmap()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(img.rect(), *band);
        }
        p.setPen(QPen(Qt::black, 2.0));
        p.drawRect(QRectF(2, 2, width() - 4, height() - 4));
    }
    QPainter p(this);
    p.drawImage(QPoint(0, 0), img);
}

void CNoteOfficeViewStatic::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    OnSize(width(), height());
}

void CNoteOfficeViewStatic::mousePressEvent(QMouseEvent* e) {
    // Other buttons are ignored here and on release, so they can't start or finish a gesture.
    if (e->button() == Qt::LeftButton) OnLButtonDown(e->position().toPoint());
}

void CNoteOfficeViewStatic::mouseMoveEvent(QMouseEvent* e) {
    OnMouseMove(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteOfficeViewStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) OnLButtonUp(e->position().toPoint());
}

// Qt delivers the second press of a double click as this event and not as a press, so no new
// gesture starts. The release after it finds m_nState at 1 and just queues an end mark.
void CNoteOfficeViewStatic::OnLButtonDblClk(QPoint) {
    SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
}

void CNoteOfficeViewStatic::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) OnLButtonDblClk(e->position().toPoint());
}

void CNoteOfficeViewStatic::wheelEvent(QWheelEvent* e) {
    OnMouseWheel(e->angleDelta().y());
}

void CNoteOfficeViewStatic::leaveEvent(QEvent*) {
    OnMouseLeave();
}
