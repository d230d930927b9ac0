// Top-level windows fit the screen with their frame and are centred: the
// size rule as a table, and real windows on a private Xvfb of the screen
// size this program is built for (KR_FIT_SCREEN, "WIDTHxHEIGHTx24").
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "KRScreenFit.h"
#include "KRTestGui.h"

// Initialised before main, so the X server is requested ahead of the test bodies.
static const bool kX11 = krtest::RequestXServer(KR_FIT_SCREEN);

namespace {

// Left, top, right, bottom: the frame adds 8 to the width and 34 to the height.
const QMargins kFrame(4, 30, 4, 4);

}  // namespace

TEST(ScreenFit, TheFramedWindowShrinksToTheAreaAndIsCentred) {
    // The expected rectangle is the client area without its frame. On 1366 x 736 at y 32, 1030
    // plus 8 is 1038 wide, leaving 328; half of that plus the left margin gives x 168. The height
    // is cut to 736 - 34 = 702, and y is 32 + 30 = 62.
    const struct {
        const char* what;
        QRect area;
        QSize want;
        QMargins frame;
        QRect client;
    } cases[] = {
        {"room window on 1024 x 768: both ways", {0, 0, 1024, 768}, {1030, 750}, kFrame, {4, 30, 1016, 734}},
        {"room window on 1366 x 768 under a panel", {0, 32, 1366, 736}, {1030, 750}, kFrame, {168, 62, 1030, 702}},
        {"wide room window on 1920 x 1080: as asked", {0, 0, 1920, 1080}, {1220, 750}, kFrame, {350, 178, 1220, 750}},
        {"frameless login window", {0, 0, 1024, 768}, {434, 278}, {}, {295, 245, 434, 278}},
        {"a second screen to the right", {1920, 0, 1366, 768}, {500, 300}, {}, {2353, 234, 500, 300}},
        {"exactly the area", {0, 0, 800, 600}, {792, 566}, kFrame, {4, 30, 792, 566}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect got = krgui::FitToArea(c.area, c.want, c.frame);
        EXPECT_EQ(got, c.client);
        EXPECT_TRUE(c.area.contains(got.marginsAdded(c.frame)));
    }
}

using ScreenFitX = KRGuiTest;

TEST_F(ScreenFitX, WindowsOnTheScreenAreWholeAndCentred) {
    ASSERT_TRUE(kX11);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // The last case sets a minimum beyond the screen. Qt does not resize a widget below its
    // minimum, so fitting passes only if that minimum gives way.
    const struct {
        const char* what;
        QSize want;
        bool frameless;
        QSize minimum;
    } cases[] = {
        {"room window", {1030, 750}, false, {852, 540}},
        {"wide room window", {1220, 750}, false, {}},
        {"login window", {434, 278}, true, {}},
        {"larger than any screen, fixed", {2400, 1400}, false, {2400, 1400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDialog w;
        if (c.frameless) w.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        w.setMinimumSize(c.minimum);
        w.resize(c.want);
        krgui::FitToScreen(&w);
        // Checked before show, with the frame WindowFrame reports at that point.
        EXPECT_TRUE(area.contains(w.geometry().marginsAdded(krgui::WindowFrame(&w))));
        w.show();
        ASSERT_TRUE(krtest::WaitFor([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
        // Fitted again with the window manager's frame (none on a bare X server).
        const QMargins frame = krgui::WindowFrame(&w);
        // The expectation starts from the size first asked for, not the current one, so a window
        // cut down for a larger frame has to grow back once the frame turns out smaller. It is
        // polled because the refit may come after exposure.
        ASSERT_TRUE(krtest::WaitFor([&] { return w.geometry() == krgui::FitToArea(area, c.want, frame); }))
            << w.geometry().x() << "," << w.geometry().y() << " " << w.width() << "x" << w.height();
        const QRect outer = w.frameGeometry();
        EXPECT_TRUE(area.contains(outer));
        // Centres are whole pixels, so an odd leftover cannot be split evenly: a 1023 wide window
        // in a 1024 wide area may be centred on 511 or 512.
        EXPECT_LE(std::abs(outer.center().x() - area.center().x()), 1);
        EXPECT_LE(std::abs(outer.center().y() - area.center().y()), 1);
        // Each dimension is limited separately: 1030 x 750 in a 1024 x 768 area with no frame
        // becomes 1024 x 750.
        EXPECT_EQ(w.size(), c.want.boundedTo(area.size().shrunkBy(frame)));
    }
}
