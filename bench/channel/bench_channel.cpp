// Request/reply round trip over the message channel (framed blocks, reply
// queue, event wait) against a raw TCP ping-pong of the same bytes, both on
// loopback in one process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ClientCommon.h"
#include "KRCommon.h"
#include "KRListenSerBase.h"

namespace {

// Context switches of the whole process (all its threads) so far.
double ContextSwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// The value in before has to be taken right ahead of the timed loop, so that setup is not counted.
// 4000 further switches over 1000 iterations give 4 per round trip.
void CountSwitches(benchmark::State& state, double before) {
    if (state.iterations() > 0)
        state.counters["switches_per_rt"] = (ContextSwitches() - before) / static_cast<double>(state.iterations());
}

constexpr unsigned short kChannelPort = 13500;
constexpr unsigned short kRawPort = 13501;

class EchoConn : public CKRSingleComSocket {
public:
    explicit EchoConn(CKRListenSerBase* owner) : CKRSingleComSocket("echo", owner) { SetServerSide(true); }
    // Closing here, not in the base destructor, happens while the overrides of this class are
    // still in force.
    ~EchoConn() override { Close(); }
    int OnPackMessage(KRMsgPack* p) override {
        // Command 20 goes back as 10020 in the same pack, so the payload returns unchanged.
        p->shCmdMessage = static_cast<uint16_t>(p->shCmdMessage + 10000);
        return SendPack(p);
    }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
};

class EchoServer : public CKRListenSerBase {
public:
    EchoServer() : CKRListenSerBase(false) {}
    ~EchoServer() override { Stop(); }
    int AllocClientIndex() override { return ++next; }
    CKRSingleComSocket* CreateClient() override { return new EchoConn(this); }
    void FreeClientIndex(int) override {}
    void OnClientCreated(CKRSingleComSocket*, uint32_t, KRInitBlock*) override {}
    void OnClientDeleted(CKRSingleComSocket*, uint32_t) override {}
    std::atomic<int> next{0};
};

class Client : public CKRSingleComSocket {
public:
    Client() : CKRSingleComSocket("bench", nullptr) {}
    ~Client() override { Close(); }
    int OnPackMessage(KRMsgPack*) override { return 0; }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
};

void BM_ChannelRoundTrip(benchmark::State& state) {
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    EchoServer server;
    server.SetListenAddress("127.0.0.1");
    if (!server.Start(kChannelPort)) {
        state.SkipWithError("server did not start");
        return;
    }
    // The wait is bounded at 200 checks; if the server still does not listen, the connect below
    // reports it.
    for (int i = 0; i < 200 && !server.IsListening(); ++i) PreciseSleep(5);
    // Declared after the server, so on an early return the client is destroyed and closed first.
    Client c;
    if (!c.ConnectServer("127.0.0.1", kChannelPort, 1, 0, 0, 0, 0)) {
        state.SkipWithError("connect failed");
        return;
    }
    KRMsgPack* p = NewPack(5, 20);
    const double switches = ContextSwitches();
    for (auto _ : state) {
        // Both fields are set anew for each request, so what the previous call left in them does
        // not matter.
        p->shCmdMessage = 20;
        p->unDataLen = payload;
        if (c.SendAndWaitRespond(20, p, 3000, KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    CountSwitches(state, switches);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * (KR_PACK_HEAD_LEN + payload));
    FreePack(p);
    c.Close();
    server.Stop();
}

// TCP may deliver a message in pieces, so this loops until n bytes are in. A closed peer (0) and
// an error (-1) both give false.
bool ReadAll(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The same message bytes behind a 4-byte length, echoed by a plain thread.
void BM_RawTcpPingPong(benchmark::State& state) {
    const uint32_t len = KR_PACK_HEAD_LEN + static_cast<uint32_t>(state.range(0));
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // The benchmark function runs several times on the same port, and connections of an earlier
    // run may still be in TIME_WAIT; without this, bind could fail.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRawPort);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(ls, 1) != 0) {
        state.SkipWithError("bind failed");
        close(ls);
        return;
    }
    // The socket already listens, so the client can connect before this thread reaches accept.
    std::thread echo([ls] {
        int fd = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<char> buf;
        uint32_t n;
        while (ReadAll(fd, &n, 4)) {
            buf.resize(4 + n);
            std::memcpy(buf.data(), &n, 4);
            if (!ReadAll(fd, buf.data() + 4, n) || !WriteAll(fd, buf.data(), 4 + n)) break;
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    std::vector<char> msg(4 + len, 'x'), back(len);
    std::memcpy(msg.data(), &len, 4);
    const double switches = ContextSwitches();
    for (auto _ : state) {
        uint32_t n = 0;
        // The length is checked before the payload is read, since back holds just len bytes.
        if (!WriteAll(fd, msg.data(), msg.size()) || !ReadAll(fd, &n, 4) || n != len ||
            !ReadAll(fd, back.data(), n)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    CountSwitches(state, switches);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * len);
    // Closing the client side first makes the echo thread's next read fail and ends its loop;
    // joining before that would wait forever. The listening socket goes last, once the thread no
    // longer uses it.
    close(fd);
    echo.join();
    close(ls);
}

}  // namespace

// Real time is needed because the calling thread spends much of a round trip waiting for other
// threads, which its own CPU time would not show.
BENCHMARK(BM_ChannelRoundTrip)->Arg(0)->Arg(1000)->Arg(8000)->UseRealTime();
BENCHMARK(BM_RawTcpPingPong)->Arg(0)->Arg(1000)->Arg(8000)->UseRealTime();
BENCHMARK_MAIN();
