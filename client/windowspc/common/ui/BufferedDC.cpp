#include "BufferedDC.h"

#include <QPagedPaintDevice>
#include <QPaintEngine>

namespace {

QRect TargetClipBox(QPainter* target) {
    // A paint handler's region is the engine's system clip (device
    // coordinates); a clip the caller set comes on top of it.
    QRect box;
    const QPaintEngine* engine = target->paintEngine();
    const QRegion system = engine ? engine->systemClip() : QRegion();
    if (!system.isEmpty()) {
        box = target->deviceTransform().inverted().mapRect(system.boundingRect());
    } else {
        const QPaintDevice* dev = target->device();
        box = target->deviceTransform().inverted().mapRect(QRect(0, 0, dev->width(), dev->height()));
    }
    if (target->hasClipping()) box &= target->clipBoundingRect().toAlignedRect();
    return box;
}

}  // namespace

CBufferedDC::CBufferedDC(QPainter* target)
    : m_target(target),
      m_draw(target),
      m_buffered(dynamic_cast<QPagedPaintDevice*>(target->device()) == nullptr) {
    if (!m_buffered) return;  // printing: straight onto the page
    m_clipBox = TargetClipBox(target);
    if (m_clipBox.isEmpty()) {
        m_buffered = false;  // nothing to copy back; draw where it is clipped away
        return;
    }
    m_buffer = QImage(m_clipBox.size(), QImage::Format_ARGB32_Premultiplied);
    m_buffer.fill(Qt::transparent);
    m_bufferPainter.begin(&m_buffer);
    m_bufferPainter.setFont(target->font());
    m_bufferPainter.translate(-m_clipBox.topLeft());
    m_draw = &m_bufferPainter;
}

CBufferedDC::~CBufferedDC() {
    if (!m_buffered) return;
    m_bufferPainter.end();
    m_target->drawImage(m_clipBox.topLeft(), m_buffer);
}
