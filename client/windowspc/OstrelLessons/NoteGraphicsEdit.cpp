/*
 * Runs a transparent text box on the board that grows as text comes in and shares its mouse input
 * with the board. Text changes drive the growth, the mouse handlers forward messages through
 * PassToBoard before the normal editing behaviour runs, and Commit hands the finished text to a
 * tool.
 */
#include "NoteGraphicsEdit.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QTextBlock>

#include "KRLog.h"
#include "KRWindow.h"
#include "KRWndMessages.h"
#include "NoteDrawObject.h"
#include "NoteStaticButton.h"

namespace {

// "Arial" 12 points at 96 dots per inch.
constexpr int kTextPixelSize = 16;

// Packs x into the low and y into the high 16 bits. Negative values keep their two's complement
// form, so (-3,5) becomes 0x0005FFFD and the receiver has to sign-extend.
LPARAM PackPoint(QPoint p) {
    return static_cast<LPARAM>((static_cast<uint32_t>(p.x()) & 0xFFFFu) |
                               (static_cast<uint32_t>(p.y()) << 16));
}

}  // namespace

CGraphicsEdit::CGraphicsEdit(QWidget* board) : QPlainTextEdit(board) {
    setFrameStyle(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Window, Qt::transparent);
    setPalette(pal);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(kTextPixelSize);
    setFont(font);
    document()->setDocumentMargin(2);
    connect(this, &QPlainTextEdit::textChanged, this, &CGraphicsEdit::OnTextChanged);
}

void CGraphicsEdit::OnTextChanged() {
    QWidget* board = parentWidget();
    if (!board) return;
    const QFontMetrics fm(font());
    const int cw = fm.horizontalAdvance(QStringLiteral("测")), ch = fm.height();
    int lines = 0;
    // Wrapped rows count as lines too, and a block without a layout counts as one.
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) lines += std::max(1, b.lineCount());
    QRect r = geometry();
    const int limit = board->height() - 10;
    if (r.width() < cw && r.bottom() + 1 < limit) r.setWidth(cw);
    // Keeps room for one spare line. With a line height of 18 and a box 20 high, one line of text
    // gives 36 >= 20, so the box grows to 38. A change adds at most one line height, and nothing
    // here shrinks the box.
    if ((lines + 1) * ch >= r.height() && r.bottom() + 1 + ch < limit) r.setHeight(r.height() + ch);
    if (r != geometry()) {
        setGeometry(r);
        board->update(r.adjusted(-4, -4, 4, 4));
    }
}

void CGraphicsEdit::PassToBoard(unsigned message, unsigned keys, QPoint local) {
    auto* board = dynamic_cast<krgui::KRWndBase*>(parentWidget());
    if (!board) return;
    krgui::SendMessage(board->GetSafeHwnd(), message, keys, PackPoint(mapToParent(local)));
}

void CGraphicsEdit::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() & Qt::LeftButton) PassToBoard(WM_MOUSEMOVE, MK_LBUTTON, e->position().toPoint());
    QPlainTextEdit::mouseMoveEvent(e);
}

void CGraphicsEdit::mousePressEvent(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    if (e->button() == Qt::LeftButton && (p.x() < 0 || p.y() < 0))
        PassToBoard(WM_LBUTTONDOWN, NoteKeyFlags(e->buttons(), e->modifiers()), p);
    QPlainTextEdit::mousePressEvent(e);
}

void CGraphicsEdit::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        PassToBoard(WM_LBUTTONUP, NoteKeyFlags(e->buttons(), e->modifiers()), e->position().toPoint());
    QPlainTextEdit::mouseReleaseEvent(e);
}

// Neither clears nor closes the box, so a second call would send the text again.
void CGraphicsEdit::Commit(CNoteDrawObject* textTool) {
    const QString text = toPlainText();
    if (!text.isEmpty() && textTool) {
        const QRect r = geometry();
        textTool->PutText(reinterpret_cast<const char16_t*>(text.utf16()), r.left(), r.top(),
                          r.left() + r.width(), r.top() + r.height());
    }
    KRLOG("CGraphicsEdit", 0, "CGraphics Redraw\n");
}
