// Teacher and student as two processes (the process status is per process),
// each a real terminal with its media client, meeting in one room of the
// fake message server; their media goes through the media relay.
#include <cstdlib>
#include <sstream>

#include "AVClientFixture.h"
#include "TermFixture.h"

namespace {

// Generous: a wait ends as soon as the line comes; a loaded machine is slow.
constexpr int kEventWait = 15000;

int PortOf(const PeerProcess& p) {
    return std::atoi(p.ReadyLine().substr(p.ReadyLine().rfind(' ') + 1).c_str());
}

void Command(const PeerProcess& p, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(PortOf(p)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::close(fd);
}

// "EVENT OnMemberVideo id0 id1 uid size w h filter value top/bottom": the uid
// and the two colours.
bool ParseVideo(const std::string& line, uint32_t* uid, uint32_t* top, uint32_t* bottom) {
    std::istringstream in(line.substr(line.find("OnMemberVideo") + 13));
    int64_t a[8];
    for (auto& v : a) in >> v;
    std::string halves;
    in >> halves;
    if (!in || halves.size() != 13) return false;
    *uid = static_cast<uint32_t>(a[2]);
    *top = static_cast<uint32_t>(std::stoul(halves.substr(0, 6), nullptr, 16));
    *bottom = static_cast<uint32_t>(std::stoul(halves.substr(7), nullptr, 16));
    return true;
}

bool Near(uint32_t got, uint32_t want) {
    for (int shift : {16, 8, 0})
        if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 24)
            return false;
    return true;
}

TEST_F(TermTest, TeacherAndStudentInTwoProcesses) {
    const int id = 140;
    // The media relay beside the message server, where that server sends
    // both clients; each client on its own loopback address.
    PeerProcess relay;
    ASSERT_TRUE(relay.Start("mediapeer", {"--relay", "0", "--addr", Ip(1)}));
    const std::string& ready = relay.ReadyLine();
    const int mediaPort = std::stoi(ready.substr(ready.find("port=") + 5));
    std::string net;
    ASSERT_TRUE(avtest::FreeLoopbackNet({11, 12}, &net));
    ASSERT_TRUE(StartPeers(id, {"--media-ports", std::to_string(mediaPort), "1"}));
    PeerProcess dom2;
    ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", Ip(3), "--domain-id", std::to_string(id), "--suggest",
                                           Ip(1), "--server", Ip(1) + ":1:0", "--channel", "78"}));
    PeerProcess teacher, student;
    ASSERT_TRUE(teacher.Start("term_driver", {"--domain", Ip(2), "--domain-id", std::to_string(id), "--uid",
                                              "70", "--room", "41", "--type", "5", "--seat", "0", "--export-ip",
                                              net + "11"},
                              15000));
    ASSERT_NE(teacher.Output().find("LOGON 0 70"), std::string::npos);
    ASSERT_TRUE(student.Start("term_driver", {"--domain", Ip(3), "--domain-id", std::to_string(id), "--uid",
                                              "71", "--room", "41", "--type", "3", "--seat", "1", "--export-ip",
                                              net + "12"},
                              15000));
    ASSERT_NE(student.Output().find("LOGON 0 71"), std::string::npos);
    // Each sees the other: the student in the log-on reply, the teacher by notification.
    EXPECT_NE(student.Output().find("EVENT OnActiveMembers 4 46000000"), std::string::npos);
    EXPECT_TRUE(teacher.WaitLine("EVENT OnMemberOnline 71 41", kEventWait));
    // A custom message each way, and a whiteboard text as the same GBK bytes.
    Command(teacher, "custom 1 71 8193 1 2 0a0b0c");
    EXPECT_TRUE(student.WaitLine("EVENT OnCustomMessage 70 8193 1 2 3 0a0b0c", kEventWait));
    Command(student, "custom 1 70 8194 3 4 -");
    EXPECT_TRUE(teacher.WaitLine("EVENT OnCustomMessage 71 8194 3 4 0 -", kEventWait));
    Command(teacher, "wb 2 41 9 c4e3bac3");
    EXPECT_TRUE(student.WaitLine("EVENT OnTextMessage 70 41 9 5 c4e3bac300", kEventWait));
    // The teacher's camera reaches the student's callback through the relay:
    // the teacher's uid, top and bottom the right way round.
    ASSERT_TRUE(relay.WaitLine("CLIENT " + net + "12 v", kEventWait));
    Command(teacher, "camera 176 144 d02030 2040d0");
    ASSERT_TRUE(teacher.WaitLine("DONE camera", kEventWait));
    // The first frames may still be building up from the intra frame: the
    // fourth one is read.
    std::string line;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(student.WaitLine("EVENT OnMemberVideo ", kEventWait, &line)) << i;
    uint32_t from = 0, top = 0, bottom = 0;
    ASSERT_TRUE(ParseVideo(line, &from, &top, &bottom)) << line;
    EXPECT_EQ(from, 70u);
    EXPECT_TRUE(Near(top, 0xd02030)) << line;
    EXPECT_TRUE(Near(bottom, 0x2040d0)) << line;
    Command(teacher, "camera off");
    ASSERT_TRUE(teacher.WaitLine("DONE camera", kEventWait));
    // The log-off is seen.
    Command(student, "off");
    EXPECT_TRUE(teacher.WaitLine("EVENT OnMemberOffline 71 41", kEventWait));
}

}  // namespace
