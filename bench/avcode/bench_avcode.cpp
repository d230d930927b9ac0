// Codec costs: H.264 encoding through CX264_Encoder against libx264 called
// directly with the same parameters on the same frames, our RGB24-to-I420
// conversion against libswscale, and AAC encoding speed as a multiple of
// real time. The run ends with the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "KRAudioFdkAac.h"
#include "KRCodecIFace.h"
#include "X264Encoder.h"

namespace {

// Times video encoding, colour conversion and audio encoding on synthetic input and prints how our
// code compares with the libraries. Frames and FramesI420 build 30 frames per size once and cache
// them, so competing benchmarks read identical input. Setup and teardown sit outside the timed
// loops. Results flow by name: RatioReporter stores nanoseconds per iteration under the run name,
// and PrintRatios looks them up, so main has to call it after the benchmarks have run.
const int kFrames = 30;

// Moving content with some texture, BGR24.
const std::vector<std::vector<unsigned char>>& Frames(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<std::vector<unsigned char>>> cache;
    // operator[] creates an empty entry for a new size, and emptiness marks it as not built yet.
    // Later insertions for other sizes do not move map nodes, so references returned earlier stay
    // valid.
    auto& v = cache[{w, h}];
    if (v.empty()) {
        for (int k = 0; k < kFrames; ++k) {
            std::vector<unsigned char> f(static_cast<size_t>(w) * h * 3);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    unsigned char* p = &f[(static_cast<size_t>(y) * w + x) * 3];
                    // The cast wraps past the right edge, so the ramp moves as k grows: with w =
                    // 352, x = 351 and k = 29 the value is 409 * 255 / 352 = 296, stored as 40.
                    p[0] = static_cast<unsigned char>((x + 2 * k) * 255 / w);
                    p[1] = static_cast<unsigned char>((y + k) * 255 / h);
                    p[2] = static_cast<unsigned char>(128 + 100 * std::sin((x * y + 40 * k) * 0.001));
                }
            }
            v.push_back(std::move(f));
        }
    }
    return v;
}

const std::vector<std::vector<unsigned char>>& FramesI420(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<std::vector<unsigned char>>> cache;
    auto& v = cache[{w, h}];
    if (v.empty()) {
        // Conversion happens here, ahead of any timing, and uses our converter, so both encoders
        // get the same bytes in the i420 comparison.
        CKRRgbToI420 conv;
        for (const auto& f : Frames(w, h)) {
            // A full-size Y plane and two quarter-size chroma planes: 352x288 needs 101376 + 2 *
            // 25344 = 152064 bytes. Width and height have to be even for the plane offsets used
            // below to add up.
            std::vector<unsigned char> yuv(static_cast<size_t>(w) * h * 3 / 2);
            conv.Convert(f.data(), w, h, yuv.data());
            v.push_back(std::move(yuv));
        }
    }
    return v;
}

const int kFps = 10;
const int kKbps = 400;
const int kKeySec = 6;

// libx264 with the parameters CX264_Encoder sets.
x264_t* OpenDirect(int w, int h) {
    x264_param_t p;
    x264_param_default_preset(&p, "medium", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_level_idc = 30;
    p.i_frame_reference = 1;
    p.i_keyint_max = CX264_Encoder::KeyIntMax(kFps, kKeySec);
    p.i_keyint_min = 8;
    p.i_scenecut_threshold = 80;
    // The zerolatency tune sets this to 0, so the assignment has to follow the preset call. With
    // one B-frame allowed, an encode call may return no output while a frame is held back.
    p.i_bframe = 1;
    p.analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 | X264_ANALYSE_BSUB16x16;
    p.analyse.inter = p.analyse.intra;
    p.analyse.i_direct_mv_pred = X264_DIRECT_PRED_AUTO;
    p.analyse.i_me_method = X264_ME_HEX;
    p.analyse.i_me_range = 32;
    p.analyse.i_subpel_refine = 7;
    p.analyse.b_chroma_me = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kKbps;
    p.rc.i_qp_constant = 36;
    p.rc.i_qp_step = 4;
    p.rc.f_rate_tolerance = std::nextafter(0.01f, 1.0f);
    p.rc.i_vbv_max_bitrate = static_cast<int>(kKbps * 1.5);
    p.rc.i_vbv_buffer_size = kKbps;
    p.rc.f_vbv_buffer_init = 0.9f;
    p.rc.f_ip_factor = 0.6f;
    p.rc.f_pb_factor = 1.3f;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    // Slices are capped at 1200 bytes, so one frame can come back as several NAL units and the
    // caller has to add up all of them.
    p.i_slice_max_size = 1200;
    // x264 copies the parameters, so the local p may go out of scope. The caller owns the handle
    // and closes it.
    return x264_encoder_open(&p);
}

// With rgb false the frames are already I420 and the conversion stays out of the time; with rgb
// true Encode gets BGR24 and its conversion is timed too.
void BM_H264_Ours(benchmark::State& state, bool rgb) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& frames = rgb ? Frames(w, h) : FramesI420(w, h);
    CKRVideoEncodeIFace* enc = CreateVideoEncoder(w, h, kFps, kKbps, kKeySec, 0, 1);
    std::vector<unsigned char> out(8 << 20);
    std::vector<int> sizes(200);
    size_t k = 0;
    long bytes = 0;
    for (auto _ : state) {
        int n =
            enc->Encode(frames[k++ % frames.size()].data(), 0, 200, out.data(), sizes.data(), rgb ? 0 : 1);
        for (int i = 0; i < n; ++i) bytes += sizes[static_cast<size_t>(i)];
    }
    DestroyVideoEncoder(enc);
    state.SetItemsProcessed(state.iterations());
    // At 400 kbit/s and 10 frames per second the target is 40 kbit per frame, that is 5000 bytes.
    // Close values here and in BM_H264_Direct show that the two encoders did comparable work.
    state.counters["kbit_per_frame"] =
        static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
}

void BM_H264_Direct(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& frames = FramesI420(w, h);
    x264_t* x = OpenDirect(w, h);
    x264_picture_t pic, out;
    // Sets defaults without allocating planes, so the plane pointers can be aimed at the cached
    // frames and nothing has to be freed with x264_picture_clean.
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = w;
    pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
    std::vector<unsigned char> copy(8 << 20);
    size_t k = 0;
    long bytes = 0;
    for (auto _ : state) {
        // The same work the wrapper adds around the call is left out: a bare encode.
        unsigned char* yuv = const_cast<unsigned char*>(frames[k % frames.size()].data());
        pic.img.plane[0] = yuv;
        pic.img.plane[1] = yuv + w * h;
        pic.img.plane[2] = pic.img.plane[1] + (w / 2) * (h / 2);
        pic.i_pts = static_cast<int64_t>(k++);
        x264_nal_t* nals = nullptr;
        int n = 0;
        x264_encoder_encode(x, &nals, &n, &pic, &out);
        // The NAL array belongs to the encoder and lasts only until the next encode call, so the
        // sizes are added up at once.
        for (int i = 0; i < n; ++i) bytes += nals[i].i_payload;
    }
    x264_encoder_close(x);
    state.SetItemsProcessed(state.iterations());
    state.counters["kbit_per_frame"] =
        static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
}

void BM_RgbToI420_Ours(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& frames = Frames(w, h);
    std::vector<unsigned char> yuv(static_cast<size_t>(w) * h * 3 / 2);
    CKRRgbToI420 conv;
    size_t k = 0;
    for (auto _ : state) {
        conv.Convert(frames[k++ % frames.size()].data(), w, h, yuv.data());
        benchmark::DoNotOptimize(yuv.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RgbToI420_Swscale(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& frames = Frames(w, h);
    std::vector<unsigned char> yuv(static_cast<size_t>(w) * h * 3 / 2);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    uint8_t* dst[4] = {yuv.data(), yuv.data() + w * h, yuv.data() + w * h + (w / 2) * (h / 2), nullptr};
    int dstStride[4] = {w, w / 2, w / 2, 0};
    int srcStride[4] = {w * 3, 0, 0, 0};
    size_t k = 0;
    for (auto _ : state) {
        const uint8_t* src[4] = {frames[k++ % frames.size()].data(), nullptr, nullptr, nullptr};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        benchmark::DoNotOptimize(yuv.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}

// Feeds the same block over and over. It lasts 4096 / 44100 = 0.0929 s, so at 1 ms per call the
// counter shows about 92.9 times real time.
void BM_AacEncode(benchmark::State& state) {
    CKRAudioCodeIFace* codec = CreateAudioCodec();
    std::vector<int16_t> pcm(8192);  // one 16 KiB block of stereo 16-bit PCM
    for (size_t i = 0; i < pcm.size(); ++i) {
        // i / 2 is integer division, so the left and right sample of a pair get the same value: i
        // = 50 and i = 51 both use sample 25 and give 7999.
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i / 2) / 44100));
    }
    std::vector<unsigned char> out(65536);
    int outLen = 0;
    for (auto _ : state) {
        codec->Encode(reinterpret_cast<const unsigned char*>(pcm.data()), 16384, out.data(), &outLen);
        benchmark::DoNotOptimize(out.data());
    }
    DestroyAudioCodec(codec);
    // One block is 4096 stereo samples at 44100 Hz.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 4096.0 / 44100.0, benchmark::Counter::kIsRate);
}

}  // namespace

// The capture name and sizes form the run name, such as BM_H264_Ours/i420/352/288, which
// PrintRatios spells out; change both together.
BENCHMARK_CAPTURE(BM_H264_Ours, i420, false)
    ->Args({352, 288})
    ->Args({960, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264_Direct)->Args({352, 288})->Args({960, 600})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_H264_Ours, rgb24, true)
    ->Args({352, 288})
    ->Args({960, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbToI420_Ours)->Args({352, 288})->Args({960, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RgbToI420_Swscale)->Args({352, 288})->Args({960, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AacEncode)->Unit(benchmark::kMicrosecond);

namespace {

// Keeps each benchmark's time per iteration (the median when repeated) to
// print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const std::string name = r.run_name.str();
            // real_accumulated_time is in seconds for all iterations: 0.5 s over 100 iterations
            // gives 5000000 ns.
            const double ns = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
            // The median replaces what single runs stored under the same name, and m_median keeps
            // later single runs from overwriting it. Without repetitions the single run's value
            // stands.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                m_ns[name] = ns;
                m_median.insert(name);
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !m_median.count(name)) {
                m_ns[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() {
        for (const char* size : {"352/288", "960/600"}) {
            double ours = m_ns[std::string("BM_H264_Ours/i420/") + size];
            double direct = m_ns[std::string("BM_H264_Direct/") + size];
            double oursRgb = m_ns[std::string("BM_H264_Ours/rgb24/") + size];
            double conv = m_ns[std::string("BM_RgbToI420_Ours/") + size];
            double sws = m_ns[std::string("BM_RgbToI420_Swscale/") + size];
            // operator[] gives 0 for a benchmark that was filtered out, and the line is then
            // skipped. 5.25 ms against 5 ms prints 1.050 and +5.0 %.
            if (direct > 0 && ours > 0) {
                std::printf(
                    "H.264 %s: encoder/direct x264 = %.3f (overhead %+.1f %%), with RGB24 input %.3f\n", size,
                    ours / direct, (ours / direct - 1) * 100, oursRgb / direct);
            }
            if (conv > 0 && sws > 0) {
                std::printf("RGB24->I420 %s: ours/swscale = %.3f\n", size, conv / sws);
            }
        }
    }

private:
    std::map<std::string, double> m_ns;
    std::set<std::string> m_median;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
