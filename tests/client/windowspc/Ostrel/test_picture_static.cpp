// The picture static paints its file or its skin rectangle stretched over
// what lies under it, and nothing where the file does not load.
#include <QImage>
#include <QPainter>
#include <memory>

#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "PictureStatic.h"

namespace {

// A parent that paints a flat colour, as the dialog paints its skin.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor("#336699")); }
};

class PictureStaticTest : public KRTempDirTest {
protected:
    PictureStaticTest() : KRTempDirTest("kr_picture_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        krtest::GuiApp();
    }
};

}  // namespace

TEST_F(PictureStaticTest, FileSkinAndFileAgain) {
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(QColor("#e01010"));
    const std::string file = dir + "/red.png";
    ASSERT_TRUE(red.save(QString::fromStdString(file)));
    QImage skin(40, 40, QImage::Format_ARGB32);
    skin.fill(Qt::transparent);
    QPainter(&skin).fillRect(QRect(10, 10, 5, 5), QColor("#10e010"));

    Backdrop parent;
    parent.resize(100, 100);
    auto* pic = new CPictureStatic(&parent);
    pic->setGeometry(20, 20, 50, 40);
    const QPoint inside(45, 40), outside(5, 5);

    pic->SetImageFile((dir + "/missing.png").c_str());
    QImage shot = krtest::Render(&parent);
    EXPECT_TRUE(krtest::PixelIs(shot, inside.x(), inside.y(), QColor("#336699")));

    pic->SetImageFile(file.c_str());
    shot = krtest::Render(&parent);
    EXPECT_TRUE(krtest::AreaIs(shot, QRect(20, 20, 50, 40), QColor("#e01010")));
    EXPECT_TRUE(krtest::PixelIs(shot, outside.x(), outside.y(), QColor("#336699")));

    pic->SetSkinImage(&skin, QRect(10, 10, 5, 5));
    EXPECT_TRUE(pic->ImageFile().isEmpty());
    shot = krtest::Render(&parent);
    EXPECT_TRUE(krtest::AreaIs(shot, QRect(22, 22, 46, 36), QColor("#10e010")));

    pic->SetImageFile(file.c_str());
    EXPECT_EQ(pic->SkinImage(), nullptr);
    shot = krtest::Render(&parent);
    EXPECT_TRUE(krtest::PixelIs(shot, inside.x(), inside.y(), QColor("#e01010")));

    // A transparent skin part shows the backdrop; an empty path only clears.
    pic->SetSkinImage(&skin, QRect(0, 0, 40, 40));
    shot = krtest::Render(&parent);
    EXPECT_TRUE(krtest::PixelIs(shot, 22, 22, QColor("#336699")));
    pic->SetImageFile("");
    EXPECT_EQ(pic->SkinImage(), &skin);
}
