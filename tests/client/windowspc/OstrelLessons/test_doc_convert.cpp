// The conversion of a document into page pictures, without a print server
// (the office program's PDF goes straight into the spool folder) and with a
// stand-in office program: the reports the worker posts, the pages, the
// failures and their codes, a cancel and the limit's check.
#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRTestTempIni.h"
#include "KRWndMessages.h"
#include "KRMainWndMsg.h"
#include "KRTiming.h"
#include "NoteFileListPanel.h"
#include "NoteParentStatic.h"
#include "NotePrinterOperate.h"
#include "NoteOfficeViewStatic.h"
#include "NoteTestWnd.h"
#include "TestPdf.h"
#include "InfoBaseKit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One progress message, with kind from wParam and value from lParam. Kind 3 ends a conversion with
// its page count and kind 4 ends it with a failure code; the other kinds report steps on the way.
struct Report {
    int kind, value;
    bool operator==(const Report& o) const { return kind == o.kind && value == o.value; }
};
// Lets a failed comparison print the reports as readable pairs.
std::ostream& operator<<(std::ostream& o, const Report& r) { return o << "{" << r.kind << ", " << r.value << "}"; }

class Convert : public KRTempDirTest {
protected:
    Convert() : KRTempDirTest("kr_convert_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before dir is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // Job folders and the spool end up below the test's own folder, where the tests can check
        // that they are emptied.
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
        // A print client that finds no server: the fallback without a queue.
        setenv("CUPS_SERVER", (dir + "/no-server.sock").c_str(), 1);
        setenv("TAVREN_OFFICE_SUITE", OFFICE_STANDIN, 1);
        unsetenv("KR_OFFICE_MODE");
        fs::create_directories(dir + "/data");
        fs::create_directories(store = dir + "/store");
        // Two letters are enough, since the pages come from the PDF named in KR_OFFICE_PDF and not
        // from this file.
        std::ofstream(source = dir + "/lesson.docx") << "PK";
        pdf = dir + "/three.pdf";
        krtest::WritePdf(pdf, {{}, {}, {}});
        setenv("KR_OFFICE_PDF", pdf.c_str(), 1);
    }
    void TearDown() override {
        // The converter goes first, while its environment and folders still exist.
        op.reset();
        for (const char* v : {"TAVREN_DATA_ROOT", "XDG_DATA_HOME", "CUPS_SERVER", "TAVREN_OFFICE_SUITE",
                              "KR_OFFICE_PDF", "KR_OFFICE_MODE"})
            unsetenv(v);
        KRTempDirTest::TearDown();
    }
    // Makes a new converter for each run and returns once the work has been accepted; the outcome
    // arrives later as messages to notify. The ASSERT leaves only this helper, not the test that
    // called it.
    void Start() {
        op = std::make_unique<CNotePrinterOperate>();
        op->SetExchange(nullptr);
        op->SetNotifyWnd(notify.GetSafeHwnd());
        op->SetDocumentName(source.c_str());
        ASSERT_EQ(op->PrinterDocument(source, store), 1);
    }
    std::vector<Report> Reports() const {
        std::vector<Report> out;
        for (const NoteMsg& m : notify.got)
            if (m.message == WM_NOTE_CONVERT_PROGRESS) out.push_back({int(m.wParam), int(m.lParam)});
        return out;
    }
    // True after success or failure alike, so a test that waits for it still has to check which
    // end came.
    bool Ended() const {
        for (const Report& r : Reports())
            if (r.kind == 3 || r.kind == 4) return true;
        return false;
    }
    // Without reports this gives {0, 0}, which matches no expected end, instead of reading the
    // back of an empty list.
    Report Last() const { return Reports().empty() ? Report{0, 0} : Reports().back(); }
    bool JobFoldersGone() const {
        // A folder that was never created counts as gone too, as when the run fails early.
        const fs::path temp = dir + "/data/DOCV/PrintTemp";
        return !fs::exists(temp) || fs::is_empty(temp);
    }
    size_t PageFolders() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(store)) n += e.is_directory();
        return n;
    }

    std::string store, source, pdf;
    // Declared before op and therefore destroyed after it, so the window outlives the converter
    // that reports to it.
    NoteRecordWnd notify;
    std::unique_ptr<CNotePrinterOperate> op;
};

TEST_F(Convert, ThreePagesReportEveryStepAndEndWithTheCount) {
    Start();
    ASSERT_TRUE(krtest::WaitFor([&] { return Ended(); }, 30s));
    // The whole list is compared, so an extra, lost or swapped report fails. The page reports of
    // kind 6 count from 0 and come between steps 6 and 7, and the closing {3, 3} carries the
    // number of pages.
    const std::vector<Report> want = {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 6}, {6, 0},
                                      {6, 1}, {6, 2}, {2, 7}, {3, 3}};
    EXPECT_EQ(Reports(), want);
    const fs::path folder = op->GetPageFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.parent_path(), fs::path(store));
    // Page files are numbered from 0 with four digits, here 0000.jpg to 0002.jpg.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(folder / ("000" + std::to_string(i) + ".jpg"))) << i;
    EXPECT_TRUE(JobFoldersGone());
    EXPECT_TRUE(fs::exists(source)) << "the teacher's file is never touched";
    EXPECT_TRUE(fs::is_empty(dir + "/xdg/kredu/spool")) << "the spool PDF is removed";
}

TEST_F(Convert, FailuresEndWithTheirCodeAndLeaveNothing) {
    const std::string empty = dir + "/empty.pdf";
    // An empty page list still gives a complete PDF, whose page tree has a count of 0.
    krtest::WritePdf(empty, {});
    // A null mode unsets KR_OFFICE_MODE, so that "fail" from the second row does not carry over
    // into the third. A missing program has its own code, 4, while a failing program and a PDF
    // without pages share 3.
    const struct {
        const char* what;
        const char* suite;
        const char* mode;
        std::string pdf;
        int code;
    } rows[] = {
        {"no office program", "/nonexistent/soffice", nullptr, pdf, 4},
        {"office program fails", OFFICE_STANDIN, "fail", pdf, 3},
        {"a PDF without pages", OFFICE_STANDIN, nullptr, empty, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Without this, Ended() would be true at once from the previous row's report, and the new
        // run would be judged by the old result.
        notify.got.clear();
        setenv("TAVREN_OFFICE_SUITE", r.suite, 1);
        if (r.mode)
            setenv("KR_OFFICE_MODE", r.mode, 1);
        else
            unsetenv("KR_OFFICE_MODE");
        setenv("KR_OFFICE_PDF", r.pdf.c_str(), 1);
        Start();
        ASSERT_TRUE(krtest::WaitFor([&] { return Ended(); }, 30s));
        EXPECT_EQ(Last(), (Report{4, r.code}));
        EXPECT_EQ(PageFolders(), 0u);
        EXPECT_TRUE(JobFoldersGone());
        op.reset();
    }
}

TEST_F(Convert, CancelAndTheLimitStopAStalledPrintAtOnce) {
    setenv("KR_OFFICE_MODE", "stall", 1);
    for (const bool byLimit : {false, true}) {
        SCOPED_TRACE(byLimit ? "limit" : "cancel");
        notify.got.clear();
        Start();
        // Waits until the run has reached step 3, so that the cancel or the limit's check meets a
        // print already under way.
        ASSERT_TRUE(krtest::WaitFor([&] {
            const auto r = Reports();
            return std::find(r.begin(), r.end(), Report{2, 3}) != r.end();
        }, 30s));
        if (byLimit)
            EXPECT_EQ(op->CheckDocumentPrintSuccessOrExit(), 0) << "no PDF yet";
        else
            EXPECT_EQ(op->CancelPrinter(), 1);
        ASSERT_TRUE(krtest::WaitFor([&] { return Ended(); }, 15s));
        // Both ways of stopping end with the same code, 7, and leave neither pages nor job
        // folders.
        EXPECT_EQ(Last(), (Report{4, 7}));
        EXPECT_EQ(PageFolders(), 0u);
        EXPECT_TRUE(JobFoldersGone());
        op.reset();
    }
}

TEST(ConvertNames, PresentationsAreKnownWithoutRegardToCase) {
    // Only a complete extension counts: "ppt" has no dot, "ppt.dir/file.doc" has it in a folder
    // name, and "x.pptm" goes on after it.
    for (const char* yes : {"deck.pptx", "DECK.PPTX", "a/b.Ppt"}) EXPECT_EQ(CNotePrinterOperate::IsPresentationName(yes), 1) << yes;
    for (const char* no : {"lesson.docx", "ppt", "ppt.dir/file.doc", "x.pptm"})
        EXPECT_EQ(CNotePrinterOperate::IsPresentationName(no), 0) << no;
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST_F(Convert, TheListOpensAConvertedDocumentAndRegistersIt) {
    CNoteParentStatic area;
    area.SetExchange(nullptr);
    std::vector<OfficeWireMessage> room;
    area.SetSink([&](const OfficeWireMessage& m) {
        room.push_back(m);
        return true;
    });
    area.resize(1000, 700);
    area.show();
    CNoteFileListPanel* list = area.FileList();
    list->Converter().SetExchange(nullptr);
    // The chooser takes the place of the file dialog and hands back the path at once.
    list->SetFileChooser([&] { return QString::fromStdString(source); });
    list->OnOpenDocument();
    // OnOpenDocument returns while the conversion is still running, so the area has to be busy
    // here; the new view shows that it has finished.
    EXPECT_EQ(area.IsConverterIdle(), 0);
    ASSERT_TRUE(krtest::WaitFor([&] { return area.ViewCount() == 1; }, 30s));
    EXPECT_EQ(area.IsConverterIdle(), 1);
    // The converter's id has to turn up unchanged as the current item, as the key of the view and
    // in the register entry stored under the file's name.
    const GSID id = GSID::FromValue(list->Converter().GetDocumentGSID());
    EXPECT_EQ(area.CurrentId(), id);
    EXPECT_EQ(area.FindView(id)->GetPageCount(), 3u);
    OfficeIndexRecord known;
    ASSERT_EQ(list->Register().FindEntryByName(source.c_str(), &known), 1);
    EXPECT_EQ(known.id, id);
    EXPECT_EQ(known.presentation, 0);

    // The same file again: shown, not converted.
    room.clear();
    krgui::SendMessage(area.GetSafeHwnd(), WM_NOTE_SELECT_ITEM, 0, 0);
    list->OnOpenDocument();
    EXPECT_EQ(area.CurrentId(), id);
    EXPECT_EQ(list->IsConverterBusy(), 0);
    EXPECT_EQ(area.ViewCount(), 1u);

    // Another file after it converts too.
    const std::string second = dir + "/second.docx";
    // The content equals the first file's and only the name differs, yet it has to get a view and
    // an id of its own.
    std::ofstream(second) << "PK";
    list->SetFileChooser([&] { return QString::fromStdString(second); });
    list->OnOpenDocument();
    ASSERT_TRUE(krtest::WaitFor([&] { return area.ViewCount() == 2; }, 30s));
    EXPECT_NE(area.CurrentId(), id);
}

TEST_F(Convert, OneUploadedNoticeForUploadsThatEndCloseTogether) {
    // Shortens the waiting times to a hundredth so that the joined notice comes quickly.
    KRSetTiming(KRScaledTiming(0.01));
    CNoteFileListPanel list;
    std::vector<OfficeWireMessage> room;
    list.SetSink([&](const OfficeWireMessage& m) {
        room.push_back(m);
        return true;
    });
    const GSID first{1, 0x1C0}, second{2, 0x1C0};
    krgui::PostMessage(list.GetSafeHwnd(), WM_NOTE_OFFICE_UPLOADED, first.WParam(), first.LParam());
    krgui::PostMessage(list.GetSafeHwnd(), WM_NOTE_OFFICE_UPLOADED, second.WParam(), second.LParam());
    ASSERT_TRUE(krtest::WaitFor([&] { return !room.empty(); }, 5s));
    // The condition is never true, so this spends the full 200 ms and gives a wrong second notice
    // time to arrive.
    krtest::WaitFor([] { return false; }, 200ms);
    // Set back before the ASSERT below, which would leave the function on failure and keep the
    // short times for later tests.
    KRSetTiming(KRScaledTiming(1));
    ASSERT_EQ(room.size(), 1u);
    EXPECT_EQ(room[0].type, CUSTOM_MSG_OFFICEVIEW_UPLOADED);
    ASSERT_EQ(room[0].payload.size(), 8u);
    // The one notice carries the id of the later upload in its 8 bytes.
    EXPECT_EQ(GetGsid(room[0].payload.data()), second);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Esc ends a stalled conversion without a box; the cancel is repeated at the
// profile's period while the converter stays busy. The repeat's ticks are
// fired by the test, never waited for.
TEST_F(Convert, EscCancelsWithoutABoxAndRepeatsWhileBusy) {
    setenv("KR_OFFICE_MODE", "stall", 1);
    // Boxes are kept; no processing window (not a lesson object).
    TestVentrel lesson;
    // The test's lesson is a local object, so the former pointer is kept and put back at the end.
    CVentrelInfoBase* before = g_pVentrel;
    g_pVentrel = &lesson;
    KRStdoutLogCapture log(0x7Fu);
    {
        // The inner block destroys the list while g_pVentrel still points at a living lesson.
        CNoteFileListPanel list;
        list.Converter().SetExchange(nullptr);
        list.SetFileChooser([&] { return QString::fromStdString(source); });
        list.OnOpenDocument();
        // The log line shows that the conversion has begun, so Esc has something to cancel.
        ASSERT_TRUE(krtest::WaitFor([&] { return log.Count("Update Process Msg:启动虚拟转换") == 1; }, 30s));
        krgui::SendMessage(list.GetSafeHwnd(), WM_WEB_ESC_KEY, 0, 0);
        EXPECT_TRUE(log.Has("CNoteFileListPanel", "Update Process Msg:用户正在取消"));
        EXPECT_EQ(list.TimerPeriod(CNoteFileListPanel::kCancelTimer), KRGetTiming().docCancelRepeatMs);
        EXPECT_EQ(KRGetTiming().docCancelRepeatMs, 7000);
        ASSERT_TRUE(krtest::WaitFor([&] { return !list.IsConverterBusy(); }, 15s));
        // The job folders may disappear a little after the converter turns idle, so this waits for
        // them instead of checking once.
        EXPECT_TRUE(krtest::WaitFor([&] { return JobFoldersGone(); }, 5s));
        EXPECT_EQ(PageFolders(), 0u);
        EXPECT_TRUE(lesson.boxes.empty());

        // A tick while the converter is still busy cancels again; the first
        // tick after it is idle ends the repeat.
        const int cancels = log.Count("Print Document User Cancel");
        // Marks the converter as busy although no conversion runs, which lets the test fire the
        // tick by hand.
        list.Converter().SetPrinterUsedStatic(1);
        list.OnTimer(CNoteFileListPanel::kCancelTimer);
        EXPECT_EQ(log.Count("Print Document User Cancel"), cancels + 1);
        EXPECT_EQ(list.TimerPeriod(CNoteFileListPanel::kCancelTimer), 7000);
        list.Converter().SetPrinterUsedStatic(0);
        list.OnTimer(CNoteFileListPanel::kCancelTimer);
        EXPECT_EQ(log.Count("Print Document User Cancel"), cancels + 1);
        // A period of 0 means that the timer no longer runs.
        EXPECT_EQ(list.TimerPeriod(CNoteFileListPanel::kCancelTimer), 0);
    }
    g_pVentrel = before;
}

}  // namespace
