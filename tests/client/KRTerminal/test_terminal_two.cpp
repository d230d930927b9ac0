// Teacher and student as two processes (the process status is per process),
// each a real terminal with its media client, meeting in one room of the
// fake message server.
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

TEST_F(TermTest, TeacherAndStudentInTwoProcesses) {
    const int id = 140;
    ASSERT_TRUE(StartPeers(id));
    PeerProcess dom2;
    ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", "127.0.0.3", "--domain-id", std::to_string(id), "--suggest",
                                           "127.0.0.1", "--server", "127.0.0.1:1:0", "--channel", "78"}));
    PeerProcess teacher, student;
    ASSERT_TRUE(teacher.Start("term_driver", {"--domain", "127.0.0.2", "--domain-id", std::to_string(id), "--uid",
                                              "70", "--room", "41", "--type", "5", "--seat", "0", "--export-ip",
                                              "127.0.0.11"},
                              15000));
    ASSERT_NE(teacher.Output().find("LOGON 0 70"), std::string::npos);
    ASSERT_TRUE(student.Start("term_driver", {"--domain", "127.0.0.3", "--domain-id", std::to_string(id), "--uid",
                                              "71", "--room", "41", "--type", "3", "--seat", "1", "--export-ip",
                                              "127.0.0.12"},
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
    // The log-off is seen.
    Command(student, "off");
    EXPECT_TRUE(teacher.WaitLine("EVENT OnMemberOffline 71 41", kEventWait));
}

}  // namespace
