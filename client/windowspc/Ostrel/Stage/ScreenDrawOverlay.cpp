/*
 * Captures a screen region once, shows it as a still picture and lets the mouse draw red strokes
 * over it. Show grabs the region before the window appears; mouse events then feed points to
 * ScreenDrawLayer, which draws each new segment into its own image and returns the changed
 * rectangle for a partial repaint. paintEvent composes picture, strokes and dotted frame for that
 * rectangle only. Keys and close requests merely post WM_TOGGLE_SCREEN_DRAW, so the window stays
 * until its owner acts.
 */
#include "ScreenDrawOverlay.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "KRX11Screen.h"
#include "NoteCursorFile.h"

namespace {

constexpr const char* kMod = "CDialogScreenDraw";
constexpr int kStrokeWidth = 3, kFrameWidth = 2;

// Null when there is no application object or Qt does not run on X11; CaptureRegion then fails and
// Show goes on with a blank picture.
xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

// ScreenDrawLayer ----------------------------------------------------------------------------

void ScreenDrawLayer::Reset(QSize size) {
    m_layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_layer.fill(Qt::transparent);
    m_points.clear();
}

// The marker in m_points separates strokes, so the next point is not joined to the end of the
// previous one.
void ScreenDrawLayer::StartStroke() { m_points.push_back(kStrokeStart); }

// Joins the point to the one before it unless that is the stroke marker. After a marker the point
// is only stored; a following point draws one segment, and its rectangle is what the caller has to
// repaint.
QRect ScreenDrawLayer::AddPoint(QPoint pt) {
    if (!m_points.empty() && m_points.back() == pt) return QRect();  // nothing new to join
    const bool joins = !m_points.empty() && m_points.back() != kStrokeStart;
    const QPoint from = joins ? m_points.back() : pt;
    m_points.push_back(pt);
    if (!joins || m_layer.isNull()) return QRect();
    QPainter p(&m_layer);
    p.setPen(StrokePen());
    p.drawLine(from, pt);
    // Half the pen width plus one pixel for the round caps and rounding: 3 / 2 + 1 = 2. A segment
    // from (10, 10) to (20, 10) dirties x 8..22 and y 8..12.
    const int m = kStrokeWidth / 2 + 1;
    return QRect(from, pt).normalized().adjusted(-m, -m, m, m).intersected(m_layer.rect());
}

QPen ScreenDrawLayer::StrokePen() {
    return QPen(QColor(255, 0, 0), kStrokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QPen ScreenDrawLayer::FramePen() { return QPen(QColor(255, 0, 0), kFrameWidth, Qt::DotLine, Qt::FlatCap); }

void ScreenDrawLayer::Paint(QPainter& p, const QImage& picture, const QRect& clip) const {
    p.save();
    p.setClipRect(clip);
    // Source and target use the same clip, so picture and layer must both have the overlay's
    // origin and scale.
    if (!picture.isNull()) p.drawImage(clip.topLeft(), picture, clip);
    if (!m_layer.isNull()) p.drawImage(clip.topLeft(), m_layer, clip);
    // The frame lies inside the edges, both pixels of its width visible.
    // Each edge is its own line, stroked only when the clip reaches it: a
    // move far from the edges does not pay for dashing the whole frame.
    const int w = m_layer.width(), h = m_layer.height();
    p.setPen(FramePen());
    // With a 2 pixel pen a line at 1 covers pixels 0 and 1. On a layer 1920 wide the right edge at
    // 1919 covers 1918 and 1919, so neither edge is cut off.
    const QLine edges[] = {{1, 1, w - 1, 1}, {w - 1, 1, w - 1, h - 1}, {w - 1, h - 1, 1, h - 1}, {1, h - 1, 1, 1}};
    for (const QLine& e : edges) {
        const QRect band = QRect(e.p1(), e.p2()).normalized().adjusted(-kFrameWidth, -kFrameWidth, kFrameWidth,
                                                                       kFrameWidth);
        if (band.intersects(clip)) p.drawLine(e);
    }
    p.restore();
}

// CDialogScreenDraw --------------------------------------------------------------------------

CDialogScreenDraw::CDialogScreenDraw(QWidget* owner) : krgui::KRWnd<QWidget>(owner) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Qt no longer clears the background, so paintEvent must cover the whole dirty area itself;
    // the white fill does that when there is no picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(LoadCursorFile(SkinFilePath("chalk.ani")).Cursor());
    QScreen* screen = QGuiApplication::primaryScreen();
    m_rcRegion = screen ? screen->geometry() : QRect(0, 0, 1, 1);
    m_strokes.Reset(m_rcRegion.size());
}

CDialogScreenDraw::~CDialogScreenDraw() = default;

void CDialogScreenDraw::SetRegion(int left, int top, int right, int bottom) {
    // QRect built from two points includes the bottom right one, hence the - 1: (0, 0, 1920, 1080)
    // gives a size of 1920 x 1080.
    m_rcRegion = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
    m_strokes.Reset(m_rcRegion.size());
    // The old picture belongs to the old region; dropping it makes the next Show grab again.
    m_frozen = QImage();
}

bool CDialogScreenDraw::CaptureRegion() {
    xcb_connection_t* c = X11Connection();
    if (!c || m_rcRegion.isEmpty()) return false;
    krx11::ScreenGrabber grabber(c);
    if (!grabber.Grab({m_rcRegion.x(), m_rcRegion.y(), m_rcRegion.width(), m_rcRegion.height()})) return false;
    const QImage view(grabber.Pixels(), grabber.Width(), grabber.Height(), grabber.Width() * 4,
                      QImage::Format_RGB32);
    // view only borrows the grabber's pixels, so a deep copy is needed before the grabber is
    // destroyed on return.
    m_frozen = view.copy();
    return !m_frozen.isNull();
}

void CDialogScreenDraw::Show(int showCommand) {
    // Runs ahead of the hide check, so even Show(0) grabs when there is no picture. A failed grab
    // leaves m_frozen null and the next Show tries again.
    if (m_frozen.isNull() && !CaptureRegion())
        KRLOG(kMod, 1, "the region cannot be grabbed on this display: drawing on a blank picture\n");
    if (showCommand == 0) {
        hide();
        return;
    }
    setGeometry(m_rcRegion);
    show();
    raise();
    activateWindow();
    setFocus();
}

// Answers each message with 0 and does not pass it to the base class.
LRESULT CDialogScreenDraw::WindowProc(UINT, WPARAM, LPARAM) { return 0; }

void CDialogScreenDraw::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    if (m_frozen.isNull()) p.fillRect(e->rect(), Qt::white);
    m_strokes.Paint(p, m_frozen, e->rect());
}

// The press and release points belong to the stroke: a busy window system
// merges the moves in between, and a quick stroke would otherwise start at
// the first merged move.
void CDialogScreenDraw::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    setFocus();
    // The marker has to come before the point, or the new stroke would be joined to the last one.
    m_strokes.StartStroke();
    m_strokes.AddPoint(e->position().toPoint());
}

void CDialogScreenDraw::mouseMoveEvent(QMouseEvent* e) {
    // Tests buttons(), the buttons held, because button() is NoButton in a move event.
    if (!(e->buttons() & Qt::LeftButton)) return;
    const QRect dirty = m_strokes.AddPoint(e->position().toPoint());
    if (!dirty.isEmpty()) update(dirty);
}

void CDialogScreenDraw::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // If the last move already ended here, AddPoint returns an empty rectangle and nothing is
    // repainted.
    const QRect dirty = m_strokes.AddPoint(e->position().toPoint());
    if (!dirty.isEmpty()) update(dirty);
}

void CDialogScreenDraw::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_F4:
            // The stage removes the overlay; until then nothing is lost.
            PostMainWndMessage(WM_TOGGLE_SCREEN_DRAW, 1, 0);
            e->accept();
            return;
        default:
            QWidget::keyPressEvent(e);
    }
}

void CDialogScreenDraw::closeEvent(QCloseEvent* e) {
    // Refuses the close so that the overlay and its strokes remain until the posted message is
    // handled.
    e->ignore();
    PostMainWndMessage(WM_TOGGLE_SCREEN_DRAW, 1, 0);
}
