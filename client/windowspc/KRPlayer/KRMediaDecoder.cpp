/*
 * Turns one media input into paced PCM blocks and BGR24 pictures. The decode thread opens the
 * input, demuxes and decodes, and pushes audio blocks and decoded frames onto two bounded queues;
 * an audio and a video show thread pop them and call the callbacks. The audio thread publishes the
 * time of the block it is handing over, and paced pictures wait for that clock when there is
 * sound. A stop request reaches the decode thread first, which then ends and joins the show
 * threads, releases the FFmpeg objects and makes the final audio call.
 */
#include "KRMediaDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "KRLog.h"

namespace {

constexpr int kIoBufferSize = 32768;
// Enough to find an H.264 key frame and the audio of a stream at lesson
// rates, yet a bound on what a bad stream makes us read before giving up.
constexpr int64_t kProbeSize = 1 << 20;
// Slice threads of the picture scaler: scaling is most of a lesson's work.
constexpr int kMaxScaleThreads = 4;

// Cannot be cut short by NotifyChange, so it is used for waits of a few milliseconds only.
void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Comma-separated demuxer names, passed to FFmpeg as the format whitelist when the input is a read
// function; a container not listed makes the open fail.
const char* const CKRMediaDecoder::kStreamFormats = "mpegts,flv";

// One full block on its way to the audio callback. pts is in seconds and belongs to the decoded
// frame that completed the block; it is NAN when that frame had no timestamp.
struct CKRMediaDecoder::AudioItem {
    int size;
    double pts;
    unsigned char data[kAudioBlock];
};

// A decoded frame; the video show thread scales it when it comes to show it.
struct CKRMediaDecoder::VideoItem {
    // Seconds, or NAN when the frame had no timestamp.
    double pts;
    // Owned by the item; FreeVideoItem releases it together with the picture buffers it refers to.
    AVFrame* frame;
};

void CKRMediaDecoder::FreeAudioItem(void* p) {
    delete static_cast<AudioItem*>(p);
}

void CKRMediaDecoder::FreeVideoItem(void* p) {
    auto* v = static_cast<VideoItem*>(p);
    av_frame_free(&v->frame);
    delete v;
}

void CKRMediaDecoder::NotifyChange() {
    // Taking the lock puts the change before or after a waiter's test,
    // never between its test and its wait.
    { std::lock_guard<std::mutex> g(m_changeLock); }
    m_change.notify_all();
}

template <class Pred>
void CKRMediaDecoder::WaitChange(Pred ready, int ms) {
    // The predicate runs with m_changeLock held, so it must not call NotifyChange. The result of
    // the wait is dropped: after a timeout the condition may still be false, and callers have to
    // test again.
    std::unique_lock<std::mutex> lk(m_changeLock);
    m_change.wait_for(lk, std::chrono::milliseconds(ms), ready);
}

// FFmpeg polls this during blocking input work; 1 makes it give up, so a stop request also gets
// through while the input is being opened or read.
int CKRMediaDecoder::InterruptCb(void* opaque) {
    return static_cast<CKRMediaDecoder*>(opaque)->m_stop.load() ? 1 : 0;
}

// Bad parameters are replaced rather than refused: 0 channels become 2, 12 become 8. The rate test
// is written as a negated range so that a NaN rate fails it too and becomes 44100.
CKRMediaDecoder::CKRMediaDecoder(const KRMediaDecoderParams& params) : m_p(params) {
    if (m_p.width <= 0 || m_p.height <= 0) m_p.hasVideo = false;
    if (m_p.channels < 1) m_p.channels = 2;
    if (m_p.channels > 8) m_p.channels = 8;
    if (!(m_p.sampleRate >= 8000.0 && m_p.sampleRate <= 192000.0)) m_p.sampleRate = 44100.0;
    m_audioQ.Init(&FreeAudioItem);
    m_videoQ.Init(&FreeVideoItem);
}

// The threads use the queues until they end, so the queues are closed only after the join.
CKRMediaDecoder::~CKRMediaDecoder() {
    RequestStop();
    Join();
    m_audioQ.Close();
    m_videoQ.Close();
}

bool CKRMediaDecoder::Start() {
    std::lock_guard<std::mutex> g(m_joinLock);
    if (m_decodeThread.joinable()) return false;
    // Set before the thread exists: a decode thread that ended quickly would otherwise have its
    // final false overwritten, and IsRunning would stay true.
    m_running.store(true);
    try {
        m_decodeThread = std::thread(&CKRMediaDecoder::DecodeThread, this);
    } catch (const std::system_error&) {
        m_running.store(false);
        return false;
    }
    return true;
}

// Sets only the decode thread's flag. The show threads end on m_showStop, which the decode thread
// sets once it has left its read loop.
void CKRMediaDecoder::RequestStop() {
    m_stop.store(true);
    NotifyChange();
}

void CKRMediaDecoder::Join() {
    std::lock_guard<std::mutex> g(m_joinLock);
    // A thread cannot join itself, hence the id test for a call made on the decode thread, for
    // instance from the final audio callback.
    if (m_decodeThread.joinable() && m_decodeThread.get_id() != std::this_thread::get_id())
        m_decodeThread.join();
}

// A negative clock means unknown, so a stream without sound falls back to the last picture's time.
// With a stream start of 1.5 s and a clock of 3.25 s the result is 1750 ms; times before the start
// give 0.
int64_t CKRMediaDecoder::PositionMs() const {
    double c = m_audioClock.load();
    if (c < 0) c = m_videoClock.load();
    if (c < 0 || std::isnan(c)) return 0;
    double rel = (c - m_startSec.load()) * 1000.0;
    return rel > 0 ? static_cast<int64_t>(rel + 0.5) : 0;
}

// Runs the whole life of the stream. The teardown below is the same whether opening failed halfway
// or the read loop ended, so OpenInput may return false and leave what it made behind.
void CKRMediaDecoder::DecodeThread() {
    KRLOG("KRAVPLAY", 0, "decode_thread start!\n");
    if (OpenInput()) {
        m_opened.store(true);
        ReadLoop();
    }
    // Must come before the joins, as the show threads loop until they see it. Only after them may
    // the queues be emptied and the decoders freed.
    m_showStop.store(true);
    NotifyChange();
    if (m_audioThread.joinable()) m_audioThread.join();
    if (m_videoThread.joinable()) m_videoThread.join();
    m_audioQ.Clear();
    m_videoQ.Clear();
    CloseAll();
    // The final call is made only for an input that was opened. 255 needs both a stream marked
    // ended and no stop request; a stop that arrives during the last blocks therefore gives 254.
    if (m_opened.load() && m_p.audio) {
        if (!m_stop.load() && m_ended.load()) {
            KRLOG("KRAVPLAY", 0, "is->b_stop = 0\n");
            m_p.audio(m_p.user, 255, nullptr);
        } else {
            m_p.audio(m_p.user, 254, nullptr);
        }
    }
    KRLOG("KRAVPLAY", 0, "decode_thread end!\n");
    // Last of all, so whoever sees IsRunning turn false knows that the final callback has
    // returned.
    m_running.store(false);
}

bool CKRMediaDecoder::OpenInput() {
    m_ic = avformat_alloc_context();
    if (!m_ic) return false;
    m_ic->interrupt_callback.callback = &CKRMediaDecoder::InterruptCb;
    m_ic->interrupt_callback.opaque = this;
    AVDictionary* opts = nullptr;
    std::string name;
    if (m_p.read) {
        // Allocated with av_malloc because the I/O context takes the buffer over and FFmpeg may
        // free or replace it.
        m_ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (m_ioBuffer)
            m_io = avio_alloc_context(
                m_ioBuffer, kIoBufferSize, 0, this,
                [](void* opaque, uint8_t* buf, int size) -> int {
                    auto* self = static_cast<CKRMediaDecoder*>(opaque);
                    // Tested before the read function is called, so no new read begins after a
                    // stop request.
                    if (self->m_stop.load()) return AVERROR_EXIT;
                    return self->m_p.read(self->m_p.readOpaque, buf, size);
                },
                nullptr, nullptr);
        // Reached when either the buffer or the context could not be allocated; av_freep accepts a
        // null buffer.
        if (!m_io) {
            av_freep(&m_ioBuffer);
            avformat_free_context(m_ic);
            m_ic = nullptr;
            return false;
        }
        m_io->seekable = 0;
        // With its own I/O context set, FFmpeg does not open the name given below. It also leaves
        // this context alone when the input is closed, so CloseAll has to free it.
        m_ic->pb = m_io;
        // The bytes come from a server: only streamable containers, nothing
        // they name is ever opened, and a bound on what is read to find out.
        m_ic->probesize = kProbeSize;
        av_dict_set(&opts, "format_whitelist", kStreamFormats, 0);
        av_dict_set(&opts, "protocol_whitelist", "", 0);
        name = m_p.url;
    } else {
        // The path is a file name, never a URL or a protocol.
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        name = "file:" + m_p.path;
    }
    int r = avformat_open_input(&m_ic, name.c_str(), nullptr, &opts);
    // The open leaves the options it did not use in the dictionary, which is still ours to free.
    av_dict_free(&opts);
    if (r < 0) {
        m_lastError.store(r);
        KRLOG("KRAVPLAY", 6, "open %s failed: %d\n", m_p.read ? m_p.url.c_str() : m_p.path.c_str(), r);
        m_ic = nullptr;  // freed by the failed open
        return false;
    }
    r = avformat_find_stream_info(m_ic, nullptr);
    if (r < 0) {
        m_lastError.store(r);
        fprintf(stderr, "%s: could not find codec parameters\n", name.c_str());
        return false;
    }
    // FFmpeg gives start time and duration in microseconds. The start is kept in seconds to
    // compare with frame times; the duration is rounded to the nearest millisecond, 1234567
    // becoming 1235. An unknown duration is negative and leaves 0.
    if (m_ic->start_time != AV_NOPTS_VALUE)
        m_startSec.store(static_cast<double>(m_ic->start_time) / AV_TIME_BASE);
    if (m_ic->duration > 0) m_durationMs.store((m_ic->duration + 500) / 1000);

    // Everything is discarded at first; OpenStream turns a stream back on once its decoder is
    // open, so the demuxer does not deliver packets nobody decodes.
    for (unsigned i = 0; i < m_ic->nb_streams; ++i) m_ic->streams[i]->discard = AVDISCARD_ALL;
    if (m_p.read) {
        // The lesson stream: sound is the second stream when there are two
        // or more, the picture the first.
        OpenStream(m_ic->nb_streams > 1 ? 1 : 0);
        // OpenStream goes by the stream's real type, not its position. If stream 1 was a picture
        // stream, the picture slot is taken and a second picture stream here is refused.
        if (m_p.hasVideo && m_ic->nb_streams > 1) OpenStream(0);
    } else {
        int a = av_find_best_stream(m_ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a >= 0) OpenStream(a);
        if (m_p.hasVideo) {
            int v = av_find_best_stream(m_ic, AVMEDIA_TYPE_VIDEO, -1, a, nullptr, 0);
            if (v >= 0) OpenStream(v);
        }
    }
    // One working decoder is enough: a file whose sound cannot be decoded still shows its
    // pictures, and the other way round.
    if (m_audioIndex < 0 && m_videoIndex < 0) {
        KRLOG("KRAVPLAY", 6, "no stream could be opened\n");
        return false;
    }
    // Done while no show thread runs and nothing is queued, so nothing from before the start
    // position can be handed over.
    if (!m_p.read && m_p.startMs > 0) SeekToStart();
    try {
        if (m_audioIndex >= 0) m_audioThread = std::thread(&CKRMediaDecoder::AudioShowThread, this);
        if (m_videoIndex >= 0) m_videoThread = std::thread(&CKRMediaDecoder::VideoShowThread, this);
    } catch (const std::system_error&) {
        // The first show thread may already be running here; DecodeThread stops and joins it.
        return false;
    }
    return true;
}

// Opens a decoder for one stream and files it as the audio or the video decoder. Failure leaves
// both indexes as they were and the stream discarded.
bool CKRMediaDecoder::OpenStream(int index) {
    if (index < 0 || index >= static_cast<int>(m_ic->nb_streams)) return false;
    AVStream* st = m_ic->streams[index];
    const AVMediaType type = st->codecpar->codec_type;
    // At most one stream of each kind is opened; anything that is neither sound nor picture is
    // refused.
    if (type == AVMEDIA_TYPE_AUDIO   ? m_audioIndex >= 0
        : type == AVMEDIA_TYPE_VIDEO ? m_videoIndex >= 0
                                     : true)
        return false;
    if (type == AVMEDIA_TYPE_VIDEO && !m_p.hasVideo) return false;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        fprintf(stderr, "No codec could be found with id %d\n", static_cast<int>(st->codecpar->codec_id));
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);
    int r = avcodec_parameters_to_context(ctx, st->codecpar);
    if (r >= 0) {
        // Tells the decoder the unit of the packet timestamps it will be given.
        ctx->pkt_timebase = st->time_base;
        ctx->error_concealment = 3;
        r = avcodec_open2(ctx, codec, &opts);
    }
    av_dict_free(&opts);
    if (r < 0) {
        m_lastError.store(r);
        avcodec_free_context(&ctx);
        return false;
    }
    st->discard = AVDISCARD_DEFAULT;
    if (type == AVMEDIA_TYPE_AUDIO) {
        m_audioIndex = index;
        m_audioDec = ctx;
        m_collect = new unsigned char[kAudioBlock];
        m_collectFill = 0;
    } else {
        m_videoIndex = index;
        m_videoDec = ctx;
    }
    return true;
}

// Moves the file to its first time plus startMs. With a first time of 1.5 s and startMs 2000 the
// target is 3500000 microseconds.
bool CKRMediaDecoder::SeekToStart() {
    int64_t target = static_cast<int64_t>(m_startSec.load() * AV_TIME_BASE) +
                     static_cast<int64_t>(m_p.startMs) * (AV_TIME_BASE / 1000);
    // The target is also the upper limit, so the seek lands at or before it, usually on an earlier
    // key frame. The decode methods drop the frames in between.
    int r = avformat_seek_file(m_ic, -1, INT64_MIN, target, target, 0);
    if (r < 0) {
        m_lastError.store(r);
        KRLOG("KRAVPLAY", 6, "seek to %d ms failed: %d\n", m_p.startMs, r);
    }
    // Flushed even when the seek failed: besides dropping old data, this takes a decoder out of
    // its drained state, without which it would accept no packets when a file repeats.
    if (m_audioDec) avcodec_flush_buffers(m_audioDec);
    if (m_videoDec) avcodec_flush_buffers(m_videoDec);
    return r >= 0;
}

// Reads packets until a stop, the end of a file or an input error. Unless stopped, it leaves only
// after the show threads have handed over what was queued, because DecodeThread clears the queues
// next.
void CKRMediaDecoder::ReadLoop() {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!pkt || !frame) {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        return;
    }
    // Takes out every frame the decoder has ready. Receiving fails when more input is needed, or
    // at the end after a null packet. Emptying the decoder after each packet leaves it ready for
    // the next one.
    auto drain = [&](AVCodecContext* dec, bool audio) {
        while (!m_stop.load() && avcodec_receive_frame(dec, frame) >= 0) {
            if (audio)
                DecodeAudio(frame);
            else
                DecodeVideo(frame);
            av_frame_unref(frame);
        }
    };
    // Lets the show threads hand over everything queued; false when stopped.
    auto playOut = [&](bool resetClock) {
        // Tells the video show thread that the audio clock will not move again once the queued
        // sound is gone.
        m_inputDone.store(true);
        NotifyChange();
        // A show thread raises its busy flag before it pops. Reading the queue first and the flags
        // after it therefore cannot miss an item that has just left the queue but is not yet
        // handed over.
        auto out = [&] { return m_stop.load() || !(Queued() > 0 || m_audioBusy.load() || m_videoBusy.load()); };
        while (!out()) {
            // With no sound left to queue, an unknown clock makes waiting pictures go out at once.
            if (resetClock && m_audioQ.GetCount() == 0) m_audioClock.store(-1.0);
            WaitChange([&] { return out() || (resetClock && m_audioQ.GetCount() == 0); }, 10);
        }
    };
    bool eof = false;
    while (!m_stop.load()) {
        // A pause stops reading as well; otherwise the queues would fill up to the limit behind
        // the paused show threads.
        if (m_pause.load() || Queued() >= kMaxQueued) {
            WaitChange([&] { return m_stop.load() || (!m_pause.load() && Queued() < kMaxQueued); }, 10);
            continue;
        }
        if (eof) {
            if (m_p.read) {
                // A live stream may go on: look again shortly.
                SleepMs(10);
                eof = false;
            } else {
                // The file's last pictures and samples, then again or the end.
                for (AVCodecContext* dec : {m_audioDec, m_videoDec}) {
                    if (!dec) continue;
                    // A null packet makes the decoder give out the frames it was holding back.
                    avcodec_send_packet(dec, nullptr);
                    drain(dec, dec == m_audioDec);
                }
                if (m_p.repeat) {
                    // Again from the beginning.
                    m_p.startMs = 0;
                    SeekToStart();
                    eof = false;
                    continue;
                }
                playOut(false);
                // A file marks itself ended, which turns the final call into 255.
                m_ended.store(true);
                break;
            }
        }
        int r = av_read_frame(m_ic, pkt);
        if (r < 0) {
            // A failed read has three outcomes: the end is handled at the top of the loop, an I/O
            // error ends the loop, and anything else is tried again after 10 ms.
            if (r == AVERROR_EOF || (m_ic->pb && avio_feof(m_ic->pb))) eof = true;
            // FFmpeg stores a negative result of the read function here unless it is AVERROR_EOF,
            // so a live stream whose reads return -1 finishes this way. Whether 255 or 254 follows
            // depends on MarkEnded.
            if (m_ic->pb && m_ic->pb->error) {
                KRLOG("KRAVPLAY", 1, "ic->pb = 0x%08x   ic->pb->error = %d\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_ic->pb)), m_ic->pb->error);
                // What the decoders still hold belongs to the stream too.
                for (AVCodecContext* dec : {m_audioDec, m_videoDec}) {
                    if (!dec) continue;
                    avcodec_send_packet(dec, nullptr);
                    drain(dec, dec == m_audioDec);
                }
                playOut(true);
                break;
            }
            if (!eof) SleepMs(10);
            continue;
        }
        if (pkt->stream_index == m_audioIndex && m_audioDec) {
            if (avcodec_send_packet(m_audioDec, pkt) >= 0) drain(m_audioDec, true);
        } else if (pkt->stream_index == m_videoIndex && m_videoDec && m_p.hasVideo) {
            if (avcodec_send_packet(m_videoDec, pkt) >= 0) drain(m_videoDec, false);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
}

// Waits until an item may be queued; false when stopped first.
bool CKRMediaDecoder::WaitRoom() {
    // ReadLoop's own limit is tested once per packet, but a packet may yield several frames or
    // blocks. Only the decode thread pushes, so the room found here is still there when the caller
    // pushes.
    while (Queued() >= kMaxQueued) {
        if (m_stop.load()) return false;
        WaitChange([&] { return m_stop.load() || Queued() < kMaxQueued; }, 10);
    }
    return !m_stop.load();
}

void CKRMediaDecoder::NoteQueued() {
    int n = Queued();
    int seen = m_maxQueued.load();
    // A failed exchange reloads seen, so the loop ends as soon as a maximum at least as large is
    // stored.
    while (n > seen && !m_maxQueued.compare_exchange_weak(seen, n)) {
    }
}

// Resamples one frame to the output format and cuts the result into blocks of kAudioBlock bytes.
// What does not fill a block stays in m_collect for the next frame.
void CKRMediaDecoder::DecodeAudio(AVFrame* frame) {
    AVStream* st = m_ic->streams[m_audioIndex];
    // Timestamp times time base gives seconds: 180000 in units of 1/90000 is 2.0.
    double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                   ? NAN
                   : static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base);
    // After a seek, frames before the wanted position are dropped: with a first time of 1.5 s and
    // startMs 2000, those before 3.5 s. Frames without a time are kept.
    if (!m_p.read && m_p.startMs > 0 && !std::isnan(t) && t - m_startSec.load() < m_p.startMs / 1000.0)
        return;
    const int outRate = static_cast<int>(m_p.sampleRate + 0.5);
    const int inChannels = frame->ch_layout.nb_channels;
    if (inChannels <= 0) return;
    // A stream may change its sound format midway, so the resampler is rebuilt whenever rate,
    // sample format or channel count differ from the last frame's.
    if (!m_swr || m_swrInRate != frame->sample_rate || m_swrInFormat != frame->format ||
        m_swrInChannels != inChannels) {
        swr_free(&m_swr);
        AVChannelLayout in{};
        // Such a layout carries only a channel count; the default layout for that count stands in
        // for it.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, inChannels);
        else
            av_channel_layout_copy(&in, &frame->ch_layout);
        AVChannelLayout out{};
        av_channel_layout_default(&out, m_p.channels);
        int r =
            swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_S16, outRate, &in,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (r < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            KRLOG("KRAVPLAY", 6, "the resampler cannot be made\n");
            return;
        }
        m_swrInRate = frame->sample_rate;
        m_swrInFormat = frame->format;
        m_swrInChannels = inChannels;
    }
    // An upper bound that includes samples the resampler still holds from earlier frames, so the
    // output can be larger than this frame alone suggests.
    const int most = swr_get_out_samples(m_swr, frame->nb_samples);
    if (most <= 0) return;
    const int bytesPerSample = 2 * m_p.channels;
    // The buffer only grows and is reused from frame to frame.
    if (m_convertSize < most * bytesPerSample) {
        delete[] m_convert;
        m_convertSize = most * bytesPerSample;
        m_convert = new unsigned char[static_cast<size_t>(m_convertSize)];
    }
    uint8_t* outPtr = m_convert;
    const int n = swr_convert(m_swr, &outPtr, most, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
    if (n <= 0) return;
    const unsigned char* src = m_convert;
    int left = n * bytesPerSample;
    while (left > 0) {
        // With 15000 bytes collected and 4096 new ones, 1384 complete the block and the remaining
        // 2712 begin the next.
        const int take = std::min(left, kAudioBlock - m_collectFill);
        std::memcpy(m_collect + m_collectFill, src, static_cast<size_t>(take));
        m_collectFill += take;
        src += take;
        left -= take;
        if (m_collectFill == kAudioBlock) {
            m_collectFill = 0;
            if (!WaitRoom()) return;
            auto* item = new AudioItem;
            item->size = kAudioBlock;
            item->pts = t;
            std::memcpy(item->data, m_collect, kAudioBlock);
            m_audioQ.Push(item);
            NoteQueued();
            NotifyChange();
        }
    }
}

void CKRMediaDecoder::DecodeVideo(AVFrame* frame) {
    AVStream* st = m_ic->streams[m_videoIndex];
    double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                   ? NAN
                   : static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base);
    if (!m_p.read && m_p.startMs > 0 && !std::isnan(t) && t - m_startSec.load() < m_p.startMs / 1000.0)
        return;
    if (frame->width <= 0 || frame->height <= 0) return;
    // Waits before taking the frame over, so a stop leaves it with ReadLoop, which releases it.
    if (!WaitRoom()) return;
    // The frame is queued as decoded: scaling it here would hold up the
    // decoding of everything behind it.
    AVFrame* held = av_frame_alloc();
    if (!held) return;
    // Moves the buffer references without copying pixels and leaves the read loop's frame blank
    // for reuse.
    av_frame_move_ref(held, frame);
    auto* item = new VideoItem{t, held};
    m_videoQ.Push(item);
    NoteQueued();
    NotifyChange();
}

// Called on the video show thread only, which owns both the scaler and the picture. The picture is
// made once; the scaler is made again when the size or pixel format of the frames changes.
bool CKRMediaDecoder::ScalePicture(AVFrame* frame) {
    if (!m_picture) {
        m_picture = av_frame_alloc();
        if (!m_picture) return false;
        m_picture->format = AV_PIX_FMT_BGR24;
        m_picture->width = m_p.width;
        m_picture->height = m_p.height;
        // Rows packed (width x 3 bytes), as the video callback reads them.
        if (av_frame_get_buffer(m_picture, 1) < 0 || m_picture->linesize[0] != m_p.width * 3) {
            av_frame_free(&m_picture);
            KRLOG("KRAVPLAY", 6, "no memory for a picture\n");
            return false;
        }
    }
    if (m_sws && (m_swsW != frame->width || m_swsH != frame->height || m_swsFormat != frame->format)) {
        sws_freeContext(m_sws);
        m_sws = nullptr;
    }
    if (!m_sws) {
        // Built through options because the thread count has to be set before the context is
        // initialised. On 8 processors 4 threads are used, on 2 just 2.
        m_sws = sws_alloc_context();
        if (m_sws) {
            av_opt_set_int(m_sws, "srcw", frame->width, 0);
            av_opt_set_int(m_sws, "srch", frame->height, 0);
            av_opt_set_int(m_sws, "src_format", frame->format, 0);
            av_opt_set_int(m_sws, "dstw", m_p.width, 0);
            av_opt_set_int(m_sws, "dsth", m_p.height, 0);
            av_opt_set_int(m_sws, "dst_format", AV_PIX_FMT_BGR24, 0);
            av_opt_set_int(m_sws, "sws_flags", SWS_BICUBIC, 0);
            av_opt_set_int(m_sws, "threads", std::min(std::max(av_cpu_count(), 1), kMaxScaleThreads), 0);
            if (sws_init_context(m_sws, nullptr, nullptr) < 0) {
                sws_freeContext(m_sws);
                m_sws = nullptr;
            }
        }
        if (!m_sws) {
            KRLOG("KRAVPLAY", 6, "the scaler cannot be made\n");
            return false;
        }
        m_swsW = frame->width;
        m_swsH = frame->height;
        m_swsFormat = frame->format;
    }
    return sws_scale_frame(m_sws, m_picture, frame) >= 0;
}

// Runs after the show threads are joined and copes with whatever a failed open left unset.
void CKRMediaDecoder::CloseAll() {
    avcodec_free_context(&m_audioDec);
    avcodec_free_context(&m_videoDec);
    // The input goes first, since it still refers to m_io through its pb.
    if (m_ic) avformat_close_input(&m_ic);
    if (m_io) {
        // Freed through the context, since FFmpeg may have replaced the buffer that m_ioBuffer
        // pointed to; m_ioBuffer itself is just cleared.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    m_ioBuffer = nullptr;
    swr_free(&m_swr);
    delete[] m_collect;
    m_collect = nullptr;
    delete[] m_convert;
    m_convert = nullptr;
    m_convertSize = 0;
}

bool CKRMediaDecoder::ShowSleep(double ms) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0));
    std::unique_lock<std::mutex> lk(m_changeLock);
    // Other notifications wake the wait but do not end it, as the predicate looks at m_showStop
    // alone. The result is true when the full time passed.
    return !m_change.wait_until(lk, until, [&] { return m_showStop.load(); });
}

// Offers blocks to the callback in queue order and spaces them by the difference of their times.
void CKRMediaDecoder::AudioShowThread() {
    KRLOG("KRAVPLAY", 0, "audio_show_thread start!\n");
    bool first = true;
    bool havePrev = false;
    double prevPts = 0.0;
    std::chrono::steady_clock::time_point prevHanded;
    while (!m_showStop.load()) {
        // Paused: what is queued waits too, so the sound stops at once.
        if (m_pause.load()) {
            // Forgets the previous block, so the time spent paused does not count towards the next
            // one.
            havePrev = false;
            WaitChange([&] { return m_showStop.load() || !m_pause.load(); }, 10);
            continue;
        }
        void* p = nullptr;
        // Raised before the pop so that playOut never sees an empty queue while a block is in
        // hand.
        m_audioBusy.store(true);
        if (!m_audioQ.Pop(&p) || !p) {
            m_audioBusy.store(false);
            NotifyChange();
            WaitChange([&] { return m_showStop.load() || m_pause.load() || m_audioQ.GetCount() > 0; }, 10);
            continue;
        }
        NotifyChange();  // room for the decoder
        auto* item = static_cast<AudioItem*>(p);
        // Set before the block is offered, so pictures due at this time are released while the
        // callback may still be refusing it.
        if (!std::isnan(item->pts)) m_audioClock.store(item->pts);
        bool taken = false;
        while (!m_showStop.load()) {
            if (!m_p.audio || m_p.audio(m_p.user, item->size, item->data) == 0) {
                taken = true;
                break;
            }
            ShowSleep(2);
        }
        if (taken && first) {
            first = false;
            if (m_p.audio) m_p.audio(m_p.user, m_videoIndex >= 0 ? 0 : 1, nullptr);
        }
        if (taken && !std::isnan(item->pts)) {
            if (havePrev && m_p.paced) {
                // The time between the two blocks' times must have passed
                // since the previous one was handed over.
                const double want = (item->pts - prevPts) * 1000.0;
                const double gone =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - prevHanded)
                        .count();
                // Stereo at 44100 Hz puts about 92.9 ms into a block; if 30 ms have gone, this
                // waits 62.9 ms. Times that run backwards, or jump ahead by 10 s or more, cause no
                // wait.
                if (want > gone && want < 10000.0) ShowSleep(want - gone);
            }
            // Counted from the end of this pause: blocks keep one block of
            // lead and go out at the rate of their times.
            havePrev = true;
            prevPts = item->pts;
            prevHanded = std::chrono::steady_clock::now();
        }
        FreeAudioItem(item);
        m_audioBusy.store(false);
        NotifyChange();
    }
    KRLOG("KRAVPLAY", 0, "audio_show_thread end!\n");
}

// Shows each picture when the audio clock reaches its time, or by its own clock when no sound
// stream is open.
void CKRMediaDecoder::VideoShowThread() {
    KRLOG("KRAVPLAY", 0, "video_show_thread start!\n");
    bool first = true;
    // Without sound the pictures keep their own time.
    bool haveBase = false;
    double basePts = 0.0;
    std::chrono::steady_clock::time_point baseAt;
    while (!m_showStop.load()) {
        if (m_pause.load()) {
            haveBase = false;  // the pictures after the pause take a new base
            WaitChange([&] { return m_showStop.load() || !m_pause.load(); }, 10);
            continue;
        }
        void* p = nullptr;
        m_videoBusy.store(true);
        if (!m_videoQ.Pop(&p) || !p) {
            m_videoBusy.store(false);
            NotifyChange();
            WaitChange([&] { return m_showStop.load() || m_pause.load() || m_videoQ.GetCount() > 0; }, 10);
            continue;
        }
        NotifyChange();  // room for the decoder
        auto* item = static_cast<VideoItem*>(p);
        // Scaled before its time comes, so that it is shown on time.
        const bool scaled = ScalePicture(item->frame);
        if (!m_p.paced) {
            // Shown as soon as decoded.
        } else if (m_audioIndex >= 0) {
            // The sound is the master; but when the decoder waits for room
            // and no sound is queued, the clock cannot move: show.
            while (!m_showStop.load()) {
                const double c = m_audioClock.load();
                // The picture waits only while a known clock is behind it. Before the first timed
                // block the clock is -1, and a NAN picture time fails the comparison, so in both
                // cases it is shown at once.
                if (!(c > 0 && c < item->pts)) break;
                if (m_audioQ.GetCount() == 0 && Queued() >= kMaxQueued) break;
                // No more sound comes: the last pictures go out at once.
                if (m_inputDone.load() && m_audioQ.GetCount() == 0 && !m_audioBusy.load()) break;
                SleepMs(2);
            }
        } else if (!std::isnan(item->pts)) {
            const auto now = std::chrono::steady_clock::now();
            // The first picture, or one earlier than the base as when a file starts again, becomes
            // the new base and is shown at once.
            if (!haveBase || item->pts < basePts) {
                haveBase = true;
                basePts = item->pts;
                baseAt = now;
            } else {
                const double due = (item->pts - basePts) * 1000.0;
                const double gone = std::chrono::duration<double, std::milli>(now - baseAt).count();
                // With a base of 10.0 s and a picture at 10.4 s, 250 ms after the base was shown,
                // this waits 150 ms. Measuring from the base keeps small delays from adding up.
                if (due > gone && due - gone < 10000.0) ShowSleep(due - gone);
            }
        }
        if (!m_showStop.load()) {
            if (!std::isnan(item->pts)) m_videoClock.store(item->pts);
            if (m_p.video && scaled) {
                m_p.video(m_p.user, m_p.width, m_p.height, m_picture->data[0]);
                if (first) m_p.video(m_p.user, 0, 0, nullptr);
            }
            // A picture that could not be scaled does not use up the first-picture call.
            if (scaled) first = false;
        }
        FreeVideoItem(item);
        m_videoBusy.store(false);
        NotifyChange();
    }
    // Released here because this thread is their only user; CloseAll does not touch them.
    sws_freeContext(m_sws);
    m_sws = nullptr;
    av_frame_free(&m_picture);
    KRLOG("KRAVPLAY", 0, "video_show_thread end!\n");
}
