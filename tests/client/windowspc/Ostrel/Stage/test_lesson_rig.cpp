// A teacher and a student as two Tavren processes on one private X server,
// against the demo room's services: both log in by typing, choose the
// maths lesson, and their lesson windows open on the message server with
// the right captions; each leaves through its exit question, the server
// and the web service see them go, the room page comes back, and closing
// it ends each program with 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>

#include "KRLessonRig.h"
#include "PeerProcess.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestSecretService.h"
#include "KRTestX.h"

namespace {

using namespace std::chrono_literals;

const bool kX11 = krtest::RequestXServer("1366x768x24");

class LessonRigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        krtest::GuiApp();  // starts the private X server
        char tmpl[] = "/tmp/kr_rig_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(rig.StartServices(dir)) << rig.web.Output() << rig.msg.Output();
        ASSERT_TRUE(x.Ok());
    }
    void TearDown() override {
        rig.clients.clear();
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // A mapped top-level window whose title is `title` exactly, or holds
    // `part`; 0 when none appeared within `limit`.
    uint32_t WaitWindow(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds limit = 90s, uint32_t other = 0) {
        uint32_t found = 0;
        rig.WaitUntil(
            [&] {
                for (uint32_t w : x.TopLevels())
                    if (w != other && x.IsMapped(w) && match(x.Title(w))) {
                        found = w;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    static std::function<bool(const std::string&)> Is(const std::string& t) {
        return [t](const std::string& s) { return s == t; };
    }
    static std::function<bool(const std::string&)> Holds(const std::string& t) {
        return [t](const std::string& s) { return s.find(t) != std::string::npos; };
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string Err(const krtest::LessonRig::Client& c) const { return krtest::ReadFile(c.ErrPath()); }

    // Logs `account` in by typing into the login window and chooses the
    // first lesson (the maths lesson, course 12) on the room page; returns
    // the lesson window.
    uint32_t LogInAndChoose(krtest::LessonRig::Client& c, const std::string& account, uint32_t otherRoom = 0) {
        const uint32_t login = WaitWindow(Is("QuorvelTavren登录"));
        EXPECT_NE(login, 0u) << Err(c);
        if (!login) return 0;
        x.Click(login, 289, 88);
        x.Key('a', true);
        x.Type(account);
        x.Click(login, 299, 134);
        x.Type("123456");
        x.Key(krtest::kXkReturn);
        const uint32_t room = WaitWindow(Is("QuorvelTavren"), 90s, otherRoom);
        EXPECT_NE(room, 0u) << Err(c);
        if (!room) return 0;
        // The first lesson of the page, clicked until the choice reaches the
        // web service (the page may still be loading at the first click).
        const size_t before = Count(rig.web.Output(), "a=checkPopedom");
        for (int i = 0; i < 20; ++i) {
            x.Click(room, 262, 128);
            if (rig.WaitUntil([&] { return Count(rig.web.Output(), "a=checkPopedom") > before; }, 1s)) break;
        }
        return room;
    }
    // The lesson window matching `match`. Other programs of the machine may
    // be on the interfering list: that question is answered No (its second
    // button), so nothing of anybody else's is closed.
    uint32_t WaitStage(const std::function<bool(const std::string&)>& match, uint32_t other = 0) {
        uint32_t found = 0;
        rig.WaitUntil(
            [&] {
                for (uint32_t w : x.TopLevels()) {
                    if (w == other || !x.IsMapped(w)) continue;
                    const std::string title = x.Title(w);
                    if (match(title)) {
                        found = w;
                        return true;
                    }
                    if (title == "提示") {
                        int bx = 0, by = 0, bw = 0, bh = 0;
                        if (x.Geometry(w, &bx, &by, &bw, &bh)) x.Click(w, bw - 50, bh - 24);
                    }
                }
                return false;
            },
            90s);
        return found;
    }
    // Answers the exit question titled `title` with its default button.
    void AnswerBox(const std::string& title) {
        const uint32_t box = WaitWindow(Is(title), 30s);
        ASSERT_NE(box, 0u) << title;
        int bx = 0, by = 0, bw = 0, bh = 0;
        ASSERT_TRUE(x.Geometry(box, &bx, &by, &bw, &bh));
        // The pointer over the box gives it the keyboard; Return presses the
        // focused default button.
        x.Move(box, bw / 2, 20);
        x.Key(krtest::kXkReturn);
    }

    std::string dir;
    krtest::LessonRig rig;
    krtest::XSession x;
};

TEST_F(LessonRigTest, TeacherAndStudentOpenTheLessonAndLeave) {
    // A program of the interfering list runs: each opening asks about it
    // (answered No; that it lives on is the in-process test's, since a test
    // elsewhere on the machine that answers Yes ends every such program).
    const std::string standIn = dir + "/Thunder.exe";
    ASSERT_EQ(std::system(("cp '" + std::string(std::getenv("KR_TEST_PEERS_DIR")) + "/fake_updater' '" + standIn + "'")
                              .c_str()),
              0);
    KRChildProcess thunder;
    ASSERT_TRUE(thunder.Start({standIn, "--wait"}, nullptr));

    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    const uint32_t aliceRoomChoice = 0;
    LogInAndChoose(alice, "teacher", aliceRoomChoice);
    const uint32_t aliceStage = WaitStage(Holds("主讲人："));
    ASSERT_NE(aliceStage, 0u) << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 10s));

    auto& bob = rig.AddClient("bob");
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "student1");
    const uint32_t bobStage = WaitStage(Holds("用户：李明"), aliceStage);
    ASSERT_NE(bobStage, 0u) << Err(bob);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 10s));
    // The captions read over X, in the stage's format.
    EXPECT_NE(x.Title(bobStage).find("QuorvelTavren　演示学校　《初二数学》：一次函数的图像　主讲人：王老师　用户：李明　"),
              std::string::npos)
        << x.Title(bobStage);
    EXPECT_NE(x.Title(aliceStage).find("主讲人：王老师　用户：王老师"), std::string::npos) << x.Title(aliceStage);

    // The teacher leaves her trial lecture: the question, then the log-off.
    ASSERT_TRUE(x.Close(aliceStage));
    AnswerBox("结束试讲退出");
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(aliceStage); }, 20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGOFF"); }, 20s));
    const uint32_t aliceRoom = WaitWindow(Is("QuorvelTavren"), 20s);
    EXPECT_NE(aliceRoom, 0u) << "the room page comes back";

    // The student leaves: his place on the student list goes too.
    ASSERT_TRUE(x.Close(bobStage));
    AnswerBox("确认退出");
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=studentList&lid=120&typ=z&fun=del&uid=2001"); },
                              20s))
        << rig.web.Output();
    const uint32_t bobRoom = WaitWindow(Is("QuorvelTavren"), 20s, aliceRoom);
    EXPECT_NE(bobRoom, 0u);

    thunder.Kill(SIGKILL);

    // Closing the room windows ends both programs normally.
    for (auto [room, client] : {std::pair{aliceRoom, &alice}, std::pair{bobRoom, &bob}}) {
        ASSERT_TRUE(x.Close(room));
        EXPECT_EQ(client->process->Wait(60s), 0) << Err(*client);
    }
}

// Another program logs on with the student's account, forced: the server
// puts Bob's Tavren off line, which says why and returns to the room page
// without logging on again.
TEST_F(LessonRigTest, StudentTakenOverReturnsToTheRoomPage) {
    auto& bob = rig.AddClient("bob");
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "student1");
    const uint32_t bobStage = WaitStage(Holds("用户：李明"));
    ASSERT_NE(bobStage, 0u) << Err(bob);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 10s));

    PeerProcess other;
    ASSERT_TRUE(other.Start("term_driver", {"--domain", rig.addr, "--domain-id", std::to_string(rig.kDomainId),
                                            "--uid", "2001", "--room", "120", "--type", "9", "--seat", "0",
                                            "--force", "1"}));
    EXPECT_TRUE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGON 2001 120 0") == 2; }, 10s)) << "taken over";
    AnswerBox("确认退出");
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(bobStage); }, 20s));
    const uint32_t bobRoom = WaitWindow(Is("QuorvelTavren"), 20s);
    EXPECT_NE(bobRoom, 0u) << "the room page comes back";
    // No log-on of its own follows.
    EXPECT_FALSE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGON 2001 120") > 2; }, 2s));
    ASSERT_TRUE(x.Close(bobRoom));
    EXPECT_EQ(bob.process->Wait(60s), 0) << Err(bob);
}

// A command to a term_driver on its control port.
void DriverCommand(const PeerProcess& p, const std::string& line) {
    const std::string& ready = p.ReadyLine();
    const int port = std::atoi(ready.substr(ready.rfind(' ') + 1).c_str());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::close(fd);
}

// The teacher's program on a desktop with a tray: her icon's welcome, and a
// student's question (sent by a terminal of its own) as the notification
// her member-list page words.
TEST_F(LessonRigTest, StudentQuestionReachesTheTeachersNotifications) {
    KRTestSecretService bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    KRChildProcess tray;
    ASSERT_TRUE(tray.Start({PeerProcess::PeerPath("fake_tray")}, nullptr));
    QDBusConnectionInterface* names = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(krtest::WaitFor([&] { return names->isServiceRegistered(QStringLiteral("org.tavren.FakeTray")); }));
    QDBusInterface control(QStringLiteral("org.tavren.FakeTray"), QStringLiteral("/Control"),
                           QStringLiteral("org.tavren.FakeTray"));
    const auto recorded = [&](const QString& rec) {
        QDBusReply<QStringList> r = control.call(QStringLiteral("Records"));
        return r.isValid() && r.value().contains(rec);
    };

    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "teacher");
    const uint32_t aliceStage = WaitStage(Holds("主讲人："));
    ASSERT_NE(aliceStage, 0u) << Err(alice);
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return recorded(QStringLiteral("notify\t温馨提示\t欢迎进入QuorvelTavren。\n学员有提问, 在这里提示哦。")); },
        20s));

    PeerProcess student;
    ASSERT_TRUE(student.Start("term_driver", {"--domain", rig.addr, "--domain-id",
                                              std::to_string(krtest::LessonRig::kDomainId), "--uid", "2002", "--room",
                                              "120", "--type", "3", "--seat", "1", "--export-ip",
                                              krtest::OwnIp(9)},
                              15000));
    ASSERT_NE(student.Output().find("LOGON 0 2002"), std::string::npos) << student.Output();
    DriverCommand(student, "custom 1 1001 8193 0 0 776879207820793f00");  // "why x y?"
    EXPECT_TRUE(rig.WaitUntil([&] { return recorded(QStringLiteral("notify\t学员提问\twhy x y?")); }, 20s))
        << Err(alice);
    student.Stop();
    rig.clients.clear();
}

}  // namespace
