// The application's start-up decisions and its shut-down order, followed
// through the steps' event names, against the fake web service, a stand-in
// updater in a temporary update folder and the real login dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Before any Qt header: the terminal's headers use the word "slots".
#include "KRTerminal.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AutoUpdate.h"
#include "CommandLine.h"
#include "DialogSimplWeb2.h"
#include "FakeWeb.h"
#include "KRAudioCtrlLoader.h"
#include "KRTestGui.h"
#include "KRTestWeb.h"
#include "KRWindowTermCmdIFace.h"
#include "OstrelApp.h"
#include "KRTestFiles.h"
#include "DialogLogin.h"
#include "DialogWebProcess.h"
#include "SkinButton.h"
#include "VentrelInfoEducation.h"
#include "WebWait.h"

// Each AppStart test writes a settings file, runs InitInstance to its end and then compares the
// reported events, the exit code and the files left behind. The fixture must first make a
// temporary folder, a listening port and the environment variables, since start-up takes its
// settings and folders from them. InitInstance blocks while a window is open, so timers created
// beforehand act as the user from inside its event loop. Event vectors outlive the application
// object, because ExitInstance goes on reporting to them. The constant below is set during static
// initialization, so PrepareWebEngine runs before any test here.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

using krtest::ReadFile;
using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes of the system time. The cast drops fractions of a
// millisecond, and the result is negative when b lies before a.
long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The reply is held back for 60000 ms, far beyond the one-second limits of the tests that use it,
// so code that waits for it cannot pass them.
fakeweb::Reply Hanging(const std::string& body) {
    fakeweb::Reply r = fakeweb::Reply::Json(body);
    r.delayMs = 60000;
    return r;
}

// Compares whole strings, so "update: 1" is not found in "update: 10". It says nothing about
// order; tests that need the order look at the vector itself.
bool Has(const std::vector<std::string>& events, const std::string& e) {
    for (const auto& x : events)
        if (x == e) return true;
    return false;
}

// A terminal whose close fails.
class ThrowingTerminal : public CKRTerminal {
public:
    using CKRTerminal::CKRTerminal;
    // ExitInstance has to catch this: the shut-down test expects "terminal close failed" and then
    // all the remaining steps.
    int Close() override { throw std::runtime_error("close failed"); }
};

// The lesson object reads its pages from the build's program folder.
class FolderLesson : public CVentrelInfoEducation {
public:
    explicit FolderLesson(const std::string& folder) { m_programFolder = folder; }
};

class TestApp : public COstrelApp {
public:
    // KR_BIN_DIR must be set in the test's environment, because getenv gives a null pointer
    // otherwise. The folder is set here so that it is known before InitInstance runs.
    TestApp() { SetResourceFolder(std::getenv("KR_BIN_DIR")); }

protected:
    // ResourceFolder() is read when the start-up asks for the object, so the folder set in the
    // constructor reaches the lesson object.
    CVentrelInfoEducation* NewLessonObject() override { return new FolderLesson(ResourceFolder()); }
};

class AppStart : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/app_start_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // The three folders are open to the owner only, which the XDG rules demand of a runtime
        // folder such as "/run" here.
        for (const char* d : {"/data", "/run", "/upd"}) ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
        port = web.AddListener();
        ASSERT_GT(port, 0);
        // With a null buffer getcwd allocates the text itself, so it is copied and then freed.
        // TearDown needs the path to get back.
        char* cwd = getcwd(nullptr, 0);
        oldCwd = cwd;
        free(cwd);
        setenv("TAVREN_INI", (base + "/t.ini").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", (base + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
        setenv("KR_UPDATER_OUT", (base + "/updater.args").c_str(), 1);
        SetUpdateFolder(base + "/upd");
        const std::string standin = std::string(std::getenv("KR_TEST_PEERS_DIR")) + "/fake_updater";
        // The copy gets the name under which the program looks for its updater. Being a copy, it
        // can lose its execute bit in one test without harming the others.
        ASSERT_EQ(std::system(("cp '" + standin + "' '" + base + "/upd/KRUpdate'").c_str()), 0);
    }
    void TearDown() override {
        // The update folder and the command line are process-wide as well, so they are emptied
        // here to keep one test's values out of the next.
        SetUpdateFolder(std::string());
        SetCommandLineArgs(std::vector<std::string>{});
        for (const char* v : {"TAVREN_INI", "TAVREN_DATA_ROOT", "XDG_RUNTIME_DIR", "KR_UPDATER_OUT"})
            unsetenv(v);
        // The working folder is restored before base is deleted, so that the process is not left
        // standing in a removed folder.
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
        web.Stop();
        ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
    }
    void Ini(const std::string& extra, bool webUp = true) {
        std::ofstream(base + "/t.ini") << "[Config]\r\nWebServerIP=127.0.0.1:" << (webUp ? port : 1) << "\r\n"
                                       << extra;
    }
    // Runs the start-up with `args`; the login dialog is closed as soon as
    // it shows (the user's way to end), any box is answered.
    int Run(COstrelApp& app, const std::vector<std::string>& args, std::vector<std::string>* events) {
        SetCommandLineArgs(args);
        // The sink keeps the caller's pointer after Run returns, and ExitInstance still reports
        // through it. The vector must therefore be declared before the application object.
        app.SetEventSink([events](const std::string& e) { events->push_back(e); });
        QTimer closer;
        // The timer ticks inside the dialog's own event loop while InitInstance is blocked. It
        // repeats because the dialog does not exist during the first part of the start-up.
        QObject::connect(&closer, &QTimer::timeout, [&app] {
            if (CLoginDlgIFace* dlg = app.GetLoginDlg())
                if (dlg->GetDialog()->isVisible()) dlg->GetDialog()->reject();
        });
        closer.start(50);
        // InitInstance returns false after a normal end as well as after an error; only the exit
        // code tells the two apart.
        EXPECT_FALSE(app.InitInstance());
        closer.stop();
        return app.GetExitCode();
    }

    fakeweb::FakeWeb web;
    int port = 0;
    std::string base, oldCwd;
};

// An empty line or a link wants the update, whatever the letter case of the scheme. "/updated"
// turns it off even behind a link, and so does a line that begins with "rename".
TEST(AppStartRules, UpdateDecisionAndTitle) {
    const struct {
        const char* line;
        bool update;
    } kCases[] = {
        {"", true},
        {"QuorvelTavren:user=a", true},
        {"quorveltavren:user=a;coursesid=3", true},
        {"QuorvelTavren:user=a /updated", false},
        {"rename x y", false},
        {"rename KRUpdate_upg KRUpdate", false},
        {"/updated", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(StartupWantsUpdate(c.line), c.update) << c.line;
    EXPECT_STREQ(GetAppTitle(), "QuorvelTavren (公测版)");
}

TEST_F(AppStart, UpdaterIsAskedAsTheCommandLineAndSettingSay) {
    // Three outcomes are told apart: "update: 1" when the updater was started, "update: 0" when
    // the question was put but nothing started, and "update: not asked" when the command line
    // ruled it out.
    const struct {
        std::vector<std::string> args;
        int autoUpdate;
        const char* event;
    } kCases[] = {
        {{}, 1, "update: 1"},
        {{"QuorvelTavren:user=a"}, 1, "update: 1"},
        {{"QuorvelTavren:user=a", "/updated"}, 1, "update: not asked"},
        {{"rename", "x", "y"}, 1, "update: not asked"},
        {{}, 0, "update: 0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.event + std::string(" autoUpdate=") + std::to_string(c.autoUpdate) +
                     (c.args.empty() ? "" : " " + c.args[0]));
        // SetUp runs once for all rows, so the file of an earlier row must go. Otherwise the third
        // row would find the arguments left by the second.
        unlink((base + "/updater.args").c_str());
        Ini("AutoUpdate=" + std::to_string(c.autoUpdate) + "\r\n");
        std::vector<std::string> events;
        TestApp app;
        EXPECT_EQ(Run(app, c.args, &events), 0);
        app.ExitInstance();
        EXPECT_TRUE(Has(events, c.event));
        // The start-up goes on to the log-in either way.
        EXPECT_TRUE(Has(events, "login"));
        const bool started = std::string(c.event) == "update: 1";
        if (started) {
            // The updater is a process of its own and may write its file after InitInstance has
            // returned, hence the polling for up to ten seconds.
            ASSERT_TRUE(krtest::WaitFor([&] { return !ReadFile(base + "/updater.args").empty(); }, 10s));
            const std::string args = ReadFile(base + "/updater.args");
            // The arguments are separated by NUL bytes. The NUL is added as a single char because
            // one inside the literal would end the string there.
            EXPECT_NE(args.find(std::string("Tavren") + '\0' + "https://update.example/pc/"),
                      std::string::npos);
            EXPECT_NE(args.find("/force:vnEduStage"), std::string::npos);
        } else {
            EXPECT_TRUE(ReadFile(base + "/updater.args").empty());
        }
    }
}

TEST_F(AppStart, PlainHttpUpdatePrefixIsRefusedAndStartGoesOn) {
    web.SetAction("resource_config",
                  fakeweb::Reply::Json(R"([{"mediaType": "0", "name": "UpdateUrlPrefix", )"
                                       R"("val": "http://update.example/pc/", "ver": "1"}])"));
    Ini("AutoUpdate=1\r\n");
    std::vector<std::string> events;
    TestApp app;
    EXPECT_EQ(Run(app, {}, &events), 0);
    app.ExitInstance();
    // The same event appears when the setting is off, but here AutoUpdate=1 rules that out, so the
    // http prefix is what stopped the updater.
    EXPECT_TRUE(Has(events, "update: 0"));
    EXPECT_TRUE(Has(events, "login"));
    EXPECT_TRUE(ReadFile(base + "/updater.args").empty());
}

// A killed updater left its journal after the first of two files: the start
// finishes the install before anything else, so both files are new.
TEST_F(AppStart, InterruptedInstallIsFinishedBeforeAnythingElse) {
    const std::string upd = base + "/upd";
    ASSERT_EQ(mkdir((upd + "/_upd").c_str(), 0700), 0);
    std::ofstream(upd + "/a.txt") << "new a";  // moved before the kill
    std::ofstream(upd + "/b.txt") << "old b";
    std::ofstream(upd + "/version.ini") << "old list";
    std::ofstream(upd + "/_upd/b.txt") << "new b";
    std::ofstream(upd + "/_upd/version.ini") << "new list";
    // The journal lists three files, but a.txt has no copy left in _upd because it was already
    // moved. Finishing the install must accept that and still move b.txt and version.ini.
    std::ofstream(upd + "/_upd/install.journal")
        << "tavren-install-journal 1\ninstall\ta.txt\ta.txt\ninstall\tb.txt\tb.txt\n"
           "install\tversion.ini\tversion.ini\ndone\nok\t0\n";
    Ini("AutoUpdate=0\r\n");
    std::vector<std::string> events;
    TestApp app;
    EXPECT_EQ(Run(app, {}, &events), 0);
    app.ExitInstance();
    ASSERT_FALSE(events.empty());
    // The first position is checked, not mere presence, because the install has to be finished
    // before any other step reports.
    EXPECT_EQ(events[0], "install journal: 1");
    EXPECT_EQ(ReadFile(upd + "/a.txt"), "new a");
    EXPECT_EQ(ReadFile(upd + "/b.txt"), "new b");
    EXPECT_EQ(ReadFile(upd + "/version.ini"), "new list");
    EXPECT_FALSE(std::filesystem::exists(upd + "/_upd"));
}

TEST_F(AppStart, UpdaterThatCannotStartEndsTheProgramWithOne) {
    // Without the execute bit the file is still found but cannot be run, which gives "update: -2"
    // instead of a missing updater.
    ASSERT_EQ(chmod((base + "/upd/KRUpdate").c_str(), 0600), 0);
    Ini("AutoUpdate=1\r\n");
    // The watcher has to exist before Run, since the message box blocks InitInstance until
    // something answers it.
    krtest::ModalWatcher boxes;
    std::vector<std::string> events;
    TestApp app;
    EXPECT_EQ(Run(app, {}, &events), 1);
    app.ExitInstance();
    EXPECT_TRUE(Has(events, "update: -2"));
    EXPECT_FALSE(Has(events, "login"));
    EXPECT_FALSE(boxes.Seen().empty());
}

TEST_F(AppStart, UnreachableWebServerShowsTheBoxAndEndsWithOne) {
    Ini("AutoUpdate=1\r\n", false);
    krtest::ModalWatcher boxes(0, 1);
    std::vector<std::string> events;
    TestApp app;
    EXPECT_EQ(Run(app, {}, &events), 1);
    app.ExitInstance();
    EXPECT_TRUE(Has(events, "web server unreachable"));
    // The missing "init" event shows that the start-up stopped early, before the log-in and before
    // the updater was asked.
    EXPECT_FALSE(Has(events, "init"));
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_NE(boxes.Seen()[0].title.toStdString().find("启动失败"), std::string::npos);
    // Not asked, not started.
    EXPECT_TRUE(ReadFile(base + "/updater.args").empty());
}

TEST_F(AppStart, ShutDownRunsInOrderAndGoesOnPastAFailingTerminal) {
    Ini("AutoUpdate=0\r\nSaveLog=1\r\nClearCache=1\r\n");
    std::vector<std::string> events;
    TestApp app;
    EXPECT_EQ(Run(app, {}, &events), 0);
    ASSERT_TRUE(app.HoldsSingleInstance());
    // As after a lesson: the audio control exists; and the terminal fails.
    g_pAudioCtrl = new CKRAudioCtrl;
    // The terminal made by the start-up is deleted before its pointer is overwritten, so that it
    // does not leak.
    delete g_TermManger;
    g_TermManger = new ThrowingTerminal(g_pWindowTermCmdIFace, 0, 1);
    // Drops the start-up's events, so the comparison below covers the shut-down alone.
    events.clear();
    EXPECT_EQ(app.ExitInstance(), 0);
    // The whole vector is compared, so a missing, additional or displaced step fails. "terminal
    // closed" follows "terminal close failed", and the steps after it run too.
    EXPECT_EQ(events, (std::vector<std::string>{"login dialog ended", "logger stopped", "audio restored",
                                                "lesson object deleted", "user record deleted",
                                                "terminal close failed", "terminal closed",
                                                "frame lists and log file deleted", "cache cleared",
                                                "skin freed", "single instance released"}));
    EXPECT_FALSE(app.HoldsSingleInstance());
    EXPECT_EQ(g_TermManger, nullptr);
    EXPECT_EQ(g_pAudioCtrl, nullptr);
}

// The resource read does not answer: the processing window shows within a
// second, and closing it ends the start-up at once, as a normal end.
TEST_F(AppStart, SlowStartUpReadShowsTheProcessingWindowAndClosingItEnds) {
    Ini("AutoUpdate=0\r\n");
    web.SetAction("resource_config", Hanging("[]"));
    std::vector<std::string> events;
    TestApp app;
    const Clock::time_point start = Clock::now();
    // The default time point stands for "not yet"; the timer uses it to act once and the test to
    // see whether it acted.
    Clock::time_point shownAt{}, closeAt{};
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The lesson object is looked up on each tick because the start-up creates it only after
        // the timer has been started.
        auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel);
        CDialogWebProcess* dlg = lesson ? lesson->GetWebDialog() : nullptr;
        // Waiting for the request to reach the server makes sure the window is closed while the
        // read is under way, not before it.
        if (shownAt == Clock::time_point{} && dlg && dlg->isVisible() && web.Count("resource_config") == 1) {
            shownAt = closeAt = Clock::now();
            dlg->close();
        }
    });
    watch.start(20);
    EXPECT_EQ(Run(app, {"/updated"}, &events), 0);
    const Clock::time_point end = Clock::now();
    watch.stop();
    ASSERT_NE(shownAt, Clock::time_point{});
    EXPECT_LT(MsBetween(start, shownAt), 1000);
    // The reply would take 60 seconds, so an end within one second shows that the read was
    // abandoned and not waited for.
    EXPECT_LT(MsBetween(closeAt, end), 1000);
    EXPECT_TRUE(Has(events, "start-up read cancelled"));
    EXPECT_FALSE(Has(events, "web server unreachable"));
    EXPECT_FALSE(Has(events, "login"));
    EXPECT_EQ(web.Count("resource_config"), 1);
    EXPECT_EQ(app.ExitInstance(), 0);
}

// The log-in does not answer: closing the login window ends the start-up and
// the shut-down within a second, with 0.
TEST_F(AppStart, ClosingDuringASlowLogInEndsAtOnceWithZero) {
    Ini("AutoUpdate=0\r\n");
    web.SetAction("checkLogin", Hanging(R"({"error":0})"));
    SetCommandLineArgs({"/updated"});
    std::vector<std::string> events;
    TestApp app;
    // Run is not used here because its timer would reject the dialog as soon as it shows, before
    // the log-in could begin.
    app.SetEventSink([&events](const std::string& e) { events.push_back(e); });
    Clock::time_point closeAt{};
    int step = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dlg = app.GetLoginDlg() ? dynamic_cast<CDialogLogin*>(app.GetLoginDlg()->GetDialog()) : nullptr;
        if (step == 0 && dlg && dlg->isVisible()) {
            // The step changes before the click, since the log-in waits in an event loop where
            // this timer ticks again. Otherwise the next tick would click a second time.
            step = 1;
            dlg->AccountBox()->setEditText("zhang");
            dlg->PasswordEdit()->setText("secret1");
            dlg->OnLoginClicked();
        } else if (step == 1 && web.Count("checkLogin") == 1 && CWebWait::Running() == 1) {
            // Reached only when the request is at the server and a wait is running, so the close
            // button interrupts a log-in in progress.
            step = 2;
            closeAt = Clock::now();
            dlg->Button(IDC_LOGIN_CLOSE)->click();
        }
    });
    driver.start(20);
    EXPECT_FALSE(app.InitInstance());
    driver.stop();
    EXPECT_EQ(app.GetExitCode(), 0);
    EXPECT_EQ(app.ExitInstance(), 0);
    const Clock::time_point end = Clock::now();
    // closeAt is set in step 2 only, so the time limit below means nothing unless that step was
    // reached.
    ASSERT_EQ(step, 2);
    EXPECT_LT(MsBetween(closeAt, end), 1000);
    EXPECT_TRUE(Has(events, "login"));
    EXPECT_FALSE(Has(events, "room choice"));
    EXPECT_EQ(CWebWait::Running(), 0);
    EXPECT_EQ(web.Count("checkLogin"), 1);
}

}  // namespace
