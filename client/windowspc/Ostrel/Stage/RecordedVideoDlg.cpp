/*
 * Shows video frames in a dialog whose size comes from a process-wide scale setting, with an
 * advertisement until the first frame arrives. Open sizes the window and starts the advertisement;
 * the first ShowFrame sizes it again if needed, hides the advertisement and brings the window
 * forward. Each frame is copied into m_frame, Redraw scales it into m_surface, and paintEvent only
 * blits that surface. m_surfaceLock covers both buffers and is not recursive, so it must be
 * released before Redraw is called.
 */
#include "RecordedVideoDlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cstdlib>

#include "AdImageStatic.h"
#include "KRLog.h"
#include "VentrelInfoBase.h"
#include "WinUtility.h"

namespace {
// Guards g_scale; readers get a copy, so a width and height pair is never seen half written.
std::mutex g_scaleLock;
VcrScale g_scale;
}  // namespace

// Each form writes only its own fields: "800*600" sets width 800 and height 600 and leaves the
// scale, while "50" sets scale 50 and leaves the size. atoi stops at the first character that is
// not a digit, so "800*" gives height 0.
void ParseVcrScale(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_scaleLock);
    const size_t star = text.find('*');
    if (star != std::string::npos) {
        g_scale.width = atoi(text.substr(0, star).c_str());
        g_scale.height = atoi(text.substr(star + 1).c_str());
    } else {
        g_scale.scale = atoi(text.c_str());
    }
}

VcrScale GetVcrScaleValues() {
    std::lock_guard<std::mutex> lk(g_scaleLock);
    return g_scale;
}

void ResetVcrScale() {
    std::lock_guard<std::mutex> lk(g_scaleLock);
    g_scale = VcrScale{};
}

CDialogOnlineVCR::CDialogOnlineVCR(QWidget* parent) : QDialog(parent), m_pAd(new CAdImageStatic(this)) {
    setWindowTitle(QStringLiteral("录像播放"));
    m_pAd->setObjectName(QStringLiteral("5036"));
    m_pAd->setToolTip(QStringLiteral("视频正在加载中..."));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
}

CDialogOnlineVCR::~CDialogOnlineVCR() { KRLOG("CDialogOnlineVCR", 0, "CDialogOnlineVCR::OnDestroy()\n"); }

// Remembers the requested size so that ShowFrame can tell whether a resize is needed. The frame
// extent counts in the centring: with a work area 1920 wide, a client width of 640 and dx = 16, x
// is offset by (1920 - 640 - 16) / 2 = 632.
void CDialogOnlineVCR::SizeClient(int width, int height) {
    m_nWidth = width;
    m_nHeight = height;
    resize(width, height);
    int dx = 0, dy = 0;
    GetWindowFrameExtent(this, &dx, &dy);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect work = screen->availableGeometry();
        move(work.x() + (work.width() - width - dx) / 2, work.y() + (work.height() - height - dy) / 2);
    }
    show();
}

void CDialogOnlineVCR::Open() {
    const VcrScale s = GetVcrScaleValues();
    SizeClient(s.width, s.height);
    // Five percent margin on each side and a 16:9 box centred vertically. For 640 x 480: m = 32,
    // width 576, height 324, top 78.
    const int m = s.width * 5 / 100;
    const int adWidth = s.width - 2 * m;
    const int adHeight = std::min(adWidth * 9 / 16, s.height);
    m_pAd->setGeometry(m, (s.height - adHeight) / 2, adWidth, adHeight);
    m_pAd->show();
    if (m_pInfo && m_nAdPosition) {
        if (m_pAd->SetAdItems(m_pInfo->GetAdList(m_nAdPosition), m_pInfo)) m_pAd->StartAd();
    }
}

void CDialogOnlineVCR::ShowFrame(int width, int height, const uint8_t* pixels) {
    if (width <= 0 || height <= 0 || !pixels) return;
    // Only the first frame decides the window size; later frames of another size are stretched
    // into the window by Redraw.
    if (!m_bFirstShown) {
        const VcrScale s = GetVcrScaleValues();
        // A non-zero scale wins over the fixed size: 50 percent of a 1280 x 720 frame gives 640 x
        // 360.
        const int w = s.scale ? width * s.scale / 100 : s.width;
        const int h = s.scale ? height * s.scale / 100 : s.height;
        if (w != m_nWidth || h != m_nHeight) SizeClient(w, h);
        m_pAd->StopAd();
        m_pAd->hide();
        m_bFirstShown = true;
    }
    if (!m_bBroughtToFront) {
        m_bBroughtToFront = true;
        if (parentWidget()) parentWidget()->activateWindow();
        raise();
        activateWindow();
    }
    {
        // The inner block ends the lock before Redraw takes it again; holding it across the call
        // would deadlock.
        std::lock_guard<std::mutex> lk(m_surfaceLock);
        m_nFrameWidth = width;
        m_nFrameHeight = height;
        m_frame.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
    }
    Redraw();
}

void CDialogOnlineVCR::Redraw() {
    {
        std::lock_guard<std::mutex> lk(m_surfaceLock);
        if (m_frame.empty() || width() <= 0 || height() <= 0) return;
        // Wraps m_frame without copying, hence the lock. The stride of width * 3 is given
        // explicitly because QImage otherwise expects rows padded to 4 bytes.
        const QImage frame(m_frame.data(), m_nFrameWidth, m_nFrameHeight, m_nFrameWidth * 3, QImage::Format_BGR888);
        // Bottom row first: turned the right way up.
        const QImage upright = frame.mirrored(false, true);
        m_surface = QImage(width(), height(), QImage::Format_RGB32);
        QPainter p(&m_surface);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Fills the whole client area, so the aspect ratio of the frame is not kept.
        p.drawImage(m_surface.rect(), upright);
    }
    update();
}

QImage CDialogOnlineVCR::Surface() const {
    std::lock_guard<std::mutex> lk(m_surfaceLock);
    return m_surface.copy();
}

void CDialogOnlineVCR::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    std::lock_guard<std::mutex> lk(m_surfaceLock);
    // Before the first frame there is no surface and the black window background stays visible.
    if (m_surface.isNull()) return;
    QPainter p(this);
    p.drawImage(0, 0, m_surface);
}

void CDialogOnlineVCR::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // Rebuilds the surface from the stored frame, so a resize does not have to wait for the next
    // one.
    Redraw();
}

// QDialog closes on Escape and may press a default button on Enter, so these keys are consumed
// before it sees them.
void CDialogOnlineVCR::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            e->accept();
            return;
        case Qt::Key_F4:
            if (e->modifiers() & Qt::AltModifier) {
                e->accept();
                return;
            }
            break;
        default:
            break;
    }
    QDialog::keyPressEvent(e);
}

void CDialogOnlineVCR::closeEvent(QCloseEvent* e) {
    KRLOG("CDialogOnlineVCR", 0, "CDialogOnlineVCR::OnClose()\n");
    QDialog::closeEvent(e);
}
