// The stage's notification-area icon as a Linux desktop sees it: the fake
// tray and notification services on a private session bus, the icon's
// registration, its balloons, its activation and its menu clicked through
// the service.
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusPendingCall>
#include <QDBusReply>

#include "AutoUpdate.h"
#include "KRStageFixture.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTestOpener.h"
#include "KRTestSecretService.h"
#include "KRTermCmdIFace.h"
#include "KRTermMsgRecord.h"
#include "KRWndMessages.h"
#include "StageTray.h"
#include "VideoStatic.h"

// A namespace-scope initialiser, so the request is made during static initialisation, before main
// and before a test can create a window.
static const bool kX11 = krtest::RequestXServer();

namespace {

using namespace std::chrono_literals;

// The bus and the fake services, there before the program's first icon:
// Qt looks for a tray service once.
KRTestSecretService* g_bus = nullptr;
// The tray process registers on the bus that g_bus provides, so it is started after g_bus and
// deleted before it.
KRChildProcess* g_tray = nullptr;

// The interface is a function-local static so that it is built at the first call, once
// SetUpTestSuite has the private bus running. A namespace-scope object would reach for the session
// bus before that bus exists.
QDBusInterface& Tray() {
    static QDBusInterface tray(QStringLiteral("org.tavren.FakeTray"), QStringLiteral("/Control"),
                               QStringLiteral("org.tavren.FakeTray"));
    return tray;
}

// A call into the fake service; the loop keeps running meanwhile, since
// the service may call back into this process's icon before it answers.
QDBusMessage Call(const QString& method, const QVariantList& args = {}) {
    // A blocking call could deadlock here: the service would wait for this process's icon while
    // this process waits for the service. If 10 s pass without an answer, reply() is an invalid
    // message, which QDBusReply turns into a default value: an empty list or false.
    QDBusPendingCall pc = Tray().asyncCallWithArgumentList(method, args);
    krtest::WaitFor([&] { return pc.isFinished(); }, 10s);
    return pc.reply();
}

// Fetches the service's whole record list on each call. A failed call gives an empty list, so a
// polling condition reads it as "not yet".
std::vector<std::string> Records() {
    QDBusReply<QStringList> r = Call(QStringLiteral("Records"));
    std::vector<std::string> out;
    for (const QString& s : r.value()) out.push_back(s.toStdString());
    return out;
}

// Matches a whole record, not a part of it. Fields are separated by tabs, with a balloon's title
// ahead of its text, as in "notify\t通知\t作业已发布".
bool HasRecord(const std::string& rec) {
    const auto r = Records();
    return std::find(r.begin(), r.end(), rec) != r.end();
}

class StageTray : public StageTest {
protected:
    static void SetUpTestSuite() {
        krtest::OpenerStandIn::Install();
        g_bus = new KRTestSecretService;
        ASSERT_TRUE(g_bus->Start()) << g_bus->Error();
        g_tray = new KRChildProcess;
        ASSERT_TRUE(g_tray->Start({std::string(getenv("KR_TEST_PEERS_DIR")) + "/fake_tray"}, nullptr));
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        // A started process may not have claimed its name yet, and an icon created before that
        // would find no tray.
        ASSERT_TRUE(krtest::WaitFor([&] { return bus->isServiceRegistered(QStringLiteral("org.tavren.FakeTray")); }));
    }
    static void TearDownTestSuite() {
        delete g_tray;
        g_tray = nullptr;
        delete g_bus;
        g_bus = nullptr;
        krtest::OpenerStandIn::Remove();
    }
    void SetUp() override {
        StageTest::SetUp();
        krtest::OpenerStandIn::Reset();
        setenv("TAVREN_CAMERA_INPUT", "|", 1);
    }
    void TearDown() override {
        unsetenv("TAVREN_CAMERA_INPUT");
        StageTest::TearDown();
    }
    bool Started() const { return stage && stage->StartupDone(); }
    // The path is the menu labels joined by '/', in the form the "Menu" call lists them. An
    // unanswered call also counts as a failed click.
    void Click(const char* path) {
        QDBusReply<bool> r = Call(QStringLiteral("Click"), {QString::fromUtf8(path)});
        EXPECT_TRUE(r.value()) << path;
    }
};

// The script is a chain of condition and action pairs run while DoModal holds the loop. Each
// condition waits for the visible effect of the step before, so the order of the steps matters.
TEST_F(StageTray, IconBalloonsActivationAndMenu) {
    OpenAs(kTeacher);
    const std::string updFolder = dir + "/upd";
    ASSERT_EQ(mkdir(updFolder.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cp '" + std::string(KR_FAKE_UPDATER) + "' '" + updFolder + "/KRUpdate'").c_str()), 0);
    SetUpdateFolder(updFolder);
    const std::string out = dir + "/updater-args";
    // Set before the updater is launched, because a child process inherits the environment as it
    // stands at its start.
    setenv("KR_UPDATER_OUT", out.c_str(), 1);
    info->SetWebUpdateUrlPrefix("https://127.0.0.1:1/upd");
    member.SetWebRoot("http://school.example/");
    info->answers = {{"确定要离开", 6}};
    CDialogStageEdu& s = NewStage();
    factory.autoLoad = true;
    // Filled in by a script step and read after DoModal, so it lives outside the lambdas.
    std::string itemService;
    auto script = Script(
        {{[&] { return Started() && Panel(CDialogStageEdu::kPanelMemberList); },
          [&] {
              // The canned page result is the title and text that the question's balloon must show
              // two steps later.
              Panel(CDialogStageEdu::kPanelMemberList)->results["studentAsk"] =
                  QVariant(QVariantList{QStringLiteral("Bob 提问"), QStringLiteral("二次函数怎么画？")});
          }},
         {[&] { return HasRecord("notify\t温馨提示\t欢迎进入QuorvelTavren。\n学员有提问, 在这里提示哦。"); },
          [&] {
              const auto r = Records();
              // "item\t" is five characters, so substr(5) keeps what follows the tab. Without a
              // break the last registration wins.
              for (const auto& rec : r)
                  if (rec.rfind("item\t", 0) == 0) itemService = rec.substr(5);
              EXPECT_FALSE(itemService.empty());
              // The service shows the balloon's title as the tip while the
              // balloon asks for attention; the icon's own tip is the product.
              EXPECT_EQ(s.Tray()->icon->toolTip().toStdString(), "QuorvelTavren");
              QDBusReply<QStringList> menu = Call(QStringLiteral("Menu"));
              EXPECT_EQ(menu.value(), (QStringList{"通用", "通用/系统设置", "通用/检查更新", "通用/QuorvelTavren主页",
                                                   "通用/关于QuorvelTavren", "教师功能", "教师功能/全体报告旧版本号",
                                                   "教师功能/全体强制更新版本"}));
              // A student's question, worded by the member-list page.
              const std::string q = "二次函数怎么画？";
              // The length counts the terminating null: eight characters of three UTF-8 bytes make
              // 24, so 25 is passed.
              s.WindowProc(IOM_CUSTOM_MESSAGE, 0,
                           reinterpret_cast<LPARAM>(NewCustomMsgRecord(kStudent, CUSTOM_MSG_STUDENT_ASK, 0, 0,
                                                                       static_cast<uint32_t>(q.size() + 1),
                                                                       reinterpret_cast<const uint8_t*>(q.c_str()))));
              // Minimised here so that activating the icon later has a window to restore.
              s.showMinimized();
          }},
         {[&] { return HasRecord("notify\tBob 提问\t二次函数怎么画？") && g_bMinimized; },
          [&] {
              // A page's "notify": text, title and seconds.
              std::string r;
              s.OnJsCallMsg({"notify", "作业已发布", "通知", "5"}, r);
          }},
         {[&] { return HasRecord("notify\t通知\t作业已发布"); }, [&] { Call(QStringLiteral("Activate")); }},
         {[&] { return !g_bMinimized && !s.isMinimized(); },
          [&] {
              // Both entries lead to other processes, so the next step closes the stage only when
              // the updater's file and the opener's arguments have appeared.
              Click("通用/检查更新");
              Click("通用/QuorvelTavren主页");
          }},
         {[&] { return access(out.c_str(), F_OK) == 0 && !krtest::OpenerStandIn::Args().empty(); }, [&] { Close(); }}},
        30000);
    s.DoModal();
    EXPECT_FALSE(timedOut);
    const std::string got = krtest::ReadFile(out);
    // This also proves that the file has content; on an empty one the two checks below would pass
    // without meaning anything.
    EXPECT_NE(got.find("https://127.0.0.1:1/upd"), std::string::npos);
    EXPECT_EQ(got.find("/force"), std::string::npos) << "neither forced";
    EXPECT_EQ(got.find("/quiet"), std::string::npos) << "nor quiet";
    // The web root was set with a trailing slash, and the opened address has none.
    EXPECT_EQ(krtest::OpenerStandIn::Args(), (std::vector<std::string>{"1", "http://school.example"}));
    // The icon goes with the stage.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // The item is recorded as service name plus object path, so the part before the first '/' is
    // the bus name. The bus drops it asynchronously, hence the wait.
    EXPECT_TRUE(krtest::WaitFor(
        [&] { return !bus->isServiceRegistered(QString::fromStdString(itemService.substr(0, itemService.find('/')))); }));
    unsetenv("KR_UPDATER_OUT");
    SetUpdateFolder("");
}

}  // namespace
