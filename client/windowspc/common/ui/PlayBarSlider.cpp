/*
 * Handles mouse input, cut marks and painting for a horizontal slider. ChannelRect and ThumbRect
 * derive the geometry from the widget size and value, and painting and hit testing both start from
 * them. A left press on the channel goes through PositionAt, sets the value and starts a drag;
 * moves update the slider position, and the release ends the drag and then reports the value to
 * the main window. Cut marks are stored as a flat list in which each even index starts a range and
 * the next index ends it. The last mark is also kept in a variable shared by the sliders of the
 * process.
 */
#include "PlayBarSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <qdrawutil.h>

#include "KRMainWndMsg.h"

namespace {

// Shared by every slider of the process, as the playback bar expects.
int g_nLastCutMark = 0;

const QColor kBackground(30, 30, 30);
const QColor kChannel(30, 31, 34);
const QColor kPlayed(107, 107, 107);
const QColor kCutRange(140, 178, 56);

// A filled rectangle from (l, t) to (r, b), right and bottom outside it,
// outlined with the current pen.
void FrameRect(QPainter& p, int l, int t, int r, int b, const QColor& fill) {
    // An empty or reversed span draws nothing, so two marks that fall on the same pixel are
    // harmless here.
    if (r <= l || b <= t) return;
    p.setBrush(fill);
    // The one-pixel pen adds a column and a row to drawRect, hence the -1: l = 10 and r = 50 give
    // a width of 39 and cover pixels 10 to 49.
    p.drawRect(l, t, r - l - 1, b - t - 1);
}

}  // namespace

CPlayBarSlider::CPlayBarSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // Without tracking, moves arrive only while a button is held, and the tooltip could not follow
    // a hovering mouse.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CPlayBarSlider::~CPlayBarSlider() = default;

int CPlayBarSlider::LastCutMark() {
    return g_nLastCutMark;
}

void CPlayBarSlider::SetThumbColors(COLORREF normal, COLORREF pressed) {
    // Zero becomes an invalid QColor, which paintEvent replaces with a palette colour. Since zero
    // is also black in a COLORREF, pure black cannot be chosen.
    m_thumb = normal ? ColorFromRef(normal) : QColor();
    m_thumbPressed = pressed ? ColorFromRef(pressed) : QColor();
    m_bTip = true;
    update();
}

int CPlayBarSlider::AddCutMark(bool add) {
    if (!add) {
        m_marks.clear();
        g_nLastCutMark = 0;
        update();
        return 0;
    }
    const int pos = value();
    // The comparison uses the shared last mark, not the back of m_marks, and an equal position is
    // refused too: after a mark at 30, 30 is rejected and 31 accepted. An empty list takes any
    // position.
    if (!m_marks.empty() && g_nLastCutMark >= pos) return 0;
    m_marks.push_back(pos);
    g_nLastCutMark = pos;
    update();
    return 1;
}

int CPlayBarSlider::CloseCutMarks() {
    // With marks 10, 40, 60 and the slider at 75, 75 is appended and closes the range; at 55 the
    // append is refused and 60 is dropped, leaving 10, 40.
    if (m_marks.size() % 2 == 1 && !AddCutMark(true)) m_marks.pop_back();
    update();
    return m_marks.empty() ? 1 : 0;
}

int CPlayBarSlider::PopCutRange(int* start, int* end) {
    if (m_marks.empty()) return 0;
    const int first = m_marks.front();
    m_marks.erase(m_marks.begin());
    if (start) *start = first;
    if (m_marks.empty()) return 0;
    if (end) *end = m_marks.front();
    m_marks.erase(m_marks.begin());
    update();
    return 1;
}

void CPlayBarSlider::ReleaseBackground(bool repaint) {
    if (!repaint) return;
    update();
    // The slider ends up enabled, even if it was disabled before the call.
    setEnabled(false);
    setEnabled(true);
}

int CPlayBarSlider::ThumbSize() const {
    return std::clamp(height() - 4, 6, 14);
}

QRect CPlayBarSlider::ChannelRect() const {
    // Half a thumb plus two pixels on each side keeps the round thumb inside the widget at both
    // ends. A widget 200 wide and 20 high has a 14-pixel thumb, a margin of 9 and a channel 182
    // wide.
    const int margin = ThumbSize() / 2 + 2;
    const int top = height() / 2 - 2;
    return QRect(margin, top, std::max(0, width() - 2 * margin), 4);
}

QRect CPlayBarSlider::ThumbRect() const {
    const QRect ch = ChannelRect();
    const int t = ThumbSize();
    // 64-bit arithmetic keeps the range and the product with the channel width from overflowing
    // int. For 0 to 100, value 50 and a channel at 9 that is 182 wide, the centre is 9 + 91 = 100.
    const long long span = static_cast<long long>(maximum()) - minimum();
    const int cx =
        ch.left() +
        (span > 0 ? static_cast<int>((static_cast<long long>(value()) - minimum()) * ch.width() / span) : 0);
    return QRect(cx - t / 2, height() / 2 - t / 2, t, t);
}

std::optional<int> CPlayBarSlider::PositionAt(const QRect& channel, int minimum, int maximum, QPoint pt) {
    const long long span = static_cast<long long>(maximum) - minimum;
    // An empty channel contains no point, so this test also prevents the division by a zero width
    // below.
    if (!channel.contains(pt) || span >= 0x7FFFFFFF || span < 0) return std::nullopt;
    const long long c = span + 1;
    const long long w = channel.width();
    // The channel is split into span + 1 equal slots, and w / (2 * c) shifts the point by half a
    // slot in whole pixels. For 0 to 100 on 202 pixels the shift is 1, so offset 100 gives 101 *
    // 101 / 202 = 50.5, cut to 50.
    const double pos = static_cast<double>(w / (2 * c) + pt.x() - channel.left()) * static_cast<double>(c) /
                       static_cast<double>(w);
    return minimum + static_cast<int>(pos);
}

int CPlayBarSlider::MarkX(int mark) const {
    const QRect ch = ChannelRect().translated(1, 1);
    // A mark is taken as a percentage of the channel width, whatever the slider's minimum and
    // maximum, so marks line up with the thumb on a range of 0 to 100.
    return ch.left() + mark * ch.width() / 100;
}

void CPlayBarSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect thumb = ThumbRect();
    const QRect item = ChannelRect();
    const QRect ch = item.translated(1, 1);
    const int l = ch.left(), t = ch.top() - 2, r = ch.left() + ch.width(), b = ch.top() + ch.height();

    // WA_OpaquePaintEvent promises Qt that every pixel gets painted, so the whole widget must be
    // filled first. The later layers cover one another in order: channel, played part, cut ranges,
    // sunken frame, thumb.
    p.fillRect(rect(), kBackground);
    p.setPen(Qt::black);
    FrameRect(p, l, t, r, b, kChannel);
    FrameRect(p, l, t, thumb.left() + thumb.width() / 2 + 1, b, kPlayed);
    size_t i = 0;
    for (; i + 1 < m_marks.size(); i += 2)
        FrameRect(p, MarkX(m_marks[i]), t, MarkX(m_marks[i + 1]), b, kCutRange);
    // A start without an end is shown as a range growing up to the current position, once the
    // slider has passed it.
    if (i < m_marks.size() && value() > m_marks[i])
        FrameRect(p, MarkX(m_marks[i]), t, MarkX(value()), b, kCutRange);
    qDrawWinPanel(&p, item.adjusted(0, -2, 0, 2), palette(), true);

    const bool pressed = isSliderDown();
    QColor fill = pressed ? m_thumbPressed : m_thumb;
    if (!fill.isValid()) fill = palette().color(pressed ? QPalette::Light : QPalette::Button);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(thumb);
}

void CPlayBarSlider::ShowTip(const QPoint& global, int position) {
    if (!m_bTip) return;
    QToolTip::showText(global, QString::asprintf("%d%%", position), this);
}

void CPlayBarSlider::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(e);
        return;
    }
    // Set even when the press misses the channel, unlike isSliderDown, which is true only after a
    // hit.
    m_bButtonDown = true;
    const std::optional<int> pos = PositionAt(ChannelRect(), minimum(), maximum(), e->position().toPoint());
    if (!pos) {
        // Beside the thin channel: no jump and no drag.
        e->accept();
        return;
    }
    setValue(*pos);
    setSliderDown(true);
    e->accept();
    update();
}

void CPlayBarSlider::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    const QRect ch = ChannelRect();
    // With an empty channel, right() is less than left(), and std::clamp must not be called with
    // such bounds.
    if (isSliderDown() && ch.width() > 0) {
        // Dragging follows the x alone, held inside the channel.
        const QPoint inside(std::clamp(pt.x(), ch.left(), ch.right()), ch.top());
        if (const std::optional<int> pos = PositionAt(ch, minimum(), maximum(), inside))
            setSliderPosition(*pos);
    }
    if (const std::optional<int> pos = PositionAt(ch, minimum(), maximum(), pt))
        ShowTip(e->globalPosition().toPoint(), *pos);
    update();
    e->accept();
}

void CPlayBarSlider::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QSlider::mouseReleaseEvent(e);
        return;
    }
    m_bButtonDown = false;
    // Ending the drag comes before value() is read below: with tracking switched off, Qt moves the
    // dragged position into the value only at this point.
    if (isSliderDown()) setSliderDown(false);
    e->accept();
    update();
    SendMainWndMessage(WM_SLIDER_RECORD_FILE, static_cast<WPARAM>(value()), 0);
}

void CPlayBarSlider::wheelEvent(QWheelEvent* e) {
    // The base class moves the slider first, so the tooltip shows the new value.
    QSlider::wheelEvent(e);
    ShowTip(e->globalPosition().toPoint(), value());
}
