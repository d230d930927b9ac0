// The recorded-lesson playback bar and the recorded-video window on Qt's
// offscreen platform, with the tests' flat skin (one colour per picture).
#include <QApplication>
#include <QKeyEvent>
#include <gtest/gtest.h>

#include "AdImageStatic.h"
#include "DialogStageEdu.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "PlayBarSlider.h"
#include "PlaybackBar.h"
#include "RecordedVideoDlg.h"
#include "SkinButton.h"

namespace {

class PlaybackWidgets : public ::testing::Test {
protected:
    void SetUp() override {
        krtest::GuiApp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
    }
    void TearDown() override { FreeSkinBitmap(); }
};

// The colour of the flat skin's picture at (x, y) of the skin bitmap.
QRgb SkinAt(int x, int y) { return g_pBitmapWidget->pixel(x + 10, y + 10); }

TEST_F(PlaybackWidgets, BarMarksResetAndLayout) {
    QWidget stage;
    stage.resize(800, 600);
    CDialogPlayBar bar(&stage);
    bar.setGeometry(0, 500, 600, 30);
    stage.show();
    bar.show();
    CPlayBarSlider* slider = bar.Slider();

    // Two presses at one place make no range: one mark, state 1.
    slider->setValue(20);
    bar.OnCutMark();
    bar.OnCutMark();
    EXPECT_EQ(slider->CutMarks(), std::vector<int>{20});
    EXPECT_EQ(bar.State(), 1);
    slider->setValue(40);
    bar.OnCutMark();
    EXPECT_EQ(bar.State(), 0);
    int start = 0, end = 0;
    ASSERT_EQ(bar.PopRange(&start, &end), 1);
    EXPECT_EQ(start, 20);
    EXPECT_EQ(end, 40);

    // Reset keeping the place at the end leaves the thumb one step before it.
    slider->setValue(slider->maximum());
    bar.OnCutMark();
    bar.Reset(true);
    EXPECT_EQ(slider->value(), slider->maximum() - 1);
    EXPECT_TRUE(slider->CutMarks().empty());
    EXPECT_EQ(bar.State(), 0);
    bar.Reset(false);
    EXPECT_EQ(slider->value(), 0);

    // Positions wait while the thumb is held by the user.
    bar.SetPosition(37);
    EXPECT_EQ(slider->value(), 37);

    // Layout: buttons centred at 30 high, at the top at 26 or less; the
    // slider between them.
    EXPECT_EQ(bar.CutMarkButton()->geometry(), QRect(1, 2, 65, 26));
    EXPECT_EQ(bar.ResetButton()->geometry(), QRect(600 - 65 - 1, 2, 65, 26));
    EXPECT_EQ(slider->geometry(), QRect(68, 0, 600 - 133, 30));
    bar.resize(600, 20);
    EXPECT_EQ(bar.CutMarkButton()->y(), 0);
    EXPECT_EQ(bar.ResetButton()->y(), 0);

    // The background, and each button's own skin cut (state 0, then 1).
    bar.resize(600, 40);
    QImage shot = krtest::Render(&bar);
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(67, 1), qRgb(30, 30, 30))) << std::hex << shot.pixel(67, 1);
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(20, 20), SkinAt(6, 638)));
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(600 - 40, 20), SkinAt(6, 670)));
    slider->setValue(50);
    bar.OnCutMark();
    shot = krtest::Render(&bar);
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(20, 20), SkinAt(6, 607)));

    // Esc and a close request leave it open.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&bar, &esc);
    bar.close();
    EXPECT_TRUE(bar.isVisible());
}

TEST(VcrScale, ParsedText) {
    const struct {
        const char* text;
        int width, height, scale;
    } cases[] = {
        {"800*600", 800, 600, 0},
        {"150", 640, 480, 150},
        {"*600", 0, 600, 0},
        {"", 640, 480, 0},
    };
    for (const auto& c : cases) {
        ResetVcrScale();
        ParseVcrScale(c.text);
        const VcrScale v = GetVcrScaleValues();
        EXPECT_EQ(v.width, c.width) << c.text;
        EXPECT_EQ(v.height, c.height) << c.text;
        EXPECT_EQ(v.scale, c.scale) << c.text;
    }
    // The lesson loop hands the setting to the stage's maker.
    ResetVcrScale();
    CStageMaker maker;
    maker.ParsePlaybackScale("800*600");
    EXPECT_EQ(GetVcrScaleValues().width, 800);
    EXPECT_EQ(GetVcrScaleValues().height, 600);
    ResetVcrScale();
}

TEST_F(PlaybackWidgets, RecordedVideoWindowFlipsFramesAndDropsItsAd) {
    ResetVcrScale();
    ParseVcrScale("200*100");
    CDialogOnlineVCR dlg;
    dlg.Open();
    EXPECT_EQ(dlg.size(), QSize(200, 100));
    EXPECT_TRUE(dlg.Advertisement()->isVisible());
    // The advertisement's place: 5 % margins, 16:9 but within the height.
    EXPECT_EQ(dlg.Advertisement()->geometry(), QRect(10, 0, 180, 100));

    dlg.ShowFrame(0, 2, nullptr);
    EXPECT_FALSE(dlg.HasShownFrame());

    // A 2 x 2 frame stored bottom row first: blue below, red above (BGR).
    const uint8_t pixels[] = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
    dlg.ShowFrame(2, 2, pixels);
    EXPECT_TRUE(dlg.HasShownFrame());
    EXPECT_FALSE(dlg.Advertisement()->isVisible());
    const QImage s = dlg.Surface();
    ASSERT_EQ(s.size(), QSize(200, 100));
    EXPECT_TRUE(krtest::ColorNear(s.pixel(100, 5), qRgb(255, 0, 0), 30)) << std::hex << s.pixel(100, 5);
    EXPECT_TRUE(krtest::ColorNear(s.pixel(100, 95), qRgb(0, 0, 255), 30)) << std::hex << s.pixel(100, 95);

    // With a scale the first frame sets the size.
    ResetVcrScale();
    ParseVcrScale("150");
    CDialogOnlineVCR scaled;
    scaled.Open();
    std::vector<uint8_t> big(64 * 32 * 3, 128);
    scaled.ShowFrame(64, 32, big.data());
    EXPECT_EQ(scaled.size(), QSize(96, 48));
    ResetVcrScale();
}

}  // namespace
