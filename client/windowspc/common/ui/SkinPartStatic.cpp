/*
 * Composes a strip from picture parts offscreen and copies it to the window. PaintImage fixes the
 * order: background hook, left part, tiled middle, right part, foreground hook. The badge class
 * fills its colour in the first hook and draws the number in the last. Pictures, rectangles and
 * the number are read through borrowed pointers at each paint, so after changing the number the
 * owner calls Redraw. DrawForeground records the badge width, which Redraw needs to cover the old
 * badge.
 */
#include "SkinPartStatic.h"

#include <QFontMetrics>
#include <QPainter>
#include <cstdio>
#include <string>

#include "WinUtility.h"

namespace {

// Repeats `part` of `image` from x0 to x1 at the top, `h` high; the last copy
// is cut to fit.
void Tile(QPainter& g, const QImage& image, const QRect& part, int x0, int x1, int h) {
    // A part without width would never advance x, and the loop below would not end.
    if (part.width() <= 0) return;
    for (int x = x0; x < x1; x += part.width()) {
        // From 10 to 100 with a 40-pixel part, copies start at 10, 50 and 90, and the last is cut
        // to 10 pixels. Nothing is drawn when x1 is not beyond x0.
        const int w = std::min(part.width(), x1 - x);
        g.drawImage(QRect(x, 0, w, h), image, QRect(part.x(), part.y(), w, part.height()));
    }
}

}  // namespace

CSkinPartStatic::CSkinPartStatic(QWidget* parent) : QWidget(parent) {
    std::fputs("\nm_pBlockRectM = NULL;\n", stderr);  // the program's debugger output
}

CSkinPartStatic::~CSkinPartStatic() = default;

void CSkinPartStatic::SetParts(const QImage* image, const QRect* left, const QRect* middle, const QRect* right,
                               bool resize) {
    m_pImage = image;
    m_pBlockRectL = left;
    m_pBlockRectM = middle;
    m_pBlockRectR = right;
    // The parameter hides QWidget::resize, hence the explicit this.
    if (resize && middle) this->resize(width(), middle->height());
    update();
}

// Both hooks are empty here, so a plain control shows its parts on the white fill of PaintImage.
void CSkinPartStatic::DrawBackground(QPainter&, const QRect&) {}

void CSkinPartStatic::DrawForeground(QPainter&, const QRect&) {}

QImage CSkinPartStatic::PaintImage() {
    const QRect client = rect();
    // QPainter cannot draw on a null image, so an empty window still gets one pixel.
    QImage mem(client.size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    mem.fill(Qt::white);
    QPainter g(&mem);
    DrawBackground(g, client);
    // The middle part is required: its height applies to the whole strip, and without it the left
    // and right parts are not drawn either.
    if (m_pImage && m_pBlockRectM) {
        const int h = m_pBlockRectM->height();
        int x = 0;
        if (m_pBlockRectL) {
            // Source and target both use the middle's height, so the end parts are cut to it, not
            // scaled.
            g.drawImage(QRect(0, 0, m_pBlockRectL->width(), h), *m_pImage,
                        QRect(m_pBlockRectL->topLeft(), QSize(m_pBlockRectL->width(), h)));
            x = m_pBlockRectL->width();
        }
        const int rightW = m_pBlockRectR ? m_pBlockRectR->width() : 0;
        // The middle fills what the ends leave free: a 200-pixel window with ends of 10 and 15 is
        // tiled from 10 to 185.
        Tile(g, *m_pImage, *m_pBlockRectM, x, client.width() - rightW, h);
        if (m_pBlockRectR)
            g.drawImage(QRect(client.width() - rightW, 0, rightW, h), *m_pImage,
                        QRect(m_pBlockRectR->topLeft(), QSize(rightW, h)));
    }
    DrawForeground(g, client);
    return mem;
}

void CSkinPartStatic::paintEvent(QPaintEvent*) {
    const QImage mem = PaintImage();
    QPainter p(this);
    p.drawImage(0, 0, mem);  // one copy to the window
}

CNumberBadgeStatic::CNumberBadgeStatic(QWidget* parent) : CSkinPartStatic(parent) {}

CNumberBadgeStatic::~CNumberBadgeStatic() = default;

void CNumberBadgeStatic::SetBackColor(COLORREF colour) {
    m_back = ColorFromRef(colour);
    update();
}

void CNumberBadgeStatic::SetBadge(int count, const QRect* parts, const int* number) {
    m_nBadgeParts = count;
    m_pBadgeParts = parts;
    m_pNumber = number;
    update();
}

void CNumberBadgeStatic::SetFont(const char* face, int points, int offset) {
    // A null face is treated as an empty name. The font is kept in m_font because the badge is
    // both measured and drawn with it.
    const std::u16string wide = AnsiToWide(std::string(face ? face : ""));
    m_font = QFont(QString::fromStdU16String(wide), points, QFont::Normal);
    m_nTextOffset = offset;
    update();
}

void CNumberBadgeStatic::SetMargin(int margin) {
    if (margin < 0) return;
    // Used only as the GetHeight result when no part is set, so no repaint is needed.
    m_nMargin = margin;
}

int CNumberBadgeStatic::GetHeight() const {
    // The middle comes first because PaintImage draws the strip at its height.
    if (m_pBlockRectM) return m_pBlockRectM->height();
    if (m_pBlockRectL) return m_pBlockRectL->height();
    if (m_pBlockRectR) return m_pBlockRectR->height();
    return m_nMargin;
}

void CNumberBadgeStatic::DrawBackground(QPainter& g, const QRect& client) {
    g.fillRect(client, m_back);
}

void CNumberBadgeStatic::DrawForeground(QPainter& g, const QRect& client) {
    // The middle part is not needed here, so a badge can appear without a strip. On this early
    // return the last width and text rectangle stay unchanged.
    if (!m_pNumber || !m_pBadgeParts || m_nBadgeParts < 1 || !m_pImage) return;
    // Enough for any 32-bit int: the longest, -2147483648, takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%d", *m_pNumber);
    const QFontMetrics fm(m_font);
    const int textW = fm.horizontalAdvance(QString::fromLatin1(text));
    const QRect& left = m_pBadgeParts[0];
    const QRect* right = m_nBadgeParts > 1 ? &m_pBadgeParts[1] : nullptr;
    // Parts of 12 and 8 around an 18-pixel number make 38. In a 100-pixel window the left part
    // starts at 62, the number at 74 and the right part at 92.
    const int total = left.width() + textW + (right ? right->width() : 0);
    // Right-aligned: the left part, the number, then the right part.
    int x = client.width() - total;
    g.drawImage(QRect(x, 0, left.width(), left.height()), *m_pImage, left);
    x += left.width();
    m_rcText = QRect(x, m_nTextOffset, textW, left.height());
    g.setFont(m_font);
    g.setPen(QColor(250, 0, 0));
    g.drawText(m_rcText, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromLatin1(text));
    x += textW;
    if (right) g.drawImage(QRect(x, 0, right->width(), right->height()), *m_pImage, *right);
    // Kept for Redraw. A direct call to PaintImage updates it as well.
    m_nBadgeWidth = total;
}

// Only schedules a repaint of the right end; the drawing itself happens in the next paintEvent.
// Call it after the number has changed.
void CNumberBadgeStatic::Redraw() {
    const int last = m_nBadgeWidth;
    int w = last;
    if (m_pNumber && m_pBadgeParts && m_nBadgeParts >= 1) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", *m_pNumber);
        // Must add up the same widths as DrawForeground, or the repainted area will not match the
        // badge.
        w = m_pBadgeParts[0].width() + QFontMetrics(m_font).horizontalAdvance(QString::fromLatin1(text)) +
            (m_nBadgeParts > 1 ? m_pBadgeParts[1].width() : 0);
    }
    // The wider of the old and new badge is repainted. When the number shrinks and the width falls
    // from 38 to 26, all 38 pixels are refreshed and no old digits remain.
    w = std::max(w, last);
    update(QRect(width() - w, 0, w, height()));
}
