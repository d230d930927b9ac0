// The screen-draw overlay and the floating toolbar on a private X server:
// the overlay's picture is the screen as it was when it opened, and the
// toolbar stays above a window raised over it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

#include "FloatShareToolbar.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRX11Screen.h"
#include "NoteCursorFile.h"
#include "ScreenDrawOverlay.h"

static const bool kX11 = krtest::RequestXServer("1366x768x24");

namespace {

// A plain window of one colour, made through Qt's own connection.
class ColourWindow : public QWidget {
public:
    explicit ColourWindow(QColor c) : colour(c) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
    QColor colour;
};

// The root window's pixel at (x, y).
QColor ScreenPixel(int x, int y) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    krx11::ScreenGrabber g(x11->connection());
    if (!g.Grab({x, y, 1, 1})) return QColor();
    const uint8_t* p = g.Pixels();
    return QColor(p[2], p[1], p[0]);
}

bool ScreenShows(int x, int y, QColor want) {
    return krtest::WaitFor([&] { return krtest::ColorNear(ScreenPixel(x, y).rgb(), want.rgb(), 8); });
}

class ShareX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        krtest::GuiApp();
        SetSkinFileRoot(krtest::SkinRoot());
    }
    void TearDown() override { SetSkinFileRoot(std::string()); }
};

TEST_F(ShareX11, OverlayPictureIsFrozen) {
    ColourWindow under(QColor(0, 160, 0));
    under.setGeometry(200, 150, 300, 200);
    under.show();
    ASSERT_TRUE(ScreenShows(350, 250, QColor(0, 160, 0)));

    CDialogScreenDraw draw;
    draw.SetRegion(100, 100, 700, 500);
    draw.Show(5);
    ASSERT_FALSE(draw.FrozenPicture().isNull());
    EXPECT_TRUE(krtest::PixelIs(draw.FrozenPicture(), 250, 150, QColor(0, 160, 0)));
    // The window under it turns blue: the overlay still shows it green.
    under.colour = QColor(0, 0, 200);
    under.update();
    krtest::ProcessQueued();
    EXPECT_TRUE(ScreenShows(350, 250, QColor(0, 160, 0)));
    EXPECT_FALSE(krtest::WaitFor([&] { return krtest::ColorNear(ScreenPixel(350, 250).rgb(), QColor(0, 0, 200).rgb(), 8); },
                                 std::chrono::milliseconds(300)));
    // Its frame lies at the region's edges.
    EXPECT_TRUE(krtest::WaitFor([&] {
        int red = 0;
        for (int x = 120; x < 160; ++x) red += krtest::ColorNear(ScreenPixel(x, 100).rgb(), qRgb(255, 0, 0), 8);
        return red > 5;
    }));
}

TEST_F(ShareX11, ToolbarStaysAboveARaisedWindow) {
    CDialogFloatTools bar;
    bar.move(900, 2);
    bar.ShowBar(5, true);
    // The checked chat button's face (the flat skin's colour).
    ASSERT_TRUE(ScreenShows(900 + 38, 12, QColor("#2f9f6f")));
    ColourWindow over(QColor(200, 0, 200));
    over.setGeometry(850, 0, 400, 100);
    over.show();
    over.raise();
    EXPECT_TRUE(ScreenShows(1200, 50, QColor(200, 0, 200)));
    EXPECT_TRUE(ScreenShows(900 + 38, 12, QColor("#2f9f6f"))) << "timer 1025 puts the bar on top again";
}

}  // namespace
