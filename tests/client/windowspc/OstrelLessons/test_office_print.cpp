// Office documents through the real office suite: to the virtual printer on
// a private print server, and straight to a PDF where there is no queue.
// The documents are made at test time by the suite itself from flat XML.
#include <cups/cups.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poppler-document.h>
#include <thread>

#include "KRPrintHelper.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTiming.h"
#include "NotePrinterOperate.h"
#include "PrivateCups.h"

namespace fs = std::filesystem;

namespace {

// One temporary folder holds everything: the documents, the suite's profiles and job folders, and
// the spool folder. The suite-wide setup points the environment at it, has the office suite make a
// text and a slide document, and then starts a private print server with one queue whose backend
// writes into the spool folder. Each test prints with its own CNotePrinterOperate and judges the
// result by the page count of the PDF it names. The globals carry the shared state, and a failed
// server start leaves its reason in g_cupsError.
PrivateCups* g_cups = nullptr;
const char* const kJobUser = "daemon";
std::string g_cupsError;
std::string g_dir;
std::string g_docx, g_pptx;  // 3 pages, 2 slides

std::string BinDir() {
    const char* bin = getenv("KR_BIN_DIR");
    return bin ? bin : ".";
}

// The second and third paragraphs use the style PB, which breaks the page before them, so the
// document has exactly three pages.
const char* const kText =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="PB" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text><text:p>Page one</text:p><text:p text:style-name="PB">Page two</text:p><text:p text:style-name="PB">Page three</text:p></office:text></office:body></office:document>
)";

// Each draw:page element is one slide, which gives two, a different count from the text document.
const char* const kSlides =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>
<draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide one</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide two</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)";

// Converts the flat file `src` with the suite into `type` beside it.
std::string Convert(const std::string& src, const std::string& type) {
    const std::string suite = krprint::FindOfficeSuite();
    // A profile folder of its own keeps this run apart from an office suite that may already be
    // open under the default profile. The limit is three minutes.
    const KRChildRun r = KRRunCapture({suite, "-env:UserInstallation=file://" + g_dir + "/maker", "--headless",
                                       "--convert-to", type, "--outdir", g_dir, src},
                                      nullptr, std::chrono::seconds(180), true);
    // Only the extension changes: lesson.fodt becomes lesson.docx in the same folder. That matches
    // the suite's output because the sources are written to g_dir, which is also the output
    // folder.
    const std::string out = fs::path(src).replace_extension(type).string();
    // Success needs both a zero exit code and the file itself. An empty string stands for failure,
    // and SetUp asserts on it.
    return r.exitCode == 0 && fs::exists(out) ? out : std::string();
}

// Returns -1 for a file that cannot be loaded, which no expected page count can equal.
int PdfPages(const std::string& path) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    return doc ? doc->pages() : -1;
}

// Processes whose command line mentions `text`.
int ProcessesMentioning(const std::string& text) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Under /proc only the all-digit names are processes. The filter also keeps std::stoi
        // below from meeting a name it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = krtest::ReadFile(e.path().string() + "/cmdline");
        // The arguments in cmdline are separated by zero bytes, so the text has to lie within a
        // single argument. The test's own process is left out.
        if (cmd.find(text) != std::string::npos && std::stoi(name) != getpid()) ++n;
    }
    return n;
}

class OfficePrint : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/kroffice-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // mkdtemp makes the folder accessible to its owner only. Others need to pass through it,
        // as the spool folder inside is handed to another account.
        chmod(g_dir.c_str(), 0755);
        // The variables are set before the first run of the suite and the start of the server,
        // since child processes inherit the environment as it is when they start.
        setenv("HOME", g_dir.c_str(), 1);
        setenv("CUPS_SERVERROOT", g_dir.c_str(), 1);
        // Job folders of the suite go here, where the test can see them.
        fs::create_directories(g_dir + "/tmp");
        setenv("TMPDIR", (g_dir + "/tmp").c_str(), 1);
        // Takes the current profile and changes one value, so the other timings stay as they were.
        KRTimingProfile t = KRGetTiming();
        t.printSettleMs = 50;
        KRSetTiming(t);
        if (krprint::FindOfficeSuite().empty()) return;
        std::ofstream(g_dir + "/lesson.fodt") << kText;
        std::ofstream(g_dir + "/slides.fodp") << kSlides;
        g_docx = Convert(g_dir + "/lesson.fodt", "docx");
        g_pptx = Convert(g_dir + "/slides.fodp", "pptx");
        // The backend keeps no job of root's: the tests print as "daemon",
        // with the print server's settings opening the login range to it.
        const passwd* pw = getpwnam(kJobUser);
        if (geteuid() != 0 || !pw) {
            g_cupsError = "needs root and an account \"daemon\" to print as another user";
            return;
        }
        fs::create_directories(g_dir + "/spool");
        // A group of -1 tells chown to leave the group alone; only the owner changes.
        if (chown((g_dir + "/spool").c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0) return;
        g_cups = new PrivateCups;
        // CUPS picks the backend by the scheme of the device URI, so this name has to match the
        // "pellmark:" in front of the spool path below.
        g_cups->AddBackend("pellmark", BinDir() + "/pellmark");
        if (!g_cups->Start() || !g_cups->AddQueue(kVirtualPrinterName, kVirtualPrinterInfo,
                                                  BinDir() + "/Pellmark.ppd", "pellmark:" + g_dir + "/spool")) {
            // The text is copied out before the object that holds it is deleted.
            g_cupsError = g_cups->Error();
            delete g_cups;
            g_cups = nullptr;
            return;
        }
        // The temporary stream closes at the end of the statement, so the settings are written out
        // before the first job.
        std::ofstream(g_cups->Folder() + "/pellmark.conf") << "LoginUidMin 1\n";
    }
    static void TearDownTestSuite() {
        // The server goes before the folder, because its queue points into it.
        delete g_cups;
        g_cups = nullptr;
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be removed does not upset the
        // teardown.
        fs::remove_all(g_dir, ec);
    }
    void SetUp() override {
        if (krprint::FindOfficeSuite().empty()) GTEST_SKIP() << "no office suite installed";
        ASSERT_FALSE(g_docx.empty());
        ASSERT_FALSE(g_pptx.empty());
        // Without root the tests are skipped. As root, a missing account or a server that did not
        // start fails on the next line instead, with the stored reason.
        if (geteuid() != 0) GTEST_SKIP() << g_cupsError;
        ASSERT_NE(g_cups, nullptr) << "private print server: " << g_cupsError;
        cupsSetUser(kJobUser);
        m_op.SetSpoolDirectory(g_dir + "/spool");
        // The spool folder is set first, so the old files are looked for in the test's folder.
        // What an earlier test printed cannot then pass for this one's result.
        m_op.DeleteSpoolFiles();
        m_op.ClearForJobsPrinterList();
    }
    CNotePrinterOperate m_op;
};

}  // namespace

TEST_F(OfficePrint, DocumentsReachTheSpoolFolderThroughTheQueue) {
    const struct {
        std::string file;
        int pages;
    } cases[] = {{g_docx, 3}, {g_pptx, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(m_op.PrintByOffice(c.file), 0) << krtest::ReadFile(g_cups->ErrorLog());
        const std::string spool = m_op.GetSpecifySpoolFileName();
        ASSERT_FALSE(spool.empty());
        // The two cases expect different counts, 3 and 2, so a PDF left from the first would fail
        // the second.
        EXPECT_EQ(PdfPages(spool), c.pages);
        m_op.ClearForJobsPrinterList();
        m_op.DeleteSpoolFiles();
    }
    // TMPDIR points here, so an empty folder means that each print removed its working folder.
    EXPECT_TRUE(fs::is_empty(g_dir + "/tmp"));
}

TEST_F(OfficePrint, WithoutThePrintServerTheSuiteWritesThePdf) {
    // Nothing is expected to listen on this local port, so the connection fails and no queue can
    // be found. The print must still return 0.
    cupsSetServer("127.0.0.1:1");
    EXPECT_EQ(m_op.PrintByOffice(g_docx), 0);
    const std::string spool = m_op.GetSpecifySpoolFileName();
    EXPECT_EQ(fs::path(spool).parent_path(), fs::path(g_dir + "/spool"));
    EXPECT_EQ(PdfPages(spool), 3);
    // The by-type print of an office document takes the same way.
    m_op.DeleteSpoolFiles();
    EXPECT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(g_pptx), 0);
    EXPECT_EQ(PdfPages(m_op.GetSpecifySpoolFileName()), 2);
    // The server setting outlives the test, so the private one is put back for the tests after it.
    cupsSetServer(g_cups->Server().c_str());
    EXPECT_TRUE(fs::is_empty(g_dir + "/tmp"));
}

TEST_F(OfficePrint, OddFileNamesPrint) {
    fs::create_directories(g_dir + "/odd dir");
    // A leading dash, spaces, both kinds of quote and an ampersand: the name must reach the suite
    // as one argument and not be read as an option or split by a shell.
    const std::string odd = g_dir + "/odd dir/-it's \"quoted\" & blank.docx";
    fs::copy_file(g_docx, odd, fs::copy_options::overwrite_existing);
    // Relative, so that the name itself begins with '-'.
    const std::string cwd = fs::current_path().string();
    fs::current_path(g_dir + "/odd dir");
    const int rc = m_op.PrintByOffice("-it's \"quoted\" & blank.docx");
    // The working directory belongs to the whole process. It is restored before the assertion,
    // which would otherwise leave the test early with the wrong one.
    fs::current_path(cwd);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(PdfPages(m_op.GetSpecifySpoolFileName()), 3);
}

TEST_F(OfficePrint, CancelEndsTheWholeSuiteAndRemovesItsFolder) {
    // Written by the worker and polled here. -1 means the print has not returned, so the loop
    // below also stops if it ends early.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = m_op.PrintByOffice(g_pptx); });
    // Wait (bounded) until the suite runs with its private profile.
    std::string jobDir;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && result.load() == -1) {
        for (const auto& e : fs::directory_iterator(g_dir + "/tmp")) jobDir = e.path().string();
        // A folder alone is not enough: a process must already name it, so that the cancel hits a
        // running suite and not the preparation before it.
        if (!jobDir.empty() && ProcessesMentioning(jobDir) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(jobDir.empty());
    m_op.RunningFlag().store(0);
    // The flag is raised again only after the worker has ended; raised earlier, the print could
    // miss the zero and carry on.
    worker.join();
    m_op.RunningFlag().store(1);
    // 7 is the result of a cancelled print, distinct from 0 for success. The two checks after it
    // do not wait, so processes and folder must be gone by the time PrintByOffice returns.
    EXPECT_EQ(result.load(), 7);
    EXPECT_EQ(ProcessesMentioning(jobDir), 0);
    EXPECT_FALSE(fs::exists(jobDir));
}
