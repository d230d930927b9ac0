// The share-mode dialog on a private X server of KR_SCREEN_W × KR_SCREEN_H,
// drawn from the tests' flat skin (each picture one colour), clicked
// through XTest.
#include "X11TestKit.h"
// (xcb before Qt)
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "DialogShareMode.h"
#include "KRSkin.h"
#include "KRTestGui.h"

// Two macros are needed because # does not expand its argument: KR_STR lets KR_SCREEN_W turn into
// its number first, where KR_STR2 alone would give the text "KR_SCREEN_W".
#define KR_STR2(x) #x
#define KR_STR(x) KR_STR2(x)

namespace {

// Set during static initialisation, before a test body runs. With an 800 by 600 build the
// adjoining literals join to "800x600x24". The result is kept because a failure can only be
// reported later, in SetUp.
const bool kX11 = krtest::RequestXServer(KR_STR(KR_SCREEN_W) "x" KR_STR(KR_SCREEN_H) "x24");
constexpr int kW = KR_SCREEN_W, kH = KR_SCREEN_H;
constexpr bool kSkinned = kW >= 458 && kH >= 232;
// The flat skin's colours of the dialog's pictures.
const QColor kBack(0xdf, 0xe6, 0xef), kWhole(0x5a, 0x8a, 0xc8), kRegion(0x58, 0xb0, 0x70),
    kRegionHover(0x78, 0xd0, 0x90);

class ShareModeTest : public KRGuiTest {
protected:
    // A failed ASSERT here returns at once, and gtest then skips the test body, so the tests may
    // rely on the server, the XTest client and the skin being there.
    void SetUp() override {
        ASSERT_TRUE(kX11);
        KRGuiTest::SetUp();
        ASSERT_TRUE(x.Ok());
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
    }
    void TearDown() override { FreeSkinBitmap(); }
    // Opens the dialog, lets `act` click or type, and waits for its end.
    int Run(const std::function<void(CDialogShareMode&)>& act) {
        // open() returns straight away where exec() would block, which leaves the test free to act
        // on the dialog. The result is read before dlg goes out of scope.
        CDialogShareMode dlg;
        dlg.open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        act(dlg);
        // The input travels through the X server and comes back as events, so the dialog closes
        // some time after act returns.
        EXPECT_TRUE(krtest::WaitFor([&] { return !dlg.isVisible(); }));
        return dlg.GetShareMode();
    }
    // A click at a point of the dialog's client area.
    void Click(CDialogShareMode& dlg, QPoint p) {
        // XTest moves the pointer in screen coordinates, and a button event carries no place of
        // its own, so the move has to come before the press.
        const QPoint g = dlg.mapToGlobal(p);
        x.MoveTo(g.x(), g.y());
        x.Button(1, true);
        x.Button(1, false);
    }
    X11TestClient x;
};

}  // namespace

TEST(ShareModeSize, SkinnedOnlyOnAScreenThatHoldsIt) {
    EXPECT_TRUE(ShareModeSkinned(QSize(458, 232)));
    EXPECT_FALSE(ShareModeSkinned(QSize(457, 232)));
    EXPECT_FALSE(ShareModeSkinned(QSize(458, 231)));
}

TEST_F(ShareModeTest, ChoicesCloseAndEscapeGiveTheirResults) {
    if (!kSkinned) GTEST_SKIP() << "unskinned on this screen";
    // The points lie on the left picture, the right picture and near the top right corner. The
    // first two are the same points whose colours HoverDrawsItsPictureAndCaption checks.
    EXPECT_EQ(Run([&](CDialogShareMode& d) { Click(d, QPoint(100, 120)); }), 1);
    EXPECT_EQ(Run([&](CDialogShareMode& d) { Click(d, QPoint(340, 120)); }), 2);
    EXPECT_EQ(Run([&](CDialogShareMode& d) { Click(d, QPoint(440, 22)); }), 0);
    EXPECT_EQ(Run([&](CDialogShareMode& d) {
                  // Keys go to the window that has the focus, so Escape sent before the dialog is
                  // active could miss it.
                  d.activateWindow();
                  ASSERT_TRUE(krtest::WaitFor([&] { return d.isActiveWindow(); }));
                  x.Key(0xff1b, true);  // Escape
                  x.Key(0xff1b, false);
              }),
              0);
    // A press in the top band moves it.
    CDialogShareMode dlg;
    // Opened without Run, which waits for the dialog to vanish; after this drag it must still be
    // visible.
    dlg.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QPoint at = dlg.pos();
    const QPoint g = dlg.mapToGlobal(QPoint(100, 20));
    x.MoveTo(g.x(), g.y());
    x.Button(1, true);
    x.MoveTo(g.x() - 30, g.y() - 10);
    x.Button(1, false);
    EXPECT_TRUE(krtest::WaitFor([&] { return dlg.pos() == at + QPoint(-30, -10); }));
    EXPECT_TRUE(dlg.isVisible());
    dlg.reject();
}

TEST_F(ShareModeTest, WithoutTheSkinItStaysPlainAndStillAnswers) {
    // Freed before the dialog is built, so it stays plain even on a screen large enough for the
    // skin. TearDown frees once more, so FreeSkinBitmap has to bear a second call.
    FreeSkinBitmap();
    CDialogShareMode dlg;
    dlg.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_FALSE(dlg.IsSkinned());
    EXPECT_EQ(dlg.Compose(), nullptr);
    dlg.reject();
    EXPECT_EQ(dlg.GetShareMode(), 0);
}

TEST_F(ShareModeTest, HoverDrawsItsPictureAndCaption) {
    CDialogShareMode dlg;
    dlg.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    if (!kSkinned) {
        EXPECT_FALSE(dlg.IsSkinned());
        EXPECT_EQ(dlg.Compose(), nullptr);
        dlg.reject();
        return;
    }
    ASSERT_TRUE(dlg.IsSkinned());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centred: 229 and 116 are half of 458 and 232. On an 800 by 600 screen the corner would be
    // (171, 184).
    EXPECT_EQ(dlg.geometry(), QRect(screen.width() / 2 - 229, screen.height() / 2 - 116, 458, 232));
    const QRect caption(0, 192, 458, 20);
    // Counts the pixels near the caption's grey. QRect::bottom() is the last row inside, so the
    // loop covers rows 192 to 211.
    auto captionInk = [&](const QImage& img) {
        int n = 0;
        for (int y = caption.top(); y <= caption.bottom(); ++y)
            for (int xx = 0; xx < 458; ++xx) n += krtest::ColorNear(img.pixel(xx, y), 0xFF6E6E6E, 24);
        return n;
    };
    QImage plain = *dlg.Compose();
    EXPECT_TRUE(krtest::PixelIs(plain, 100, 120, kWhole));
    EXPECT_TRUE(krtest::PixelIs(plain, 340, 120, kRegion));
    EXPECT_TRUE(krtest::PixelIs(plain, 229, 20, kBack));
    EXPECT_EQ(captionInk(plain), 0);

    const QPoint g = dlg.mapToGlobal(QPoint(340, 120));
    x.MoveTo(g.x(), g.y());
    ASSERT_TRUE(krtest::WaitFor([&] { return dlg.GetHoverState() == 2; }));
    const QImage hover = *dlg.Compose();
    EXPECT_TRUE(krtest::PixelIs(hover, 340, 120, kRegionHover));
    // A lower bound instead of an exact count, since the number of inked pixels depends on the
    // font.
    EXPECT_GT(captionInk(hover), 20);
    // What the window shows is the composed picture.
    const QImage shown = dlg.grab().toImage();
    EXPECT_TRUE(krtest::PixelIs(shown, 340, 120, kRegionHover));
    dlg.reject();
    EXPECT_EQ(dlg.GetShareMode(), 0);
}
