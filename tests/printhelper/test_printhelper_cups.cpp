// KRPrinterDocument as the launcher starts it, against a private print
// server whose queue writes each job into a file.
#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "PrivateCups.h"
#include "TestPdf.h"

extern char** environ;

namespace {

// Null when the server could not start; the reason is then in g_cupsError, since the object that
// held it is deleted.
PrivateCups* g_cups = nullptr;
std::string g_cupsError;

struct HelperRun {
    int exitCode = -1;
    std::string output;
};

// Without KR_BIN_DIR the helper is looked for in the current directory.
std::string Helper() {
    const char* bin = getenv("KR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/KRPrinterDocument";
}

// Starts the helper with exactly these arguments after the program name and
// the given extra environment; bounded to 60 s.
HelperRun RunHelper(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string exe = Helper();
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        bool replaced = false;
        // Compares names up to and including the equals sign, so a new "PATH=/x" replaces
        // "PATH=/usr/bin" but leaves "PATHEXT=1" alone. The inherited entry is dropped because
        // with two entries of one name it would be unclear which of them the helper sees.
        for (const auto& x : extraEnv)
            if (var.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.push_back(var);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const KRChildRun run = KRRunCapture(all, ev.data(), limit, false);
    return HelperRun{run.exitCode, run.output};
}

std::vector<std::pair<std::string, ipp_jstate_t>> Jobs() {
    std::vector<std::pair<std::string, ipp_jstate_t>> list;
    cups_job_t* jobs = nullptr;
    // Asks for the jobs of all users and in all states, finished ones included. A job that was
    // printed quickly therefore still counts when a test compares the number of jobs before and
    // after. On an error the count is negative, the loop does not run and the list is empty.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, PrivateCups::kQueue, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < n; ++i) list.emplace_back(jobs[i].title ? jobs[i].title : "", jobs[i].state);
    cupsFreeJobs(n, jobs);
    return list;
}

// Waits until a job with this title has completed; its final state.
ipp_jstate_t WaitForJob(const std::string& title) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ipp_jstate_t last = static_cast<ipp_jstate_t>(0);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& [t, s] : Jobs())
            if (t == title) {
                last = s;
                // IPP numbers its job states in order: processing is 5, stopped 6, canceled 7,
                // aborted 8 and completed 9. The comparison thus ends the wait for failed jobs as
                // well, and the caller has to check for completed itself.
                if (s >= IPP_JSTATE_STOPPED) return s;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout this is the last state seen, such as pending or processing, or 0 when no job
    // had the title.
    return last;
}

using krtest::ReadFile;

// A one-page PDF with a line of text, offsets computed as written.
void WritePdf(const std::string& path) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (Lesson plan) Tj ET";
    // References inside the objects count the entries from 1: "2 0 R" is the page tree and "4 0 R"
    // the content stream. Adding an entry in the middle means renumbering them. The stream's
    // length is taken from the text, here 42 bytes, without the line break before endstream.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::ofstream(path, std::ios::binary) << krtest::PdfFromObjects(objs);
}

// One server serves the whole suite, so jobs and files of earlier tests are still there when a
// later one runs. Tests therefore compare job counts with a value taken beforehand and use file
// names of their own.
class PrintHelperCups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_cups = new PrivateCups;
        if (!g_cups->Start()) {
            g_cupsError = g_cups->Error();
            delete g_cups;
            g_cups = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_cups;
        g_cups = nullptr;
    }
    void SetUp() override {
        // A failed assertion here keeps the test body from running, so the tests may use g_cups
        // without checking it.
        ASSERT_NE(g_cups, nullptr) << "private print server: " << g_cupsError;
        // Any output found later must then come from a job of this test.
        unlink(g_cups->OutputFile().c_str());
    }
    // Documents go into the server's folder and are removed together with it.
    std::string Doc(const std::string& name) const { return g_cups->Folder() + "/" + name; }

    // Prints `path` and expects a completed job named after the file whose
    // output reached the queue's file.
    void ExpectPrinted(const std::string& path) {
        const HelperRun r = RunHelper({path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The helper writes its messages without a separator or line break. The 42 in this text
        // goes with exit code 0, a successful print.
        EXPECT_EQ(r.output, "Printer FileName:" + path + "Printer Shell Execute Error.ErrCode:42");
        // The job carries the bare file name: for "/tmp/x/plan.pdf" the title is "plan.pdf".
        const std::string title = path.substr(path.find_last_of('/') + 1);
        // Waiting comes before reading the output, because the helper can return while the job is
        // still being processed.
        EXPECT_EQ(WaitForJob(title), IPP_JSTATE_COMPLETED) << ReadFile(g_cups->ErrorLog());
        const std::string out = ReadFile(g_cups->OutputFile());
        // The queue's driver may wrap the document in a job-language header.
        EXPECT_TRUE(out.find("%PDF") != std::string::npos || out.find("%!PS") != std::string::npos)
            << out.substr(0, 64);
    }
};

}  // namespace

TEST_F(PrintHelperCups, PdfAndTextComeOutAsJobs) {
    const std::string pdf = Doc("plan.pdf");
    WritePdf(pdf);
    ExpectPrinted(pdf);

    // SetUp clears the output only once per test. Without this the PDF's result could pass for
    // that of the text file.
    unlink(g_cups->OutputFile().c_str());
    const std::string txt = Doc("notes.txt");
    std::ofstream(txt) << "Homework: pages 12 to 14\n";
    ExpectPrinted(txt);
}

TEST_F(PrintHelperCups, PathWithBlanksReachesThePrinterWhole) {
    // Blanks in both the folder and the file name would show a path that is split or cut anywhere
    // on its way.
    mkdir(Doc("lesson files").c_str(), 0755);
    const std::string txt = Doc("lesson files/my class notes.txt");
    std::ofstream(txt) << "Blank-separated path\n";
    ExpectPrinted(txt);
}

TEST_F(PrintHelperCups, UnknownTypeIsNotPrinted) {
    const std::string doc = Doc("drawing.xyz");
    std::ofstream(doc) << "data";
    const size_t before = Jobs().size();
    const HelperRun r = RunHelper({doc});
    // The exit code and the ErrCode in the text are separate numbers: a document that cannot be
    // handled gives 254 with 31, while a print that failed later gives 31 with 29.
    EXPECT_EQ(r.exitCode, 254);
    EXPECT_EQ(r.output, "Printer FileName:" + doc + "Printer Shell Execute Error.ErrCode:31");
    EXPECT_EQ(Jobs().size(), before);
}

TEST_F(PrintHelperCups, OfficeDocumentWithoutOfficeSuiteIsNotPrinted) {
    // The refusal expected below holds only where no suite can be found, so the test is skipped
    // when one of these programs exists.
    for (const char* p :
         {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice", "/opt/libreoffice/program/soffice"})
        if (access(p, X_OK) == 0) GTEST_SKIP() << "an office suite is installed";
    const std::string doc = Doc("lesson.docx");
    std::ofstream(doc) << "PK";
    const HelperRun r = RunHelper({doc});
    EXPECT_EQ(r.exitCode, 254);
    EXPECT_EQ(r.output, "Printer FileName:" + doc + "Printer Shell Execute Error.ErrCode:31");
}

// Waits (bounded) for the office stand-in's record: its argument vector.
std::vector<std::string> WaitForRecord(const std::string& record) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(record.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    std::istringstream in(ReadFile(record));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

// An office document goes to the office suite only when the default queue
// exists and accepts jobs; else the helper reports 31 and starts nothing. The
// stand-in exits 0 without converting: that is no print either.
TEST_F(PrintHelperCups, OfficeDocumentIsHandedOverOnlyToAnAcceptingQueue) {
    const std::string doc = Doc("lesson.pptx");
    std::ofstream(doc) << "PK";
    const std::string record = Doc("office.args");
    mkdir(Doc("bin").c_str(), 0755);
    const std::string onPath = Doc("bin") + "/soffice";
    ASSERT_EQ(symlink(OFFICE_STANDIN, onPath.c_str()), 0);
    const std::string suite = "TAVREN_OFFICE_SUITE=" + std::string(OFFICE_STANDIN);
    // Each case changes one condition. The second leaves out the variable that names the suite,
    // and the argv[0] it expects is the link's path, which proves that the program was found
    // through the PATH.
    struct Case {
        const char* what;
        std::vector<std::string> env;
        bool accepting;
        std::string program;  // the stand-in's argv[0], empty when it must not run
    } cases[] = {
        {"queue accepts", {suite}, true, OFFICE_STANDIN},
        {"suite found on the PATH", {"PATH=" + Doc("bin") + ":/usr/bin:/bin"}, true, onPath},
        {"no print server", {suite, "CUPS_SERVER=127.0.0.1:1"}, true, ""},
        {"default queue does not exist", {suite, "PRINTER=NoSuchQueue"}, true, ""},
        {"queue refuses jobs", {suite}, false, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        ASSERT_TRUE(g_cups->SetAccepting(c.accepting)) << g_cups->Error();
        c.env.push_back("KR_OFFICE_RECORD=" + record);
        const size_t before = Jobs().size();
        const HelperRun r = RunHelper({doc}, c.env);
        // Restored before the checks, because a failing ASSERT leaves the test at once and later
        // tests need a queue that accepts jobs.
        g_cups->SetAccepting(true);
        EXPECT_EQ(r.exitCode, 31) << r.output;
        EXPECT_EQ(r.output, "Printer FileName:" + doc + "Printer Shell Execute Error.ErrCode:29");
        EXPECT_EQ(Jobs().size(), before);
        if (c.program.empty()) {
            EXPECT_NE(access(record.c_str(), F_OK), 0);
            continue;
        }
        const std::vector<std::string> args = WaitForRecord(record);
        // Four is the least a conversion needs: the program, --convert-to, its format and the
        // document.
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(args.front(), c.program);
        // The document is expected as the last argument, whatever options the helper puts before
        // it.
        EXPECT_EQ(args.back(), doc);
        EXPECT_NE(std::find(args.begin(), args.end(), "--convert-to"), args.end());
    }
}

// With the real suite the document arrives in the queue as a PDF named
// after it, and only then does the helper report success.
TEST_F(PrintHelperCups, OfficeDocumentArrivesInTheQueueThroughTheRealSuite) {
    if (access("/usr/bin/soffice", X_OK) != 0 && access("/usr/lib/libreoffice/program/soffice", X_OK) != 0)
        GTEST_SKIP() << "no office suite installed";
    const std::string doc = Doc("handout.rtf");
    std::ofstream(doc) << "{\\rtf1\\ansi Lesson handout\\par}\n";
    const auto started = std::chrono::steady_clock::now();
    // The suite's first start builds its profile: slow on a loaded machine.
    const HelperRun r = RunHelper({doc}, {"TAVREN_OFFICE_SUITE="}, std::chrono::seconds(240));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "Printer FileName:" + doc + "Printer Shell Execute Error.ErrCode:42");
    // What gets printed is the converted file, so the title ends in .pdf although the document was
    // handout.rtf.
    EXPECT_EQ(WaitForJob("handout.pdf"), IPP_JSTATE_COMPLETED) << ReadFile(g_cups->ErrorLog());
    const std::string out = ReadFile(g_cups->OutputFile());
    EXPECT_TRUE(out.find("%PDF") != std::string::npos || out.find("%!PS") != std::string::npos)
        << out.substr(0, 64) << " after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
        << " s";
}

TEST_F(PrintHelperCups, BadArgumentCountLogsEveryArgument) {
    const std::string doc = Doc("plan2.pdf");
    WritePdf(doc);
    const size_t before = Jobs().size();
    // The program name passed again in front of the path: two arguments.
    HelperRun r = RunHelper({Helper(), doc});
    EXPECT_EQ(r.exitCode, 255);
    // The count leaves out the program's own name: two arguments give argc:2, and argv[0] is the
    // first of them, here the repeated program path.
    EXPECT_EQ(r.output, "argc:2,argv[0]:" + Helper() + "argc:2,argv[1]:" + doc);

    r = RunHelper({});
    EXPECT_EQ(r.exitCode, 255);
    // With no arguments there is nothing to list, so the output is empty and only the exit code
    // tells of the mistake.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(Jobs().size(), before);
}

TEST_F(PrintHelperCups, MissingFileAndMissingServer) {
    const std::string missing = Doc("gone.pdf");
    HelperRun r = RunHelper({missing});
    // A missing file has a code of its own, 2, both as the exit code and in the text.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output, "Printer FileName:" + missing + "Printer Shell Execute Error.ErrCode:2");

    const std::string txt = Doc("orphan.txt");
    std::ofstream(txt) << "nobody prints this\n";
    // A port on loopback where nothing listens.
    r = RunHelper({txt}, {"CUPS_SERVER=127.0.0.1:1"});
    // The same pair, 31 and 29, that an office document gets when no print server answers.
    EXPECT_EQ(r.exitCode, 31);
    EXPECT_EQ(r.output, "Printer FileName:" + txt + "Printer Shell Execute Error.ErrCode:29");
}
