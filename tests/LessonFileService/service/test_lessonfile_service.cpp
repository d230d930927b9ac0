// The LessonFileService process as the main program drives it: started with
// "-TcpControl" on test ports, one control client, the playback datagrams
// caught on UDP ports of 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "../EduTestGen.h"
#include "../ServiceExe.h"
#include "../control/LessonLinkKit.h"
#include "LessonServiceProcess.h"

extern char** environ;

using namespace edutest;
using namespace linkkit;

namespace {

Rec Tagged(Rec r, uint32_t tag) {
    r.uid = tag;
    return r;
}

void WriteFile(const std::string& path, File f) {
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    WriteAll(path, f.Build());
}

// A status reply of the play thread.
void ExpectStatus(const Reply& r, const std::string& path1, const std::string& text,
                  const std::string& param) {
    EXPECT_EQ(r.type, LESSONFILE_CMD_PLAY) << text;
    EXPECT_EQ(r.Path1(), path1) << text;
    EXPECT_EQ(r.Path2(), text);
    EXPECT_EQ(r.Param(), param) << text;
}

}  // namespace

// Plays from 0 % and from 95 %: markers and progress, records in order,
// audio paced by its recorded durations.
TEST(LessonFileService, PlaysFromStartAndFrom95Percent) {
    TempDir dir;
    File whole;
    whole.recs = {Tagged(ViceKey(500), 1000)};
    for (uint32_t i = 1; i <= 40; ++i) {
        whole.recs.push_back(Tagged(Audio(50, 300), i));
        if (i % 4 == 0) whole.recs.push_back(Tagged(Vice(800), 500 + i));
    }
    WriteFile(dir / "whole.edu", whole);
    // 100 records: the search starts at record 95, which is a key; the 94
    // audio records before it (4700 ms) are the start offset.
    File tail;
    tail.recs = {Tagged(ViceKey(200), 1000)};
    for (uint32_t i = 1; i <= 94; ++i) tail.recs.push_back(Tagged(Audio(50, 100), i));
    tail.recs.push_back(Tagged(ViceKey(200), 2000));
    for (uint32_t i = 96; i <= 99; ++i) tail.recs.push_back(Tagged(Audio(50, 100), i));
    WriteFile(dir / "tail.edu", tail);

    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "whole.edu", "", "0")));
    ExpectStatus(c.Read(10000), dir / "whole.edu", "play end...", "1");

    auto audio = svc.audio.WaitCounts(40, 3);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 40; ++i) want.push_back(i);
    EXPECT_EQ(Tags(audio), want);
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(audio[0].IsProgress());
    EXPECT_EQ(ProgressValues(audio), (std::vector<int32_t>{-1, 1, 2}));
    EXPECT_EQ(Tags(svc.video.WaitCounts(11)),
              (std::vector<uint32_t>{1000, 504, 508, 512, 516, 520, 524, 528, 532, 536, 540}));
    // 39 gaps of 50 ms between the first and the last audio record: never
    // faster than recorded; the upper bound only catches a stall.
    std::vector<Datagram> records;
    for (const Datagram& d : audio)
        if (!d.IsProgress()) records.push_back(d);
    const int64_t span = MsSince(records.front().at, records.back().at);
    EXPECT_GE(span, 39 * 50 - 40);
    EXPECT_LE(span, 39 * 50 + 1500);

    svc.audio.Clear();
    svc.video.Clear();
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "tail.edu", "", "95")));
    ExpectStatus(c.Read(10000), dir / "tail.edu", "play end...", "1");
    audio = svc.audio.WaitCounts(4, 2);
    EXPECT_EQ(Tags(audio), (std::vector<uint32_t>{96, 97, 98, 99}));
    EXPECT_EQ(ProgressValues(audio), (std::vector<int32_t>{-1, 4}));
    EXPECT_EQ(Tags(svc.video.WaitCounts(1)), (std::vector<uint32_t>{2000}));
}

// A stop answers at once and keeps what is already queued; the next file
// starts after it with its own marker, and only it ends with "play end...".
TEST(LessonFileService, StopThenPlayAnotherFile) {
    TempDir dir;
    File a, b;
    a.recs = {Tagged(ViceKey(100), 100)};
    for (uint32_t i = 0; i < 40; ++i) a.recs.push_back(Tagged(Audio(40), 101 + i));
    b.recs = {Tagged(ViceKey(100), 300)};
    for (uint32_t i = 0; i < 3; ++i) b.recs.push_back(Tagged(Audio(40), 301 + i));
    WriteFile(dir / "a.edu", a);
    WriteFile(dir / "b.edu", b);

    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "a.edu", "", "0")));
    ASSERT_TRUE(svc.audio.WaitFor([](const auto& ds) { return Tags(ds).size() >= 2; }, 5000));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "b.edu", "", "0")));
    const Reply stop = c.Read(5000);
    EXPECT_EQ(stop.type, LESSONFILE_CMD_STOP);
    EXPECT_EQ(stop.Param(), "1");
    ExpectStatus(c.Read(10000), dir / "b.edu", "play end...", "1");

    // b's three records after the second marker.
    svc.audio.WaitFor(
        [](const std::vector<Datagram>& ds) {
            size_t markers = 0, after = 0;
            for (const Datagram& d : ds) {
                if (d.IsProgress() && d.Progress() == -1)
                    ++markers;
                else if (markers == 2 && !d.IsProgress())
                    ++after;
            }
            return after >= 3;
        },
        5000);
    const auto audio = svc.audio.Snapshot();
    // Up to the second marker only a's records, in order; after it b's.
    size_t marker = 0;
    int seen = 0;
    for (size_t i = 0; i < audio.size(); ++i)
        if (audio[i].IsProgress() && audio[i].Progress() == -1 && ++seen == 2) marker = i;
    ASSERT_EQ(seen, 2);
    uint32_t next = 101;
    for (size_t i = 1; i < marker; ++i) {
        if (!audio[i].IsProgress()) {
            EXPECT_EQ(audio[i].Tag(), next++);
        }
    }
    EXPECT_GT(next, 102u);  // what was queued before the stop still went out
    EXPECT_LT(next, 141u);  // but not the whole file
    std::vector<uint32_t> after;
    for (size_t i = marker; i < audio.size(); ++i)
        if (!audio[i].IsProgress()) after.push_back(audio[i].Tag());
    EXPECT_EQ(after, (std::vector<uint32_t>{301, 302, 303}));
}

// The status texts as the stage shows them, each with "0"; a damaged record
// ends the playback like the end of the file, and the service goes on.
TEST(LessonFileService, StatusTextsAndDamagedRecord) {
    TempDir dir;
    WriteAll(dir / "short.edu", Bytes(100, 1));
    Head old;
    old.version = 1000;
    File oldFile;
    oldFile.head = old;
    oldFile.recs = {ViceKey(100)};
    WriteAll(dir / "old.edu", oldFile.Build());  // PackCnt stays as built: 0
    File empty;
    empty.recs = {Tagged(ViceKey(100), 1), Tagged(Audio(20), 2)};
    WriteAll(dir / "empty.edu", empty.Build());  // PackCnt 0
    File damaged;
    damaged.recs = {Tagged(ViceKey(100), 1000)};
    for (uint32_t i = 1; i <= 5; ++i) damaged.recs.push_back(Tagged(Audio(20), i));
    damaged.recs.push_back(Tagged(Rec{77, 20, Payload(50, 1), 2}, 77));  // no such kind
    for (uint32_t i = 6; i <= 10; ++i) damaged.recs.push_back(Tagged(Audio(20), i));
    WriteFile(dir / "damaged.edu", damaged);

    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    struct Case {
        std::string file, path1, text;
    } cases[] = {
        {"missing.edu", "", "open filed..."},
        {"short.edu", dir / "short.edu", "read head filed..."},
        {"old.edu", dir / "old.edu", " file version check failed..."},
        {"empty.edu", dir / "empty.edu", "seek key filed..."},
        {"missing2.edu", dir / "empty.edu", "open filed..."},  // path1: the last file opened
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / k.file, "", "0")));
        ExpectStatus(c.Read(5000), k.path1, k.text, "0");
    }

    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "damaged.edu", "", "0")));
    ExpectStatus(c.Read(5000), dir / "damaged.edu", "play end...", "1");
    EXPECT_EQ(Tags(svc.audio.WaitCounts(5)), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Tags(svc.video.WaitCounts(1)), (std::vector<uint32_t>{1000}));

    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    const Reply stop = c.Read(5000);
    EXPECT_EQ(stop.type, LESSONFILE_CMD_STOP);
    EXPECT_EQ(stop.Param(), "1");
    EXPECT_NE(svc.Console().find("file version check failed!\n"), std::string::npos);
}

// Cut and merge answered on the link with the record as sent and the
// result; commands split and joined on the stream are still read whole.
TEST(LessonFileService, CutAndMergeAnswered) {
    TempDir dir;
    File f;
    for (uint32_t part = 0; part < 4; ++part) {
        f.recs.push_back(ViceKey(300));
        for (int i = 0; i < 10; ++i) f.recs.push_back(Audio(40, 200));
    }
    WriteFile(dir / "src.edu", f);
    WriteFile(dir / "p1.edu", f);
    WriteFile(dir / "p2.edu", f);

    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    struct Case {
        LessonFileCommand cmd;
        std::string result;
        std::string made;  // a file the command writes
    } cases[] = {
        {MakeCommand(LESSONFILE_CMD_CUT, dir / "src.edu", dir / "cut.edu", "25|75"), "1", dir / "cut.edu"},
        {MakeCommand(LESSONFILE_CMD_CUT, dir / "src.edu", dir / "cut2.edu", "50|50"), "-1", ""},
        {MakeCommand(LESSONFILE_CMD_CUT, dir / "src.edu", dir / "cut3.edu", "50"), "0", ""},
        {MakeCommand(LESSONFILE_CMD_MERGE, dir.path, dir / "merged.edu", "p1.edu|p2.edu"), "1",
         dir / "merged.edu"},
        {MakeCommand(LESSONFILE_CMD_MERGE2, dir.path, dir / "m2.edu", "none.edu"), "0", ""},
        {MakeCommand(7, dir / "src.edu", "", "33"), "0", ""},
    };
    // The first two commands in one write, the next one in two pieces.
    std::vector<uint8_t> joined(2 * sizeof(LessonFileCommand));
    std::memcpy(joined.data(), &cases[0].cmd, sizeof(LessonFileCommand));
    std::memcpy(joined.data() + sizeof(LessonFileCommand), &cases[1].cmd, sizeof(LessonFileCommand));
    ASSERT_TRUE(c.SendBytes(joined.data(), joined.size()));
    ASSERT_TRUE(c.SendBytes(&cases[2].cmd, 300));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(
        c.SendBytes(reinterpret_cast<const uint8_t*>(&cases[2].cmd) + 300, sizeof(LessonFileCommand) - 300));
    for (size_t i = 3; i < std::size(cases); ++i) ASSERT_TRUE(c.Send(cases[i].cmd));

    for (const Case& k : cases) {
        const Reply r = c.Read(20000);
        ASSERT_EQ(r.type, k.cmd.type);
        EXPECT_EQ(r.wireLen, 1024u);
        EXPECT_EQ(std::memcmp(r.rec.path1, k.cmd.path1, sizeof(r.rec.path1) + sizeof(r.rec.path2)), 0);
        EXPECT_EQ(r.Param(), k.result) << k.cmd.type << " " << k.cmd.param;
        if (!k.made.empty()) {
            EXPECT_TRUE(Exists(k.made));
        }
    }
    // Exactly one record per reply: nothing follows.
    EXPECT_EQ(c.Read(300).type, -1);
    EXPECT_FALSE(Exists(dir / "cut2.edu"));
    EXPECT_FALSE(Exists(dir / "p1.edu"));  // merged parts are removed
}

// One client only; an idle connection stays served past the receive
// time-out; closing it ends the process.
TEST(LessonFileService, OneClientAndCloseEnds) {
    TempDir dir;
    Service svc(dir, "1");
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    // A reply comes only after the listeners are closed.
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    ASSERT_EQ(c.Read(5000).Param(), "1");

    const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(svc.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(second);
    ControlClient viaUnix;
    EXPECT_FALSE(viaUnix.ConnectUnix(svc.UnixPath(), 0));

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    EXPECT_EQ(c.Read(5000).Param(), "1");

    c.Close();
    EXPECT_EQ(svc.WaitExit(10000), 0);
    const std::string out = svc.Console();
    EXPECT_NE(out.find("Edu process use AVCOMMN_SMALL_AUDIO_PORT!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Edu process use AVCOMMN_SMALL_VIDEO_PORT!\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() >= 14 ? out.size() - 14 : 0), "program exit!\n");
}

// Closing the link in the middle of a slowly paced playback ends the
// process at once: the senders drop what they still hold.
TEST(LessonFileService, CloseDuringPlaybackEnds) {
    TempDir dir;
    File f;
    f.recs = {Tagged(ViceKey(100), 1000)};
    for (uint32_t i = 1; i <= 40; ++i) {
        f.recs.push_back(Tagged(Audio(8000), i));
        f.recs.push_back(Tagged(Vice(100), 100 + i));
    }
    WriteFile(dir / "slow.edu", f);
    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "slow.edu", "", "0")));
    ASSERT_TRUE(svc.audio.WaitFor([](const auto& ds) { return Tags(ds).size() >= 1; }, 5000));
    c.Close();
    const auto t0 = Clock::now();
    EXPECT_EQ(svc.WaitExit(20000), 0);
    // Waiting out the 8 s record would take far longer; the margin is for a
    // loaded machine.
    EXPECT_LT(MsSince(t0, Clock::now()), 5000);
    EXPECT_EQ(Tags(svc.audio.Snapshot()).size(), 1u);
}

// The play thread sits in long records while the client fills the message
// queue and goes away: the service still ends at once, not after a record.
TEST(LessonFileService, ClientGoneWhileTheMessageQueueIsFull) {
    TempDir dir;
    File f;
    f.recs = {Tagged(ViceKey(100), 1000)};
    for (uint32_t i = 1; i <= 15; ++i) f.recs.push_back(Tagged(Audio(30000), i));
    WriteFile(dir / "long.edu", f);
    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "long.edu", "", "0")));
    ASSERT_TRUE(svc.audio.WaitFor([](const auto& ds) { return Tags(ds).size() >= 1; }, 5000));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "long.edu", "", "0")));
    c.Close();
    const auto t0 = Clock::now();
    EXPECT_EQ(svc.WaitExit(40000), 0);
    EXPECT_LT(MsSince(t0, Clock::now()), 3000);
}

// Connections of another user are closed at once, on TCP and on the Unix
// socket (even with the folder opened up); the user's own client is served.
TEST(LessonFileService, OtherUsersRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    Service svc(dir);
    const std::string unixPath = svc.UnixPath();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!Exists(unixPath) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Exists(unixPath));
    chmod(dir.path.c_str(), 0755);
    chmod(unixPath.c_str(), 0777);

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(svc.port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, unixPath.c_str(), sizeof(un.sun_path) - 1);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here on.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        int code = 0;
        const sockaddr* addrs[2] = {reinterpret_cast<const sockaddr*>(&in),
                                    reinterpret_cast<const sockaddr*>(&un)};
        const socklen_t lens[2] = {sizeof(in), sizeof(un)};
        for (int i = 0; i < 2; ++i) {
            const int fd = socket(i == 0 ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, addrs[i], lens[i]) != 0) continue;
            code |= 1 << (2 * i);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char b;
            if (recv(fd, &b, 1, 0) == 0) code |= 2 << (2 * i);  // closed by the service
            close(fd);
        }
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 15);  // both connected, both closed

    ControlClient c;
    ASSERT_TRUE(c.ConnectTcp(svc.port));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    EXPECT_EQ(c.Read(5000).Param(), "1");
}

// The Unix-domain socket in the runtime folder serves the same link.
TEST(LessonFileService, UnixSocketClient) {
    TempDir dir;
    File f;
    f.recs = {Tagged(ViceKey(100), 1000), Tagged(Audio(20), 1), Tagged(Audio(20), 2)};
    WriteFile(dir / "a.edu", f);
    Service svc(dir);
    ControlClient c;
    ASSERT_TRUE(c.ConnectUnix(svc.UnixPath()));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "a.edu", "", "0")));
    ExpectStatus(c.Read(5000), dir / "a.edu", "play end...", "1");
    EXPECT_EQ(Tags(svc.audio.WaitCounts(2)), (std::vector<uint32_t>{1, 2}));
    // The TCP port is closed once a client is served.
    ControlClient tcp;
    EXPECT_FALSE(tcp.ConnectTcp(svc.port, 0));
    c.Close();
    EXPECT_EQ(svc.WaitExit(10000), 0);
    EXPECT_FALSE(Exists(svc.UnixPath()));
}

// Playback goes to the export address, not to where the control client is,
// and leaves from it: a second loopback address stands in for a LAN one.
TEST(LessonFileService, PlaysToTheExportAddress) {
    TempDir dir;
    File f;
    f.recs = {Tagged(ViceKey(100), 1000), Tagged(Audio(20), 1), Tagged(Audio(20), 2)};
    WriteFile(dir / "a.edu", f);
    for (bool viaUnix : {false, true}) {
        Service svc(dir, "0", "127.0.0.2");
        ControlClient c;
        ASSERT_TRUE(viaUnix ? c.ConnectUnix(svc.UnixPath()) : c.ConnectTcp(svc.port));
        ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_PLAY, dir / "a.edu", "", "0")));
        ExpectStatus(c.Read(5000), dir / "a.edu", "play end...", "1");
        const auto audio = svc.audio.WaitCounts(2, 1);
        EXPECT_EQ(Tags(audio), (std::vector<uint32_t>{1, 2}));
        const auto video = svc.video.WaitCounts(1);
        EXPECT_EQ(Tags(video), (std::vector<uint32_t>{1000}));
        for (const auto* ds : {&audio, &video})
            for (const Datagram& d : *ds) EXPECT_EQ(d.from, "127.0.0.2");
    }
}

// A control port that someone else holds leaves the runtime-folder socket
// served; nothing reaches the holder.
TEST(LessonFileService, TakenPortLeavesTheUnixSocket) {
    TempDir dir;
    const int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(squatter, 4), 0);
    getsockname(squatter, reinterpret_cast<sockaddr*>(&a), &len);

    Service svc(dir, "0", "127.0.0.1", ntohs(a.sin_port));
    ControlClient c;
    ASSERT_TRUE(c.ConnectUnix(svc.UnixPath()));
    ASSERT_TRUE(c.Send(MakeCommand(LESSONFILE_CMD_STOP)));
    EXPECT_EQ(c.Read(5000).Param(), "1");
    EXPECT_LT(accept(squatter, nullptr, nullptr), 0);
    close(squatter);
    c.Close();
    EXPECT_EQ(svc.WaitExit(10000), 0);
    EXPECT_NE(svc.Console().find("control port " + std::to_string(ntohs(a.sin_port)) + " is taken"),
              std::string::npos);
}
