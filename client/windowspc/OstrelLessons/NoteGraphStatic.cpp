/*
 * Shows a shape between two board points in an overlay panel and later stamps that shape into the
 * page. The constructor asks the board for a picture of what it shows, and a resize cuts the
 * overlay's part out of it as background. SetPoints stores the points and reports the rectangle
 * the overlay needs, but the caller has to move the overlay there. Painting, DrawInto and Burn
 * share PaintShape, which turns board points into overlay points through the widget's position, so
 * that position must be set first.
 */
#include "NoteGraphStatic.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteDrawObject.h"

namespace {

constexpr double kDegree = 0.017453292222222222;
constexpr int kMinBurn = 30;

QPen ShapePen(uint32_t argb, int kind) {
    QPen pen(QColor::fromRgba(argb), 3);
    // Dash lengths count in pen widths, so with this pen a 1 stands for 3 pixels.
    if (kind == CNoteGraphStatic::kDotted) pen.setDashPattern({1, 1});
    return pen;
}

}  // namespace

CNoteGraphStatic::CNoteGraphStatic(std::unique_ptr<CNoteDrawObject>* toolSlot, QWidget* board)
    : CNoteTrackerPanel(board), m_pToolSlot(toolSlot) {
    // What lay under the overlay when the drag began, for its background.
    m_pSnapshot = std::make_unique<QImage>(board->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and nothing else fills it when the board is no
    // KRWndBase.
    m_pSnapshot->fill(Qt::transparent);
    int flag = 0;
    if (auto* w = dynamic_cast<krgui::KRWndBase*>(board))
        krgui::SendMessage(w->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE,
                           reinterpret_cast<WPARAM>(m_pSnapshot.get()), reinterpret_cast<LPARAM>(&flag));
}

CNoteGraphStatic::~CNoteGraphStatic() = default;

// A drag under 10 pixels wide becomes a strip 20 wide centred on the start: (100,50) to (104,200)
// gives x 90, y 50, 20 x 150. This test comes first, so a click without movement gives 20 x 0. A
// slanted drag gets 10 pixels of margin all round: (100,50) to (200,150) gives (90,40), 120 x 120.
QRect CNoteGraphStatic::OverlayRect(QPoint s, QPoint e) {
    int l, t, r, b;
    if (std::abs(s.x() - e.x()) < 10) {
        l = s.x() - 10, r = s.x() + 10, t = std::min(s.y(), e.y()), b = std::max(s.y(), e.y());
    } else if (std::abs(s.y() - e.y()) < 10) {
        l = std::min(s.x(), e.x()), r = std::max(s.x(), e.x()), t = s.y() - 10, b = s.y() + 10;
    } else {
        l = std::min(s.x(), e.x()) - 10, t = std::min(s.y(), e.y()) - 10;
        r = std::max(s.x(), e.x()) + 10, b = std::max(s.y(), e.y()) + 10;
    }
    return QRect(l, t, r - l, b - t);
}

void CNoteGraphStatic::SetPoints(const QPoint* start, const QPoint* end, QRect* rect, int kind) {
    if (!start || !end || !rect) {
        KRLOG("CNoteGraphStatic", 6, "ptBegin=0x%p   ptEnd=0x%p   Rectang=0x%p\n",
              static_cast<const void*>(start), static_cast<const void*>(end), static_cast<void*>(rect));
        return;
    }
    // An unknown kind is logged and the old one kept, yet the points and the rectangle are still
    // updated.
    if (kind >= kLine && kind <= kCallout)
        m_nKind = kind;
    else
        KRLOG("CNoteGraphStatic", 6, "GraphType is unknow\n");
    m_start = *start;
    m_end = *end;
    *rect = OverlayRect(m_start, m_end);
}

std::vector<QLine> CNoteGraphStatic::Strokes(int kind, QPoint s, QPoint e) {
    switch (kind) {
        case kLine:
        case kDotted:
            return {QLine(s, e)};
        case kArrow: {
            std::vector<QLine> out{QLine(s, e)};
            // The vector runs from the tip back to the start, so turning it by 30 degrees either
            // way gives the two barbs. For (0,0) to (100,0) they end at (87,-7) and (87,7), 15
            // pixels long before the cast cuts the fractions.
            const double dx = s.x() - e.x(), dy = s.y() - e.y();
            for (double deg : {30.0, -30.0}) {
                const double a = deg * kDegree;
                const double rx = dx * std::cos(a) - dy * std::sin(a),
                             ry = dx * std::sin(a) + dy * std::cos(a);
                const double r = std::sqrt(rx * rx + ry * ry);
                // Start and end coincide here; skipping avoids a division by zero and leaves just
                // the shaft.
                if (r <= 0) continue;
                out.emplace_back(
                    e, QPoint(static_cast<int>(e.x() + 15 * rx / r), static_cast<int>(e.y() + 15 * ry / r)));
            }
            return out;
        }
        case kCallout: {
            const int a = s.x(), b = s.y(), c = e.x(), d = e.y();
            // The start is the tip of the tail and the box begins a third of the way down. From
            // (0,0) to (120,90) the box spans (0,30) to (120,90), and the tail meets its top edge
            // at x 30 and 60. The differences keep their sign, so upward and leftward drags work
            // alike.
            const int top = b + (d - b) / 3;
            const QPoint p1(c, top), p2(a + (c - a) / 2, top), p3(a + (c - a) / 4, top), p4(a, top), p5(a, d);
            const QPoint path[] = {s, p2, p1, e, p5, p4, p3, s};
            std::vector<QLine> out;
            for (int i = 0; i + 1 < 8; ++i) out.emplace_back(path[i], path[i + 1]);
            return out;
        }
        default:
            return {};
    }
}

void CNoteGraphStatic::PaintShape(QPainter& p, const QSize& size) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(ShapePen(m_color, m_nKind));
    p.setBrush(Qt::NoBrush);
    const QPoint origin = pos();
    switch (m_nKind) {
        case kEllipse:
            // Ellipse and rectangle follow the overlay's size, while the stroked kinds keep to the
            // stored points.
            p.drawEllipse(QRectF(1, 1, size.width() - 3, size.height() - 3));
            break;
        case kRectangle:
            p.drawRect(QRectF(1, 1, size.width() - 3, size.height() - 3));
            break;
        case kLine:
        case kDotted:
        case kArrow:
        case kCallout:
            for (const QLine& l : Strokes(m_nKind, m_start - origin, m_end - origin)) p.drawLine(l);
            break;
        default:
            KRLOG("CNoteGraphStatic", 6, "dwGraphType is unknow\n");
            break;
    }
}

void CNoteGraphStatic::resizeEvent(QResizeEvent* e) {
    CNoteTrackerPanel::resizeEvent(e);
    if (!m_pSnapshot || width() <= 0 || height() <= 0) return;
    const QImage part = m_pSnapshot->copy(geometry());
    if (part.isNull()) {
        KRLOG("CNoteGraphStatic", 6, "CurGraphBkImg Is NULL\n");
        return;
    }
    SetBackgroundImage(&part);
}

void CNoteGraphStatic::paintEvent(QPaintEvent* e) {
    CNoteTrackerPanel::paintEvent(e);
    QPainter p(this);
    PaintShape(p, size());
}

void CNoteGraphStatic::DrawInto(QImage* target, const QRect& reference) {
    if (!target || target->isNull() || reference.isEmpty()) return;
    // Both sides must be short for a refusal, so a level line with an overlay of 200 x 20 still
    // passes.
    if (width() < kMinBurn && height() < kMinBurn) {
        KRLOG("CNoteGraphStatic", 6, "ClientRect width & height < 30\n");
        return;
    }
    QImage shape(size(), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter p(&shape);
        PaintShape(p, size());
    }
    // The shape is painted at overlay size and then stretched, pen included: with a reference of
    // 800 x 600 and a target of 1600 x 1200, an overlay at (90,40) lands at (180,80) in double
    // size.
    const double sx = static_cast<double>(target->width()) / reference.width();
    const double sy = static_cast<double>(target->height()) / reference.height();
    const QRectF at(x() * sx, y() * sy, width() * sx, height() * sy);
    QPainter p(target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipRect(target->rect());
    p.drawImage(at, shape);
}

void CNoteGraphStatic::Burn() {
    const QRect r = geometry();
    if (r.width() < kMinBurn && r.height() < kMinBurn) return;
    CNoteDrawObject* tool = m_pToolSlot ? m_pToolSlot->get() : nullptr;
    if (!tool) return;
    // Only the shape: the page under it is unchanged since the drag began,
    // and texts and pictures there stay items of their own.
    QImage shape(r.size(), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the image is handed on.
        QPainter p(&shape);
        PaintShape(p, r.size());
    }
    tool->PutImage(&shape, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}
