#pragma once
// The two ways a TCP byte stream is cut into messages.
//
// Block framing (message channel): every message travels as one or more
// fixed 1312-byte KRSendBlock blocks; a close block ends a connection
// normally.
// Media framing (TCP media channels): each payload of at most 1300 bytes
// follows a 16-byte KRTcpPackHead that starts with a fixed flag, so that an
// out-of-step receiver can find the next pack again.
//
// All integers little-endian. Received buffers come from malloc(); the
// caller releases them with free().

#include <array>
#include <bit>
#include <cstdint>

#include "KRSocket.h"

static_assert(std::endian::native == std::endian::little,
              "wire records are laid out for a little-endian host");

constexpr uint32_t KR_SENDBLOCK_SINGLE = 0x9AC97DFD;
constexpr uint32_t KR_SENDBLOCK_FIRST = 0x8BC67DF3;
constexpr uint32_t KR_SENDBLOCK_MIDDLE = 0xDAC97CFD;
constexpr uint32_t KR_SENDBLOCK_LAST = 0x8AC67DFD;
constexpr uint32_t KR_SENDBLOCK_CLOSE = 0xDAB97CFE;

constexpr int KR_SENDBLOCK_SIZE = 1312;
constexpr int KR_SENDBLOCK_DATA = 1300;

// Largest message the block framing accepts from a peer: a packet head of
// 32 bytes plus the largest data length its 26-bit field can hold.
constexpr uint32_t KR_BLOCK_MSG_MAX_LEN = 32u + ((1u << 26) - 1u);

constexpr uint32_t KR_TCP_PACK_FLAG = 0xFA12C3B7;
constexpr int KR_TCP_PACK_HEAD_SIZE = 16;
// Largest media payload; a head that announces more is out of step.
constexpr int KR_TCP_PACK_MAX_DATA = 1300;
// An out-of-step receiver looks for the flag within this many bytes.
constexpr int KR_TCP_PACK_WINDOW = 1600;

#pragma pack(push, 1)
struct KRSendBlock {
    uint32_t unHeadFlags;  // block kind
    uint32_t unPackLen;    // length of the whole message
    uint32_t nLen : 11;    // data bytes in this block, 0..1300
    uint32_t nIndex : 21;  // 0 for a first block, counting up; 1 for a single block
    uint8_t data[KR_SENDBLOCK_DATA];
};

struct KRTcpPackHead {
    uint32_t unFlag;  // KR_TCP_PACK_FLAG
    uint32_t unReserved1;
    uint32_t unLen;  // payload bytes that follow, at most 1300
    uint32_t unReserved2;
};
#pragma pack(pop)
static_assert(sizeof(KRSendBlock) == KR_SENDBLOCK_SIZE, "KRSendBlock is 1312 bytes on the wire");
static_assert(sizeof(KRTcpPackHead) == KR_TCP_PACK_HEAD_SIZE, "KRTcpPackHead is 16 bytes on the wire");
#if !defined(__clang__)  // clang 14 cannot bit_cast bit fields in a constant expression
// Length in the low 11 bits of the word at 8, the index above it.
static_assert([] {
    constexpr KRSendBlock blk{KR_SENDBLOCK_FIRST, 0x01020304, 1300, 0x12345, {}};
    constexpr auto b = std::bit_cast<std::array<uint8_t, KR_SENDBLOCK_SIZE>>(blk);
    return b[0] == 0xF3 && b[3] == 0x8B && b[4] == 0x04 && b[7] == 0x01 && b[8] == 0x14 && b[9] == 0x2D &&
           b[10] == 0x1A && b[11] == 0x09;
}());
#endif

// 1 when every block went out, 0 when a send failed.
int single_SendBlockMsg(KRSOCKET sock, const void* msg, uint32_t len);
// 0: a whole message in *ppOut (malloc'ed, *pOutLen bytes; never null).
// 1: the peer sent the close block. 2: a block of unknown kind (length 0).
// -1: receive error, a block out of order or a length beyond the maximum.
// Except for result 0, *ppOut is null.
int single_RecvBlockMsg(KRSOCKET sock, char** ppOut, uint32_t* pOutLen);
int single_SendCloseBlock(KRSOCKET sock);
// One single block; 0 without sending when len is above 1300.
int single_SendOneBlock(KRSOCKET sock, uint32_t len, const void* data);

// Head and payload in one send; 0 for a payload above 1300 bytes.
int single_SendTcpPack(KRSOCKET sock, const void* data, int len);
// Fills bufs[i] (malloc'ed) and lens[i] from slot 0; the number of payloads
// received, or -1. Buffers stored before a -1 stay for the caller to free.
int single_RecvTcpPacks(KRSOCKET sock, char** bufs, int* lens, int capacity);
// First offset 0..count-4 where the flag starts, or -1.
int FindTcpPackFlag(const void* bytes, int count);
