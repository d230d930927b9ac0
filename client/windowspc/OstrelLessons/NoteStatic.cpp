/*
 * A drawing board widget: pen strokes go into a page image, with texts and floating pictures kept
 * apart from it. Pen points come from the tablet manager on WM_NOTE_PEN_POINTS and pass through
 * ProcessPenPoint, which draws them with the current tool or turns them into mouse clicks.
 * paintEvent and GetTapeImage compose the result for the window and for a caller's image.
 * BindWritingPad has to come first, as nothing is painted or delivered before it. Where both locks
 * are held, the page lock is taken before the history lock; keep that order, or two threads could
 * block each other.
 */
#include "NoteStatic.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "KREvent.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "KRX11Input.h"
#include "NoteDialogMove.h"
#include "NoteGraphStatic.h"
#include "NoteGraphicsEdit.h"
#include "NoteIllustrationStatic.h"
#include "NoteImageManager.h"
#include "NoteRect.h"
#include "NoteStaticButton.h"
#include "NoteToggleButton.h"
#include "NoteUtility.h"

namespace {

// "Arial" 12 points at 96 dots per inch; scaled as points are, so texts in
// pictures do not depend on the display's resolution.
constexpr double kTextPixelSize = 16.0;

}  // namespace

CNoteStatic::CNoteStatic(KRClock* clock)
    : m_pTablet(std::make_unique<CNoteTabletManager>(clock)),
      m_pHistoryLock(NewCriticalSection()),
      m_pImageManager(std::make_unique<CNoteImageManager>(clock)),
      m_pPageLock(NewCriticalSection()) {
    // Moves without a button matter too: OnMouseMoveAt passes them to the tablet manager and sets
    // the focus.
    setMouseTracking(true);
    // paintEvent clears its area itself, so Qt need not fill the background first.
    setAttribute(Qt::WA_NoSystemBackground);
}

CNoteStatic::~CNoteStatic() {
    // The page goes with the board: nothing is committed or burned now.
    for (CNoteDialogMove* panel : m_movePanels) delete panel;
    m_movePanels.clear();
    delete m_pTextBox;
    m_pTextBox = nullptr;
    delete m_pGraph;
    m_pGraph = nullptr;
    for (CNoteIllustrationStatic* picture : m_illustrations) delete picture;
    m_illustrations.clear();
    m_pTablet->CloseTablet();
    // The drawing tools were given the page lock and a pointer to the page, so they go before the
    // locks are freed.
    m_pTool.reset();
    m_pTextTool.reset();
    FreeCriticalSection(m_pPageLock);
    FreeCriticalSection(m_pHistoryLock);
}

HWND CNoteStatic::ParentHwnd() const {
    return HwndOf(parentWidget());
}

bool CNoteStatic::Create(QWidget* parent, const QRect& rect) {
    setParent(parent);
    setGeometry(rect);
    // Has to come before the page dimensions are read in the next line.
    EnsureBoardPageSize();
    m_page = QImage(BOARD_PAGE_WIDTH, BOARD_PAGE_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before anything can draw on it.
    m_page.fill(Qt::transparent);
    m_pToggle = new CNoteToggleButton();
    m_pToggle->Create(windowTitle(), 0, QRect(), this, kToggleId);
    m_pToggle->SetToggleState(0);
    m_pToggle->show();
    // The sizes are cast to unsigned, so an empty board is left to a later resizeEvent.
    if (width() > 0 && height() > 0) m_pToggle->OnParentResize(static_cast<unsigned>(width()), static_cast<unsigned>(height()));
    m_pImageManager->LoadIndex();
    setAcceptDrops(true);
    // setParent hides the widget, so it has to be shown explicitly.
    show();
    return true;
}

void CNoteStatic::SetPenColor(uint32_t argb) {
    m_penColor = argb;
    if (m_pTool) m_pTool->SetToolColor(argb);
}

// Also starts a new page: the opaque picture is stretched over the whole of m_page and covers the
// strokes there. Returns 0, with nothing changed, for a picture no larger than its frame.
int CNoteStatic::SetBackgroundImage(const QImage* picture) {
    // The frame band is 28 pixels wide and 32 high in all.
    if (!picture || picture->isNull() || picture->width() <= 28 || picture->height() <= 32) return 0;
    {
        CKRAutoLock lk(m_pPageLock);
        // Cuts 9 pixels on the left, 19 on the right, 10 at the top and 22 at the bottom: 1428 x
        // 1082 leaves 1400 x 1050.
        m_pBackground = std::make_unique<QImage>(
            picture->copy(9, 10, picture->width() - 28, picture->height() - 32).convertToFormat(QImage::Format_RGB32));
        QPainter p(&m_page);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(m_page.rect(), *m_pBackground);
    }
    // The text tool works on the list that is on view, so it is bound to the history's texts while
    // a history page is shown.
    NoteTextList* list = m_bHistoryNeedShow && m_pHistoryTextList ? m_pHistoryTextList.get() : &m_textList;
    m_pTextTool = std::make_unique<CNoteTextObject>(list, this, m_tabletContext.lcOutExtX, m_tabletContext.lcOutExtY);
    m_pTextTool->SetToolColor(0xFFFFFFFFu);
    m_bRepaint = m_bTapeChanged = 1;
    update();
    return 1;
}

// Sets the flag that paintEvent and GetTapeImage wait for. The context read after opening supplies
// the tablet extents that CreateTool hands to new tools.
int CNoteStatic::BindWritingPad() {
    m_bBound = true;
    m_pTablet->CloseTablet();
    m_pTablet->OpenTablet(ParentHwnd(), parentWidget());
    m_pTablet->GetContext(&m_tabletContext);
    update();
    return 1;
}

void CNoteStatic::ShowToggleButton() {
    if (m_pToggle) m_pToggle->show();
}

void CNoteStatic::SetToggleState(int state) {
    if (m_pToggle) m_pToggle->SetToggleState(state);
}

// With 1 the tablet stays closed until a call with another value opens it and reads its context
// again.
void CNoteStatic::ReopenTablet(int minimised) {
    m_pTablet->CloseTablet();
    if (minimised != 1) {
        m_pTablet->OpenTablet(ParentHwnd(), parentWidget());
        m_pTablet->GetContext(&m_tabletContext);
    }
}

// Remembers the present size so that the next resizeEvent can scale the floating pictures. Without
// this call a resize leaves them where they are.
void CNoteStatic::CommitTextObjects() {
    EndEditing();
    m_rcSaved = rect();
}

// Runs before a tool change or a resize, so that no open panel, text box or graph outlasts the
// state it was opened in.
void CNoteStatic::EndEditing() {
    if (!m_movePanels.empty()) CommitTextPanels();
    update();
    CloseTextBox();
    CloseGraph();
}

// Painting ------------------------------------------------------------------------

void CNoteStatic::DrawTextItems(QPainter& p, const QSize& target, const NoteTextList* list) const {
    if (!list || list->empty()) return;
    const QRect client = rect();
    // The client size is the divisor below.
    if (client.width() <= 0 || client.height() <= 0) return;
    QFont font(QStringLiteral("Arial"));
    // The text grows with the target: on a board 800 wide, a target 1600 wide gets 32 pixels
    // instead of 16. setPixelSize needs a value above 0, hence the minimum.
    font.setPixelSize(std::max(1, static_cast<int>(kTextPixelSize * target.width() / client.width())));
    p.save();
    p.setFont(font);
    for (const auto& item : *list) {
        if (!item || !item->GetTextAVisable()) continue;
        QRect r = client;
        item->ScaleRect(&r);
        // From board to target coordinates. Multiplying before dividing keeps the precision of the
        // integers: x 100 on an 800 wide board becomes 200 on a 1600 wide target.
        const QRect t(r.x() * target.width() / client.width(), r.y() * target.height() / client.height(),
                      r.width() * target.width() / client.width(), r.height() * target.height() / client.height());
        uint32_t argb = 0;
        item->GetColor(&argb);
        p.setPen(QColor::fromRgba(argb));
        // GetRect is called for the text it returns; the rectangle it fills is not needed, as
        // ScaleRect has given the place.
        QRect unused;
        const char16_t* text = item->GetRect(&unused);
        p.drawText(t, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromUtf16(text ? text : u""));
    }
    p.restore();
}

void CNoteStatic::ComposeInto(QPainter& p, const QSize& target, int flags) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect all(QPoint(0, 0), target);
    // Without a background the page is not drawn, even if it has strokes. While history is shown,
    // its image takes the page's place.
    if (m_pBackground) {
        if (m_bHistoryNeedShow && m_pHistoryImage)
            p.drawImage(all, *m_pHistoryImage);
        else
            p.drawImage(all, m_page);
    }
    // Bit 1 of `flags` adds the texts, from the list that belongs to the image drawn above.
    if (flags & 1) DrawTextItems(p, target, m_bHistoryNeedShow ? m_pHistoryTextList.get() : &m_textList);
}

// Takes no lock itself: the caller must hold the page and history locks, as GetTapeImage does. The
// target may have any size, since the page is scaled to it.
void CNoteStatic::ComposePage(QImage* target, int flags) {
    if (!target || target->isNull()) return;
    target->fill(Qt::transparent);
    QPainter p(target);
    ComposeInto(p, target->size(), flags);
}

void CNoteStatic::paintEvent(QPaintEvent* e) {
    CKRAutoLock lk(m_pPageLock);
    if (m_pTool) m_pTool->ReadClientRect();
    // Until BindWritingPad has run, the board stays unpainted.
    if (!m_bBound) {
        KRLOG("CNoteStatic", 0, " OnPaint pGlobalDC is NULL \n");
        return;
    }
    QPainter p(this);
    p.setClipRegion(e->region());
    // Source mode replaces the pixels, alpha included. Under SourceOver a transparent fill would
    // change nothing and old content would remain.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(e->rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (m_bHistoryNeedShow) {
        CKRAutoLock hl(m_pHistoryLock);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_pHistoryImage) p.drawImage(rect(), *m_pHistoryImage);
        DrawTextItems(p, size(), m_pHistoryTextList.get());
    } else {
        ComposeInto(p, size(), 1);
        // Cleared only when the live page was painted; a history view leaves the request standing.
        m_bRepaint = 0;
    }
    // The toggle button, the floating pictures (the active one raised on
    // top), the text box, the overlay and the panels are child windows that
    // paint over the board.
    if (m_bHistoryNeedShow) DrawHistoryLabel(p);
    if (m_pTextBox) {
        QPen frame(Qt::white, 4);
        // Dash lengths count in pen widths, so a 4 pixel pen gives 4 pixels on and 4 off. The line
        // is centred on the box's edge, and its outer half shows around the child window.
        frame.setDashPattern({1, 1});
        p.setPen(frame);
        p.setBrush(Qt::NoBrush);
        p.drawRect(m_pTextBox->geometry());
    }
}

void CNoteStatic::resizeEvent(QResizeEvent*) {
    // Done before the locks are taken and even for an empty size.
    EndEditing();
    // Returns before m_rcSaved is used or cleared, so the saved size survives an empty step and
    // serves the next real one.
    if (width() <= 0 || height() <= 0) return;
    CKRAutoLock lk(m_pPageLock);
    CKRAutoLock hl(m_pHistoryLock);
    // After CommitTextObjects the floating pictures keep their place in
    // proportion.
    if (m_rcSaved.width() > 0 && m_rcSaved.height() > 0) {
        for (CNoteIllustrationStatic* picture : m_illustrations) {
            const QRect g = picture->geometry();
            // Edges are scaled, not widths, so pictures that touch still touch after rounding.
            // From 800 to 1200 wide, a picture from 100 to 300 goes to 150 to 450.
            const int l = g.left() * width() / m_rcSaved.width(), t = g.top() * height() / m_rcSaved.height();
            const int r = (g.left() + g.width()) * width() / m_rcSaved.width();
            const int b = (g.top() + g.height()) * height() / m_rcSaved.height();
            picture->setGeometry(l, t, r - l, b - t);
        }
    }
    // Used once: a further resize scales the pictures only after another CommitTextObjects.
    m_rcSaved = QRect();
    if (m_pToggle) m_pToggle->OnParentResize(static_cast<unsigned>(width()), static_cast<unsigned>(height()));
    if (m_pTool) m_pTool->ReadClientRect();
    m_bRepaint = m_bTapeChanged = 1;
}

// Input ---------------------------------------------------------------------------

void CNoteStatic::mouseMoveEvent(QMouseEvent* e) {
    OnMouseMoveAt(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteStatic::OnMouseMoveAt(unsigned keys, QPoint point) {
    // The focus follows the mouse, but an open text box keeps it so that typing goes on.
    if (m_pTextBox)
        m_pTextBox->setFocus();
    else
        setFocus();
    // The tablet manager gets screen coordinates and sees the move whether or not a button is
    // down.
    m_pTablet->OnMouseInput(keys, mapToGlobal(point));
    // An exact comparison: with a second button or a modifier key in the flags, the move does not
    // drag.
    if (keys != MK_LBUTTON) return;
    if (m_nStripState != 1) {
        if (HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_NOTE_CHANGE_LAYOUT, 1, 0);
    }
    // (-1, -1) means that no drag is under way; a move to the start point itself does nothing
    // either.
    if (m_ptDragStart == QPoint(-1, -1) || m_ptDragStart == point) return;
    if (m_nMode == kModeText) TextDragTo(point);
    if (m_nMode == kModeShape) ShapeDragTo(point);
}

void CNoteStatic::leaveEvent(QEvent*) {
    // Leaving the board ends a drag, so coming back with the button held does not continue it.
    m_ptDragStart = QPoint(-1, -1);
    if (m_pTool) m_pTool->PenUp();
    if (HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_MOUSELEAVE, 0, 0);
}

void CNoteStatic::OnPenPoints() {
    int count = 0;
    // The buffer belongs to the tablet manager and goes back through FreePoints; null means there
    // is nothing to handle.
    TABLET_POINT* points = m_pTablet->TakePoints(&count);
    if (!points) return;
    for (int i = 0; i < count; ++i) ProcessPenPoint(points[i]);
    m_pTablet->FreePoints(points);
}

// The toggle button's area counts as outside, so a pen can click the button instead of drawing
// under it.
bool CNoteStatic::IsOutsideDrawingArea(const QPoint& pt) const {
    if (m_pToggle && m_pToggle->isVisible() && m_pToggle->geometry().contains(pt)) return true;
    return !rect().contains(pt);
}

// Sends one point either to the tool or to PacketToMouseEvent. The point is drawn only if the
// board is enabled, the point lies in the drawing area, the strip state is 1, the mode is
// kModeDraw and the pen is pressed. Without a tool it is dropped, even in the text mode.
void CNoteStatic::ProcessPenPoint(const TABLET_POINT& in) {
    if (!m_pTool) {
        KRLOG("CNoteStatic", 0, "Tablet Function ToolsObj is NULL\n");
        return;
    }
    TABLET_POINT pt = in;
    QWidget* parent = parentWidget();
    // The tablet reports in the parent's coordinates, because it was opened with the parent
    // window; the tool needs the board's.
    const QPoint local = parent ? mapFrom(parent, QPoint(in.x, in.y)) : QPoint(in.x, in.y);
    pt.x = local.x();
    pt.y = local.y();
    m_bRepaint = m_bTapeChanged = 1;
    if (!isEnabled()) {
        KRLOG("CNoteStatic", 0, "IsWindowEnabled\n");
        PacketToMouseEvent(pt);
        return;
    }
    if (IsOutsideDrawingArea(local)) {
        PacketToMouseEvent(pt);
        // The stroke is ended once on the way out; m_bPenOutside stays set until a point is inside
        // again.
        if (!m_bPenOutside) {
            m_pTool->PenUp();
            m_bPenOutside = 1;
        }
        return;
    }
    if (m_nStripState != 1) {
        PacketToMouseEvent(pt);
        return;
    }
    // Set for a press in any mode, so it comes before the mode check.
    if (pt.pressed) m_bPageChanged = 1;
    m_bPenOutside = 0;
    if (m_nMode != kModeDraw) {
        PacketToMouseEvent(pt);
        return;
    }
    if (pt.pressed) {
        m_pTool->DrawPoint(pt);
        return;
    }
    // A released point ends the segment in either tablet mode: the next
    // stroke never starts with a line from the end of this one.
    m_pTool->ForgetLastPoint();
    PacketToMouseEvent(pt);
}

void CNoteStatic::PacketToMouseEvent(const TABLET_POINT& pt) {
    if (pt.mapped == 1) return;  // Qt makes the mouse events itself
    if (m_pTool) m_pTool->ForgetLastPoint();
    // Only a change between pressed and released makes a click; points in between with the same
    // state would repeat it.
    if (pt.source == 0 || pt.changed != 1) return;
    KRLOG("CNoteStatic", 0, pt.pressed ? "PacketToMouseEvent Mouse Down\n" : "PacketToMouseEvent Mouse Up\n");
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Without X11 the native interface is null. The failure is logged once for this board, not for
    // each click.
    if (!krx11::LeftButtonAtPointer(x11 ? x11->connection() : nullptr, pt.pressed != 0) && !m_bNoX11Logged) {
        m_bNoX11Logged = true;
        KRLOG("CNoteStatic", 1, "pen clicks are not available here (no X11 with XTest)\n");
    }
}

// Tools ---------------------------------------------------------------------------

void CNoteStatic::LoadToolCursor(const CNoteDrawObject* tool) {
    // The cursor is kept as a member because GetTapeImage paints its picture into the image. A
    // null tool gives the default one.
    m_cursor = tool ? tool->GetToolCursor() : NoteCursorFile{};
    m_bCursorLoaded = true;
    setCursor(m_cursor.Cursor());
}

void CNoteStatic::CreateTool(int type) {
    // The old tool goes first, so an unknown type leaves the board without a tool.
    m_pTool.reset();
    const int x = m_tabletContext.lcOutExtX, y = m_tabletContext.lcOutExtY;
    switch (type) {
        case CNoteDrawObject::kChalk:
            m_pTool = std::make_unique<CNoteChalkObject>(&m_page, m_pPageLock, this, x, y);
            break;
        case CNoteDrawObject::kEraser:
            m_pTool = std::make_unique<CNoteEraserObject>(&m_page, m_pPageLock, this, x, y);
            // The eraser gets the current background as its texture.
            m_pTool->SetEraserTexture(m_pBackground.get());
            break;
        case CNoteDrawObject::kPicture:
            m_pTool = std::make_unique<CNoteImageObject>(&m_page, m_pPageLock, this, x, y);
            break;
        default:
            break;
    }
    if (!m_pTool) return;
    // New tools start out on m_page; while a history page is on view they have to draw into its
    // image instead.
    if (m_bHistoryNeedShow && m_pHistoryImage) m_pTool->SetTarget(m_pHistoryImage.get());
    LoadToolCursor(m_pTool.get());
}

void CNoteStatic::SelectTool(int command, int pressureFlag) {
    // Done for every command, even one that is not known below.
    EndEditing();
    switch (command) {
        case kToolChalk:
            m_nMode = kModeDraw;
            CreateTool(CNoteDrawObject::kChalk);
            m_pTablet->CloseTablet();
            m_pTablet->OpenTablet(ParentHwnd(), parentWidget());
            m_pTablet->GetContext(&m_tabletContext);
            if (m_pTool) m_pTool->SetPressureFlag(pressureFlag);
            break;
        case kToolEraser:
            m_nMode = kModeDraw;
            CreateTool(CNoteDrawObject::kEraser);
            break;
        // Clearing leaves the mode and the current tool as they are.
        case kToolClear:
            ClearWritingPad();
            break;
        // m_pTool stays in place: ProcessPenPoint drops points when there is none, and pen clicks
        // would then be lost in this mode. The cursor changes only if a tool has loaded one
        // before.
        case kToolText:
            m_nMode = kModeText;
            if (m_bCursorLoaded) LoadToolCursor(m_pTextTool.get());
            break;
        // Changes the existing tool without making a new one, so mode and cursor stay.
        case kToolPressure:
            if (m_pTool) m_pTool->SetPressureFlag(pressureFlag);
            break;
        case kToolShape:
            m_nMode = kModeShape;
            CreateTool(CNoteDrawObject::kPicture);
            break;
        default:
            break;
    }
}

// Messages ------------------------------------------------------------------------

LRESULT CNoteStatic::GetTapeImage(QImage* target, int* flag) {
    // Both locks are held to the end, so the page cannot change under a caller who holds neither.
    CKRAutoLock lk(m_pPageLock);
    CKRAutoLock hl(m_pHistoryLock);
    // Returns 1 here too, with the target untouched, so the result does not tell whether an image
    // was made.
    if (!m_bBound || !target) return 1;
    ComposePage(target, 1);
    if (flag && *flag == 1) {
        const QRect client = rect();
        if (client.isEmpty()) return 1;
        const QPoint at = mapFromGlobal(QCursor::pos());
        // The cursor is wanted only while it is over the board. Its position is scaled to the
        // target, its picture is not.
        if (client.contains(at) && m_cursor.Loaded()) {
            QPainter p(target);
            p.drawImage(QPoint(at.x() * target->width() / client.width(), at.y() * target->height() / client.height()),
                        m_cursor.picture);
        }
    }
    if (m_pGraph) m_pGraph->DrawInto(target, rect());
    // The active picture last, on top; a closed one nowhere.
    for (int pass = 0; pass < 2; ++pass)
        for (CNoteIllustrationStatic* picture : m_illustrations)
            if (!picture->isHidden() && picture->IsActive() == pass) picture->DrawInto(target, rect());
    // WM_NOTE_GET_CHANGED now reports 0 until something sets the flag again. A caller can thus
    // skip unchanged pages.
    m_bTapeChanged = 0;
    return 1;
}

void CNoteStatic::OnToggleClick(int action, const uint32_t* screenPoint) {
    if (!m_pToggle || !screenPoint) return;
    // The point is packed with x in the low and y in the high 16 bits: 0x00C80064 is x 100, y 200.
    // It is in screen coordinates, as is the button's rectangle below.
    const QPoint at(static_cast<int>(*screenPoint & 0xFFFF), static_cast<int>(*screenPoint >> 16));
    const QRect r(m_pToggle->mapToGlobal(QPoint(0, 0)), m_pToggle->size());
    if (!r.contains(at)) return;
    // Action 1 presses and 2 releases, so a click takes two messages, and both points have to lie
    // on the button.
    if (action == 1) m_pToggle->OnLButtonDown(MK_LBUTTON, QPoint(0, 0));
    if (action == 2) m_pToggle->OnLButtonUp(0, QPoint(0, 0));
}

// Several messages carry pointers in wParam or lParam; they are used during the call, so they must
// stay valid until it returns. Handled queries write their answer through the pointer, and 0 means
// not handled, except for the insert messages, where it means failure.
LRESULT CNoteStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_REDRAW:
            m_bRepaint = m_bTapeChanged = 1;
            update();
            return 1;
        case WM_NOTE_TOGGLE_CLICK:
            OnToggleClick(static_cast<int>(wParam), reinterpret_cast<const uint32_t*>(lParam));
            return 1;
        case WM_NOTE_GET_TAPE_IMAGE:
            return GetTapeImage(reinterpret_cast<QImage*>(wParam), reinterpret_cast<int*>(lParam));
        case WM_NOTE_GET_CHANGED:
            if (wParam) *reinterpret_cast<int*>(wParam) = m_bTapeChanged;
            return 1;
        case WM_NOTE_PEN_POINTS:
            OnPenPoints();
            return 1;
        case WM_NOTE_SELECT_TOOL:
            SelectTool(static_cast<int>(wParam), static_cast<int>(lParam));
            return 1;
        case WM_NOTE_PEN_COLOR:
            // The colour comes without alpha and is made opaque: 0x00FF8000 becomes 0xFFFF8000.
            SetPenColor((static_cast<uint32_t>(wParam) & 0x00FFFFFFu) | 0xFF000000u);
            return 1;
        case WM_NOTE_GRAPH_TYPE:
            m_nGraphType = static_cast<int>(wParam);
            return 1;
        case WM_NOTE_GET_GSID:
            if (wParam) *reinterpret_cast<uint32_t*>(wParam) = 0;
            if (lParam) *reinterpret_cast<uint32_t*>(lParam) = 0;
            return 1;
        case WM_NOTE_HISTORY_PAGE:
            OnHistoryPage(static_cast<int>(wParam));
            return 1;
        case WM_NOTE_TEXT_PANEL_CLOSED:
            OnTextPanelClosed();
            return 1;
        case WM_NOTE_GET_PAGE_AREA:
            return GetPageArea(reinterpret_cast<const QRect*>(wParam), reinterpret_cast<QImage*>(lParam));
        case WM_NOTE_PICTURE_ACTIVATE:
            OnPictureActivate(static_cast<HWND>(wParam));
            return 1;
        case WM_NOTE_INSERT_FILE:
            // The path is UTF-8. A negative result means that nothing was inserted and becomes 0,
            // others become 1.
            return InsertIllustrationFile(QString::fromUtf8(reinterpret_cast<const char*>(wParam))) >= 0;
        case WM_NOTE_INSERT_BITMAP:
            return InsertIllustrationBitmap(reinterpret_cast<const QImage*>(wParam)) >= 0;
        // The halves of lParam are read as signed 16 bit values, since a drag can leave the board
        // to the left or top: 0xFFFF is -1, not 65535.
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP: {
            // From the text box: the point in board coordinates.
            const QPoint at(static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF));
            const unsigned keys = static_cast<unsigned>(wParam);
            if (message == WM_MOUSEMOVE) OnMouseMoveAt(keys, at);
            if (message == WM_LBUTTONDOWN) OnLButtonDown(keys, at);
            if (message == WM_LBUTTONUP) OnLButtonUp(keys, at);
            return 1;
        }
        default:
            // WM_NOTE_GET_DIRTY_RECT is left to the sender: the rectangle
            // stays as given.
            return 0;
    }
}
