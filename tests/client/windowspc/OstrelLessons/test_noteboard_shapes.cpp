// The shape overlay: its geometry, and the shape alone burned into the page.
#include "NoteBoardItems.h"
#include "NoteDialogMove.h"
#include "NoteGraphStatic.h"

TEST(NoteShapeGeometry, OverlaysAndStrokes) {
    const struct {
        QPoint start, end;
        QRect overlay;
    } rows[] = {
        {{100, 50}, {105, 300}, QRect(QPoint(90, 50), QPoint(109, 299))},   // nearly vertical
        {{20, 100}, {120, 100}, QRect(QPoint(20, 90), QPoint(119, 109))},   // nearly horizontal
        {{100, 100}, {200, 150}, QRect(QPoint(90, 90), QPoint(209, 159))},  // padded on every side
        {{200, 150}, {100, 100}, QRect(QPoint(90, 90), QPoint(209, 159))},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CNoteGraphStatic::OverlayRect(r.start, r.end), r.overlay) << r.end.x();

    const auto arrow = CNoteGraphStatic::Strokes(CNoteGraphStatic::kArrow, {20, 100}, {120, 100});
    ASSERT_EQ(arrow.size(), 3u);
    EXPECT_EQ(arrow[0], QLine(20, 100, 120, 100));
    EXPECT_EQ(arrow[1], QLine(120, 100, 107, 92));
    EXPECT_EQ(arrow[2], QLine(120, 100, 107, 107));

    // The callout: start, the top edge's half and far corner, the end, the
    // bottom-left and top-left corners, the top edge's quarter, the start.
    const auto callout = CNoteGraphStatic::Strokes(CNoteGraphStatic::kCallout, {0, 0}, {80, 90});
    const QPoint path[] = {{0, 0}, {40, 30}, {80, 30}, {80, 90}, {0, 90}, {0, 30}, {20, 30}, {0, 0}};
    ASSERT_EQ(callout.size(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(callout[i], QLine(path[i], path[i + 1])) << i;
    EXPECT_TRUE(CNoteGraphStatic::Strokes(CNoteGraphStatic::kRectangle, {0, 0}, {9, 9}).empty());
}

TEST_F(NoteItemsTest, ShapeKindsAndTheOverlayOnTheBoard) {
    ShapeMode(9);  // not a kind: a new overlay draws a line
    Press({100, 100});
    Move({{300, 200}, {300, 200}});
    ASSERT_NE(board->GetGraph(), nullptr);
    EXPECT_EQ(board->GetGraph()->GetKind(), CNoteGraphStatic::kLine);
    EXPECT_EQ(board->GetGraph()->geometry(), QRect(QPoint(90, 90), QPoint(309, 209)));
    host->Send(WM_NOTE_GRAPH_TYPE, CNoteGraphStatic::kEllipse);
    Move({{310, 210}});
    host->Send(WM_NOTE_GRAPH_TYPE, 0);
    Move({{320, 220}});
    EXPECT_EQ(board->GetGraph()->GetKind(), CNoteGraphStatic::kEllipse);
    // Clipped to the board.
    Move({{2000, 2000}});
    EXPECT_EQ(board->GetGraph()->geometry(), QRect(QPoint(90, 90), QPoint(959, 591)));
    Release({2000, 2000});
    EXPECT_NE(board->GetGraph(), nullptr);  // up until the next click
}

TEST_F(NoteItemsTest, OnlyTheShapeIsBurnedIn) {
    host->Send(WM_NOTE_PEN_COLOR, 0xFF0000);
    AddText(u"under", QRect(120, 110, 60, 30), 0xFF00FF00u);
    ShapeMode(CNoteGraphStatic::kRectangle);
    Drag({100, 100}, {200, 150});
    ASSERT_NE(board->GetGraph(), nullptr);
    EXPECT_EQ(board->GetGraph()->geometry(), QRect(90, 90, 120, 70));
    // The tape shows the shape while the overlay is up; the page does not yet.
    const QImage tape = Tape();
    EXPECT_TRUE(krtest::PixelIs(tape, 91, 125, Qt::red, 40));
    EXPECT_TRUE(IsBoard(91, 125));

    Click({600, 500});  // the next click burns it
    EXPECT_EQ(board->GetGraph(), nullptr);
    const QPoint outline[] = {{91, 125}, {208, 125}, {150, 91}, {150, 158}};
    for (const QPoint& p : outline)
        EXPECT_TRUE(krtest::PixelIs(board->GetPage(), p.x(), p.y(), Qt::red, 40)) << p.x();
    EXPECT_TRUE(IsBoard(150, 125));
    EXPECT_TRUE(IsBoard(96, 125));
    EXPECT_EQ(CountNear(board->GetPage(), QRect(90, 90, 120, 70), qRgb(0, 255, 0)),
              0);  // the text stays a text

    // Moved away afterwards, it leaves no copy behind.
    TextMode();
    Click({130, 120});
    ASSERT_EQ(board->GetMovePanels().size(), 1u);
    board->GetMovePanels()[0]->move(500, 300);
    Click({800, 50});
    const QImage page = Composed();
    EXPECT_EQ(CountNear(page, QRect(115, 105, 70, 40), qRgb(0, 255, 0)), 0);
    EXPECT_GT(CountNear(page, QRect(500, 300, 60, 30), qRgb(0, 255, 0)), 5);

    // A 20 x 20 overlay burns nothing.
    ShapeMode(CNoteGraphStatic::kRectangle);
    const QImage before = board->GetPage().copy(QRect(280, 290, 40, 40));
    Drag({300, 300}, {300, 320});
    ASSERT_NE(board->GetGraph(), nullptr);
    EXPECT_EQ(board->GetGraph()->size(), QSize(20, 20));
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolShape);
    EXPECT_EQ(board->GetPage().copy(QRect(280, 290, 40, 40)), before);
}

TEST_F(NoteItemsTest, ShapeOnAStoredPageGoesIntoItsPicture) {
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolClear);
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryPrevious);
    ASSERT_TRUE(board->IsHistoryShown());
    host->Send(WM_NOTE_PEN_COLOR, 0xFF0000);
    ShapeMode(CNoteGraphStatic::kRectangle);
    Drag({100, 100}, {200, 150});
    Click({600, 500});
    ASSERT_NE(board->GetHistoryImage(), nullptr);
    EXPECT_TRUE(krtest::PixelIs(*board->GetHistoryImage(), 91, 125, Qt::red, 40));
    EXPECT_TRUE(IsBoard(91, 125));
}

TEST_F(NoteItemsTest, ShapeBurnsAtItsPlaceOnThePage) {
    // A board half the page's size: the page gets the shape at twice its
    // board coordinates.
    MakeBoard(QRect(0, 0, 480, 296));
    Ready();
    host->Send(WM_NOTE_PEN_COLOR, 0xFF0000);
    ShapeMode(CNoteGraphStatic::kRectangle);
    Drag({50, 50}, {100, 75});
    ASSERT_NE(board->GetGraph(), nullptr);
    EXPECT_EQ(board->GetGraph()->geometry(), QRect(40, 40, 70, 45));
    Click({300, 200});
    EXPECT_TRUE(krtest::PixelIs(board->GetPage(), 83, 120, Qt::red, 40));
    EXPECT_TRUE(krtest::PixelIs(board->GetPage(), 216, 120, Qt::red, 40));
    EXPECT_TRUE(IsBoard(150, 120));
    EXPECT_TRUE(IsBoard(83, 200));
}
