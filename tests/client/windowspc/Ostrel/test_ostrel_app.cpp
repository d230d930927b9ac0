// The lesson client's application object: the page commands with a test
// stage, its message boxes, and another site's log-in page through the real
// engine against the fake web service (its page on 127.0.0.1 and a second
// origin on 127.0.0.2).
#include <algorithm>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DialogLogin.h"
#include "DialogSimplWeb2.h"
#include "HttpJsonReader.h"
#include "InfoBaseKit.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRSecretStore.h"
#include "KRTestSecretService.h"
#include "KRTestWeb.h"
#include "LoginDlgRules.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "SkinButton.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "WebBrowser2.h"
#include "WebTestKit.h"

// The initializer runs during static initialization, before main and so before a fixture can reach
// krtest::GuiApp(). Qt WebEngine has to be set up before the Qt application object exists, so this
// cannot move into SetUp.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

// Remembered passwords need a secret service: a private keyring for the
// whole program, there before anything asks for one.
class KeyringEnvironment : public ::testing::Environment {
public:
    // A fatal failure in a global environment's SetUp makes googletest skip the tests, so a
    // keyring that does not start gives this one error instead of a failure in each log-in test.
    void SetUp() override { ASSERT_TRUE(m_keyring.Start(true)) << m_keyring.Error(); }
    void TearDown() override { m_keyring.Stop(); }

private:
    KRTestSecretService m_keyring;
};
// The variable exists so that the registration runs before RUN_ALL_TESTS. Googletest takes
// ownership of the environment and deletes it, so nothing here may delete it.
const auto* const g_keyringEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

struct StageCall {
    std::string group;
    std::vector<std::string> params;
};

// The stage window's side as a recorder; its handlers answer "<group>-ok".
struct TestStage : CStageJsIFace {
    // The call is stored and the answer set before onCall runs, so a hook that opens a box, and
    // with it a nested event loop, already finds the call recorded. Tests that leave onCall empty
    // skip the hook.
    void Record(const char* group, const std::vector<std::string>& p, std::string& result) {
        calls.push_back({group, p});
        result = std::string(group) + "-ok";
        if (onCall) onCall();
    }
    void OnJsCallQb(const std::vector<std::string>& p, std::string& r) override { Record("qb", p, r); }
    void OnJsCallBs(const std::vector<std::string>& p, std::string& r) override { Record("bs", p, r); }
    void OnJsCallTeacherTools(const std::vector<std::string>& p, std::string& r) override {
        Record("teacherTools", p, r);
    }
    void OnJsCallTools(const std::vector<std::string>& p, std::string& r) override { Record("Tools", p, r); }
    void OnJsCallTc(const std::vector<std::string>& p, std::string& r) override { Record("tc", p, r); }
    void OnJsCallMsg(const std::vector<std::string>& p, std::string& r) override { Record("msg", p, r); }
    void OnJsCallAsk(const std::vector<std::string>& p, std::string& r) override { Record("ask", p, r); }
    // Joins the three values into one string for comparison: text "hi", number 3 and flag 1 become
    // "hi|3|1".
    void SendTextMessage(const std::string& text, long number, int flag) override {
        chat.push_back(text + "|" + std::to_string(number) + "|" + std::to_string(flag));
    }
    std::vector<StageCall> calls;
    std::vector<std::string> chat;
    std::function<void()> onCall;
};

// A login dialog that only records the texts it is handed.
struct TextDialog : CLoginDlgIFace {
    // The QDialog is a member of this object, which a test keeps on its stack. The application
    // merely borrows it, so the test has to take it back with SetLoginDlg(nullptr) before the
    // object goes out of scope.
    QDialog* GetDialog() override { return &dlg; }
    void SetKind(uint8_t) override {}
    void SetVentrel(CVentrelInfoBase*) override {}
    bool CreateDlg() override { return true; }
    void SetExternalLoginText(const std::string& text) override { texts.push_back(text); }
    bool AutoLoginLast(int*) override { return false; }
    bool AutoLoginNamed(int*, const char*) override { return false; }
    QDialog dlg;
    std::vector<std::string> texts;
};

// Opens the application's login dialog pointer to the tests. Dialog() uses dynamic_cast, so it
// gives null both when no dialog exists and when a TextDialog has been put in.
struct TestApp : COstrelApp {
    void SetLoginDlg(CLoginDlgIFace* d) { m_pDlgLogin = d; }
    CDialogLogin* Dialog() const { return dynamic_cast<CDialogLogin*>(GetLoginDlg()); }

protected:
    // The dialog paints from the build's skin.
    CLoginDlgIFace* NewLoginDlg() override {
        // The static_cast is unchecked: it relies on COstrelApp::NewLoginDlg making a
        // CDialogLogin. The program path is set before the dialog is handed back, so the caller's
        // later steps already find the skin.
        auto* d = static_cast<CDialogLogin*>(COstrelApp::NewLoginDlg());
        d->SetProgramPath(krtest::SkinRoot());
        return d;
    }
};

// Stands in for the HTML message box: it records the request and returns 7, which lets a test tell
// a box routed to the lesson object from a plain one answered with KR_IDOK.
struct TestLesson : CVentrelInfoEducation {
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 7;
    }
    std::vector<ShownBox> boxes;
};

// Wires the application object to a lesson object, a JSON reader and the fake web service. The
// links are raw pointers and the global g_pVentrel, so the order of creation and release matters.
// The reader is declared before info and app and therefore outlives both.
class OstrelAppTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // checked here before its server is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // The other loopback address gives pages a different host and therefore a different
        // origin, although the same fake serves them.
        secondPort = web.AddListenerOn("127.0.0.2");
        ASSERT_GT(secondPort, 0);
        // The pages are read from the source tree, so KR_SOURCE_DIR must be set in the
        // environment.
        web.ServeFiles("/pages", std::string(getenv("KR_SOURCE_DIR")) + "/tests/peers/fake_web/pages");
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<TestLesson>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&member);
        g_pVentrel = info.get();
        app = std::make_unique<TestApp>();
        app->DoInitInstance();
    }
    // The application goes first, while the lesson object it can reach through g_pVentrel is still
    // alive. The global is cleared before that object is deleted, and queued events are then run
    // before the base takes the server down. The allowed origins are reset so that they do not
    // carry over into the next test.
    void TearDown() override {
        app.reset();
        g_pVentrel = nullptr;
        info.reset();
        krtest::ProcessQueued();
        KRSetAllowedOrigins({});
        WebTest::TearDown();
    }
    // The result starts empty, so "" from this helper means that the command wrote no answer.
    std::string Call(const std::string& command, std::vector<std::string> params = {}) {
        std::string result;
        app->JsCommonCall(command, params, result);
        return result;
    }
    std::string Second(const std::string& path) const {
        return "http://127.0.0.2:" + std::to_string(secondPort) + path;
    }
    // Resource 1017 names `page` on the fake.
    void LoginPage(const std::string& page) {
        // The page address is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        web.SetPath("/res.json", fakeweb::Reply::Json(R"([{"mediaType":"1017","name":"login","val":")" + page +
                                                      R"(","ver":"1"}])"));
        // A test may name a second page later, so the earlier entry is dropped before the new one
        // is read. A failed assertion below leaves this helper but not the test that called it.
        info->ClearResourceUrls();
        ASSERT_TRUE(info->ReadResourceUrlConfig("/res.json"));
    }

    int secondPort = 0;
    MemberRecord member;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<TestLesson> info;
    std::unique_ptr<TestApp> app;
    TestStage stage;
};

// The answer is id, cookie name and cookie joined by commas, with the saved place appended once
// there is one. With no cookie the two fields stay empty but keep their commas: "1001,,".
TEST_F(OstrelAppTest, PortalAnswersTheUserAndTheSavedPlace) {
    member.sceneGuest.unUid = 1001;
    EXPECT_EQ(Call("portal", {"getPara"}), "1001,,");
    member.SetCookie("sid", "abc");
    EXPECT_EQ(Call("PORTAL", {"getPara"}), "1001,sid,abc");
    EXPECT_EQ(Call("portal", {"savePos", "3,4"}), "");
    EXPECT_EQ(Call("portal", {"getPara"}), "1001,sid,abc,3,4");
    EXPECT_EQ(Call("portal", {"other"}), "");
    EXPECT_EQ(Call("portal"), "");  // a missing action reads as an empty text
    // Without a lesson object the user part falls back to "0,,", yet "3,4" is still there: the
    // place is not kept with the user's record.
    g_pVentrel = nullptr;
    EXPECT_EQ(Call("portal", {"getPara"}), "0,,,3,4");
}

TEST_F(OstrelAppTest, StageGroupsInAnyCaseReachTheirHandler) {
    {
        // The inner block ends this capture before the stage is set, so its lines cannot satisfy
        // the checks made with the second capture below.
        KRStdoutLogCapture log(0x7Fu);
        EXPECT_EQ(Call("qb", {"a"}), "");
        EXPECT_TRUE(log.Has("JsCommonCall", "pDlg == NULL"));
        app->SendTextMessage("hi", 3);
        EXPECT_TRUE(log.Has("SendTextMessage", "GetInstance == NULL"));
    }
    app->SetStage(&stage);
    const struct {
        const char* command;
        const char* group;
    } cases[] = {
        {"qb", "qb"},       {"QB", "qb"},   {"Qb", "qb"},   {"bs", "bs"},   {"TEACHERTOOLS", "teacherTools"},
        {"tools", "Tools"}, {"tc", "tc"},   {"Msg", "msg"}, {"ask", "ask"},
    };
    for (const auto& c : cases) {
        stage.calls.clear();
        EXPECT_EQ(Call(c.command, {"x", "y"}), std::string(c.group) + "-ok") << c.command;
        ASSERT_EQ(stage.calls.size(), 1u) << c.command;
        EXPECT_EQ(stage.calls[0].group, c.group);
        EXPECT_EQ(stage.calls[0].params, (std::vector<std::string>{"x", "y"}));
    }
    stage.calls.clear();
    KRStdoutLogCapture log(0x7Fu);
    // The command is compared as a whole: "qbx" begins with a known group but is logged as
    // unsupported and reaches no handler.
    EXPECT_EQ(Call("qbx"), "");
    EXPECT_TRUE(log.Has("JsCommonCall", "unsupported cmd: qbx"));
    EXPECT_TRUE(stage.calls.empty());
    app->SendTextMessage("hi", 3);
    // The stage receives a third value, 1, which the call above did not pass.
    EXPECT_EQ(stage.chat, (std::vector<std::string>{"hi|3|1"}));
}

// Text from a page must not be able to begin a log line of its own. Each CR and LF becomes one
// space, so "err\r\n2026" turns into "err" and "2026" with two spaces between, and "5.0\n(X11)"
// gets one. A missing second parameter is logged as empty.
TEST_F(OstrelAppTest, LogLineKeepsToOneLine) {
    Call("log", {"err\r\n2026-01-01 forged", "5.0\n(X11)"});
    Call("LOG", {"only"});
    const std::string text = LogText();
    EXPECT_NE(text.find("err  2026-01-01 forged  navigator.appVersion: 5.0 (X11)"), std::string::npos) << text;
    EXPECT_NE(text.find("only  navigator.appVersion: "), std::string::npos) << text;
    EXPECT_EQ(text.find("forged\n"), std::string::npos);
}

TEST_F(OstrelAppTest, MessageBoxesHtmlOrPlain) {
    // Presses Ok on the plain boxes, which would otherwise block in their modal loop. The box
    // count is cumulative, and the HTML box below is not in it because TestLesson records that one
    // without opening a window.
    krtest::ModalWatcher watch(QMessageBox::Ok);
    EXPECT_EQ(app->ShowMessageBox("<b>停用</b>", "ignored", KR_MB_OK), 7);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].text, "<b>停用</b>");
    EXPECT_EQ(info->boxes[0].caption, "");
    // Plain texts, and marked texts of script boxes, are plain boxes.
    EXPECT_EQ(app->ShowMessageBox("a > b", "ignored", KR_MB_OK), KR_IDOK);
    EXPECT_EQ(app->ShowMessageBox("<i>x</i>", "ignored", KR_MB_OK | KR_MB_PLAINTEXT), KR_IDOK);
    ASSERT_TRUE(watch.WaitForBoxes(2));
    EXPECT_EQ(watch.Seen()[0].title, "QuorvelTavren");
    EXPECT_EQ(watch.Seen()[0].text, "a > b");
    EXPECT_EQ(watch.Seen()[1].text, "<i>x</i>");
    EXPECT_EQ(info->boxes.size(), 1u);
    // Without a lesson object every box is plain.
    g_pVentrel = nullptr;
    EXPECT_EQ(app->ShowMessageBox("<b>x</b>", "", KR_MB_OK), KR_IDOK);
    ASSERT_TRUE(watch.WaitForBoxes(3));
}

// A box asked for while a page's call is served cannot be an HTML page.
TEST_F(OstrelAppTest, BoxInsideAPageCallIsPlain) {
    KRSetAllowedOrigins({"http://" + server});
    app->SetStage(&stage);
    int answer = 0;
    // The hook runs inside the page's own call: the script calls CB_Common, the application passes
    // 'qb' to the stage, and Record calls this. The HTML box must not be chosen there although the
    // text has tags.
    stage.onCall = [&] { answer = g_pKrApp->ShowMessageBox("<b>问</b>", "", KR_MB_OK); };
    fakeweb::Reply page;
    page.body = "<!doctype html><script>window.external.CB_Common('qb','go');</script>";
    page.contentType = "text/html; charset=utf-8";
    web.SetPath("/call.html", page);
    krtest::ModalWatcher watch(QMessageBox::Ok);
    CDialogSimplWeb2 dlg(1, nullptr);
    dlg.SetPage(300, 200, "t", Url("/call.html").c_str(), true);
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(watch.WaitForBoxes(1, 20s));
    EXPECT_EQ(watch.Seen()[0].title, "QuorvelTavren");
    EXPECT_EQ(watch.Seen()[0].text, "<b>问</b>");
    // The watcher can report the box before ShowMessageBox has returned to the hook, so the answer
    // is waited for rather than read at once.
    EXPECT_TRUE(krtest::WaitFor([&] { return answer == KR_IDOK; }));
    EXPECT_TRUE(info->boxes.empty());
}

// The parameters are joined with "?" when the page has no query and with "&" when it has one, as
// "?_tv=1" shows. An id that belongs to no site, here 5011, gives an empty address and an empty
// site name.
TEST_F(OstrelAppTest, SiteLogInUrls) {
    const struct {
        int id;
        const char* page;
        const char* url;
        const char* site;
    } cases[] = {
        {5021, "http://h/l.html", "http://h/l.html?type=qq&from=pc&app=4", "腾讯QQ"},
        {5022, "http://h/l.html?_tv=1", "http://h/l.html?_tv=1&type=sina&from=pc&app=4", "新浪"},
        {5023, "http://h/l", "http://h/l?type=renren&from=pc&app=4", "人人网"},
        {5011, "http://h/l", "", ""},
    };
    for (const auto& c : cases) {
        std::string site;
        EXPECT_EQ(COstrelApp::ExternalLoginUrl(c.page, c.id, &site), c.url);
        EXPECT_EQ(site, c.site);
    }
}

// Only the open log-in page's own page may hand over the site's answer.
TEST_F(OstrelAppTest, SiteLogInTextOnlyFromItsPage) {
    // Both origins are allowed, so the refusals below come from the check on which page is calling
    // and not from the list of allowed origins.
    KRSetAllowedOrigins({"http://" + server, Second("")});
    TextDialog login;
    app->SetLoginDlg(&login);

    LoginPage(Url("/pages/site_login.html"));
    // The 1 does not mean that a text arrived: the refused pages below return 1 as well. What was
    // handed over shows in login.texts.
    EXPECT_EQ(app->ExternalAccountLogin(5021), 1);
    ASSERT_EQ(login.texts.size(), 1u);
    EXPECT_EQ(login.texts[0], R"({"error":0,"id":"2002","nickname":"qq","cookieName":"sid","cookie":"c2"})");
    // The browser may fetch more than the page (an icon, say): look for the page itself.
    const auto requests = web.Requests();
    // Searching from the back finds the latest request for the page.
    const auto it = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const auto& r) { return r.path == "/pages/site_login.html"; });
    ASSERT_NE(it, requests.rend());
    const auto& page = *it;
    EXPECT_EQ(page.path, "/pages/site_login.html");
    EXPECT_EQ(page.Param("type"), "qq");
    EXPECT_EQ(page.Param("from"), "pc");
    EXPECT_EQ(page.Param("app"), "4");
    // The application must forget the page's dialog once it has ended, because an open log-in page
    // is what entitles a call to hand over text.
    EXPECT_EQ(app->GetExternalLoginDlg(), nullptr);

    // The page's dialog sent on to a page of another origin: refused there.
    login.texts.clear();
    {
        KRStdoutLogCapture log(0x7Fu);
        LoginPage(Url("/pages/site_login_elsewhere.html?to=") + Second(""));
        EXPECT_EQ(app->ExternalAccountLogin(5022), 1);
        EXPECT_TRUE(log.Has("JsCommonCall", "login: not from the log-in page"));
    }
    // One load is from the first log-in, the other from the page sent on to the second origin. The
    // count shows that the other page really loaded, so the missing text is a refusal and not a
    // page that failed to open.
    EXPECT_EQ(web.Count("/pages/site_login.html"), 2);
    EXPECT_TRUE(login.texts.empty());

    // A frame of another origin inside the log-in page that names the page's
    // origin in a call made while it is left: the call is the frame's.
    {
        KRStdoutLogCapture log(0x7Fu);
        LoginPage(Url("/pages/site_login_framed.html?to=") + Second(""));
        EXPECT_EQ(app->ExternalAccountLogin(5021), 1);
        // The frame calls while it is being left, so the call may be handled after
        // ExternalAccountLogin has returned; hence the wait.
        EXPECT_TRUE(
            krtest::WaitFor([&] { return log.Has("JsCommonCall", "login: not from the log-in page"); }, 10s));
    }
    EXPECT_TRUE(login.texts.empty());

    // The same page in a dialog of its own, with no log-in page open.
    CDialogSimplWeb2 other(1, nullptr);
    other.SetPage(300, 200, "t", Url("/pages/site_login.html?type=qq").c_str(), true);
    EXPECT_EQ(other.DoModal(), 1);
    EXPECT_TRUE(login.texts.empty());

    // Without a login dialog nothing takes the text.
    app->SetLoginDlg(nullptr);
    KRStdoutLogCapture log(0x7Fu);
    LoginPage(Url("/pages/site_login.html"));
    EXPECT_EQ(app->ExternalAccountLogin(5021), 1);
    EXPECT_TRUE(log.Has("JsCommonCall", "login: no login dialog"));
    // Without the resource no page opens.
    info->ClearResourceUrls();
    // 0 tells the caller that no page was opened, in contrast to the 1 for a page that ran without
    // delivering a text.
    EXPECT_EQ(app->ExternalAccountLogin(5021), 0);
}

// The log-in flow with the lesson client's dialog, remembered accounts in a
// private store and the fake's "checkLogin".
class LoginFlowTest : public OstrelAppTest {
protected:
    void SetUp() override {
        OstrelAppTest::SetUp();
        if (HasFatalFailure()) return;
        // Both variables point into the test's own directory before an account is saved or read,
        // which keeps the accounts of the person running the tests out of it.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        ASSERT_TRUE(krsecret::Available()) << "remembered passwords need the private keyring";
        param.pVentrel = info.get();
        snprintf(param.szTitle, sizeof param.szTitle, "%s", "QuorvelTavren登录");
    }
    void TearDown() override {
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("XDG_CONFIG_HOME");
        OstrelAppTest::TearDown();
    }
    // Writes an account straight into the local store, as an earlier session would have left it.
    // The flags and the password are independent, so a test can store one without the other.
    static void Remember(uint32_t uid, const char* name, const char* password, uint8_t flags, bool last) {
        LocalUserRecord r;
        r.dwUserId = uid;
        snprintf(r.szName, sizeof r.szName, "%s", name);
        snprintf(r.szPassword, sizeof r.szPassword, "%s", password);
        r.cfg.byFlags = flags;
        r.byLastLogin = last ? 1 : 0;
        ASSERT_TRUE(SaveLocalUser(r));
    }
    // DoLogin while `during` acts on the dialog once it shows.
    int Run(const std::function<void(CDialogLogin*)>& during) {
        // DoLogin blocks in the dialog's event loop, so the timer is what lets the test act
        // meanwhile. The flag is set before during() because that callback can run an event loop
        // of its own, such as a site's log-in page, and the next tick would otherwise call it
        // again. The timer is local, so its captured references do not outlive this call.
        bool shown = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            CDialogLogin* d = app->Dialog();
            if (shown || !d || !d->isVisible()) return;
            shown = true;
            during(d);
        });
        poll.start(20);
        const int result = app->DoLogin(&param);
        // Kept in a member so that the caller can tell a log-in without a window from one where
        // the dialog showed.
        opened = shown;
        return result;
    }
    static void Click(CDialogLogin* d, int id) { QTest::mouseClick(d->Button(id), Qt::LeftButton); }

    LoginParam param;
    bool opened = false;
};

const char* const kDigest = "e10adc3949ba59abbe56e057f20f883e";  // "123456"
const char* const kWelcome = R"({"error":0,"id":"1001","nickname":"小张"})";

TEST_F(LoginFlowTest, AutomaticAccountLogsInWithoutAWindow) {
    Remember(7, "zhang", "123456", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, true);
    web.SetAction("checkLogin", fakeweb::Reply::Json(kWelcome));
    // If a window did open, the callback would close it with 0, so the test fails on its
    // expectations instead of hanging in DoLogin.
    EXPECT_EQ(Run([](CDialogLogin* d) { d->done(0); }), 1);
    EXPECT_FALSE(opened);
    ASSERT_EQ(web.Count("checkLogin"), 1);
    // The request carries the digest, not the password text that was stored.
    EXPECT_EQ(web.Requests().back().Param("password"), kDigest);
    EXPECT_EQ(member.sceneGuest.unUid, 1001u);
    EXPECT_EQ(app->GetLoginDlg(), nullptr);
}

// Refused automatically: the window opens, the user logs in, the result
// reaches DoLogin while the dialog stays up until it is ended.
TEST_F(LoginFlowTest, RefusedAccountOpensTheWindowWhichStaysUntilEnded) {
    Remember(7, "zhang", "123456", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, true);
    web.SetAction("checkLogin", fakeweb::Reply::Json(R"({"error":3})"));
    EXPECT_EQ(Run([&](CDialogLogin* d) {
                  EXPECT_EQ(d->windowTitle(), "QuorvelTavren登录");
                  EXPECT_FALSE(d->Button(IDC_LOGIN_GUEST)->isVisible());
                  // The reply is swapped only now, after the automatic attempt has met error 3.
                  // The click then makes the second "checkLogin" request, which succeeds and gives
                  // DoLogin its 1.
                  web.SetAction("checkLogin", fakeweb::Reply::Json(kWelcome));
                  Click(d, IDC_LOGIN_OK);
              }),
              1);
    EXPECT_TRUE(opened);
    EXPECT_EQ(web.Count("checkLogin"), 2);
    CDialogLogin* d = app->Dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(d->Button(IDC_LOGIN_OK)->isVisible());
    EXPECT_EQ(app->GetCurTopDlg(), d);
    // EndLoginDlg clears the application's pointer at once, but the dialog itself may go later
    // from the event loop. The QPointer turns null when that happens.
    QPointer<QDialog> gone(d);
    app->EndLoginDlg();
    EXPECT_EQ(app->GetLoginDlg(), nullptr);
    EXPECT_TRUE(krtest::WaitFor([&] { return gone.isNull(); }));
    KRStdoutLogCapture log(0x7Fu);
    app->EndLoginDlg();
    EXPECT_TRUE(log.Has("EndLoginDlg", "m_pDlgLogin == NULL"));
}

// Going in without a window takes a stored account with both the remember flag and a password.
// "ALICE" finds "Alice" in any case and without being the last user; bob lacks the flag, carol the
// password, and dave is not stored.
TEST_F(LoginFlowTest, WebLaunchLogsInOnlyAnAccountWithItsPassword) {
    Remember(11, "Alice", "123456", USERCFG_REMEMBER_PWD, false);
    Remember(12, "bob", "123456", 0, true);
    Remember(13, "carol", "", USERCFG_REMEMBER_PWD, false);
    web.SetAction("checkLogin", fakeweb::Reply::Json(kWelcome));
    const struct {
        const char* name;
        bool window;
    } cases[] = {{"ALICE", false}, {"bob", true}, {"carol", true}, {"dave", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case makes the count below belong to this name alone.
        web.ClearRequests();
        param.bWebLaunch = 1;
        snprintf(param.szWebLaunchName, sizeof param.szWebLaunchName, "%s", c.name);
        // A window that opens is closed: no log-in, result 0.
        const int result = Run([](CDialogLogin* d) { Click(d, IDC_LOGIN_CLOSE); });
        EXPECT_EQ(opened, c.window);
        EXPECT_EQ(result, c.window ? 0 : 1);
        EXPECT_EQ(web.Count("checkLogin"), c.window ? 0 : 1);
        EXPECT_EQ(app->GetLoginDlg(), nullptr);
    }
}

// Another site's log-in through its real page in the real engine.
TEST_F(LoginFlowTest, AnotherSitesLogInThroughItsPage) {
    KRSetAllowedOrigins({"http://" + server});
    LoginPage(Url("/pages/site_login.html?answer=bad"));
    QString failed;
    bool usable = false;
    EXPECT_EQ(Run([&](CDialogLogin* d) {
                  Click(d, IDC_LOGIN_QQ);
                  // The text and the state of the window are read between the two clicks, because
                  // the second log-in replaces the message and hides the button. The first page's
                  // bad answer must leave the dialog open for another try.
                  failed = d->ProgressText();
                  usable = d->isVisible() && d->Button(IDC_LOGIN_OK)->isVisible();
                  LoginPage(Url("/pages/site_login.html"));
                  Click(d, IDC_LOGIN_QQ);
              }),
              1);
    EXPECT_EQ(failed, "登录失败.");
    EXPECT_TRUE(usable);
    EXPECT_EQ(web.Count("checkLogin"), 0);  // the site's answer is taken as it is
    EXPECT_EQ(member.sceneGuest.unUid, 2002u);
    EXPECT_EQ(member.pszNickName, "qq");
    ASSERT_NE(app->Dialog(), nullptr);
    EXPECT_EQ(app->Dialog()->ProgressText(), "登录成功.");
    app->EndLoginDlg();
}

// What the reply leaves in the record beyond the lesson object's own table:
// sex flag, cookie, portrait name; a reply later than the time-out is 903.
TEST_F(LoginFlowTest, ReplyFillsTheRecordOrTimesOut) {
    // With ".png" the name has 64 characters, well over the 47 that are kept. The check below
    // compares the first 40, so it does not fix how the shortened name ends.
    const std::string longName(60, 'p');
    web.SetAction("checkLogin", fakeweb::Reply::Json(R"({"error":0,"id":"1001","nickname":"n","sex":"1",)"
                                                     R"("cookieName":"sid","cookie":"c9","image":"/face/)" +
                                                     longName + R"(.png"})"));
    LocalUserRecord user;
    strcpy(user.szName, "zhang");
    strcpy(user.szPassword, "123456");
    WebLoginResult result;
    ASSERT_TRUE(info->LoginToWeb(&user, &result));
    EXPECT_TRUE(member.byUserFlags & 2);
    EXPECT_EQ(member.pszCookieName, "sid");
    EXPECT_EQ(member.pszCookie, "c9");
    // The image's own name, cut to 47: the dialog finds the copy by it.
    EXPECT_EQ(strlen(user.szPortrait), 47u) << user.szPortrait;
    EXPECT_EQ(std::string(user.szPortrait).substr(0, 40), longName.substr(0, 40)) << user.szPortrait;
    web.SetAction("checkLogin", fakeweb::Reply::Json(R"({"error":0,"id":"1001","image":"/face/me.png"})"));
    ASSERT_TRUE(info->LoginToWeb(&user, &result));
    EXPECT_STREQ(user.szPortrait, "me.png");
    // With an empty data directory the path starts at "member" without a leading slash.
    EXPECT_EQ(PortraitFile("", 1001, user.szPortrait), "member/1001/0_me.png");

    // The reply is delayed by 2000 ms against a limit of 300 ms, so the time-out comes first by a
    // wide margin. A fresh result object is used so that 903 cannot be confused with a value left
    // by the log-ins above.
    SetStallMs(300);
    fakeweb::Reply late = fakeweb::Reply::Json(kWelcome);
    late.delayMs = 2000;
    web.SetAction("checkLogin", late);
    WebLoginResult timedOut;
    EXPECT_FALSE(info->LoginToWeb(&user, &timedOut));
    EXPECT_EQ(timedOut.unMessageId, 903u);
}

}  // namespace
