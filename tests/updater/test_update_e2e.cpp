// The real KRUpdate in a temporary program folder, quiet and forced,
// against the fake web service as update server, with a stand-in main
// program that records how it is started.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FakeWeb.h"
#include "KRTestCA.h"
#include "KRTestChild.h"
#include "UpdateTestKit.h"

extern char** environ;

using namespace updtest;

namespace {

// Tests the condition before the clock, so one that already holds gives true even with a limit of
// zero. The steady clock keeps a change of system time from stretching or cutting the wait.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Probes by trying to take the lock without waiting; a failed attempt counts as held. Closing the
// descriptor drops a lock the probe did get. A missing file is created and reads as free, and one
// that cannot be opened also gives false.
bool LockHeld(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

std::vector<std::string> SplitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t end = s.find('\0', at);
        // Without a further NUL, end is npos and the length runs past the end, which substr clips.
        // So "a\0b" and "a\0b\0" both give "a" and "b", while an empty piece in the middle is
        // kept.
        out.push_back(s.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        base = MakeTempDir("upd_e2e");
        ASSERT_FALSE(base.empty());
        prog = base + "/prog";
        other = base + "/other";
        srv = base + "/srv";
        runtime = base + "/run";
        for (const auto& d : {prog, other, srv, runtime}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        const std::string bin = std::getenv("KR_BIN_DIR");
        const std::string standin = std::string(std::getenv("KR_TEST_PEERS_DIR")) + "/fake_updater";
        ASSERT_EQ(std::system(("cp '" + bin + "/KRUpdate' '" + prog + "/KRUpdate'").c_str()), 0);
        for (const auto& d : {prog, other, srv})
            ASSERT_EQ(std::system(("cp '" + standin + "' '" + d + "/Tavren'").c_str()), 0);
        WriteFile(prog + "/version.ini", "[Version:1.0.0.0]\nTavren=1\n");
        WriteFile(prog + "/KRUpdate.pub", kTestPublicHex);
        WriteFile(srv + "/verLog.txt", "fixes\n");
        WriteFile(srv + "/data/d.txt", std::string(100000, 'd'));
        WriteFile(srv + "/version.ini", WithDigests("[Version:1.0.0.2]\nTavren=2\ndata\\d.txt=2\n", srv));
        fakeweb::FileKnobs pause;
        // Holds this one download until Release is called, which gives the first test a steady
        // moment to look at a running update.
        pause.pauseAfter = 1000;
        web.SetFileKnobs("/upd/data/d.txt", pause);
        web.ServeFiles("/upd", srv);
        web.SignServedFiles("/upd", kTestSeedHex);
        ASSERT_TRUE(ca.Make(runtime));
        port = web.AddTlsListener(ca.serverCert, ca.serverKey);
        ASSERT_GT(port, 0);

        // The variables set below replace this process's own (a child's
        // getenv takes the first of two).
        for (char** e = environ; *e; ++e) {
            // The '=' belongs to each prefix, so a variable whose name merely starts the same way
            // is still passed on.
            static const char* const kSet[] = {"XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=", "TAVREN_UPDATE_UNATTENDED=",
                                               "KR_UPDATER_OUT=", "TAVREN_CA_FILE="};
            if (std::none_of(std::begin(kSet), std::end(kSet),
                             [&](const char* n) { return std::strncmp(*e, n, std::strlen(n)) == 0; }))
                env.emplace_back(*e);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("TAVREN_UPDATE_UNATTENDED=1");
        env.push_back("KR_UPDATER_OUT=" + prog + "/restarted.args");
        env.push_back("TAVREN_CA_FILE=" + ca.caFile);
        // Takes pointers into the strings of env, so it must follow the last push_back: a growing
        // vector moves its strings and would leave these pointers dangling.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    void TearDown() override {
        web.Stop();
        RemoveTree(base);
    }
    // The text behind "/force:" also appears in the lock file's name. "/force:vnEduStage" has
    // index 4, which the second test relies on when it erases that argument.
    std::vector<std::string> UpdaterArgv() const {
        return {prog + "/KRUpdate", "Tavren", "https://127.0.0.1:" + std::to_string(port) + "/upd", "/quiet",
                "/force:vnEduStage", "/param", "quorveltavren:user=a;ec=SECRET7", "x"};
    }

    KRTestCA ca;
    fakeweb::FakeWeb web;
    int port = 0;
    std::string base, prog, other, srv, runtime;
    std::vector<std::string> env;
    std::vector<char*> envp;
};

TEST_F(UpdateE2E, QuietForcedUpdateRestartsTheMainProgram) {
    KRChildProcess mainHere, mainElsewhere, updater;
    ASSERT_TRUE(mainHere.Start({prog + "/Tavren", "--wait"}, envp.data()));
    ASSERT_TRUE(mainElsewhere.Start({other + "/Tavren", "--wait"}, envp.data()));
    ASSERT_TRUE(updater.Start(UpdaterArgv(), envp.data()));

    // The folder's own main program is ended, the other copy keeps running.
    EXPECT_EQ(mainHere.Wait(std::chrono::seconds(20)), 1000 + SIGTERM);
    // Once this file has been asked for, the updater is stuck in the held download, so the checks
    // up to Release see it in mid-update.
    ASSERT_TRUE(web.WaitCount("/upd/data/d.txt", 1, 20000));
    EXPECT_EQ(mainElsewhere.Wait(std::chrono::milliseconds(100)), -1);
    // While it works the main program's lock is held and a second updater
    // ends at once without doing anything.
    EXPECT_TRUE(LockHeld(runtime + "/Pellmark_vnEduStage.lock"));
    const KRChildRun second = KRRunCapture(UpdaterArgv(), envp.data(), std::chrono::seconds(20), true);
    EXPECT_EQ(second.exitCode, 0);
    // A count still at 1 shows that the second updater ended before fetching the list.
    EXPECT_EQ(web.Count("/upd/version.ini"), 1);

    web.Release();
    EXPECT_EQ(updater.Wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(ReadFile(prog + "/data/d.txt"), std::string(100000, 'd'));
    EXPECT_EQ(ReadFile(prog + "/version.ini"), ReadFile(srv + "/version.ini"));
    EXPECT_FALSE(Exists(prog + "/_upd"));
    EXPECT_FALSE(LockHeld(runtime + "/Pellmark_vnEduStage.lock"));

    // Started again by its absolute path with the handed-back arguments.
    ASSERT_TRUE(WaitUntil([&] { return Exists(prog + "/restarted.args"); }, std::chrono::seconds(20)));
    EXPECT_EQ(SplitNul(ReadFile(prog + "/restarted.args")),
              (std::vector<std::string>{prog + "/Tavren", "quorveltavren:user=a;ec=SECRET7", "x", "/updated"}));
    const std::string log = ReadFile(prog + "/KRUpdate.log");
    // The log masks the value behind "ec=", although the restarted program received the real one.
    EXPECT_NE(log.find(prog + "/Tavren quorveltavren:user=a;ec=*** x /updated"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET7"), std::string::npos);
    mainElsewhere.Kill(SIGKILL);
}

// A killed updater left its install half done: the next updater finishes
// it before its check, which then finds the folder up to date.
TEST_F(UpdateE2E, NextUpdaterFinishesAnInterruptedInstall) {
    const std::string list = ReadFile(srv + "/version.ini");
    ASSERT_EQ(mkdir((prog + "/_upd").c_str(), 0700), 0);
    WriteFile(prog + "/data/d.txt", std::string(100000, 'd'));  // moved before the kill
    WriteFile(prog + "/_upd/Tavren", ReadFile(srv + "/Tavren"));
    WriteFile(prog + "/_upd/version.ini", list);
    WriteFile(prog + "/Tavren", "old main");
    // The journal still lists data/d.txt, which is no longer in _upd, so finishing the install has
    // to accept a source that was already moved. version.ini comes last, after the files it
    // describes.
    WriteFile(prog + "/_upd/install.journal",
              "tavren-install-journal 1\ninstall\tdata/d.txt\tdata/d.txt\ninstall\tTavren\tTavren\n"
              "install\tversion.ini\tversion.ini\ndone\nok\t0\n");
    std::vector<std::string> argv = UpdaterArgv();
    argv.erase(argv.begin() + 4);  // not forced: nothing to end
    const KRChildRun run = KRRunCapture(argv, envp.data(), std::chrono::seconds(60), true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(prog + "/Tavren"), ReadFile(srv + "/Tavren"));
    EXPECT_EQ(ReadFile(prog + "/version.ini"), list);
    EXPECT_FALSE(Exists(prog + "/_upd"));
    // Up to date: only the list and its signature were asked for.
    EXPECT_EQ(web.Count("/upd/Tavren"), 0);
    EXPECT_EQ(web.Count("/upd/version.ini"), 1);
    // The log text says that the interrupted update has been completed.
    EXPECT_NE(ReadFile(prog + "/KRUpdate.log").find("中断的更新已完成."), std::string::npos);
}

}  // namespace
