/*
 * Shows log text in a read-only text widget, coloured by kind. AppendText empties a full log,
 * inserts the text at the end in the format from KindFormat and asks ScrollToBottom for a delayed
 * scroll.
 */
#include "MessageLogRichEdit.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

CMessageLogRichEdit::CMessageLogRichEdit(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
}

CMessageLogRichEdit::~CMessageLogRichEdit() = default;

void CMessageLogRichEdit::Init(COLORREF background) {
    QPalette pal = palette();
    pal.setColor(QPalette::Base, ColorFromRef(background));
    setPalette(pal);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

QTextCharFormat CMessageLogRichEdit::KindFormat(int kind) {
    struct Kind {
        int r, g, b;
    };
    static const Kind kKinds[8] = {
        {94, 38, 18}, {107, 142, 35}, {0, 0, 203}, {107, 142, 35}, {0, 0, 255}, {0, 0, 0}, {30, 144, 235}, {112, 128, 105},
    };
    QTextCharFormat f;
    f.setFontPointSize(10);
    // Any other kind, negative ones included, gets plain black with no weight set.
    if (kind >= 0 && kind < 8) {
        f.setForeground(QColor(kKinds[kind].r, kKinds[kind].g, kKinds[kind].b));
        f.setFontWeight(QFont::Bold);
    } else {
        f.setForeground(QColor(0, 0, 0));
    }
    return f;
}

int CMessageLogRichEdit::LineCount() const {
    // An empty document still has one block, hence the separate 0.
    return document()->isEmpty() ? 0 : document()->blockCount();
}

void CMessageLogRichEdit::AppendText(const QString& text, int kind) {
    // Empties the whole log, not just its oldest lines. No line break is added to the text, so
    // callers supply it. A text ending in "\n" leaves an empty last block that counts too: after
    // 2000 such texts LineCount is 2001 and the next one clears.
    if (LineCount() > kMaxLines) clear();
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    c.insertText(text, KindFormat(kind));
    ScrollToBottom();
}

void CMessageLogRichEdit::ScrollToBottom() {
    QPointer<CMessageLogRichEdit> self(this);
    QTimer::singleShot(0, this, [self] {
        // The maximum is read when the timer fires, as the new text may still enlarge the scroll
        // range.
        if (self) self->verticalScrollBar()->setValue(self->verticalScrollBar()->maximum());
    });
}

// exec blocks until the menu closes, so the menu can live on the stack.
void CMessageLogRichEdit::contextMenuEvent(QContextMenuEvent* e) {
    // Owned by the nearest top-level window; from the keyboard at 5 pixels
    // inside the top-left corner.
    const QPoint at = e->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(5, 5)) : e->globalPos();
    QMenu menu(window());
    QAction* copy = menu.addAction(tr("Copy"), this, &QTextEdit::copy);
    copy->setEnabled(textCursor().hasSelection());
    menu.addAction(tr("Select All"), this, &QTextEdit::selectAll);
    menu.exec(at);
}
