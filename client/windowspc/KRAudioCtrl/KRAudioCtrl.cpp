/*
 * Plain C functions for mute, volume and microphone boost. Those that touch a device build their
 * own CEndpointAudioCtrl, connect, open the device and do one read or write, so no state passes
 * between calls. They return 1 on success and 0 on failure. Getters refuse a null pointer and zero
 * the output before connecting, so a failed read leaves 0 there.
 */
#include "KRAudioCtrl.h"

#include <cmath>

#include "EndpointAudioCtrl.h"

namespace {

// The integer part of a mute value decides: 0.7 unmutes, 1.0 and -1.0 mute.
// Written without a float-to-int cast so that huge values and NaN are safe.
bool IntegerPartNonZero(float v) {
    // NaN fails both comparisons and so unmutes.
    return v >= 1.0f || v <= -1.0f;
}

int Percent(float scalar) {
    // Adding a half rounds to nearest for the 0..1 scalars passed in: 0.426 gives 43, where a bare
    // cast would give 42.
    return static_cast<int>(scalar * 100.0f + 0.5f);
}

int GetMute(bool bCapture, bool bStereoMix, float* out) {
    if (!out) return 0;
    *out = 0.0f;
    CEndpointAudioCtrl ctrl;
    if (!ctrl.Init()) return 0;
    // bStereoMix takes precedence; bCapture counts only without it.
    if (!(bStereoMix ? ctrl.OpenStereoMixEndpoint() : ctrl.OpenDefaultEndpoint(bCapture))) return 0;
    bool muted = false;
    if (!ctrl.GetMute(&muted)) return 0;
    *out = muted ? 1.0f : 0.0f;
    return 1;
}

int SetMute(bool bCapture, bool bStereoMix, float value) {
    CEndpointAudioCtrl ctrl;
    if (!ctrl.Init()) return 0;
    if (!(bStereoMix ? ctrl.OpenStereoMixEndpoint() : ctrl.OpenDefaultEndpoint(bCapture))) return 0;
    return ctrl.SetMute(IntegerPartNonZero(value)) ? 1 : 0;
}

int GetVolume(bool bCapture, int* out) {
    if (!out) return 0;
    *out = 0;
    CEndpointAudioCtrl ctrl;
    if (!ctrl.Init() || !ctrl.OpenDefaultEndpoint(bCapture)) return 0;
    float scalar = 0;
    if (!ctrl.GetVolumeScalar(&scalar)) return 0;
    *out = Percent(scalar);
    return 1;
}

int SetVolume(bool bCapture, int value) {
    // Out-of-range values are clamped, not refused: 150 acts as 100 and sets scalar 1.0.
    if (value < 0) value = 0;
    if (value > 100) value = 100;
    CEndpointAudioCtrl ctrl;
    if (!ctrl.Init() || !ctrl.OpenDefaultEndpoint(bCapture)) return 0;
    return ctrl.SetVolumeScalar(static_cast<float>(value) / 100.0f) ? 1 : 0;
}

}  // namespace

extern "C" {

int IsWindowsXP(void) {
    return 0;
}

int SetMicrophoneStrengthenControl(float value) {
    CEndpointAudioCtrl ctrl;
    // The chain stops at the first failure, and its order is required: finding the boost needs the
    // card number that opening the microphone stores.
    if (!ctrl.Init() || !ctrl.OpenDefaultEndpoint(true) || !ctrl.FindBoostControl()) return 0;
    return ctrl.SetBoostLevel(value) ? 1 : 0;
}

int GetMicrophoneStrengthenControl(float* out) {
    if (!out) return 0;
    *out = 0.0f;
    CEndpointAudioCtrl ctrl;
    if (!ctrl.Init() || !ctrl.OpenDefaultEndpoint(true) || !ctrl.FindBoostControl()) return 0;
    *out = ctrl.m_fBoostLevel;
    return 1;
}

// The value is a mute flag, not a level: 1.0 silences the stereo mix and 0 turns it on.
int SetStereoMixControl(float value) {
    return SetMute(false, true, value);
}
int GetStereoMixControl(float* out) {
    return GetMute(false, true, out);
}

int GetSpeakerMute(float* out) {
    return GetMute(false, false, out);
}
int SetSpeakerMute(float value) {
    return SetMute(false, false, value);
}
int GetSpeakerVolume(int* out) {
    return GetVolume(false, out);
}
int SetSpeakerVolume(int value) {
    return SetVolume(false, value);
}

int GetMicrophoneVolume(int* out) {
    return GetVolume(true, out);
}
int SetMicrophoneVolume(int value) {
    return SetVolume(true, value);
}
int SetMicrophoneMute(float value) {
    return SetMute(true, false, value);
}
int GetMicrophoneMute(float* out) {
    return GetMute(true, false, out);
}

}  // extern "C"
