// The slide view on the offscreen platform: turns driven step by step
// through the timer handler, the pop-up menu's states, the slide centred on
// black, and what it hands the video tape.
#include <QAction>
#include <QMenu>
#include <QTest>
#include <filesystem>

#include "DocTestKit.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "KRWndMessages.h"
#include "NotePPTViewStatic.h"
#include "NoteTestWnd.h"

namespace {

namespace fs = std::filesystem;

// Slides of 300 x 420 in a 600 x 300 view: shown 214 x 300 from x 193.
constexpr int kPW = 300, kPH = 420;
// One strong colour for each slide, so a single pixel tells which slide is on show.
const QColor kPage[] = {QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220)};
// Fitted to the height: 300 x 300 / 420 gives 214 columns, and (600 - 214) / 2 = 193 leaves equal
// black bars on both sides.
const QRect kDisplay(193, 0, 214, 300);

// A test calls Make first, which builds a view with its timers stopped and its messages collected
// in sent. Turns then advance only through Step or FinishTurn.
class SlideView : public KRTempDirTest {
protected:
    SlideView() : KRTempDirTest("kr_slideview_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before the directory is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        pages = dir + "/pages";
        fs::create_directories(pages);
        // Three slides are always written; Make decides how many of them the view is told about.
        for (int i = 0; i < 3; ++i) doctest::WriteFlatPage(pages + doctest::PageName(i), kPW, kPH, kPage[i]);
        parent.resize(600, 300);
        parent.show();
    }
    void TearDown() override {
        // The view is destroyed while its parent still lives, so Qt takes it off the parent's list
        // of children, and before the base class cleans up.
        view.reset();
        KRTempDirTest::TearDown();
    }
    void Make(uint32_t count) {
        view = std::make_unique<CNotePPTViewStatic>(&parent, krtest::SkinRoot() + "/skin/default");
        view->KillTimer(CNoteOfficeViewStatic::kStrokeTimer);
        view->KillTimer(CNoteOfficeViewStatic::kSendTimer);
        // Returning true tells the view that the message was sent, without a terminal behind it.
        view->SetSink([this](const OfficeWireMessage& m) {
            sent.push_back(m);
            return true;
        });
        view->SetCursorSource([this] { return view->mapToGlobal(cursor); });
        view->resize(100, 100);
        ASSERT_EQ(view->InitOfficeView(5, 0, pages, count, 1, 1), 1);
        view->show();
        // Drops what the start at 100 x 100 produced, so that a test begins with just the messages
        // of the resize below.
        sent.clear();
        view->resize(600, 300);
    }
    // Returns copies of the event messages only; changes and draws are left out of the counts.
    std::vector<OfficeWireMessage> Events() const {
        std::vector<OfficeWireMessage> out;
        for (const auto& m : sent)
            if (m.type == CUSTOM_MSG_OFFICEVIEW_EVENT) out.push_back(m);
        return out;
    }
    void Step() { view->OnTimer(CNotePPTViewStatic::kTurnTimer); }
    void FinishTurn() {
        // The bound keeps a turn that never ends from hanging the test; a proper turn needs 10
        // steps.
        for (int i = 0; i < 20 && view->Turning(); ++i) Step();
    }
    // An id that is not in the menu counts as disabled too.
    bool Enabled(int id) const {
        for (QAction* a : view->Menu()->actions())
            if (a->data().toInt() == id) return a->isEnabled();
        return false;
    }

    std::string pages;
    NoteRecordWnd parent;
    std::unique_ptr<CNotePPTViewStatic> view;
    // In view coordinates; the cursor source maps it to the screen.
    QPoint cursor{1, 1};
    std::vector<OfficeWireMessage> sent;
};

TEST_F(SlideView, ResizeCentresTheSlideOnBlack) {
    Make(3);
    // One resize gives two change messages, first with the size of the view and then with the size
    // of the slide inside it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, CUSTOM_MSG_OFFICEVIEW_CHANGE);
    EXPECT_EQ(std::make_pair(sent[0].param1, sent[0].param2), std::make_pair(600u, 300u));
    EXPECT_EQ(std::make_pair(sent[1].param1, sent[1].param2), std::make_pair(214u, 300u));
    EXPECT_EQ(view->DisplayRect(), kDisplay);
    const QImage shown = krtest::Render(view.get());
    // Column 100 lies left of the slide, column 500 right of its edge at 407, and 300 in the
    // middle.
    EXPECT_TRUE(krtest::PixelIs(shown, 100, 150, QColor(0, 0, 0), 4));
    EXPECT_TRUE(krtest::PixelIs(shown, 500, 150, QColor(0, 0, 0), 4));
    EXPECT_TRUE(krtest::PixelIs(shown, 300, 150, kPage[0], 16));
}

// Follows the turn picture step by step in both directions, then starts turns by a click and by
// the strip. Every case checks when the event goes out as well as where the view ends.
TEST_F(SlideView, ATurnTakesTenStepsAndAnnouncesItsEnd) {
    Make(3);
    // Forward by the wheel: the new slide enters from the right of d.
    view->OnMouseWheel(-120);
    ASSERT_TRUE(view->Turning());
    view->OnMouseWheel(-120);  // ignored while the turn runs
    for (int k = 1; k <= 10; ++k) {
        Step();
        const QImage& turn = view->TurnPicture();
        // The seam between the slides in the 300 column picture: 270 after the first step, 0 after
        // the tenth.
        const int d = 30 * (10 - k);
        // The probes sit 5 columns to either side of the seam, and one that would fall outside the
        // picture is skipped. At k = 10 only the right one is left.
        if (d + 5 < kPW) {
            EXPECT_TRUE(krtest::PixelIs(turn, d + 5, 200, kPage[1], 16)) << k;
        }
        if (d >= 5) {
            EXPECT_TRUE(krtest::PixelIs(turn, d - 5, 200, kPage[0], 16)) << k;
        }
        // The position is announced with the last step alone, so the receivers see no places in
        // between.
        EXPECT_EQ(Events().size(), k == 10 ? 1u : 0u) << k;
    }
    EXPECT_FALSE(view->Turning());
    // The seek counts rows of the slides laid end to end, so slide 1 begins at 420.
    EXPECT_EQ(view->GetSeek(), uint32_t(kPH));
    EXPECT_EQ(Events()[0].param2, uint32_t(kPH));

    // Back by the menu: the old slide leaves to the right of c.
    sent.clear();
    view->OnCommand(CNotePPTViewStatic::kCmdPrevious);
    for (int k = 1; k <= 10; ++k) {
        Step();
        // Here the seam moves the other way, from 30 to 300: slide 0 appears on its left while
        // slide 1 is pushed out on the right.
        const int c = 30 * k;
        if (c >= 5) {
            EXPECT_TRUE(krtest::PixelIs(view->TurnPicture(), c - 5, 200, kPage[0], 16)) << k;
        }
        if (c + 5 < kPW) {
            EXPECT_TRUE(krtest::PixelIs(view->TurnPicture(), c + 5, 200, kPage[1], 16)) << k;
        }
    }
    EXPECT_EQ(view->GetSeek(), 0u);
    ASSERT_EQ(Events().size(), 1u);

    // A click with the hand tool turns and announces at once, then at the end.
    sent.clear();
    // The point is inside the displayed slide, and the hand tool is the one in use as no other was
    // chosen.
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 150));
    EXPECT_EQ(Events().size(), 1u);
    FinishTurn();
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1].param2, uint32_t(kPH));

    // Choosing the current page in the strip starts nothing and sends nothing.
    sent.clear();
    // The strip names a page by its first row in lParam: 420 is the slide already shown, 840 the
    // third.
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, 0, kPH);
    EXPECT_FALSE(view->Turning());
    EXPECT_TRUE(sent.empty());
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, 0, 2 * kPH);
    EXPECT_TRUE(view->Turning());
    FinishTurn();
    EXPECT_EQ(view->GetSeek(), uint32_t(2 * kPH));
}

TEST_F(SlideView, LastSlideAndChalk) {
    Make(2);
    view->OnCommand(CNotePPTViewStatic::kCmdNext);
    FinishTurn();
    ASSERT_EQ(view->GetSeek(), uint32_t(kPH));
    sent.clear();
    // The three ways forward, by call, by wheel and by click, must all stop at the last slide
    // without an event.
    EXPECT_FALSE(view->PageToNext());
    view->OnMouseWheel(-120);
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 150));
    EXPECT_FALSE(view->Turning());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(view->GetSeek(), uint32_t(kPH));

    // Chalk inside the slide draws on it.
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteOfficeViewStatic::kChalk, 0);
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(250, 100));
    // Strokes are sampled from the cursor source and not from the mouse event, so the cursor has
    // to be set to match the press.
    cursor = QPoint(250, 100);
    view->OnTimer(CNoteOfficeViewStatic::kStrokeTimer);
    cursor = QPoint(350, 100);
    view->OnTimer(CNoteOfficeViewStatic::kStrokeTimer);
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(350, 100));
    // Entry 1 is the second slide, the one on show; the pointer must be checked before the next
    // line uses it.
    ASSERT_NE(view->Model().FindEntry(1), nullptr);
    EXPECT_EQ(view->Model().FindEntry(1)->bAnnotated, 1);
    EXPECT_FALSE(view->Turning());
    // Column 300 is halfway along the stroke from 250 to 350. The bare slide is green with a value
    // of 200 there, well outside the tolerance of 60 around black.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 300, 100, QColor(0, 0, 0), 60));
}

// Walks from the first slide to the last and back, checking that the commands which lead nowhere
// are disabled at each end.
TEST_F(SlideView, MenuStatesFollowTheSlide) {
    Make(2);
    EXPECT_FALSE(Enabled(CNotePPTViewStatic::kCmdPrevious));
    EXPECT_FALSE(Enabled(CNotePPTViewStatic::kCmdFirst));
    view->OnCommand(CNotePPTViewStatic::kCmdNext);
    FinishTurn();
    EXPECT_FALSE(Enabled(CNotePPTViewStatic::kCmdNext));
    EXPECT_TRUE(Enabled(CNotePPTViewStatic::kCmdFirst));
    view->OnCommand(CNotePPTViewStatic::kCmdFirst);
    FinishTurn();
    EXPECT_TRUE(Enabled(CNotePPTViewStatic::kCmdNext));
    EXPECT_FALSE(Enabled(CNotePPTViewStatic::kCmdPrevious));
    EXPECT_FALSE(Enabled(CNotePPTViewStatic::kCmdFirst));
    const auto actions = view->Menu()->actions();
    // Makes sure that index 7, the full screen entry, exists before it is read.
    ASSERT_EQ(actions.size(), 8);
    EXPECT_EQ(actions[7]->text().toStdString(), "全屏");
    view->SetFullScreenState(1);
    EXPECT_EQ(actions[7]->text().toStdString(), "退出全屏");
    // Only the caption changes with the state; the command id stays, so the handler need not know
    // which text is shown.
    EXPECT_EQ(actions[7]->data().toInt(), CNotePPTViewStatic::kCmdFullScreen);
}

TEST_F(SlideView, TapePictureAndChangedRectangle) {
    Make(3);
    RECT r{1, 2, 3, 4};
    // A tape picture of no size gives the answer 0 and leaves the rectangle as it was, hence the
    // check that left is still 1.
    const int32_t none[2] = {0, 0};
    EXPECT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_DIRTY_RECT, reinterpret_cast<WPARAM>(&r),
                                 reinterpret_cast<LPARAM>(none)),
              0);
    EXPECT_EQ(r.left, 1);
    // Half the view's size in both directions, so the slide's edges are halved and rounded down:
    // 193 gives 96, 407 gives 203 and 300 gives 150.
    const int32_t half[2] = {300, 150};
    ASSERT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_DIRTY_RECT, reinterpret_cast<WPARAM>(&r),
                                 reinterpret_cast<LPARAM>(half)),
              1);
    EXPECT_EQ(r.left, 96);
    EXPECT_EQ(r.right, 203);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.bottom, 150);

    QImage target(300, 150, QImage::Format_ARGB32);
    // Filled with white first, so the black bar checked below must have been painted by the view.
    target.fill(Qt::white);
    const int flag = 0;
    ASSERT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target),
                                 reinterpret_cast<LPARAM>(&flag)),
              1);
    // The points are those of the view halved: (150, 75) is the middle of the slide, (40, 75)
    // stands for column 80 in the left bar.
    EXPECT_TRUE(krtest::PixelIs(target, 150, 75, kPage[0], 16));
    EXPECT_TRUE(krtest::PixelIs(target, 40, 75, QColor(0, 0, 0), 4));
}

}  // namespace
