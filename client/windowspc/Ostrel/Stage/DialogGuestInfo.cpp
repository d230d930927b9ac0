/*
 * Shows a guest's details in a read-only text above a strip with a link. SetGuest only stores the
 * pointer, so Refresh must follow it to bring the new guest's texts into the controls. Resizing
 * gives the text all but the bottom strip, and each show scrolls to the end.
 */
#include "DialogGuestInfo.h"

#include <QFont>
#include <QIcon>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>

#include "HyperlinkLabel.h"
#include "KRPlatform.h"

namespace {
// The window's client size, and the strip under the text that holds the link.
constexpr int kWidth = 306;
constexpr int kHeight = 354;
constexpr int kStrip = 26;
}  // namespace

CDialogGuestInfo::CDialogGuestInfo(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("嘉宾详情"));
    setWindowIcon(QIcon(QString::fromStdString(krplat::ProgramFolder() + "/skin/default/stage.png")));
    setFont(QFont(QStringLiteral("Arial"), 8));
    m_edit = new QPlainTextEdit(this);
    m_edit->setReadOnly(true);
    m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_link = new CHyperlinkLabel(this);
    m_link->SetText(QStringLiteral("了解更多…"));
    m_link->Attach();
    resize(kWidth, kHeight);
}

CDialogGuestInfo::~CDialogGuestInfo() = default;

void CDialogGuestInfo::Refresh() {
    // Without a guest the earlier caption, text and link stay as they are.
    if (!m_pGuest) return;
    setWindowTitle(QStringLiteral("嘉宾详情 %1").arg(QString::fromStdString(m_pGuest->GetName())));
    // Emptied first, so a FillDetails that appends does not add to the previous guest's text.
    m_strText.clear();
    m_pGuest->FillDetails(&m_strText);
    m_edit->setPlainText(QString::fromStdString(m_strText));
    const std::string url = m_pGuest->GetPageUrl();
    m_link->SetURL(url.c_str(), nullptr, true);
    m_link->SetUnderline(1);
    PlaceLink();
}

void CDialogGuestInfo::PlaceLink() {
    const int h = m_link->height();
    // Centres the link in the strip: at window height 354 and link height 16 its top is 354 - 26 +
    // 5 = 333.
    m_link->move(8, height() - kStrip + (kStrip - h) / 2);
}

void CDialogGuestInfo::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // A window lower than the strip gives the text height 0 instead of a negative one.
    m_edit->setGeometry(0, 0, width(), std::max(0, height() - kStrip));
    PlaceLink();
}

// The reader starts at the end of the text.
void CDialogGuestInfo::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    QTextCursor c = m_edit->textCursor();
    c.movePosition(QTextCursor::End);
    m_edit->setTextCursor(c);
    m_edit->ensureCursorVisible();
    // The last line may be empty: the view goes all the way down.
    m_edit->verticalScrollBar()->setValue(m_edit->verticalScrollBar()->maximum());
    m_edit->setFocus();
}
