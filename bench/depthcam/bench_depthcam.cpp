// The depth-camera frame path: the helper's write into the mapping beside
// libswscale's BGRA -> BGR24, background replacement beside a plain copy,
// and the main side's frame read beside memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "DepthCamLink.h"
#include "DepthSource.h"
#include "Segmentation.h"
#include "ShareMemroyServer.h"

namespace {

// Times the steps of a 640x480 frame's trip one by one, each beside a baseline that moves a
// comparable number of bytes. SceneFrame supplies the picture for all but the last memcpy
// baseline, and setup stays outside the timed loops. The two benchmarks that use the shared
// mapping clear stale state before Init and skip themselves if setup fails.
constexpr int W = 640, H = 480;

krdch::DepthFrame SceneFrame() {
    krdch::CSyntheticDepthSource src("circle2", false);
    src.Open(W, H);
    krdch::DepthFrame f;
    src.NextFrame(&f, 0);
    return f;
}

void BM_HelperFrameWrite(benchmark::State& st) {
    CShareMemroyClient::RemoveStale();
    krdch::CShareMemroyServer server;
    if (!server.Init()) {
        st.SkipWithError("no mapping");
        return;
    }
    krdch::DepthFrame f = SceneFrame();
    // The same frame is written on each pass, so rendering the scene does not count towards the
    // time.
    for (auto _ : st) server.WriteFrame(f.bgra.data(), W, H);
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}

void BM_SwscaleBgraToBgr24(benchmark::State& st) {
    krdch::DepthFrame f = SceneFrame();
    // Rows are packed with no padding: 640 * 3 = 1920 bytes each, which is the stride given to
    // sws_scale.
    std::vector<uint8_t> out(size_t(W) * H * 3);
    SwsContext* ctx =
        sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* src[1] = {f.bgra.data()};
    int srcStride[1] = {W * 4};
    uint8_t* dst[1] = {out.data()};
    int dstStride[1] = {W * 3};
    for (auto _ : st) {
        sws_scale(ctx, src, srcStride, 0, H, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(ctx);
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}

void BM_BackgroundReplace(benchmark::State& st) {
    krdch::DepthFrame f = SceneFrame();
    std::vector<uint8_t> bg(size_t(W) * H * 3, 90), out(size_t(W) * H * 4);
    for (auto _ : st) {
        krdch::ReplaceBackground(f, bg.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PlainFrameCopy(benchmark::State& st) {
    krdch::DepthFrame f = SceneFrame();
    // Sized from the BGRA frame, so the copy moves four bytes per pixel, as many as background
    // replacement has room to write.
    std::vector<uint8_t> out(f.bgra.size());
    for (auto _ : st) {
        memcpy(out.data(), f.bgra.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ReadFrame(benchmark::State& st) {
    CShareMemroyClient::RemoveStale();
    krdch::CShareMemroyServer server;
    CShareMemroyClient client;
    if (!server.Init() || !client.Open(nullptr)) {
        st.SkipWithError("no mapping");
        return;
    }
    krdch::DepthFrame f = SceneFrame();
    // The mapping needs a frame before the loop starts. Nothing is written during the loop, so
    // reads are timed without a competing writer.
    server.WriteFrame(f.bgra.data(), W, H);
    const unsigned char* d;
    uint32_t w, h;
    for (auto _ : st) benchmark::DoNotOptimize(client.ReadFrame(&d, &w, &h));
    // Counts three bytes per pixel, 921600 per read, to match BM_MemcpyFrame.
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 3);
}

void BM_MemcpyFrame(benchmark::State& st) {
    std::vector<uint8_t> a(size_t(W) * H * 3, 1), b(a.size());
    for (auto _ : st) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 3);
}

}  // namespace

BENCHMARK(BM_HelperFrameWrite);
BENCHMARK(BM_SwscaleBgraToBgr24);
BENCHMARK(BM_BackgroundReplace);
BENCHMARK(BM_PlainFrameCopy);
BENCHMARK(BM_ReadFrame);
BENCHMARK(BM_MemcpyFrame);
BENCHMARK_MAIN();
