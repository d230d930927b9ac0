// The listening server base with raw loopback peers, so that every byte of
// the init exchange is under the test's control.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ClientCommon.h"
#include "KRCommon.h"
#include "KRListenSerBase.h"
#include "KRTiming.h"

namespace {

class Conn : public CKRSingleComSocket {
public:
    explicit Conn(CKRListenSerBase* owner) : CKRSingleComSocket("conn", owner) { SetServerSide(true); }
    ~Conn() override { Close(); }
    int OnPackMessage(KRMsgPack* p) override {
        // Echo as a reply so that a client can wait for it.
        KRMsgPack* r = CopyPack(p);
        r->shCmdMessage = static_cast<uint16_t>(p->shCmdMessage + 10000);
        SendPack(r);
        FreePack(r);
        return 0;
    }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
};

class Server : public CKRListenSerBase {
public:
    Server() : CKRListenSerBase(true) {}
    ~Server() override { Stop(); }
    int AllocClientIndex() override { return next++; }
    CKRSingleComSocket* CreateClient() override { return new Conn(this); }
    void FreeClientIndex(int i) override {
        std::lock_guard<std::mutex> lk(m);
        freed.insert(i);
    }
    void OnClientCreated(CKRSingleComSocket*, uint32_t, KRInitBlock*) override { ++created; }
    void OnClientDeleted(CKRSingleComSocket*, uint32_t) override { ++deleted; }
    std::atomic<int> next{1}, created{0}, deleted{0};
    std::mutex m;
    std::set<int> freed;
};

class Client : public CKRSingleComSocket {
public:
    Client() : CKRSingleComSocket("cli", nullptr) {}
    ~Client() override { Close(); }
    int OnPackMessage(KRMsgPack*) override { return 0; }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
};

// A raw connection from `from` that sends one init block and reads the answer.
int RawInit(int port, uint8_t cmd, int channel, const char* from, KRInitBlock* answer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    KRInitBlock b{};
    b.byCmd = cmd;
    b.nChannelId = channel;
    send(fd, &b, sizeof(b), MSG_NOSIGNAL);
    if (answer) {
        *answer = KRInitBlock{};
        recv(fd, answer, sizeof(*answer), MSG_WAITALL);
    }
    return fd;
}

// True when the peer closed the connection within `ms`.
bool PeerClosed(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, ms) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool NoDelay(KRSOCKET fd) {
    int on = 0;
    socklen_t len = sizeof(on);
    return fd > 0 && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool WaitFor(const std::function<bool()>& f, int ms = 2000) {
    for (int i = 0; i < ms / 10 && !f(); ++i) PreciseSleep(10);
    return f();
}

class ListenTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSysInit();
        KRSetTiming(KRScaledTiming(0.1));
        server.SetListenAddress("127.0.0.1");
        ASSERT_EQ(server.Start(0), 1);  // the system chooses the port
        ASSERT_TRUE(WaitFor([&] { return server.IsListening(); }));
        port = server.GetPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        server.Stop();
        KRSetTiming(KRTimingProfile{});
    }
    int port = 0;
    Server server;
};

TEST_F(ListenTest, ProbeIsAnsweredWithoutAClient) {
    KRInitBlock a;
    int fd = RawInit(port, SOCKET_INIT_TYPE_PROBE, 0, "127.0.0.1", &a);
    EXPECT_EQ(a.byCmd, SOCKET_INIT_TYPE_PROBE_RESPOND);
    EXPECT_TRUE(PeerClosed(fd, 1000));
    close(fd);
    EXPECT_EQ(single_server_exist("127.0.0.1", static_cast<unsigned short>(port), nullptr), 1);
    EXPECT_EQ(server.created.load(), 0);
    EXPECT_EQ(server.GetClientCount(), 0);
    // An invalid init block is refused and closed.
    fd = RawInit(port, SOCKET_INIT_TYPE_INVALID, 0, "127.0.0.1", nullptr);
    EXPECT_TRUE(PeerClosed(fd, 3000));
    close(fd);
}

TEST_F(ListenTest, NewChannelReplacesOnlyFromTheSameAddress) {
    KRInitBlock a;
    int first = RawInit(port, SOCKET_INIT_TYPE_INIT, 42, "127.0.0.1", &a);
    EXPECT_EQ(a.byCmd, SOCKET_INIT_TYPE_RESPOND);
    ASSERT_TRUE(WaitFor([&] { return server.created == 1; }));

    // The same channel id from another address takes nothing over.
    int stranger = RawInit(port, SOCKET_INIT_TYPE_INIT, 42, "127.0.0.2", &a);
    EXPECT_TRUE(PeerClosed(stranger, 2000));
    EXPECT_FALSE(PeerClosed(first, 200));
    EXPECT_EQ(server.created.load(), 1);
    // A resume from another address is refused too.
    int resumer = RawInit(port, SOCKET_INIT_TYPE_RECONNECT, 42, "127.0.0.2", &a);
    EXPECT_TRUE(PeerClosed(resumer, 2000));
    EXPECT_FALSE(PeerClosed(first, 200));

    // From the same address the new channel replaces the old client.
    int second = RawInit(port, SOCKET_INIT_TYPE_INIT, 42, "127.0.0.1", &a);
    ASSERT_TRUE(WaitFor([&] { return server.created == 2; }));
    EXPECT_TRUE(PeerClosed(first, 2000));
    EXPECT_EQ(server.GetClientCount(), 1);
    EXPECT_EQ(server.freed.count(1), 1u);
    for (int fd : {first, stranger, resumer, second}) close(fd);
}

TEST_F(ListenTest, ResumeOfAnUnknownChannelIsRefused) {
    KRInitBlock a;
    int fd = RawInit(port, SOCKET_INIT_TYPE_RECONNECT, 99, "127.0.0.1", &a);
    EXPECT_EQ(a.byCmd, SOCKET_INIT_TYPE_RESPOND);  // the accept step answers every init
    EXPECT_TRUE(PeerClosed(fd, 2000));
    close(fd);
    EXPECT_EQ(server.GetClientCount(), 0);
}

// The second answer of a resume (after the accept step's SOCKET_INIT_TYPE_RESPOND).
uint32_t ResumeStatus(int fd) {
    KRInitBlock a{};
    if (recv(fd, &a, sizeof(a), MSG_WAITALL) != static_cast<ssize_t>(sizeof(a))) return 0;
    return a.byCmd == SOCKET_INIT_TYPE_RECNT_RESPOND ? a.unReciveStatus : 0;
}

TEST_F(ListenTest, ServerSideWaitsForTheClientToResume) {
    KRInitBlock a;
    // Lost without a close block: the server side keeps the client and waits.
    int first = RawInit(port, SOCKET_INIT_TYPE_INIT, 50, "127.0.0.1", &a);
    ASSERT_TRUE(WaitFor([&] { return server.created == 1; }));
    close(first);
    PreciseSleep(100);
    int again = RawInit(port, SOCKET_INIT_TYPE_RECONNECT, 50, "127.0.0.1", &a);
    EXPECT_EQ(a.byCmd, SOCKET_INIT_TYPE_RESPOND);
    EXPECT_EQ(ResumeStatus(again), SOCKET_INIT_RECNT_ACCEPTED);
    EXPECT_EQ(server.created.load(), 1);
    EXPECT_EQ(server.GetClientCount(), 1);
    // The resumed connection leaves Nagle off like the first.
    auto resumed = server.FindClient(1);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(WaitFor([&] { return NoDelay(resumed->GetSocket()); }));

    // A resume while the old connection still looks alive: the server lets
    // the old one go first, then takes the new one.
    int third = RawInit(port, SOCKET_INIT_TYPE_RECONNECT, 50, "127.0.0.1", &a);
    EXPECT_EQ(ResumeStatus(third), SOCKET_INIT_RECNT_ACCEPTED);
    EXPECT_TRUE(PeerClosed(again, 2000));

    // Gone for good: after its wait (200 steps) the server deletes the client.
    close(third);
    close(again);
    EXPECT_TRUE(WaitFor([&] { return server.deleted == 1; }, 5000));
    EXPECT_EQ(server.GetClientCount(), 0);
}

TEST_F(ListenTest, ChannelRequestsRemovalAndSendsDuringRemoval) {
    Client c;
    ASSERT_EQ(c.ConnectServer("127.0.0.1", static_cast<unsigned short>(port), 7, 1, 2, 3, 4), 1);
    ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));
    KRMsgPack* p = NewPack(1, 20);
    ASSERT_EQ(c.SendAndWaitRespond(20, p, 1000, KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN), 0);
    // Requests and replies leave at once on both ends.
    EXPECT_TRUE(NoDelay(c.GetSocket()));
    EXPECT_TRUE(NoDelay(server.FindClient(1)->GetSocket()));

    // Sends from several threads while the client goes away: shared ownership
    // keeps the object alive for a send already under way.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&] {
            KRMsgPack* k = NewPackWithLen(0, 1, 30);
            while (!stop) {
                server.SendToClient(1, k);
                PreciseSleep(1);
            }
            FreePack(k);
        });
    PreciseSleep(50);
    // The close block (or, when the flood broke the line first, the end of
    // the server side's wait for a resume) removes the client.
    c.Close();
    const bool removed = WaitFor([&] { return server.deleted == 1; }, 6000);
    stop = true;
    for (auto& t : senders) t.join();
    ASSERT_TRUE(removed);
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_EQ(server.SendToClient(1, p), 0);
    FreePack(p);
}

TEST_F(ListenTest, ConnectNeedsTheRightAnswer) {
    // A server that answers the init block with a probe answer.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
    const unsigned short other = ntohs(sa.sin_port);
    listen(ls, 1);
    std::thread t([ls] {
        int fd = accept(ls, nullptr, nullptr);
        KRInitBlock b{};
        recv(fd, &b, sizeof(b), MSG_WAITALL);
        b = KRInitBlock{};
        b.byCmd = SOCKET_INIT_TYPE_PROBE_RESPOND;
        send(fd, &b, sizeof(b), MSG_NOSIGNAL);
        char c;
        recv(fd, &c, 1, 0);  // until the client closes
        close(fd);
    });
    Client c;
    EXPECT_EQ(c.ConnectServer("127.0.0.1", other, 1, 0, 0, 0, 0), 0);
    EXPECT_FALSE(c.IsWork());
    t.join();
    close(ls);
}

}  // namespace
