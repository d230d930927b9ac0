// The playback slider: the position under a point, presses beside the
// channel, the release report to the main window, cut marks and their
// painting.
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>
#include <memory>
#include <vector>

#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "PlayBarSlider.h"

namespace {

// Takes the place of the main window: it keeps each message in order instead of acting on it, so
// the tests can count the slider's reports and read their parameters.
class StageWnd : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back({message, static_cast<int>(wParam), lParam});
        return 0;
    }
    struct Seen {
        UINT message;
        int wParam;
        LPARAM lParam;
    };
    std::vector<Seen> seen;
};

class SliderTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        slider = std::make_unique<CPlayBarSlider>();
        slider->setRange(0, 100);
        // This first resize only serves to measure the channel; the second corrects the width by
        // the difference. A channel 200 wide would lead to 220 + 202 - 200 = 222. The tests need
        // 202 because it gives each of the 101 positions two pixels.
        slider->resize(220, 20);
        // A channel 202 pixels wide.
        slider->resize(220 + 202 - slider->ChannelRect().width(), 20);
        ASSERT_EQ(slider->ChannelRect().width(), 202);
        // The last cut mark is class-wide, so a value left by an earlier test would otherwise
        // still be there.
        slider->AddCutMark(false);
        g_hMainWnd = stage.GetSafeHwnd();
    }
    // The handle must be cleared because stage is destroyed with the fixture, right after this.
    void TearDown() override { g_hMainWnd = 0; }
    std::unique_ptr<CPlayBarSlider> slider;
    StageWnd stage;
};

}  // namespace

TEST(SliderPosition, PositionUnderAPoint) {
    // The channel covers x 10 to 211 and y 8 to 11; points just outside give no position. The
    // results fit offset * 101 / 202 with halves rounded up: 1 gives 1, 100 gives 50, and 201
    // gives 101, one above the maximum, as nothing is clamped here. In the last two ranges the
    // number of positions, 2147483648, does not fit an int, and no position comes back.
    const QRect channel(10, 8, 202, 4);
    const struct {
        QPoint pt;
        int minimum, maximum;
        std::optional<int> want;
    } cases[] = {
        {{10, 9}, 0, 100, 0},         {{11, 9}, 0, 100, 1},          {{110, 9}, 0, 100, 50},
        {{211, 9}, 0, 100, 101},      {{9, 9}, 0, 100, {}},          {{212, 9}, 0, 100, {}},
        {{50, 7}, 0, 100, {}},        {{50, 12}, 0, 100, {}},        {{11, 9}, 10, 110, 11},
        {{10, 9}, 0, 0x7FFFFFFF, {}}, {{10, 9}, -1, 0x7FFFFFFE, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CPlayBarSlider::PositionAt(channel, c.minimum, c.maximum, c.pt), c.want)
            << c.pt.x() << "," << c.pt.y() << " in " << c.minimum << ".." << c.maximum;
}

TEST_F(SliderTest, APressJumpsOnTheChannelOnlyAndEveryReleaseReports) {
    slider->show();
    const QRect ch = slider->ChannelRect();
    slider->setValue(30);

    // Above the thin channel, on the thumb's row: swallowed.
    QTest::mousePress(slider.get(), Qt::LeftButton, {}, QPoint(ch.left() + 150, ch.top() - 3));
    EXPECT_TRUE(slider->IsButtonDown());
    EXPECT_FALSE(slider->isSliderDown());
    // At offset 150 a jump would have given 75, so a value still at 30 proves that the press moved
    // nothing.
    EXPECT_EQ(slider->value(), 30);
    QTest::mouseRelease(slider.get(), Qt::LeftButton, {}, QPoint(ch.left() + 150, ch.top() - 3));
    EXPECT_FALSE(slider->IsButtonDown());
    ASSERT_EQ(stage.seen.size(), 1u);
    EXPECT_EQ(stage.seen[0].message, WM_SLIDER_RECORD_FILE);
    EXPECT_EQ(stage.seen[0].wParam, 30);
    EXPECT_EQ(stage.seen[0].lParam, 0);

    // On the channel: jumps, drags, clamps, and reports where it ends.
    QTest::mousePress(slider.get(), Qt::LeftButton, {}, QPoint(ch.left() + 1, ch.top() + 1));
    EXPECT_EQ(slider->value(), 1);
    EXPECT_TRUE(slider->isSliderDown());
    // Once the drag runs, only x counts: five pixels above the channel the slider still follows,
    // offset 100 giving 50.
    QTest::mouseMove(slider.get(), QPoint(ch.left() + 100, ch.top() - 5));
    EXPECT_EQ(slider->value(), 50);
    QTest::mouseMove(slider.get(), QPoint(ch.right() + 30, ch.top()));
    EXPECT_EQ(slider->value(), 100);
    QTest::mouseRelease(slider.get(), Qt::LeftButton, {}, QPoint(ch.right() + 30, ch.top()));
    ASSERT_EQ(stage.seen.size(), 2u);
    EXPECT_EQ(stage.seen[1].wParam, 100);
    EXPECT_FALSE(slider->isSliderDown());
}

TEST_F(SliderTest, CutMarksAddCloseAndPop) {
    slider->setValue(40);
    // AddCutMark(true) answers 1 when it added the current value and 0 when that value is already
    // the last mark; AddCutMark(false) clears the marks and the last one.
    EXPECT_EQ(slider->AddCutMark(true), 1);
    EXPECT_EQ(slider->AddCutMark(true), 0);
    EXPECT_EQ(CPlayBarSlider::LastCutMark(), 40);
    slider->setValue(41);
    EXPECT_EQ(slider->AddCutMark(true), 1);
    EXPECT_EQ(slider->AddCutMark(false), 0);
    EXPECT_TRUE(slider->CutMarks().empty());
    EXPECT_EQ(CPlayBarSlider::LastCutMark(), 0);

    for (int m : {10, 30, 50}) {
        slider->setValue(m);
        EXPECT_EQ(slider->AddCutMark(true), 1);
    }
    // Three marks leave the range from 50 open, so closing appends the current value 70 as its
    // end. Ranges then come off the front, and the answer 0 means that no pair was left.
    slider->setValue(70);
    EXPECT_EQ(slider->CloseCutMarks(), 0);
    EXPECT_EQ(slider->CutMarks(), (std::vector<int>{10, 30, 50, 70}));
    int a = -1, b = -1;
    EXPECT_EQ(slider->PopCutRange(&a, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(10, 30));
    EXPECT_EQ(slider->PopCutRange(&a, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(50, 70));
    EXPECT_EQ(slider->PopCutRange(&a, &b), 0);

    // A lone start is consumed; a range that cannot be closed is dropped.
    slider->setValue(20);
    slider->AddCutMark(true);
    // The start is written to a even though the answer is 0, so a caller has to look at the answer
    // before using the outputs.
    EXPECT_EQ(slider->PopCutRange(&a, &b), 0);
    EXPECT_EQ(a, 20);
    EXPECT_TRUE(slider->CutMarks().empty());
    slider->setValue(60);
    slider->AddCutMark(true);
    slider->setValue(55);
    EXPECT_EQ(slider->CloseCutMarks(), 1);
    EXPECT_TRUE(slider->CutMarks().empty());
}

TEST_F(SliderTest, CutRangesArePaintedOnTheChannel) {
    for (int m : {10, 30, 50}) {
        slider->setValue(m);
        slider->AddCutMark(true);
    }
    slider->setValue(70);
    const QImage img = krtest::Render(slider.get());
    const QRect ch = slider->ChannelRect();
    // Marks are placed in percent of the channel, moved one pixel right.
    auto x = [&](int m) { return ch.left() + 1 + m * ch.width() / 100; };
    const int y = ch.top() + 2;
    const QColor cut(140, 178, 56), played(107, 107, 107), channel(30, 31, 34), back(30, 30, 30);
    // The value is 70 and the third mark has no end, so the cut colour runs from 50 to the current
    // value: 55 and 62 are cut, 40 between the ranges is played, 85 and 95 lie beyond the value.
    const struct {
        int x;
        QColor want;
    } pins[] = {
        {x(5), played}, {x(20), cut}, {x(12), cut},     {x(28), cut},     {x(40), played},
        {x(55), cut},   {x(62), cut}, {x(85), channel}, {x(95), channel},
    };
    for (const auto& pin : pins) EXPECT_TRUE(krtest::PixelIs(img, pin.x, y, pin.want, 0)) << pin.x;
    EXPECT_TRUE(krtest::PixelIs(img, x(20), 0, back, 0));
    EXPECT_TRUE(krtest::PixelIs(img, x(85), img.height() - 1, back, 0));
}

TEST_F(SliderTest, TheThumbTakesItsColourAndThePressedOneWhileDragged) {
    slider->SetThumbColors(KRRGB(200, 100, 50), KRRGB(50, 100, 200));
    slider->setValue(50);
    const QPoint centre = slider->ThumbRect().center();
    EXPECT_TRUE(
        krtest::PixelIs(krtest::Render(slider.get()), centre.x(), centre.y(), QColor(200, 100, 50), 0));
    slider->show();
    QTest::mousePress(slider.get(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(slider->IsButtonDown());
    // The press moves the slider to the position under the point, which can shift the thumb, so
    // its rectangle is read again.
    const QPoint pressed = slider->ThumbRect().center();
    EXPECT_TRUE(
        krtest::PixelIs(krtest::Render(slider.get()), pressed.x(), pressed.y(), QColor(50, 100, 200), 0));
    QTest::mouseRelease(slider.get(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(
        krtest::PixelIs(krtest::Render(slider.get()), pressed.x(), pressed.y(), QColor(200, 100, 50), 0));
}

TEST_F(SliderTest, MovingOverTheChannelShowsThePercentUnderTheMouse) {
    slider->SetThumbColors(0, 0);
    slider->show();
    const QRect ch = slider->ChannelRect();
    const QPointF at(ch.left() + 100, ch.top() + 1);
    // Sent by hand with no button held, to be a hover and not a drag. Offset 100 of 202 gives 50
    // percent, and the value must stay 0.
    QMouseEvent move(QEvent::MouseMove, at, slider->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(slider.get(), &move);
    EXPECT_TRUE(krtest::WaitFor([] { return QToolTip::text() == "50%"; })) << QToolTip::text().toStdString();
    EXPECT_EQ(slider->value(), 0);
    QToolTip::hideText();
}
