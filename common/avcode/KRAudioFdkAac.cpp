/*
 * Converts between 16-bit PCM and raw AAC frames with FFmpeg, each frame being stored behind a
 * two-byte little-endian length. Open builds the decoder and then the encoder, and the two sides
 * keep separate contexts, frames, packets and converters until Close. Encode cuts PCM into input
 * frames for EncodeFrame, which converts and encodes them and queues packets that come out early.
 * Decode walks the entries, hands their payloads to DecodeFrame and appends the PCM to the
 * caller's buffer. Nothing here locks, so calls on one object must not overlap.
 */
#include "KRAudioFdkAac.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "KRByteOrder.h"
#include "KRLog.h"

namespace {

// The position in this table goes into the audio configuration, so the order must stay as it is:
// 44100 is at position 4.
const int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                         22050, 16000, 12000, 11025, 8000,  7350};

// Looks for an exact match; an unlisted rate such as 44000 gives -1, and EncOpen then refuses it.
int RateIndex(int rate) {
    for (int i = 0; i < static_cast<int>(sizeof(kAacRates) / sizeof(kAacRates[0])); ++i) {
        if (kAacRates[i] == rate) return i;
    }
    return -1;
}

// Decoder configurations that do not depend on the stream: the sender's
// settings are fixed (44100 Hz stereo).
const unsigned char kAscLc[] = {0x12, 0x10};
const unsigned char kAscEld[] = {0xF8, 0xE8, 0x40, 0x00};

// Frees one side's converter, frame, packet and codec, each when present.
void FreeCodecState(SwrContext** swr, AVFrame** frame, AVPacket** pkt, AVCodecContext** ctx) {
    // FFmpeg's free functions also set the caller's pointer to null, so closing twice, or after a
    // half-finished open, does no harm.
    if (*swr) swr_free(swr);
    if (*frame) av_frame_free(frame);
    if (*pkt) av_packet_free(pkt);
    if (*ctx) avcodec_free_context(ctx);
}

}  // namespace

int CKRAudioCodeIFace::Open(int channels, int bits, int rate, int, int) {
    m_nChannels = static_cast<uint16_t>(channels);
    m_nBitsPerSample = static_cast<uint16_t>(bits);
    m_nSampleRate = static_cast<uint32_t>(rate);
    return 1;
}

int CKRAudioCodeIFace::GetAudioSpecificConfig(unsigned char*, int) {
    return 0;
}

int CKRAudioCodeIFace::Close() {
    m_nChannels = 0;
    m_nBitsPerSample = 0;
    m_nSampleRate = 0;
    return 0;
}

CKRAudioFdkAac::CKRAudioFdkAac() : m_nDefChannels(2), m_nDefBits(16), m_nDefRate(44100), m_nBufSize(16384) {}

CKRAudioFdkAac::~CKRAudioFdkAac() {
    Close();
}

// Closes first, so that opening again does not leak the old state. If the decoder, the encoder or
// the buffer size is refused, whatever was already built is closed again and the result is 0.
int CKRAudioFdkAac::Open(int channels, int bits, int rate, int bufSize, int kind) {
    Close();
    m_nKind = kind;
    if (DecOpen(kind) != 1 || EncOpen(bits, rate, kind) != 1 || bufSize <= 0) {
        Close();
        return 0;
    }
    m_nBufSize = bufSize;
    // bufSize limits the PCM that one DecodeToCallback call can deliver.
    m_pcmOut.assign(static_cast<size_t>(bufSize), 0);
    m_encOut.assign(kEncOutSize, 0);
    CKRAudioCodeIFace::Open(channels, bits, rate, bufSize, kind);
    return 1;
}

// clear alone would keep the memory, hence the shrinking. An empty m_pcmOut also makes
// DecodeToCallback refuse to run.
int CKRAudioFdkAac::Close() {
    DecClose();
    EncClose();
    m_pcmOut.clear();
    m_pcmOut.shrink_to_fit();
    m_encOut.clear();
    m_encOut.shrink_to_fit();
    return CKRAudioCodeIFace::Close();
}

// Builds the encoder, a reusable frame and packet, and the converter from interleaved 16-bit to
// planar float samples. Once the context exists, a failing step calls EncClose, so a result of 0
// leaves nothing of the encoder allocated.
int CKRAudioFdkAac::EncOpen(int bits, int rate, int kind) {
    if (kind != 1 && kind != 2) {
        KRLOG("AAC-ENC", 6, "mfEncOpen failed with invalid aac type:%d!\n", kind);
        return 0;
    }
    if (kind == 2) {
        // FFmpeg's encoder codes AAC-LC only.
        KRLOG("AAC-ENC", 6, "mfEncOpen failed, aac type:%d has no encoder!\n", kind);
        return 0;
    }
    // The channel count follows the sample width, as the senders expect
    // (2 for the 16-bit stereo they use).
    int channels = bits / 8;
    // From 1 to 6 the AAC channel configuration number equals the channel count, so the count can
    // go straight into m_asc below.
    if (channels < 1 || channels > 6) {
        KRLOG("AAC-ENC", 6, "mfEncOpen failed with invalid nDataBits type:%d!\n", bits);
        return 0;
    }
    int rateIdx = RateIndex(rate);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec || rateIdx < 0) {
        KRLOG("AAC-ENC", 6, "aacEncOpen failed!\n");
        return 0;
    }
    m_pEnc = avcodec_alloc_context3(codec);
    if (!m_pEnc) {
        KRLOG("AAC-ENC", 6, "aacEncOpen failed!\n");
        return 0;
    }
    m_pEnc->profile = FF_PROFILE_AAC_LOW;
    m_pEnc->sample_rate = rate;
    av_channel_layout_default(&m_pEnc->ch_layout, channels);
    m_pEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_pEnc->bit_rate = 32000;
    m_pEnc->time_base = AVRational{1, rate};
    if (avcodec_open2(m_pEnc, codec, nullptr) < 0) {
        KRLOG("AAC-ENC", 6, "aacEncoder_SetParam failed!\n");
        EncClose();
        return 0;
    }
    m_nFrameLength = m_pEnc->frame_size > 0 ? m_pEnc->frame_size : 1024;
    m_nEncChannels = channels;

    m_pEncFrame = av_frame_alloc();
    m_pEncPkt = av_packet_alloc();
    if (!m_pEncFrame || !m_pEncPkt) {
        KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
        EncClose();
        return 0;
    }
    // av_frame_get_buffer works out the buffer sizes from the sample count, format and channel
    // layout, so these must be set before it.
    m_pEncFrame->nb_samples = m_nFrameLength;
    m_pEncFrame->format = AV_SAMPLE_FMT_FLTP;
    m_pEncFrame->sample_rate = rate;
    av_channel_layout_copy(&m_pEncFrame->ch_layout, &m_pEnc->ch_layout);
    if (av_frame_get_buffer(m_pEncFrame, 0) < 0) {
        KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
        EncClose();
        return 0;
    }
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    // Rate and layout are the same on both sides, so only the sample format changes. EncodeFrame
    // relies on this when it expects as many samples out as it put in.
    if (swr_alloc_set_opts2(&m_pEncSwr, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout, AV_SAMPLE_FMT_S16, rate,
                            0, nullptr) < 0 ||
        swr_init(m_pEncSwr) < 0) {
        av_channel_layout_uninit(&layout);
        KRLOG("AAC-ENC", 6, "aacEncInfo failed!\n");
        EncClose();
        return 0;
    }
    av_channel_layout_uninit(&layout);

    // Raw AAC-LC configuration: object type, rate index, channel configuration.
    const int asc = (2 << 11) | (rateIdx << 7) | (channels << 3);
    // For 44100 Hz stereo this is 4096 + 512 + 16 = 4624, or 0x1210, the same two bytes as kAscLc.
    krbo::PutBe16(m_asc, static_cast<uint16_t>(asc));
    m_nAscLen = 2;

    // bits / 8 is the channel count and the 2 is the bytes per sample: 16 bits and 1024 samples
    // per channel give 2 * 1024 * 2 = 4096 bytes.
    m_nInputFrameSize = bits / 8 * m_nFrameLength * 2;
    m_encIn.assign(static_cast<size_t>(m_nInputFrameSize), 0);
    m_nEncPts = 0;
    m_encPending.clear();
    return 1;
}

// Drops the queued packets too, so that a new encoder cannot send out frames of the previous one.
void CKRAudioFdkAac::EncClose() {
    FreeCodecState(&m_pEncSwr, &m_pEncFrame, &m_pEncPkt, &m_pEnc);
    m_encPending.clear();
    m_encIn.clear();
    m_nAscLen = 0;
    m_nInputFrameSize = 2048;
}

// Raw AAC frames carry no header that describes them, so the decoder gets one of the fixed
// configurations above as its extradata, chosen by kind.
int CKRAudioFdkAac::DecOpen(int kind) {
    const unsigned char* asc = nullptr;
    int ascLen = 0;
    if (kind == 1) {
        asc = kAscLc;
        ascLen = sizeof(kAscLc);
    } else if (kind == 2) {
        asc = kAscEld;
        ascLen = sizeof(kAscEld);
    } else {
        KRLOG("AAC-DEC", 6, "mfDecOpen failed with invalid aac type:%d!\n", kind);
        return 0;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    m_pDec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!m_pDec) {
        KRLOG("AAC-DEC", 6, "mfDecOpen failed aacDecoder_ConfigRaw failed %d!\n", -1);
        return 0;
    }
    // avcodec_free_context releases extradata, so it must come from FFmpeg's allocator. FFmpeg
    // also requires the zeroed padding, because its readers may run past the end of the data.
    m_pDec->extradata =
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(ascLen) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_pDec->extradata) {
        DecClose();
        return 0;
    }
    std::memcpy(m_pDec->extradata, asc, static_cast<size_t>(ascLen));
    m_pDec->extradata_size = ascLen;
    int err = avcodec_open2(m_pDec, codec, nullptr);
    if (err < 0) {
        KRLOG("AAC-DEC", 6, "mfDecOpen failed aacDecoder_ConfigRaw failed %d!\n", err);
        DecClose();
        return 0;
    }
    // The rate shows with the first decoded frame; the channels come from the configuration.
    if (m_pDec->ch_layout.nb_channels <= 0) {
        KRLOG("AAC-DEC", 6, "mfDecOpen failed aacDecoder_GetStreamInfo failed!\n");
        DecClose();
        return 0;
    }
    m_pDecFrame = av_frame_alloc();
    m_pDecPkt = av_packet_alloc();
    if (!m_pDecFrame || !m_pDecPkt) {
        DecClose();
        return 0;
    }
    m_timeData.assign(kTimeDataSize, 0);
    m_aacFrame.assign(kAacFrameSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return 1;
}

void CKRAudioFdkAac::DecClose() {
    FreeCodecState(&m_pDecSwr, &m_pDecFrame, &m_pDecPkt, &m_pDec);
    m_timeData.clear();
    m_aacFrame.clear();
}

// The buffer must have at least kAscSize (64) bytes, although just m_nAscLen of them are written,
// 2 after a successful EncOpen. Returns the number written, or 0.
int CKRAudioFdkAac::GetAudioSpecificConfig(unsigned char* buf, int size) {
    if (!buf || size < kAscSize) {
        KRLOG("AAC-ENC", 6, "GetAudioSpecificConfig failed, bufsize:%d is invalid!\n", size);
        return 0;
    }
    if (!m_pEnc || m_nAscLen <= 0) {
        KRLOG("AAC-ENC", 6, "AAC enc is not invalid when call GetAudioSpecificConfig!\n");
        return 0;
    }
    std::memcpy(buf, m_asc, static_cast<size_t>(m_nAscLen));
    return m_nAscLen;
}

// Encodes one input frame into one entry's bytes; an encoder that has not
// yet produced output gives an empty entry.
int CKRAudioFdkAac::EncodeFrame(const unsigned char* pcm, unsigned char* entry, int* entryLen) {
    *entryLen = 0;
    std::memcpy(m_encIn.data(), pcm, m_encIn.size());
    // The encoder may still hold a reference to the samples of the previous call; this gives the
    // frame buffers of its own before they are overwritten.
    if (av_frame_make_writable(m_pEncFrame) < 0) {
        KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
        return 0;
    }
    const uint8_t* in[1] = {m_encIn.data()};
    if (swr_convert(m_pEncSwr, m_pEncFrame->data, m_nFrameLength, in, m_nFrameLength) != m_nFrameLength) {
        KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
        return 0;
    }
    // Timestamps count samples, in line with the time base of 1/rate: 0, 1024, 2048 and so on for
    // frames of 1024.
    m_pEncFrame->pts = m_nEncPts;
    m_nEncPts += m_nFrameLength;
    int err = avcodec_send_frame(m_pEnc, m_pEncFrame);
    if (err < 0) {
        KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
        return 0;
    }
    // One frame sent may give no packet or several, so packets are collected until the encoder
    // asks for more input.
    for (;;) {
        err = avcodec_receive_packet(m_pEnc, m_pEncPkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) {
            KRLOG("AAC-ENC", 6, "aacEncEncode failed!\n");
            return 0;
        }
        // Encode passes m_encOut as entry, which has kEncOutSize bytes; the limit here keeps the
        // copy below inside it.
        if (m_pEncPkt->size > 0 && m_pEncPkt->size <= kEncOutSize) {
            m_encPending.emplace_back(m_pEncPkt->data, m_pEncPkt->data + m_pEncPkt->size);
        }
        av_packet_unref(m_pEncPkt);
    }
    // One entry per input frame: a frame that came out ahead of its turn
    // waits for the next one.
    if (!m_encPending.empty()) {
        const auto& f = m_encPending.front();
        std::memcpy(entry, f.data(), f.size());
        *entryLen = static_cast<int>(f.size());
        m_encPending.pop_front();
    }
    return 1;
}

// out comes without a size, so the caller must provide room for 2 bytes plus the packet for each
// input frame. len must be a multiple of the input frame size; 0 succeeds with no output. After a
// failure *outLen still covers the entries finished before it.
int CKRAudioFdkAac::Encode(const unsigned char* pcm, int len, unsigned char* out, int* outLen) {
    if (outLen) *outLen = 0;
    if (!m_pEnc || !pcm || !out || !outLen || len < 0 || len % m_nInputFrameSize != 0) return 0;
    int total = 0;
    for (int off = 0; off < len; off += m_nInputFrameSize) {
        int n = 0;
        if (EncodeFrame(pcm + off, m_encOut.data(), &n) != 1) {
            *outLen = total;
            return 0;
        }
        krbo::PutLe16(out + total, static_cast<uint16_t>(n));
        if (n > 0) std::memcpy(out + total + 2, m_encOut.data(), static_cast<size_t>(n));
        total += 2 + n;
    }
    *outLen = total;
    return 1;
}

// Decodes one raw frame into m_timeData; *produced gets the PCM bytes.
int CKRAudioFdkAac::DecodeFrame(const unsigned char* frame, int len, unsigned char* out, int cap,
                                int* produced) {
    *produced = 0;
    // Decode lets through at most kAacFrameSize bytes, so this fits. The rest is zeroed on each
    // call because a longer earlier frame may have left bytes where the decoder expects zero
    // padding.
    std::memcpy(m_aacFrame.data(), frame, static_cast<size_t>(len));
    std::memset(m_aacFrame.data() + len, 0, m_aacFrame.size() - static_cast<size_t>(len));
    m_pDecPkt->data = m_aacFrame.data();
    m_pDecPkt->size = len;
    int err = avcodec_send_packet(m_pDec, m_pDecPkt);
    // The packet only borrowed m_aacFrame, so the pointer is taken away before the buffer changes
    // again.
    m_pDecPkt->data = nullptr;
    m_pDecPkt->size = 0;
    if (err < 0) {
        KRLOG("AAC-DEC", 6, "aacDecoder_DecodeFrame failed:%d!\n", err);
        return 0;
    }
    for (;;) {
        err = avcodec_receive_frame(m_pDec, m_pDecFrame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) {
            KRLOG("AAC-DEC", 6, "aacDecoder_DecodeFrame failed:%d!\n", err);
            return 0;
        }
        int channels = m_pDecFrame->ch_layout.nb_channels;
        if (m_pDecFrame->sample_rate <= 0 || channels <= 0) {
            av_frame_unref(m_pDecFrame);
            KRLOG("AAC-DEC", 6, "aacDecoder_GetStreamInfo failed!\n");
            return 0;
        }
        // Samples per channel that fit in m_timeData: 16384 / (2 * 2) = 4096 for stereo, 8192 for
        // mono.
        int maxSamples = kTimeDataSize / (2 * channels);
        if (m_pDecFrame->nb_samples > maxSamples) {
            av_frame_unref(m_pDecFrame);
            KRLOG("AAC-DEC", 6, "decoded frame of %d samples does not fit!\n", m_pDecFrame->nb_samples);
            return 0;
        }
        // Rate, layout and sample format are taken from the first decoded frame, so the converter
        // cannot be made in DecOpen. It is then kept until DecClose.
        if (!m_pDecSwr) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, channels);
            int rc = swr_alloc_set_opts2(
                &m_pDecSwr, &outLayout, AV_SAMPLE_FMT_S16, m_pDecFrame->sample_rate, &m_pDecFrame->ch_layout,
                static_cast<AVSampleFormat>(m_pDecFrame->format), m_pDecFrame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            if (rc < 0 || swr_init(m_pDecSwr) < 0) {
                if (m_pDecSwr) swr_free(&m_pDecSwr);
                av_frame_unref(m_pDecFrame);
                KRLOG("AAC-DEC", 6, "swr_init failed!\n");
                return 0;
            }
        }
        uint8_t* dst[1] = {m_timeData.data()};
        int n = swr_convert(m_pDecSwr, dst, maxSamples,
                            const_cast<const uint8_t**>(m_pDecFrame->extended_data), m_pDecFrame->nb_samples);
        av_frame_unref(m_pDecFrame);
        if (n < 0) {
            KRLOG("AAC-DEC", 6, "swr_convert failed!\n");
            return 0;
        }
        int bytes = n * channels * 2;
        // PCM copied in earlier rounds stays counted in *produced even when this block is refused.
        if (*produced + bytes > cap) {
            KRLOG("AAC-DEC", 6, "decoded pcm of %d bytes does not fit the %d bytes left!\n", bytes,
                  cap - *produced);
            return 0;
        }
        std::memcpy(out + *produced, m_timeData.data(), static_cast<size_t>(bytes));
        *produced += bytes;
    }
    return 1;
}

// *pcmLen is input and output: new PCM goes behind the bytes it already counts, and pcmCap is the
// size of the whole buffer. With *pcmLen at 4096 and pcmCap at 16384, 12288 bytes are left. Empty
// input succeeds and adds nothing.
int CKRAudioFdkAac::Decode(const unsigned char* data, int len, unsigned char* pcm, int* pcmLen, int pcmCap) {
    if (!pcmLen) return 0;
    if (*pcmLen < 0) *pcmLen = 0;
    if (!data || len <= 0) return 1;
    if (!m_pDec || !pcm || pcmCap < *pcmLen) return 0;
    int off = 0;
    while (off + 2 <= len) {
        int n = krbo::GetLe16(data + off);
        off += 2;
        // An entry that claims more than is left ends the walk, but the PCM decoded so far is kept
        // and the result is 1. With len 10 and a first length of 9, just 8 bytes remain, so
        // nothing is decoded.
        if (n > len - off) {
            KRLOG("AAC-DEC", 6, "recive invalid audio pack with len:%d!\n", n);
            return 1;
        }
        // Encode writes a zero length when the encoder had no packet ready.
        if (n == 0) continue;
        if (n > kAacFrameSize) {
            // Larger than any frame our senders make: skipped, the walk goes on.
            KRLOG("AAC-DEC", 6, "recive invalid audio pack with len:%d!\n", n);
            off += n;
            continue;
        }
        int produced = 0;
        if (DecodeFrame(data + off, n, pcm + *pcmLen, pcmCap - *pcmLen, &produced) != 1) {
            *pcmLen += produced;
            return 0;
        }
        *pcmLen += produced;
        off += n;
    }
    return 1;
}

// The PCM given to cb lies in m_pcmOut and is overwritten by the next call, so the callback must
// copy what it wants to keep. cb also runs with a length of 0 when no frame came out, but not when
// Decode fails.
int CKRAudioFdkAac::DecodeToCallback(const unsigned char* data, int len, void* user, KRAudioDecodeCallback cb,
                                     void* user2) {
    int pcmLen = 0;
    if (m_pcmOut.empty() ||
        Decode(data, len, m_pcmOut.data(), &pcmLen, static_cast<int>(m_pcmOut.size())) != 1) {
        return 0;
    }
    if (cb) cb(user, user2, m_pcmOut.data(), pcmLen);
    return 1;
}
