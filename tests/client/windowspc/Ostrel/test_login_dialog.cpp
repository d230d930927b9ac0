// The login dialog on the offscreen platform, logging in against the fake
// web service with a private account store: controls at the layout table's
// places showing its cuts, input boxes, the three-failure rule, completion
// of remembered names, the check boxes, what a log-in remembers, the
// automatic log-ins, another site's log-in text and the progress; captions
// drawn whole with the finished skin, the keyboard focus, and what a web
// link's account and a failed automatic log-in show. Built twice: with a
// private keyring (KR_WITH_KEYRING), where passwords can be remembered, and
// without any session bus, where the remember boxes are off.
#include <QComboBox>
#include <QPainter>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AdImageStatic.h"
#include "DialogLogin.h"
#include "GradientProgressBar.h"
#include "HttpJsonReader.h"
#include "KRSecretStore.h"
#include "KRTestGui.h"
#include "KRTestOpener.h"
#include "PictureStatic.h"
#include "RoomMember.h"
#include "SkinButton.h"
#include "VentrelInfoEducation.h"
#include "WebTestKit.h"

#ifdef KR_WITH_KEYRING
#include "KRTestSecretService.h"
#endif

namespace {

#ifdef KR_WITH_KEYRING
constexpr bool kKeyring = true;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KRKeyringEnvironment);
#else
constexpr bool kKeyring = false;
#endif

// The application's side: the result the dialog reports and another
// site's log-in page, played by the test.
class TestApp : public CKrWinApp {
public:
    void SendTextMessage(const std::string&, long) override {}
    int ExternalAccountLogin(int controlId) override { return external ? external(controlId) : 0; }
    bool Reported() const { return m_bLoginResultSet; }
    int Result() const { return m_nLoginResult; }
    void Forget() {
        m_bLoginResultSet = false;
        m_nLoginResult = -1;
    }
    std::function<int(int)> external;
};

// "123456" as the service sees it.
const char* const kDigest = "e10adc3949ba59abbe56e057f20f883e";
const char* const kOk = R"({"error":0,"id":"1001","nickname":"小张"})";
const char* const kWrong = R"({"error":3})";

class LoginDialogTest : public WebTest {
protected:
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
    void SetUp() override {
        WebTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::OpenerStandIn::Reset();
        krtest::GuiApp();
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        if (!kKeyring) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // holds no "bus"
        }
        ASSERT_EQ(kKeyring, krsecret::Available());
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<CVentrelInfoEducation>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&member);
    }
    void TearDown() override {
        dlg.reset();
        info.reset();
        krtest::ProcessQueued();
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("XDG_CONFIG_HOME");
        WebTest::TearDown();
    }
    static void Remember(uint32_t uid, const char* name, const char* password, uint8_t flags,
                         bool last = false) {
        LocalUserRecord r;
        r.dwUserId = uid;
        snprintf(r.szName, sizeof r.szName, "%s", name);
        snprintf(r.szPassword, sizeof r.szPassword, "%s", password);
        r.cfg.byFlags = flags;
        r.byLastLogin = last ? 1 : 0;
        ASSERT_TRUE(SaveLocalUser(r));
    }
    // The dialog as the lesson client makes it (CreateDlg not yet called).
    void New(const std::string& skinRoot = krtest::SkinRoot()) {
        dlg = std::make_unique<CDialogLogin>();
        OstrelPrepareLoginDlgLayout(dlg.get());
        dlg->SetKind(3);
        dlg->SetVentrel(info.get());
        dlg->SetProgramPath(skinRoot);
    }
    void Make(const std::string& skinRoot = krtest::SkinRoot()) {
        New(skinRoot);
        ASSERT_TRUE(dlg->CreateDlg());
        dlg->show();
    }
    // The field with the keyboard focus (the account box stands for its line).
    QWidget* FocusedField() {
        QWidget* w = dlg->focusWidget();
        return w == dlg->AccountBox()->lineEdit() ? dlg->AccountBox() : w;
    }
    void Type(const char* name, const char* password) {
        dlg->AccountBox()->setEditText(QString::fromUtf8(name));
        dlg->PasswordEdit()->setText(QString::fromUtf8(password));
    }
    // One click on the log-in button, until its outcome shows.
    void LogInOnce() {
        const size_t before = web.Count("checkLogin");
        QTest::mouseClick(dlg->Button(IDC_LOGIN_OK), Qt::LeftButton);
        ASSERT_TRUE(krtest::WaitFor([&] {
            return static_cast<size_t>(web.Count("checkLogin")) > before && !dlg->ProgressText().isEmpty() &&
                   dlg->ProgressText() != QString::fromUtf8(kLoginProgressRunning);
        }));
    }
    CSkinButton* B(int id) { return dlg->Button(id); }

    MemberRecord member;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<CVentrelInfoEducation> info;
    std::unique_ptr<CDialogLogin> dlg;
    TestApp app;
};

}  // namespace

TEST_F(LoginDialogTest, ControlsSitAtTheTablesPlacesWithTheirCuts) {
    Make();
    EXPECT_EQ(dlg->size(), QSize(434, 278));
    EXPECT_EQ(dlg->windowTitle(), "Ostrel登录");
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    struct Case {
        int id;
        QRect at;     // position, size from the table or the picture
        QColor look;  // the control's normal picture near its top-left corner
    } cases[] = {
        {IDC_LOGIN_MIN, {368, 4, 28, 21}, QColor("#4080c0")},
        {IDC_LOGIN_CLOSE, {397, 4, 28, 21}, QColor("#c04040")},
        {IDC_LOGIN_OK, {262, 170, 125, 41}, QColor("#2050a0")},
        {IDC_LOGIN_REMEMBER, {173, 170, 23, 19}, QColor("#f0f0f0")},
        {IDC_LOGIN_AUTO, {173, 193, 23, 19}, QColor("#f0f0f0")},
        {IDC_LOGIN_QQ, {312, 244, 20, 24}, QColor("#20c0e0")},
        {IDC_LOGIN_SINA, {345, 246, 25, 20}, QColor("#e02020")},
        {IDC_LOGIN_RENREN, {380, 246, 31, 20}, QColor("#2040e0")},
    };
    const QImage shot = krtest::Render(dlg.get());
    for (const auto& c : cases) {
        const QRect g = B(c.id)->geometry();
        EXPECT_EQ(g.topLeft(), c.at.topLeft()) << c.id;
        EXPECT_GE(g.width(), c.at.width()) << c.id;  // check boxes add their caption
        EXPECT_EQ(g.height(), c.at.height()) << c.id;
        EXPECT_TRUE(krtest::PixelIs(shot, c.at.x() + 3, c.at.y() + 3, c.look)) << c.id;
    }
    // The background, the default portrait and the edit fields.
    EXPECT_TRUE(krtest::PixelIs(shot, 10, 40, QColor("#d8d0c0")));
    EXPECT_EQ(dlg->Portrait()->geometry(), QRect(22, 78, 110, 130));
    EXPECT_TRUE(krtest::AreaIs(shot, QRect(30, 90, 90, 100), QColor("#a06040")));
    EXPECT_EQ(dlg->AccountBox()->geometry(), QRect(215, 80, 170, 18));
    EXPECT_EQ(dlg->PasswordEdit()->geometry(), QRect(215, 126, 170, 18));
    EXPECT_EQ(dlg->ProgressBar()->geometry(), QRect(175, 195, 230, 15));
    EXPECT_EQ(B(IDC_LOGIN_REGISTER)->pos(), QPoint(45, 246));
    EXPECT_EQ(B(IDC_LOGIN_FORGET)->pos(), QPoint(195, 246));
    EXPECT_EQ(B(IDC_LOGIN_REGISTER)->GetURL(), "http://" + server + "/index.php/Register");
    // Hidden until a log-in starts, and never shown.
    EXPECT_TRUE(dlg->ProgressBar()->isHidden());
    EXPECT_TRUE(B(IDC_LOGIN_PROGRESS_TEXT)->isHidden());
    EXPECT_TRUE(dlg->AdControl()->isHidden());
    EXPECT_FALSE(B(IDC_LOGIN_GUEST)->isHidden());

    // The lesson client's own settings.
    OstrelLoginDlgCreated(dlg.get());
    EXPECT_TRUE(B(IDC_LOGIN_GUEST)->isHidden());
    EXPECT_EQ(B(IDC_LOGIN_REGISTER)->GetURL(), "http://" + server + "/Common/register");
    EXPECT_EQ(B(IDC_LOGIN_FORGET)->GetURL(), "http://" + server + "/public/forgetPsw");
    EXPECT_EQ(B(IDC_LOGIN_FORGET)->text(), "忘记密码");
    B(IDC_LOGIN_REGISTER)->click();
    ASSERT_TRUE(krtest::WaitFor([] { return krtest::OpenerStandIn::Args().size() == 2; }));
    EXPECT_EQ(krtest::OpenerStandIn::Args()[1], "http://" + server + "/Common/register");
}

TEST_F(LoginDialogTest, MissingInputGivesItsBoxAndNoRequest) {
    Make();
    const struct {
        const char* name;
        const char* password;
        const char* box;
    } cases[] = {
        {"", "123456", "您必须输入用户名才能登录。"},
        {"zhang", "", "您必须输入密码才能登录。"},
        {"", "", "您必须输入用户名和密码才能登录。"},
    };
    for (const auto& c : cases) {
        krtest::ModalWatcher boxes;
        Type(c.name, c.password);
        QTest::keyClick(dlg.get(), Qt::Key_Return);
        ASSERT_TRUE(boxes.WaitForBoxes(1));
        EXPECT_EQ(boxes.Seen()[0].title, "抱歉");
        EXPECT_EQ(boxes.Seen()[0].text.toStdString(), c.box);
        EXPECT_FALSE(B(IDC_LOGIN_OK)->isHidden());
    }
    EXPECT_EQ(web.Count("checkLogin"), 0);
    // Enter in a field logs in as the button does.
    Type("zhang", "123456");
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    dlg->PasswordEdit()->setFocus();
    QTest::keyClick(dlg->PasswordEdit(), Qt::Key_Return);
    EXPECT_TRUE(B(IDC_LOGIN_OK)->isHidden());
    ASSERT_TRUE(krtest::WaitFor([&] { return app.Reported(); }));
}

TEST_F(LoginDialogTest, TwoFailuresThenTheRightPassword) {
    Make();
    Type("zhang", "123456");
    B(IDC_LOGIN_REMEMBER)->click();
    web.SetAction("checkLogin", fakeweb::Reply::Json(kWrong));
    for (int i = 1; i <= 2; ++i) {
        LogInOnce();
        EXPECT_EQ(dlg->ProgressText().toStdString(), "登录失败：用户名或密码错误。");
        EXPECT_EQ(dlg->FailureCount(), i);
        EXPECT_TRUE(B(IDC_LOGIN_OK)->isHidden());
        // The reason stands alone: no half-full bar that looks still busy.
        EXPECT_TRUE(dlg->ProgressBar()->isHidden());
        // The buttons come back after a while (the timer's routine, at once),
        // and the wrong password is selected for typing over it.
        dlg->OnTimer(CDialogLogin::kTimerRestore);
        EXPECT_FALSE(B(IDC_LOGIN_OK)->isHidden());
        EXPECT_FALSE(B(IDC_LOGIN_REMEMBER)->isHidden());
        EXPECT_TRUE(dlg->ProgressBar()->isHidden());
        EXPECT_TRUE(dlg->AccountBox()->isEnabled());
        EXPECT_EQ(FocusedField(), dlg->PasswordEdit());
        EXPECT_EQ(dlg->PasswordEdit()->selectedText(), "123456");
    }
    EXPECT_FALSE(app.Reported());
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    LogInOnce();
    EXPECT_EQ(dlg->ProgressText().toStdString(), kLoginProgressDone);
    EXPECT_TRUE(app.Reported());
    EXPECT_EQ(app.Result(), 1);
    EXPECT_TRUE(dlg->isVisible());  // stays up, buttons hidden, until ended
    EXPECT_TRUE(B(IDC_LOGIN_OK)->isHidden());
    const auto r = web.Requests();
    ASSERT_FALSE(r.empty());
    EXPECT_NE(r.back().target.find(std::string("&password=") + kDigest), std::string::npos);
    // The new account is remembered with its id and fresh settings.
    LocalUserRecord saved;
    ASSERT_TRUE(ReadLastLoginUser(&saved));
    EXPECT_EQ(saved.dwUserId, 1001u);
    EXPECT_STREQ(saved.szName, "zhang");
    EXPECT_STREQ(saved.szPassword, "123456");
    EXPECT_EQ(saved.cfg.byFlags, USERCFG_REMEMBER_PWD);
    EXPECT_EQ(saved.cfg.wVideoCloseMinutes, 2);
    EXPECT_EQ(saved.cfg.byMicGainStep, 4);
}

TEST_F(LoginDialogTest, ThreeFailuresCloseTheDialog) {
    Make();
    Type("zhang", "bad");
    web.SetAction("checkLogin", fakeweb::Reply::Json(kWrong));
    for (int i = 0; i < 2; ++i) {
        LogInOnce();
        dlg->OnTimer(CDialogLogin::kTimerRestore);
    }
    krtest::ModalWatcher boxes;
    QTest::mouseClick(B(IDC_LOGIN_OK), Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
    EXPECT_EQ(boxes.Seen()[0].title, "抱歉");
    EXPECT_EQ(boxes.Seen()[0].text.toStdString(), kLoginThreeFailures);
    ASSERT_TRUE(krtest::WaitFor([&] { return app.Reported(); }));
    EXPECT_TRUE(app.Reported());
    EXPECT_EQ(app.Result(), 0);
    EXPECT_TRUE(dlg->IsEnded());
    EXPECT_EQ(dlg->result(), 0);
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(LoginDialogTest, TypingCompletesARememberedName) {
    Remember(1001, "zhang", "pw-zhang", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN);
    Remember(1002, "li", "", 0, true);
    Make();
    // The last account is selected at start; it remembers nothing.
    EXPECT_EQ(dlg->AccountBox()->currentText(), "li");
    EXPECT_TRUE(dlg->PasswordEdit()->text().isEmpty());
    QLineEdit* edit = dlg->AccountBox()->lineEdit();
    edit->clear();
    QTest::keyClicks(edit, "zh");
    EXPECT_EQ(edit->text(), "zhang");
    EXPECT_EQ(edit->selectedText(), "ang");
    EXPECT_EQ(dlg->PasswordEdit()->text(), "pw-zhang");
    EXPECT_TRUE(B(IDC_LOGIN_REMEMBER)->GetCheck());
    EXPECT_TRUE(B(IDC_LOGIN_AUTO)->GetCheck());
    // Backspace removes the completion and empties the password and boxes.
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), "zh");
    EXPECT_TRUE(dlg->PasswordEdit()->text().isEmpty());
    EXPECT_FALSE(B(IDC_LOGIN_REMEMBER)->GetCheck());
    EXPECT_FALSE(B(IDC_LOGIN_AUTO)->GetCheck());
    // Picking from the list fills the same.
    const int zhang = dlg->AccountBox()->findText("zhang");
    ASSERT_GE(zhang, 0);
    dlg->AccountBox()->setCurrentIndex(zhang);
    emit dlg->AccountBox()->activated(zhang);
    EXPECT_EQ(dlg->PasswordEdit()->text(), "pw-zhang");
}

// The remember boxes work only where a secret service can keep the
// password; otherwise they are off, say why, and a log-in remembers the
// account alone.
TEST_F(LoginDialogTest, RememberBoxesNeedASecretService) {
    Remember(1001, "zhang", "", USERCFG_VIDEO_ALWAYS, true);
    // Flags left from a run that had a secret service tick nothing here.
    UserCfg cfg;
    cfg.byFlags = USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN;
    ASSERT_TRUE(WriteUserCfg(1001, cfg));
    Make();
    EXPECT_EQ(kKeyring, B(IDC_LOGIN_REMEMBER)->GetCheck());
    EXPECT_EQ(kKeyring, B(IDC_LOGIN_AUTO)->GetCheck());
    B(IDC_LOGIN_REMEMBER)->SetCheck(false, true);
    B(IDC_LOGIN_AUTO)->SetCheck(false, true);
    for (int id : {IDC_LOGIN_REMEMBER, IDC_LOGIN_AUTO}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(kKeyring, B(id)->isEnabled());
        EXPECT_EQ(kKeyring ? QString() : QString::fromUtf8("没有密钥服务，无法记住密码"), B(id)->toolTip());
        if (kKeyring) continue;
        // The disabled box is its own picture, whole and grey: nothing of
        // the minimise and close pictures beside it in the skin.
        const QImage box = krtest::Render(B(id)).copy(0, 0, 23, 19);
        int wrong = 0;
        for (int y = 0; y < box.height(); ++y)
            for (int x = 0; x < box.width(); ++x) {
                const QRgb p = box.pixel(x, y);
                if (qAlpha(p) == 0 || std::abs(qRed(p) - qBlue(p)) > 1 || std::abs(qRed(p) - qGreen(p)) > 1) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
    Type("zhang", "123456");
    QTest::mouseClick(B(IDC_LOGIN_AUTO), Qt::LeftButton);
    EXPECT_EQ(kKeyring, B(IDC_LOGIN_AUTO)->GetCheck());
    EXPECT_EQ(kKeyring, B(IDC_LOGIN_REMEMBER)->GetCheck());
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    LogInOnce();
    LocalUserRecord saved;
    ASSERT_TRUE(ReadLastLoginUser(&saved));
    EXPECT_STREQ(saved.szName, "zhang");
    EXPECT_STREQ(saved.szPassword, kKeyring ? "123456" : "");
}

TEST_F(LoginDialogTest, AutomaticLogInTicksRememberAndSavesThePassword) {
    Make();
    Type("wang", "123456");
    B(IDC_LOGIN_AUTO)->click();
    EXPECT_TRUE(B(IDC_LOGIN_AUTO)->GetCheck());
    EXPECT_TRUE(B(IDC_LOGIN_REMEMBER)->GetCheck());
    // The typed name went into the list.
    EXPECT_GE(dlg->AccountBox()->findText("wang"), 0);
    B(IDC_LOGIN_REMEMBER)->click();
    EXPECT_FALSE(B(IDC_LOGIN_AUTO)->GetCheck());
    B(IDC_LOGIN_AUTO)->click();
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    LogInOnce();
    LocalUserRecord saved;
    ASSERT_TRUE(ReadLastLoginUser(&saved));
    EXPECT_STREQ(saved.szPassword, "123456");
    EXPECT_EQ(saved.cfg.byFlags, USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN);
}

TEST_F(LoginDialogTest, ALogInKeepsTheStoredSettings) {
    LocalUserRecord old;
    old.dwUserId = 1001;
    strcpy(old.szName, "zhang");
    old.cfg = UserCfg{9, 40, USERCFG_VIDEO_ALWAYS | USERCFG_AUTO_LOGIN, {0, 0}};
    ASSERT_TRUE(SaveLocalUser(old));
    Make();
    Type("zhang", "123456");
    ASSERT_TRUE(B(IDC_LOGIN_AUTO)->GetCheck());  // from the stored flags
    B(IDC_LOGIN_AUTO)->click();
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    LogInOnce();
    UserCfg cfg;
    ASSERT_TRUE(ReadUserCfg(1001, &cfg));
    EXPECT_EQ(cfg.wVideoCloseMinutes, 9);
    EXPECT_EQ(cfg.byMicGainStep, 4);               // 40 is out of range
    EXPECT_EQ(cfg.byFlags, USERCFG_VIDEO_ALWAYS);  // neither box ticked
}

TEST_F(LoginDialogTest, PortraitOfTheAccount) {
    LocalUserRecord a;
    a.dwUserId = 1001;
    strcpy(a.szName, "zhang");
    strcpy(a.szPortrait, "face.png");
    a.byLastLogin = 1;
    ASSERT_TRUE(SaveLocalUser(a));
    const std::string folder = dir + "/data/member/1001";
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    QImage face(10, 10, QImage::Format_ARGB32);
    face.fill(QColor("#102030"));
    ASSERT_TRUE(face.save(QString::fromStdString(folder + "/0_face.png")));
    Make();
    EXPECT_EQ(dlg->Portrait()->ImageFile().toStdString(), folder + "/0_face.png");
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(dlg.get()), 77, 143, QColor("#102030")));
}

TEST_F(LoginDialogTest, ProgressMovesWhileTheServiceThinks) {
    Make();
    Type("zhang", "123456");
    fakeweb::Reply slow = fakeweb::Reply::Json(kOk);
    slow.delayMs = 1000;
    web.SetAction("checkLogin", slow);
    // The log-in waits in a nested loop: sample the bar from a timer there.
    int highest = 0;
    QString text;
    bool editable = false;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (app.Reported()) return;
        highest = std::max(highest, dlg->ProgressBar()->GetPos());
        if (dlg->ProgressBar()->isVisible()) {
            text = dlg->ProgressText();
            // The name and password being checked cannot be changed meanwhile.
            editable = editable || dlg->AccountBox()->isEnabled() || dlg->PasswordEdit()->isEnabled();
        }
    });
    sampler.start(20);
    QTest::mouseClick(B(IDC_LOGIN_OK), Qt::LeftButton);
    ASSERT_TRUE(krtest::WaitFor([&] { return app.Reported(); }, std::chrono::seconds(10)));
    EXPECT_EQ(text.toStdString(), kLoginProgressRunning);
    EXPECT_FALSE(editable);
    EXPECT_GT(highest, 105);  // it moved ...
    EXPECT_LE(highest, 195);  // ... up to just below the next step
    EXPECT_GE(dlg->ProgressBar()->GetPos(), 200);
}

TEST_F(LoginDialogTest, AutomaticLogIns) {
    Remember(1001, "Zhang", "123456", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, true);
    Remember(1002, "li", "", USERCFG_REMEMBER_PWD);
    dlg = std::make_unique<CDialogLogin>();
    dlg->SetVentrel(info.get());
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    int result = -1;
    EXPECT_TRUE(dlg->AutoLoginLast(&result));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(web.Count("checkLogin"), 1);
    EXPECT_TRUE(dlg->AutoLoginNamed(&result, "zhang"));  // any case
    EXPECT_EQ(web.Count("checkLogin"), 2);
    // No password remembered, or no such account: no request at all.
    EXPECT_FALSE(dlg->AutoLoginNamed(&result, "li"));
    EXPECT_FALSE(dlg->AutoLoginNamed(&result, "nobody"));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(web.Count("checkLogin"), 2);
    // Refused: the window is needed.
    web.SetAction("checkLogin", fakeweb::Reply::Json(kWrong));
    EXPECT_FALSE(dlg->AutoLoginLast(&result));
    EXPECT_EQ(result, 0);
    // Remembering without automatic log-in does not log in by itself.
    Remember(1002, "li", "pw", USERCFG_REMEMBER_PWD, true);
    web.ClearRequests();
    EXPECT_FALSE(dlg->AutoLoginLast(&result));
    EXPECT_EQ(web.Count("checkLogin"), 0);
}

TEST_F(LoginDialogTest, AnotherSitesLogInText) {
    Make();
    // No page open: the text is dropped.
    dlg->SetExternalLoginText(kOk);
    EXPECT_FALSE(dlg->HasExternalLoginText());
    struct Case {
        const char* text;  // delivered while the page is open; null: nothing
        int answer;        // the page dialog's result
        const char* shown;
        int result;  // -1: none reported
    } cases[] = {
        {nullptr, 1, "", -1},
        {kOk, 0, "", -1},
        {"{broken", 1, kLoginProgressFailed, -1},
        {kOk, 1, kLoginProgressDone, 1},
    };
    int asked = 0;
    for (const auto& c : cases) {
        app.Forget();
        app.external = [&](int id) {
            ++asked;
            EXPECT_EQ(id, IDC_LOGIN_QQ);
            EXPECT_TRUE(dlg->IsExternalLoginOpen());
            dlg->SetExternalLoginText("");
            EXPECT_FALSE(dlg->HasExternalLoginText());
            if (c.text) {
                dlg->SetExternalLoginText(c.text);
                EXPECT_TRUE(dlg->HasExternalLoginText());
            }
            return c.answer;
        };
        B(IDC_LOGIN_QQ)->click();
        EXPECT_FALSE(dlg->IsExternalLoginOpen());
        if (*c.shown) {
            EXPECT_EQ(dlg->ProgressText().toStdString(), c.shown);
        }
        EXPECT_EQ(app.Result(), c.result) << (c.text ? c.text : "none");
        if (c.result < 0) {
            EXPECT_FALSE(B(IDC_LOGIN_OK)->isHidden());  // usable again
        }
    }
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(member.sceneGuest.unUid, 1001u);
    EXPECT_EQ(web.Count("checkLogin"), 0);  // the text is the reply: nothing is asked
}

TEST_F(LoginDialogTest, GuestAndClose) {
    Make();
    QTest::mouseClick(B(IDC_LOGIN_GUEST), Qt::LeftButton);
    ASSERT_TRUE(krtest::WaitFor([&] { return app.Reported(); }));
    EXPECT_TRUE(app.Reported());
    EXPECT_EQ(app.Result(), 1);
    EXPECT_EQ(member.sceneGuest.byType, 9);
    EXPECT_EQ(member.sceneGuest.unUid, 0u);
    EXPECT_EQ(member.pszNickName, "游客");
    EXPECT_NE(member.dwLoginTime, 0u);
    EXPECT_EQ(web.Requests().size(), 0u);

    app.Forget();
    dlg.reset();
    Make();
    QTest::mouseClick(B(IDC_LOGIN_CLOSE), Qt::LeftButton);
    EXPECT_TRUE(app.Reported());
    EXPECT_EQ(app.Result(), 0);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), 0);
}

TEST_F(LoginDialogTest, ClosedWhileTheServiceThinks) {
    Make();
    // The owner deletes the dialog once it has finished, as the log-in flow does.
    QPointer<CDialogLogin> window(dlg.release());
    QObject::connect(window, &QDialog::finished, window, &QObject::deleteLater);
    window->AccountBox()->setEditText("zhang");
    window->PasswordEdit()->setText("123456");
    fakeweb::Reply slow = fakeweb::Reply::Json(kOk);
    slow.delayMs = 500;
    web.SetAction("checkLogin", slow);
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (window && web.Count("checkLogin") > 0 && window->Button(IDC_LOGIN_CLOSE)->isVisible())
            window->Button(IDC_LOGIN_CLOSE)->click();
    });
    closer.start(20);
    QTest::mouseClick(window->Button(IDC_LOGIN_OK), Qt::LeftButton);
    ASSERT_TRUE(krtest::WaitFor([&] { return window.isNull(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(app.Reported());
    EXPECT_EQ(app.Result(), 0);  // the late success is not reported
}

TEST_F(LoginDialogTest, EveryCaptionIsDrawnWholeInsideItsControl) {
    Make(krtest::FinishedSkinRoot());
    OstrelLoginDlgCreated(dlg.get());
    dlg->SetProgressText(kLoginProgressRunning);
    // Where a caption's pixels lie when nothing cuts it.
    const auto whole = [](const QString& caption) {
        QImage img(1000, 80, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setFont(CSkinButton::CaptionFont(false));
        p.setPen(Qt::black);
        p.drawText(QRectF(10, 0, 980, 80), Qt::AlignLeft | Qt::AlignVCenter, caption);
        p.end();
        QRect ink;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y))) ink |= QRect(x, y, 1, 1);
        return ink;
    };
    int checked = 0;
    for (CSkinButton* b : dlg->findChildren<CSkinButton*>()) {
        const QString caption = b->text();
        if (caption.isEmpty() || b->isHidden()) continue;
        SCOPED_TRACE(caption.toStdString());
        EXPECT_TRUE(dlg->rect().contains(b->geometry()));
        // The caption's pixels: what the control draws with it and not without.
        const QImage with = krtest::Render(b);
        b->setText(QString());
        const QImage without = krtest::Render(b);
        b->setText(caption);
        QRect ink;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != without.pixel(x, y)) ink |= QRect(x, y, 1, 1);
        ASSERT_FALSE(ink.isEmpty());
        // As wide and as high as the caption drawn where nothing cuts it.
        const QRect want = whole(caption);
        EXPECT_GE(ink.width(), want.width() - 1);
        EXPECT_GE(ink.height(), want.height() - 1);
        // A check box's caption lies beside its box, not on it.
        if (b->IsCheckMode()) {
            EXPECT_GE(ink.left(), b->GetImageWidth());
        }
        ++checked;
    }
    EXPECT_EQ(checked, 6);  // remember, automatic, log-in, register, forgotten password, progress
}

TEST_F(LoginDialogTest, TheKeyboardStartsInTheFirstFieldToFill) {
    const struct {
        const char* what;
        bool account;  // an account is remembered
        bool password;
    } cases[] = {
        {"nothing remembered: the account field", false, false},
        {"an account filled in: the password field", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.account) Remember(1001, "zhang", "", 0, true);
        Make();
        EXPECT_EQ(FocusedField(), c.password ? static_cast<QWidget*>(dlg->PasswordEdit()) : dlg->AccountBox());
    }
    // Account, password, then the check boxes and the log-in button.
    dlg->AccountBox()->setFocus();
    const QWidget* order[] = {dlg->PasswordEdit(), B(IDC_LOGIN_REMEMBER), B(IDC_LOGIN_AUTO), B(IDC_LOGIN_OK)};
    for (const QWidget* next : order) {
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(FocusedField(), next);
    }
    // The focused field's frame is marked, the other's not.
    const auto marked = [&](QWidget* field) {
        const QImage shot = krtest::Render(dlg.get());
        const QRect frame = dlg->FieldFrame(field);
        for (int x = frame.left() - 1; x <= frame.left() + 2; ++x)
            if (krtest::ColorNear(shot.pixel(x, frame.center().y()), CDialogLogin::kFocusArgb, 60)) return true;
        return false;
    };
    dlg->PasswordEdit()->setFocus();
    EXPECT_TRUE(marked(dlg->PasswordEdit()));
    EXPECT_FALSE(marked(dlg->AccountBox()));
    dlg->AccountBox()->setFocus();
    EXPECT_TRUE(marked(dlg->AccountBox()));
    EXPECT_FALSE(marked(dlg->PasswordEdit()));
    // Enter in the account field logs in too.
    Type("zhang", "123456");
    web.SetAction("checkLogin", fakeweb::Reply::Json(kOk));
    QTest::keyClick(dlg->AccountBox()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(krtest::WaitFor([&] { return app.Reported(); }));
    EXPECT_EQ(app.Result(), 1);
}

TEST_F(LoginDialogTest, AWebLinksAccountNeverShowsAnotherAccountsPassword) {
    Remember(1001, "zhang", "123456", USERCFG_REMEMBER_PWD, true);
    Remember(1002, "li", "", 0);
    const struct {
        const char* what;
        const char* link;  // the web link's account; null: a plain start
        const char* shown;
    } cases[] = {
        {"plain start: the last account", nullptr, "zhang"},
        {"an account this computer does not know", "wang", "wang"},
        {"a known account without its password", "LI", "li"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        New();
        int result = -1;
        EXPECT_FALSE(c.link ? dlg->AutoLoginNamed(&result, c.link) : dlg->AutoLoginLast(&result));
        ASSERT_TRUE(dlg->CreateDlg());
        EXPECT_EQ(dlg->AccountBox()->currentText().toStdString(), c.shown);
        if (c.link) {
            EXPECT_TRUE(dlg->PasswordEdit()->text().isEmpty());
            EXPECT_FALSE(B(IDC_LOGIN_REMEMBER)->GetCheck());
        } else {
            EXPECT_EQ(dlg->PasswordEdit()->text().toStdString(), dlg->Accounts()[0].szPassword);
        }
        EXPECT_EQ(FocusedField(), dlg->PasswordEdit());
    }
    EXPECT_EQ(web.Count("checkLogin"), 0);
}

TEST_F(LoginDialogTest, AFailedAutomaticLogInSaysWhyInTheWindow) {
    Remember(1001, "zhang", "123456", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, true);
    const struct {
        const char* what;
        const char* reply;
        const char* shown;
    } cases[] = {
        {"the service's own words", R"({"error":3,"errInfo":"密码已过期"})", "登录失败：密码已过期"},
        {"no words: the result's text", R"({"error":3})", "登录失败：用户名或密码错误。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web.SetAction("checkLogin", fakeweb::Reply::Json(c.reply));
        New();
        int result = -1;
        EXPECT_FALSE(dlg->AutoLoginLast(&result));
        ASSERT_TRUE(dlg->CreateDlg());
        dlg->show();
        EXPECT_EQ(dlg->ProgressText().toStdString(), c.shown);
        CSkinButton* why = B(IDC_LOGIN_PROGRESS_TEXT);
        EXPECT_TRUE(why->isVisible());
        EXPECT_TRUE(dlg->ProgressBar()->isHidden());
        // Clear of the fields and the boxes it stands among.
        for (QWidget* w : {static_cast<QWidget*>(dlg->PasswordEdit()), static_cast<QWidget*>(B(IDC_LOGIN_REMEMBER)),
                           static_cast<QWidget*>(B(IDC_LOGIN_OK))})
            EXPECT_FALSE(why->geometry().intersects(w->geometry()));
    }
}
