// The board's clearing and paging: the navigation table, the label, the
// save question on a marked stored page, clearing a stored page, and a
// store that cannot be written.
#include <filesystem>
#include <fstream>

#include "InfoBaseKit.h"
#include "NoteBoardFixture.h"
#include "NoteImageManager.h"

namespace {

// Every red pixel falls on exactly one side of the area, so a call with inside true and one with
// false together cover the whole image.
int RedPixels(const QImage& img, const QRect& area, bool inside) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (area.contains(x, y) == inside) n += krtest::ColorNear(img.pixel(x, y), qRgb(255, 0, 0), 70);
    return n;
}

class NoteHistoryTest : public NoteBoardTest {
protected:
    // The final count equals n only if the store was empty before. With n = 0 the loop is skipped
    // and only that emptiness is checked.
    void Clears(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(board->ClearWritingPad(), 1);
        ASSERT_EQ(board->GetImageManager()->GetCount(), n);
    }
    void History(int command) { host->Send(WM_NOTE_HISTORY_PAGE, static_cast<WPARAM>(command)); }
    bool HistoryChalk(int x, int y) const {
        return krtest::PixelIs(*board->GetHistoryImage(), x, y, Qt::white, 40);
    }
};

}  // namespace

TEST_F(NoteHistoryTest, NavigationTable) {
    Ready();
    const struct {
        int n;
        // Read from the last row: from the live page command 1 goes to the newest (4), command 2
        // past the newest returns to live, command 0 goes to index 0 and command 1 stays there, 2
        // steps to 1 and 3 goes live. The unknown command 7 changes nothing. With no stored pages
        // every command stays live.
        std::vector<std::pair<int, int>> steps;  // command, index after it (-1 live)
    } rows[] = {
        {0, {{1, -1}, {0, -1}, {2, -1}, {3, -1}}},
        {1, {{1, 0}, {1, 0}, {2, -1}, {0, 0}, {3, -1}, {2, -1}}},
        {5, {{1, 4}, {2, -1}, {1, 4}, {1, 3}, {0, 0}, {1, 0}, {2, 1}, {3, -1}, {7, -1}}},
    };
    for (const auto& r : rows) {
        MakeBoard(QRect(0, 0, 960, 592));
        // The folder has to go before the index is loaded again. Otherwise the pages of the
        // previous row would still be counted and the check in Clears would fail.
        std::filesystem::remove_all(dir + "/DCIM");
        board->GetImageManager()->LoadIndex();
        Ready();
        Clears(r.n);
        for (const auto& [command, index] : r.steps) {
            History(command);
            EXPECT_EQ(board->GetHistoryIndex(), index) << r.n << " after " << command;
            EXPECT_EQ(board->IsHistoryShown(), index >= 0) << r.n << " after " << command;
        }
    }
    // The label of the second of five pages, red, right-aligned in its place.
    History(0);
    // The last row left five pages and the live page shown. Command 0 gives index 0 and this one
    // index 1, which the label counts from one.
    History(2);
    EXPECT_EQ(board->HistoryLabelText(), QStringLiteral("第2/5张"));
    const QImage shot = krtest::Render(board);
    const QRect label = CNoteStatic::HistoryLabelRect(board->rect());
    EXPECT_EQ(label, QRect(760, 5, 150, 45));
    EXPECT_GT(RedPixels(shot, label, true), 20);
    EXPECT_EQ(RedPixels(shot, label, false), 0);
    // The start values lie beyond any real column on their side, so the first red pixel replaces
    // both. QRect's right() and bottom() are the last pixels inside, hence the <= in the loops.
    int right = 0, left = 9999;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            if (krtest::ColorNear(shot.pixel(x, y), qRgb(255, 0, 0), 70)) {
                right = std::max(right, x);
                left = std::min(left, x);
            }
    // The place spans x 760 to 909, so the text must reach past 901 and begin after 800: it hugs
    // the right edge and is not merely somewhere inside.
    EXPECT_GT(right, label.right() - 8);
    EXPECT_GT(left, label.left() + 40);
}

TEST_F(NoteHistoryTest, MarkedStoredPageAsksBeforeLeaving) {
    Ready();
    Clears(2);
    History(CNoteStatic::kHistoryFirst);
    ASSERT_EQ(board->GetHistoryIndex(), 0);
    // Needs a stored page on show. The point checked, x 250, lies between two of the moves, so it
    // is white only if they were joined into a line.
    const auto mark = [&] {
        Move({{100, 300}, {200, 300}, {300, 300}});
        ASSERT_TRUE(HistoryChalk(250, 300));
        ASSERT_EQ(board->IsPageChanged(), 1);
    };
    mark();
    EXPECT_TRUE(IsBoard(250, 300));  // the live page is untouched
    // Cancel, and a box that could not be shown (0): stay with the marks.
    for (int answer : {2, 0}) {
        // Nothing is drawn between the two passes: the second one relies on the first having kept
        // both the page and its marks.
        SetTestBoxAnswer(answer);
        History(CNoteStatic::kHistoryNext);
        EXPECT_EQ(board->GetHistoryIndex(), 0) << answer;
        EXPECT_TRUE(HistoryChalk(250, 300)) << answer;
        EXPECT_EQ(board->IsPageChanged(), 1) << answer;
    }
    ASSERT_FALSE(TestBoxesShown().empty());
    EXPECT_EQ(TestBoxesShown().back(), "提示|该页内容进行过改动，是否保存更改？");
    EXPECT_TRUE(board->isEnabled());
    // No: the marks are discarded.
    SetTestBoxAnswer(7);
    History(CNoteStatic::kHistoryNext);
    EXPECT_EQ(board->GetHistoryIndex(), 1);
    // Index 1 carries no marks, so going back asks nothing and shows page 0 again.
    History(CNoteStatic::kHistoryPrevious);
    EXPECT_FALSE(HistoryChalk(250, 300));
    // The shown image and the stored picture are checked apart, since discarding has to hold for
    // both. The loaded image belongs to the caller.
    std::unique_ptr<QImage> stored(board->GetImageManager()->LoadPage(0));
    EXPECT_FALSE(krtest::PixelIs(*stored, 250, 300, Qt::white, 40));
    // Yes: the stored picture is written again with the marks.
    mark();
    SetTestBoxAnswer(6);
    History(CNoteStatic::kHistoryNext);
    EXPECT_EQ(board->GetHistoryIndex(), 1);
    // The picture is loaded afresh, because the image held until now was read before the save.
    stored.reset(board->GetImageManager()->LoadPage(0));
    EXPECT_TRUE(krtest::PixelIs(*stored, 250, 300, Qt::white, 40));
    const size_t boxes = TestBoxesShown().size();
    History(CNoteStatic::kHistoryLive);  // nothing marked: no question
    EXPECT_EQ(TestBoxesShown().size(), boxes);
}

TEST_F(NoteHistoryTest, ClearingAStoredPageAsksAndKeepsTheStore) {
    Ready();
    Clears(1);
    History(CNoteStatic::kHistoryFirst);
    Move({{100, 300}, {200, 300}, {300, 300}});
    // Text put while a stored page is shown goes into that page's own list, and the live page's
    // list stays empty.
    board->GetTextTool()->PutText(u"mark", 400, 300, 600, 340);
    ASSERT_EQ(board->GetHistoryTextList()->size(), 1u);
    EXPECT_TRUE(board->GetTextList().empty());
    SetTestBoxAnswer(7);
    board->ClearWritingPad();
    EXPECT_EQ(TestBoxesShown().back(),
              "提示@10|您现在正在观看曾经的截屏图像，您是要清空您在图像上做的标记吗？");
    EXPECT_TRUE(HistoryChalk(250, 300));
    EXPECT_EQ(board->GetHistoryTextList()->size(), 1u);
    SetTestBoxAnswer(6);
    // On the live page a clear adds an entry to the store. Here it only takes the marks and the
    // text off the shown picture, so the count stays at 1.
    board->ClearWritingPad();
    EXPECT_FALSE(HistoryChalk(250, 300));
    EXPECT_TRUE(board->GetHistoryTextList()->empty());
    EXPECT_EQ(board->IsPageChanged(), 0);
    EXPECT_EQ(board->GetImageManager()->GetCount(), 1);  // nothing new stored
}

TEST_F(NoteHistoryTest, UnwritableStoreStillClearsAndTellsTheTeacher) {
    RecordingWnd main;
    g_hMainWnd = main.GetSafeHwnd();
    Ready();
    // The lesson's folder replaced by a file.
    const std::string folder = board->GetImageManager()->FolderPath();
    std::filesystem::remove_all(folder);
    // A plain file under the folder's name means that no picture can be written below that path.
    std::ofstream(folder) << "not a folder";
    Move({{100, 300}, {200, 300}, {300, 300}});
    ASSERT_TRUE(IsChalk(250, 300));
    // The result is 1 although nothing gets stored: it does not tell whether the page was saved.
    // The count of 0 below and the message to the main window do.
    EXPECT_EQ(board->ClearWritingPad(), 1);
    krtest::ProcessQueued();
    EXPECT_TRUE(IsBoard(250, 300));
    EXPECT_EQ(board->GetImageManager()->GetCount(), 0);
    ASSERT_EQ(main.Of(WM_SYS_TEXT_MSG).size(), 1u);
    EXPECT_NE(main.Of(WM_SYS_TEXT_MSG)[0].text.find("未能保存"), std::string::npos);
    // The recording window is local to this test, so the global handle must not outlast it.
    g_hMainWnd = 0;
}
