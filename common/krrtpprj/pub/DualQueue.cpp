/*
 * Circulates fixed-size packs between a producer and a consumer by moving pointers through two
 * queues. Every slot starts in the free queue and passes through GetEmptyPack, PutFullPack,
 * GetFullPack and PutEmptyPack back to it. A pack that is taken and not put back is lost to the
 * circulation until the whole is destroyed.
 */
#include "DualQueue.h"

#include <cstdlib>
#include <new>

#include "KRLog.h"

DualQueue* CreateDualQueue(int count, int packSize, bool blocking) {
    if (count <= 0 || packSize < 0) return nullptr;
    auto* dq = new (std::nothrow) DualQueue();
    if (!dq) {
        KRLOG("DualQueue", 6, "Memory allocation failed!\n");
        return nullptr;
    }
    dq->slotCount = count;
    dq->freeCount = count;
    dq->freeQueue = CreateQueue(count, blocking);
    if (!dq->freeQueue) {
        KRLOG("DualQueue", 6, "Create free queue failed!\n");
        delete dq;
        return nullptr;
    }
    dq->fullQueue = CreateQueue(count, blocking);
    if (!dq->fullQueue) {
        KRLOG("DualQueue", 6, "Create full queue failed!\n");
        DestroyQueue(&dq->freeQueue);
        delete dq;
        return nullptr;
    }
    // The slot is always larger than packSize, by 1 to 16 bytes: 100 gives 112, 96 also gives 112,
    // and 0 gives 16.
    dq->slotSize = (packSize + 16) & ~15;
    dq->slots = static_cast<unsigned char*>(
        std::malloc(static_cast<size_t>(count) * static_cast<size_t>(dq->slotSize)));
    if (!dq->slots) {
        KRLOG("DualQueue", 6, "Memory allocation failed!\n");
        DestroyQueue(&dq->freeQueue);
        DestroyQueue(&dq->fullQueue);
        delete dq;
        return nullptr;
    }
    for (int i = 0; i < count; ++i)
        PushQueue(dq->freeQueue, dq->slots + static_cast<size_t>(i) * dq->slotSize);
    return dq;
}

int DestroyDualQueue(DualQueue** dq) {
    if (!dq || !*dq) return -1;
    DualQueue* d = *dq;
    // The packs share this one allocation, so pointers still held by a producer or consumer end
    // here; both must have finished.
    std::free(d->slots);
    DestroyQueue(&d->freeQueue);
    DestroyQueue(&d->fullQueue);
    delete d;
    *dq = nullptr;
    return 0;
}

unsigned char* GetEmptyPack(DualQueue* dq) {
    if (!dq) return nullptr;
    unsigned char* p = PopQueue(dq->freeQueue);
    if (p) dq->freeCount.fetch_sub(1);
    return p;
}

int PutFullPack(DualQueue* dq, unsigned char* pack) {
    if (!dq || !pack) return -1;
    PushQueue(dq->fullQueue, pack);
    return 0;
}

unsigned char* GetFullPack(DualQueue* dq) {
    if (!dq) return nullptr;
    return PopQueue(dq->fullQueue);
}

int PutEmptyPack(DualQueue* dq, unsigned char* pack) {
    if (!dq || !pack) return -1;
    PushQueue(dq->freeQueue, pack);
    // Counted after the push, so freeCount can briefly differ from the queue's real content while
    // another thread takes the pack.
    dq->freeCount.fetch_add(1);
    return 0;
}

bool IsFullQueueEmpty(DualQueue* dq) {
    if (!dq) return false;
    return IsQueueEmpty(dq->fullQueue);
}
