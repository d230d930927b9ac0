#pragma once
// The RTP header as this transport sends and accepts it, read and written in
// one place (the receive path, the send path and the FEC decoder's check of
// a rebuilt packet all use it), and the 20-byte block head in front of every
// block.
//
// RTP header with the group extension (big-endian, 20 bytes as sent):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |        sequence number        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           timestamp                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                             SSRC                              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |            CSRC list (CC x 32 bits, none when sent)           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   profile = 18 (group)        |    length in 32-bit words     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   group id    |  group count  |  group index  |       0       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// PT is 97 for a media packet and 27 for a parity packet; P is never set.
// The group count is k in a source packet and m in a parity packet.
//
// Block head (five little-endian u32, 20 bytes, first in every payload):
//
//   0       4       8              12              16      20
//  +-------+-------+-------+-------+-------+-------+-------+
//  |  crc  | kind  |     word8     |    word12     |random |
//  +-------+-------+-------+-------+-------+-------+-------+
//
//  crc     CRC-32 of the 4 bytes of `random`
//  kind    0x9AC97DFD data block, 0xDAC97CFE feedback block
//  word8   data: counter << 16 | size;   feedback: 0
//  word12  data: 0x800 | size;           feedback: loss percent << 11
//  random  0 to 10000

#include <cstdint>
#include <span>

#define RTP_VERSION 2
#define RTP_FIXED_HEADER_LEN 12
#define RTP_EXT_HEAD_LEN 4   // profile and length
#define RTP_GROUP_EXT_LEN 4  // group id, count, index and a zero byte
// The header of every packet this transport sends.
#define RTP_GROUP_HEADER_LEN (RTP_FIXED_HEADER_LEN + RTP_EXT_HEAD_LEN + RTP_GROUP_EXT_LEN)
#define RTP_MAX_CSRC 15
#define RTP_PT_MEDIA 97
#define RTP_PT_FEC 27

// The header fields of one packet. Parsing fills extData with a pointer
// into the parsed bytes; the CSRCs are copied out in host order.
struct KRRtpHeader {
    uint8_t marker = 0;
    uint8_t payloadType = 0;
    uint8_t csrcCount = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t csrc[RTP_MAX_CSRC] = {};
    bool hasExtension = false;
    uint16_t extProfile = 0;
    uint16_t extLen = 0;  // in 32-bit words
    const uint8_t* extData = nullptr;
    uint32_t headerLen = 0;  // bytes up to the payload
};

// Reads the header at the start of `in`: version 2, no padding, and the
// CSRC list and extension inside both `in` and maxHeaderLen. Never writes
// into `in`. False leaves `out` unspecified.
bool KRRtpParseHeader(std::span<const uint8_t> in, uint32_t maxHeaderLen, KRRtpHeader* out);

// Header length for these fields (extension only when extData is set).
uint32_t KRRtpHeaderLen(uint8_t csrcCount, bool hasExtension, uint16_t extLen);

// Writes the header for `h` (CSRCs from h.csrc, extension words from
// h.extData when h.hasExtension) at the start of `out`. The header length,
// or 0 when it does not fit or has more than 15 CSRCs.
uint32_t KRRtpWriteHeader(std::span<uint8_t> out, const KRRtpHeader& h);

// The block head.
#define KR_BLOCK_HEAD_LEN 20
#define PACK_ONE_BLOCK 0x9AC97DFDu     // data block
#define PACK_HANDLE_BLOCK 0xDAC97CFEu  // feedback block

struct KRBlockHead {
    uint32_t crc;
    uint32_t kind;
    uint32_t word8;
    uint32_t word12;
    uint32_t random;
};

// False when fewer than 20 bytes are given.
bool KRReadBlockHead(std::span<const uint8_t> in, KRBlockHead* out);
void KRWriteBlockHead(uint8_t* out, const KRBlockHead& h);
