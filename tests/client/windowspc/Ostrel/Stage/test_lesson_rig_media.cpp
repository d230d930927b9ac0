// Media between two real programs in the lesson rig: Alice (teacher) and
// Bob (student), each with a lavfi camera of its own colour and a sound
// server of its own, the message server sending their media to the rig's
// media relay, whose counts per client tell who sent what. What a window
// shows is read from the rig's X server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <sstream>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>

#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestPulse.h"
#include "KRTestSecretService.h"
#include "KRTestX.h"
#include "PeerProcess.h"

namespace {

using namespace std::chrono_literals;
using krtest::LessonRig;

// Alice's camera colour, far from anything the stage paints itself.
constexpr uint8_t kAliceR = 0x30, kAliceG = 0xD0, kAliceB = 0xA0;

class LessonRigMediaTest : public krtest::LessonRigFixture {
protected:
    // A mapped top-level window whose title holds `part`; 0 when none
    // appeared within `limit`.
    uint32_t WaitWindow(const std::string& part, std::chrono::milliseconds limit = 90s, uint32_t other = 0) {
        return LessonRigFixture::WaitWindow(Holds(part), limit, other);
    }

    // How many pixels the window itself shows near Alice's colour (a
    // camera frame passes a video codec on its way); what other windows
    // cover does not count. (A window just raised shows what covered it
    // until it has repainted: raise it well before.)
    int AliceColourPixels(uint32_t window, const std::string& dumpName = "") {
        int w = 0, h = 0;
        const std::vector<uint32_t> px = x.Pixels(window, &w, &h);
        int n = 0;
        for (uint32_t p : px) {
            if (p == krtest::XSession::kCovered) continue;
            const int r = static_cast<int>(p >> 16 & 0xFF), g = static_cast<int>(p >> 8 & 0xFF),
                      b = static_cast<int>(p & 0xFF);
            n += std::abs(r - kAliceR) < 40 && std::abs(g - kAliceG) < 40 && std::abs(b - kAliceB) < 40;
        }
        if (!dumpName.empty() && !px.empty()) {
            // What was read, for a failed run's kept folder.
            std::ofstream f(dir + "/" + dumpName + ".ppm", std::ios::binary);
            f << "P6\n" << w << " " << h << "\n255\n";
            for (uint32_t p : px) {
                const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
                f.write(rgb, 3);
            }
        }
        return n;
    }

    // The relay's count of room audio and camera packs from a client's
    // address, and the sender id of its last one.
    struct FromClient {
        long audio = -1, video = -1;
        uint32_t uid = 0;
    };
    FromClient RelayFrom(const LessonRig::Client& c) {
        FromClient f;
        std::istringstream in(rig.RelayAsk("from " + c.exportIp, "FROM "));
        for (std::string word; in >> word;) {
            if (word.rfind("audio=", 0) == 0) f.audio = std::atol(word.c_str() + 6);
            if (word.rfind("video=", 0) == 0) f.video = std::atol(word.c_str() + 6);
            if (word.rfind("uid=", 0) == 0) f.uid = static_cast<uint32_t>(std::strtoul(word.c_str() + 4, nullptr, 10));
        }
        return f;
    }

    // A mapped window whose top-left corner lies at (x0, y0), give or take
    // a few pixels; 0 when none.
    uint32_t WindowAt(int x0, int y0) {
        for (uint32_t w : x.TopLevels()) {
            int gx = 0, gy = 0, gw = 0, gh = 0;
            if (x.IsMapped(w) && x.Geometry(w, &gx, &gy, &gw, &gh) && std::abs(gx - x0) < 8 && std::abs(gy - y0) < 8)
                return w;
        }
        return 0;
    }
    // The mapped top-level window on top at (px, py); 0 none.
    uint32_t TopAt(int px, int py) {
        uint32_t top = 0;
        for (uint32_t w : x.TopLevels()) {
            int gx = 0, gy = 0, gw = 0, gh = 0;
            if (x.IsMapped(w) && x.Geometry(w, &gx, &gy, &gw, &gh) && px >= gx && px < gx + gw && py >= gy &&
                py < gy + gh)
                top = w;
        }
        return top;
    }
    // Entry `n` of the "教师功能" menu of the stage's own menu: the Menu key
    // opens it at the stage's centre, a click on its second entry opens the
    // teacher's menu of two entries beside it, and a click takes entry `n`.
    // Each step waits for its menu to show.
    bool TeacherCommand(uint32_t stage, int n) {
        int sx = 0, sy = 0, sw = 0, sh = 0;
        if (!x.Geometry(stage, &sx, &sy, &sw, &sh)) return false;
        uint32_t menu = 0;
        for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
            // The click and the Menu key go to this stage only once it is on
            // top there: another member's stage would open its own menu.
            x.Raise(stage);
            if (!rig.WaitUntil([&] { return TopAt(sx + 700, sy + 300) == stage; }, 5s)) continue;
            x.Click(stage, 700, 300);
            x.Key(krtest::kXkMenu);
            rig.WaitUntil([&] { return (menu = WindowAt(sx + sw / 2, sy + sh / 2)) != 0; }, 5s);
        }
        if (!menu) return false;
        int mx = 0, my = 0, mw = 0, mh = 0;
        if (!x.Geometry(menu, &mx, &my, &mw, &mh)) return false;
        x.Click(menu, mw / 2, mh * 3 / 4);
        uint32_t sub = 0;
        if (!rig.WaitUntil(
                [&] {
                    for (uint32_t w : x.TopLevels()) {
                        int gx = 0, gy = 0, gw = 0, gh = 0;
                        if (w != menu && x.IsMapped(w) && x.Geometry(w, &gx, &gy, &gw, &gh) &&
                            std::abs(gx - (mx + mw)) < 12 && gy >= my && gy < my + mh)
                            sub = w;
                    }
                    return sub != 0;
                },
                5s))
            return false;
        int ux = 0, uy = 0, uw = 0, uh = 0;
        if (!x.Geometry(sub, &ux, &uy, &uw, &uh)) return false;
        x.Click(sub, uw / 2, uh * (2 * n + 1) / 4);
        return rig.WaitUntil([&] { return !x.IsMapped(menu); }, 5s);
    }

    // The requests the message server got: type, sub-type, p1 and sender.
    struct Custom {
        int type = 0, sub = 0;
        uint32_t p1 = 0, src = 0;
        bool operator==(const Custom&) const = default;
    };
    std::vector<Custom> CustomsSeen() {
        std::vector<Custom> out;
        for (const auto& r : rig.RawRequests())
            out.push_back(Custom{r.Type(), static_cast<int>(r.U16(6)), r.U32(12), r.U32(24)});
        return out;
    }
};

// In class Alice's camera runs (her own picture shows its colour), her
// camera and microphone packs reach the relay from her address with her
// user id, and her colour shows in Bob's teacher seat panel (the relay
// sends her picture on as a lesson room's server does to students). Once
// she has ended the lesson on her member list her stage holds her camera's
// frames back.
TEST_F(LessonRigMediaTest, TeacherCameraAndMicrophoneReachTheStudentInClass) {
    ASSERT_NE(rig.RelayAsk("private 1", "OK private"), "");
    KRTestPulse alicePulse, bobPulse;
    ASSERT_TRUE(alicePulse.Start()) << alicePulse.Error();
    ASSERT_TRUE(bobPulse.Start()) << bobPulse.Error();
    // A private session bus (the programs inherit it) with the desktop's
    // tray and notification services on it.
    KRTestSecretService bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    KRChildProcess tray;
    ASSERT_TRUE(tray.Start({PeerProcess::PeerPath("fake_tray")}, nullptr));
    QDBusConnection conn = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "rig");
    ASSERT_TRUE(conn.isConnected());
    ASSERT_TRUE(rig.WaitUntil(
        [&] { return conn.interface()->isServiceRegistered(QStringLiteral("org.tavren.FakeTray")).value(); }, 10s));
    QDBusInterface trayControl(QStringLiteral("org.tavren.FakeTray"), QStringLiteral("/Control"),
                               QStringLiteral("org.tavren.FakeTray"), conn);
    const auto notified = [&](const std::string& record) {
        QDBusReply<QStringList> r = trayControl.call(QStringLiteral("Records"));
        return r.isValid() && r.value().contains(QString::fromStdString(record));
    };
    ASSERT_TRUE(rig.SetLessonState(2));
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));

    char colour[64];
    std::snprintf(colour, sizeof colour, "lavfi:color=c=0x%02X%02X%02X:size=640x480:rate=15", kAliceR, kAliceG,
                  kAliceB);
    auto& alice = rig.AddClient("alice");
    rig.SetEnv(alice, "TAVREN_CAMERA_INPUT", colour);
    rig.SetEnv(alice, "PULSE_SERVER", alicePulse.Server());
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    if (HasFatalFailure()) return;
    const uint32_t aliceStage = WaitWindow("用户：Alice");
    ASSERT_NE(aliceStage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));

    auto& bob = rig.AddClient("bob");
    rig.SetEnv(bob, "TAVREN_CAMERA_INPUT", "lavfi:color=c=0x4040C0:size=640x480:rate=15");
    rig.SetEnv(bob, "PULSE_SERVER", bobPulse.Server());
    const std::string bobUpdater = dir + "/bob-updater-args";
    ASSERT_TRUE(rig.UseUpdaterStandIn(bob, bobUpdater));
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "bob", LessonRig::kBob);
    if (HasFatalFailure()) return;
    const uint32_t bobStage = WaitWindow("用户：Bob", 90s, aliceStage);
    ASSERT_NE(bobStage, 0u) << Err(bob) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));
    x.Raise(bobStage);

    // In class: Alice's own picture shows her camera; her packs are at the relay.
    const uint32_t aliceOwn = WaitWindow("本地视频", 30s);
    ASSERT_NE(aliceOwn, 0u) << "Alice's own picture";
    x.Raise(aliceOwn);
    EXPECT_TRUE(rig.WaitUntil([&] { return AliceColourPixels(aliceOwn) > 1000; }, 30s)) << "Alice's camera runs";
    FromClient in;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            in = RelayFrom(alice);
            return in.video > 0 && in.audio > 0;
        },
        60s))
        << "audio " << in.audio << " video " << in.video << "\n"
        << rig.relay.Output();
    EXPECT_EQ(in.uid, LessonRig::kAlice);
    int seen = 0;
    EXPECT_TRUE(rig.WaitUntil([&] { return (seen = AliceColourPixels(bobStage)) > 1500; }, 60s)) << seen;
    if (seen <= 1500) AliceColourPixels(bobStage, "bob_in_class");
    // Bob, a student nobody answers, sends nothing.
    const FromClient fromBob = RelayFrom(bob);
    EXPECT_EQ(fromBob.video, 0);
    EXPECT_EQ(fromBob.audio, 0);

    // Alice's commands from her stage's own menu (the Menu key): the
    // version report reaches Bob, whose program of the same
    // build answers nothing; the forced update starts Bob's updater, forced.
    // (A click that a menu under load lost is made again.)
    x.Raise(aliceStage);
    auto command = [&](int n, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (TeacherCommand(aliceStage, n) && rig.WaitUntil(done, 15s)) return true;
        return false;
    };
    EXPECT_TRUE(command(0, [&] {
        return rig.Called(LessonRig::kAlice, "chat", "dispMsgVBArray", "已通知教室内的全体学员");
    })) << rig.web.Output();
    EXPECT_TRUE(command(1, [&] {
        return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "系统控制全部自动升级更新。");
    })) << rig.web.Output();
    std::string args;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            args = krtest::ReadFile(bobUpdater);
            for (char& ch : args)
                if (ch == '\0') ch = ' ';
            return args.find(" /force") != std::string::npos;
        },
        20s))
        << args << Err(bob);
    // Both reached the server from Alice; Bob, who handled the second,
    // had sent no text back for the first.
    const std::vector<Custom> sent = CustomsSeen();
    EXPECT_NE(std::find(sent.begin(), sent.end(), Custom{43, 25, 1, LessonRig::kAlice}), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), Custom{43, 25, 2, LessonRig::kAlice}), sent.end());
    for (const Custom& c : sent) EXPECT_FALSE(c.type == 17 && c.src == LessonRig::kBob) << "Bob answered";

    // Bob asks from his ask window; Alice's member list words the
    // question, which her desktop shows as a notification. Both programs
    // decode each other's media meanwhile: under a sanitizer on a loaded
    // machine a page takes long to load and run.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "answer:studentAsk|[\"Bob 提问\",\"为什么？\"]"));
    ASSERT_TRUE(rig.Push(LessonRig::kBob, "chat", "cb:Tools|TB_Ask"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "ask", "shown"); }, 60s))
        << rig.web.Output() << "\nBob:\n"
        << Err(bob);
    ASSERT_TRUE(rig.Push(LessonRig::kBob, "ask", "cb:ask|ok|为什么？"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "members", "studentAsk", "为什么？"); }, 40s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return notified("notify\tBob 提问\t为什么？"); }, 40s));

    // Alice ends the lesson on her member list (the end-lesson page says
    // Yes, the recording is not uploaded): her camera's next frame is held
    // back (her stage logs each change of that decision).
    ASSERT_TRUE(rig.AnswerBoxes("endLesson", 6));
    ASSERT_TRUE(rig.AnswerBoxes("上传", 7));
    ASSERT_TRUE(rig.SetLessonState(3));
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|beginBtn"));
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            const std::string log = Err(alice);
            const size_t sent = log.rfind("own camera: 1 ");
            return sent != std::string::npos && log.find("own camera: 0 ", sent) != std::string::npos;
        },
        60s))
        << Err(alice);
}

}  // namespace
