#pragma once
// A first-in first-out queue of pointers, optionally bounded and blocking:
// in a blocking queue a push waits while it is full and a pop waits while
// it is empty. The queue never frees what it holds.

struct QueIdRec;
typedef QueIdRec* QueId;

QueId CreateQueue(int iPackNumber, bool blocking);
// Clears the caller's handle; -1 for none.
int DestroyQueue(QueId* queue);
void PushQueue(QueId queue, unsigned char* pack);
// The oldest pointer, or none (a non-blocking queue that is empty).
unsigned char* PopQueue(QueId queue);
bool IsQueueEmpty(QueId queue);
