// The lesson-file client without the service: its records byte for byte,
// the reply stream cut into replies, requests refused locally, a link to a
// listener of another user refused, and Disconnect during a burst.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "KRTestNet.h"
#include "KRTestTempIni.h"
#include "LessonReplyKit.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Record(int32_t type, const std::string& p1, const std::string& p2, const std::string& param) {
    Bytes b(1024, 0);
    std::memcpy(b.data(), &type, 4);
    std::memcpy(b.data() + 4, p1.data(), std::min<size_t>(p1.size(), 260));
    std::memcpy(b.data() + 264, p2.data(), std::min<size_t>(p2.size(), 260));
    std::memcpy(b.data() + 524, param.data(), std::min<size_t>(param.size(), 500));
    return b;
}

// The i32 5 and a message packet of `dataLen` payload bytes.
Bytes DataReply(uint32_t dataLen) {
    Bytes b(4 + 32 + dataLen, 0);
    b[0] = 5;
    b[4 + 4] = 0xB9;  // type 3001
    b[4 + 5] = 0x0B;
    const uint32_t word = dataLen << 6;
    std::memcpy(b.data() + 4 + 8, &word, 4);
    for (size_t i = 36; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 3);
    return b;
}

std::string Field(const Bytes& b, size_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(b.data() + at),
                       strnlen(reinterpret_cast<const char*>(b.data() + at), size));
}

bool ZeroFrom(const Bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b[i]) return false;
    return true;
}

Bytes BytesOf(const LessonFileCommand& rec) {
    const auto* p = reinterpret_cast<const uint8_t*>(&rec);
    return Bytes(p, p + sizeof(rec));
}

TEST(LessonFileRecord, BytesArePinned) {
    LessonFileCommand rec;
    ASSERT_TRUE(CLessonFileServiceControl::BuildCut(25, 75, "/l/src.edu", "/l/cut.edu", &rec));
    Bytes b = BytesOf(rec);
    // offset 0: the command, i32 little-endian
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{4, 0, 0, 0}));
    // offset 4: source, then zeros up to 264
    EXPECT_EQ(Field(b, 4, 260), "/l/src.edu");
    EXPECT_TRUE(ZeroFrom(b, 4 + 10, 264));
    // offset 264: destination, then zeros up to 524
    EXPECT_EQ(Field(b, 264, 260), "/l/cut.edu");
    EXPECT_TRUE(ZeroFrom(b, 264 + 10, 524));
    // offset 524: "start|end", then zeros up to 1024
    EXPECT_EQ(Field(b, 524, 500), "25|75");
    EXPECT_TRUE(ZeroFrom(b, 524 + 5, 1024));

    ASSERT_TRUE(CLessonFileServiceControl::BuildPlay(-3, "/l/a.edu", &rec));
    b = BytesOf(rec);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(Field(b, 524, 500), "-3");
    EXPECT_TRUE(ZeroFrom(b, 264, 524));

    // The longest path that fits is 259 bytes; 260 does not.
    EXPECT_TRUE(CLessonFileServiceControl::BuildPlay(0, std::string(259, 'p').c_str(), &rec));
    EXPECT_FALSE(CLessonFileServiceControl::BuildPlay(0, std::string(260, 'p').c_str(), &rec));
}

TEST(LessonFileRecord, LongMergeListIsCutAtAWholeName) {
    std::string list;
    for (int i = 0; list.size() < 600; ++i)
        list += (i ? "|" : "") + std::string("part") + std::to_string(i) + ".edu";
    list.resize(600);
    LessonFileCommand rec;
    ASSERT_TRUE(CLessonFileServiceControl::BuildMerge("/l", list.c_str(), "/l/all.edu", 1, &rec));
    const Bytes b = BytesOf(rec);
    EXPECT_EQ(b[0], 9);
    const std::string sent = Field(b, 524, 500);
    const size_t lastBar = list.substr(0, 499).rfind('|');
    EXPECT_EQ(sent, list.substr(0, lastBar));
    EXPECT_LT(sent.size(), 499u);
    EXPECT_EQ(list[sent.size()], '|');  // the list ends before a name, never inside one
    ASSERT_TRUE(CLessonFileServiceControl::BuildMerge("/l", "a.edu|b.edu", "/l/all.edu", 0, &rec));
    EXPECT_EQ(rec.type, 3);
    EXPECT_EQ(Field(BytesOf(rec), 524, 500), "a.edu|b.edu");
}

std::vector<Reply> ReadAll(const Bytes& stream, const std::vector<size_t>& cuts, bool* ok) {
    LessonFileReplyReader reader;
    std::vector<Reply> out;
    const auto sink = [&](LessonFileReplyEvent&& ev) {
        Reply r;
        r.message = ev.message;
        r.wParam = ev.wParam;
        r.text = ev.text;
        if (ev.pack) {
            const auto* p = reinterpret_cast<const uint8_t*>(ev.pack.get());
            r.packet.assign(p, p + ev.pack->PackLen());
        }
        out.push_back(std::move(r));
    };
    size_t at = 0;
    *ok = true;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        if (!reader.Feed(stream.data() + at, end - at, sink)) *ok = false;
        at = end;
    }
    return out;
}

TEST(LessonFileReplyStream, WholeRepliesHoweverTheBytesArrive) {
    Bytes stream;
    auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    add(Record(2, "/l/a.edu", "play end...", "1"));
    add(Record(4, "/l/a.edu", "/l/cut.edu", "1"));
    add(Bytes(1024, 0));          // filler: no message
    add(Record(6, "", "", "1"));  // stop: no message
    add(DataReply(10));
    add(Record(9, "/l", "/l/m.edu", "-1"));
    add(DataReply(0));
    add(Record(2, "/l/b.edu", std::string(300, 'x'), "-7"));  // text without its zero
    const Bytes first = DataReply(10);
    const Bytes second = DataReply(0);
    const std::vector<Reply> want = {
        {WM_LESSONFILE_PLAY_REPLY, 1, "play end...", {}},
        {WM_LESSONFILE_EDIT_REPLY, 1 * 65536 + 4, "/l/cut.edu", {}},
        {WM_LESSONFILE_STATUS_REPLY, 0, "", Bytes(first.begin() + 4, first.end())},
        {WM_LESSONFILE_EDIT_REPLY, -1 * 65536 + 9, "/l/m.edu", {}},
        {WM_LESSONFILE_STATUS_REPLY, 0, "", Bytes(second.begin() + 4, second.end())},
        {WM_LESSONFILE_PLAY_REPLY, -7, std::string(260, 'x'), {}},
    };
    auto same = [&](const std::vector<Reply>& got, const std::string& how) {
        ASSERT_EQ(got.size(), want.size()) << how;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].message, want[i].message) << how << " #" << i;
            EXPECT_EQ(got[i].wParam, want[i].wParam) << how << " #" << i;
            EXPECT_EQ(got[i].text, want[i].text) << how << " #" << i;
            EXPECT_EQ(got[i].packet, want[i].packet) << how << " #" << i;
        }
    };
    bool ok = false;
    same(ReadAll(stream, {}, &ok), "one read");
    EXPECT_TRUE(ok);
    // Two reads, cut at every byte of the stream.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        same(ReadAll(stream, {cut}, &ok), "cut at " + std::to_string(cut));
        ASSERT_TRUE(ok);
    }
    std::vector<size_t> each;
    for (size_t i = 1; i < stream.size(); ++i) each.push_back(i);
    same(ReadAll(stream, each, &ok), "byte by byte");
}

TEST(LessonFileReplyStream, PacketLongerThanTheProtocolAllowsDropsTheLink) {
    Bytes b(4 + 32, 0);
    b[0] = 5;
    const uint32_t word = static_cast<uint32_t>(LESSONFILE_MAX_PACK_LEN - 32 + 1) << 6;
    std::memcpy(b.data() + 12, &word, 4);
    bool ok = true;
    EXPECT_TRUE(ReadAll(b, {}, &ok).empty());
    EXPECT_FALSE(ok);
    // The largest allowed one waits for its bytes.
    const uint32_t max = static_cast<uint32_t>(LESSONFILE_MAX_PACK_LEN - 32) << 6;
    std::memcpy(b.data() + 12, &max, 4);
    EXPECT_TRUE(ReadAll(b, {}, &ok).empty());
    EXPECT_TRUE(ok);
}

// A loopback TCP listener of this user on a free port, where the client
// looks for the service.
class Listener {
public:
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        listen(m_fd, 4);
    }
    ~Listener() { close(m_fd); }
    // A connection that waits to be accepted, within `ms`; -1 none.
    int Accept(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
};

class LessonFileClientTest : public KRTempDirTest {
protected:
    LessonFileClientTest() : KRTempDirTest("kr_lfc_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        client.SetReceiver(log);
        client.SetServiceProgram(dir + "/no-such-program");
    }
    void TearDown() override {
        client.Disconnect();
        unsetenv("TAVREN_LESSONFILE_PORT");
        KRTempDirTest::TearDown();
    }
    void UsePort(uint16_t port) { setenv("TAVREN_LESSONFILE_PORT", std::to_string(port).c_str(), 1); }

    std::shared_ptr<ReplyLog> log = std::make_shared<ReplyLog>();
    CLessonFileServiceControl client;
};

TEST_F(LessonFileClientTest, BadRequestsAreRefusedWithoutConnecting) {
    Listener service;
    UsePort(service.port);
    const std::string longPath(260, 'p');
    EXPECT_EQ(client.CutEduFile(50, 50, "/l/a.edu", "/l/b.edu"), 0);
    EXPECT_EQ(client.CutEduFile(60, 50, "/l/a.edu", "/l/b.edu"), 0);
    EXPECT_EQ(client.CutEduFile(0, 50, nullptr, "/l/b.edu"), 0);
    EXPECT_EQ(client.PlayEduFile(0, nullptr), 0);
    EXPECT_EQ(client.PlayEduFile(0, longPath.c_str()), 0);
    EXPECT_EQ(client.MergeEduFile("/l", nullptr, "/l/m.edu", 0), 0);
    EXPECT_EQ(client.MergeEduFile(longPath.c_str(), "a|b", "/l/m.edu", 0), 0);
    EXPECT_EQ(service.Accept(0), -1);
    EXPECT_FALSE(client.IsConnected());

    // A good request goes out as one record: stop is the command alone.
    EXPECT_EQ(client.StopEduFile(), 1);
    const int fd = service.Accept(5000);
    ASSERT_GE(fd, 0);
    Bytes got(1024);
    size_t have = 0;
    while (have < got.size()) {
        const ssize_t r = recv(fd, got.data() + have, got.size() - have, 0);
        ASSERT_GT(r, 0);
        have += static_cast<size_t>(r);
    }
    Bytes want(1024, 0);
    want[0] = 6;
    EXPECT_EQ(got, want);
    close(fd);
}

TEST_F(LessonFileClientTest, NoServiceAndNoProgramFailsTheRequest) {
    // A port nobody listens on: a closed listener's could be taken again.
    const uint16_t port = krtest::OwnTcpPort();
    ASSERT_NE(port, 0);
    UsePort(port);
    EXPECT_EQ(client.PlayEduFile(0, "/l/a.edu"), 0);
    EXPECT_EQ(client.ServicePid(), 0);
}

TEST_F(LessonFileClientTest, ListenerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int ready[2], result[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As "nobody": listen, tell the port, count what a client sends.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) _exit(3);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        const uint16_t port = ntohs(a.sin_port);
        if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(4);
        const int c = accept(fd, nullptr, nullptr);
        int64_t total = 0;
        char buf[4096];
        ssize_t r;
        while ((r = read(c, buf, sizeof(buf))) > 0) total += r;
        if (write(result[1], &total, sizeof(total)) != sizeof(total)) _exit(5);
        _exit(0);
    }
    close(ready[1]);
    close(result[1]);
    uint16_t port = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    UsePort(port);

    EXPECT_EQ(client.PlayEduFile(0, "/l/secret-lesson.edu"), 0);
    EXPECT_FALSE(client.IsConnected());

    pollfd q{result[0], POLLIN, 0};
    int64_t received = -1;
    if (poll(&q, 1, 5000) == 1) {
        ASSERT_EQ(read(result[0], &received, sizeof(received)), 8);
    }
    EXPECT_EQ(received, 0);  // it was connected to, and given nothing
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(result[0]);
}

// Reads `n` whole records from the client; false when the link ended first.
bool ReadRecords(int fd, int n, std::vector<Bytes>* out) {
    for (int i = 0; i < n; ++i) {
        Bytes b(1024);
        size_t have = 0;
        while (have < b.size()) {
            const ssize_t r = recv(fd, b.data() + have, b.size() - have, 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        out->push_back(std::move(b));
    }
    return true;
}

// Requests still unanswered when the service goes away are answered with
// their failure replies; those the service answered, or a play a stop
// ended, are not.
TEST_F(LessonFileClientTest, RequestsInFlightFailWhenTheLinkEnds) {
    Listener service;
    UsePort(service.port);
    ASSERT_EQ(client.PlayEduFile(0, "/l/x.edu"), 1);
    const int fd = service.Accept(5000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(client.StopEduFile(), 1);
    ASSERT_EQ(client.CutEduFile(1, 2, "/l/s.edu", "/l/a.edu"), 1);
    ASSERT_EQ(client.MergeEduFile("/l", "p|q", "/l/b.edu", 0), 1);
    ASSERT_EQ(client.CutEduFile(3, 4, "/l/s.edu", "/l/c.edu"), 1);
    std::vector<Bytes> got;
    ASSERT_TRUE(ReadRecords(fd, 5, &got));
    // The service answers the stop and the last cut only, then dies.
    const Bytes stop = Record(6, "", "", "1"), cut = Record(4, "/l/s.edu", "/l/c.edu", "1");
    ASSERT_EQ(send(fd, stop.data(), stop.size(), MSG_NOSIGNAL), 1024);
    ASSERT_EQ(send(fd, cut.data(), cut.size(), MSG_NOSIGNAL), 1024);
    close(fd);
    ASSERT_TRUE(log->WaitCount(3, 5000));
    const std::vector<Reply> all = log->All();
    ASSERT_EQ(all.size(), 3u);
    const struct {
        uint32_t message;
        intptr_t wParam;
        const char* text;
    } want[] = {
        {WM_LESSONFILE_EDIT_REPLY, 1 * 65536 + 4, "/l/c.edu"},
        {WM_LESSONFILE_EDIT_REPLY, 0 * 65536 + 4, "/l/a.edu"},
        {WM_LESSONFILE_EDIT_REPLY, 0 * 65536 + 3, "/l/b.edu"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].message, want[i].message) << i;
        EXPECT_EQ(all[i].wParam, want[i].wParam) << i;
        EXPECT_EQ(all[i].text, want[i].text) << i;
    }

    // A play the service never ended: the play's failure.
    ASSERT_EQ(client.PlayEduFile(0, "/l/y.edu"), 1);
    const int fd2 = service.Accept(5000);
    ASSERT_GE(fd2, 0);
    got.clear();
    ASSERT_TRUE(ReadRecords(fd2, 1, &got));
    close(fd2);
    Reply r;
    ASSERT_TRUE(log->WaitFor([](const Reply& x) { return x.message == WM_LESSONFILE_PLAY_REPLY; }, 5000, &r));
    EXPECT_EQ(r.wParam, 0);
    EXPECT_EQ(r.text, "service ended...");
    EXPECT_EQ(log->Count(), 4u);
}

TEST_F(LessonFileClientTest, DisconnectDuringABurstOfRepliesReturns) {
    Listener service;
    UsePort(service.port);
    ASSERT_EQ(client.StopEduFile(), 1);
    const int fd = service.Accept(5000);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const Bytes rec = Record(4, "/l/a.edu", "/l/cut.edu", "1");
        const Bytes data = DataReply(5000);
        while (!stop) {
            if (send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) < 0) break;
            if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    ASSERT_TRUE(log->WaitCount(500, 10000));
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
    const size_t after = log->Count();
    stop = true;
    shutdown(fd, SHUT_RDWR);
    flood.join();
    close(fd);
    EXPECT_EQ(log->Count(), after);  // nothing comes after Disconnect returned
    client.Disconnect();             // again: harmless
}

}  // namespace
