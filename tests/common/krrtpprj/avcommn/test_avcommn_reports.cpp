#include <gtest/gtest.h>

#include "AVTestObject.h"

using namespace rtptest;

namespace {

// Both endpoints report their loss every 2 s of the worker's clock, not
// every 4, and once a period.
TEST(AVCommnReports, LossReportsLeaveEveryTwoSeconds) {
    const uint16_t s = FreePorts(4), c = FreePorts(8);
    RawPeer audio(s), video(static_cast<uint16_t>(s + 2));
    KRFakeClock clock;
    TestAV av;
    av.SetClock(&clock);
    int reports[2] = {0, 0};
    auto take = [&] {
        for (int i = 0; i < 2; ++i)
            for (Bytes d; !(d = (i == 0 ? audio : video).Recv(0)).empty();)
                if (d.size() == 40 && Le32(&d[24]) == 0xDAC97CFEu) ++reports[i];
    };
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", s, 0, 1, c), 1);
    for (int period = 1; period <= 3; ++period) {
        // The worker reports, then sleeps until its next period.
        ASSERT_TRUE(WaitFor(
            [&] {
                take();
                return reports[0] >= period && reports[1] >= period &&
                       clock.Sleeps() >= static_cast<uint64_t>(period);
            },
            10000))
            << "period " << period << ": " << reports[0] << "/" << reports[1];
        take();
        EXPECT_EQ(reports[0], period);
        EXPECT_EQ(reports[1], period);
        clock.Advance(1000);
        clock.Advance(1000);
    }
}

}  // namespace
