#include "KRTcpFraming.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"

namespace {

const uint8_t kPackFlagBytes[4] = {0xB7, 0xC3, 0x12, 0xFA};

// Never null, so that a zero-length message still comes back as a buffer.
char* AllocBuf(uint32_t len) {
    return static_cast<char*>(std::malloc(len ? len : 1));
}

// Kept out of line: inlined, the compiler copies the bounded data with a
// string move that is slower than the library's copy at these sizes.
[[gnu::noinline]] void FillBlock(KRSendBlock* blk, uint32_t kind, uint32_t total, uint32_t len,
                                 uint32_t index, const uint8_t* data) {
    blk->unHeadFlags = kind;
    blk->unPackLen = total;
    blk->nLen = len;
    blk->nIndex = index;
    if (len) std::memcpy(blk->data, data, len);
    if (len < KR_SENDBLOCK_DATA) std::memset(blk->data + len, 0, KR_SENDBLOCK_DATA - len);
}

// Blocks of one message leave in batches: block-by-block sends would let
// Nagle hold each block back until the previous one is acknowledged. A batch
// holds a 64 KiB message whole and stays below the size where the allocator
// maps fresh pages for it.
constexpr uint32_t kBlocksPerSend = 96;

// Receives up to n bytes, looping over short reads like single_recive; the
// count received, which is short only when the peer closed or failed.
size_t RecvUpTo(KRSOCKET sock, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(sock, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        int err = r < 0 ? errno : 0;
        if (r < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
            PreciseSleep(10);
            continue;
        }
        KRLOG("RECONNECT", 8, "TCP recv error: %d!\n", err);
        break;
    }
    return got;
}

constexpr int kBlockHeadSize = KR_SENDBLOCK_SIZE - KR_SENDBLOCK_DATA;

// Blocks still to come for `rest` more data bytes of a message; at least
// one, since a first block that already holds the whole total still waits
// for its last block.
uint32_t BlocksFor(uint32_t rest) {
    return std::max<uint32_t>(1, (rest + KR_SENDBLOCK_DATA - 1) / KR_SENDBLOCK_DATA);
}

// Collects a multi-block message. The blocks after the first are received
// together into the same buffer behind the data collected so far and their
// data is moved down in place: a block's data never lands past where its
// block was received, so the move only goes towards the front. The buffer
// is sized from the announced total, which the first block checked against
// the maximum; pages are only touched as bytes arrive.
struct Collector {
    char* buf = nullptr;
    size_t cap = 0;
    uint32_t total = 0;
    uint32_t collected = 0;
    uint32_t lastIndex = 0;

    void Drop() {
        std::free(buf);
        *this = Collector();
    }
    // Room for `blocks` raw blocks behind the collected data.
    char* RawRoom(uint32_t blocks) {
        const size_t want = size_t(collected) + size_t(blocks) * KR_SENDBLOCK_SIZE;
        if (want > cap) {
            char* grown = static_cast<char*>(std::realloc(buf, want));
            if (!grown) return nullptr;
            buf = grown;
            cap = want;
        }
        return buf + collected;
    }
    // `data` may lie inside buf, behind the collected bytes.
    bool Append(const uint8_t* data, uint32_t len) {
        if (len > total - collected) return false;
        if (len) std::memmove(buf + collected, data, len);
        collected += len;
        return true;
    }
};

// What one block does to the message being collected.
enum class Step { More, Done, Close, Unknown, Fail };

Step TakeBlock(Collector& msg, const uint8_t* raw, char** ppOut, uint32_t* pOutLen) {
    KRSendBlock head;
    std::memcpy(&head, raw, kBlockHeadSize);
    const uint8_t* data = raw + kBlockHeadSize;
    const uint32_t nLen = head.nLen;
    const uint32_t nIndex = head.nIndex;
    const bool lenOk = nLen <= static_cast<uint32_t>(KR_SENDBLOCK_DATA);

    switch (head.unHeadFlags) {
        case KR_SENDBLOCK_SINGLE: {
            if (nIndex != 1 || !lenOk) return Step::Fail;
            char* out = AllocBuf(nLen);
            if (!out) return Step::Fail;
            std::memcpy(out, data, nLen);
            msg.Drop();
            *ppOut = out;
            *pOutLen = nLen;
            return Step::Done;
        }
        case KR_SENDBLOCK_FIRST: {
            if (nIndex != 0 || !lenOk || head.unPackLen > KR_BLOCK_MSG_MAX_LEN || nLen > head.unPackLen)
                return Step::Fail;
            // A first block in the middle of a message starts over; its data
            // moves to the front of the buffer.
            if (!msg.buf) {
                msg.total = head.unPackLen;
                if (!msg.RawRoom(BlocksFor(msg.total - nLen) + 1)) return Step::Fail;
            }
            msg.total = head.unPackLen;
            msg.collected = 0;
            msg.lastIndex = 0;
            return msg.Append(data, nLen) ? Step::More : Step::Fail;
        }
        case KR_SENDBLOCK_MIDDLE:
            if (msg.collected == 0 || nIndex <= msg.lastIndex || !lenOk) return Step::Fail;
            if (!msg.Append(data, nLen)) return Step::Fail;
            msg.lastIndex = nIndex;
            return Step::More;
        case KR_SENDBLOCK_LAST:
            if (msg.collected == 0 || !lenOk) return Step::Fail;
            if (!msg.Append(data, nLen)) return Step::Fail;
            *ppOut = msg.buf;
            *pOutLen = msg.collected;
            msg = Collector();
            return Step::Done;
        case KR_SENDBLOCK_CLOSE:
            return Step::Close;
        default:
            return Step::Unknown;
    }
}

}  // namespace

int single_SendBlockMsg(KRSOCKET sock, const void* msg, uint32_t len) {
    if (!msg && len) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(msg);
    if (len <= static_cast<uint32_t>(KR_SENDBLOCK_DATA)) {
        KRSendBlock blk;
        FillBlock(&blk, KR_SENDBLOCK_SINGLE, len, len, 1, p);
        return single_send(sock, &blk, KR_SENDBLOCK_SIZE);
    }

    const uint32_t blocks = (len + KR_SENDBLOCK_DATA - 1) / KR_SENDBLOCK_DATA;
    std::unique_ptr<KRSendBlock[]> batch(new KRSendBlock[std::min(blocks, kBlocksPerSend)]);
    uint32_t offset = 0;
    uint32_t index = 0;
    uint32_t inBatch = 0;
    while (offset < len) {
        uint32_t chunk = std::min<uint32_t>(KR_SENDBLOCK_DATA, len - offset);
        uint32_t kind = offset == 0 ? KR_SENDBLOCK_FIRST
                                    : (offset + chunk == len ? KR_SENDBLOCK_LAST : KR_SENDBLOCK_MIDDLE);
        FillBlock(&batch[inBatch++], kind, len, chunk, index, p + offset);
        offset += chunk;
        index++;
        if (inBatch == kBlocksPerSend || offset == len) {
            if (!single_send(sock, batch.get(), static_cast<int>(inBatch * KR_SENDBLOCK_SIZE))) return 0;
            inBatch = 0;
        }
    }
    return 1;
}

// A peer can send blocks of unknown kind without end, and each would add a
// line to the level-8 file. The line is written for the 1st, 10th, 100th...
// such block of the process, or when a minute has passed since the last one
// shown, followed by the count so far.
static void NoteUnknownBlock(uint32_t kind, uint32_t total, uint32_t index, uint32_t len) {
    static std::atomic<uint64_t> count{0};
    static std::atomic<uint32_t> shownAt{0};
    const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t p = 1;
    while (p < n) p *= 10;
    const uint32_t now = GetMsTick();
    if (p != n && now - shownAt.load(std::memory_order_relaxed) < 60000) return;
    shownAt.store(now, std::memory_order_relaxed);
    KRLOG("RECONNECT", 8,
          "sendblock.unHeadFlags is undefined:%d sendblock.unPackLen=%d, sendblock.nIndex=%d, "
          "sendblock.nLen =%d!\n",
          kind, total, index, len);
    if (n > 1)
        KRLOG("RECONNECT", 8, "blocks of undefined kind so far: %llu\n", static_cast<unsigned long long>(n));
}

// The first block is received alone; the blocks its total still needs are
// then received with one call and taken from memory. Blocks of any kind may
// still turn up among them and are judged as if they came one by one.
int single_RecvBlockMsg(KRSOCKET sock, char** ppOut, uint32_t* pOutLen) {
    *ppOut = nullptr;
    *pOutLen = 0;
    Collector msg;
    KRSendBlock blk;
    if (!single_recive(sock, &blk, KR_SENDBLOCK_SIZE, 0)) return -1;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&blk);
    size_t rawCount = 1;
    bool cut = false;
    for (;;) {
        for (size_t i = 0; i < rawCount; i++, raw += KR_SENDBLOCK_SIZE) {
            switch (TakeBlock(msg, raw, ppOut, pOutLen)) {
                case Step::More:
                    continue;
                case Step::Done:
                    return 0;
                case Step::Close:
                    msg.Drop();
                    return 1;
                case Step::Unknown: {
                    KRSendBlock head;
                    std::memcpy(&head, raw, kBlockHeadSize);
                    NoteUnknownBlock(head.unHeadFlags, head.unPackLen, head.nIndex, head.nLen);
                    msg.Drop();
                    return 2;
                }
                case Step::Fail:
                    msg.Drop();
                    return -1;
            }
        }
        // Whole blocks that came before the peer closed are still judged
        // above (a close block among them ends the connection normally); a
        // message they leave unfinished is cut.
        if (cut) break;
        const uint32_t blocks = BlocksFor(msg.total - msg.collected);
        char* room = msg.RawRoom(blocks);
        if (!room) break;
        const size_t want = size_t(blocks) * KR_SENDBLOCK_SIZE;
        const size_t got = RecvUpTo(sock, room, want);
        cut = got < want;
        raw = reinterpret_cast<const uint8_t*>(room);
        rawCount = got / KR_SENDBLOCK_SIZE;
    }
    msg.Drop();
    return -1;
}

int single_SendCloseBlock(KRSOCKET sock) {
    KRSendBlock blk;
    std::memset(&blk, 0, sizeof(blk));
    blk.unHeadFlags = KR_SENDBLOCK_CLOSE;
    if (single_send(sock, &blk, KR_SENDBLOCK_SIZE)) return 1;
    KRLOG("Socket", 6, "TCP send normally close msg failed!\n");
    return 0;
}

int single_SendOneBlock(KRSOCKET sock, uint32_t len, const void* data) {
    if (len > static_cast<uint32_t>(KR_SENDBLOCK_DATA) || (!data && len)) return 0;
    KRSendBlock blk;
    FillBlock(&blk, KR_SENDBLOCK_SINGLE, len, len, 1, static_cast<const uint8_t*>(data));
    return single_send(sock, &blk, KR_SENDBLOCK_SIZE);
}

int single_SendTcpPack(KRSOCKET sock, const void* data, int len) {
    if (len > KR_TCP_PACK_MAX_DATA) {
        KRLOG("TCP-DATA-SEND", 6, "Data need to send is too long:%d, drop it!\n", len);
        return 0;
    }
    if (len < 0 || (!data && len)) return 0;
    uint8_t buf[KR_TCP_PACK_HEAD_SIZE + KR_TCP_PACK_MAX_DATA];
    KRTcpPackHead head{KR_TCP_PACK_FLAG, 0, static_cast<uint32_t>(len), 0};
    std::memcpy(buf, &head, sizeof(head));
    if (len) std::memcpy(buf + KR_TCP_PACK_HEAD_SIZE, data, static_cast<size_t>(len));
    if (!single_send(sock, buf, KR_TCP_PACK_HEAD_SIZE + len)) {
        KRLOG("TCP-DATA-SEND", 6, "Data send with tcp channel failed!\n");
        return 0;
    }
    return 1;
}

int FindTcpPackFlag(const void* bytes, int count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int i = 0; i + 4 <= count; i++) {
        if (std::memcmp(p + i, kPackFlagBytes, 4) == 0) return i;
    }
    return -1;
}

namespace {

uint32_t ReadU32(const uint8_t* p) {
    return krbo::GetLe32(p);
}

// Allocates the payload, takes what the window already holds and reads the
// rest; stores it in slot 0.
int TakePayload(KRSOCKET sock, const uint8_t* have, uint32_t haveLen, uint32_t len, char** bufs, int* lens) {
    char* out = AllocBuf(len);
    if (!out) return -1;
    uint32_t fromWindow = std::min(haveLen, len);
    if (fromWindow) std::memcpy(out, have, fromWindow);
    bufs[0] = out;
    lens[0] = static_cast<int>(len);
    if (len > fromWindow && !single_recive(sock, out + fromWindow, static_cast<int>(len - fromWindow), 0))
        return -1;
    return 1;
}

}  // namespace

namespace {

// Reads one pack the slow way, a head and then its payload, searching for
// the flag when the stream is out of step.
int RecvOnePack(KRSOCKET sock, char** bufs, int* lens) {
    // The window plus room to complete a head that starts at its last
    // possible offset.
    uint8_t win[KR_TCP_PACK_WINDOW + KR_TCP_PACK_HEAD_SIZE];
    int w = KR_TCP_PACK_HEAD_SIZE;
    if (!single_recive(sock, win, w, 0)) return -1;

    bool flagAt0 = ReadU32(win) == KR_TCP_PACK_FLAG;
    uint32_t len0 = ReadU32(win + 8);
    if (flagAt0 && len0 <= static_cast<uint32_t>(KR_TCP_PACK_MAX_DATA)) {
        return TakePayload(sock, nullptr, 0, len0, bufs, lens);
    }

    // Out of step. Search the flag within the window, reading only as far as
    // the earliest possible head could reach: nothing past the pack found is
    // consumed, so no bytes are left over for the next call. A flag whose
    // length is above the maximum is not a head.
    int from = flagAt0 ? 1 : 0;
    for (;;) {
        // Bytes past the window only ever complete a head found inside it.
        int searchEnd = std::min(w, KR_TCP_PACK_WINDOW);
        int found = from < searchEnd ? FindTcpPackFlag(win + from, searchEnd - from) : -1;
        if (found >= 0) {
            int p = from + found;
            if (w < p + KR_TCP_PACK_HEAD_SIZE) {
                int need = p + KR_TCP_PACK_HEAD_SIZE - w;
                if (!single_recive(sock, win + w, need, 0)) return -1;
                w += need;
            }
            uint32_t len = ReadU32(win + p + 8);
            if (len <= static_cast<uint32_t>(KR_TCP_PACK_MAX_DATA)) {
                int after = p + KR_TCP_PACK_HEAD_SIZE;
                return TakePayload(sock, win + after, static_cast<uint32_t>(w - after), len, bufs, lens);
            }
            from = p + 1;
            continue;
        }
        if (w >= KR_TCP_PACK_WINDOW) {
            KRLOG("CKRSocket", 1, "cannot found tcp pack head in a MTU!\n");
            return -1;
        }
        // Earliest offset where a flag may still start: the tail of the window
        // that is a prefix of the flag.
        int s = std::max(from, w - 3);
        while (s < w && std::memcmp(win + s, kPackFlagBytes, static_cast<size_t>(w - s)) != 0) s++;
        int want = std::min(s + KR_TCP_PACK_HEAD_SIZE - w, KR_TCP_PACK_WINDOW - w);
        if (!single_recive(sock, win + w, want, 0)) return -1;
        w += want;
        from = s;
    }
}

}  // namespace

// What has already arrived is looked at without taking it; the packs that
// lie whole and in step at its start are then taken with one receive, so the
// stream is never consumed past the last pack handed out. Anything else (a
// pack still arriving, a stream out of step) goes the slow way, one pack.
int single_RecvTcpPacks(KRSOCKET sock, char** bufs, int* lens, int capacity) {
    if (capacity < 1) return -1;
    for (int i = 0; i < capacity; i++) {
        bufs[i] = nullptr;
        lens[i] = 0;
    }
    constexpr size_t kPeekBytes = 64 * 1024;
    thread_local std::unique_ptr<uint8_t[]> peekBuf;
    if (!peekBuf) peekBuf.reset(new (std::nothrow) uint8_t[kPeekBytes]);
    if (!peekBuf) return RecvOnePack(sock, bufs, lens);
    uint8_t* peek = peekBuf.get();

    ssize_t have;
    for (;;) {
        have = recv(sock, peek, kPeekBytes, MSG_PEEK);
        if (have > 0) break;
        const int err = have < 0 ? errno : 0;
        if (have < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
            PreciseSleep(10);
            continue;
        }
        KRLOG("RECONNECT", 8, "TCP recv error: %d!\n", err);
        return -1;
    }

    size_t pos = 0;
    int count = 0;
    while (count < capacity && pos + KR_TCP_PACK_HEAD_SIZE <= static_cast<size_t>(have)) {
        const uint32_t len = ReadU32(peek + pos + 8);
        if (ReadU32(peek + pos) != KR_TCP_PACK_FLAG || len > static_cast<uint32_t>(KR_TCP_PACK_MAX_DATA) ||
            pos + KR_TCP_PACK_HEAD_SIZE + len > static_cast<size_t>(have))
            break;
        char* out = AllocBuf(len);
        if (!out) break;
        if (len) std::memcpy(out, peek + pos + KR_TCP_PACK_HEAD_SIZE, len);
        bufs[count] = out;
        lens[count] = static_cast<int>(len);
        count++;
        pos += KR_TCP_PACK_HEAD_SIZE + len;
    }
    if (count == 0) return RecvOnePack(sock, bufs, lens);
    // The bytes looked at are still queued for this reader alone.
    if (!single_recive(sock, peek, static_cast<int>(pos), 0)) return -1;
    return count;
}
