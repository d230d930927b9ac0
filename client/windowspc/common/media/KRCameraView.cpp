/*
 * Passes notices and preview frames to two labels through queued calls, so the widgets change in
 * their own thread even when the caller runs in another.
 */
#include "KRCameraView.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

void CKRCameraView::ShowNotice(const std::string& text) {
    QPointer<QLabel> label = m_notify;
    QString t = QString::fromStdString(text);
    if (!label) return;
    QMetaObject::invokeMethod(
        label.data(),
        [label, t] {
            // The label may be destroyed before the queued call runs; the QPointer is then null.
            if (label) label->setText(t);
        },
        Qt::QueuedConnection);
}

void CKRCameraView::ShowPreview(const unsigned char* bgr, int width, int height) {
    QPointer<QLabel> label = m_preview;
    if (!label || !bgr || width <= 0 || height <= 0) return;
    // A copy: the frame is valid only during the call.
    const qsizetype stride = (qsizetype(width) * 3 + 3) & ~qsizetype(3);
    // Rows are padded to four bytes: 5 pixels take 15, so the stride is 16.
    QImage img(bgr, width, height, stride, QImage::Format_BGR888);
    img = img.copy();
    QMetaObject::invokeMethod(
        label.data(),
        [label, img] {
            if (!label) return;
            QSize size = label->size().isEmpty() ? img.size() : label->size();
            label->setPixmap(
                QPixmap::fromImage(img.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        },
        Qt::QueuedConnection);
}
