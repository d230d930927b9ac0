/*
 * Lends out fixed-capacity packet buffers from pools, each a free list guarded by its own lock. A
 * buffer leaves the head with one reference, may gain more, and rejoins the tail when the last one
 * is dropped. Each buffer carries its own reference functions and a pointer to its pool, so a
 * holder needs only the buffer. Stand-alone buffers have no pool, ignore both functions and are
 * freed directly.
 */
#include "packetbufman.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KRLog.h"

PacketBufMan* g_ptPacketBufMan1500 = nullptr;
// Indexed by size class, one pool per class.
static PacketBufMan* s_sizePools[50] = {nullptr};

static void PacketBuffer_AddRef(PacketBuffer* buf) {
    if (!buf || !buf->owner) return;
    PacketBufMan* pool = buf->owner;
    pool->lock->Lock();
    if (buf->refCount != 0) buf->refCount++;  // a free buffer is never revived
    pool->lock->Unlock();
}

static void PacketBuffer_Release(PacketBuffer* buf) {
    if (!buf || !buf->owner) return;  // stand-alone buffers go with FreePacketBuffer
    buf->owner->put(buf->owner, buf);
}

// Leaves the buffer without an owner; pool setup fills that in afterwards.
static void InitBuffer(PacketBuffer* buf, int capacity) {
    buf->capacity = static_cast<uint32_t>(capacity);
    buf->owner = nullptr;
    buf->next = nullptr;
    buf->addRef = PacketBuffer_AddRef;
    buf->release = PacketBuffer_Release;
    buf->refCount = 0;
    buf->dataLen = 0;
    buf->truncated = 0;
    buf->rtpHeaderLen = 0;
}

// The struct and its bytes share one zeroed block, so a single free releases both.
static PacketBuffer* AllocBuffer(size_t dataBytes) {
    return static_cast<PacketBuffer*>(std::calloc(1, sizeof(PacketBuffer) + dataBytes + 3));
}

static void FreeList(PacketBufMan* pool) {
    PacketBuffer* b = pool->head;
    while (b) {
        PacketBuffer* n = b->next;
        std::free(b);
        b = n;
    }
    pool->head = pool->tail = nullptr;
}

PacketBufMan* PacketBufMan_CreateNew(int capacity, int count) {
    auto* pool = static_cast<PacketBufMan*>(std::calloc(1, sizeof(PacketBufMan)));
    if (!pool) {
        KRLOG("PacketBufMan", 6, "calloc return null when PacketBufMan_CreateNew!");
        return nullptr;
    }
    // A failed setup can leave a partly built list and no lock; the cleanup copes with both,
    // because the zeroed pool starts with null pointers.
    if (PacketBufMan_Init(pool, capacity, count) != 0) {
        FreeList(pool);
        delete pool->lock;
        std::free(pool);
        return nullptr;
    }
    return pool;
}

int PacketBufMan_Init(PacketBufMan* pool, int capacity, int count) {
    if (!pool) return -1;
    if (capacity <= 0 || count <= 0) return -1;
    pool->count = count;
    pool->capacity = capacity;
    pool->get = getFreePacketBuffer;
    pool->put = releasePacketBuffer;
    pool->stat = PacketBufMan_GetStatistics;

    PacketBuffer* first = AllocBuffer(static_cast<size_t>(capacity));
    if (!first) {
        KRLOG("PacketBufMan", 6, "calloc the first packetbuffer return null when PacketBufMan_Init!");
        return -1;
    }
    InitBuffer(first, capacity);
    first->owner = pool;
    // The first buffer stays the tail, as the loop below adds the others in front of it.
    pool->head = pool->tail = first;
    for (int i = 1; i < count; ++i) {
        PacketBuffer* b = AllocBuffer(static_cast<size_t>(capacity));
        if (!b) {
            KRLOG("PacketBufMan", 6, "calloc the %d packetbuffer return null when PacketBufMan_Init!", i + 1);
            return -1;
        }
        InitBuffer(b, capacity);
        b->owner = pool;
        b->next = pool->head;
        pool->head = b;
    }
    pool->freeCount = count;
    pool->peakInUse = 0;
    // The lock is tested before it is ever set here, so the pool's memory must be zeroed before
    // the first setup.
    if (!pool->lock) pool->lock = new CKRMutex();
    return 0;
}

PacketBuffer* getFreePacketBuffer(PacketBufMan* pool) {
    if (!pool || !pool->lock) return nullptr;
    pool->lock->Lock();
    PacketBuffer* b = pool->head;
    if (b) {
        pool->head = b->next;
        // A stale tail would make the next release link its buffer behind one that is lent out,
        // and the list would lose it.
        if (!pool->head) pool->tail = nullptr;
        b->next = nullptr;
        // Free buffers have a count of 0, so the borrower starts with exactly one reference.
        b->refCount++;
        b->dataLen = 0;
        b->truncated = 0;
        b->rtpHeaderLen = 0;
        b->arrivalSec = 0;
        b->arrivalUsec = 0;
        pool->freeCount--;
        // Highest number lent out at once: with 2000 buffers and 1990 free, 10 are in use.
        pool->peakInUse = std::max(pool->peakInUse, pool->count - pool->freeCount);
    }
    pool->lock->Unlock();
    // Logged after unlocking, so other threads do not wait for the log.
    if (!b)
        KRLOG("PacketBufMan", 1,
              "Packetbuffer with size %d is exhausted, should increment the corresponding MAX_XXX_BUF_NUM.",
              pool->capacity);
    return b;
}

void releasePacketBuffer(PacketBufMan* pool, PacketBuffer* buf) {
    if (!pool || !buf || !pool->lock) return;
    pool->lock->Lock();
    // A count of 0 means the buffer is already on the list, and a surplus release must not link it
    // twice. With two holders the first release only lowers the count to 1; the second returns the
    // buffer.
    if (buf->refCount != 0 && --buf->refCount == 0) {
        buf->next = nullptr;
        if (pool->tail)
            pool->tail->next = buf;
        else
            pool->head = buf;
        pool->tail = buf;
        pool->freeCount++;
    }
    pool->lock->Unlock();
}

// `out` needs room for two values: buffers free now, then the peak in use.
void PacketBufMan_GetStatistics(PacketBufMan* pool, int32_t* out) {
    if (!pool || !out || !pool->lock) return;
    pool->lock->Lock();
    out[0] = pool->freeCount;
    out[1] = pool->peakInUse;
    pool->lock->Unlock();
}

// Only buffers on the free list are freed, so those lent out must be back first, and no other
// thread may still use the pool.
void PacketBufMan_Destroy(PacketBufMan* pool) {
    if (!pool) return;
    FreeList(pool);
    delete pool->lock;
    std::free(pool);
}

PacketBuffer* NewPacketBuffer(int capacity) {
    if (capacity <= 0) return nullptr;
    // Allocates twice the requested bytes, while the capacity field records the single amount.
    PacketBuffer* b = AllocBuffer(static_cast<size_t>(capacity) * 2);
    if (!b) {
        KRLOG("PacketBufMan", 6, "calloc the first packetbuffer return null when PacketBufMan_Init!");
        return nullptr;
    }
    InitBuffer(b, capacity);
    return b;
}

PacketBuffer* NewPacketBufferUncleared(int capacity) {
    if (capacity <= 0) return nullptr;
    auto* b =
        static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + static_cast<size_t>(capacity) * 2 + 3));
    if (!b) {
        KRLOG("PacketBufMan", 6, "calloc the first packetbuffer return null when PacketBufMan_Init!");
        return nullptr;
    }
    // Only the struct is cleared; the data bytes hold garbage until they are written.
    std::memset(static_cast<void*>(b), 0, sizeof(PacketBuffer));
    InitBuffer(b, capacity);
    return b;
}

// Resets the fields and keeps the data bytes. It also clears the owner, so it suits stand-alone
// buffers: a pooled one could no longer find its way back.
void ClearPacketBufferFields(PacketBuffer* buf) {
    if (!buf) return;
    const int capacity = static_cast<int>(buf->capacity);
    std::memset(static_cast<void*>(buf), 0, sizeof(PacketBuffer));
    InitBuffer(buf, capacity);
}

PacketBuffer* NewSendPacketBuffer() {
    PacketBuffer* b = AllocBuffer(1504);
    if (!b) return nullptr;
    InitBuffer(b, 1504);
    return b;
}

// For stand-alone buffers only; a pooled one goes back through its release function.
void FreePacketBuffer(PacketBuffer* buf) {
    std::free(buf);
}

// Rounds up to powers of two: 1024 is class 0, 1504 and 2048 are class 1, 2049 is class 2, and
// anything above 262144 has no class.
static int SizeClass(int size) {
    if (size <= 1024) return 0;
    int cls = 1;
    for (int s = 2048; s <= 262144; s <<= 1, ++cls)
        if (size <= s) return cls;
    return -1;
}

int CreatePacketBufManBySize(int size, int count) {
    const int cls = SizeClass(size);
    if (cls < 0) return -1;
    // A class that already has a pool keeps it, and the call counts as a success.
    if (s_sizePools[cls]) return 0;
    s_sizePools[cls] = PacketBufMan_CreateNew(size, count);
    if (!s_sizePools[cls]) {
        KRLOG("PacketBufMan", 6, "Fail to create size=%d, num=%d!", size, count);
        return -1;
    }
    return 0;
}

PacketBufMan* GetPacketBufManBySize(int size) {
    const int cls = SizeClass(size);
    return cls < 0 ? nullptr : s_sizePools[cls];
}

void FreeAllPacketBufMan() {
    for (auto& p : s_sizePools) {
        // Unused slots are null, which the destroy call accepts; clearing each slot lets its class
        // be created again.
        PacketBufMan_Destroy(p);
        p = nullptr;
    }
}

int CreateGlobalPacketBufMan() {
    if (g_ptPacketBufMan1500) return 0;
    g_ptPacketBufMan1500 = PacketBufMan_CreateNew(1504, 2000);
    if (!g_ptPacketBufMan1500) {
        KRLOG("PacketBufMan", 6, "Fail to create g_ptPacketBufMan1500!");
        return -1;
    }
    return 0;
}

void FreeGlobalPacketBufMan() {
    PacketBufMan_Destroy(g_ptPacketBufMan1500);
    g_ptPacketBufMan1500 = nullptr;
}
