// The control link's pieces in process: command dispatch and whole-record
// reads over a stream that splits and joins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "LessonFileControl.h"
#include "LessonLinkKit.h"

using namespace linkkit;

namespace {

// Drives the control link's receiving side in memory and on local sockets: HandleControlCommand on
// hand-made records, the MessageQueue it posts to, and ReadControlRecord on a stream. A handled
// command is judged twice, by the result written as text into the record's param field and by the
// message left in the queue. The socket tests write from a second thread while the main thread
// reads, so that partial records, pauses and a reset fall into the middle of a read.
std::string ParamOf(const LessonFileCommand& c) {
    return std::string(c.param, strnlen(c.param, sizeof(c.param)));
}

// The param field holds the result and zeros after it.
bool ParamIsExactly(const LessonFileCommand& c, const std::string& text) {
    if (ParamOf(c) != text) return false;
    // Starting at text.size() takes in the terminator: for "1", byte 1 and all after it must be
    // zero.
    for (size_t i = text.size(); i < sizeof(c.param); ++i)
        if (c.param[i] != 0) return false;
    return true;
}

}  // namespace

TEST(LessonFileControl, DispatchTable) {
    struct Case {
        int32_t type;
        std::string param;
        int result;
        int32_t posted;  // message type, -1 for none
        // Expected percent of a type 2 message, held to 0..95: -5 and abc give 0, while 96, 120
        // and 99999999999 give 95.
        int32_t percent;
    } cases[] = {
        {2, "37", 1, 2, 37},          {2, "-5", 1, 2, 0},   {2, "120", 1, 2, 95},
        {2, "96", 1, 2, 95},          {2, "95", 1, 2, 95},  {2, "abc", 1, 2, 0},
        {2, "99999999999", 1, 2, 95}, {6, "", 1, 6, 0},     {7, "", 0, -1, 0},
        {8, "x", 0, -1, 0},           {0, "", 0, -1, 0},    {4, "50", 0, -1, 0},
        {4, "10|", 0, -1, 0},         {4, "|10", 0, -1, 0},
    };
    // One queue serves all cases. Each case ends by finding it empty, so a leftover message cannot
    // pass for the next one's.
    MessageQueue q;
    ASSERT_TRUE(q.Create());
    for (const Case& c : cases) {
        // Long garbage in param must be cleared apart from the result.
        LessonFileCommand rec = MakeCommand(c.type, "/nonexistent/a.edu", "/nonexistent/b.edu", c.param);
        // The fill begins past the terminator: for "37", bytes 0 to 2 stay and Z runs from byte 3,
        // so the number still reads as 37.
        std::memset(rec.param + c.param.size() + 1, 'Z', sizeof(rec.param) - c.param.size() - 1);
        const int result = HandleControlCommand(&rec, &q);
        EXPECT_EQ(result, c.result) << c.type << " " << c.param;
        EXPECT_TRUE(ParamIsExactly(rec, std::to_string(c.result))) << c.type << " " << c.param;
        EXPECT_EQ(rec.type, c.type);
        EXPECT_STREQ(rec.path1, "/nonexistent/a.edu");
        EXPECT_STREQ(rec.path2, "/nonexistent/b.edu");
        LessonFileMessage m{};
        if (c.posted < 0) {
            EXPECT_EQ(q.Receive(&m), -1) << c.type << " " << c.param;
            continue;
        }
        ASSERT_EQ(q.Receive(&m), 0) << c.type << " " << c.param;
        EXPECT_EQ(m.type, c.posted);
        if (c.posted == 2) {
            EXPECT_EQ(m.percent, c.percent) << c.param;
            EXPECT_STREQ(m.path, "/nonexistent/a.edu");
        }
        EXPECT_EQ(q.Receive(&m), -1);
    }
}

TEST(LessonFileControl, UnterminatedFieldsStayInside) {
    MessageQueue q;
    ASSERT_TRUE(q.Create());
    LessonFileCommand rec;
    std::memset(&rec, 'A', sizeof(rec));
    rec.type = LESSONFILE_CMD_PLAY;
    std::memset(rec.param, '7', sizeof(rec.param));  // no terminator: a huge number
    EXPECT_EQ(HandleControlCommand(&rec, &q), 1);
    LessonFileMessage m{};
    ASSERT_EQ(q.Receive(&m), 0);
    EXPECT_EQ(m.percent, 95);
    // The bytes after path1 are A as well, so a copy that stops only at a zero would run on into
    // path2. The message keeps 259 characters and its own terminator.
    EXPECT_EQ(std::string(m.path), std::string(259, 'A'));
}

TEST(LessonFileControl, MessagesKeepTheirOrder) {
    MessageQueue q;
    LessonFileMessage m{};
    EXPECT_EQ(q.Receive(&m), -1);  // not created
    EXPECT_EQ(q.Post(m), -1);
    ASSERT_TRUE(q.Create());
    // All 30 are posted before the first is read, so the queue must store them in order.
    for (int i = 0; i < 30; ++i) {
        m.type = i;
        ASSERT_EQ(q.Post(m), 0);
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(q.Receive(&m), 0);
        EXPECT_EQ(m.type, i);
    }
    EXPECT_EQ(q.Receive(&m), -1);
}

TEST(LessonFileControl, RecordsAreReadWhole) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const LessonFileCommand a = MakeCommand(4, "/a", "/b", "10|20");
    const LessonFileCommand b = MakeCommand(6);
    std::thread writer([&] {
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        // Split: 1 byte, 600 bytes, the rest, with pauses between.
        EXPECT_EQ(write(sv[1], p, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(write(sv[1], p + 1, 600), 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // 1 + 600 + 423 = 1024 bytes, one whole record.
        EXPECT_EQ(write(sv[1], p + 601, 423), 423);
        // Joined: the next record and half of a third in one write.
        uint8_t joined[1024 + 512];
        std::memcpy(joined, &b, 1024);
        std::memcpy(joined + 1024, &a, 512);
        EXPECT_EQ(write(sv[1], joined, sizeof(joined)), static_cast<ssize_t>(sizeof(joined)));
        // Ends the stream after 512 bytes of the third record, which the last read has to report
        // as 0.
        close(sv[1]);
    });
    LessonFileCommand got;
    ASSERT_EQ(ReadControlRecord(sv[0], &got), 1);
    EXPECT_EQ(std::memcmp(&got, &a, sizeof(a)), 0);
    ASSERT_EQ(ReadControlRecord(sv[0], &got), 1);
    EXPECT_EQ(std::memcmp(&got, &b, sizeof(b)), 0);
    // Half a record, then the end of the stream: no command.
    EXPECT_EQ(ReadControlRecord(sv[0], &got), 0);
    writer.join();
    close(sv[0]);
}

TEST(LessonFileControl, ResetEndsTheRead) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    ControlClient client;
    // The kernel completes the handshake for a listening socket, so this thread can connect before
    // it calls accept.
    ASSERT_TRUE(client.ConnectTcp(ntohs(a.sin_port)));
    const int server = accept(lfd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // A blocked recv gives up after 200 ms, so about two time-outs pass before the reset at 500
    // ms.
    timeval tv{0, 200000};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto t0 = Clock::now();
    std::thread resetter([&] {
        // Time-outs first (the read waits through them), then a reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Linger switched on with zero seconds makes close send a reset instead of an orderly end
        // of stream.
        linger lg{1, 0};
        setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        client.SendBytes("abc", 3);
        client.Close();
    });
    LessonFileCommand got;
    EXPECT_EQ(ReadControlRecord(server, &got), 0);
    // A read that gave up at its first time-out would be back after about 200 ms.
    EXPECT_GE(MsSince(t0, Clock::now()), 400);
    resetter.join();
    close(server);
    close(lfd);
}
