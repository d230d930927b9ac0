/*
 * Encodes pictures to H.264 with x264 and gives the NAL units back to back with their sizes. Open
 * builds the parameters and the encoder and points x264's input planes into m_yuv; Encode fills
 * that buffer, stamps the picture and copies the result out. Open, Close, ForceIDR and Encode each
 * hold m_lock for their whole run, so the encoder cannot vanish during a picture. An open encoder
 * must be closed before Open succeeds again; Reopen does both.
 */
#include "X264Encoder.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "KRCommon.h"
#include "KRLog.h"

// State of one encoder run. It is created by Open and deleted by Close, so time stamps and a
// pending IDR request start afresh after a reopen.
struct X264EncodeCtx {
    x264_t* x264 = nullptr;
    x264_picture_t pic;
    x264_param_t param;
    bool baseSet = false;
    uint32_t baseTick = 0;
    // Starts below zero so that the first picture can have time stamp 0.
    int64_t lastPts = -1;
    bool forceIdr = false;
    bool encodedOnce = false;
};

namespace {

// Maps x264's levels to the log's: errors to 6, warnings to 1, the rest to 0. Text beyond 511
// characters is cut off.
void X264Log(void*, int level, const char* fmt, va_list ap) {
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, ap);
    int lv = level <= X264_LOG_ERROR ? 6 : (level == X264_LOG_WARNING ? 1 : 0);
    KRLOG("CX264_Encoder", lv, "x264: %s", line);
}

}  // namespace

CX264_Encoder::CX264_Encoder() = default;

CX264_Encoder::~CX264_Encoder() {
    Close();
}

// Frame rate times seconds, held between 8 and 200: 15 fps and 10 s give 150, 30 fps and 10 s give
// 200, 1 fps and 5 s give 8. The lower bound equals the minimum key-frame distance set in Params.
int CX264_Encoder::KeyIntMax(int fps, int keyIntervalSec) {
    long v = static_cast<long>(fps) * keyIntervalSec;
    if (v < 8) return 8;
    if (v > 200) return 200;
    return static_cast<int>(v);
}

bool CX264_Encoder::Params(x264_param_t* param, int width, int height, int fps, int bitrateKbps,
                           int keyIntervalSec, int sliceFlag) {
    x264_param_t& p = *param;
    // The preset fills the whole structure, so it has to come before every setting below.
    if (x264_param_default_preset(&p, "medium", "zerolatency") < 0) return false;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_level_idc = 30;
    p.i_frame_reference = 1;
    p.i_keyint_max = KeyIntMax(fps, keyIntervalSec);
    p.i_keyint_min = 8;
    p.i_scenecut_threshold = 80;
    // The zerolatency tune sets the number of B-frames to 0; this puts one back.
    p.i_bframe = 1;
    p.analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 | X264_ANALYSE_BSUB16x16;
    p.analyse.inter = p.analyse.intra;
    p.analyse.i_direct_mv_pred = X264_DIRECT_PRED_AUTO;
    p.analyse.i_me_method = X264_ME_HEX;
    p.analyse.i_me_range = 32;
    p.analyse.i_subpel_refine = 7;
    p.analyse.b_chroma_me = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = bitrateKbps;
    p.rc.i_qp_constant = 36;
    p.rc.i_qp_step = 4;
    // 0.01 as a float lies just below 0.01, which x264 would warn about and round up.
    p.rc.f_rate_tolerance = std::nextafter(0.01f, 1.0f);
    // At 1000 kbit/s the peak rate is 1500 kbit/s and the buffer 1000 kbit, starting 90 percent
    // full.
    p.rc.i_vbv_max_bitrate = static_cast<int>(bitrateKbps * 1.5);
    p.rc.i_vbv_buffer_size = bitrateKbps;
    p.rc.f_vbv_buffer_init = 0.9f;
    p.rc.f_ip_factor = 0.6f;
    p.rc.f_pb_factor = 1.3f;
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    // Slice limit in bytes: 1200 for flag 1, 1000 for any other value.
    p.i_slice_max_size = sliceFlag == 1 ? 1200 : 1000;
    return true;
}

bool CX264_Encoder::Open(int width, int height, int fps, int bitrateKbps, int keyIntervalSec, int,
                         int sliceFlag) {
    CKRAutoLock lock(m_lock.Section());
    if (m_ctx) {
        KRLOG("CX264_Encoder", 6, "Open on an open encoder!\n");
        return false;
    }
    if (width <= 0 || height <= 0 || fps <= 0 || bitrateKbps <= 0) {
        KRLOG("CX264_Encoder", 6, "Open with invalid width:%d height:%d fps:%d bitrate:%d!\n", width, height,
              fps, bitrateKbps);
        return false;
    }
    auto* ctx = new X264EncodeCtx();
    x264_param_t& p = ctx->param;
    if (!Params(&p, width, height, fps, bitrateKbps, keyIntervalSec, sliceFlag)) {
        KRLOG("CX264_Encoder", 6, "x264_param_default_preset failed!\n");
        delete ctx;
        return false;
    }
    // Params leaves x264 silent; warnings and errors are switched on only for encoders opened
    // here.
    p.pf_log = X264Log;
    p.i_log_level = X264_LOG_WARNING;

    ctx->x264 = x264_encoder_open(&p);
    if (!ctx->x264) {
        KRLOG("CX264_Encoder", 6, "x264_encoder_open failed, %d x %d fps:%d bitrate:%d!\n", width, height,
              fps, bitrateKbps);
        delete ctx;
        return false;
    }
    x264_picture_init(&ctx->pic);
    ctx->pic.img.i_csp = X264_CSP_I420;
    ctx->pic.img.i_plane = 3;
    // For 640 x 480 this is 460800 bytes, with U at offset 307200 and V at 384000. The planes
    // point into the vector, so it must not be resized while the encoder is open.
    m_yuv.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
    ctx->pic.img.plane[0] = m_yuv.data();
    ctx->pic.img.plane[1] = m_yuv.data() + width * height;
    ctx->pic.img.plane[2] = ctx->pic.img.plane[1] + (width / 2) * (height / 2);
    ctx->pic.img.i_stride[0] = width;
    ctx->pic.img.i_stride[1] = width / 2;
    ctx->pic.img.i_stride[2] = width / 2;

    // Stored only once the encoder is complete: a refused or failed Open leaves no half-built
    // context behind.
    m_ctx = ctx;
    m_nWidth = width;
    m_nHeight = height;
    m_nKeyInterval = keyIntervalSec;
    m_nSliceFlag = sliceFlag;
    m_bClosed = false;
    return true;
}

void CX264_Encoder::Close() {
    CKRAutoLock lock(m_lock.Section());
    m_bClosed = true;
    if (m_ctx) {
        if (m_ctx->x264) x264_encoder_close(m_ctx->x264);
        delete m_ctx;
        m_ctx = nullptr;
    }
    m_yuv.clear();
    m_yuv.shrink_to_fit();
}

void CX264_Encoder::ForceIDR() {
    CKRAutoLock lock(m_lock.Section());
    if (m_ctx) m_ctx->forceIdr = true;
}

// Returns the number of NAL units copied to out, or -1. There is no length for out, so the caller
// must provide room for all of them.
int CX264_Encoder::Encode(const unsigned char* picture, int, int maxBlkCnt, unsigned char* out, int* sizes,
                          int inputIsI420) {
    CKRAutoLock lock(m_lock.Section());
    if (m_bClosed || !m_ctx) {
        KRLOG("CX264_Encoder", 6, " _closed  ERROR!!!!!~~~~!!!\n");
        return -1;
    }
    if (!picture || !out || m_yuv.empty()) {
        KRLOG("CX264_Encoder", 6, " (data == %x) || (pRetData == %x) || (pYuv == %x)\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(picture)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_yuv.data())));
        return -1;
    }
    // Entries beyond the returned count then read as 0.
    if (sizes && maxBlkCnt > 0) std::memset(sizes, 0, sizeof(int) * static_cast<size_t>(maxBlkCnt));
    if (inputIsI420) {
        // The picture must hold a full I420 frame of the opened size.
        std::memcpy(m_yuv.data(), picture, m_yuv.size());
    } else {
        m_conv.Convert(picture, m_nWidth, m_nHeight, m_yuv.data());
    }

    // 90 kHz time stamps from the millisecond clock; kept strictly rising
    // for pictures that come within one millisecond.
    uint32_t now = GetMsTick();
    int64_t pts = 0;
    if (!m_ctx->baseSet) {
        m_ctx->baseSet = true;
        m_ctx->baseTick = now;
    } else {
        // The 32-bit subtraction survives a wrap of the clock: from 0xFFFFFFF0 to 0x10 is 32 ms,
        // or 2880 ticks.
        pts = static_cast<int64_t>(static_cast<uint32_t>(now - m_ctx->baseTick)) * 90;
    }
    // A second picture in the same millisecond gets 2881 after 2880.
    if (pts <= m_ctx->lastPts) pts = m_ctx->lastPts + 1;
    m_ctx->lastPts = pts;
    m_ctx->pic.i_pts = pts;
    if (m_ctx->forceIdr) {
        m_ctx->pic.i_type = X264_TYPE_IDR;
        // The request is used up here, even if the encode call below fails.
        m_ctx->forceIdr = false;
    } else {
        m_ctx->pic.i_type = X264_TYPE_AUTO;
    }

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t picOut;
    x264_picture_init(&picOut);
    // The NAL units lie in memory owned by x264 and last only until the next encode call, so they
    // are copied out under the lock.
    int rc = x264_encoder_encode(m_ctx->x264, &nals, &nalCount, &m_ctx->pic, &picOut);
    m_ctx->encodedOnce = true;
    if (rc < 0) {
        KRLOG("CX264_Encoder", 6, "x264_encoder_encode ERROR!!!!!~~~~!!!\n");
        return -1;
    }
    // A picture taken in without any output gives the same -1 as an error.
    if (nalCount <= 0 || !nals) return -1;
    if (nalCount > maxBlkCnt) {
        KRLOG("CX264_Encoder", 6, "More than unMaxBlkCnt num of NALUs \t\t\t\tgenerated by encoder!\n");
        nalCount = maxBlkCnt;
        if (nalCount <= 0) return -1;
    }
    unsigned char* dst = out;
    // Units are packed without gaps: with sizes 30, 8 and 1200 the third begins at offset 38.
    for (int i = 0; i < nalCount; ++i) {
        std::memcpy(dst, nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
        dst += nals[i].i_payload;
        if (sizes) sizes[i] = nals[i].i_payload;
    }
    return nalCount;
}

// Needs an open encoder. The key interval from the last Open is used again, since Close does not
// touch it.
bool CX264_Encoder::Reopen(int fps, int bitrateKbps, int width, int height) {
    {
        CKRAutoLock lock(m_lock.Section());
        if (!m_ctx) {
            KRLOG("CX264_Encoder", 7, "ctx == NULL!\n");
            return false;
        }
        if (!m_ctx->x264) {
            KRLOG("CX264_Encoder", 7, "ctx->x264 == NULL!\n");
            return false;
        }
    }
    // Close and Open take the lock themselves, so an Encode that slips in between finds the
    // encoder closed and returns -1.
    Close();
    // A failed open is reported: the encoder then stays closed.
    return Open(width, height, fps, bitrateKbps, m_nKeyInterval, 0, 1);
}
