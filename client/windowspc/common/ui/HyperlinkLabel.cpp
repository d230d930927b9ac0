/*
 * Draws one line of text as a link and opens its URL when a left press and release both happen on
 * it. Before Attach the setters mostly just store values; Attach completes text and URL, builds
 * the fonts and sizes the widget, and later changes of URL, text or auto size fit it again. Hover,
 * visited and underline flags choose colour and font when painting.
 */
#include "HyperlinkLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "WinUtility.h"

int ShellOpenUrl(const char* url, int showCmd) {
    (void)showCmd;
    // As with ShellExecute, a result above 32 means success.
    if (!url || !*url) return 2;
    // The registered web-page handler of other systems is the same default
    // browser here, so there is no second way to try.
    return OpenUrlWithShell(url) ? 33 : 31;
}

CHyperlinkLabel::CHyperlinkLabel(QWidget* parent) : QWidget(parent) {
    // Moves then arrive without a button held, so mouseMoveEvent can start the hover again after a
    // click has cleared it.
    setMouseTracking(true);
    m_normalFont = font();
    m_underlineFont = font();
    m_underlineFont.setUnderline(true);
}

CHyperlinkLabel::~CHyperlinkLabel() = default;

void CHyperlinkLabel::Attach() {
    // Text and fonts must be settled before PositionWindow measures them.
    if (m_url.empty()) m_url = m_text.toStdString();
    if (m_text.isEmpty()) m_text = QString::fromStdString(m_url);
    m_normalFont = font();
    m_underlineFont = m_normalFont;
    m_underlineFont.setUnderline(true);
    m_bAttached = true;
    PositionWindow();
    // Cursor and underline mode go back to their defaults here, so SetLinkCursor and SetUnderline
    // have to be called after Attach to last.
    SetLinkCursor(nullptr);
    m_nUnderline = -1;
    SelectFont(false);
    setToolTip(m_tip.isEmpty() ? QString::fromStdString(m_url) : m_tip);
}

void CHyperlinkLabel::SetURL(const char* url, const char* tip, bool browser) {
    m_url = url ? url : "";
    m_bBrowser = browser;
    m_tip = tip ? QString::fromUtf8(tip) : QString();
    if (!m_bAttached) return;
    PositionWindow();
    setToolTip(m_tip.isEmpty() ? QString::fromStdString(m_url) : m_tip);
}

void CHyperlinkLabel::SetText(const QString& text) {
    m_text = text;
    if (m_bAttached) PositionWindow();
    update();
}

void CHyperlinkLabel::SetAlignment(Qt::Alignment align) {
    m_align = align;
    update();
}

void CHyperlinkLabel::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
    // Resolved at the time of the call; a later palette change is not followed.
    const QColor system = palette().color(QPalette::Highlight);
    m_link = link == kSystemColour ? system : ColorFromRef(link);
    m_visitedColour = visited == kSystemColour ? system : ColorFromRef(visited);
    m_hover = hover == kSystemColour ? system : ColorFromRef(hover);
    update();
}

void CHyperlinkLabel::SetVisited(bool visited) {
    m_bVisited = visited;
    update();
}

void CHyperlinkLabel::SetLinkCursor(const QCursor* cursor) {
    m_cursor = cursor ? *cursor : QCursor(Qt::PointingHandCursor);
    setCursor(m_cursor);
}

void CHyperlinkLabel::SelectFont(bool underlined) {
    m_bUnderlined = underlined;
    update();
}

void CHyperlinkLabel::SetUnderline(int mode) {
    if (mode == m_nUnderline) return;
    // Mode 1 underlines at once; the other modes remove the line, and with -1 the next hover
    // brings it back.
    if (m_bAttached) SelectFont(mode == 1);
    m_nUnderline = mode;
}

void CHyperlinkLabel::SetAutoSize(bool autoSize) {
    m_bAutoSize = autoSize;
    if (m_bAttached) PositionWindow();
}

QColor CHyperlinkLabel::TextColour() const {
    if (m_bHovering) return m_hover;
    return m_bVisited ? m_visitedColour : m_link;
}

void CHyperlinkLabel::PositionWindow() {
    if (!m_bAutoSize) return;
    // Measured with the underlined font, so the size does not depend on the hover state.
    const QSize size = QFontMetrics(m_underlineFont).size(Qt::TextSingleLine, m_text);
    const QRect old = geometry();
    int x = old.x(), y = old.y();
    // The old rectangle is the anchor. With x 10, width 100 and a text 60 wide, x becomes 30 when
    // centred, 50 when right-aligned and stays 10 when left-aligned.
    if (m_align & Qt::AlignVCenter) y = old.y() + old.height() / 2 - size.height() / 2;
    if (m_align & Qt::AlignHCenter)
        x = old.x() + old.width() / 2 - size.width() / 2;
    else if (m_align & Qt::AlignRight)
        x = old.x() + old.width() - size.width();
    setGeometry(x, y, size.width(), size.height());
}

void CHyperlinkLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Button));
    p.setFont(CurrentFont());
    p.setPen(TextColour());
    // Without a horizontal flag the text goes left; vertically it is centred whatever m_align
    // says.
    const Qt::Alignment horizontal = m_align & Qt::AlignHorizontal_Mask;
    p.drawText(rect(), static_cast<int>((horizontal ? horizontal : Qt::AlignLeft) | Qt::AlignVCenter),
               m_text);
}

void CHyperlinkLabel::StartHover() {
    // Enter and every move both come here, and the guard limits the work to the first.
    if (m_bHovering) return;
    m_bHovering = true;
    if (m_nUnderline == -1) SelectFont(true);
    update();
}

void CHyperlinkLabel::enterEvent(QEnterEvent* e) {
    QWidget::enterEvent(e);
    StartHover();
}

void CHyperlinkLabel::mouseMoveEvent(QMouseEvent* e) {
    QWidget::mouseMoveEvent(e);
    StartHover();
}

void CHyperlinkLabel::leaveEvent(QEvent* e) {
    QWidget::leaveEvent(e);
    if (!m_bHovering) return;
    m_bHovering = false;
    if (m_nUnderline != 1) SelectFont(false);
    update();
}

void CHyperlinkLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_bPressed = true;
    QWidget::mousePressEvent(e);
}

void CHyperlinkLabel::mouseReleaseEvent(QMouseEvent* e) {
    QWidget::mouseReleaseEvent(e);
    // Dragging off the label before releasing cancels the click.
    const bool click =
        m_bPressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_bPressed = false;
    if (!click) return;
    // Lets the visited colour show at once although the cursor is still on the label; the next
    // move sets the hover again.
    m_bHovering = false;
    if (!m_url.empty()) {
        const int opened = m_bBrowser ? OpenUrlWithShellIE(m_url.c_str()) : OpenUrlWithShell(m_url.c_str());
        // A failed open returns before m_bVisited is set. With an empty URL nothing is opened, yet
        // the link still becomes visited.
        if (!opened) {
            QApplication::beep();
            update();
            return;
        }
    }
    m_bVisited = true;
    update();
}
