// The media client's mixing tick (two channels and the recorded-lesson slot,
// 8192 samples) beside a plain saturating-add loop over the same blocks; the
// TCP media framing beside a raw loopback TCP stream of the same bytes; and
// the send path, a frame handed to PutMainVideo / PutViceVideo until its
// last datagram is out, beside libx264 called directly on the same frames at
// the settings the client opens its encoders with (both report the encoded
// bytes and the process's CPU time a frame: the send path's real time also
// holds its hand-offs between threads);
// the receive path, RTP datagrams with FEC (some lost) to frames in the
// frame list, beside a bare recvfrom loop on the same datagrams and a bare
// libavcodec decode of the same stream.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <x264.h>

#include <atomic>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <mutex>
#include <random>

#include "KRAVClient.h"
#include "KRRTPComm.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "KRAvImage.h"
#include "KRCommon.h"
#include "KRTiming.h"
#include "KRTcpFraming.h"
#include "KRTestTermCallback.h"
#include "X264Encoder.h"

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
// CPU time of every thread of the process, in ms: with the send path's
// hand-offs between threads, what the frame cost apart from waiting.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct FakeServer {
    int audio = -1, video = -1, port = 0;
    uint64_t mediaBytes = 0;  // encoded bytes after the media heads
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
            mediaBytes += static_cast<uint64_t>(r - 40 - 56);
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
    server.mediaBytes = 0;
    const double cpu0 = ProcessCpuMs();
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
    const double iters = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["datagrams_per_frame"] = static_cast<double>(datagrams) / iters;
    state.counters["bytes_per_frame"] = static_cast<double>(server.mediaBytes) / iters;
    state.counters["process_cpu_ms_per_frame"] = (ProcessCpuMs() - cpu0) / iters;
}

// libx264 called directly at the settings the client's encoders open with:
// the main video's (its frame rate, 0.6 x the room kind's quant value, keys
// every 6 s) or the vice video's as the send path reopens it for a shared
// screen (the frame rate it is given, 1.3 x the quant value, keys every 15 s).
void BM_VideoX264Direct(benchmark::State& state, bool vice) {
    SetUpGeometry();
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));
    int qv = 0;
    single_ByTypeGetVedioQV(3, &qv);
    const int kbps = static_cast<int>(qv * (vice ? 1.3 : 0.6));
    const auto frames = BgrFrames(w, h, 8);
    std::vector<std::vector<uint8_t>> yuv;
    CKRRgbToI420 conv;
    for (const auto& f : frames) {
        std::vector<uint8_t> y(static_cast<size_t>(w) * h * 3 / 2);
        conv.Convert(f.data(), w, h, y.data());
        yuv.push_back(std::move(y));
    }
    x264_param_t p;
    if (!CX264_Encoder::Params(&p, w, h, fps, kbps, vice ? 15 : 6, 1)) {
        state.SkipWithError("no x264 preset");
        return;
    }
    x264_t* x = x264_encoder_open(&p);
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = w;
    pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
    int64_t k = 0;
    uint64_t bytes = 0;
    const double cpu0 = ProcessCpuMs();
    for (auto _ : state) {
        uint8_t* d = yuv[static_cast<size_t>(k) % yuv.size()].data();
        pic.img.plane[0] = d;
        pic.img.plane[1] = d + w * h;
        pic.img.plane[2] = pic.img.plane[1] + (w / 2) * (h / 2);
        pic.i_pts = k++;
        x264_nal_t* nals = nullptr;
        int n = 0;
        x264_encoder_encode(x, &nals, &n, &pic, &out);
        for (int i = 0; i < n; ++i) bytes += static_cast<uint64_t>(nals[i].i_payload);
        benchmark::DoNotOptimize(nals);
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["process_cpu_ms_per_frame"] = (ProcessCpuMs() - cpu0) / iters;
    x264_encoder_close(x);
    state.SetItemsProcessed(state.iterations());
    state.counters["kbit_per_s"] = kbps;
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / iters;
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

// The receive path: the room-video stream a media server sends a client in
// a one-seat room (each NAL unit of a 352 x 288 camera, encoded with the
// client's own settings, behind a media head and the one-seat room-video
// header, as the relay sends it) through an RTP endpoint with FEC, caught
// on a plain socket, then played from the server's address into a client
// whose frames go into the frame list through the lesson client's callback
// object. Some datagrams are left out on the way (per mille, range(0)).

constexpr int kRecvFrames = 120;
constexpr uint32_t kRecvUid = 4242;
constexpr int kCamW = 352, kCamH = 288;

struct CameraStream {
    std::vector<std::vector<uint8_t>> packs;  // media packs in sending order
    std::vector<std::vector<uint8_t>> frames;  // each frame's NAL units (Annex B)
};

const CameraStream& Camera() {
    static const CameraStream s = [] {
        CameraStream r;
        CKRVideoEncodeIFace* enc = CreateVideoEncoder(kCamW, kCamH, 15, 60, 6, 0, 1);
        const auto pics = BgrFrames(kCamW, kCamH, 8);
        std::vector<uint8_t> out(static_cast<size_t>(kCamW) * kCamH * 6);
        for (int f = 0; f < kRecvFrames; ++f) {
            int sizes[100] = {0};
            const int n = enc->Encode(pics[static_cast<size_t>(f) % pics.size()].data(), 0, 100, out.data(), sizes, 0);
            std::vector<uint8_t> frame;
            const uint8_t* nal = out.data();
            for (int i = 0; i < n; ++i) {
                if (sizes[i] <= 0) continue;
                std::vector<uint8_t> p(56 + 20, 0);
                p[0] = 0xFD;
                p[1] = 2 | 0xC0;
                p[3] = 1;
                std::memcpy(&p[16], &kRecvUid, 4);
                p[56] = 1;  // one seat, the sender on it
                std::memcpy(&p[56 + 12], &kRecvUid, 4);
                p.insert(p.end(), nal, nal + sizes[i]);
                frame.insert(frame.end(), nal, nal + sizes[i]);
                r.packs.push_back(std::move(p));
                nal += sizes[i];
            }
            if (!frame.empty()) r.frames.push_back(std::move(frame));
        }
        DestroyVideoEncoder(enc);
        return r;
    }();
    return s;
}

struct NoCallback : CKRRecvCallback {
    void OnData(int, const uint8_t*) override {}
};

// A plain UDP socket on 127.0.0.1 with a large buffer; fd < 0 on failure.
int PlainUdp(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server's endpoint: turns media packs into RTP datagrams with FEC,
// which a plain socket catches; the sequence goes on from batch to batch.
class StreamCapture {
public:
    StreamCapture() {
        m_sink = PlainUdp("127.0.0.1", 0);
        sockaddr_in a{};
        socklen_t l = sizeof(a);
        getsockname(m_sink, reinterpret_cast<sockaddr*>(&a), &l);
        timeval tv{0, 200000};
        setsockopt(m_sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_tx.Start(RtpStartParam{&m_none, local, a, 0});
    }
    ~StreamCapture() {
        m_tx.Stop();
        close(m_sink);
    }
    // The datagrams of one pass over the stream, each left out with a
    // chance of lossPerMille in a thousand; *sent counts all.
    std::vector<std::vector<uint8_t>> Batch(int lossPerMille, size_t* sent) {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[4096];
        auto drain = [&](int flags) {
            for (;;) {
                const ssize_t n = recv(m_sink, buf, sizeof(buf), flags);
                if (n <= 0) return;
                if (static_cast<int>(m_rng() % 1000) >= lossPerMille) out.emplace_back(buf, buf + n);
                ++*sent;
            }
        };
        *sent = 0;
        for (const auto& p : Camera().packs) {
            m_tx.SendBlock(static_cast<int>(p.size()), p.data());
            drain(MSG_DONTWAIT);
        }
        drain(0);
        return out;
    }

private:
    NoCallback m_none;
    CKRRTPComm m_tx;
    int m_sink = -1;
    std::mt19937 m_rng{20261217};
};

// Takes the items off the frame list as a display thread does.
class FrameListReader {
public:
    FrameListReader() : m_thread([this] { Run(); }) {}
    ~FrameListReader() {
        m_stop = true;
        m_thread.join();
    }
    uint64_t Count() const { return m_count.load(); }
    std::chrono::steady_clock::time_point Last() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_last;
    }
    // Waits until `n` items came or none for `quietMs`.
    void WaitFor(uint64_t n, int quietMs) const {
        uint64_t seen = Count();
        auto since = std::chrono::steady_clock::now();
        while (Count() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Count() != seen) {
                seen = Count();
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(quietMs)) {
                return;
            }
        }
    }

private:
    void Run() {
        while (!m_stop) {
            VideoListItem* item = g_pVideoList->Pop(20);
            if (!item) continue;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_last = std::chrono::steady_clock::now();
            }
            m_count++;
            FreeVideoListItem(item);
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_count{0};
    mutable std::mutex m_lock;
    std::chrono::steady_clock::time_point m_last;
    std::thread m_thread;
};

void SendAll(int fd, const sockaddr_in& to, const std::vector<std::vector<uint8_t>>& datagrams) {
    for (const auto& d : datagrams)
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

sockaddr_in AddrOf(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Datagrams from the server's video port to the client's, until the frames
// are in the frame list; time from the first datagram to the last frame.
void BM_ReceiveToFrameList(benchmark::State& state) {
    SetUpGeometry();
    const int loss = static_cast<int>(state.range(0));
    FakeServer server;
    CVideoList list(KR_VIDEO_LIST_MAX);
    g_pVideoList = &list;
    {
        CKRWindowTermCmdIFace iface(3);
        iface.SetVideoShow(1);
        BenchClient client(&iface);
        if (client.Create(1, 3, "127.0.0.29", "127.0.0.1", server.port, 0, 0) != 1) {
            state.SkipWithError("Create failed");
            g_pVideoList = nullptr;
            return;
        }
        FrameListReader reader;
        StreamCapture capture;
        const sockaddr_in to = AddrOf("127.0.0.29", 60002);
        // The endpoint's reordering hands held datagrams on when later ones
        // arrive: a first pass primes it, and each timed pass then brings
        // out the frames of the pass before (the same stream each time).
        const auto warmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client.VideoEndpoint().GetStats().blocks == 0 && std::chrono::steady_clock::now() < warmEnd) {
            size_t n = 0;
            SendAll(server.video, to, capture.Batch(0, &n));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        reader.WaitFor(UINT64_MAX, 300);
        const uint64_t perBatch = Camera().frames.size();
        uint64_t frames = 0, datagrams = 0, sent = 0, wanted = 0;
        for (auto _ : state) {
            size_t n = 0;
            const auto batch = capture.Batch(loss, &n);
            const uint64_t before = reader.Count();
            const auto start = std::chrono::steady_clock::now();
            SendAll(server.video, to, batch);
            reader.WaitFor(before + perBatch, 300);
            const uint64_t got = reader.Count() - before;
            const auto end = got ? reader.Last() : std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            frames += got;
            datagrams += batch.size();
            sent += n;
            wanted += perBatch;
        }
        const RtpEndpointStats st = client.VideoEndpoint().GetStats();
        state.SetItemsProcessed(static_cast<int64_t>(frames));
        state.counters["packs_per_s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
        state.counters["frames_lost_pct"] = wanted ? 100.0 * static_cast<double>(wanted - std::min(frames, wanted)) / static_cast<double>(wanted) : 0;
        state.counters["datagrams_left_out_pct"] = sent ? 100.0 * static_cast<double>(sent - datagrams) / static_cast<double>(sent) : 0;
        state.counters["fec_recovered"] = static_cast<double>(st.fec.recovered);
        client.Close();
    }
    g_pVideoList = nullptr;
}

// The same datagrams into a bare recvfrom loop on another thread.
void BM_ReceiveBareRecvfrom(benchmark::State& state) {
    const int loss = static_cast<int>(state.range(0));
    const int rx = PlainUdp("127.0.0.29", 0);
    const int tx = PlainUdp("127.0.0.1", 0);
    sockaddr_in to{};
    socklen_t l = sizeof(to);
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &l);
    timeval tv{0, 20000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[4096];
        sockaddr_in from{};
        while (!stop) {
            socklen_t fl = sizeof(from);
            if (recvfrom(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) got++;
        }
    });
    StreamCapture capture;
    uint64_t datagrams = 0;
    for (auto _ : state) {
        size_t n = 0;
        const auto batch = capture.Batch(loss, &n);
        const uint64_t want = got.load() + batch.size();
        const auto start = std::chrono::steady_clock::now();
        SendAll(tx, to, batch);
        const auto limit = start + std::chrono::seconds(2);
        while (got.load() < want && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        datagrams += batch.size();
    }
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.counters["packs_per_s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

// libavcodec alone on the same NAL units, each picture converted to BGR24
// as the client's decoder hands it on.
void BM_ReceiveBareAvcodec(benchmark::State& state) {
    const CameraStream& cam = Camera();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> bgr(static_cast<size_t>(kCamW) * kCamH * 3);
    uint64_t frames = 0;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr);
            uint8_t* dst[1] = {bgr.data()};
            int stride[1] = {frame->width * 3};
            if (static_cast<size_t>(frame->width) * frame->height * 3 <= bgr.size())
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            ++frames;
        }
    };
    for (auto _ : state) {
        for (const auto& f : cam.frames) {
            pkt->data = const_cast<uint8_t*>(f.data());
            pkt->size = static_cast<int>(f.size());
            avcodec_send_packet(ctx, pkt);
            take();
        }
    }
    avcodec_send_packet(ctx, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

}  // namespace

BENCHMARK(BM_MainVideoSendPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoX264Direct, main, false)
    ->Args({352, 288, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ViceVideoSendPath)->Args({960, 600})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoX264Direct, vice, true)
    ->Args({960, 600, 10})
    ->Args({1280, 720, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MixTick);
BENCHMARK(BM_PlainSaturatingAdd);
BENCHMARK(BM_TcpMediaFraming)->Arg(200)->Arg(1300)->UseRealTime();
BENCHMARK(BM_RawTcpStream)->Arg(200)->Arg(1300)->UseRealTime();
BENCHMARK(BM_ReceiveToFrameList)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReceiveBareRecvfrom)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReceiveBareAvcodec)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
