// Window shapes, corners and stacking, on a private X server without a
// window manager (the root window's stacking order is all there is).

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QRegion>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KRTestGui.h"
#include "WinUtility.h"

namespace {

// Set during static initialisation, before a test can build the application, because Qt picks its
// platform when the application object is made.
const bool kX11 = krtest::RequestXServer();

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        krtest::GuiApp();
    }

    // A shown top-level window at (x, y) of w x h.
    std::unique_ptr<QWidget> Show(int x, int y, int w, int h) {
        // The caller owns the window, which closes when the pointer goes out of scope. The check
        // is an EXPECT because an ASSERT can only be used in a function returning void.
        auto wnd = std::make_unique<QWidget>();
        wnd->setGeometry(x, y, w, h);
        wnd->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(wnd.get()));
        return wnd;
    }
};

}  // namespace

TEST(WindowRegion, CornersAreCutFourTwoOneOne) {
    const int w = 20, h = 10;
    const QRegion r = RoundedWindowRegion(w, h);
    // Pixels missing at each end of a row. Row 0 loses 4 on both sides, so x from 4 to 15 is
    // inside; the last four rows mirror the first four.
    const int cut[10] = {4, 2, 1, 1, 0, 0, 1, 1, 2, 4};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(x >= cut[y] && x < w - cut[y], r.contains(QPoint(x, y))) << x << "," << y;
    EXPECT_FALSE(r.contains(QPoint(w, 5)));
}

TEST_F(WindowTest, CornersAndTheMask) {
    ASSERT_EQ(QStringLiteral("xcb"), QGuiApplication::platformName());
    auto wnd = Show(100, 50, 200, 100);
    // The position is reported by the X server some time after show(), so the corners are read
    // only once it has arrived.
    ASSERT_TRUE(krtest::WaitFor([&] { return wnd->frameGeometry().topLeft() == QPoint(100, 50); }));
    int dx = -1, dy = -1;
    GetWindowFrameExtent(wnd.get(), &dx, &dy);
    EXPECT_EQ(0, dx);  // no window manager draws a frame
    EXPECT_EQ(0, dy);
    // Corners 0 to 3 run top left, top right, bottom left, bottom right. The far edges are
    // exclusive: 100 + 200 gives 300, where QRect::right() would give 299. The fifth entry belongs
    // to index 9, an unknown corner, which falls back to the top left.
    const QPoint corners[] = {{100, 50}, {300, 50}, {100, 150}, {300, 150}, {100, 50}};
    for (int c = 0; c < 5; ++c) {
        QPoint p;
        ASSERT_TRUE(GetWindowCornerPoint(&p, wnd.get(), c == 4 ? 9 : c));
        EXPECT_EQ(corners[c], p) << c;
    }
    QRect rc;
    ASSERT_TRUE(MakeRectAroundCorner(&rc, wnd.get(), 3, 5, 6));
    // Corner 3 is (300, 150). The distances 5 and 6 go to both sides of it, so the rectangle
    // starts at (295, 144) and is 10 x 12.
    EXPECT_EQ(QRect(295, 144, 10, 12), rc);
    EXPECT_FALSE(GetWindowCornerPoint(nullptr, wnd.get(), 0));

    auto* child = new QWidget(wnd.get());
    child->setGeometry(10, 20, 30, 40);
    child->show();
    QPoint p;
    ASSERT_TRUE(GetWindowCornerPoint(&p, child, 3));
    // A child's corner is in screen coordinates too: 100 + 10 + 30 = 140 and 50 + 20 + 40 = 110.
    EXPECT_EQ(QPoint(140, 110), p);

    SetRoundedWindowRegion(wnd.get());
    EXPECT_EQ(RoundedWindowRegion(200, 100), wnd->mask());
}

TEST_F(WindowTest, CoveredByAWindowAboveUntilRaised) {
    // Windows shown later lie higher. a and b share the square from 150 to 299, while far touches
    // neither, so being above is not enough to cover.
    auto a = Show(100, 100, 200, 200);
    auto b = Show(150, 150, 200, 200);
    auto far = Show(600, 500, 50, 50);
    EXPECT_TRUE(krtest::WaitFor([&] { return IsWindowCovered(a.get(), false, nullptr); }));
    EXPECT_FALSE(IsWindowCovered(b.get(), false, nullptr));
    EXPECT_FALSE(IsWindowCovered(far.get(), false, nullptr));
    EXPECT_FALSE(IsWindowCovered(a.get(), false, b.get()));  // the walk ends at b

    a->raise();
    EXPECT_TRUE(krtest::WaitFor([&] { return !IsWindowCovered(a.get(), false, nullptr); }));
    EXPECT_TRUE(IsWindowCovered(b.get(), false, nullptr));

    b->hide();
    a->lower();
    EXPECT_TRUE(krtest::WaitFor([&] { return !b->isVisible(); }));
    // b is still above a and overlaps it, but a hidden window covers nothing.
    EXPECT_FALSE(IsWindowCovered(a.get(), false, nullptr));
}

TEST_F(WindowTest, DockWindowsAreSkippedWhenAsked) {
    auto a = Show(100, 100, 200, 200);
    auto dock = std::make_unique<QWidget>();
    // A strip over rows 250 to 289, which crosses a, whose rows run from 100 to 299.
    dock->setGeometry(0, 250, 1024, 40);
    dock->winId();  // the X window exists before it is mapped
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(nullptr, x11);
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        // The 0 asks the server to create the name if it is new. The reply is allocated by xcb and
        // must be freed here; without one the atom is 0.
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name),
                                        nullptr);
        const xcb_atom_t at = r ? r->atom : 0;
        free(r);
        return at;
    };
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE"), dockType = atom("_NET_WM_WINDOW_TYPE_DOCK");
    // The type is set before show(), so the window is already marked as a dock when it is mapped.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(dock->winId()), type,
                        XCB_ATOM_ATOM, 32, 1, &dockType);
    xcb_flush(c);
    dock->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dock.get()));
    EXPECT_TRUE(krtest::WaitFor([&] { return IsWindowCovered(a.get(), false, nullptr); }));
    EXPECT_FALSE(IsWindowCovered(a.get(), true, nullptr));
}

TEST_F(WindowTest, ChildWidgetsAreCoveredByLaterSiblingsAndTheirParentsCover) {
    auto top = Show(100, 100, 300, 300);
    auto* panel = new QWidget(top.get());
    panel->setGeometry(0, 0, 200, 200);
    auto* c1 = new QWidget(panel);
    c1->setGeometry(0, 0, 50, 50);
    auto* c2 = new QWidget(panel);
    // c1 ends at 49 and c2 starts at 25, so they overlap, and c2 is on top because it was created
    // later.
    c2->setGeometry(25, 25, 50, 50);
    auto* c3 = new QWidget(panel);
    c3->setGeometry(150, 150, 20, 20);
    panel->show();
    c1->show();
    c2->show();
    c3->show();
    EXPECT_TRUE(IsWindowCovered(c1, false, nullptr));
    EXPECT_FALSE(IsWindowCovered(c2, false, nullptr));
    EXPECT_FALSE(IsWindowCovered(c1, false, c2));
    // Qt keeps the order of child widgets in its own list, so the change shows at once and needs
    // no WaitFor.
    c1->raise();
    EXPECT_FALSE(IsWindowCovered(c1, false, nullptr));
    EXPECT_TRUE(IsWindowCovered(c2, false, nullptr));
    // A sibling of the parent above it covers all inside.
    auto* over = new QWidget(top.get());
    // It spans 140 to 239 and so contains c3, at 150 to 169. Both can be compared directly because
    // panel sits at (0, 0) of top.
    over->setGeometry(140, 140, 100, 100);
    over->show();
    EXPECT_TRUE(IsWindowCovered(c3, false, nullptr));
    over->hide();
    EXPECT_FALSE(IsWindowCovered(c3, false, nullptr));
    c3->hide();
    EXPECT_FALSE(IsWindowCovered(c3, false, nullptr));
}
