// The tool strip on the real board in its stand-in teaching area: the
// toolbar's clicks choose the tool, the colour and the shape the board draws
// with, and clear and the history buttons store and page through its pages.
#include <QTest>

#include "NoteBlackTools.h"
#include "NoteBoardItems.h"
#include "NoteGraphStatic.h"
#include "NoteImageManager.h"
#include "NoteStaticButton.h"

namespace {

class NoteToolStripTest : public NoteItemsTest {
protected:
    void SetUp() override {
        NoteBoardTest::SetUp();
        ASSERT_EQ(board->SetBackgroundImage(&background), 1);
        ASSERT_EQ(board->BindWritingPad(), 1);
        host->resize(1000, 720);
        strip = new CNoteBlackTools;
        strip->Create("工具", 0x5400010F, QRect(), host.get(), 0);
        std::unique_ptr<QImage> back(CutSkinPicture(g_pBitmapWidget, 404, 96, 39, 60));
        ASSERT_EQ(strip->SetBackGroudImage(back.get()), 1);
        strip->SetNoticeWndHandle(host->GetSafeHwnd());
        // The height the teaching area gives it with a panel open.
        strip->setGeometry(0, 600, 1000, 115);
        strip->SetLayoutState(3);
        tools = strip->Toolbar();
        ASSERT_TRUE(tools);
    }
    void Tap(CNoteStaticButton* b) {
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    }
    void Tool(int id) { Tap(tools->Button(id)); }
    // The first drag collapses the strip through the host; the next draws.
    void Stroke(int y) {
        Move({{100, y}, {200, y}});
        Move({{100, y}, {200, y}, {300, y}});
    }
    CNoteBlackTools* strip = nullptr;  // a child of the host
    CNoteToolsContorl* tools = nullptr;
};

}  // namespace

TEST_F(NoteToolStripTest, ChalkAndAColourDrawStrokesInThatColour) {
    Tool(CNoteToolsContorl::kEraser);
    Tool(CNoteToolsContorl::kChalk);
    ASSERT_TRUE(board->GetTool());
    EXPECT_EQ(board->GetTool()->GetToolType(), CNoteDrawObject::kChalk);
    Tool(CNoteToolsContorl::kColor);
    Tap(tools->ColorPanel()->Button(8227));  // red
    Stroke(200);
    EXPECT_TRUE(krtest::PixelIs(board->GetPage(), 250, 200, Qt::red, 40));
    Tool(CNoteToolsContorl::kColor);
    Tap(tools->ColorPanel()->Button(8225));  // orange, 0xFF6600
    Stroke(300);
    EXPECT_TRUE(krtest::PixelIs(board->GetPage(), 250, 300, QColor(0xFF, 0x66, 0x00), 40));
}

TEST_F(NoteToolStripTest, AShapeChoiceAndADragLeaveThatShape) {
    Tool(CNoteToolsContorl::kShape);
    ASSERT_TRUE(tools->ShapePanel()->isVisible());
    Tap(tools->ShapePanel()->Button(8276));  // rectangle
    board->SetLayoutState(1);
    Drag({100, 100}, {200, 150});
    ASSERT_NE(board->GetGraph(), nullptr);
    EXPECT_EQ(board->GetGraph()->GetKind(), CNoteGraphStatic::kRectangle);
    Click({600, 500});  // burns it in
    for (const QPoint& p : {QPoint(91, 125), QPoint(208, 125), QPoint(150, 91), QPoint(150, 158)})
        EXPECT_TRUE(IsChalk(p.x(), p.y())) << p.x() << "," << p.y();
    EXPECT_TRUE(IsBoard(150, 125));
}

TEST_F(NoteToolStripTest, ClearAndTheHistoryButtonsPageThroughTheStore) {
    Tool(CNoteToolsContorl::kChalk);
    for (int i = 0; i < 2; ++i) {
        Stroke(100 + 100 * i);
        strip->SetLayoutState(3);
        Tool(CNoteToolsContorl::kClear);
    }
    ASSERT_EQ(board->GetImageManager()->GetCount(), 2);
    EXPECT_TRUE(IsBoard(250, 100));
    CNotePanelContorl* history = strip->HistoryPanel();
    const struct {
        int button, index;  // -1: the live page
    } steps[] = {{1, 1}, {1, 0}, {2, 1}, {0, 0}, {3, -1}};
    for (const auto& s : steps) {
        Tap(history->Button(s.button));
        EXPECT_EQ(board->GetHistoryIndex(), s.index) << s.button;
        EXPECT_EQ(board->IsHistoryShown(), s.index >= 0) << s.button;
    }
    Tap(history->Button(1));
    Tap(history->Button(1));
    // The first stored page holds the first stroke.
    EXPECT_TRUE(krtest::PixelIs(*board->GetHistoryImage(), 250, 100, Qt::white, 40));
}
