#pragma once
// A read-only coloured message log: each line in the format of its kind,
// emptied before appending once it holds more than 2000 lines, kept scrolled
// to the bottom.

#include <QTextCharFormat>
#include <QTextEdit>

#include "KRColorRef.h"

class CMessageLogRichEdit : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 2000;

    explicit CMessageLogRichEdit(QWidget* parent = nullptr);
    ~CMessageLogRichEdit() override;

    void Init(COLORREF background);
    void AppendText(const QString& text, int kind);
    // Scrolls to the bottom once the queued events have run.
    void ScrollToBottom();
    int LineCount() const;

    // The format of a kind: 10 points, its colour, bold for kinds 0 to 7
    // (8 and above leave the weight as it is).
    static QTextCharFormat KindFormat(int kind);

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
};
