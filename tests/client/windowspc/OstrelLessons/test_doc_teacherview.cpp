// The teacher's document view on the offscreen platform: gestures and the
// room messages they give (a recording sink), marks and their uploads at
// three fake document servers, swipes, the wheel, the page strip, the tape
// picture and a restored document whose page cache answers late.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "DocTestKit.h"
#include "FakeWeb.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "NoteGraphChoosePanal.h"
#include "NoteOfficeViewStatic.h"
#include "NoteTestWnd.h"
#include "NoteToggleButton.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pages of 300 x 420 seen through a 600 x 300 view: view pixels are two
// page pixels apart, the band is 150 page rows.
constexpr int kPW = 300, kPH = 420, kVW = 600, kVH = 300;
// One flat colour for each page, so a single pixel of a picture tells which page it came from.
const QColor kPage[] = {QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220), QColor(200, 200, 30)};
const GSID kId{0x1234, 0x1C0};

// One room message as the sink got it. Equality leaves out the payload size, so a test that cares
// about the payload has to check it apart.
struct Sent {
    uint16_t type;
    uint32_t p1, p2;
    size_t payload;
    bool operator==(const Sent& o) const { return type == o.type && p1 == o.p1 && p2 == o.p2; }
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
    return o << std::hex << "{" << s.type << ", " << std::dec << s.p1 << ", " << s.p2 << "}";
}
// The four payload bytes hold a tick that differs from run to run. State 0 goes out on a press and
// 1 when the drag is over.
Sent Event(uint32_t state, uint32_t seek) { return {CUSTOM_MSG_OFFICEVIEW_EVENT, state, seek, 4}; }

// Sends the event straight to the widget with the held buttons given by the caller, so a test can
// show a move without a button although a press came before it.
void Move(QWidget* w, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Wires one view to recorders and replaces what would make it depend on time: its two timers are
// stopped and fired by hand, and the mouse position comes from a member. The exact message counts
// in the tests rest on this.
class TeacherView : public KRTempDirTest {
protected:
    TeacherView() : KRTempDirTest("kr_teacherview_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A fatal failure in the base class only returns from the base's SetUp, so it has to be
        // asked for here before dir is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        pages = dir + "/pages";
        fs::create_directories(pages);
        for (int i = 0; i < 4; ++i) doctest::WriteFlatPage(pages + doctest::PageName(i), kPW, kPH, kPage[i]);
        parent.resize(kVW, kVH);
        parent.show();
    }
    void TearDown() override {
        view.reset();
        KRTempDirTest::TearDown();
    }
    // A shown view over the four pages; the test drives its timers.
    void Make(CNoteDocimgUpdata* exchange = nullptr, int fresh = 1) {
        // The new view is built before the assignment destroys the old one, so when a test calls
        // Make again both exist under the parent for a moment.
        view = std::make_unique<CNoteOfficeViewStatic>(&parent);
        // With the timers running, samples and sends would slip in between the steps of a test and
        // change the counts.
        view->KillTimer(CNoteOfficeViewStatic::kStrokeTimer);
        view->KillTimer(CNoteOfficeViewStatic::kSendTimer);
        view->SetExchange(exchange);
        // Set before InitOfficeView, so the messages of the setup land here too; the Clear at the
        // end of Make drops them.
        view->SetSink([this](const OfficeWireMessage& m) {
            std::lock_guard<std::mutex> lk(lock);
            sent.push_back({m.type, m.param1, m.param2, m.payload.size()});
            payloads.push_back(m.payload);
            return true;
        });
        // The view expects screen coordinates, while the tests set the cursor in view coordinates.
        view->SetCursorSource([this] { return view->mapToGlobal(cursor); });
        view->setGeometry(0, 0, kVW, kVH);
        ASSERT_EQ(view->InitOfficeView(kId.Low, kId.High, pages, 4, fresh, 0), 1);
        view->show();
        Clear();
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(lock);
        sent.clear();
        payloads.clear();
    }
    // Takes the lock itself, and the mutex is not recursive, so a caller must not hold it. The
    // result is a copy in order of arrival.
    std::vector<Sent> Of(uint16_t type) {
        std::lock_guard<std::mutex> lk(lock);
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }
    // One pointer sample at `p` (timer 5).
    void Sample(QPoint p) {
        // The position has to be set first, because the timer handler reads it through the cursor
        // source.
        cursor = p;
        view->OnTimer(CNoteOfficeViewStatic::kStrokeTimer);
    }
    void Tool(unsigned tool) { krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, tool, 0); }

    std::string pages;
    // Declared before the view, so it is destroyed after it. It also records the messages the view
    // sends to its parent.
    NoteRecordWnd parent;
    std::unique_ptr<CNoteOfficeViewStatic> view;
    QPoint cursor{1, 1};
    std::mutex lock;
    std::vector<Sent> sent;
    // Runs parallel to sent: index i in both is the same message, so they are filled and cleared
    // together.
    std::vector<std::vector<uint8_t>> payloads;
};

TEST_F(TeacherView, GesturesAndTheMessagesTheyGive) {
    const QPoint a(50, 50), b(60, 60);
    // The 0 stands where a real message carries its tick, which is why DRAW is not compared whole.
    // A point takes 8 bytes, so two points give 16.
    const Sent draw1{CUSTOM_MSG_OFFICEVIEW_DRAW, 1, 0, 8};
    const struct {
        const char* what;
        std::function<void()> gesture;
        std::vector<Sent> want;  // DRAW compared by type and count only
    } rows[] = {
        {"press with points queued",
         [&] {
             // The two hover points must go out before the press event. The student's view draws
             // the points it gets while the state is 0, so points sent after the event would
             // become a stroke.
             Sample(a);
             Sample(b);
             QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, b);
         },
         {{CUSTOM_MSG_OFFICEVIEW_DRAW, 2, 0, 16}, Event(0, 0)}},
        {"release",
         [&] {
             // The release adds an end mark and sends it before state 1, so the stroke is closed
             // while the receiver is still in the drawing state.
             QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, b);
             QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, b);
         },
         {Event(0, 0), draw1, Event(1, 0)}},
        {"leaving queues an end mark",
         [&] {
             // Leaving only queues the mark. Nothing goes out until the send timer fires, and no
             // event goes with it.
             QEvent leave(QEvent::Leave);
             QApplication::sendEvent(view.get(), &leave);
             view->OnTimer(CNoteOfficeViewStatic::kSendTimer);
         },
         {draw1}},
        {"a move without a button after a press",
         [&] {
             // A move with no button held ends the drag as a release would, but gives only the
             // state event and no end mark.
             QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, b);
             Move(view.get(), a, Qt::NoButton);
         },
         {Event(0, 0), Event(1, 0)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh view for each row, since some rows change the drag state and would affect the
        // next one.
        Make();
        r.gesture();
        std::vector<Sent> got;
        {
            std::lock_guard<std::mutex> lk(lock);
            got = sent;
        }
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, r.want[i].type) << i;
            if (got[i].type == CUSTOM_MSG_OFFICEVIEW_DRAW) {
                EXPECT_EQ(got[i].p1, r.want[i].p1) << i;
            } else {
                EXPECT_EQ(got[i], r.want[i]) << i;
                EXPECT_EQ(got[i].payload, 4u) << i;  // the tick
            }
        }
        // The end mark is (0, 0).
        if (r.want.size() == 1) {
            // Only the row for leaving wants a single message, so the size picks it out. Eight
            // zero bytes are x = 0 and y = 0.
            EXPECT_EQ(payloads[0], std::vector<uint8_t>(8, 0));
        }
    }
}

TEST_F(TeacherView, ChalkStrokeStreamsEveryPointAndMarksThePage) {
    Make();
    Tool(CNoteOfficeViewStatic::kChalk);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_TOOLS), (std::vector<Sent>{{CUSTOM_MSG_OFFICEVIEW_TOOLS, 1, 0, 4}}));
    Clear();
    // One second at 30 ms, a send every 500 ms.
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    // The x values run from 100 to 430. The send timer fires after samples 16 and 33, with 17
    // points gathered each time; as a message holds at most 14, one batch needs more than one
    // message.
    for (int i = 0; i < 34; ++i) {
        Sample(QPoint(100 + 10 * i, 100));
        if (i % 17 == 16) view->OnTimer(CNoteOfficeViewStatic::kSendTimer);
    }
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(430, 100));
    std::vector<OfficePoint> points;
    uint32_t lastTick = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].type != CUSTOM_MSG_OFFICEVIEW_DRAW) continue;
        EXPECT_LE(sent[i].p1, 14u);
        // Strictly rising, even between messages that come from the same firing of the send timer.
        EXPECT_GT(sent[i].p2, lastTick);
        lastTick = sent[i].p2;
        for (uint32_t k = 0; k < sent[i].p1; ++k) {
            // A point is x at offset 0 and y at offset 4, low byte first. Two bytes of each are
            // enough here: 430 arrives as 174 and 1, and 174 + 256 = 430.
            const uint8_t* p = payloads[i].data() + 8 * k;
            points.push_back({int32_t(p[0] | p[1] << 8), int32_t(p[4] | p[5] << 8)});
        }
    }
    ASSERT_EQ(points.size(), 35u);  // every sample and the end mark
    EXPECT_EQ(points[0], (OfficePoint{100, 100}));
    EXPECT_EQ(points[33], (OfficePoint{430, 100}));
    EXPECT_TRUE(points[34].IsEndMark());
    // On the page: view (200, 100) is page pixel (100, 50).
    ASSERT_NE(view->Model().FindEntry(0), nullptr);
    // The stroke is drawn into the page's own picture, which is what an upload takes later; the
    // flag tells that the page carries marks.
    EXPECT_EQ(view->Model().FindEntry(0)->bAnnotated, 1);
    EXPECT_TRUE(krtest::PixelIs(view->Model().FindEntry(0)->picture, 100, 50, QColor(0, 0, 0), 40));
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 200, 100, QColor(0, 0, 0), 60));

    // Moving without a button streams points and draws nothing.
    Make();
    Tool(CNoteOfficeViewStatic::kChalk);
    Clear();
    for (int i = 0; i < 5; ++i) Sample(QPoint(100 + 10 * i, 200));
    view->OnTimer(CNoteOfficeViewStatic::kSendTimer);
    ASSERT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_DRAW).size(), 1u);
    // Five points fit in one message, and without a release there is no end mark to count.
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_DRAW)[0].p1, 5u);
    EXPECT_EQ(view->Model().FindEntry(0)->bAnnotated, 0);
}

TEST_F(TeacherView, ColourAndClearTools) {
    Make();
    // The colour comes in as red, green, blue from the high byte down. The view keeps it with full
    // alpha, and the room message has the bytes the other way round: 0x112233 goes out as 0x332211
    // under tool code 9.
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_PEN_COLOR, 0x00112233, 0);
    EXPECT_EQ(view->GetPenColor(), 0xFF112233u);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_TOOLS), (std::vector<Sent>{{CUSTOM_MSG_OFFICEVIEW_TOOLS, 9, 0x00332211, 4}}));
    Clear();
    Tool(CNoteOfficeViewStatic::kEraser);
    // Clear is an action and not a tool: it is sent as code 3, but the eraser stays selected.
    Tool(CNoteOfficeViewStatic::kClear);
    EXPECT_EQ(view->GetTool(), CNoteOfficeViewStatic::kEraser);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_TOOLS).back(), (Sent{CUSTOM_MSG_OFFICEVIEW_TOOLS, 3, 0, 4}));
}

TEST_F(TeacherView, SwipesWithTheHandTool) {
    // The first two rows put the needed distance between 350 and 450 pixels. The last is long
    // enough at 450, but its 100 pixels of vertical travel rule it out. No tool is chosen, since a
    // new view starts with the hand.
    const struct {
        QPoint from, to;
        bool strip;
        int lists;
    } rows[] = {
        {{500, 150}, {150, 150}, false, 0},  // 350 left
        {{500, 150}, {50, 150}, true, 0},    // 450 left
        {{50, 150}, {500, 150}, false, 1},   // 450 right
        {{500, 50}, {50, 150}, false, 0},    // 100 down as well
    };
    for (const auto& r : rows) {
        Make();
        // The parent outlives the views made in this loop, so it still holds the messages of the
        // row before.
        parent.got.clear();
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, r.from);
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, r.to);
        EXPECT_EQ(view->PageStrip()->isVisible(), r.strip) << r.from.x() << "->" << r.to.x();
        int lists = 0;
        for (const NoteMsg& m : parent.got) lists += m.message == WM_NOTE_SHOW_LISTS && m.wParam == 1 && m.lParam == 0;
        EXPECT_EQ(lists, r.lists) << r.from.x() << "->" << r.to.x();
    }
}

TEST_F(TeacherView, WheelPageStripResizeAndDoubleClick) {
    Make();
    QWheelEvent down(QPointF(100, 100), view->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, -120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.get(), &down);
    // One notch of 120 moves the seek by 120 page rows; turning the wheel down raises it.
    EXPECT_EQ(view->GetSeek(), 120u);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_EVENT), (std::vector<Sent>{Event(1, 120)}));
    // With the page strip open the wheel does nothing.
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SHOW_LISTS, 0, 1);
    ASSERT_TRUE(view->PageStrip()->isVisible());
    QApplication::sendEvent(view.get(), &down);
    EXPECT_EQ(view->GetSeek(), 120u);
    // Choosing page 3 in the strip: its seek, the jump notices, EVENT (1, seek).
    Clear();
    // Entries count from 0, and an entry's id is the seek of its page: 2 * 420 = 840.
    CNoteFileItemButton* third = view->PageStrip()->Entry(2);
    EXPECT_EQ(third->GetItemId(), uint64_t(2 * kPH));
    QTest::mouseClick(third, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(view->GetSeek(), uint32_t(2 * kPH));
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_EVENT), (std::vector<Sent>{Event(1, 2 * kPH)}));
    // Pages are counted from 0 here. The band covers rows 840 to 989, which lie wholly in page 2
    // (rows 840 to 1259).
    EXPECT_EQ(view->Model().GetFirstReportedPage(), 2u);
    // The strip's pages carry their thumbnails.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view->PageStrip()->Entry(0)), 70, 30, kPage[0], 16));

    Clear();
    view->resize(500, 250);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_CHANGE), (std::vector<Sent>{{CUSTOM_MSG_OFFICEVIEW_CHANGE, 500, 250, 0}}));
    uint32_t tw = 0, th = 0;
    ASSERT_EQ(view->GetTeacherDisplaySize(&tw, &th), 1);
    EXPECT_EQ(tw, 500u);
    // Both pointers are needed; a null one gives 0.
    EXPECT_EQ(view->GetTeacherDisplaySize(nullptr, &th), 0);

    NoteRecordWnd main;
    // The double click goes to the window held in this global. It is set back to 0 before the
    // local window is destroyed, so no handle to a dead window stays behind.
    g_hMainWnd.store(main.GetSafeHwnd());
    QTest::mouseDClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    g_hMainWnd.store(0);
    EXPECT_EQ(main.Count(WM_TOGGLE_TEACH_AREA_FULL), 1);
}

TEST_F(TeacherView, TapePictureAndDocumentId) {
    Make();
    QImage cursorPic(8, 8, QImage::Format_ARGB32);
    cursorPic.fill(QColor(255, 0, 255));
    view->SetCursorPicture(cursorPic);
    // The target is half the view in both directions, so this position becomes (150, 75). The 8 x
    // 8 picture then covers up to (157, 82), and the pixel tested, (152, 77), lies inside.
    cursor = QPoint(300, 150);
    QImage target(300, 150, QImage::Format_ARGB32);
    for (int flag : {0, 1}) {
        // Wiped for each flag, so that the cursor of one pass cannot be taken for that of the
        // next.
        target.fill(Qt::black);
        ASSERT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target),
                                     reinterpret_cast<LPARAM>(&flag)),
                  1);
        EXPECT_TRUE(krtest::PixelIs(target, 20, 20, kPage[0], 16));
        // The cursor at half the client position, in its own size.
        EXPECT_EQ(krtest::PixelIs(target, 152, 77, QColor(255, 0, 255), 8), flag == 1) << flag;
    }
    // A null target is refused with 0.
    EXPECT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, 0, 0), 0);
    uint32_t high = 0, low = 0;
    // The two halves come back through the pointers: high in the first, low in the second.
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_GSID, reinterpret_cast<WPARAM>(&high),
                       reinterpret_cast<LPARAM>(&low));
    EXPECT_EQ(high, kId.High);
    EXPECT_EQ(low, kId.Low);
}

// The cursor follows the tool and the drag, and the tape draws the current
// one (the generated skin's 32 x 32 placeholders, each its own colour).
TEST_F(TeacherView, CursorsFollowToolAndDragIntoTheTape) {
    // The skin root has to be in place while Make builds the view. The later steps still find
    // their pictures after the root has changed, so the view holds them by then.
    SetSkinFileRoot(krtest::SkinRoot());
    Make();
    SetSkinFileRoot(std::string());
    const QColor openHand(0x20, 0xa0, 0xf0), closedHand(0x80, 0x20, 0xf0), chalk(0xf0, 0xf0, 0xf0),
        eraser(0xf0, 0x80, 0x20);
    const QPoint at(300, 150);
    cursor = at;
    QImage target(300, 150, QImage::Format_ARGB32);
    // Paints the tape with the cursor into the shared target and returns one pixel. The target
    // stays filled, and the second check of each step reads it.
    auto tapeAt = [&](int x, int y) {
        int flag = 1;
        target.fill(Qt::black);
        krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&target),
                           reinterpret_cast<LPARAM>(&flag));
        return target.pixelColor(x, y);
    };
    // The steps run in order on one view and build on each other: the button pressed with the
    // chalk, for one, is still held when the eraser is chosen.
    const struct {
        const char* what;
        std::function<void()> step;
        QColor picture;
        QPoint hotSpot;
    } steps[] = {
        {"initial hand", [] {}, openHand, {15, 15}},
        {"press with the hand", [&] { QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, at); }, closedHand,
         {15, 16}},
        {"release", [&] { QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, at); }, openHand, {15, 15}},
        {"press, then a move without a button",
         [&] {
             // The closed hand must not stay when the release is missed; the first move without a
             // button opens it again.
             QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, at);
             Move(view.get(), at, Qt::NoButton);
         },
         openHand, {15, 15}},
        {"chalk", [&] { Tool(1); }, chalk, {3, 28}},
        {"press with chalk", [&] { QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, at); }, chalk, {3, 28}},
        {"eraser", [&] { Tool(2); }, eraser, {16, 16}},
        {"clear keeps the tool's cursor", [&] { Tool(3); }, eraser, {16, 16}},
        {"hand again", [&] { Tool(8); }, openHand, {15, 15}},
    };
    for (const auto& s : steps) {
        // The 32 x 32 picture has its top left at (150, 75), so this is a pixel near its middle.
        s.step();
        // The cursor at half the client position, in its own size.
        const QColor got = tapeAt(150 + 16, 75 + 16);
        EXPECT_TRUE(std::abs(got.red() - s.picture.red()) <= 8 && std::abs(got.green() - s.picture.green()) <= 8 &&
                    std::abs(got.blue() - s.picture.blue()) <= 8)
            << s.what << ": " << got.name().toStdString();
        // The hot spot does not shift the picture on the tape. If it did, the open hand with its
        // hot spot at 15 would begin at x = 135 and cover this pixel at 142.
        EXPECT_TRUE(krtest::PixelIs(target, 150 - 8, 75 + 16, kPage[0], 16)) << s.what;
        EXPECT_EQ(view->cursor().hotSpot(), s.hotSpot) << s.what;
    }
}

// Two messages that nothing sends yet.
TEST_F(TeacherView, PageListAndToggleClickMessages) {
    Make();
    krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SHOW_PAGE_LIST, 0, 0);
    EXPECT_TRUE(view->PageStrip()->isVisible());
    const QPoint on = view->ToggleButton()->mapToGlobal(QPoint(5, 5));
    // Screen position with x in the low 16 bits and y in the high 16. The message takes the
    // address of this value and not the value itself, so it must live until the call returns.
    uint32_t packed = uint32_t(on.x() & 0xFFFF) | uint32_t(on.y()) << 16;
    EXPECT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_TOGGLE_CLICK, 1, reinterpret_cast<LPARAM>(&packed)), 1);
    // A point of the view away from the toggle, for which the message answers 0.
    const QPoint off = view->mapToGlobal(QPoint(5, 250));
    packed = uint32_t(off.x() & 0xFFFF) | uint32_t(off.y()) << 16;
    EXPECT_EQ(krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_TOGGLE_CLICK, 1, reinterpret_cast<LPARAM>(&packed)), 0);
}

// The toggle looks transparent: wherever it is moved, it takes the view's
// picture under it as its background.
TEST_F(TeacherView, AMovedToggleTakesThePictureUnderIt) {
    Make();
    CNoteToggleButton* t = view->ToggleButton();
    for (const QPoint at : {QPoint(60, 40), QPoint(200, 150)}) {
        // The move alone has to renew the background; nothing is painted or asked for before the
        // picture is read.
        t->move(at);
        const QImage* back = t->GetImage(CNoteStaticButton::kBackSlot);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(back->size(), t->size());
        // At the full size of the view the tape picture is not scaled, so the toggle's geometry
        // can be cut from it directly. The flag is 0 to keep the cursor out of the comparison.
        QImage own(view->size(), QImage::Format_ARGB32);
        int flag = 0;
        krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&own),
                           reinterpret_cast<LPARAM>(&flag));
        const QPoint mid = t->geometry().center();
        // Both sides are brought to one format first, since images that differ in format do not
        // compare equal.
        EXPECT_EQ(back->convertToFormat(QImage::Format_ARGB32), own.copy(t->geometry())) << at.x();
        EXPECT_TRUE(krtest::PixelIs(krtest::Render(t), t->width() / 2, t->height() / 2, QColor(own.pixel(mid)), 8));
    }
}

TEST_F(TeacherView, InitialisingFailsWithoutFolderOrPages) {
    CNoteOfficeViewStatic v(&parent);
    v.resize(kVW, kVH);
    EXPECT_EQ(v.InitOfficeView(1, 0, dir + "/none", 4, 1, 0), 0);
    // The same view is used for all three calls: a failed start leaves it fit for a later one that
    // succeeds.
    EXPECT_EQ(v.InitOfficeView(1, 0, pages, 0, 1, 0), 0);
    EXPECT_EQ(v.InitOfficeView(1, 0, pages, 4, 1, 0), 1);
}

// Against three fake document servers --------------------------------------------------

class TeacherViewServers : public TeacherView {
protected:
    void SetUp() override {
        TeacherView::SetUp();
        if (HasFatalFailure()) return;
        servers.Start(dir, 60000);
        if (HasFatalFailure()) return;
        ex = servers.Exchange(servers.BothCaches(), 31, 1001, 1001);
        // Page-outs leave through the exchange and not through the view's sink, so they are
        // recorded apart. For them the first parameter is the page number, counted from 0.
        ex->SetRoomSender([this](uint16_t type, uint32_t p1, uint32_t, const std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> lk(lock);
            if (type == CUSTOM_MSG_OFFICEVIEW_PAGE_OUT) pageOuts.push_back(p1);
        });
    }
    void TearDown() override {
        // The order matters: the view holds a plain pointer to the exchange, and the exchange
        // talks to the servers, so they go in that order. The base class then finds the view
        // already gone.
        view.reset();
        ex.reset();
        servers.Stop();
        TeacherView::TearDown();
    }
    size_t PageOuts() {
        std::lock_guard<std::mutex> lk(lock);
        return pageOuts.size();
    }
    void Stroke(QPoint from, QPoint to) {
        // Pressed before the first sample, or the points would only be hover points. Two samples
        // are needed, as a segment runs from one to the next.
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, from);
        Sample(from);
        Sample(to);
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, to);
    }
    void WheelBy(int notches) {
        // Negative notches scroll down: -4 from the top gives seek 480.
        for (int i = 0; i < std::abs(notches); ++i) view->OnMouseWheel(notches < 0 ? -120 : 120);
    }

    doctest::DocServers servers;
    fakeweb::FakeWeb (&web)[3] = servers.web;
    std::unique_ptr<CNoteDocimgUpdata> ex;
    std::vector<uint32_t> pageOuts;
};

TEST_F(TeacherViewServers, AMarkedPageIsUploadedEachTimeItLeavesWithNewMarks) {
    Make(ex.get());
    Tool(CNoteOfficeViewStatic::kChalk);
    Stroke(QPoint(100, 100), QPoint(200, 120));
    // The band is then rows 480 to 629, while page 0 ends at row 419.
    WheelBy(-4);  // seek 480: page 0 leaves
    ASSERT_TRUE(krtest::WaitFor([&] { return PageOuts() == 1; }, 10s));
    for (int s = 0; s < 3; ++s) {
        // The picture must be at all three servers, not just at one.
        EXPECT_EQ(web[s].StoredCache().size(), 1u) << s;
        EXPECT_TRUE(web[s].WaitCount("SaveCacheInfo", 1, 5000)) << s;
    }
    Clear();
    WheelBy(4);  // back: page 0 comes in again
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_PAGE_IN), (std::vector<Sent>{{CUSTOM_MSG_OFFICEVIEW_PAGE_IN, 0, 0, 8}}));
    // A wrong upload here would show in the final list as an extra 0 between the first two
    // entries.
    WheelBy(-4);  // out again without new marks: nothing
    // At seek 480, view row 200 is page row 480 + 200 / 2 = 580, which is row 160 of page 1.
    Stroke(QPoint(100, 200), QPoint(200, 220));  // marks page 1 (rows 580 to 590)
    WheelBy(4);
    Stroke(QPoint(100, 100), QPoint(200, 120));
    WheelBy(-4);
    ASSERT_TRUE(krtest::WaitFor([&] { return PageOuts() == 3; }, 10s));
    // Taken only after the wait, because PageOuts locks the same mutex.
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(pageOuts, (std::vector<uint32_t>{0, 1, 0}));
}

TEST_F(TeacherViewServers, ClearDeletesTheCachedPagesOfTheReportedRange) {
    Make(ex.get());
    // Seek 480 shows rows 480 to 629, all of them within page 1 (rows 420 to 839).
    WheelBy(-4);  // reported pages 1 to 1
    Tool(CNoteOfficeViewStatic::kClear);
    ASSERT_TRUE(web[2].WaitCount("DeleteCacheFile", 1, 5000));
    std::vector<std::string> seqs;
    for (const auto& r : web[0].Requests())
        if (r.Param("a") == "DeleteCacheFile") seqs.push_back(r.Param("seq"));
    // Only the page in view loses its cached picture; page 0 is not asked for.
    EXPECT_EQ(seqs, (std::vector<std::string>{"1"}));
}

TEST_F(TeacherViewServers, RestoredDocumentShowsItsMarksOnceTheLateCacheAnswers) {
    // Page 0's annotated picture in the cache: dark grey.
    QImage marked(kPW, kPH, QImage::Format_ARGB32);
    marked.fill(QColor(40, 40, 40));
    // Goes through the exchange without a view, as if an earlier session had left the marked page
    // behind.
    ex->AddPageJob(kId, 0, marked);
    ASSERT_TRUE(krtest::WaitFor([&] { return PageOuts() == 1; }, 10s));
    // The record has to be stored before the view asks for it, and before the server is slowed.
    ASSERT_TRUE(web[2].WaitCount("SaveCacheInfo", 1, 5000));
    fakeweb::DocKnobs slow;
    slow.stallMs = 1500;
    web[0].SetDocKnobs(slow);

    // Counts turns of the event loop. At 20 ms a beat, the stall of 1500 ms leaves room for about
    // 75; a fetch that blocked this thread would leave only a few.
    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
    beat.start(20);
    // With fresh at 0 the view asks the cache for earlier marks while it shows the page from the
    // folder.
    Make(ex.get(), 0);
    // The plain page shows meanwhile, and the GUI thread keeps running.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 100, 100, kPage[0], 16));
    ASSERT_TRUE(krtest::WaitFor(
        [&] { return view->Model().FindEntry(0) && view->Model().FindEntry(0)->bAnnotated == 1; }, 10s));
    EXPECT_GT(ticks, 20);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 100, 100, QColor(40, 40, 40), 16));

    // Destroyed while the fetch stalls: returns at once.
    slow.stallMs = 60000;
    web[0].SetDocKnobs(slow);
    Make(ex.get(), 0);
    // The count includes the fetch of the first view, so 2 means this view's request has reached
    // the server and the view is destroyed in the middle of it.
    ASSERT_TRUE(web[0].WaitCount("DownLoadCacheFile", 2, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    view.reset();
    // Far below the stall of 60 seconds, so the destructor cannot have waited for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

}  // namespace
