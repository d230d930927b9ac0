/*
 * Holds one picture source, a file path or a borrowed skin image with its source rectangle, and
 * draws it stretched over the whole widget at paint time. Each setter only stores its source and
 * asks for a repaint; a non-empty path takes precedence when painting.
 */
#include "PictureStatic.h"

#include <QPainter>

CPictureStatic::CPictureStatic(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void CPictureStatic::SetImageFile(const char* path) {
    m_strFile = path ? QString::fromUtf8(path) : QString();
    // An empty path leaves the skin pointer alone, so a skin already shown stays.
    if (!m_strFile.isEmpty()) m_pSkin = nullptr;
    update();
}

void CPictureStatic::SetSkinImage(const QImage* skin, const QRect& source) {
    if (!skin) return;
    m_strFile.clear();
    m_pSkin = skin;
    m_source = source;
    update();
}

void CPictureStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_strFile.isEmpty()) {
        // Read at each paint: the portrait download may replace the file.
        const QImage picture(m_strFile);
        if (!picture.isNull()) p.drawImage(rect(), picture);
    } else if (m_pSkin && !m_source.isEmpty()) {
        p.drawImage(rect(), *m_pSkin, m_source);
    }
}
