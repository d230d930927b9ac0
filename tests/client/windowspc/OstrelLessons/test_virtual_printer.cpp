// The virtual printer on a private print server: the queue, its backend,
// this user's jobs, spool file names and the user's default printer.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KRPlatform.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTiming.h"
#include "NotePrinterOperate.h"
#include "PrivateCups.h"
#include "TestPdf.h"

namespace fs = std::filesystem;

namespace {

PrivateCups* g_cups = nullptr;
std::string g_cupsError;
std::string g_dir;  // the test's own folder: spool, documents, HOME

std::string BinDir() {
    const char* bin = getenv("KR_BIN_DIR");
    return bin ? bin : ".";
}

std::string SpoolDir() {
    return g_dir + "/spool";
}

struct Job {
    int id;
    std::string user;
    ipp_jstate_t state;
};

std::vector<Job> JobsOf(const char* queue, int mine) {
    std::vector<Job> list;
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, mine, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < n; ++i) list.push_back({jobs[i].id, jobs[i].user ? jobs[i].user : "", jobs[i].state});
    cupsFreeJobs(n, jobs);
    return list;
}

// The print server's default destination for this user, as printing
// programs see it.
std::string UserDefault() {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::string name;
    for (int i = 0; i < n; ++i)
        if (dests[i].is_default) name = dests[i].name;
    cupsFreeDests(n, dests);
    return name;
}

class VirtualPrinter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/krvprint-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        chmod(g_dir.c_str(), 0755);
        // The user's printer choices go into the test's folder, never the
        // machine's (root keeps them in the server root's "lpoptions").
        setenv("HOME", g_dir.c_str(), 1);
        setenv("CUPS_SERVERROOT", g_dir.c_str(), 1);
        unsetenv("PRINTER");
        unsetenv("LPDEST");
        KRTimingProfile t = KRGetTiming();
        t.printSettleMs = 50;
        KRSetTiming(t);
        g_cups = new PrivateCups;
        g_cups->AddBackend("pellmark", BinDir() + "/pellmark");
        if (!g_cups->Start()) {
            g_cupsError = g_cups->Error();
            delete g_cups;
            g_cups = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_cups;
        g_cups = nullptr;
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
    void SetUp() override {
        ASSERT_NE(g_cups, nullptr) << "private print server: " << g_cupsError;
        m_op.SetSpoolDirectory(SpoolDir());
    }
    // The queue as the tests print on it: its device names the test's spool
    // folder.
    void AddTestQueue() {
        ASSERT_TRUE(g_cups->AddQueue(kVirtualPrinterName, kVirtualPrinterInfo, BinDir() + "/Pellmark.ppd",
                                     "pellmark:" + SpoolDir()))
            << g_cups->Error();
    }
    std::string Doc(const std::string& name) const { return g_dir + "/" + name; }

    CNotePrinterOperate m_op;
};

}  // namespace

// The backend by itself, as the print server runs it.
TEST(VirtualPrinterBackend, KeepsEachJobAsAPrivateFileOfItsOwner) {
    char tmpl[] = "/tmp/krbackend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string backend = BinDir() + "/pellmark";
    const std::string input = dir + "/job.pdf";
    krtest::WritePdf(input, {{}});
    const std::string me = getpwuid(getuid())->pw_name;
    auto run = [&](const std::string& uri, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {backend};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"DEVICE_URI=" + uri, "PATH=/usr/bin:/bin"};
        std::vector<char*> ev;
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        return KRRunCapture(argv, ev.data(), std::chrono::seconds(30), true);
    };
    // Listing: one device of our scheme.
    EXPECT_EQ(run("", {}).output,
              "direct pellmark:/ \"Pellmark Virtual Printer\" \"Pellmark Virtual Printer\"\n");

    const std::string out = dir + "/spool";
    const std::string uri = "pellmark:" + out;
    ASSERT_EQ(run(uri, {"7", me, "plan", "1", "", input}).exitCode, 0);
    struct stat st;
    ASSERT_EQ(stat((out + "/7.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(krtest::ReadFile(out + "/7.pdf"), krtest::ReadFile(input));

    // A name already taken, even by a link, is left alone.
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), (out + "/8.pdf").c_str()), 0);
    ASSERT_EQ(run("pellmark://" + out, {"8", me, "plan", "1", "", input}).exitCode, 0);
    EXPECT_EQ(krtest::ReadFile(victim), "keep");
    EXPECT_EQ(krtest::ReadFile(out + "/8-1.pdf"), krtest::ReadFile(input));

    // Jobs the backend must not keep: the job alone is cancelled (5).
    const struct {
        const char* what;
        std::string uri;
        std::vector<std::string> args;
    } refused[] = {
        {"unknown owner", uri, {"9", "kr-no-such-user", "plan", "1", "", input}},
        {"relative folder", "pellmark:spool", {"10", me, "plan", "1", "", input}},
        {"folder climbing out", "pellmark:" + out + "/../x", {"11", me, "plan", "1", "", input}},
        {"other scheme", "file:" + out, {"12", me, "plan", "1", "", input}},
        {"bad job id", uri, {"x", me, "plan", "1", "", input}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.uri, c.args).exitCode, 5);
    }
    EXPECT_EQ(run(uri, {"13"}).exitCode, 1);
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
    fs::remove_all(dir, ec);
}

TEST_F(VirtualPrinter, QueueIsInstalledAndRepairedWhereAllowed) {
    g_cups->RemoveQueue(kVirtualPrinterName);
    EXPECT_EQ(m_op.CheckSpecifyPrinter(), 0);
    // The program adds the queue with the PPD beside it.
    const std::string ppd = krplat::ProgramFolder() + "/Pellmark.ppd";
    std::error_code ec;
    fs::copy_file(BinDir() + "/Pellmark.ppd", ppd, fs::copy_options::overwrite_existing, ec);
    EXPECT_EQ(m_op.InstallVirtualPrinter(), 1);
    ASSERT_EQ(m_op.CheckSpecifyPrinter(), 1);
    cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, kVirtualPrinterName, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(cupsGetOption("device-uri", d->num_options, d->options), kVirtualPrinterUri);
    EXPECT_STREQ(cupsGetOption("printer-info", d->num_options, d->options), kVirtualPrinterInfo);
    cupsFreeDests(1, d);

    // A queue that was pointed elsewhere and refuses jobs, and a copy of it
    // under a longer name, are both put right; other queues are not touched.
    const std::string copy = std::string(kVirtualPrinterName) + "_2";
    ASSERT_TRUE(g_cups->AddQueue(copy, "copy", BinDir() + "/Pellmark.ppd", "file:///dev/null"));
    ASSERT_TRUE(g_cups->AddQueue(kVirtualPrinterName, kVirtualPrinterInfo, BinDir() + "/Pellmark.ppd",
                                 "file:///dev/null"));
    ASSERT_EQ(system(("/usr/sbin/cupsreject " + copy + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(m_op.CheckRedirectionPrinterReg(), 1);
    for (const std::string& name : {std::string(kVirtualPrinterName), copy}) {
        SCOPED_TRACE(name);
        d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(cupsGetOption("device-uri", d->num_options, d->options), kVirtualPrinterUri);
        EXPECT_STREQ(cupsGetOption("printer-is-accepting-jobs", d->num_options, d->options), "true");
        cupsFreeDests(1, d);
    }
    d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, PrivateCups::kQueue, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STRNE(cupsGetOption("device-uri", d->num_options, d->options), kVirtualPrinterUri);
    cupsFreeDests(1, d);
    g_cups->RemoveQueue(copy);
    AddTestQueue();

    // Without a print server nothing can be asked.
    cupsSetServer("127.0.0.1:1");
    EXPECT_EQ(m_op.CheckRedirectionPrinterReg(), 0);
    EXPECT_EQ(m_op.CheckSpecifyPrinter(), 0);
    cupsSetServer(g_cups->Server().c_str());
}

TEST_F(VirtualPrinter, PrintedFilesArriveAsPdfNamedByJobId) {
    AddTestQueue();
    m_op.ClearForJobsPrinterList();
    m_op.DeleteSpoolFiles();
    EXPECT_EQ(m_op.GetSpecifySpoolFileName(), "");
    const std::string pdf = Doc("plan.pdf"), txt = Doc("notes.txt");
    krtest::WritePdf(pdf, {{}, {}});
    std::ofstream(txt) << "Homework: pages 12 to 14\n";
    for (const std::string& doc : {pdf, txt}) {
        SCOPED_TRACE(doc);
        ASSERT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(doc), 0) << krtest::ReadFile(g_cups->ErrorLog());
        const std::vector<Job> jobs = JobsOf(kVirtualPrinterName, 1);
        ASSERT_FALSE(jobs.empty());
        int newest = 0;
        for (const Job& j : jobs) {
            EXPECT_EQ(j.state, IPP_JSTATE_COMPLETED);
            newest = std::max(newest, j.id);
        }
        const std::string spool = m_op.GetSpecifySpoolFileName();
        EXPECT_EQ(spool, SpoolDir() + "/" + std::to_string(newest) + ".pdf");
        struct stat st;
        ASSERT_EQ(stat(spool.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(krtest::ReadFile(spool).substr(0, 5), "%PDF-");
    }
    EXPECT_EQ(JobsOf(kVirtualPrinterName, 1).size(), 2u);
    m_op.ClearForJobsPrinterList();
    EXPECT_TRUE(JobsOf(kVirtualPrinterName, 1).empty());
}

TEST_F(VirtualPrinter, ByTypePrintingRefusesWhatNothingPrints) {
    AddTestQueue();
    const std::string odd = Doc("drawing.xyz");
    std::ofstream(odd) << "data";
    const std::string doc = Doc("lesson.docx");
    std::ofstream(doc) << "PK";
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> env;
        int byOffice, byType;
    } cases[] = {
        {"unknown type", odd, {}, 2, 4},
        {"missing file", Doc("gone.pdf"), {}, 2, 3},
        {"office document without an office suite", doc, {"TAVREN_OFFICE_SUITE=/nonexistent/soffice"}, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : c.env) putenv(const_cast<char*>(e.c_str()));
        EXPECT_EQ(m_op.PrintByOffice(c.file), c.byOffice);
        EXPECT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(c.file), c.byType);
        unsetenv("TAVREN_OFFICE_SUITE");
    }
    // A stopped conversion prints nothing.
    m_op.RunningFlag().store(0);
    EXPECT_EQ(m_op.PrintByOffice(doc), 7);
    EXPECT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(odd), 7);
    m_op.RunningFlag().store(1);
}

TEST_F(VirtualPrinter, ClearingTakesThisUsersJobsOnly) {
    AddTestQueue();
    const std::string pdf = Doc("held.pdf");
    krtest::WritePdf(pdf, {{}});
    cups_option_t* options = nullptr;
    const int n = cupsAddOption("job-hold-until", "indefinite", 0, &options);
    cupsSetUser("kr-other-user");
    const int others = cupsPrintFile(kVirtualPrinterName, pdf.c_str(), "theirs", n, options);
    cupsSetUser(nullptr);
    const int mine = cupsPrintFile(kVirtualPrinterName, pdf.c_str(), "mine", n, options);
    cupsFreeOptions(n, options);
    ASSERT_GT(others, 0) << cupsLastErrorString();
    ASSERT_GT(mine, 0) << cupsLastErrorString();

    m_op.ClearForJobsPrinterList();
    bool othersLeft = false, mineLeft = false;
    for (const Job& j : JobsOf(kVirtualPrinterName, 0)) {
        if (j.id == others) othersLeft = j.state == IPP_JSTATE_HELD;
        if (j.id == mine) mineLeft = true;
    }
    EXPECT_TRUE(othersLeft);
    EXPECT_FALSE(mineLeft);
    cupsSetUser("kr-other-user");
    cupsCancelJob2(CUPS_HTTP_DEFAULT, kVirtualPrinterName, others, 1);
    cupsSetUser(nullptr);
}

TEST_F(VirtualPrinter, WaitingOnAnEmptyQueueEndsWhenTheRunningFlagClears) {
    AddTestQueue();
    m_op.ClearForJobsPrinterList();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        m_op.WaitForJobsPrinter();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    const auto cleared = std::chrono::steady_clock::now();
    m_op.RunningFlag().store(0);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(5));
    m_op.RunningFlag().store(1);
}

TEST_F(VirtualPrinter, StaleSpoolNamesAreSkipped) {
    AddTestQueue();
    m_op.ClearForJobsPrinterList();
    fs::create_directories(SpoolDir());
    // A name that cannot be deleted, with a job id above any the server gave.
    fs::create_directory(SpoolDir() + "/999999.pdf");
    std::ofstream(SpoolDir() + "/5.pdf") << "%PDF-old";
    m_op.DeleteSpoolFilesKeepStale();
    EXPECT_EQ(m_op.StaleSpoolNames(), std::vector<std::string>{"999999.pdf"});
    EXPECT_FALSE(fs::exists(SpoolDir() + "/5.pdf"));
    EXPECT_EQ(m_op.GetSpecifySpoolFileName(), "");

    const std::string pdf = Doc("fresh.pdf");
    krtest::WritePdf(pdf, {{}});
    ASSERT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(pdf), 0);
    const std::vector<Job> jobs = JobsOf(kVirtualPrinterName, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(m_op.GetSpecifySpoolFileName(), SpoolDir() + "/" + std::to_string(jobs[0].id) + ".pdf");
    fs::remove(SpoolDir() + "/999999.pdf");
}

TEST_F(VirtualPrinter, SwapAndRestoreTheUsersDefault) {
    AddTestQueue();
    ASSERT_EQ(UserDefault(), PrivateCups::kQueue);
    std::string previous = "untouched";
    ASSERT_EQ(m_op.SwapDefaultPrinter(kVirtualPrinterName, &previous), 1);
    EXPECT_EQ(previous, PrivateCups::kQueue);
    EXPECT_EQ(UserDefault(), kVirtualPrinterName);
    // The server's own default stays: only this user's choice changed.
    EXPECT_STREQ(cupsGetDefault2(CUPS_HTTP_DEFAULT), PrivateCups::kQueue);

    // Already the default: nothing changes, the buffer neither.
    previous = "untouched";
    EXPECT_EQ(m_op.SwapDefaultPrinter(kVirtualPrinterName, &previous), 1);
    EXPECT_EQ(previous, "untouched");

    EXPECT_EQ(m_op.RestoreDefaultPrinter(), 1);
    EXPECT_EQ(UserDefault(), PrivateCups::kQueue);

    // The swap given the previous name restores as well.
    ASSERT_EQ(m_op.SwapDefaultPrinter(kVirtualPrinterName, &previous), 1);
    ASSERT_EQ(m_op.SwapDefaultPrinter(previous, &previous), 1);
    EXPECT_EQ(UserDefault(), PrivateCups::kQueue);
    EXPECT_EQ(m_op.RestoreDefaultPrinter(), 1);
    EXPECT_EQ(UserDefault(), PrivateCups::kQueue);

    EXPECT_EQ(m_op.SwapDefaultPrinter("NoSuchQueue", &previous), 0);
    EXPECT_EQ(UserDefault(), PrivateCups::kQueue);
}
