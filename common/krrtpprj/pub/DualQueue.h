#pragma once
// A free queue and a full queue over one allocation of fixed-size packs: a
// producer takes an empty pack, fills it and puts it full; a consumer takes
// the oldest full pack and gives it back empty. Only pointers move.

#include <atomic>

#include "Queue.h"

struct DualQueue {
    QueId freeQueue;
    QueId fullQueue;
    int slotCount;
    int slotSize;
    std::atomic<int> freeCount;  // packs taken and given back, as counted
    unsigned char* slots;
};

// Slots of (packSize + 16) rounded down to a multiple of 16 bytes.
DualQueue* CreateDualQueue(int count, int packSize, bool blocking);
// Clears the caller's pointer; -1 when either pointer is none.
int DestroyDualQueue(DualQueue** dq);
unsigned char* GetEmptyPack(DualQueue* dq);
int PutFullPack(DualQueue* dq, unsigned char* pack);
unsigned char* GetFullPack(DualQueue* dq);
int PutEmptyPack(DualQueue* dq, unsigned char* pack);
bool IsFullQueueEmpty(DualQueue* dq);
