#pragma once
// A text that behaves like a web link (link, visited and hover colours,
// underline on hover, a hand cursor, the URL as tooltip, sized to its text)
// and opens its URL when clicked; and ShellOpenUrl beside it.
//
// Only http, https, ftp and mailto URLs are opened: the URLs come from web
// data, and any other text could start a local program.

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>

#include "KRColorRef.h"

// Opens the URL in the user's default browser (or mail program). A value
// above 32 when it was opened; 32 or less when not: 2 for an empty URL or
// one of another scheme, 31 when the desktop's opener failed. `showCmd` is
// left to the browser.
int ShellOpenUrl(const char* url, int showCmd);

class CHyperlinkLabel : public QWidget {
    Q_OBJECT
public:
    // Passed to SetColours for the system highlight colour.
    static constexpr COLORREF kSystemColour = 0xFFFFFFFFu;

    explicit CHyperlinkLabel(QWidget* parent = nullptr);
    ~CHyperlinkLabel() override;

    // Takes over the label: an empty URL becomes the text and an empty text
    // the URL; the fonts are made from the widget's font; sized; the link
    // cursor and the tooltip are set.
    void Attach();

    // With the label attached it is resized and its tooltip becomes `tip`,
    // or the URL without one. `browser` names the browser as opener; both
    // end in the user's default browser.
    void SetURL(const char* url, const char* tip = nullptr, bool browser = false);
    const std::string& GetURL() const { return m_url; }

    void SetText(const QString& text);
    QString GetText() const { return m_text; }
    // Horizontal alignment (left, centre, right) decides which edge auto
    // sizing keeps; Qt::AlignVCenter keeps the vertical centre, else the top.
    void SetAlignment(Qt::Alignment align);

    void SetColours(COLORREF link, COLORREF visited, COLORREF hover = kSystemColour);
    QColor GetLinkColour() const { return m_link; }
    QColor GetVisitedColour() const { return m_visitedColour; }
    QColor GetHoverColour() const { return m_hover; }

    void SetVisited(bool visited);
    bool GetVisited() const { return m_bVisited; }
    // nullptr: the default link cursor (the pointing hand).
    void SetLinkCursor(const QCursor* cursor);
    QCursor GetLinkCursor() const { return m_cursor; }
    // 1 always underlined, 0 never, -1 only while hovered.
    void SetUnderline(int mode);
    int GetUnderline() const { return m_nUnderline; }
    void SetAutoSize(bool autoSize);
    bool GetAutoSize() const { return m_bAutoSize; }

    bool IsHovering() const { return m_bHovering; }
    // The font the text is drawn in now.
    const QFont& CurrentFont() const { return m_bUnderlined ? m_underlineFont : m_normalFont; }
    // The colour the text is drawn in now.
    QColor TextColour() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void StartHover();
    void PositionWindow();
    void SelectFont(bool underlined);

    QColor m_link{0, 0, 238};
    QColor m_visitedColour{85, 26, 139};
    QColor m_hover{255, 0, 0};
    bool m_bHovering = false;
    bool m_bVisited = false;
    int m_nUnderline = -1;
    bool m_bAutoSize = true;
    std::string m_url;
    QString m_text;
    QString m_tip;
    QFont m_underlineFont;
    QFont m_normalFont;
    bool m_bUnderlined = false;
    QCursor m_cursor{Qt::PointingHandCursor};
    bool m_bBrowser = false;
    bool m_bAttached = false;
    bool m_bPressed = false;
    Qt::Alignment m_align = Qt::AlignLeft;
};
