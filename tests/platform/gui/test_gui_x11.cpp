// A test program that asks for a real X server gets its own Xvfb: windows
// are mapped and placed by an X server, not the offscreen platform.
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "KRTestGui.h"

static const bool kX11 = krtest::RequestXServer();

using GuiX11 = KRGuiTest;

TEST_F(GuiX11, WindowsAreShownOnAPrivateXServer) {
    ASSERT_TRUE(kX11);
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const char* display = getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display[0], ':');

    QWidget w;
    w.setGeometry(100, 120, 200, 150);
    w.show();
    ASSERT_TRUE(krtest::WaitFor([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
    EXPECT_EQ(w.size(), QSize(200, 150));
}
