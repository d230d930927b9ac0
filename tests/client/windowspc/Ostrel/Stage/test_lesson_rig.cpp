// A teacher and a student as two Tavren processes on one private X server,
// against the demo room's services: Alice logs in by typing and her room
// page is told to choose the maths lesson; Bob is started by a web launch
// and logs in with his remembered account. Both lesson windows open on the
// message server with the right captions, and what the program tells its
// pages (read from the web service's call log) follows the lesson: the
// opening's progress, the student list, the teacher on the chat. Each
// leaves through the exit question on the box page, the server and the web
// service see them go, the room page comes back, and closing it ends each
// program with 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "KRIniFile.h"
#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRSecretStore.h"
#include "KRTestSecretService.h"
#include "PeerProcess.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestSecretService.h"
#include "KRTestX.h"
#include "UserStore.h"

namespace {

using namespace std::chrono_literals;

class LessonRigTest : public krtest::LessonRigFixture {
protected:
    // The user type of each log-on request the message server got, by user
    // id (message 1: the user id at payload byte 0, the type at payload
    // byte 10, after the 32-byte head).
    std::map<uint32_t, int> LogonTypes() {
        std::map<uint32_t, int> types;
        for (const auto& r : rig.RawRequests())
            if (r.Type() == 1 && r.bytes.size() >= 43) types[r.U32(32)] = static_cast<int>(r.U8(42));
        return types;
    }

    // Remembers `name` with its password for client `c`, as a log-in with
    // "remember password" leaves it: the account in the client's store, the
    // password in the keyring of this process's session bus (which the
    // client inherits).
    static bool RememberAccount(const krtest::LessonRig::Client& c, const std::string& name, uint32_t uid,
                                const std::string& password) {
        const std::string folder = c.dir + "/cfg/Pellmark";
        mkdir(folder.c_str(), 0700);
        const std::string path = folder + "/Tavren.krdb";
        CIniProfile ini;
        ini.SetFile(path.c_str());
        UserCfg cfg;
        cfg.byFlags = USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN;
        unsigned char bytes[kUserCfgBytes];
        UserCfgToBytes(cfg, bytes);
        return ini.WriteString("User1", "ID", std::to_string(uid).c_str()) &&
               ini.WriteString("User1", "Name", name.c_str()) &&
               ini.WriteStruct("User1", "Cfg", bytes, kUserCfgBytes) &&
               ini.WriteString("Config", "LastLogin", "User1") && krsecret::Available() &&
               krsecret::Store(path, uid, "Tavren account " + name, password);
    }

    // Alice, then Bob, logged in by typing into a lesson in class (the
    // teacher's stage set the room status on the server): their stages.
    // Each camera is a lavfi source; empty keeps the rig's own.
    void OpenInClass(uint32_t* aliceStage, uint32_t* bobStage, const std::string& aliceCamera = "",
                     const std::string& bobCamera = "") {
        using krtest::LessonRig;
        ASSERT_TRUE(rig.SetLessonState(2));
        // Should a stage in class find its media ports unanswered, it
        // switches to TCP media and says so.
        ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
        auto& alice = aliceCamera.empty() ? rig.AddClient("alice") : rig.AddClient("alice", false, aliceCamera);
        ASSERT_TRUE(rig.Start(alice));
        LogInAndChoose(alice, "alice", LessonRig::kAlice);
        *aliceStage = WaitWindow(Holds("用户：Alice"));
        ASSERT_NE(*aliceStage, 0u) << Err(alice) << rig.web.Output();
        ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));
        auto& bob = bobCamera.empty() ? rig.AddClient("bob") : rig.AddClient("bob", false, bobCamera);
        ASSERT_TRUE(rig.Start(bob));
        LogInAndChoose(bob, "bob", LessonRig::kBob);
        *bobStage = WaitWindow(Holds("用户：Bob"), 90s, *aliceStage);
        ASSERT_NE(*bobStage, 0u) << Err(bob) << rig.web.Output();
        ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));
    }

    // How many pixels of `window` are close to pure magenta (a colour the
    // program's own pictures do not have), leaving out what the windows
    // stacked above it cover.
    int MagentaPixels(uint32_t window) {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        if (!x.Geometry(window, &wx, &wy, &ww, &wh)) return 0;
        std::vector<QRect> above;
        bool seen = false;
        for (uint32_t w : x.TopLevels()) {  // bottom first
            int ax = 0, ay = 0, aw = 0, ah = 0;
            if (seen && x.IsMapped(w) && x.Geometry(w, &ax, &ay, &aw, &ah)) above.emplace_back(ax - wx, ay - wy, aw, ah);
            seen = seen || w == window;
        }
        const QImage img = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int i = 0; i < img.width(); ++i) {
                const QRgb c = img.pixel(i, y);
                if (qRed(c) <= 180 || qGreen(c) >= 90 || qBlue(c) <= 180) continue;
                bool covered = false;
                for (const QRect& r : above) covered = covered || r.contains(i, y);
                n += !covered;
            }
        return n;
    }
};

TEST_F(LessonRigTest, AliceAndBobOpenTheLessonAndLeave) {
    using krtest::LessonRig;
    // A program of the interfering list runs: each opening asks about it,
    // answered No on the box page (that it lives on is the in-process
    // test's, since a test elsewhere on the machine that answers Yes ends
    // every such program).
    const std::string standIn = dir + "/Thunder.exe";
    ASSERT_EQ(std::system(("cp '" + std::string(std::getenv("KR_TEST_PEERS_DIR")) + "/fake_updater' '" + standIn + "'")
                              .c_str()),
              0);
    KRChildProcess thunder;
    ASSERT_TRUE(thunder.Start({standIn, "--wait"}, nullptr));
    // The lesson has not begun: the teacher leaves with the plain question.
    ASSERT_TRUE(rig.SetLessonState(0));
    ASSERT_TRUE(rig.AnswerBoxes("确定要离开本课时？", 6));
    // The lesson status box each stage shows once it is up.
    ASSERT_TRUE(rig.AnswerBoxes("还没有开始。", 1));

    // Bob's account is remembered with its password (in his own keyring),
    // so that a web launch logs him in by itself.
    KRTestSecretService keyring;
    ASSERT_TRUE(keyring.Start()) << keyring.Error();

    // Alice types her account; her room page is told to choose course 12.
    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    const uint32_t aliceStage = WaitWindow(Holds("主讲人：Alice　用户：Alice"));
    ASSERT_NE(aliceStage, 0u) << Err(alice) << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 10s));

    // Bob's tools page, the last panel to load (after the member list and
    // the bulletin), is held: his window stays unmapped while it loads.
    auto& bob = rig.AddClient("bob", true);
    ASSERT_TRUE(RememberAccount(bob, "bob", LessonRig::kBob, "123456"));
    ASSERT_TRUE(rig.Start(bob, {"quorveltavren:user=bob;coursesid=12"}));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=rigHold&key=bob-tools"); }, 90s))
        << Err(bob) << rig.web.Output();
    for (uint32_t w : x.TopLevels())
        EXPECT_FALSE(x.IsMapped(w) && Holds("用户：Bob")(x.Title(w))) << "mapped before its panels had loaded";
    ASSERT_TRUE(rig.Release("bob-tools"));
    // No login window on the way: the launch logs the stored account in.
    bool bobLoginShown = false;
    const uint32_t bobStage = WaitWindow(
        [&](const std::string& title) {
            bobLoginShown = bobLoginShown || title == "QuorvelTavren登录";
            return title.find("用户：Bob") != std::string::npos;
        },
        90s, aliceStage);
    ASSERT_NE(bobStage, 0u) << Err(bob) << rig.web.Output();
    EXPECT_FALSE(bobLoginShown);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 10s));
    EXPECT_EQ(LogonTypes(), (std::map<uint32_t, int>{{LessonRig::kAlice, 1}, {LessonRig::kBob, 9}}));
    // The caption read over X, in the stage's format.
    EXPECT_NE(x.Title(bobStage).find("QuorvelTavren　演示学校　《初二数学》：一次函数的图像　主讲人：Alice　用户：Bob　"),
              std::string::npos)
        << x.Title(bobStage);

    // Each room page heard the opening, ending with "close30"; each stage
    // came up only after its panels had loaded.
    for (uint32_t uid : {LessonRig::kAlice, LessonRig::kBob}) {
        EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(uid, "room", "progress", "[\"close30\"]"); }, 20s)) << uid;
        size_t at = 0;
        for (const char* text : {"正在进入教室...", "正在初始化窗口...", "正在登录消息服务器...", "正在进入课堂...",
                                 "正在加载窗口资源...", "启动完成...", "close30"}) {
            at = rig.CallAt(uid, "room", "progress", "[\"" + std::string(text) + "\"]", at);
            ASSERT_NE(at, std::string::npos) << uid << " " << text << "\n" << rig.web.Output();
        }
    }
    // Bob's lists and chat: the student list holds him, his chat knows the teacher.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "members", "dispStudentList", "2001:Bob"); },
                              20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "chat", "setTeacher", "\"1001\""); }, 20s));
    EXPECT_TRUE(rig.Called(LessonRig::kBob, "chat", "setTeacher", "Alice"));
    // Alice's list has Bob at her next member-list tick.
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kAlice, "members", "dispStudentList", "2001:Bob"); }, 40s))
        << rig.web.Output();

    // Alice leaves: her box page is asked and answers Yes; the server sees
    // her go and Bob's chat says so.
    ASSERT_TRUE(x.Close(aliceStage));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "box", "dispInfo", "确定要离开本课时？"); },
                              20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGOFF"); }, 20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "Alice 离开教室。"); },
                              20s))
        << rig.web.Output();
    const size_t shown = rig.CallAt(LessonRig::kBob, "chat", "setTeacher", "[\"1001\",\"Alice\"]");
    EXPECT_NE(rig.CallAt(LessonRig::kBob, "chat", "setTeacher", "[\"\",\"\"]", shown), std::string::npos)
        << "the teacher is gone";
    const uint32_t aliceRoom = WaitWindow(Is("QuorvelTavren"), 20s);
    EXPECT_NE(aliceRoom, 0u) << "the room page comes back";

    // Bob leaves with OK to his question: off the student list, off the server.
    ASSERT_TRUE(rig.AnswerBoxes("确定要离开本课时？", 1));
    ASSERT_TRUE(x.Close(bobStage));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=studentList&lid=120&typ=z&fun=del&uid=2001"); },
                              20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGOFF") >= 2; }, 20s));
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            const size_t left = rig.CallAt(LessonRig::kBob, "room", "progress", "[\"close-1\"]");
            return left != std::string::npos &&
                   rig.CallAt(LessonRig::kBob, "room", "progress", "[\"close\"]", left) != std::string::npos;
        },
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
    ASSERT_TRUE(rig.SetLessonState(0));
    // The opening's question, should a program of the interfering list be
    // running on the machine: unanswered, it holds the stage back.
    // The server's reason, then the question any leaving student gets.
    ASSERT_TRUE(rig.AnswerBoxes("账号已在别处登录", 1));
    ASSERT_TRUE(rig.AnswerBoxes("确定要离开本课时？", 1));
    LogInAndChoose(bob, "bob", krtest::LessonRig::kBob);
    const uint32_t bobStage = WaitWindow(Holds("用户：Bob"));
    ASSERT_NE(bobStage, 0u) << Err(bob);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 10s));

    PeerProcess other;
    ASSERT_TRUE(other.Start("term_driver", {"--domain", rig.addr, "--domain-id", std::to_string(rig.kDomainId),
                                            "--uid", "2001", "--room", "120", "--type", "9", "--seat", "0",
                                            "--force", "1"}));
    EXPECT_TRUE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGON 2001 120 0") == 2; }, 10s)) << "taken over";
    // The two boxes and the stage's close take long under the sanitizers.
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(bobStage); }, 60s));
    const uint32_t bobRoom = WaitWindow(Is("QuorvelTavren"), 60s);
    EXPECT_NE(bobRoom, 0u) << "the room page comes back";
    // No log-on of its own follows.
    EXPECT_FALSE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGON 2001 120") > 2; }, 2s));
    ASSERT_TRUE(x.Close(bobRoom));
    EXPECT_EQ(bob.process->Wait(60s), 0) << Err(bob);
}

// A quiz from Alice's stage to Bob's and back, in class: the questions
// reach Bob, whose main panel had never loaded, as the quiz page; Alice's
// start reaches him; his answer is kept by Alice's stage, graded, and the
// result shows in a window on both stages (Alice's text marked as the
// teacher's); Alice's close ends it everywhere. Then the server puts Bob
// off line: his stage says so and returns to the room page.
TEST_F(LessonRigTest, QuizFromTeacherToStudentAndBack) {
    using krtest::LessonRig;
    uint32_t aliceStage = 0, bobStage = 0;
    OpenInClass(&aliceStage, &bobStage);
    if (HasFatalFailure()) return;
    auto& alice = *rig.clients[0];
    auto& bob = *rig.clients[1];

    const std::string json = R"([{"id":1,"t":0,"f":5,"n":4,"a":2}])";
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members",
                         "cb:teacherTools|issueQue|" + std::to_string(json.size()) + ";" + json + ";第一题"));
    // Bob's main panel goes to the quiz page, which gets the quiz once loaded.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "quiz", "displayTxt", "[\"第一题\",\"1\"]"); },
                              30s))
        << rig.web.Output() << Err(bob);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "quiz", "displayTxt", "[\"第一题\",\"1\"]"); },
                              30s));
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "quiz", "cb:qb|commit"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "quiz", "displayTxt", "\"2\"]"); }, 20s))
        << "the start reaches the student";
    ASSERT_TRUE(rig.Push(LessonRig::kBob, "quiz", "cb:qb|myAnswer|0|10000|10000|[{\"id\":1,\"a\":2}]|1|0"));
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "测验结果：共1题, 答对1题; 总分100.00, 得分100.00."); },
        20s))
        << rig.web.Output();
    // Graded on Alice's stage; the result window on both.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "result", "displayTxt", "|;;|1"); }, 30s))
        << rig.web.Output() << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "result", "displayTxt"); }, 30s));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "result", "displayTxt", "|;;|1"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "quiz", "dispScoreInfo", "[\"1\"]"); }, 20s));
    const auto resultWindows = [&] {
        int n = 0;
        for (uint32_t w : x.TopLevels()) n += x.IsMapped(w) && x.Title(w) == "测验统计结果";
        return n;
    };
    EXPECT_TRUE(rig.WaitUntil([&] { return resultWindows() == 2; }, 20s)) << resultWindows();
    // A skip: a negative one goes to the teacher's result page, the room's
    // to the student's quiz and result pages.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "quiz", "cb:qb|skipQ|-1"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "result", "uc", "[\"-1\",\"0\"]"); }, 20s));
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "quiz", "cb:qb|syncQ|3"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "quiz", "skipQ", "[\"3\"]"); }, 20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "result", "uc", "[\"3\",\"0\"]"); }, 20s));
    // Alice ends the quiz: the result windows close on both stages.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "quiz", "cb:qb|close"));
    EXPECT_TRUE(rig.WaitUntil([&] { return resultWindows() == 0; }, 20s)) << resultWindows();

    // The server puts Bob off line: his stage says why, leaves without a
    // log-on of its own, and his room page comes back.
    ASSERT_TRUE(rig.AnswerBoxes("服务器强制您离线", 1));
    ASSERT_TRUE(rig.AnswerBoxes("确定要离开本课时？", 1));
    const size_t logons = Count(rig.msg.Output(), "LOGON 2001 120");
    ASSERT_TRUE(rig.PushForceOffline(LessonRig::kBob, 1));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "box", "dispInfo", "服务器强制您离线。"); }, 20s))
        << rig.web.Output() << Err(bob);
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "box", "dispInfo", "账号已在别处登录"));
    // The two boxes and the stage's close take long under the sanitizers.
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(bobStage); }, 60s));
    EXPECT_NE(WaitWindow(Is("QuorvelTavren"), 60s), 0u) << "the room page comes back";
    EXPECT_EQ(Count(rig.msg.Output(), "LOGON 2001 120"), logons);
    EXPECT_TRUE(x.IsMapped(aliceStage));
}

// Bob asks Alice a question, and Alice answers him by audio and video: an
// invitation to a member off line
// fails with its box; Bob accepts the invitation on his box page, Alice's
// member list marks the answer as started, Bob's stage opens his devices
// and moves to the guest connection, his camera's picture shows on Alice's
// student panel, and Alice's stop ends it on both.
TEST_F(LessonRigTest, TeacherAnswersTheStudent) {
    using krtest::LessonRig;
    uint32_t aliceStage = 0, bobStage = 0;
    // Bob's camera shows magenta, Alice's grey. Alice's stage goes on top
    // (Bob's opened later) while no magenta shows anywhere.
    OpenInClass(&aliceStage, &bobStage, "lavfi:color=c=gray:size=320x240:rate=15",
                "lavfi:color=c=magenta:size=320x240:rate=15");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(x.Raise(aliceStage));
    // The relay puts Bob's picture on the student seat, as the server does
    // for an answered student.
    ASSERT_TRUE(rig.RelayControl("seat 2001 1")) << rig.relay.Output();
    ASSERT_TRUE(rig.AnswerBoxes("连线失败", 1));
    ASSERT_TRUE(rig.AnswerBoxes("是否允许音视频连线", 6));
    // Bob's question: the tools strip's button (sent from his chat page, which
    // takes the rig's commands as soon as it has loaded) opens the ask
    // window, whose page sends it; Alice's member list gets it.
    ASSERT_TRUE(rig.Push(LessonRig::kBob, "chat", "cb:Tools|TB_Ask"));
    EXPECT_NE(WaitWindow(Is("提问"), 20s), 0u);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "ask", "shown"); }, 20s)) << rig.web.Output();
    ASSERT_TRUE(rig.Push(LessonRig::kBob, "ask", "cb:ask|ok|为什么？"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "members", "studentAsk", "为什么？"); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "向老师提问成功。"); },
                              20s));
    // Carol (2002) is not on line. Her box is asked inside the page's call,
    // so it is the plain one, and the page hears of the failure only once
    // the box has ended: it is clicked away as a user would. The line
    // check's box may come up on top of it, plain too (its tick runs inside
    // the box's loop) and keeping the call running until it ends: closed as
    // well.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|answer|1|7|2002|2|Carol|"));
    const uint32_t failed = WaitWindow(Is("连线失败"), 20s);
    EXPECT_NE(failed, 0u);
    if (failed) {
        EXPECT_TRUE(x.Close(failed));
    }
    const auto closeLineBoxes = [&] {
        for (uint32_t w : x.TopLevels())
            if (x.IsMapped(w) && x.Title(w) == "线路异常") x.Close(w);
    };
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            closeLineBoxes();
            const size_t marked = rig.CallAt(LessonRig::kAlice, "members", "modiRmtCtrlStatus");
            return marked != std::string::npos &&
                   rig.CallAt(LessonRig::kAlice, "members", "startAnswerOrTalk", "[\"7\",\"2002\",\"0\"]", marked) !=
                       std::string::npos;
        },
        20s))
        << rig.web.Output();

    // Before the answer Bob sends no picture. Seen is most of the panel's
    // picture (about 300 x 235): more than any other window of his could
    // leave behind on her stage.
    constexpr int kSeen = 50000, kGone = 1000;
    EXPECT_LT(MagentaPixels(aliceStage), kGone);

    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|answer|1|8|2001|2|Bob|为什么？"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "box", "dispInfo", "来回答您的提问：为什么？"); },
                              20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kAlice, "members", "startAnswerOrTalk", "[\"8\",\"2001\",\"1\"]"); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "老师开始回答学员 Bob 的问题：为什么？"); }, 20s));
    // Bob's stage logs on again for the guest connection.
    EXPECT_TRUE(rig.WaitUntil([&] { return Count(rig.msg.Output(), "LOGON 2001 120") >= 2; }, 30s)) << rig.msg.Output();
    // His camera, sent only now, reaches Alice's student panel through the
    // relay. Both stages share the rig's one screen and Bob's may have come
    // up over hers with his answer box: hers is brought to the front, as
    // she would see it on her own screen.
    int magenta = 0;
    const auto aliceSees = [&] {
        x.Raise(aliceStage);
        return MagentaPixels(aliceStage);
    };
    if (!rig.WaitUntil([&] { return (magenta = aliceSees()) >= kSeen; }, 30s)) {
        std::string stack;
        for (uint32_t w : x.TopLevels())
            if (x.IsMapped(w)) stack += (w == aliceStage ? "* " : "  ") + x.Title(w) + "\n";
        ADD_FAILURE() << magenta << "\n"
                      << rig.RelayAsk("from " + rig.clients[1]->exportIp, "FROM ") << "\n"
                      << rig.RelayAsk("stats", "STATS") << "\nwindows, bottom first:\n"
                      << stack << rig.relay.Output() << "\nAlice:\n"
                      << Err(*rig.clients[0]) << "\nBob:\n"
                      << Err(*rig.clients[1]);
    }

    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|answer|0|8|2001|2|Bob|"));
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kAlice, "chat", "dispMsgVBArray", "老师回答完学员 Bob 的提问."); }, 20s))
        << rig.web.Output();
    // The panels swap back: Bob's picture is gone from Alice's stage.
    EXPECT_TRUE(rig.WaitUntil([&] { return (magenta = aliceSees()) < kGone; }, 20s)) << magenta;
}

// The teacher leaves a running lesson with "课上完了": the end-lesson page
// is shown and answered Yes, the web service hears the lesson end, and the
// room page comes back.
TEST_F(LessonRigTest, TeacherEndsARunningLessonOnTheEndLessonPage) {
    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    ASSERT_TRUE(rig.SetLessonState(2));
    ASSERT_TRUE(rig.AnswerBoxes("当前正在上课", 6));
    ASSERT_TRUE(rig.AnswerBoxes("endLesson", 6));
    // The lesson's recording is not uploaded on the way out.
    ASSERT_TRUE(rig.AnswerBoxes("是否自动上传录像文件？", 7));
    LogInAndChoose(alice, "alice", krtest::LessonRig::kAlice);
    const uint32_t aliceStage = WaitWindow(Holds("用户：Alice"));
    ASSERT_NE(aliceStage, 0u) << Err(alice);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 10s));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Called(krtest::LessonRig::kAlice, "room", "progress", "[\"close30\"]"); },
                              20s));

    ASSERT_TRUE(x.Close(aliceStage));
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(krtest::LessonRig::kAlice, "box", "dispInfo", "当前正在上课，您想怎样退出呢？"); }, 20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(krtest::LessonRig::kAlice, "endLesson", "shown"); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=lessonState&state=3&lid=120"); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGOFF"); }, 20s));
    const uint32_t aliceRoom = WaitWindow(Is("QuorvelTavren"), 20s);
    ASSERT_NE(aliceRoom, 0u) << "the room page comes back";
    ASSERT_TRUE(x.Close(aliceRoom));
    EXPECT_EQ(alice.process->Wait(60s), 0) << Err(alice);
}

}  // namespace
