/*
 * Paints a horizontal slider from parts of one picture and converts between mouse x and slider
 * position. SetSkin supplies the picture and its parts; until both are there, PaintImage gives a
 * plain background. A left press or drag goes through MoveTo, which asks SkinSliderClickPos for a
 * position, sets the value and, while marking is on, moves the end of the last mark. Painting goes
 * the other way: value() and m_marks become x places through SkinSliderThumbCentre.
 */
#include "SkinSliderCtrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace {

void Tile(QPainter& g, const QImage& image, const QRect& part, int x0, int x1) {
    // A part without width would never move x on, and the loop below would not end.
    if (part.width() <= 0) return;
    // Fills x0 up to but not including x1 and cuts the last piece: a part 10 wide from 5 to 28 is
    // drawn at 5 and 15 in full and at 25 with 3 pixels.
    for (int x = x0; x < x1; x += part.width()) {
        const int w = std::min(part.width(), x1 - x);
        g.drawImage(QRect(x, 0, w, part.height()), image, QRect(part.x(), part.y(), w, part.height()));
    }
}

}  // namespace

int SkinSliderThumbCentre(int pos, int minimum, int maximum, int width, int thumbWidth) {
    // An empty range has no place to divide into: the thumb stands left.
    if (maximum <= minimum) return thumbWidth / 2;
    // Widened before multiplying so a large range cannot overflow an int. Position 50 of 0..100 in
    // a width of 220 with a thumb of 20 gives 50 x 200 / 100 + 10 = 110.
    const long long num = static_cast<long long>(pos - minimum) * (width - thumbWidth);
    return static_cast<int>(num / (maximum - minimum)) + thumbWidth / 2;
}

bool SkinSliderClickPos(int x, int channelLeft, int channelWidth, int minimum, int maximum, int* pos) {
    if (channelWidth <= 0) return false;
    // With a channel of 200 starting at 10 and a range of 0..100, x = 60 gives 100 x 50 / 200 =
    // 25. A click on a cap falls outside the range and is clamped to the nearer end.
    const long long p = static_cast<long long>(maximum - minimum) * (x - channelLeft) / channelWidth + minimum;
    *pos = static_cast<int>(std::clamp<long long>(p, minimum, maximum));
    return true;
}

CSkinSliderCtrl::CSkinSliderCtrl(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setCursor(Qt::PointingHandCursor);
}

CSkinSliderCtrl::~CSkinSliderCtrl() = default;

void CSkinSliderCtrl::SetSkin(const QImage* image, const SKINSLIDER* skin, const SKINSLIDERRANGE* range) {
    m_pImage = image;
    m_pSkin = skin;
    m_pRange = range;
    if (skin) setFixedHeight(skin->height);
    update();
}

int CSkinSliderCtrl::ChannelLeft() const {
    return m_pSkin ? m_pSkin->leftCap.width() : 0;
}

int CSkinSliderCtrl::ChannelWidth() const {
    return width() - ChannelLeft() - (m_pSkin ? m_pSkin->rightCap.width() : 0);
}

int CSkinSliderCtrl::ThumbCentre() const {
    return SkinSliderThumbCentre(value(), minimum(), maximum(), width(), m_pSkin ? m_pSkin->thumb.width() : 0);
}

QImage CSkinSliderCtrl::PaintImage() {
    // At least 1 x 1, because a QPainter cannot open on a null image.
    QImage mem(size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    mem.fill(palette().color(QPalette::Window));
    if (!m_pImage || !m_pSkin) return mem;
    QPainter g(&mem);
    const SKINSLIDER& s = *m_pSkin;
    const int w = width(), centre = ThumbCentre();
    g.drawImage(QRect(0, 0, s.leftCap.width(), s.leftCap.height()), *m_pImage, s.leftCap);
    // The filled part ends and the empty part begins at the thumb's centre; min and max keep both
    // off the caps.
    Tile(g, *m_pImage, s.filled, s.leftCap.width(), std::min(centre, w - s.rightCap.width()));
    Tile(g, *m_pImage, s.empty, std::max(centre, s.leftCap.width()), w - s.rightCap.width());
    g.drawImage(QRect(w - s.rightCap.width(), 0, s.rightCap.width(), s.rightCap.height()), *m_pImage, s.rightCap);
    if (m_pRange) {
        const int tw = s.thumb.width();
        for (auto [a, b] : m_marks) {
            // Ordered here because SetPosMarked may leave a mark's end below its start.
            const int xa = SkinSliderThumbCentre(std::min(a, b), minimum(), maximum(), w, tw);
            const int xb = SkinSliderThumbCentre(std::max(a, b), minimum(), maximum(), w, tw);
            Tile(g, *m_pImage, m_pRange->range, xa, xb);
        }
    }
    // Drawn last so the thumb covers the channel seam and the marks.
    g.drawImage(QRect(centre - s.thumb.width() / 2, 0, s.thumb.width(), s.thumb.height()), *m_pImage, s.thumb);
    return mem;
}

void CSkinSliderCtrl::paintEvent(QPaintEvent*) {
    const QImage mem = PaintImage();
    QPainter p(this);
    p.drawImage(0, 0, mem);
}

void CSkinSliderCtrl::MoveTo(int x) {
    int pos = 0;
    if (!SkinSliderClickPos(x, ChannelLeft(), ChannelWidth(), minimum(), maximum(), &pos)) return;
    setValue(pos);
    if (m_bMarking && !m_marks.empty()) {
        auto& last = m_marks.back();
        last.second = pos;
        if (last.second < last.first) std::swap(last.first, last.second);
    }
    update();
}

void CSkinSliderCtrl::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QSlider::mousePressEvent(e);
    if (ChannelWidth() <= 0) return;  // no channel to click on
    MoveTo(static_cast<int>(e->position().x()));
    m_bDragging = true;
    setSliderDown(true);
}

void CSkinSliderCtrl::mouseMoveEvent(QMouseEvent* e) {
    if (m_bDragging) MoveTo(static_cast<int>(e->position().x()));
    update();
}

void CSkinSliderCtrl::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_bDragging) {
        m_bDragging = false;
        setSliderDown(false);
    }
    update();
}

void CSkinSliderCtrl::keyPressEvent(QKeyEvent* e) {
    QSlider::keyPressEvent(e);
    update();
}

void CSkinSliderCtrl::SetPosMarked(int pos) {
    setValue(pos);
    // Reads value() back instead of using pos, since setValue clamps to the range.
    if (m_bMarking && !m_marks.empty()) m_marks.back().second = value();
    update();
}
