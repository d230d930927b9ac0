#include "KRClock.h"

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
