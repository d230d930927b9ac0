// The terminal on loopback against an in-process room server: a synchronous
// request's round trip while the server pushes notifications (p50, p99),
// beside the bare channel's request/reply on the same server and a raw TCP
// echo of a request's bytes (the anchor); and the rate
// of pushed notifications reaching the callback beside the channel's raw
// receive rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ClientCommon.h"
#include "KRAvImage.h"
#include "KRCommon.h"
#include "KRListenSerBase.h"
#include "KRTerminal.h"
#include "KRTestTermCallback.h"
#include "KRTiming.h"

namespace {

constexpr int kDomainId = 210;  // message port 27000
// 210 * 100 + 6000 = 27000. The terminal is handed the domain id, not this port, so the formula
// must agree with the port the terminal derives. Ids above 595 would no longer fit 16 bits.
constexpr unsigned short kPort = kDomainId * 100 + 6000;

// Server end of one connection. Message 1 gets a reply built by hand, 2 and 9 get none, and the
// rest are sent back as their own reply.
class RoomConn : public CKRSingleComSocket {
public:
    explicit RoomConn(CKRListenSerBase* owner) : CKRSingleComSocket("room", owner) { SetServerSide(true); }
    ~RoomConn() override { Close(); }
    int OnPackMessage(KRMsgPack* p) override {
        if (p->shCmdMessage == 1) {
            KRMsgPack* r = NewRespondPack(8, 24, 1);
            r->unParam1 = 40000;
            r->unSrcId = 1;
            SendPack(r);
            FreePack(r);
            return 0;
        }
        if (p->shCmdMessage == 2 || p->shCmdMessage == 9) return 0;
        // The reply's number is the request's plus 10000, so message 4 returns as 10004. The field
        // has 16 bits, so numbers above 55535 would wrap.
        p->shCmdMessage = static_cast<uint16_t>(p->shCmdMessage + 10000);
        return SendPack(p);
    }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
};

class RoomServer : public CKRListenSerBase {
public:
    RoomServer() : CKRListenSerBase(false) {}
    ~RoomServer() override { Stop(); }
    // Indexes count up from 1 and are not reused, as FreeClientIndex does nothing; Push relies on
    // this when it walks from 1 to next.
    int AllocClientIndex() override { return ++next; }
    CKRSingleComSocket* CreateClient() override { return new RoomConn(this); }
    void FreeClientIndex(int) override {}
    void OnClientCreated(CKRSingleComSocket*, uint32_t, KRInitBlock*) override {}
    void OnClientDeleted(CKRSingleComSocket*, uint32_t) override {}
    // Pushes notification 30/1 to every client, `count` of them or until
    // stopped, with a pause after each when paced.
    void Push(int count, unsigned pauseUs = 0) {
        KRMsgPack* n = NewPackWithLen(0, 24, 30);
        n->shReqWord = 1;
        n->unSrcId = 7;
        for (int i = 0; i < count && !stop; ++i) {
            for (int c = 1; c <= next; ++c) SendToClient(c, n);
            if (pauseUs) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
        FreePack(n);
    }
    std::atomic<int> next{0};
    // Ends a running Push after its current round. It must be false again before the next Push,
    // which otherwise sends nothing.
    std::atomic<bool> stop{false};
};

class CountingCallback : public KRRecordingTermCmdIFace {
public:
    void OnMemberOnline(uint32_t, uint32_t) override { ++online; }
    void OnSystemExit(int) override {}
    // Atomic because the benchmark thread reads it while notifications are still being counted. It
    // is not reset, so the rate benchmark subtracts the value from before its burst.
    std::atomic<int64_t> online{0};
};

class BenchTerminal : public CKRTerminal {
public:
    explicit BenchTerminal(CKRTermCmdIFace* f) : CKRTerminal(f, 0, 1) {}
    ~BenchTerminal() override { Close(); }

protected:
    // No media here: only the command path is measured.
    int MediaCreate(uint8_t, uint8_t, const char*, const char*, uint16_t, uint8_t, uint32_t) override { return 1; }
};

class RawClient : public CKRSingleComSocket {
public:
    RawClient() : CKRSingleComSocket("bench", nullptr) {}
    ~RawClient() override { Close(); }
    int OnPackMessage(KRMsgPack*) override {
        ++received;
        return 0;
    }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
    std::atomic<int64_t> received{0};
};

// One server, terminal and bare channel for the whole run (fixed port).
struct Setup {
    RoomServer server;
    CountingCallback cb;
    bool started = false;
    // The setup is attempted once; later calls just report whether the server is listening.
    // Callers run this before Term() and Raw(), which need the server and the default address
    // table.
    bool Start() {
        if (started) return server.IsListening();
        started = true;
        InitAvImageTable();
        KRSetTiming(KRScaledTiming(0.05));
        for (int i = 0; i < KR_TERM_DEFAULT_SERVERS; ++i) KRTermSetDefaultServer(i, "127.0.0.1");
        cb.SetDomainServerIps("127.0.0.250", "");  // nobody: the default table
        server.SetListenAddress("127.0.0.1");
        if (!server.Start(kPort)) return false;
        for (int i = 0; i < 200 && !server.IsListening(); ++i) PreciseSleep(5);
        return server.IsListening();
    }
};

Setup& Env() {
    static Setup* s = new Setup;  // lives to the end of the program
    return *s;
}

// Creates the terminal and logs it on at the first call; later calls return it while IsWork()
// holds and nullptr otherwise. A failed log-on is not tried again.
BenchTerminal* Term() {
    static BenchTerminal* t = nullptr;
    if (!t) {
        t = new BenchTerminal(&Env().cb);
        uint32_t uid = 5;
        if (t->IFace_OnlineUser(&uid, 31, 3, 5, 1, 0, 0, kDomainId) != 0) return nullptr;
        KRTimingProfile p = KRGetTiming();
        // The same limit BM_ChannelRequest passes. It is set after the log-on, which therefore
        // still runs with the scaled timing from Start().
        p.replyWaitMs = 3000;
        KRSetTiming(p);
    }
    return t->IsWork() ? t : nullptr;
}

RawClient* Raw() {
    static RawClient* c = nullptr;
    if (!c) {
        c = new RawClient;
        if (!c->ConnectServer("127.0.0.1", kPort, 1, 0, 0, 0, 0)) return nullptr;
    }
    return c;
}

void BM_TermRequestWhilePushed(benchmark::State& state) {
    Setup& s = Env();
    if (!s.Start()) return state.SkipWithError("server did not start");
    BenchTerminal* term = Term();
    if (!term) return state.SkipWithError("log-on failed");
    BenchTerminal& t = *term;
    s.server.stop = false;
    // About 2000 notifications a second meanwhile (or none).
    std::thread pusher([&] { s.server.Push(state.range(0) ? 1 << 30 : 0, 500); });
    // Samples are kept here because the percentiles need the single passes. The elapsed time is
    // computed before push_back runs, so growth of the vector does not enter a sample.
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (t.IFace_GetUserStatus(7) < 0) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Has to precede the join: 1 << 30 rounds with pauses of 500 us would last about six days. The
    // flag is then cleared so that later pushes run.
    s.server.stop = true;
    pusher.join();
    s.server.stop = false;
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        // With 1000 sorted samples these are indexes 500 and 990; with a single sample both are
        // index 0.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    // A running total since the program started, not this run's share, because the callback object
    // is shared and its count is not reset.
    state.counters["pushed_seen"] = static_cast<double>(s.cb.online.load());
}
BENCHMARK(BM_TermRequestWhilePushed)->Arg(0)->Arg(1)->UseRealTime();

// The bare channel's request/reply against the same server.
void BM_ChannelRequest(benchmark::State& state) {
    Setup& s = Env();
    if (!s.Start() || !Term()) return state.SkipWithError("server did not start");
    RawClient* raw = Raw();
    if (!raw) return state.SkipWithError("connect failed");
    RawClient& c = *raw;
    KRMsgPack* p = NewPack(24, 4);
    std::vector<double> us;
    for (auto _ : state) {
        // The pack goes to SendAndWaitRespond with a full pack's length and may come back holding
        // the reply, so its head is rebuilt before each request, outside the sample.
        std::memset(p, 0, KR_PACK_HEAD_LEN);
        p->byModelCmd = 24;
        p->shCmdMessage = 4;
        const auto t0 = std::chrono::steady_clock::now();
        if (c.SendAndWaitRespond(4, p, 3000, KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN) != 0) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    FreePack(p);
}
BENCHMARK(BM_ChannelRequest)->UseRealTime();

// Reads exactly n bytes, looping because TCP may deliver them in pieces. False means the peer
// closed or an error occurred, possibly after part of the buffer was filled.
bool ReadAll(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The anchor: a request head's bytes echoed over plain loopback TCP by a
// thread of its own, with Nagle off on both ends.
void BM_RawTcpEcho(benchmark::State& state) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t sl = sizeof(sa);
    // The port in sa is 0, so bind takes a free one, and getsockname writes it back into sa for
    // the connect below.
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
        close(ls);
        return state.SkipWithError("bind failed");
    }
    int one = 1;
    std::thread echo([ls, one] {
        const int fd = accept(ls, nullptr, nullptr);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char b[KR_PACK_HEAD_LEN];
        // Echoes until the client closes, when recv returns 0 and ReadAll gives false.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the program.
        while (ReadAll(fd, b, sizeof(b)) && send(fd, b, sizeof(b), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(b))) {
        }
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    char msg[KR_PACK_HEAD_LEN] = {4};
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (send(fd, msg, sizeof(msg), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(msg)) ||
            !ReadAll(fd, msg, sizeof(msg))) {
            state.SkipWithError("echo failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Closing the client's end first lets the echo thread leave its recv; joining before that
    // would hang.
    close(fd);
    echo.join();
    close(ls);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}
BENCHMARK(BM_RawTcpEcho)->UseRealTime();

// Seconds from t0 to the last change of the count, once it reached `want`
// or stood still for 200 ms (the queue drops what it cannot hold).
double WaitSettled(const std::atomic<int64_t>& count, int64_t want, std::chrono::steady_clock::time_point t0) {
    int64_t last = count.load();
    auto changed = std::chrono::steady_clock::now();
    // Example: 250 wanted, 240 there after 3 ms, then nothing. The loop ends at about 203 ms, but
    // the function returns about 3 ms, since it measures up to the last change.
    while (last < want && std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(200)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int64_t now = count.load();
        if (now != last) {
            last = now;
            changed = std::chrono::steady_clock::now();
        }
    }
    return std::chrono::duration<double>(changed - t0).count();
}

// Pushed notifications through queue, worker and dispatch into the callback
// (bursts that the 300-pack queue holds).
void BM_TermNotifyRate(benchmark::State& state) {
    Setup& s = Env();
    if (!s.Start()) return state.SkipWithError("server did not start");
    if (!Term()) return state.SkipWithError("log-on failed");
    const int n = static_cast<int>(state.range(0));
    int64_t total = 0;
    for (auto _ : state) {
        const int64_t before = s.cb.online.load();
        const auto t0 = std::chrono::steady_clock::now();
        // Runs on this thread after t0, so the time spent sending is part of the result.
        s.server.Push(n);
        state.SetIterationTime(WaitSettled(s.cb.online, before + n, t0));
        total += s.cb.online.load() - before;
    }
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    // With 20 bursts of 250 the divisor is 5000, so 4900 delivered gives 0.98.
    state.counters["delivered_share"] = static_cast<double>(total) / (static_cast<double>(n) * state.iterations());
}
// Manual time, because the wall time of a pass could also hold the 200 ms of quiet waiting.
BENCHMARK(BM_TermNotifyRate)->Arg(250)->UseManualTime()->Iterations(20);

// The channel's raw receive of the same pushes.
void BM_ChannelRecvRate(benchmark::State& state) {
    Setup& s = Env();
    if (!s.Start() || !Term()) return state.SkipWithError("server did not start");
    RawClient* raw = Raw();
    if (!raw) return state.SkipWithError("connect failed");
    RawClient& c = *raw;
    const int n = static_cast<int>(state.range(0));
    int64_t total = 0;
    for (auto _ : state) {
        const int64_t before = c.received.load();
        const auto t0 = std::chrono::steady_clock::now();
        // The same burst and settling rule as in BM_TermNotifyRate, so the two rates can be
        // compared directly.
        s.server.Push(n);
        state.SetIterationTime(WaitSettled(c.received, before + n, t0));
        total += c.received.load() - before;
    }
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelRecvRate)->Arg(250)->UseManualTime()->Iterations(20);

}  // namespace

// The generated main does not delete the server, the terminal or the bare client; they last until
// the process ends.
BENCHMARK_MAIN();
