// The teacher's teaching area on the offscreen platform, with the real
// board and document views and a recording room sink: the layout, views made
// from records, showing and closing documents with the room messages they
// give, the synchronisation, and the routing of board requests.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <filesystem>
#include <mutex>
#include <thread>

#include "DocTestKit.h"
#include "FakeWeb.h"
#include "NoteDocimgUpdata.h"
#include "KRMainWndMsg.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "KRWndMessages.h"
#include "NoteGraphChoosePanal.h"
#include "NoteOfficeViewStatic.h"
#include "NoteParentStatic.h"
#include "NotePPTViewStatic.h"
#include "NoteStatic.h"
#include "NoteTestWnd.h"
#include "NoteToggleButton.h"
#include "VentrelInfoEducation.h"

namespace {

namespace fs = std::filesystem;

// Size given to the area in SetUp. The expected rectangles of the layout test are worked out from
// these two, so they follow a change here.
constexpr int kW = 1000, kH = 700;
// The low half comes first in the braces, the high half second. kMissing is never opened, which
// makes it the unknown id.
const GSID kDoc{0x1111, 0x1C0}, kDeck{0x2222, 0x1C0}, kMissing{0x9999, 0x1C0};

// A room message as the sink saw it, with its payload already decoded so that tests can compare
// fields.
struct Sent {
    uint16_t type;
    uint32_t p1, p2;
    OFFICE_SYNC_PARAM param;
};

// Base of the area tests. The area gets its inputs (send mode, sharing, cursor) from callbacks and
// its outputs end in `sent` and `strip`, so a test changes a field, sends a window message or
// calls OnTimer, and then reads what was recorded.
class TeachingArea : public KRTempDirTest {
protected:
    TeachingArea() : KRTempDirTest("kr_teacharea_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be
        // asked for here before `dir` is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        pages = dir + "/pages";
        fs::create_directories(pages);
        // The page number sits in the green part: page 0 is (200, 0, 30), page 1 (200, 30, 30),
        // page 2 (200, 60, 30). The thumbnail test recognises page 0 by it.
        for (int i = 0; i < 3; ++i) doctest::WriteFlatPage(pages + doctest::PageName(i), 300, 420, QColor(200, 30 * i, 30));
        // The tests' flat skin: each picture a rectangle of its own colour.
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        // Created after the skin is loaded, because a file list made without a skin has no picture
        // on its open button.
        area = std::make_unique<CNoteParentStatic>();
        // No web service in the plain tests; ShownDocument puts a real exchange in its place.
        area->SetExchange(nullptr);
        area->SetTeacherSource([] { return 1; });
        // The callbacks read the fixture's fields when they are called, so a test may change
        // sendMode or share between two ticks without setting anything on the area.
        area->SetSendModeSource([this] { return sendMode; });
        area->SetShareSource([this] { return share; });
        area->SetToolStripWnd(strip.GetSafeHwnd());
        // The sink captures the fixture and takes `lock`, as Of and Clear do; new code that
        // touches `sent` must take it too.
        area->SetSink([this](const OfficeWireMessage& m) {
            std::lock_guard<std::mutex> lk(lock);
            Sent s{m.type, m.param1, m.param2, {}};
            // The result is not looked at: a message whose payload is no sync parameter, such as a
            // delete, is still recorded for its type and p1, p2.
            DecodeOfficeSyncParam(m.payload, &s.param);
            sent.push_back(s);
            return true;
        });
        area->resize(kW, kH);
        area->show();
    }
    void TearDown() override {
        // The area goes first. Its sink uses `lock` and `sent`, which are declared after it and
        // would otherwise be destroyed before it.
        area.reset();
        FreeSkinBitmap();
        KRTempDirTest::TearDown();
    }
    // Builds the record that announces a converted document. The pictures are found through
    // szFolder, so the path in szName needs no real file; its ending only goes with the
    // presentation flag.
    OfficeViewInitRecord Record(GSID id, int count, int presentation = 0) const {
        OfficeViewInitRecord r;
        r.nFresh = 1;
        r.nPresentation = presentation;
        r.uGSIDLow = id.Low;
        r.uGSIDHigh = id.High;
        r.nPageCount = count;
        snprintf(r.szName, sizeof r.szName, "C:\\docs\\%s", presentation ? "deck.pptx" : "lesson.docx");
        snprintf(r.szFolder, sizeof r.szFolder, "%s", pages.c_str());
        return r;
    }
    // Returns the area's answer, 1 for a view made and 0 for none. With show 0 the view is made
    // but not selected. The record is a local, so its address is good only during the call.
    LRESULT Open(GSID id, int count = 3, int presentation = 0, int show = 1) {
        OfficeViewInitRecord r = Record(id, count, presentation);
        return krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_VIEW_INIT, reinterpret_cast<WPARAM>(&r), show);
    }
    // For messages that carry the id itself in the two parameters; GSID::FromParams is the way
    // back. The thumbnail request differs and takes the address of an id.
    void Msg(UINT m, GSID id) { krgui::SendMessage(area->GetSafeHwnd(), m, id.WParam(), id.LParam()); }
    // Gives copies in order of arrival, so the result stays valid while further messages come in.
    std::vector<Sent> Of(uint16_t type) {
        std::lock_guard<std::mutex> lk(lock);
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }
    // Called after the preparing steps, since opening a document already sends messages of its own
    // that would spoil the counts.
    void Clear() {
        std::lock_guard<std::mutex> lk(lock);
        sent.clear();
        strip.got.clear();
    }

    std::string pages;
    NoteRecordWnd strip;
    std::unique_ptr<CNoteParentStatic> area;
    // With send mode 1 and share 0 the synchronisation carries the shown document; the tests that
    // need something else change these.
    int sendMode = 1;
    int share = 0;
    std::mutex lock;
    std::vector<Sent> sent;
};

TEST_F(TeachingArea, LayoutPlacesBoardStripListAndViews) {
    ASSERT_EQ(Open(kDoc), 1);
    // QRect made from two points includes both corners, hence the extra -1. The board runs from
    // (9, 10) to (989, 666), which is 981 by 657. The strip keeps its bottom at 687 and grows
    // upwards: its top is 666, 616 or 573, its height 22, 72 or 115.
    const struct {
        const char* what;
        QRect got, want;
    } rows[] = {
        {"board", area->BoardRect(), QRect(QPoint(9, 10), QPoint(kW - 10 - 1, kH - 33 - 1))},
        {"strip collapsed", area->StripRect(1), QRect(QPoint(9, kH - 34), QPoint(kW - 11, kH - 13))},
        {"strip expanded", area->StripRect(2), QRect(QPoint(9, kH - 84), QPoint(kW - 11, kH - 13))},
        {"strip with panel", area->StripRect(3), QRect(QPoint(9, kH - 127), QPoint(kW - 11, kH - 13))},
        {"list", area->ListRect(), QRect(QPoint(9, 10), QPoint(159, kH - 22 - 1))},
        {"view", area->FindView(kDoc)->geometry(), area->BoardRect()},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(TeachingArea, RecordsMakeViewsAndEntries) {
    EXPECT_EQ(Open(kDoc, 0), 0) << "no pages: no view";
    EXPECT_EQ(area->ViewCount(), 0u);
    EXPECT_EQ(area->FileList()->EntryCount(), 1u) << "only the board's entry";

    // The presentation flag chooses the slide view class, and the entry appears in the list even
    // though nothing is selected.
    ASSERT_EQ(Open(kDeck, 3, 1, 0), 1);
    EXPECT_NE(dynamic_cast<CNotePPTViewStatic*>(area->FindView(kDeck)), nullptr);
    EXPECT_TRUE(area->CurrentId().IsBoard()) << "show flag 0 selects nothing";
    ASSERT_NE(area->FileList()->FindEntry(kDeck.Value()), nullptr);

    ASSERT_EQ(Open(kDoc), 1);
    EXPECT_EQ(dynamic_cast<CNotePPTViewStatic*>(area->FindView(kDoc)), nullptr);
    EXPECT_EQ(area->CurrentId(), kDoc);
    EXPECT_TRUE(area->FindView(kDoc)->isVisible());
    EXPECT_FALSE(area->Board()->isVisible());
    // The board, the deck and the document: opening the second view leaves the first one in place.
    EXPECT_EQ(area->FileList()->EntryCount(), 3u);
}

TEST_F(TeachingArea, SelectAnnouncesTheShownItem) {
    ASSERT_EQ(Open(kDoc), 1);
    Clear();
    // An unknown id is not ignored: the current item is announced again, to the room and to the
    // strip.
    Msg(WM_NOTE_SELECT_ITEM, kMissing);
    EXPECT_EQ(area->CurrentId(), kDoc) << "an unknown id keeps the current item";
    const auto starts = Of(CUSTOM_MSG_OFFICEVIEW_START);
    ASSERT_EQ(starts.size(), 1u);
    // The sizes depend on the view's geometry, so the expectation is taken from the view instead
    // of from fixed numbers.
    const OFFICE_SYNC_PARAM want = area->FindView(kDoc)->FillSyncParam();
    EXPECT_EQ(starts[0].param.Id(), kDoc);
    EXPECT_EQ(starts[0].param.nPageCount, 3);
    EXPECT_EQ(starts[0].param.nPageWidth, want.nPageWidth);
    EXPECT_EQ(starts[0].param.uTeacherViewWidth, want.uTeacherViewWidth);
    ASSERT_EQ(strip.Count(WM_NOTE_CURRENT_DOCUMENT), 1);
    // Reads the first message since Clear, so the strip must get the current document before
    // anything else.
    EXPECT_EQ(GSID::FromParams(strip.got[0].wParam, strip.got[0].lParam), kDoc);

    Clear();
    // The empty id stands for the board.
    Msg(WM_NOTE_SELECT_ITEM, GSID{});
    EXPECT_TRUE(area->Board()->isVisible());
    ASSERT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_START).size(), 1u);
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_START)[0].param.nPageHeight, 1400) << "the board's default page size";
}

TEST_F(TeachingArea, CloseShowsTheBoardAndTellsTheRoom) {
    ASSERT_EQ(Open(kDoc), 1);
    Clear();
    Msg(WM_NOTE_OFFICE_CLOSE, kDoc);
    EXPECT_EQ(area->ViewCount(), 0u);
    EXPECT_EQ(area->FileList()->FindEntry(kDoc.Value()), nullptr);
    EXPECT_TRUE(area->CurrentId().IsBoard());
    EXPECT_TRUE(area->Board()->isVisible());
    const auto deletes = Of(CUSTOM_MSG_OFFICEDELETE);
    ASSERT_EQ(deletes.size(), 1u);
    // The delete message has the high half first, the reverse of GSID's braces: p1 is 0x1C0 and p2
    // is 0x1111.
    EXPECT_EQ(deletes[0].p1, kDoc.High);
    EXPECT_EQ(deletes[0].p2, kDoc.Low);
    EXPECT_TRUE(Of(CUSTOM_MSG_OFFICEVIEW_START).empty());
    // Falling back to the board sends no start message; the room learns of it from the next
    // synchronisation. The tick is called directly, so the test need not wait for a timer.
    area->OnTimer(CNoteParentStatic::kSyncTimer);
    ASSERT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM).size(), 1u);
    EXPECT_TRUE(Of(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM)[0].param.Id().IsBoard());
}

TEST_F(TeachingArea, SyncCarriesTheShownDocumentUnlessTheRoomSeesSomethingElse) {
    ASSERT_EQ(Open(kDoc), 1);
    // Only share 0 together with send mode 1 lets the document through. The other rows each change
    // one of the two and must give an empty parameter, whose id reads as the board and whose page
    // count is 0.
    const struct {
        const char* what;
        int share, mode;
        bool zero;
    } rows[] = {
        {"document shown", 0, 1, false},
        {"desktop shared", 1, 1, true},
        {"send mode 0", 0, 0, true},
        {"send mode 2", 0, 2, true},
    };
    for (const auto& r : rows) {
        Clear();
        share = r.share;
        sendMode = r.mode;
        area->OnTimer(CNoteParentStatic::kSyncTimer);
        const auto syncs = Of(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM);
        ASSERT_EQ(syncs.size(), 1u) << r.what;
        EXPECT_EQ(syncs[0].param.Id().IsBoard(), r.zero) << r.what;
        EXPECT_EQ(syncs[0].param.nPageCount, r.zero ? 0 : 3) << r.what;
    }
}

TEST_F(TeachingArea, GesturesTurnThePageWithoutARoomMessage) {
    ASSERT_EQ(Open(kDoc), 1);
    // The position is compared before and after because the test only needs the page to move, not
    // by how much.
    const uint32_t before = area->FindView(kDoc)->GetSeek();
    Clear();
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GESTURE, 0, 0);
    const uint32_t after = area->FindView(kDoc)->GetSeek();
    EXPECT_NE(after, before);
    EXPECT_TRUE(Of(CUSTOM_MSG_OFFICEVIEW_START).empty());
    EXPECT_TRUE(Of(CUSTOM_MSG_OFFICEVIEW_EVENT).empty());
    // The new position travels with the regular synchronisation instead of a message of its own.
    area->OnTimer(CNoteParentStatic::kSyncTimer);
    ASSERT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM).size(), 1u);
    EXPECT_EQ(uint32_t(Of(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM)[0].param.nSeek), after);
}

TEST_F(TeachingArea, TapeRequestsFollowTheShownItem) {
    QImage picture(96, 59, QImage::Format_ARGB32);
    // Starts at 0, so the 1 expected for the board can only come from the area's answer.
    int flag = 0;
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&picture),
                       reinterpret_cast<LPARAM>(&flag));
    EXPECT_EQ(flag, 1) << "board";
    ASSERT_EQ(Open(kDoc), 1);
    flag = 0;
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&picture),
                       reinterpret_cast<LPARAM>(&flag));
    EXPECT_EQ(flag, 0) << "document";
    uint32_t high = 0, low = 0;
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_GSID, reinterpret_cast<WPARAM>(&high),
                       reinterpret_cast<LPARAM>(&low));
    // The message fills the high half through wParam and the low half through lParam, while GSID
    // takes low first. The inner parentheses keep the macro from splitting at the comma in the
    // braces.
    EXPECT_EQ((GSID{low, high}), kDoc);
    EXPECT_EQ(krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_HISTORY_PAGE, 0, 0), 0)
        << "history buttons reach the board only while it is shown";
}

}  // namespace

namespace {

// Stands in for the lesson object so that no modal box stops the test. Each box is kept as
// "caption|text", and the answer 1 lets the in-class tip go on to the file dialog.
class BoxLesson : public CVentrelInfoEducation {
public:
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned) override {
        boxes.push_back(caption + "|" + text);
        return 1;
    }
    std::vector<std::string> boxes;
};

TEST(DocumentList, OpenRefusesBeforeAnythingIsConverted) {
    krtest::GuiApp();
    const std::string tip = "小贴士@5|", types = "当前版本仅支持Word、ppt、wps文档的展示";
    // The rows show the order of the checks. A full list and a busy converter refuse before the
    // file dialog, the type and the length of the path only after it. Room status 3 adds a tip in
    // front, so that row expects two boxes in sequence.
    const struct {
        const char* what;
        int roomStatus, documents, busy;
        std::string path;
        std::vector<std::string> boxes;
        bool asked;  // the file dialog was shown
    } rows[] = {
        {"another type", 1, 0, 0, "/d/table.xls", {tip + types}, true},
        {"another type in capitals", 1, 0, 0, "/d/TABLE.XLS", {tip + types}, true},
        {"in class: the tip, then on", 3, 0, 0, "/d/table.xls",
         {tip + "在上课前预先准备上课用的文档，能提高课堂效率<br/>点击确定继续", tip + types}, true},
        {"five documents", 1, 5, 0, "/d/a.docx", {"|文档展示数目已达到上限，请关闭暂不使用的文档"}, false},
        {"busy", 1, 0, 1, "/d/a.docx", {"|设备使用中"}, false},
        {"too long for the register", 1, 0, 0, "/d/" + std::string(260, 'x') + ".docx",
         {"OFFICE展示错误|文件展示失败"}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BoxLesson lesson;
        lesson.SetRoomStatus(static_cast<uint8_t>(r.roomStatus));
        CVentrelInfoBase* before = g_pVentrel;
        // The panel reaches its message boxes through this global, which now points at a local. It
        // must be restored before the row ends, so no ASSERT may stand between here and the
        // restoring line.
        g_pVentrel = &lesson;
        CNoteFileListPanel panel;
        bool asked = false;
        panel.SetFileChooser([&] {
            asked = true;
            return QString::fromStdString(r.path);
        });
        // Entries are put straight into the list, without views. The ids run from 1, so that none
        // is the board's and no two are equal.
        for (int i = 1; i <= r.documents; ++i) panel.AddDocumentEntry(GSID{uint32_t(i), 1}, "d");
        panel.Converter().SetPrinterUsedStatic(r.busy);
        panel.OnOpenDocument();
        g_pVentrel = before;
        EXPECT_EQ(lesson.boxes, r.boxes);
        EXPECT_EQ(asked, r.asked);
        // The busy state must be just what the row set: 1 stays 1, and a refused file does not
        // turn 0 into 1.
        EXPECT_EQ(panel.IsConverterBusy(), r.busy) << "nothing started";
        EXPECT_EQ(panel.Converter().GetDocumentGSID(), 0u);
    }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The teaching area with local web servers and a real exchange, for the tests in which the area
// reads or stores the shown document.
class ShownDocument : public TeachingArea {
protected:
    void SetUp() override {
        TeachingArea::SetUp();
        if (HasFatalFailure()) return;
        servers.Start(dir, 30000);
        exchange = servers.Exchange("", 31, 7, 7);
        area->SetExchange(exchange.get());
    }
    void TearDown() override {
        // The area holds a plain pointer to the exchange and must go before it, and the servers
        // stop last. The base TearDown then resets an empty pointer, which does nothing.
        area.reset();
        exchange.reset();
        servers.Stop();
        TeachingArea::TearDown();
    }
    doctest::DocServers servers;
    std::unique_ptr<CNoteDocimgUpdata> exchange;
};

TEST_F(ShownDocument, TheRoomsShownDocumentIsSelectedAfterCreation) {
    // Opened without being shown, so that only the web service's answer can make it the current
    // item.
    ASSERT_EQ(Open(kDoc, 3, 0, 0), 1);
    servers.web[0].SetAction("GetShellOfficeGSID",
                             fakeweb::Reply::Json("{\"error\":0,\"value\":\"" + GsidText(kDoc) + "\"}"));
    area->OnTimer(CNoteParentStatic::kShownDocTimer);
    // The answer arrives after OnTimer has returned, so the selection has to be waited for.
    ASSERT_TRUE(krtest::WaitFor([&] { return area->CurrentId() == kDoc; }, 10s));
    EXPECT_EQ(Of(CUSTOM_MSG_OFFICEVIEW_START).size(), 1u);
    // Select stores the shown document with the colour as 0x00BBGGRR.
    ASSERT_TRUE(servers.web[0].WaitCount("SetShellOfficeGSID", 1, 5000));
}

// The web service keeps the pen colour as 0x00BBGGRR.
TEST_F(ShownDocument, SelectStoresTheShownDocumentWithItsColourAsColorRef) {
    ASSERT_EQ(Open(kDoc), 1);
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_PEN_COLOR, 0x00112233, 0);
    Msg(WM_NOTE_SELECT_ITEM, kDoc);
    // Two stores are expected: Open makes the first by showing the document, the select message
    // the second. Setting the colour alone stores nothing, as the exact count below confirms.
    ASSERT_TRUE(servers.web[0].WaitCount("SetShellOfficeGSID", 2, 5000));
    std::vector<fakeweb::RecordedRequest> sets;
    for (const auto& r : servers.web[0].Requests())
        if (r.Param("a") == "SetShellOfficeGSID") sets.push_back(r);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].Param("gsid"), GsidText(kDoc));
    // The pen colour 0x00112233 has its red and blue bytes exchanged, giving 0x332211, and is sent
    // as decimal text: 3351057.
    EXPECT_EQ(sets[1].Param("color"), std::to_string(0x332211));
}

TEST_F(ShownDocument, AStalledReadIsAbandonedWhenTheAreaGoes) {
    // Atomic because the handler runs on a server thread while the test reads and sets them.
    std::atomic<int> release{0}, answered{0}, asked{0};
    servers.web[0].SetActionHandler("GetShellOfficeGSID", [&](const fakeweb::RecordedRequest&) {
        asked.store(1);
        // Holds the answer back until released, for 2000 × 10 ms = 20 s at the most, so the server
        // thread ends in any case.
        for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        answered.store(1);
        return fakeweb::Reply::Json("{\"error\":0,\"value\":\"1\"}");
    });
    area->OnTimer(CNoteParentStatic::kShownDocTimer);
    // The request must have reached the server before the area is destroyed, or nothing would be
    // under way to abandon.
    ASSERT_TRUE(krtest::WaitFor([&] { return asked.load() == 1; }, 10s));
    area.reset();
    EXPECT_EQ(answered.load(), 0) << "the area waited for the server";
    release.store(1);
    servers.Stop();  // the handler uses this test's counters
}

}  // namespace

namespace {

TEST_F(TeachingArea, TheStripCollapsesAfterTheCursorLeftUnlessLayoutIsLocked) {
    // 50 pixels beyond the right edge, so outside the area whatever the real pointer does.
    QPoint cursor = area->mapToGlobal(QPoint(kW + 50, 10));
    area->SetCursorSource([&] { return cursor; });
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 3, 0);
    EXPECT_EQ(area->LayoutState(), 3);
    EXPECT_FALSE(area->FileList()->isVisible());
    area->OnTimer(CNoteParentStatic::kListsTimer);
    EXPECT_EQ(area->LayoutState(), 1);
    EXPECT_TRUE(area->FileList()->isVisible());

    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 2, 0);
    // Switching the strip off does two things: it collapses an open strip at once, and it makes
    // later layout requests have no effect.
    area->EnableToolsStrip(0);
    EXPECT_EQ(area->LayoutState(), 1) << "collapsed first";
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_CHANGE_LAYOUT, 2, 0);
    EXPECT_EQ(area->LayoutState(), 1) << "a hover changes nothing";
}

}  // namespace

namespace {

TEST_F(TeachingArea, ThumbnailsComeFromTheBoardOrTheDocumentsBand) {
    ASSERT_EQ(Open(kDoc), 1);
    QImage thumb(CNoteParentStatic::kThumbW, CNoteParentStatic::kThumbH, QImage::Format_ARGB32);
    // Neither the page nor the board is expected to give magenta here, so a pixel that still has
    // it was not drawn.
    thumb.fill(Qt::magenta);
    // Without a picture to draw into the request answers 0.
    EXPECT_EQ(krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_THUMBNAIL, reinterpret_cast<WPARAM>(&kDoc), 0), 0);
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_THUMBNAIL, reinterpret_cast<WPARAM>(&kDoc),
                       reinterpret_cast<LPARAM>(&thumb));
    // The colour of page 0, with a tolerance because the page is scaled down into the thumbnail.
    EXPECT_TRUE(krtest::ColorNear(thumb.pixel(70, 35), QColor(200, 0, 30).rgb(), 12))
        << std::hex << thumb.pixel(70, 35);
    const GSID board{};
    ASSERT_EQ(area->BindWritingPad(), 1);  // the board draws once bound
    thumb.fill(Qt::magenta);
    // The document is still the shown item; the id in the request decides whose picture is drawn.
    krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_GET_THUMBNAIL, reinterpret_cast<WPARAM>(&board),
                       reinterpret_cast<LPARAM>(&thumb));
    EXPECT_NE(thumb.pixel(70, 35), QColor(Qt::magenta).rgb()) << "the board drew into it";
}

}  // namespace

namespace {

// The toggles' normal pictures: the full-screen pair's is the skin's
// 0xc03030 square, the other pair's 0x3030c0.
bool ShowsFullScreen(const CNoteToggleButton* t) {
    const QImage* normal = t->GetImage(0);
    return normal && krtest::ColorNear(normal->pixel(16, 16), QColor(0xc0, 0x30, 0x30).rgb(), 4);
}

TEST_F(TeachingArea, TheFullScreenStateReachesTheBoardEveryViewAndTheSlideMenu) {
    ASSERT_EQ(Open(kDoc), 1);
    // The deck is now shown and the document hidden, so the loop also proves that a hidden view
    // gets the state.
    ASSERT_EQ(Open(kDeck, 3, 1), 1);
    auto* deck = dynamic_cast<CNotePPTViewStatic*>(area->FindView(kDeck));
    ASSERT_NE(deck, nullptr);
    const CNoteToggleButton* toggles[] = {area->Board()->GetToggleButton(), area->FindView(kDoc)->ToggleButton(),
                                          deck->ToggleButton()};
    for (const int state : {1, 0}) {
        SCOPED_TRACE(state);
        area->SetFullScreenState(state);
        for (const CNoteToggleButton* t : toggles) EXPECT_EQ(ShowsFullScreen(t), state == 1);
        // The entry is found by its position, the eighth; an action put in front of it moves the
        // index.
        EXPECT_EQ(deck->Menu()->actions()[7]->text().toStdString(), state == 1 ? "退出全屏" : "全屏");
    }
}

TEST_F(TeachingArea, PenPointsToolsColourAndShapesGoToTheShownItem) {
    CNoteStatic* board = area->Board();
    const HWND h = area->GetSafeHwnd();
    // The board shown: the list gives way to the pen, the board takes the rest.
    ASSERT_TRUE(area->FileList()->isVisible());
    EXPECT_EQ(krgui::SendMessage(h, WM_NOTE_PEN_POINTS, 0, 0), 1);
    EXPECT_FALSE(area->FileList()->isVisible());
    // The number in the message is the board's own tool constant, while GetToolType answers with
    // the draw object's type; the two sets are separate.
    krgui::SendMessage(h, WM_NOTE_SELECT_TOOL, CNoteStatic::kToolEraser, 0);
    ASSERT_NE(board->GetTool(), nullptr);
    EXPECT_EQ(board->GetTool()->GetToolType(), CNoteDrawObject::kEraser);
    krgui::SendMessage(h, WM_NOTE_GRAPH_TYPE, 3, 0);
    EXPECT_EQ(board->GetGraphType(), 3);

    // A document shown: its view takes tools and colour, and the board
    // keeps what it had.
    ASSERT_EQ(Open(kDoc), 1);
    CNoteOfficeViewStatic* view = area->FindView(kDoc);
    // Showing the document brought back the list that the pen had hidden.
    ASSERT_TRUE(area->FileList()->isVisible());
    EXPECT_EQ(krgui::SendMessage(h, WM_NOTE_PEN_POINTS, 0, 0), 0) << "the view does not act on pen points";
    EXPECT_TRUE(area->FileList()->isVisible());
    krgui::SendMessage(h, WM_NOTE_SELECT_TOOL, CNoteOfficeViewStatic::kChalk, 0);
    EXPECT_EQ(view->GetTool(), CNoteOfficeViewStatic::kChalk);
    krgui::SendMessage(h, WM_NOTE_PEN_COLOR, 0x00112233, 0);
    // The message has no alpha; the view stores the colour as opaque, 0x00112233 becoming
    // 0xFF112233.
    EXPECT_EQ(view->GetPenColor(), 0xFF112233u);
    // Sent while the document is shown, so the board must keep shape 3 from before.
    krgui::SendMessage(h, WM_NOTE_GRAPH_TYPE, 5, 0);
    EXPECT_EQ(board->GetGraphType(), 3);
    EXPECT_EQ(board->GetTool()->GetToolType(), CNoteDrawObject::kEraser);
}

TEST_F(TeachingArea, TheOpenButtonWearsTheSkinsPicture) {
    const CNoteFileItemButton* open = area->FileList()->OpenButton();
    const QImage* normal = open->GetImage(0);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->size(), QSize(CNoteFileListPanel::kOpenPictureW, CNoteFileListPanel::kOpenPictureH));
    EXPECT_TRUE(krtest::PixelIs(*normal, 70, 30, QColor(0xb0, 0x7a, 0x4c), 4));
    // Without the skin the button stays bare.
    FreeSkinBitmap();
    // Created after the skin was freed, as the picture is taken when the list is made. TearDown
    // frees the skin once more, so freeing must bear being repeated.
    CNoteFileListPanel bare;
    EXPECT_EQ(bare.OpenButton()->GetImage(0), nullptr);
}

}  // namespace
