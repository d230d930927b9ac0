/*
 * Draws a scrolling strip of picture entries and reports clicks on them to the notice window.
 * Entries sit in slots numbered from 1, shifted by the strip's scroll offset, and are known by a
 * 64-bit id sent as a high and a low half. Pictures are loaded on demand: a resize or scroll asks
 * the notice window to fill one for each entry that has come into view and frees those that have
 * left. Scrolling by drag and clicking on entries share the left button, so a clickable flag on
 * each entry keeps a drag from selecting.
 */
#include "NoteGraphChoosePanal.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteRect.h"

namespace {

const char kModule[] = "CNoteGraphChoosePanal";
const QColor kStripBack = QColor::fromRgba(0xFF1E1E1E);
// Alpha 0x50 is 80 of 255, about 31 percent, so the picture still shows through the band behind
// the caption.
const QColor kCaptionBandColour = QColor::fromRgba(0x50969696);
const QColor kBlue = QColor::fromRgba(0xFF0000FF);
const QColor kRed = QColor(255, 0, 0);

// The pen is centred on its rectangle, so a 6-pixel pen set in by 3 covers the outer 6 pixels and
// nothing is clipped. The copy keeps the caller's picture unframed.
QImage Framed(const QImage& picture, const QColor& colour) {
    QImage img = picture.copy();
    QPainter p(&img);
    p.setPen(QPen(colour, 6));
    p.drawRect(QRect(3, 3, img.width() - 6, img.height() - 6));
    return img;
}

}  // namespace

// Counts whole code points, not UTF-16 units, so a cut never splits a surrogate pair. Seven
// characters stay as they are; "abcdefgh" has eight and becomes "abcdefg...".
QString NoteEntryCaption(const QString& text) {
    const QList<uint> chars = text.toUcs4();
    if (chars.size() < 8) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 7) + "...";
}

// The order is the button's state index: plain at 0 and 3, a blue frame at 1, a red one at 2 and
// from 4 to 7. A change here must keep all eight, since SetEntryPicture reads that many.
std::vector<QImage> NoteEntryStateImages(const QImage& picture) {
    const QImage plain = picture.convertToFormat(QImage::Format_ARGB32);
    const QImage blue = Framed(plain, kBlue), red = Framed(plain, kRed);
    return {plain, blue, red, plain, red, red, red, red};
}

// Entry button -----------------------------------------------------------------------

CNoteFileItemButton::CNoteFileItemButton(HWND notify, uint32_t idLow, uint32_t idHigh)
    : m_notify(notify), m_idLow(idLow), m_idHigh(idHigh) {}

CNoteFileItemButton::~CNoteFileItemButton() = default;

bool CNoteFileItemButton::Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id) {
    // Checked entries draw their own (red) pictures.
    if (!CNoteStaticButton::Create(text, style, kCheckedImages, rect, parent, id)) return false;
    m_hNotifyWnd = m_notify;
    return true;
}

// Clearing the loaded flag lets RefreshVisibleThumbnails ask for the picture again when the entry
// comes back into view.
void CNoteFileItemButton::FreeStateImages() {
    for (int i = 0; i < 8; ++i) {
        delete m_pImages[i];
        m_pImages[i] = nullptr;
    }
    m_bLoaded = 0;
    update();
}

void CNoteFileItemButton::SetEntryPicture(const QImage& picture) {
    if (picture.isNull()) return;
    // The pointers handed on below point into this vector and are valid only until the method
    // returns. A null picture leaves the old ones in place.
    const std::vector<QImage> states = NoteEntryStateImages(picture);
    const QImage* pictures[8];
    for (int i = 0; i < 8; ++i) pictures[i] = &states[static_cast<size_t>(i)];
    SetStateImages(pictures);
    update();
}

void CNoteFileItemButton::paintEvent(QPaintEvent*) {
    // Composed offscreen and copied in one step.
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the finished image is drawn to the widget.
        QPainter p(&img);
        DrawState(p);
        p.fillRect(QRect(0, height() - kCaptionBand, width(), kCaptionBand), kCaptionBandColour);
        QFont font("Arial");
        font.setPixelSize(11);  // 8 points at 96 dpi
        p.setFont(font);
        p.setPen(QColor(0, 0, 0));
        // Shortened only while painting, so windowTitle keeps the full caption.
        p.drawText(QRect(0, height() - 17, width(), 17), Qt::AlignHCenter | Qt::AlignTop,
                   NoteEntryCaption(windowTitle()));
    }
    QPainter p(this);
    p.drawImage(QPoint(0, 0), img);
}

void CNoteFileItemButton::OnLButtonUp(unsigned keyFlags, QPoint point) {
    CNoteStaticButton::OnLButtonUp(keyFlags, point);
    if (m_bClickable && m_notify) {
        // Sent before the check is set: a handler that clears the strip's checks during the call
        // does not undo this one.
        krgui::SendMessage(m_notify, WM_NOTE_SELECT_ITEM, m_idHigh, m_idLow);
        SetCheck(1);
    }
}

void CNoteFileItemButton::OnRButtonUp(QPoint point) {
    const uint64_t id = GetItemId();
    // Id 0 and the open button have nothing to close, and an entry made unclickable by a press
    // gets no menu either.
    if (!m_bClickable || !m_bMenu || id == 0 || id == kOpenButtonId) return;
    if (!m_menu) {
        m_menu = new QMenu(this);
        QAction* close = m_menu->addAction(QString::fromUtf8("关闭"));
        connect(close, &QAction::triggered, this, [this] { OnCommand(0); });
        connect(m_menu, &QMenu::aboutToHide, this, [this] {
            // Gone once it closes; a new one for the next click.
            QMenu* m = m_menu;
            m_menu = nullptr;
            // Deleted later because the menu is still emitting this signal.
            m->deleteLater();
        });
    }
    m_menu->popup(mapToGlobal(point));
}

int CNoteFileItemButton::OnCommand(int item) {
    if (item == 0 && m_notify) krgui::SendMessage(m_notify, WM_NOTE_OFFICE_CLOSE, m_idHigh, m_idLow);
    return 1;
}

void CNoteFileItemButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        OnRButtonUp(e->position().toPoint());
        return;
    }
    CNoteStaticButton::mouseReleaseEvent(e);
}

// Strip -------------------------------------------------------------------------------

CNoteGraphChoosePanal::CNoteGraphChoosePanal(int kind) : m_nKind(kind) {
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

CNoteGraphChoosePanal::~CNoteGraphChoosePanal() {
    // Front to back, before the QWidget part goes.
    for (auto& e : m_entries) e.reset();
    m_entries.clear();
}

QRect CNoteGraphChoosePanal::SlotRect(int i) const {
    // The offset is subtracted, so a larger m_nScroll moves every slot up. ScrollBy moves the
    // entries by the same distance and keeps them in line with this formula.
    return QRect(kEntryX, kSlot * i - m_nScroll - kEntryH, kEntryW, kEntryH);
}

CNoteFileItemButton* CNoteGraphChoosePanal::FindEntry(uint64_t id) const {
    for (const auto& e : m_entries)
        if (e->GetItemId() == id) return e.get();
    return nullptr;
}

int CNoteGraphChoosePanal::AddEntry(uint32_t idLow, uint32_t idHigh, const QString& caption) {
    // The entry is both a child widget and owned by the list; if Create fails it is destroyed here
    // and the list stays unchanged. No picture is asked for yet.
    auto e = std::make_unique<CNoteFileItemButton>(m_notify, idLow, idHigh);
    const int n = static_cast<int>(m_entries.size());
    if (!e->Create(caption, 0, SlotRect(n + 1), this, kFirstChildId + n)) return 0;
    m_entries.push_back(std::move(e));
    return 1;
}

void CNoteGraphChoosePanal::RemoveEntry(uint32_t idLow, uint32_t idHigh) {
    const uint64_t id = GSID{idLow, idHigh}.Value();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if ((*it)->GetItemId() != id) continue;
        m_entries.erase(it);
        // The iterator is invalid after the erase, so the loop must end here. Relayout then closes
        // the gap.
        break;
    }
    Relayout();
}

void CNoteGraphChoosePanal::Relayout() {
    for (size_t i = 0; i < m_entries.size(); ++i) m_entries[i]->setGeometry(SlotRect(static_cast<int>(i) + 1));
}

void CNoteGraphChoosePanal::UncheckAll() {
    for (auto& e : m_entries) e->SetCheck(0);
    update();
}

// An unknown id leaves no entry checked.
void CNoteGraphChoosePanal::CheckOnly(uint32_t idLow, uint32_t idHigh) {
    UncheckAll();
    if (CNoteFileItemButton* e = FindEntry(GSID{idLow, idHigh}.Value())) e->SetCheck(1);
}

void CNoteGraphChoosePanal::SetItemPicture(uint32_t idLow, uint32_t idHigh, const QImage& picture) {
    const uint64_t id = GSID{idLow, idHigh}.Value();
    for (auto& e : m_entries)
        if (e->GetItemId() == id) e->SetEntryPicture(picture);
}

// Both the id and the picture are passed by address and live on the stack, so the receiver must
// fill the picture during the call. It starts white, which is what the entry shows if nobody draws
// into it. Entries already loaded are skipped, so scrolling asks only for newcomers.
void CNoteGraphChoosePanal::RefreshVisibleThumbnails() {
    const UINT ask = m_nKind == kDocumentList ? WM_NOTE_GET_THUMBNAIL : WM_NOTE_PAGE_THUMBNAIL;
    for (auto& e : m_entries) {
        const QRect r = e->geometry();
        if (r.bottom() < 0 || r.top() >= height()) {
            if (e->IsLoaded()) e->FreeStateImages();
            continue;
        }
        if (e->IsLoaded()) continue;
        QImage picture(r.size(), QImage::Format_ARGB32);
        picture.fill(Qt::white);
        GSID id = GSID::FromValue(e->GetItemId());
        if (m_notify)
            krgui::SendMessage(m_notify, ask, reinterpret_cast<WPARAM>(&id), reinterpret_cast<LPARAM>(&picture));
        e->SetEntryPicture(picture);
        e->SetLoaded(1);
    }
}

// Asks for each entry, on screen or not, and replaces pictures already set; 0 means the strip is
// empty.
int CNoteGraphChoosePanal::RefreshAllThumbnails() {
    if (m_entries.empty()) return 0;
    for (auto& e : m_entries) {
        QImage picture(kEntryW, kEntryH, QImage::Format_ARGB32);
        picture.fill(Qt::white);
        GSID id = GSID::FromValue(e->GetItemId());
        if (m_notify)
            krgui::SendMessage(m_notify, WM_NOTE_GET_THUMBNAIL, reinterpret_cast<WPARAM>(&id),
                               reinterpret_cast<LPARAM>(&picture));
        e->SetEntryPicture(picture);
    }
    return 1;
}

// A positive distance moves the entries down and lowers the offset. At the top the distance is cut
// to what is left: offset 30 and distance 50 would give -20, so the entries move 30 and the offset
// becomes 0. A step past the far limit is dropped whole, not shortened.
void CNoteGraphChoosePanal::ScrollBy(int d) {
    int next = m_nScroll - d;
    if (next < 0) {
        d = m_nScroll;
        next = 0;
    }
    if (static_cast<int>(m_entries.size()) * kSlot < next) return;
    m_nScroll = next;
    if (d != 0)
        for (auto& e : m_entries) e->move(e->pos() + QPoint(0, d));
    RefreshVisibleThumbnails();
}

void CNoteGraphChoosePanal::OnMouseMove(unsigned keyFlags, QPoint point) {
    if (keyFlags == MK_LBUTTON) {
        // (0, 0) stands for no earlier point, so the first drag step only records where it began.
        if (m_lastPoint != QPoint(0, 0)) {
            const int d = point.y() - m_lastPoint.y();
            KRLOG(kModule, 0, "ChoosePanel Move Height:%d.sPoint:(%d,%d),ePoint:(%d,%d)\n", d, m_lastPoint.x(),
                  m_lastPoint.y(), point.x(), point.y());
            ScrollBy(d);
        }
    } else {
        for (auto& e : m_entries) e->SetClickable(1);
    }
    m_lastPoint = point;
    setFocus();
}

LRESULT CNoteGraphChoosePanal::WindowProc(UINT message, WPARAM, LPARAM) {
    // An entry's hover passes its move on: not the left button alone.
    if (message == WM_MOUSEMOVE)
        for (auto& e : m_entries) e->SetClickable(1);
    return 0;
}

void CNoteGraphChoosePanal::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kStripBack);
}

void CNoteGraphChoosePanal::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (width() > 0 && height() > 0) RefreshVisibleThumbnails();
}

// A press may begin a drag, so entries stop taking clicks until a move arrives that is not a plain
// left-button drag.
void CNoteGraphChoosePanal::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        for (auto& entry : m_entries) entry->SetClickable(0);
}

void CNoteGraphChoosePanal::mouseMoveEvent(QMouseEvent* e) {
    OnMouseMove(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteGraphChoosePanal::wheelEvent(QWheelEvent* e) {
    // A usual wheel notch is 120 units, so it scrolls 60 pixels.
    ScrollBy(e->angleDelta().y() / 2);
}

// Page strip ------------------------------------------------------------------------

int CNotePageListPanel::AddPage(uint32_t seekLow, uint32_t seekHigh, const QString& caption) {
    const int ok = AddEntry(seekLow, seekHigh, caption);
    const uint64_t id = GSID{seekLow, seekHigh}.Value();
    // Pages cannot be closed from the strip, so their right-click menu is turned off. If AddEntry
    // failed, a new id matches nothing here.
    for (auto& e : m_entries)
        if (e->GetItemId() == id) e->DisableMenu();
    return ok;
}
