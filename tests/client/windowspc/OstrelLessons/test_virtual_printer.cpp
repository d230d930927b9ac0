// The virtual printer on a private print server: the queue, its backend,
// this user's jobs, spool file names and the user's default printer.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

// Jobs are kept only for accounts of the login range and never for root, so
// the tests print as "daemon" (uid 1) with the print server's settings
// opening the range down to it.
const char* const kJobUser = "daemon";

uid_t JobUid() {
    const passwd* pw = getpwnam(kJobUser);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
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

// The queue's operation policy, as the print server reports it.
std::string PolicyOf(const std::string& queue) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-op-policy");
    ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
    ipp_attribute_t* a = resp ? ippFindAttribute(resp, "printer-op-policy", IPP_TAG_NAME) : nullptr;
    const std::string policy = a && ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    ippDelete(resp);
    return policy;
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
        if (geteuid() != 0 || JobUid() == static_cast<uid_t>(-1)) {
            g_cupsError = "needs root and an account \"daemon\" to print as another user";
            return;
        }
        fs::create_directories(SpoolDir());
        ASSERT_EQ(chown(SpoolDir().c_str(), JobUid(), static_cast<gid_t>(-1)), 0);
        g_cups = new PrivateCups;
        g_cups->AddBackend("pellmark", BinDir() + "/pellmark");
        g_cups->AddConfig(krtest::ReadFile(BinDir() + "/pellmark-policy.conf"));
        if (!g_cups->Start()) {
            g_cupsError = g_cups->Error();
            delete g_cups;
            g_cups = nullptr;
            return;
        }
        WriteText(g_cups->Folder() + "/pellmark.conf", "LoginUidMin 1\n");
    }
    static void TearDownTestSuite() {
        delete g_cups;
        g_cups = nullptr;
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << g_cupsError;
        ASSERT_NE(g_cups, nullptr) << "private print server: " << g_cupsError;
        m_op.SetSpoolDirectory(SpoolDir());
        cupsSetUser(kJobUser);
    }
    void TearDown() override { cupsSetUser(nullptr); }
    // The queue as the tests print on it: its device names the test's spool
    // folder. It keeps the server's open default policy, under which the
    // test (root) may name the job's user.
    void AddTestQueue() {
        g_cups->RemoveQueue(kVirtualPrinterName);  // and with it the program's policy
        ASSERT_TRUE(g_cups->AddQueue(kVirtualPrinterName, kVirtualPrinterInfo, BinDir() + "/Pellmark.ppd",
                                     "pellmark:" + SpoolDir()))
            << g_cups->Error();
    }
    std::string Doc(const std::string& name) const { return g_dir + "/" + name; }

    CNotePrinterOperate m_op;
};

}  // namespace

// The backend by itself, as the print server runs it (as root).
TEST(VirtualPrinterBackend, KeepsEachJobAsAPrivateFileOfItsOwner) {
    if (geteuid() != 0 || JobUid() == static_cast<uid_t>(-1))
        GTEST_SKIP() << "needs root and an account \"daemon\" to act as the job's owner";
    char tmpl[] = "/tmp/krbackend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(chown(dir.c_str(), JobUid(), static_cast<gid_t>(-1)), 0);
    const std::string backend = BinDir() + "/pellmark";
    const std::string input = dir + "/job.pdf";
    krtest::WritePdf(input, {{}});
    const long inputSize = static_cast<long>(fs::file_size(input));
    // The administrator's settings: the login range opened down to daemon,
    // and a second folder that also caps the size below the input's.
    const std::string open = dir + "/conf-open", capped = dir + "/conf-capped", stock = dir + "/conf-none";
    for (const std::string& d : {open, capped, stock}) fs::create_directories(d);
    WriteText(open + "/pellmark.conf", "LoginUidMin 1\n");
    WriteText(capped + "/pellmark.conf",
              "# small jobs only\nLoginUidMin 1\nMaxJobSize " + std::to_string(inputSize - 1) + "\n");
    auto run = [&](const std::string& uri, const std::vector<std::string>& args,
                   const std::string& conf = "") {
        std::vector<std::string> argv = {backend};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"DEVICE_URI=" + uri, "PATH=/usr/bin:/bin",
                                        "CUPS_SERVERROOT=" + (conf.empty() ? open : conf)};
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
    ASSERT_EQ(run(uri, {"7", kJobUser, "plan", "1", "", input}).exitCode, 0);
    struct stat st;
    ASSERT_EQ(stat((out + "/7.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, JobUid());
    EXPECT_EQ(krtest::ReadFile(out + "/7.pdf"), krtest::ReadFile(input));

    // A name already taken, even by a link, is left alone.
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), (out + "/8.pdf").c_str()), 0);
    ASSERT_EQ(run("pellmark://" + out, {"8", kJobUser, "plan", "1", "", input}).exitCode, 0);
    EXPECT_EQ(krtest::ReadFile(victim), "keep");
    EXPECT_EQ(krtest::ReadFile(out + "/8-1.pdf"), krtest::ReadFile(input));

    // Jobs the backend must not keep: the job alone is cancelled (5), and
    // nothing is left behind.
    const struct {
        const char* what;
        std::string uri;
        std::vector<std::string> args;
        std::string conf;
    } refused[] = {
        {"unknown owner", uri, {"9", "kr-no-such-user", "plan", "1", "", input}, ""},
        {"relative folder", "pellmark:spool", {"10", kJobUser, "plan", "1", "", input}, ""},
        {"folder climbing out", "pellmark:" + out + "/../x", {"11", kJobUser, "plan", "1", "", input}, ""},
        {"other scheme", "file:" + out, {"12", kJobUser, "plan", "1", "", input}, ""},
        {"bad job id", uri, {"x", kJobUser, "plan", "1", "", input}, ""},
        {"root, even with the range opened", uri, {"14", "root", "plan", "1", "", input}, ""},
        {"system account below the login range", uri, {"15", kJobUser, "plan", "1", "", input}, stock},
        {"account above the login range", uri, {"16", "nobody", "plan", "1", "", input}, ""},
        {"job over the size cap", uri, {"17", kJobUser, "plan", "1", "", input}, capped},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.uri, c.args, c.conf).exitCode, 5);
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

    // A queue that was pointed elsewhere, had the open policy and refuses
    // jobs, and a copy of it under a longer name, are both put right; other
    // queues are not touched.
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
        EXPECT_EQ(PolicyOf(name), kVirtualPrinterPolicy);
    }
    EXPECT_EQ(PolicyOf(PrivateCups::kQueue), "default");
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
        EXPECT_EQ(st.st_uid, JobUid());
        EXPECT_EQ(krtest::ReadFile(spool).substr(0, 5), "%PDF-");
    }
    EXPECT_EQ(JobsOf(kVirtualPrinterName, 1).size(), 2u);
    m_op.ClearForJobsPrinterList();
    EXPECT_TRUE(JobsOf(kVirtualPrinterName, 1).empty());
}

// The spool file is the one of the job this print created: a job someone
// else sends afterwards gets a higher id and lands in the same folder, and
// must not become the courseware.
TEST_F(VirtualPrinter, TheSpoolFileIsTheJobOfThisPrint) {
    AddTestQueue();
    m_op.ClearForJobsPrinterList();
    m_op.DeleteSpoolFiles();
    const std::string ours = Doc("ours.pdf"), theirs = Doc("theirs.pdf");
    krtest::WritePdf(ours, {{}});
    krtest::WritePdf(theirs, {{}, {}, {}});
    std::ofstream(SpoolDir() + "/999998.pdf") << "%PDF-planted";  // the highest id before any print
    EXPECT_EQ(m_op.GetSpecifySpoolFileName(), "");

    ASSERT_EQ(m_op.SendDocumentToPrinterInCurrentDesktop(ours), 0) << krtest::ReadFile(g_cups->ErrorLog());
    const int mine = m_op.LastJobId();
    ASSERT_GT(mine, 0);
    const int other = cupsPrintFile(kVirtualPrinterName, theirs.c_str(), "theirs", 0, nullptr);
    ASSERT_GT(other, mine) << cupsLastErrorString();
    const std::string otherFile = SpoolDir() + "/" + std::to_string(other) + ".pdf";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(otherFile) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(otherFile)) << krtest::ReadFile(g_cups->ErrorLog());
    EXPECT_EQ(m_op.GetSpecifySpoolFileName(), SpoolDir() + "/" + std::to_string(mine) + ".pdf");
    EXPECT_NE(krtest::ReadFile(m_op.GetSpecifySpoolFileName()), krtest::ReadFile(otherFile));
    m_op.DeleteSpoolFiles();
}

// The queue the program adds carries the policy that authenticates who
// creates a job: over the print server's local socket another user cannot
// send a job in a third user's name, only in its own.
TEST_F(VirtualPrinter, QueueAuthenticatesWhoCreatesAJob) {
    g_cups->RemoveQueue(kVirtualPrinterName);
    std::error_code ec;
    fs::copy_file(BinDir() + "/Pellmark.ppd", krplat::ProgramFolder() + "/Pellmark.ppd",
                  fs::copy_options::overwrite_existing, ec);
    ASSERT_EQ(m_op.InstallVirtualPrinter(), 1);
    ASSERT_EQ(m_op.CheckSpecifyPrinter(), 1) << krtest::ReadFile(g_cups->ErrorLog());
    EXPECT_EQ(PolicyOf(kVirtualPrinterName), kVirtualPrinterPolicy);

    const std::string pdf = Doc("forged.pdf");
    krtest::WritePdf(pdf, {{}});
    chmod(pdf.c_str(), 0644);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ids[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        cupsSetServer(g_cups->Socket().c_str());
        cupsSetPasswordCB2(
            [](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; },
            nullptr);
        cups_option_t* options = nullptr;
        const int n = cupsAddOption("job-hold-until", "indefinite", 0, &options);
        // In another user's name: refused.
        cupsSetUser(kJobUser);
        const int forged = cupsPrintFile(kVirtualPrinterName, pdf.c_str(), "forged", n, options);
        // In its own: taken, as its own (a job's user shows to its owner).
        cupsSetUser(nullptr);
        const int own = cupsPrintFile(kVirtualPrinterName, pdf.c_str(), "own", n, options);
        int ownUser = 0;
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kVirtualPrinterName, 1, CUPS_WHICHJOBS_ALL);
        for (int i = 0; i < count; ++i)
            if (jobs[i].id == own && jobs[i].user && strcmp(jobs[i].user, "nobody") == 0) ownUser = 1;
        cupsFreeJobs(count, jobs);
        cupsFreeOptions(n, options);
        const int sent[3] = {forged, own, ownUser};
        _exit(write(ids[1], sent, sizeof(sent)) == sizeof(sent) ? 0 : 4);
    }
    close(ids[1]);
    int sent[3] = {-1, -1, 0};
    const ssize_t got = read(ids[0], sent, sizeof(sent));
    close(ids[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(sent)));
    EXPECT_EQ(sent[0], 0) << "a job in another user's name was taken";
    EXPECT_GT(sent[1], 0);
    EXPECT_EQ(sent[2], 1) << "the job's user is not the one who sent it";
    AddTestQueue();  // its jobs go with the queue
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
    cupsSetUser(kJobUser);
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
    cupsSetUser(kJobUser);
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
