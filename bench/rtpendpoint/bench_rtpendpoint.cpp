// Blocks per second through the endpoint's receive chain (in process and
// over loopback sockets) beside a bare recvfrom loop, and the latency the
// chain adds while packets arrive out of order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "KRAVCommn.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRRTPComm.h"
#include "RtpTestUtil.h"

using namespace rtptest;

namespace {

constexpr size_t kBlock = 1000;

struct Counter : CKRRecvCallback {
    std::atomic<uint64_t> n{0};
    void OnData(int, const uint8_t*) override { n++; }
};

// Moves 20 ms on every look.
struct StepClock : KRClock {
    std::atomic<uint32_t> now{1000};
    uint32_t NowMs() override { return now += 20; }
} g_fakeClock;

// Datagrams of `blocks` blocks as an endpoint sends them (FEC at 30 percent),
// caught on a plain socket.
std::vector<Bytes> CaptureStream(int blocks) {
    RawPeer sink;
    CKRRTPComm tx;
    Counter none;
    const uint16_t port = FreePorts(2);
    tx.Start(RtpStartParam{&none, Addr("127.0.0.1", port), Addr("127.0.0.1", sink.port), 0});
    std::vector<Bytes> out;
    const Bytes data = Numbered(1, kBlock);
    for (int i = 0; i < blocks; ++i) {
        tx.SendBlock(static_cast<int>(data.size()), data.data());
        for (Bytes d = sink.Recv(0); !d.empty(); d = sink.Recv(0)) out.push_back(d);
    }
    for (Bytes d = sink.Recv(200); !d.empty(); d = sink.Recv(50)) out.push_back(d);
    tx.Stop();
    return out;
}

void SetSeq(Bytes& d, uint16_t seq) {
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
}

// The receive chain alone: RTP checks, reordering, FEC, block check, callback.
void BM_InProcessChain(benchmark::State& state) {
    static const std::vector<Bytes> stream = CaptureStream(1000);
    CKRRTPComm rx;
    Counter got;
    RawPeer peer;
    rx.CKRQos::SetClock(&g_fakeClock);
    rx.Start(RtpStartParam{&got, Addr("127.0.0.1", 0), Addr("127.0.0.1", peer.port), 0});
    const sockaddr_in from = Addr("127.0.0.1", peer.port);
    std::vector<Bytes> work = stream;
    uint16_t seq = 0;
    for (auto _ : state) {
        for (Bytes& d : work) {
            SetSeq(d, seq++);
            rx.InjectDatagram(d.data(), d.size(), from);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(got.n.load()));
    state.counters["datagrams_per_block"] = static_cast<double>(stream.size()) / 1000.0;
    rx.Stop();
}
BENCHMARK(BM_InProcessChain)->Unit(benchmark::kMillisecond);

// Sends one second's worth of blocks at `rate` a second (0: as fast as the
// sender goes), then waits for the tail; items are the blocks delivered.
template <typename SendFn, typename CountFn>
void RunPaced(benchmark::State& state, SendFn send, CountFn count, const std::function<void()>& tail,
              int seconds = 1) {
    const int rate = static_cast<int>(state.range(0));
    const int total = (rate > 0 ? rate : 20000) * seconds;
    uint64_t delivered = 0, sent = 0;
    double sendSeconds = 0;
    for (auto _ : state) {
        const uint64_t before = count();
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (int i = 0; i < total; ++i) {
            if (rate > 0) {
                while (std::chrono::steady_clock::now() < next) {
                }
                next += std::chrono::nanoseconds(1000000000LL / rate);
            }
            send();
            ++sent;
        }
        sendSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tail();
        WaitFor([&] { return count() - before >= static_cast<uint64_t>(total); }, 500);
        delivered += count() - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    // Delivered blocks over the sending time (the tail wait left out).
    state.counters["blocks_per_s"] = sendSeconds > 0 ? static_cast<double>(delivered) / sendSeconds : 0;
    state.counters["lost_pct"] =
        sent ? 100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent) : 0;
}

// A sender that loses packets at random on the way out, `lossPerMille` of
// a thousand.
class LossySender : public CKRRTPComm {
public:
    ~LossySender() override { Stop(); }
    int lossPerMille = 0;
    std::mt19937 rng{20261216};
    int SendPacket(PacketBuffer* p, PacketBuffer* copy) override {
        const bool lose = lossPerMille > 0 && static_cast<int>(rng() % 1000) < lossPerMille;
        return SendPacketEx(p, copy, lose ? 0 : 1);
    }
};

void ReportChain(benchmark::State& state, CKRRTPComm& rx) {
    const RtpEndpointStats s = rx.GetStats();
    state.counters["early_giveups"] = static_cast<double>(s.qos.earlyGiveUps);
    state.counters["resets"] = static_cast<double>(s.qos.resets);
    state.counters["fec_recovered"] = static_cast<double>(s.fec.recovered);
}

// Sender endpoint to receiver endpoint over loopback sockets (FEC at 30
// percent on the way). The reordering holds every packet about 10 ms in a
// ring of 250: at a high rate it fills and gives up its oldest gap early.
void BM_LoopbackEndpoints(benchmark::State& state) {
    const uint16_t base = FreePorts(4);
    CKRRTPComm tx, rx;
    Counter none, got;
    tx.Start(
        RtpStartParam{&none, Addr("127.0.0.1", base), Addr("127.0.0.1", static_cast<uint16_t>(base + 2)), 0});
    rx.Start(
        RtpStartParam{&got, Addr("127.0.0.1", static_cast<uint16_t>(base + 2)), Addr("127.0.0.1", base), 0});
    const Bytes data = Numbered(1, kBlock);
    uint8_t keep[4];
    PutLe32(keep, 0x4998E4B5u);
    RunPaced(
        state, [&] { tx.SendBlock(static_cast<int>(data.size()), data.data()); },
        [&] { return got.n.load(); },
        [&] {
            // Later arrivals let the reordering release the last packets.
            for (int i = 0; i < 30; ++i) {
                tx.SendBlock(4, keep);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    ReportChain(state, rx);
    rx.Stop();
    tx.Stop();
}
BENCHMARK(BM_LoopbackEndpoints)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// As above for three seconds, with 1 percent of the packets lost at random
// by the sender and the redundancy following the receiver's loss reports
// (sent every 2 s, as the A/V object's worker does).
void BM_LoopbackLossy(benchmark::State& state) {
    const uint16_t base = FreePorts(4);
    LossySender tx;
    CKRRTPComm rx;
    Counter none, got;
    tx.SetAdaptiveFec(1);
    tx.Start(
        RtpStartParam{&none, Addr("127.0.0.1", base), Addr("127.0.0.1", static_cast<uint16_t>(base + 2)), 0});
    rx.Start(
        RtpStartParam{&got, Addr("127.0.0.1", static_cast<uint16_t>(base + 2)), Addr("127.0.0.1", base), 0});
    tx.lossPerMille = 10;
    std::atomic<bool> run{true};
    std::thread reports([&] {
        while (run) {
            rx.OnTimer();
            tx.OnTimer();
            for (int i = 0; i < 100 && run; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const Bytes data = Numbered(1, kBlock);
    uint8_t keep[4];
    PutLe32(keep, 0x4998E4B5u);
    RunPaced(
        state, [&] { tx.SendBlock(static_cast<int>(data.size()), data.data()); },
        [&] { return got.n.load(); },
        [&] {
            tx.lossPerMille = 0;
            for (int i = 0; i < 30; ++i) {
                tx.SendBlock(4, keep);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        },
        3);
    run = false;
    reports.join();
    ReportChain(state, rx);
    state.counters["redundancy"] = tx.GetCurrentRedundancy();
    state.counters["delivered_pct"] = 100.0 - state.counters["lost_pct"].value;
    rx.Stop();
    tx.Stop();
}
BENCHMARK(BM_LoopbackLossy)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Audio blocks from one A/V object to another: the endpoints as above plus
// the hand-off of each block to the receive queue's thread.
void BM_LoopbackAVCommn(benchmark::State& state) {
    struct CountingAV : CKRAVCommn {
        std::atomic<uint64_t> n{0};
        ~CountingAV() override { Close(); }
        void OnReciveAudioData(int, char*) override { n++; }
        void OnReciveVideoData(int, char*) override {}
        void OnAudioEvent() override {}
        void OnVideoEvent() override {}
    };
    const uint16_t server = FreePorts(4), client = FreePorts(4);
    CountingAV rx, tx;
    if (rx.Create("127.0.0.1", server, "127.0.0.1", 1) != 1 ||
        tx.Connect("127.0.0.1", "127.0.0.1", server, 0, 1, client) != 1) {
        state.SkipWithError("connect");
        return;
    }
    const Bytes data = Numbered(1, kBlock);
    uint8_t keep[4];
    PutLe32(keep, 0x4998E4B5u);
    RunPaced(
        state, [&] { tx.SendAudioData(static_cast<int>(data.size()), data.data()); },
        [&] { return rx.n.load(); },
        [&] {
            for (int i = 0; i < 30; ++i) {
                tx.SendAudioData(4, keep);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    ReportChain(state, rx.AudioEndpoint());
}
BENCHMARK(BM_LoopbackAVCommn)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same datagrams (RTP header, block head, 1000 bytes) with nothing but
// a recvfrom loop on the receiving side.
void BM_BareRecvfrom(benchmark::State& state) {
    RawPeer rx, tx;
    std::atomic<uint64_t> got{0};
    std::atomic<bool> run{true};
    std::thread reader([&] {
        uint8_t buf[2048];
        pollfd p{rx.fd, POLLIN, 0};
        while (run) {
            if (poll(&p, 1, 50) != 1) continue;
            while (recv(rx.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) got++;
        }
    });
    const Bytes d = Rtp(1, DataBlock(Numbered(1, kBlock)));
    RunPaced(
        state, [&] { tx.SendTo(rx.port, d); }, [&] { return got.load(); }, [] {});
    run = false;
    reader.join();
}
BENCHMARK(BM_BareRecvfrom)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Packets arrive every `gap` microseconds; one in ten swaps places with its
// successor and one in twenty comes three packets late. Latency is from the
// arrival of a block's packet to its delivery.
void BM_ReorderLatency(benchmark::State& state) {
    static const std::vector<Bytes> stream = CaptureStream(1000);
    const int gapUs = static_cast<int>(state.range(0));
    struct Timed : CKRRecvCallback {
        std::mutex m;
        std::vector<std::chrono::steady_clock::time_point> sent;
        std::vector<double> latencyMs;
        void OnData(int len, const uint8_t* d) override {
            if (len < 4) return;
            const uint32_t n = Le32(d);
            std::lock_guard<std::mutex> g(m);
            if (n < sent.size())
                latencyMs.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent[n])
                        .count());
        }
    };
    Timed timed;
    RawPeer peer;
    CKRRTPComm rx;
    rx.Start(RtpStartParam{&timed, Addr("127.0.0.1", 0), Addr("127.0.0.1", peer.port), 0});
    const sockaddr_in from = Addr("127.0.0.1", peer.port);
    // Each source packet carries its block number in the data's first bytes.
    std::vector<Bytes> work = stream;
    std::vector<int> order(work.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    for (size_t i = 0; i + 4 < order.size(); ++i) {
        if (i % 10 == 3) std::swap(order[i], order[i + 1]);
        if (i % 20 == 7)
            std::rotate(order.begin() + static_cast<long>(i), order.begin() + static_cast<long>(i) + 1,
                        order.begin() + static_cast<long>(i) + 4);
    }
    uint16_t seq = 0;
    uint32_t block = 0;
    for (auto _ : state) {
        std::vector<uint32_t> number(work.size(), UINT32_MAX);
        for (size_t i = 0; i < work.size(); ++i) {
            SetSeq(work[i], seq++);
            if ((work[i][1] & 0x7F) == 97 && work[i].size() >= 44) {
                number[i] = block++;
                PutLe32(&work[i][40], number[i]);
            }
        }
        {
            std::lock_guard<std::mutex> g(timed.m);
            timed.sent.resize(block);
        }
        auto next = std::chrono::steady_clock::now();
        for (int idx : order) {
            const size_t i = static_cast<size_t>(idx);
            while (std::chrono::steady_clock::now() < next) {
            }
            next += std::chrono::microseconds(gapUs);
            if (number[i] != UINT32_MAX) {
                std::lock_guard<std::mutex> g(timed.m);
                timed.sent[number[i]] = std::chrono::steady_clock::now();
            }
            rx.InjectDatagram(work[i].data(), work[i].size(), from);
        }
    }
    std::lock_guard<std::mutex> g(timed.m);
    std::vector<double> l = timed.latencyMs;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        state.counters["p50_ms"] = l[l.size() / 2];
        state.counters["p99_ms"] = l[l.size() * 99 / 100];
        state.counters["delivered"] = static_cast<double>(l.size());
    }
    rx.Stop();
}
BENCHMARK(BM_ReorderLatency)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps each row's loss for the summary.
class LossReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> lost;  // row name -> lost percent
    std::map<std::string, double> rate;  // row name -> blocks delivered a second
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto l = r.counters.find("lost_pct");
            auto b = r.counters.find("blocks_per_s");
            if (r.error_occurred || l == r.counters.end() || b == r.counters.end()) continue;
            lost[r.benchmark_name()] = l->second.value;
            rate[r.benchmark_name()] = b->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Highest rate reached without any loss by a row of the family (0: none).
    double LossFree(const std::string& family) const {
        double best = 0;
        for (const auto& [name, pct] : lost)
            if (name.rfind(family + "/", 0) == 0 && pct == 0) best = std::max(best, rate.at(name));
        return best;
    }
};

}  // namespace

int main(int argc, char** argv) {
    g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));  // no log output
    benchmark::Initialize(&argc, argv);
    LossReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double bare = rep.LossFree("BM_BareRecvfrom"), ep = rep.LossFree("BM_LoopbackEndpoints");
    if (bare > 0)
        std::printf(
            "\nloss-free blocks a second: bare recvfrom %.0f, endpoints %.0f (%.2f x; goal >= 0.5 x)\n", bare,
            ep, ep / bare);
    for (const auto& [name, pct] : rep.lost)
        if (name.rfind("BM_LoopbackLossy/", 0) == 0)
            std::printf("1%% induced loss, %s: %.3f %% delivered (goal >= 99.9 %%)\n", name.c_str(),
                        100.0 - pct);
    benchmark::Shutdown();
    return 0;
}
