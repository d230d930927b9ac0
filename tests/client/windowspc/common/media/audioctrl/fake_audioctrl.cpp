// A stand-in for the audio control library that records what it was given
// and answers with what the test set.
#include "FakeAudioState.h"

// Every export works on one static state object, and FakeAudio_State hands out its address so that
// a test can look the symbol up in the loaded library, set the next answers and read the last
// values passed in. The microphone functions and SetSpeakerMute count themselves in calls; the
// stereo mix and the other speaker functions leave no trace there.
#define FAKE_API extern "C" __attribute__((visibility("default")))

static FakeAudioState g_state;

FAKE_API FakeAudioState* FakeAudio_State() {
    return &g_state;
}

FAKE_API int IsWindowsXP() {
    return 0;
}
FAKE_API int GetMicrophoneStrengthenControl(float* out) {
    ++g_state.calls;
    *out = g_state.boost;
    // The output is filled in even when this returns 0, so a caller has to go by the result, not
    // the value.
    return g_state.boostGetResult;
}
FAKE_API int SetMicrophoneStrengthenControl(float v) {
    ++g_state.calls;
    ++g_state.boostSets;
    g_state.lastBoostSet = v;
    return g_state.setResult;
}
FAKE_API int GetStereoMixControl(float* out) {
    *out = 0;
    return 1;
}
FAKE_API int SetStereoMixControl(float) {
    return g_state.setResult;
}
FAKE_API int GetSpeakerMute(float* out) {
    *out = 0;
    return 1;
}
FAKE_API int SetSpeakerMute(float v) {
    ++g_state.calls;
    g_state.lastSpeakerMuteSet = v;
    return g_state.setResult;
}
FAKE_API int GetSpeakerVolume(int* out) {
    *out = 0;
    return 1;
}
FAKE_API int SetSpeakerVolume(int) {
    return g_state.setResult;
}
#ifndef KR_FAKE_WITHOUT_GET_MIC_VOLUME
FAKE_API int GetMicrophoneVolume(int* out) {
    ++g_state.calls;
    *out = g_state.micVolume;
    return 1;
}
#endif
FAKE_API int SetMicrophoneVolume(int v) {
    ++g_state.calls;
    g_state.lastMicVolumeSet = v;
    return g_state.setResult;
}
FAKE_API int SetMicrophoneMute(float v) {
    ++g_state.calls;
    g_state.lastMicMuteSet = v;
    return g_state.setResult;
}
FAKE_API int GetMicrophoneMute(float* out) {
    ++g_state.calls;
    *out = g_state.micMute;
    return 1;
}
