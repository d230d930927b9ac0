// The board surface: the pen path, the tool commands, the background, the
// composed page with its texts, and the tape image requests.
#include <QCursor>

#include "KRTestLogCapture.h"
#include "NoteBoardFixture.h"
#include "NoteImageManager.h"
#include "NoteToggleButton.h"

namespace {

int ChalkPixels(const QImage& img, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += krtest::ColorNear(img.pixel(x, y), qRgb(255, 255, 255), 60);
    return n;
}

}  // namespace

TEST_F(NoteBoardTest, PenPathDrawsOnlyWhereAndWhenItMay) {
    KRStdoutLogCapture cap(0x7F);
    // No tool yet: the point is dropped.
    ASSERT_EQ(board->SetBackgroundImage(&background), 1);
    board->BindWritingPad();
    board->SetLayoutState(1);
    Move({{100, 100}, {200, 100}});
    EXPECT_TRUE(IsBoard(150, 100));
    EXPECT_GE(cap.Count("Tablet Function ToolsObj is NULL"), 1);

    // The strip open: the collapse request goes to the parent, nothing is
    // drawn until the strip state is 1.
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    board->SetLayoutState(2);
    host->collapseOnRequest = false;
    Move({{100, 200}, {200, 200}});
    EXPECT_GE(host->Count(WM_NOTE_CHANGE_LAYOUT), 1);
    for (const NoteMsg& m : host->got)
        if (m.message == WM_NOTE_CHANGE_LAYOUT) {
            EXPECT_EQ(m.wParam, 1u);
        }
    EXPECT_TRUE(IsBoard(150, 200));
    host->collapseOnRequest = true;
    Move({{100, 200}, {200, 200}});  // this drag collapses it through the host
    Move({{100, 200}, {200, 200}, {300, 200}});
    EXPECT_TRUE(IsChalk(250, 200));

    // Left button with Shift or Ctrl: released points, nothing drawn.
    Move({{100, 300}, {200, 300}, {300, 300}}, Qt::LeftButton, Qt::ShiftModifier);
    Move({{100, 320}, {200, 320}, {300, 320}}, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(ChalkPixels(board->GetPage(), QRect(90, 290, 220, 40)), 0);

    // Over the toggle button the stroke breaks and goes on as a new segment.
    const QRect toggle = board->GetToggleButton()->geometry();
    ASSERT_EQ(toggle, QRect(918, 10, 32, 32));
    Move({{860, 26}, {900, 26}, {930, 26}, {900, 70}, {860, 70}});
    EXPECT_TRUE(IsChalk(880, 26));
    EXPECT_TRUE(IsChalk(880, 70));
    EXPECT_TRUE(IsBoard(915, 50));  // from the button back to the board
    EXPECT_TRUE(IsBoard(900, 48));

    // A disabled board (it gets no mouse events then) draws no pen points.
    board->setEnabled(false);
    for (int x : {100, 200, 300}) board->GetTabletManager()->OnTabletInput(board->mapToGlobal(QPointF(x, 400)), 0.5, true);
    krtest::ProcessQueued();
    EXPECT_TRUE(IsBoard(250, 400));
    EXPECT_GE(cap.Count("IsWindowEnabled"), 1);
}

// A quick stroke whose moves the window system merged into one: the line
// still runs from where the button went down, and the release ends it.
TEST_F(NoteBoardTest, StrokeRunsFromThePressThroughMergedMoves) {
    Ready();
    const auto button = [&](QEvent::Type type, QPoint p, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(p), QPointF(board->mapToGlobal(p)), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(board, &e);
        krtest::ProcessQueued();
    };
    button(QEvent::MouseButtonPress, {100, 150}, Qt::LeftButton);
    Move({{400, 150}});
    button(QEvent::MouseButtonRelease, {400, 150}, Qt::NoButton);
    EXPECT_TRUE(IsChalk(250, 150));
    EXPECT_TRUE(IsChalk(110, 150));

    // The next stroke starts afresh: nothing joins its press to the last end.
    button(QEvent::MouseButtonPress, {100, 250}, Qt::LeftButton);
    Move({{300, 250}});
    button(QEvent::MouseButtonRelease, {300, 250}, Qt::NoButton);
    EXPECT_TRUE(IsChalk(200, 250));
    EXPECT_TRUE(IsBoard(250, 200));
}

TEST_F(NoteBoardTest, ToolCommandsSetTheModeAndTheTool) {
    ASSERT_EQ(board->SetBackgroundImage(&background), 1);
    board->BindWritingPad();
    EXPECT_EQ(board->GetMode(), CNoteStatic::kModeDraw);
    EXPECT_EQ(board->GetTool(), nullptr);
    const struct {
        int command, lParam, mode, tool, pressure;
    } rows[] = {
        {CNoteStatic::kToolChalk, 1, 1, CNoteDrawObject::kChalk, 1},
        {CNoteStatic::kToolPressure, 0, 1, CNoteDrawObject::kChalk, 0},
        {CNoteStatic::kToolChalk, 0, 1, CNoteDrawObject::kChalk, 0},
        {CNoteStatic::kToolPressure, 1, 1, CNoteDrawObject::kChalk, 1},
        {CNoteStatic::kToolEraser, 0, 1, CNoteDrawObject::kEraser, 0},
        {CNoteStatic::kToolText, 0, 2, CNoteDrawObject::kEraser, 0},
        {CNoteStatic::kToolShape, 0, 5, CNoteDrawObject::kPicture, 0},
        {CNoteStatic::kToolMove, 0, 5, CNoteDrawObject::kPicture, 0},
        {CNoteStatic::kToolClear, 0, 5, CNoteDrawObject::kPicture, 0},
    };
    for (const auto& r : rows) {
        host->Send(WM_NOTE_SELECT_TOOL, static_cast<WPARAM>(r.command), r.lParam);
        EXPECT_EQ(board->GetMode(), r.mode) << r.command;
        ASSERT_NE(board->GetTool(), nullptr) << r.command;
        EXPECT_EQ(board->GetTool()->GetToolType(), r.tool) << r.command;
        EXPECT_EQ(board->GetTool()->GetPressureFlag(), r.pressure) << r.command;
        if (r.command == CNoteStatic::kToolChalk) {
            // The tablet is opened again for the parent, the chalk's cursor shown.
            EXPECT_TRUE(board->GetTabletManager()->IsOpen());
            EXPECT_TRUE(board->GetCursorFile().Loaded());
        }
        if (r.command == CNoteStatic::kToolText) {
            EXPECT_FALSE(board->GetCursorFile().Loaded());
            EXPECT_EQ(board->cursor().shape(), Qt::ArrowCursor);
        }
    }
    EXPECT_EQ(board->GetImageManager()->GetCount(), 1);  // the clear stored the page
    host->Send(WM_NOTE_GRAPH_TYPE, 4);
    EXPECT_EQ(board->GetGraphType(), 4);
}

TEST_F(NoteBoardTest, ColourEraserAndBackground) {
    g_CurrentPenColor = 0xFF123456u;
    Ready();
    // The background's frame band is cut off and the drawing colour reset.
    EXPECT_EQ(g_CurrentPenColor, 0xFFFFFFFFu);
    const QImage& page = board->GetPage();
    int frame = 0;
    for (int y = 0; y < page.height(); y += 2)
        for (int x = 0; x < page.width(); x += 2) frame += krtest::ColorNear(page.pixel(x, y), kFrameColour.rgb(), 30);
    EXPECT_EQ(frame, 0);
    EXPECT_TRUE(IsBoard(480, 300));
    // A null or frame-sized picture changes nothing.
    QImage small(28, 32, QImage::Format_RGB32);
    small.fill(Qt::red);
    EXPECT_EQ(board->SetBackgroundImage(nullptr), 0);
    EXPECT_EQ(board->SetBackgroundImage(&small), 0);
    EXPECT_TRUE(IsBoard(480, 300));

    // The top byte of the colour message does not matter: alpha is 0xFF.
    host->Send(WM_NOTE_PEN_COLOR, 0x12345678);
    EXPECT_EQ(g_CurrentPenColor, 0xFF345678u);
    Move({{100, 100}, {200, 100}});
    EXPECT_TRUE(krtest::PixelIs(page, 150, 100, QColor(0x34, 0x56, 0x78), 20));

    // The eraser paints the background's sample over the stroke.
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolEraser, 0);
    Move({{80, 100}, {150, 100}, {220, 100}});
    EXPECT_TRUE(krtest::PixelIs(page, 150, 100, QColor(0xd0, 0xb0, 0x40), 20));
    EXPECT_TRUE(krtest::PixelIs(page, 150, 106, QColor(0xd0, 0xb0, 0x40), 20));
    EXPECT_TRUE(IsBoard(150, 112));
}

TEST_F(NoteBoardTest, ComposedPageHasTheLayerOnlyWithABackgroundAndTextsWhereTheyStand) {
    board->BindWritingPad();
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    board->SetLayoutState(1);
    Move({{100, 100}, {200, 100}, {300, 100}});
    QImage target(960, 592, QImage::Format_ARGB32_Premultiplied);
    board->ComposePage(&target, 1);
    EXPECT_EQ(target.pixelColor(200, 100).alpha(), 0);  // strokes, but no background yet

    ASSERT_EQ(board->SetBackgroundImage(&background), 1);
    host->Send(WM_NOTE_PEN_COLOR, 0xFFFFFF);
    board->GetTextTool()->PutText(u"Hello board", 400, 300, 600, 340);
    ASSERT_EQ(board->GetTextList().size(), 1u);
    board->ComposePage(&target, 1);
    EXPECT_GT(ChalkPixels(target, QRect(400, 300, 200, 40)), 10);
    EXPECT_EQ(ChalkPixels(target, QRect(0, 200, 960, 95)), 0);
    EXPECT_EQ(ChalkPixels(target, QRect(0, 345, 960, 240)), 0);
    // Half the size: the texts move with the picture.
    QImage half(480, 296, QImage::Format_ARGB32_Premultiplied);
    board->ComposePage(&half, 1);
    EXPECT_GT(ChalkPixels(half, QRect(200, 150, 100, 20)), 5);
    EXPECT_EQ(ChalkPixels(half, QRect(0, 175, 480, 120)), 0);
    // No client area: no texts, and nothing divides by it.
    board->resize(0, 0);
    board->ComposePage(&target, 1);
    EXPECT_EQ(ChalkPixels(target, QRect(400, 300, 200, 40)), 0);
}

TEST_F(NoteBoardTest, TapeImageRequests) {
    ASSERT_EQ(board->SetBackgroundImage(&background), 1);
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    QImage target(480, 296, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::magenta);
    int flag = 1;
    // Before the binding the target is left alone.
    EXPECT_EQ(host->Send(WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target), reinterpret_cast<LPARAM>(&flag)), 1);
    EXPECT_TRUE(krtest::AreaIs(target, target.rect(), Qt::magenta, 0));

    board->BindWritingPad();
    board->SetLayoutState(1);
    Move({{100, 100}, {200, 100}});
    int changed = -1;
    host->Send(WM_NOTE_GET_CHANGED, reinterpret_cast<WPARAM>(&changed));
    EXPECT_EQ(changed, -1);  // the host does not route it; ask the board itself
    krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_GET_CHANGED, reinterpret_cast<WPARAM>(&changed), 0);
    EXPECT_EQ(changed, 1);
    // With flag 1 the chalk's cursor picture at the scaled cursor position.
    QCursor::setPos(board->mapToGlobal(QPoint(480, 296)));
    EXPECT_EQ(host->Send(WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target), reinterpret_cast<LPARAM>(&flag)), 1);
    EXPECT_TRUE(krtest::PixelIs(target, 240 + 16, 148 + 16, QColor(0xf0, 0xf0, 0xf0), 4));
    EXPECT_TRUE(krtest::PixelIs(target, 100, 200, kBoardColour, 12));
    EXPECT_TRUE(krtest::PixelIs(target, 75, 50, Qt::white, 60));
    krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_GET_CHANGED, reinterpret_cast<WPARAM>(&changed), 0);
    EXPECT_EQ(changed, 0);
    // Flag 0: no cursor.
    flag = 0;
    host->Send(WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target), reinterpret_cast<LPARAM>(&flag));
    EXPECT_TRUE(krtest::PixelIs(target, 240 + 16, 148 + 16, kBoardColour, 12));

    uint32_t high = 7, low = 7;
    EXPECT_EQ(host->Send(WM_NOTE_GET_GSID, reinterpret_cast<WPARAM>(&high), reinterpret_cast<LPARAM>(&low)), 1);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 0u);
    RECT dirty{1, 2, 3, 4};
    int wh[2] = {5, 6};
    EXPECT_EQ(host->Send(WM_NOTE_GET_DIRTY_RECT, reinterpret_cast<WPARAM>(&dirty), reinterpret_cast<LPARAM>(wh)), 0);
    EXPECT_EQ(dirty.left, 1);
    EXPECT_EQ(dirty.bottom, 4);
    EXPECT_EQ(wh[0], 5);
}
