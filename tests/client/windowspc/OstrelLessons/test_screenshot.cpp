// The screen-shot dialog on a private X server: another client's windows
// of known colours, the window-manager stacking written by the test or left
// unset, and the pointer and keys through XTest.
#include "X11TestKit.h"
// (xcb before Qt)
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "KRSkin.h"
#include "KRTestGui.h"
#include "NoteScreenShot.h"
#include "NoteStaticButton.h"

namespace {

// The server is asked for during static initialisation, before any test runs. Its size is also the
// screen size the bar test computes with.
const bool kX11 = krtest::RequestXServer("1280x1024x24");
// The X keysym of Escape, since the test client sends its keys as keysyms.
constexpr uint32_t kEsc = 0xff1b;

// The pointer, the keys and most of the windows come from a separate X client, so the dialog meets
// them as it would meet other programs. It runs modally in the test's own thread.
class ScreenShotTest : public KRGuiTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        KRGuiTest::SetUp();
        ASSERT_TRUE(x.Ok());
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        // Parks the pointer in the corner, so that a test starts from a known position.
        x.MoveTo(5, 5);
    }
    void TearDown() override { FreeSkinBitmap(); }
    // Runs the dialog while `script` drives it; ends it if the script did not.
    bool Run(CNoteScreenShot& dlg, const std::function<void()>& script) {
        // DoModal blocks until the dialog ends, so the script is queued first and runs inside the
        // dialog's event loop. Its references stay valid because this function is still waiting
        // there.
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(krtest::WaitFor([&] { return dlg.isVisible(); }));
            script();
            // A fatal check inside the script only leaves the script, with the dialog still open.
            // Cancelling after 3 seconds turns that into a failure where the test would otherwise
            // hang.
            if (!krtest::WaitFor([&] { return !dlg.IsRunning(); }, std::chrono::milliseconds(3000))) {
                ADD_FAILURE() << "the dialog did not end";
                dlg.Cancel();
            }
        });
        return dlg.DoModal();
    }
    // The pointer is moved first because the button acts wherever it stands. Button 3 is the right
    // one.
    void Click(QPoint p, int button = 1) {
        x.MoveTo(p.x(), p.y());
        x.Button(button, true);
        x.Button(button, false);
    }
    void Key(uint32_t sym) {
        x.Key(sym, true);
        x.Key(sym, false);
    }
    // A move the dialog has seen (its hover follows it).
    void Hover(CNoteScreenShot& dlg, QPoint p, const QRect& want) {
        x.MoveTo(p.x(), p.y());
        // The move reaches the dialog through the X server some time later, so the hover is waited
        // for and not read at once.
        EXPECT_TRUE(krtest::WaitFor([&] { return dlg.HoverRect() == want; })) << p.x() << "," << p.y();
    }
    X11TestClient x;
};

}  // namespace

TEST(ScreenShotBar, UnderTheSelectionOrInsideItAtTheBottom) {
    const QSize bar(97, 26), screen(1280, 1024);
    // The selection ends at 400 across and 300 down. The bar is aligned with that right edge and
    // sits 2 pixels below: x is 400 - 97 = 303, y is 302.
    EXPECT_EQ(ScreenShotBarPlace(QRect(100, 100, 300, 200), bar, screen), QPoint(400 - 97, 302));
    // 2 pixels above the bottom inside, 10 further left.
    EXPECT_EQ(ScreenShotBarPlace(QRect(100, 800, 300, 210), bar, screen), QPoint(400 - 97 - 10, 1010 - 2 - 26));
}

// The same overlapping windows are clicked with and without a published stacking list. Point (300,
// 250) lies in both a and b, so its answer depends on which counts as upper.
TEST_F(ScreenShotTest, AClickTakesTheWindowUnderTheCursorByEitherStacking) {
    const xcb_window_t a = x.Window(100, 100, 300, 200, 0x2040E0);
    const xcb_window_t b = x.Window(250, 200, 300, 200, 0x20C040);  // above a
    // The position is relative to a, so on the screen the child starts at (110, 110).
    x.Child(a, 10, 10, 50, 50, 0xE02020);
    // On top of both, but the mouse goes through it: never taken.
    const xcb_window_t overlay = x.Window(280, 110, 60, 60, 0x808080);
    x.ClearInputShape(overlay);
    struct Case {
        bool ewmh;
        QPoint at;
        QRect want;
    };
    const Case cases[] = {
        {false, {300, 130}, {100, 100, 300, 200}},  // under the overlay
        {false, {300, 250}, {250, 200, 300, 200}},  // b lies above
        {false, {120, 120}, {110, 110, 50, 50}},    // the child of a
        {true, {300, 250}, {100, 100, 300, 200}},   // the manager puts a above b
    };
    for (const Case& c : cases) {
        // The list runs from bottom to top, so a counts as the upper window although b was created
        // later and really lies above it. Without the list the server's own order decides.
        if (c.ewmh)
            x.SetStacking({b, a});
        else
            x.ClearStacking();
        CNoteScreenShot dlg;
        const bool ok = Run(dlg, [&] {
            Hover(dlg, c.at, c.want);
            EXPECT_EQ(dlg.cursor().shape(), Qt::CrossCursor);
            Click(c.at);
            EXPECT_TRUE(krtest::WaitFor([&] { return dlg.Selection() == c.want; })) << c.at.x() << "," << c.at.y();
            // Accepted with the bar's button.
            ASSERT_TRUE(krtest::WaitFor([&] { return dlg.AcceptBar()->isVisible(); }));
            Click(dlg.AcceptBar()->AcceptButton()->mapToGlobal(QPoint(20, 10)));
        });
        EXPECT_TRUE(ok);
        const RECT r = dlg.GetSelectRect();
        // Right and bottom lie just past the selection, so the plain difference is the size: 400 -
        // 100 = 300.
        EXPECT_EQ(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), c.want);
    }
    x.ClearStacking();
}

// Covers a drag too narrow to count as a band: the window under the cursor is taken instead.
// Afterwards the image, the file and the place of the bar are checked against that window.
TEST_F(ScreenShotTest, ABandTooNarrowTakesTheWindowAndTheResultIsTheFrozenPart) {
    const xcb_window_t w = x.Window(500, 500, 200, 200, 0xC0C020);
    CNoteScreenShot dlg;
    QTemporaryDir tmp;
    const QRect win(500, 500, 200, 200);
    const bool ok = Run(dlg, [&] {
        Hover(dlg, QPoint(550, 550), win);
        x.Button(1, true);
        x.MoveTo(558, 600);
        // From 550 to 565 across: the height of 100 does not make up for a width of only 15.
        x.MoveTo(565, 650);  // 15 × 100
        x.Button(1, false);
        ASSERT_TRUE(krtest::WaitFor([&] { return dlg.Selection() == win; }));
        // The bar sits under the selection's right edge.
        ASSERT_TRUE(krtest::WaitFor([&] { return dlg.AcceptBar()->isVisible(); }));
        // The window ends at 700 both ways, so the bar starts at 700 - 97 and 2 pixels below.
        EXPECT_EQ(dlg.AcceptBar()->geometry(), QRect(700 - 97, 702, 97, 26));
        // A double click inside accepts.
        x.MoveTo(600, 600);
        for (int i = 0; i < 2; ++i) {
            x.Button(1, true);
            x.Button(1, false);
        }
    });
    ASSERT_TRUE(ok);
    // The caller owns the returned image, hence the unique_ptr.
    std::unique_ptr<QImage> img(dlg.GetResultImage());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->size(), QSize(200, 200));
    // A tolerance of 0: the colour must be exactly the window's, with nothing of the dialog drawn
    // into the result.
    EXPECT_TRUE(krtest::AreaIs(*img, QRect(0, 0, 200, 200), QColor(0xC0, 0xC0, 0x20), 0));
    const QString png = tmp.filePath("shot.png");
    EXPECT_EQ(dlg.SaveImageToFile(png), 1);
    // PNG loses nothing, so the pixels must match; the loaded image is converted first because it
    // may come back in another format.
    EXPECT_EQ(QImage(png).convertToFormat(QImage::Format_ARGB32), *img);
    EXPECT_EQ(dlg.SaveImageToFile(tmp.filePath("no/such/folder.png")), 0);
    x.Destroy(w);
}

// Leaving depends on the selection. With none, a right click or Escape ends the dialog as not
// accepted; with one, the first Escape only drops it and a second is needed.
TEST_F(ScreenShotTest, RightClickAndEscapeLeaveOrGiveUpTheSelection) {
    {
        CNoteScreenShot dlg;
        EXPECT_FALSE(Run(dlg, [&] { Click(QPoint(640, 500), 3); }));
        // Without a selection there is no image, and saving answers 0.
        EXPECT_EQ(dlg.GetResultImage(), nullptr);
        EXPECT_EQ(dlg.SaveImageToFile("/tmp/never.png"), 0);
    }
    {
        CNoteScreenShot dlg;
        EXPECT_FALSE(Run(dlg, [&] { Key(kEsc); }));
    }
    {
        CNoteScreenShot dlg;
        EXPECT_FALSE(Run(dlg, [&] {
            x.MoveTo(200, 200);
            x.Button(1, true);
            x.MoveTo(300, 300);
            x.MoveTo(400, 350);
            x.Button(1, false);
            // The drag from (200, 200) to (400, 350) is wide enough to stay a band of its own, 200
            // x 150.
            ASSERT_TRUE(krtest::WaitFor([&] { return dlg.Selection() == QRect(200, 200, 200, 150); }));
            Key(kEsc);  // gives the selection up
            ASSERT_TRUE(krtest::WaitFor([&] { return dlg.Selection().isEmpty(); }));
            EXPECT_TRUE(dlg.IsRunning());
            Key(kEsc);  // leaves
        }));
        const RECT r = dlg.GetSelectRect();
        EXPECT_EQ(r.right - r.left, 0);
    }
}

// The lesson window is offered as the first choice. Once the pointer leaves it, it has to vanish
// from the screen and from the frozen picture, and come back when the dialog ends.
TEST_F(ScreenShotTest, LeavingThePreselectedLessonWindowHidesItAndGrabsAgain) {
    QWidget lesson;
    // Without a frame the outer geometry equals the one set below, so the positions used later are
    // exact.
    lesson.setWindowFlags(Qt::FramelessWindowHint);
    lesson.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, QColor(0xC0, 0x20, 0xC0));
    lesson.setPalette(pal);
    lesson.setGeometry(700, 100, 300, 200);
    lesson.show();
    // The window must really be on the screen before the dialog freezes it, or its colour would be
    // missing from the first picture.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lesson));
    // Starts inside the lesson window, so that the later move is what leaves it.
    x.MoveTo(800, 150);
    CNoteScreenShot dlg;
    dlg.SetNoticeWndHandle(&lesson, 1);
    EXPECT_EQ(dlg.PreselectedRect(), lesson.frameGeometry());
    Run(dlg, [&] {
        ASSERT_TRUE(krtest::PixelIs(dlg.FrozenScreen(), 800, 200, QColor(0xC0, 0x20, 0xC0), 0));
        x.MoveTo(200, 700);
        ASSERT_TRUE(krtest::WaitFor([&] { return !lesson.isVisible(); }));
        // About 400 ms later the screen is grabbed again without it.
        ASSERT_TRUE(krtest::WaitFor([&] {
            // Both conditions are needed: the dialog is back, and the pixel where the lesson
            // window was has lost its colour.
            return dlg.isVisible() && !krtest::PixelIs(dlg.FrozenScreen(), 800, 200, QColor(0xC0, 0x20, 0xC0), 0);
        }));
        EXPECT_TRUE(dlg.PreselectedRect().isEmpty());
        Key(kEsc);
    });
    // Hiding was temporary: after the dialog the window is visible again at its old place.
    EXPECT_TRUE(lesson.isVisible());
    EXPECT_EQ(lesson.geometry(), QRect(700, 100, 300, 200));
}

// Compares the texts before and after switching to region mode, then accepts a region drawn
// backwards.
TEST_F(ScreenShotTest, RegionModeSpeaksOfRegionsAndKeepsOnlyTheRectangle) {
    CNoteScreenShot dlg;
    EXPECT_EQ(dlg.HintText(), QStringLiteral("右键退出截图.."));
    EXPECT_EQ(dlg.Menu()->actions().at(0)->text(), QStringLiteral("完成截屏"));
    dlg.SetShotMode(CNoteScreenShot::kRegionMode);
    EXPECT_EQ(dlg.HintText(), QStringLiteral("右键退出选区.."));
    // Read after the mode was set, so the list is the one for regions. The size check is fatal
    // because the entries are then used by index.
    const QList<QAction*> acts = dlg.Menu()->actions();
    ASSERT_EQ(acts.size(), 4);
    EXPECT_EQ(acts[0]->text(), QStringLiteral("完成选区"));
    EXPECT_EQ(acts[1]->text(), QStringLiteral("放弃选区"));
    EXPECT_TRUE(acts[2]->isSeparator());
    EXPECT_EQ(acts[3]->text(), QStringLiteral("退出选区"));
    const bool ok = Run(dlg, [&] {
        x.MoveTo(300, 300);
        x.Button(1, true);
        x.MoveTo(400, 400);
        x.MoveTo(200, 500);  // inverted: the result is normalised
        x.Button(1, false);
        ASSERT_TRUE(krtest::WaitFor([&] { return !dlg.Selection().isEmpty(); }));
        // Triggers the menu entry directly, without opening the menu; it accepts the selection
        // just as the bar's button does.
        acts[0]->trigger();
    });
    EXPECT_TRUE(ok);
    const RECT r = dlg.GetSelectRect();
    // The drag began at (300, 300) and ended at (200, 500), so the end point supplies the left
    // edge and the start point the right one.
    EXPECT_EQ(r.left, 200);
    EXPECT_EQ(r.top, 300);
    EXPECT_EQ(r.right, 300);
    EXPECT_EQ(r.bottom, 500);
    // Even an accepted region yields no image in this mode, only its rectangle.
    EXPECT_EQ(dlg.GetResultImage(), nullptr);
}
