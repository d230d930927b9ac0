/*
 * Puts a picture on the board that can be dragged, resized by its edges and corners, and closed.
 * Loading fits the picture to the board; a mouse press then picks a zone through HitTest, and
 * moves change the matching edges, with MoveClamped keeping the result inside the board's margin.
 * The drag state is the zone plus an anchor in board coordinates. Release hands the picture to the
 * board's current tool, and one flag, cleared by Release or the close button, decides whether the
 * picture may still be drawn or handed over.
 */
#include "NoteIllustrationStatic.h"

#include <QCursor>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include "KRLog.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "NoteDrawObject.h"
#include "NoteStaticButton.h"

namespace {

// In pixels: thickness of the grab zones along the edges, margin kept to the board's border, and
// smallest side when fitting or resizing.
constexpr int kBand = 5, kInset = 10, kMinSide = 30;

HWND HwndOfWidget(QWidget* w) {
    auto* k = dynamic_cast<krgui::KRWndBase*>(w);
    return k ? k->GetSafeHwnd() : 0;
}

}  // namespace

CNoteIllustrationStatic::CNoteIllustrationStatic(std::unique_ptr<CNoteDrawObject>* toolSlot, QWidget* board)
    : m_pToolSlot(toolSlot), m_pClose(new CNoteStaticButton()) {
    setParent(board);
    // Without tracking, moves with no button down would not arrive and the cursor could not show
    // the zone under it.
    setMouseTracking(true);
    m_pClose->Create(QString(), 0, QRect(), this, kCloseId);
    std::unique_ptr<QImage> normal(CutSkinPicture(g_pBitmapWidget, 233, 54, 18, 18));
    std::unique_ptr<QImage> hover(CutSkinPicture(g_pBitmapWidget, 252, 54, 18, 18));
    std::unique_ptr<QImage> pressed(CutSkinPicture(g_pBitmapWidget, 271, 54, 18, 18));
    m_pClose->SetImages(normal.get(), hover.get(), pressed.get(), normal.get());
    m_pClose->show();
}

CNoteIllustrationStatic::~CNoteIllustrationStatic() = default;

HWND CNoteIllustrationStatic::BoardHwnd() const {
    return HwndOfWidget(parentWidget());
}

// Shrinks but does not enlarge, apart from the minimum side. For a board of 800 x 600, 1600 x 800
// becomes 800 x 400 and 400 x 1200 becomes 200 x 600. A landscape picture wider than the board is
// fitted by width alone, so 1000 x 900 gives 800 x 720 and the height is left to ClampedRect.
QSize CNoteIllustrationStatic::FitToParent(int w, int h, int W, int H) {
    int fw = w, fh = h;
    if (W >= w) {
        if (H < h && h > 0) fw = w * H / h, fh = H;
    } else if (h < w) {
        fw = W, fh = h * W / w;
    } else if (h > 0) {
        fw = w * H / h, fh = H;
    }
    return {std::max(fw, kMinSide), std::max(fh, kMinSide)};
}

// Each edge is clamped by itself, so pushing the picture against a border narrows it: on a board
// 800 wide, edges -20 and 180 become 10 and 180. The inner tests catch a rectangle wholly beyond
// the margin, which would otherwise get a negative size: 795 and 900 become 770 and 790.
QRect CNoteIllustrationStatic::ClampedRect(int l, int t, int r, int b, int W, int H) {
    if (l < kInset) {
        l = kInset;
        if (r <= kInset) r = kMinSide;
    }
    if (t < kInset) {
        t = kInset;
        if (b <= kInset) b = kMinSide;
    }
    if (r > W - kInset) {
        r = W - kInset;
        if (l >= r) l = W - kMinSide;
    }
    if (b > H - kInset) {
        b = H - kInset;
        if (t >= b) t = H - kMinSide;
    }
    return QRect(l, t, r - l, b - t);
}

void CNoteIllustrationStatic::MoveClamped(int l, int t, int r, int b) {
    QWidget* board = parentWidget();
    if (!board) return;
    const QRect old = geometry();
    setGeometry(ClampedRect(l, t, r, b, board->width(), board->height()));
    // Repaints the place the picture has left, so the board shows through there again.
    board->update(old);
}

// Starts at the top left corner and lets the clamp apply the margin: 800 x 400 on a board of 800 x
// 600 ends at (10,10) as 780 x 390.
void CNoteIllustrationStatic::Place(const QSize& fitted) {
    setGeometry(0, 0, fitted.width(), fitted.height());
    MoveClamped(0, 0, fitted.width(), fitted.height());
}

void CNoteIllustrationStatic::LoadFile(const QString& path) {
    QImageReader reader(path);
    QImage img = reader.read();
    if (img.isNull())
        KRLOG("CNoteIllustrationStatic", 6, "picture %s cannot be read: %s\n", path.toUtf8().constData(),
              reader.errorString().toUtf8().constData());
    // An unreadable file leaves an empty picture, and the frame is still placed at minimum size.
    // LoadBitmap instead refuses a null image and keeps the picture it had.
    m_picture = img.isNull() ? QImage() : img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QWidget* board = parentWidget();
    Place(FitToParent(m_picture.width(), m_picture.height(), board ? board->width() : 0,
                      board ? board->height() : 0));
}

bool CNoteIllustrationStatic::LoadBitmap(const QImage* image) {
    if (!image || image->isNull()) {
        KRLOG("CNoteIllustrationStatic", 6, "Img is NULL\n");
        return false;
    }
    m_picture = image->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QWidget* board = parentWidget();
    Place(FitToParent(m_picture.width(), m_picture.height(), board ? board->width() : 0,
                      board ? board->height() : 0));
    return true;
}

void CNoteIllustrationStatic::SetActive(int active) {
    m_bActive = active;
    if (active) raise();
}

CNoteIllustrationStatic::Hit CNoteIllustrationStatic::HitTest(QPoint p) const {
    // QRect built from two points includes both, hence the -1 terms. Edge zones stop short of the
    // corners: at 200 x 100, (197,50) is the right edge, (197,2) the top right corner and (100,50)
    // the body.
    const int w = width(), h = height(), a = w - kBand, b = h - kBand;
    const struct {
        QRect r;
        Hit hit;
    } bands[] = {
        {QRect(QPoint(kBand, 0), QPoint(a - 1, kBand - 1)), kTop},
        {QRect(QPoint(kBand, b), QPoint(a - 1, h - 1)), kBottom},
        {QRect(QPoint(a, kBand), QPoint(w - 1, b - 1)), kRight},
        {QRect(QPoint(0, kBand), QPoint(kBand - 1, b - 1)), kLeft},
        {QRect(0, 0, kBand, kBand), kTopLeft},
        {QRect(QPoint(a, 0), QPoint(w - 1, kBand - 1)), kTopRight},
        {QRect(QPoint(0, b), QPoint(kBand - 1, h - 1)), kBottomLeft},
        {QRect(QPoint(a, b), QPoint(w - 1, h - 1)), kBottomRight},
    };
    for (const auto& band : bands)
        if (band.r.contains(p)) return band.hit;
    return kBody;
}

const QImage& CNoteIllustrationStatic::Scaled(const QSize& size) {
    if (m_picture.isNull()) return m_picture;
    // Scales from the original picture, not from the last scaled copy, so repeated resizing does
    // not add up blur.
    if (m_scaled.size() != size)
        m_scaled = m_picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return m_scaled;
}

// Used for the screen and for DrawInto, so the dashed frame and the corner handles appear in both.
void CNoteIllustrationStatic::PaintFace(QPainter& p, const QSize& size) {
    const QImage& pic = Scaled(size);
    if (!pic.isNull()) p.drawImage(0, 0, pic);
    QPen pen(Qt::white, 3);
    pen.setDashPattern({1, 1});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, size.width() - 1, size.height() - 1);
    pen.setColor(Qt::black);
    p.setPen(pen);
    p.drawRect(2, 2, size.width() - 5, size.height() - 5);
    // Cut at the first paint and then kept; after a failure the next paint tries again.
    if (!m_pHandle) m_pHandle.reset(CutSkinPicture(g_pBitmapWidget, 215, 401, 26, 26));
    if (!m_pHandle) {
        KRLOG("CNoteIllustrationStatic", 6, "g_pBitmapWidget is NULL\n");
        return;
    }
    const int a = size.width() - kBand, b = size.height() - kBand;
    for (const QPoint& at : {QPoint(0, 0), QPoint(a, 0), QPoint(0, b), QPoint(a, b)})
        p.drawImage(QRect(at, QSize(kBand, kBand)), *m_pHandle);
}

void CNoteIllustrationStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    PaintFace(p, size());
}

void CNoteIllustrationStatic::resizeEvent(QResizeEvent*) {
    if (width() == 0 || height() == 0) {
        KRLOG("CNoteIllustrationStatic", 6, "cx=%d  cy=%d\n", width(), height());
        return;
    }
    // Keeps the button 2 pixels from the top and right edges.
    m_pClose->setGeometry(width() - 20, 2, 18, 18);
}

void CNoteIllustrationStatic::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    m_nDragHit = HitTest(e->position().toPoint());
    m_bAnchor = true;
    // Kept in board coordinates, because the widget moves under the cursor during a drag and its
    // local coordinates move with it.
    m_anchor = mapToParent(e->position().toPoint());
    if (m_nDragHit == kBody && m_hNotice) {
        krgui::SendMessage(m_hNotice, WM_NOTE_PICTURE_ACTIVATE, 0, 0);
        krgui::SendMessage(m_hNotice, WM_NOTE_CHANGE_LAYOUT, 1, 0);
        krgui::SendMessage(m_hNotice, WM_NOTE_SHOW_LISTS, 0, 0);
    }
    // The board keeps the picture last clicked on top, in painting and tapes.
    if (!m_bActive || m_nDragHit == kBody)
        krgui::SendMessage(BoardHwnd(), WM_NOTE_PICTURE_ACTIVATE, static_cast<WPARAM>(GetSafeHwnd()), 0);
    SetActive(1);
}

void CNoteIllustrationStatic::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton)) {
        // With no left button down, a leftover anchor is dropped so that it cannot start a jump
        // later.
        m_bAnchor = false;
        switch (HitTest(e->position().toPoint())) {
            case kLeft:
            case kRight:
                setCursor(Qt::SizeHorCursor);
                break;
            case kTop:
            case kBottom:
                setCursor(Qt::SizeVerCursor);
                break;
            case kTopLeft:
            case kBottomRight:
                setCursor(Qt::SizeFDiagCursor);
                break;
            case kTopRight:
            case kBottomLeft:
                setCursor(Qt::SizeBDiagCursor);
                break;
            default:
                setCursor(Qt::SizeAllCursor);
                break;
        }
        return;
    }
    const QPoint at = mapToParent(e->position().toPoint());
    // The button is down but the anchor is gone, as after OnDragLeave. This move just sets a new
    // one, so the picture does not leap.
    if (!m_bAnchor) {
        m_bAnchor = true;
        m_anchor = at;
        return;
    }
    KRLOG("CNoteIllustrationStatic", 0, "NormalizeSize point(x:%d, y:%d)\n", at.x(), at.y());
    const QPoint d = at - m_anchor;
    // The anchor follows every move, so d is the step since the last event and not since the
    // press.
    m_anchor = at;
    const QRect g = geometry();
    // Far edges are left plus width, as QRect::right() is one less and would cost a pixel per
    // move.
    int l = g.left(), t = g.top(), r = g.left() + g.width(), b = g.top() + g.height();
    switch (m_nDragHit) {
        case kBody:
            l += d.x(), r += d.x(), t += d.y(), b += d.y();
            break;
        case kLeft:
            l += d.x();
            break;
        case kRight:
            r += d.x();
            break;
        case kTop:
            t += d.y();
            break;
        case kBottom:
            b += d.y();
            break;
        case kTopLeft:
            l += d.x(), t += d.y();
            break;
        case kTopRight:
            r += d.x(), t += d.y();
            break;
        case kBottomLeft:
            l += d.x(), b += d.y();
            break;
        case kBottomRight:
            r += d.x(), b += d.y();
            break;
    }
    // A handle never turns the picture inside out.
    const bool leftSide = m_nDragHit == kLeft || m_nDragHit == kTopLeft || m_nDragHit == kBottomLeft;
    const bool topSide = m_nDragHit == kTop || m_nDragHit == kTopLeft || m_nDragHit == kTopRight;
    // The edge being dragged gives way and the opposite one stays. Dragging the left edge of 100
    // to 200 by 90 gives 190, which is set back to 170.
    if (r - l < kMinSide) {
        if (leftSide)
            l = r - kMinSide;
        else
            r = l + kMinSide;
    }
    if (b - t < kMinSide) {
        if (topSide)
            t = b - kMinSide;
        else
            b = t + kMinSide;
    }
    MoveClamped(l, t, r, b);
}

void CNoteIllustrationStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_bAnchor = false;
}

void CNoteIllustrationStatic::leaveEvent(QEvent*) {
    if (QWidget* board = parentWidget()) OnDragLeave(board->mapFromGlobal(QCursor::pos()));
}

// Centres the picture under a cursor that left it in the middle of a drag. The cursor must be at
// least 20 pixels inside the board, and the board at least 100 pixels each way.
void CNoteIllustrationStatic::OnDragLeave(QPoint cursor) {
    QWidget* board = parentWidget();
    if (!m_bAnchor || !board || board->width() < 100 || board->height() < 100) return;
    if (!board->rect().adjusted(20, 20, -20, -20).contains(cursor)) return;
    // Even sizes split into two equal halves: 101 becomes 100, with 50 on either side of the
    // cursor.
    const int w = width() & ~1, h = height() & ~1;
    MoveClamped(cursor.x() - w / 2, cursor.y() - h / 2, cursor.x() + w / 2, cursor.y() + h / 2);
    // The picture has just jumped, so the next move must set a new anchor instead of adding the
    // old distance.
    m_bAnchor = false;
}

void CNoteIllustrationStatic::DrawInto(QImage* target, const QRect& reference) {
    if (!m_bReDrawImageToParent) {
        KRLOG("CNoteIllustrationStatic", 6, "m_bReDrawImageToParent is FALSE\n");
        return;
    }
    if (!target || target->isNull() || reference.isEmpty() || width() <= 0 || height() <= 0) return;
    QImage face(size(), QImage::Format_ARGB32_Premultiplied);
    face.fill(Qt::transparent);
    {
        QPainter p(&face);
        // Painted at widget size first and scaled afterwards, so frame and handles grow with the
        // picture.
        PaintFace(p, size());
    }
    const double sx = static_cast<double>(target->width()) / reference.width();
    const double sy = static_cast<double>(target->height()) / reference.height();
    QPainter p(target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipRect(target->rect());
    p.drawImage(QRectF(x() * sx, y() * sy, width() * sx, height() * sy), face);
    if (QImage* button = m_pClose->RenderStateImage()) {
        p.drawImage(m_pClose->geometry().translated(pos()).topLeft(), *button);
        // The state image belongs to the caller and has to be given back through this function.
        CNoteStaticButton::FreeStateImage(button);
    }
}

// Hands over the original picture with the current rectangle, without frame or handles. The flag
// is cleared even when there is no tool, so a second call does nothing.
void CNoteIllustrationStatic::Release() {
    CNoteDrawObject* tool = m_pToolSlot ? m_pToolSlot->get() : nullptr;
    if (m_bReDrawImageToParent && tool) tool->DrawImageAt(&m_picture, geometry());
    m_bReDrawImageToParent = 0;
}

LRESULT CNoteIllustrationStatic::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND && (wParam & 0xFFFF) == kCloseId) {
        // Closing hides the widget without deleting it; with the flag cleared, a later Release or
        // DrawInto leaves the picture out.
        m_bReDrawImageToParent = 0;
        hide();
        if (QWidget* board = parentWidget()) board->update(geometry());
        return 1;
    }
    return 0;
}
