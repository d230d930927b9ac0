/*
 * Keeps one process-wide waiter in an atomic pointer and hands it only to threads that must not
 * block.
 */
#include "KRNetWait.h"

#include <atomic>

namespace {
std::atomic<CKRNetWaiter*> g_waiter{nullptr};
}

void KRNetSetWaiter(CKRNetWaiter* waiter) {
    g_waiter.store(waiter, std::memory_order_release);
}

CKRNetWaiter* KRNetWaiterForThisThread() {
    CKRNetWaiter* w = g_waiter.load(std::memory_order_acquire);
    return w && w->MustNotBlock() ? w : nullptr;
}
