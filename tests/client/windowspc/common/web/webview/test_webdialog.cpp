// The web-page dialogs against the real engine: pages from the fake web
// service (an allowed origin and a foreign one), the program's own
// processing page from a temporary program folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QTimer>
#include <QWebEngineScript>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DialogSimplWeb2.h"
#include "DialogWebProcess.h"
#include "FakeWeb.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "WebBrowser2.h"

// Initialising a namespace-level object runs before main, so the engine is prepared before any
// test opens a page.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

// The application as seen from the pages. It keeps the commands in order, and through `onCommon` a
// test can act while the page is still waiting inside its call.
struct DialogApp : CKrWinApp {
    void SendTextMessage(const std::string&, long) override {}
    void JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string&) override {
        // Command and first parameter are joined for easy comparison: CB_Common('page', 'enter')
        // is kept as "page:enter", a call without parameters as "page".
        commands.push_back(p.empty() ? c : c + ":" + p[0]);
        if (onCommon) onCommon(c);
    }
    void OnHtmlMsg(const std::string& text) override { htmlMsgs.push_back(text); }
    std::vector<std::string> commands;
    std::vector<std::string> htmlMsgs;
    std::function<void(const std::string&)> onCommon;
};

// Records what reaches a window: the owner of a dialog and the main window.
struct Recorder : krgui::KRWnd<QWidget> {
    struct Msg {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        std::string text;
    };
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        Msg m{message, wParam, lParam, {}};
        if (message == WM_HTML_MSG) {
            // The text comes as a heap block that belongs to the receiver. It is copied before it
            // is freed, and from then on only `text` may be read, not the pointer still held in
            // lParam.
            m.text = reinterpret_cast<const char*>(lParam);
            krgui::FreeHeapText(lParam);
        }
        msgs.push_back(m);
        return 1;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const auto& m : msgs)
            if (m.message == WM_HTML_MSG) out.push_back(m.text);
        return out;
    }
    int Count(UINT message) const {
        int n = 0;
        for (const auto& m : msgs) n += m.message == message;
        return n;
    }
    std::vector<Msg> msgs;
};

fakeweb::Reply Html(const std::string& body) {
    fakeweb::Reply r;
    r.body = "<!doctype html><html><head><meta charset='utf-8'></head><body>" + body + "</body></html>";
    r.contentType = "text/html; charset=utf-8";
    return r;
}

// Every dialog page can be sent to an "app:" command and report to the
// program.
const char kGo[] =
    "<script>function go(c) { location.href = 'app:' + c; }"
    "function report(t) { window.external.CB_Common('page', t); return 'reported'; }</script>";

class WebDialogTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        // Two ports on one host are two origins. Both serve the same paths, so the port in the
        // address alone decides whether a page is allowed.
        allowedPort = web.AddListener();
        foreignPort = web.AddListener();
        ASSERT_GT(allowedPort, 0);
        ASSERT_GT(foreignPort, 0);
        KRSetAllowedOrigins({"http://127.0.0.1:" + std::to_string(allowedPort)});
        app = std::make_unique<DialogApp>();
        app->DoInitInstance();
        mainWnd = std::make_unique<Recorder>();
        // The dialogs report their closing to this window; a separate recorder as owner keeps
        // those reports apart from the page's texts.
        g_hMainWnd = mainWnd->GetSafeHwnd();
        owner = std::make_unique<Recorder>();
        // The show timer is set far beyond a normal load, so that it cannot show a dialog by
        // itself. The other two are short: 200 ms until a direct entry is reported, 500 ms for an
        // answer to the close script.
        fast.showMs = 20000;
        fast.directEntryMs = 200;
        fast.closeAnswerMs = 500;
    }
    void TearDown() override {
        // The handle is cleared before its window is destroyed, so nothing can be sent to a main
        // window that has gone.
        g_hMainWnd = 0;
        owner.reset();
        mainWnd.reset();
        app.reset();
        web.Stop();
        KRSetAllowedOrigins({});
    }

    std::string Url(const std::string& path, int port = 0) const {
        return "http://127.0.0.1:" + std::to_string(port ? port : allowedPort) + path;
    }
    // Serves `body` with go() and report() in front of it, so the body's own scripts can call both
    // while they load.
    std::string Page(const std::string& path, const std::string& body, int port = 0) {
        web.SetPath(path, Html(kGo + body));
        return Url(path, port);
    }
    // A dialog of `kind` owned by the recorder (or none) on `url`.
    std::unique_ptr<CDialogSimplWeb2> Dialog(int kind, const std::string& url, bool withOwner = true) {
        // Kinds 5 and 6 become Qt children of the owner. The returned pointer must end before the
        // owner does, or the dialog would be deleted twice; as a local of the test it does.
        auto d = std::make_unique<CDialogSimplWeb2>(kind, withOwner ? owner.get() : nullptr);
        d->SetPeriods(fast);
        d->SetPage(320, 240, "T", url.c_str(), true);
        return d;
    }
    static QVariant Eval(CDialogSimplWeb2* d, const QString& src) {
        QVariant out;
        bool done = false;
        // The engine answers later, from the event loop. The wait keeps that loop running, so
        // commands the script triggers may already have been carried out when Eval returns.
        d->Browser()->page()->runJavaScript(src, QWebEngineScript::MainWorld, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        EXPECT_TRUE(krtest::WaitFor([&] { return done; }, 10s)) << src.toStdString();
        return out;
    }
    // Runs the dialog modally while `during` acts on it; its result.
    static int RunModal(CDialogSimplWeb2* d, const std::function<void()>& during) {
        // With a delay of 0 the action runs as soon as DoModal's event loop does, so it finds the
        // dialog already in its modal run.
        QTimer::singleShot(0, d, during);
        return d->DoModal();
    }

    fakeweb::FakeWeb web;
    int allowedPort = 0, foreignPort = 0;
    std::unique_ptr<DialogApp> app;
    std::unique_ptr<Recorder> mainWnd, owner;
    CDialogSimplWeb2::Periods fast;
};

TEST_F(WebDialogTest, WindowKindsSizeAndPlace) {
    owner->setGeometry(100, 100, 600, 400);
    owner->show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Row {
        int kind;
        Qt::WindowType type;
        bool fixed;
        bool child;
    };
    const Row rows[] = {{1, Qt::Dialog, true, false},  {2, Qt::Tool, true, false},
                        {3, Qt::Window, false, false}, {4, Qt::Tool, false, false},
                        {5, Qt::Dialog, false, false}, {6, Qt::Widget, false, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        auto d = Dialog(r.kind, "");
        d->SetOffset(7, -5);
        d->SetTrackSize(200, 150, 0, 600);  // the second pair is ignored
        ASSERT_TRUE(d->Create());
        EXPECT_EQ(d->windowType(), r.type);
        EXPECT_EQ(d->size(), QSize(320, 240));
        EXPECT_EQ(d->isWindow(), !r.child);
        // A window of fixed size is recognised by equal lower and upper limits.
        EXPECT_EQ(d->minimumSize() == d->maximumSize(), r.fixed);
        if (!r.fixed) {
            EXPECT_EQ(d->minimumSize(), QSize(200, 150));
        }
        if (r.kind == 3) {
            EXPECT_TRUE(d->windowFlags() & Qt::WindowMaximizeButtonHint);
        }
        if (r.kind == 5) {
            EXPECT_TRUE(d->windowFlags() & Qt::FramelessWindowHint);
        }
        if (r.kind <= 5) {
            EXPECT_EQ(d->windowTitle(), "T");
        }
        // Centred (kind 5 on its visible owner, kind 6 inside it), then offset.
        const QRect area = r.child ? owner->rect() : r.kind == 5 ? owner->geometry() : screen;
        // For kind 5 on the owner at 100, 100 with 600 x 400 this gives 100 + 140 + 7 = 247 and
        // 100 + 80 - 5 = 175. Kind 6 counts from the owner's inside and lands at 147, 75.
        const QPoint want(area.x() + (area.width() - 320) / 2 + 7, area.y() + (area.height() - 240) / 2 - 5);
        EXPECT_EQ(d->geometry().topLeft(), want);
        // Kinds 1 to 4 have no Qt parent although an owner was given.
        EXPECT_EQ(d->parentWidget(), r.kind >= 5 ? owner.get() : nullptr);

        // Closing: a child hides and says 2; the others end and say 3.
        d->show();
        // The rows share one main window; without this the first message looked at could belong to
        // an earlier dialog.
        mainWnd->msgs.clear();
        d->close();
        EXPECT_FALSE(d->isVisible());
        ASSERT_TRUE(krtest::WaitFor([&] { return mainWnd->Count(WM_WEB_DLG_CLOSED) == 1; }, 5s));
        EXPECT_EQ(mainWnd->msgs[0].wParam, r.child ? 2u : 3u);
        // The layer handle, never the address: a freed and reused address would
        // name another window by the time the owner reads it.
        EXPECT_EQ(mainWnd->msgs[0].lParam, static_cast<LPARAM>(d->GetSafeHwnd()));
    }
}

TEST_F(WebDialogTest, ShownOnlyOnceThePageHasLoaded) {
    // Hidden until loaded, then shown; the loaded message reaches the owner.
    web.SetPath("/slow.html", [] {
        fakeweb::Reply r = Html("<p>slow</p>");
        // The delay leaves time to see that show() alone does not make the dialog visible.
        r.delayMs = 600;
        return r;
    }());
    auto d = Dialog(3, Url("/slow.html"));
    d->SetShowAfterLoad(true, "show");
    ASSERT_TRUE(d->Create());
    d->show();
    EXPECT_FALSE(d->isVisible());
    ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
    ASSERT_TRUE(krtest::WaitFor([&] { return d->isVisible(); }, 5s));
    // Exactly one text: the loaded message must not be repeated when the dialog appears.
    EXPECT_EQ(owner->Texts(), std::vector<std::string>{"show"});

    // A page that never loads: shown by the show timer.
    web.SetPath("/never.html", [] {
        fakeweb::Reply r = Html("<p>never</p>");
        r.delayMs = 60000;
        return r;
    }());
    auto never = Dialog(1, Url("/never.html"));
    fast.showMs = 400;
    // Dialog() has already set the usual periods; the short show period has to replace them before
    // Create.
    never->SetPeriods(fast);
    never->SetShowAfterLoad(true, nullptr);
    ASSERT_TRUE(never->Create());
    never->show();
    EXPECT_FALSE(never->isVisible());
    ASSERT_TRUE(krtest::WaitFor([&] { return never->isVisible(); }, 5s));
    EXPECT_FALSE(never->IsLoaded());
    // Back to the long period, so that the next dialog is not shown by its timer.
    fast.showMs = 20000;

    // Stay-hidden: loaded but hidden until the page sizes it; a size asked
    // for while visible changes nothing.
    auto hidden = Dialog(5, Page("/box.html", "<p>box</p>"));
    hidden->SetShowAfterLoad(true, nullptr);
    hidden->SetStayHidden(true);
    ASSERT_TRUE(hidden->Create());
    ASSERT_TRUE(krtest::WaitFor([&] { return hidden->IsLoaded(); }, 30s));
    // A condition that is never true simply runs the event loop for 200 ms. It gives a wrong show
    // the chance to happen before its absence is checked.
    krtest::WaitFor([] { return false; }, 200ms);
    EXPECT_FALSE(hidden->isVisible());
    Eval(hidden.get(), "go('SetWinSize400,300')");
    // The size command is what shows the window. The second one comes when it is already visible,
    // so 400 x 300 must remain.
    ASSERT_TRUE(krtest::WaitFor([&] { return hidden->isVisible(); }, 5s));
    EXPECT_EQ(hidden->size(), QSize(400, 300));
    Eval(hidden.get(), "go('SetWinSize200,100')");
    krtest::WaitFor([] { return false; }, 200ms);
    EXPECT_EQ(hidden->size(), QSize(400, 300));
}

TEST_F(WebDialogTest, PageCommands) {
    // WinMove places the dialog relative to the cursor, so the cursor needs a known position.
    QCursor::setPos(500, 400);
    struct Row {
        const char* command;
        std::function<bool(CDialogSimplWeb2*)> done;
    };
    // WinMove10,20 puts the page's point 10, 20 under the cursor at 500, 400. Text that is no
    // known command goes to the owner unchanged, comma and Chinese characters included.
    const std::vector<Row> rows{
        {"WinMin", [](CDialogSimplWeb2* d) { return d->isMinimized(); }},
        {"WinMove10,20",
         [](CDialogSimplWeb2* d) { return d->mapToGlobal(QPoint(10, 20)) == QPoint(500, 400); }},
        {"你好 a,b",
         [this](CDialogSimplWeb2*) { return owner->Texts() == std::vector<std::string>{"你好 a,b"}; }},
        {"WinClose",
         [this](CDialogSimplWeb2* d) { return !d->isVisible() && mainWnd->Count(WM_WEB_DLG_CLOSED); }},
    };
    const std::string url = Page("/cmd.html", "<p>cmd</p>");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        owner->msgs.clear();
        // A new dialog for each row, since a minimised or closed one would spoil the next check.
        auto d = Dialog(3, url);
        ASSERT_TRUE(d->Create());
        d->show();
        ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
        Eval(d.get(), QStringLiteral("go('%1')").arg(QString::fromUtf8(r.command)));
        EXPECT_TRUE(krtest::WaitFor([&] { return r.done(d.get()); }, 5s));
        // The "app:" address is only a carrier for the command: the page must not be left for it.
        EXPECT_EQ(Eval(d.get(), "location.pathname").toString(), "/cmd.html");
    }

    // MsgBox ends the modal run with its number; a drag start leaves it up.
    auto modal = Dialog(1, url);
    // The two move commands come first and must leave the run going; otherwise the result could
    // not be the 3 of the last command.
    EXPECT_EQ(RunModal(modal.get(),
                       [&] {
                           ASSERT_TRUE(krtest::WaitFor([&] { return modal->IsLoaded(); }, 30s));
                           Eval(modal.get(), "go('WinMoveS'); go('WinMoveEnd'); go('MsgBox3')");
                       }),
              3);

    // Without an owner the text goes to the application.
    auto lone = Dialog(1, url, false);
    ASSERT_TRUE(lone->Create());
    ASSERT_TRUE(krtest::WaitFor([&] { return lone->IsLoaded(); }, 30s));
    Eval(lone.get(), "go('type:live;coursesId:12;')");
    ASSERT_TRUE(krtest::WaitFor([&] { return !app->htmlMsgs.empty(); }, 5s));
    EXPECT_EQ(app->htmlMsgs, std::vector<std::string>{"type:live;coursesId:12;"});

    // A foreign page, and a foreign frame in an allowed page, steer nothing.
    const char kSteer[] = "go('WinClose'); go('MsgBox4'); go('text');";
    // go() sets the address of the frame it runs in, so here the commands come from the foreign
    // frame while the page around it is allowed.
    web.SetPath("/frame.html", Html(std::string(kGo) + "<script>" + kSteer + "</script>"));
    for (const std::string& u :
         {Page("/foreign.html",
               "<script>addEventListener('load', function () { setTimeout(function () {" +
                   std::string(kSteer) + "}, 50); });</script>",
               foreignPort),
          Page("/host.html", "<iframe src='" + Url("/frame.html", foreignPort) +
                                 "' onload='window.framed = true'></iframe>")}) {
        SCOPED_TRACE(u);
        mainWnd->msgs.clear();
        owner->msgs.clear();
        auto d = Dialog(3, u);
        ASSERT_TRUE(d->Create());
        d->show();
        ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
        // Long enough for the foreign page, which sends its commands 50 ms after loading. Checked
        // too early, the silence would prove nothing.
        krtest::WaitFor([] { return false; }, 500ms);
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(mainWnd->msgs.empty());
        EXPECT_TRUE(owner->msgs.empty());
        // 0 means that no MsgBox command was accepted; an accepted one would have left 4.
        EXPECT_EQ(d->ModalResult(), 0);
    }
}

TEST_F(WebDialogTest, DirectEntryIsReportedAfterItsTimer) {
    const std::string url = Page("/room.html", "<p>room</p>");
    struct Row {
        int type;
        const char* report;
    };
    // The arguments are type, course 5 and lesson 7. Type 1 reports only the course, type 2 the
    // lesson as well.
    for (const Row& r : {Row{1, "type:live;coursesId:5;"}, Row{2, "type:video;coursesId:5;lessonId:7;"}}) {
        owner->msgs.clear();
        auto d = Dialog(3, url);
        ASSERT_TRUE(d->Create());
        d->SetDirectEntry(r.type, 5, 7);
        ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
        // While it is pending the page commands nothing.
        if (d->m_nDirectEntry) {
            // The condition is needed because the 200 ms timer may have fired before the load was
            // noticed. After that the page's commands count again.
            Eval(d.get(), "go('MsgBox4')");
            EXPECT_EQ(d->ModalResult(), 0);
        }
        ASSERT_TRUE(krtest::WaitFor([&] { return !owner->Texts().empty(); }, 5s));
        EXPECT_EQ(owner->Texts(), std::vector<std::string>{r.report});
        EXPECT_EQ(d->m_nDirectEntry, 0);
        // With the entry reported, the same page is obeyed again and its text arrives as the
        // second one.
        Eval(d.get(), "go('after')");
        ASSERT_TRUE(krtest::WaitFor([&] { return owner->Texts().size() == 2; }, 5s));
    }
}

TEST_F(WebDialogTest, CloseScriptDecides) {
    const std::string url = Page("/close.html",
                                 "<script>window.answer = null;"
                                 "function onClose() { if (answer === 'hang') { var t = Date.now();"
                                 " while (Date.now() - t < 1500) {} return 'cancel'; } return answer; }"
                                 "</script>");
    struct Row {
        const char* answer;  // script literal
        bool keeps;
    };
    // Only the text "cancel", in any case, keeps the dialog open. The hanging script would say
    // cancel too, but after 1500 ms; the close waits 500 ms and then goes ahead.
    const Row rows[] = {{"'cancel'", true}, {"'CanCel'", true}, {"'ok'", false},
                        {"7", false},       {"null", false},    {"'hang'", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer);
        mainWnd->msgs.clear();
        auto d = Dialog(1, url);
        d->SetCloseScript("onClose");
        ASSERT_TRUE(d->Create());
        d->show();
        ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
        // The page starts with a null answer, so the row's value is set after loading and before
        // the close asks for it.
        Eval(d.get(), QStringLiteral("answer = %1").arg(QString::fromUtf8(r.answer)));
        d->close();
        if (r.keeps) {
            // The script's answer comes later than close() returns, so the dialog is given time to
            // close wrongly.
            krtest::WaitFor([] { return false; }, 300ms);
            EXPECT_TRUE(d->isVisible());
            EXPECT_EQ(mainWnd->Count(WM_WEB_DLG_CLOSED), 0);
        } else {
            ASSERT_TRUE(krtest::WaitFor([&] { return mainWnd->Count(WM_WEB_DLG_CLOSED) == 1; }, 5s));
            EXPECT_FALSE(d->isVisible());
            EXPECT_EQ(d->result(), 2);
        }
    }
}

TEST_F(WebDialogTest, OkCancelAndKeys) {
    const std::string url = Page("/keys.html",
                                 "<script>function load(a) { report('load ' + a); return 7; }"
                                 "function enter() { report('enter'); } function esc() { report('esc'); }"
                                 "</script>");
    // `modalScript` says whether the value returned by the load script becomes the modal result,
    // `allowClose` whether the keys may end the dialog by themselves.
    struct Row {
        bool modalScript;
        bool allowClose;
        Qt::Key key;
        int result;  // -1: the dialog stays
    };
    // With the load script's 7 set, Enter ends with 7 and Esc with 0. Without it, but with closing
    // allowed, they give 1 and 2. With neither the dialog stays, although the key's script is
    // still called.
    const Row rows[] = {
        {true, false, Qt::Key_Return, 7},   {true, false, Qt::Key_Escape, 0},
        {false, true, Qt::Key_Return, 1},   {false, true, Qt::Key_Escape, 2},
        {false, false, Qt::Key_Return, -1}, {false, false, Qt::Key_Escape, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.modalScript << r.allowClose << r.key);
        app->commands.clear();
        auto d = Dialog(1, url);
        d->SetLoadScript("load", "x", r.modalScript);
        d->SetEnterScript("enter");
        d->SetEscScript("esc");
        bool stayed = false;
        const int got = RunModal(d.get(), [&] {
            // Keys go to the engine's inner widget, which the browser names as its focus proxy. It
            // may not exist yet, so both it and the page are waited for.
            ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded() && d->Browser()->focusProxy(); }, 30s));
            ASSERT_TRUE(krtest::WaitFor([&] { return !app->commands.empty(); }, 5s));  // loaded
            if (r.modalScript) {
                // The script's report arrives before its return value does; a key pressed in
                // between would find no result yet.
                ASSERT_TRUE(krtest::WaitFor([&] { return d->ModalResult() == 7; }, 5s));
            }
            if (!r.allowClose) {
                EXPECT_TRUE(d->isVisible());
            }
            if (r.allowClose) d->SetAllowClose(true);
            QTest::keyClick(d->Browser()->focusProxy(), r.key);
            ASSERT_TRUE(krtest::WaitFor([&] { return app->commands.size() == 2; }, 5s));
            if (r.result < 0) {
                krtest::WaitFor([] { return false; }, 200ms);
                stayed = d->isVisible();
                // Nothing else would end this run, and DoModal would not return. The -1 also
                // equals the row's expected result.
                d->done(-1);
            }
        });
        EXPECT_EQ(got, r.result);
        if (r.result < 0) {
            EXPECT_TRUE(stayed);
        }
        // One call for loading and one for the key: the key's script must not run twice.
        ASSERT_EQ(app->commands.size(), 2u);
        EXPECT_EQ(app->commands[0], "page:load x");
        EXPECT_EQ(app->commands[1], r.key == Qt::Key_Return ? "page:enter" : "page:esc");
    }
}

// A page docked into its owner (the chat) keeps Enter and Esc: its own
// keys send and break lines there; the dialog's scripts are still called.
TEST_F(WebDialogTest, ADockedPageKeepsEnterAndEsc) {
    owner->setGeometry(100, 100, 600, 400);
    owner->show();
    const std::string url = Page("/docked.html",
                                 "<script>document.addEventListener('keydown', function (e) {"
                                 " if (e.key === 'Enter' || e.key === 'Escape') report('key ' + e.key); });"
                                 "function enter() { report('enter'); }</script>");
    auto d = Dialog(6, url);
    d->SetEnterScript("enter");
    ASSERT_TRUE(d->Create());
    d->show();
    ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded() && d->Browser()->focusProxy(); }, 30s));
    const auto has = [&](const char* c) {
        return std::find(app->commands.begin(), app->commands.end(), c) != app->commands.end();
    };
    QTest::keyClick(d->Browser()->focusProxy(), Qt::Key_Return);
    // Both must arrive: the dialog's script and the page's own key handler.
    ASSERT_TRUE(krtest::WaitFor([&] { return has("page:enter") && has("page:key Enter"); }, 5s));
    // The page leaves Enter unhandled, so it comes back to the dialog: the
    // script must still be called once only.
    QTest::keyClick(d->Browser()->focusProxy(), Qt::Key_Escape);
    // This also gives time for a second call caused by the earlier Enter. No Esc script is set, so
    // the page's report is the only one expected for this key.
    ASSERT_TRUE(krtest::WaitFor([&] { return has("page:key Escape"); }, 5s));
    std::vector<std::string> got = app->commands;
    // Script call and page handler may report Enter in either order, so these two are sorted. Esc
    // was pressed later and stays third.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<std::string>{"page:enter", "page:key Enter", "page:key Escape"}));
    EXPECT_TRUE(d->isVisible());
}

TEST_F(WebDialogTest, ScriptCallsSentAndPosted) {
    web.SetPath("/lib.js", fakeweb::Reply{200, "var lib = 1;", "text/javascript", {}});
    auto d = Dialog(3, Page("/calls.html", "<script src='/lib.js'></script>"));
    ASSERT_TRUE(d->Create());
    // Before the page has loaded: kept until it has.
    EXPECT_TRUE(CDialogSimplWeb2::PostScriptCall(d.get(), "report", "early", false));
    ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
    // The last argument chooses between a call made now (true) and one that is queued (false).
    EXPECT_TRUE(CDialogSimplWeb2::PostScriptCall(d.get(), "report", "sent", true));
    // Without an argument the page's function still runs, but its report has no parameter and is
    // kept as "page".
    EXPECT_TRUE(CDialogSimplWeb2::PostScriptCall(d.get(), "report", nullptr, false));
    // From a worker, by handle.
    std::thread worker(
        [h = d->GetSafeHwnd()] { CDialogSimplWeb2::PostScriptCall(h, "report", "posted", false); });
    // The worker is done before the wait starts, so its call is queued behind the others and the
    // order below is fixed.
    worker.join();
    ASSERT_TRUE(krtest::WaitFor([&] { return app->commands.size() == 4; }, 5s));
    EXPECT_EQ(app->commands, (std::vector<std::string>{"page:early", "page:sent", "page", "page:posted"}));
    // The page's script elements, in order.
    std::vector<PageScriptElement> scripts;
    bool listed = false;
    ASSERT_TRUE(d->GetPageScript().GetScripts([&](bool ok, const std::vector<PageScriptElement>& s) {
        listed = ok;
        scripts = s;
    }));
    ASSERT_TRUE(krtest::WaitFor([&] { return listed; }, 5s));
    ASSERT_EQ(scripts.size(), 2u);
    // A search from the end limited to position 0 tests whether the text starts this way. The
    // first script is the inline one that Page puts in front.
    EXPECT_EQ(scripts[0].text.rfind("function go(c)", 0), 0u);
    EXPECT_EQ(scripts[1].src, Url("/lib.js"));
    // A script loaded from a file has an address but no text of its own.
    EXPECT_EQ(scripts[1].text, "");
    CPageScript detached;
    EXPECT_FALSE(detached.GetScripts(nullptr));
    // Posted to a dialog that goes first: freed by the layer.
    EXPECT_TRUE(CDialogSimplWeb2::PostScriptCall(d.get(), "report", "late", false));
    // The handle must be read while the dialog exists. Afterwards it is a number that names no
    // window, and both kinds of call must refuse it.
    const HWND gone = d->GetSafeHwnd();
    d.reset();
    // The late call is still queued when the dialog goes; this pass lets the layer deal with it.
    krtest::ProcessQueued();
    EXPECT_FALSE(CDialogSimplWeb2::PostScriptCall(gone, "report", "x", true));
    EXPECT_FALSE(CDialogSimplWeb2::PostScriptCall(gone, "report", "x", false));
}

TEST_F(WebDialogTest, ModalRunAskedInsideAnExternalCallOpensAfterIt) {
    // The box's page closes its own dialog as soon as it loads, so nobody has to press anything.
    const std::string boxUrl = Page("/box.html", "<script>report('box open'); go('MsgBox5');</script>");
    const std::string url = Page("/caller.html", "<p>caller</p>");
    auto d = Dialog(3, url);
    ASSERT_TRUE(d->Create());
    ASSERT_TRUE(krtest::WaitFor([&] { return d->IsLoaded(); }, 30s));
    int answer = -1;
    bool answeredInside = false;
    app->onCommon = [&](const std::string& c) {
        if (c != "ask") return;
        // This object ends with the callback, before the box is seen on screen. What opens later
        // therefore cannot depend on it.
        CDialogSimplWeb2 box(5, owner.get());
        box.SetPeriods(fast);
        box.SetPage(200, 100, "B", boxUrl.c_str(), false);
        // The page is still waiting inside its external call, so a nested event loop here would
        // block it. DoModal returns 0 at once instead, and the run is put off.
        answer = box.DoModal();
        answeredInside = IsInPageCallback();
    };
    const auto start = std::chrono::steady_clock::now();
    Eval(d.get(), "window.external.CB_Common('ask')");
    // A nested run would hold the page up; the short bound shows that the call came straight back.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(answeredInside);
    // The box opens afterwards, loads its page and ends by its command.
    ASSERT_TRUE(krtest::WaitFor(
        [&] {
            return std::find(app->commands.begin(), app->commands.end(), "page:box open") !=
                   app->commands.end();
        },
        30s));
    // Counts the dialogs that exist, hidden ones included. One means that the box opened later has
    // also been deleted, not just closed.
    auto boxes = [] {
        int n = 0;
        for (QWidget* w : QApplication::allWidgets()) n += qobject_cast<CDialogSimplWeb2*>(w) != nullptr;
        return n;
    };
    EXPECT_TRUE(krtest::WaitFor([&] { return boxes() == 1; }, 10s));  // only the caller is left
}

TEST_F(WebDialogTest, ProcessWindowShowsItsText) {
    char tmpl[] = "/tmp/kr_webproc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path folder(tmpl);
    const char* bin = getenv("KR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The program's own pages are copied, so the dialog reads them from a folder the test may
    // delete.
    std::filesystem::copy(std::filesystem::path(bin) / "html", folder / "html",
                          std::filesystem::copy_options::recursive);
    // A static setting shared by all process windows; it is put back at the end, before the folder
    // is removed.
    CDialogWebProcess::SetProgramFolder(folder.string());
    {
        auto proc = std::make_unique<CDialogWebProcess>();
        proc->SetEscNotifyWnd(owner->GetSafeHwnd());
        // Set before the window exists: the text has to be kept until the page can show it.
        proc->SetMessageText("初始化", false);
        ASSERT_TRUE(proc->Create());
        EXPECT_TRUE(proc->isVisible());
        EXPECT_EQ(proc->size(), QSize(300, 200));
        EXPECT_TRUE(proc->windowFlags() & Qt::WindowStaysOnTopHint);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(proc->geometry().topLeft(),
                  QPoint(screen.x() + (screen.width() - 300) / 2, screen.y() + (screen.height() - 200) / 2));
        // Gives the message text, a bar and the number of elements inside it. "|0" proves that the
        // text was not read as markup. While the page has no message element the result is empty,
        // so the callers ask again.
        auto shown = [&] {
            QVariant out;
            bool done = false;
            proc->Browser()->page()->runJavaScript(
                "var m = document.getElementById('msg'); m ? m.textContent + '|' + m.children.length : ''",
                QWebEngineScript::MainWorld, [&](const QVariant& v) {
                    out = v;
                    done = true;
                });
            // The callback writes into locals of this function, so the wait has to come before
            // they go out of scope.
            krtest::WaitFor([&] { return done; }, 5s);
            return out.toString().toStdString();
        };
        ASSERT_TRUE(krtest::WaitFor([&] { return shown() == "初始化|0"; }, 30s)) << shown();
        proc->SetMessageText("正在处理", true);
        ASSERT_TRUE(krtest::WaitFor([&] { return shown() == "正在处理|0"; }, 30s)) << shown();
        // A text posted from a worker: shown as text, freed once.
        std::thread worker([h = proc->GetSafeHwnd()] {
            char* t = krgui::NewHeapText("<b>x</b>");
            if (!krgui::PostMessage(h, WM_HTML_MSG, 0, reinterpret_cast<LPARAM>(t), krgui::FreeHeapText))
                krgui::FreeHeapText(reinterpret_cast<LPARAM>(t));
        });
        // Ownership of the text passes with a successful post; the worker frees it only when the
        // post is refused. Joining first means the text is queued before the wait begins.
        worker.join();
        ASSERT_TRUE(krtest::WaitFor([&] { return shown() == "<b>x</b>|0"; }, 30s)) << shown();
        // Esc tells its window and closes nothing.
        ASSERT_TRUE(krtest::WaitFor([&] { return proc->Browser()->focusProxy() != nullptr; }, 5s));
        // The key goes once to the engine's inner widget and once to the window itself. Each way
        // must give one message, hence the two counted below.
        QTest::keyClick(proc->Browser()->focusProxy(), Qt::Key_Escape);
        QTest::keyClick(proc.get(), Qt::Key_Escape);
        krtest::ProcessQueued();
        EXPECT_EQ(owner->Count(WM_WEB_ESC_KEY), 2);
        EXPECT_TRUE(proc->isVisible());
        // A text for a window that has gone is freed by the layer.
        EXPECT_EQ(
            krgui::PostMessage(proc->GetSafeHwnd(), WM_HTML_MSG, 0,
                               reinterpret_cast<LPARAM>(krgui::NewHeapText("late")), krgui::FreeHeapText),
            1);
    }
    // The window went with the block above while "late" was still queued for it; this pass gives
    // the layer the chance to free the text.
    krtest::ProcessQueued();
    CDialogWebProcess::SetProgramFolder("");
    std::filesystem::remove_all(folder);
}

TEST_F(WebDialogTest, WebPanelTellsItsPageWhenShownAndHidden) {
    const std::string url = Page("/panel.html",
                                 "<script>function onFocus() { report('focus'); }"
                                 "function onClearContent() { report('clear'); }</script>");
    // The function holds a reference to the local `url`, which is why it is taken back at the end
    // of the test. Only the id 1010 has an address here.
    CDialogWebPanel::SetResourceUrlLookup([&](int id) { return id == 1010 ? url : std::string(); });
    owner->setGeometry(0, 0, 783, 553);
    owner->show();
    {
        CDialogWebPanel panel(owner.get());
        std::string loaded;
        // Connected before Create, so that a quick load cannot finish unnoticed.
        QObject::connect(panel.Browser(), &CWebBrowser2::documentComplete,
                         [&](const QUrl& u) { loaded = u.toString().toStdString(); });
        ASSERT_TRUE(panel.Create());
        const QRect area = owner->geometry();
        // The panel leaves 200 free on the left and right and 150 above and below: 783 - 400 = 383
        // and 553 - 300 = 253.
        EXPECT_EQ(panel.geometry(), QRect(area.x() + 200, area.y() + 150, 383, 253));
        ASSERT_TRUE(krtest::WaitFor([&] { return loaded == url; }, 30s));
        ASSERT_TRUE(krtest::WaitFor([&] { return panel.Browser()->focusProxy() != nullptr; }, 30s));
        panel.show();
        // The wait for the first report keeps the order certain: a hide sent at once could
        // overtake the page's answer to the show.
        ASSERT_TRUE(krtest::WaitFor([&] { return app->commands.size() == 1; }, 5s));
        panel.hide();
        ASSERT_TRUE(krtest::WaitFor([&] { return app->commands.size() == 2; }, 5s));
        EXPECT_EQ(app->commands, (std::vector<std::string>{"page:focus", "page:clear"}));
    }
    CDialogWebPanel::SetResourceUrlLookup(nullptr);
}

// The real show period: a page that never loads shows its dialog after 20 s.
TEST_F(WebDialogTest, SlowRealShowPeriod) {
    // The test takes more than 20 s, so it is skipped in an ordinary run.
    if (!getenv("KR_WEBDIALOG_SLOW")) GTEST_SKIP() << "run by test_webdialog_slow";
    web.SetPath("/never.html", [] {
        fakeweb::Reply r = Html("<p>never</p>");
        // The answer comes later than the 40 s limit of the wait, so the page cannot be what shows
        // the dialog.
        r.delayMs = 60000;
        return r;
    }());
    // Built directly, not through Dialog(), because that would replace the real periods with the
    // short ones.
    CDialogSimplWeb2 d(1, owner.get());
    d.SetPage(300, 200, "T", Url("/never.html").c_str(), false);
    d.SetShowAfterLoad(true, nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.Create());
    d.show();
    ASSERT_TRUE(krtest::WaitFor([&] { return d.isVisible(); }, 40s));
    const auto took = std::chrono::steady_clock::now() - start;
    // 100 ms of tolerance below the 20 s allow for a timer that fires slightly early.
    EXPECT_GE(took, 19900ms);
    EXPECT_FALSE(d.IsLoaded());
}

}  // namespace
