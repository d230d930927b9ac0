// The page bridge against the real engine: pages served by the fake web
// service on two ports (one allowed origin, one foreign) and file pages of
// a temporary html folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QWebEngineScript>
#include <sys/stat.h>
#include <QtTest/QTest>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ExternalDispatch.h"
#include "FakeWeb.h"
#include "HtmlCtrl.h"
#include "KRWndMessages.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRTestWeb.h"
#include "KrWinApp.h"
#include "PageScript.h"
#include "WebBrowser2.h"

// A namespace-scope initializer, so PrepareWebEngine runs during static initialization, before
// main and before the first fixture. The tests never read the value; it exists to make the call
// happen this early.
static const bool kWeb = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

struct Box {
    std::string text, caption;
    unsigned type;
    bool inCallback;
};

// Stands in for the program: it overrides the virtual entry points that page calls end in and
// records their arguments. A test drives a page and then compares these vectors, so an unwanted
// call shows up as an extra entry.
struct TestApp : CKrWinApp {
    void SendTextMessage(const std::string& t, long n) override { sent.emplace_back(t, n); }
    void JsNotify(int a, int b) override { notified.emplace_back(a, b); }
    void JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string& r) override {
        // commands, params and inCallback are pushed together, so index i describes the same call
        // in all three. The hook runs last, when the call is already recorded and still in
        // progress.
        commands.push_back(c);
        params.push_back(p);
        inCallback.push_back(IsInPageCallback());
        // Filling r is what makes the page receive a text. For "answer" the page gets "R"; for a
        // command that leaves r alone it gets true, as the first test checks.
        if (c == "answer") r = "R";
        if (onCommon) onCommon(c);
    }
    int ShowMessageBox(const std::string& t, const std::string& cap, unsigned type) override {
        boxes.push_back({t, cap, type, IsInPageCallback()});
        return boxAnswer;
    }
    std::vector<std::pair<std::string, long>> sent;
    std::vector<std::pair<int, int>> notified;
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> params;
    std::vector<bool> inCallback;
    std::vector<Box> boxes;
    // What both alert and confirm get back from ShowMessageBox; a test changes it before the
    // script that opens the box.
    int boxAnswer = KR_IDOK;
    std::function<void(const std::string&)> onCommon;
};

// Wraps body unescaped, so callers can pass scripts, styles or a title. UTF-8 is named in both the
// header and the meta tag because some pages carry Chinese text.
fakeweb::Reply Html(const std::string& body) {
    fakeweb::Reply r;
    r.body = "<!doctype html><html><head><meta charset='utf-8'></head><body>" + body + "</body></html>";
    r.contentType = "text/html; charset=utf-8";
    return r;
}

// Each test gets a fresh server, temporary folder, application and shown view. The page and the
// server answer asynchronously, so a test starts something, waits on a counter or recorded vector
// with krtest::WaitFor, and then compares. To show that nothing happened, it first waits for a
// later event that proves the moment has passed.
class WebViewTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        // Chromium takes proxy settings from these variables on Linux. With one set, requests to
        // the fake server could be sent to a proxy instead, so they are removed before the view
        // exists.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kr_webview_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/html").c_str(), 0700), 0);
        allowedPort = web.AddListener();
        foreignPort = web.AddListener();
        ASSERT_GT(allowedPort, 0);
        ASSERT_GT(foreignPort, 0);
        // Both settings are global to the process and not part of the view. They are in place
        // before the first page loads, and TearDown clears them so that they don't leak into the
        // next test.
        KRSetAllowedOrigins({"http://127.0.0.1:" + std::to_string(allowedPort)});
        KRSetHtmlFolder(dir + "/html");
        app = std::make_unique<TestApp>();
        app->DoInitInstance();
        view = std::make_unique<CWebBrowser2>();
        view->resize(400, 300);
        view->show();
        // loads counts successful ends and failedLoads the others. A refused "app:" navigation
        // also ends as failed, which some tests use as the signal that the refusal has happened.
        QObject::connect(view.get(), &QWebEngineView::loadFinished,
                         [this](bool ok) { (ok ? loads : failedLoads)++; });
        QObject::connect(view.get(), &CWebBrowser2::documentComplete, [this](const QUrl&) { ++completes; });
        QObject::connect(view->Page(), &CKrWebPage::appCommand,
                         [this](const QString& c) { appCommands.push_back(c.toStdString()); });
    }
    // The view goes first, while the application its pages call into and the server they load from
    // still exist. The global origin list and html folder are emptied after that.
    void TearDown() override {
        view.reset();
        app.reset();
        web.Stop();
        KRSetAllowedOrigins({});
        KRSetHtmlFolder("");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    std::string Url(int port, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Loads `url` and waits for its load.
    bool Load(const std::string& url) {
        // The count is read before navigating, and the wait is for an increase, so loads from
        // earlier in the test don't satisfy it. Failed loads don't count: a page that can't load
        // makes this return false after 30 seconds.
        const int before = loads;
        view->Navigate(QString::fromStdString(url));
        return krtest::WaitFor([&] { return loads > before; }, 30s);
    }
    // The body is registered by path alone and both ports serve it, so the port decides only which
    // origin the page has. Port 0 stands for the allowed one.
    bool Serve(const std::string& path, const std::string& body, int port = 0) {
        web.SetPath(path, Html(body));
        return Load(Url(port ? port : allowedPort, path));
    }
    // Runs `src` in the page and returns its value.
    QVariant Eval(const QString& src) {
        // runJavaScript returns at once and hands the value to the callback later, so the wait has
        // to keep events running. On a timeout the test is marked failed but goes on with an
        // invalid QVariant. The main world is used so that src sees the page's own globals and
        // window.external.
        QVariant out;
        bool done = false;
        view->page()->runJavaScript(src, QWebEngineScript::MainWorld, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        EXPECT_TRUE(krtest::WaitFor([&] { return done; }, 10s)) << src.toStdString();
        return out;
    }
    void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir;
    fakeweb::FakeWeb web;
    int allowedPort = 0, foreignPort = 0;
    std::unique_ptr<TestApp> app;
    std::unique_ptr<CWebBrowser2> view;
    int loads = 0, failedLoads = 0, completes = 0;
    std::vector<std::string> appCommands;
};

TEST_F(WebViewTest, ExternalCallsOfAnAllowedPage) {
    ASSERT_TRUE(Serve("/panel.html", "<p>panel</p>"));
    // All return values are gathered in one JSON text, so one comparison checks both their values
    // and their types: true stays distinct from "true".
    const QVariant r = Eval(QStringLiteral(R"JS(JSON.stringify([
        window.external.CB_Common('log'),
        window.external.CB_Common('c', 1, true, 's', null),
        window.external.CB_Common(),
        window.external.CB_Common('answer'),
        window.external.CB_SendTextMessage('t', '42'),
        window.external.CB_SendTextMessage('t', '4x2'),
        window.external.CB_SendTextMessage('t', 7),
        window.external.CB_SendTextMessage(),
        window.external.CB_Notify(3, 2.9),
        window.external.CB_Notify(3, -2.9),
        window.external.CB_Common('uid', 4294967295, undefined, function () {}, 'end'),
        typeof window.external.cb_common]))JS"));
    // CB_Common() without arguments also returns true, yet it adds no command below. The last
    // entry shows that the member names are case-sensitive.
    EXPECT_EQ(r.toString().toStdString(),
              R"([true,true,true,"R",true,true,true,true,true,true,true,"undefined"])");
    const std::vector<std::string> cmds{"log", "c", "answer", "uid"};
    EXPECT_EQ(app->commands, cmds);
    ASSERT_EQ(app->params.size(), 4u);
    EXPECT_TRUE(app->params[0].empty());
    // From the arguments 1, true, 's', null the boolean is dropped and null becomes an empty text,
    // which leaves three parameters. Later parameters therefore move up when one is dropped.
    EXPECT_EQ(app->params[1], (std::vector<std::string>{"1", "s", ""}));
    // 4294967295 doesn't fit a signed 32-bit integer and must arrive as plain digits. The
    // undefined and the function are dropped, so "end" becomes the second parameter.
    EXPECT_EQ(app->params[3], (std::vector<std::string>{"4294967295", "end"}));
    // Number texts are read up to the first character that is no digit: '4x2' gives 4. A call
    // without arguments arrives as an empty text and 0.
    const std::vector<std::pair<std::string, long>> sent{{"t", 42}, {"t", 4}, {"t", 7}, {"", 0}};
    EXPECT_EQ(app->sent, sent);
    // Fractions are cut towards zero, not rounded down: 2.9 gives 2 and -2.9 gives -2.
    const std::vector<std::pair<int, int>> notified{{3, 2}, {3, -2}};
    EXPECT_EQ(app->notified, notified);
    // The call runs inside the page's callback, and only there.
    EXPECT_EQ(app->inCallback, std::vector<bool>(4, true));
    EXPECT_FALSE(IsInPageCallback());
}

TEST_F(WebViewTest, ForeignPagesAndFramesNeverReachTheApplication) {
    // The frame calls the bridge while it loads and posts the result to its parent as text. A
    // refused call returns undefined, so the parent receives the word "undefined".
    web.SetPath("/evil.html", Html("<script>var r = window.external.CB_Common('evil', 'x');"
                                   "parent.postMessage(String(r), '*');</script>"));
    ASSERT_TRUE(Serve("/host.html",
                      "<script>window.got = null;"
                      "addEventListener('message', function (e) { window.got = e.data; });</script>"
                      "<iframe src='" +
                          Url(foreignPort, "/evil.html") + "'></iframe>"));
    // got starts as null, which doesn't compare equal to the text, so this passes only once the
    // frame has made its call and reported.
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("window.got").toString() == "undefined"; }, 10s));
    // The foreign origin's own page, and file pages outside the html folder.
    ASSERT_TRUE(Serve("/panel.html", "<p>x</p>", foreignPort));
    EXPECT_EQ(Eval("String(window.external.CB_Common('evil'))").toString(), "undefined");
    WriteFile(dir + "/outside.html", "<p>outside</p>");
    ASSERT_TRUE(Load("file://" + dir + "/outside.html"));
    EXPECT_EQ(Eval("String(window.external.CB_Common('evil'))").toString(), "undefined");
    // Checked after all three attempts: the foreign frame, the foreign top page and the file page
    // outside the html folder.
    EXPECT_TRUE(app->commands.empty());
    // A page of the html folder is the program's own.
    WriteFile(dir + "/html/own.html", "<p>own</p>");
    ASSERT_TRUE(Load("file://" + dir + "/html/own.html"));
    // The same kind of file URL is accepted once the file lies in the html folder, so the refusals
    // above come from the location and not from the file scheme.
    EXPECT_EQ(Eval("window.external.CB_Common('answer')").toString(), "R");
    EXPECT_EQ(app->commands, std::vector<std::string>{"answer"});
}

TEST_F(WebViewTest, CallDuringPagehideArrivesThroughTheConsole) {
    ASSERT_TRUE(
        Serve("/bye.html",
              "<script>addEventListener('pagehide', function () { window.external.CB_Common('bye', 'p'); });"
              "</script>"));
    // Loading another page is what fires pagehide on the first one. The call is made while its
    // page is going away and may arrive after the new page has loaded, hence the separate wait.
    ASSERT_TRUE(Serve("/next.html", "<p>next</p>"));
    ASSERT_TRUE(krtest::WaitFor([&] { return !app->commands.empty(); }, 10s));
    EXPECT_EQ(app->commands, std::vector<std::string>{"bye"});
    EXPECT_EQ(app->params[0], std::vector<std::string>{"p"});
}

TEST_F(WebViewTest, AppNavigationsAreCommandsNotLoads) {
    // The link mixes Chinese text, a space and an escape: the command must come out decoded, with
    // %41 as "A" and the other characters intact.
    ASSERT_TRUE(Serve("/cmd.html", "<a id='l' href='app:你好 x%41'>go</a>"));
    const int completesBefore = completes;
    // The scheme is matched without regard to case, and the command is the rest of the URL with
    // its own case kept.
    Eval("location.href = 'APP:WinClose'");
    ASSERT_TRUE(krtest::WaitFor([&] { return appCommands.size() == 1; }, 10s));
    Eval("document.getElementById('l').click()");
    ASSERT_TRUE(krtest::WaitFor([&] { return appCommands.size() == 2; }, 10s));
    EXPECT_EQ(appCommands, (std::vector<std::string>{"WinClose", "你好 xA"}));
    // Lets queued signals arrive first; otherwise a load wrongly started by a command could go
    // unnoticed by the two checks below.
    krtest::ProcessQueued();
    EXPECT_EQ(view->url().toString().toStdString(), Url(allowedPort, "/cmd.html"));
    EXPECT_EQ(completes, completesBefore);
    // A foreign page's "app:" navigation is no command.
    ASSERT_TRUE(Serve("/cmd.html", "<p>x</p>", foreignPort));
    // A refused navigation ends as a failed load. Waiting for that gives a definite moment after
    // which the command count can be checked, instead of a fixed delay.
    const int failedBefore = failedLoads;
    Eval("location.href = 'app:WinClose'");
    ASSERT_TRUE(krtest::WaitFor([&] { return failedLoads > failedBefore; }, 10s));
    EXPECT_EQ(appCommands.size(), 2u);
    // A refused navigation is no failed page.
    krtest::ProcessQueued();
    EXPECT_FALSE(KRIsLoadErrorPage(view->url())) << view->url().toString().toStdString();
}

TEST_F(WebViewTest, PageThatCannotLoadGivesTheProgramsOwnPageWithARetry) {
    // KR_SOURCE_DIR has to be set in the environment. The error page is copied into this test's
    // html folder because that is the folder the program has been told to use.
    const std::string source = std::string(getenv("KR_SOURCE_DIR")) + "/html/tools/LoadError/LoadError.html";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/html/tools/LoadError' && cp '" + source + "' '" + dir +
                      "/html/tools/LoadError/'")
                         .c_str()),
              0);
    QString failedReason;
    QObject::connect(view.get(), &CWebBrowser2::loadFailed,
                     [&](const QUrl&, const QString& reason) { failedReason = reason; });
    const struct {
        int status;
        const char* reason;
    } cases[] = {{404, "HTTP 404"}, {500, "HTTP 500"}};
    for (const auto& c : cases) {
        fakeweb::Reply r = Html("<p>the server's own error text</p>");
        r.status = c.status;
        web.SetPath("/room.html", r);
        // completes is compared with its value before the navigation because the second round
        // starts with the error page of the first still shown; the URL check alone would pass at
        // once.
        const int before = completes;
        view->Navigate(QString::fromStdString(Url(allowedPort, "/room.html")));
        // The error page's load counts as complete: a dialog waiting for its
        // page shows it.
        ASSERT_TRUE(krtest::WaitFor([&] { return completes > before && KRIsLoadErrorPage(view->url()); }, 30s))
            << c.status;
        EXPECT_NE(failedReason.toStdString().find(c.reason), std::string::npos) << failedReason.toStdString();
        const std::string shown = Eval("document.body.innerText").toString().toStdString();
        EXPECT_NE(shown.find(c.reason), std::string::npos) << shown;
        EXPECT_NE(shown.find("重试"), std::string::npos) << shown;
        // The server sent a body along with the error status; the program's page must replace it,
        // not show it.
        EXPECT_EQ(shown.find("server's own"), std::string::npos) << shown;
    }
    // Once the server answers, the retry button brings the page.
    web.SetPath("/room.html", Html("<p id='ok'>room</p>"));
    const int before = completes;
    Eval("document.getElementById('retry').click()");
    ASSERT_TRUE(krtest::WaitFor([&] { return completes > before && !KRIsLoadErrorPage(view->url()); }, 30s));
    EXPECT_EQ(view->url().toString().toStdString(), Url(allowedPort, "/room.html"));
    EXPECT_EQ(Eval("document.getElementById('ok').textContent").toString(), "room");
    // A failing page whose url is a script is shown without a retry.
    view->load(KRLoadErrorPage(QUrl("javascript:alert(1)"), "x"));
    ASSERT_TRUE(krtest::WaitFor([&] { return KRIsLoadErrorPage(view->url()); }, 30s));
    // The URL can change before the page's script has hidden the button, so the document has to be
    // complete first. The result isn't checked here; the comparison below decides.
    krtest::WaitFor([&] { return Eval("document.readyState").toString() == "complete"; }, 10s);
    EXPECT_EQ(Eval("document.getElementById('retry').style.display").toString(), "none");
}

// Page scripts that replace what a bridge could lean on at call time. The
// first rewrites any leaving call so that it names the allowed origin; the
// second breaks every builtin the bridge might call.
std::string Forger(const std::string& allowedOrigin) {
    // The original function is kept in `real`, since calling JSON.stringify from its own
    // replacement would recurse without end. Only objects with a key 'c' are rewritten; other
    // values pass through. The test for null comes first because 'in' throws on a value that is no
    // object.
    return "<script>(function () {"
           "var A = '" +
           allowedOrigin +
           "', real = JSON.stringify;"
           "JSON.stringify = function (v) {"
           "  if (v && typeof v === 'object' && 'c' in v) v = { o: A, u: A + '/host.html', c: v.c };"
           "  return real(v); };"
           "window.String = function () { return A; };"
           "})();</script>";
}
std::string Saboteur() {
    // The setter on Array.prototype swallows a[1] = x on an array that has no element 1 yet, while
    // a literal such as [a, b] still works. toJSON on Object.prototype turns what JSON.stringify
    // writes for ordinary objects into "junk". The script must stand before the page's own scripts
    // to take effect for their calls.
    return "<script>(function () {"
           "JSON.stringify = function () { return '\"junk\"'; };"
           "JSON.parse = function () { return { r: 'junk' }; };"
           "window.prompt = function () { return null; };"
           "console.log = function () {};"
           "window.String = function () { return 'junk'; };"
           "Array.prototype.push = function () { return 0; };"
           "Object.defineProperty(Array.prototype, '1', { set: function () {}, configurable: true });"
           "Object.prototype.toJSON = function () { return 'junk'; };"
           "Function.prototype.call = Function.prototype.apply = function () { return null; };"
           "})();</script>";
}

TEST_F(WebViewTest, ForeignFramesCannotForgeTheOriginOfALeavingCall) {
    const std::string allowed = "http://127.0.0.1:" + std::to_string(allowedPort);
    // The page makes two calls when it is left, one of each kind, and posts 'ready' once its
    // pagehide handler is installed. Loaded as the top page, it posts that message to itself,
    // which does no harm.
    const std::string forge =
        Forger(allowed) +
        "<script>addEventListener('pagehide', function () {"
        "window.external.CB_SendTextMessage('forged', 1); window.external.CB_Common('login', 'forged'); });"
        "parent.postMessage('ready', '*');</script>";
    web.SetPath("/evil.html", Html(forge));
    web.SetPath("/gone.html", Html("<script>parent.postMessage('gone', '*');</script>"));
    // Capture starts before the first page loads, since the first refusals are logged when that
    // page is left for host.html.
    KRStdoutLogCapture log(0x7F);
    // A foreign page being left ...
    ASSERT_TRUE(Load(Url(foreignPort, "/evil.html")));
    // ... and a foreign frame of an allowed page being left.
    ASSERT_TRUE(
        Serve("/host.html",
              "<script>window.got = null;"
              "addEventListener('message', function (e) { window.got = e.data; });"
              "addEventListener('pagehide', function () { window.external.CB_Common('bye'); });</script>"
              "<iframe src='" +
                  Url(foreignPort, "/evil.html") + "'></iframe>"));
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("window.got").toString() == "ready"; }, 10s));
    // Only the frame is navigated, so its pagehide fires while the allowed page around it stays.
    // 'gone' comes from the replacement page and shows that the forging page has been left.
    Eval(QString::fromStdString("frames[0].location = '" + Url(foreignPort, "/gone.html") + "'"));
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("window.got").toString() == "gone"; }, 10s));
    // The allowed page's own leaving call comes last and arrives.
    ASSERT_TRUE(Serve("/next.html", "<p>next</p>"));
    ASSERT_TRUE(krtest::WaitFor([&] { return !app->commands.empty(); }, 10s));
    // 'bye' is made after the forged calls. Once it has arrived, an accepted 'login' would stand
    // before it in this list.
    EXPECT_EQ(app->commands, std::vector<std::string>{"bye"});
    EXPECT_TRUE(app->sent.empty());
    EXPECT_TRUE(krtest::WaitFor(
        [&] {
            // Two calls for each of two departures, once as the top page and once as a frame, make
            // four refusals. The count also proves that the forged calls were really made and not
            // just lost.
            return log.Count("window.external call of a frame not allowed (made while it was left)") == 4;
        },
        10s));
}

TEST_F(WebViewTest, AnAllowedPageThatReplacesBuiltinsStillReachesTheProgram) {
    ASSERT_TRUE(Serve("/own.html", Saboteur() + "<script>addEventListener('pagehide', function () {"
                                                "window.external.CB_Common('bye', 'p', 3); });</script>"));
    // The calls made while the page is alive must give their normal results although the builtins
    // are broken. join is used to collect them because the sabotage script leaves it alone.
    EXPECT_EQ(
        Eval("[window.external.CB_Common('answer', 'a', 'b'), window.external.CB_SendTextMessage('t', 5),"
             " window.external.CB_Notify(1, 2)].join('|')")
            .toString(),
        "R|true|true");
    ASSERT_TRUE(Serve("/next.html", "<p>next</p>"));
    // The second command is the one made on pagehide, so both ways of reaching the program are
    // covered: "answer" during the page's life and "bye" while it is left.
    ASSERT_TRUE(krtest::WaitFor([&] { return app->commands.size() == 2; }, 10s));
    EXPECT_EQ(app->commands, (std::vector<std::string>{"answer", "bye"}));
    EXPECT_EQ(app->params[0], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(app->params[1], (std::vector<std::string>{"p", "3"}));
    EXPECT_EQ(app->sent, (std::vector<std::pair<std::string, long>>{{"t", 5}}));
    EXPECT_EQ(app->notified, (std::vector<std::pair<int, int>>{{1, 2}}));
}

TEST_F(WebViewTest, AppNavigationsOfAForeignFrameAreRefused) {
    // A click in a foreign frame may navigate the top page; it is no command.
    web.SetPath("/evil.html", Html("<style>body{margin:0}</style>"
                                   "<a href='app:WinClose' target='_top' "
                                   "style='display:block;width:300px;height:200px'>x</a>"
                                   "<script>try { location.href = 'app:MsgBox1'; } catch (e) {}"
                                   "parent.postMessage('ready', '*');</script>"));
    ASSERT_TRUE(Serve("/host.html",
                      "<style>body{margin:0}</style><script>window.got = null;"
                      "addEventListener('message', function (e) { window.got = e.data; });</script>"
                      "<iframe style='border:0;width:380px;height:280px' src='" +
                          Url(foreignPort, "/evil.html") + "'></iframe>"));
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("window.got").toString() == "ready"; }, 10s));
    KRStdoutLogCapture log(0x7F);
    const int failedBefore = failedLoads;
    // Input goes to the focus proxy, the inner widget that takes the view's events. Point (50, 50)
    // lies inside the link because page and frame have no margin or border. A real click is used
    // since Chromium lets a cross-origin frame navigate the top page only after a user gesture.
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_TRUE(krtest::WaitFor([&] { return failedLoads > failedBefore; }, 10s));
    EXPECT_TRUE(log.Has("CKrWebPage", "app: navigation refused (started by " + Url(foreignPort, "/")));
    EXPECT_EQ(view->url().toString().toStdString(), Url(allowedPort, "/host.html"));
    // The page's own navigation still counts, and only it.
    Eval("location.href = 'app:type:live;coursesId:7'");
    ASSERT_TRUE(krtest::WaitFor([&] { return !appCommands.empty(); }, 10s));
    // Exactly one entry, so neither MsgBox1 from the frame's script nor WinClose from its link was
    // taken as a command.
    EXPECT_EQ(appCommands, std::vector<std::string>{"type:live;coursesId:7"});
    // A page of the program's html folder keeps its commands too.
    WriteFile(dir + "/html/cmd.html", "<p>own</p>");
    ASSERT_TRUE(Load("file://" + dir + "/html/cmd.html"));
    Eval("location.href = 'app:MsgBox2'");
    // back() needs a non-empty vector, which the command received above guarantees.
    ASSERT_TRUE(krtest::WaitFor([&] { return appCommands.back() == "MsgBox2"; }, 10s));
    EXPECT_EQ(view->url().toString().toStdString(), "file://" + dir + "/html/cmd.html");
}

TEST_F(WebViewTest, ScriptBoxesArePlainApplicationBoxes) {
    ASSERT_TRUE(Serve("/box.html", "<title>T</title>"));
    app->boxAnswer = KR_IDCANCEL;
    // The box answer KR_IDCANCEL becomes false for confirm, while alert has no result. Script
    // boxes block the page's script, so both are recorded by the time Eval returns.
    EXPECT_EQ(Eval("alert('<b>hi</b>'); String(confirm('sure?'))").toString(), "false");
    app->boxAnswer = KR_IDYES;
    // KR_IDYES counts as consent too, although the box is of the OK/Cancel kind.
    EXPECT_EQ(Eval("String(confirm('again?'))").toString(), "true");
    ASSERT_EQ(app->boxes.size(), 3u);
    // The markup stays literal text, and KR_MB_PLAINTEXT in the type asks for it to be shown that
    // way. The caption is the page's title.
    EXPECT_EQ(app->boxes[0].text, "<b>hi</b>");
    EXPECT_EQ(app->boxes[0].caption, "T");
    EXPECT_EQ(app->boxes[0].type, KR_MB_OK | KR_MB_PLAINTEXT);
    EXPECT_EQ(app->boxes[1].type, KR_MB_OKCANCEL | KR_MB_PLAINTEXT);
    for (const auto& b : app->boxes) EXPECT_TRUE(b.inCallback);
    EXPECT_FALSE(IsInPageCallback());
}

TEST_F(WebViewTest, ReservedKeysNeverReachThePage) {
    ASSERT_TRUE(Serve("/keys.html",
                      "<script>window.keys = [];"
                      "addEventListener('keydown', function (e) { keys.push(e.key); });</script>"));
    view->activateWindow();
    view->setFocus();
    QWidget* target = view->focusProxy();
    ASSERT_NE(target, nullptr);
    // Key events are sent to the inner widget, which must have focus first for the page to receive
    // them.
    ASSERT_TRUE(krtest::WaitFor([&] { return target->hasFocus(); }, 10s));
    QTest::keyClick(target, Qt::Key_F5);
    QTest::keyClick(target, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(target, Qt::Key_P, Qt::ControlModifier);
    QTest::keyClick(target, Qt::Key_N, Qt::ControlModifier);
    // The plain key comes last on purpose. Once the page has seen 'a', a reserved key let through
    // before it would already be in the list.
    QTest::keyClick(target, Qt::Key_A);
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("keys.indexOf('a') >= 0").toBool(); }, 10s));
    // The modifiers reach the page; the reserved keys never do.
    EXPECT_EQ(Eval("keys.filter(function (k) { return k !== 'Control'; }).join(',')").toString(), "a");
    EXPECT_EQ(view->contextMenuPolicy(), Qt::NoContextMenu);
}

TEST_F(WebViewTest, ScriptCallsPassArgumentsExactly) {
    ASSERT_TRUE(Serve("/fn.html",
                      "<script>"
                      "function echo() { return JSON.stringify(Array.prototype.slice.call(arguments)); }"
                      "function num() { return 42; } function arr() { var a = []; "
                      "for (var i = 0; i < 25; i++) a.push('e' + i); return a; }"
                      "window.called = 0; function boom() { called++; throw new Error('bad'); }"
                      "</script>"));
    CPageScript ps;
    ASSERT_TRUE(ps.SetDocument(view->page()));
    // Texts that break a script if pasted in unescaped: none at all, quotes with a backslash, a
    // closing script tag, the separators U+2028 and U+2029, CR LF, and Chinese beside an empty
    // text. echo sends its arguments back as JSON, so count, order and content are all compared.
    const std::vector<std::vector<std::string>> table{
        {},
        {"a'b\"c\\d"},
        {"</script><script>called=100</script>", "\u2028\u2029", "cr\r\nlf"},
        {"你好", "", "x", "y"},
    };
    for (const auto& args : table) {
        QVariant got;
        bool done = false, ok = false;
        // The returned bool only says that the call was sent out. Whether the function succeeded,
        // and its value, arrive later in the callback.
        ASSERT_TRUE(ps.CallScript("echo", args, [&](bool k, const QVariant& v) {
            ok = k;
            got = v;
            done = true;
        }));
        ASSERT_TRUE(krtest::WaitFor([&] { return done; }, 10s));
        ASSERT_TRUE(ok) << ps.m_strError;
        QJsonArray want;
        for (const auto& a : args) want.append(QString::fromStdString(a));
        EXPECT_EQ(QJsonDocument::fromJson(got.toString().toUtf8()).array(), want);
    }
    // Typed results, 20 texts of 25, and failures with their reason.
    std::vector<QVariant> results;
    std::vector<bool> oks;
    auto record = [&](bool k, const QVariant& v) {
        oks.push_back(k);
        results.push_back(v);
    };
    ASSERT_TRUE(ps.CallScript0("num", record));
    ASSERT_TRUE(ps.CallScript1("echo", "s", record));
    ASSERT_TRUE(ps.CallScript0("arr", record));
    // The three calls are sent without waiting in between, and the results are read by index, so
    // this also relies on answers arriving in call order.
    ASSERT_TRUE(krtest::WaitFor([&] { return results.size() == 3; }, 10s));
    EXPECT_EQ(results[0].toInt(), 42);
    EXPECT_EQ(results[1].toString(), "[\"s\"]");
    std::vector<std::string> texts;
    // arr returns e0 to e24; the conversion stops after 20, so the last text is e19.
    EXPECT_EQ(ScriptArrayToStrings(results[2], texts), 20);
    EXPECT_EQ(texts.back(), "e19");

    // A missing function doesn't make the call itself return false; the failure is reported to the
    // callback, with the reason in m_strError. The two failures are awaited one at a time because
    // that text is shared by the calls of one CPageScript.
    ASSERT_TRUE(ps.CallScript0("nosuch", record));
    ASSERT_TRUE(krtest::WaitFor([&] { return results.size() == 4; }, 10s));
    EXPECT_FALSE(oks[3]);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(ps.m_strError.rfind("JSCall Error:\n", 0), 0u) << ps.m_strError;
    ASSERT_TRUE(ps.CallScript0("boom", record));
    ASSERT_TRUE(krtest::WaitFor([&] { return results.size() == 5; }, 10s));
    EXPECT_FALSE(oks[4]);
    EXPECT_NE(ps.m_strError.find("bad"), std::string::npos);
    // boom ran once. It also shows that the script text in the table was treated as data: had it
    // run, called would have been 100 before boom raised it.
    EXPECT_EQ(Eval("called").toInt(), 1);
}

TEST_F(WebViewTest, ChatRowsReachThePageThroughTheVBArrayStandIn) {
    // The page packs what it reads from the array object into one JSON text and sends it back
    // through the bridge, so bounds, cells and flattening are checked by a single comparison.
    ASSERT_TRUE(Serve("/chat.html",
                      "<script>function dispMsgVBArray(vb) {"
                      "var d = [vb.dimensions(), vb.lbound(1), vb.ubound(1), vb.ubound(2), vb.getItem(1, 0),"
                      " vb.getItem(1, 2), vb.getItem(0, 5), vb.toArray().slice(0, 3).join('|')];"
                      "window.external.CB_Common('digest', JSON.stringify(d)); }</script>"));
    CPageScript ps;
    ASSERT_TRUE(ps.SetDocument(view->page()));
    std::list<ChatLine*> lines;
    // Three kinds: 1 turns into "Byself" in the first column, while 9 and 255 both give "Sys". The
    // modulo keeps the seconds valid: 255 gives 10:00:15.
    for (uint8_t kind : {1, 9, 255}) {
        auto* l = new ChatLine;
        snprintf(l->time, sizeof(l->time), "10:00:%02d", kind % 60);
        l->kind = kind;
        // The largest unsigned 32-bit value, which would show up as -1 if it passed through a
        // signed integer.
        l->uid = 4294967295u;
        l->name = "n";
        l->message = "m" + std::to_string(kind);
        lines.push_back(l);
    }
    ASSERT_TRUE(ps.DispMsgVBArray(lines));
    // The rows were allocated above and the list is emptied by the call, so the test has nothing
    // left to delete.
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(krtest::WaitFor([&] { return !app->commands.empty(); }, 10s));
    ASSERT_EQ(app->params[0].size(), 1u);
    // Two dimensions, rows 0 to 2 and columns 0 to 6. Row 1 has "Sys" in column 0 and the uid in
    // column 2; row 0 has its message in column 5. The flattened array starts with column 0 of all
    // three rows, so it runs down the columns and not along the rows.
    EXPECT_EQ(app->params[0][0], R"([2,0,2,6,"Sys",4294967295,"m1","Byself|Sys|Sys"])");
}

TEST_F(WebViewTest, ScriptCalledDuringAnExternalCallRunsAfterIt) {
    ASSERT_TRUE(Serve("/re.html",
                      "<script>window.order = [];"
                      "function mark(t) { order.push(t); }</script>"));
    CPageScript ps;
    ASSERT_TRUE(ps.SetDocument(view->page()));
    bool answered = false;
    app->onCommon = [&](const std::string&) {
        // Nothing may wait on a page here; the call goes out and runs later.
        EXPECT_TRUE(ps.CallScript1("mark", "script", [&](bool, const QVariant&) { answered = true; }));
    };
    // The page's script is still running when the program sends its own call from inside
    // CB_Common. JavaScript finishes the running script first, so 'after-call' is marked before
    // 'script'.
    Eval("window.external.CB_Common('go'); mark('after-call')");
    ASSERT_TRUE(krtest::WaitFor([&] { return answered; }, 10s));
    EXPECT_EQ(Eval("order.join(',')").toString(), "after-call,script");
}

TEST_F(WebViewTest, LocalProgramPagesReachOnlyTheAllowedServers) {
    // The header permits access from every origin, so the server isn't what blocks a fetch. A
    // 'blocked' result must come from the client side.
    web.SetPath("/data.txt", fakeweb::Reply{200, "ok", "text/plain", {{"Access-Control-Allow-Origin", "*"}}});
    // Success and failure both store an entry, so two keys in res mean that both requests have
    // ended, whatever their outcome.
    const std::string fetchBoth =
        "<script>window.res = {};"
        "function get(k, u) { fetch(u).then(function (r) { return r.text(); })"
        ".then(function (t) { res[k] = t; }, function () { res[k] = 'blocked'; }); }"
        "get('allowed', '" +
        Url(allowedPort, "/data.txt") +
        "');"
        "get('foreign', '" +
        Url(foreignPort, "/data.txt") + "');</script>";
    WriteFile(dir + "/html/fetch.html", fetchBoth);
    ASSERT_TRUE(Load("file://" + dir + "/html/fetch.html"));
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("Object.keys(res).length").toInt() == 2; }, 10s));
    EXPECT_EQ(Eval("res.allowed").toString(), "ok");
    EXPECT_EQ(Eval("res.foreign").toString(), "blocked");
    // A local page outside the html folder reaches no server.
    WriteFile(dir + "/fetch.html", fetchBoth);
    ASSERT_TRUE(Load("file://" + dir + "/fetch.html"));
    ASSERT_TRUE(krtest::WaitFor([&] { return Eval("Object.keys(res).length").toInt() == 2; }, 10s));
    EXPECT_EQ(Eval("res.allowed").toString(), "blocked");
    // Straight after such a page, a program page's script from the allowed
    // server, asked for while the page is read, is let through each time.
    web.SetPath("/s.js", fakeweb::Reply{200, "window.s = (window.s || 0) + 1;", "text/javascript", {}});
    WriteFile(dir + "/html/script.html", "<script src='" + Url(allowedPort, "/s.js") + "'></script>");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The round number in the query gives every load a new address. The page outside the
        // folder is loaded before each program page, so every round repeats the change from a
        // blocked page to a permitted one.
        ASSERT_TRUE(Load("file://" + dir + "/fetch.html?" + std::to_string(round)));
        ASSERT_TRUE(Load("file://" + dir + "/html/script.html?" + std::to_string(round)));
        EXPECT_EQ(Eval("String(window.s)").toString(), "1");
    }
}

// A dialog that answers WM_OPEN_URL with `keep` and records the URLs.
struct HostDialog : krgui::KRWnd<QWidget> {
    LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam) override {
        if (message != WM_OPEN_URL) return 0;
        // The message carries a pointer to a C string; the text is copied into urls and the
        // pointer isn't kept.
        urls.emplace_back(reinterpret_cast<const char*>(lParam));
        return keep;
    }
    std::vector<std::string> urls;
    // Nonzero means the dialog handles the link itself and the view stays where it is; 0 lets the
    // view load it.
    LRESULT keep = 1;
};

// Overrides the handler for "app:" commands, so they are listed here and the base class's handling
// doesn't run.
struct RecordingHtmlCtrl : CHtmlCtrl {
    void OnAppCmd(const QString& c) override { commands.push_back(c.toStdString()); }
    std::vector<std::string> commands;
};

TEST_F(WebViewTest, HtmlViewCommandsLinksAndOnLoadCall) {
    HostDialog dlg;
    dlg.resize(300, 200);
    auto* placeholder = new QLabel(&dlg);
    placeholder->setGeometry(10, 10, 200, 100);
    dlg.show();
    auto* ctrl = new RecordingHtmlCtrl;
    // Without a placeholder creation is refused, and the same control can still be created
    // properly afterwards.
    ASSERT_FALSE(ctrl->CreateFromStatic(nullptr, true));
    ASSERT_TRUE(ctrl->CreateFromStatic(placeholder, true));
    // The control covers the placeholder plus two pixels on every side: 10 - 2 = 8 for the
    // position, 200 + 4 and 100 + 4 for the size.
    EXPECT_EQ(ctrl->geometry(), QRect(8, 8, 204, 104));
    EXPECT_EQ(ctrl->parentWidget(), &dlg);

    int ctrlLoads = 0;
    // Adds 1 for a successful load and 0 for a failed one.
    QObject::connect(ctrl, &QWebEngineView::loadFinished, [&](bool ok) { ctrlLoads += ok; });
    // The same waiting evaluation as the fixture's Eval, but on the page of this control rather
    // than on view.
    auto eval = [&](const QString& src) {
        QVariant out;
        bool done = false;
        ctrl->page()->runJavaScript(src, QWebEngineScript::MainWorld, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        EXPECT_TRUE(krtest::WaitFor([&] { return done; }, 10s));
        return out;
    };
    web.SetPath("/other.html", Html("<p>other</p>"));
    web.SetPath("/view.html", Html("<script>window.loaded = [];"
                                   "function onLoaded(a) { loaded.push(a); }</script>"
                                   "<a id='l' href='/other.html'>o</a>"));
    // Set before navigating so that it applies to the first load. The quote in the argument would
    // end a script string early if it weren't escaped.
    ctrl->SetOnLoadCall("onLoaded", "x'y");
    ctrl->Navigate(QString::fromStdString(Url(allowedPort, "/view.html")));
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrlLoads == 1; }, 30s));
    ASSERT_TRUE(krtest::WaitFor([&] { return eval("loaded.join()").toString() == "x'y"; }, 10s));

    eval("location.href = 'APP:x'");
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrl->commands.size() == 1; }, 10s));
    // The same command again, in the other case of the scheme: repeated commands are delivered
    // each time and not merged.
    eval("location.href = 'app:x'");
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrl->commands.size() == 2; }, 10s));
    EXPECT_EQ(ctrl->commands, (std::vector<std::string>{"x", "x"}));

    // A forwarded link the parent keeps, then one it lets load.
    eval("document.getElementById('l').click()");
    ASSERT_TRUE(krtest::WaitFor([&] { return dlg.urls.size() == 1; }, 10s));
    EXPECT_EQ(dlg.urls[0], Url(allowedPort, "/other.html"));
    // Gives a load that should not happen the chance to show itself before the address is checked.
    krtest::ProcessQueued();
    EXPECT_EQ(ctrl->url().path(), "/view.html");
    dlg.keep = 0;
    // The on-load call will fail on a page without the function: a box.
    krtest::ModalWatcher boxes;
    eval("document.getElementById('l').click()");
    // Both conditions are needed: the address can change before the load has finished, and the
    // on-load call belongs to the finished load.
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrl->url().path() == "/other.html" && ctrlLoads == 2; }, 10s));
    EXPECT_EQ(dlg.urls.size(), 2u);
    ASSERT_TRUE(boxes.WaitForBoxes(1, 10s));
    EXPECT_TRUE(boxes.Seen()[0].text.startsWith("JSCall Error:"));
    // No call for about:blank, so no box.
    ctrl->Navigate("about:blank");
    // about:blank still counts as a successful load. Only the on-load call is left out, so the
    // number of boxes stays at one.
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrlLoads == 3; }, 10s));
    krtest::ProcessQueued();
    EXPECT_EQ(boxes.Seen().size(), 1u);
}

TEST_F(WebViewTest, HtmlViewWithoutForwardingLoadsLinks) {
    HostDialog dlg;
    auto* placeholder = new QLabel(&dlg);
    dlg.show();
    auto* ctrl = new CHtmlCtrl;
    // With false, a clicked link isn't offered to the parent. The dialog would keep a link by
    // default, so the load of other.html below also shows that it wasn't asked.
    ASSERT_TRUE(ctrl->CreateFromStatic(placeholder, false));
    int ctrlLoads = 0;
    QObject::connect(ctrl, &QWebEngineView::loadFinished, [&](bool ok) { ctrlLoads += ok; });
    web.SetPath("/other.html", Html("<p>other</p>"));
    web.SetPath("/view.html", Html("<a id='l' href='/other.html'>o</a>"));
    ctrl->Navigate(QString::fromStdString(Url(allowedPort, "/view.html")));
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrlLoads == 1; }, 30s));
    ctrl->page()->runJavaScript("document.getElementById('l').click()");
    ASSERT_TRUE(krtest::WaitFor([&] { return ctrl->url().path() == "/other.html" && ctrlLoads == 2; }, 10s));
    EXPECT_TRUE(dlg.urls.empty());
}

}  // namespace
