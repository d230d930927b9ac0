// The student board offscreen: its intake of room messages, layout, history,
// document commands and the display thread fed by a producer of test
// frames; the display area's label, mouse and toggle button.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "KRMainWndMsg.h"
#include "KRSkin.h"
#include "KRTermMsgRecord.h"
#include "KRTestGui.h"
#include "KRVideoList.h"
#include "KRWndMessages.h"
#include "NoteBlackTools.h"
#include "NoteBoardDisplay.h"
#include "NoteImageManager.h"
#include "NoteStaticButton.h"
#include "NoteTestWnd.h"
#include "NoteToggleButton.h"
#include "StudentBoardKit.h"

namespace {

constexpr uint32_t kTeacher = 61, kStudent = 62, kOther = 63, kRoom = 33;

// Atomic because the display thread frees items while the test thread reads the count.
std::atomic<int> g_freed{0};
void CountFreed(const VideoListItem*) { ++g_freed; }

// A BGR frame: green, with a red first row and a blue last row.
VideoListItem* TestFrame(int w, int h, uint32_t size = 0) {
    // A size other than 0 replaces w * h * 3, which lets a test build an item with too few bytes
    // for its dimensions. The item and its data are raw allocations that pass to the list on Push,
    // which is why byOwnsData is set below.
    auto* item = new VideoListItem{};
    item->shWidth = static_cast<uint16_t>(w);
    item->shHeight = static_cast<uint16_t>(h);
    item->unSize = size ? size : static_cast<uint32_t>(w * h * 3);
    item->pData = new uint8_t[item->unSize];
    // Stops before a pixel that would not fit whole, so the loop stays inside the buffer even when
    // the size is no multiple of 3.
    for (uint32_t i = 0; i + 2 < item->unSize; i += 3) {
        // Rows are packed without padding: at width 90 a row takes 270 bytes, so offset 270 is the
        // first pixel of row 1.
        const uint32_t row = i / (static_cast<uint32_t>(w) * 3);
        const uint8_t b = row == static_cast<uint32_t>(h - 1) ? 255 : 0;
        const uint8_t r = row == 0 ? 255 : 0;
        const uint8_t g = (row == 0 || row == static_cast<uint32_t>(h - 1)) ? 0 : 255;
        item->pData[i] = b;
        item->pData[i + 1] = g;
        item->pData[i + 2] = r;
    }
    item->byKind = VIDEO_ITEM_VICE;
    item->byOwnsData = 1;
    return item;
}

// Builds the surroundings a board expects, namely a data directory, a lesson, the video list and a
// stage window, then a board with a recording view. Tests drive it through Send or Take and
// compare the board's state and the view's call list.
class StudentBoardTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        char tmpl[] = "/tmp/kr_sboard_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Set before the board is made, so that its stored pictures land in the test's own
        // directory and not in the user's data.
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        lesson = std::make_unique<BoardLesson>(kStudent, MEMBER_KIND_STUDENT, kTeacher, kRoom);
        // The global only borrows the lesson; the fixture owns it and clears the global before
        // destroying it. The lesson and the list have to exist before MakeBoard, because the board
        // starts working with them.
        g_pVentrel = lesson.get();
        g_pVideoListAddition = new CVideoList(KR_VIDEO_LIST_ADDITION_MAX);
        stage = std::make_unique<NoteRecordWnd>();
        stage->setGeometry(50, 50, 1000, 700);
        stage->show();
        MakeBoard();
    }
    // The order matters. The producer pushes into the list and the board's thread takes from it,
    // so both must have ended before the list is deleted. The free hook stays until then, as
    // deleting the list may still free items.
    void TearDown() override {
        StopProducer();
        delete board;
        board = nullptr;
        stage.reset();
        delete g_pVideoListAddition;
        g_pVideoListAddition = nullptr;
        SetVideoListItemFreeHook(nullptr);
        g_pVentrel = nullptr;
        lesson.reset();
        unsetenv("TAVREN_DATA_ROOT");
        std::filesystem::remove_all(dir);
    }
    void MakeBoard() {
        // Tests call this again for a fresh board. Deleting null does nothing, so the first call
        // and a call after a test's own delete both work. The old view pointer is no longer valid
        // afterwards.
        delete board;
        auto v = std::make_unique<RecordingView>();
        // Taken before the move, after which v is empty. The board owns the view, so this pointer
        // is good only as long as the board lives.
        view = v.get();
        board = new CNoteBlackBroad(stage.get(), std::move(v));
        board->setGeometry(0, 0, 1000, 700);
        board->show();
        board->SetDisplayStaticShow(1);
        // Drops whatever was recorded during set-up, so a test can compare the whole list with the
        // calls it caused itself.
        view->calls.clear();
    }
    LRESULT Send(UINT message, WPARAM w = 0, LPARAM l = 0) {
        // The tests look at the outcome on the next line and pass addresses of local objects as
        // parameters, so they rely on the message being handled before this returns.
        return krgui::SendMessage(board->GetSafeHwnd(), message, w, l);
    }
    CNoteBlackBroad::Intake Take(uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                                 const std::vector<uint8_t>& payload, uint32_t own = kStudent) {
        // The record only points at the payload, which must outlive the call. An empty payload is
        // passed as a null pointer with length 0.
        CustomMsgRecord r{type, src, p1, p2, static_cast<uint32_t>(payload.size()),
                          payload.empty() ? nullptr : const_cast<uint8_t*>(payload.data())};
        return board->TakeRoomMessage(r, kTeacher, own);
    }
    // Pushes frames of these widths in turn until stopped.
    void StartProducer(std::vector<int> widths, int height) {
        // Set before the thread starts, or its loop could find false and end at once. The widths
        // are captured by value because the thread outlives this call; {960, 90} gives frames of
        // width 960, 90, 960 and so on.
        producing = true;
        producer = std::thread([this, widths, height] {
            for (size_t i = 0; producing; ++i) {
                g_pVideoListAddition->Push(TestFrame(widths[i % widths.size()], height));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void StopProducer() {
        // May be called any number of times, even when no producer was started. Joining matters
        // because destroying or reassigning a std::thread that is still joinable ends the program.
        producing = false;
        if (producer.joinable()) producer.join();
    }
    bool DisplayShows(QRgb top, QRgb bottom) {
        // Polls, since frames reach the image from another thread. It looks at the middle column:
        // the first row, the last row and green halfway down. That catches a picture turned upside
        // down or with red and blue swapped; the tolerance of 60 allows for blending when scaled.
        return krtest::WaitFor([&] {
            const QImage img = board->DisplayImage();
            if (img.isNull()) return false;
            const int mid = img.width() / 2;
            return krtest::ColorNear(img.pixel(mid, 0), top, 60) &&
                   krtest::ColorNear(img.pixel(mid, img.height() - 1), bottom, 60) &&
                   krtest::ColorNear(img.pixel(mid, img.height() / 2), qRgb(0, 255, 0), 60);
        });
    }

    std::string dir;
    std::unique_ptr<BoardLesson> lesson;
    std::unique_ptr<NoteRecordWnd> stage;
    CNoteBlackBroad* board = nullptr;
    RecordingView* view = nullptr;
    std::thread producer;
    std::atomic<bool> producing{false};
};

// Makes a payload of exactly the encoded size with only the low half of the id filled in. The
// buffer is sized first because the encoder writes through a bare pointer.
std::vector<uint8_t> SyncPayload(uint32_t low) {
    OFFICE_SYNC_PARAM p;
    p.uGSIDLow = low;
    std::vector<uint8_t> out(kOfficeSyncParamSize);
    EncodeOfficeSyncParam(p, out.data());
    return out;
}

// Writes each value with its lowest byte first, whatever the machine's byte order: 10 becomes 0A
// 00 00 00. Two values make the 8 bytes of one point.
std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return out;
}

}  // namespace

TEST_F(StudentBoardTest, IntakeChecksSenderAndLengths) {
    using I = CNoteBlackBroad::Intake;
    // For a draw, p1 is the number of points and each takes 8 bytes: 2 points need 16, so 12 bytes
    // are refused. 15 points are refused although their 120 bytes are all there, so the count has
    // a limit of its own. The last column is how many pictures the history gains.
    const struct {
        const char* what;
        uint32_t src;
        uint16_t type;
        uint32_t p1, p2;
        std::vector<uint8_t> payload;
        uint32_t own;
        I result;
        std::vector<std::string> calls;
        int stored;
    } rows[] = {
        {"clear from the teacher", kTeacher, CUSTOM_MSG_BLACKBROAD_CLEAR, 500, 0, {}, kStudent, I::Taken, {}, 1},
        {"clear from a student", kOther, CUSTOM_MSG_BLACKBROAD_CLEAR, 501, 0, {}, kStudent, I::Refused, {}, 0},
        {"draw of one point", kTeacher, CUSTOM_MSG_OFFICEVIEW_DRAW, 1, 9, Le32s({10, 20}), kStudent, I::Taken,
         {"draw 10 20"}, 0},
        {"draw of no point", kTeacher, CUSTOM_MSG_OFFICEVIEW_DRAW, 0, 9, Le32s({10, 20}), kStudent, I::Refused, {}, 0},
        {"draw of 15 points", kTeacher, CUSTOM_MSG_OFFICEVIEW_DRAW, 15, 9, std::vector<uint8_t>(120), kStudent,
         I::Refused, {}, 0},
        {"draw short of its points", kTeacher, CUSTOM_MSG_OFFICEVIEW_DRAW, 2, 9, Le32s({1, 2, 3}), kStudent,
         I::Refused, {}, 0},
        {"page out of 7 bytes", kTeacher, CUSTOM_MSG_OFFICEVIEW_PAGE_OUT, 3, 0, std::vector<uint8_t>(7), kStudent,
         I::Refused, {}, 0},
        {"start from a student", kOther, CUSTOM_MSG_OFFICEVIEW_START, 0, 0, SyncPayload(5), kStudent, I::Refused, {},
         0},
        {"start on the teacher's own program", kTeacher, CUSTOM_MSG_OFFICEVIEW_START, 0, 0, SyncPayload(5), kTeacher,
         I::Ignored, {}, 0},
        {"tools on the teacher's own program", kTeacher, CUSTOM_MSG_OFFICEVIEW_TOOLS, 1, 2, {}, kTeacher, I::Ignored,
         {}, 0},
        {"0x2017", kTeacher, 0x2017, 0, 0, {}, kStudent, I::Ignored, {}, 0},
        {"tools", kTeacher, CUSTOM_MSG_OFFICEVIEW_TOOLS, 9, 0xFF, {}, kStudent, I::Taken, {"tools 9 255"}, 0},
        {"start", kTeacher, CUSTOM_MSG_OFFICEVIEW_START, 0, 0, SyncPayload(5), kStudent, I::Taken, {"param 5"}, 0},
        {"another type", kTeacher, CUSTOM_MSG_EXAM, 0, 0, {}, kStudent, I::NotBoard, {}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        MakeBoard();
        // Counted as a difference, because the stored pictures are on disk and outlast the board
        // that wrote them.
        const int before = board->HistoryStore()->GetCount();
        EXPECT_EQ(Take(r.src, r.type, r.p1, r.p2, r.payload, r.own), r.result);
        EXPECT_EQ(view->calls, r.calls);
        EXPECT_EQ(board->HistoryStore()->GetCount() - before, r.stored);
        if (r.stored) {
            // The p1 of a clear is the value its picture is filed under, so the row with 500 must
            // be found by 500.
            EXPECT_NE(board->HistoryStore()->FindKeyByValue(static_cast<int32_t>(r.p1)), 0);
        }
    }
    // The tape start: (0) and (1) from the teacher, (0) from a student brings
    // the display area forward, (1) from a student nothing.
    MakeBoard();
    // Starts from the hidden display area, so that each step below that should bring it forward or
    // hide it again makes a visible change.
    Send(WM_NOTE_DISPLAY_SWITCH, 0);  // the document view is shown
    EXPECT_EQ(Take(kOther, CUSTOM_MSG_VIDEO_TAPE_START, 1, 0, {}), I::Refused);
    EXPECT_TRUE(board->Display()->isHidden());
    EXPECT_EQ(Take(kOther, CUSTOM_MSG_VIDEO_TAPE_START, 0, 0, {}), I::Taken);
    EXPECT_FALSE(board->Display()->isHidden());
    EXPECT_EQ(Take(kTeacher, CUSTOM_MSG_VIDEO_TAPE_START, 1, 0, {}), I::Taken);
    EXPECT_TRUE(board->Display()->isHidden());
    EXPECT_EQ(Take(kTeacher, CUSTOM_MSG_VIDEO_TAPE_START, 2, 0, {}), I::Refused);
    // The stage's form reads the teacher from the lesson object.
    CustomMsgRecord fromOther{CUSTOM_MSG_BLACKBROAD_CLEAR, kOther, 700, 0, 0, nullptr};
    EXPECT_EQ(board->TakeRoomMessage(fromOther), I::Refused);
    CustomMsgRecord fromTeacher{CUSTOM_MSG_BLACKBROAD_CLEAR, kTeacher, 700, 0, 0, nullptr};
    EXPECT_EQ(board->TakeRoomMessage(fromTeacher), I::Taken);
}

TEST_F(StudentBoardTest, LayoutAndStrip) {
    QWidget strip;
    board->SetToolStrip(&strip);
    // 1000 x 700: content (9, 10)-(990, 667), strip from 666 or 616 to 688.
    EXPECT_EQ(board->ContentRect(), QRect(QPoint(9, 10), QPoint(989, 666)));
    EXPECT_EQ(board->Display()->geometry(), board->ContentRect());
    EXPECT_EQ(view->Widget()->geometry(), board->ContentRect());
    EXPECT_EQ(strip.geometry(), QRect(QPoint(9, 666), QPoint(989, 687)));
    // 2 and 3 both expand the strip but are kept as different states, while 0 ends as state 1. The
    // order alternates between expanded and collapsed, so each row makes a real change.
    const struct {
        WPARAM wParam;
        int state;
        int top;
    } rows[] = {{2, 2, 616}, {1, 1, 666}, {3, 3, 616}, {0, 1, 666}};
    for (const auto& r : rows) {
        Send(WM_NOTE_CHANGE_LAYOUT, r.wParam);
        EXPECT_EQ(board->StripLayoutState(), r.state) << r.wParam;
        EXPECT_EQ(strip.geometry().top(), r.top) << r.wParam;
        EXPECT_EQ(strip.geometry().bottom(), 687) << r.wParam;
    }
    // With the tools switched off a request to expand is answered with the collapsed state.
    board->EnableToolsStrip(0);
    Send(WM_NOTE_CHANGE_LAYOUT, 2);
    EXPECT_EQ(board->StripLayoutState(), 1);
    // The strip is disabled while remote input is on.
    board->StartRemoteInput(kOther);
    EXPECT_FALSE(strip.isEnabled());
    EXPECT_EQ(board->Display()->RemoteUser(), kOther);
    board->StopRemoteInput();
    EXPECT_TRUE(strip.isEnabled());
    EXPECT_EQ(board->Display()->RemoteUser(), 0u);
    board->SetToolStrip(nullptr);
    // A Qt parent deletes its children, which must not happen to a widget on the stack, so the
    // strip is detached from the board.
    strip.setParent(nullptr);
}

TEST_F(StudentBoardTest, OwnStripInTheStudentFormPagesThroughTheHistory) {
    ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
    // The board from SetUp was built before the skin was loaded, so a new one is made whose strip
    // is built with the pictures available.
    MakeBoard();
    auto* strip = qobject_cast<CNoteBlackTools*>(board->ToolStrip());
    ASSERT_TRUE(strip);
    // No drawing tools on a student's board, however the user logged on.
    EXPECT_EQ(strip->Toolbar(), nullptr);
    CNotePanelContorl* panel = strip->HistoryPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(strip->geometry(), board->CollapsedStripRect());
    EXPECT_EQ(strip->LayoutState(), 1);
    EXPECT_FALSE(panel->isVisible());
    // The mouse resting on the collapsed strip expands it through the board.
    QMouseEvent over(QEvent::MouseMove, QPointF(40, 5), strip->mapToGlobal(QPointF(40, 5)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(strip, &over);
    ASSERT_TRUE(krtest::WaitFor([&] { return board->StripLayoutState() == 2; }));
    EXPECT_EQ(strip->geometry(), board->ExpandedStripRect());
    EXPECT_EQ(strip->LayoutState(), 2);
    ASSERT_TRUE(panel->isVisible());

    Send(WM_NOTE_TEACHER_CLEAR, 100);
    Send(WM_NOTE_TEACHER_CLEAR, 101);
    ASSERT_EQ(board->HistoryStore()->GetCount(), 2);
    // With two pictures stored and the board live at -1, previous goes first to the newest, index
    // 1, and then to 0. Next returns to 1, and both jumps back to the lesson give -1.
    const struct {
        int button;  // 0 first, 1 previous, 2 next, 3 back to the lesson
        int index;
    } steps[] = {{1, 1}, {1, 0}, {2, 1}, {3, -1}, {0, 0}, {3, -1}};
    for (const auto& s : steps) {
        QTest::mouseClick(panel->Button(s.button), Qt::LeftButton, {}, panel->Button(s.button)->rect().center());
        EXPECT_EQ(board->HistoryIndex(), s.index) << s.button;
    }
    // While the teacher drives the desktop the strip takes no clicks.
    board->StartRemoteInput(kOther);
    EXPECT_FALSE(strip->isEnabled());
    QTest::mouseClick(panel->Button(1), Qt::LeftButton, {}, panel->Button(1)->rect().center());
    // Had the click got through, previous would have moved from live to index 1.
    EXPECT_EQ(board->HistoryIndex(), -1);
    board->StopRemoteInput();
    // A collapse from the board hides the buttons again.
    Send(WM_NOTE_CHANGE_LAYOUT, 1);
    EXPECT_EQ(strip->LayoutState(), 1);
    EXPECT_FALSE(panel->isVisible());
    // The board and its strip go before the skin they were built with. The pointer is cleared so
    // that TearDown does not delete the board again.
    delete board;
    board = nullptr;
    FreeSkinBitmap();
}

TEST_F(StudentBoardTest, HistoryNavigation) {
    // With nothing stored each step stays live. With three pictures, previous enters at the
    // newest, index 2, and stops at 0; next from index 2 leads back to live and stays there.
    const struct {
        int stored;
        std::vector<std::pair<int, int>> steps;  // step, index after it (-1 live)
    } rows[] = {
        {0, {{0, -1}, {1, -1}, {2, -1}, {3, -1}}},
        {3, {{1, 2}, {1, 1}, {1, 0}, {1, 0}, {2, 1}, {2, 2}, {2, -1}, {2, -1}, {0, 0}, {3, -1}}},
    };
    for (const auto& r : rows) {
        // Removes the pictures of the row before, which the new board would otherwise count as its
        // own.
        std::filesystem::remove_all(dir + "/DCIM");
        MakeBoard();
        // The values differ because a second clear with the same value overwrites its picture and
        // would not raise the count.
        for (int i = 0; i < r.stored; ++i) Send(WM_NOTE_TEACHER_CLEAR, 100 + static_cast<WPARAM>(i));
        ASSERT_EQ(board->HistoryStore()->GetCount(), r.stored);
        for (const auto& [step, index] : r.steps) {
            Send(WM_NOTE_HISTORY_PAGE, static_cast<WPARAM>(step));
            EXPECT_EQ(board->HistoryIndex(), index) << r.stored << " after " << step;
            EXPECT_EQ(board->Live(), index < 0) << r.stored << " after " << step;
            EXPECT_EQ(board->Display()->LabelLive(), index < 0 ? 1 : 0);
        }
    }
    // The counter, red and right-aligned in its place, only while not live.
    Send(WM_NOTE_HISTORY_PAGE, 0);
    Send(WM_NOTE_HISTORY_PAGE, 2);
    EXPECT_EQ(board->Display()->LabelText(), QStringLiteral("第2/3张"));
    const QRect label = CNoteBoardDisplay::LabelRect(board->Display()->width());
    // The display area is 981 wide here, so the label spans x 781 to 960 and ends 20 pixels short
    // of the right edge.
    EXPECT_EQ(label, QRect(board->Display()->width() - 200, 5, 180, 45));
    // Gives the number of red pixels in the label's place and the x of the rightmost one. The
    // count shows that text was drawn, the position that it is right-aligned.
    auto redIn = [&](const QImage& shot) {
        int n = 0, right = 0;
        for (int y = label.top(); y <= label.bottom(); ++y)
            for (int x = label.left(); x <= label.right(); ++x)
                if (krtest::ColorNear(shot.pixel(x, y), qRgb(255, 0, 0), 70)) {
                    ++n;
                    right = std::max(right, x);
                }
        return std::make_pair(n, right);
    };
    const auto [red, right] = redIn(krtest::Render(board->Display()));
    EXPECT_GT(red, 20);
    EXPECT_GT(right, label.right() - 8);
    Send(WM_NOTE_HISTORY_PAGE, 3);
    EXPECT_EQ(redIn(krtest::Render(board->Display())).first, 0);
    // With the document view shown the steps go to the view.
    Send(WM_NOTE_DISPLAY_SWITCH, 0);
    for (WPARAM s : {0, 1, 2, 3}) Send(WM_NOTE_HISTORY_PAGE, s);
    // Comparing the whole list also shows that none of the earlier steps, made while the display
    // area was in front, reached the view.
    EXPECT_EQ(view->calls, (std::vector<std::string>{"first", "prev", "next", "current"}));
}

TEST_F(StudentBoardTest, TeacherClearStoresTheLiveFrame) {
    SetVideoListItemFreeHook(CountFreed);
    Send(WM_NOTE_TEACHER_CLEAR, 100);
    Send(WM_NOTE_HISTORY_PAGE, 1);  // a history picture is shown
    ASSERT_FALSE(board->Live());
    StartProducer({960}, 592);
    // The display image follows the frames even while a history picture is on show, so this can
    // wait for the live frame.
    ASSERT_TRUE(DisplayShows(qRgb(255, 0, 0), qRgb(0, 0, 255)));
    StopProducer();
    Send(WM_NOTE_TEACHER_CLEAR, 200);
    CNoteImageManager* store = board->HistoryStore();
    ASSERT_EQ(store->GetCount(), 2);
    EXPECT_EQ(store->FindKeyByValue(200), store->GetKeyAt(1));
    // The board stays on picture 0 while the new one is added behind it, so only the total in the
    // label changes.
    EXPECT_EQ(board->Display()->LabelText(), QStringLiteral("第1/2张"));
    // The caller owns the image LoadPage returns, hence the unique_ptr.
    std::unique_ptr<QImage> saved(store->LoadPage(1));
    ASSERT_TRUE(saved && !saved->isNull());
    // Green comes from the producer's frame, so the live frame was stored and not the history
    // picture then on show.
    EXPECT_TRUE(krtest::ColorNear(saved->pixel(saved->width() / 2, saved->height() / 2), qRgb(0, 255, 0), 60));
    // The same key again overwrites; a hidden board stores nothing.
    Send(WM_NOTE_TEACHER_CLEAR, 200);
    EXPECT_EQ(store->GetCount(), 2);
    board->hide();
    Send(WM_NOTE_TEACHER_CLEAR, 300);
    EXPECT_EQ(store->GetCount(), 2);
}

TEST_F(StudentBoardTest, DocumentCommands) {
    // Page-out for the recorded page-in is not passed on.
    GSID id = GSID::FromValue(0x1'0000'0007ull);
    Send(WM_NOTE_PAGE_IN, reinterpret_cast<WPARAM>(&id), 4);
    Send(WM_NOTE_PAGE_OUT, reinterpret_cast<WPARAM>(&id), 4);
    Send(WM_NOTE_PAGE_OUT, reinterpret_cast<WPARAM>(&id), 5);
    Send(WM_NOTE_OFFICE_DELETE, 1, 7);  // high, low
    EXPECT_EQ(view->calls, (std::vector<std::string>{"pageout 7 1 5", "delete 7 1"}));
    view->calls.clear();

    // Tape start: (view shown, wParam) -> display area shown after.
    const struct {
        bool viewShown;
        std::vector<std::pair<WPARAM, bool>> steps;
    } tape[] = {
        {true, {{0, true}, {1, false}}},
        {false, {{0, true}, {1, true}}},
    };
    for (const auto& t : tape) {
        Send(WM_NOTE_DISPLAY_SWITCH, t.viewShown ? 0 : 1);
        for (const auto& [w, display] : t.steps) {
            Send(WM_NOTE_TAPE_START, w);
            EXPECT_EQ(!board->Display()->isHidden(), display) << t.viewShown << " " << w;
            EXPECT_EQ(view->Widget()->isHidden(), display) << t.viewShown << " " << w;
        }
    }
    // Without the view shown, 0 changes nothing.
    board->Display()->hide();
    view->Widget()->hide();
    Send(WM_NOTE_TAPE_START, 0);
    EXPECT_TRUE(board->Display()->isHidden());

    OFFICE_SYNC_PARAM doc;
    doc.uGSIDLow = 9;
    // Left with its default id, which stands for no document: start and sync then bring the
    // display area forward and pass nothing to the view.
    OFFICE_SYNC_PARAM none;
    Send(WM_NOTE_OFFICE_START, reinterpret_cast<WPARAM>(&doc));
    EXPECT_TRUE(board->Display()->isHidden());
    EXPECT_FALSE(view->Widget()->isHidden());
    Send(WM_NOTE_OFFICE_START, reinterpret_cast<WPARAM>(&none));
    EXPECT_FALSE(board->Display()->isHidden());
    Send(WM_NOTE_OFFICE_START, 0);
    EXPECT_FALSE(board->Display()->isHidden());
    Send(WM_NOTE_OFFICE_SYNC, reinterpret_cast<WPARAM>(&doc));
    EXPECT_TRUE(board->Display()->isHidden());
    Send(WM_NOTE_OFFICE_SYNC, reinterpret_cast<WPARAM>(&none));
    EXPECT_FALSE(board->Display()->isHidden());
    EXPECT_EQ(view->calls, (std::vector<std::string>{"param 9", "forward 9"}));
    EXPECT_EQ(board->IsOfficeDocumentReady(7, 0), 1);
    EXPECT_EQ(board->IsOfficeDocumentReady(8, 0), 0);

    // UPLOADED arms timer 101 with whole seconds below 30; its tick syncs once.
    view->calls.clear();
    // The delay is not a fixed value, so its range is checked over 20 messages. Thirty values are
    // allowed, 0 to 29000 in steps of 1000.
    for (int i = 0; i < 20; ++i) {
        Send(WM_NOTE_OFFICE_UPLOADED);
        const int d = board->DownloadDelayMs();
        EXPECT_TRUE(d >= 0 && d <= 29000 && d % 1000 == 0) << d;
        // The armed timer itself (a period of 0 reads like no timer).
        if (d) {
            EXPECT_EQ(board->TimerPeriod(CNoteBlackBroad::kDownloadTimer), d);
        }
    }
    // The tick is called directly instead of waiting up to 29 seconds for it. It must also disarm
    // the timer, which the check after ProcessQueued confirms by finding no second sync.
    board->OnTimer(CNoteBlackBroad::kDownloadTimer);
    EXPECT_EQ(view->calls, std::vector<std::string>{"sync"});
    EXPECT_EQ(board->DownloadDelayMs(), 0);
    EXPECT_EQ(board->TimerPeriod(CNoteBlackBroad::kDownloadTimer), 0);
    krtest::ProcessQueued();
    EXPECT_EQ(view->calls, std::vector<std::string>{"sync"});
}

TEST_F(StudentBoardTest, DisplayThreadShowsFrames) {
    SetVideoListItemFreeHook(CountFreed);
    // The counter is shared by the whole program, so counts left by another test have to be
    // cleared before an exact comparison.
    g_freed = 0;
    // A short item is freed and skipped; the first item closes the stage's
    // advertisement, once.
    g_pVideoListAddition->Push(TestFrame(90, 60, 90 * 60 * 3 - 1));
    ASSERT_TRUE(krtest::WaitFor([&] { return g_freed == 1; }));
    // Lets anything the display thread may have posted take effect first; otherwise the unchanged
    // image below would prove little.
    krtest::ProcessQueued();
    EXPECT_TRUE(board->DisplayImage().pixel(10, 10) == 0u);  // still transparent
    // At width 90 a row is 270 bytes, which is no multiple of 4, while QImage by default pads rows
    // to 4 bytes. Frames read with padded rows would pass at 960, where a row is 2880 bytes, and
    // fail here.
    for (int width : {960, 90}) {
        SCOPED_TRACE(width);
        StartProducer({width}, 592);
        EXPECT_TRUE(DisplayShows(qRgb(255, 0, 0), qRgb(0, 0, 255)));
        // Painted into the display area, the right way up and scaled to it.
        ASSERT_TRUE(krtest::WaitFor([&] {
            const QImage shot = krtest::Render(board->Display());
            return krtest::ColorNear(shot.pixel(shot.width() / 3, 0), qRgb(255, 0, 0), 60) &&
                   krtest::ColorNear(shot.pixel(shot.width() / 3, shot.height() - 1), qRgb(0, 0, 255), 60) &&
                   krtest::ColorNear(shot.pixel(10, shot.height() / 2), qRgb(0, 255, 0), 60);
        }));
        StopProducer();
    }
    // While a history picture is shown the area keeps it; the image follows.
    Send(WM_NOTE_TEACHER_CLEAR, 1);
    Send(WM_NOTE_HISTORY_PAGE, 0);
    const QImage before = krtest::Render(board->Display());
    // An all-blue frame now.
    auto* blue = TestFrame(96, 64);
    // The bytes are changed before Push, since afterwards the display thread may take and free the
    // item at any moment.
    for (uint32_t i = 0; i < blue->unSize; i += 3) blue->pData[i] = 255, blue->pData[i + 1] = blue->pData[i + 2] = 0;
    g_pVideoListAddition->Push(blue);
    ASSERT_TRUE(krtest::WaitFor([&] {
        const QImage img = board->DisplayImage();
        return krtest::ColorNear(img.pixel(img.width() / 2, img.height() / 2), qRgb(0, 0, 255), 40);
    }));
    // Handles pending repaints, so that a wrong switch to the blue frame would show in the second
    // picture.
    krtest::ProcessQueued();
    const QImage after = krtest::Render(board->Display());
    EXPECT_EQ(before.pixel(before.width() / 2, before.height() / 2), after.pixel(after.width() / 2, after.height() / 2));
    // A resize rescales the display image.
    board->resize(600, 400);
    // No frame is being pushed now, so the board must rescale the last one it kept; the blue
    // checked next is that frame.
    EXPECT_EQ(board->DisplayImage().size(), board->Display()->size());
    EXPECT_TRUE(krtest::ColorNear(board->DisplayImage().pixel(100, 100), qRgb(0, 0, 255), 40));
    EXPECT_EQ(stage->Count(WM_FIRST_KEY_FRAME), 1);
    // Destroyed while frames flow: the thread ends, every item is freed.
    StartProducer({960, 90}, 592);
    // Makes sure the display thread is busy taking frames when the board is deleted, instead of
    // still waiting for the first one.
    ASSERT_TRUE(krtest::WaitFor([&] { return board->FramesTaken() > 10; }));
    delete board;
    board = nullptr;
    // The producer keeps pushing after the board is gone, so it is stopped before the list is
    // emptied of the items nobody took.
    StopProducer();
    g_pVideoListAddition->Clear();
}

TEST_F(StudentBoardTest, DisplayAreaMouseAndToggle) {
    NoteRecordWnd main;
    // The board's notices to the main window go to this handle. It points at a local object, so it
    // is reset before the test ends.
    g_hMainWnd = main.GetSafeHwnd();
    CNoteRemoteContorlDisplay* d = board->Display();
    // The toggle button: 42 from the right, 10 from the top.
    EXPECT_EQ(d->ToggleButton()->geometry().topLeft(), QPoint(d->width() - 42, 10));
    QWidget strip;
    board->SetToolStrip(&strip);
    // Expanded first, so that the collapse caused by the mouse press can be seen as a change from
    // 2 to 1.
    Send(WM_NOTE_CHANGE_LAYOUT, 2);
    const QPoint at(300, 200);
    QMouseEvent press(QEvent::MouseButtonPress, at, d->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(d, &press);
    EXPECT_EQ(board->StripLayoutState(), 1);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, d->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(d, &dbl);
    EXPECT_EQ(main.Count(WM_TOGGLE_BOARD_FULL), 1);
    // Another display id does not toggle the board.
    CNoteBoardDisplay plain(nullptr, 5);
    QApplication::sendEvent(&plain, &dbl);
    EXPECT_EQ(main.Count(WM_TOGGLE_BOARD_FULL), 1);
    g_hMainWnd = 0;
    board->SetToolStrip(nullptr);
    strip.setParent(nullptr);
}
