// The lesson-file client with the real LessonFileService, which the client
// starts itself on this test's ports and runtime folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "EduTestGen.h"
#include "KRTestNet.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "LessonReplyKit.h"
#include "ServiceExe.h"
#include "control/LessonLinkKit.h"

using namespace edutest;

namespace {

// Builds a command packet of 32 header bytes plus dataLen data bytes. The length is stored shifted
// left by six bits, so 10 is written as 640. Each data byte holds the low eight bits of its own
// index: the first is 32, and in a 300-byte pack the values wrap to 0 at index 256. A lost or
// shifted byte therefore shows in a comparison.
Bytes CommandPack(uint32_t dataLen) {
    Bytes b(32 + dataLen, 0);
    Put16(b, 4, 3001);
    Put32(b, 8, dataLen << 6);
    for (size_t i = 32; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// Works on a by-value copy, so the caller's record stays as it was. The tests read the tag back
// from the captured packets with linkkit::Tags.
Rec Tagged(Rec r, uint32_t tag) {
    r.uid = tag;
    return r;
}

// The file is taken by value: the record count is set on the copy just before building, so one
// File can be written under several names.
void WriteLesson(const std::string& path, File f) {
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    WriteAll(path, f.Build());
}

// Linux separates and ends the arguments in this file with NUL bytes, and they stay in the
// returned string. A process that is gone or cannot be read gives an empty string.
std::string CmdLine(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits for the service to end and reaps it; false when it did not end.
bool WaitEnded(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means that somebody else has already reaped the child, which counts as ended too.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class LessonFileE2E : public KRTempDirTest {
protected:
    LessonFileE2E() : KRTempDirTest("kr_lfe_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
        // tested here before dir is used.
        if (HasFatalFailure()) return;
        // The started service inherits these: its ports, runtime and
        // settings folder, and the export address it plays to.
        const uint16_t port = krtest::OwnTcpPort();
        ASSERT_NE(port, 0);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        unsetenv("TAVREN_INI");
        setenv("TAVREN_LESSONFILE_PORT", std::to_string(port).c_str(), 1);
        setenv("TAVREN_LESSONFILE_AUDIO_PORT", std::to_string(audio.Port()).c_str(), 1);
        setenv("TAVREN_LESSONFILE_VIDEO_PORT", std::to_string(video.Port()).c_str(), 1);
        setenv("TAVREN_EXPORT_IP", "127.0.0.1", 1);
        KRTimingProfile t = KRGetTiming();
        t.lessonFileStartWaitMs = 10000;  // slow machines and sanitizers
        KRSetTiming(t);
        client.SetReceiver(log);
        client.SetServiceProgram(ServicePath());
    }
    void TearDown() override {
        // The pid is fetched before Disconnect because it is needed afterwards to wait for the
        // process.
        const pid_t pid = client.ServicePid();
        client.Disconnect();
        // A pid of 0 means that this test never started the service. One that outlasts ten seconds
        // is reported, killed and reaped, so it cannot live on into the next test.
        if (pid > 0 && !WaitEnded(pid, 10000)) {
            ADD_FAILURE() << "the service did not end with its client";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TAVREN_DATA_ROOT");
        KRTempDirTest::TearDown();
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // As members, both captures exist before SetUp runs, which writes their port numbers into the
    // environment.
    linkkit::UdpCapture audio{"127.0.0.1"}, video{"127.0.0.1"};
    std::shared_ptr<ReplyLog> log = std::make_shared<ReplyLog>();
    CLessonFileServiceControl client;
};

TEST_F(LessonFileE2E, FirstRequestStartsTheServiceWhichPlaysAndReports) {
    File f;
    f.recs = {Tagged(ViceKey(300), 1000)};
    for (uint32_t i = 1; i <= 6; ++i) f.recs.push_back(Tagged(Audio(20, 200), i));
    f.recs.push_back(Tagged(Rec{123, 0, CommandPack(10), 0}, 7));
    f.recs.push_back(Tagged(Audio(20, 200), 8));
    f.recs.push_back(Tagged(Rec{123, 0, CommandPack(300), 0}, 9));
    WriteLesson(Path("a.edu"), f);

    ASSERT_EQ(client.ServicePid(), 0);
    ASSERT_EQ(client.PlayEduFile(0, Path("a.edu").c_str()), 1);
    const pid_t pid = client.ServicePid();
    ASSERT_GT(pid, 0);
    // The expected text needs its explicit length of 15, since it starts with a NUL: 1 + 11 for
    // the option + 1 + 1 for the digit + 1. The literal is split because "\00" would be read as a
    // single octal escape.
    EXPECT_EQ(CmdLine(pid), ServicePath() + std::string("\0-TcpControl\0"
                                                        "0\0",
                                                        15));

    Reply end;
    ASSERT_TRUE(
        log->WaitFor([](const Reply& r) { return r.message == WM_LESSONFILE_PLAY_REPLY; }, 15000, &end));
    EXPECT_EQ(end.wParam, 1);
    EXPECT_EQ(end.text, "play end...");
    std::vector<Bytes> packets;
    for (const Reply& r : log->All())
        if (r.message == WM_LESSONFILE_STATUS_REPLY) packets.push_back(r.packet);
    EXPECT_EQ(packets, (std::vector<Bytes>{CommandPack(10), CommandPack(300)}));
    // The media went to the export address.
    const auto got = audio.WaitCounts(7);
    // Tags 1 to 6 and 8 are the seven audio records. The command records 7 and 9 came back as
    // status replies instead, and the key record 1000 does not belong on the audio port.
    EXPECT_EQ(linkkit::Tags(got), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 8}));
    for (const auto& d : got) EXPECT_EQ(d.from, "127.0.0.1");
}

TEST_F(LessonFileE2E, CutAndMergeRepliesAndStopSendsNothing) {
    File f;
    for (int part = 0; part < 4; ++part) {
        f.recs.push_back(ViceKey(300));
        for (int i = 0; i < 10; ++i) f.recs.push_back(Audio(40, 200));
    }
    WriteLesson(Path("src.edu"), f);
    WriteLesson(Path("p1.edu"), f);
    WriteLesson(Path("p2.edu"), f);

    ASSERT_EQ(client.StopEduFile(), 1);
    ASSERT_EQ(client.CutEduFile(25, 75, Path("src.edu").c_str(), Path("cut.edu").c_str()), 1);
    ASSERT_EQ(client.MergeEduFile(dir.c_str(), "p1.edu|p2.edu", Path("merged.edu").c_str(), 0), 1);
    // No such input was written. The call still returns 1, since the failure is told by the later
    // reply.
    ASSERT_EQ(client.MergeEduFile(dir.c_str(), "none.edu", Path("m2.edu").c_str(), 1), 1);
    ASSERT_TRUE(log->WaitCount(3, 15000));
    const std::vector<Reply> all = log->All();
    ASSERT_EQ(all.size(), 3u);  // the stop's reply became no message
    // The upper half of wParam is 1 for success and 0 for failure, the lower half names the
    // operation. A good cut gives 65536 + 4 = 65540, and the failed merge, asked for with a last
    // argument of 1, gives plain 9.
    const struct {
        intptr_t wParam;
        std::string text;
    } want[] = {{1 * 65536 + 4, Path("cut.edu")},
                {1 * 65536 + 3, Path("merged.edu")},
                {0 * 65536 + 9, Path("m2.edu")}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].message, static_cast<uint32_t>(WM_LESSONFILE_EDIT_REPLY)) << i;
        EXPECT_EQ(all[i].wParam, want[i].wParam) << i;
        EXPECT_EQ(all[i].text, want[i].text) << i;
    }
    EXPECT_TRUE(Exists(Path("cut.edu")));
    EXPECT_TRUE(Exists(Path("merged.edu")));
}

// The service dies with a cut and a merge in flight (held stopped so that
// both are surely unanswered): each gets its failure reply.
TEST_F(LessonFileE2E, CutAndMergeFailWhenTheServiceDies) {
    File f;
    f.recs.push_back(ViceKey(300));
    for (int i = 0; i < 10; ++i) f.recs.push_back(Audio(40, 200));
    WriteLesson(Path("src.edu"), f);
    // Stop is used to start the service because its reply becomes no message, so the log still
    // holds exactly two entries at the end.
    ASSERT_EQ(client.StopEduFile(), 1);
    const pid_t pid = client.ServicePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // The service is stopped and cannot answer, yet both requests return 1: the result tells that
    // the request was taken, not that the work was done.
    ASSERT_EQ(client.CutEduFile(25, 75, Path("src.edu").c_str(), Path("cut.edu").c_str()), 1);
    ASSERT_EQ(client.MergeEduFile(dir.c_str(), "src.edu", Path("merged.edu").c_str(), 1), 1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitEnded(pid, 10000));
    ASSERT_TRUE(log->WaitCount(2, 10000));
    const std::vector<Reply> all = log->All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, static_cast<uint32_t>(WM_LESSONFILE_EDIT_REPLY));
    EXPECT_EQ(all[0].wParam, 0 * 65536 + 4);
    EXPECT_EQ(all[0].text, Path("cut.edu"));
    EXPECT_EQ(all[1].message, static_cast<uint32_t>(WM_LESSONFILE_EDIT_REPLY));
    EXPECT_EQ(all[1].wParam, 0 * 65536 + 9);
    EXPECT_EQ(all[1].text, Path("merged.edu"));
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(LessonFileE2E, NextRequestAfterTheServiceEndedStartsItAgain) {
    ASSERT_EQ(client.StopEduFile(), 1);
    const pid_t first = client.ServicePid();
    ASSERT_GT(first, 0);
    // The service serves one client: it ends when that one leaves.
    client.Disconnect();
    // The first process must be gone before the next request, otherwise this would not show a
    // fresh start.
    ASSERT_TRUE(WaitEnded(first, 10000));
    ASSERT_EQ(client.StopEduFile(), 1);
    EXPECT_GT(client.ServicePid(), 0);
    EXPECT_NE(client.ServicePid(), first);
    EXPECT_TRUE(client.IsConnected());
}

}  // namespace
