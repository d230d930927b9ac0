// The image button: its state word and notices over mouse input, which
// picture it paints (each skin cut has its own colour, so a centre pixel
// tells which one is drawn) and its own copies of the pictures.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <functional>
#include <memory>

#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRWndMessages.h"
#include "NoteStaticButton.h"
#include "NoteTestWnd.h"

namespace {

// Eight cuts of the placeholder skin, one colour each, for slots 0 to 7.
struct Cut {
    int x, y, w, h;
    const char* colour;
};
// Slots 0 to 3 are the normal, hover, pressed and disabled pictures, and 4 to 7 are the same four
// for a checked button. The colours must stay distinct, since a centre pixel is matched against
// them.
const Cut kCuts[8] = {
    {340, 53, 32, 32, "#c03030"}, {373, 53, 32, 32, "#30c030"}, {406, 53, 32, 32, "#3030c0"},
    {439, 53, 32, 32, "#c0c030"}, {215, 401, 26, 26, "#c030c0"}, {233, 54, 18, 18, "#30c0c0"},
    {252, 54, 18, 18, "#e08040"}, {271, 54, 18, 18, "#8040e0"},
};

// The button never takes the disabled look by itself; tests set it.
class TestButton : public CNoteStaticButton {
public:
    // Writes the state word directly, so no mouse handler runs and no notice goes out.
    void ForceState(int state) { m_nState = state; }
};

// Loads the skin, cuts the eight pictures and shows a parent window that records the messages it
// gets. The cuts belong to the fixture; tests lend them to the buttons by pointer.
class NoteButtonTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        for (int i = 0; i < 8; ++i) {
            m_cuts[i].reset(CutSkinPicture(g_pBitmapWidget, kCuts[i].x, kCuts[i].y, kCuts[i].w, kCuts[i].h));
            ASSERT_TRUE(m_cuts[i]);
        }
        m_parent = std::make_unique<NoteRecordWnd>();
        m_parent->resize(200, 100);
        m_parent->show();
    }
    void TearDown() override { FreeSkinBitmap(); }

    TestButton* Make(unsigned flags = 0) {
        auto* b = new TestButton;
        // The id 1001 is what the click notice must carry back, and the 40 x 40 size puts the
        // sampled centre at (20, 20).
        b->Create("tip", 0, flags, QRect(10, 10, 40, 40), m_parent.get(), 1001);
        return b;
    }
    const QImage* const* Cuts() {
        // Refills one shared array of borrowed pointers, so the result is valid only as long as
        // the fixture and must not be freed.
        for (int i = 0; i < 8; ++i) m_ptrs[i] = m_cuts[i].get();
        return m_ptrs;
    }
    // Renders the widget afresh, so the colour reflects the state at the moment of the call, and
    // alpha 0 means that nothing was painted there.
    static QColor Centre(QWidget* w) { return krtest::Render(w).pixelColor(w->width() / 2, w->height() / 2); }

    std::unique_ptr<QImage> m_cuts[8];
    const QImage* m_ptrs[8] = {};
    std::unique_ptr<NoteRecordWnd> m_parent;
};

}  // namespace

TEST_F(NoteButtonTest, StateAndNoticesFollowTheMouse) {
    CNoteStaticButton* b = Make();
    const QPoint in(5, 5);
    struct Step {
        const char* what;
        int state;
        // A running total since the test began, not a count per step: the two moves and the leave
        // add one each, while press and release add none.
        int hoverNotices;
    };
    // Move, press, move, release, leave.
    const Step steps[] = {
        {"move", 1, 1}, {"press", 4, 1}, {"move while pressed", 1, 2}, {"release", 1, 2}, {"leave", 0, 3},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        switch (i++) {
            case 0: QTest::mouseMove(b, in); break;
            case 1: QTest::mousePress(b, Qt::LeftButton, {}, in); break;
            // Calls the handler directly so that the held button is in the flags. The state drops
            // from pressed (4) to hover (1) although the button is still down, and the release
            // that follows leaves it at 1.
            case 2: b->OnMouseMove(MK_LBUTTON, in); break;
            case 3: QTest::mouseRelease(b, Qt::LeftButton, {}, in); break;
            case 4: {
                // The event is sent by hand, so the result does not depend on where the real
                // pointer is.
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(b, &leave);
                break;
            }
        }
        EXPECT_EQ(b->GetState(), s.state);
        EXPECT_EQ(m_parent->Count(WM_NOTE_BUTTON_HOVER), s.hoverNotices);
    }
    // Every move and the leave reach the parent; the click came with the release.
    EXPECT_EQ(m_parent->Count(WM_MOUSEMOVE), 2);
    EXPECT_EQ(m_parent->Count(WM_MOUSELEAVE), 1);
    ASSERT_EQ(m_parent->Count(WM_COMMAND), 1);
    for (const NoteMsg& m : m_parent->got)
        if (m.message == WM_COMMAND) {
            // As in Win32, the low word of wParam is the control's id and lParam is its window
            // handle.
            EXPECT_EQ(m.wParam & 0xFFFF, 1001u);
            EXPECT_EQ(static_cast<HWND>(m.lParam), b->GetSafeHwnd());
        }
}

TEST_F(NoteButtonTest, HoverNoticesGoToTheChosenWindowAndPressAndDragKeepsThePoint) {
    NoteRecordWnd other;
    CNoteStaticButton* b = Make(CNoteStaticButton::kPressAndDrag);
    b->SetNotifyWnd(other.GetSafeHwnd());
    // Sends the single hover notice counted at the end. Its point differs from that of the press,
    // so the drag point can only have come from the press.
    b->OnMouseMove(0, QPoint(3, 4));
    b->OnLButtonDown(MK_LBUTTON, QPoint(7, 8));
    ASSERT_NE(b->GetDragPoint(), nullptr);
    EXPECT_EQ(b->GetDragPoint()->x, 7);
    EXPECT_EQ(b->GetDragPoint()->y, 8);
    EXPECT_TRUE(b->IsDragging());
    b->OnLButtonUp(0, QPoint(7, 8));
    // The drag point exists only between press and release; code that reads it has to allow for
    // null.
    EXPECT_EQ(b->GetDragPoint(), nullptr);
    EXPECT_FALSE(b->IsDragging());
    EXPECT_EQ(other.Count(WM_NOTE_BUTTON_HOVER), 1);
    EXPECT_EQ(m_parent->Count(WM_NOTE_BUTTON_HOVER), 0);
}

TEST_F(NoteButtonTest, PaintsTheSlotOfItsState) {
    struct Case {
        const char* what;
        unsigned flags;
        int check;
        bool enabled;
        int state;
        int filled;  // how many of slots 0..7 hold pictures
        int want;   // slot drawn, -1 nothing (transparent)
    };
    // State values are not slot numbers: state 4 draws slot 2 and state 2 draws slot 3. A disabled
    // window wins over hover, and the check moves the choice up by four slots only when flag 2 is
    // set. An empty slot draws nothing: with four pictures filled, a checked disabled button wants
    // slot 7 and does not fall back to slot 3.
    const Case cases[] = {
        {"normal", 0, 0, true, 0, 8, 0},
        {"hover", 0, 0, true, 1, 8, 1},
        {"pressed", 0, 0, true, 4, 8, 2},
        {"disabled look", 0, 0, true, 2, 8, 3},
        {"disabled window", 0, 0, false, 1, 8, 3},
        {"checked normal", 2, 1, true, 0, 8, 4},
        {"checked hover", 2, 1, true, 1, 8, 5},
        {"checked pressed", 2, 1, true, 4, 8, 6},
        {"checked disabled window", 2, 1, false, 0, 8, 7},
        {"flag 2 clear ignores the check", 0, 1, true, 0, 8, 0},
        {"hover without a hover picture", 0, 0, true, 1, 1, -1},
        {"disabled without a disabled picture", 0, 0, false, 0, 1, -1},
        {"checked disabled window with only the plain set", 2, 1, false, 0, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new button for each row, deleted at its end, keeps state, check and pictures from
        // carrying over to the next.
        TestButton* b = Make(c.flags);
        const QImage* imgs[8] = {};
        for (int i = 0; i < c.filled; ++i) imgs[i] = Cuts()[i];
        b->SetStateImages(imgs);
        b->SetCheck(c.check);
        b->setEnabled(c.enabled);
        // Direct calls reach the handlers even when the window is disabled, where Qt would not
        // pass on a mouse event.
        if (c.state == 1) b->OnMouseMove(0, QPoint(1, 1));
        if (c.state == 4) b->OnLButtonDown(MK_LBUTTON, QPoint(1, 1));
        if (c.state == 2) b->ForceState(CNoteStaticButton::kDisabledLook);
        if (c.want >= 0)
            EXPECT_TRUE(krtest::ColorNear(Centre(b).rgba(), QColor(kCuts[c.want].colour).rgba()));
        else
            EXPECT_EQ(Centre(b).alpha(), 0);
        delete b;
    }
}

TEST_F(NoteButtonTest, KeepsItsOwnCopiesAndNullArgumentsKeepSlots) {
    CNoteStaticButton* b = Make();
    {
        // Filling this copy black detaches it from the fixture's cut, so the cut still gives the
        // right colour to compare with. A button that had kept the caller's pointer would paint
        // black or read freed memory after the block.
        auto normal = std::make_unique<QImage>(*m_cuts[0]);
        auto hover = std::make_unique<QImage>(*m_cuts[1]);
        b->SetImages(normal.get(), hover.get(), nullptr, nullptr);
        // The caller changes and frees its pictures.
        normal->fill(Qt::black);
    }
    // Only slot 2 is given here. The null arguments must leave the normal and hover pictures from
    // the first call in place, which the two colours below confirm.
    b->SetImages(nullptr, nullptr, m_cuts[2].get(), nullptr);
    EXPECT_TRUE(krtest::ColorNear(Centre(b).rgba(), QColor(kCuts[0].colour).rgba()));
    b->OnMouseMove(0, QPoint(1, 1));
    EXPECT_TRUE(krtest::ColorNear(Centre(b).rgba(), QColor(kCuts[1].colour).rgba()));
    ASSERT_NE(b->GetImage(2), nullptr);
    // Null in both calls, so the slot was never filled.
    EXPECT_EQ(b->GetImage(3), nullptr);
    EXPECT_EQ(b->GetImage(0)->format(), QImage::Format_ARGB32);
}

TEST_F(NoteButtonTest, RenderStateImageIsWhatPaintingDraws) {
    CNoteStaticButton* b = Make();
    b->SetStateImages(Cuts());
    b->resize(45, 30);  // stretched and smoothed
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled, hovered" : "disabled, hovered");
        b->setEnabled(enabled);
        // With the window disabled the hover state is still set, but slot 3 is wanted instead of
        // slot 1.
        b->OnMouseMove(0, QPoint(1, 1));
        // The caller owns the returned picture and hands it back through FreeStateImage, which
        // also accepts null.
        QImage* img = b->RenderStateImage();
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->size(), b->size());
        // Both sides go to one format first, so that equality compares like pixels.
        EXPECT_EQ(img->convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  krtest::Render(b).convertToFormat(QImage::Format_ARGB32_Premultiplied));
        const QColor want(kCuts[enabled ? 1 : 3].colour);
        EXPECT_TRUE(krtest::PixelIs(*img, 22, 15, want));
        CNoteStaticButton::FreeStateImage(img);
    }
    CNoteStaticButton::FreeStateImage(nullptr);
}

TEST_F(NoteButtonTest, BackgroundShowsUnderTransparentParts) {
    CNoteStaticButton* b = Make();
    QImage hole(40, 40, QImage::Format_ARGB32);
    hole.fill(Qt::transparent);
    b->SetImages(&hole, nullptr, nullptr, nullptr);
    // The cut is 18 x 18. Drawn at its own size from the top left corner it would end at 17 and
    // miss the centre at 20, so this also shows that it is not simply placed there.
    b->SetBackImage(m_cuts[5].get());
    EXPECT_TRUE(krtest::ColorNear(Centre(b).rgba(), QColor(kCuts[5].colour).rgba()));
    b->SetBackImage(nullptr);  // changes nothing
    EXPECT_TRUE(krtest::ColorNear(Centre(b).rgba(), QColor(kCuts[5].colour).rgba()));
}

namespace {

// Partly transparent, with alpha and colour changing across it, so scaling
// blends unlike pixels everywhere.
QImage Translucent(int w, int h, int seed) {
    // The seed shifts all four channels, so pictures of one size with different seeds differ:
    // pixel (0, 0) is fully transparent for seed 0 and has 91 in each channel for seed 91.
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgba((x * 37 + seed) & 0xFF, (y * 53 + seed) & 0xFF, (x * y + seed) & 0xFF,
                                     (x * 29 + y * 11 + seed) & 0xFF));
    return img;
}

QImage Backdrop(QSize size) {
    // Opaque, with colours that change from pixel to pixel, so a picture blended wrongly or
    // shifted shows up. The green value stays positive at the sizes used: the tallest, 40, ends at
    // 200 - 39 * 3 = 83.
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) img.setPixel(x, y, qRgb(x * 7 & 0xFF, 200 - y * 3, (x ^ y) * 5 & 0xFF));
    return img;
}

// The button painted over the backdrop, the way the board paints it.
QImage PaintedOver(QWidget* w) {
    QImage img = Backdrop(w->size());
    // Empty flags leave out the default window background and children, so the backdrop stays
    // visible under what the button itself paints.
    w->render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
    return img;
}

// A smoothed draw of `picture` stretched over the backdrop: what painting
// always drew.
QImage Reference(const QImage& picture, QSize size) {
    // Draws without the button's help, to give an independent expected result. The comparison is
    // exact, so the render hints and the target rectangle must be the ones the button's painting
    // uses.
    QImage img = Backdrop(size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(0, 0, size.width(), size.height()), picture);
    return img;
}

}  // namespace

// Repaints of an unchanged state reuse the scaled picture: every paint, the
// first and the later ones, stays the scaled draw itself, and a new state,
// size or picture is seen at once.
TEST_F(NoteButtonTest, RepaintsMatchAScaledDrawAcrossStatesSizesAndNewPictures) {
    TestButton* b = Make();
    QImage pics[4] = {Translucent(37, 23, 0), Translucent(37, 23, 91), Translucent(13, 7, 5), Translucent(64, 61, 7)};
    b->SetImages(&pics[0], &pics[1], nullptr, nullptr);
    struct Step {
        const char* what;
        std::function<void()> act;
        const QImage* want;
    };
    // The same 37 x 23 size as the picture it replaces, so a scaled copy kept by size alone would
    // still show the old one.
    const QImage replaced = Translucent(37, 23, 200);
    // The steps build on each other and must run in this order: the replaced picture is first seen
    // at 9 x 5, and the large one at the 40 x 40 set by the step before it.
    const Step steps[] = {
        {"first paint", [] {}, &pics[0]},
        {"hovered", [&] { b->OnMouseMove(0, QPoint(1, 1)); }, &pics[1]},
        {"left again", [&] { b->OnMouseLeave(); }, &pics[0]},
        {"grown to an odd size", [&] { b->resize(45, 31); }, &pics[0]},
        {"shrunk", [&] { b->resize(9, 5); }, &pics[0]},
        {"a new normal picture of the same size", [&] { b->SetImages(&replaced, nullptr, nullptr, nullptr); },
         &replaced},
        {"a small picture stretched", [&] {
             b->resize(40, 40);
             b->SetImages(&pics[2], nullptr, nullptr, nullptr);
         },
         &pics[2]},
        {"a large picture shrunk", [&] { b->SetImages(&pics[3], nullptr, nullptr, nullptr); }, &pics[3]},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        // Converted to ARGB32 because that is the format the button keeps its copies in; scaling
        // from another format could round differently.
        const QImage want = Reference(s.want->convertToFormat(QImage::Format_ARGB32), b->size());
        // The first round follows the change and the second repaints with nothing changed, so both
        // a fresh and a reused scaled picture must match to the pixel.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(PaintedOver(b), want);
        }
        QImage* img = b->RenderStateImage();
        ASSERT_NE(img, nullptr);
        // The rendered state picture has no backdrop, so its expected result is the same smoothed
        // draw over full transparency.
        QImage clear(b->size(), QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        {
            // The inner block ends the painter before the picture is compared.
            QPainter p(&clear);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(0, 0, b->width(), b->height()), s.want->convertToFormat(QImage::Format_ARGB32));
        }
        EXPECT_EQ(*img, clear);
        CNoteStaticButton::FreeStateImage(img);
    }
}
