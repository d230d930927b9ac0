#pragma once
// The exports of libKRAudioCtrl.so. Each returns 1 when done and 0 when it
// failed; values travel through the argument. Every call connects to the
// sound server, acts on the current default device and disconnects.

#define KRAUDIOCTRL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Always 0: there is no mixer-only system to tell apart here.
KRAUDIOCTRL_API int IsWindowsXP(void);

// Microphone boost of the default source's sound card, in dB.
KRAUDIOCTRL_API int SetMicrophoneStrengthenControl(float value);
KRAUDIOCTRL_API int GetMicrophoneStrengthenControl(float* out);

// Stereo mix: the mute of the default sink's monitor source (1.0 muted).
KRAUDIOCTRL_API int SetStereoMixControl(float value);
KRAUDIOCTRL_API int GetStereoMixControl(float* out);

// Default sink. Volumes are percentages 0..100; a mute value mutes when its
// integer part is not 0.
KRAUDIOCTRL_API int GetSpeakerMute(float* out);
KRAUDIOCTRL_API int SetSpeakerMute(float value);
KRAUDIOCTRL_API int GetSpeakerVolume(int* out);
KRAUDIOCTRL_API int SetSpeakerVolume(int value);

// Default source, as for the speaker.
KRAUDIOCTRL_API int GetMicrophoneVolume(int* out);
KRAUDIOCTRL_API int SetMicrophoneVolume(int value);
KRAUDIOCTRL_API int SetMicrophoneMute(float value);
KRAUDIOCTRL_API int GetMicrophoneMute(float* out);

#ifdef __cplusplus
}
#endif
