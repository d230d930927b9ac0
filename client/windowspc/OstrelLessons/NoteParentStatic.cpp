/*
 * Holds the teaching area together: the blackboard, the open documents' views, the document list
 * and the tool strip, with m_current naming the one item that messages go to. Window messages
 * enter through WindowProc, which either handles them here or hands them to the current item by
 * RouteToCurrent. Opening, selecting and closing a document keep m_views, the list, the strip and
 * the room in step. Timers report the current state to the room, bring the lists back after the
 * pointer has left, and start a worker that asks for the last shown document.
 */
#include "NoteParentStatic.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <string>

#include "KRLog.h"
#include "KRSkin.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "NoteBlackTools.h"
#include "NoteDocimgUpdata.h"
#include "NoteGraphChoosePanal.h"
#include "NoteOfficeViewStatic.h"
#include "NotePPTViewStatic.h"
#include "NoteStatic.h"
#include "VentrelInfoBase.h"

// Set when a teaching area is constructed and again when its background is set; the destructor
// clears it only if it still names that area.
HWND g_hTeachingAreaWnd = 0;

namespace {

const char kModule[] = "CNoteParentStatic";
// The room's shown document as timer 102's worker read it.
constexpr UINT kShownDocRead = WM_NOTE_SELECT_ITEM;
// Geometry for a view that is opened before the first Layout has worked out m_boardRect.
const QRect kNoBoardRect(0, 0, 1170, 827);

}  // namespace

// The callbacks get working defaults: no sharing, send mode 1 without g_pVentrel, and "not a
// teacher" without it, in which case OnTimer does nothing.
CNoteParentStatic::CNoteParentStatic(QWidget* parent)
    : KRWnd(parent),
      m_board(std::make_unique<CNoteStatic>()),
      m_list(std::make_unique<CNoteFileListPanel>()),
      m_sink([](const OfficeWireMessage& m) { return SendOfficeMessage(m); }),
      m_exchange(g_DocumentUpdate),
      m_cursor([] { return QCursor::pos(); }),
      m_share([] { return 0; }),
      m_sendMode([] { return g_pVentrel ? int(g_pVentrel->GetTeacherSendMode()) : 1; }),
      m_teacher([] { return g_pVentrel && g_pVentrel->GetLoginUserType() == 1 ? 1 : 0; }) {
    setMouseTracking(true);
    m_board->Create(this, QRect(0, 0, 0, 0));
    m_list->setParent(this);
    m_list->SetNotifyWnd(GetSafeHwnd());
    // The zero id stands for the blackboard everywhere here: it is the list's first entry and also
    // what CloseDocument falls back to.
    m_list->AddDocumentEntry(GSID{}, QString::fromUtf8("黑板教学区"));
    m_list->raise();
    m_list->show();
    m_list->RefreshAllThumbnails();
    m_strip = std::make_unique<CNoteBlackTools>();
    m_strip->Create(QString::fromUtf8("工具"), 0x56000000, QRect(), this, 0);
    m_strip->SetNoticeWndHandle(GetSafeHwnd());
    // Raised after the list, so the strip lies on top where the two overlap.
    m_strip->raise();
    m_toolStrip = m_strip->GetSafeHwnd();
    g_hTeachingAreaWnd = GetSafeHwnd();
}

CNoteParentStatic::~CNoteParentStatic() {
    KillTimer(kSyncTimer);
    KillTimer(kShownDocTimer);
    KillTimer(kListsTimer);
    // The worker uses m_readRunning through this, so it must have ended before the members go.
    StopShownDocumentRead();
    m_views.clear();
    m_strip.reset();
    m_list.reset();
    // The board was handed a bare pointer to m_background, so it is destroyed here, while that
    // picture still exists.
    m_board.reset();
    if (g_hTeachingAreaWnd == GetSafeHwnd()) g_hTeachingAreaWnd = 0;
}

// The list is restored before the timers start, so that a remembered document can already have its
// entry when the answer about the shown one arrives.
void CNoteParentStatic::OnCreated() {
    m_list->RestoreFromRegister();
    m_list->RefreshAllThumbnails();
    SetTimer(kShownDocTimer, KRGetTiming().teachAreaShownDocMs);
    SetTimer(kSyncTimer, KRGetTiming().teachAreaSyncMs);
}

int CNoteParentStatic::IsConverterIdle() const { return m_list->IsConverterBusy() ? 0 : 1; }

bool CNoteParentStatic::IsTeacher() const { return m_teacher && m_teacher() == 1; }

// The layout message is handled while the old flag still stands. Switching off (0) therefore first
// brings the strip to state 1 and then freezes it, while switching on from 0 changes nothing until
// the next layout message.
void CNoteParentStatic::EnableToolsStrip(int allow) {
    krgui::SendMessage(GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 1, 0);
    m_nLayoutFlag = allow;
}

// The new picture is loaded aside first, so a file that can't be read returns 0 and leaves the
// current background in place.
int CNoteParentStatic::SetBlackBroadBackImage(const QString& path) {
    auto picture = std::make_unique<QImage>(path);
    if (picture->isNull()) return 0;
    m_background = std::move(picture);
    g_hTeachingAreaWnd = GetSafeHwnd();
    update();
    return m_board->SetBackgroundImage(m_background.get());
}

int CNoteParentStatic::BindWritingPad() {
    if (!m_board) {
        KRLOG(kModule, 6, "BindWritingPad m_ChildBlackBroad is Null\n");
        return 0;
    }
    return m_board->BindWritingPad();
}

// Goes through the strip's toolbar, not straight to the board; without a strip or toolbar the call
// has no effect.
void CNoteParentStatic::SelectTool(int tool) {
    if (CNoteToolsContorl* tools = m_strip ? m_strip->Toolbar() : nullptr) tools->SelectTool(tool);
}

// Reaches the board only. A document's view gets its colour through WM_NOTE_PEN_COLOR, which is
// routed to the current item.
void CNoteParentStatic::SetPenColor(uint32_t argb) { m_board->SetPenColor(argb); }

void CNoteParentStatic::SetFullScreenState(int state) {
    m_board->SetToggleState(state);
    for (DocumentViewEntry& e : m_views) {
        // SetFullScreenState isn't virtual, so slides must be called by their own type, or their
        // menu text would not follow. Hidden views are updated too, so they are right when shown
        // later.
        if (auto* slides = dynamic_cast<CNotePPTViewStatic*>(e.view.get()))
            slides->SetFullScreenState(state);
        else
            e.view->SetFullScreenState(state);
    }
}

// The pointer stays owned by m_views and is good only until CloseDocument erases the entry. Null
// for an id that isn't open.
CNoteOfficeViewStatic* CNoteParentStatic::FindView(GSID id) const {
    for (const DocumentViewEntry& e : m_views)
        if (e.id == id) return e.view.get();
    return nullptr;
}

// Layout -------------------------------------------------------------------------------

void CNoteParentStatic::resizeEvent(QResizeEvent*) {
    if (width() > 0 && height() > 0) Layout(rect());
}

void CNoteParentStatic::showEvent(QShowEvent*) {
    // The cut picture belongs to this handler and is freed when it ends. If it or the strip is
    // missing, the strip isn't shown.
    std::unique_ptr<QImage> back(CutSkinPicture(g_pBitmapWidget, 404, 96, 39, 60));
    if (!m_strip || !back) {
        KRLOG(kModule, 6, "OnShowWindow Param is NULL, %d, %d\n", m_strip ? 1 : 0, back ? 1 : 0);
        return;
    }
    m_strip->SetBackGroudImage(back.get());
    m_strip->show();
}

void CNoteParentStatic::SetLayoutState(int state) {
    m_nLayoutState = state;
    m_board->SetLayoutState(state);
    if (m_strip) {
        m_strip->setGeometry(StripRect(state));
        m_strip->SetLayoutState(state);
        m_strip->raise();
    }
}

// Works out all rectangles from the client area. QRect built from two points includes its last row
// and column, hence the many - 1. A client of 1000 x 700 gives a board from (9, 10) to (989, 666),
// which is 981 x 657.
void CNoteParentStatic::Layout(const QRect& client) {
    const int l = client.left(), t = client.top(), r = client.left() + client.width(),
              b = client.top() + client.height();
    m_boardRect = QRect(QPoint(l + 9, t + 10), QPoint(r - 10 - 1, b - 33 - 1));
    m_board->setGeometry(m_boardRect);
    const int sl = l + 9, sr = r - 10;
    // Three heights for the strip, all ending at the same bottom row: 22, 72 and 115 pixels. The
    // two taller ones reach up over the board, which is why SetLayoutState raises the strip.
    m_stripRects[0] = QRect(QPoint(sl, b - 34), QPoint(sr - 1, b - 12 - 1));
    m_stripRects[1] = QRect(QPoint(sl, b - 84), QPoint(sr - 1, b - 12 - 1));
    m_stripRects[2] = QRect(QPoint(sl, b - 127), QPoint(sr - 1, b - 12 - 1));
    // Every resize puts the strip back to state 2, whatever OnChangeLayout had chosen before.
    SetLayoutState(2);
    m_listRect = QRect(QPoint(9, 10), QPoint(160 - 1, b - t - 22 - 1));
    m_list->setGeometry(m_listRect);
    // Hidden views are resized as well, so SelectItem only has to show them.
    for (DocumentViewEntry& e : m_views) e.view->setGeometry(m_boardRect);
}

// Kinds 2 and 3 hide the lists and become the layout state themselves; any other kind leads to
// state 1. Nothing happens while EnableToolsStrip has set the flag to 0.
void CNoteParentStatic::OnChangeLayout(int kind) {
    if (!m_nLayoutFlag) return;
    CNoteToolsContorl* tools = m_strip ? m_strip->Toolbar() : nullptr;
    if (kind == 2 || kind == 3) {
        // Kind 3 leaves the tool popups open; the other kinds close them.
        if (kind == 2 && tools) tools->HidePopupPanels();
        m_list->hide();
        SetLayoutState(kind);
        // Goes through ShowLists, which also tells the current document's view to put its page
        // strip away.
        krgui::SendMessage(GetSafeHwnd(), WM_NOTE_SHOW_LISTS, 0, 0);
    } else {
        m_board->setGeometry(m_boardRect);
        if (tools) tools->HidePopupPanels();
        SetLayoutState(1);
    }
    update();
}

// Painting -----------------------------------------------------------------------------

void CNoteParentStatic::paintEvent(QPaintEvent*) {
    // The picture is only tested for here; it was given to the board, and this area paints just
    // the ground and the frame around it.
    if (m_background) {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(0xFFD5EBEB));
        p.setPen(QPen(QColor::fromRgba(0xFF5492C7), 4));
        p.drawRect(rect().adjusted(2, 2, -2, -2));
    }
    // The board entry's picture is refreshed after the paint, so that it
    // never schedules another paint of the area from inside one.
    if (m_list->isVisible() && m_current.IsBoard())
        QMetaObject::invokeMethod(this, [this] { RefreshBoardThumbnail(); }, Qt::QueuedConnection);
}

void CNoteParentStatic::RefreshBoardThumbnail() {
    // The call was queued by paintEvent, so the list may have been hidden in the meantime.
    if (!m_list || !m_list->isVisible()) return;
    QImage page(kThumbW, kThumbH, QImage::Format_ARGB32);
    page.fill(Qt::white);
    int flag = 0;
    // The board is asked directly with the tape message, which takes the target image first and a
    // flag second; the flag is 0 here.
    m_board->WindowProc(WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&page), reinterpret_cast<LPARAM>(&flag));
    // Only a changed picture is set: setting one repaints the entry, and so
    // this area, which would ask again.
    if (page == m_boardPicture) return;
    m_list->SetItemPicture(0, 0, page);
    m_boardPicture = page;
}

// Mouse and timers ---------------------------------------------------------------------

void CNoteParentStatic::mouseMoveEvent(QMouseEvent* e) {
    // A pointer that is back in the area cancels the pending return of the lists.
    KillTimer(kListsTimer);
    QWidget::mouseMoveEvent(e);
}

void CNoteParentStatic::leaveEvent(QEvent*) {
    // The real pointer position decides, not the event alone: the timer starts only if the pointer
    // is outside the area's rectangle.
    if (!rect().contains(mapFromGlobal(m_cursor()))) SetTimer(kListsTimer, KRGetTiming().teachAreaListsMs);
}

void CNoteParentStatic::OnTimer(unsigned id) {
    // This check comes before the KillTimer calls, so for a login that isn't a teacher yet the
    // one-shot timers are not used up and come round again.
    if (!IsTeacher()) return;
    switch (id) {
        case kListsTimer:
            KillTimer(kListsTimer);
            // The pointer may have come back without a move event reaching this widget, so its
            // position is checked once more.
            if (rect().contains(mapFromGlobal(m_cursor()))) return;
            krgui::SendMessage(GetSafeHwnd(), WM_NOTE_SHOW_LISTS, 1, 1);
            krgui::SendMessage(GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 1, 0);
            return;
        case kShownDocTimer:
            // Killed before the question is asked, so this timer does its work once; the sync
            // timer below keeps running.
            KillTimer(kShownDocTimer);
            AskShownDocument();
            return;
        case kSyncTimer:
            Sync();
            return;
        default:
            return;
    }
}

// The read waits on the web server, so it runs on a worker; the answer comes
// back as a posted selection.
void CNoteParentStatic::AskShownDocument() {
    // A thread stays joinable after its work is done until it is joined, so this also prevents a
    // second read once the first has finished.
    if (!m_exchange || m_read.joinable()) return;
    m_readRunning.store(1);
    // The handle and the exchange are copied for the worker, so it doesn't read these members
    // while the window's thread may change them.
    const HWND self = GetSafeHwnd();
    CNoteDocimgUpdata* exchange = m_exchange;
    m_read = std::thread([this, self, exchange] {
        const GSID id = GSID::FromValue(exchange->GetShellOfficeGSID(&m_readRunning));
        // Posted, not called, because SelectItem works on widgets and must run on the window's
        // thread. After a stop the answer is dropped.
        if (m_readRunning.load()) krgui::PostMessage(self, kShownDocRead, id.WParam(), id.LParam());
    });
}

void CNoteParentStatic::StopShownDocumentRead() {
    // The flag must fall before the join: the read is given its address, and the worker checks it
    // before posting.
    m_readRunning.store(0);
    if (m_read.joinable()) m_read.join();
}

// Room messages ------------------------------------------------------------------------

void CNoteParentStatic::Send(const OfficeWireMessage& m) {
    if (m_sink) m_sink(m);
}

void CNoteParentStatic::TellToolStrip() {
    if (m_toolStrip)
        krgui::SendMessage(m_toolStrip, WM_NOTE_CURRENT_DOCUMENT, m_current.WParam(), m_current.LParam());
}

// The view's fields come from the given id, but the ids written are always those of m_current, so
// callers pass m_current. The board, or a view without a page size, gets 990 x 1400, so neither
// side is ever 0.
OFFICE_SYNC_PARAM CNoteParentStatic::BuildSyncParam(GSID id) const {
    OFFICE_SYNC_PARAM p;
    if (const CNoteOfficeViewStatic* view = FindView(id); view && !id.IsBoard()) p = view->FillSyncParam();
    p.uGSIDLow = m_current.Low;
    p.uGSIDHigh = m_current.High;
    if (p.nPageWidth == 0 || p.nPageHeight == 0) {
        p.nPageWidth = 990;
        p.nPageHeight = 1400;
    }
    return p;
}

void CNoteParentStatic::Sync() {
    OFFICE_SYNC_PARAM p = BuildSyncParam(m_current);
    const int share = m_share ? m_share() : 0;
    const int mode = m_sendMode ? m_sendMode() : 1;
    // The document's record goes out only for an open document, with no sharing and a send mode
    // other than 0 and 2; otherwise the room gets a default record. For example, a document in
    // mode 1 without sharing is sent in full, and the same document in mode 2 is not.
    if (m_current.IsBoard() || share || mode == 0 || mode == 2) {
        KRLOG(kModule, 0, "oGSID Set Zero.%u, %u, %d, %d\n", m_current.Low, m_current.High, share, mode);
        p = OFFICE_SYNC_PARAM{};
    }
    Send(MakeOfficeSyncParam(p));
    KRLOG(kModule, 0, "[CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM]GSID:%s, Seek:%d\n", GsidText(p.Id()).c_str(), p.nSeek);
}

// Documents ----------------------------------------------------------------------------

int CNoteParentStatic::OnOfficeViewInit(const OfficeViewInitRecord* record, int show) {
    if (!record) {
        KRLOG(kModule, 6, "OnOfficeViewInit wParam Is Null.\n");
        return 0;
    }
    const GSID id{record->uGSIDLow, record->uGSIDHigh};
    std::unique_ptr<CNoteOfficeViewStatic> view;
    // The type is chosen here once; everything later works through the base class, except where
    // the slide view's own SetFullScreenState is needed.
    if (record->nPresentation == 1)
        view = std::make_unique<CNotePPTViewStatic>(this);
    else
        view = std::make_unique<CNoteOfficeViewStatic>(this);
    view->hide();
    // The sink, exchange and pointer source are set before InitOfficeView, because for a restored
    // document it already starts fetching pages.
    view->SetSink(m_sink);
    view->SetExchange(m_exchange);
    view->SetCursorSource(m_cursor);
    // The text fields have a fixed size and may fill it without a closing zero, so the length is
    // bounded by the field.
    const std::string folder(record->szFolder, strnlen(record->szFolder, sizeof record->szFolder));
    // A count of 0 or less is refused before the cast, which would turn a negative number into a
    // huge page count. On failure the view is destroyed on return, and neither m_views nor the
    // list has heard of it.
    if (record->nPageCount <= 0 ||
        !view->InitOfficeView(id.Low, id.High, folder, static_cast<uint32_t>(record->nPageCount), record->nFresh,
                              record->nPresentation)) {
        KRLOG(kModule, 6, "OnOfficeViewInit InitOfficeView failed.[%s]\n", GsidText(id).c_str());
        return 0;
    }
    view->setGeometry(m_boardRect.isEmpty() ? kNoBoardRect : m_boardRect);
    const std::string name(record->szName, strnlen(record->szName, sizeof record->szName));
    // Only the file's name is shown in the list: "docs\plan.ppt" becomes "plan.ppt", and a name
    // without a separator is taken whole.
    const size_t cut = name.find_last_of("\\/");
    m_views.push_back({id, std::move(view)});
    m_list->AddDocumentEntry(id, QString::fromStdString(cut == std::string::npos ? name : name.substr(cut + 1)));
    // Sent only after the view is in m_views; SelectItem would not find the id before that.
    if (show == 1) krgui::SendMessage(GetSafeHwnd(), WM_NOTE_SELECT_ITEM, id.WParam(), id.LParam());
    m_list->RefreshAllThumbnails();
    m_list->show();
    return 1;
}

// Makes one item the visible one and announces it. Everything is hidden first, so just the board
// or a single view is shown afterwards.
void CNoteParentStatic::SelectItem(GSID id) {
    m_list->UncheckAll();
    m_board->hide();
    for (DocumentViewEntry& e : m_views) e.view->hide();
    // An unknown id leaves m_current alone, so the former item is shown again. This can happen
    // when the remembered document isn't open.
    if (id.IsBoard() || FindView(id)) m_current = id;
    if (CNoteOfficeViewStatic* view = FindView(m_current); view && !m_current.IsBoard())
        view->show();
    else
        m_board->show();
    m_list->CheckOnly(m_current.Low, m_current.High);
    TellToolStrip();
    // START carries the shown item's fields, also when the request named an
    // id that is not open.
    const OFFICE_SYNC_PARAM p = BuildSyncParam(m_current);
    Send(MakeOfficeStart(p));
    KRLOG(kModule, 0, "Teacher Send CUSTOM_MSG_OFFICEVIEW_START message\n");
    // Stores the shown document with its view size, colour and tool; AskShownDocument reads the id
    // back through the same exchange.
    if (m_exchange)
        m_exchange->SetShellOfficeGSID(m_current, p.uTeacherViewWidth, p.uTeacherViewHeight,
                                       static_cast<int>(ArgbToColorRef(p.uPenColor)), p.nTool);
}

void CNoteParentStatic::CloseDocument(GSID id) {
    if (id.IsBoard()) return;
    bool found = false;
    for (auto it = m_views.begin(); it != m_views.end(); ++it) {
        if (!(it->id == id)) continue;
        // Destroys the view and invalidates the iterator, so the loop has to end here.
        m_views.erase(it);
        found = true;
        break;
    }
    // An id without a view is only logged; the list entry, the strip and the room are still dealt
    // with below.
    if (!found) {
        std::string ids;
        for (const DocumentViewEntry& e : m_views) ids += GsidText(e.id) + ",";
        KRLOG(kModule, 0, "Close File In List Error.SpecifyID:%s, list:%s\n", GsidText(id).c_str(), ids.c_str());
    }
    // The register's entry goes too, and with it the web side's copy.
    m_list->RemoveDocumentEntry(id);
    m_current = GSID{};
    m_board->show();
    m_list->CheckOnly(0, 0);
    TellToolStrip();
    Send(MakeOfficeDelete(id));
    KRLOG(kModule, 0, "teacher CUSTOM_MSG_OFFICEDELETE:[GSID:%s]\n", GsidText(id).c_str());
}

// The first argument governs the document list, the second the page strip of the current document,
// which travels on to the view as lParam. With the board shown, the second has no effect.
void CNoteParentStatic::ShowLists(int showList, int showStrip) {
    m_list->RefreshAllThumbnails();
    m_list->setVisible(showList != 0);
    if (CNoteOfficeViewStatic* view = FindView(m_current); view && !m_current.IsBoard())
        view->WindowProc(WM_NOTE_SHOW_LISTS, 0, showStrip ? 1 : 0);
}

// Routing ------------------------------------------------------------------------------

LRESULT CNoteParentStatic::RouteToCurrent(UINT message, WPARAM wParam, LPARAM lParam, const char* what) {
    if (m_current.IsBoard()) return m_board->WindowProc(message, wParam, lParam);
    CNoteOfficeViewStatic* view = FindView(m_current);
    if (!view) {
        KRLOG(kModule, 0, "%s Route Invalid, pOfficeViewer is nil,GSID:%s\n", what, GsidText(m_current).c_str());
        return 0;
    }
    return view->WindowProc(message, wParam, lParam);
}

LRESULT CNoteParentStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_BUTTON_HOVER:
            return 1;
        case WM_NOTE_TABLET_RESET:
            m_board->ReopenTablet(static_cast<int>(wParam));
            return 1;
        case WM_NOTE_PICTURE_ACTIVATE:
        case WM_NOTE_INSERT_FILE:
        // Pictures and files belong to the board, so these go there even while a document is
        // shown.
        case WM_NOTE_INSERT_BITMAP:
            return m_board->WindowProc(message, wParam, lParam);
        case WM_NOTE_COMMIT_TEXT:
            m_board->CommitTextObjects();
            return 1;
        case WM_NOTE_OFFICE_VIEW_INIT:
            return OnOfficeViewInit(reinterpret_cast<const OfficeViewInitRecord*>(wParam), static_cast<int>(lParam));
        case WM_NOTE_SELECT_ITEM:
            SelectItem(GSID::FromParams(wParam, lParam));
            return 1;
        case WM_NOTE_GET_THUMBNAIL: {
            auto* id = reinterpret_cast<const GSID*>(wParam);
            auto* target = reinterpret_cast<QImage*>(lParam);
            if (!target || !id) return 0;
            if (id->IsBoard()) {
                int flag = 0;
                // The parameters change places: this message brings the image in lParam, while the
                // board's tape message expects it in wParam.
                return m_board->WindowProc(WM_NOTE_GET_TAPE_IMAGE, lParam, reinterpret_cast<LPARAM>(&flag));
            }
            // Any open document can be drawn, shown or not. The answer is 1 even if the id isn't
            // open, and then the target is left as it was.
            if (CNoteOfficeViewStatic* view = FindView(*id)) view->DrawCurrentPicture(target);
            return 1;
        }
        case WM_NOTE_SHOW_LISTS:
            ShowLists(static_cast<int>(wParam), static_cast<int>(lParam));
            return 1;
        case WM_NOTE_OFFICE_CLOSE:
            CloseDocument(GSID::FromParams(wParam, lParam));
            return 1;
        case WM_NOTE_GESTURE: {
            KRLOG(kModule, 0, "Guesture Command Commandline\n");
            // The depth camera's text travels with the gesture; it is ours now.
            krgui::FreeHeapText(lParam);
            // With the board shown, or a document whose view is gone, the gesture is accepted but
            // does nothing.
            CNoteOfficeViewStatic* view = m_current.IsBoard() ? nullptr : FindView(m_current);
            if (!view) return 1;
            KRLOG(kModule, 0, "Guesture Command, wparam:%d\n", static_cast<int>(wParam));
            if (wParam == 0)
                view->GotoNextPage();
            else if (wParam == 1)
                view->GotoPreviousPage();
            return 1;
        }
        case WM_NOTE_CHANGE_LAYOUT:
            OnChangeLayout(static_cast<int>(wParam));
            return 1;
        case WM_NOTE_PEN_POINTS:
            if (!m_current.IsBoard()) return RouteToCurrent(message, wParam, lParam, "Packet Draw");
            // Writing on the board closes the list first, because it covers the board's left part.
            if (m_list->isVisible()) krgui::SendMessage(GetSafeHwnd(), WM_NOTE_SHOW_LISTS, 0, 0);
            return m_board->WindowProc(message, wParam, lParam);
        case WM_NOTE_SELECT_TOOL:
            return RouteToCurrent(message, wParam, lParam, "Tools");
        case WM_NOTE_PEN_COLOR:
            return RouteToCurrent(message, wParam, lParam, "Color");
        case WM_NOTE_GRAPH_TYPE:
            return RouteToCurrent(message, wParam, lParam, "Graph");
        case WM_NOTE_GET_TAPE_IMAGE: {
            const LRESULT r = RouteToCurrent(message, wParam, lParam, "Tape");
            // The flag is input first and output afterwards: the slide view reads 1 as "draw the
            // cursor", so it may only be overwritten once the routed call is back. The caller then
            // finds 1 for the board and 0 for a document.
            if (auto* flag = reinterpret_cast<int*>(lParam)) *flag = m_current.IsBoard() ? 1 : 0;
            return r;
        }
        case WM_NOTE_GET_GSID:
        case WM_NOTE_GET_DIRTY_RECT:
            return RouteToCurrent(message, wParam, lParam, "Tape");
        case WM_NOTE_HISTORY_PAGE:
            // History pages are asked of the board alone; with a document shown the answer is 0.
            if (m_current.IsBoard()) return m_board->WindowProc(message, wParam, lParam);
            return 0;
        default:
            return 0;
    }
}
