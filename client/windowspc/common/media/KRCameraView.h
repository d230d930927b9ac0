#pragma once
// The camera's notify and preview windows in the GUI: calls from any thread
// are posted to the GUI thread, which alone touches the widgets.

#include <QLabel>
#include <QPointer>

#include "KRDXCamera.h"

class CKRCameraView : public ICameraView {
public:
    // Either label may be null or go away; nothing is shown there then.
    CKRCameraView(QLabel* notify, QLabel* preview) : m_notify(notify), m_preview(preview) {}
    void ShowNotice(const std::string& text) override;
    void ShowPreview(const unsigned char* bgr, int width, int height) override;

private:
    QPointer<QLabel> m_notify;
    QPointer<QLabel> m_preview;
};
