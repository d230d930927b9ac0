// The panel bases: the background picture, the slide step and slide states
// and a real slide on the layer's timers, and the floating toggle button.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <filesystem>
#include <memory>

#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRWndMessages.h"
#include "NoteRect.h"
#include "NoteSlidePanel.h"
#include "NoteStudentBase.h"
#include "NoteTestWnd.h"
#include "NoteToggleButton.h"

namespace {

// A single-colour picture lets one pixel tell which of several pictures was drawn, however it was
// stretched.
QImage Solid(int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(c);
    return img;
}

// Fixture for widgets inside a 200 x 150 parent. The tests create their panels with plain new and
// do not delete them: each is a child of m_parent and goes with it.
class NotePanelTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        m_parent = std::make_unique<NoteRecordWnd>();
        m_parent->resize(200, 150);
        m_parent->show();
    }
    // The parent goes first, so that its child panels are destroyed while the skin picture still
    // exists. The global main window handle is cleared here because ToggleTest points it at a
    // window of its own, which dies with the fixture.
    void TearDown() override {
        m_parent.reset();
        g_hMainWnd = 0;
        FreeSkinBitmap();
    }
    std::unique_ptr<NoteRecordWnd> m_parent;
};

}  // namespace

TEST_F(NotePanelTest, BackgroundIsStretchedOntoAWindowSizedTransparentPicture) {
    auto* panel = new CNoteStudentBase(m_parent.get());
    panel->setGeometry(0, 0, 60, 40);
    panel->show();
    // A null picture is refused with 0 and leaves no background to clone.
    EXPECT_EQ(panel->SetBackImage(nullptr), 0);
    EXPECT_EQ(panel->CloneBackImage(), nullptr);
    // Left half red, right half transparent, stretched to the window.
    QImage half(10, 10, QImage::Format_ARGB32);
    // The 10 pixel wide picture is red in columns 0 to 4. Stretched to a width of 60, red covers 0
    // to 29 and the rest stays transparent, so the samples at 10 and 50 fall well inside each
    // half.
    half.fill(Qt::transparent);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 5; ++x) half.setPixelColor(x, y, Qt::red);
    EXPECT_EQ(panel->SetBackImage(&half), 1);
    // The clone belongs to the caller, hence the unique_ptr here and the reset further down.
    std::unique_ptr<QImage> whole(panel->CloneBackImage());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), QSize(60, 40));
    EXPECT_TRUE(krtest::PixelIs(*whole, 10, 20, Qt::red));
    EXPECT_EQ(whole->pixelColor(50, 20).alpha(), 0);
    // A second picture replaces the first on a cleared background.
    QImage blue = Solid(4, 4, Qt::blue);
    QImage clear = Solid(4, 4, Qt::transparent);
    panel->SetBackImage(&clear);
    panel->SetBackImage(&blue);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(panel), 55, 35, Qt::blue));

    // 50 + 10 and 30 + 10 end exactly on the 60 x 40 background, the furthest this size of part
    // can go. From (55, 35) the same size would need 65 x 45 and gives null instead of a smaller
    // part; so does a part without width.
    std::unique_ptr<QImage> part(panel->CloneBackImageRect(50, 30, 10, 10));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), QSize(10, 10));
    EXPECT_TRUE(krtest::PixelIs(*part, 9, 9, Qt::blue));
    EXPECT_EQ(panel->CloneBackImageRect(55, 35, 10, 10), nullptr);  // outside the background
    EXPECT_EQ(panel->CloneBackImageRect(0, 0, 0, 5), nullptr);

    // A resize rescales the background to the new window size.
    panel->SetBackImage(&half);
    // The width tells an old background from a rescaled one: at 120 the red half reaches up to
    // column 59, so column 50, transparent at width 60, must now be red.
    panel->resize(120, 40);
    whole.reset(panel->CloneBackImage());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), QSize(120, 40));
    EXPECT_TRUE(krtest::PixelIs(*whole, 50, 20, Qt::red));
    EXPECT_EQ(whole->pixelColor(70, 20).alpha(), 0);
}

TEST_F(NotePanelTest, LoadBackImageReadsBelowTheProgramFolder) {
    auto* panel = new CNoteStudentBase(m_parent.get());
    panel->setGeometry(0, 0, 30, 20);
    const std::string skin = krtest::SkinRoot() + "/skin/default/widget.png";
    // LoadBackImage takes a path relative to the program folder, while the test skin may lie
    // elsewhere, so the path is rewritten from one to the other.
    const std::string rel = std::filesystem::relative(skin, krplat::ProgramFolder()).string();
    EXPECT_EQ(panel->LoadBackImage(rel.c_str()), 1);
    std::unique_ptr<QImage> img(panel->CloneBackImage());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), g_pBitmapWidget->size());  // at the file's own size

    // Captured from before the load, so that the expected line is found whether loading or
    // painting writes it.
    KRStdoutLogCapture log(0x7F);
    // A file that can't be read still returns 1. The failure shows in the state instead: the
    // picture loaded before is dropped, the clone is null and the panel paints nothing.
    EXPECT_EQ(panel->LoadBackImage("skin\\default\\no-such-picture.png"), 1);
    EXPECT_EQ(panel->CloneBackImage(), nullptr);
    const QImage shown = krtest::Render(panel);
    EXPECT_TRUE(krtest::AreaIs(shown, shown.rect(), Qt::transparent, 0));
    EXPECT_TRUE(log.Has("CNoteStudent", "GlobalBackImage is NULL"));
}

// NoteSlideStep gets the current value, the target and the start. The step is a quarter of the
// whole way from start to target, not of what is left, so 0 to 100 moves by 25 each time. Integer
// division cuts 10 / 4 to 2, which takes five ticks, and 3 / 4 would be 0, so a step is at least 1
// or a short way would not finish.
TEST(NoteSlideStep, StepsAQuarterOfTheWaySigned) {
    struct Case {
        const char* what;
        int from, to;
        // The start itself is not in the list: the first entry is the value after the first tick.
        std::vector<int> path;  // values at each tick until arrival
    };
    const Case cases[] = {
        {"shown equals hidden", 40, 40, {40}},
        {"0 to 100", 0, 100, {25, 50, 75, 100}},
        {"0 to 10", 0, 10, {2, 4, 6, 8, 10}},
        {"-180 to 0", -180, 0, {-135, -90, -45, 0}},
        {"back from 100 to 0", 100, 0, {75, 50, 25, 0}},
        {"0 to -180", 0, -180, {-45, -90, -135, -180}},
        {"a short way still moves", 3, 0, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int v = c.from;
        std::vector<int> got;
        // Each result becomes the next current value, while the start stays fixed; passing the new
        // value as the start too would shrink the steps.
        for (size_t i = 0; i < c.path.size(); ++i) got.push_back(v = NoteSlideStep(v, c.to, c.from));
        EXPECT_EQ(got, c.path);
    }
    // Outside the way lands on the target.
    EXPECT_EQ(NoteSlideStep(500, 100, 0), 100);
    // Behind the start counts as outside as well: -5 on the way from 0 to 100 jumps to 100 and
    // does not step to 20.
    EXPECT_EQ(NoteSlideStep(-5, 100, 0), 100);
}

// The machine owns no window or timer. Each call changes the state and returns what its owner has
// to do: start or kill a timer, move a step, or finish. That lets the whole cycle run here without
// an event loop.
TEST(NoteSlideMachine, StatesAndTimers) {
    using M = CNoteSlideMachine;
    M m;
    auto a = m.MouseMove();
    EXPECT_EQ(m.State(), M::kShowing);
    EXPECT_TRUE(a.startShow);
    EXPECT_EQ(m.ShowTimer(), M::kShowTimer);
    // The argument says whether the panel has reached its target. False asks for another step;
    // true ends the slide and its timer.
    a = m.ShowTick(false);
    EXPECT_TRUE(a.step);
    a = m.ShowTick(true);
    EXPECT_TRUE(a.arrived && a.killShow);
    EXPECT_EQ(m.State(), M::kShown);
    // A timer id of 0 means that no timer is running.
    EXPECT_EQ(m.ShowTimer(), 0u);
    a = m.MouseMove();  // shown stays shown
    EXPECT_FALSE(a.startShow);
    // A leave while the cursor is still inside changes nothing.
    a = m.MouseLeave(true);
    EXPECT_FALSE(a.startHide || a.killShow);
    EXPECT_EQ(m.State(), M::kShown);
    a = m.MouseLeave(false);
    EXPECT_TRUE(a.startHide);
    EXPECT_EQ(m.State(), M::kHiding);
    // An unfinished tick keeps the hiding state, so the next move meets the panel on its way back.
    m.HideTick(false);
    // Coming back while hiding: 3 -> 1, and only the show timer runs.
    a = m.MouseMove();
    EXPECT_EQ(m.State(), M::kShowing);
    // Both flags come from the one call. If the hide timer kept running next to the show timer,
    // the two would pull the panel in opposite directions.
    EXPECT_TRUE(a.startShow && a.killHide);
    EXPECT_EQ(m.HideTimer(), 0u);
    // Leaving while showing stops the show timer.
    a = m.MouseLeave(false);
    EXPECT_TRUE(a.startHide && a.killShow);
    EXPECT_EQ(m.ShowTimer(), 0u);
    EXPECT_EQ(m.HideTimer(), M::kHideTimer);
    // Arriving hidden mirrors arriving shown: the timer is killed and the machine is back in its
    // first state, from which a leave starts nothing.
    a = m.HideTick(true);
    EXPECT_TRUE(a.arrived && a.killHide);
    EXPECT_EQ(m.State(), M::kHidden);
    a = m.MouseLeave(false);  // hidden stays hidden
    EXPECT_FALSE(a.startHide);
}

// The panel is 200 x 100 and slides between a left edge of -180 and 0. With a quarter of 180 as
// the step, the left edges must be -180, -135, -90, -45 and 0.
TEST_F(NotePanelTest, SlidePanelSlidesOutAndBackOnTheTimers) {
    auto* panel = new CNoteSlidePanel;
    // Right and bottom are exclusive, so the hidden rectangle leaves columns 0 to 19 of the parent
    // covered. The tab rectangle is in the panel's own coordinates, unlike the other two.
    const RECT hidden{-180, 20, 20, 120}, shown{0, 20, 200, 120}, tab{0, 0, 20, 100};
    panel->Create("slide", 0, hidden, shown, tab, m_parent.get(), 7);
    EXPECT_EQ(ToRECT(panel->geometry()), hidden);
    const QImage tabImg = Solid(4, 4, Qt::green), collapsed = Solid(4, 4, Qt::red),
                 expanded = Solid(4, 4, Qt::blue);
    EXPECT_EQ(panel->SetImages(&tabImg, &collapsed, &expanded), 0);
    // Column 100 lies outside the tab, so it tells the collapsed picture from the expanded one.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(panel), 100, 50, Qt::red));

    std::vector<int> lefts;
    panel->OnMouseMove();
    // The wait also records the slide: each check adds the left edge if it changed. The first
    // entry is the hidden position, and the list is complete as long as a check runs between every
    // two ticks.
    ASSERT_TRUE(krtest::WaitFor([&] {
        if (lefts.empty() || lefts.back() != panel->x()) lefts.push_back(panel->x());
        return panel->GetSlideState() == CNoteSlideMachine::kShown;
    }));
    EXPECT_EQ(ToRECT(panel->geometry()), shown);
    EXPECT_EQ(lefts, (std::vector<int>{-180, -135, -90, -45, 0}));
    const QImage out = krtest::Render(panel);
    EXPECT_TRUE(krtest::PixelIs(out, 10, 50, Qt::green));  // the tab
    EXPECT_TRUE(krtest::PixelIs(out, 100, 50, Qt::blue));   // expanded

    // False says that the cursor is no longer inside; true would leave the panel where it is.
    panel->OnMouseLeave(false);
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->GetSlideState() == CNoteSlideMachine::kHidden; }));
    EXPECT_EQ(ToRECT(panel->geometry()), hidden);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(panel), 100, 50, Qt::red));  // collapsed again

    // New rectangles from the owner.
    const RECT h2{0, 0, 10, 10}, s2{0, 0, 10, 10};
    // The hidden rectangle goes in wParam and the shown one in lParam, both as pointers.
    // SendMessage returns after the handler has run, so pointers to locals are enough.
    EXPECT_EQ(krgui::SendMessage(panel->GetSafeHwnd(), WM_NOTE_SLIDE_RECTS, reinterpret_cast<WPARAM>(&h2),
                                 reinterpret_cast<LPARAM>(&s2)),
              1);
    EXPECT_EQ(panel->HiddenRect(), h2);
    EXPECT_EQ(panel->ShownRect(), s2);
}

// With no way to go, the first tick must already count as the arrival. Otherwise the panel would
// stay in the showing state with its timer running.
TEST_F(NotePanelTest, SlidePanelWithEqualRectanglesArrivesOnTheFirstTick) {
    auto* panel = new CNoteSlidePanel;
    const RECT r{10, 10, 60, 60};
    panel->Create("slide", 0, r, r, RECT{0, 0, 10, 50}, m_parent.get(), 8);
    panel->OnMouseMove();
    // The tick is delivered by hand, so the test proves that one is enough and does not depend on
    // time.
    panel->OnTimer(CNoteSlideMachine::kShowTimer);
    EXPECT_EQ(panel->GetSlideState(), CNoteSlideMachine::kShown);
    EXPECT_EQ(panel->Machine().ShowTimer(), 0u);
}

namespace {

// Adds a 32 x 32 toggle button and a second recording window. Clicks are reported to m_main
// through the global main window handle, moves of the button to m_parent.
class ToggleTest : public NotePanelTest {
protected:
    void SetUp() override {
        NotePanelTest::SetUp();
        // Must be set before any click, since the button finds the receiver of its toggle message
        // through this global. The base TearDown clears it again.
        g_hMainWnd = m_main.GetSafeHwnd();
        m_parent->show();
        m_button = new CNoteToggleButton;
        m_button->Create("toggle", 0, QRect(50, 50, 32, 32), m_parent.get(), 9);
        m_button->SetToggleState(0);
    }
    QColor Centre() { return krtest::Render(m_button).pixelColor(16, 16); }
    // Press at the button's centre, move the cursor by (dx, dy) and release.
    void PressMoveRelease(int dx, int dy, Qt::KeyboardModifiers mods = {}) {
        const QPoint c(16, 16);
        m_button->OnLButtonDown(MK_LBUTTON, c);
        unsigned flags = MK_LBUTTON;
        if (mods & Qt::ShiftModifier) flags |= MK_SHIFT;
        if (mods & Qt::ControlModifier) flags |= MK_CONTROL;
        // The cursor is given in the button's own coordinates. From a press at (16, 16), a move by
        // (9, 9) arrives as (25, 25).
        m_button->OnMouseMove(flags, c + QPoint(dx, dy));
        const QPoint now = m_button->mapFromParent(m_button->pos() + c + QPoint(dx, dy));
        m_button->OnLButtonUp(0, now);
    }
    NoteRecordWnd m_main;
    CNoteToggleButton* m_button = nullptr;
};

}  // namespace

// A release counts as a click while the cursor has moved at most 9 pixels on both axes since the
// press; 10 on either axis makes it a drag, which sends no toggle message.
TEST_F(ToggleTest, AClickFlipsThePicturesAndADragDoesNot) {
    EXPECT_TRUE(krtest::ColorNear(Centre().rgba(), QColor("#3030c0").rgba()));
    // Without any press the release is a click that flips nothing.
    m_button->OnLButtonUp(0, QPoint(16, 16));
    // The message is sent even here; what the missing press prevents is the flip.
    EXPECT_EQ(m_main.Count(WM_TOGGLE_TEACH_AREA_FULL), 1);
    EXPECT_EQ(m_button->GetToggle(), 0);

    struct Case {
        int dx, dy;
    };
    const Case cases[] = {{9, 9}, {-9, 9}, {10, 0}, {0, -10}, {0, 0}};
    // Messages pile up in m_main over the whole test, so the count starts at 1 for the release
    // above. The five cases leave the toggle at 1, 0, 0, 0 and 1.
    int clicks = 1, toggle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        // Starting from (80, 60) keeps every case away from the margins, so the button's position
        // shows the full movement.
        m_button->move(80, 60);
        const bool click = std::abs(c.dx) <= 9 && std::abs(c.dy) <= 9;
        PressMoveRelease(c.dx, c.dy);
        // The button follows the cursor even when the release still counts as a click, so a click
        // at (9, 9) leaves it at (89, 69).
        EXPECT_EQ(m_button->pos(), QPoint(80 + c.dx, 60 + c.dy));
        if (click) ++clicks, toggle = !toggle;
        EXPECT_EQ(m_main.Count(WM_TOGGLE_TEACH_AREA_FULL), clicks);
        EXPECT_EQ(m_button->GetToggle(), toggle);
    }
    // Toggle state 1 shows the full-layout pair.
    m_button->OnMouseLeave();
    m_button->SetToggleState(1);
    EXPECT_TRUE(krtest::ColorNear(Centre().rgba(), QColor("#c03030").rgba()));
    // A move without a pressed button is a hover and brings up the second picture of the pair.
    m_button->OnMouseMove(0, QPoint(16, 16));
    EXPECT_TRUE(krtest::ColorNear(Centre().rgba(), QColor("#30c030").rgba()));
}

// The margins follow from the sizes: the parent is 200 x 150 and the button 32 x 32, so x runs
// from 10 to 200 - 32 - 10 = 158 and y from 10 to 150 - 32 - 10 = 108.
TEST_F(ToggleTest, DragStaysTenPixelsInsideAndKeysEndIt) {
    struct Corner {
        QPoint cursor;  // in the parent
        QPoint want;
    };
    const Corner corners[] = {
        {{-50, -50}, {10, 10}},
        {{400, -50}, {158, 10}},
        {{400, 400}, {158, 108}},
        {{-50, 400}, {10, 108}},
    };
    for (const Corner& c : corners) {
        SCOPED_TRACE(testing::Message() << c.cursor.x() << "," << c.cursor.y());
        m_button->move(80, 60);
        m_parent->got.clear();
        m_button->OnLButtonDown(MK_LBUTTON, QPoint(16, 16));
        // The corner is a point in the parent, but the handler expects button coordinates, which
        // depend on where the button stands now.
        m_button->OnMouseMove(MK_LBUTTON, m_button->mapFromParent(c.cursor));
        EXPECT_EQ(m_button->pos(), c.want);
        EXPECT_GE(m_parent->Count(WM_NOTE_TOGGLE_MOVED), 1);
        // Ends the drag, so the next corner starts from a fresh press.
        m_button->OnLButtonUp(0, QPoint(16, 16));
    }
    // A move outside the margins by the owner settles inside them too.
    m_button->move(-20, 500);
    EXPECT_EQ(m_button->pos(), QPoint(10, 108));

    // Shift or Ctrl held with the left button ends the drag.
    for (Qt::KeyboardModifier mod : {Qt::ShiftModifier, Qt::ControlModifier}) {
        m_button->move(80, 60);
        m_button->OnLButtonDown(MK_LBUTTON, QPoint(16, 16));
        m_button->OnMouseMove(MK_LBUTTON | (mod == Qt::ShiftModifier ? MK_SHIFT : MK_CONTROL), QPoint(40, 40));
        // The button is still held but the modifier is gone: a drag that has ended must not
        // resume. If it did, the move from (16, 16) to (40, 40) would carry the button by 24 to
        // (104, 84).
        m_button->OnMouseMove(MK_LBUTTON, QPoint(40, 40));
        EXPECT_EQ(m_button->pos(), QPoint(80, 60));
        m_button->OnLButtonUp(0, QPoint(40, 40));
    }
    // The same through Qt's events: a left-button move with Shift.
    m_button->move(80, 60);
    QTest::mousePress(m_button, Qt::LeftButton, {}, QPoint(16, 16));
    // Built by hand because QTest::mouseMove takes neither held buttons nor modifiers. As in a
    // real move event, the changed button is none and the left one appears among those held.
    QMouseEvent shiftMove(QEvent::MouseMove, QPointF(40, 40), m_button->mapToGlobal(QPointF(40, 40)),
                          Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(m_button, &shiftMove);
    QMouseEvent plainMove(QEvent::MouseMove, QPointF(40, 40), m_button->mapToGlobal(QPointF(40, 40)),
                          Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_button, &plainMove);
    EXPECT_EQ(m_button->pos(), QPoint(80, 60));
}

// Sizes with a zero side are ignored. The first real size places the button at the top right, 400
// - 32 - 10 = 358 across and 10 down. Later sizes scale the position but not the button: doubling
// the parent gives (716, 20), still 32 x 32.
TEST_F(ToggleTest, ParentResizePlacesThenScales) {
    m_button->OnParentResize(0, 300);
    m_button->OnParentResize(400, 0);
    EXPECT_EQ(m_button->pos(), QPoint(50, 50));
    // The parent itself has to grow before the call, because a move is held inside the parent's
    // margins: at the old width of 200 the button would stop at 158.
    m_parent->resize(400, 300);
    m_button->OnParentResize(400, 300);
    EXPECT_EQ(m_button->geometry(), QRect(358, 10, 32, 32));
    m_parent->resize(800, 600);
    m_button->OnParentResize(800, 600);
    EXPECT_EQ(m_button->geometry(), QRect(716, 20, 32, 32));
}
