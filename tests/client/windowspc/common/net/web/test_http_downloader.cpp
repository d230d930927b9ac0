// The HTTP downloader against the fake web service: whole files, resume,
// failures that must leave the old target alone, credentials, questions to
// the owner, and the report texts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "DownloadKit.h"
#include "KRPlatform.h"
#include "RawHttp.h"
#include "WebTestKit.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// The same seed gives the same bytes, because the sequence of mt19937 is fixed by the standard.
// Two seeds with one size give two versions of a file that only their content tells apart.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller's next step.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names in a folder other than "." and "..".
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare the result with a written-out list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Serves dir/served under /files and downloads into dir/out. The two folders are kept apart so
// that Names(out) shows just what a download left behind, temporary files included.
class HttpDownloaderTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before dir and web are used.
        if (HasFatalFailure()) return;
        files = dir + "/served";
        out = dir + "/out";
        ASSERT_TRUE(krplat::MakeDirs(files));
        ASSERT_TRUE(krplat::MakeDirs(out));
        web.ServeFiles("/files", files);
        rec = std::make_shared<ReportRecorder>();
    }
    void TearDown() override {
        // Its kept-alive connection goes before the fake stops.
        dl_.reset();
        WebTest::TearDown();
    }
    // Takes rec as it is at the time of the call: a test that wants a fresh recorder must replace
    // rec before it calls For.
    HttpDownloadInit For(const std::string& url, const std::string& name = "got.bin") {
        HttpDownloadInit init;
        init.owner = rec;
        init.url = url;
        init.localPath = out + "/" + name;
        return init;
    }
    // Writes the file with seeded bytes and returns them as the expected content. Serving a name
    // again overwrites the earlier version.
    std::string Serve(const std::string& name, size_t size, unsigned seed = 1) {
        const std::string bytes = RandomBytes(size, seed);
        WriteFile(files + "/" + name, bytes);
        return bytes;
    }

    std::string files, out;
    std::shared_ptr<ReportRecorder> rec;
    // Held by pointer so that TearDown can destroy the downloader while the fake still runs. dl is
    // bound to it, so dl_ must be declared first, and dl must not be used after the reset.
    std::unique_ptr<HttpFileDownloader> dl_ = std::make_unique<HttpFileDownloader>();
    HttpFileDownloader& dl = *dl_;
};

TEST_F(HttpDownloaderTest, WholeFileArrivesAndIsReported) {
    // The 7 odd bytes keep the size off a multiple of 1024. They vanish in the size text below:
    // 307207 / 1024 is 300.007, shown as 300.0KB.
    const std::string src = Serve("big.bin", 300 * 1024 + 7);
    dl.SetReportInterval(0);  // speed and time left after every chunk
    const DownloadRun run = RunDownload(dl, For(Url("/files/big.bin")));
    ASSERT_EQ(run.started, 1);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.completed, 1);
    EXPECT_EQ(rec->FinishedWParam(), 0);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
    EXPECT_EQ(Names(out), std::vector<std::string>{"got.bin"});  // no temporary file left
    // The source text joins the last part of the URL's path with its host, not the local name
    // got.bin.
    EXPECT_EQ(rec->Texts(WM_HTTPDL_SOURCE_TEXT), std::vector<std::string>{"big.bin from 127.0.0.1"});
    const auto status = rec->Texts(WM_HTTPDL_VALUE);
    EXPECT_THAT(status, Contains("Connecting to 127.0.0.1"));
    EXPECT_THAT(status, Contains("Connected to 127.0.0.1"));
    EXPECT_THAT(status, Contains("Getting file information"));
    EXPECT_THAT(status, Contains("Retrieving the file"));
    const auto percents = rec->LParams(WM_HTTPDL_PROGRESS);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Percentages may repeat but must not fall back during a transfer.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(rec->Texts(WM_HTTPDL_PROGRESS).back(), "100％ of big.bin Completed");
    const auto left = rec->Texts(WM_HTTPDL_STATUS_TEXT);
    ASSERT_FALSE(left.empty());
    EXPECT_THAT(left.back(), ::testing::StartsWith("剩余"));
    EXPECT_THAT(left.back(), ::testing::EndsWith(", 300.0KB / 300.0KB"));
    EXPECT_FALSE(rec->Texts(WM_HTTPDL_SPEED_TEXT).empty());
}

TEST_F(HttpDownloaderTest, NameResolutionAndRedirectsAreReported) {
    const std::string src = Serve("a.txt", 100);
    web.SetPath("/moved", fakeweb::Reply::Redirect("/files/a.txt"));
    // The host is a name here, not an address, so that the resolving reports have a reason to
    // come.
    const DownloadRun run = RunDownload(dl, For("http://localhost:" + std::to_string(port) + "/moved"));
    EXPECT_EQ(run.completed, 1) << run.error;
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
    const auto status = rec->Texts(WM_HTTPDL_VALUE);
    EXPECT_THAT(status, Contains("Resolving name: localhost"));
    EXPECT_THAT(status, Contains("Resolved name to 127.0.0.1"));
    EXPECT_THAT(status, Contains("Redirecting to /files/a.txt"));
    // The source text keeps the name and host of the URL that was asked for, even though the bytes
    // come from the redirect's target.
    EXPECT_EQ(rec->Texts(WM_HTTPDL_SOURCE_TEXT), std::vector<std::string>{"moved from localhost"});
}

TEST_F(HttpDownloaderTest, UrlWithoutSchemeGetsHttp) {
    const std::string src = Serve("a.txt", 100);
    const DownloadRun run = RunDownload(dl, For(server + "/files/a.txt"));
    ASSERT_EQ(run.started, 1);
    EXPECT_EQ(run.completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
    EXPECT_EQ(web.Count("/files/a.txt"), 1);
}

TEST_F(HttpDownloaderTest, OnlyHttpAndHttpsAreFetched) {
    for (const char* url : {"ftp://127.0.0.1:1/x", "file:///etc/passwd"}) {
        dl.Init(For(url));
        // Download itself refuses these: it returns 0 with the error text set, and there is no
        // transfer to wait for.
        EXPECT_EQ(dl.Download(), 0) << url;
        EXPECT_THAT(dl.GetErrorText(), HasSubstr("Failed to parse the URL")) << url;
    }
    EXPECT_TRUE(Names(out).empty());
    EXPECT_EQ(rec->FinishedWParam(), -1);  // preparation failures report nothing
}

TEST_F(HttpDownloaderTest, ResumeAsksForTheRestAndCompletesTheFile) {
    const std::string src = Serve("r.bin", 5000);
    // This run is there for its validator, which is still readable after the downloader was
    // closed. It goes to another local name, so got.bin stays free for the resume.
    ASSERT_EQ(RunDownload(dl, For(Url("/files/r.bin"), "first.bin")).completed, 1);
    const std::string validator = dl.GetValidator();
    ASSERT_FALSE(validator.empty());
    web.ClearRequests();
    // The kept prefix, then bytes past the offset that must go.
    WriteFile(out + "/got.bin", src.substr(0, 1000) + std::string(4000, 'x'));
    HttpDownloadInit init = For(Url("/files/r.bin"));
    init.resumeOffset = 1000;
    init.validator = validator;
    const DownloadRun run = RunDownload(dl, init);
    ASSERT_EQ(run.started, 1);
    EXPECT_EQ(run.completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
    auto reqs = web.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The range is open at the end: the resume asks for everything from the offset on, without
    // naming the file's size.
    EXPECT_EQ(reqs[0].range, "bytes=1000-");
    EXPECT_EQ(reqs[0].Header("if-range"), validator);
    // Progress counts the kept part: the last report is 100.
    EXPECT_EQ(rec->LParams(WM_HTTPDL_PROGRESS).back(), 100);
}

// The kept bytes are continued only while the server still has the file they
// came from; else the file comes whole and is written from zero.
TEST_F(HttpDownloaderTest, ResumeContinuesOnlyTheSameVersionOfTheFile) {
    const std::string v1Date = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
    struct Case {
        const char* name;
        bool etag;     // the ETag of the first attempt as validator, else its date
        bool changed;  // the file changes between the attempts
    } cases[] = {
        {"etag, same file", true, false},
        {"etag, changed file", true, true},
        {"date, same file", false, false},
        {"date, changed file", false, true},
    };
    for (const auto& c : cases) {
        const std::string v1 = Serve("v.bin", 6000, 21);
        const struct timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
        // Pins the modification time to the moment that v1Date spells out, so that the date can
        // serve as the validator of this version.
        ASSERT_EQ(utimensat(AT_FDCWD, (files + "/v.bin").c_str(), when, 0), 0);
        ASSERT_EQ(RunDownload(dl, For(Url("/files/v.bin"), "first.bin")).completed, 1) << c.name;
        // Same size, other bytes, another date.
        const std::string current = c.changed ? Serve("v.bin", 6000, 22) : v1;
        HttpDownloadInit init = For(Url("/files/v.bin"));
        init.resumeOffset = 2000;
        // GetValidator still speaks of the first.bin run here, so it is read before the next run
        // starts.
        init.validator = c.etag ? dl.GetValidator() : v1Date;
        // The kept part is from the first version even when the file has changed. A wrong
        // continuation would give 2000 old bytes followed by 4000 new ones, which the comparison
        // with current catches.
        WriteFile(out + "/got.bin", v1.substr(0, 2000));
        web.ClearRequests();
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_EQ(run.completed, 1) << c.name << ": " << run.error;
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), current) << c.name;
        const auto reqs = web.Requests();
        // One request covers both outcomes: the range goes out together with If-Range, and the
        // answer shows whether the kept part still counts. No second request follows when the file
        // has changed.
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].range, "bytes=2000-") << c.name;
        EXPECT_EQ(reqs[0].Header("if-range"), init.validator) << c.name;
    }
    // Without a validator nothing is resumed: the whole file, into a
    // temporary file, so the kept bytes stay until it is complete.
    const std::string v3 = Serve("v.bin", 6000, 23);
    WriteFile(out + "/got.bin", std::string(2000, 'k'));
    HttpDownloadInit init = For(Url("/files/v.bin"));
    init.resumeOffset = 2000;
    web.ClearRequests();
    EXPECT_EQ(RunDownload(dl, init).completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), v3);
    // An empty range means that the request carried none, although resumeOffset was set.
    EXPECT_EQ(web.Requests().at(0).range, "");
}

// Answers that do not continue the file at the offset: it is written again
// from zero, never appended to.
TEST_F(HttpDownloaderTest, AnswersNotAtTheOffsetRestartTheFileFromZero) {
    const std::string src = RandomBytes(5000, 3);
    // One server answers as if no range had been asked for, the other with a range that does not
    // start at the offset.
    for (auto mode : {fakeweb::RawHttp::Mode::IgnoreRange, fakeweb::RawHttp::Mode::WrongRange}) {
        fakeweb::RawHttp raw;
        const int rawPort = raw.Start(mode, src);
        ASSERT_GT(rawPort, 0);
        WriteFile(out + "/got.bin", std::string(1000, 'k'));
        HttpDownloadInit init = For("http://127.0.0.1:" + std::to_string(rawPort) + "/r.bin");
        init.resumeOffset = 1000;
        // The validator must not be empty, or the downloader would not ask for a range at all and
        // the case would not be reached.
        init.validator = "\"raw\"";
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_EQ(run.completed, 1) << run.error;
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);  // 5000 bytes, not 6000
        // The restart uses the answer already received; the file is not requested a second time.
        ASSERT_EQ(raw.Heads().size(), 1u);
        EXPECT_THAT(raw.Heads()[0], HasSubstr("Range: bytes=1000-"));
    }
}

TEST_F(HttpDownloaderTest, FailedResumeKeepsWhatArrived) {
    const std::string src = Serve("r.bin", 400 * 1024, 24);
    ASSERT_EQ(RunDownload(dl, For(Url("/files/r.bin"), "first.bin")).completed, 1);
    fakeweb::FileKnobs cut;
    // Cuts the body after 200 KiB of a 400 KiB file, so the resumed transfer breaks off with part
    // of the rest delivered.
    cut.cutAfter = 200 * 1024;
    web.SetFileKnobs("/files/r.bin", cut);
    WriteFile(out + "/got.bin", src.substr(0, 1000));
    HttpDownloadInit init = For(Url("/files/r.bin"));
    init.resumeOffset = 1000;
    init.validator = dl.GetValidator();
    DownloadRun run = RunDownload(dl, init);
    EXPECT_EQ(run.completed, 0);
    const std::string kept = krtest::ReadFile(out + "/got.bin");
    // How much arrived before the break is not fixed, so only the limits are checked: at least the
    // 1000 bytes kept before, less than the whole file. What is there must be an unbroken prefix
    // of the source.
    ASSERT_GE(kept.size(), 1000u);
    EXPECT_LT(kept.size(), src.size());
    EXPECT_EQ(kept, src.substr(0, kept.size()));
    // The next resume goes on from there.
    web.SetFileKnobs("/files/r.bin", fakeweb::FileKnobs{});
    // Only the offset moves on. The validator stays the same, as the served file has not changed
    // since it was taken.
    init.resumeOffset = static_cast<int64_t>(kept.size());
    run = RunDownload(dl, init);
    EXPECT_EQ(run.completed, 1) << run.error;
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
}

TEST_F(HttpDownloaderTest, ResumePastTheEndOfTheFileFetchesItWhole) {
    const std::string src = Serve("r.bin", 5000);
    // The local file has 10 bytes but the resume offset says 1000, so there is nothing to continue
    // from. The downloader drops the resume and sends no range.
    WriteFile(out + "/got.bin", std::string(10, 'k'));
    HttpDownloadInit init = For(Url("/files/r.bin"));
    init.resumeOffset = 1000;
    init.validator = "\"any\"";
    EXPECT_EQ(RunDownload(dl, init).completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
    EXPECT_EQ(web.Requests().at(0).range, "");
}

// Every way a transfer can end badly: reported, nothing new on disk, the old
// target unchanged.
TEST_F(HttpDownloaderTest, FailuresKeepTheOldTarget) {
    Serve("big.bin", 400 * 1024, 5);
    fakeweb::FileKnobs cut;
    cut.cutAfter = 100 * 1024;
    web.SetFileKnobs("/files/cut.bin", cut);
    Serve("cut.bin", 400 * 1024, 6);
    fakeweb::RawHttp lying;
    // Announces 9000 bytes and has a body of 3000, so the transfer ends short of its length.
    const int lyingPort = lying.Start(fakeweb::RawHttp::Mode::LyingLength, RandomBytes(3000, 7), 9000);
    fakeweb::RawHttp reset;
    const int resetPort = reset.Start(fakeweb::RawHttp::Mode::Reset);
    ASSERT_GT(lyingPort, 0);
    ASSERT_GT(resetPort, 0);
    struct Case {
        std::string url;
        const char* reason;
    } cases[] = {
        {Url("/files/missing.bin"),
         "Failed to receive a valid HTTP response from the server, Response Code:404"},
        {Url("/files/cut.bin"), "An error occurred while downloading the file, Error:"},
        {"http://127.0.0.1:" + std::to_string(lyingPort) + "/x",
         "An error occurred while downloading the file"},
        {"http://127.0.0.1:" + std::to_string(resetPort) + "/x", "Error:"},
    };
    const std::string old = "the old content";
    for (const auto& c : cases) {
        WriteFile(out + "/got.bin", old);
        // FinishedWParam returns the first finish report it finds, so a recorder shared between
        // the cases would keep showing the first case's result. It is replaced before For copies
        // it into the init.
        rec = std::make_shared<ReportRecorder>();
        const DownloadRun run = RunDownload(dl, For(c.url));
        ASSERT_EQ(run.started, 1) << c.url;
        EXPECT_TRUE(run.ended) << c.url;
        EXPECT_EQ(run.completed, 0) << c.url;
        // A failed transfer is reported with wParam 1, where a complete one has 0.
        EXPECT_EQ(rec->FinishedWParam(), 1) << c.url;
        EXPECT_THAT(run.error, HasSubstr(c.reason)) << c.url;
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), old) << c.url;
        // The old target is the only name left, so the part file of the failed transfer was
        // removed too.
        EXPECT_EQ(Names(out), std::vector<std::string>{"got.bin"}) << c.url;
    }
}

// A file past the caller's bound: refused before a byte is written when its
// length says so, stopped when the body passes it; only this transfer's bytes
// go, the old target and a resumed file's kept part stay.
TEST_F(HttpDownloaderTest, FilesPastTheSizeBoundAreNotTaken) {
    const std::string src = Serve("big.bin", 200 * 1024, 25);
    ASSERT_EQ(RunDownload(dl, For(Url("/files/big.bin"), "first.bin")).completed, 1);
    const std::string validator = dl.GetValidator();
    // Only the validator of this run is wanted; the file would otherwise show up in the Names(out)
    // checks below.
    std::remove((out + "/first.bin").c_str());
    fakeweb::RawHttp huge;  // announces 100 GiB
    // The shift is done in unsigned long long because 100 GiB does not fit into 32 bits.
    const int hugePort = huge.Start(fakeweb::RawHttp::Mode::LyingLength, RandomBytes(3000, 26), 100ull << 30);
    fakeweb::RawHttp endless;  // 20 MiB without a length
    const int endlessPort =
        endless.Start(fakeweb::RawHttp::Mode::Endless, RandomBytes(64 * 1024, 27), 20 << 20);
    ASSERT_GT(hugePort, 0);
    ASSERT_GT(endlessPort, 0);
    struct Case {
        const char* name;
        std::string url;
        int64_t resumeOffset;
        std::string kept;  // the target before and after
    } cases[] = {
        {"length past the bound", Url("/files/big.bin"), 0, "old"},
        {"100 GiB announced", "http://127.0.0.1:" + std::to_string(hugePort) + "/x", 0, "old"},
        {"body without length", "http://127.0.0.1:" + std::to_string(endlessPort) + "/x", 0, "old"},
        {"resumed rest past the bound", Url("/files/big.bin"), 1000, src.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        WriteFile(out + "/got.bin", c.kept);
        HttpDownloadInit init = For(c.url);
        // The bound is 102400 bytes, half of big.bin. In the resumed case the rest alone, 204800 -
        // 1000 = 203800 bytes, is still past it.
        init.maxBytes = 100 * 1024;
        init.resumeOffset = c.resumeOffset;
        // Set for all cases, but it matters only for the one with an offset; the others start from
        // zero.
        init.validator = validator;
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_TRUE(run.ended) << c.name;
        EXPECT_EQ(run.completed, 0) << c.name;
        EXPECT_THAT(run.error, HasSubstr("larger than the 102400 bytes allowed")) << c.name;
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), c.kept) << c.name;
        EXPECT_EQ(Names(out), std::vector<std::string>{"got.bin"}) << c.name;
    }
    // Within the bound it arrives.
    HttpDownloadInit init = For(Url("/files/big.bin"));
    // Exactly the length of big.bin: a file as large as the bound is still accepted.
    init.maxBytes = 200 * 1024;
    EXPECT_EQ(RunDownload(dl, init).completed, 1);
}

TEST_F(HttpDownloaderTest, StalePartFilesOfEarlierRunsAreRemovedAtTheStart) {
    const std::string src = Serve("a.bin", 100);
    // An hour old: left by an earlier run. Just written: may be another
    // download's of this run. Other names are not the downloader's.
    const std::vector<std::string> stale = {"got.bin.partAb12Cd", "got.bin.partzzzzzz"};
    const std::vector<std::string> kept = {"fresh.bin.partQQQQQQ", "got.bin.part", "got.bin.part-notes-1",
                                           "other.bin.partAAAAAA"};
    for (const auto& n : stale) WriteFile(out + "/" + n, "x");
    for (const auto& n : kept) WriteFile(out + "/" + n, "x");
    const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const auto& n : stale) ASSERT_EQ(utimensat(AT_FDCWD, (out + "/" + n).c_str(), hourAgo, 0), 0);
    // These get the same age as the stale ones, so it is their names that save them: no suffix, a
    // suffix of another form, or another target.
    for (const char* n : {"got.bin.part", "got.bin.part-notes-1", "other.bin.partAAAAAA"})
        ASSERT_EQ(utimensat(AT_FDCWD, (out + "/" + n).c_str(), hourAgo, 0), 0);
    // Here the name has the stale form and only the age differs, so the file must stay.
    WriteFile(out + "/got.bin.partNEW123", "x");  // after the program's start
    EXPECT_EQ(RunDownload(dl, For(Url("/files/a.bin"))).completed, 1);
    std::vector<std::string> want = kept;
    want.push_back("got.bin");
    want.push_back("got.bin.partNEW123");
    // Names returns a sorted list, so the expected one has to be sorted as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(out), want);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
}

TEST_F(HttpDownloaderTest, AbortInMidBodyEndsWithoutSuccessAndKeepsTheTarget) {
    Serve("slow.bin", 400 * 1024, 8);
    fakeweb::FileKnobs pause;
    // The server holds the body back after 64 KiB of 400, so the transfer cannot finish before the
    // abort reaches it.
    pause.pauseAfter = 64 * 1024;
    web.SetFileKnobs("/files/slow.bin", pause);
    WriteFile(out + "/got.bin", "old");
    CKREvent finish;
    finish.create();
    dl.Init(For(Url("/files/slow.bin")));
    dl.SetFinishEvent(&finish);
    ASSERT_EQ(dl.Download(), 1);
    ASSERT_TRUE(rec->WaitFor(WM_HTTPDL_PROGRESS, 20000));  // data is flowing
    EXPECT_EQ(dl.Abort(), 0);
    // Abort returns without the transfer being over; the finish event marks the real end.
    ASSERT_EQ(finish.waittime(20000), 1);
    dl.Close();
    EXPECT_EQ(dl.IsCompleted(), 0);
    EXPECT_TRUE(dl.IsAborted());
    // An abort is reported with wParam 0, just like success. Only IsCompleted and IsAborted tell
    // the two apart.
    EXPECT_EQ(rec->FinishedWParam(), 0);
    EXPECT_THAT(rec->Texts(WM_HTTPDL_VALUE), Contains("Aborting transfer"));
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), "old");
    EXPECT_EQ(Names(out), std::vector<std::string>{"got.bin"});
    EXPECT_EQ(dl.Abort(), 1);  // already over
}

TEST_F(HttpDownloaderTest, ProtectedFileNeedsCredentials) {
    const std::string src = Serve("secret.bin", 2000);
    // The path is a prefix: it covers /files/secret.bin as well.
    web.Protect("/files/secret", "alice", "pa55");
    struct Case {
        const char* user;
        const char* password;
        int prompt;
        const char* answerUser;
        bool ok;
    } cases[] = {
        {"alice", "pa55", 0, "", true},   {"", "", 0, "", false},
        {"alice", "wrong", 0, "", false}, {"", "", 1, "alice", true},  // the owner is asked
        {"", "", 1, "", false},                                        // the owner declines
        {"", "", 1, "bob", false},  // keeps answering wrongly: asked 3 times
    };
    for (const auto& c : cases) {
        std::remove((out + "/got.bin").c_str());
        rec = std::make_shared<ReportRecorder>();
        rec->giveUser = c.answerUser;
        // The password is right in all cases, so an answer fails by its user name alone, as with
        // bob.
        rec->givePassword = "pa55";
        HttpDownloadInit init = For(Url("/files/secret.bin"));
        init.user = c.user;
        init.password = c.password;
        init.promptServerCredentials = c.prompt;
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_EQ(run.completed, c.ok ? 1 : 0) << c.user << "/" << c.answerUser;
        if (c.ok) {
            EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), src);
        } else {
            EXPECT_THAT(run.error, HasSubstr("Response Code:401"));
            EXPECT_TRUE(Names(out).empty());
        }
        // Without the prompt nobody is asked. With it, one question settles the matter when alice
        // is accepted or when an empty name declines; bob is refused and asked again, up to three
        // questions.
        EXPECT_EQ(rec->credentialQuestions, !c.prompt ? 0 : std::string(c.answerUser) == "bob" ? 3 : 1);
    }
}

TEST_F(HttpDownloaderTest, ReplacingAnExistingFileIsAskedWhenWanted) {
    const std::string src = Serve("a.bin", 100);
    for (bool yes : {false, true}) {
        WriteFile(out + "/got.bin", "old");
        rec->replace = yes;
        HttpDownloadInit init = For(Url("/files/a.bin"));
        init.askBeforeReplace = 1;
        dl.Init(init);
        // The question is put inside Download, before anything is fetched. A no makes it return 0,
        // which is why the server counts a single request for the two rounds.
        EXPECT_EQ(dl.Download(), yes ? 1 : 0);
        // No finish event is set here, so Close is what waits for the transfer. The target is read
        // right after it.
        dl.Close();
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), yes ? src : "old");
    }
    EXPECT_EQ(web.Count("/files/a.bin"), 1);
}

TEST_F(HttpDownloaderTest, StalledServerEndsTheTransfer) {
    // Shortens the fixture's 5000 ms so that the test need not wait that long. It must be set
    // before the download starts; TearDown puts the saved timing back.
    SetStallMs(300);
    fakeweb::RawHttp stall;
    const int port2 = stall.Start(fakeweb::RawHttp::Mode::Stall);
    const DownloadRun run = RunDownload(dl, For("http://127.0.0.1:" + std::to_string(port2) + "/x"));
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.completed, 0);
    EXPECT_THAT(run.error, HasSubstr("Error:12002"));
}

TEST_F(HttpDownloaderTest, WithoutLengthOnlyTheSpeedIsReported) {
    fakeweb::Reply r;
    r.body = RandomBytes(50000, 9);
    r.contentType = "application/octet-stream";
    // A chunked answer carries no Content-Length. Without a total there is no percentage and no
    // time left, but the speed can still be measured.
    r.chunked = true;
    web.SetPath("/stream", r);
    dl.SetReportInterval(0);
    const DownloadRun run = RunDownload(dl, For(Url("/stream")));
    EXPECT_EQ(run.completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), r.body);
    EXPECT_TRUE(rec->Texts(WM_HTTPDL_PROGRESS).empty());
    EXPECT_TRUE(rec->Texts(WM_HTTPDL_STATUS_TEXT).empty());
    EXPECT_FALSE(rec->Texts(WM_HTTPDL_SPEED_TEXT).empty());
}

TEST_F(HttpDownloaderTest, ReceiverGoingAwayDuringTheTransferLeaksNothing) {
    Serve("slow.bin", 300 * 1024, 10);
    fakeweb::FileKnobs pause;
    // Holds the transfer after 64 KiB, so that the recorder is dropped in the middle of it and not
    // after its end.
    pause.pauseAfter = 64 * 1024;
    web.SetFileKnobs("/files/slow.bin", pause);
    CKREvent finish;
    finish.create();
    dl.Init(For(Url("/files/slow.bin")));
    dl.SetFinishEvent(&finish);
    ASSERT_EQ(dl.Download(), 1);
    ASSERT_TRUE(rec->WaitFor(WM_HTTPDL_PROGRESS, 20000));
    // A weak pointer lets the test see whether the recorder was destroyed without keeping it alive
    // itself.
    std::weak_ptr<ReportRecorder> gone = rec;
    rec.reset();
    // Lets the server send the rest. The reports now have no receiver, and the download must still
    // complete.
    web.Release();
    ASSERT_EQ(finish.waittime(20000), 1);
    dl.Close();
    EXPECT_EQ(dl.IsCompleted(), 1);
    EXPECT_TRUE(gone.expired());  // the downloader kept no hold on it
}

TEST_F(HttpDownloaderTest, OneDownloaderRunsOneFileAfterAnother) {
    const std::string a = Serve("a.bin", 1000, 11);
    const std::string b = Serve("b.bin", 2000, 12);
    EXPECT_EQ(RunDownload(dl, For(Url("/files/a.bin"), "a")).completed, 1);
    // The failure in the middle checks that a failed run leaves nothing behind that would spoil
    // the next one.
    EXPECT_EQ(RunDownload(dl, For(Url("/files/missing"), "m")).completed, 0);
    EXPECT_EQ(RunDownload(dl, For(Url("/files/b.bin"), "b")).completed, 1);
    EXPECT_EQ(krtest::ReadFile(out + "/a"), a);
    EXPECT_EQ(krtest::ReadFile(out + "/b"), b);
}

// size is the length of the rest, not of the whole file, so the result is (offset + bytes) /
// (offset + size). With 1000 bytes kept and 4000 to come it starts at 1000 / 5000 = 20 percent.
// Fractions are cut off: 1 of 3 gives 33.
TEST(HttpDownloaderTexts, Percent) {
    struct Case {
        int64_t bytes, offset, size;
        int percent;
    } cases[] = {{0, 0, 100, 0},      {50, 0, 100, 50},        {99, 0, 100, 99}, {100, 0, 100, 100},
                 {0, 1000, 4000, 20}, {4000, 1000, 4000, 100}, {1, 0, 3, 33}};
    for (const auto& c : cases) EXPECT_EQ(HttpDlPercent(c.bytes, c.offset, c.size), c.percent);
    EXPECT_EQ(HttpDlPercentText(42, "a.bin"), "42％ of a.bin Completed");
}

// One byte per millisecond counts as 1 KB per second. From 10 up no decimals are shown, from 1 up
// two, and below 1 the value is turned into bytes: 0.5 * 1024 = 512. The form is chosen before
// rounding, so 9.999 becomes 10.00 and not 10.
TEST(HttpDownloaderTexts, Speed) {
    struct Case {
        double bytesPerMs;
        const char* text;
    } cases[] = {
        {123.4, "下载速度:123 KB/秒"}, {10.0, "下载速度:10 KB/秒"},  {9.999, "下载速度:10.00 KB/秒"},
        {1.5, "下载速度:1.50 KB/秒"},  {1.0, "下载速度:1.00 KB/秒"}, {0.5, "下载速度:512 字节/秒"},
        {0.0, "下载速度:0 字节/秒"},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpDlSpeedText(c.bytesPerMs), c.text) << c.bytesPerMs;
}

// The unit is chosen by the exact byte count and rounding comes after, so 1048575 bytes read
// 1024.0KB while one byte more reads 1.00MB. KB has one decimal, MB two.
TEST(HttpDownloaderTexts, SizesAndTimeLeft) {
    struct SizeCase {
        int64_t bytes;
        const char* text;
    } sizes[] = {{0, "0字节"},
                 {1023, "1023字节"},
                 {1024, "1.0KB"},
                 {1536, "1.5KB"},
                 {1048575, "1024.0KB"},
                 {1048576, "1.00MB"},
                 {5 * 1048576 + 524288, "5.50MB"}};
    for (const auto& c : sizes) EXPECT_EQ(HttpDlSizeText(c.bytes), c.text) << c.bytes;
    // Minutes are the largest unit, so 3600 seconds stay 60 minutes. A remainder of zero seconds
    // is left out, but zero as a whole is still written as seconds.
    struct TimeCase {
        int64_t seconds;
        const char* text;
    } times[] = {{0, "0秒"}, {59, "59秒"}, {60, "1分"}, {61, "1分1秒"}, {3600, "60分"}, {125, "2分5秒"}};
    for (const auto& c : times) EXPECT_EQ(HttpDlTimeText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(HttpDlStatusText(75, 512, 2 * 1048576), "剩余1分15秒, 512字节 / 2.00MB");
    // 1000 bytes in 2000 ms, 3000 to go: 6 s.
    EXPECT_EQ(HttpDlSecondsLeft(2000, 1000, 4000), 6);
}

// The end of a range is inclusive: 0-0/1 is a valid range of one byte, and an end at or past the
// total is not possible. A total given as * is accepted and returned as -1.
TEST(HttpDownloaderTexts, ContentRange) {
    struct Case {
        const char* value;
        bool ok;
        int64_t start, total;
    } cases[] = {
        {"bytes 1000-4999/5000", true, 1000, 5000},
        {"bytes 0-0/1", true, 0, 1},
        {"bytes 10-19/*", true, 10, -1},
        {"bytes 10-19/15", false, 0, 0},  // the end past the total
        {"bytes 20-10/50", false, 0, 0},
        {"bytes */5000", false, 0, 0},  // an unsatisfied range
        {"bytes 1-2/3x", false, 0, 0},
        {"items 1-2/3", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // The start values are ones no valid header can give, so a success that did not fill them
        // in would show. After a refusal they are not looked at.
        int64_t start = -7, total = -7;
        EXPECT_EQ(HttpDlParseContentRange(c.value, &start, &total), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }
}

// The pause is the time the bytes should have taken at the limit less the time they took: 30000 /
// 10 - 2000 = 1000 ms. When the transfer is already slow enough, as with 5000 / 10 = 500 against
// 1000 ms, the pause is 0 and does not go negative.
TEST(HttpDownloaderTexts, RateLimitPause) {
    struct Case {
        int64_t bytes;
        uint32_t elapsedMs;
        double limit;
        uint32_t pause;
    } cases[] = {
        {10000, 1000, 10.0, 0},                          // exactly the limit
        {20000, 1000, 10.0, 1000},                       // twice the limit: as long again
        {5000, 1000, 10.0, 0},                           // below
        {20000, 1000, 0.0, 0},                           // no limit
        {20000, 1000, -1.0, 0},    {20000, 0, 10.0, 0},  // nothing to average yet
        {30000, 2000, 10.0, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpDlRatePauseMs(c.bytes, c.elapsedMs, c.limit), c.pause) << c.bytes << " " << c.elapsedMs;
}

TEST_F(HttpDownloaderTest, AccessTypeChoosesTheProxy) {
    const std::string src = Serve("p.bin", 3000, 13);
    // The proxy answers with bytes of its own instead of passing the request on, so the downloaded
    // content shows which way it went.
    const std::string viaProxy = RandomBytes(3000, 14);
    struct Case {
        int accessType;
        bool envProxy;  // http_proxy names the proxy
        bool proxied;
    } cases[] = {
        {0, true, true},    // the environment's rules
        {0, false, false},  // no proxy in the environment
        {1, true, false},   // direct, whatever the environment says
        {2, false, true},   // the given proxy
    };
    for (const auto& c : cases) {
        fakeweb::RawHttp proxy;
        const int proxyPort = proxy.Start(fakeweb::RawHttp::Mode::IgnoreRange, viaProxy);
        ASSERT_GT(proxyPort, 0);
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
        // An exception list from the machine's environment could name the loopback address and
        // keep the request away from the proxy.
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        if (c.envProxy) {
            setenv("http_proxy", proxyUrl.c_str(), 1);
        } else {
            unsetenv("http_proxy");
        }
        HttpDownloadInit init = For(Url("/files/p.bin"));
        init.accessType = c.accessType;
        if (c.accessType == 2) init.proxy = proxyUrl;
        const DownloadRun run = RunDownload(dl, init);
        // The environment belongs to the whole process, so the variable is removed right after the
        // run and cannot reach later cases or tests.
        unsetenv("http_proxy");
        EXPECT_EQ(run.completed, 1) << c.accessType << " " << run.error;
        EXPECT_EQ(krtest::ReadFile(out + "/got.bin"), c.proxied ? viaProxy : src) << c.accessType;
        const auto heads = proxy.Heads();
        EXPECT_EQ(heads.size(), c.proxied ? 1u : 0u) << c.accessType;
        if (c.proxied && !heads.empty()) {
            // A request to a proxy names the full URL in its first line, where a direct one would
            // have only the path.
            EXPECT_THAT(heads[0], ::testing::StartsWith("GET " + Url("/files/p.bin") + " HTTP/1.1"));
        }
    }
}
