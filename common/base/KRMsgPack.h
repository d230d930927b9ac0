#pragma once
// The message record: a 32-byte head and its payload in one heap block.
// It is also the message-server packet and travels byte for byte, so the
// head layout below is a wire format (little-endian, bit fields allocated
// from the low bit as on every Linux ABI we build for).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the packet head is sent as it lies in memory");

#define KR_PACK_HEAD_LEN 32
// Payload room of a block made by NewPack / NewRespondPackFull.
#define KR_PACK_FULL_DATA_LEN (1024 * 1024)
// Largest payload the 26-bit length field can carry.
#define KR_PACK_MAX_DATA_LEN ((1u << 26) - 1)

struct KRMsgPack {
    // word at 0
    uint16_t byModelCmd : 7;  // protocol module of the sender
    uint16_t byDestKind : 4;  // peer messages: 1 one user, 2 the room
    uint16_t byFlags : 5;     // per message type
    uint16_t shReqWord;       // at 2, per message type
    uint16_t shCmdMessage;    // at 4, message type; a reply carries type + 10000
    int16_t shSubType;        // at 6, per message type
    // word at 8
    uint32_t unFlag : 4;      // per message type, else 0
    uint32_t unPriority : 2;  // CKRMessage queue 0..3, 0 served first
    uint32_t unDataLen : 26;  // payload bytes
    uint32_t unParam1;        // at 12
    uint32_t unParam2;        // at 16
    uint32_t unParam3;        // at 20
    uint32_t unSrcId;         // at 24
    uint32_t unDstId;         // at 28

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + KR_PACK_HEAD_LEN; }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + KR_PACK_HEAD_LEN; }
    // Head plus the used payload: what goes on the wire.
    uint32_t PackLen() const { return KR_PACK_HEAD_LEN + unDataLen; }
};
static_assert(sizeof(KRMsgPack) == KR_PACK_HEAD_LEN, "packet head is 32 bytes");
#if !defined(__clang__)  // clang 14 cannot bit_cast bit fields in a constant expression
// The bit fields as they lie on the wire: allocated from the low bit.
static_assert([] {
    constexpr KRMsgPack h{0x55, 0xA, 0x13, 0x0102, 0x0304, 0x0506, 0x9, 0x2, 0x2ABCDEF, 0, 0, 0, 0, 0};
    constexpr auto b = std::bit_cast<std::array<uint8_t, KR_PACK_HEAD_LEN>>(h);
    return b[0] == 0x55 && b[1] == 0x9D && b[2] == 0x02 && b[3] == 0x01 && b[4] == 0x04 && b[6] == 0x06 &&
           b[8] == 0xE9 && b[9] == 0x7B && b[10] == 0xF3 && b[11] == 0xAA;
}());
#endif

// Zeroed block with 1 MiB of payload room; priority 2, unDataLen 0.
KRMsgPack* NewPack(int modelCmd, int cmd);
// Zeroed block of exactly 32 + len bytes; priority 2, unDataLen = len.
// None when len does not fit the length field.
KRMsgPack* NewPackWithLen(unsigned int len, int modelCmd, int cmd);
// As NewPackWithLen / NewPack with the reply type cmd + 10000.
KRMsgPack* NewRespondPack(unsigned int len, int modelCmd, int cmd);
KRMsgPack* NewRespondPackFull(int modelCmd, int cmd);
// A block of exactly 32 + unDataLen bytes holding a byte copy.
KRMsgPack* CopyPack(const KRMsgPack* pack);
void FreePack(KRMsgPack* pack);
