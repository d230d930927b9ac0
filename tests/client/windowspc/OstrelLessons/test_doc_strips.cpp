// Thumbnail strips: entry places, scrolling by wheel and drag, which entries
// hold pictures (the owner's requests counted), captions, frames at their
// pixels, the entry menu and the selection messages.
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <map>

#include "KRTestGui.h"
#include "KRWndMessages.h"
#include "NoteGraphChoosePanal.h"
#include "NoteTestWnd.h"

namespace {

// The owner: fills each asked picture with a colour of its id and counts
// the requests per id.
class Owner : public NoteRecordWnd {
public:
    Owner() {
        // Handles both kinds of picture request alike. wParam points to the entry's id and lParam
        // to the image to be filled, and both are used before the handler returns.
        onMessage = [this](UINT m, WPARAM w, LPARAM l) {
            if (m != WM_NOTE_GET_THUMBNAIL && m != WM_NOTE_PAGE_THUMBNAIL) return;
            const GSID id = *reinterpret_cast<const GSID*>(w);
            ++asked[id.Value()];
            reinterpret_cast<QImage*>(l)->fill(QColor(0, 160, 0));
        };
    }
    // Keyed by the 64-bit value of the id; an entry added with low half 1 and high half 0 is found
    // under 1.
    std::map<uint64_t, int> asked;
};

// Sends one wheel event at a fixed place, with dy in Qt's angle units, where 120 is one notch.
// sendEvent returns after delivery, so the event can live on the stack.
void Wheel(QWidget* w, int dy) {
    QWheelEvent e(QPointF(80, 50), w->mapToGlobal(QPointF(80, 50)), QPoint(), QPoint(0, dy), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// States the held buttons and the modifiers outright, since the drag rule of the strip depends on
// both.
void Move(QWidget* w, QPoint at, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, buttons, mods);
    QApplication::sendEvent(w, &e);
}

class Strips : public KRGuiTest {
protected:
    // A strip of `n` entries, ids 1..n, in a window of 160 x height.
    std::unique_ptr<CNoteGraphChoosePanal> MakeStrip(int n, int height, int kind = CNoteGraphChoosePanal::kDocumentList) {
        // The owner and the height are set before the refresh: the height decides which entries
        // are in view, and the owner receives their picture requests.
        auto s = std::make_unique<CNoteGraphChoosePanal>(kind);
        s->SetNotifyWnd(owner.GetSafeHwnd());
        s->resize(160, height);
        for (int i = 1; i <= n; ++i) EXPECT_EQ(s->AddEntry(static_cast<uint32_t>(i), 0, QString("doc%1").arg(i)), 1);
        s->show();
        s->RefreshVisibleThumbnails();
        return s;
    }
    Owner owner;
};

TEST_F(Strips, EntriesSitInSlotsAndScrollWithinTheStrip) {
    auto s = MakeStrip(3, 400);
    // A slot is 90 rows high with the entry in its lower 70, so the tops are at 20, 110 and 200.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(s->Entry(i - 1)->geometry(), QRect(10, 90 * i - 70, 140, 70));
    Wheel(s.get(), 120);  // up, at the top
    EXPECT_EQ(s->GetScroll(), 0);
    EXPECT_EQ(s->Entry(0)->geometry().top(), 20);
    for (int step = 1; step <= 4; ++step) {
        Wheel(s.get(), -120);
        // One notch moves the strip by 60 rows.
        EXPECT_EQ(s->GetScroll(), 60 * step);
    }
    Wheel(s.get(), -120);  // 300 would pass 3 x 90
    // A step that would go too far is dropped whole: the strip stays at 240 and is not moved on to
    // the limit of 270.
    EXPECT_EQ(s->GetScroll(), 240);
    EXPECT_EQ(s->Entry(0)->geometry(), QRect(10, 90 - 240 - 70, 140, 70));
    Wheel(s.get(), 120);
    EXPECT_EQ(s->GetScroll(), 180);

    // A drag with the left button alone scrolls, from the second move on.
    QTest::mousePress(s.get(), Qt::LeftButton, Qt::NoModifier, QPoint(155, 100));
    // While the strip is being dragged its entries take no clicks, so ending the drag over one
    // does not pick it.
    EXPECT_EQ(s->Entry(0)->IsClickable(), 0);
    // The first move only notes where the drag starts.
    Move(s.get(), QPoint(155, 100), Qt::LeftButton);
    EXPECT_EQ(s->GetScroll(), 180);
    // Pulling down by 30 rows takes 30 off the scroll position, 180 - 30 = 150.
    Move(s.get(), QPoint(155, 130), Qt::LeftButton);
    EXPECT_EQ(s->GetScroll(), 150);
    Move(s.get(), QPoint(155, 160), Qt::LeftButton, Qt::ShiftModifier);  // not the left button alone
    EXPECT_EQ(s->GetScroll(), 150);
    // The move with Shift held has ended the drag, so the entries can be clicked again.
    EXPECT_EQ(s->Entry(0)->IsClickable(), 1);
    Move(s.get(), QPoint(155, 200), Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(s->GetScroll(), 150);
}

TEST_F(Strips, OnlyEntriesInViewHoldPictures) {
    auto s = MakeStrip(4, 200, CNoteGraphChoosePanal::kPageStrip);
    // Entries 1 and 2 are in view; 3 starts at row 200.
    EXPECT_EQ(owner.asked, (std::map<uint64_t, int>{{1, 1}, {2, 1}}));
    // A page strip asks with the other message, WM_NOTE_PAGE_THUMBNAIL, and not with the one for
    // documents.
    EXPECT_EQ(owner.Count(WM_NOTE_GET_THUMBNAIL), 0);
    EXPECT_TRUE(s->Entry(0)->IsLoaded());
    EXPECT_FALSE(s->Entry(2)->IsLoaded());
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(s->Entry(0)), 70, 30, QColor(0, 160, 0), 8));
    // The tops become -100, -10, 80 and 170. Entry 1 ends above the window, while entry 2 still
    // shows and keeps its picture.
    Wheel(s.get(), -240);  // 120 rows: entry 1 leaves, 3 and 4 come
    EXPECT_FALSE(s->Entry(0)->IsLoaded());
    EXPECT_EQ(s->Entry(0)->GetImage(0), nullptr);
    EXPECT_TRUE(s->Entry(2)->IsLoaded());
    Wheel(s.get(), 240);  // and back: entry 1 is asked again
    // Only entry 1 was released and had to be asked for twice; entry 2 never left the view.
    EXPECT_EQ(owner.asked, (std::map<uint64_t, int>{{1, 2}, {2, 1}, {3, 1}, {4, 1}}));
}

// Seven characters fit, and an eighth cuts the text to seven and three dots. Each Chinese
// character takes three bytes in UTF-8, so counting bytes would shorten the seven-character title
// as well.
TEST_F(Strips, CaptionsCountCharacters) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"1234567", "1234567"},
        {"12345678", "1234567..."},
        {"第一节课的讲义", "第一节课的讲义"},
        {"第一节课的讲义稿", "第一节课的讲义..."},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(NoteEntryCaption(QString::fromUtf8(r.in)).toStdString(), std::string(r.out)) << r.in;
}

TEST_F(Strips, FramesShowTheEntryState) {
    NoteRecordWnd parent;
    parent.resize(200, 100);
    parent.show();
    CNoteFileItemButton e(owner.GetSafeHwnd(), 9, 0);
    ASSERT_TRUE(e.Create("x", 0, QRect(10, 10, 140, 70), &parent, 300));
    QImage pic(140, 70, QImage::Format_ARGB32);
    pic.fill(QColor(0, 160, 0));
    e.SetEntryPicture(pic);
    const QColor green(0, 160, 0), blue(0, 0, 255), red(255, 0, 0);
    // At the frame (x 2) and inside (x 70, y 30).
    auto frameIs = [&](QColor frame) {
        const QImage img = krtest::Render(&e);
        return krtest::PixelIs(img, 2, 30, frame, 8) && krtest::PixelIs(img, 70, 30, green, 8);
    };
    EXPECT_TRUE(frameIs(green));
    // The caption band: grey 0x50969696 over the picture.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(&e), 20, 60, QColor(47, 157, 47), 8));
    QTest::mouseMove(&e, QPoint(70, 30));
    EXPECT_EQ(e.GetState(), CNoteStaticButton::kHover);
    EXPECT_TRUE(frameIs(blue));
    QTest::mousePress(&e, Qt::LeftButton, Qt::NoModifier, QPoint(70, 30));
    EXPECT_TRUE(frameIs(red));
    QTest::mouseRelease(&e, Qt::LeftButton, Qt::NoModifier, QPoint(70, 30));
    // The release picked and checked it: red in every checked state.
    EXPECT_EQ(e.GetCheck(), 1);
    ASSERT_EQ(owner.Count(WM_NOTE_SELECT_ITEM), 1);
    // The entry was made with id 9 and 0; the 9 arrives in lParam.
    EXPECT_EQ(owner.got.back().wParam, 0u);
    EXPECT_EQ(owner.got.back().lParam, 9);
    EXPECT_TRUE(frameIs(red));  // hover
    QTest::mousePress(&e, Qt::LeftButton, Qt::NoModifier, QPoint(70, 30));
    EXPECT_TRUE(frameIs(red));  // pressed
    QTest::mouseRelease(&e, Qt::LeftButton, Qt::NoModifier, QPoint(70, 30));
    // The leave event is sent directly, so the state returns to normal without moving a real
    // pointer.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&e, &leave);
    EXPECT_EQ(e.GetState(), CNoteStaticButton::kNormal);
    EXPECT_TRUE(frameIs(red));  // normal
    e.setEnabled(false);
    EXPECT_TRUE(frameIs(red));  // disabled
    // Still disabled at this point, so the colour of the frame follows the check mark and not the
    // enabled state.
    e.SetCheck(0);
    EXPECT_TRUE(frameIs(green));
}

TEST_F(Strips, CloseMenuOnlyOnDocumentEntries) {
    auto s = MakeStrip(1, 300);
    // An id of 0 and the id of all ones below are entries that are not documents, and nothing may
    // be closed through them.
    ASSERT_EQ(s->AddEntry(0, 0, "board"), 1);
    ASSERT_EQ(s->AddEntry(0xFFFFFFFF, 0xFFFFFFFF, "打开文档"), 1);
    CNotePageListPanel pages;
    pages.SetNotifyWnd(owner.GetSafeHwnd());
    pages.resize(160, 300);
    ASSERT_EQ(pages.AddPage(1400, 0, "第2页"), 1);
    pages.show();

    // Two special entries of a document strip and one of a page list: a right click on them must
    // open nothing.
    for (CNoteFileItemButton* e : {s->Entry(1), s->Entry(2), pages.Entry(0)}) {
        QTest::mouseClick(e, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        EXPECT_EQ(e->OpenMenu(), nullptr) << e->GetItemId();
    }
    CNoteFileItemButton* doc = s->Entry(0);
    QTest::mouseClick(doc, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
    QMenu* menu = doc->OpenMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "关闭");
    // The action is triggered directly, without a click into the open pop-up.
    menu->actions()[0]->trigger();
    ASSERT_EQ(owner.Count(WM_NOTE_OFFICE_CLOSE), 1);
    EXPECT_EQ(owner.got.back().wParam, 0u);
    EXPECT_EQ(owner.got.back().lParam, 1);
    // Closes the pop-up while the entry it belongs to still exists.
    menu->close();
}

TEST_F(Strips, SelectionRemovalAndChecks) {
    auto s = MakeStrip(4, 400);
    // Index 2 holds the entry with id 3, the number the owner is told.
    QTest::mouseClick(s->Entry(2), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    ASSERT_EQ(owner.Count(WM_NOTE_SELECT_ITEM), 1);
    EXPECT_EQ(owner.got.back().lParam, 3);
    EXPECT_EQ(s->Entry(2)->GetCheck(), 1);

    // Takes the two halves of an id, not an index: id 2 sits at index 1, and the check set by the
    // click on entry 3 must go.
    s->CheckOnly(2, 0);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s->Entry(i)->GetCheck(), i == 1 ? 1 : 0) << i;

    s->RemoveEntry(2, 0);
    ASSERT_EQ(s->EntryCount(), 3u);
    const uint64_t ids[] = {1, 3, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->Entry(i)->GetItemId(), ids[i]);
        // The entries after the removed one move up a slot, so ids 3 and 4 now lie at rows 110 and
        // 200 with no gap.
        EXPECT_EQ(s->Entry(i)->geometry(), QRect(10, 90 * (i + 1) - 70, 140, 70));
    }
    s->UncheckAll();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s->Entry(i)->GetCheck(), 0);
}

}  // namespace
