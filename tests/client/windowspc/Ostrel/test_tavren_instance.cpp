// The real Tavren on the offscreen platform against the fake web service:
// one instance per user, a hung holder ended by its pid only, and the crash
// report of the start-up code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeWeb.h"
#include "KRTestCA.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "UpdateTestKit.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using krtest::ReadFile;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The argument vector of a process.
std::vector<std::string> CmdLine(int pid) {
    const std::string all = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\0', at);
        out.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Pids of the processes that run the file `exe`.
std::vector<int> Running(const std::string& exe) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        char link[4096];
        const ssize_t n =
            readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == exe) pids.push_back(static_cast<int>(pid));
    }
    closedir(d);
    return pids;
}

class TavrenInstance : public ::testing::Test {
protected:
    static bool Overridden(const char* var) {
        for (const char* name : {"TAVREN_INI=", "TAVREN_DATA_ROOT=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                                 "QT_QPA_PLATFORM=", "QTWEBENGINE_CHROMIUM_FLAGS=", "QTWEBENGINE_DISABLE_SANDBOX="})
            if (std::strncmp(var, name, std::strlen(name)) == 0) return true;
        return false;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/tavren_inst_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* d : {"/data", "/run", "/cfg", "/other"})
            ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
        port = web.AddListener();
        ASSERT_GT(port, 0);
        std::ofstream(base + "/t.ini")
            << "[Config]\r\nWebServerIP=127.0.0.1:" << port << "\r\nAutoUpdate=0\r\n[log]\r\nlevel=0\r\n";
        bin = std::getenv("KR_BIN_DIR");
        // The variables set below replace this process's own (a child's
        // getenv takes the first of two).
        for (char** e = environ; *e; ++e)
            if (!Overridden(*e)) env.emplace_back(*e);
        env.push_back("TAVREN_INI=" + base + "/t.ini");
        env.push_back("TAVREN_DATA_ROOT=" + base + "/data");
        env.push_back("XDG_RUNTIME_DIR=" + base + "/run");
        env.push_back("XDG_CONFIG_HOME=" + base + "/cfg");
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
        if (geteuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    void TearDown() override {
        web.Stop();
        ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
    }

    // Starts Tavren number `n`; its standard error goes to err<n>.txt.
    bool Start(KRChildProcess& p, int n) { return p.Start({bin + "/Tavren"}, envp.data(), "", Err(n)); }
    std::string Err(int n) const { return base + "/err" + std::to_string(n) + ".txt"; }
    bool WaitForLine(int n, const std::string& text, std::chrono::milliseconds limit = 60s) {
        return WaitUntil([&] { return ReadFile(Err(n)).find(text) != std::string::npos; }, limit);
    }
    std::string LockPid() const {
        std::string s = ReadFile(base + "/run/Pellmark_vnEduStage.lock");
        while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
        return s;
    }

    fakeweb::FakeWeb web;
    int port = 0;
    std::string base, bin;
    std::vector<std::string> env;
    std::vector<char*> envp;
};

TEST_F(TavrenInstance, SecondStartRaisesTheFirstAndEnds) {
    KRChildProcess first;
    // Started by a web page: the launch code stays out of the log.
    ASSERT_TRUE(first.Start({bin + "/Tavren", "QuorvelTavren:user=a;ec=SECRET7", "/updated"}, envp.data(), "",
                            Err(1)));
    ASSERT_TRUE(WaitForLine(1, "InitInstance DoLogin")) << ReadFile(Err(1));
    EXPECT_NE(ReadFile(Err(1)).find("m_lpCmdLine = QuorvelTavren:user=a;ec=***"), std::string::npos)
        << ReadFile(Err(1));
    EXPECT_EQ(ReadFile(Err(1)).find("SECRET7"), std::string::npos);
    EXPECT_EQ(LockPid(), std::to_string(first.Pid()));

    KRChildProcess second;
    ASSERT_TRUE(Start(second, 2));
    EXPECT_EQ(second.Wait(60s), 0) << ReadFile(Err(2));
    EXPECT_NE(ReadFile(Err(2)).find("Singleton failed"), std::string::npos);
    EXPECT_TRUE(WaitForLine(1, "brought forward: QuorvelTavren登录", 10s)) << ReadFile(Err(1));
    // The first runs on and keeps the lock.
    EXPECT_EQ(first.Wait(100ms), -1);
    EXPECT_EQ(LockPid(), std::to_string(first.Pid()));
}

// The first copy waits on a web service that does not answer: it still
// answers a second start from its socket thread, runs the raise on its GUI
// thread, and lives on.
TEST_F(TavrenInstance, SecondStartDuringAHangingWebReadRaisesTheFirst) {
    fakeweb::Reply hang = fakeweb::Reply::Json("[]");
    hang.delayMs = 120000;
    web.SetAction("resource_config", hang);
    KRChildProcess first;
    ASSERT_TRUE(first.Start({bin + "/Tavren", "/updated"}, envp.data(), "", Err(1)));
    ASSERT_TRUE(web.WaitCount("resource_config", 1, 60000)) << ReadFile(Err(1));

    KRChildProcess second;
    ASSERT_TRUE(Start(second, 2));
    EXPECT_EQ(second.Wait(60s), 0) << ReadFile(Err(2));
    EXPECT_NE(ReadFile(Err(2)).find("Singleton failed"), std::string::npos) << ReadFile(Err(2));
    EXPECT_EQ(ReadFile(Err(2)).find("did not answer"), std::string::npos);
    EXPECT_TRUE(WaitForLine(1, "another start asks this instance to come forward", 10s)) << ReadFile(Err(1));
    // The raise ran on the GUI thread while the read still waits.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string err = ReadFile(Err(1));
            return err.find("brought forward") != std::string::npos ||
                   err.find("no window to bring forward") != std::string::npos;
        },
        10s))
        << ReadFile(Err(1));
    EXPECT_EQ(first.Wait(100ms), -1);
    EXPECT_EQ(LockPid(), std::to_string(first.Pid()));
    EXPECT_EQ(web.Count("resource_config"), 1);
}

TEST_F(TavrenInstance, KilledHolderLeavesNothingBehind) {
    KRChildProcess first;
    ASSERT_TRUE(Start(first, 1));
    ASSERT_TRUE(WaitForLine(1, "InitInstance DoLogin")) << ReadFile(Err(1));
    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(10s), 1000 + SIGKILL);

    KRChildProcess next;
    ASSERT_TRUE(Start(next, 2));
    ASSERT_TRUE(WaitForLine(2, "InitInstance DoLogin")) << ReadFile(Err(2));
    EXPECT_EQ(LockPid(), std::to_string(next.Pid()));
    EXPECT_EQ(ReadFile(Err(2)).find("did not answer"), std::string::npos);
}

TEST_F(TavrenInstance, HungHolderIsEndedByItsPidOnly) {
    // A process of the same name that is not the holder.
    const std::string decoy = base + "/other/Tavren";
    ASSERT_EQ(std::system(
                  ("cp '" + std::string(std::getenv("KR_TEST_PEERS_DIR")) + "/fake_updater' '" + decoy + "'")
                      .c_str()),
              0);
    KRChildProcess other;
    ASSERT_TRUE(other.Start({decoy, "--wait"}, envp.data()));

    KRChildProcess first;
    ASSERT_TRUE(Start(first, 1));
    ASSERT_TRUE(WaitForLine(1, "InitInstance DoLogin")) << ReadFile(Err(1));
    first.Kill(SIGSTOP);

    KRChildProcess next;
    ASSERT_TRUE(Start(next, 2));
    ASSERT_TRUE(WaitForLine(2, "InitInstance DoLogin")) << ReadFile(Err(2));
    const int firstEnd = first.Wait(10s);
    EXPECT_TRUE(firstEnd == 1000 + SIGTERM || firstEnd == 1000 + SIGKILL) << firstEnd;
    EXPECT_NE(ReadFile(Err(2)).find("did not answer"), std::string::npos);
    EXPECT_EQ(LockPid(), std::to_string(next.Pid()));
    EXPECT_EQ(other.Wait(100ms), -1);
}

TEST_F(TavrenInstance, CrashLeavesReportAndLogLinesAndDiesBySignal) {
    const std::string crasher = KR_CRASH_CHILD;
    KRChildProcess child;
    ASSERT_TRUE(child.Start({crasher}, envp.data(), "", Err(1)));
    EXPECT_EQ(child.Wait(60s), 1000 + SIGSEGV) << ReadFile(Err(1));

    const std::string dump = ReadFile(base + "/data/CrashDumpFile.dmp");
    EXPECT_NE(dump.find("Signal = 11 (SIGSEGV)"), std::string::npos) << dump;
    // The whole 64-bit fault address of the child's store.
    EXPECT_NE(dump.find("FaultAddress = 0x00007ef000000010"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Backtrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("crash_child"), std::string::npos) << "the backtrace names the program";

    const std::string log = ReadFile(base + "/data/Tavren.log");
    EXPECT_NE(log.find("before the fault"), std::string::npos) << log;
    EXPECT_NE(log.find("未捕获的异常:"), std::string::npos) << log;
    EXPECT_NE(log.find("ExceptionCode = 0x0000000b"), std::string::npos) << log;
    EXPECT_NE(log.find("ExceptionRecord = 0x00007ef000000010"), std::string::npos) << log;
}

// Started with an empty command line in a program folder of its own with
// AutoUpdate 1, Tavren starts the real updater, which replaces itself and
// starts Tavren again to put the new updater in place.
TEST_F(TavrenInstance, UpdaterRoundTrip) {
    const std::string prog = base + "/prog", srv = base + "/srv";
    ASSERT_EQ(mkdir(prog.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(srv.c_str(), 0700), 0);
    for (const char* f : {"Tavren", "KRUpdate", "html", "skin"})
        ASSERT_EQ(std::system(("cp -r '" + bin + "/" + f + "' '" + prog + "/'").c_str()), 0) << f;
    ASSERT_EQ(std::system(("cp '" + bin + "/KRUpdate' '" + srv + "/KRUpdate'").c_str()), 0);
    // The program named first is the one started again.
    std::ofstream(prog + "/version.ini") << "[Version:1.0.0.0]\nTavren=1\nKRUpdate=1\n";
    std::ofstream(prog + "/KRUpdate.pub") << updtest::kTestPublicHex;
    std::ofstream(srv + "/version.ini")
        << updtest::WithDigests("[Version:1.0.0.2]\nTavren=1\nKRUpdate=2\n", srv, {{"Tavren", "t"}});
    std::ofstream(srv + "/verLog.txt") << "new updater\n";
    // The web service speaks plain http; the updates come over https only.
    KRTestCA ca;
    ASSERT_TRUE(ca.Make(base));
    env.push_back("TAVREN_CA_FILE=" + ca.caFile);
    const int tls = web.AddTlsListener(ca.serverCert, ca.serverKey);
    ASSERT_GT(tls, 0);
    web.SignServedFiles("/upd", updtest::kTestSeedHex);
    const std::string prefix = "https://127.0.0.1:" + std::to_string(tls) + "/upd/";
    const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/new.html";
    web.SetAction(
        "resource_config",
        fakeweb::Reply::Json("[{\"mediaType\": \"0\", \"name\": \"UpdateUrlPrefix\", \"val\": \"" + prefix +
                             "\", \"ver\": \"1\"}, {\"mediaType\": \"0\", \"name\": \"DownloadNewUrl\", "
                             "\"val\": \"" +
                             link + "\", \"ver\": \"1\"}]"));
    fakeweb::FileKnobs pause;
    pause.pauseAfter = 1000;
    web.SetFileKnobs("/upd/KRUpdate", pause);
    web.ServeFiles("/upd", srv);
    std::ofstream(base + "/t.ini") << "[Config]\r\nWebServerIP=127.0.0.1:" << port
                                   << "\r\nAutoUpdate=1\r\n[log]\r\nlevel=0\r\n";
    env.push_back("TAVREN_UPDATE_UNATTENDED=1");
    envp.clear();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    KRChildProcess first;
    ASSERT_TRUE(first.Start({prog + "/Tavren"}, envp.data(), "", Err(1)));
    // The updater, with the exact arguments, ends the first and holds the
    // lock while its download waits.
    ASSERT_TRUE(web.WaitCount("/upd/KRUpdate", 1, 60000)) << ReadFile(Err(1));
    const std::vector<int> updaters = Running(prog + "/KRUpdate");
    ASSERT_EQ(updaters.size(), 1u);
    EXPECT_EQ(CmdLine(updaters[0]),
              (std::vector<std::string>{"KRUpdate", "Tavren", prefix, link, "/quiet", "/force:vnEduStage"}));
    EXPECT_EQ(first.Wait(60s), 1000 + SIGTERM) << ReadFile(Err(1));
    // A start meanwhile leaves it to the updater.
    KRChildProcess during;
    ASSERT_TRUE(during.Start({prog + "/Tavren"}, envp.data(), "", Err(2)));
    EXPECT_EQ(during.Wait(60s), 0);
    EXPECT_NE(ReadFile(Err(2)).find("an update is running"), std::string::npos) << ReadFile(Err(2));
    EXPECT_EQ(web.Count("/upd/version.ini"), 1);

    // The updater replaces itself and starts Tavren again, which puts the
    // new updater in place and does not ask the updater again.
    web.Release();
    int again = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int pid : Running(prog + "/Tavren")) again = pid;
            return again > 0 && access((prog + "/KRUpdate_upg").c_str(), F_OK) != 0;
        },
        60s));
    const std::vector<std::string> args = CmdLine(again);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[1], "rename");
    EXPECT_EQ(args[2], "KRUpdate_upg");
    EXPECT_EQ(args[3], "KRUpdate");
    EXPECT_EQ(access((prog + "/KRUpdate").c_str(), X_OK), 0);
    ASSERT_TRUE(WaitUntil([&] { return LockPid() == std::to_string(again); }, 30s));
    kill(again, SIGKILL);
    EXPECT_EQ(web.Count("/upd/version.ini"), 1);
    EXPECT_TRUE(Running(prog + "/KRUpdate").empty());
}

}  // namespace
