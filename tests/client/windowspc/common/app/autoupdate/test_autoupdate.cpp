// Starting the updater: its exact argument vector, fetching it when it is
// missing (only a whole transfer is run), the boxes of the failures, and
// the renames that finish an update; an updater that ended is reaped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AutoUpdate.h"
#include "CommandLine.h"
#include "FakeWeb.h"
#include "KRPlatform.h"
#include "KRTestCA.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRTestOpener.h"
#include "KRTestTempIni.h"
#include "UpdateTestKit.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// NUL-separated texts of a file.
Args Split(const std::string& all) {
    // Every text must end in a NUL: "a\0b\0" gives "a" and "b", and a tail without one is dropped.
    // Empty texts are kept, so an empty argument would show up in a comparison.
    Args out;
    size_t start = 0;
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(all.substr(start, end - start));
    return out;
}

// The processes this one started and has not reaped (zombies included).
size_t Children() {
    size_t n = 0;
    // The kernel lists children per thread, so the lists of all threads are added up; an updater
    // may have been started from a thread other than the test's.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) ++n;
    }
    return n;
}

bool WaitForFile(const std::string& path) {
    // The updater runs as a separate process, so its output has to be polled for. The limit of ten
    // seconds turns an updater that never ran into a failure instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class AutoUpdateTest : public KRTempIniTest {
protected:
    AutoUpdateTest() : KRTempIniTest("kr_autoupd_") {}

    // The opener is looked up once per program.
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }

    void SetUp() override {
        KRTempIniTest::SetUp();
        krtest::GuiApp();
        folder = dir + "/prog";
        fs::create_directory(folder);
        // From here on the update code treats this directory as the program folder. The setting is
        // shared by the whole process, so TearDown resets it.
        SetUpdateFolder(folder);
        out = dir + "/argv";
        setenv("KR_UPDATER_OUT", out.c_str(), 1);
        krtest::OpenerStandIn::Reset();
        // The recorded command line also belongs to the whole process, and whatever is in it would
        // be appended to the updater's arguments.
        SetCommandLineArgs(Args{});
        Put("[Config]\nAutoUpdate=1\n");
    }
    void TearDown() override {
        SetUpdateFolder("");
        unsetenv("KR_UPDATER_OUT");
        unsetenv("TAVREN_CA_FILE");
        // One test takes away the write permission, and without it the files in the folder could
        // not be removed.
        chmod(folder.c_str(), 0755);
        KRTempIniTest::TearDown();
    }

    // The mode is a parameter so that a test can place an updater that exists but cannot be
    // executed.
    void PlaceUpdater(mode_t mode = 0755) {
        fs::copy_file(KR_FAKE_UPDATER, folder + "/KRUpdate");
        ASSERT_EQ(0, chmod((folder + "/KRUpdate").c_str(), mode));
    }
    // The stand-in's arguments once it has run.
    Args Ran() { return WaitForFile(out) ? Split(krtest::ReadFile(out)) : Args{"(did not run)"}; }

    // A fake web service that serves the files of `served` below "/upd" over
    // https, signing them with the test key whose public half the program
    // folder holds.
    std::string Serve(fakeweb::FakeWeb& web) {
        served = dir + "/served";
        fs::create_directory(served);
        fs::create_directory(dir + "/ca");
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // has a result.
        EXPECT_TRUE(ca.Make(dir + "/ca"));
        // Makes the test authority the one the program trusts; without it the server's certificate
        // would be refused.
        setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
        web.ServeFiles("/upd", served);
        web.SignServedFiles("/upd", updtest::kTestSeedHex);
        std::ofstream(folder + "/KRUpdate.pub") << updtest::kTestPublicHex;
        const int port = web.AddTlsListener(ca.serverCert, ca.serverKey);
        // Has no slash at the end. Some tests add one and others do not, so both forms of the
        // prefix are exercised.
        return "https://127.0.0.1:" + std::to_string(port) + "/upd";
    }
    // The served version list naming the updater with the digest of `body`.
    void ListUpdater(const std::string& body) {
        // Takes the content instead of reading the served file, so that a test can list a digest
        // that does not match what is served.
        std::ofstream(served + "/version.ini") << "[Version:2]\nTavren=2 sha256:" << updtest::Sha256Hex("t")
                                               << "\nKRUpdate=2 sha256:" << updtest::Sha256Hex(body) << "\n";
    }
    // What the program folder holds besides its key.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename() != "KRUpdate.pub") names.push_back(e.path().filename().string());
        return names;
    }

    KRTestCA ca;
    std::string folder, out, served;
};

}  // namespace

// The updater is already in place, so only the order and form of the arguments matter: name,
// application, address, link if there is one, "/quiet", "/force", and after "/param" the program's
// own arguments.
TEST_F(AutoUpdateTest, EachCallerFormGetsItsArgumentVector) {
    PlaceUpdater();
    // The blank inside the first argument must arrive as it is, in one piece, which shows that the
    // arguments are not joined and split again.
    SetCommandLineArgs(Args{"QuorvelTavren:user=a b;coursesid=1", "x"});
    const Args own{"/param", "QuorvelTavren:user=a b;coursesid=1", "x"};
    const std::string u = "https://127.0.0.1:9/upd/";

    // This form always asks for a quiet, forced update, and the name in the last argument is
    // attached as "/force:vnEduStage".
    EXPECT_EQ(1, DoAutoUpdate("Tavren", u.c_str(), "http://127.0.0.1:9/l", "", "vnEduStage"));
    Args want{"KRUpdate", "Tavren", u, "http://127.0.0.1:9/l", "/quiet", "/force:vnEduStage"};
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(want, Ran());

    // With a null name, force gives a bare "/force". An empty link is left out altogether and does
    // not become an empty argument.
    struct Case {
        bool quiet, force;
        const char* link;
        Args head;
    };
    const Case cases[] = {
        {false, true, "L", {"KRUpdate", "Tavren", u, "L", "/force"}},  // after log-on result -55
        {false, false, "", {"KRUpdate", "Tavren", u}},                 // menu command
        {true, false, "L", {"KRUpdate", "Tavren", u, "L", "/quiet"}},  // ordered by the server
    };
    for (const Case& c : cases) {
        // The file of the previous run has to go first, or Ran would find it at once and return
        // old arguments.
        unlink(out.c_str());
        EXPECT_EQ(1, StartupAutoUpdate("Tavren", u.c_str(), c.link, c.quiet, c.force, "", nullptr));
        Args w = c.head;
        w.insert(w.end(), own.begin(), own.end());
        EXPECT_EQ(w, Ran());
    }
    // Without arguments of its own, no "/param".
    unlink(out.c_str());
    SetCommandLineArgs(Args{});
    EXPECT_EQ(1, StartupAutoUpdate("Tavren", u.c_str(), "", false, false, "", nullptr));
    EXPECT_EQ((Args{"KRUpdate", "Tavren", u}), Ran());
    // Each updater that ended has been reaped: no zombie stays for the session.
    EXPECT_TRUE(krtest::WaitFor([] { return Children() == 0; }, std::chrono::seconds(10))) << Children();
}

// The result tells the caller how to go on: 1 means that the updater was started, 0 that there is
// no update and the start continues. The tests further down expect -1 when the updater could not
// be fetched and -2 when it could not be started.
TEST_F(AutoUpdateTest, NothingStartsWithoutArgumentsSettingOrWritableFolder) {
    PlaceUpdater();
    KRStdoutLogCapture log(0);
    EXPECT_EQ(0, StartupAutoUpdate("", "http://127.0.0.1:9", "", true, true, "", nullptr));
    EXPECT_EQ(0, DoAutoUpdate("Tavren", nullptr, "", "", nullptr));
    EXPECT_TRUE(log.Has("CAutoUpdate", "strAppName = Tavren, strUpdateUrl = "));
    Put("[Config]\nAutoUpdate=0\n");
    EXPECT_EQ(0, DoAutoUpdate("Tavren", "http://127.0.0.1:9", "", "", "vnEduStage"));
    Put("[Config]\nAutoUpdate=1\n");
    // The updater has to replace files here, so a folder it cannot write to is a reason not to
    // start it.
    ASSERT_EQ(0, chmod(folder.c_str(), 0555));
    EXPECT_EQ(0, DoAutoUpdate("Tavren", "http://127.0.0.1:9", "", "", "vnEduStage"));
    EXPECT_TRUE(log.Has("CAutoUpdate", "read-only"));
    // A prefix that is not https is refused, whatever asks; the caller's
    // start goes on.
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    EXPECT_EQ(0, DoAutoUpdate("Tavren", "http://127.0.0.1:9/upd/", "", "", "vnEduStage"));
    EXPECT_EQ(0, StartupAutoUpdate("Tavren", "HTTP://127.0.0.1:9/upd/", "", false, false, "", nullptr));
    EXPECT_TRUE(log.Has("CAutoUpdate", "is not https: no update"));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(AutoUpdateTest, AServedUpdaterIsFetchedMadeExecutableAndStarted) {
    fakeweb::FakeWeb web;
    const std::string u = Serve(web) + "/";
    fs::copy_file(KR_FAKE_UPDATER, served + "/KRUpdate");
    // Served without the execute bits, so the 0755 checked below must come from the program.
    chmod((served + "/KRUpdate").c_str(), 0644);
    ListUpdater(krtest::ReadFile(served + "/KRUpdate"));
    EXPECT_EQ(1, StartupAutoUpdate("Tavren", u.c_str(), "", false, false, "", nullptr));
    EXPECT_EQ((Args{"KRUpdate", "Tavren", u}), Ran());
    struct stat st;
    ASSERT_EQ(0, stat((folder + "/KRUpdate").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    EXPECT_EQ(1, web.Count("/upd/KRUpdate"));  // one '/' before the name
    // The updater alone is left, without any temporary file of the download.
    EXPECT_EQ(Args{"KRUpdate"}, Files());
}

// The download waits off the GUI thread: its timer keeps firing, and here
// it is what lets the paused transfer go on.
TEST_F(AutoUpdateTest, WhileTheUpdaterDownloadsTheGuiThreadServesItsEvents) {
    fakeweb::FakeWeb web;
    const std::string u = Serve(web) + "/";
    fs::copy_file(KR_FAKE_UPDATER, served + "/KRUpdate");
    ListUpdater(krtest::ReadFile(served + "/KRUpdate"));
    fakeweb::FileKnobs pause;
    // The server stops after 1000 bytes and waits for Release.
    pause.pauseAfter = 1000;
    web.SetFileKnobs("/upd/KRUpdate", pause);
    int ticks = 0;
    bool released = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Waits for five ticks, about 100 ms, to show that the timer keeps running, and for the
        // request to have arrived, so that the release does not come before the transfer. If the
        // call below blocked the event loop, no tick would come and the transfer would stay
        // paused.
        if (++ticks >= 5 && !released && web.Count("/upd/KRUpdate") == 1) {
            released = true;
            web.Release();
        }
    });
    timer.start(20);
    EXPECT_EQ(1, StartupAutoUpdate("Tavren", u.c_str(), "", false, false, "", nullptr));
    EXPECT_TRUE(released);
    EXPECT_EQ((Args{"KRUpdate", "Tavren", u}), Ran());
    EXPECT_EQ(1, web.Count("/upd/KRUpdate"));
}

TEST_F(AutoUpdateTest, AMissingOrCutShortOrUnlistedUpdaterIsNeverRun) {
    enum Fault { kMissing, kCut, kOtherDigest, kUnsigned };
    // A missing or cut file is asked for ten times in all. A wrong digest ends it after one
    // complete transfer, and an unsigned list ends it before the updater is asked for. kMissing
    // has to come first, because the later cases leave a copy in the served directory, which all
    // rounds share.
    const struct {
        Fault fault;
        int fetches;  // of the updater itself
    } cases[] = {{kMissing, 10}, {kCut, 10}, {kOtherDigest, 1}, {kUnsigned, 0}};
    for (const auto& c : cases) {
        // The number of the fault, printed when an expectation fails.
        const int cut = c.fault;
        fakeweb::FakeWeb web;
        const std::string u = Serve(web);
        const std::string updater = krtest::ReadFile(KR_FAKE_UPDATER);
        // With one more byte in the listed content, the digest belongs to another file while the
        // served one stays intact.
        ListUpdater(c.fault == kOtherDigest ? updater + "x" : updater);
        if (c.fault != kMissing)
            fs::copy_file(KR_FAKE_UPDATER, served + "/KRUpdate", fs::copy_options::overwrite_existing);
        if (c.fault == kCut) {
            fakeweb::FileKnobs knobs;
            knobs.cutAfter = 1000;
            web.SetFileKnobs("/upd/KRUpdate", knobs);
        }
        if (c.fault == kUnsigned) web.SignServedFiles("/upd", "");
        krtest::OpenerStandIn::Reset();
        // Has to exist before the call: the box is modal, so the call would not return until
        // something closes it.
        krtest::ModalWatcher watcher;
        KRStdoutLogCapture log(0);
        // The update is forced, so a failed fetch must not let the old program go on: -1, one box
        // and the home page.
        EXPECT_EQ(-1, StartupAutoUpdate("Tavren", u.c_str(), "", true, true, "http://127.0.0.1:9/home", "x"));
        EXPECT_EQ(c.fetches, web.Count("/upd/KRUpdate")) << cut;
        ASSERT_EQ(1u, watcher.Seen().size());
        EXPECT_EQ("更新无效, 请重新下载", watcher.Seen()[0].title.toStdString());
        EXPECT_EQ(
            "您没有自动更新工具，尝试自动下载更新工具失败，\r\n而且不能确定您的客户端是最新版本，不允许启动。"
            "\r\n\r\n"
            "请从网站下载最新客户端重新安装后再试。",
            watcher.Seen()[0].text.toStdString());
        EXPECT_EQ((Args{"1", "http://127.0.0.1:9/home"}), krtest::OpenerStandIn::Args());
        EXPECT_TRUE(log.Has("CAutoUpdate", "download failed"));
        // Not even a partial file may remain, since a later start would take it for an updater.
        EXPECT_TRUE(Files().empty()) << cut;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(AutoUpdateTest, AnUpdaterThatCannotStartGivesTheErrorBox) {
    // The file is there but has no execute permission, so starting it fails with EACCES, which is
    // 13 on Linux. The box has to show that number and the system's text for it.
    PlaceUpdater(0644);
    krtest::ModalWatcher watcher;
    EXPECT_EQ(-2, StartupAutoUpdate("Tavren", "https://127.0.0.1:9", "", true, true, "", "vnEduStage"));
    ASSERT_EQ(1u, watcher.Seen().size());
    EXPECT_EQ("启动自动更新失败", watcher.Seen()[0].title.toStdString());
    EXPECT_EQ("启动自动更新程序失败。\r\n\r\n错误代码：13\r\n错误信息：" + std::string(strerror(EACCES)),
              watcher.Seen()[0].text.toStdString());
}

TEST_F(AutoUpdateTest, PendingUpdaterReplacesTheOldOne) {
    // -1 means that no updater was waiting to be swapped in, whether or not there is an old one.
    EXPECT_EQ(-1, FinishUpdaterSelfUpdate());
    std::ofstream(folder + "/KRUpdate") << "old";
    EXPECT_EQ(-1, FinishUpdaterSelfUpdate());
    std::ofstream(folder + "/KRUpdate_upg") << "new";
    EXPECT_EQ(0, FinishUpdaterSelfUpdate());
    EXPECT_EQ("new", krtest::ReadFile(folder + "/KRUpdate"));
    EXPECT_FALSE(fs::exists(folder + "/KRUpdate_upg"));
}

// The program file is matched by the full path of the running executable, not by its name, and
// only processes of the same user are ended.
TEST_F(AutoUpdateTest, RenameEndsOnlyTheProcessOfThatFile) {
    // The running program of the folder, one of the same name elsewhere and,
    // where the test may start one, another user's run of the same file.
    const std::string target = folder + "/Tavren";
    const std::string other = dir + "/Tavren";
    fs::copy_file(KR_FAKE_UPDATER, target);
    fs::copy_file(KR_FAKE_UPDATER, other);
    KRChildProcess running, elsewhere;
    ASSERT_TRUE(running.Start({target, "--wait"}, nullptr));
    ASSERT_TRUE(elsewhere.Start({other, "--wait"}, nullptr));
    pid_t foreign = -1;
    // Only root can start a process as another user; otherwise this part is left out and `here` is
    // 1 instead of 2.
    if (geteuid() == 0) {
        // The other user must be able to pass through the test directory to reach the program.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        foreign = fork();
        if (foreign == 0) {
            // The group is changed first, because after setuid the process no longer has the right
            // to do it. _exit leaves the forked copy without running the parent's exit handlers.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
            execl(target.c_str(), target.c_str(), "--wait", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(foreign, 0);
    }
    // Counts the processes whose executable is exactly this path. The entries of /proc with a
    // numeric name are the processes; the rest are skipped.
    auto count = [](const std::string& exe) {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (!name.empty() && isdigit(static_cast<unsigned char>(name[0])) &&
                krplat::ProcessExecutable(atoi(name.c_str())) == exe)
                ++n;
        }
        return n;
    };
    const int here = foreign > 0 ? 2 : 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A new child still runs the test's own program until its exec, so the counts are only right
    // after a moment.
    while (!(count(target) == here && count(other) == 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(here, count(target));
    ASSERT_EQ(1, count(other));

    // The running program is ended before the rename is tried, so this happens even though the
    // rename then fails.
    EXPECT_EQ(-1, RenameProgramFile("Tavren_new", "Tavren"));  // missing: the target stays
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(here - 1, count(target));  // ours ended (and reaped) before the call returned
    EXPECT_EQ(1, count(other));
    if (foreign > 0) {
        // Signal 0 is not delivered; it only asks whether the process exists.
        EXPECT_EQ(0, kill(foreign, 0));
        kill(foreign, SIGKILL);
        waitpid(foreign, nullptr, 0);
    }

    std::ofstream(folder + "/Tavren_new") << "new";
    EXPECT_EQ(0, RenameProgramFile("Tavren_new", "Tavren"));
    EXPECT_EQ("new", krtest::ReadFile(target));
    EXPECT_FALSE(fs::exists(folder + "/Tavren_new"));
}

// Serve has already set up one authority and listener. The local `ca` hides the fixture's member
// and becomes the trusted one, so the two listeners added here differ only in whether their
// certificate leads back to it.
TEST_F(AutoUpdateTest, OnlyAVerifiedWebServerSuppliesTheUpdater) {
    fakeweb::FakeWeb web;
    Serve(web);
    KRTestCA ca;
    ASSERT_TRUE(ca.Make(dir));
    setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
    fs::copy_file(KR_FAKE_UPDATER, served + "/KRUpdate");
    ListUpdater(krtest::ReadFile(served + "/KRUpdate"));
    const int good = web.AddTlsListener(ca.serverCert, ca.serverKey);
    const int selfSigned = web.AddTlsListener(ca.selfSignedCert, ca.selfSignedKey);
    ASSERT_GT(good, 0);
    ASSERT_GT(selfSigned, 0);
    // Kept without a scheme, so that the ftp and https attempts go to the same address.
    const std::string plain = "127.0.0.1:" + std::to_string(good) + "/upd";

    {
        // Another scheme is never asked (and no update is no reason to stop
        // the start), and a server that cannot prove its name never
        // supplies the updater.
        krtest::ModalWatcher watcher;
        EXPECT_EQ(0, StartupAutoUpdate("Tavren", ("ftp://" + plain).c_str(), "", true, true, "", nullptr));
        EXPECT_EQ(0u, web.Requests().size());
        const std::string bad = "https://127.0.0.1:" + std::to_string(selfSigned) + "/upd";
        EXPECT_EQ(-1, StartupAutoUpdate("Tavren", bad.c_str(), "", true, true, "", nullptr));
        // One box for both calls: the refused ftp address raised none, although its update was
        // forced as well.
        EXPECT_EQ(1u, watcher.Seen().size());
        EXPECT_TRUE(Files().empty());
    }
    const std::string u = "https://" + plain;
    EXPECT_EQ(1, StartupAutoUpdate("Tavren", u.c_str(), "", false, false, "", nullptr));
    EXPECT_EQ((Args{"KRUpdate", "Tavren", u}), Ran());
    unsetenv("TAVREN_CA_FILE");
}
