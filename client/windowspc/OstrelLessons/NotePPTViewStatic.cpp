/*
 * Turns slides with a short animation and maps pointer positions onto the slide. Clicks, wheel,
 * menu and page selection end in StartTurn, which renders the old and the new slide and starts the
 * turn timer. OnTurnStep composes m_turn tick by tick, and FinishTurn alone moves the model, so
 * the model's seek stays on the old slide until the animation is over. A nonzero m_nTurnTimer
 * means a turn is running: it blocks further turns and makes Paint show m_turn instead of the
 * model's page. OnSize sets m_rcDisplay, which painting, hit tests and pointer coordinates all
 * rely on.
 */
#include "NotePPTViewStatic.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "NoteGraphChoosePanal.h"
#include "NoteRect.h"
#include "NoteToggleButton.h"

namespace {

const char kModule[] = "CNotePPTViewStatic";

// Finds a menu entry by the command id kept in its data. Separators carry no data and read as 0,
// which no command uses, as the ids start at 256. Returns null without a menu or a match.
QAction* ActionOf(QMenu* menu, int id) {
    if (!menu) return nullptr;
    for (QAction* a : menu->actions())
        if (a->data().toInt() == id) return a;
    return nullptr;
}

}  // namespace

CNotePPTViewStatic::CNotePPTViewStatic(QWidget* parent, const std::string& skinFolder)
    : CNoteOfficeViewStatic(parent) {
    // Every pixel is painted here: no background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const std::string skin = (skinFolder.empty() ? krplat::ProgramFolder() + "/skin/default" : skinFolder) + "/";
    m_menuButton.load(QString::fromStdString(skin + "MenuBtn_def.png"));
    m_menuButtonHover.load(QString::fromStdString(skin + "MenuBtn_mo.png"));

    m_menu = new QMenu(this);
    m_menu->setStyleSheet("QMenu { background-color: rgb(240, 250, 250); }");
    const struct {
        int id;
        const char* text;
    } items[] = {{kCmdPrevious, "上一页"}, {kCmdNext, "下一页"}, {0, nullptr},         {kCmdFirst, "首页"},
                 {0, nullptr},          {kCmdJump, "跳转"},    {0, nullptr},         {kCmdFullScreen, "全屏"}};
    // An item without text becomes a separator. The id is copied into a local for the lambda,
    // because the loop's item is gone by the time the entry is clicked.
    for (const auto& item : items) {
        if (!item.text) {
            m_menu->addSeparator();
            continue;
        }
        QAction* a = m_menu->addAction(QString::fromUtf8(item.text));
        a->setData(item.id);
        const int id = item.id;
        QObject::connect(a, &QAction::triggered, m_menu, [this, id] { OnCommand(id); });
    }
    // The menu starts out as for the first slide, with nothing before it; SetMenuStates takes over
    // after each finished turn.
    ActionOf(m_menu, kCmdPrevious)->setEnabled(false);
    ActionOf(m_menu, kCmdFirst)->setEnabled(false);
}

CNotePPTViewStatic::~CNotePPTViewStatic() {
    if (m_nTurnTimer) KillTimer(m_nTurnTimer);
}

// Not virtual in the base class, so a call through a base pointer would leave the menu text
// unchanged. Callers need the derived type, as CNoteParentStatic::SetFullScreenState takes care to
// have.
void CNotePPTViewStatic::SetFullScreenState(int state) {
    if (QAction* a = ActionOf(m_menu, kCmdFullScreen))
        a->setText(QString::fromUtf8(state == 1 ? "退出全屏" : "全屏"));
    CNoteOfficeViewStatic::SetFullScreenState(state);
}

// Turns --------------------------------------------------------------------------------

bool CNotePPTViewStatic::PageToNext() {
    // Compared as signed 64-bit so that a page count of 0 gives -1 and refuses instead of wrapping
    // round. With 5 pages, index 3 passes (4 < 4 is false) and index 4 is refused (4 < 5).
    const uint32_t h = m_model.GetPageHeight();
    if (m_nTurnTimer || h == 0 || int64_t(m_model.GetPageCount()) - 1 < int64_t(m_model.GetSeek() / h) + 1)
        return false;
    return StartTurn(1, -1, kNextMs);
}

bool CNotePPTViewStatic::PageToFront() {
    const uint32_t h = m_model.GetPageHeight();
    if (m_nTurnTimer || h == 0 || m_model.GetSeek() / h == 0) return false;
    return StartTurn(0, -1, kPreviousMs);
}

// Takes a scroll position, not a page number. Negative values are refused because -1 is
// StartTurn's mark for a turn to the neighbouring slide.
bool CNotePPTViewStatic::PageToDestination(int64_t seek) {
    if (m_nTurnTimer || seek < 0 || seek == m_model.GetSeek()) return false;
    // The direction follows from the two positions: a later target slides in from the right, an
    // earlier one from the left.
    return StartTurn(m_model.GetSeek() < seek ? 1 : 0, seek, kDestinationMs);
}

// Prepares both pictures and starts the timer. If a picture can't be had, the turn is finished at
// once without animation; the slide still changes, so the result is true in that case too.
bool CNotePPTViewStatic::StartTurn(int direction, int64_t destination, int ms) {
    m_nDirection = direction;
    m_nDestination = destination;
    m_from = QImage();
    m_to = QImage();
    const int64_t h = m_model.GetPageHeight();
    // With a page height of 1400 and a seek of 2800, a turn to the neighbour aims at 4200 forwards
    // or 1400 backwards. This target only serves to draw m_to; FinishTurn moves the model by its
    // own calls.
    const int64_t target = destination >= 0 ? destination : int64_t(m_model.GetSeek()) + (direction ? h : -h);
    const QImage* current = m_model.GetCurrentPageBitmap();
    if (!current) {
        KRLOG(kModule, 6, "%s\n", destination >= 0 ? "PageToDestination FromImage is NULL"
                                  : direction    ? "GetCurrentPage return null"
                                                 : "PageToFront GetCurrentPageBitmap is NULL");
        FinishTurn();
        return true;
    }
    const QSize page(static_cast<int>(m_model.GetPageWidth()), static_cast<int>(h));
    m_from = QImage(page, QImage::Format_ARGB32_Premultiplied);
    m_to = QImage(page, QImage::Format_ARGB32_Premultiplied);
    if (!m_model.DrawPageToBitmap(m_model.GetSeek(), &m_from) ||
        !m_model.DrawPageToBitmap(static_cast<uint64_t>(target), &m_to)) {
        KRLOG(kModule, 6, "page to next is null(%d, %d, %d, %d)\n", m_from.isNull() ? 0 : 1, m_to.isNull() ? 0 : 1,
              static_cast<int>(m_model.GetSeek()), static_cast<int>(target));
        FinishTurn();
        return true;
    }
    if (m_turn.size() != page) m_turn = QImage(page, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&m_turn);
        // Source mode overwrites the pixels, alpha included, so nothing of the previous turn shows
        // through where a slide is transparent.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPoint(0, 0), m_from);
    }
    m_nTurnStep = 0;
    m_nTurnTimer = kTurnTimer;
    SetTimer(kTurnTimer, ms);
    return true;
}

void CNotePPTViewStatic::OnTurnStep() {
    // FinishTurn drops m_from, so a tick arriving without a prepared turn only stops the timer.
    if (m_from.isNull() || m_to.isNull()) {
        m_from = QImage();
        if (m_nTurnTimer) KillTimer(m_nTurnTimer);
        m_nTurnTimer = 0;
        return;
    }
    ++m_nTurnStep;
    const int w = m_to.width(), h = m_to.height();
    const int tenth = w / 10;
    {
        QPainter p(&m_turn);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        if (m_nDirection == 1) {
            // Forwards, the new slide moves in from the right edge. For a width of 1005 a tenth is
            // 100: step 1 draws its left 105 columns at x = 900, and step 10 draws all of it at x
            // = 0.
            const int d = tenth * (kTurnSteps - m_nTurnStep);
            p.drawImage(QPoint(d, 0), m_to, QRect(0, 0, w - d, h));
        } else {
            // Backwards, it moves in from the left, its right edge leading. For a width of 1000,
            // step 3 draws the slide's right 300 columns at x = 0.
            const int c = tenth * m_nTurnStep;
            p.drawImage(QPoint(0, 0), m_to, QRect(w - c, 0, c, h));
        }
    }
    if (m_nTurnStep >= kTurnSteps) FinishTurn();
    update();
}

// Ends a turn, animated or not. The model must move first, because the menu states, the visible
// pages and the room event are all derived from its new position.
void CNotePPTViewStatic::FinishTurn() {
    if (m_nDestination >= 0) m_model.SetSeek(static_cast<uint32_t>(m_nDestination));
    else if (m_nDirection == 1) m_model.NextPage();
    else m_model.PrevPage();
    SetMenuStates();
    m_model.ReportVisiblePages();
    SendEvent(static_cast<uint32_t>(m_nState));
    m_from = QImage();
    if (m_nTurnTimer) KillTimer(m_nTurnTimer);
    // From here on Paint takes the model's page again and new turns are accepted.
    m_nTurnTimer = 0;
    update();
}

void CNotePPTViewStatic::SetMenuStates() {
    // Without a page height the page index counts as 0, which avoids a division by zero. With 3
    // pages of height 1400, a seek of 2800 is index 2, so "next" is disabled and the other two are
    // enabled.
    const uint32_t h = m_model.GetPageHeight();
    const uint32_t p = h ? m_model.GetSeek() / h : 0;
    ActionOf(m_menu, kCmdPrevious)->setEnabled(p != 0);
    ActionOf(m_menu, kCmdFirst)->setEnabled(p != 0);
    ActionOf(m_menu, kCmdNext)->setEnabled(p + 1 != m_model.GetPageCount());
}

int CNotePPTViewStatic::OnCommand(int id) {
    switch (id) {
        case kCmdPrevious: PageToFront(); break;
        case kCmdNext: PageToNext(); break;
        case kCmdFirst: PageToDestination(0); break;
        case kCmdJump: ShowPageStrip(true); break;
        case kCmdFullScreen: SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0); break;
        default: break;
    }
    return 1;
}

// Input --------------------------------------------------------------------------------

void CNotePPTViewStatic::OnLButtonDown(QPoint point) {
    setFocus();
    const HWND parent = HwndOf(parentWidget());
    // Kind 1 makes the parent close the tool popups and go to layout state 1, provided its layout
    // flag permits it.
    if (parent) krgui::SendMessage(parent, WM_NOTE_CHANGE_LAYOUT, 1, 0);
    if (m_nTool != kMove) {
        CNoteOfficeViewStatic::OnLButtonDown(point);
        return;
    }
    // With the hand tool, a click while the page strip is open only closes the lists; it takes
    // another click to turn the slide.
    if (m_pageStrip && m_pageStrip->isVisible()) {
        if (parent) krgui::SendMessage(parent, WM_NOTE_SHOW_LISTS, 0, 0);
    } else if (m_rcDisplay.contains(point)) {
        if (PageToNext()) SendEvent(static_cast<uint32_t>(m_nState));
    }
    update();
}

void CNotePPTViewStatic::OnMouseMove(unsigned keyFlags, QPoint point) {
    // The base class gets coordinates relative to the slide's corner; moves over the black border
    // are dropped.
    if (m_rcDisplay.contains(point)) CNoteOfficeViewStatic::OnMouseMove(keyFlags, point - m_rcDisplay.topLeft());
}

void CNotePPTViewStatic::OnMouseWheel(int delta) {
    if (m_pageStrip && m_pageStrip->isVisible()) return;
    // Wheel steps that arrive during a turn are refused by the turn methods and not queued, so
    // fast scrolling doesn't pile up turns.
    if (delta < 0) PageToNext();
    else if (delta > 0) PageToFront();
}

void CNotePPTViewStatic::OnLButtonDblClk(QPoint point) {
    if (!m_rcDisplay.contains(point)) SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
}

void CNotePPTViewStatic::OnSize(int w, int h) {
    CNoteOfficeViewStatic::OnSize(w, h);
    if (w <= 0 || h <= 0) return;
    const QRect client(0, 0, w, h);
    QRect fit;
    m_model.GetWholePageDisplaySeek(&client, &fit);
    // Centres the fitted slide: a fit of 1000 x 707 in a client of 1000 x 800 lies at (0, 46).
    const QRect display((w - fit.width()) / 2, (h - fit.height()) / 2, fit.width(), fit.height());
    if (fit.width() > w || fit.height() > h) {
        KRLOG(kModule, 6, "ppt page display Area large than client rect.(%d, %d, %d, %d)(%d, %d, %d, %d)\n",
              display.left(), display.top(), display.right() + 1, display.bottom() + 1, 0, 0, w, h);
        // The former m_rcDisplay and view sizes stay in force, and the room is not told.
        return;
    }
    m_rcDisplay = display;
    // The model and the room get the slide's size, not the client's, which matches the
    // slide-relative points sent by OnTimer.
    m_model.SetTeacherViewSize(fit.width(), fit.height());
    m_model.SetLocalViewSize(static_cast<uint32_t>(fit.width()), static_cast<uint32_t>(fit.height()));
    Send(MakeOfficeChange(static_cast<uint32_t>(fit.width()), static_cast<uint32_t>(fit.height())));
}

void CNotePPTViewStatic::OnTimer(unsigned id) {
    if (id == kTurnTimer) {
        OnTurnStep();
        return;
    }
    if (id != kStrokeTimer) {
        CNoteOfficeViewStatic::OnTimer(id);
        return;
    }
    if (!isVisible()) return;
    const QPoint c = CursorInClient();
    if (!rect().contains(c)) return;
    if (m_rcDisplay.contains(c)) {
        const QPoint p = c - m_rcDisplay.topLeft();
        // (0, 0) is also the value m_lastStroke is reset to off the slide, so the exact corner is
        // not used as a stroke step; it is still queued as a point.
        if (p != QPoint(0, 0)) StrokeStep(p);
        m_queue.PushPoint(p.x(), p.y());
    } else {
        // Over the border the stroke is cut, so that coming back onto the slide doesn't continue
        // from the point where the pointer left it.
        m_lastStroke = QPoint(0, 0);
        m_queue.PushEndMark();
    }
}

LRESULT CNotePPTViewStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_SELECT_ITEM:
            if (m_pageStrip) m_pageStrip->UncheckAll();
            update();
            // Here the two parameters together carry a 64-bit scroll position, although the parent
            // uses the same message with a document's id. The answer is 1 even if the turn is
            // refused.
            PageToDestination(static_cast<int64_t>(GSID::FromParams(wParam, lParam).Value()));
            return 1;
        case WM_NOTE_GET_TAPE_IMAGE: {
            auto* target = reinterpret_cast<QImage*>(wParam);
            const auto* flag = reinterpret_cast<const int*>(lParam);
            if (!target || target->isNull()) {
                KRLOG(kModule, 6, "Tape Office Viewer Clone Img is nil\n");
                return 0;
            }
            // During a turn m_turn is the picture, so the model's current page is needed only when
            // none is running.
            if (!m_nTurnTimer && !m_model.GetCurrentPageBitmap()) {
                KRLOG(kModule, 1, "ppt view paint %u / %u\n", m_model.GetSeek(), m_model.GetPageCount());
                return 0;
            }
            QImage img = PaintedPicture();
            const QPoint c = CursorInClient();
            // A flag of 1 asks for the cursor. It is drawn at client scale before the stretch
            // below, so it shrinks or grows with the picture.
            if (flag && *flag == 1 && rect().contains(c) && !m_cursorPicture.isNull()) {
                QPainter p(&img);
                p.drawImage(c, m_cursorPicture);
            }
            QPainter p(target);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target->rect(), img);
            KRLOG(kModule, 0, "OnGetBackGroundClone(x:%d, y:%d, width:%d, height:%d)\n", 0, 0, target->width(),
                  target->height());
            return 1;
        }
        case WM_NOTE_GET_DIRTY_RECT: {
            auto* r = reinterpret_cast<RECT*>(wParam);
            const auto* size = reinterpret_cast<const int32_t*>(lParam);
            // The view's own size is a divisor below, so a zero there must be refused as well.
            if (!r || !size || size[0] == 0 || size[1] == 0 || width() == 0 || height() == 0) return 0;
            // Scales the slide's rectangle from the client to the target size. In a view 1000
            // wide, a slide from 100 to 900 gives 50 to 450 for a target width of 500.
            // QRect::right() is the last column inside, hence the + 1 for RECT's exclusive edge.
            r->left = m_rcDisplay.left() * size[0] / width();
            r->right = (m_rcDisplay.right() + 1) * size[0] / width();
            r->top = m_rcDisplay.top() * size[1] / height();
            r->bottom = (m_rcDisplay.bottom() + 1) * size[1] / height();
            return 1;
        }
        default:
            return CNoteOfficeViewStatic::WindowProc(message, wParam, lParam);
    }
}

// Painting -----------------------------------------------------------------------------

void CNotePPTViewStatic::Paint(QPainter& p) {
    // Black around the slide, the slide, the frame.
    const QImage* page = m_nTurnTimer ? &m_turn : m_model.GetCurrentPageBitmap();
    // The slide's area is left out so that it isn't painted black first; together the two parts
    // cover the whole client, as WA_OpaquePaintEvent demands.
    const QRegion around = QRegion(rect()) - QRegion(m_rcDisplay);
    for (const QRect& r : around) p.fillRect(r, Qt::black);
    if (page && !page->isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(m_rcDisplay, *page);
    } else {
        p.fillRect(m_rcDisplay, Qt::black);
    }
    p.setPen(QPen(Qt::black, 2.0));
    // A pen 2 wide centred 1 pixel inside the edge covers just the outermost 2 pixels.
    p.drawRect(QRectF(1, 1, width() - 2, height() - 2));
}

QImage CNotePPTViewStatic::PaintedPicture() {
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    Paint(p);
    return img;
}

void CNotePPTViewStatic::paintEvent(QPaintEvent*) {
    if (!m_nTurnTimer && !m_model.GetCurrentPageBitmap()) {
        KRLOG(kModule, 1, "ppt view paint %u / %u\n", m_model.GetSeek(), m_model.GetPageCount());
        return;
    }
    // Straight onto the window: Qt buffers it already.
    QPainter p(this);
    Paint(p);
}

void CNotePPTViewStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        // popup() returns at once; the choice comes back later through the entry's triggered
        // signal to OnCommand. The right button's release never reaches the base class.
        m_menu->popup(mapToGlobal(e->position().toPoint()));
        return;
    }
    CNoteOfficeViewStatic::mouseReleaseEvent(e);
}
