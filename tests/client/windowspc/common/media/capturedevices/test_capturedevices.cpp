// Capture-device names from a private sound server, in the order a chosen
// index opens them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KRTestPulse.h"
#include "MSCollectAudio.h"
#include "CaptureDevices.h"
#include "KRDXCamera.h"

// Compares three views of the same sound sources index by index: the names appended to a caller's
// list, the full source list and the lookup of one name by index. The list starts with one entry
// that must survive, so source i is found at i + 1. Once the server is gone, enumeration has to
// give 0 and add nothing.
TEST(CaptureDevices, SoundSourcesByIndex) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    std::vector<std::string> names = {"kept"};
    const int n = EnumCaptureDeviceNames(1, &names);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<size_t>(n) + 1, names.size());
    EXPECT_EQ("kept", names[0]);

    std::vector<KRPulseSource> sources;
    ASSERT_TRUE(KRPulseSources(&sources));
    ASSERT_EQ(static_cast<size_t>(n), sources.size());
    int nullSource = -1;
    for (int i = 0; i < n; ++i) {
        std::string name;
        ASSERT_TRUE(KRPulseSourceName(i, &name));
        EXPECT_EQ(sources[static_cast<size_t>(i)].name, name);
        EXPECT_EQ(sources[static_cast<size_t>(i)].description, names[static_cast<size_t>(i) + 1]);
        if (name == KRTestPulse::SourceName()) nullSource = i;
    }
    ASSERT_GE(nullSource, 0);
    EXPECT_EQ(KRTestPulse::SourceName(), names[static_cast<size_t>(nullSource) + 1]);

    std::vector<std::string> infos;
    // The combined list counts the cameras as well as the n sound sources.
    EXPECT_EQ(n + static_cast<int>(CKRDXCamera::ListDevices().size()), EnumHardDeviceInfo(&infos));

    pulse.Stop();
    KRTestPulse::PointAtNoServer();
    std::vector<std::string> none;
    EXPECT_EQ(0, EnumCaptureDeviceNames(1, &none));
    EXPECT_TRUE(none.empty());
}
