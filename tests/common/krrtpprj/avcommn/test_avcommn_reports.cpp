#include <gtest/gtest.h>

#include "AVTestObject.h"

using namespace rtptest;

namespace {

// Both endpoints report their loss every 2 s, not every 4.
TEST(AVCommnReports, LossReportsLeaveEveryTwoSeconds) {
    const uint16_t s = FreePorts(4), c = FreePorts(8);
    RawPeer audio(s), video(static_cast<uint16_t>(s + 2));
    TestAV av;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", s, 0, 1, c), 1);
    std::vector<double> at[2];
    const auto end = t0 + std::chrono::milliseconds(4600);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p[2] = {{audio.fd, POLLIN, 0}, {video.fd, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            const Bytes d = (i == 0 ? audio : video).Recv(0);
            if (d.size() == 40 && Le32(&d[24]) == 0xDAC97CFEu)
                at[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    for (const auto& a : at) {
        ASSERT_EQ(a.size(), 3u);
        EXPECT_LT(a[0], 0.5);
        EXPECT_NEAR(a[1] - a[0], 2.0, 0.25);
        EXPECT_NEAR(a[2] - a[1], 2.0, 0.25);
    }
}

}  // namespace
