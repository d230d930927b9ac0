// The FTP client against a real FTP server (tests/peers/ftp_server) on
// loopback, with a fresh root folder per test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "FtpTransferClient.h"
#include "KRCommon.h"
#include "KRNetErrorText.h"
#include "KRTestTempIni.h"
#include "PeerProcess.h"

namespace {

// Given to the client in SetUp; Reports checks that each report carries it.
constexpr uint32_t kMsg = 0x9100;

// The system's clock, keeping its last reading: a report is stamped with
// the very tick the client judged its interval on, not a later reading.
class ReadingClock : public KRClock {
public:
    // Without the stored reading, a test could see a gap that the client never judged: with
    // decisions at 1000 and 1500, a first stamp taken late at 1003 would make the interval look
    // like 497 and fail a correct client.
    uint32_t NowMs() override {
        const uint32_t now = KRSystemClock().NowMs();
        m_last.store(now, std::memory_order_release);
        return now;
    }
    uint32_t Last() const { return m_last.load(std::memory_order_acquire); }

private:
    // Atomic because some tests run the transfer, and with it the clock, on a thread of its own.
    std::atomic<uint32_t> m_last{0};
};
// Global because both the client and Reports use it: the client through the pointer from SetClock,
// Reports directly. It outlives the clients of all tests here.
ReadingClock g_clock;

// One report as the tests see it. In a whole transfer w is 2 first, with the total size in l, then
// 3 with the bytes moved so far, and 4 at the end. A transfer that fails never reports 4.
struct Step {
    uint32_t tick;
    uintptr_t w;
    intptr_t l;
};

// Collects the reports in order of arrival. The abort tests read it while another thread is still
// transferring, so the list is touched only under the lock.
class Reports : public IKRReportReceiver {
public:
    // Takes over the report and frees it on return; only the clock's last reading and the two
    // values are kept.
    void OnReport(std::unique_ptr<CKRReport> r) override {
        std::lock_guard<std::mutex> lk(m_lock);
        EXPECT_EQ(r->Message(), kMsg);
        m_steps.push_back({g_clock.Last(), r->WParam(), r->LParam()});
        m_cv.notify_all();
    }
    // Returns a copy, so a test can walk the steps while new ones still arrive.
    std::vector<Step> Steps() const {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_steps;
    }
    // Looks through the whole list, so a step that came before the call counts too and cannot be
    // missed. Gives false when ms run out first.
    bool WaitFor(uintptr_t w, int ms) const {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            return std::any_of(m_steps.begin(), m_steps.end(), [&](const Step& s) { return s.w == w; });
        });
    }

private:
    // Mutable because the const readers must lock and wait as well.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<Step> m_steps;
};

void Write(const std::string& path, const std::string& bytes) {
    // An existing file is replaced. The stream is a temporary that closes at the end of the
    // statement, so the bytes are in the file before the next call looks at it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so a test that must tell the two apart uses Exists.
std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified. Sorting lets tests compare the whole
    // folder with an expected list, which also catches leftover part files.
    std::sort(out.begin(), out.end());
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    // Starts 7, 138, 13 and runs through all 256 byte values before it repeats, since 131 is odd.
    // Zeros and line ends are therefore included, so a text conversion, a lost byte or a shifted
    // one changes the content.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

// Gives each test a server folder, a local folder and a client. The server is not started in
// SetUp, because the tests need different knobs; they call Start themselves.
class FtpTest : public KRTempDirTest {
protected:
    FtpTest() : KRTempDirTest("kr_ftp_") {}

    void SetUp() override {
        // The base class comes first, because both folders below are made inside dir.
        KRTempDirTest::SetUp();
        root = dir + "/root";
        local = dir + "/local";
        mkdir(root.c_str(), 0700);
        mkdir(local.c_str(), 0700);
        reports = std::make_shared<Reports>();
        client.SetReportMessage(kMsg);
        client.SetClock(&g_clock);
    }
    void TearDown() override {
        // The server is stopped before the base class ends its work on the folder that the server
        // is using.
        server.Stop();
        KRTempDirTest::TearDown();
    }

    // Starts the server with `knobs` and points the client at it.
    void Start(const std::vector<std::string>& knobs = {}) {
        // The name and password must match those given to SetServer below. The ASSERTs here leave
        // only this function, not the test that called it.
        std::vector<std::string> args = {"--user", "teacher", "--password", "s3cret", "--root", root};
        args.insert(args.end(), knobs.begin(), knobs.end());
        ASSERT_TRUE(server.Start("ftp_server", args, 10000)) << server.Output();
        // The ready line is "READY " followed by the port, so the number starts at index 6: "READY
        // 2121" gives 2121.
        port = std::stoi(server.ReadyLine().substr(6));
        ASSERT_EQ(client.SetServer("127.0.0.1", "teacher", "s3cret", port, "", ""), 1);
    }

    // The commands the server received, one per line.
    std::vector<std::string> Log() {
        // Reads the server's whole output anew on each call, in the order received, and leaves out
        // the ready line, which is no command.
        std::vector<std::string> out;
        std::stringstream ss(server.Output());
        std::string line;
        while (std::getline(ss, line))
            if (line.rfind("READY", 0) != 0) out.push_back(line);
        return out;
    }
    // The lines of the log that begin with `prefix`.
    std::vector<std::string> Log(const std::string& prefix) {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start of the line, so a prefix inside a path
        // does not count.
        for (const std::string& l : Log())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // The last TYPE before the first line `command`.
    std::string TypeBefore(const std::string& command) {
        // The command must equal a whole line, and its first occurrence decides. If it never came,
        // the returned text says so and the comparison fails readably; if no TYPE came before it,
        // the result is empty.
        std::string type;
        for (const std::string& l : Log()) {
            if (l.rfind("TYPE", 0) == 0) type = l;
            if (l == command) return type;
        }
        return "no " + command;
    }

    std::string root, local;
    int port = 0;
    PeerProcess server;
    FtpTransferClient client;
    std::shared_ptr<Reports> reports;
};

// The client tries the full folder first and climbs only when that is refused: /d1/d2 fails for
// want of its parent, /d1 is made, then /d1/d2 succeeds and the file follows.
TEST_F(FtpTest, UploadMakesFolderThenParentThenFolderAndReportsTheSteps) {
    Start();
    const std::string data = Bytes(300000);
    Write(local + "/pic.png", data);
    ASSERT_EQ(client.PutFile(reports, "/d1/d2/pic.png", (local + "/pic.png").c_str(), FTP_TRANSFER_AUTO), 1);
    EXPECT_EQ(Read(root + "/d1/d2/pic.png"), data);
    const std::vector<std::string> order = {"MKD /d1/d2", "MKD /d1", "MKD /d1/d2", "STOR /d1/d2/pic.png"};
    std::vector<std::string> seen;
    // Only these commands are compared; login, TYPE and the like may stand between them.
    for (const std::string& l : Log())
        if (l.rfind("MKD", 0) == 0 || l.rfind("STOR", 0) == 0) seen.push_back(l);
    EXPECT_EQ(seen, order);
    EXPECT_EQ(TypeBefore("STOR /d1/d2/pic.png"), "TYPE I");

    const std::vector<Step> s = reports->Steps();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.front().w, 2u);
    EXPECT_EQ(s.front().l, 300000);
    EXPECT_EQ(s.back().w, 4u);
    // The last progress step must carry the full size, right before the end step.
    EXPECT_EQ(s[s.size() - 2].w, 3u);
    EXPECT_EQ(s[s.size() - 2].l, 300000);
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        EXPECT_EQ(s[i].w, 3u);
        // The growth check starts at the second progress step. The step before the first one is
        // the start, whose l is already the total of 300000, so comparing against it would fail.
        if (i > 1) {
            EXPECT_GT(s[i].l, s[i - 1].l);
        }
    }
}

// The extension is compared without regard to case, as NOTES.TXT shows, and a name without one
// goes as binary.
TEST_F(FtpTest, TransferTypeFollowsTheExtension) {
    Start();
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"NOTES.TXT", "TYPE A"},
        {"setup.ini", "TYPE A"},
        {"photo.jpg", "TYPE I"},
        {"README", "TYPE I"},
    };
    for (const auto& c : cases) {
        Write(local + "/" + c.name, "line one\nline two\n");
        const std::string remote = std::string("/") + c.name;
        ASSERT_EQ(client.PutFile(reports, remote.c_str(), (local + "/" + c.name).c_str(), FTP_TRANSFER_AUTO),
                  1)
            << c.name;
        EXPECT_EQ(TypeBefore("STOR " + remote), std::string(c.type)) << c.name;
        // The static helper must agree with what was really sent to the server.
        EXPECT_EQ(FtpTransferClient::IsAsciiFile(c.name), std::string(c.type) == "TYPE A") << c.name;
    }
    // A given type wins over the extension.
    Write(local + "/x.png", "abc");
    ASSERT_EQ(client.PutFile(reports, "/x.png", (local + "/x.png").c_str(), FTP_TRANSFER_ASCII), 1);
    EXPECT_EQ(TypeBefore("STOR /x.png"), "TYPE A");
}

TEST_F(FtpTest, DownloadReplacesTheLocalFileAndAnEmptyRemoteFileIsNotFetched) {
    Start();
    const std::string data = Bytes(123457);
    Write(root + "/lesson.mp4", data);
    Write(local + "/lesson.mp4", "old copy");
    // A part left by an earlier run goes.
    Write(local + "/lesson.mp4.partAb12Cd", "stale");
    // Access and modification time, both set back by 3600 seconds, so that the part looks like one
    // left long ago and not like one just being written.
    const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (local + "/lesson.mp4.partAb12Cd").c_str(), hourAgo, 0), 0);
    ASSERT_EQ(client.GetFile(reports, "/lesson.mp4", (local + "/lesson.mp4").c_str(), FTP_TRANSFER_AUTO), 1);
    EXPECT_EQ(Read(local + "/lesson.mp4"), data);
    // The only name left shows two things: the stale part was removed, and the download left no
    // part of its own.
    EXPECT_EQ(Names(local), std::vector<std::string>{"lesson.mp4"});
    EXPECT_EQ(Log("RETR").size(), 1u);
    const std::vector<Step> s = reports->Steps();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.front().w, 2u);
    EXPECT_EQ(s.front().l, 123457);
    EXPECT_EQ(s[s.size() - 2].l, 123457);
    EXPECT_EQ(s.back().w, 4u);

    // Size 0: nothing is fetched or reported, the old local file stays.
    Write(root + "/empty.bin", "");
    Write(local + "/empty.bin", "old copy");
    // The receiver still holds the steps of the first download, so the check below compares counts
    // instead of asking for an empty list.
    const size_t before = reports->Steps().size();
    EXPECT_EQ(client.GetFile(reports, "/empty.bin", (local + "/empty.bin").c_str(), FTP_TRANSFER_AUTO), 0);
    EXPECT_EQ(Read(local + "/empty.bin"), "old copy");
    // Still the one RETR of the first download.
    EXPECT_EQ(Log("RETR").size(), 1u);
    EXPECT_EQ(reports->Steps().size(), before);

    // A missing remote file, likewise.
    EXPECT_EQ(client.GetFile(reports, "/none.bin", (local + "/none.bin").c_str(), FTP_TRANSFER_AUTO), 0);
    EXPECT_EQ(Log("RETR").size(), 1u);
}

TEST_F(FtpTest, SizesAreSixtyFourBitAndADownloadCanBeAborted) {
    Start({"--throttle", "1000000"});
    // A sparse file of 5 GiB on the server.
    {
        std::ofstream f(root + "/big.bin", std::ios::binary);
        // Writing only the last byte makes a file of 5368709120 bytes that takes next to no disk
        // space. The size is above 4294967296, so a 32-bit count would report 1073741824.
        f.seekp(5LL * 1024 * 1024 * 1024 - 1);
        f.put('x');
    }
    Write(local + "/big.bin", "old copy");
    // The limit must lie above the file's size, because a SIZE past it ends the download before
    // anything is fetched.
    client.SetMaxDownloadBytes(6LL * 1024 * 1024 * 1024);
    int result = -1;
    std::thread t([&] { result = client.GetFile(reports, "/big.bin", (local + "/big.bin").c_str(), 0); });
    // At 1000000 bytes a second the whole file would take about 5369 seconds, so the download
    // cannot end by itself before the abort.
    ASSERT_TRUE(reports->WaitFor(3, 20000));  // bytes are arriving
    client.Abort();
    t.join();
    // The other thread writes result, so it is read only after the join.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reports->Steps().front().l, 5LL * 1024 * 1024 * 1024);
    // The old copy stays, the part is gone.
    EXPECT_EQ(Read(local + "/big.bin"), "old copy");
    EXPECT_EQ(Names(local), std::vector<std::string>{"big.bin"});
}

// The server keeps the password from Start; only the client is given a wrong one. The login comes
// before any report, so even the start step must be missing.
TEST_F(FtpTest, WrongPasswordGivesTheServersReply) {
    Start();
    ASSERT_EQ(client.SetServer("127.0.0.1", "teacher", "wrong", port, "", ""), 1);
    Write(local + "/a.bin", "abc");
    EXPECT_EQ(client.PutFile(reports, "/a.bin", (local + "/a.bin").c_str(), FTP_TRANSFER_AUTO), 0);
    EXPECT_TRUE(reports->Steps().empty());
    EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(KRNET_ERR_EXTENDED));
    EXPECT_NE(client.GetLastResponse().find("530"), std::string::npos) << client.GetLastResponse();
    // Only the code is passed in, so the 530 in the text must come from the server's stored reply.
    const std::string text = FormatNetError(client.GetLastError(), nullptr);
    EXPECT_NE(text.find("错误代码: 12003"), std::string::npos) << text;
    EXPECT_NE(text.find("530"), std::string::npos) << text;
    EXPECT_EQ(Log("STOR").size(), 0u);
}

TEST_F(FtpTest, ProgressComesNoMoreOftenThanTheIntervalAndEndsWithTheTotal) {
    // About 1.6 s for the file: a few reports at least 500 ms apart.
    Start({"--throttle", "250000"});
    const std::string data = Bytes(400000);
    Write(root + "/v.mp4", data);
    client.SetMinReportInterval(50);  // ignored: below 100
    client.SetMinReportInterval(500);
    ASSERT_EQ(client.GetFile(reports, "/v.mp4", (local + "/v.mp4").c_str(), FTP_TRANSFER_AUTO), 1);
    const std::vector<Step> s = reports->Steps();
    std::vector<Step> progress;
    for (const Step& x : s)
        if (x.w == 3) progress.push_back(x);
    ASSERT_GE(progress.size(), 2u);
    // The last progress step is left out: it reports the total when the file is done, however soon
    // after the one before. The ticks are unsigned, so the difference stays right when the clock
    // wraps past zero.
    for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i].tick - progress[i - 1].tick, 500u);
    EXPECT_EQ(progress.back().l, 400000);
    EXPECT_EQ(s.back().w, 4u);
    EXPECT_EQ(Read(local + "/v.mp4"), data);
}

TEST_F(FtpTest, AbortEndsAThrottledUploadAsCancelled) {
    // More than the socket buffers on both sides hold.
    Start({"--throttle", "100000"});
    // 16777216 bytes at 100000 a second would take about 168 seconds, so an end within 5 seconds
    // can only come from the abort.
    Write(local + "/big.bin", Bytes(16 << 20));
    int result = -1;
    std::thread t([&] { result = client.PutFile(reports, "/big.bin", (local + "/big.bin").c_str(), 0); });
    // Waits for a progress step so that the abort hits a running transfer and not the login.
    ASSERT_TRUE(reports->WaitFor(3, 20000));
    // Measured from just before Abort to the end of the join, so it covers the time a blocked send
    // needs to give up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Abort(), 1);
    t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(client.IsCancelled());
    EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(KRNET_ERR_OPERATION_CANCELLED));
    for (const Step& s : reports->Steps()) EXPECT_NE(s.w, 4u);
}

// Starts the server itself, because Start has a fixed user and password.
TEST_F(FtpTest, LongUserNameAndHostWithPort) {
    const std::string user(40, 'u');
    std::vector<std::string> args = {"--user", user, "--password", "p", "--root", root};
    ASSERT_TRUE(server.Start("ftp_server", args, 10000));
    port = std::stoi(server.ReadyLine().substr(6));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The port in the host text wins over the 21 passed beside it.
    ASSERT_EQ(client.SetServer(host.c_str(), user.c_str(), "p", 21, "", ""), 1);
    EXPECT_EQ(client.User(), user);
    EXPECT_EQ(client.Port(), port);
    Write(local + "/a.bin", "abc");
    EXPECT_EQ(client.PutFile(reports, "/a.bin", (local + "/a.bin").c_str(), 0), 1);
    EXPECT_EQ(Read(root + "/a.bin"), "abc");
    // The name must reach the server with all 40 characters.
    EXPECT_EQ(Log("USER").at(0), "USER " + user);
}

// Each row has exactly one thing wrong and the rest valid, so a refusal can only come from that
// one. A port inside the host text is checked like the separate one: "h:0" and "h:x" both fail.
TEST(FtpSetServer, RefusesWhatCannotWork) {
    const struct {
        const char* host;
        const char* user;
        const char* password;
        int port;
    } bad[] = {
        {nullptr, "u", "p", 21}, {"", "u", "p", 21},    {"h", nullptr, "p", 21},  {"h", "", "p", 21},
        {"h", "u", nullptr, 21}, {"h", "u", "", 21},    {"h", "u", "p", 0},       {"h:0", "u", "p", 21},
        {"h:x", "u", "p", 21},   {"h/x", "u", "p", 21}, {"h@evil", "u", "p", 21},
    };
    FtpTransferClient c;
    for (const auto& b : bad)
        EXPECT_EQ(c.SetServer(b.host, b.user, b.password, b.port, "", ""), 0)
            << (b.host ? b.host : "(null)") << " " << b.port;
    // The last two arguments may be null as well as empty.
    EXPECT_EQ(c.SetServer("files.example.org", "u", "p", 2121, nullptr, nullptr), 1);
    EXPECT_EQ(c.Port(), 2121);
}

TEST_F(FtpTest, CreateRemoteDirectoriesIsTrueWhenTheFolderExistsAfterwards) {
    // Both levels are refused: with only /locked/in blocked, the client could still make /locked
    // on its way.
    Start({"--refuse-mkd", "/locked/in", "--refuse-mkd", "/locked"});
    // These are made on disk behind the client's back, so making them again cannot succeed on the
    // server; the answer must still be true, because the folder is there.
    mkdir((root + "/a").c_str(), 0700);
    mkdir((root + "/a/b").c_str(), 0700);
    mkdir((root + "/abc").c_str(), 0700);
    EXPECT_TRUE(client.CreateRemoteDirectories("/a/b"));   // exists two deep
    EXPECT_TRUE(client.CreateRemoteDirectories("/abc/"));  // top, exists
    EXPECT_TRUE(client.CreateRemoteDirectories("/n1/n2/n3"));
    EXPECT_TRUE(Exists(root + "/n1/n2/n3"));
    EXPECT_TRUE(client.CreateRemoteDirectories("/x"));  // top, made
    EXPECT_TRUE(Exists(root + "/x"));
    EXPECT_FALSE(client.CreateRemoteDirectories("/locked/in"));
    EXPECT_FALSE(client.CreateRemoteDirectories("/"));
    // A line break ends an FTP command, so a path that contains one is refused.
    EXPECT_FALSE(client.CreateRemoteDirectories("/bad\r\nDELE x"));
    client.CloseHandles();
}

TEST_F(FtpTest, DeleteFileRemovesTheRemoteFile) {
    Start();
    Write(root + "/old.png", "x");
    EXPECT_EQ(client.DeleteFile("/old.png"), 1);
    EXPECT_FALSE(Exists(root + "/old.png"));
    EXPECT_EQ(Log("DELE"), std::vector<std::string>{"DELE /old.png"});
    // The second delete does reach the server and is refused there, which gives the extended
    // error. The path with a line break below is not sent, so the log holds two DELE lines and not
    // three.
    EXPECT_EQ(client.DeleteFile("/old.png"), 0);
    EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(KRNET_ERR_EXTENDED));
    EXPECT_EQ(client.DeleteFile("/a\r\nDELE /b"), 0);
    EXPECT_EQ(Log("DELE").size(), 2u);
}

TEST_F(FtpTest, RefusedTransfersFail) {
    Start({"--fail-stor", "--fail-retr"});
    Write(local + "/a.bin", "abc");
    Write(root + "/b.bin", "abc");
    EXPECT_EQ(client.PutFile(reports, "/a.bin", (local + "/a.bin").c_str(), 0), 0);
    EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(KRNET_ERR_EXTENDED));
    EXPECT_TRUE(Log("DELE").empty());  // refused before a byte: nothing to clear
    EXPECT_EQ(client.GetFile(reports, "/b.bin", (local + "/b.bin").c_str(), 0), 0);
    EXPECT_FALSE(Exists(local + "/b.bin"));
    for (const Step& s : reports->Steps()) EXPECT_NE(s.w, 4u);
    // Bad arguments are refused before anything is sent.
    EXPECT_EQ(client.GetFile(reports, "", (local + "/b.bin").c_str(), 0), 0);
    EXPECT_EQ(client.GetFile(reports, "/b.bin", (local + "/b.bin").c_str(), 3), 0);
    EXPECT_EQ(client.GetFile(std::weak_ptr<IKRReportReceiver>(), "/b.bin", (local + "/b.bin").c_str(), 0), 0);
}

// A download that does not bring exactly the announced file, or one past the
// size bound, is not taken: the old copy stays, no part is left, no end is
// reported.
TEST_F(FtpTest, DownloadsThatAreNotWholeKeepTheOldCopy) {
    // SIZE less 1000 gives 122457. With a bound of 123000 that passes, so the file is asked for
    // and the limit is hit only by the 123457 bytes that really come. With a bound of 100000 the
    // true SIZE already fails and no RETR is sent.
    const std::string data = Bytes(123457);
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        int64_t bound;      // 0: the default
        bool retr;          // the file was asked for
        const char* reply;  // in the last response
    } cases[] = {
        {"SIZE gives less", {"--size-lie", "1000"}, 0, true, "123457 bytes received, SIZE gave 122457"},
        {"data cut, 226", {"--cut-retr-after", "50000"}, 0, true, "50000 bytes received, SIZE gave 123457"},
        {"SIZE past the bound", {}, 100000, false, "larger than the 100000 bytes allowed"},
        {"body past the bound", {"--size-lie", "1000"}, 123000, true, "larger than the 123000 bytes allowed"},
    };
    for (const auto& c : cases) {
        // Each row needs its own knobs, and the count of RETR lines must cover one row only.
        server.Stop();
        Start(c.knobs);
        reports = std::make_shared<Reports>();
        // The client lives through all rows, so the bound is set each time; 0 brings back the
        // default after a row that changed it.
        client.SetMaxDownloadBytes(c.bound);
        Write(root + "/lesson.mp4", data);
        Write(local + "/lesson.mp4", "old copy");
        EXPECT_EQ(client.GetFile(reports, "/lesson.mp4", (local + "/lesson.mp4").c_str(), FTP_TRANSFER_AUTO),
                  0)
            << c.name;
        EXPECT_EQ(Read(local + "/lesson.mp4"), "old copy") << c.name;
        EXPECT_EQ(Names(local), std::vector<std::string>{"lesson.mp4"}) << c.name;
        EXPECT_EQ(Log("RETR").size(), c.retr ? 1u : 0u) << c.name;
        EXPECT_NE(client.GetLastResponse().find(c.reply), std::string::npos)
            << c.name << ": " << client.GetLastResponse();
        for (const Step& s : reports->Steps()) EXPECT_NE(s.w, 4u) << c.name;
    }
}

// An upload the server cuts leaves a part under the final name: it is
// deleted, and a failed delete is told in the failure's text.
TEST_F(FtpTest, CutUploadIsDeletedFromTheServer) {
    // Two rounds: in the first the client's delete works and the part is gone, in the second the
    // server refuses it and the part stays.
    for (bool deleteFails : {false, true}) {
        server.Stop();
        // The server stops after 65536 of the 4194304 bytes, so part of the file has already been
        // stored when the upload fails.
        std::vector<std::string> knobs = {"--cut-stor-after", "65536"};
        if (deleteFails) knobs.push_back("--fail-dele");
        Start(knobs);
        Write(local + "/a.bin", Bytes(4 << 20));
        EXPECT_EQ(client.PutFile(reports, "/a.bin", (local + "/a.bin").c_str(), 0), 0) << deleteFails;
        EXPECT_EQ(Log("DELE"), std::vector<std::string>{"DELE /a.bin"}) << deleteFails;
        EXPECT_EQ(Exists(root + "/a.bin"), deleteFails);
        const std::string text = client.GetLastResponse();
        // Both sides are yes or no: the note about the failed delete must be there in the second
        // round and absent in the first.
        EXPECT_EQ(text.find("未能删除") != std::string::npos, deleteFails) << text;
        if (deleteFails) {
            EXPECT_NE(text.find("550 Delete refused by the test."), std::string::npos) << text;
        }
        std::remove((root + "/a.bin").c_str());
    }
}

TEST(FormatNetError, ThreeRangesWithAndWithoutAction) {
    // Stands in for a server's reply, which only the rows with code 12003 may show. The rows with
    // code 2 have similar words but no 550, so their text comes from the code itself.
    KRNetSetLastResponse("550 No such file or directory.");
    const struct {
        uint32_t code;
        const char* action;
        const char* text;
    } cases[] = {
        {2, "下载文件", "下载文件时网络错误.\n错误代码: 2\n错误信息: No such file or directory"},
        {2, nullptr, "错误代码: 2\n错误信息: No such file or directory"},
        {12003, "下载文件",
         "下载文件时网络错误.\n错误代码: 12003\n错误信息: 可能要下载的文件不存在.\n550 No such file or "
         "directory."},
        {12003, nullptr, "错误代码: 12003\n错误信息: 550 No such file or directory."},
        {12029, "上传文件", "上传文件时网络错误.\n错误代码: 12029\n错误信息: 无法连接到服务器"},
        {12029, nullptr, "错误代码: 12029\n错误信息: 无法连接到服务器"},
        {12999, nullptr, "错误代码: 12999\n错误信息: "},
    };
    // An action adds a first line that names it, and with 12003 also a hint before the reply. A
    // code without a text, 12999, leaves the message part empty.
    for (const auto& c : cases) EXPECT_EQ(FormatNetError(c.code, c.action), c.text) << c.code;
}

}  // namespace
