// The student's document view against three fake document servers, with a
// recording host in place of the student board: what the worker downloads,
// readiness, stops during stalled transfers, the pictures it paints, the
// teacher's strokes and pointer, history, deletion and page-out fetches.
#include <QImage>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "DocTestKit.h"
#include "FakeWeb.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "NoteOfficeStudent.h"
#include "NoteTestWnd.h"
#include "TestRoomLesson.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kRoom = 31;
constexpr int kPW = 200, kPH = 280;
const QColor kPage[] = {QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220)};
const GSID kA = GSID::FromValue(11), kB = GSID::FromValue(12), kC = GSID::FromValue(13), kD = GSID::FromValue(14);

void WritePage(const std::string& file, QColor c) { doctest::WriteFlatPage(file, kPW, kPH, c); }
std::string Page(int i) { return doctest::PageName(i); }

class StudentView : public KRTempDirTest {
protected:
    StudentView() : KRTempDirTest("kr_studentview_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        SetSkinFileRoot(krtest::SkinRoot());
        InstallTestLesson(77, 2, kRoom);
        SetTestLessonNames("数学/第1课", "stu1");
        servers.Start(dir, 60000);
        if (HasFatalFailure()) return;
        // Documents on every server: A, B and C of 3, 2 and 3 pages.
        for (int s = 0; s < 3; ++s)
            for (const auto& [id, n] : {std::pair{kA, 3}, {kB, 2}, {kC, 3}}) {
                const std::string d = dir + "/store" + std::to_string(s) + "/docs/" + GsidText(id);
                fs::create_directories(d);
                for (int p = 0; p < n; ++p) WritePage(d + Page(p), kPage[p]);
            }
        ex = servers.Exchange(servers.BothCaches(), kRoom, 61, 77);
        host_.resize(400, 300);
        host_.show();
    }
    void TearDown() override {
        view.reset();
        ex.reset();
        servers.Stop();
        RemoveTestLesson();
        SetSkinFileRoot(std::string());
        KRTempDirTest::TearDown();
    }
    void Make() {
        view = std::make_unique<CNoteOfficeStudent>(&host_);
        view->KillTimer(CNoteOfficeStudent::kPointerTimer);
        view->SetExchange(ex.get());
        view->SetServerAsk([this](bool stream, uint64_t id) {
            std::lock_guard<std::mutex> lk(lock);
            asks.emplace_back(stream, id);
        });
        view->setGeometry(0, 0, 400, 300);
        view->show();
    }
    void ListRoom(const std::string& json) {
        for (auto& w : web) w.SetAction("ReceiveRecordList", fakeweb::Reply::Json(json));
    }
    std::string Entry(GSID id, int count) {
        return "{\"isppt\":1,\"fileGSID\":\"" + GsidText(id) + "\",\"pageCount\":\"" + std::to_string(count) +
               "\",\"storePath\":\"/docs/" + GsidText(id) + "\",\"fileName\":\"x\"}";
    }
    // Requests for a document's pages at any server.
    size_t PageRequests(GSID id, int page = -1) {
        size_t n = 0;
        const std::string prefix = "/docs/" + GsidText(id) + "/";
        for (auto& w : web)
            for (const auto& r : w.Requests())
                if (r.path.rfind(prefix, 0) == 0 && (page < 0 || r.path == prefix.substr(0, prefix.size() - 1) + Page(page)))
                    ++n;
        return n;
    }
    // The document's folder of the student, filled with its pages.
    std::string OnDisk(GSID id, int n) {
        const std::string d = view->DocumentFolder(id);
        fs::create_directories(d);
        for (int p = 0; p < n; ++p) WritePage(d + Page(p), kPage[p]);
        return d;
    }
    OFFICE_SYNC_PARAM Record(GSID id, int count, int seek, int mode, int tw = 400, int th = 300) {
        OFFICE_SYNC_PARAM r;
        r.uGSIDLow = id.Low;
        r.uGSIDHigh = id.High;
        r.nPageCount = count;
        r.nSeek = seek;
        r.uTeacherViewWidth = tw;
        r.uTeacherViewHeight = th;
        r.nDisplayMode = mode;
        r.nTool = 8;
        return r;
    }
    int Switches() { return host_.Count(WM_NOTE_DISPLAY_SWITCH); }
    std::vector<std::pair<bool, uint64_t>> Asks() {
        std::lock_guard<std::mutex> lk(lock);
        return asks;
    }

    doctest::DocServers servers;
    fakeweb::FakeWeb (&web)[3] = servers.web;
    std::unique_ptr<CNoteDocimgUpdata> ex;
    NoteRecordWnd host_;
    std::unique_ptr<CNoteOfficeStudent> view;
    std::mutex lock;
    std::vector<std::pair<bool, uint64_t>> asks;
};

TEST_F(StudentView, ATeachersProgramNeverStartsTheWorker) {
    InstallTestLesson(61, 1, kRoom);
    SetTestLessonNames("数学", "teacher");
    Make();
    EXPECT_EQ(view->StartImageSynchron(), 0);
    EXPECT_FALSE(web[0].WaitCount("ReceiveRecordList", 1, 300));
}

TEST_F(StudentView, OnlyMissingAndDamagedPagesAreDownloaded) {
    Make();
    EXPECT_NE(view->StudentRoot().find("/DOCV/student/room31_数学_第1课_stu1"), std::string::npos);
    OnDisk(kA, 3);  // complete
    const std::string c = OnDisk(kC, 3);
    std::string whole;
    {
        std::ifstream f(c + Page(1), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::ofstream(c + Page(1), std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    ListRoom("[" + Entry(kA, 3) + "," + Entry(kB, 2) + "," + Entry(kC, 3) + "," + Entry(kD, 2001) + "]");
    ASSERT_EQ(view->StartImageSynchron(), 1);
    ASSERT_TRUE(krtest::WaitFor([&] { return Asks().size() == 3; }, 20s));
    EXPECT_EQ(Asks(), (std::vector<std::pair<bool, uint64_t>>{{false, 11}, {false, 12}, {false, 13}}));
    for (GSID id : {kA, kB, kC}) EXPECT_TRUE(view->IsDocumentReady(id.Low, id.High)) << id.Value();
    EXPECT_FALSE(view->IsDocumentReady(kD.Low, kD.High));
    EXPECT_EQ(PageRequests(kA), 0u);
    EXPECT_EQ(PageRequests(kB, 0), 1u);
    EXPECT_EQ(PageRequests(kB, 1), 1u);
    EXPECT_EQ(PageRequests(kC), 1u);
    EXPECT_EQ(PageRequests(kC, 1), 1u);
    EXPECT_EQ(PageRequests(kD), 0u);
    EXPECT_FALSE(fs::exists(view->DocumentFolder(kD)));
}

TEST_F(StudentView, StoppingDuringAStalledPageReturnsPromptly) {
    fakeweb::Reply slow;
    slow.body = std::string(64 * 1024, 'x');
    slow.contentType = "image/jpeg";
    slow.midBodyDelayMs = 60000;
    for (auto& w : web) w.SetPath("/docs/" + GsidText(kB) + Page(0), slow);
    ListRoom("[" + Entry(kB, 2) + "]");
    Make();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(view->StartImageSynchron(), 1);
        ASSERT_TRUE(krtest::WaitFor([&] { return PageRequests(kB, 0) > size_t(round); }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        if (round == 0) view->StopImageSynchron();
        else view.reset();  // destroying the view stops it too
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << round;
    }
}

TEST_F(StudentView, PaintsTheTeachersBandOrSlide) {
    Make();
    OnDisk(kA, 3);
    // Stacked: a band of 150 page rows from row 210 over 300 view rows.
    OFFICE_SYNC_PARAM r = Record(kA, 3, 210, 0);
    view->SetOfficeViewParam(&r);
    QImage shown = krtest::Render(view.get());
    EXPECT_TRUE(krtest::PixelIs(shown, 100, 100, kPage[0], 16));
    EXPECT_TRUE(krtest::PixelIs(shown, 100, 200, kPage[1], 16));
    view->OnOfficeViewEvent(1, 2 * kPH);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 100, 100, kPage[2], 16));
    // Slide: the page fitted into 400 x 200 and centred on black.
    view->resize(400, 200);
    r = Record(kA, 3, kPH, 1);
    view->SetOfficeViewParam(&r);
    shown = krtest::Render(view.get());
    EXPECT_TRUE(krtest::PixelIs(shown, 200, 100, kPage[1], 16));
    EXPECT_TRUE(krtest::PixelIs(shown, 50, 100, QColor(0, 0, 0), 4));
    EXPECT_TRUE(krtest::PixelIs(shown, 350, 100, QColor(0, 0, 0), 4));
    EXPECT_EQ(Switches(), 0);
}

TEST_F(StudentView, FallsBackToTheBoardVideo) {
    Make();
    OnDisk(kA, 3);
    // No teacher view size, or one out of bounds.
    for (auto [tw, th] : {std::pair{0, 0}, {1, 60000}}) {
        OFFICE_SYNC_PARAM r = Record(kA, 3, 0, 0, tw, th);
        const int before = Switches();
        view->SetOfficeViewParam(&r);
        EXPECT_EQ(Switches(), before + 1);
        EXPECT_EQ(host_.got.back().wParam, 1u);
    }
    // A ready document that cannot be painted: one stream request, and it
    // leaves the ready list.
    DocumentListRecord rec;
    rec.id = kA;
    rec.nPageCount = 3;
    view->OnDocumentDownloaded(&rec);
    ASSERT_TRUE(view->IsDocumentReady(kA.Low, kA.High));
    fs::remove(view->DocumentFolder(kA) + Page(2));
    OFFICE_SYNC_PARAM r = Record(kA, 3, 2 * kPH, 0);
    view->SetOfficeViewParam(&r);
    const int before = Switches();
    krtest::Render(view.get());
    ASSERT_TRUE(krtest::WaitFor([&] { return Switches() == before + 1; }, 5s));
    view->repaint();
    krtest::ProcessQueued();
    EXPECT_EQ(Asks(), (std::vector<std::pair<bool, uint64_t>>{{false, 11}, {true, 11}}));
    EXPECT_FALSE(view->IsDocumentReady(kA.Low, kA.High));
    EXPECT_TRUE(view->CurrentId().IsBoard());
}

TEST_F(StudentView, StrokesAndThePointerFollowTheTeacher) {
    Make();
    OnDisk(kA, 3);
    // Teacher view 400 x 300 over pages 200 wide: a view pixel is half a page pixel.
    OFFICE_SYNC_PARAM r = Record(kA, 3, 0, 0);
    view->SetOfficeViewParam(&r);
    CNoteImageToShow* m = view->CurrentModel();
    ASSERT_NE(m, nullptr);
    m->SetLocalViewSize(400, 300);
    const QColor pen(255, 0, 255);
    view->OnOfficeTools(OFFICE_TOOL_COLOR, ArgbToColorRef(0x00FF00FF));
    EXPECT_EQ(m->GetPenColor(), 0xFFFF00FFu);
    view->OnOfficeTools(OFFICE_TOOL_CHALK, 0);

    // Static: the pointer moves, nothing is drawn; the circle is red.
    view->OnOfficeDraw(100, 100);
    view->OnOfficeDraw(300, 100);
    view->OnTimer(CNoteOfficeStudent::kPointerTimer);
    QImage shown = krtest::Render(view.get());
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 100, 50, kPage[0], 16));
    EXPECT_TRUE(krtest::PixelIs(shown, 300, 95, QColor(255, 0, 0), 90));
    EXPECT_EQ(view->PointerPainted(), QPointF(300, 100));

    // Moving: chalk along the segment, a blue circle.
    view->OnOfficeViewEvent(0, 0);
    view->OnOfficeDraw(100, 100);
    view->OnOfficeDraw(300, 100);
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 100, 50, pen, 60));
    view->OnTimer(CNoteOfficeStudent::kPointerTimer);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 300, 95, QColor(0, 0, 255), 90));
    // (0, 0) ends the stroke: the next point starts a new one.
    view->OnOfficeDraw(0, 0);
    view->OnOfficeDraw(100, 200);
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 50, 75, kPage[0], 16));
    // The eraser restores the unmarked page.
    view->OnOfficeTools(OFFICE_TOOL_ERASER, 0);
    view->OnOfficeDraw(180, 90);
    view->OnOfficeDraw(220, 110);
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 100, 50, kPage[0], 16));
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 130, 50, pen, 60));
    // Code 3 clears the visible pages.
    view->OnOfficeTools(OFFICE_TOOL_CLEAR, 0);
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(0)->picture, 130, 50, kPage[0], 16));
    EXPECT_EQ(view->TeacherTool(), OFFICE_TOOL_ERASER);
}

// The teacher's tool picture sits with its top left at the pointer, in its
// own size (32 x 32 placeholders of the generated skin).
TEST_F(StudentView, TheTeachersToolPictureIsDrawnAtThePointer) {
    Make();
    OnDisk(kA, 3);
    OFFICE_SYNC_PARAM r = Record(kA, 3, 0, 0);
    view->SetOfficeViewParam(&r);
    ASSERT_NE(view->CurrentModel(), nullptr);
    const QColor openHand(0x20, 0xa0, 0xf0), closedHand(0x80, 0x20, 0xf0), chalk(0xf0, 0xf0, 0xf0),
        eraser(0xf0, 0x80, 0x20);
    const struct {
        uint32_t tool, state;
        std::optional<QColor> picture;  // none: the page shows
    } cases[] = {
        {OFFICE_TOOL_MOVE, 1, openHand}, {OFFICE_TOOL_MOVE, 0, closedHand}, {OFFICE_TOOL_CHALK, 1, chalk},
        {OFFICE_TOOL_CHALK, 0, chalk},   {OFFICE_TOOL_ERASER, 1, eraser},   {5, 1, std::nullopt},
    };
    int x = 100;
    for (const auto& c : cases) {
        view->OnOfficeTools(c.tool, 0);
        view->OnOfficeViewEvent(c.state, 0);
        x += 40;  // a new place each time: the old picture must not linger
        view->OnOfficeDraw(x, 100);
        view->OnTimer(CNoteOfficeStudent::kPointerTimer);
        const QImage shown = krtest::Render(view.get());
        EXPECT_TRUE(krtest::PixelIs(shown, x + 16, 116, c.picture.value_or(kPage[0]), 16))
            << "tool " << c.tool << " state " << c.state;
        // Nothing of it left of the pointer.
        EXPECT_TRUE(krtest::PixelIs(shown, x - 10, 116, kPage[0], 16)) << "tool " << c.tool;
        view->OnOfficeDraw(0, 0);
    }
}

TEST_F(StudentView, HistoryLooksBackAndReturns) {
    Make();
    OnDisk(kA, 3);
    OFFICE_SYNC_PARAM r = Record(kA, 3, 2 * kPH, 1);
    view->SetOfficeViewParam(&r);
    // From live, previous shows the teacher's page - 1, with its label.
    ASSERT_EQ(view->ShowPrevHistoryPage(), 1);
    EXPECT_EQ(view->HistoryIndex(), 1);
    QImage shown = krtest::Render(view.get());
    EXPECT_TRUE(krtest::PixelIs(shown, 200, 150, kPage[1], 16));
    int red = 0;
    for (int y = 20; y < 70; ++y)
        for (int x = 200; x < 400; ++x) red += krtest::ColorNear(shown.pixel(x, y), qRgb(255, 0, 0), 40);
    EXPECT_GT(red, 20);
    ASSERT_EQ(view->ShowPrevHistoryPage(), 1);
    EXPECT_EQ(view->HistoryIndex(), 0);
    // Next up to the teacher's page goes live.
    view->ShowNextHistoryPage();
    EXPECT_TRUE(view->HistoryOn());
    view->ShowNextHistoryPage();
    EXPECT_FALSE(view->HistoryOn());
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(view.get()), 200, 150, kPage[2], 16));
    // On the teacher's first page, previous goes back to live.
    view->OnOfficeViewEvent(1, 0);
    view->ShowPrevHistoryPage();
    EXPECT_FALSE(view->HistoryOn());
}

TEST_F(StudentView, DeletingTheShownDocumentRemovesItsFolderNotLinkTargets) {
    Make();
    const std::string folder = OnDisk(kA, 3);
    const std::string outside = dir + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/keep.txt") << "x";
    fs::create_directory_symlink(outside, folder + "/link");
    OFFICE_SYNC_PARAM r = Record(kA, 3, 0, 0);
    view->SetOfficeViewParam(&r);
    const int before = Switches();
    view->OnOfficeDelete(kA.Low, kA.High);
    EXPECT_EQ(Switches(), before + 1);
    EXPECT_EQ(view->CurrentModel(), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_FALSE(fs::exists(view->StudentRoot() + "/x"));
}

TEST_F(StudentView, APageOutsPictureArrivesWithoutBlockingTheGuiThread) {
    Make();
    OnDisk(kA, 3);
    OFFICE_SYNC_PARAM r = Record(kA, 3, 0, 0);
    view->SetOfficeViewParam(&r);
    // The teacher's annotated page 1 in the page cache, answered late.
    QImage marked(kPW, kPH, QImage::Format_ARGB32);
    marked.fill(QColor(40, 40, 40));
    // The page-out goes to the room once the cache record is on every
    // server; before that, the server the student picked may not have it.
    std::atomic<bool> sent{false};
    ex->SetRoomSender([&sent](uint16_t, uint32_t, uint32_t, const std::vector<uint8_t>&) { sent = true; });
    ex->AddPageJob(kA, 1, marked);
    ASSERT_TRUE(krtest::WaitFor([&] { return sent.load(); }, 10s));
    fakeweb::DocKnobs slow;
    slow.stallMs = 1000;
    for (auto& w : web) w.SetDocKnobs(slow);
    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
    beat.start(20);
    view->OnRecvPageOut(kA.Low, kA.High, 1);
    CNoteImageToShow* m = view->CurrentModel();
    ASSERT_TRUE(krtest::WaitFor([&] { return m->FindEntry(1) && m->FindEntry(1)->bAnnotated == 1; }, 10s));
    EXPECT_GT(ticks, 20);
    EXPECT_TRUE(krtest::PixelIs(m->FindEntry(1)->picture, 100, 100, QColor(40, 40, 40), 16));
}

}  // namespace
