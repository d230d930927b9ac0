#pragma once
// The millisecond clock that timers and time-outs read, as a seam: the
// program runs on the system's tick, a test on a clock it moves itself.
// Periodic workers sleep on it too, so a test moves them by moving time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

// One worker's sleep on a clock, which another thread can cut short.
class KRClockSleep {
public:
    // Ends the sleep under way and every later one until Reset.
    void Stop();
    void Reset();

private:
    friend class KRClock;
    friend class KRFakeClock;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopped = false;
};

class KRClock {
public:
    virtual ~KRClock() = default;
    // Milliseconds on a monotonic count that wraps at 2^32.
    virtual uint32_t NowMs() = 0;
    // Sleeps until the clock reaches `deadlineMs` (on the wrapping count;
    // a deadline up to 2^31 ms past counts as reached) or `sleep` is
    // stopped. True when stopped.
    virtual bool SleepUntil(KRClockSleep& sleep, uint32_t deadlineMs);

protected:
    // Milliseconds left until the deadline, 0 once reached.
    uint32_t Left(uint32_t deadlineMs) {
        const uint32_t left = deadlineMs - NowMs();
        return static_cast<int32_t>(left) > 0 ? left : 0;
    }
};

// GetMsTick. One for the process; never destroyed before its users.
KRClock& KRSystemClock();

// Stands still until a test moves it; readable from any thread. Sleepers
// wake when a move takes the clock to their deadline.
class KRFakeClock : public KRClock {
public:
    explicit KRFakeClock(uint32_t startMs = 100000) : m_now(startMs) {}
    uint32_t NowMs() override { return m_now.load(std::memory_order_acquire); }
    bool SleepUntil(KRClockSleep& sleep, uint32_t deadlineMs) override;
    void Advance(uint32_t ms);
    void Set(uint32_t ms);
    // Workers asleep on this clock now, and sleeps begun so far: a test
    // moves time once a worker has gone to sleep.
    int Sleepers();
    uint64_t Sleeps() const { return m_sleeps.load(std::memory_order_acquire); }

private:
    void WakeAll();

    std::atomic<uint32_t> m_now;
    std::mutex m_sleepersLock;
    std::multiset<KRClockSleep*> m_sleepers;
    std::atomic<uint64_t> m_sleeps{0};
};
