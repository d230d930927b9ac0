/*
 * Turns an H.264 byte stream into packed RGB pictures. Open allocates the codec context, the
 * parser and a padded input buffer; Decode feeds the stream through that buffer to the parser,
 * hands each packet found to DecodePacket, and ConvertFrame writes each accepted picture to the
 * caller's buffer. Pictures of one call go to the same address, so the last one converted remains.
 * Parser and codec keep stream state between calls, so pieces must arrive in stream order.
 */
#include "X264Decoder.h"

#include <cstring>
#include <exception>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "KRLog.h"

CX264_Decoder::CX264_Decoder() = default;

CX264_Decoder::~CX264_Decoder() {
    Close();
}

// Begins with Close, so a second Open starts with fresh stream state; a later failure releases
// whatever was already allocated.
bool CX264_Decoder::Open(int width, int height, int rgbOrder, int bits32) {
    Close();
    m_rgbOrder = rgbOrder;
    m_bits32 = bits32;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        KRLOG("CX264_Decoder", 7, "avcodec_find_decoder failed!\n");
        return false;
    }
    m_pCtx = avcodec_alloc_context3(codec);
    m_pFrame = av_frame_alloc();
    m_pPkt = av_packet_alloc();
    m_pParser = av_parser_init(AV_CODEC_ID_H264);
    // The decoder may read a little past the end of its input, hence the extra zeroed padding.
    m_inBuf = static_cast<unsigned char*>(av_mallocz(kInputBufSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_pCtx || !m_pFrame || !m_pPkt || !m_pParser || !m_inBuf) {
        KRLOG("CX264_Decoder", 7, "decoder allocation failed!\n");
        Close();
        return false;
    }
    m_pCtx->width = width;
    m_pCtx->height = height;
    // Frame threading would hold pictures back by some frames; one thread avoids that delay.
    m_pCtx->thread_count = 1;
    if (avcodec_open2(m_pCtx, codec, nullptr) < 0) {
        KRLOG("CX264_Decoder", 7, "avcodec_open2 failed!\n");
        Close();
        return false;
    }
    return true;
}

// Clears each pointer as it is released, so repeated calls and a half-finished Open are fine.
void CX264_Decoder::Close() {
    if (m_pParser) {
        av_parser_close(m_pParser);
        m_pParser = nullptr;
    }
    if (m_pCtx) avcodec_free_context(&m_pCtx);
    if (m_pFrame) av_frame_free(&m_pFrame);
    if (m_pPkt) av_packet_free(&m_pPkt);
    if (m_pSws) {
        sws_freeContext(m_pSws);
        m_pSws = nullptr;
    }
    if (m_inBuf) {
        av_free(m_inBuf);
        m_inBuf = nullptr;
    }
}

int CX264_Decoder::ConvertFrame(unsigned char* out, int outCap) {
    const int w = m_pFrame->width, h = m_pFrame->height;
    AVPixelFormat dstFmt;
    if (m_bits32) {
        // With 32 bits any nonzero order selects RGBA; with 24 bits only the value 1 selects
        // RGB24.
        dstFmt = m_rgbOrder ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
    } else {
        dstFmt = m_rgbOrder == 1 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    }
    const int bpp = BytesPerPixel();
    const long size = static_cast<long>(w) * h * bpp;
    if (size > outCap) {
        KRLOG("CX264_Decoder", 6, "picture %d x %d does not fit the output of %d bytes!\n", w, h, outCap);
        return 0;
    }
    // The context is reused while size and formats stay the same and replaced when the stream
    // changes them.
    m_pSws = sws_getCachedContext(m_pSws, w, h, static_cast<AVPixelFormat>(m_pFrame->format), w, h, dstFmt,
                                  SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_pSws) {
        KRLOG("CX264_Decoder", 6, "sws_getCachedContext failed!\n");
        return 0;
    }
    const int stride = w * bpp;
    // A width divisible by 32 makes the row length a multiple of 32 bytes too, so rows go straight
    // to the caller.
    if (w % 32 == 0) {
        uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
        int dstStride[4] = {stride, 0, 0, 0};
        if (sws_scale(m_pSws, m_pFrame->data, m_pFrame->linesize, 0, h, dst, dstStride) <= 0) return 0;
        return static_cast<int>(size);
    }
    // The converter stores whole vectors: a row whose width is not a
    // multiple of them goes through rows padded to 64 bytes first, so that
    // nothing is written past the caller's buffer.
    const int padded = (stride + 63) & ~63;
    // A 24-bit row of 100 pixels has 300 bytes and is padded to 320; the extra 64 bytes give room
    // behind the last row.
    const size_t need = static_cast<size_t>(padded) * static_cast<size_t>(h) + 64;
    if (m_scratch.size() < need) m_scratch.resize(need);
    uint8_t* dst[4] = {m_scratch.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {padded, 0, 0, 0};
    if (sws_scale(m_pSws, m_pFrame->data, m_pFrame->linesize, 0, h, dst, dstStride) <= 0) return 0;
    for (int y = 0; y < h; ++y)
        std::memcpy(out + static_cast<size_t>(y) * static_cast<size_t>(stride),
                    m_scratch.data() + static_cast<size_t>(y) * static_cast<size_t>(padded),
                    static_cast<size_t>(stride));
    return static_cast<int>(size);
}

// Returns the byte count of the last picture converted, or 0 when the packet yields none.
int CX264_Decoder::DecodePacket(const unsigned char* pkt, int size, unsigned char* out, int outCap) {
    int last = 0;
    m_pPkt->data = const_cast<uint8_t*>(pkt);
    m_pPkt->size = size;
    int err = avcodec_send_packet(m_pCtx, m_pPkt);
    // The bytes belong to the parser, so the packet must not keep pointing at them.
    m_pPkt->data = nullptr;
    m_pPkt->size = 0;
    if (err < 0) return 0;
    // One packet may release no picture or several; the loop drains the decoder until it wants
    // more input.
    while (avcodec_receive_frame(m_pCtx, m_pFrame) == 0) {
        // Compares areas, not sides: a picture with fewer pixels than the context's size is
        // skipped.
        if (m_pFrame->width * m_pFrame->height >= m_pCtx->width * m_pCtx->height) {
            int n = ConvertFrame(out, outCap);
            if (n > 0) last = n;
        }
        av_frame_unref(m_pFrame);
    }
    return last;
}

// Returns the bytes written, 0 for refused input or no finished picture, and -1 after an
// exception.
int CX264_Decoder::Decode(const unsigned char* data, int len, unsigned char* out, int outCap, int* outW,
                          int* outH) {
    try {
        if (!m_pCtx || !m_pParser || !data || !out) return 0;
        // A four-byte start code and the NAL header already take 5 bytes; this test also covers
        // the reads of data[0] to data[3].
        if (len <= 5) {
            KRLOG("CX264_Decoder", 7, "Invalid NALU with too short Head!!!\n");
            return 0;
        }
        bool sc4 = data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
        bool sc3 = data[0] == 0 && data[1] == 0 && data[2] == 1;
        if (!sc4 && !sc3) {
            KRLOG("CX264_Decoder", 7, "Invalid NALU Head!!!\n");
            return 0;
        }
        int result = 0;
        // Longer input than the copy buffer is fed to the parser piece by piece.
        for (int done = 0; done < len;) {
            // An input of 10000 bytes goes through as 4096, 4096 and 1808.
            int chunk = len - done < kInputBufSize ? len - done : kInputBufSize;
            // Clearing the whole buffer leaves zeros behind a short chunk, where the padding has
            // to be.
            std::memset(m_inBuf, 0, kInputBufSize + AV_INPUT_BUFFER_PADDING_SIZE);
            std::memcpy(m_inBuf, data + done, static_cast<size_t>(chunk));
            done += chunk;
            const unsigned char* p = m_inBuf;
            int left = chunk;
            while (left > 0) {
                uint8_t* pkt = nullptr;
                int pktSize = 0;
                // The parser recognises the end of a picture by the start of the next, so the last
                // picture of this input may come out in a later call.
                int used = av_parser_parse2(m_pParser, m_pCtx, &pkt, &pktSize, p, left, AV_NOPTS_VALUE,
                                            AV_NOPTS_VALUE, 0);
                if (used < 0) break;
                p += used;
                left -= used;
                if (pktSize > 0) {
                    int n = DecodePacket(pkt, pktSize, out, outCap);
                    if (n > 0) result = n;
                }
                // Neither input used nor a packet produced: going on would loop forever.
                if (used == 0 && pktSize == 0) break;
            }
        }
        if (outW) *outW = m_pCtx->width;
        if (outH) *outH = m_pCtx->height;
        return result;
    } catch (const std::exception&) {
        KRLOG("CX264_Decoder", 7, "decode1 Exception\n");
        return -1;
    }
}

// Swaps whole rows from both ends inwards. Width 5 means 15 bytes padded to 16; with height 5 row
// 2 stays in place.
void FlipRGB24(unsigned char* data, int width, int height) {
    if (!data || width <= 0 || height <= 1) return;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<unsigned char> row(stride);
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        unsigned char* a = data + stride * top;
        unsigned char* b = data + stride * bottom;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
}
