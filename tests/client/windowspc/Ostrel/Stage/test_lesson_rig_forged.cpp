// A third program in a running lesson speaks in the teacher's place: the
// terminal driver, logged on to the rig's room as the student Carol, sends
// the peer messages only the teacher's program may send (the lesson begun
// and ended, an answer begun for Bob, a quiz, a desktop request, a board
// page, the forced update, the microphone gain) and the answers only an
// invited or answered student may send. Alice's and Bob's Tavren log each
// one as dropped and change nothing: no chat line, box, quiz page, second
// log-on, camera, updater or stored gain. The same messages in Alice's name
// still work afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "KRIniFile.h"
#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestX.h"
#include "PeerProcess.h"
#include "UserStore.h"

namespace {

using namespace std::chrono_literals;
using krtest::LessonRig;

constexpr uint32_t kCarol = 2002;

class LessonRigForgedTest : public krtest::LessonRigFixture {
protected:
    void PrepareServices() override {
        // An update prefix, so that a forced update starts the program
        // folder's updater (never fetched: the stand-in is there).
        rig.resourceExtra =
            R"(,{"mediaType": "0", "name": "UpdateUrlPrefix", "val": "https://update.example/pc/", "ver": "1"})";
    }

    // What the program logged: its log file and its standard error.
    static std::string Log(const LessonRig::Client& c) {
        return krtest::ReadFile(c.dir + "/data/Tavren.log") + krtest::ReadFile(c.ErrPath());
    }

    // The gain step in Bob's account store (0 when he has none there).
    int BobGainStep() {
        const std::string path = rig.clients[1]->dir + "/cfg/Pellmark/Tavren.krdb";
        std::string section;
        if (!FindUserSection(path, LessonRig::kBob, &section)) return 0;
        CIniProfile ini;
        ini.SetFile(path.c_str());
        unsigned char bytes[kUserCfgBytes];
        return ini.GetStruct(section.c_str(), "Cfg", bytes, sizeof bytes) ? UserCfgFromBytes(bytes).byMicGainStep
                                                                          : UserCfg().byMicGainStep;
    }

    // Audio or video opened by Alice's stage for `uid` (request 7, codes 2
    // and 4, the member at byte 24), read from the server's raw requests.
    bool AliceOpenedAvOf(uint32_t uid) {
        for (const auto& r : rig.RawRequests())
            if (r.Type() == 7 && (r.U32(12) == 2 || r.U32(12) == 4) && r.U32(24) == uid) return true;
        return false;
    }
};

// One UDP command to the driver, acknowledged with "DONE <word>".
bool DriverSend(PeerProcess& driver, int port, const std::string& line) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
                      static_cast<ssize_t>(line.size());
    close(fd);
    return sent && driver.WaitLine("DONE " + line.substr(0, line.find(' ')), 10000);
}

TEST_F(LessonRigForgedTest, AnotherStudentCannotSpeakForTheTeacher) {
    ASSERT_TRUE(rig.SetLessonState(2));
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
    // Bob answers Yes to any desktop request: a forged one must never ask.
    ASSERT_TRUE(rig.AnswerBoxes("展示并控制您的桌面", 6));
    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    const uint32_t aliceStage = WaitWindow(Holds("用户：Alice"));
    ASSERT_NE(aliceStage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));

    // Bob's program folder has the updater stand-in, which writes its
    // arguments to a file the environment names.
    const std::string updaterOut = dir + "/bob-updater.txt";
    setenv("KR_UPDATER_OUT", updaterOut.c_str(), 1);
    auto& bob = rig.AddClient("bob");
    unsetenv("KR_UPDATER_OUT");
    std::filesystem::remove(bob.dir + "/prog/KRUpdate");
    std::filesystem::create_symlink(PeerProcess::PeerPath("fake_updater"), bob.dir + "/prog/KRUpdate");
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "bob", LessonRig::kBob);
    ASSERT_NE(WaitWindow(Holds("用户：Bob"), aliceStage), 0u) << Err(bob) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));
    const int gainBefore = BobGainStep();
    ASSERT_NE(gainBefore, 0) << "Bob's account is in his store";
    ASSERT_NE(gainBefore, 32);

    // Carol, a student of the room, on a terminal of her own.
    PeerProcess carol;
    ASSERT_TRUE(carol.Start("term_driver", {"--domain", rig.addr, "--domain-id", std::to_string(rig.kDomainId),
                                            "--uid", std::to_string(kCarol), "--room", "120", "--type", "9",
                                            "--seat", "0", "--export-ip", krtest::OwnIp(9)},
                            20000));
    ASSERT_NE(carol.Output().find("LOGON 0 2002"), std::string::npos) << carol.Output();
    const int carolPort = std::atoi(carol.ReadyLine().c_str() + carol.ReadyLine().rfind(' ') + 1);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2002 120 0"); }, 20s));

    // Room-wide (kind 2 to the room) or to one member (kind 1); the payload
    // in hex. Each is logged as dropped by the stage it reaches.
    const std::string bobLink = "09426f62003f00";  // status, "Bob", zero, "?", zero
    const struct {
        int kind;
        uint32_t to;
        int type;
        uint32_t p1, p2;
        std::string hex;
        bool onAlice;  // the message Alice's stage must drop, else Bob's
    } forged[] = {
        {2, LessonRig::kLesson, 6, 120, 2, "-", false},                // the lesson begun
        {2, LessonRig::kLesson, 7, 120, 3, "-", false},                // the lesson ended
        {2, LessonRig::kLesson, 0x2003, LessonRig::kBob, 8, bobLink, false},  // an answer begun for Bob
        {1, LessonRig::kBob, 0x2008, 1, 1, "313b5b5d00", false},       // a quiz published: "1;[]"
        {1, LessonRig::kBob, 0x200C, 1, 0, "-", false},                // show me your desktop
        {1, LessonRig::kBob, 0x2012, 7, 1, "00000000", false},         // a board page opened
        {1, LessonRig::kBob, 25, 2, 1, "-", false},                    // forced update
        {1, LessonRig::kBob, 21, 255, 0, "-", false},                  // microphone gain
        {1, LessonRig::kAlice, 0x200C, 2, 0, "-", true},               // yes to a desktop request never sent
        {1, LessonRig::kAlice, 0x2009, kCarol, 0, "-", true},          // open my audio and video
    };
    for (const auto& f : forged) {
        char line[256];
        std::snprintf(line, sizeof line, "custom %d %u %d %u %u %s", f.kind, f.to, f.type, f.p1, f.p2,
                      f.hex.c_str());
        ASSERT_TRUE(DriverSend(carol, carolPort, line)) << line;
    }
    const auto dropped = [&](const auto& f) {
        char text[128];
        std::snprintf(text, sizeof text, "custom 0x%x (p1 %u) from %u: that sender may not send it, dropped", f.type,
                      f.p1, kCarol);
        return Log(f.onAlice ? alice : bob).find(text) != std::string::npos;
    };
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            for (const auto& f : forged)
                if (!dropped(f)) return false;
            return true;
        },
        30s))
        << carol.Output();
    for (const auto& f : forged) EXPECT_TRUE(dropped(f)) << f.type << " " << f.p1;
    // Alice's stage drops the room-wide ones too.
    EXPECT_NE(Log(alice).find("custom 0x6 (p1 120) from 2002: that sender may not send it"), std::string::npos);

    // Nothing of it reached a page, the server or the store.
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "已开始上课"));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "已下课"));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "老师开始回答"));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "系统控制全部自动升级更新"));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "box", "dispInfo", "展示并控制您的桌面"));
    EXPECT_FALSE(rig.Called(LessonRig::kBob, "quiz", "displayTxt"));
    EXPECT_EQ(Count(rig.msg.Output(), "LOGON 2001 120"), 1u) << "Bob did not move to the guest connection";
    EXPECT_FALSE(AliceOpenedAvOf(kCarol));
    EXPECT_FALSE(std::filesystem::exists(updaterOut));
    EXPECT_EQ(BobGainStep(), gainBefore);

    // The teacher's own messages still work: pushed in Alice's name, as the
    // server relays what her program sends.
    ASSERT_TRUE(rig.PushCustom(LessonRig::kBob, LessonRig::kAlice, 6, 120, 2));
    ASSERT_TRUE(rig.PushCustom(LessonRig::kBob, LessonRig::kAlice, 21, 255, 0));
    ASSERT_TRUE(rig.PushCustom(LessonRig::kBob, LessonRig::kAlice, 25, 2, 1));
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "课时【一次函数的图像】已开始上课."); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return BobGainStep() == 32; }, 20s)) << "held to the top of its range";
    EXPECT_TRUE(rig.WaitUntil([&] { return std::filesystem::exists(updaterOut); }, 20s)) << Log(bob);
    const std::string args = krtest::ReadFile(updaterOut);
    EXPECT_NE(args.find(std::string("/force") + '\0'), std::string::npos) << "forced";
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "系统控制全部自动升级更新"); }, 20s));
}

}  // namespace
