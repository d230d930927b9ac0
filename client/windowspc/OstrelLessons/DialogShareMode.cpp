/*
 * Lets the user pick one of two sharing modes by clicking a picture, and paints the whole dialog
 * from images cut out of the skin. The first show runs InitDialog, which places the window and
 * fills the hit rectangles and images; Compose draws the current state into one picture and
 * paintEvent copies that to the window. Mouse moves change m_nHover and ask for a repaint. A press
 * on a choice stores m_nResult before accept() ends the dialog, so GetShareMode is read
 * afterwards.
 */
#include "DialogShareMode.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "KREvent.h"
#include "KRSkin.h"

namespace {

constexpr int kW = 458, kH = 232;
// The band at the top by which the dialog is dragged.
constexpr int kMoveBand = 46;

// Rectangles as edges (right and bottom exclusive).
QRect Edges(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }

}  // namespace

bool ShareModeSkinned(QSize screen) { return screen.width() >= kW && screen.height() >= kH; }

CDialogShareMode::CDialogShareMode(QWidget* parent) : krgui::KRWnd<QDialog>(parent), m_pLock(NewCriticalSection()) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);
    setMouseTracking(true);
    // The plain dialog's size until it is skinned.
    resize(300, 160);
}

CDialogShareMode::~CDialogShareMode() { FreeCriticalSection(m_pLock); }

void CDialogShareMode::InitDialog() {
    if (m_bInit) return;
    m_bInit = true;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect s = screen ? screen->geometry() : QRect();
    // Without a primary screen the rectangle is empty and fails this test too; the hit rectangles
    // then stay empty and no image is cut.
    if (!ShareModeSkinned(s.size())) return;
    // Centred relative to the screen's own origin: on 1920 × 1080 at (0, 0) the corner is (960 -
    // 229, 540 - 116) = (731, 424).
    setGeometry(s.x() + s.width() / 2 - kW / 2, s.y() + s.height() / 2 - kH / 2, kW, kH);
    m_rcClose = Edges(434, 16, 448, 30);
    m_rcChoice1 = Edges(24, 71, 205, 187);
    m_rcChoice2 = Edges(252, 71, 433, 187);
    m_rcCaption = Edges(0, 192, 458, 212);
    // The rows follow the order of the image enum, and their sizes match the target rectangles:
    // choice 1 is 205 - 24 = 181 wide and 187 - 71 = 116 high.
    static const int kCuts[kImages][4] = {{1, 707, 458, 232},  {1, 949, 181, 116}, {195, 949, 181, 116},
                                          {1, 1069, 181, 116}, {195, 1069, 181, 116}, {498, 65, 14, 14},
                                          {516, 65, 14, 14},   {535, 65, 14, 14}};
    bool all = true;
    for (int i = 0; i < kImages; ++i) {
        m_images[i].reset(CutSkinPicture(g_pBitmapWidget, kCuts[i][0], kCuts[i][1], kCuts[i][2], kCuts[i][3]));
        all = all && m_images[i];
    }
    // Without the skin's pictures it stays a plain dialog.
    m_bSkinned = all;
}

void CDialogShareMode::showEvent(QShowEvent* e) {
    InitDialog();
    QDialog::showEvent(e);
}

const QImage* CDialogShareMode::Compose() {
    CKRAutoLock lk(m_pLock);
    // A single missing image stops the composing, and paintEvent then draws nothing of its own.
    for (const auto& img : m_images)
        if (!img) return nullptr;
    if (m_composed.size() != size()) m_composed = QImage(size(), QImage::Format_ARGB32);
    m_composed.fill(QColor::fromRgba(0xFF589BEE));
    QPainter p(&m_composed);
    p.drawImage(QPoint(0, 0), *m_images[kBack]);
    p.drawImage(m_rcChoice1, *m_images[m_nHover == 1 ? kChoice1Hover : kChoice1]);
    p.drawImage(m_rcChoice2, *m_images[m_nHover == 2 ? kChoice2Hover : kChoice2]);
    p.drawImage(m_rcClose, *m_images[m_nHover == 3 ? kCloseHover : kClose]);
    if (m_nHover == 1 || m_nHover == 2) {
        QFont f(QStringLiteral("Arial"));
        f.setPointSize(12);
        p.setFont(f);
        p.setPen(QColor::fromRgba(0xFF6E6E6E));
        p.drawText(m_rcCaption, Qt::AlignCenter,
                   m_nHover == 1 ? QStringLiteral("分享整个屏幕。") : QStringLiteral("分享屏幕上的部分区域。"));
    }
    return &m_composed;
}

void CDialogShareMode::paintEvent(QPaintEvent*) {
    const QImage* img = Compose();
    if (!img) return;
    QPainter p(this);
    p.drawImage(rect(), *img);
}

void CDialogShareMode::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (m_bMoving) {
        // Keeps the grabbed point under the pointer: pressed at (100, 20) and now at global (500,
        // 300), the window moves to (400, 280).
        move(e->globalPosition().toPoint() - m_movePress);
        return;
    }
    int hover = 0;
    if (m_rcChoice1.contains(pt))
        hover = 1;
    else if (m_rcChoice2.contains(pt))
        hover = 2;
    else if (m_rcClose.contains(pt))
        hover = 3;
    if (hover != m_nHover) {
        m_nHover = hover;
        update();
    }
}

void CDialogShareMode::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPoint pt = e->position().toPoint();
    if (m_rcChoice1.contains(pt)) {
        m_nResult = 1;
        accept();
    } else if (m_rcChoice2.contains(pt)) {
        m_nResult = 2;
        accept();
    } else if (m_rcClose.contains(pt)) {
        // Closing leaves m_nResult as it is, 0 from the start. The close box lies inside the drag
        // band, so it has to be tested before the band.
        accept();
    } else if (pt.y() < kMoveBand) {
        // The top band is the dialog's caption.
        m_bMoving = true;
        m_movePress = pt;
    }
}

void CDialogShareMode::mouseReleaseEvent(QMouseEvent*) { m_bMoving = false; }

LRESULT CDialogShareMode::WindowProc(UINT, WPARAM, LPARAM) { return 0; }
