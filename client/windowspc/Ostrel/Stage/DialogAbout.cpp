/*
 * Builds a fixed-size About box entirely in its constructor: picture, version line, two notices,
 * link and OK button stacked in one column. The picture and the link are hidden when their
 * resource or address is empty, and the layout then closes the gap. Nothing is refreshed later, so
 * the texts are those of the moment the dialog was created.
 */
#include "DialogAbout.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "HyperlinkLabel.h"
#include "KRPlatform.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "TiledStatic.h"
#include "WinUtility.h"

namespace {
// The product picture at the top, by resource number.
constexpr int kAboutPicture = 161;
}  // namespace

QString CDialogAbout::VersionText() {
    // Starts as an empty string, so the line simply ends after the blank if no version is written
    // into it.
    char version[64] = "";
    GetFileVersionString(version, sizeof version);
    return QString::fromUtf8(GetAppTitle()) + QLatin1Char(' ') + QString::fromUtf8(version);
}

CDialogAbout::CDialogAbout(const char* caption, QWidget* parent) : QDialog(parent) {
    setWindowIcon(QIcon(QString::fromStdString(krplat::ProgramFolder() + "/skin/default/stage.png")));
    // A box: a close button only, at its own size.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // A null or empty caption leaves the window title unset.
    if (caption && *caption) setWindowTitle(QStringLiteral("关于") + QString::fromUtf8(caption));
    // Every control draws its text transparently on white.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Button, Qt::white);
    setPalette(pal);

    m_picture = new QLabel(this);
    const QImage picture = CTiledStatic::LoadResourceBitmap(kAboutPicture);
    if (!picture.isNull())
        m_picture->setPixmap(QPixmap::fromImage(picture));
    else
        m_picture->hide();
    m_version = new QLabel(VersionText(), this);
    m_notice1 = new QLabel(QStringLiteral("%1 在线课堂客户端").arg(QString::fromUtf8(kProductName)), this);
    m_notice2 = new QLabel(QStringLiteral("Pellmark 版权所有，保留一切权利。"), this);
    m_link = new CHyperlinkLabel(this);
    const std::string site = GetMainWebRootUrl();
    m_link->SetText(QString::fromStdString(site));
    // The link opens its own text.
    m_link->Attach();
    // The size is read after SetText and Attach, then frozen, so the layout keeps the size the
    // label has for this text.
    m_link->setFixedSize(m_link->size());
    m_link->setVisible(!site.empty());
    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* all = new QVBoxLayout(this);
    all->addWidget(m_picture, 0, Qt::AlignHCenter);
    // The casts give the braced list one element type, which the range loop needs to deduce it.
    for (QWidget* w : {static_cast<QWidget*>(m_version), static_cast<QWidget*>(m_notice1),
                       static_cast<QWidget*>(m_notice2), static_cast<QWidget*>(m_link)})
        all->addWidget(w, 0, Qt::AlignLeft);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_ok);
    all->addLayout(row);
    // The dialog follows the layout's size hint and cannot be resized by hand.
    all->setSizeConstraint(QLayout::SetFixedSize);
}

CDialogAbout::~CDialogAbout() = default;

void CDialogAbout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}
