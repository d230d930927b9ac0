// The binding with the real library against a private sound server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "KRAudioCtrlLoader.h"
#include "KRTestPulse.h"

// Runs the binding from InitAudioDLLFrom onwards and checks each step against what the sound
// server itself reports. Changes made with Pactl must show up after getMicVolumeInfo, since the
// getters return what that call stored, and changes made through the setters must show up in the
// server's own volume and mute state.
TEST(AudioCtrlBindingPulse, ReadsAndSetsTheDefaultMicrophone) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    const char* bin = getenv("KR_BIN_DIR");
    ASSERT_NE(bin, nullptr);

    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(bin), 1);
    for (int i = 0; i < CKRAudioCtrl::kExportCount; ++i)
        EXPECT_NE(ctrl.Function(static_cast<CKRAudioCtrl::Export>(i)), nullptr)
            << CKRAudioCtrl::kExportNames[i];

    pulse.Pactl({"set-source-volume", "kr_source_a", "37%"});
    pulse.Pactl({"set-source-mute", "kr_source_a", "1"});
    ctrl.getMicVolumeInfo();
    EXPECT_EQ(ctrl.GetMicVolume(), 37);
    EXPECT_TRUE(ctrl.IsMicMute());

    ctrl.SetMicMute(false);
    EXPECT_EQ(pulse.Muted("source", "kr_source_a"), 0);
    EXPECT_EQ(ctrl.SetMicVolume(55), 1);
    EXPECT_EQ(pulse.VolumePercent("source", "kr_source_a"), 55);
    ctrl.getMicVolumeInfo();
    EXPECT_EQ(ctrl.GetMicVolume(), 55);
    EXPECT_FALSE(ctrl.IsMicMute());

    pulse.Pactl({"set-source-volume", "kr_source_a", "0%"});
    ctrl.getMicVolumeInfo();
    EXPECT_EQ(ctrl.GetMicVolume(), 44);

    EXPECT_EQ(ctrl.SetSpeakerMute(true), 1);
    EXPECT_EQ(pulse.Muted("sink", "kr_sink_a"), 1);
    EXPECT_EQ(ctrl.SetSpeakerMute(false), 1);
    EXPECT_EQ(pulse.Muted("sink", "kr_sink_a"), 0);

    // No boost control on null devices: both calls run and change nothing.
    ctrl.DisableMicaddAndStereo();
    ctrl.ResetMicaddAndStereo();
    // Still the 0% set above: the 44 exists only in the binding and was not written to the source.
    EXPECT_EQ(pulse.VolumePercent("source", "kr_source_a"), 0);
}
