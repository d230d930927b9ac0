// The lesson object's message boxes on the real engine (the program's own
// box page from the build's html folder, or a resource page of the fake web
// service), how it reports failed web requests, and its processing window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWebEngineScript>
#include <QtTest/QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DialogSimplWeb2.h"
#include "DialogWebProcess.h"
#include "InfoBaseKit.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "NoteUtility.h"
#include "VentrelInfoEducation.h"
#include "WebBrowser2.h"
#include "WebTestKit.h"

// Opens real message boxes and the processing window on the web engine and checks what their pages
// show and which answers come back. A box blocks its caller in a modal loop, so a timer-driven
// answerer finds it, reads its page by script, records the state and then lets the test click or
// press a key. The fixture makes a stage window the main window, which passes web results on to
// the lesson object and keeps other messages for counting. The engine is prepared in this static
// initialiser, before main and thus before a test can create the application.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

class BoxLesson : public CVentrelInfoEducation {
public:
    explicit BoxLesson(const std::string& programFolder) { m_programFolder = programFolder; }
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        // With record off the real box opens and blocks until it is answered; with it on the call
        // returns 1 at once, as if button 1 had been pressed.
        if (!record) return CVentrelInfoEducation::ShowMsgBox(text, caption, type);
        boxes.push_back({text, caption, type});
        return 1;
    }
    void AddResourcePage(int key, const std::string& url) {
        ResourceUrlItem r;
        r.key = key;
        r.value = url;
        m_vecResourceUrls.push_back(r);
    }
    bool record = false;  // boxes recorded instead of shown
    std::vector<ShownBox> boxes;
};

// The stage's part: web results go to the lesson object, the rest is kept.
struct StageWnd : krgui::KRWnd<QObject> {
    // Once info is null, a web result is just noted like other messages, and its lParam is not
    // followed.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_WEB_ACCESS_RESULT && info) {
            info->OnWebAccessResult(reinterpret_cast<JsonReaderParam*>(lParam));
            return 0;
        }
        seen.push_back({message, wParam, lParam});
        return 0;
    }
    int Count(UINT message) const {
        int n = 0;
        for (const auto& m : seen) n += m.message == message;
        return n;
    }
    struct Msg {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Not owned. It has to be set to null before the lesson object is destroyed, or a late web
    // result would be passed to a dead object.
    CVentrelInfoEducation* info = nullptr;
    std::vector<Msg> seen;
};

// What a box showed when its page had sized it.
struct Shown {
    // Turns null when the dialog is deleted, which is how the tests see that a closed box is
    // really gone.
    QPointer<CDialogSimplWeb2> dlg;
    QRect geometry;
    bool topMost = false;
    QWidget* parent = nullptr;
    std::string title;
    int nesting = 0;
    // From the page: caption, text as markup, button numbers, seconds left,
    // and what a test page was given.
    std::string caption, html, buttons, left, got;
};

// Acts on every box that shows up, from a timer: it works inside any modal
// loop and never blocks one.
class BoxAnswerer : public QObject {
public:
    // The timer keeps firing inside the nested event loop of a modal box, while the test's own
    // code is still waiting in ShowMsgBox.
    explicit BoxAnswerer(std::function<void(const Shown&)> act) : m_act(std::move(act)) {
        connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
        m_timer.start(30);
    }
    const std::vector<Shown>& Seen() const { return m_seen; }

private:
    void Tick() {
        for (QWidget* w : QApplication::allWidgets()) {
            auto* d = qobject_cast<CDialogSimplWeb2*>(w);
            if (!d || !d->isVisible() || !d->IsLoaded()) continue;
            bool known = false;
            // The list holds guarded pointers: the entry of a deleted dialog is null, so a new
            // dialog at the same address is not mistaken for the old one.
            for (const auto& h : m_handled) known = known || h == d;
            if (known) continue;
            // Marked before the page is asked. The script answers later, and further ticks in
            // between would otherwise ask again and act twice on one box.
            m_handled.emplace_back(d);
            QPointer<CDialogSimplWeb2> p(d);
            // Gives five strings in the order read below, empty where the page lacks the element.
            // It runs in the main world because window.got is set there by the test page's own
            // script.
            d->Browser()->page()->runJavaScript(
                "(function () { function t(id) { var e = document.getElementById(id); return e ? "
                "e.textContent : ''; }"
                " var x = document.getElementById('text');"
                " var b = Array.prototype.map.call(document.querySelectorAll('#buttons button'),"
                "   function (e) { return e.getAttribute('data-id'); }).join(',');"
                " return [t('caption'), x ? x.innerHTML : '', b, t('left'),"
                "   window.got === undefined ? '' : String(window.got)]; })()",
                QWebEngineScript::MainWorld, [this, p](const QVariant& v) {
                    // The box may have closed between the question and the page's answer.
                    if (!p) return;
                    const QVariantList l = v.toList();
                    Shown s;
                    s.dlg = p;
                    s.geometry = p->geometry();
                    s.topMost = p->windowFlags() & Qt::WindowStaysOnTopHint;
                    s.parent = p->parentWidget();
                    s.title = p->windowTitle().toStdString();
                    s.nesting = CVentrelInfoEducation::MsgBoxNesting();
                    auto at = [&](int i) {
                        return i < l.size() ? l[i].toString().toStdString() : std::string();
                    };
                    s.caption = at(0);
                    s.html = at(1);
                    s.buttons = at(2);
                    s.left = at(3);
                    s.got = at(4);
                    // Recorded before the action runs, so a handler can tell from Seen().size()
                    // which box it is dealing with. The action gets the local copy, which stays
                    // valid if a nested box makes the list grow.
                    m_seen.push_back(s);
                    m_act(s);
                });
        }
    }

    std::function<void(const Shown&)> m_act;
    QTimer m_timer;
    std::vector<QPointer<CDialogSimplWeb2>> m_handled;
    std::vector<Shown> m_seen;
};

// A guarded pointer to a deleted dialog arrives here as null, and the call then does nothing.
void RunScript(CDialogSimplWeb2* d, const QString& src) {
    if (d) d->Browser()->page()->runJavaScript(src, QWebEngineScript::MainWorld);
}

// Buttons are found by their answer number, not their position: 7 clicks button[data-id="7"]. If
// the page has no such button the script fails and the box stays open.
void Click(CDialogSimplWeb2* d, int button) {
    RunScript(d, QStringLiteral("document.querySelector('button[data-id=\"%1\"]').click()").arg(button));
}

// Enter answers the default button, once the page has named it.
void PressEnter(QPointer<CDialogSimplWeb2> d) {
    if (!d) return;
    // A result of 0 means the page has not named its default yet, and without a focus proxy there
    // is no widget to take the key. Both are tried again after 30 ms; the dialog is the timer's
    // context, so the retry lapses if it is deleted.
    if (d->ModalResult() == 0 || !d->Browser()->focusProxy()) {
        QTimer::singleShot(30, d, [d] { PressEnter(d); });
        return;
    }
    QTest::keyClick(d->Browser()->focusProxy(), Qt::Key_Return);
}

class BoxTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal failure in the base SetUp returns from that function but not from this one, so
        // it has to be checked before its results are used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        const char* bin = getenv("KR_BIN_DIR");
        // The test runner has to set KR_BIN_DIR to the build folder, which holds the html folder
        // with the box page.
        ASSERT_NE(bin, nullptr);
        binDir = bin;
        data = dir + "/data";
        mkdir(data.c_str(), 0700);
        setenv("TAVREN_DATA_ROOT", data.c_str(), 1);
        KRSetHtmlFolder(binDir + "/html");
        KRSetAllowedOrigins({Url("/")});
        CDialogWebProcess::SetProgramFolder(binDir);
        // Messages for the main window now reach the stage, which is how web results get to the
        // lesson object and refusals get counted.
        g_hMainWnd = stage.GetSafeHwnd();
        owner = std::make_unique<QWidget>();
        // A fixed place and size, on which the expected box position is calculated.
        owner->setGeometry(100, 100, 800, 600);
        owner->show();
        g_pTopWnd = owner.get();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<BoxLesson>(binDir);
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
        stage.info = info.get();
    }
    void TearDown() override {
        // Cut first, so that messages delivered during the teardown cannot reach the lesson object
        // once it is gone.
        stage.info = nullptr;
        info.reset();
        // Delivers what is still queued while the stage and the owner window exist; the globals
        // are cleared after that.
        krtest::ProcessQueued();
        g_pTopWnd = nullptr;
        owner.reset();
        g_hMainWnd = 0;
        CDialogWebProcess::SetProgramFolder("");
        KRSetAllowedOrigins({});
        KRSetHtmlFolder("");
        unsetenv("TAVREN_DATA_ROOT");
        WebTest::TearDown();
    }
    // What the processing window's page shows.
    static std::string ProcessText(CDialogWebProcess* proc) {
        std::string out;
        bool done = false;
        proc->Browser()->page()->runJavaScript(
            "var m = document.getElementById('msg'); m ? m.textContent : ''", QWebEngineScript::MainWorld,
            [&](const QVariant& v) {
                out = v.toString().toStdString();
                done = true;
            });
        krtest::WaitFor([&] { return done; }, 5s);
        return out;
    }

    std::string binDir, data;
    StageWnd stage;
    std::unique_ptr<QWidget> owner;
    MemberRecord record;
    // Declared before info so that it is destroyed after it, since the lesson object is given this
    // raw pointer.
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<BoxLesson> info;
};

TEST_F(BoxTest, LocalPageShowsTheBoxAndAnswersItsButton) {
    enum How { kClick, kEnter, kWait };
    struct Row {
        const char* text;
        const char* caption;
        unsigned type;
        How how;
        int button;  // clicked
        const char* wantCaption;
        const char* wantHtml;
        const char* wantButtons;
        // 0 means that no countdown is expected on the page.
        int seconds;  // of the caption
        int want;
    };
    // The low part of the type picks the buttons: 0 gives 1, 4 gives 6 and 7, 3 gives 6, 7 and 2.
    // 0x100 moves the default to the second button, so Enter returns 7 there, and 0x40000 makes
    // the box top-most.
    const Row rows[] = {
        // The program's markup stays; a line break becomes one; no caption is "信息提示".
        {"<b>粗</b>\n第二行", "", 0, kClick, 1, "信息提示", "<b>粗</b><br>第二行", "1", 0, 1},
        // Top-most, and the seconds of the caption count down.
        {"清空吗？", "提示@10", 0x40000 | 4, kClick, 7, "提示", "清空吗？", "6,7", 10, 7},
        // Enter answers the default button (here the second).
        {"保存？", "保存", 0x100 | 3, kEnter, 0, "保存", "保存？", "6,7,2", 0, 7},
        // Time runs out: an answer of its own, neither yes nor no.
        {"稍后关闭", "提示@3", 4, kWait, 0, "提示", "稍后关闭", "6,7", 3, KR_IDTIMEOUT},
        // A text meant as plain text is never markup.
        {"<b>原样</b>", "提示", KR_MB_PLAINTEXT, kClick, 1, "提示", "&lt;b&gt;原样&lt;/b&gt;", "1", 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Must exist before ShowMsgBox is called, as that call does not return until the box is
        // answered or times out. The kWait row does neither click nor key.
        BoxAnswerer answerer([&](const Shown& s) {
            if (r.how == kClick) Click(s.dlg, r.button);
            if (r.how == kEnter) PressEnter(s.dlg);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(info->ShowMsgBox(r.text, r.caption, r.type), r.want);
        if (r.how == kWait) {
            // Half a second of slack for timer precision: the three-second row has to last at
            // least 2.5 seconds.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(r.seconds) - 500ms);
        }
        ASSERT_EQ(answerer.Seen().size(), 1u);
        const Shown& s = answerer.Seen()[0];
        EXPECT_EQ(s.caption, r.wantCaption);
        EXPECT_EQ(s.html, r.wantHtml);
        EXPECT_EQ(s.buttons, r.wantButtons);
        if (r.seconds) {
            // Read as it counts down.
            const int left = atoi(s.left.c_str());
            // The number is read and the whole text rebuilt from it, so "9秒" passes for a limit of
            // 10 while a missing unit or extra text fails.
            EXPECT_TRUE(left > 0 && left <= r.seconds && s.left == std::to_string(left) + "秒") << s.left;
        } else {
            EXPECT_EQ(s.left, "");
        }
        // The window title keeps the caption as given, "提示@10", while the page shows it without
        // the seconds.
        EXPECT_EQ(s.title, *r.caption ? r.caption : "信息提示");
        EXPECT_EQ(s.topMost, (r.type & 0x40000) != 0);
        EXPECT_EQ(s.parent, owner.get());
        EXPECT_EQ(s.nesting, 1);
        // Centred on the window on top.
        EXPECT_EQ(s.geometry.width(), 378);
        // For the 800 wide owner at x 100 this is 100 + 422 / 2 = 311.
        EXPECT_EQ(s.geometry.x(), owner->geometry().x() + (800 - 378) / 2);
        EXPECT_EQ(CVentrelInfoEducation::MsgBoxNesting(), 0);
        // The dialog may outlive the call by a moment, so its deletion is waited for.
        EXPECT_TRUE(krtest::WaitFor([&] { return s.dlg.isNull(); }, 5s));  // deleted
    }
}

// The check for programs that slow a lesson down asks through the lesson
// object's box; "yes" on the page ends the program.
TEST_F(BoxTest, InterferingProgramQuestionIsAnsweredOnItsPage) {
    const std::string sleep = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    // The check looks processes up by name, so a copy of sleep under a listed name stands in for
    // the real program.
    const std::string exe = dir + "/emule.exe";
    ASSERT_EQ(system(("cp '" + sleep + "' '" + exe + "'").c_str()), 0);
    std::string a0 = exe, a1 = "60";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Comparing with our own pid makes sure the name belongs to the process started here and not
    // to another one.
    const bool seen = krtest::WaitFor([&] { return FindProcessIdByName("emule.exe") == pid; }, 5s);
    // Done before the assertion leaves the test, or the copy would run on for its 60 seconds.
    if (!seen) kill(pid, SIGKILL);
    ASSERT_TRUE(seen);

    BoxAnswerer answerer([](const Shown& s) { Click(s.dlg, 6); });
    EXPECT_EQ(CheckInterferingPrograms([&](const std::string& text, const std::string& caption,
                                           unsigned type) { return info->ShowMsgBox(text, caption, type); }),
              1);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    const Shown& s = answerer.Seen()[0];
    EXPECT_EQ(s.caption, "提示");
    EXPECT_EQ(s.buttons, "6,7");
    EXPECT_TRUE(s.topMost);
    EXPECT_NE(s.html.find("电驴"), std::string::npos) << s.html;
    // Ended (another part of the test program may reap it first).
    EXPECT_TRUE(krtest::WaitFor(
        [&] {
            int status = 0;
            // Either this call reaps the ended child, or it has been reaped elsewhere and its name
            // is no longer found.
            return waitpid(pid, &status, WNOHANG) == pid || FindProcessIdByName("emule.exe") == 0;
        },
        5s));
    // Collects the child if the name check ended the wait; WNOHANG keeps it from blocking.
    waitpid(pid, nullptr, WNOHANG);
}

TEST_F(BoxTest, BoxInsideABoxSitsTwentyFivePixelsFurther) {
    int inner = -1;
    BoxAnswerer answerer([&](const Shown& s) {
        // The outer box is already in the list when its handler runs, so a size of 1 means the
        // outer and 2 the inner box.
        if (answerer.Seen().size() == 1) {
            // The outer box opens another while it is up.
            QTimer::singleShot(0, s.dlg, [&, outer = s.dlg] {
                inner = info->ShowMsgBox("同样的话", "内", 4);
                Click(outer, 1);
            });
        } else {
            Click(s.dlg, 6);
        }
    });
    EXPECT_EQ(info->ShowMsgBox("同样的话", "外", 0), 1);
    EXPECT_EQ(inner, 6);
    ASSERT_EQ(answerer.Seen().size(), 2u);
    const Shown& a = answerer.Seen()[0];
    const Shown& b = answerer.Seen()[1];
    EXPECT_EQ(a.nesting, 1);
    EXPECT_EQ(b.nesting, 2);
    // Both boxes carry the same text and so come out at the same size. Centring alone would put
    // them on the same spot, which leaves the nesting as the cause of the offset.
    EXPECT_EQ(b.geometry.topLeft(), a.geometry.topLeft() + QPoint(25, 25));
    EXPECT_EQ(CVentrelInfoEducation::MsgBoxNesting(), 0);
}

TEST_F(BoxTest, ResourcePageGetsTheArgumentAndGivesTheResult) {
    // The page sizes its window through an app: address. Its dispInfo returns 6, but the call
    // below is expected to give 7: the answer is what app:MsgBox7 names, not the function's return
    // value.
    web.SetPath(
        "/res/box.html",
        fakeweb::Reply{200,
                       "<!doctype html><html><head><meta charset='utf-8'></head><body><script>"
                       "function dispInfo(a) { window.got = a; location.href = 'app:SetWinSize300,120';"
                       " return 6; }</script></body></html>",
                       "text/html; charset=utf-8",
                       {}});
    info->AddResourcePage(98, Url("/res/box.html"));
    std::string url;
    BoxAnswerer answerer([&](const Shown& s) {
        // Read while the box is up, as the dialog is deleted after its answer.
        url = s.dlg->Browser()->url().toString().toStdString();
        RunScript(s.dlg, "location.href = 'app:MsgBox7'");
    });
    EXPECT_EQ(info->ShowMsgBox("文本 a||b", "标题@5", 0x40004), 7);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    // Text, caption and type are joined by "||" with no escaping, so a "||" in the text arrives
    // unchanged. The type is in decimal: 0x40004 is 262148, and the caption keeps its "@5".
    EXPECT_EQ(answerer.Seen()[0].got, "文本 a||b||标题@5||262148");
    EXPECT_EQ(answerer.Seen()[0].geometry.size(), QSize(300, 120));
    EXPECT_EQ(url, Url("/res/box.html?_tv=0"));
}

TEST_F(BoxTest, WebErrorsTable) {
    // The boxes are recorded, so the table runs without a page or a modal loop.
    info->record = true;
    const std::string digest = "e10adc3949ba59abbe56e057f20f883e";
    struct Row {
        uint8_t func;
        int code;
        uint8_t flags;
        bool refused;
        const char* caption;  // null: no box
    };
    // Function 33 with code 21 is the refusal: it brings a box even with no flags set and posts
    // WM_UPLOAD_REFUSED. The other rows show a box if JRP_SHOW_ERROR is set, and rows without it
    // are just logged.
    const Row rows[] = {
        {33, 21, 0, true, "不能上传@10"}, {33, 20, JRP_SHOW_ERROR, false, "Web访问失败@15"},
        {33, -1, 0, false, nullptr},      {34, 25, JRP_SHOW_ERROR, false, "Web访问失败@15"},
        {36, 5, 0, false, nullptr},
    };
    const std::string text = "准备上传<i>录像</i>时web返回错误。";
    const std::string errInfo = "空间<b>已满</b>";
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.func) << " " << r.code);
        info->boxes.clear();
        stage.seen.clear();
        // The log grows over the whole run; its length before the call is used below to cut out
        // what this row added.
        const std::string before = LogText();
        JsonReaderParam p;
        p.byFuncNum = r.func;
        p.byFlags = r.flags;
        p.strUrl =
            "http://127.0.0.1/pc/index.php?a=lessonManager&psw=" + digest + "&n=" + std::to_string(r.code);
        info->ShowWebAccessError(&p, text, r.code, errInfo);
        // The refusal is posted to the stage, so it is counted after the queue has been run.
        krtest::ProcessQueued();
        EXPECT_EQ(stage.Count(WM_UPLOAD_REFUSED), r.refused ? 1 : 0);
        if (r.caption) {
            ASSERT_EQ(info->boxes.size(), 1u);
            EXPECT_EQ(info->boxes[0].caption, r.caption);
            EXPECT_EQ(info->boxes[0].type, 0x40000u);
            // A refusal shows the service's errInfo, other failures the caller's text. Both reach
            // the box with their markup escaped.
            EXPECT_EQ(info->boxes[0].text, r.refused ? "空间&lt;b&gt;已满&lt;/b&gt;"
                                                     : "准备上传&lt;i&gt;录像&lt;/i&gt;时web返回错误。");
        } else {
            EXPECT_TRUE(info->boxes.empty());
        }
        const std::string added = LogText().substr(before.size());
        if (r.refused) {
            EXPECT_EQ(added.find("lessonManager"), std::string::npos);
        } else {
            // The address is logged with the psw value replaced by ***, while the parameters
            // around it stay readable.
            EXPECT_NE(added.find(text + "  http://127.0.0.1/pc/index.php?a=lessonManager&psw=***&n=" +
                                 std::to_string(r.code)),
                      std::string::npos)
                << added;
        }
        EXPECT_EQ(added.find(digest), std::string::npos);
    }
    info->boxes.clear();
    // Without a parameter block even the refusal code brings no box.
    info->ShowWebAccessError(nullptr, text, 21, errInfo);
    EXPECT_TRUE(info->boxes.empty());
}

TEST_F(BoxTest, RefusedUploadStartShowsTheServiceTextEscaped) {
    record.sceneGuest.unUid = 1001;
    record.sceneGuest.bLogined = 1;
    record.SetPswDigest("e10adc3949ba59abbe56e057f20f883e");
    info->SetLoginUserType(1);
    // The errInfo holds an image whose error handler would answer the box with 9, so markup that
    // got through would show in the page and could close the box.
    web.SetAction(
        "lessonManager",
        fakeweb::Reply::Json(
            R"({"error":21,"errInfo":"空间已满<img src=x onerror=\"location.href='app:MsgBox9'\">"})"));
    // The 300 ms leave time for such a handler to run before button 1 is clicked.
    BoxAnswerer answerer(
        [&](const Shown& s) { QTimer::singleShot(300, s.dlg, [d = s.dlg] { Click(d, 1); }); });
    // True means the request has been started. The refusal comes back through the stage while
    // WaitFor runs the event loop, and the box opens from there.
    ASSERT_TRUE(info->LessonVideoUploadStart(88, 5, 1000, 60, dir + "/v.edu"));
    ASSERT_TRUE(krtest::WaitFor([&] { return !answerer.Seen().empty(); }, 30s));
    const Shown s = answerer.Seen()[0];
    EXPECT_EQ(s.caption, "不能上传");
    const int left = atoi(s.left.c_str());  // counting down from ten
    EXPECT_TRUE(left > 0 && left <= 10 && s.left == std::to_string(left) + "秒") << s.left;
    // Read back through innerHTML, which writes angle brackets in text as entities but leaves
    // quotes as they are.
    EXPECT_EQ(s.html, "空间已满&lt;img src=x onerror=\"location.href='app:MsgBox9'\"&gt;");
    ASSERT_TRUE(krtest::WaitFor([&] { return s.dlg.isNull(); }, 10s));
    EXPECT_EQ(stage.Count(WM_UPLOAD_REFUSED), 1);
    EXPECT_EQ(info->FtpActiveCount(), 0);
}

TEST_F(BoxTest, ProcessWindow) {
    RecordingWnd escWnd;
    // The first call makes the window hidden.
    EXPECT_TRUE(info->ShowWebDialog("初始化，不显示!"));
    QPointer<CDialogWebProcess> proc = info->GetWebDialog();
    ASSERT_FALSE(proc.isNull());
    EXPECT_FALSE(proc->isVisible());
    EXPECT_TRUE(CVentrelInfoEducation::IsWebDialogShown());
    // Shown: a second call changes nothing.
    EXPECT_FALSE(info->ShowWebDialog("另一个"));
    EXPECT_FALSE(info->OpenWebDialog(escWnd.GetSafeHwnd(), "另一个"));
    EXPECT_EQ(info->GetWebDialogText(), "初始化，不显示!");
    EXPECT_FALSE(proc->isVisible());
    info->HideWebDialog();
    EXPECT_FALSE(CVentrelInfoEducation::IsWebDialogShown());

    EXPECT_TRUE(info->OpenWebDialog(escWnd.GetSafeHwnd(), "正在上传"));
    EXPECT_EQ(info->GetWebDialog(), proc.data());  // the same window again
    EXPECT_TRUE(proc->isVisible());
    EXPECT_TRUE(proc->windowFlags() & Qt::WindowStaysOnTopHint);
    // The page loads on its own time, so the text is asked for until it appears.
    ASSERT_TRUE(krtest::WaitFor([&] { return ProcessText(proc) == "正在上传"; }, 30s)) << ProcessText(proc);
    info->SendTextToWebDialog("<b>50%</b>");
    // textContent equal to the literal tags means that the text was put in as text, not as markup.
    ASSERT_TRUE(krtest::WaitFor([&] { return ProcessText(proc) == "<b>50%</b>"; }, 30s)) << ProcessText(proc);
    // Later texts change the page, while this keeps the text the window was opened with.
    EXPECT_EQ(info->GetWebDialogText(), "正在上传");

    // Esc tells the window given and closes nothing.
    ASSERT_TRUE(krtest::WaitFor([&] { return proc->Browser()->focusProxy() != nullptr; }, 5s));
    QTest::keyClick(proc->Browser()->focusProxy(), Qt::Key_Escape);
    krtest::ProcessQueued();
    EXPECT_EQ(escWnd.Of(WM_WEB_ESC_KEY).size(), 1u);
    EXPECT_TRUE(proc->isVisible());

    // Hidden, then a text shows it again.
    info->HideWebDialog();
    EXPECT_FALSE(proc->isVisible());
    info->SendTextToWebDialog("再次");
    EXPECT_TRUE(proc->isVisible());

    // The window goes with the object.
    EXPECT_TRUE(info->ShowWebDialog("x"));
    stage.info = nullptr;
    info.reset();
    // Checked without running the event loop, so the window has to be deleted within the object's
    // destructor.
    EXPECT_TRUE(proc.isNull());
    EXPECT_FALSE(CVentrelInfoEducation::IsWebDialogShown());
}

TEST_F(BoxTest, NothingWithoutTheWindow) {
    // No window yet: texts and hiding do nothing.
    info->SendTextToWebDialog("x");
    info->HideWebDialog();
    // Neither call above has created the window.
    EXPECT_EQ(info->GetWebDialog(), nullptr);
    EXPECT_FALSE(CVentrelInfoEducation::IsWebDialogShown());
}

}  // namespace
