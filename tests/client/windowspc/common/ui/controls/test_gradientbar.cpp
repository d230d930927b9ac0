// The gradient bar's bands, the end of its filled part and its percent text,
// pinned by pixels.
#include <QPalette>

#include "GradientProgressBar.h"
#include "KRTestGui.h"

namespace {

// Renders a progress bar into an image and compares single pixels, whole areas or the extent of
// the text with worked-out values. SetUp gives the bar a fixed size, on which the expected pixel
// positions depend, and keeps the palette's button colour as the one expected where nothing is
// filled.
class GradientBarTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        bar.resize(200, 16);
        back = bar.palette().color(QPalette::Button);
    }
    CGradientProgressBar bar;
    QColor back;
};

}  // namespace

TEST_F(GradientBarTest, HalfwayTheBandsEndAtTheFirstEdgeBeyondTheMiddle) {
    bar.SetRange(0, 100);
    bar.SetPos(50);
    // Position 50 of 100 puts the middle at pixel 100. Band 85 starts at 85 * 300 / 255 = 100 and
    // ends just past 101, so pixel 100 is still filled with (170, 0, 85) and pixel 101 is
    // background.
    const QImage img = krtest::Render(&bar);
    // Red to blue in 255 bands over 300 pixels: band k (from 0) has red
    // 255 - k and blue k, and is 300/255 pixels wide.
    const struct {
        int x;
        QColor want;
    } pins[] = {
        {0, QColor(255, 0, 0)},
        {1, QColor(254, 0, 1)},
        {2, QColor(253, 0, 2)},
        {98, QColor(171, 0, 84)},
        {99, QColor(171, 0, 84)},
        {100, QColor(170, 0, 85)},
        {101, back},
        {199, back},
    };
    for (const auto& pin : pins) {
        // The middle, top and bottom rows are checked, as the bands must cover the full height.
        EXPECT_TRUE(krtest::PixelIs(img, pin.x, 8, pin.want, 0));
        EXPECT_TRUE(krtest::PixelIs(img, pin.x, 0, pin.want, 0));
        EXPECT_TRUE(krtest::PixelIs(img, pin.x, 15, pin.want, 0));
    }
}

TEST_F(GradientBarTest, NoBarAtEitherBoundForEqualColoursOrAnEmptyRange) {
    struct Case {
        const char* what;
        int lower, upper, pos;
        bool sameColours;
    };
    const Case cases[] = {
        {"lower bound", 0, 100, 0, false},    {"upper bound", 0, 100, 100, false},
        {"beyond upper", 0, 100, 150, false}, {"equal colours", 0, 100, 50, true},
        {"empty range", 5, 5, 5, false},      {"inverted range", 10, 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bar for each case, so that colours set in one do not reach the next.
        CGradientProgressBar b;
        b.resize(200, 16);
        b.SetBkColour(KRRGB(10, 200, 30));
        if (c.sameColours) {
            b.SetStartColour(KRRGB(0, 128, 0));
            b.SetEndColour(KRRGB(0, 128, 0));
        }
        b.SetRange(c.lower, c.upper);
        // Setting a range moves the position to its lower bound, even when the range is empty or
        // inverted.
        EXPECT_EQ(b.GetPos(), c.lower);
        b.SetPos(c.pos);
        // The background colour set above is expected only for equal colours; the other cases
        // still show the palette's colour.
        const QColor want = c.sameColours ? QColor(10, 200, 30) : back;
        EXPECT_TRUE(krtest::AreaIs(krtest::Render(&b), QRect(0, 0, 200, 16), want, 0));
    }
}

TEST_F(GradientBarTest, ANegativeRangeFillsByItsOwnSpan) {
    // Halfway through -10 to 0 is halfway along the bar.
    bar.SetRange(-10, 0);
    // The span is 10 and the position 5 above the lower bound, so the fill ends at half of 200
    // pixels, as in the 0 to 100 case.
    bar.SetPos(-5);
    const QImage img = krtest::Render(&bar);
    EXPECT_TRUE(krtest::PixelIs(img, 99, 8, QColor(171, 0, 84), 0));
    EXPECT_TRUE(krtest::PixelIs(img, 150, 8, back, 0));
}

TEST_F(GradientBarTest, PercentTextStandsInTheMiddleOfTheBar) {
    bar.SetRange(0, 100);
    bar.SetPos(50);
    // Bar and background stay nearly black, so the search for near-white pixels below finds only
    // the text.
    bar.SetStartColour(KRRGB(0, 0, 0));
    bar.SetEndColour(KRRGB(0, 0, 40));
    bar.SetBkColour(KRRGB(0, 0, 0));
    bar.resize(200, 20);
    bar.ShowPercent(true);
    const QImage img = krtest::Render(&bar);
    // These start crossed over, so if no pixel matches, right stays below left and the assertion
    // reports the missing text.
    int left = img.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (krtest::ColorNear(img.pixel(x, y), qRgb(255, 255, 255), 60)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, left) << "no text drawn";
    // The tolerance of 4 pixels allows for glyphs that do not fill their cells evenly on both
    // sides.
    EXPECT_NEAR((left + right) / 2.0, 100.0, 4.0);
}
