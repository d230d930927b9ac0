// Blocks per second through the endpoint's receive chain (in process and
// over loopback sockets) beside a bare recvfrom loop, and the latency the
// chain adds while packets arrive out of order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "KRCommon.h"
#include "KRRTPComm.h"
#include "RtpTestUtil.h"

using namespace rtptest;

namespace {

constexpr size_t kBlock = 1000;

struct Counter : CKRRecvCallback {
    std::atomic<uint64_t> n{0};
    void OnData(int, const uint8_t*) override { n++; }
};

std::atomic<uint32_t> g_fakeMs{1000};
uint32_t FakeClock() {
    return g_fakeMs += 20;
}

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
    rx.CKRQos::SetClock(FakeClock);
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
void RunPaced(benchmark::State& state, SendFn send, CountFn count, const std::function<void()>& tail) {
    const int rate = static_cast<int>(state.range(0));
    const int total = rate > 0 ? rate : 20000;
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

// Sender endpoint to receiver endpoint over loopback sockets (FEC at 30
// percent on the way). The reordering holds every packet about 10 ms in a
// ring of 250: past about 19000 blocks a second (25000 packets) it overruns
// and drops what it holds.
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
    rx.Stop();
    tx.Stop();
}
BENCHMARK(BM_LoopbackEndpoints)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(15000)
    ->Arg(20000)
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
    ->Arg(20000)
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

}  // namespace

BENCHMARK_MAIN();
