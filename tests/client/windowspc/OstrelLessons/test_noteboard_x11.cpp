// TabletMode 0 on a real X server: the whole tablet maps onto the notice
// window, the pointer follows the pen, and pen presses outside the drawing
// area become left-button clicks at the pointer through XTest.
#include <xcb/xcb.h>

#include <qpa/qwindowsysteminterface.h>
#include <qpa/qwindowsysteminterface_p.h>

#include <QCursor>
#include <QGuiApplication>
#include <QPointingDevice>
#include <QTest>
#include <QWindow>
#include <cstdlib>

#include "NoteBoardFixture.h"

static const bool kX11 = krtest::RequestXServer("1920x1080x24");

namespace {

// A window of the test's own X connection that records the button events
// it gets.
class XClickWindow {
public:
    explicit XClickWindow(const QRect& at) {
        c = xcb_connect(getenv("DISPLAY"), nullptr);
        if (xcb_connection_has_error(c)) return;
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        win = xcb_generate_id(c);
        const uint32_t values[] = {s->white_pixel, 1,
                                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, static_cast<int16_t>(at.x()),
                          static_cast<int16_t>(at.y()), static_cast<uint16_t>(at.width()),
                          static_cast<uint16_t>(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c, win);
        xcb_aux_sync();
    }
    ~XClickWindow() {
        if (c) xcb_disconnect(c);
    }
    bool Ok() const { return c && !xcb_connection_has_error(c); }
    // Reads what has arrived.
    void Poll() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const uint8_t t = e->response_type & 0x7F;
            if (t == XCB_BUTTON_PRESS) ++presses;
            if (t == XCB_BUTTON_RELEASE) ++releases;
            free(e);
        }
    }
    int presses = 0, releases = 0;

private:
    // The window is on the server before the test goes on.
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c = nullptr;
    xcb_window_t win = 0;
};

class NoteTabletX11Test : public NoteBoardTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        NoteBoardTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QWindowSystemInterfacePrivate::TabletEvent::setPlatformSynthesizesMouse(false);
        stylus = std::make_unique<QPointingDevice>(
            QStringLiteral("test stylus"), 78, QInputDevice::DeviceType::Stylus,
            QPointingDevice::PointerType::Pen,
            QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1, 3);
        QWindowSystemInterface::registerInputDevice(stylus.get());
        WriteTabletMode(0);
        host->setGeometry(200, 100, 1000, 600);
        MakeBoard(QRect(0, 0, 800, 500));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        ASSERT_TRUE(krtest::WaitFor([&] { return host->frameGeometry() == QRect(200, 100, 1000, 600); }));
        Ready();
        ASSERT_EQ(board->GetTabletManager()->GetTabletMode(), 0);
    }
    void TearDown() override {
        stylus.reset();
        NoteBoardTest::TearDown();
    }
    // One tablet event at a global point of the screen.
    void Pen(QPoint global, Qt::MouseButtons buttons) {
        QWindow* win = host->windowHandle();
        QWindowSystemInterface::handleTabletEvent(win, stylus.get(), win->mapFromGlobal(QPointF(global)),
                                                  QPointF(global), buttons, 0.5, 0, 0, 0, 0, 0);
        QWindowSystemInterface::flushWindowSystemEvents();
    }

    std::unique_ptr<QPointingDevice> stylus;
};

}  // namespace

TEST_F(NoteTabletX11Test, PenMapsOntoTheWindowAndClicksAtThePointer) {
    // The screen's middle is the notice window's middle; the pointer goes there.
    host->routePoints = false;
    Pen({960, 540}, Qt::NoButton);
    int n = 0;
    TABLET_POINT* pts = board->GetTabletManager()->TakePoints(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(QPoint(pts[0].x, pts[0].y), QPoint(500, 300));
    EXPECT_EQ(pts[0].mapped, 0);
    board->GetTabletManager()->FreePoints(pts);
    EXPECT_TRUE(krtest::WaitFor([&] { return QCursor::pos() == QPoint(700, 400); })) << QCursor::pos().x();
    host->routePoints = true;

    // The notice window's (900, 550) is outside the board; an X window of
    // the test's own lies over it there.
    XClickWindow target(QRect(1080, 630, 40, 40));
    ASSERT_TRUE(target.Ok());
    const QPoint pen(900 * 1920 / 1000, 550 * 1080 / 600);
    Pen(pen, Qt::NoButton);
    Pen(pen, Qt::LeftButton);
    Pen(pen, Qt::NoButton);
    krtest::ProcessQueued();
    EXPECT_TRUE(krtest::WaitFor([&] {
        krtest::ProcessQueued();
        target.Poll();
        return target.presses == 1 && target.releases == 1;
    })) << target.presses
        << " " << target.releases;
    EXPECT_EQ(QCursor::pos(), QPoint(1100, 650));
    // Accepted tablet events make no mouse events: the board drew nothing.
    EXPECT_TRUE(IsBoard(400, 250));
}
