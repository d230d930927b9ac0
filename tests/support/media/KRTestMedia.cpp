/*
 * Encodes short synthetic clips with FFmpeg, solid-colour pictures beside a sine tone, and reads
 * media files back to report their streams. The two writing functions share Build, which sets up
 * the muxer and the wanted encoders, feeds frames in time order, flushes and writes the trailer;
 * they differ only in whether the bytes go to a path or a string. The probe is independent of that
 * path and demuxes packets without decoding them. Failures come back as false or an empty string,
 * with a text in the optional error argument.
 */
#include "KRTestMedia.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>

namespace {

std::string AvErr(int r) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(r, buf, sizeof(buf));
    return buf;
}

// Owns every FFmpeg object of one Build call, so any early return releases what exists so far. The
// free functions accept pointers that are still null.
struct Out {
    AVFormatContext* oc = nullptr;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    AVCodecContext* venc = nullptr;
    AVCodecContext* aenc = nullptr;
    AVFrame* vframe = nullptr;
    AVFrame* aframe = nullptr;
    AVPacket* pkt = nullptr;
    int64_t vnext = 0;  // next picture number
    int64_t anext = 0;  // next sample number
    bool memory = false;
    ~Out() {
        avcodec_free_context(&venc);
        avcodec_free_context(&aenc);
        av_frame_free(&vframe);
        av_frame_free(&aframe);
        av_packet_free(&pkt);
        if (oc) {
            if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) {
                uint8_t* buf = nullptr;
                // A dynamic buffer must be closed through its own call, which hands the bytes to
                // the caller to free; a file is closed with avio_closep.
                if (memory) {
                    avio_close_dyn_buf(oc->pb, &buf);
                    av_free(buf);
                } else {
                    avio_closep(&oc->pb);
                }
            }
            avformat_free_context(oc);
        }
    }
};

// Returns false so that callers can report and leave in one statement. With r at 0 there is no
// FFmpeg code and the text stands alone.
bool Fail(std::string* error, const std::string& what, int r = 0) {
    if (error) *error = r ? what + ": " + AvErr(r) : what;
    return false;
}

// Moves every packet the encoder has ready into the muxer. Returns 0 when the encoder wants more
// input or is fully flushed, otherwise the negative FFmpeg code.
int Drain(Out& o, AVCodecContext* enc, AVStream* st) {
    for (;;) {
        int r = avcodec_receive_packet(enc, o.pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        // The muxer may replace the stream's time base when it writes the header, so stamps are
        // converted here: picture 5 at 25 fps becomes 200 in a 1/1000 base.
        av_packet_rescale_ts(o.pkt, enc->time_base, st->time_base);
        o.pkt->stream_index = st->index;
        // Takes over the packet's reference and leaves the packet blank, so the same one serves
        // the next round.
        r = av_interleaved_write_frame(o.oc, o.pkt);
        if (r < 0) return r;
    }
}

// Fills a YUV 4:2:0 frame with one colour using limited-range integer arithmetic. 0xC02020 gives Y
// 85, U 104, V 198.
void FillPicture(AVFrame* f, uint32_t rgb) {
    const int R = (rgb >> 16) & 0xFF, G = (rgb >> 8) & 0xFF, B = rgb & 0xFF;
    const int Y = ((66 * R + 129 * G + 25 * B + 128) >> 8) + 16;
    const int U = ((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128;
    const int V = ((112 * R - 94 * G - 18 * B + 128) >> 8) + 128;
    // Rows are stepped by linesize, which can exceed the width because of padding. The chroma
    // planes below round odd sizes up.
    for (int y = 0; y < f->height; ++y) std::memset(f->data[0] + y * f->linesize[0], Y, f->width);
    for (int y = 0; y < (f->height + 1) / 2; ++y) {
        std::memset(f->data[1] + y * f->linesize[1], U, (f->width + 1) / 2);
        std::memset(f->data[2] + y * f->linesize[2], V, (f->width + 1) / 2);
    }
}

// Computes the sine from the absolute sample number, so the wave continues without a jump from one
// frame to the next. Each channel gets the same value.
void FillTone(AVFrame* f, int64_t first, const KRTestMediaSpec& s) {
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; ++i) {
        const double v =
            s.amplitude * std::sin(2.0 * M_PI * s.toneHz * static_cast<double>(first + i) / s.audioRate);
        for (int c = 0; c < ch; ++c) {
            switch (f->format) {
                case AV_SAMPLE_FMT_FLTP:
                    // The amplitude is in 16-bit units; float samples are scaled to match, so
                    // 16384 becomes 0.5.
                    reinterpret_cast<float*>(f->data[c])[i] = static_cast<float>(v / 32768.0);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    reinterpret_cast<float*>(f->data[0])[i * ch + c] = static_cast<float>(v / 32768.0);
                    break;
                case AV_SAMPLE_FMT_S16P:
                    reinterpret_cast<int16_t*>(f->data[c])[i] = static_cast<int16_t>(v);
                    break;
                default:
                    reinterpret_cast<int16_t*>(f->data[0])[i * ch + c] = static_cast<int16_t>(v);
                    break;
            }
        }
    }
}

bool Build(const KRTestMediaSpec& s, const std::string& path, bool memory, std::string* out,
           std::string* error) {
    Out o;
    int r = avformat_alloc_output_context2(&o.oc, nullptr, s.format.c_str(), memory ? nullptr : path.c_str());
    if (r < 0 || !o.oc) return Fail(error, "no muxer " + s.format, r);
    o.pkt = av_packet_alloc();
    if (!s.videoCodec.empty()) {
        const AVCodec* c = avcodec_find_encoder_by_name(s.videoCodec.c_str());
        if (!c) return Fail(error, "no encoder " + s.videoCodec);
        o.vst = avformat_new_stream(o.oc, nullptr);
        o.venc = avcodec_alloc_context3(c);
        o.venc->width = s.width;
        o.venc->height = s.height;
        o.venc->time_base = AVRational{1, s.fps};
        o.venc->framerate = AVRational{s.fps, 1};
        o.venc->pix_fmt = AV_PIX_FMT_YUV420P;
        o.venc->gop_size = s.fps;
        o.venc->max_b_frames = 0;
        // Such containers keep the codec headers in the file header rather than in the packets.
        // The flag has to be set before the encoder is opened.
        if (o.oc->oformat->flags & AVFMT_GLOBALHEADER) o.venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        if (s.videoCodec == "libx264") av_dict_set(&opts, "preset", "ultrafast", 0);
        r = avcodec_open2(o.venc, c, &opts);
        // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed
        // whether or not opening succeeded.
        av_dict_free(&opts);
        if (r < 0) return Fail(error, "open " + s.videoCodec, r);
        avcodec_parameters_from_context(o.vst->codecpar, o.venc);
        o.vst->time_base = o.venc->time_base;
        o.vframe = av_frame_alloc();
        o.vframe->format = o.venc->pix_fmt;
        o.vframe->width = s.width;
        o.vframe->height = s.height;
        if ((r = av_frame_get_buffer(o.vframe, 0)) < 0) return Fail(error, "picture", r);
    }
    if (!s.audioCodec.empty()) {
        const AVCodec* c = avcodec_find_encoder_by_name(s.audioCodec.c_str());
        if (!c) return Fail(error, "no encoder " + s.audioCodec);
        o.ast = avformat_new_stream(o.oc, nullptr);
        o.aenc = avcodec_alloc_context3(c);
        o.aenc->sample_fmt = c->sample_fmts ? c->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        o.aenc->sample_rate = s.audioRate;
        av_channel_layout_default(&o.aenc->ch_layout, s.audioChannels);
        o.aenc->bit_rate = 64000 * s.audioChannels;
        o.aenc->time_base = AVRational{1, s.audioRate};
        if (o.oc->oformat->flags & AVFMT_GLOBALHEADER) o.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(o.aenc, c, nullptr)) < 0) return Fail(error, "open " + s.audioCodec, r);
        avcodec_parameters_from_context(o.ast->codecpar, o.aenc);
        o.ast->time_base = o.aenc->time_base;
        o.aframe = av_frame_alloc();
        o.aframe->format = o.aenc->sample_fmt;
        av_channel_layout_copy(&o.aframe->ch_layout, &o.aenc->ch_layout);
        o.aframe->sample_rate = s.audioRate;
        // A frame_size of 0 means the encoder accepts any length; 1024 samples is then used.
        o.aframe->nb_samples = o.aenc->frame_size > 0 ? o.aenc->frame_size : 1024;
        if ((r = av_frame_get_buffer(o.aframe, 0)) < 0) return Fail(error, "samples", r);
    }
    if (memory) {
        if ((r = avio_open_dyn_buf(&o.oc->pb)) < 0) return Fail(error, "memory output", r);
        // Set only once the buffer is open, so the destructor picks the matching way to close it.
        o.memory = true;
    } else if (!(o.oc->oformat->flags & AVFMT_NOFILE)) {
        if ((r = avio_open(&o.oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            return Fail(error, "open " + path, r);
    }
    if ((r = avformat_write_header(o.oc, nullptr)) < 0) return Fail(error, "header", r);

    const int64_t pictures = o.venc ? static_cast<int64_t>(std::llround(s.seconds * s.fps)) : 0;
    const int64_t samples = o.aenc ? static_cast<int64_t>(std::llround(s.seconds * s.audioRate)) : 0;
    while (o.vnext < pictures || o.anext < samples) {
        // A finished or absent stream gets a time beyond any real one, so the other is chosen
        // until it ends too.
        const double vt = o.vnext < pictures ? static_cast<double>(o.vnext) / s.fps : 1e18;
        const double at = o.anext < samples ? static_cast<double>(o.anext) / s.audioRate : 1e18;
        // The stream that is behind goes next, pictures first on a tie. At 25 fps and 44100 Hz
        // with 1024-sample frames: picture 0, audio at 0 and 0.023 s, then picture 1 at 0.04 s.
        if (vt <= at) {
            // The encoder may still hold a reference to the previous contents; this gives the
            // frame a buffer of its own before it is overwritten.
            av_frame_make_writable(o.vframe);
            // Integer division changes the colour once a second: at 25 fps pictures 0 to 24 take
            // colour 0 and picture 25 takes colour 1.
            FillPicture(o.vframe, KRTestPictureColor(static_cast<int>(o.vnext / s.fps)));
            o.vframe->pts = o.vnext++;
            if ((r = avcodec_send_frame(o.venc, o.vframe)) < 0 || (r = Drain(o, o.venc, o.vst)) < 0)
                return Fail(error, "video", r);
        } else {
            av_frame_make_writable(o.aframe);
            FillTone(o.aframe, o.anext, s);
            o.aframe->pts = o.anext;
            // Audio advances by whole frames, so it can run past the asked length: one second at
            // 44100 Hz in 1024-sample frames is 44 frames, 45056 samples.
            o.anext += o.aframe->nb_samples;
            if ((r = avcodec_send_frame(o.aenc, o.aframe)) < 0 || (r = Drain(o, o.aenc, o.ast)) < 0)
                return Fail(error, "audio", r);
        }
    }
    // A null frame puts the encoder into flushing, and Drain then collects the packets it held
    // back. This must come before the trailer.
    if (o.venc && ((r = avcodec_send_frame(o.venc, nullptr)) < 0 || (r = Drain(o, o.venc, o.vst)) < 0))
        return Fail(error, "video flush", r);
    if (o.aenc && ((r = avcodec_send_frame(o.aenc, nullptr)) < 0 || (r = Drain(o, o.aenc, o.ast)) < 0))
        return Fail(error, "audio flush", r);
    if ((r = av_write_trailer(o.oc)) < 0) return Fail(error, "trailer", r);
    if (memory) {
        uint8_t* buf = nullptr;
        const int n = avio_close_dyn_buf(o.oc->pb, &buf);
        // The buffer is already closed; clearing the pointer keeps the destructor from closing it
        // a second time.
        o.oc->pb = nullptr;
        if (out) out->assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
        av_free(buf);
    }
    return true;
}

}  // namespace

// The colours repeat after six, so 7 gives the same as 1. The unsigned cast keeps a negative
// number from producing a negative index.
uint32_t KRTestPictureColor(int n) {
    static const uint32_t kColors[] = {0xC02020, 0x20C020, 0x2020C0, 0xC0C020, 0x20C0C0, 0xC020C0};
    return kColors[static_cast<unsigned>(n) % (sizeof(kColors) / sizeof(kColors[0]))];
}

bool KRWriteTestMedia(const KRTestMediaSpec& media, const std::string& path, std::string* error) {
    return Build(media, path, false, nullptr, error);
}

std::string KRMakeTestMedia(const KRTestMediaSpec& media, std::string* error) {
    std::string bytes;
    if (!Build(media, std::string(), true, &bytes, error)) return std::string();
    return bytes;
}

// Replaces the contents of out, which must not be null, once the file is open and its streams are
// known; on failure it is left untouched.
bool KRProbeTestMedia(const std::string& path, KRProbedFile* out, std::string* error) {
    AVFormatContext* ic = nullptr;
    int r = avformat_open_input(&ic, path.c_str(), nullptr, nullptr);
    if (r < 0) return Fail(error, "open " + path, r);
    if ((r = avformat_find_stream_info(ic, nullptr)) < 0) {
        // Needed here but not above, because avformat_open_input frees the context itself when it
        // fails.
        avformat_close_input(&ic);
        return Fail(error, "stream info", r);
    }
    out->format = ic->iformat->name;
    out->streams.clear();
    // INT64_MIN marks a stream that has not yet shown a decoding time, so its first packet is not
    // compared with anything.
    std::vector<int64_t> lastDts(ic->nb_streams, INT64_MIN);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters* p = ic->streams[i]->codecpar;
        KRProbedStream s;
        s.codec = avcodec_get_name(p->codec_id);
        s.video = p->codec_type == AVMEDIA_TYPE_VIDEO;
        s.width = p->width;
        s.height = p->height;
        s.fps = av_q2d(ic->streams[i]->avg_frame_rate);
        // Falls back to the stream's base rate when no average is known.
        if (s.fps <= 0) s.fps = av_q2d(ic->streams[i]->r_frame_rate);
        s.sampleRate = p->sample_rate;
        s.channels = p->ch_layout.nb_channels;
        s.bitRate = p->bit_rate;
        out->streams.push_back(s);
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        auto& s = out->streams[static_cast<size_t>(pkt->stream_index)];
        ++s.packets;
        int64_t& last = lastDts[static_cast<size_t>(pkt->stream_index)];
        if (pkt->dts != AV_NOPTS_VALUE) {
            // Equal stamps count as a break too: 0, 40, 40 clears the flag. Packets without a
            // decoding time are counted but not compared.
            if (last != INT64_MIN && pkt->dts <= last) s.dtsIncreasing = false;
            last = pkt->dts;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return true;
}
