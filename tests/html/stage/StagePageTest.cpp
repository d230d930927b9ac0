/*
 * Fixture code that runs the HTML pages in a real web view and lets tests look at them from both
 * sides. SetUp copies the html folder into a temporary directory and builds a recording
 * application and the view; Load must succeed before scripts, boxes or clicks mean anything.
 * Scripts and page loads finish asynchronously, so the helpers wait with a time limit until a
 * callback has changed a counter or flag. What the page asks of the application gathers in the
 * recorder, where tests can wait for it.
 */
#include "StagePageTest.h"

#include <stdlib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineScript>
#include <QtTest/QTest>
#include <filesystem>
#include <ostream>

#include "KRTestLogCapture.h"
#include "KRTestWeb.h"
#include "PageScript.h"
#include "WebBrowser2.h"

static const bool kWeb = krtest::PrepareWebEngine();

namespace stagepage {

using namespace std::chrono_literals;

void PrintTo(const Common& c, std::ostream* os) {
    *os << c.group;
    for (const auto& p : c.params) *os << " | " << p;
}

// Records the call, then looks for a prepared answer under the command and its first parameter:
// command "c" with {"7", "2"} looks up "c/7", without parameters "c/". When no answer is found, r
// stays as the caller passed it.
void RecordingApp::JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string& r) {
    common.push_back({c, p});
    const auto a = answers.find(c + "/" + (p.empty() ? std::string() : p[0]));
    if (a != answers.end()) r = a->second;
}

void StagePageTest::SetUp() {
    KRGuiTest::SetUp();
    const char* bin = getenv("KR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    char tmpl[] = "/tmp/kr_stagepage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::copy(std::filesystem::path(bin) / "html", std::filesystem::path(dir) / "html",
                          std::filesystem::copy_options::recursive);
    KRSetHtmlFolder(dir + "/html");
    app = std::make_unique<RecordingApp>();
    app->DoInitInstance();
    view = std::make_unique<CWebBrowser2>();
    // Adding ok counts successful loads only, so a failed load leaves Load waiting until its time
    // limit and returning false.
    QObject::connect(view.get(), &QWebEngineView::loadFinished, [this](bool ok) { loads += ok; });
    QObject::connect(view->Page(), &CKrWebPage::appCommand,
                     [this](const QString& c) { appCommands.push_back(c.toStdString()); });
}

void StagePageTest::TearDown() {
    view.reset();
    app.reset();
    KRSetHtmlFolder("");
    // SetUp may have stopped at an assertion before dir was set, hence the check for empty; the
    // error code keeps a failed removal from throwing.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

bool StagePageTest::Load(const std::string& page, int width, int height, const std::string& query) {
    view->resize(width, height);
    view->show();
    // Taken before Navigate, so that a load from an earlier page does not count as this one.
    const int before = loads;
    // A bare name is looked up in the stage folder; "x/a.html" is taken relative to html.
    const std::string folder = page.find('/') == std::string::npos ? "/html/stage/" : "/html/";
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(dir + folder + page));
    if (!query.empty()) url.setQuery(QString::fromStdString(query));
    view->Navigate(url.toString());
    return krtest::WaitFor([&] { return loads > before; }, 30s);
}

QVariant StagePageTest::Eval(const std::string& src) {
    QVariant out;
    bool done = false;
    view->page()->runJavaScript(QString::fromStdString(src), QWebEngineScript::MainWorld,
                                [&](const QVariant& v) {
                                    out = v;
                                    done = true;
                                });
    EXPECT_TRUE(krtest::WaitFor([&] { return done; }, 10s)) << src;
    return out;
}

StagePageTest::Result StagePageTest::Call(const std::string& name, const std::vector<std::string>& args) {
    CPageScript ps;
    Result r;
    bool done = false;
    EXPECT_TRUE(ps.SetDocument(view->page()));
    EXPECT_TRUE(ps.CallScript(name, args, [&](bool ok, const QVariant& v) {
        r.ok = ok;
        r.value = v;
        done = true;
    }));
    EXPECT_TRUE(krtest::WaitFor([&] { return done; }, 10s)) << name;
    EXPECT_TRUE(r.ok) << name << ": " << ps.m_strError;
    return r;
}

// Returns left, top, width and height in rounded viewport pixels, or an empty vector when no
// element has the id, which Click detects by the size.
std::vector<int> StagePageTest::Box(const std::string& id) {
    const QString json =
        Eval("(function (e) { if (!e) return '[]'; var r = e.getBoundingClientRect();"
             " return JSON.stringify([Math.round(r.left), Math.round(r.top), Math.round(r.width),"
             " Math.round(r.height)]); })(document.getElementById('" +
             id + "'))")
            .toString();
    std::vector<int> out;
    for (const auto& v : QJsonDocument::fromJson(json.toUtf8()).array()) out.push_back(v.toInt());
    return out;
}

void StagePageTest::Click(const std::string& id, int dx) {
    const std::vector<int> b = Box(id);
    ASSERT_EQ(b.size(), 4u) << id;
    ASSERT_GT(b[2], 0) << id << " is not shown";
    // A negative dx means the middle: for a box of 10, 20, 100, 30 that is (60, 35), while dx 5
    // gives (15, 35).
    const QPoint at(b[0] + (dx >= 0 ? dx : b[2] / 2), b[1] + b[3] / 2);
    // Mouse events must go to the inner widget that renders the page, which the view exposes as
    // its focus proxy.
    QWidget* target = view->focusProxy();
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
}

// Here n is the total recorded since SetUp, not the number of further calls.
bool StagePageTest::WaitCommon(size_t n) {
    return krtest::WaitFor([&] { return app->common.size() >= n; }, 10s);
}

void StagePageTest::ExpectRefused(const std::vector<BadCall>& calls) {
    // What a refusal writes into the log.
    static const char kComplaint[] = ", called with ";
    KRStdoutLogCapture log(0x7F);
    int n = 0;
    for (const auto& c : calls) {
        Call(c.fn, c.args);
        ++n;
        // Waiting for at least n and then checking for exactly n also catches a call that
        // complains twice.
        EXPECT_TRUE(krtest::WaitFor([&] { return log.Count(kComplaint) >= n; }, 10s)) << c.fn;
        EXPECT_EQ(log.Count(kComplaint), n) << c.fn;
        EXPECT_TRUE(log.Has("CKrWebPage", c.fn)) << c.fn;
    }
}

}  // namespace stagepage
