// The binding against stand-in libraries: all exports, one export missing,
// and no library at all.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "FakeAudioState.h"
#include "KRAudioCtrlLoader.h"
#include "LogCapture.h"

namespace {

// The state of the stand-in that `ctrl` loaded from `dir` (same handle).
FakeAudioState* StateOf(const char* dir) {
    const std::string path = std::string(dir) + "/libKRAudioCtrl.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<FakeAudioState* (*)()>(dlsym(h, "FakeAudio_State"));
    dlclose(h);
    return fn ? fn() : nullptr;
}

void Reset(FakeAudioState* s) {
    *s = FakeAudioState{};
}

}  // namespace

TEST(AudioCtrlBinding, WithoutLibraryEveryOperationLogsAndKeepsInitialValues) {
    LogCapture log;
    CKRAudioCtrl ctrl;
    EXPECT_EQ(ctrl.InitAudioDLLFrom("/nonexistent/folder"), 0);
    EXPECT_TRUE(log.Has("InitAudioDLL", "m_hAudioCtrlDll == NULL"));
    EXPECT_FALSE(ctrl.IsLoaded());

    ctrl.DisableMicaddAndStereo();
    ctrl.ResetMicaddAndStereo();
    ctrl.getMicVolumeInfo();
    ctrl.SetMicMute(true);
    EXPECT_EQ(ctrl.SetMicVolume(30), 0);
    EXPECT_EQ(ctrl.SetSpeakerMute(true), 0);
    for (const char* op : {"DisableMicaddAndStereo", "ResetMicaddAndStereo", "getMicVolumeInfo", "SetMicMute",
                           "SetMicVolume", "SetSpeakerMute"})
        EXPECT_TRUE(log.Has(op, "m_hAudioCtrlDll == NULL")) << op;
    EXPECT_EQ(ctrl.GetMicVolume(), 0);
    EXPECT_EQ(ctrl.GetSpeakerVolume(), 50);
    EXPECT_FALSE(ctrl.IsMicMute());
    EXPECT_FALSE(ctrl.IsSpeakerMute());
}

TEST(AudioCtrlBinding, LoadsOnlyByAbsolutePath) {
    LogCapture log;
    CKRAudioCtrl ctrl;
    // A relative folder would resolve against the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(FAKE_FULL_DIR), 0);
    EXPECT_EQ(ctrl.InitAudioDLLFrom("."), 0);
    EXPECT_EQ(ctrl.InitAudioDLLFrom(""), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(log.Has("InitAudioDLL", "m_hAudioCtrlDll == NULL"));
    EXPECT_EQ(ctrl.InitAudioDLLFrom(FAKE_FULL_DIR), 1);
}

TEST(AudioCtrlBinding, BoostIsSwitchedOffAndRestored) {
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(FAKE_FULL_DIR), 1);
    FakeAudioState* s = StateOf(FAKE_FULL_DIR);
    ASSERT_NE(s, nullptr);
    Reset(s);
    s->boost = 12.5f;
    ctrl.DisableMicaddAndStereo();
    EXPECT_EQ(s->lastBoostSet, 0.0f);
    s->boost = 0.0f;
    ctrl.ResetMicaddAndStereo();
    EXPECT_EQ(s->lastBoostSet, 12.5f);
    EXPECT_EQ(s->boostSets, 2);

    // Switched off once per lesson: the later passes read our own 0, and the
    // user's value is still the one put back.
    Reset(s);
    s->boost = 7.0f;
    ctrl.DisableMicaddAndStereo();
    s->boost = 0.0f;
    ctrl.DisableMicaddAndStereo();
    EXPECT_EQ(s->lastBoostSet, 0.0f);
    ctrl.ResetMicaddAndStereo();
    EXPECT_EQ(s->lastBoostSet, 7.0f);
    EXPECT_EQ(s->boostSets, 3);
}

// A boost that cannot be read is not switched off: its value could not be
// put back. Nor is anything put back then.
TEST(AudioCtrlBinding, UnreadBoostIsLeftAlone) {
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(FAKE_FULL_DIR), 1);
    FakeAudioState* s = StateOf(FAKE_FULL_DIR);
    ASSERT_NE(s, nullptr);
    Reset(s);
    s->boost = 12.5f;
    s->boostGetResult = 0;
    ctrl.DisableMicaddAndStereo();
    ctrl.ResetMicaddAndStereo();
    EXPECT_EQ(s->boostSets, 0);
    // Read later: switched off and restored as usual.
    s->boostGetResult = 1;
    ctrl.DisableMicaddAndStereo();
    ctrl.ResetMicaddAndStereo();
    EXPECT_EQ(s->lastBoostSet, 12.5f);
    EXPECT_EQ(s->boostSets, 2);
}

TEST(AudioCtrlBinding, MicrophoneInfoAndSetters) {
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(FAKE_FULL_DIR), 1);
    for (int i = 0; i < CKRAudioCtrl::kExportCount; ++i)
        EXPECT_NE(ctrl.Function(static_cast<CKRAudioCtrl::Export>(i)), nullptr)
            << CKRAudioCtrl::kExportNames[i];
    FakeAudioState* s = StateOf(FAKE_FULL_DIR);
    ASSERT_NE(s, nullptr);
    Reset(s);

    const struct {
        float mute;
        int volume;
        bool muted;
        int stored;
    } cases[] = {
        {0.0000005f, 60, false, 60},
        {0.5f, 60, true, 60},
        {1.0f, 0, true, 44},  // a silent microphone starts from a usable level
        {0.0f, 100, false, 100},
    };
    for (const auto& c : cases) {
        s->micMute = c.mute;
        s->micVolume = c.volume;
        ctrl.getMicVolumeInfo();
        EXPECT_EQ(ctrl.IsMicMute(), c.muted) << c.mute;
        EXPECT_EQ(ctrl.GetMicVolume(), c.stored) << c.volume;
    }

    ctrl.SetMicMute(true);
    EXPECT_EQ(s->lastMicMuteSet, 1.0f);
    ctrl.SetMicMute(false);
    EXPECT_EQ(s->lastMicMuteSet, 0.0f);

    // The setters' results pass through.
    EXPECT_EQ(ctrl.SetMicVolume(30), 1);
    EXPECT_EQ(s->lastMicVolumeSet, 30);
    s->setResult = 0;
    EXPECT_EQ(ctrl.SetMicVolume(31), 0);
    EXPECT_EQ(ctrl.SetSpeakerMute(true), 0);
    EXPECT_EQ(s->lastSpeakerMuteSet, 1.0f);
    s->setResult = 1;
    EXPECT_EQ(ctrl.SetSpeakerMute(false), 1);
    EXPECT_EQ(s->lastSpeakerMuteSet, 0.0f);

    // The speaker level is left alone.
    const int before = s->calls;
    ctrl.SetSpeakerVolume(80);
    EXPECT_EQ(s->calls, before);
    EXPECT_EQ(ctrl.GetSpeakerVolume(), 50);
    EXPECT_FALSE(ctrl.IsSpeakerMute());
}

TEST(AudioCtrlBinding, MissingExportDisablesOnlyItsFeature) {
    LogCapture log;
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(FAKE_PARTIAL_DIR), 1);
    EXPECT_EQ(ctrl.Function(CKRAudioCtrl::kGetMicrophoneVolume), nullptr);
    FakeAudioState* s = StateOf(FAKE_PARTIAL_DIR);
    ASSERT_NE(s, nullptr);
    Reset(s);
    s->micMute = 1.0f;

    ctrl.getMicVolumeInfo();
    EXPECT_TRUE(log.Has("getMicVolumeInfo", "GetVolumeFnc == NULL"));
    EXPECT_FALSE(log.Has("getMicVolumeInfo", "GetValueFuc == NULL"));
    EXPECT_TRUE(ctrl.IsMicMute());      // the mute was still read
    EXPECT_EQ(ctrl.GetMicVolume(), 0);  // and the volume left as it was

    ctrl.SetMicMute(false);
    EXPECT_EQ(s->lastMicMuteSet, 0.0f);
    EXPECT_EQ(ctrl.SetMicVolume(25), 1);
    EXPECT_EQ(s->lastMicVolumeSet, 25);
}

TEST(AudioCtrlBinding, ProgramFolderWithoutLibraryFails) {
    LogCapture log;
    CKRAudioCtrl ctrl;
    // The test program's folder holds no library of that name.
    EXPECT_EQ(ctrl.InitAudioDLL(), 0);
    EXPECT_TRUE(log.Has("InitAudioDLL", "m_hAudioCtrlDll == NULL"));
}
