// Board texts: the text box of text mode, texts picked into movable panels,
// put back, deleted, and kept in place when the board is resized.
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTest>

#include "KRSkin.h"
#include "NoteBoardItems.h"
#include "NoteDialogMove.h"
#include "NoteGraphicsEdit.h"
#include "NoteImageManager.h"
#include "NoteStaticButton.h"

// A drag makes a box once it is long enough in one direction: 40 x 40 makes none, while 60 x 10
// and 10 x 60 do.
TEST_F(NoteItemsTest, TextBoxDragTableAndTyping) {
    TextMode();
    const struct {
        QPoint from, to;
        bool box;
    } rows[] = {
        {{100, 100}, {140, 140}, false},
        {{100, 100}, {160, 110}, true},
        {{300, 300}, {310, 360}, true},
    };
    for (const auto& r : rows) {
        Drag(r.from, r.to);
        EXPECT_EQ(board->GetTextBox() != nullptr, r.box) << r.to.x();
        if (r.box) {
            // QRect built from two points includes both, so the far corner is one pixel less: 100
            // to 159 is a width of 60.
            EXPECT_EQ(board->GetTextBox()->geometry(), QRect(r.from, r.to - QPoint(1, 1)));
        }
        Click({700, 500});  // an empty box adds nothing
        EXPECT_EQ(board->GetTextBox(), nullptr);
    }
    EXPECT_TRUE(board->GetTextList().empty());

    // A box released smaller than 50 both ways goes.
    Press({100, 100});
    Move({{200, 160}, {200, 160}});
    ASSERT_NE(board->GetTextBox(), nullptr);
    // Shrinks the box while the button is still down. The drag itself covered 100 x 60, so the
    // release must judge the box's size and not the distance dragged.
    board->GetTextBox()->resize(40, 40);
    Release({200, 160});
    EXPECT_EQ(board->GetTextBox(), nullptr);

    // Typed text becomes one item in the current pen colour.
    host->Send(WM_NOTE_PEN_COLOR, 0x00FF00);
    Drag({100, 100}, {400, 200});
    CGraphicsEdit* box = board->GetTextBox();
    ASSERT_NE(box, nullptr);
    // Without an active window Qt reports no focus widget at all, so that case is accepted too.
    EXPECT_TRUE(box->hasFocus() || QApplication::focusWidget() == nullptr);
    QInputMethodEvent ime;  // Chinese arrives from the input method
    ime.setCommitString(QStringLiteral("第一行"));
    QApplication::sendEvent(box, &ime);
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClicks(box, QStringLiteral("second"));
    // Tab has to end up in the text as a character and must not move the focus away from the box.
    QTest::keyClick(box, Qt::Key_Tab);
    QTest::keyClicks(box, QStringLiteral("x"));
    Click({700, 500});
    ASSERT_EQ(board->GetTextList().size(), 1u);
    const CNoteTextItem& item = *board->GetTextList().front();
    QRect r;
    EXPECT_EQ(QString::fromUtf16(item.GetRect(&r)), QStringLiteral("第一行\nsecond\tx"));
    EXPECT_EQ(r, QRect(100, 100, 300, 100));
    uint32_t colour = 0;
    item.GetColor(&colour);
    // The message carried no alpha; the item stores the colour as opaque.
    EXPECT_EQ(colour, 0xFF00FF00u);
    const QImage page = Composed();
    EXPECT_GT(CountNear(page, QRect(100, 100, 300, 100), qRgb(0, 255, 0)), 20);
    EXPECT_EQ(CountNear(page, QRect(0, 220, 960, 372), qRgb(0, 255, 0)), 0);
}

// The box starts at 480 and must end by 582, so it can be at most 102 pixels high. Eight typed
// lines need more than that, and the box then scrolls to keep the cursor in view.
TEST_F(NoteItemsTest, TextBoxStopsGrowingAboveTheBottomAndScrolls) {
    TextMode();
    Drag({100, 480}, {300, 530});
    CGraphicsEdit* box = board->GetTextBox();
    ASSERT_NE(box, nullptr);
    for (int i = 0; i < 8; ++i) {
        QTest::keyClicks(box, QStringLiteral("line"));
        QTest::keyClick(box, Qt::Key_Return);
    }
    const QRect g = box->geometry();
    EXPECT_GT(g.height(), 50);                  // it grew
    EXPECT_LE(g.top() + g.height(), 592 - 10);  // but not into the last 10 pixels
    EXPECT_GT(box->verticalScrollBar()->value(), 0);
}

TEST_F(NoteItemsTest, PickedTextsMoveAndComeBackInTheirOwnColour) {
    TextMode();
    AddText(u"red", QRect(100, 100, 200, 40), 0xFFFF0000u);
    AddText(u"blue", QRect(120, 110, 200, 40), 0xFF0000FFu);
    AddText(u"far", QRect(600, 400, 100, 40), 0xFF00FF00u);
    // The point lies in the first two rectangles, which overlap, so both texts are picked and the
    // third stays an ordinary item.
    Click({150, 120});
    ASSERT_EQ(board->GetMovePanels().size(), 2u);
    EXPECT_EQ(board->GetMode(), CNoteStatic::kModeTextMove);
    // The panel shows its text in white over the page; the item is hidden.
    const QImage shown = krtest::Render(board);
    EXPECT_GT(CountNear(shown, QRect(100, 100, 200, 40), qRgb(255, 255, 255), 30), 20);
    EXPECT_EQ(CountNear(shown, QRect(100, 100, 200, 40), qRgb(255, 0, 0), 30), 0);
    for (auto& t : board->GetTextList())
        EXPECT_EQ(t->GetTextAVisable(), t.get() == board->GetTextList()[2].get());

    // The first panel belongs to the first text in the list. The click at a free place afterwards
    // puts both texts back, the moved one at its panel's new position.
    board->GetMovePanels()[0]->move(400, 250);
    Click({800, 50});
    EXPECT_EQ(board->GetMode(), CNoteStatic::kModeText);
    EXPECT_TRUE(board->GetMovePanels().empty());
    // ScaleRect takes the board's rectangle in and replaces it with the text's rectangle at that
    // size, so r has to be set again before each call.
    QRect r = board->rect();
    board->GetTextList()[0]->ScaleRect(&r);
    EXPECT_EQ(r, QRect(400, 250, 200, 40));
    const QImage page = Composed();
    EXPECT_GT(CountNear(page, QRect(400, 250, 200, 40), qRgb(255, 0, 0)), 10);
    // This corner belonged to the red text alone; the blue one starts at x = 120. It shows that no
    // copy stayed at the old place.
    EXPECT_EQ(CountNear(page, QRect(95, 95, 20, 20), qRgb(255, 0, 0)), 0);
    EXPECT_GT(CountNear(page, QRect(120, 110, 200, 40), qRgb(0, 0, 255)), 10);

    // Resizing keeps every text at the same relative place.
    board->resize(480, 296);
    r = board->rect();
    board->GetTextList()[0]->ScaleRect(&r);
    EXPECT_EQ(r, QRect(200, 125, 100, 20));
}

TEST_F(NoteItemsTest, DeletedTextStaysAnInvisibleItem) {
    TextMode();
    AddText(u"gone", QRect(100, 100, 200, 40), 0xFFFF0000u);
    Click({150, 120});
    ASSERT_EQ(board->GetMovePanels().size(), 1u);
    CNoteDialogMove* panel = board->GetMovePanels()[0];
    QTest::mouseClick(panel->CloseButton(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(board->GetMode(), CNoteStatic::kModeText);  // no panel left shown
    Click({800, 50});
    ASSERT_EQ(board->GetTextList().size(), 1u);
    EXPECT_FALSE(board->GetTextList()[0]->GetTextAVisable());
    EXPECT_EQ(CountNear(Composed(), QRect(100, 100, 200, 40), qRgb(255, 0, 0)), 0);
    // The item is still in the list at this place, but an invisible text cannot be picked.
    Click({150, 120});
    EXPECT_TRUE(board->GetMovePanels().empty());
    // Not in the stored page either.
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolClear);
    std::unique_ptr<QImage> stored(board->GetImageManager()->LoadPage(0));
    ASSERT_TRUE(stored);
    EXPECT_EQ(CountNear(*stored, QRect(100, 100, 200, 40), qRgb(255, 0, 0), 40), 0);
}

TEST_F(NoteItemsTest, TextsOnAStoredPage) {
    // A stroke that only the stored page has.
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk);
    Move({{100, 300}, {500, 300}});
    // A move without a button ends the stroke before the page is stored.
    Move({{100, 300}}, Qt::NoButton);
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolClear);
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryPrevious);
    ASSERT_TRUE(board->IsHistoryShown());
    TextMode();
    Drag({100, 280}, {450, 340});
    ASSERT_NE(board->GetTextBox(), nullptr);
    QTest::keyClicks(board->GetTextBox(), QStringLiteral("ab"));
    Click({800, 50});
    // While a stored page is shown, a new text goes into that page's own list and the live list
    // stays empty.
    ASSERT_NE(board->GetHistoryTextList(), nullptr);
    EXPECT_EQ(board->GetHistoryTextList()->size(), 1u);
    EXPECT_TRUE(board->GetTextList().empty());

    // Picked there, the panel shows the stored page behind it, also after a move.
    Click({110, 290});
    ASSERT_EQ(board->GetMovePanels().size(), 1u);
    CNoteDialogMove* panel = board->GetMovePanels()[0];
    // The panel stands at (100, 280), so its point (300, 20) is (400, 300) on the page, in the
    // middle of the stroke.
    EXPECT_TRUE(krtest::PixelIs(panel->Background(), 300, 20, Qt::white, 40));
    DragPanel(panel, {0, 0}, {100, 0});
    ASSERT_EQ(panel->pos(), QPoint(200, 280));
    // With the panel at (200, 280), x = 200 is again 400 on the page, while 320 is 520, past the
    // stroke's end at 500. A background kept from before the move would be wrong at the second
    // point.
    EXPECT_TRUE(krtest::PixelIs(panel->Background(), 200, 20, Qt::white, 40));
    EXPECT_TRUE(krtest::PixelIs(panel->Background(), 320, 20, kBoardColour, 12));

    SetTestBoxAnswer(7);
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryLive);
    EXPECT_FALSE(board->IsHistoryShown());
    EXPECT_TRUE(board->GetTextList().empty());
}

TEST_F(NoteItemsTest, MovablePanelStaysInsideAndShowsThePageUnderIt) {
    TextMode();
    AddText(u"move me", QRect(100, 100, 200, 40), 0xFFFF0000u);
    Click({150, 120});
    ASSERT_EQ(board->GetMovePanels().size(), 1u);
    CNoteDialogMove* panel = board->GetMovePanels()[0];
    DragPanel(panel, {10, 10}, {2000, 10});
    // right() and bottom() name the last pixel inside. The panel's last column is therefore 954
    // and its last row 581, which leaves 5 pixels free at the right and 10 at the bottom.
    EXPECT_EQ(panel->geometry().right(), 960 - 1 - 5);
    DragPanel(panel, {10, 10}, {10, 2000});
    EXPECT_EQ(panel->geometry().bottom(), 592 - 1 - 10);
    const QPoint at = panel->pos();
    // With the right button held as well, the drag must not move the panel.
    DragPanel(panel, {10, 10}, {-300, -200}, Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(panel->pos(), at);

    // A patch on the page where the panel goes, then the panel there.
    {
        // Paints straight into the board's own page, which the getter hands out as const. The
        // block ends the painter before the panel reads the page again.
        QPainter p(const_cast<QImage*>(&board->GetPage()));
        p.fillRect(QRect(500, 200, 60, 60), Qt::yellow);
    }
    // The target is given relative to the panel, so its present position is subtracted. Gripped at
    // (0, 0), the panel lands exactly on (500, 200).
    DragPanel(panel, {0, 0}, QPoint(500, 200) - panel->pos());
    ASSERT_EQ(panel->pos(), QPoint(500, 200));
    // Panel point (30, 30) is (530, 230) on the page, inside the patch; (150, 30) is (650, 230),
    // to the right of it.
    EXPECT_TRUE(krtest::PixelIs(panel->Background(), 30, 30, Qt::yellow, 12));
    EXPECT_TRUE(krtest::PixelIs(panel->Background(), 150, 30, kBoardColour, 12));

    // The close button shows the skin's picture-close colours below one row.
    const QImage* normal = panel->CloseButton()->GetImage(0);
    const QImage* pressed = panel->CloseButton()->GetImage(2);
    ASSERT_TRUE(normal && pressed);
    // The image is 18 x 19 because an extra row lies above the picture. Row 10 of the image is
    // therefore row 9 of the picture in the skin.
    EXPECT_EQ(normal->size(), QSize(18, 19));
    EXPECT_TRUE(
        krtest::PixelIs(*normal, 9, 10, QColor::fromRgba(g_pBitmapWidget->pixel(252 + 9, 54 + 9)), 2));
    EXPECT_TRUE(
        krtest::PixelIs(*pressed, 9, 10, QColor::fromRgba(g_pBitmapWidget->pixel(271 + 9, 54 + 9)), 2));
}
