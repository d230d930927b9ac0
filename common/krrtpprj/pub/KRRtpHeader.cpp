/*
 * Translates between packet bytes and header structs by walking a cursor over the buffer in wire
 * order, so the order of the read and write calls is itself the format. The RTP functions use
 * big-endian fields and the block head functions little-endian ones. A parsed extension stays in
 * the caller's packet, so that buffer must outlive any use of it.
 */
#include "KRRtpHeader.h"

#include <cstring>

#include "KRByteOrder.h"

bool KRRtpParseHeader(std::span<const uint8_t> in, uint32_t maxHeaderLen, KRRtpHeader* out) {
    if (!out) return false;
    krbo::Reader r(in);
    uint8_t b0 = 0, b1 = 0;
    if (!r.U8(b0) || !r.U8(b1) || !r.Be16(out->seq) || !r.Be32(out->timestamp) || !r.Be32(out->ssrc))
        return false;
    // A first byte of 0x90 passes: version 2, extension bit set, no CSRCs.
    if ((b0 >> 6) != RTP_VERSION || (b0 & 0x20)) return false;
    out->marker = b1 >> 7;
    out->payloadType = b1 & 0x7F;
    out->csrcCount = b0 & 0x0F;
    // The count comes from four bits, so it cannot run past the 15 entries of csrc.
    for (int i = 0; i < out->csrcCount; ++i)
        if (!r.Be32(out->csrc[i])) return false;
    out->hasExtension = (b0 & 0x10) != 0;
    out->extProfile = out->extLen = 0;
    out->extData = nullptr;
    if (out->hasExtension) {
        std::span<const uint8_t> words;
        if (!r.Be16(out->extProfile) || !r.Be16(out->extLen) || !r.Bytes(4u * out->extLen, words))
            return false;
        out->extData = words.data();
    }
    out->headerLen = static_cast<uint32_t>(r.pos());
    // The limit is compared only after everything is read, so `out` is already filled when this
    // fails.
    return out->headerLen <= maxHeaderLen;
}

uint32_t KRRtpHeaderLen(uint8_t csrcCount, bool hasExtension, uint16_t extLen) {
    return RTP_FIXED_HEADER_LEN + 4u * csrcCount + (hasExtension ? RTP_EXT_HEAD_LEN + 4u * extLen : 0u);
}

uint32_t KRRtpWriteHeader(std::span<uint8_t> out, const KRRtpHeader& h) {
    if (h.csrcCount > RTP_MAX_CSRC || (h.hasExtension && h.extLen && !h.extData)) return 0;
    const uint32_t hl = KRRtpHeaderLen(h.csrcCount, h.hasExtension, h.extLen);
    // Refused before the first byte is written, so `out` is untouched here.
    if (hl > out.size()) return 0;
    krbo::Writer w(out.first(hl));
    w.U8(static_cast<uint8_t>((RTP_VERSION << 6) | (h.hasExtension ? 0x10 : 0) | h.csrcCount));
    // The mask keeps a payload type above 127 from setting the marker bit.
    w.U8(static_cast<uint8_t>(((h.marker ? 1 : 0) << 7) | (h.payloadType & 0x7F)));
    w.Be16(h.seq);
    w.Be32(h.timestamp);
    w.Be32(h.ssrc);
    for (int i = 0; i < h.csrcCount; ++i) w.Be32(h.csrc[i]);
    if (h.hasExtension) {
        w.Be16(h.extProfile);
        w.Be16(h.extLen);
        if (h.extLen) w.Bytes(std::span<const uint8_t>(h.extData, 4u * h.extLen));
    }
    return w.ok() ? hl : 0;
}

bool KRReadBlockHead(std::span<const uint8_t> in, KRBlockHead* out) {
    krbo::Reader r(in);
    return out && r.Le32(out->crc) && r.Le32(out->kind) && r.Le32(out->word8) && r.Le32(out->word12) &&
           r.Le32(out->random);
}

void KRWriteBlockHead(uint8_t* out, const KRBlockHead& h) {
    krbo::Writer w(out, KR_BLOCK_HEAD_LEN);
    w.Le32(h.crc);
    w.Le32(h.kind);
    w.Le32(h.word8);
    w.Le32(h.word12);
    w.Le32(h.random);
}
