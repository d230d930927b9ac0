/*
 * Paints a progress bar by laying colour bands from the left until one passes the current
 * position, then filling the rest with the background. The setters store values unchecked and,
 * where the change is visible, schedule a repaint; paintEvent draws through an offscreen buffer so
 * that the steps don't flicker. DrawGradient uses no member state and works on the painter it is
 * given.
 */
#include "GradientProgressBar.h"

#include <QPainter>
#include <algorithm>
#include <cstdlib>

#include "BufferedDC.h"

CGradientProgressBar::CGradientProgressBar(QWidget* parent) : QWidget(parent) {
    // Qt does not erase the background with this attribute, so both branches of paintEvent must
    // cover the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Taken once; a later palette change does not reach m_back.
    m_back = palette().color(QPalette::Button);
}

void CGradientProgressBar::SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
    m_nPos = lower;
    update();
}

void CGradientProgressBar::GetRange(int* lower, int* upper) const {
    if (lower) *lower = m_nLower;
    if (upper) *upper = m_nUpper;
}

void CGradientProgressBar::SetStep(int step) {
    m_nStep = step;
}

void CGradientProgressBar::SetPos(int pos) {
    m_nPos = pos;
    update();
}

void CGradientProgressBar::SetStartColour(COLORREF c) {
    m_start = ColorFromRef(c);
    update();
}
void CGradientProgressBar::SetEndColour(COLORREF c) {
    m_end = ColorFromRef(c);
    update();
}
void CGradientProgressBar::SetBkColour(COLORREF c) {
    m_back = ColorFromRef(c);
    update();
}
void CGradientProgressBar::SetTextColour(COLORREF c) {
    m_text = ColorFromRef(c);
    update();
}
void CGradientProgressBar::ShowPercent(bool show) {
    m_bShowText = show;
    update();
}

void CGradientProgressBar::DrawGradient(QPainter* p, const QRect& rect, int limit, QColor start, QColor end,
                                        QColor back) {
    const int dr = end.red() - start.red(), dg = end.green() - start.green(), db = end.blue() - start.blue();
    // One band for each step of the channel that changes most: red to blue gives 255 bands.
    const int n = std::max({std::abs(dr), std::abs(dg), std::abs(db)});
    if (n == 0) return;
    const int w = rect.width(), h = rect.height();
    for (int i = 1; i <= n; ++i) {
        // i * w / n rather than i * (w / n): exact at whole band edges.
        const int left = static_cast<int>(static_cast<double>(i - 1) * w / n);
        const int right = static_cast<int>(static_cast<double>(i) * w / n);
        // Counting from i - 1 makes the first band exactly the start colour and leaves the last
        // one step short of the end.
        const QColor c(std::clamp(start.red() + (i - 1) * dr / n, 0, 255),
                       std::clamp(start.green() + (i - 1) * dg / n, 0, 255),
                       std::clamp(start.blue() + (i - 1) * db / n, 0, 255));
        p->fillRect(QRect(rect.left() + left, rect.top(), right - left, h + 1), c);
        // The band that crosses the limit is drawn whole. For a bar 200 wide at 50%, the drawing
        // width is 300 and the limit 100: band 85 ends at 100, band 86 at 101, and the background
        // starts there.
        if (right > limit) {
            p->fillRect(QRect(rect.left() + right, rect.top(), w - right, h + 1), back);
            return;
        }
    }
}

void CGradientProgressBar::paintEvent(QPaintEvent*) {
    QPainter target(this);
    CBufferedDC dc(&target);
    const QRect client = rect();
    // A range with upper <= lower has no filled part.
    if (m_nUpper > m_nLower && m_nPos > m_nLower && m_nPos < m_nUpper) {
        // Subtracting as double avoids int overflow for very wide ranges.
        const double span = static_cast<double>(m_nUpper) - m_nLower;
        const double part = (static_cast<double>(m_nPos) - m_nLower) / span;
        const int limit = static_cast<int>(part * client.width());
        // The bands run over a rectangle 100 pixels wider than the bar, so
        // the end colour is never reached.
        const QRect drawing = client.adjusted(0, 0, 100, 0);
        // Equal colours draw no band: the bar is then all background.
        dc->fillRect(client, m_back);
        DrawGradient(dc.Painter(), drawing, limit, m_start, m_end, m_back);
        if (m_bShowText) {
            // Rounds down: position 2 in a range of 0 to 3 shows 66%.
            const long long percent = (static_cast<long long>(m_nPos) - m_nLower) * 100 /
                                      (static_cast<long long>(m_nUpper) - m_nLower);
            dc->setPen(m_text);
            dc->setFont(font());
            dc->drawText(client, Qt::AlignCenter | Qt::TextSingleLine, QString::asprintf("%lld%%", percent));
        }
    } else {
        // A position at or beyond either end also lands here: no bands, no percentage, and the
        // palette's colour instead of m_back.
        dc->fillRect(client, palette().color(QPalette::Button));
    }
}
