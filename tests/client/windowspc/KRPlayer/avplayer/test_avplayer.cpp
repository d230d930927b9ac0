// The recorded-lesson player fed with chunks of streams made at test time:
// when it opens, what it hands over and in which order, how its streams end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "KRAVPlayer.h"
#include "KRTestMedia.h"
#include "KRTiming.h"

using namespace std::chrono_literals;

namespace {

constexpr int kW = 960;
constexpr int kH = 600;
constexpr int kBlock = CKRMediaDecoder::kAudioBlock;
constexpr double kBlockMs = 1000.0 * kBlock / (44100.0 * 4);

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        // Reads give up after 900 ms instead of 3 s.
        KRSetTiming(KRScaledTiming(0.3));
        av_log_set_level(AV_LOG_ERROR);
    }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Everything the player hands over, in order.
struct Recorder {
    struct Call {
        bool audio;
        int size;  // audio size, or picture width
        int height;
        bool null;
    };
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::vector<int16_t> pcm;
    std::vector<double> blockMs;  // when each block was taken
    uint32_t firstPixel = 0;      // BGR of the first picture's centre, as 0xRRGGBB
    std::atomic<bool> refuse{false};
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    static int Audio(void* u, int size, unsigned char* data) {
        auto* r = static_cast<Recorder*>(u);
        if (data && r->refuse.load()) return 1;
        std::lock_guard<std::mutex> g(r->mtx);
        r->calls.push_back({true, size, 0, data == nullptr});
        if (data) {
            const auto* s = reinterpret_cast<const int16_t*>(data);
            r->pcm.insert(r->pcm.end(), s, s + size / 2);
            r->blockMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r->t0).count());
        }
        r->cv.notify_all();
        return 0;
    }
    static int Video(void* u, int w, int h, unsigned char* data) {
        auto* r = static_cast<Recorder*>(u);
        std::lock_guard<std::mutex> g(r->mtx);
        if (data && r->calls.end() == std::find_if(r->calls.begin(), r->calls.end(),
                                                   [](const Call& c) { return !c.audio && !c.null; })) {
            const unsigned char* px = data + (static_cast<size_t>(h / 2) * w + w / 2) * 3;
            r->firstPixel = (uint32_t(px[2]) << 16) | (uint32_t(px[1]) << 8) | px[0];
        }
        r->calls.push_back({false, w, h, data == nullptr});
        r->cv.notify_all();
        return 0;
    }
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, limit, pred);
    }
    // End calls (254 or 255) seen so far; call with mtx held.
    std::vector<int> EndsLocked() const {
        std::vector<int> e;
        for (const auto& c : calls)
            if (c.audio && c.null && c.size >= 254) e.push_back(c.size);
        return e;
    }
    size_t Ends() {
        std::lock_guard<std::mutex> g(mtx);
        return EndsLocked().size();
    }
};

std::string Stream(const KRTestMediaSpec& media) {
    std::string err;
    std::string bytes = KRMakeTestMedia(media, &err);
    EXPECT_FALSE(bytes.empty()) << err;
    return bytes;
}

KRTestMediaSpec AudioOnly(int channels = 2, double seconds = 1.0) {
    KRTestMediaSpec s;
    s.videoCodec.clear();
    s.audioChannels = channels;
    s.seconds = seconds;
    return s;
}

// A chunk size that cuts the stream into about 200 chunks.
size_t Chunk(const std::string& bytes) {
    return std::max<size_t>(188, bytes.size() / 200);
}
size_t ChunkCount(const std::string& bytes, size_t chunk) {
    return (bytes.size() + chunk - 1) / chunk;
}
void Feed(CKRAVPlayer& p, const std::string& bytes, int playId, int hasVideo, size_t chunk, size_t from = 0,
          size_t to = SIZE_MAX) {
    for (size_t i = from; i < to && i * chunk < bytes.size(); ++i) {
        const size_t n = std::min(chunk, bytes.size() - i * chunk);
        p.AddData(static_cast<int>(n), reinterpret_cast<const unsigned char*>(bytes.data()) + i * chunk,
                  playId, hasVideo, 7);
    }
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Periods of the left channel's tone per second of sound at 44100 Hz
// (swings from above +2000 to below -2000 and back; coding noise near zero
// does not count).
double ToneHz(const std::vector<int16_t>& pcm) {
    int swings = 0;
    int side = 0;
    size_t first = 0, last = 0;
    for (size_t i = 0; i < pcm.size(); i += 2) {
        const int now = pcm[i] > 2000 ? 1 : pcm[i] < -2000 ? -1 : 0;
        if (now && now != side) {
            if (side) ++swings;
            if (swings == 1) first = i;
            last = i;
            side = now;
        }
    }
    if (swings < 2) return 0;
    return (swings - 1) / 2.0 / ((last - first) / 2 / 44100.0);
}

}  // namespace

TEST(AVPlayer, OpensOnceMoreThanAHundredChunksWait) {
    const std::string bytes = Stream(AudioOnly(2, 1.0));
    const size_t chunk = bytes.size() / 120;
    ASSERT_GT(ChunkCount(bytes, chunk), 101u);
    Recorder rec;
    CKRAVPlayer player;
    ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
    Feed(player, bytes, 1, 0, chunk, 0, 100);
    const int rounds = player.LoopRounds();
    ASSERT_TRUE(WaitUntil([&] { return player.LoopRounds() >= rounds + 5; }));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(100, player.ChunkCount());
    Feed(player, bytes, 1, 0, chunk, 100, 101);
    ASSERT_TRUE(WaitUntil([&] { return player.IsPlaying(); }));
    Feed(player, bytes, 1, 0, chunk, 101);
    player.SetStreamEnd();
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.EndsLocked().empty(); }));
}

// Sound only, without the video flag: PCM blocks, the "no video" call
// after the first, the end; at the channel count and rate asked for,
// whatever the stream has, and paced by the blocks' times.
TEST(AVPlayer, SoundOnlyComesOutAsStereoAtTheOutputRateAndPaced) {
    struct Case {
        int channels;
        int rate;
    } cases[] = {{1, 44100}, {2, 44100}, {6, 44100}, {2, 22050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
        KRTestMediaSpec media = AudioOnly(c.channels, 1.5);
        media.audioRate = c.rate;
        const std::string bytes = Stream(media);
        Recorder rec;
        CKRAVPlayer player;
        ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
        Feed(player, bytes, 3, 0, Chunk(bytes));
        player.SetStreamEnd();
        ASSERT_TRUE(WaitUntil([&] { return player.IsPlaying() || rec.Ends() > 0; }));
        player.SetStreamEnd();
        ASSERT_TRUE(rec.WaitFor([&] { return !rec.EndsLocked().empty(); }));
        std::lock_guard<std::mutex> g(rec.mtx);
        ASSERT_GE(rec.calls.size(), 3u);
        EXPECT_TRUE(rec.calls.front().audio && !rec.calls.front().null);
        EXPECT_TRUE(rec.calls[1].audio && rec.calls[1].null && rec.calls[1].size == 1) << "the no-video call";
        for (size_t i = 2; i + 1 < rec.calls.size(); ++i) {
            EXPECT_TRUE(rec.calls[i].audio && !rec.calls[i].null && rec.calls[i].size == kBlock) << i;
        }
        EXPECT_EQ(255, rec.calls.back().size);
        EXPECT_TRUE(rec.calls.back().null);
        // 1.5 s of stereo at 44100 Hz, less the last partial block.
        const double seconds = rec.pcm.size() / 2 / 44100.0;
        EXPECT_GT(seconds, 1.5 - 2 * kBlockMs / 1000.0);
        EXPECT_LT(seconds, 1.5 + 2 * kBlockMs / 1000.0);
        EXPECT_NEAR(440.0, ToneHz(rec.pcm), 5.0) << "the 440 Hz tone at the right speed";
        // Both channels carry the tone.
        double left = 0, right = 0;
        for (size_t i = 0; i + 1 < rec.pcm.size(); i += 2) {
            left += std::abs(rec.pcm[i]);
            right += std::abs(rec.pcm[i + 1]);
        }
        EXPECT_GT(left, 0);
        EXPECT_NEAR(1.0, right / left, 0.05);
        // Block k is handed over no sooner than the stream time before it
        // (one block of lead; a frame of 1024 samples of rounding).
        const double frameMs = 1024.0 * 1000.0 / c.rate;
        for (size_t k = 2; k < rec.blockMs.size(); ++k)
            EXPECT_GE(rec.blockMs[k] - rec.blockMs[0], (k - 1) * kBlockMs - frameMs - 2.0) << "block " << k;
    }
}

TEST(AVPlayer, VideoStreamHandsOverPicturesOfTheOutputSize) {
    KRTestMediaSpec media;  // H.264 first, AAC second
    media.seconds = 1.0;
    const std::string bytes = Stream(media);
    Recorder rec;
    CKRAVPlayer player;
    ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
    Feed(player, bytes, 5, 1, Chunk(bytes));
    ASSERT_TRUE(WaitUntil([&] { return player.IsPlaying(); }));
    player.SetStreamEnd();
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.EndsLocked().empty(); }));
    std::lock_guard<std::mutex> g(rec.mtx);
    int pictures = 0, pictureEnds = 0, videoFlags = 0, noVideoFlags = 0;
    size_t firstBlock = SIZE_MAX, flagAt = SIZE_MAX;
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        const auto& c = rec.calls[i];
        if (!c.audio) {
            if (c.null) {
                ++pictureEnds;
                EXPECT_EQ(0, c.size);
                EXPECT_EQ(0, c.height);
                EXPECT_EQ(1, pictures) << "the (0, 0) call follows the first picture";
            } else {
                ++pictures;
                EXPECT_EQ(kW, c.size);
                EXPECT_EQ(kH, c.height);
            }
        } else if (!c.null) {
            if (firstBlock == SIZE_MAX) firstBlock = i;
        } else if (c.size == 0) {
            ++videoFlags;
            flagAt = i;
        } else if (c.size == 1) {
            ++noVideoFlags;
        }
    }
    EXPECT_GE(pictures, 20);
    EXPECT_EQ(1, pictureEnds);
    EXPECT_EQ(1, videoFlags);
    EXPECT_EQ(0, noVideoFlags);
    EXPECT_GT(flagAt, firstBlock);
    const uint32_t want = KRTestPictureColor(0);
    for (int sh : {16, 8, 0})
        EXPECT_NEAR(int(want >> sh & 0xFF), int(rec.firstPixel >> sh & 0xFF), 12) << "channel at bit " << sh;
    EXPECT_EQ(255, rec.EndsLocked().back());
}

// A chunk of a new play id ends the old stream's read (the end call 254, as
// it was not marked ended); the new stream then opens a player of its own,
// which ends when no data comes for the read wait.
TEST(AVPlayer, NewPlayIdEndsTheStreamAndOpensTheNext) {
    const std::string a = Stream(AudioOnly(2, 1.0));
    KRTestMediaSpec bs = AudioOnly(2, 1.0);
    bs.toneHz = 1000;
    const std::string b = Stream(bs);
    Recorder rec;
    CKRAVPlayer player;
    ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
    Feed(player, a, 1, 0, Chunk(a));
    ASSERT_TRUE(WaitUntil([&] { return player.IsPlaying(); }));
    Feed(player, b, 2, 0, Chunk(b));
    ASSERT_TRUE(rec.WaitFor([&] { return rec.EndsLocked().size() >= 2; }, 30s));
    std::lock_guard<std::mutex> g(rec.mtx);
    EXPECT_EQ((std::vector<int>{254, 254}), rec.EndsLocked());
    // Blocks of both tones came out: the 1000 Hz one only after the first end.
    size_t firstEnd = 0;
    while (!(rec.calls[firstEnd].null && rec.calls[firstEnd].size == 254)) ++firstEnd;
    int blocksAfter = 0;
    for (size_t i = firstEnd; i < rec.calls.size(); ++i) blocksAfter += !rec.calls[i].null;
    EXPECT_GE(blocksAfter, 8);
}

TEST(AVPlayer, StopDuringPlaybackEndsWith254AndLeavesNoThread) {
    const std::string bytes = Stream(AudioOnly(2, 4.0));
    const int before = Threads();
    Recorder rec;
    {
        CKRAVPlayer player;
        ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
        Feed(player, bytes, 9, 0, Chunk(bytes));
        ASSERT_TRUE(rec.WaitFor([&] { return rec.pcm.size() >= 2 * kBlock / 2; }));
        player.Stop();
        {
            std::lock_guard<std::mutex> g(rec.mtx);
            EXPECT_EQ(std::vector<int>{254}, rec.EndsLocked());
        }
        EXPECT_FALSE(player.IsPlaying());
        EXPECT_EQ(0, player.ChunkCount());
        player.Stop();  // again: nothing more
    }
    EXPECT_EQ(before, Threads());
    EXPECT_EQ(1u, rec.Ends());
}

// A consumer that takes nothing: the decoder fills its queues to 51 items
// and no further; once it takes again the stream plays to its end.
TEST(AVPlayer, NeverMoreThan51ItemsQueued) {
    KRTestMediaSpec media;
    media.seconds = 3.0;
    const std::string bytes = Stream(media);
    Recorder rec;
    rec.refuse = true;
    CKRAVPlayer player;
    ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
    Feed(player, bytes, 4, 1, Chunk(bytes));
    ASSERT_TRUE(WaitUntil([&] { return player.MaxQueuedSeen() >= 51; }));
    player.SetStreamEnd();
    rec.refuse = false;
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.EndsLocked().empty(); }, 30s));
    EXPECT_EQ(51, player.MaxQueuedSeen());
    std::lock_guard<std::mutex> g(rec.mtx);
    EXPECT_EQ(255, rec.EndsLocked().front());
}

// Chunks that nobody reads stay within the cap; the newest are kept.
TEST(AVPlayer, WaitingChunksStayWithinTheCap) {
    CKRAVPlayer player;  // not started: nothing reads
    std::vector<unsigned char> chunk(1300);
    const size_t n = 2 * CKRAVPlayer::kChunkCapBytes / chunk.size();
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(chunk.data(), &i, sizeof(i));
        player.AddData(static_cast<int>(chunk.size()), chunk.data(), 0, 0, 0);
        ASSERT_LE(player.ChunkBytes(), CKRAVPlayer::kChunkCapBytes);
    }
    EXPECT_GT(player.ChunkBytes(), CKRAVPlayer::kChunkCapBytes - chunk.size());
    unsigned char buf[1300];
    ASSERT_EQ(1300, player.ReadData(buf, sizeof(buf)));
    size_t first = 0;
    std::memcpy(&first, buf, sizeof(first));
    EXPECT_EQ(n - player.ChunkCount() - 1, first) << "the oldest chunks were dropped";
}

// A stream whose bytes are a playlist or a concatenation list naming a
// local file never opens a player, and the file is never opened.
TEST(AVPlayer, ListStreamsAreRefusedAndOpenNothingElse) {
    char tmpl[] = "/tmp/kr_avplayer_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string local = dir + "/local.ts";
    std::string err;
    ASSERT_TRUE(KRWriteTestMedia(AudioOnly(2, 0.5), local, &err)) << err;
    const std::string lists[] = {
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + local + "\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile '" + local + "'\n",
    };
    for (const std::string& head : lists) {
        SCOPED_TRACE(head.substr(0, 12));
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(inotify_add_watch(fd, local.c_str(), IN_OPEN | IN_ACCESS), 0);
        std::string bytes = head;
        while (bytes.size() < 150 * 1316) bytes += "# padding line of the list\n";
        Recorder rec;
        {
            CKRAVPlayer player;
            ASSERT_EQ(1, player.Start(kW, kH, 44100.0, 16, 2, &Recorder::Video, &Recorder::Audio, &rec));
            Feed(player, bytes, 1, 0, 1316);
            // The open attempts read the chunks away; then nothing runs.
            ASSERT_TRUE(WaitUntil([&] { return player.ChunkCount() == 0 && !player.IsPlaying(); }));
            const int rounds = player.LoopRounds();
            ASSERT_TRUE(WaitUntil([&] { return player.LoopRounds() >= rounds + 3; }));
            EXPECT_FALSE(player.IsPlaying());
        }
        std::lock_guard<std::mutex> g(rec.mtx);
        EXPECT_TRUE(rec.calls.empty());
        char ev[4096];
        EXPECT_LT(read(fd, ev, sizeof(ev)), 0) << "the named file was opened";
        close(fd);
    }
    std::filesystem::remove_all(dir);
}

namespace {

uint64_t Fnv(const unsigned char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Every picture of `bytes` decoded and scaled in the most direct way: one
// thread, one bicubic scaler call per picture into packed BGR24 rows.
std::vector<uint64_t> ReferencePictures(const std::string& bytes, int w, int h) {
    std::vector<uint64_t> out;
    struct Reader {
        const std::string* b;
        size_t pos = 0;
    } reader{&bytes};
    auto* iobuf = static_cast<unsigned char*>(av_malloc(32768));
    AVIOContext* io = avio_alloc_context(
        iobuf, 32768, 0, &reader,
        [](void* o, uint8_t* buf, int size) -> int {
            auto* r = static_cast<Reader*>(o);
            const size_t n = std::min(static_cast<size_t>(size), r->b->size() - r->pos);
            if (n == 0) return AVERROR_EOF;
            std::memcpy(buf, r->b->data() + r->pos, n);
            r->pos += n;
            return static_cast<int>(n);
        },
        nullptr, nullptr);
    AVFormatContext* ic = avformat_alloc_context();
    ic->pb = io;
    EXPECT_GE(avformat_open_input(&ic, "", nullptr, nullptr), 0);
    avformat_find_stream_info(ic, nullptr);
    const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(v, 0);
    const AVCodec* codec = avcodec_find_decoder(ic->streams[v]->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, ic->streams[v]->codecpar);
    avcodec_open2(dec, codec, nullptr);
    SwsContext* sws = nullptr;
    std::vector<unsigned char> picture(static_cast<size_t>(w) * h * 3);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec, f) >= 0) {
            sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                       AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
            uint8_t* dst[4] = {picture.data(), nullptr, nullptr, nullptr};
            int stride[4] = {w * 3, 0, 0, 0};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
            out.push_back(Fnv(picture.data(), picture.size()));
            av_frame_unref(f);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == v && avcodec_send_packet(dec, pkt) >= 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
}

struct PictureHashes {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<uint64_t> hashes;
    bool ended = false;
    static int Audio(void* u, int size, unsigned char* data) {
        auto* r = static_cast<PictureHashes*>(u);
        if (!data && size >= 254) {
            std::lock_guard<std::mutex> g(r->mtx);
            r->ended = true;
            r->cv.notify_all();
        }
        return 0;
    }
    static int Video(void* u, int w, int h, unsigned char* data) {
        auto* r = static_cast<PictureHashes*>(u);
        if (!data) return 0;
        const uint64_t hash = Fnv(data, static_cast<size_t>(w) * h * 3);
        std::lock_guard<std::mutex> g(r->mtx);
        r->hashes.push_back(hash);
        return 0;
    }
};

}  // namespace

// The pictures handed over are every decoded picture, in order, byte for
// byte what a single bicubic scaler call makes of it, whatever the threads
// that scale them: at the usual size and at odd sizes up and down.
TEST(AVPlayer, PicturesAreTheDecodedFramesScaledAsByAPlainScaler) {
    KRTestMediaSpec media;  // 640 x 360
    media.seconds = 1.0;
    const std::string bytes = Stream(media);
    struct Size {
        int w, h;
    };
    for (const Size s : {Size{kW, kH}, Size{333, 187}, Size{641, 359}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const std::vector<uint64_t> want = ReferencePictures(bytes, s.w, s.h);
        ASSERT_GE(want.size(), 20u);
        for (bool paced : {false, true}) {
            SCOPED_TRACE(paced ? "paced" : "unpaced");
            PictureHashes got;
            CKRAVPlayer player;
            player.SetPaced(paced);
            ASSERT_EQ(1, player.Start(s.w, s.h, 44100.0, 16, 2, &PictureHashes::Video, &PictureHashes::Audio, &got));
            Feed(player, bytes, 9, 1, Chunk(bytes));
            ASSERT_TRUE(WaitUntil([&] { return player.IsPlaying(); }));
            player.SetStreamEnd();
            std::unique_lock<std::mutex> lk(got.mtx);
            ASSERT_TRUE(got.cv.wait_for(lk, 20s, [&] { return got.ended; }));
            EXPECT_EQ(got.hashes, want);
        }
    }
}
