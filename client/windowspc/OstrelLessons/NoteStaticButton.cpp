/*
 * Draws a push button from stored pictures and turns Qt mouse events into window messages for its
 * parent. The mouse handlers move the button between normal, hover and pressed; painting then
 * picks a slot from that state, the enabled flag and the check mark, and draws its picture scaled
 * to the widget. The pictures are private copies, and the lock is held while they are stored or
 * painted. Create has to run with the parent before notices can go out, since the target of the
 * hover notice is set there.
 */
#include "NoteStaticButton.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>

#include "KREvent.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteRect.h"
#include "KRDlgItem.h"

namespace {
// The notice a static control sends with WM_COMMAND when clicked.
constexpr unsigned STN_CLICKED = 0;
}  // namespace

unsigned NoteKeyFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    unsigned f = 0;
    if (buttons & Qt::LeftButton) f |= MK_LBUTTON;
    // The flags combine: the left button held with Ctrl gives MK_LBUTTON | MK_CONTROL. On a
    // release, Qt's buttons() no longer holds the released button, so its flag is absent then.
    if (buttons & Qt::RightButton) f |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton) f |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier) f |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier) f |= MK_CONTROL;
    return f;
}

// Slots 0 to 3 are the plain pictures and 4 to 7 the checked ones in the same order. Hover on a
// checked button with kCheckedImages gives 1 + 4 = 5; without that flag the check is ignored and
// the result is 1. A disabled button gives 3 or 7 whatever its state, without asking `present`, so
// the caller must still test the slot it gets.
int NoteButtonSlot(bool enabled, int state, unsigned flags, int check, const bool present[8]) {
    const int checked = (flags & CNoteStaticButton::kCheckedImages) && check ? 4 : 0;
    if (!enabled) return 3 + checked;
    int base = -1;
    switch (state) {
        case CNoteStaticButton::kNormal: base = 0; break;
        case CNoteStaticButton::kHover: base = 1; break;
        case CNoteStaticButton::kPressed: base = 2; break;
        case CNoteStaticButton::kDisabledLook: base = 3; break;
        default: return -1;
    }
    // Whether the state has a picture is asked of the unchecked slot.
    if (!present[base]) return -1;
    return base + checked;
}

CNoteStaticButton::CNoteStaticButton() : m_pLock(NewCriticalSection()) {
    // Like a static with a null brush: no background of its own.
    setAttribute(Qt::WA_NoSystemBackground);
}

CNoteStaticButton::~CNoteStaticButton() {
    FreeCriticalSection(m_pLock);
    delete m_pDragPoint;
    for (QImage*& img : m_pImages) {
        delete img;
        img = nullptr;
    }
}

bool CNoteStaticButton::Create(const QString& text, unsigned, unsigned flags, const QRect& rect, QWidget* parent,
                               int id) {
    m_dwFlags = flags;
    m_nId = id;
    setParent(parent);
    setGeometry(rect);
    setWindowTitle(text);
    setToolTip(text);
    // Without tracking, Qt reports moves only while a button is held, and hover would not start.
    setMouseTracking(true);
    krgui::SetDlgCtrlID(this, id);
    m_hNotifyWnd = HwndOf(parent);
    // Qt hides a widget when it is given a new parent, so it is shown last, with its place and
    // notice window already set.
    show();
    return true;
}

bool CNoteStaticButton::Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id) {
    return Create(text, style, 0, rect, parent, id);
}

// The caller holds m_pLock. Null leaves the slot's picture as it is, while an image without pixels
// empties the slot.
void CNoteStaticButton::StoreCopy(int slot, const QImage* image) {
    if (!image) return;
    delete m_pImages[slot];
    m_pImages[slot] = nullptr;
    // A deep copy: the caller keeps and frees what it passed.
    QImage copy = image->copy().convertToFormat(QImage::Format_ARGB32);
    if (!copy.isNull()) m_pImages[slot] = new QImage(std::move(copy));
}

void CNoteStaticButton::SetImages(const QImage* normal, const QImage* hover, const QImage* pressed,
                                  const QImage* disabled) {
    CKRAutoLock lock(m_pLock);
    StoreCopy(0, normal);
    StoreCopy(1, hover);
    StoreCopy(2, pressed);
    StoreCopy(3, disabled);
}

void CNoteStaticButton::SetStateImages(const QImage* const images[8]) {
    CKRAutoLock lock(m_pLock);
    for (int i = 0; i < 8; ++i) StoreCopy(i, images[i]);
}

void CNoteStaticButton::SetBackImage(const QImage* image) {
    CKRAutoLock lock(m_pLock);
    StoreCopy(kBackSlot, image);
    update();
}

void CNoteStaticButton::SetCheck(int check) {
    m_bCheck = check;
    update();
}

// The button keeps ownership; the pointer is valid only until that slot is stored again. Null for
// an empty slot or an index out of range.
const QImage* CNoteStaticButton::GetImage(int slot) const {
    return slot >= 0 && slot < kSlots ? m_pImages[slot] : nullptr;
}

HWND CNoteStaticButton::ParentHwnd() const {
    return HwndOf(parentWidget());
}

// The caller holds m_pLock. The scaled picture is kept in m_face, so repaints with the same size
// and picture only blend it; other targets get the scaled draw directly.
void CNoteStaticButton::DrawState(QPainter& p) {
    bool present[8];
    for (int i = 0; i < 8; ++i) present[i] = m_pImages[i] != nullptr;
    const int slot = NoteButtonSlot(isEnabled(), m_nState, m_dwFlags, m_bCheck, present);
    if (slot < 0 || !m_pImages[slot]) return;  // an empty slot draws nothing
    const QImage& src = *m_pImages[slot];
    const QRectF target(0, 0, width(), height());
    // The face drawn at client size is what the scaled draw gives only on a
    // 1:1 device of premultiplied (or opaque) pixels; an unpremultiplied
    // image rounds differently.
    const QPaintDevice* dev = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    // Even a plain shift of the painter rules the cached face out, as TxNone means no transform at
    // all.
    bool plain = dev && p.transform().type() == QTransform::TxNone && dev->devicePixelRatio() == 1.0 &&
                 !target.isEmpty();
    if (plain && dev->devType() == QInternal::Image) {
        const QImage::Format f = static_cast<const QImage*>(dev)->format();
        plain = f == QImage::Format_ARGB32_Premultiplied || f == QImage::Format_RGB32;
    }
    if (plain && m_face.size() != size()) {
        // Scaled onto transparent premultiplied pixels the samples stay as
        // they are, and blending them later is the blend the scaled draw does.
        m_face = QImage(size(), QImage::Format_ARGB32_Premultiplied);
        // No stored picture has key 0, so the new, still unfilled face is sure to be drawn below.
        m_faceKey = 0;
    }
    if (!plain || m_face.isNull()) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(target, src);
        return;
    }
    // Each QImage's content has its own cache key, so a change of slot or a newly stored picture
    // refreshes the face without further bookkeeping.
    if (m_faceKey != src.cacheKey()) {
        m_face.fill(Qt::transparent);
        QPainter fp(&m_face);
        fp.setRenderHint(QPainter::Antialiasing, true);
        fp.setRenderHint(QPainter::SmoothPixmapTransform, true);
        fp.drawImage(target, src);
        fp.end();
        m_faceKey = src.cacheKey();
    }
    p.drawImage(QPoint(0, 0), m_face);
}

// The caller owns the result and gives it back through FreeStateImage. The background picture is
// not included. Null when the widget has no width or height. The ARGB32 target is not
// premultiplied, so DrawState takes its direct path here.
QImage* CNoteStaticButton::RenderStateImage() {
    CKRAutoLock lock(m_pLock);
    auto* img = new QImage(width(), height(), QImage::Format_ARGB32);
    if (img->isNull()) {
        delete img;
        KRLOG("CNoteStaticButton", 6, "MemImg is NULL\n");
        return nullptr;
    }
    img->fill(Qt::transparent);
    QPainter p(img);
    DrawState(p);
    return img;
}

void CNoteStaticButton::FreeStateImage(QImage* image) {
    delete image;
}

void CNoteStaticButton::paintEvent(QPaintEvent*) {
    CKRAutoLock lock(m_pLock);
    QPainter p(this);
    // The background stands where the static would paint its own.
    if (m_pImages[kBackSlot]) p.drawImage(rect(), *m_pImages[kBackSlot]);
    DrawState(p);
}

void CNoteStaticButton::OnMouseMove(unsigned, QPoint) {
    // The hover notice goes out once on entering the state, whereas the parent's WM_MOUSEMOVE
    // below is sent for each move and carries no position.
    if (m_nState != kHover) {
        m_nState = kHover;
        update();
        if (m_hNotifyWnd) krgui::SendMessage(m_hNotifyWnd, WM_NOTE_BUTTON_HOVER, 0, 0);
    }
    // The parent learns that the mouse is over one of its children.
    if (HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_MOUSEMOVE, 0, 0);
}

void CNoteStaticButton::OnLButtonDown(unsigned, QPoint point) {
    if (m_dwFlags & kPressAndDrag) {
        m_bDragging = 1;
        delete m_pDragPoint;
        m_pDragPoint = new POINT{point.x(), point.y()};
    }
    m_nState = kPressed;
    m_bPressedInside = true;
}

void CNoteStaticButton::OnLButtonUp(unsigned, QPoint point) {
    if (m_dwFlags & kPressAndDrag) {
        m_bDragging = 0;
        delete m_pDragPoint;
        m_pDragPoint = nullptr;
    }
    m_nState = kHover;
    update();
    // Qt keeps sending the mouse to the pressed widget, so the release can land outside it; only
    // one inside the button counts as a click.
    const bool click = m_bPressedInside && rect().contains(point) && isEnabled();
    // Cleared before the message goes out, so the parent's handler already finds the press
    // finished.
    m_bPressedInside = false;
    if (click) {
        if (HWND parent = ParentHwnd())
            krgui::SendMessage(parent, WM_COMMAND, static_cast<WPARAM>(m_nId & 0xFFFF) | (STN_CLICKED << 16),
                               static_cast<LPARAM>(GetSafeHwnd()));
    }
}

void CNoteStaticButton::OnMouseLeave() {
    // The hover notice is the same one sent on entering, with the same zero arguments.
    if (m_nState == kHover || m_nState == kPressed) {
        m_nState = kNormal;
        update();
        if (m_hNotifyWnd) krgui::SendMessage(m_hNotifyWnd, WM_NOTE_BUTTON_HOVER, 0, 0);
    }
    if (HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_MOUSELEAVE, 0, 0);
}

LRESULT CNoteStaticButton::WindowProc(UINT, WPARAM, LPARAM) {
    return 0;
}

void CNoteStaticButton::mouseMoveEvent(QMouseEvent* e) {
    OnMouseMove(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteStaticButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) OnLButtonDown(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteStaticButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) OnLButtonUp(NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
}

void CNoteStaticButton::leaveEvent(QEvent*) {
    OnMouseLeave();
}

void CNoteStaticButton::changeEvent(QEvent* e) {
    // The slot is chosen from isEnabled() while painting, so the disabled picture appears or goes
    // only with a repaint.
    if (e->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(e);
}
