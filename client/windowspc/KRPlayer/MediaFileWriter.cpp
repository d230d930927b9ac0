/*
 * Turns PCM blocks and BGR pictures into encoded packets and interleaves them in one container.
 * Open builds the streams, writes the header and only then clears m_stopped and starts the picture
 * thread. From there WriteAudio and EncodePicture work under separate side locks, hand frames to
 * Encode and meet in WritePacket, where m_packetLock serialises the muxer. Close joins the thread,
 * takes both side locks, drains the encoders and writes the trailer before Release frees
 * everything. The audio side is locked before the video side, and the picture or packet lock comes
 * last.
 */
#include "MediaFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "KRLog.h"

// INT64_MIN stands for "no packet written yet"; WritePacket tests for it before it compares times.
MediaFileWriter::MediaFileWriter() : m_lastVideoDts(INT64_MIN), m_lastAudioDts(INT64_MIN) {}

MediaFileWriter::~MediaFileWriter() {
    Close();
}

bool MediaFileWriter::Fail(const char* text) {
    m_error = text;
    KRLOG("MediaFileWriter", 6, "%s\n", text);
    Release();
    return false;
}

bool MediaFileWriter::Open(const char* path, int width, int height) {
    Close();
    m_error.clear();
    if (!path || !*path) return Fail("打开输出文件失败");
    // Both sizes become 0 unless both are positive: 320 x 0 gives 0 x 0, and m_input, the video
    // stream and the thread are then left out.
    m_width = width > 0 && height > 0 ? width : 0;
    m_height = m_width ? height : 0;
    if (m_width) {
        m_input = new unsigned char[static_cast<size_t>(m_width) * m_height * 3]();
        m_yuv = av_frame_alloc();
        if (!m_yuv) return Fail("Could not allocate video frame");
        m_yuv->format = AV_PIX_FMT_YUV420P;
        m_yuv->width = m_width;
        m_yuv->height = m_height;
        if (av_frame_get_buffer(m_yuv, 0) < 0) return Fail("Could not allocate raw picture buffer");
    }
    const AVOutputFormat* fmt = av_guess_format(nullptr, path, nullptr);
    if (!fmt) {
        fprintf(stderr, "Could' not deduce output format from file extension: using MPEG.\n");
        fmt = av_guess_format("mpeg", nullptr, nullptr);
    }
    if (!fmt) return Fail("打开编码器失败");
    if (avformat_alloc_output_context2(&m_oc, fmt, nullptr, path) < 0 || !m_oc) return Fail("打开编码器失败");
    // The container's default codecs only tell whether it takes video or audio; the streams
    // themselves are MPEG-4 and MP2 regardless. A false return has already gone through Fail.
    if (fmt->video_codec != AV_CODEC_ID_NONE && m_width && !AddVideoStream()) return false;
    if (fmt->audio_codec != AV_CODEC_ID_NONE && !AddAudioStream()) return false;
    if (!(fmt->flags & AVFMT_NOFILE) && avio_open(&m_oc->pb, path, AVIO_FLAG_WRITE) < 0)
        return Fail("打开输出文件失败");
    // The streams have to exist before the header is written. The muxer may change their time_base
    // here, which is why Encode rescales each packet.
    if (avformat_write_header(m_oc, nullptr) < 0) return Fail("写入输出文件头失败");
    m_frameCount.store(0);
    m_audioPts = 0;
    m_pcmFill = 0;
    m_lastVideoDts = m_lastAudioDts = INT64_MIN;
    {
        std::lock_guard<std::mutex> g(m_pictureLock);
        m_newPicture = m_havePicture = false;
    }
    // Cleared before the thread starts, since TimerThread leaves its loop at once while this is
    // true.
    m_stopped.store(false);
    if (m_videoEnc) {
        try {
            m_timer = std::thread(&MediaFileWriter::TimerThread, this);
        } catch (const std::system_error&) {
            m_stopped.store(true);
            return Fail("打开编码器失败");
        }
    }
    m_error.clear();
    return true;
}

bool MediaFileWriter::AddVideoStream() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) return Fail("Could not find codec");
    m_videoSt = avformat_new_stream(m_oc, nullptr);
    if (!m_videoSt) return Fail("Could not allocate stream");
    m_videoEnc = avcodec_alloc_context3(codec);
    if (!m_videoEnc) return Fail("Could not allocate stream");
    AVCodecContext* c = m_videoEnc;
    c->bit_rate = 210000;
    // Equal minimum, maximum and target ask for a constant rate. The buffer holds one second of
    // it, 210000 bits, and starts three quarters full at 157500.
    c->rc_max_rate = 210000;
    c->rc_min_rate = 210000;
    c->rc_buffer_size = 210000;
    c->rc_initial_buffer_occupancy = 157500;
    c->width = m_width;
    c->height = m_height;
    c->time_base = AVRational{1, 10};
    c->framerate = AVRational{10, 1};
    c->gop_size = 300;
    c->max_b_frames = 2;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Must come before avcodec_open2: containers with this flag want the codec headers in the
    // stream parameters, and avcodec_parameters_from_context copies them from the opened encoder.
    if (m_oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) return Fail("Could not open video codec");
    if (avcodec_parameters_from_context(m_videoSt->codecpar, c) < 0)
        return Fail("Could not open video codec");
    m_videoSt->time_base = c->time_base;
    m_videoSt->avg_frame_rate = c->framerate;
    return true;
}

bool MediaFileWriter::AddAudioStream() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!codec) return Fail("Could not find codec");
    m_audioSt = avformat_new_stream(m_oc, nullptr);
    if (!m_audioSt) return Fail("Could not allocate stream");
    m_audioEnc = avcodec_alloc_context3(codec);
    if (!m_audioEnc) return Fail("Could not allocate stream");
    AVCodecContext* c = m_audioEnc;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    c->bit_rate = 64000;
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, 2);
    c->time_base = AVRational{1, 44100};
    if (m_oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) return Fail("Could not open audio codec");
    if (avcodec_parameters_from_context(m_audioSt->codecpar, c) < 0)
        return Fail("Could not open audio codec");
    m_audioSt->time_base = c->time_base;
    m_audioFrame = av_frame_alloc();
    if (!m_audioFrame) return Fail("Could not allocate video frame");
    m_audioFrame->format = c->sample_fmt;
    m_audioFrame->sample_rate = c->sample_rate;
    // frame_size is known only once the encoder is open; for MP2 it is 1152 samples per channel.
    m_audioFrame->nb_samples = c->frame_size;
    av_channel_layout_copy(&m_audioFrame->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(m_audioFrame, 0) < 0) return Fail("Could not allocate video frame");
    return true;
}

// Serialises both sides on the muxer. lastDts belongs to one stream and is in that stream's time
// base. With a last dts of 7, a packet with dts 7 and pts 7 leaves as dts 8 and pts 8.
bool MediaFileWriter::WritePacket(AVStream* st, AVPacket* pkt, int64_t* lastDts) {
    std::lock_guard<std::mutex> g(m_packetLock);
    pkt->stream_index = st->index;
    // Decoding times must rise; a presentation time never comes before one.
    if (pkt->dts != AV_NOPTS_VALUE) {
        if (*lastDts != INT64_MIN && pkt->dts <= *lastDts) pkt->dts = *lastDts + 1;
        if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
        *lastDts = pkt->dts;
    }
    return av_interleaved_write_frame(m_oc, pkt) >= 0;
}

bool MediaFileWriter::Encode(AVCodecContext* enc, AVStream* st, AVFrame* frame, int64_t* lastDts) {
    if (avcodec_send_frame(enc, frame) < 0) return false;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return false;
    bool ok = true;
    // One frame in may yield no packet or several, because B-pictures hold frames back. The loop
    // drains until the encoder wants more input (EAGAIN) or, after a null frame, is empty (EOF).
    for (;;) {
        const int r = avcodec_receive_packet(enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ok = false;
            break;
        }
        // Encoder ticks become stream ticks: picture 5 at 1/10 is 45000 in a stream at 1/90000.
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        ok = WritePacket(st, pkt, lastDts);
        av_packet_unref(pkt);
        if (!ok) break;
    }
    av_packet_free(&pkt);
    return ok;
}

// Collects PCM until a whole encoder frame is there. With 1152 samples, 2 channels and 2 bytes a
// frame takes 4608 bytes, so 10000 bytes into an empty buffer encode two frames (9216) and keep
// 784 for the next call.
void MediaFileWriter::WriteAudio(const unsigned char* pcm, int length) {
    if (m_stopped.load() || !pcm || length <= 0) return;
    std::lock_guard<std::mutex> g(m_audioSide);
    // Checked again under the lock, as Close may have freed the encoder while this call waited.
    if (m_stopped.load() || !m_audioEnc) return;
    const int take = std::min(length, kAudioBufferSize - m_pcmFill);
    std::memcpy(m_pcm + m_pcmFill, pcm, static_cast<size_t>(take));
    m_pcmFill += take;
    const int frameBytes = m_audioEnc->ch_layout.nb_channels * m_audioEnc->frame_size * 2;
    int used = 0;
    while (m_pcmFill - used >= frameBytes) {
        // The encoder may still hold a reference to the buffer of the previous frame; writing into
        // it would change samples already sent.
        if (av_frame_make_writable(m_audioFrame) < 0) break;
        std::memcpy(m_audioFrame->data[0], m_pcm + used, static_cast<size_t>(frameBytes));
        m_audioFrame->pts = m_audioPts;
        // Counts samples, matching the 1/44100 time base. Time stamp and read position move on
        // before Encode, so a frame that fails is not sent again.
        m_audioPts += m_audioEnc->frame_size;
        used += frameBytes;
        if (!Encode(m_audioEnc, m_audioSt, m_audioFrame, &m_lastAudioDts)) {
            KRLOG("MediaFileWriter", 6, "Error encoding audio frame!!!!!!!!!!!\n");
            break;
        }
    }
    std::memmove(m_pcm, m_pcm + used, static_cast<size_t>(m_pcmFill - used));
    m_pcmFill -= used;
}

// Copies the picture, so the caller may reuse its buffer on return. Rows must be packed without
// padding: 320 x 240 reads exactly 230400 bytes.
void MediaFileWriter::SetPicture(const unsigned char* picture) {
    if (!picture) return;
    std::lock_guard<std::mutex> g(m_pictureLock);
    if (!m_input) return;
    std::memcpy(m_input, picture, static_cast<size_t>(m_width) * m_height * 3);
    m_newPicture = true;
    m_havePicture = true;
}

void MediaFileWriter::TimerThread() {
    // Absolute deadlines: a slow encode does not shift the ones after it.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> lk(m_timerLock);
    while (!m_stopped.load()) {
        if (m_timerCv.wait_until(lk, next, [this] { return m_stopped.load(); })) break;
        next += std::chrono::milliseconds(100);
        // Released while encoding, so Close can set m_stopped without waiting for a picture to
        // finish.
        lk.unlock();
        EncodePicture();
        lk.lock();
    }
}

void MediaFileWriter::EncodePicture() {
    std::lock_guard<std::mutex> g(m_videoSide);
    if (m_stopped.load() || !m_videoEnc) return;
    if (av_frame_make_writable(m_yuv) < 0) return;
    {
        std::lock_guard<std::mutex> p(m_pictureLock);
        // Nothing is encoded before the first SetPicture. After that a tick without a new picture
        // encodes the last one again, which keeps the stream going at 10 a second.
        if (!m_havePicture) return;
        // The size stays the same; only packed BGR becomes the planar 4:2:0 the encoder takes.
        // m_pictureLock covers this step but not the encoding, so SetPicture does not wait for the
        // encoder.
        m_sws = sws_getCachedContext(m_sws, m_width, m_height, AV_PIX_FMT_BGR24, m_width, m_height,
                                     AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!m_sws) {
            KRLOG("MediaFileWriter", 6, "sws_ctx error\n");
            return;
        }
        const uint8_t* src[4] = {m_input, nullptr, nullptr, nullptr};
        const int srcStride[4] = {m_width * 3, 0, 0, 0};
        sws_scale(m_sws, src, srcStride, 0, m_height, m_yuv->data, m_yuv->linesize);
        m_newPicture = false;
    }
    m_yuv->pts = m_frameCount.load();
    if (!Encode(m_videoEnc, m_videoSt, m_yuv, &m_lastVideoDts)) {
        KRLOG("MediaFileWriter", 6, "Error encoding video frame\n");
        return;
    }
    m_frameCount.fetch_add(1);
}

void MediaFileWriter::Close() {
    std::lock_guard<std::mutex> c(m_closeLock);
    {
        std::lock_guard<std::mutex> t(m_timerLock);
        // Set under m_timerLock so that the change cannot fall between the thread's check of
        // m_stopped and its sleep, where the notification would be missed.
        m_stopped.store(true);
    }
    m_timerCv.notify_all();
    // Joined before m_videoSide is taken: the thread needs that lock to finish a picture, so the
    // other order could deadlock.
    if (m_timer.joinable()) m_timer.join();
    std::lock_guard<std::mutex> a(m_audioSide);
    std::lock_guard<std::mutex> v(m_videoSide);
    // m_oc is still set here only after a successful Open, as its failures release it; the trailer
    // may only follow a written header.
    if (m_oc) {
        // What the encoders still hold goes into the file too.
        if (m_videoEnc) Encode(m_videoEnc, m_videoSt, nullptr, &m_lastVideoDts);
        if (m_audioEnc) Encode(m_audioEnc, m_audioSt, nullptr, &m_lastAudioDts);
        av_write_trailer(m_oc);
    }
    Release();
}

// Can run repeatedly, since freed pointers are null afterwards. The output is closed before the
// format context that holds pb is freed. That context owns the streams, so their pointers are just
// cleared.
void MediaFileWriter::Release() {
    avcodec_free_context(&m_videoEnc);
    avcodec_free_context(&m_audioEnc);
    av_frame_free(&m_yuv);
    av_frame_free(&m_audioFrame);
    sws_freeContext(m_sws);
    m_sws = nullptr;
    if (m_oc) {
        if (m_oc->pb && !(m_oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_oc->pb);
        avformat_free_context(m_oc);
        m_oc = nullptr;
    }
    m_videoSt = m_audioSt = nullptr;
    std::lock_guard<std::mutex> p(m_pictureLock);
    delete[] m_input;
    m_input = nullptr;
    m_newPicture = m_havePicture = false;
}

// Passes 0 to 24 send generated pictures, and pass 25 sends null to drain the encoder. Packets are
// written one after another without a container. Failures after the allocations end at done, which
// frees whatever exists.
int MediaFileWriterEncodeTest(const char* path, bool h264) {
    printf("Encode video file %s\n", path);
    const AVCodec* codec = avcodec_find_encoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
    if (!codec) return -1;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    FILE* f = nullptr;
    int result = -1;
    if (!c || !frame || !pkt) goto done;
    c->bit_rate = 400000;
    c->width = 352;
    c->height = 288;
    c->time_base = AVRational{1, 10};
    c->framerate = AVRational{10, 1};
    c->gop_size = 10;
    c->max_b_frames = 1;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Private options such as the preset have to be set before avcodec_open2.
    if (h264) av_opt_set(c->priv_data, "preset", "slow", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) goto done;
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    if (av_frame_get_buffer(frame, 0) < 0) goto done;
    f = fopen(path, "wb");
    if (!f) goto done;
    result = 0;
    for (int i = 0; i <= 25 && result == 0; ++i) {
        AVFrame* in = nullptr;
        if (i < 25) {
            if (av_frame_make_writable(frame) < 0) {
                result = -1;
                break;
            }
            // A moving gradient.
            for (int y = 0; y < c->height; ++y)
                for (int x = 0; x < c->width; ++x) frame->data[0][y * frame->linesize[0] + x] = x + y + i * 3;
            for (int y = 0; y < c->height / 2; ++y)
                for (int x = 0; x < c->width / 2; ++x) {
                    frame->data[1][y * frame->linesize[1] + x] = 128 + y + i * 2;
                    frame->data[2][y * frame->linesize[2] + x] = 64 + x + i * 5;
                }
            frame->pts = i;
            in = frame;
        }
        if (avcodec_send_frame(c, in) < 0) {
            result = -1;
            break;
        }
        for (;;) {
            const int r = avcodec_receive_packet(c, pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) {
                result = -1;
                break;
            }
            printf("Write frame %3d (size=%5d)\n", static_cast<int>(pkt->pts), pkt->size);
            fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f);
            av_packet_unref(pkt);
        }
    }
done:
    if (f) fclose(f);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return result;
}
