// The lesson rig's scripted pages in the real engine, served with the rig's
// actions by an in-process fake web service: the box and end-lesson pages
// answer with the button set for their text, and the chat page reports in,
// records each call the program makes (in the view and in the call log)
// and carries out the commands queued for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTimer>
#include <QWebEngineScript>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "DialogSimplWeb2.h"
#include "FakeWeb.h"
#include "KRTestGui.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "Rig.h"
#include "WebBrowser2.h"

static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

// The application as the pages see it: user 2001, and every other common
// call recorded.
struct PagesApp : CKrWinApp {
    void SendTextMessage(const std::string&, long) override {}
    void JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string& result) override {
        if (c == "portal" && !p.empty() && p[0] == "getPara") {
            result = "2001,,";
            return;
        }
        std::string line = c;
        for (const auto& a : p) line += "|" + a;
        commands.push_back(line);
    }
    void OnHtmlMsg(const std::string&) override {}
    std::vector<std::string> commands;
};

// The owner of the dialogs: the "app:" commands pages send it.
struct Owner : krgui::KRWnd<QWidget> {
    LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam) override {
        if (message == WM_HTML_MSG) {
            texts.push_back(reinterpret_cast<const char*>(lParam));
            krgui::FreeHeapText(lParam);
        }
        return 1;
    }
    std::vector<std::string> texts;
};

class RigPagesTest : public KRGuiTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kWebReady);
        KRGuiTest::SetUp();
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        fakeweb::ServeRig(web, [this](const std::string& c) {
            std::lock_guard<std::mutex> lk(lock);
            log.push_back(c);
        });
        web.ServeFiles("/rig", std::string(std::getenv("KR_SOURCE_DIR")) + "/tests/support/lessonrig/pages");
        port = web.AddListener();
        ASSERT_GT(port, 0);
        KRSetAllowedOrigins({Base()});
        app = std::make_unique<PagesApp>();
        app->DoInitInstance();
        owner = std::make_unique<Owner>();
    }
    void TearDown() override {
        owner.reset();
        app.reset();
        web.Stop();
        KRSetAllowedOrigins({});
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Asks the service "a=<query>" as the rig does.
    void Action(const std::string& query) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/pc/index.php?a=" + query);
        ASSERT_TRUE(r && r->status == 200) << query;
    }
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> lk(lock);
        for (const auto& l : log)
            if (l == line) return true;
        return false;
    }

    fakeweb::FakeWeb web;
    int port = 0;
    std::mutex lock;
    std::vector<std::string> log;
    std::unique_ptr<PagesApp> app;
    std::unique_ptr<Owner> owner;
};

// The box page shows the program's text, caption and type in its record and
// answers with the button set for a part of the text; the end-lesson page
// answers for "endLesson". Nothing set: no answer yet, asked again.
TEST_F(RigPagesTest, BoxAndEndLessonPagesAnswerAsTheTestSays) {
    struct Row {
        const char* page;
        int kind;
        const char* argument;  // the box's "text||caption||type"
        const char* logged;    // the page's record, once it has asked
        const char* pattern;   // escaped
        int button;
    } rows[] = {
        {"box.html", 5, "确定要离开本课时？||确认退出||1", R"(2001 box dispInfo ["确定要离开本课时？","确认退出","1"])",
         "%E7%A1%AE%E5%AE%9A", 1},
        {"box.html", 5, "a||b||c||4", R"(2001 box dispInfo ["a||b","c","4"])", "a%7C%7Cb", 7},
        {"endlesson.html", 1, nullptr, "2001 endLesson shown []", "endLesson", 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.page);
        CDialogSimplWeb2 dlg(r.kind, owner.get());
        dlg.SetPage(400, 200, "T", (Base() + "/rig/" + r.page).c_str(), false);
        if (r.argument) dlg.SetLoadScript("dispInfo", r.argument, true);
        dlg.SetShowAfterLoad(true, nullptr);
        dlg.SetStayHidden(true);
        // The answer is set only once the page has asked: it asks again.
        QTimer::singleShot(0, &dlg, [&] {
            EXPECT_TRUE(krtest::WaitFor([&] { return Logged(r.logged); }, 20s));
            Action(std::string("rigBoxAnswer&pattern=") + r.pattern + "&button=" + std::to_string(r.button));
        });
        EXPECT_EQ(dlg.DoModal(), r.button);
    }
}

// The chat page reports in after its load, records every call of a known
// function (in krRig.calls and the call log), and carries out its queued
// commands: "app:" reaches its owner, "cb:" the application.
TEST_F(RigPagesTest, ChatPageRecordsCallsAndRunsCommands) {
    CDialogSimplWeb2 dlg(6, owner.get());
    dlg.SetPage(300, 200, "chat", (Base() + "/rig/chat.html?sendMode=0").c_str(), false);
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(krtest::WaitFor(
        [&] { return !owner->texts.empty() && dlg.GetPageScript().HasDocument(); }, 30s));
    EXPECT_EQ(owner->texts, (std::vector<std::string>{"msgPageLoadOk"}));

    bool answered = false;
    ASSERT_TRUE(dlg.GetPageScript().CallScript("setTeacher", {"1001", "Alice"},
                                               [&](bool ok, const QVariant&) { answered = ok; }));
    ASSERT_TRUE(krtest::WaitFor([&] { return answered; }, 10s));
    QVariant calls;
    bool read = false;
    dlg.Browser()->page()->runJavaScript(QStringLiteral("JSON.stringify(krRig.calls)"), QWebEngineScript::MainWorld,
                                         [&](const QVariant& v) {
                                             calls = v;
                                             read = true;
                                         });
    ASSERT_TRUE(krtest::WaitFor([&] { return read; }, 10s));
    EXPECT_EQ(calls.toString().toStdString(), R"([{"fn":"setTeacher","args":["1001","Alice"]}])");
    EXPECT_TRUE(krtest::WaitFor([&] { return Logged(R"(2001 chat setTeacher ["1001","Alice"])"); }, 10s));

    Action("rigPush&who=2001&page=chat&cmd=cb%3Amsg%7Csend%7Chello");
    Action("rigPush&who=2001&page=chat&cmd=app%3AWinSomething");
    Action("rigPush&who=9&page=chat&cmd=app%3AnotMine");
    EXPECT_TRUE(krtest::WaitFor([&] { return owner->texts.size() >= 2; }, 10s));
    EXPECT_EQ(owner->texts, (std::vector<std::string>{"msgPageLoadOk", "WinSomething"}));
    EXPECT_EQ(app->commands, (std::vector<std::string>{"msg|send|hello"}));
}

}  // namespace
