// The video tape on the desktop of a private X server, with windows of
// another client in known colours and a cursor of one colour; and the
// region frame that marks the shared rectangle. Built once per screen size
// (KR_SCREEN_W × KR_SCREEN_H).
#include "X11TestKit.h"
// (xcb before Qt)
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QCursor>
#include <QTest>
#include <memory>

#include "KRTestGui.h"
#include "KRX11Screen.h"
#include "RegionFrameDlg.h"
#include "TapeFixture.h"

#define KR_STR2(x) #x
#define KR_STR(x) KR_STR2(x)

namespace {

const bool kX11 = krtest::RequestXServer(KR_STR(KR_SCREEN_W) "x" KR_STR(KR_SCREEN_H) "x24");
constexpr int kW = KR_SCREEN_W, kH = KR_SCREEN_H;
constexpr int kFw = kW & ~15, kFh = kH & ~15;
constexpr uint32_t kBlue = 0x2040E0, kGreen = 0x20C040, kCursor = 0xFF0000;

class DesktopTapeTest : public KRGuiTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        KRGuiTest::SetUp();
        ASSERT_EQ(QStringLiteral("xcb"), QGuiApplication::platformName());
        ASSERT_TRUE(x.Ok());
        CCameraIFace::m_byFrameRate = 12;
        InstallTestLesson(TapeRecorder::kTeacher, 1, TapeRecorder::kRoom);
        SetTestLessonState(true, 0);
        main = std::make_unique<TapeMainWindow>();
        tape = std::make_unique<CNoteVideoTape>();
        rec.Install(tape.get());
    }
    void TearDown() override {
        tape.reset();
        main.reset();
        RemoveTestLesson();
    }
    // A frame position of a screen position: the frame is the screen scaled.
    static int Fy(int y) { return y * kFh / kH; }
    static int Fx(int x) { return x * kFw / kW; }
    bool Tick() {
        x.Sync();
        return rec.Tick(tape.get());
    }
    // Waits until the region frame's window shows its shape on the server.
    CRegionFrameDlg* Frame() {
        CRegionFrameDlg* f = tape->GetRegionFrame();
        if (f) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(f));
        }
        return f;
    }
    // A drag through the points, each move seen by the frame before the next.
    void Drag(QWidget* frame, QPoint from, std::initializer_list<QPoint> path) {
        MoveSeen seen;
        frame->installEventFilter(&seen);
        x.MoveTo(from.x(), from.y());
        x.Button(1, true);
        EXPECT_TRUE(krtest::WaitFor([&] { return seen.pressed; }));
        for (const QPoint& p : path) {
            x.MoveTo(p.x(), p.y());
            EXPECT_TRUE(krtest::WaitFor([&] { return seen.last == p; })) << p.x() << "," << p.y();
        }
        x.Button(1, false);
        EXPECT_TRUE(krtest::WaitFor([&] { return seen.released; }));
        frame->removeEventFilter(&seen);
    }
    struct MoveSeen : QObject {
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseMove) last = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
            pressed |= e->type() == QEvent::MouseButtonPress;
            released |= e->type() == QEvent::MouseButtonRelease;
            return false;
        }
        QPoint last{-1, -1};
        bool pressed = false, released = false;
    };
    bool Same(const RECT& a, const RECT& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }

    X11TestClient x;
    std::unique_ptr<TapeMainWindow> main;
    std::unique_ptr<CNoteVideoTape> tape;
    TapeRecorder rec;
};

}  // namespace

TEST_F(DesktopTapeTest, FramesAreTheScreenCutTo16AndTheFrameAndToolbarComeOnce) {
    int floats = 0;
    main->wnd->onMessage = [&](UINT m, WPARAM w, LPARAM l) { floats += m == WM_FLOAT_WINDOWS && w == 0x300 && l == 0; };
    tape->StartShare(kTapeDesktopWnd);
    ASSERT_TRUE(Tick());
    ASSERT_TRUE(Tick());
    const TapeShot& s = rec.shots[0];
    EXPECT_EQ(s.f.width, kFw);
    EXPECT_EQ(s.f.height, kFh);
    EXPECT_EQ(s.f.info.bySource, 1);
    EXPECT_EQ(s.f.info.nKeyFrame, 1);
    EXPECT_EQ(rec.shots[1].f.info.nKeyFrame, 0);
    EXPECT_EQ(s.f.info.byFrameRate, 2);
    // The region's right and bottom edges are clamped to the frame.
    EXPECT_EQ(s.f.info.width, kFw);
    EXPECT_EQ(s.f.info.height, kFh);
    EXPECT_EQ(tape->GetRegion().right, kFw);
    ASSERT_NE(Frame(), nullptr);
    EXPECT_TRUE(krtest::WaitFor([&] { return floats == 1; }));
    ASSERT_TRUE(Tick());
    krtest::ProcessQueued();
    EXPECT_EQ(floats, 1);

    // The desktop is shared only while the lesson window is out of sight.
    main->wnd->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main->wnd.get()));
    EXPECT_FALSE(Tick());
    main->wnd->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(Tick());

    tape->StopVideoTape();
    EXPECT_EQ(tape->GetRegionFrame(), nullptr);
}

TEST_F(DesktopTapeTest, ARegionShowsItsWindowsAtTheirPlaceAndTheCursorAtThePointer) {
    const xcb_window_t w = x.Window(300, 200, 200, 150, kBlue);
    x.SetRootCursor(kCursor);
    x.MoveTo(1000, 600);
    const RECT region{250, 150, 650, 450};
    tape->StartShare(kTapeDesktopWnd, &region);
    ASSERT_TRUE(Tick());
    ASSERT_NE(Frame(), nullptr);
    ASSERT_TRUE(Tick());
    const TapeShot& s = rec.shots.back();
    EXPECT_EQ(s.f.info.x, 250);
    EXPECT_EQ(s.f.info.y, 150);
    EXPECT_EQ(s.f.info.width, 400);
    EXPECT_EQ(s.f.info.height, 300);
    EXPECT_EQ(s.Bgr(Fx(400), Fy(275)), 0xE04020u);  // blue, green, red
    EXPECT_EQ(s.Bgr(Fx(100), Fy(100)), 0u);          // outside the region: black
    EXPECT_EQ(s.Bgr(Fx(800), Fy(300)), 0u);
    // The cursor's picture at the pointer, outside the region too.
    EXPECT_EQ(s.Bgr(Fx(1008), Fy(608)), 0x0000FFu);
    x.Destroy(w);
}

TEST_F(DesktopTapeTest, RegionFrameLetsClicksThroughAndKeepsItsSizeAndPlace) {
    const xcb_window_t under = x.Window(400, 300, 300, 200, kGreen);
    const RECT region{300, 200, 800, 600};
    tape->StartShare(kTapeDesktopWnd, &region);
    ASSERT_TRUE(Tick());
    CRegionFrameDlg* f = Frame();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->testAttribute(Qt::WA_ShowWithoutActivating));

    // Off the bars the click reaches the window beneath.
    x.TakePresses(under);
    x.MoveTo(550, 400);
    x.Button(1, true);
    x.Button(1, false);
    EXPECT_TRUE(krtest::WaitFor([&] { return x.TakePresses(under) == 1; }));

    // The right middle bar: no narrower than 150 pixels.
    Drag(f, QPoint(795, 400), {QPoint(600, 400), QPoint(400, 400)});
    EXPECT_EQ(f->GetRect().left, 300);
    EXPECT_EQ(f->GetRect().right, 600);  // 400 would leave 100 pixels
    EXPECT_EQ(f->GetDragKind(), 0);

    // The top-left corner moves it, never past the right or bottom edge.
    const RECT before = f->GetRect();
    const int w = before.right - before.left, h = before.bottom - before.top;
    Drag(f, QPoint(before.left + 3, before.top + 3), {QPoint(600, 250), QPoint(kW - 20, kH - 20)});
    EXPECT_EQ(f->GetRect().left, 600);
    EXPECT_EQ(f->GetRect().top, 250);
    EXPECT_EQ(f->GetRect().right - f->GetRect().left, w);
    EXPECT_EQ(f->GetRect().bottom - f->GetRect().top, h);
    // The share follows the frame.
    ASSERT_TRUE(Tick());
    EXPECT_EQ(tape->GetRegion().left, f->GetRect().left);

    // Locked, a drag changes nothing.
    tape->ShowRegionFrame(2, 0);
    const RECT locked = f->GetRect();
    Drag(f, QPoint(locked.left + 3, locked.top + 3), {QPoint(50, 50)});
    EXPECT_TRUE(Same(f->GetRect(), locked));

    // No key and no close request ends it.
    for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(f, &e);
    }
    QKeyEvent altF4(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
    QApplication::sendEvent(f, &altF4);
    EXPECT_FALSE(f->close());
    EXPECT_TRUE(f->isVisible());

    // Hidden and locked while the screen-draw overlay is open, back after.
    tape->ShowRegionFrame(2, 1);
    EXPECT_FALSE(f->isVisible());
    EXPECT_EQ(f->GetLockFlag(), 2);
    ASSERT_TRUE(Tick());
    EXPECT_FALSE(f->isVisible());
    tape->ShowRegionFrame(1, 0);
    EXPECT_TRUE(f->isVisible());
    EXPECT_EQ(f->GetLockFlag(), 1);
    x.Destroy(under);
}

TEST_F(DesktopTapeTest, PlainRequestsGrabTheSamePixelsAsSharedMemory) {
    const xcb_window_t w = x.Window(100, 120, 64, 48, kBlue);
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    krx11::ScreenGrabber shm(c), plain(c);
    ASSERT_TRUE(shm.UsesSharedMemory());
    plain.UsePlainRequests();
    const krx11::Box box{90, 110, 100, 80};
    ASSERT_TRUE(shm.Grab(box));
    const std::vector<uint8_t> a(shm.Pixels(), shm.Pixels() + 100 * 80 * 4);
    ASSERT_TRUE(plain.Grab(box));
    EXPECT_EQ(0, memcmp(a.data(), plain.Pixels(), a.size()));
    // (20, 20) of the box lies in the window: blue, green, red, unused.
    EXPECT_EQ(a[(20 * 100 + 20) * 4], 0xE0);
    EXPECT_EQ(a[(20 * 100 + 20) * 4 + 2], 0x20);
    // Outside the root nothing is grabbed.
    EXPECT_FALSE(shm.Grab(krx11::Box{0, 0, 0, 10}));
    x.Destroy(w);
}

TEST(RegionFrameDrag, SidesStopAt150AndMovesStayOnTheScreen) {
    const RECT r{100, 100, 400, 300};
    struct Case {
        int kind, x, y;
        RECT want;
    };
    const Case cases[] = {
        {7, 240, 0, {100, 100, 400, 300}},   // 140 wide would be too narrow
        {7, 250, 0, {100, 100, 250, 300}},
        {5, 260, 0, {100, 100, 400, 300}},   // left at 260 would leave 140
        {6, 0, 150, {100, 150, 400, 300}},
        {8, 0, 249, {100, 100, 400, 300}},
        {4, 500, 500, {100, 100, 500, 500}},
        {1, 900, 50, {100, 50, 400, 250}},   // x kept: the right edge would pass 1000
        {1, 700, 900, {700, 100, 1000, 300}},
    };
    for (const Case& c : cases) {
        const RECT got = RegionFrameApplyDrag(r, c.kind, c.x, c.y, 1000, 800);
        EXPECT_EQ(got.left, c.want.left) << c.kind << " " << c.x << "," << c.y;
        EXPECT_EQ(got.top, c.want.top) << c.kind << " " << c.x << "," << c.y;
        EXPECT_EQ(got.right, c.want.right) << c.kind << " " << c.x << "," << c.y;
        EXPECT_EQ(got.bottom, c.want.bottom) << c.kind << " " << c.x << "," << c.y;
    }
    RECT hits[8];
    const QRegion bars = RegionFrameBars(r, hits);
    EXPECT_TRUE(bars.contains(QPoint(105, 105)));
    EXPECT_FALSE(bars.contains(QPoint(250, 200)));  // the inside lets the mouse through
    EXPECT_EQ(hits[5].left, 390);                    // right middle
    EXPECT_EQ(hits[5].top, 170);
}
