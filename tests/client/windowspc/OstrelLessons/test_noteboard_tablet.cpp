// The pen tablet as Qt sees it: tablet events injected through the window
// system interface, the way X11 tablet events enter Qt, so the mouse events
// Qt makes from unaccepted ones happen as with a real tablet.
#include <qpa/qwindowsysteminterface.h>
#include <qpa/qwindowsysteminterface_p.h>

#include <QPointingDevice>
#include <QPushButton>
#include <QWindow>

#include "NoteBoardFixture.h"

namespace {

class NoteTabletTest : public NoteBoardTest {
protected:
    void SetUp() override {
        NoteBoardTest::SetUp();
        // As on xcb: Qt, not the platform, makes mouse events of unaccepted
        // tablet events.
        QWindowSystemInterfacePrivate::TabletEvent::setPlatformSynthesizesMouse(false);
    }
    void TearDown() override {
        stylus.reset();
        NoteBoardTest::TearDown();
    }
    void AddStylus() {
        stylus = std::make_unique<QPointingDevice>(
            QStringLiteral("test stylus"), 77, QInputDevice::DeviceType::Stylus,
            QPointingDevice::PointerType::Pen,
            QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1, 3);
        QWindowSystemInterface::registerInputDevice(stylus.get());
    }
    // One tablet event at a point of the host (its notice window).
    void Pen(QPoint atHost, Qt::MouseButtons buttons, double pressure = 0.5) {
        QWindow* win = host->windowHandle();
        ASSERT_NE(win, nullptr);
        const QPointF global = host->mapToGlobal(QPointF(atHost));
        QWindowSystemInterface::handleTabletEvent(win, stylus.get(), win->mapFromGlobal(global), global,
                                                  buttons, pressure, 0, 0, 0, 0, 0);
        QWindowSystemInterface::flushWindowSystemEvents();
        krtest::ProcessQueued();
    }
    std::vector<TABLET_POINT> Taken() {
        int n = 0;
        TABLET_POINT* pts = board->GetTabletManager()->TakePoints(&n);
        std::vector<TABLET_POINT> out(pts, pts + n);
        board->GetTabletManager()->FreePoints(pts);
        return out;
    }
    // Points on a row of the page, as a share of white.
    int ChalkBetween(int y, int x0, int x1) {
        int n = 0;
        for (int x = x0; x <= x1; ++x) n += IsChalk(x, y);
        return n;
    }

    std::unique_ptr<QPointingDevice> stylus;
};

}  // namespace

TEST_F(NoteTabletTest, NoStylusStillLetsTheMouseDraw) {
    Ready();
    EXPECT_EQ(board->GetTabletManager()->OpenTablet(host->GetSafeHwnd(), host.get()), 0);
    Move({{100, 100}, {200, 100}, {300, 100}});
    EXPECT_TRUE(IsChalk(250, 100));
    AddStylus();
    EXPECT_EQ(board->GetTabletManager()->OpenTablet(host->GetSafeHwnd(), host.get()), 1);
}

TEST_F(NoteTabletTest, PointsCarryPressureAndChangeOnlyOnTransitions) {
    AddStylus();
    Ready();
    host->routePoints = false;
    ASSERT_EQ(board->GetTabletManager()->GetTabletMode(), 1);
    Pen({50, 60}, Qt::NoButton);
    Pen({60, 60}, Qt::LeftButton);
    Pen({70, 60}, Qt::LeftButton);
    Pen({80, 60}, Qt::LeftButton, 1.0);
    Pen({90, 60}, Qt::NoButton, 0.0);
    Pen({95, 60}, Qt::NoButton, 0.0);
    const auto pts = Taken();
    ASSERT_EQ(pts.size(), 6u);  // one point per event: Qt's mouse is not a second source
    const int pressed[] = {0, 1, 1, 1, 0, 0}, changed[] = {0, 1, 0, 0, 1, 0};
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i].source, 1) << i;
        EXPECT_EQ(pts[i].mapped, 1) << i;
        EXPECT_EQ(pts[i].pressed, pressed[i]) << i;
        EXPECT_EQ(pts[i].changed, changed[i]) << i;
    }
    EXPECT_EQ(pts[1].pressure, 1024);
    EXPECT_EQ(pts[3].pressure, kTabletMaxPressure);
    EXPECT_EQ(QPoint(pts[2].x, pts[2].y), QPoint(70, 60));

    // Left of or above the notice window: no point.
    clock.Advance(5000);
    Pen({-3, 40}, Qt::LeftButton);
    EXPECT_FALSE(board->GetTabletManager()->MouseEnabled());  // the events did arrive
    Pen({40, -3}, Qt::LeftButton);
    Pen({40, -3}, Qt::NoButton, 0);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(NoteTabletTest, MouseIsLockedForOneSecondAfterTheTablet) {
    AddStylus();
    Ready();
    host->routePoints = false;
    Pen({300, 300}, Qt::NoButton);
    Taken();
    Move({{310, 300}, {320, 300}});
    EXPECT_TRUE(Taken().empty());
    clock.Advance(999);
    Move({{330, 300}});
    EXPECT_TRUE(Taken().empty());
    clock.Advance(1);
    Move({{340, 300}});
    const auto pts = Taken();
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].source, 0);
}

TEST_F(NoteTabletTest, StrokesDrawOnceAndAreNotJoined) {
    AddStylus();
    Ready();
    for (int x = 100; x <= 300; x += 20) Pen({x, 200}, Qt::LeftButton);
    Pen({300, 200}, Qt::NoButton, 0);
    for (int x = 500; x <= 700; x += 20) Pen({x, 200}, Qt::LeftButton);
    Pen({700, 200}, Qt::NoButton, 0);
    EXPECT_GT(ChalkBetween(200, 120, 280), 150);
    EXPECT_GT(ChalkBetween(200, 520, 680), 150);
    EXPECT_EQ(ChalkBetween(200, 330, 470), 0);  // the gap between them stays the page's
    EXPECT_TRUE(IsBoard(400, 200));
    // Qt's mouse events of those strokes gave the board no point of their own.
    EXPECT_TRUE(Taken().empty());
}

TEST_F(NoteTabletTest, PenClicksAButtonOutsideTheDrawingArea) {
    AddStylus();
    Ready();
    auto* button = new QPushButton(QStringLiteral("b"), host.get());
    button->setGeometry(965, 600, 30, 30);
    button->show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    Pen({975, 610}, Qt::NoButton);
    Pen({975, 610}, Qt::LeftButton);
    Pen({975, 610}, Qt::NoButton, 0);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(IsBoard(480, 300));
}
