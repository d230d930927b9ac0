/*
 * Draws the bottom strip, places its toolbar and history panel, and decides when to ask the parent
 * for another layout. Resize is the centre: it tiles the stored picture into a background, sends
 * both panels their rectangles and gives the history panel the piece of background beneath it.
 * Hovering runs through two timers that end in a notice to the parent; the layout state itself
 * changes only through SetLayoutState. History clicks go from the panel's WindowProc straight to
 * the notice window. Create must come before SetNoticeWndHandle, which reaches only panels that
 * exist, and nothing is laid out until SetBackGroudImage has supplied a picture.
 */
#include "NoteBlackTools.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

#include "KRDlgItem.h"
#include "KREvent.h"
#include "KRLog.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "NoteRect.h"
#include "NoteStaticButton.h"
#include "VentrelInfoBase.h"

namespace {

constexpr const char* kMod = "CNoteBlackTools";
constexpr unsigned kButtonStyle = 0x5000010F;

// One button of the history panel: its place in panel coordinates, then the top-left corners of
// its normal (nx, ny) and hover (hx, hy) pictures in the skin bitmap, both cut as squares of the
// given size.
struct HistoryButton {
    const char* title;
    QRect place;
    int nx, ny, hx, hy, size;
};
// The order is part of the message contract: a button's index here becomes its control id and then
// the page value sent to the notice window. QRect built from two points includes the second one,
// hence the -1: the first entry spans x 4 to 38 and y 11 to 45, which is 35 by 35 like its
// picture.
const HistoryButton kHistoryButtons[4] = {
    {"首页", QRect(QPoint(4, 11), QPoint(39 - 1, 46 - 1)), 180, 88, 180, 142, 35},
    {"前一页", QRect(QPoint(45, 5), QPoint(97 - 1, 57 - 1)), 223, 80, 223, 133, 52},
    {"后一页", QRect(QPoint(103, 5), QPoint(155 - 1, 57 - 1)), 281, 80, 281, 133, 52},
    {"继续听课", QRect(QPoint(163, 12), QPoint(198 - 1, 46 - 1)), 341, 88, 341, 142, 35},
};

}  // namespace

// ---- history panel ----------------------------------------------------------

CNotePanelContorl::CNotePanelContorl(QWidget* parent) : CNoteSlidePanel(parent) {}

CNotePanelContorl::~CNotePanelContorl() = default;

bool CNotePanelContorl::Create(const QString& text, unsigned style, const RECT& rcHidden, const RECT& rcShown,
                               const RECT& rcTab, QWidget* parent, int id) {
    CNoteSlidePanel::Create(text, style, rcHidden, rcShown, rcTab, parent, id);
    for (int i = 0; i < 4; ++i) {
        const HistoryButton& h = kHistoryButtons[i];
        auto* b = new CNoteStaticButton;
        b->Create(QString::fromUtf8(h.title), kButtonStyle, h.place, this, kFirstId + i);
        // The cut pictures belong to this pass of the loop and are freed at its end, so nothing
        // may hold on to the raw pointers passed to SetImages.
        std::unique_ptr<QImage> normal(CutSkinPicture(g_pBitmapWidget, h.nx, h.ny, h.size, h.size));
        std::unique_ptr<QImage> hover(CutSkinPicture(g_pBitmapWidget, h.hx, h.hy, h.size, h.size));
        b->SetImages(normal.get(), hover.get(), nullptr, nullptr);
        b->lower();
        m_buttons[i] = b;
    }
    return true;
}

// The handle is kept for the panel's own WM_NOTE_HISTORY_PAGE and also handed to the buttons that
// exist by now. While it is 0, a history click is logged and dropped.
void CNotePanelContorl::SetNoticeWndHandle(HWND wnd) {
    m_hNotice = wnd;
    for (CNoteStaticButton* b : m_buttons)
        if (b) b->SetNotifyWnd(wnd);
}

void CNotePanelContorl::EnableButtons(bool enable) {
    for (CNoteStaticButton* b : m_buttons)
        if (b) b->setEnabled(enable);
}

// Composes the whole panel into the caller's image without going through widget painting. The
// image is cleared first, so areas without a background stay transparent, and the button faces
// come last so that they lie on top.
void CNotePanelContorl::DrawPanel(QImage* target) {
    target->fill(Qt::transparent);
    QPainter p(target);
    if (std::unique_ptr<QImage> back(CloneBackImage()); back) p.drawImage(QPoint(0, 0), *back);
    for (CNoteStaticButton* b : m_buttons) {
        if (!b) continue;
        std::unique_ptr<QImage> face(b->RenderStateImage());
        if (face) p.drawImage(b->geometry().topLeft(), *face);
    }
}

// Gives each button the piece of panel background it covers. The pieces go stale when the panel's
// size or rectangles change, which is why both resizeEvent and WM_NOTE_SLIDE_RECTS lead here.
void CNotePanelContorl::GiveButtonsBackground() {
    for (CNoteStaticButton* b : m_buttons) {
        if (!b) continue;
        const QRect g = b->geometry();
        std::unique_ptr<QImage> part(CloneBackImageRect(g.x(), g.y(), g.width(), g.height()));
        if (part) b->SetBackImage(part.get());
    }
}

void CNotePanelContorl::paintEvent(QPaintEvent*) {
    if (!HasBackImage()) {
        KRLOG("CNotePanelContorl", 6, "OnPaint m_pBackImage is NULL\n");
        return;
    }
    QPainter p(this);
    DrawBackground(p);
}

void CNotePanelContorl::resizeEvent(QResizeEvent* e) {
    CNoteSlidePanel::resizeEvent(e);
    GiveButtonsBackground();
}

LRESULT CNotePanelContorl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND: {
            // The low word of wParam is the control id: 8193 gives 0 and 8196 gives 3. Other ids
            // are left unhandled with 0.
            const int i = static_cast<int>(wParam & 0xFFFF) - kFirstId;
            if (i < 0 || i > 3) return 0;
            if (!m_hNotice) {
                KRLOG("CNotePanelContorl", 6, "history button %d: no notice window\n", i);
                return 0;
            }
            krgui::SendMessage(m_hNotice, WM_NOTE_HISTORY_PAGE, static_cast<WPARAM>(i), 0);
            return 1;
        }
        case WM_NOTE_DRAW_PANEL:
            // wParam carries the address of the QImage to draw into; it stays the sender's.
            if (!wParam) return 0;
            DrawPanel(reinterpret_cast<QImage*>(wParam));
            return 1;
        case WM_NOTE_BUTTON_HOVER:
            return 1;
        default: {
            // The base class must take the new rectangles first, so that the buttons' pieces are
            // cut from the state it leaves behind.
            const LRESULT r = CNoteSlidePanel::WindowProc(message, wParam, lParam);
            if (message == WM_NOTE_SLIDE_RECTS) GiveButtonsBackground();
            return r;
        }
    }
}

// ---- the strip --------------------------------------------------------------

CNoteBlackTools::CNoteBlackTools(QWidget* parent)
    : CNoteStudentBase(parent),
      m_cursor([] { return QCursor::pos(); }),
      m_screenWidth([] {
          const QScreen* s = QGuiApplication::primaryScreen();
          return s ? s->geometry().width() : 0;
      }) {}

// The panels were created with this strip as parent but are owned by the unique_ptrs. Releasing
// them here destroys them before the QWidget destructor deletes whatever children are left.
CNoteBlackTools::~CNoteBlackTools() {
    KillTimer(kExpandTimer);
    KillTimer(kCollapseTimer);
    m_pToolsControl.reset();
    m_pPanelControl.reset();
}

bool CNoteBlackTools::Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id,
                             Form form) {
    setParent(parent);
    setWindowTitle(text);
    setMouseTracking(true);
    krgui::SetDlgCtrlID(this, id);
    setGeometry(rect);
    // The panels start with empty rectangles; Resize gives them real ones through
    // WM_NOTE_SLIDE_RECTS.
    const RECT none{0, 0, 0, 0};
    // Without login data there is no toolbar either, so the code below and callers of Toolbar()
    // must cope with a null one.
    if (form == Form::ByUser && g_pVentrel && g_pVentrel->GetLoginUserType() == 1) {
        m_pToolsControl = std::make_unique<CNoteToolsContorl>();
        m_pToolsControl->Create(QStringLiteral("工具选择"), style, none, none, none, this, 0);
        // Hands on a cursor source that was set before Create; one set later reaches the toolbar
        // through SetCursorSource.
        m_pToolsControl->SetCursorSource(m_cursor);
        std::unique_ptr<QImage> slide(CutSkinPicture(g_pBitmapWidget, 47, 0, 515, 47));
        m_pToolsControl->SetSlideImage(slide.get());
    }
    m_pPanelControl = std::make_unique<CNotePanelContorl>();
    m_pPanelControl->Create(QStringLiteral("显示历史图像"), style, none, none, none, this, 0);
    m_pGrip.reset(CutSkinPicture(g_pBitmapWidget, 310, 60, 26, 7));
    show();
    return true;
}

// Keeps a converted picture of its own, so the caller may free the image afterwards. A strip that
// already has a size is laid out again at once; otherwise the picture waits for the first resize
// event.
int CNoteBlackTools::SetBackGroudImage(const QImage* image) {
    if (!image || image->isNull()) {
        KRLOG(kMod, 6, "SetBackGroudImage pImage is NULL\n");
        return 0;
    }
    m_srcBkImage = std::make_unique<QImage>(image->convertToFormat(QImage::Format_ARGB32));
    if (width() > 0 && height() > 0) Resize(width(), height());
    return 1;
}

void CNoteBlackTools::SetNoticeWndHandle(HWND wnd) {
    if (m_pToolsControl) m_pToolsControl->SetNoticeWndHandle(wnd);
    if (m_pPanelControl) m_pPanelControl->SetNoticeWndHandle(wnd);
}

void CNoteBlackTools::SetCursorSource(NoteCursorSource source) {
    m_cursor = source;
    if (m_pToolsControl) m_pToolsControl->SetCursorSource(std::move(source));
}

// Applies a state the parent has decided on and sends no notice back. Any value but 1 shows the
// panels, including the initial 0.
void CNoteBlackTools::SetLayoutState(int state) {
    m_nLayoutState = state;
    for (QWidget* panel : {static_cast<QWidget*>(m_pToolsControl.get()), static_cast<QWidget*>(m_pPanelControl.get())})
        if (panel) panel->setVisible(state != 1);
    update();
}

void CNoteBlackTools::resizeEvent(QResizeEvent* e) {
    Resize(e->size().width(), e->size().height());
}

// Rebuilds the background and then the panels, in that order, because the history panel's pictures
// are cut from the new background. Without a source picture it stops early and the panels keep
// their old places.
void CNoteBlackTools::Resize(int w, int h) {
    if (w <= 0 || h <= 0) return;
    if (!m_srcBkImage) {
        KRLOG(kMod, 6, "OnSize m_srcBkImage is NULL\n");
        return;
    }
    // The source tiled from the left at the strip's height, the last copy cut.
    QImage back(w, h, QImage::Format_ARGB32);
    back.fill(Qt::transparent);
    {
        QPainter p(&back);
        const int tile = m_srcBkImage->width();
        // With a source 100 wide and a strip 250 wide, copies start at 0, 100 and 200, and the
        // last is cut after 50 pixels. The test on tile keeps a zero width from looping forever.
        for (int x = 0; tile > 0 && x < w; x += tile) p.drawImage(QRect(x, 0, tile, h), *m_srcBkImage);
    }
    {
        // Deleting and clearing the pointer under one lock keeps another holder of m_pLock from
        // seeing a freed image. The scope ends before SetBackImage is called.
        CKRAutoLock lock(m_pLock);
        delete m_pBackImage;
        m_pBackImage = nullptr;
    }
    SetBackImage(&back);

    if (m_pToolsControl) {
        // For h = 100 the full rectangle runs from (2, 43) to (549, 90), or only to x = 352 while
        // a document is current. The tab has the same top and bottom but ends at x = 62.
        const int right = m_bOffice ? kToolbarRightOnDocument : kToolbarRight;
        const RECT full{2, h - 57, right, h - 10};
        const RECT tab{2, h - 57, 2 + kTabWidth, h - 10};
        const bool wide = m_screenWidth && m_screenWidth() >= kWideScreen;
        // On a screen at least 1280 wide the hidden and full rectangles are equal, so the toolbar
        // has nowhere to slide. On a narrower one it retreats to the tab.
        const RECT hidden = wide ? full : tab;
        krgui::SendMessage(m_pToolsControl->GetSafeHwnd(), WM_NOTE_SLIDE_RECTS, reinterpret_cast<WPARAM>(&hidden),
                           reinterpret_cast<LPARAM>(&full));
        m_rcToolbarFull = ToQRect(full);
        // On a narrow screen the toolbar stands at full width only if the strip is higher than 74;
        // at exactly 74 it still gets the tab.
        m_pToolsControl->setGeometry(ToQRect(wide || h > 74 ? full : tab));
    }
    if (m_pPanelControl) {
        // The panel keeps 25 pixels from the right edge and 4 from the bottom: a strip of 800 by
        // 100 gives (573, 34) to (775, 96). The same rectangle is sent as hidden and shown, so
        // this panel does not slide.
        const RECT panel{w - 25 - CNotePanelContorl::kWidth, h - 4 - CNotePanelContorl::kHeight, w - 25, h - 4};
        krgui::SendMessage(m_pPanelControl->GetSafeHwnd(), WM_NOTE_SLIDE_RECTS, reinterpret_cast<WPARAM>(&panel),
                           reinterpret_cast<LPARAM>(&panel));
        m_pPanelControl->setGeometry(ToQRect(panel));
        // The panel stands on the strip's background under it, so it shows
        // no edge of its own.
        const QImage under = back.copy(ToQRect(panel));
        m_pPanelControl->SetImages(&under, &under, &under);
    }
    update();
}

void CNoteBlackTools::paintEvent(QPaintEvent*) {
    QPainter p(this);
    OnPaint(p);
    if (m_nLayoutState == 1 && m_pGrip) p.drawImage(QRect((width() - 26) / 2, 3, 26, 10), *m_pGrip);
}

// Compares in screen coordinates with the strip's whole rectangle, so a cursor over one of the
// panels inside it still counts as inside.
bool CNoteBlackTools::CursorOutside() const {
    const QPoint at = m_cursor ? m_cursor() : QCursor::pos();
    return !QRect(mapToGlobal(QPoint(0, 0)), size()).contains(at);
}

void CNoteBlackTools::ParentNotice(UINT message, WPARAM wParam) {
    if (HWND parent = HwndOf(parentWidget())) krgui::SendMessage(parent, message, wParam, 0);
}

void CNoteBlackTools::mouseMoveEvent(QMouseEvent*) {
    // The timer is not restarted by further moves, so the 200 ms run from the first move over the
    // collapsed strip. The member is both the timer's id and the flag that it is running.
    if (m_nLayoutState == 1 && !m_nExpandTimer) {
        m_nExpandTimer = kExpandTimer;
        SetTimer(kExpandTimer, kHoverMs);
    }
    if (m_nCollapseTimer) {
        KillTimer(kCollapseTimer);
        m_nCollapseTimer = 0;
    }
}

void CNoteBlackTools::leaveEvent(QEvent*) {
    // A leave event alone is not enough to start the collapse; the cursor must really be outside
    // the rectangle. A pending expand is dropped in either case, so a mouse merely passing across
    // does not open the strip.
    if (m_nLayoutState != 1 && !m_nCollapseTimer && CursorOutside()) {
        m_nCollapseTimer = kCollapseTimer;
        SetTimer(kCollapseTimer, kHoverMs);
    }
    if (m_nExpandTimer) {
        KillTimer(kExpandTimer);
        m_nExpandTimer = 0;
    }
    ParentNotice(WM_MOUSELEAVE, 0);
}

// Both timers are one-shot: each is stopped and its flag cleared before the parent is told, so a
// later mouse event can start it again. State and cursor are tested once more because either may
// have changed during the wait.
void CNoteBlackTools::OnTimer(unsigned id) {
    if (id == kExpandTimer) {
        KillTimer(kExpandTimer);
        m_nExpandTimer = 0;
        if (m_nLayoutState == 1) ParentNotice(WM_NOTE_CHANGE_LAYOUT, 2);
    } else if (id == kCollapseTimer) {
        KillTimer(kCollapseTimer);
        m_nCollapseTimer = 0;
        if (m_nLayoutState != 1 && CursorOutside()) ParentNotice(WM_NOTE_CHANGE_LAYOUT, 1);
    }
}

LRESULT CNoteBlackTools::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // The document id comes in two halves, but the low one alone decides whether a document is
        // current: high 5 with low 0 counts as none. Paging through the history is disabled while
        // there is one.
        case WM_NOTE_CURRENT_DOCUMENT: {
            const auto high = static_cast<uint32_t>(wParam), low = static_cast<uint32_t>(lParam);
            m_bOffice = low != 0 ? 1 : 0;
            if (m_pToolsControl) m_pToolsControl->SetToolsMode(high, low);
            if (m_pPanelControl) m_pPanelControl->EnableButtons(low == 0);
            return 1;
        }
        case WM_NOTE_BUTTON_HOVER:
            return 1;
        default:
            return CNoteStudentBase::WindowProc(message, wParam, lParam);
    }
}
