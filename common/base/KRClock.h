#pragma once
// The millisecond clock that timers and time-outs read, as a seam: the
// program runs on the system's tick, a test on a clock it moves itself.

#include <atomic>
#include <cstdint>

class KRClock {
public:
    virtual ~KRClock() = default;
    // Milliseconds on a monotonic count that wraps at 2^32.
    virtual uint32_t NowMs() = 0;
};

// GetMsTick. One for the process; never destroyed before its users.
KRClock& KRSystemClock();

// Stands still until a test moves it; readable from any thread.
class KRFakeClock : public KRClock {
public:
    explicit KRFakeClock(uint32_t startMs = 100000) : m_now(startMs) {}
    uint32_t NowMs() override { return m_now.load(std::memory_order_acquire); }
    void Advance(uint32_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }
    void Set(uint32_t ms) { m_now.store(ms, std::memory_order_release); }

private:
    std::atomic<uint32_t> m_now;
};
