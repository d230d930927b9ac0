// The camera's GUI view: calls from a worker thread reach the labels on the
// GUI thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <thread>
#include <vector>

#include "KRCameraView.h"
#include "KRTestGui.h"

TEST(CameraView, NoticeAndPreviewFromAnotherThread) {
    krtest::GuiApp();
    QLabel notify, preview;
    preview.resize(64, 48);
    CKRCameraView view(&notify, &preview);
    // A 32 x 24 picture, top row first: blue above, red below.
    std::vector<unsigned char> px(32 * 3 * 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) px[(y * 32 + x) * 3 + (y < 12 ? 0 : 2)] = 255;
    std::thread worker([&] {
        view.ShowNotice(CKRDXCamera::kNoCameraText);
        view.ShowPreview(px.data(), 32, 24);
    });
    worker.join();
    ASSERT_TRUE(krtest::WaitFor([&] { return !preview.pixmap().isNull() && !notify.text().isEmpty(); }));
    EXPECT_EQ(QString::fromUtf8(CKRDXCamera::kNoCameraText), notify.text());
    QImage img = preview.pixmap().toImage();
    EXPECT_EQ(QSize(64, 48), img.size());
    EXPECT_TRUE(krtest::PixelIs(img, 32, 5, QColor(0, 0, 255), 20));
    EXPECT_TRUE(krtest::PixelIs(img, 32, 42, QColor(255, 0, 0), 20));
}
