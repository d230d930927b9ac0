#include "NoteTabletManager.h"

#include <QCursor>
#include <QGuiApplication>
#include <QInputDevice>
#include <QScreen>
#include <QTabletEvent>
#include <QWidget>
#include <cmath>

#include "AppConfig.h"
#include "KRClock.h"
#include "KRLog.h"
#include "KRWndMessages.h"

namespace {

// The mouse stays locked this long after a tablet event.
constexpr uint32_t kMouseLockMs = 1000;

bool HasStylus() {
    for (const QInputDevice* d : QInputDevice::devices()) {
        if (d->type() == QInputDevice::DeviceType::Stylus || d->type() == QInputDevice::DeviceType::Airbrush)
            return true;
    }
    return false;
}

}  // namespace

CNoteTabletManager::CNoteTabletManager(KRClock* clock) : m_pClock(clock ? clock : &KRSystemClock()) {}

CNoteTabletManager::~CNoteTabletManager() {
    CloseTablet();
}

int CNoteTabletManager::OpenTablet(HWND notice, QWidget*) {
    // The configured mode, not this object's own accessor.
    m_nTabletMode = ::GetTabletMode();
    m_hNotice = notice;
    m_bMouseEnabled = true;
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        m_context.lcOutExtX = s->geometry().width();
        m_context.lcOutExtY = s->geometry().height();
    }
    if (!m_bOpen && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_bOpen = true;
    }
    return HasStylus() ? 1 : 0;
}

int CNoteTabletManager::CloseTablet() {
    if (m_bOpen && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    m_bOpen = false;
    return 0;
}

bool CNoteTabletManager::MouseEnabled() const {
    if (!m_bMouseEnabled) return false;
    return !m_bTabletSeen || m_pClock->NowMs() - m_lastTabletMs >= kMouseLockMs;
}

QWidget* CNoteTabletManager::NoticeWidget() const {
    return dynamic_cast<QWidget*>(krgui::FromHandle(m_hNotice));
}

void CNoteTabletManager::Queue(const TABLET_POINT& pt) {
    {
        std::lock_guard<std::mutex> lk(m_queueLock);
        m_queue.push_back(pt);
    }
    krgui::PostMessage(m_hNotice, WM_NOTE_PEN_POINTS, 0, 0);
    m_last = pt;
}

int CNoteTabletManager::OnMouseInput(unsigned keyFlags, QPoint screenPoint) {
    if (!MouseEnabled()) return 1;
    QWidget* w = NoticeWidget();
    const QPoint p = w ? w->mapFromGlobal(screenPoint) : screenPoint;
    TABLET_POINT pt{};
    pt.source = 0;
    pt.x = p.x();
    pt.y = p.y();
    pt.pressed = keyFlags == 1 ? 1 : 0;
    pt.changed = pt.pressed != m_last.pressed ? 1 : 0;
    pt.pressure = 1;
    pt.mapped = m_nTabletMode;
    Queue(pt);
    return 1;
}

bool CNoteTabletManager::OnTabletInput(QPointF globalPos, double pressure, bool down) {
    m_bTabletSeen = true;
    m_lastTabletMs = m_pClock->NowMs();
    QWidget* w = NoticeWidget();
    if (!w) return false;
    TABLET_POINT pt{};
    pt.source = 1;
    pt.pressed = down ? 1 : 0;
    pt.pressure = static_cast<int32_t>(std::lround(std::clamp(pressure, 0.0, 1.0) * kTabletMaxPressure));
    if (m_nTabletMode == 1) {
        const QPoint p = w->mapFromGlobal(globalPos.toPoint());
        if (p.x() < 0 || p.y() < 0) return false;
        pt.x = p.x();
        pt.y = p.y();
        pt.mapped = 1;
    } else if (m_nTabletMode == 0) {
        if (m_context.lcOutExtX <= 0 || m_context.lcOutExtY <= 0) return false;
        QScreen* s = QGuiApplication::primaryScreen();
        const QPoint origin = s ? s->geometry().topLeft() : QPoint(0, 0);
        const QSize size = w->frameGeometry().size();
        const int64_t gx = static_cast<int64_t>(std::floor(globalPos.x())) - origin.x();
        const int64_t gy = static_cast<int64_t>(std::floor(globalPos.y())) - origin.y();
        pt.x = static_cast<int32_t>(size.width() * gx / m_context.lcOutExtX);
        pt.y = static_cast<int32_t>(size.height() * gy / m_context.lcOutExtY);
        pt.mapped = 0;
        QCursor::setPos(w->mapToGlobal(QPoint(pt.x, pt.y)));
    } else {
        KRLOG("CNoteTabletManager", 0, "Tablet Mode Invalided!\n");
        return false;
    }
    pt.changed = pt.pressed != m_last.pressed ? 1 : 0;
    Queue(pt);
    return true;
}

bool CNoteTabletManager::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type t = event->type();
    if (t != QEvent::TabletPress && t != QEvent::TabletMove && t != QEvent::TabletRelease) return false;
    // Qt hands a tablet event to its window first and then to the widgets
    // under the pen; the window's delivery is the one input event.
    if (!watched->isWindowType()) return false;
    auto* e = static_cast<QTabletEvent*>(event);
    OnTabletInput(e->globalPosition(), e->pressure(), e->buttons() != Qt::NoButton);
    if (m_nTabletMode != 0) return false;  // Qt makes the mouse events
    e->accept();
    return true;
}

TABLET_POINT* CNoteTabletManager::TakePoints(int* count) {
    std::lock_guard<std::mutex> lk(m_queueLock);
    if (count) *count = 0;
    if (m_queue.empty()) return nullptr;
    auto* out = new TABLET_POINT[m_queue.size()];
    std::copy(m_queue.begin(), m_queue.end(), out);
    if (count) *count = static_cast<int>(m_queue.size());
    m_queue.clear();
    return out;
}

void CNoteTabletManager::FreePoints(TABLET_POINT* points) {
    std::lock_guard<std::mutex> lk(m_queueLock);
    delete[] points;
}

void CNoteTabletManager::GetContext(NoteTabletContext* out) const {
    if (out) *out = m_context;
}
