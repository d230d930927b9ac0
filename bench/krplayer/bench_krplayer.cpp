// The recorded-lesson player decoding a generated lesson stream (H.264
// 640x360 at 25 pictures a second and AAC stereo in MPEG-TS), converting it
// to 44100 Hz stereo PCM and 960x600 BGR24 pictures and handing everything
// over unpaced, beside a plain libavformat + libavcodec + libswscale +
// libswresample loop doing the same conversions on the same bytes. The
// argument is the stream's length in seconds; the counter "rtf" is seconds
// of stream per second of work.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRAVPlayer.h"
#include "KRTestMedia.h"
#include "KRTiming.h"

namespace {

// Two benchmarks turn the same generated bytes into PCM and pictures and report how fast each does
// it. Stream makes the bytes once per length for both. BM_Player feeds the player, starts it and
// sleeps on a Sink until the audio callback reports the end; BM_PlainLoop pulls the bytes through
// MemReader and demuxes, decodes and converts in one loop. Both read the clock themselves and pass
// the result on, so work outside their two clock readings does not count.
constexpr int kOutW = 960;
constexpr int kOutH = 600;

// Google Benchmark may call a benchmark function several times to settle the iteration count, so
// each length is kept once made. The reference stays valid when other lengths are added, since
// std::map does not move its elements. A failed generation leaves the entry empty, and the next
// call tries again.
const std::string& Stream(int seconds) {
    static std::map<int, std::string> made;
    std::string& bytes = made[seconds];
    if (bytes.empty()) {
        av_log_set_level(AV_LOG_ERROR);
        KRTestMediaSpec s;
        s.width = 640;
        s.height = 360;
        s.seconds = seconds;
        std::string err;
        bytes = KRMakeTestMedia(s, &err);
        if (bytes.empty()) fprintf(stderr, "stream: %s\n", err.c_str());
    }
    return bytes;
}

// Shared by the player's callbacks and the waiting benchmark thread. The totals are atomic because
// they change without the lock; ended is guarded by mtx because the wait tests it.
struct Sink {
    std::mutex mtx;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<int64_t> pcm{0};
    std::atomic<int> pictures{0};
    static int Audio(void* u, int size, unsigned char* data) {
        auto* s = static_cast<Sink*>(u);
        // A call without data is a mark: a size of 254 or more ends the wait, a smaller one is
        // ignored.
        if (data) {
            s->pcm += size;
        } else if (size >= 254) {
            std::lock_guard<std::mutex> g(s->mtx);
            s->ended = true;
            s->cv.notify_all();
        }
        return 0;
    }
    static int Video(void* u, int, int, unsigned char* data) {
        if (data) ++static_cast<Sink*>(u)->pictures;
        return 0;
    }
};

void BM_Player(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const std::string& bytes = Stream(seconds);
    // The last read of the stream waits for chunks that never come: keep it short.
    KRSetTiming(KRScaledTiming(0.01));
    const size_t chunk = 1316;
    int pictures = 0;
    double total = 0;
    for (auto _ : state) {
        Sink sink;
        // Declared after sink, so it is destroyed first and sink outlives it.
        CKRAVPlayer player;
        player.SetPaced(false);
        // The stream is handed over before the clock starts. The last piece may be short: 3000
        // bytes go in as 1316, 1316 and 368.
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const size_t n = std::min(chunk, bytes.size() - at);
            player.AddData(static_cast<int>(n), reinterpret_cast<const unsigned char*>(bytes.data()) + at, 1,
                           1, 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        player.Start(kOutW, kOutH, 44100.0, 16, 2, &Sink::Video, &Sink::Audio, &sink);
        player.SetStreamEnd();
        {
            std::unique_lock<std::mutex> lk(sink.mtx);
            // The stream-end mark reaches a player only once it runs.
            while (!sink.cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return sink.ended; })) {
                // Sink::Audio takes the same mutex, so holding it during the call could block the
                // very callback that reports the end.
                lk.unlock();
                player.SetStreamEnd();
                lk.lock();
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(took);
        total += took;
        pictures = sink.pictures.load();
    }
    // For a 10-second stream, 4 rounds taking 2 seconds in all give 10 * 4 / 2 = 20.
    state.counters["rtf"] = total > 0 ? seconds * static_cast<double>(state.iterations()) / total : 0;
    state.counters["pictures"] = pictures;
    KRSetTiming(KRTimingProfile());
}

struct MemReader {
    const std::string* bytes;
    size_t pos = 0;
    // Copies at most size bytes and moves pos on. pos never passes the end, so the subtraction
    // cannot wrap, and the end is reported as AVERROR_EOF, which libavformat expects instead of 0.
    static int Read(void* opaque, uint8_t* buf, int size) {
        auto* r = static_cast<MemReader*>(opaque);
        const size_t n = std::min(static_cast<size_t>(size), r->bytes->size() - r->pos);
        if (n == 0) return AVERROR_EOF;
        std::memcpy(buf, r->bytes->data() + r->pos, n);
        r->pos += n;
        return static_cast<int>(n);
    }
};

// The same work, done in the most direct way: one thread, no queues.
void BM_PlainLoop(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const std::string& bytes = Stream(seconds);
    int pictures = 0;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        MemReader reader{&bytes};
        auto* iobuf = static_cast<unsigned char*>(av_malloc(32768));
        // The buffer must come from av_malloc because libavformat may free or replace it. No seek
        // callback is given, so the input can only be read forward.
        AVIOContext* io = avio_alloc_context(iobuf, 32768, 0, &reader, &MemReader::Read, nullptr, nullptr);
        AVFormatContext* ic = avformat_alloc_context();
        ic->pb = io;
        avformat_open_input(&ic, "", nullptr, nullptr);
        avformat_find_stream_info(ic, nullptr);
        // Indexed by stream number. Only the first two streams get a decoder; the read loop drops
        // packets of the others.
        AVCodecContext* dec[2] = {nullptr, nullptr};
        for (unsigned i = 0; i < ic->nb_streams && i < 2; ++i) {
            const AVCodec* c = avcodec_find_decoder(ic->streams[i]->codecpar->codec_id);
            dec[i] = avcodec_alloc_context3(c);
            avcodec_parameters_to_context(dec[i], ic->streams[i]->codecpar);
            dec[i]->pkt_timebase = ic->streams[i]->time_base;
            AVDictionary* o = nullptr;
            av_dict_set(&o, "threads", "auto", 0);
            avcodec_open2(dec[i], c, &o);
            // avcodec_open2 leaves the options it did not use in the dictionary, so it still has
            // to be freed.
            av_dict_free(&o);
        }
        SwrContext* swr = nullptr;
        SwsContext* sws = nullptr;
        std::vector<uint8_t> pcm(1 << 16), picture(static_cast<size_t>(kOutW) * kOutH * 3);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* f = av_frame_alloc();
        int64_t pcmBytes = 0;
        pictures = 0;
        // Converts every frame the decoder has ready. A negative result ends the loop: the decoder
        // wants more input or, after the flush, has finished.
        auto drain = [&](AVCodecContext* d) {
            while (avcodec_receive_frame(d, f) >= 0) {
                if (d->codec_type == AVMEDIA_TYPE_AUDIO) {
                    // Built at the first audio frame, because the input layout, format and rate
                    // come from that frame.
                    if (!swr) {
                        AVChannelLayout out{};
                        av_channel_layout_default(&out, 2);
                        swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, 44100, &f->ch_layout,
                                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                                            nullptr);
                        swr_init(swr);
                    }
                    uint8_t* o = pcm.data();
                    // A stereo 16-bit sample takes 4 bytes, so 65536 bytes hold 16384 samples per
                    // channel. n is per channel too: 1024 samples count as 4096 bytes.
                    const int n = swr_convert(swr, &o, static_cast<int>(pcm.size() / 4),
                                              const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
                    if (n > 0) pcmBytes += n * 4;
                } else {
                    // Gives back the same context while sizes and format are unchanged, so a
                    // steady stream sets up the scaler once.
                    sws = sws_getCachedContext(sws, f->width, f->height,
                                               static_cast<AVPixelFormat>(f->format), kOutW, kOutH,
                                               AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
                    uint8_t* dst[4] = {picture.data(), nullptr, nullptr, nullptr};
                    int stride[4] = {kOutW * 3, 0, 0, 0};
                    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
                    ++pictures;
                }
                av_frame_unref(f);
            }
        };
        while (av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index < 2 && dec[pkt->stream_index] &&
                avcodec_send_packet(dec[pkt->stream_index], pkt) >= 0)
                drain(dec[pkt->stream_index]);
            av_packet_unref(pkt);
        }
        for (AVCodecContext* d : dec)
            if (d) {
                // A null packet starts draining. Without it, pictures held back for reordering or
                // by decoder threads would be missing from the count.
                avcodec_send_packet(d, nullptr);
                drain(d);
            }
        benchmark::DoNotOptimize(pcmBytes);
        av_frame_free(&f);
        av_packet_free(&pkt);
        swr_free(&swr);
        sws_freeContext(sws);
        for (AVCodecContext*& d : dec) avcodec_free_context(&d);
        avformat_close_input(&ic);
        // Freed through io instead of iobuf, since libavformat may have swapped the buffer, and
        // only after the close, because ic uses io until then.
        av_freep(&io->buffer);
        avio_context_free(&io);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(took);
        total += took;
    }
    state.counters["rtf"] = total > 0 ? seconds * static_cast<double>(state.iterations()) / total : 0;
    state.counters["pictures"] = pictures;
}

}  // namespace

BENCHMARK(BM_Player)->Arg(5)->Arg(10)->Arg(40)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlainLoop)->Arg(5)->Arg(10)->Arg(40)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
