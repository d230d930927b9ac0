#pragma once
// Pooled packet buffers with reference counts. A received packet travels
// through reordering and FEC decoding as a PacketBuffer and goes back to its
// pool when its last holder releases it; a buffer without a pool is a
// stand-alone send or copy buffer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "KREvent.h"

#define MAX_HEADER_LEN 48

struct PacketBufMan;
struct PacketBuffer;

typedef void (*PacketBufferFunc)(PacketBuffer* buf);

// What the program keeps in the first 16 bytes of the 48-byte area in front
// of the payload while a packet is inside the program (host byte order).
struct PacketInfo {
    uint8_t mark;  // 0xAA
    uint8_t zero;
    uint16_t payloadLen;
    uint8_t payloadType;
    uint8_t marker;
    uint16_t seq;
    uint32_t timestamp;
    uint8_t one;  // 1
    uint8_t groupId;
    uint8_t groupCount;
    uint8_t groupIndex;
};
static_assert(sizeof(PacketInfo) == 16, "packet info is 16 bytes");

struct alignas(8) PacketBuffer {
    uint32_t capacity;
    PacketBufMan* owner;
    PacketBuffer* next;
    PacketBufferFunc addRef;
    PacketBufferFunc release;
    int32_t refCount;
    uint32_t dataLen;
    uint32_t truncated;
    int32_t arrivalSec;
    int32_t arrivalUsec;
    uint32_t rtpHeaderLen;
    // Packet info while inside the program; room for the RTP header, written
    // or read in place in front of the payload, while on the wire.
    uint8_t head[MAX_HEADER_LEN];

    // The data area follows the head directly.
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(PacketBuffer); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(PacketBuffer); }
    PacketInfo* Info() { return reinterpret_cast<PacketInfo*>(head); }
};
static_assert(offsetof(PacketBuffer, head) + MAX_HEADER_LEN == sizeof(PacketBuffer),
              "the head area must lie directly in front of the data area");

typedef PacketBuffer* (*PacketBufGetFunc)(PacketBufMan* pool);
typedef void (*PacketBufPutFunc)(PacketBufMan* pool, PacketBuffer* buf);
typedef void (*PacketBufStatFunc)(PacketBufMan* pool, int32_t* out);

struct PacketBufMan {
    PacketBufGetFunc get;
    PacketBufPutFunc put;
    PacketBufStatFunc stat;
    int32_t count;
    int32_t capacity;
    PacketBuffer* head;
    PacketBuffer* tail;
    int32_t freeCount;
    int32_t peakInUse;
    CKRMutex* lock;
};

PacketBufMan* PacketBufMan_CreateNew(int capacity, int count);
int PacketBufMan_Init(PacketBufMan* pool, int capacity, int count);
PacketBuffer* getFreePacketBuffer(PacketBufMan* pool);
void releasePacketBuffer(PacketBufMan* pool, PacketBuffer* buf);
// out[0] = free count, out[1] = peak in use.
void PacketBufMan_GetStatistics(PacketBufMan* pool, int32_t* out);
void PacketBufMan_Destroy(PacketBufMan* pool);

// Stand-alone buffer whose data area holds twice `capacity` bytes.
PacketBuffer* NewPacketBuffer(int capacity);
// The same with only the buffer's own fields cleared: for a buffer whose
// data is written before it is read (parity blocks, the FEC copy), where
// clearing twice the capacity each time costs more than the work on it.
PacketBuffer* NewPacketBufferUncleared(int capacity);
// Puts a buffer's own fields (not its data) back as a new stand-alone
// buffer of its capacity has them, for a buffer used again.
void ClearPacketBufferFields(PacketBuffer* buf);
// Stand-alone send buffer of 1504 bytes.
PacketBuffer* NewSendPacketBuffer();
void FreePacketBuffer(PacketBuffer* buf);

int CreatePacketBufManBySize(int size, int count);
void FreeAllPacketBufMan();
int CreateGlobalPacketBufMan();
void FreeGlobalPacketBufMan();
PacketBufMan* GetPacketBufManBySize(int size);

extern PacketBufMan* g_ptPacketBufMan1500;

// One reference to a pooled packet, given back to its pool when the handle
// goes: a holder can neither lose a packet nor give it back twice.
// Move-only; Share takes one more reference to a packet.
class PacketRef {
public:
    PacketRef() noexcept = default;
    // Takes over a reference the caller holds (getFreePacketBuffer's).
    explicit PacketRef(PacketBuffer* adopted) noexcept : m_buf(adopted) {}
    PacketRef(PacketRef&& o) noexcept : m_buf(o.m_buf) { o.m_buf = nullptr; }
    PacketRef& operator=(PacketRef&& o) noexcept {
        if (this != &o) {
            reset();
            m_buf = o.m_buf;
            o.m_buf = nullptr;
        }
        return *this;
    }
    PacketRef(const PacketRef&) = delete;
    PacketRef& operator=(const PacketRef&) = delete;
    ~PacketRef() { reset(); }

    static PacketRef Share(PacketBuffer* buf) noexcept {
        if (buf && buf->addRef) buf->addRef(buf);
        return PacketRef(buf);
    }
    PacketBuffer* get() const noexcept { return m_buf; }
    PacketBuffer* operator->() const noexcept { return m_buf; }
    explicit operator bool() const noexcept { return m_buf != nullptr; }
    // Hands the reference on to code that gives it back itself.
    [[nodiscard]] PacketBuffer* release() noexcept {
        PacketBuffer* b = m_buf;
        m_buf = nullptr;
        return b;
    }
    void reset() noexcept {
        if (m_buf && m_buf->release) m_buf->release(m_buf);
        m_buf = nullptr;
    }

private:
    PacketBuffer* m_buf = nullptr;
};

// A buffer of the pool, or none when it is dry.
inline PacketRef GetPacket(PacketBufMan* pool) {
    return PacketRef(getFreePacketBuffer(pool));
}

// A stand-alone buffer (NewPacketBuffer, NewSendPacketBuffer), freed with
// its holder.
struct PacketBufferFree {
    void operator()(PacketBuffer* b) const { FreePacketBuffer(b); }
};
using PacketBufferPtr = std::unique_ptr<PacketBuffer, PacketBufferFree>;
