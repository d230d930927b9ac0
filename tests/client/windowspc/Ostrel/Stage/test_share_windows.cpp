// The floating screen-share toolbar and the screen-draw overlay on Qt's
// offscreen platform: what each button posts to the stage, the unread
// count, the sizes, the drag, the keys that must not close them, and the
// overlay's strokes and frame in pixels.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <vector>

#include "FloatShareToolbar.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "ScreenDrawOverlay.h"
#include "SkinButton.h"
#include "StageShareRules.h"

namespace {

// Input goes in as synthetic Qt events, and results come out in two ways: as messages posted to
// g_hMainWnd, and as pixels of a rendered window. MainStandIn puts its own handle in g_hMainWnd
// and keeps each message it receives as one of these records, in order of arrival. Posts are
// queued, so the tests call krtest::ProcessQueued before they read the records. The ShareRules
// tests need no window and call the rule functions directly.
struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Stands for the stage: records what the windows post to the main window.
class MainStandIn : public krgui::KRWnd<QObject> {
public:
    MainStandIn() { g_hMainWnd = GetSafeHwnd(); }
    ~MainStandIn() override { g_hMainWnd = 0; }
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
        posted.push_back({m, w, l});
        return 1;
    }
    std::vector<Posted> posted;
};

// The global position is worked out from where the widget is at the moment of the call, so a test
// that drags a window has to give points relative to its new place. `buttons` is the state after
// the event, hence NoButton on a release. sendEvent delivers synchronously; only what the handler
// posts is still queued afterwards.
void Mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void Key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QCoreApplication::sendEvent(w, &e);
}

class ShareWindows : public ::testing::Test {
protected:
    // The application object has to exist before a test body creates its first widget, and the
    // skin root has to be set before the toolbar loads its pictures.
    void SetUp() override {
        krtest::GuiApp();
        SetSkinFileRoot(krtest::SkinRoot());
    }
    void TearDown() override { SetSkinFileRoot(std::string()); }
    // GoogleTest builds a fresh fixture for each test, so the record starts empty and the handle
    // is already set when SetUp runs.
    MainStandIn main;
};

// The caption is the exact number up to 999 and changes to "99+" from 1000 on; zero and negative
// counts give an empty caption.
TEST(ShareRules, UnreadCaption) {
    const struct {
        int count;
        const char* caption;
    } rows[] = {{-3, ""}, {0, ""}, {1, "1"}, {150, "150"}, {999, "999"}, {1000, "99+"}, {25000, "99+"}};
    for (const auto& r : rows) EXPECT_EQ(FloatUnreadCaption(r.count), r.caption) << r.count;
}

TEST(ShareRules, GateRefusesInOrderAndIgnoresSilently) {
    DesktopShareAsk ok;
    // Each row below starts from this accepted state and changes only what it tests, so a refusal
    // can be traced to that change. "desktop shown" is the one row that sets two fields.
    ok.roomStatus = 2;
    const struct {
        const char* what;
        DesktopShareAsk ask;
        ShareGate gate;
        const char* text;
    } rows[] = {
        {"in class", ok, ShareGate::Go, ""},
        {"desktop shown", [&] { auto a = ok; a.remoteControlStatus = 1; a.displayMode = 2; return a; }(),
         ShareGate::Refuse, "正在展示学员的桌面，不能进行桌面共享操作。"},
        {"show requested", [&] { auto a = ok; a.remoteControlStatus = 2; return a; }(), ShareGate::Refuse,
         "等待学员应答“桌面展示”，不能行桌面共享，\n请在学员应答操作结束后再试。"},
        {"video send mode", [&] { auto a = ok; a.teacherSendMode = 2; return a; }(), ShareGate::Refuse,
         "现在是视频教学模式，无法进行桌面共享操作。"},
        {"room media", [&] { auto a = ok; a.roomMediaPlays = true; return a; }(), ShareGate::Refuse,
         "现在正在播放VCR，无法进行桌面共享操作。"},
        {"status 1", [&] { auto a = ok; a.roomStatus = 1; return a; }(), ShareGate::Refuse,
         "您还没开始课堂，不能使用屏幕共享功能。"},
        {"status 7", [&] { auto a = ok; a.roomStatus = 7; return a; }(), ShareGate::Refuse,
         "您还没开始课堂，不能使用屏幕共享功能。"},
        {"status 5", [&] { auto a = ok; a.roomStatus = 5; return a; }(), ShareGate::Refuse,
         "课堂已经结束，不能使用屏幕共享功能。"},
        {"status 6", [&] { auto a = ok; a.roomStatus = 6; return a; }(), ShareGate::Refuse,
         "课堂已经结束，不能使用屏幕共享功能。"},
        {"minimise box", [&] { auto a = ok; a.minimiseConfirming = true; return a; }(), ShareGate::Refuse,
         "您要取消最小化确认窗口才能使用屏幕共享功能。"},
        {"display mode", [&] { auto a = ok; a.displayMode = 1; return a; }(), ShareGate::Ignore, ""},
        {"busy", [&] { auto a = ok; a.busy = true; return a; }(), ShareGate::Ignore, ""},
    };
    for (const auto& r : rows) {
        // A new string for each row: an Ignore or Go row must leave it empty, which is what tells
        // a silent refusal from one with a text.
        std::string text;
        EXPECT_EQ(DesktopShareGate(r.ask, &text), r.gate) << r.what;
        EXPECT_EQ(text, r.text) << r.what;
    }
    // Both sides must reach 150; one long side does not make up for a side of 149.
    EXPECT_FALSE(ShareRegionLargeEnough(149, 400));
    EXPECT_FALSE(ShareRegionLargeEnough(400, 149));
    EXPECT_TRUE(ShareRegionLargeEnough(150, 150));
}

// Each button posts its message; the chat button checks itself and clears
// the count whatever the chat window does next.
TEST_F(ShareWindows, ToolbarButtonsPostTheirMessages) {
    CDialogFloatTools bar;
    bar.AddUnreadCount(150);
    EXPECT_FALSE(bar.Button(CDialogFloatTools::kIdChat)->GetCheck()) << "an unread line unchecks the chat button";
    EXPECT_EQ(bar.UnreadCaption(), QStringLiteral("150"));
    // Counts add up: 150 + 849 = 999 is still shown in full, and one more makes 1000, which shows
    // as "99+".
    bar.AddUnreadCount(849);
    EXPECT_EQ(bar.UnreadCaption(), QStringLiteral("999"));
    bar.AddUnreadCount(1);
    EXPECT_EQ(bar.UnreadCaption(), QStringLiteral("99+"));

    bar.Button(CDialogFloatTools::kIdChat)->click();
    bar.Button(CDialogFloatTools::kIdDraw)->click();
    bar.Button(CDialogFloatTools::kIdExit)->click();
    // The fourth click posts nothing to the main window, so three messages are expected from four
    // clicks.
    bar.Button(CDialogFloatTools::kIdPreview)->click();
    krtest::ProcessQueued();
    // An ASSERT, because the checks below index the first three records.
    ASSERT_EQ(main.posted.size(), 3u);
    EXPECT_EQ(main.posted[0].message, static_cast<UINT>(WM_FLOAT_WINDOWS));
    EXPECT_EQ(main.posted[0].wParam, 2u);
    EXPECT_EQ(main.posted[1].message, static_cast<UINT>(WM_TOGGLE_SCREEN_DRAW));
    // The toolbar's request carries 2, while the overlay sends the same message with 1, so the
    // receiver can tell them apart.
    EXPECT_EQ(main.posted[1].wParam, 2u);
    EXPECT_EQ(main.posted[2].message, static_cast<UINT>(WM_TOGGLE_DESKTOP_SHARE));
    EXPECT_TRUE(bar.Button(CDialogFloatTools::kIdChat)->GetCheck());
    EXPECT_EQ(bar.UnreadCount(), 0);
    EXPECT_TRUE(bar.UnreadCaption().isEmpty());

    // The chat window being hidden (show command 0) unchecks; a line then
    // counts from zero.
    bar.SetChatShown(0);
    EXPECT_FALSE(bar.Button(CDialogFloatTools::kIdChat)->GetCheck());
    bar.AddUnreadCount(1);
    EXPECT_EQ(bar.UnreadCaption(), QStringLiteral("1"));
}

TEST_F(ShareWindows, ToolbarSizesPicturesAndMask) {
    CDialogFloatTools bar;
    bar.move(300, 40);
    bar.ShowBar(5, true);
    // 228 is three times 76, the width of the short bar further down. That puts x = 38 in the
    // middle of the first button and 76 + 38 = 114 in the middle of the second.
    EXPECT_EQ(bar.size(), QSize(228, 20));
    EXPECT_EQ(bar.TimerPeriod(CDialogFloatTools::kTimerRaise), 100);
    EXPECT_EQ(bar.pos(), QPoint(300, 40));
    // Corners cut: the mask leaves out the corner pixels.
    EXPECT_FALSE(bar.mask().contains(QPoint(0, 0)));
    EXPECT_FALSE(bar.mask().contains(QPoint(227, 19)));
    EXPECT_TRUE(bar.mask().contains(QPoint(114, 10)));

    // The checked chat button; the drawing button's off picture, then its
    // on picture (the flat skin's colours).
    QImage img = krtest::Render(&bar);
    EXPECT_TRUE(krtest::PixelIs(img, 38, 10, QColor("#2f9f6f")));
    EXPECT_TRUE(krtest::PixelIs(img, 76 + 38, 10, QColor("#b07a30")));
    bar.SetScreenDrawPicture(0);
    img = krtest::Render(&bar);
    EXPECT_TRUE(krtest::PixelIs(img, 76 + 38, 10, QColor("#c03030")));
    // Picture 1 brings back the colour the button had before any picture was set.
    bar.SetScreenDrawPicture(1);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(&bar), 76 + 38, 10, QColor("#b07a30")));

    bar.ShowBar(5, false);
    EXPECT_EQ(bar.size(), QSize(76, 20));
    EXPECT_EQ(bar.TimerPeriod(CDialogFloatTools::kTimerRaise), 0);
    // Switching to the short form changes the size and the raise timer but not the position.
    EXPECT_EQ(bar.pos(), QPoint(300, 40));
}

// A 1-pixel drag is a click; a larger one moves the bar by the movement
// and clicks nothing.
TEST_F(ShareWindows, ToolbarDrag) {
    CDialogFloatTools bar;
    bar.move(300, 40);
    bar.ShowBar(5, true);
    CSkinButton* exit = bar.Button(CDialogFloatTools::kIdExit);
    Mouse(exit, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    Mouse(exit, QEvent::MouseMove, {11, 11}, Qt::LeftButton);
    Mouse(exit, QEvent::MouseButtonRelease, {11, 11}, Qt::NoButton);
    krtest::ProcessQueued();
    EXPECT_EQ(bar.pos(), QPoint(300, 40));
    ASSERT_EQ(main.posted.size(), 1u) << "a 1-pixel drag is a click";
    EXPECT_EQ(main.posted[0].message, static_cast<UINT>(WM_TOGGLE_DESKTOP_SHARE));

    // Drops the click's message so that the final check sees only what the drag posted.
    main.posted.clear();
    Mouse(exit, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    // The bar follows by 3 pixels, to x = 303. The next local point (37, 30) then lies 3 + 27 = 30
    // right of the press and 20 below it, so the bar ends at (330, 60).
    Mouse(exit, QEvent::MouseMove, {13, 10}, Qt::LeftButton);
    // The bar moved under the cursor: local points follow it.
    Mouse(exit, QEvent::MouseMove, {10 + 30 - 3, 10 + 20}, Qt::LeftButton);
    // The same local point now maps further out, because the bar has moved again; the expected
    // position shows that the release itself does not move the bar.
    Mouse(exit, QEvent::MouseButtonRelease, {10 + 30 - 3, 10 + 20}, Qt::NoButton);
    krtest::ProcessQueued();
    EXPECT_EQ(bar.pos(), QPoint(330, 60));
    EXPECT_TRUE(main.posted.empty()) << "a drag clicks nothing";
}

TEST_F(ShareWindows, KeysAndCloseRequestsLeaveTheWindowsOpen) {
    CDialogFloatTools bar;
    bar.ShowBar(5, true);
    for (int key : {Qt::Key_Backspace, Qt::Key_Return, Qt::Key_Escape, Qt::Key_F4}) Key(&bar, key);
    Key(&bar, Qt::Key_F4, Qt::AltModifier);
    bar.close();
    krtest::ProcessQueued();
    EXPECT_TRUE(bar.isVisible());
    // The toolbar swallows these requests silently, unlike the overlay below, which reports each
    // one.
    EXPECT_TRUE(main.posted.empty());

    CDialogScreenDraw draw;
    draw.SetRegion(0, 0, 200, 150);
    draw.Show(5);
    for (int key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_F4}) Key(&draw, key);
    Key(&draw, Qt::Key_F4, Qt::AltModifier);
    draw.close();
    krtest::ProcessQueued();
    EXPECT_TRUE(draw.isVisible()) << "only the stage removes the overlay";
    // Three plain keys, Alt+F4 and close() make five requests, each answered with one post instead
    // of closing.
    ASSERT_EQ(main.posted.size(), 5u);
    for (const Posted& p : main.posted) {
        EXPECT_EQ(p.message, static_cast<UINT>(WM_TOGGLE_SCREEN_DRAW));
        EXPECT_EQ(p.wParam, 1u);
        EXPECT_EQ(p.lParam, 0);
    }
}

// A drag leaves a solid red line of width 3 along its path; a click draws
// nothing; the dotted frame of width 2 lies at the edges.
TEST_F(ShareWindows, OverlayStrokesAndFrame) {
    CDialogScreenDraw draw;
    draw.SetRegion(100, 50, 400, 250);
    // SetRegion takes left, top, right and bottom edges, not a size: 400 - 100 = 300 wide and 250
    // - 50 = 200 high.
    EXPECT_EQ(draw.Region(), QRect(100, 50, 300, 200));
    draw.Show(5);
    Mouse(&draw, QEvent::MouseButtonPress, {60, 60}, Qt::LeftButton);
    Mouse(&draw, QEvent::MouseButtonRelease, {60, 60}, Qt::NoButton);
    // A click still stores a start marker and its point; a stroke with a single point simply
    // paints nothing.
    EXPECT_EQ(draw.Strokes().Points(), (std::vector<QPoint>{ScreenDrawLayer::kStrokeStart, {60, 60}}));
    const QImage blank = krtest::Render(&draw);

    Mouse(&draw, QEvent::MouseButtonPress, {50, 100}, Qt::LeftButton);
    for (int x = 50; x <= 250; x += 10) Mouse(&draw, QEvent::MouseMove, {x, 100}, Qt::LeftButton);
    Mouse(&draw, QEvent::MouseButtonRelease, {250, 100}, Qt::NoButton);
    const QImage img = krtest::Render(&draw);
    const QColor red(255, 0, 0);
    // Rows 99 to 101 are the three-pixel line centred on y = 100. The columns lie just inside both
    // ends and in between.
    for (int x : {51, 120, 249}) {
        EXPECT_TRUE(krtest::PixelIs(img, x, 99, red)) << x;
        EXPECT_TRUE(krtest::PixelIs(img, x, 100, red)) << x;
        EXPECT_TRUE(krtest::PixelIs(img, x, 101, red)) << x;
        EXPECT_FALSE(krtest::PixelIs(img, x, 97, red)) << x;
        EXPECT_FALSE(krtest::PixelIs(img, x, 103, red)) << x;
    }
    EXPECT_FALSE(krtest::PixelIs(img, 60, 60, red)) << "the click drew nothing";
    EXPECT_EQ(blank.pixel(60, 60), img.pixel(60, 60));
    // The frame: red dots on both pixels of each edge, the inside untouched.
    int redTop = 0, redLeft = 0;
    // The ten pixels next to each corner are left out so that the neighbouring edges do not add to
    // the count. Row 0 is the outer pixel of the top edge, and column 1 below is the inner pixel
    // of the left edge.
    for (int x = 10; x < 290; ++x) redTop += krtest::ColorNear(img.pixel(x, 0), red.rgb()) ? 1 : 0;
    for (int y = 10; y < 190; ++y) redLeft += krtest::ColorNear(img.pixel(1, y), red.rgb()) ? 1 : 0;
    EXPECT_GT(redTop, 60);
    // 280 columns are sampled, so a solid edge would count 280 and fail here.
    EXPECT_LT(redTop, 220) << "dotted, not solid";
    EXPECT_GT(redLeft, 40);
    EXPECT_FALSE(krtest::PixelIs(img, 3, 20, red));
    // The overlay is 300 wide, so its right edge covers columns 298 and 299, and 296 is already
    // inside.
    EXPECT_FALSE(krtest::PixelIs(img, 296, 20, red));

    // A quick stroke whose moves the window system merged into one still
    // runs from the press; the next stroke does not join it.
    Mouse(&draw, QEvent::MouseButtonPress, {50, 150}, Qt::LeftButton);
    Mouse(&draw, QEvent::MouseMove, {250, 150}, Qt::LeftButton);
    Mouse(&draw, QEvent::MouseButtonRelease, {250, 150}, Qt::NoButton);
    Mouse(&draw, QEvent::MouseButtonPress, {50, 180}, Qt::LeftButton);
    // The release point itself ends the stroke, so a press and release at different points draw a
    // line even with no move between them.
    Mouse(&draw, QEvent::MouseButtonRelease, {120, 180}, Qt::NoButton);
    const QImage quick = krtest::Render(&draw);
    EXPECT_TRUE(krtest::PixelIs(quick, 60, 150, red));
    EXPECT_TRUE(krtest::PixelIs(quick, 150, 150, red));
    EXPECT_TRUE(krtest::PixelIs(quick, 90, 180, red)) << "press to release, no move between";
    // (150, 165) is the midpoint between the first stroke's end (250, 150) and the second's start
    // (50, 180), so a line joining them would pass through it.
    EXPECT_FALSE(krtest::PixelIs(quick, 150, 165, red)) << "strokes are not joined";
}

}  // namespace
