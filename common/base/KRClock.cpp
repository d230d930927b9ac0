/*
 * Lets workers sleep until a deadline on a wrapping millisecond count, on either the system tick
 * or a clock moved by hand. Both versions of SleepUntil wait on the sleeper's own condition
 * variable, so Stop can end them early, and a stop wins over a reached deadline. The hand-moved
 * clock also keeps a set of current sleepers, which each move of the time wakes to check again.
 */
#include "KRClock.h"

#include <chrono>

#include "KRCommon.h"

namespace {

class SystemClock final : public KRClock {
public:
    uint32_t NowMs() override { return GetMsTick(); }
};

}  // namespace

KRClock& KRSystemClock() {
    // Never destroyed: workers may read it while the process exits.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

void KRClockSleep::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopped = true;
    m_wake.notify_all();
}

void KRClockSleep::Reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopped = false;
}

bool KRClock::SleepUntil(KRClockSleep& sleep, uint32_t deadlineMs) {
    std::unique_lock<std::mutex> l(sleep.m_lock);
    for (;;) {
        if (sleep.m_stopped) return true;
        const uint32_t left = Left(deadlineMs);
        if (left == 0) return false;
        // A wake-up may be spurious or early, so the loop works out the rest anew. With the
        // deadline at 5 and the clock at 4294967291, 10 ms are left.
        sleep.m_wake.wait_for(l, std::chrono::milliseconds(left));
    }
}

bool KRFakeClock::SleepUntil(KRClockSleep& sleep, uint32_t deadlineMs) {
    {
        // Registering comes before the time check, so a later move finds this sleeper. The lock is
        // dropped before sleep.m_lock is taken, because WakeAll nests them in the opposite order
        // and could deadlock.
        std::lock_guard<std::mutex> g(m_sleepersLock);
        m_sleepers.insert(&sleep);
    }
    m_sleeps.fetch_add(1, std::memory_order_acq_rel);
    bool stopped;
    {
        std::unique_lock<std::mutex> l(sleep.m_lock);
        sleep.m_wake.wait(l, [&] { return sleep.m_stopped || Left(deadlineMs) == 0; });
        stopped = sleep.m_stopped;
    }
    std::lock_guard<std::mutex> g(m_sleepersLock);
    // Erasing by iterator removes one entry; erasing by value would drop every entry for the same
    // sleep.
    m_sleepers.erase(m_sleepers.find(&sleep));
    return stopped;
}

void KRFakeClock::Advance(uint32_t ms) {
    m_now.fetch_add(ms, std::memory_order_acq_rel);
    WakeAll();
}

void KRFakeClock::Set(uint32_t ms) {
    m_now.store(ms, std::memory_order_release);
    WakeAll();
}

int KRFakeClock::Sleepers() {
    std::lock_guard<std::mutex> g(m_sleepersLock);
    return static_cast<int>(m_sleepers.size());
}

void KRFakeClock::WakeAll() {
    std::lock_guard<std::mutex> g(m_sleepersLock);
    for (KRClockSleep* s : m_sleepers) {
        // Under the sleeper's lock: it is either before its check of the
        // time or already waiting, never in between.
        std::lock_guard<std::mutex> l(s->m_lock);
        s->m_wake.notify_all();
    }
}
