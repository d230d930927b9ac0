// Without a sound server every export fails and every getter writes 0.
#include <gtest/gtest.h>

#include "KRAudioCtrl.h"
#include "KRTestPulse.h"

// Calls the audio exports with no sound server to reach and expects the failure result 0 from
// getters and setters alike. The redirection comes before the first export call, and the outputs
// start at 7 so that a zero can only have been written by the getter.
TEST(AudioCtrlNoServer, EveryCallFailsAndGettersWriteZero) {
    KRTestPulse::PointAtNoServer();
    EXPECT_EQ(IsWindowsXP(), 0);

    float f = 7.0f;
    int n = 7;
    EXPECT_EQ(GetSpeakerMute(&f), 0);
    EXPECT_EQ(f, 0.0f);
    f = 7.0f;
    EXPECT_EQ(GetMicrophoneMute(&f), 0);
    EXPECT_EQ(f, 0.0f);
    f = 7.0f;
    EXPECT_EQ(GetStereoMixControl(&f), 0);
    EXPECT_EQ(f, 0.0f);
    f = 7.0f;
    EXPECT_EQ(GetMicrophoneStrengthenControl(&f), 0);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(GetSpeakerVolume(&n), 0);
    EXPECT_EQ(n, 0);
    n = 7;
    EXPECT_EQ(GetMicrophoneVolume(&n), 0);
    EXPECT_EQ(n, 0);

    EXPECT_EQ(SetSpeakerMute(1.0f), 0);
    EXPECT_EQ(SetMicrophoneMute(1.0f), 0);
    EXPECT_EQ(SetStereoMixControl(1.0f), 0);
    EXPECT_EQ(SetMicrophoneStrengthenControl(10.0f), 0);
    EXPECT_EQ(SetSpeakerVolume(50), 0);
    EXPECT_EQ(SetMicrophoneVolume(50), 0);
}

// A null output pointer must give the failure result, not a write through it.
TEST(AudioCtrlNoServer, NullOutputPointersFail) {
    EXPECT_EQ(GetSpeakerMute(nullptr), 0);
    EXPECT_EQ(GetSpeakerVolume(nullptr), 0);
    EXPECT_EQ(GetMicrophoneStrengthenControl(nullptr), 0);
}
