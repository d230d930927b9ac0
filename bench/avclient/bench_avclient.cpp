// The media client's mixing tick (two channels and the recorded-lesson slot,
// 8192 samples) beside a plain saturating-add loop over the same blocks; the
// TCP media framing beside a raw loopback TCP stream of the same bytes; and
// the send path, a frame handed to PutMainVideo / PutViceVideo until its
// last datagram is out, beside libx264 called directly on the same frames.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <x264.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "KRAVClient.h"
#include "KRAvImage.h"
#include "KRCommon.h"
#include "KRTiming.h"
#include "KRTcpFraming.h"
#include "KRTestTermCallback.h"

namespace {

// Plays into nothing: the tick's own work is measured.
class SilentIFace : public KRRecordingTermCmdIFace {
public:
    SilentIFace() : KRRecordingTermCmdIFace(1) {}
    void OnAudioPlay(uint32_t, uint32_t, const uint8_t* pcm) override { benchmark::DoNotOptimize(pcm); }
    void OnPlayTimeFirst(uint32_t) override {}
    void OnPlayTimeSecond(uint32_t) override {}
    bool IsSelfVideoMode() override { return false; }
};

std::vector<uint8_t> Block(int seed) {
    std::vector<uint8_t> b(AV_AUDIO_PCM_BLOCK);
    auto* s = reinterpret_cast<int16_t*>(b.data());
    for (int i = 0; i < AV_AUDIO_PCM_BLOCK / 2; ++i) s[i] = static_cast<int16_t>((i * 37 + seed * 101) % 40000 - 20000);
    return b;
}

void BM_MixTick(benchmark::State& state) {
    SilentIFace iface;
    CKRAVClient client(&iface, 0);
    const auto a = Block(1), b = Block(2), r = Block(3);
    std::vector<uint8_t> head(56, 0);
    for (auto _ : state) {
        state.PauseTiming();
        client.QueueDecodedAudio(1, head.data(), a.data(), AV_AUDIO_PCM_BLOCK);
        client.QueueDecodedAudio(2, head.data(), b.data(), AV_AUDIO_PCM_BLOCK);
        std::vector<uint8_t> rec = r;
        client.OnPlayerAudio(AV_AUDIO_PCM_BLOCK, rec.data());
        state.ResumeTiming();
        client.TimerCallBack();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * AV_AUDIO_PCM_BLOCK / 2);
}

void BM_PlainSaturatingAdd(benchmark::State& state) {
    const auto a = Block(1), b = Block(2), r = Block(3);
    std::vector<uint8_t> out(AV_AUDIO_PCM_BLOCK);
    for (auto _ : state) {
        std::memcpy(out.data(), a.data(), out.size());
        auto* o = reinterpret_cast<int16_t*>(out.data());
        const auto* pb = reinterpret_cast<const int16_t*>(b.data());
        const auto* pr = reinterpret_cast<const int16_t*>(r.data());
        for (int i = 0; i < AV_AUDIO_PCM_BLOCK / 2; ++i) {
            int v = o[i] + pb[i] + pr[i] / 5;
            o[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * AV_AUDIO_PCM_BLOCK / 2);
}

struct TcpPair {
    int tx = -1, rx = -1;
    TcpPair() {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
        tx = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        rx = accept(l, nullptr, nullptr);
        close(l);
        // As the audio channels: no send delay, on both streams alike.
        int one = 1;
        setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~TcpPair() {
        close(tx);
        close(rx);
    }
};

constexpr int kPacks = 256;

// kPacks media packs of `len` bytes per iteration, sent by one thread and
// read in batches by another.
void BM_TcpMediaFraming(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    std::vector<char> pack(static_cast<size_t>(len), 'p');
    TcpPair tp;
    for (auto _ : state) {
        std::thread sender([&] {
            for (int i = 0; i < kPacks; ++i) single_SendTcpPack(tp.tx, pack.data(), len);
        });
        int got = 0;
        char* bufs[256];
        int lens[256];
        while (got < kPacks) {
            const int n = single_RecvTcpPacks(tp.rx, bufs, lens, 256);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                break;
            }
            for (int i = 0; i < n; ++i) free(bufs[i]);
            got += n;
        }
        sender.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacks * len);
}

void BM_RawTcpStream(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    std::vector<char> bytes(static_cast<size_t>(len + KR_TCP_PACK_HEAD_SIZE) * kPacks, 'p');
    TcpPair tp;
    for (auto _ : state) {
        std::thread sender([&] {
            for (int i = 0; i < kPacks; ++i)
                single_send(tp.tx, bytes.data() + static_cast<size_t>(i) * (len + KR_TCP_PACK_HEAD_SIZE),
                            len + KR_TCP_PACK_HEAD_SIZE);
        });
        std::vector<char> in(bytes.size());
        size_t got = 0;
        while (got < in.size()) {
            const ssize_t n = recv(tp.rx, in.data() + got, in.size() - got, 0);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
        sender.join();
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacks * len);
}

// UDP sockets standing in for the media server at 127.0.0.1:port (+2).
struct FakeServer {
    int audio = -1, video = -1, port = 0;
    FakeServer() {
        for (int p = 41000; p < 42000 && video < 0; p += 4) {
            audio = Bind(p);
            video = audio >= 0 ? Bind(p + 2) : -1;
            if (video < 0 && audio >= 0) close(audio);
            port = p;
        }
    }
    ~FakeServer() {
        close(audio);
        close(video);
    }
    static int Bind(int port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Reads video datagrams until the last unit of frame `mark` (u32 at 24 of
    // the media head) came; the datagrams read, or -1 on a time-out.
    int WaitFrame(uint32_t mark, bool vice) {
        uint8_t buf[2048];
        int n = 0;
        for (;;) {
            const ssize_t r = recv(video, buf, sizeof(buf), 0);
            if (r < 0) return -1;
            ++n;
            // RTP head 20, block head 20, then the media head.
            if (r < 40 + 56 || (buf[1] & 0x7F) != 97) continue;
            uint32_t m;
            std::memcpy(&m, buf + 40 + 24, 4);
            if (m != mark) continue;
            if (!vice) return n;  // a main-video frame of this size is one unit
            if (buf[40 + 6] + 1 == buf[40 + 4]) return n;
        }
    }
};

class BenchClient : public CKRAVClient {
public:
    explicit BenchClient(CKRTermCmdIFace* i) : CKRAVClient(i, 0) {}
    ~BenchClient() override { Close(); }
    int GetFrameRate() override { return 15; }
};

std::vector<std::vector<uint8_t>> BgrFrames(int w, int h, int count) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
                px[0] = static_cast<uint8_t>(128 + 100 * std::sin((x + 3 * f) * 0.05));
                px[1] = static_cast<uint8_t>(128 + 100 * std::cos((y + 2 * f) * 0.04));
                px[2] = static_cast<uint8_t>((x * y / 64 + f * 5) & 0xFF);
            }
        frames.push_back(std::move(p));
    }
    return frames;
}

// The client's room kind 3 (352 x 288 units) from an INI of its own.
void SetUpGeometry() {
    static bool done = false;
    if (done) return;
    done = true;
    char path[] = "/tmp/kr_bench_avXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    setenv("TAVREN_INI", path, 1);
    InitAvImageTable();
    KRSocketInit();
    SetSysRunning();
}

void BM_MainVideoSendPath(benchmark::State& state) {
    SetUpGeometry();
    FakeServer server;
    SilentIFace iface;
    BenchClient client(&iface);
    if (client.Create(1, 3, "127.0.0.29", "127.0.0.1", server.port, 0, 0) != 1) {
        state.SkipWithError("Create failed");
        return;
    }
    const auto frames = BgrFrames(352, 288, 8);
    std::vector<uint8_t> head(56, 0);
    head[0] = 0xFD;
    head[1] = 2 | 0xC0;
    uint32_t k = 1;
    auto put = [&] {
        std::memcpy(&head[24], &k, 4);
        const auto& f = frames[k % frames.size()];
        client.PutMainVideo(head.data(), 352, 288, static_cast<uint32_t>(f.size()), f.data());
    };
    // The encoder gives each frame out while it takes the next one: the
    // units sent for frame k carry k's head and the picture before it.
    put();
    int datagrams = 0;
    for (auto _ : state) {
        ++k;
        put();
        const int n = server.WaitFrame(k, false);
        if (n < 0) {
            state.SkipWithError("frame did not arrive");
            break;
        }
        datagrams += n;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["datagrams_per_frame"] = static_cast<double>(datagrams) / static_cast<double>(state.iterations());
}

// libx264 at the main video's parameters (352 x 288, 15 fps, 96 kbit/s).
void BM_MainVideoX264Direct(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int kbps = static_cast<int>(state.range(2)), fps = static_cast<int>(state.range(3));
    const auto frames = BgrFrames(w, h, 8);
    std::vector<std::vector<uint8_t>> yuv;
    for (const auto& f : frames) {
        std::vector<uint8_t> y(static_cast<size_t>(w) * h * 3 / 2);
        // Luma only matters for the encoder's work; chroma from the blue byte.
        for (int i = 0; i < w * h; ++i) y[static_cast<size_t>(i)] = f[static_cast<size_t>(i) * 3 + 1];
        for (size_t i = static_cast<size_t>(w) * h; i < y.size(); ++i) y[i] = f[(i * 3) % f.size()];
        yuv.push_back(std::move(y));
    }
    x264_param_t p;
    x264_param_default_preset(&p, "medium", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_slice_max_size = 1200;
    x264_t* x = x264_encoder_open(&p);
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = w;
    pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
    int64_t k = 0;
    for (auto _ : state) {
        uint8_t* d = yuv[static_cast<size_t>(k) % yuv.size()].data();
        pic.img.plane[0] = d;
        pic.img.plane[1] = d + w * h;
        pic.img.plane[2] = pic.img.plane[1] + (w / 2) * (h / 2);
        pic.i_pts = k++;
        x264_nal_t* nals = nullptr;
        int n = 0;
        x264_encoder_encode(x, &nals, &n, &pic, &out);
        benchmark::DoNotOptimize(nals);
    }
    x264_encoder_close(x);
    state.SetItemsProcessed(state.iterations());
}

// The vice path with its unit pacing off; the ceiling the pacing would
// set (20 ms a unit) is reported beside it.
void BM_ViceVideoSendPath(benchmark::State& state) {
    SetUpGeometry();
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    KRTimingProfile t = KRGetTiming();
    t.avViceUnitGapMs = 0;
    KRSetTiming(t);
    FakeServer server;
    SilentIFace iface;
    BenchClient client(&iface);
    if (client.Create(1, 3, "127.0.0.29", "127.0.0.1", server.port, 0, 0) != 1) {
        state.SkipWithError("Create failed");
        return;
    }
    const auto frames = BgrFrames(w, h, 8);
    std::vector<uint8_t> head(56, 0);
    TAPE_FRAME_INFO info{0, 0, w, h, static_cast<uint8_t>(w == 1280 ? 5 : 10), 1, 0};
    uint32_t k = 1;
    auto put = [&] {
        std::memcpy(&head[24], &k, 4);
        const auto& f = frames[k % frames.size()];
        client.PutViceVideo(head.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                            static_cast<uint32_t>(f.size()), f.data(), &info);
    };
    put();
    double units = 0;
    for (auto _ : state) {
        ++k;
        put();
        const int n = server.WaitFrame(k, true);
        if (n < 0) {
            state.SkipWithError("frame did not arrive");
            break;
        }
        units += n;
    }
    KRSetTiming(KRTimingProfile{});
    state.SetItemsProcessed(state.iterations());
    const double perFrame = units / static_cast<double>(state.iterations());
    state.counters["datagrams_per_frame"] = perFrame;
    state.counters["paced_ceiling_fps"] = perFrame > 0 ? 1000.0 / (perFrame * 20.0) : 0;
}

}  // namespace

BENCHMARK(BM_MainVideoSendPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MainVideoX264Direct)->Args({352, 288, 96, 15})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViceVideoSendPath)->Args({960, 600})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MainVideoX264Direct)->Args({960, 600, 65, 10})->Args({1280, 720, 130, 5})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixTick);
BENCHMARK(BM_PlainSaturatingAdd);
BENCHMARK(BM_TcpMediaFraming)->Arg(200)->Arg(1300)->UseRealTime();
BENCHMARK(BM_RawTcpStream)->Arg(200)->Arg(1300)->UseRealTime();
BENCHMARK_MAIN();
