#pragma once
// The small About box of the stage's menu: the product picture, the title
// with the version, the maker's notice and a link to the web service's
// main page (hidden when the program has none).

#include <QDialog>
#include <QString>

class CHyperlinkLabel;
class QLabel;
class QPushButton;

class CDialogAbout : public QDialog {
    Q_OBJECT
public:
    // With a `caption` the title is "关于" followed by it.
    explicit CDialogAbout(const char* caption, QWidget* parent = nullptr);
    ~CDialogAbout() override;

    QLabel* Picture() const { return m_picture; }
    QLabel* VersionLine() const { return m_version; }
    QLabel* NoticeLine(int i) const { return i == 0 ? m_notice1 : m_notice2; }
    CHyperlinkLabel* Link() const { return m_link; }
    QPushButton* OkButton() const { return m_ok; }

    // The version line: the program's title, a blank and its version.
    static QString VersionText();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QLabel* m_picture;
    QLabel* m_version;
    QLabel* m_notice1;
    QLabel* m_notice2;
    CHyperlinkLabel* m_link;
    QPushButton* m_ok;
};
