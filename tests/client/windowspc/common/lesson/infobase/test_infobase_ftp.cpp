// The FTP queue of the lesson-information base against a real FTP server
// (tests/peers/ftp_server): the reports of each job, cancelling queued and
// running jobs, the second thread, the idle end, the size check and the
// error text.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "InfoBaseKit.h"
#include "KRPlatform.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "PeerProcess.h"

namespace {

using namespace std::chrono;

// The stream is a temporary of this function, so the file is flushed and closed on return and a
// job queued next reads all n bytes. An ofstream makes no folders, so the folder must exist
// already; SetUp makes the local one.
void Write(const std::string& path, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(n, 'q');
}

// True for a folder as well as for a file, since stat only has to find the name.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The tests queue jobs on info, whose threads talk to the peer process, and read the outcome back
// from the messages that wnd recorded. A job holds a raw pointer to entry and the handle of wnd,
// so both have to outlive info and its jobs.
class InfoFtpTest : public KRTempDirTest {
protected:
    InfoFtpTest() : KRTempDirTest("kr_infoftp_") {}

    // The base comes first because dir, from which root and local are built, belongs to it.
    void SetUp() override {
        KRTempDirTest::SetUp();
        krtest::GuiApp();
        root = dir + "/root";
        local = dir + "/local";
        krplat::MakeDirs(root + "/up");
        krplat::MakeDirs(local);
        // The old timing profile is kept whole, so TearDown can undo the change below and whatever
        // a test sets itself, as AnIdleThreadEnds does.
        saved = KRGetTiming();
        KRTimingProfile t = saved;
        t.infoFtpTakeMs = 50;
        KRSetTiming(t);
        // Created after the timing is set, so its threads run with the short take interval from
        // their first round.
        info = std::make_unique<TestVentrel>();
    }
    // The order matters: info goes first, while the server, the window and the timing it works
    // with are still there. Reports still in the queue are then delivered while wnd exists.
    void TearDown() override {
        info.reset();
        krtest::ProcessQueued();
        // The source is static and would outlast the test. SecondAddressOnNetworkTypeTwo sets a
        // lambda that refers to a local of its own, which must not be called once that test is
        // over.
        CVentrelInfoBase::SetNetworkTypeSource(nullptr);
        server.Stop();
        KRSetTiming(saved);
        KRTempDirTest::TearDown();
    }
    // The knobs follow the fixed arguments. The entry is filled in after the start, because the
    // port is known only once the server has printed its ready line.
    void Start(const std::vector<std::string>& knobs = {}, const std::string& user = "teacher") {
        std::vector<std::string> args = {"--user", user, "--password", "s3cret", "--root", root};
        args.insert(args.end(), knobs.begin(), knobs.end());
        ASSERT_TRUE(server.Start("ftp_server", args, 10000)) << server.Output();
        entry.pszIp = "127.0.0.1";
        // The first six characters of the ready line are skipped and the rest is read as the port:
        // six characters followed by 40123 give 40123. With no digits there std::stoi throws.
        entry.nPort = static_cast<uint32_t>(std::stoi(server.ReadyLine().substr(6)));
        entry.pszUser = user;
        entry.pszPassword = "s3cret";
    }
    // Builds a job whose local and remote files share one name; key is what the tests later look
    // it up by. Call it after Start when the job is to run, since the url takes the port from
    // entry at this moment.
    std::shared_ptr<FtpItem> Job(uint8_t kind, int key, const std::string& name, uint8_t flags = 0) {
        auto it = std::make_shared<FtpItem>();
        it->server = &entry;
        it->kind = kind;
        it->key = key;
        it->localPath = local + "/" + name;
        it->remotePath = "/up/" + name;
        it->url = "ftp://127.0.0.1:" + std::to_string(entry.nPort) + "/up/" + name;
        it->hWnd = wnd.GetSafeHwnd();
        it->message = wnd.ftpMessage;
        it->flags = flags;
        return it;
    }
    // The reports of the job with `key`, in order.
    std::vector<WPARAM> Steps(int key) const {
        // A report that carries its job sets the current key, and the plain progress numbers after
        // it are counted to that job. Example: job 1 taken, a number, job 2 taken, a number gives
        // {1, 3} for key 1 and the same for key 2. With two transfers running, numbers can
        // therefore land on the other job, so compare whole lists only for jobs that run alone.
        std::vector<WPARAM> out;
        int current = -1;  // the key of the job whose numeric reports follow
        for (const SeenMessage& s : wnd.Of(wnd.ftpMessage)) {
            if (s.owned) current = static_cast<FtpItem*>(s.owned.get())->key;
            if (current == key) out.push_back(s.wParam);
        }
        return out;
    }
    // The kind of report is checked before owned is used, because progress reports carry no job.
    // The pointer refers to the item held by the recorded message, so it is good as long as wnd
    // keeps that message.
    const FtpItem* Finished(int key) const {
        for (const SeenMessage& s : wnd.Of(wnd.ftpMessage))
            if (s.wParam == FTP_REPORT_FINISHED && static_cast<FtpItem*>(s.owned.get())->key == key)
                return static_cast<FtpItem*>(s.owned.get());
        return nullptr;
    }
    bool WaitFinished(int key, milliseconds limit = milliseconds(10000)) {
        return krtest::WaitFor([&] { return Finished(key) != nullptr; }, limit);
    }
    // Searches all that was reported so far, so a step that had already passed before the call
    // counts too.
    bool WaitStep(int key, WPARAM step) {
        return krtest::WaitFor([&] {
            auto s = Steps(key);
            return std::find(s.begin(), s.end(), step) != s.end();
        });
    }
    // Searching from position 0 alone makes this a test for the start of the line: "DELE" finds
    // "DELE /up/big.bin" but not a line that has the word further on.
    std::vector<std::string> ServerLog(const std::string& prefix) {
        std::vector<std::string> out;
        std::stringstream ss(server.Output());
        std::string line;
        while (std::getline(ss, line))
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    std::string root, local;
    PeerProcess server;
    FtpServerInfo entry;
    RecordingWnd wnd;
    KRTimingProfile saved;
    // Declared last and so destroyed first, before the entry and the window its jobs refer to.
    std::unique_ptr<TestVentrel> info;
};

// Numeric progress reports collapse to one 3 for comparing.
std::vector<WPARAM> Collapse(std::vector<WPARAM> steps) {
    // Only neighbouring progress reports are merged: {0, 1, 2, 3, 3, 3, 4, 6} becomes {0, 1, 2, 3,
    // 4, 6}. A repeat of another report stays in and makes the comparison fail.
    steps.erase(std::unique(steps.begin(), steps.end(),
                            [](WPARAM a, WPARAM b) { return a == FTP_REPORT_PROGRESS && b == a; }),
                steps.end());
    return steps;
}

}  // namespace

// The three jobs build on each other: the upload provides the file that the download fetches and
// the delete removes. Each one is waited for before the next is queued.
TEST_F(InfoFtpTest, UploadDownloadAndDeleteReportEachStep) {
    Start();
    Write(local + "/a.bin", 300000);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "a.bin", FtpItem::FLAG_REPORT), false);
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(Collapse(Steps(1)), (std::vector<WPARAM>{0, 1, 2, 3, 4, 6}));
    const FtpItem* up = Finished(1);
    // Both bits are masked, so a job marked as succeeded and cancelled at once would fail here.
    EXPECT_EQ(up->flags & (FtpItem::FLAG_SUCCEEDED | FtpItem::FLAG_CANCELLED), FtpItem::FLAG_SUCCEEDED);
    EXPECT_EQ(up->url, "ftp://127.0.0.1:" + std::to_string(entry.nPort) + "/up/a.bin");
    EXPECT_TRUE(Exists(root + "/up/a.bin"));

    // Without the report bit the queueing is not reported.
    auto down = Job(FtpItem::KIND_DOWNLOAD, 2, "a.bin");
    // Another name than the upload's source, which is still in the local folder and would make the
    // check for the file pass without a download.
    down->localPath = local + "/copy.bin";
    info->AddFtpItem(down, false);
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_EQ(Collapse(Steps(2)), (std::vector<WPARAM>{1, 2, 3, 4, 6}));
    EXPECT_TRUE(Finished(2)->flags & FtpItem::FLAG_SUCCEEDED);
    EXPECT_TRUE(Exists(local + "/copy.bin"));

    info->AddFtpItem(Job(FtpItem::KIND_DELETE, 3, "a.bin"), false);
    ASSERT_TRUE(WaitFinished(3));
    // Compared without Collapse: a delete moves no data, so the reports between taken and finished
    // are absent.
    EXPECT_EQ(Steps(3), (std::vector<WPARAM>{1, 6}));
    EXPECT_TRUE(Finished(3)->flags & FtpItem::FLAG_SUCCEEDED);
    EXPECT_FALSE(Exists(root + "/up/a.bin"));
}

// The slowed server keeps the big upload running while the cancels are made. The second job is
// queued without the front flag and so waits behind it.
TEST_F(InfoFtpTest, CancellingQueuedAndRunningJobs) {
    Start({"--throttle", "50000"});
    Write(local + "/big.bin", 400000);
    Write(local + "/next.bin", 1000);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "big.bin"), false);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 2, "next.bin"), false);
    // Once the size is reported, job 1 is in the hands of the thread, and cancelling it takes the
    // running path and not the queued one.
    ASSERT_TRUE(WaitStep(1, FTP_REPORT_SIZE));

    // Queued: out of the queue and reported at once.
    EXPECT_TRUE(info->CancelFtpTransfer(2, FtpItem::KIND_UPLOAD));
    // One pass over the queue is enough, since the report of a cancelled queued job is posted
    // before CancelFtpTransfer returns.
    krtest::ProcessQueued();
    ASSERT_NE(Finished(2), nullptr);
    EXPECT_EQ(Finished(2)->flags & (FtpItem::FLAG_SUCCEEDED | FtpItem::FLAG_CANCELLED),
              FtpItem::FLAG_CANCELLED);
    // The job is gone from the queue, so a second cancel finds nothing.
    EXPECT_FALSE(info->CancelFtpTransfer(2, FtpItem::KIND_UPLOAD));
    EXPECT_FALSE(info->CancelFtpTransfer(1, FtpItem::KIND_DOWNLOAD));  // the kind must match

    // Running: the caller returns at once; the thread removes the partial file.
    const auto start = steady_clock::now();
    EXPECT_TRUE(info->CancelFtpTransfer(1, FtpItem::KIND_UPLOAD));
    EXPECT_LT(steady_clock::now() - start, milliseconds(200));
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_TRUE(Finished(1)->flags & FtpItem::FLAG_CANCELLED);
    EXPECT_FALSE(Finished(1)->flags & FtpItem::FLAG_SUCCEEDED);
    // One DELE for the partial file and none for next.bin, which was cancelled before anything of
    // it reached the server.
    EXPECT_EQ(ServerLog("DELE"), std::vector<std::string>{"DELE /up/big.bin"});
    EXPECT_FALSE(Exists(root + "/up/big.bin"));
    EXPECT_FALSE(Exists(root + "/up/next.bin"));
}

// The last argument of AddFtpItem puts a job at the front and lets a second thread start for it.
// Two threads are the limit, so a further front job has to wait.
TEST_F(InfoFtpTest, FrontJobGetsASecondThreadAndAThirdWaits) {
    Start({"--throttle", "50000"});
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) Write(local + "/" + n, 300000);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "a.bin"), false);
    ASSERT_TRUE(WaitStep(1, FTP_REPORT_SIZE));
    EXPECT_EQ(info->FtpThreadCount(), 1);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 2, "b.bin"), true);
    ASSERT_TRUE(WaitStep(2, FTP_REPORT_SIZE));
    EXPECT_EQ(info->FtpThreadCount(), 2);
    EXPECT_EQ(info->FtpActiveCount(), 2);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 3, "c.bin"), true);
    // The condition is never true, so this is a pause of 300 ms that keeps the messages running.
    // It spans six take intervals of 50 ms, time enough for a free thread to have taken job 3.
    krtest::WaitFor([] { return false; }, milliseconds(300));
    EXPECT_EQ(info->FtpThreadCount(), 2);
    EXPECT_TRUE(Steps(3).empty());  // not taken while both transfer
    // Ends one of the two transfers, which leaves its thread free to take job 3.
    info->CancelFtpTransfer(1, FtpItem::KIND_UPLOAD);
    ASSERT_TRUE(WaitStep(3, FTP_REPORT_TAKEN));
}

TEST_F(InfoFtpTest, AnIdleThreadEnds) {
    Start();
    KRTimingProfile t = KRGetTiming();
    t.infoFtpTakeMs = 20;  // 50 empty takes: about a second
    KRSetTiming(t);
    Write(local + "/s.bin", 10);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "s.bin"), false);
    ASSERT_TRUE(WaitFinished(1));
    // The thread outlives its job and stays for the next one until its empty takes are used up.
    EXPECT_EQ(info->FtpThreadCount(), 1);
    EXPECT_TRUE(krtest::WaitFor([&] { return info->FtpThreadCount() == 0; }, milliseconds(8000)));
    // A new job starts a thread again.
    info->AddFtpItem(Job(FtpItem::KIND_DELETE, 2, "s.bin"), false);
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_TRUE(Finished(2)->flags & FtpItem::FLAG_SUCCEEDED);
}

// No server is started: the checks read the local file and the entry, nothing else.
TEST_F(InfoFtpTest, SizeLimitTexts) {
    const std::string path = local + "/v.mp4";
    Write(path, 3 * 1048576);
    // A file as large as the limit still passes, as the first case shows with 3 * 1048576 against
    // the same limit. Media kind 255 gives the general wording, kind 1 names the sort of
    // recording. Sizes are shown in units of 1048576 bytes with two decimals, so 2 * 1048576 reads
    // 2.00M.
    struct Case {
        uint32_t limit;
        uint8_t mediaKind;
        bool ok;
        std::string text;
    } cases[] = {
        {3 * 1048576, 255, true, ""},
        {1048576, 255, false, "您要上传的文件：\n" + path + "\n有3.00M。超过了1.00M的大小限制，不能上传。"},
        {2 * 1048576, 1, false,
         "您要上传的文件：\n" + path + "\n有3.00M。超过了上传【课程录像】的大小限制：2.00M，不能上传。"},
    };
    for (const Case& c : cases) {
        std::string message;
        int64_t size = 0;
        EXPECT_EQ(info->CheckSizeLimit(path, c.limit, c.mediaKind, &message, &size), c.ok) << c.limit;
        // The size is handed out whether the check passes or not.
        EXPECT_EQ(size, 3 * 1048576);
        EXPECT_EQ(message, c.text);
    }
    // A file that can't be found passes even a limit of 1, and both outputs may be null.
    EXPECT_TRUE(info->CheckSizeLimit(local + "/none", 1, 255, nullptr, nullptr));
    // CheckSizeLimit only builds the text; the box is opened by CheckFtpItemSizeLimit further
    // down.
    EXPECT_TRUE(info->boxes.empty());
    // The box shows markup: a file name in it is text.
    const std::string marked = local + "/<img src=x onerror=\"go()\">&'.mp4";
    // The name holds all five characters that markup treats specially. Each must be replaced once:
    // escaping & after < would turn &lt; into &amp;lt;.
    Write(marked, 2 * 1048576);
    std::string message;
    EXPECT_FALSE(info->CheckSizeLimit(marked, 1048576, 255, &message, nullptr));
    EXPECT_EQ(message,
              "您要上传的文件：\n" + local +
                  "/&lt;img src=x "
                  "onerror=&quot;go()&quot;&gt;&amp;&#39;.mp4\n有2.00M。超过了1.00M的大小限制，不能上传。");

    // Through the item: the box, and the size kept in the item.
    entry.nLimit = 1048576;
    // The limit comes from the server entry the job points to, and the file is the 3.00M one
    // written at the start.
    auto job = Job(FtpItem::KIND_UPLOAD, 1, "v.mp4");
    EXPECT_FALSE(info->CheckFtpItemSizeLimit(job.get()));
    EXPECT_EQ(job->fileSize, 3 * 1048576);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].caption, "文件超过限制");
    // A delete sends no file, so the same item with the same limit now passes.
    job->kind = FtpItem::KIND_DELETE;
    EXPECT_TRUE(info->CheckFtpItemSizeLimit(job.get()));
}

TEST_F(InfoFtpTest, RefusedUploadReportsTheErrorWithTheUserMasked) {
    // The user is called "test" so that the server's refusal, which names the user, contains a
    // word that can be looked for afterwards.
    Start({"--fail-stor"}, "test");
    Write(local + "/r.bin", 1000);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "r.bin", FtpItem::FLAG_REPORT), false);
    ASSERT_TRUE(WaitFinished(1));
    std::string text;
    for (const SeenMessage& s : wnd.Of(wnd.ftpMessage))
        if (s.wParam == FTP_REPORT_ERROR) text = s.text;
    EXPECT_NE(text.find("FTP上传文件时网络错误"), std::string::npos) << text;
    EXPECT_NE(text.find("refused by the ****"), std::string::npos) << text;
    // The name must be masked wherever it occurs in the text, not just in the phrase checked
    // above.
    EXPECT_EQ(text.find("test"), std::string::npos) << text;
    EXPECT_FALSE(Finished(1)->flags & FtpItem::FLAG_SUCCEEDED);
}

TEST_F(InfoFtpTest, SecondAddressOnNetworkTypeTwo) {
    entry.pszIp = "10.0.0.1";
    entry.pszIp2 = "10.0.0.2";
    FtpItem item;
    item.server = &entry;
    int type = 1;
    // The lambda refers to type, so the change below is seen at the next call: the source is asked
    // again for each address.
    CVentrelInfoBase::SetNetworkTypeSource([&] { return type; });
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.1");
    type = 2;
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.2");
    // With no second address the first is used, although the type is still 2.
    entry.pszIp2.clear();
    EXPECT_EQ(CVentrelInfoBase::GetFtpServerAddress(&item), "10.0.0.1");
}

// The second job goes to the front so that both threads are inside a transfer when the object is
// destroyed.
TEST_F(InfoFtpTest, DestroyingWhileTransfersRun) {
    Start({"--throttle", "20000"});
    Write(local + "/a.bin", 400000);
    Write(local + "/b.bin", 400000);
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 1, "a.bin"), false);
    ASSERT_TRUE(WaitStep(1, FTP_REPORT_SIZE));
    info->AddFtpItem(Job(FtpItem::KIND_UPLOAD, 2, "b.bin"), true);
    ASSERT_TRUE(WaitStep(2, FTP_REPORT_SIZE));
    const auto start = steady_clock::now();
    // The destructor has to break off both uploads and end their threads; the bound below limits
    // how long that may take.
    info.reset();
    EXPECT_LT(steady_clock::now() - start, seconds(3));
}
