// The teacher's teaching area in a real stage: made while the stage opens,
// ready to draw, on the board's place of the layout and its window states,
// talking to the room and the web service, holding the lesson open while it
// converts, and gone without waiting for a web read it started.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KRPrintHelper.h"
#include "KRStageFixture.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "NoteCursorFile.h"
#include "NoteDrawObject.h"
#include "NoteFileListPanel.h"
#include "NoteGsid.h"
#include "NoteOfficeViewStatic.h"
#include "NoteOfficeSync.h"
#include "NotePPTViewStatic.h"
#include "NotePrinterOperate.h"
#include "NoteParentStatic.h"
#include "NoteStatic.h"
#include "NoteTabletManager.h"
#include "NoteToggleButton.h"
#include "PeerProcess.h"
#include "PrivateCups.h"
#include "KRTestNet.h"
#include "TestPdf.h"
#include "KRTestWeb.h"

// The conversion's processing window is the program's own web page.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StageArea : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        SetSkinFileRoot(krtest::SkinRoot());
        KRTimingProfile t = KRGetTiming();
        t.teachAreaShownDocMs = 50;
        t.teachAreaSyncMs = 100;
        t.docUploadedNoticeMs = 50;
        KRSetTiming(t);
    }
    void TearDown() override {
        StageTest::TearDown();
        SetSkinFileRoot(std::string());
    }
    // Opens a stage as `uid`, runs `body` once it has started, and closes it.
    void RunStage(uint32_t uid, const std::function<void(CDialogStageEdu&)>& body, int ms = 20000) {
        OpenAs(uid);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                                   s.resize(1000, 600);
                                   krtest::ProcessQueued();
                                   s.ApplyLayout();
                                   body(s);
                                   Close();
                               }}},
                             ms);
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    // The next room message of `type` the teacher's terminal sent (and that
    // `match` accepts); the stage's events run meanwhile.
    bool NextSent(uint16_t type, StageWire::Peer* out,
                  const std::function<bool(const StageWire::Peer&)>& match = nullptr) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            if (wire.NextPeerMessage(20, out) && out->type == type && (!match || match(*out))) return true;
        }
        return false;
    }
};

TEST_F(StageArea, TheTeachersStageHoldsAReadyBoardOnTheBoardsPlace) {
    const QRect board(251, 0, 749, 400);
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->parentWidget(), &s);
        EXPECT_EQ(g_hTeachingAreaWnd, area->GetSafeHwnd());
        EXPECT_EQ(area->geometry(), board);
        EXPECT_TRUE(area->isVisible());
        // Chalk in white on the skin's board, the pen tablet bound.
        CNoteStatic* b = area->Board();
        EXPECT_EQ(b->GetMode(), CNoteStatic::kModeDraw);
        ASSERT_NE(b->GetTool(), nullptr);
        EXPECT_EQ(b->GetTool()->GetToolType(), CNoteDrawObject::kChalk);
        EXPECT_EQ(g_CurrentPenColor, 0xFFFFFFFFu);
        ASSERT_NE(b->GetBackground(), nullptr);
        EXPECT_TRUE(krtest::ColorNear(b->GetBackground()->pixel(100, 100), QColor(0x28, 0x5c, 0x40).rgb(), 8));

        // Filling the window and back (the full-screen state's pictures are
        // the area's own tests').
        s.ToggleTeachAreaFull();
        EXPECT_EQ(area->geometry(), s.rect());
        s.ToggleTeachAreaFull();
        EXPECT_EQ(area->geometry(), board);
        // A view's double click asks the main window.
        PostMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
        EXPECT_TRUE(krtest::WaitFor([&] { return s.IsTeachAreaFull(); }));
        s.ToggleTeachAreaFull();

        // The pen tablet lets go while the stage is minimised.
        EXPECT_TRUE(b->GetTabletManager()->IsOpen());
        s.showMinimized();
        EXPECT_TRUE(krtest::WaitFor([&] { return !b->GetTabletManager()->IsOpen(); }));
        s.showNormal();
        EXPECT_TRUE(krtest::WaitFor([&] { return b->GetTabletManager()->IsOpen(); }));

        // The zoomed chat and the grown quiz page cover it.
        s.ZoomChat(true);
        EXPECT_FALSE(area->isVisible());
        s.ZoomChat(false);
        EXPECT_TRUE(area->isVisible());
        s.ShowMainWebPanel(true);
        s.MaximiseQuizPanel(true);
        EXPECT_FALSE(area->isVisible());
        s.MaximiseQuizPanel(false);
        EXPECT_TRUE(area->isVisible());
        s.ShowMainWebPanel(false);

        // Its timers run: the room hears the shown item through the stage's
        // terminal, and the web service is asked for the room's document.
        StageWire::Peer sync;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, &sync));
        OFFICE_SYNC_PARAM p;
        ASSERT_TRUE(DecodeOfficeSyncParam(sync.payload, &p));
        EXPECT_TRUE(p.Id().IsBoard());
        EXPECT_TRUE(web.WaitCount("GetShellOfficeGSID", 1, 10000));
    });
    stage.reset();
    EXPECT_EQ(g_hTeachingAreaWnd, 0);
}

TEST_F(StageArea, AStudentsStageHasNone) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        EXPECT_EQ(s.TeachingArea(), nullptr);
        EXPECT_EQ(g_hTeachingAreaWnd, 0);
    });
}

TEST_F(StageArea, AConversionHoldsTheLessonOpenUnlessTheServerEndedIt) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNotePrinterOperate& converter = s.TeachingArea()->FileList()->Converter();
        converter.SetPrinterUsedStatic(1);
        info->boxes.clear();
        EXPECT_FALSE(s.CanExit());
        ASSERT_EQ(info->boxes.size(), 1u);
        EXPECT_EQ(info->boxes[0].text, "office文档展示中，请稍后");
        EXPECT_EQ(info->boxes[0].caption, "使用中");
        s.SetForcedOffline(2);
        EXPECT_TRUE(s.CanExit());
        converter.SetPrinterUsedStatic(0);
    });
}

// Deleting the stage never waits on the web service: the area's read of
// the room's shown document, which the service holds, is abandoned.
TEST_F(StageArea, ClosingAbandonsAStalledReadOfTheShownDocument) {
    std::atomic<int> asked{0}, release{0}, answered{0};
    web.SetActionHandler("GetShellOfficeGSID", [&](const fakeweb::RecordedRequest&) {
        asked.store(1);
        for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        answered.store(1);
        return fakeweb::Reply::Json("{\"error\":0,\"value\":\"1\"}");
    });
    RunStage(kTeacher, [&](CDialogStageEdu&) {
        EXPECT_TRUE(krtest::WaitFor([&] { return asked.load() == 1; }, 10s));
    });
    stage.reset();
    EXPECT_EQ(answered.load(), 0) << "the stage waited for the web service";
    release.store(1);
    web.Stop();  // the handler uses this test's counters
}

}  // namespace

namespace {

// The teacher's half of the document road, through the stage's own
// terminal to the message server: a converted document shown, its pages
// reported uploaded, a page chosen in its page strip, and the document
// closed. The room's copies come back to the teacher and change nothing.
TEST_F(StageArea, TheTeachersDocumentReachesTheRoom) {
    const std::string pages = dir + "/pages";
    QDir().mkpath(QString::fromStdString(pages));
    for (int i = 0; i < 3; ++i) {
        QImage page(300, 420, QImage::Format_RGB32);
        page.fill(QColor(200, 60 * i, 40));
        char name[32];
        snprintf(name, sizeof name, "/%04d.jpg", i);
        ASSERT_TRUE(page.save(QString::fromStdString(pages + name)));
    }
    const GSID doc{0x1234, 0x1C0};
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        // The synchronisation names documents only while the teacher sends
        // the board (mode 1).
        info->SetTeacherSendMode(1);
        OfficeViewInitRecord r;
        r.nFresh = 1;
        r.uGSIDLow = doc.Low;
        r.uGSIDHigh = doc.High;
        r.nPageCount = 3;
        snprintf(r.szName, sizeof r.szName, "%s", "/home/teacher/lesson.docx");
        snprintf(r.szFolder, sizeof r.szFolder, "%s", pages.c_str());
        ASSERT_EQ(krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_VIEW_INIT, reinterpret_cast<WPARAM>(&r), 1), 1);
        StageWire::Peer p;
        OFFICE_SYNC_PARAM start;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_START, &p, [&](const StageWire::Peer& m) {
            return DecodeOfficeSyncParam(m.payload, &start) && start.Id() == doc;
        }));
        EXPECT_EQ(start.nPageCount, 3);
        EXPECT_EQ(start.nSeek, 0);

        // The back end's notice that every page is up: the room hears it.
        krgui::PostMessage(area->FileList()->GetSafeHwnd(), WM_NOTE_OFFICE_UPLOADED, doc.WParam(), doc.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_UPLOADED, &p));
        ASSERT_EQ(p.payload.size(), 8u);
        EXPECT_EQ(GetGsid(p.payload.data()), doc);

        // Page 3 chosen in the page strip: the turn's own message, then the
        // synchronisation carries it.
        CNoteOfficeViewStatic* view = area->FindView(doc);
        ASSERT_NE(view, nullptr);
        const GSID third = GSID::FromValue(2ull * view->Model().GetPageHeight());
        krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, third.WParam(), third.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_EVENT, &p));
        EXPECT_EQ(p.p1, 1u);
        EXPECT_EQ(p.p2, third.Low);
        OFFICE_SYNC_PARAM sync;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, &p));
        ASSERT_TRUE(DecodeOfficeSyncParam(p.payload, &sync));
        EXPECT_EQ(sync.Id(), doc);
        EXPECT_EQ(uint32_t(sync.nSeek), third.Low);
        krtest::ProcessQueued();
        EXPECT_EQ(area->CurrentId(), doc);
        EXPECT_EQ(view->GetSeek(), third.Low);

        krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_CLOSE, doc.WParam(), doc.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEDELETE, &p));
        EXPECT_EQ(p.p1, doc.High);
        EXPECT_EQ(p.p2, doc.Low);
        EXPECT_TRUE(web.WaitCount("DeleteTempFileByGSID", 1, 10000));
    });
}

}  // namespace

namespace {

// The other programs of the room: a student's (a terminal with a student
// board and its document view) and a third member's plain terminal, each
// reaching the message server through a domain server of its own.
class StageAreaRoom : public StageArea {
protected:
    // Every member's log-on opens its media client at a relay.
    StageAreaRoom() {
        if (relay.Start("mediapeer", {"--relay", "0", "--addr", krtest::OwnIp(1)})) {
            const std::string& ready = relay.ReadyLine();
            knobs = {"--media-ports", ready.substr(ready.find("port=") + 5), "1"};
        }
    }
    void SetUp() override {
        ASSERT_FALSE(knobs.empty()) << "no media relay";
        StageArea::SetUp();
        if (HasFatalFailure()) return;
        KRTimingProfile t = KRGetTiming();
        // Only the turn's own message may move the student.
        t.teachAreaSyncMs = 600000;
        KRSetTiming(t);
        // The conversion: the office stand-in writes a PDF of three flat
        // pages, taken without a print server.
        setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
        setenv("CUPS_SERVER", (dir + "/no-server.sock").c_str(), 1);
        setenv("TAVREN_OFFICE_SUITE", OFFICE_STANDIN, 1);
        const std::string pdf = dir + "/three.pdf";
        krtest::PdfPage page;
        std::vector<krtest::PdfPage> pages(3, page);
        for (int i = 0; i < 3; ++i) pages[static_cast<size_t>(i)].fill = static_cast<int>(kPageRgb[i]);
        krtest::WritePdf(pdf, pages);
        setenv("KR_OFFICE_PDF", pdf.c_str(), 1);
        web.EnableDocuments(dir + "/store");
        const std::string domainId = std::to_string(kDomain);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(domains[i].Start("fake_domain", {"--addr", krtest::OwnIp(3 + i), "--domain-id", domainId,
                                                         "--suggest", krtest::OwnIp(1), "--server",
                                                         krtest::OwnIp(1) + ":1:0", "--channel",
                                                         std::to_string(78 + i)}));
        ASSERT_TRUE(student.Start("term_driver_board",
                                  {"--domain", krtest::OwnIp(3), "--domain-id", domainId, "--uid", "2001", "--room",
                                   "88", "--type", "3", "--seat", "0", "--board-web", server, "--teacher", "1001",
                                   "--download-step-ms", "10", "--export-ip", krtest::OwnIp(5)},
                                  30000))
            << student.Output();
        ASSERT_NE(student.Output().find("LOGON 0"), std::string::npos) << student.Output();
        ASSERT_TRUE(third.Start("term_driver", {"--domain", krtest::OwnIp(4), "--domain-id", domainId, "--uid", "2002",
                                                "--room", "88", "--type", "3", "--seat", "0", "--export-ip",
                                                krtest::OwnIp(6)},
                                15000))
            << third.Output();
        ASSERT_NE(third.Output().find("LOGON 0"), std::string::npos) << third.Output();
    }
    void TearDown() override {
        student.Stop();
        third.Stop();
        for (auto& d : domains) d.Stop();
        relay.Stop();
        for (const char* v : {"XDG_DATA_HOME", "CUPS_SERVER", "TAVREN_OFFICE_SUITE", "KR_OFFICE_PDF"}) unsetenv(v);
        StageArea::TearDown();
    }
    static int PortOf(const PeerProcess& p) {
        return std::atoi(p.ReadyLine().substr(p.ReadyLine().rfind(' ') + 1).c_str());
    }
    static void Command(const PeerProcess& p, const std::string& line) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(PortOf(p)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::close(fd);
    }
    // The next line of `p` beginning with `prefix`, the stage's events
    // running meanwhile.
    bool Line(PeerProcess& p, const std::string& prefix, std::string* line = nullptr, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            if (p.WaitLine(prefix, 20, line)) return true;
        }
        return false;
    }
    // The student board's state ("view").
    struct Seen {
        bool display = false, view = false, folder = false;
        uint64_t id = 0;
        uint32_t seek = 0, pageHeight = 0, pages = 0;
        QRgb centre = 0, edge = 0;
        std::string line;
    };
    Seen Look() {
        Seen s;
        Command(student, "view");
        if (!Line(student, "VIEW ", &s.line)) return s;
        std::istringstream in(s.line.substr(5));
        int display = 0, view = 0, folder = 0;
        std::string rgb, edge;
        in >> display >> view >> s.id >> s.seek >> s.pageHeight >> s.pages >> folder >> rgb >> edge;
        s.display = display;
        s.view = view;
        s.folder = folder;
        s.centre = rgb == "-" ? 0 : 0xFF000000u | static_cast<QRgb>(std::strtoul(rgb.c_str(), nullptr, 16));
        s.edge = edge == "-" ? 0 : 0xFF000000u | static_cast<QRgb>(std::strtoul(edge.c_str(), nullptr, 16));
        return s;
    }
    // Looks until `ok` holds for what the student shows, or `limit` passed.
    Seen LookUntil(const std::function<bool(const Seen&)>& ok, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        Seen s = Look();
        while (!ok(s) && std::chrono::steady_clock::now() < end) {
            krtest::WaitFor([] { return false; }, 20ms);  // the polling pace
            s = Look();
        }
        return s;
    }

    static constexpr uint32_t kPageRgb[3] = {0xDC1E1E, 0x1EC81E, 0x1E1EDC};
    PeerProcess relay, domains[2], student, third;
};

// A teacher's page turn reaches a student in another program: the teacher
// converts and shows a document, the student downloads its pages after the
// uploaded notice and shows the first page, and follows the page chosen in
// the teacher's page strip; a presentation's slide turned on the teacher's
// slide view shows on the student centred on black. Document messages a
// third member sends to the room change nothing on either side; the
// teacher's close takes the student back to the board and removes its copy.
TEST_F(StageAreaRoom, ATeachersTurnReachesTheStudentAndForgedMessagesDoNot) {
    const struct {
        const char* file;
        bool slides;
    } cases[] = {{"lesson.docx", false}, {"deck.pptx", true}};
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        info->SetTeacherSendMode(1);
        CNoteFileListPanel* list = area->FileList();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            const std::string source = dir + "/" + c.file;
            std::ofstream(source) << "PK";
            list->SetFileChooser([&] { return QString::fromStdString(source); });
            list->OnOpenDocument();
            ASSERT_TRUE(krtest::WaitFor([&] { return area->ViewCount() == 1; }, 60s));
            const GSID doc = GSID::FromValue(list->Converter().GetDocumentGSID());
            ASSERT_EQ(area->CurrentId(), doc);
            CNoteOfficeViewStatic* view = area->FindView(doc);
            ASSERT_NE(view, nullptr);
            auto* slides = dynamic_cast<CNotePPTViewStatic*>(view);
            ASSERT_EQ(slides != nullptr, c.slides);

            // The uploaded notice reaches the student, whose board fetches
            // the pages after its delay.
            const std::string uploaded = "TAKE " + std::to_string(CUSTOM_MSG_OFFICEVIEW_UPLOADED) + " 1001 taken";
            ASSERT_TRUE(Line(student, uploaded, nullptr, 30s)) << student.Output();

            // Shown again (START): the student shows page 1 once its pages
            // are in; a slide fitted on black.
            Seen seen;
            const auto shows = [&](int page) {
                return [&, page](const Seen& v) {
                    return v.view && v.id == doc.Value() &&
                           krtest::ColorNear(v.centre, 0xFF000000u | kPageRgb[page], 40) &&
                           (!c.slides || krtest::ColorNear(v.edge, 0xFF000000u, 16));
                };
            };
            for (int i = 0; i < 30 && !shows(0)(seen); ++i) {
                krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, doc.WParam(), doc.LParam());
                seen = LookUntil(shows(0), 1s);
            }
            ASSERT_TRUE(shows(0)(seen)) << seen.line << "\n" << student.Output();
            EXPECT_FALSE(seen.display);
            EXPECT_TRUE(seen.folder);
            EXPECT_EQ(seen.pages, 3u);

            // The teacher turns (page 3 chosen in the page strip; the next
            // slide from the slide view's menu, sent at the turn's last
            // step): only the turn's message moves the student.
            const int to = c.slides ? 1 : 2;
            if (slides) {
                slides->OnCommand(CNotePPTViewStatic::kCmdNext);
            } else {
                const GSID page3 = GSID::FromValue(2ull * view->Model().GetPageHeight());
                krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, page3.WParam(), page3.LParam());
            }
            seen = LookUntil(shows(to));
            ASSERT_TRUE(shows(to)(seen)) << seen.line << "\n" << student.Output();
            const uint32_t teacherSeek = view->GetSeek();
            EXPECT_EQ(teacherSeek, uint32_t(to) * view->Model().GetPageHeight());

            // A third member sends the room another page, a delete of the
            // document and a board clear: both the student and the teacher
            // refuse them.
            const std::string room = "custom 2 88 ";
            Command(third, room + std::to_string(CUSTOM_MSG_OFFICEVIEW_EVENT) + " 1 0 -");
            Command(third, room + std::to_string(CUSTOM_MSG_OFFICEDELETE) + " " + std::to_string(doc.High) + " " +
                               std::to_string(doc.Low) + " -");
            Command(third, room + std::to_string(CUSTOM_MSG_BLACKBROAD_CLEAR) + " 5 0 -");
            for (uint16_t type : {uint16_t(CUSTOM_MSG_OFFICEVIEW_EVENT), uint16_t(CUSTOM_MSG_OFFICEDELETE),
                                  uint16_t(CUSTOM_MSG_BLACKBROAD_CLEAR)})
                EXPECT_TRUE(Line(student, "TAKE " + std::to_string(type) + " 2002 refused"))
                    << type << student.Output();
            seen = Look();
            EXPECT_TRUE(shows(to)(seen)) << seen.line;
            EXPECT_TRUE(seen.folder);
            krtest::ProcessQueued();
            EXPECT_EQ(area->CurrentId(), doc);
            ASSERT_EQ(area->FindView(doc), view);
            EXPECT_EQ(view->GetSeek(), teacherSeek);

            // The teacher closes it: the student shows the board, its copy gone.
            krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_CLOSE, doc.WParam(), doc.LParam());
            seen = LookUntil([](const Seen& v) { return v.display && !v.view && !v.folder; });
            EXPECT_TRUE(seen.display && !seen.view && !seen.folder) << seen.line;
            ASSERT_TRUE(krtest::WaitFor([&] { return area->ViewCount() == 0; }));
        }
    }, 180000);
}

}  // namespace

namespace {

// The same road with the real office suite printing to the virtual queue of
// a private print server: slow (the suite starts anew for each document),
// run only as test_stage_area_office.
TEST_F(StageAreaRoom, RealOfficeThroughThePrintQueue) {
    if (!std::getenv("KR_OFFICE_SLOW")) GTEST_SKIP() << "runs as test_stage_area_office";
    if (krprint::FindOfficeSuite().empty()) GTEST_SKIP() << "no office suite installed";
    const passwd* pw = getpwnam("daemon");
    if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and an account \"daemon\" to print as another user";
    unsetenv("TAVREN_OFFICE_SUITE");
    unsetenv("KR_OFFICE_PDF");
    // The print server's and the backend's folders, open to "daemon".
    char tmpl[] = "/tmp/kr_areaoffice_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    chmod(root.c_str(), 0755);
    setenv("CUPS_SERVERROOT", root.c_str(), 1);
    const std::string spool = root + "/spool";
    fs::create_directories(spool);
    ASSERT_EQ(chown(spool.c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
    // A two-page document, made by the suite from flat XML.
    std::ofstream(dir + "/lesson.fodt")
        << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="PB" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text><text:p>Page one</text:p><text:p text:style-name="PB">Page two</text:p></office:text></office:body></office:document>
)";
    const KRChildRun made = KRRunCapture({krprint::FindOfficeSuite(), "-env:UserInstallation=file://" + root + "/maker",
                                          "--headless", "--convert-to", "docx", "--outdir", dir, dir + "/lesson.fodt"},
                                         nullptr, std::chrono::seconds(180), true);
    const std::string source = dir + "/lesson.docx";
    ASSERT_TRUE(made.exitCode == 0 && fs::exists(source));
    PrivateCups cups;
    cups.AddBackend("pellmark", std::string(std::getenv("KR_BIN_DIR")) + "/pellmark");
    ASSERT_TRUE(cups.Start()) << cups.Error();
    ASSERT_TRUE(cups.AddQueue(kVirtualPrinterName, kVirtualPrinterInfo,
                              std::string(std::getenv("KR_BIN_DIR")) + "/Pellmark.ppd", "pellmark:" + spool))
        << cups.Error();
    std::ofstream(cups.Folder() + "/pellmark.conf") << "LoginUidMin 1\n";
    // The conversion's worker prints too: its thread reads the user from
    // the client's settings.
    std::ofstream(root + "/client.conf") << "ServerName " << cups.Server() << "\nUser daemon\n";
    cupsSetServer(cups.Server().c_str());
    cupsSetUser("daemon");
    KRTimingProfile t = KRGetTiming();
    t.printSettleMs = 50;
    // The real office program may take a minute to print on a loaded
    // machine: the scaled-down limit would fail the conversion first.
    t.docConvertLimitMs = 200000;
    KRSetTiming(t);

    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        info->SetTeacherSendMode(1);
        CNoteFileListPanel* list = area->FileList();
        list->Converter().SetSpoolDirectory(spool);
        list->SetFileChooser([&] { return QString::fromStdString(source); });
        list->OnOpenDocument();
        ASSERT_TRUE(krtest::WaitFor([&] { return area->ViewCount() == 1; }, 240s)) << krtest::ReadFile(cups.ErrorLog());
        const GSID doc = GSID::FromValue(list->Converter().GetDocumentGSID());
        CNoteOfficeViewStatic* view = area->FindView(doc);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->GetPageCount(), 2u);
        ASSERT_TRUE(Line(student, "TAKE " + std::to_string(CUSTOM_MSG_OFFICEVIEW_UPLOADED) + " 1001 taken", nullptr, 60s))
            << student.Output();
        const auto shows = [&](uint32_t page) {
            return [&, page](const Seen& v) {
                return v.view && v.id == doc.Value() && v.pages == 2 && v.pageHeight && v.seek / v.pageHeight == page &&
                       v.folder;
            };
        };
        Seen seen;
        for (int i = 0; i < 30 && !shows(0)(seen); ++i) {
            krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, doc.WParam(), doc.LParam());
            seen = LookUntil(shows(0), 1s);
        }
        ASSERT_TRUE(shows(0)(seen)) << seen.line << "\n" << student.Output();
        const GSID page2 = GSID::FromValue(view->Model().GetPageHeight());
        krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, page2.WParam(), page2.LParam());
        seen = LookUntil(shows(1));
        EXPECT_TRUE(shows(1)(seen)) << seen.line;
    }, 400000);
    cupsSetUser(nullptr);
    cups.Stop();
    unsetenv("CUPS_SERVERROOT");
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
