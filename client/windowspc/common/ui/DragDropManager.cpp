/*
 * Turns the mouse events of registered source windows into a drag. A left press arms it, a move
 * beyond the start distance asks the source's owner for data, later moves report the position, and
 * the release sends a drop or an abort. The state runs from kIdle through kPressed to kDragging,
 * and EndDrag brings it back to idle. One DRAGDROPINFO is shared with the owners by pointer
 * through the whole drag. EndDrag clears that record without deleting its data object, so the
 * deletion has to come first.
 */
#include "DragDropManager.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "KRDlgItem.h"

namespace {

// Gives 0 for null and for a plain QWidget that is not a KRWndBase.
HWND HwndOfWidget(const QWidget* w) {
    auto* b = dynamic_cast<const krgui::KRWndBase*>(w);
    return b ? b->GetSafeHwnd() : 0;
}

// The nearest ancestor that is a window of the layer.
HWND ParentHwnd(const QWidget* w) {
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (HWND h = HwndOfWidget(p)) return h;
    return 0;
}

POINT ToPoint(const QPoint& p) {
    return POINT{p.x(), p.y()};
}

}  // namespace

UINT WM_DD_DRAGENTER_Msg() {
    // The static registers the name on the first call; later calls return the same number.
    static const UINT m = krgui::RegisterWindowMessage("WM_DD_DRAGENTER");
    return m;
}
UINT WM_DD_DRAGOVER_Msg() {
    static const UINT m = krgui::RegisterWindowMessage("WM_DD_DRAGOVER");
    return m;
}
UINT WM_DD_DRAGDROP_Msg() {
    static const UINT m = krgui::RegisterWindowMessage("WM_DD_DRAGDROP");
    return m;
}
UINT WM_DD_DRAGABORT_Msg() {
    static const UINT m = krgui::RegisterWindowMessage("WM_DD_DRAGABORT");
    return m;
}
void RegisterDragDropMessages() {
    WM_DD_DRAGENTER_Msg();
    WM_DD_DRAGOVER_Msg();
    WM_DD_DRAGDROP_Msg();
    WM_DD_DRAGABORT_Msg();
}

QSize CDragDropText::GetDragImageSize(const QFont& font) const {
    const QFontMetrics fm(font);
    // A text 200 pixels wide gives 64, one of 30 gives 30; DrawDragImage then elides to this
    // width, so both need the same font.
    return QSize(std::min(fm.horizontalAdvance(m_text), kMaxWidth), fm.height());
}

void CDragDropText::DrawDragImage(QPainter& p, const QRect& area, const QFont& font, QColor colour) const {
    p.setFont(font);
    p.setPen(colour);
    const QString shown = QFontMetrics(font).elidedText(m_text, Qt::ElideRight, area.width());
    p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

CDragDropManager::CDragDropManager() {
    RegisterDragDropMessages();
}

CDragDropManager::~CDragDropManager() {
    if (m_state == kDragging) {
        delete m_info.data;
        m_info.data = nullptr;
    }
    EndDrag();
    // A window destroyed earlier has left a null QPointer and needs no removal.
    for (auto& [w, e] : m_windows)
        if (e.window) e.window->removeEventFilter(this);
}

// An entry whose widget was destroyed counts as absent, although its raw pointer stays in the map
// as a key.
const CDragDropManager::Entry* CDragDropManager::Find(const QWidget* w) const {
    auto it = m_windows.find(const_cast<QWidget*>(w));
    return it != m_windows.end() && it->second.window ? &it->second : nullptr;
}

bool CDragDropManager::AddWindow(QWidget* dialog, int controlId, unsigned flags) {
    QWidget* control = krgui::GetDlgItem(dialog, controlId);
    if (!control) return false;
    return AddWindow(control, flags, HwndOfWidget(dialog));
}

int CDragDropManager::AddWindows(QWidget* dialog, const WindowItem* items) {
    int n = 0;
    for (; items && items->controlId != 0; ++items) n += AddWindow(dialog, items->controlId, items->flags) ? 1 : 0;
    return n;
}

bool CDragDropManager::AddWindow(QWidget* window, unsigned flags, HWND owner) {
    if (!window) return false;
    // Registering a window again replaces its flags and owner.
    m_windows[window] = Entry{window, flags, owner};
    if (flags & DDW_SOURCE) window->installEventFilter(this);
    return true;
}

void CDragDropManager::RemoveWindow(QWidget* window) {
    auto it = m_windows.find(window);
    if (it == m_windows.end()) return;
    if (it->second.window) it->second.window->removeEventFilter(this);
    m_windows.erase(it);
}

unsigned CDragDropManager::GetFlags(QWidget* window) const {
    const Entry* e = Find(window);
    return e ? e->flags : 0;
}

HWND CDragDropManager::GetOwner(QWidget* window) const {
    const Entry* e = Find(window);
    return e ? e->owner : 0;
}

bool CDragDropManager::IsDropAllowed(QWidget* source, QWidget* target) const {
    // Flags 0x05 (source, kind 0x04) and 0x0E (target, kinds 0x04 and 0x08) share 0x04, so the
    // drop is allowed; with 0x0A nothing is shared. The DDW_KINDS mask keeps two windows that are
    // both source and target from matching on those role bits. Unregistered windows have flags 0
    // and are refused.
    const unsigned s = GetFlags(source), t = GetFlags(target);
    return (t & DDW_TARGET) && (s & t & DDW_KINDS) != 0;
}

QWidget* CDragDropManager::RegisteredAt(const QPoint& global) const {
    // Registered windows are tested by rectangle first, so one is found even when another widget
    // covers it. The fallback may return an unregistered widget or null, which IsDropAllowed
    // refuses.
    for (const auto& [w, e] : m_windows) {
        if (!e.window || !e.window->isVisible()) continue;
        if (e.window->rect().contains(e.window->mapFromGlobal(global))) return e.window;
    }
    return QApplication::widgetAt(global);
}

// Sits on each source window and, from press to EndDrag, on the application too. Returning true
// swallows the event; false lets the widget have it.
bool CDragDropManager::eventFilter(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::KeyPress:
            if (m_state == kDragging && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                Abort();
                return true;
            }
            return false;
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton || !w || !Find(w) || m_state != kIdle) return false;
            return OnButtonDown(w, me->globalPosition().toPoint());
        }
        case QEvent::MouseMove:
            if (m_state == kIdle) return false;
            return OnMouseMove(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        case QEvent::MouseButtonRelease:
            if (m_state == kIdle || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
            return OnButtonUp(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        default:
            return false;
    }
}

bool CDragDropManager::OnButtonDown(QWidget* w, const QPoint& global) {
    m_source = w;
    m_pressGlobal = global;
    m_info = DRAGDROPINFO{};
    m_info.hwndSource = w;
    m_info.pt = ToPoint(w->mapFromGlobal(global));
    m_state = kPressed;
    // The grab keeps moves and the release coming when the cursor leaves the source.
    w->grabMouse();
    // While the button is held, Esc and the mouse reach the manager from anywhere.
    qApp->installEventFilter(this);
    m_appFilter = true;
    return false;  // the window gets its press too
}

bool CDragDropManager::OnMouseMove(const QPoint& global) {
    if (!m_source) {
        EndDrag();
        return false;
    }
    const Entry* src = Find(m_source);
    const HWND owner = src ? src->owner : 0;
    if (m_state == kPressed) {
        const QPoint d = global - m_pressGlobal;
        // One axis must exceed the distance: at 10, a move by (10, -10) is still a click, while
        // (11, 0) starts the drag.
        if (std::abs(d.x()) <= QApplication::startDragDistance() && std::abs(d.y()) <= QApplication::startDragDistance())
            return false;
        m_info.pt = ToPoint(m_source->mapFromGlobal(global));
        // The owner answers while this call runs, by the return value and by setting m_info.data;
        // both are needed to go on.
        const LRESULT ok = krgui::SendMessage(owner, WM_DD_DRAGENTER_Msg(), reinterpret_cast<WPARAM>(m_source.data()),
                                              reinterpret_cast<LPARAM>(&m_info));
        if (!ok || !m_info.data) {
            // A data object left behind by a refusing owner is still ours to delete.
            delete m_info.data;
            m_info.data = nullptr;
            EndDrag();
            return true;
        }
        // StartImage reads m_info.data, which is known to be set here. The same move then goes on
        // to send the first WM_DD_DRAGOVER.
        m_state = kDragging;
        StartImage(global);
    }
    if (m_imageWnd) m_imageWnd->move(global + QPoint(8, 8));
    QWidget* target = RegisteredAt(global);
    m_info.hwndTarget = target;
    // Unlike the enter message, this one carries the point in the owner's coordinates, or in the
    // source's when the handle leads to no widget.
    QWidget* ownerWidget = krgui::FromHandle(owner) ? dynamic_cast<QWidget*>(krgui::FromHandle(owner)) : nullptr;
    m_info.pt = ToPoint(ownerWidget ? ownerWidget->mapFromGlobal(global) : m_source->mapFromGlobal(global));
    krgui::SendMessage(owner, WM_DD_DRAGOVER_Msg(), reinterpret_cast<WPARAM>(m_source.data()),
                       reinterpret_cast<LPARAM>(&m_info));
    const Qt::CursorShape shape = IsDropAllowed(m_source, target) ? Qt::ArrowCursor : Qt::ForbiddenCursor;
    // Override cursors form a stack: pushing once and changing the top afterwards lets the single
    // restore in EndDrag undo it.
    if (!m_cursorSet) {
        QApplication::setOverrideCursor(shape);
        m_cursorSet = true;
    } else {
        QApplication::changeOverrideCursor(shape);
    }
    return true;
}

bool CDragDropManager::OnButtonUp(const QPoint& global) {
    // A release before the drag began is a plain click, so the window still receives it.
    if (m_state != kDragging || !m_source) {
        EndDrag();
        return false;
    }
    QWidget* target = RegisteredAt(global);
    m_info.hwndTarget = target;
    if (target && IsDropAllowed(m_source, target)) {
        m_info.pt = ToPoint(target->mapFromGlobal(global));
        // The drop goes to the target's owner, whereas an abort goes to the source's.
        HWND to = GetOwner(target);
        if (!to) to = ParentHwnd(target);
        krgui::SendMessage(to, WM_DD_DRAGDROP_Msg(), reinterpret_cast<WPARAM>(target),
                           reinterpret_cast<LPARAM>(&m_info));
    } else {
        krgui::SendMessage(GetOwner(m_source), WM_DD_DRAGABORT_Msg(), 0, 0);
    }
    // The receiver can use the data only while it handles the message and must copy what it wants
    // to keep.
    delete m_info.data;
    m_info.data = nullptr;
    EndDrag();
    return true;
}

void CDragDropManager::Abort() {
    krgui::SendMessage(m_source ? GetOwner(m_source) : 0, WM_DD_DRAGABORT_Msg(), 0, 0);
    delete m_info.data;
    m_info.data = nullptr;
    EndDrag();
}

void CDragDropManager::StartImage(const QPoint& global) {
    const QFont font = m_source->font();
    // An empty text has width 0, and an image without pixels cannot be painted on, hence at least
    // 1 by 1.
    const QSize size = m_info.data->GetDragImageSize(font).expandedTo(QSize(1, 1));
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(0xB4, 0xB4, 0xA0));
    {
        // The inner block ends the painter before the image is converted to a pixmap.
        QPainter p(&img);
        // Kind bit 0x04 in the source's flags gives blue text; without it the text is red.
        const bool blue = GetFlags(m_source) & 0x04;
        m_info.data->DrawDragImage(p, img.rect(), font, blue ? QColor(0, 0, 255) : QColor(255, 0, 0));
    }
    // The label has no parent, so m_imageWnd owns it and EndDrag destroys it.
    auto* label = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setPixmap(QPixmap::fromImage(img));
    label->resize(size);
    label->move(global + QPoint(8, 8));
    label->show();
    m_imageWnd.reset(label);
}

// Each undo step is guarded, so calling this while idle changes nothing and the cursor stack stays
// balanced.
void CDragDropManager::EndDrag() {
    if (m_source) m_source->releaseMouse();
    if (m_appFilter) {
        qApp->removeEventFilter(this);
        m_appFilter = false;
    }
    if (m_cursorSet) {
        QApplication::restoreOverrideCursor();
        m_cursorSet = false;
    }
    m_imageWnd.reset();
    m_state = kIdle;
    m_source = nullptr;
    m_info = DRAGDROPINFO{};
}
