/*
 * Passes pointers from pushers to poppers in order, with two counting semaphores around the
 * container when the queue blocks. A push takes a free place, stores the pointer and then
 * announces an item; a pop takes an item, removes the pointer and then gives the place back.
 */
#include "Queue.h"

#include <climits>
#include <new>
#include <semaphore>

#include "KRLog.h"
#include "KRPtrQueue.h"

struct QueIdRec {
    CKRPtrQueue container;
    int maxCount = 0;
    bool blocking = false;
    std::counting_semaphore<INT_MAX>* items = nullptr;       // queued packs
    std::counting_semaphore<INT_MAX>* freePlaces = nullptr;  // free places
};

namespace {
// The packs belong to whoever made them: a cleared queue drops only pointers.
void KeepItem(void*) {}
}  // namespace

QueId CreateQueue(int iPackNumber, bool blocking) {
    // With no places at all, each push would wait forever.
    if (blocking && iPackNumber <= 0) return nullptr;
    auto* q = new (std::nothrow) QueIdRec();
    if (!q) return nullptr;
    q->container.Init(KeepItem);
    q->maxCount = iPackNumber;
    q->blocking = blocking;
    if (blocking) {
        q->items = new (std::nothrow) std::counting_semaphore<INT_MAX>(0);
        q->freePlaces = new (std::nothrow) std::counting_semaphore<INT_MAX>(iPackNumber);
        if (!q->items || !q->freePlaces) {
            delete q->items;
            delete q->freePlaces;
            q->container.Close();
            delete q;
            return nullptr;
        }
    } else {
        KRLOG("DualQueue", 0, "Create used none block queue!\n");
    }
    return q;
}

int DestroyQueue(QueId* queue) {
    if (!queue || !*queue) return -1;
    QueId q = *queue;
    // No thread may still be inside a push or a pop, because the semaphores it waits on are
    // deleted here.
    q->container.Close();
    delete q->items;
    delete q->freePlaces;
    delete q;
    *queue = nullptr;
    return 0;
}

void PushQueue(QueId q, unsigned char* pack) {
    if (!q) return;
    if (q->blocking) q->freePlaces->acquire();
    if (q->container.Push(pack) != 1) {
        KRLOG("DualQueue", 6, "PushQueue failed!\n");
        // Gives back the place taken above; otherwise a failed push would shrink the queue by one
        // for good.
        if (q->blocking) q->freePlaces->release();
        return;
    }
    // Announced only after the pointer is stored, so a woken pop finds it.
    if (q->blocking) q->items->release();
}

unsigned char* PopQueue(QueId q) {
    if (!q) return nullptr;
    if (q->blocking) q->items->acquire();
    void* item = nullptr;
    if (q->container.Pop(&item, 1) != 1) return nullptr;
    if (q->blocking) q->freePlaces->release();
    return static_cast<unsigned char*>(item);
}

bool IsQueueEmpty(QueId q) {
    if (!q) return false;
    return q->container.GetCount() == 0;
}
