#include "NoteStudentBase.h"

#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <string>

#include "KREvent.h"
#include "KRLog.h"
#include "KRPlatform.h"

CNoteStudentBase::CNoteStudentBase(QWidget* parent) : KRWnd<QWidget>(parent), m_pLock(NewCriticalSection()) {
    // Like a static with a null brush: no background of its own.
    setAttribute(Qt::WA_NoSystemBackground);
}

CNoteStudentBase::~CNoteStudentBase() {
    delete m_pBackImage;
    FreeCriticalSection(m_pLock);
}

int CNoteStudentBase::LoadBackImage(const char* relativePath) {
    std::string rel = relativePath ? relativePath : "";
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string path = krplat::ProgramFolder() + "/" + rel;
    CKRAutoLock lock(m_pLock);
    delete m_pBackImage;
    m_pBackImage = nullptr;
    QImage img(QString::fromStdString(path));
    if (!img.isNull()) m_pBackImage = new QImage(img.convertToFormat(QImage::Format_ARGB32));
    update();
    return 1;
}

int CNoteStudentBase::SetBackImage(const QImage* image) {
    if (!image) return 0;
    CKRAutoLock lock(m_pLock);
    if (!m_pBackImage) m_pBackImage = new QImage(std::max(1, width()), std::max(1, height()), QImage::Format_ARGB32);
    m_pBackImage->fill(Qt::transparent);
    {
        QPainter p(m_pBackImage);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(0, 0, m_pBackImage->width(), m_pBackImage->height()), *image);
    }
    update();
    return 1;
}

QImage* CNoteStudentBase::CloneBackImage() {
    CKRAutoLock lock(m_pLock);
    if (!m_pBackImage) return nullptr;
    return new QImage(m_pBackImage->copy());
}

QImage* CNoteStudentBase::CloneBackImageRect(int x, int y, int w, int h) {
    CKRAutoLock lock(m_pLock);
    const QRect part(x, y, w, h);
    if (!m_pBackImage || w <= 0 || h <= 0 || !m_pBackImage->rect().contains(part)) return nullptr;
    return new QImage(m_pBackImage->copy(part));
}

bool CNoteStudentBase::HasBackImage() {
    CKRAutoLock lock(m_pLock);
    return m_pBackImage != nullptr;
}

void CNoteStudentBase::DrawBackground(QPainter& g) {
    CKRAutoLock lock(m_pLock);
    if (m_pBackImage) g.drawImage(QRectF(0, 0, width(), height()), *m_pBackImage);
}

void CNoteStudentBase::OnSize(unsigned, int cx, int cy) {
    if (cx == 0 || cy == 0) return;
    CKRAutoLock lock(m_pLock);
    if (!m_pBackImage) return;
    auto* resized = new QImage(cx, cy, QImage::Format_ARGB32);
    resized->fill(Qt::transparent);
    {
        QPainter p(resized);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(0, 0, cx, cy), *m_pBackImage);
    }
    delete m_pBackImage;
    m_pBackImage = resized;
}

void CNoteStudentBase::OnPaint(QPainter& p) {
    CKRAutoLock lock(m_pLock);
    if (!m_pBackImage) {
        KRLOG("CNoteStudent", 6, "GlobalBackImage is NULL\n");
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(0, 0, width(), height()), *m_pBackImage);
}

LRESULT CNoteStudentBase::WindowProc(UINT, WPARAM, LPARAM) {
    return 0;
}

void CNoteStudentBase::paintEvent(QPaintEvent*) {
    QPainter p(this);
    OnPaint(p);
}

void CNoteStudentBase::resizeEvent(QResizeEvent* e) {
    OnSize(0, e->size().width(), e->size().height());
}
