// One-copy painting: only the clip box changes, in window coordinates;
// printing targets are drawn on directly.
#include <QPaintEvent>
#include <QPdfWriter>
#include <QWidget>
#include <cstdio>

#include "BufferedDC.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"

namespace {

// Three clearly different colours: a pixel still in the background colour was not painted at all.
const QColor kBackground(0, 160, 0);
const QColor kFill(20, 40, 200);
const QColor kMark(220, 30, 30);

// Paints through CBufferedDC and keeps what the buffer reported, because `dc` is gone when the
// test looks. `dc` is declared after `target` and so ends first, while the painter is still open.
class Panel : public QWidget {
public:
    void paintEvent(QPaintEvent*) override {
        QPainter target(this);
        CBufferedDC dc(&target);
        buffered = dc.IsBuffered();
        clipBox = dc.ClipBox();
        // Many steps, all in window coordinates.
        dc->fillRect(rect(), kFill);
        dc->fillRect(QRect(20, 20, 10, 10), kMark);
        dc->fillRect(QRect(40, 40, 30, 30), kMark);
    }
    bool buffered = false;
    QRect clipBox;
};

}  // namespace

using BufferedDC = KRGuiTest;

TEST_F(BufferedDC, APaintOfPartOfTheWindowChangesOnlyThatPart) {
    Panel panel;
    panel.resize(80, 80);
    QImage img(80, 80, QImage::Format_ARGB32);
    img.fill(kBackground);
    // The region's corner lands at the same place: image and window
    // coordinates agree.
    panel.render(&img, QPoint(15, 15), QRegion(QRect(15, 15, 30, 30)));

    EXPECT_TRUE(panel.buffered);
    // The box starts at 15 and is 30 wide, so its last column and row are 44. Of the mark at 40
    // only five pixels each way fall inside, and 45 is the first pixel that must stay as it was.
    EXPECT_EQ(panel.clipBox, QRect(15, 15, 30, 30));
    EXPECT_TRUE(krtest::PixelIs(img, 15, 15, kFill));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(20, 20, 10, 10), kMark));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(40, 40, 5, 5), kMark));  // the part inside the box
    EXPECT_TRUE(krtest::PixelIs(img, 44, 44, kMark));
    // Outside the clip box nothing changed.
    EXPECT_TRUE(krtest::PixelIs(img, 14, 14, kBackground));
    EXPECT_TRUE(krtest::PixelIs(img, 45, 45, kBackground));
    EXPECT_TRUE(krtest::PixelIs(img, 60, 60, kBackground));
    EXPECT_TRUE(krtest::PixelIs(img, 79, 0, kBackground));
}

TEST_F(BufferedDC, AWholePaintCoversTheWindow) {
    Panel panel;
    panel.resize(80, 80);
    const QImage img = krtest::Render(&panel);
    EXPECT_TRUE(panel.buffered);
    EXPECT_TRUE(krtest::PixelIs(img, 0, 0, kFill));
    EXPECT_TRUE(krtest::PixelIs(img, 79, 79, kFill));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(40, 40, 30, 30), kMark));
}

TEST_F(BufferedDC, APdfTargetIsDrawnOnWithoutABuffer) {
    char path[] = "/tmp/kr_bufdc_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the writer opens the path itself.
    close(fd);
    {
        QPdfWriter writer(QString::fromLocal8Bit(path));
        QPainter target(&writer);
        CBufferedDC dc(&target);
        EXPECT_FALSE(dc.IsBuffered());
        // Without a buffer the drawing calls go to the caller's own painter.
        EXPECT_EQ(dc.Painter(), &target);
        dc->fillRect(QRect(100, 100, 2000, 1000), kMark);
        dc->drawText(QPoint(100, 1500), QStringLiteral("printed"));
    }
    // The block above has ended the painter and then the writer, which completes the file. Read
    // earlier, the end mark could still be missing.
    const std::string pdf = krtest::ReadFile(path);
    std::remove(path);
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
}
