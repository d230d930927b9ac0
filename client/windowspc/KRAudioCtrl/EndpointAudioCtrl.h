#pragma once
// One short-lived connection to the sound server and the device a call acts
// on. Nothing stays open between exports: each builds one of these on its
// stack, does one thing and lets the destructor release everything.

#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/volume.h>

#include <string>

class CEndpointAudioCtrl {
public:
    CEndpointAudioCtrl();
    ~CEndpointAudioCtrl();
    CEndpointAudioCtrl(const CEndpointAudioCtrl&) = delete;
    CEndpointAudioCtrl& operator=(const CEndpointAudioCtrl&) = delete;

    // Connects to the sound server; false when none answers in time.
    bool Init();
    void Release();

    // Takes the current default source (bCapture) or sink and reads its
    // volume and mute. Asked again on every call, so a call always reaches
    // the device that is the default right now. A monitor source is no
    // microphone: false when it is the default source.
    bool OpenDefaultEndpoint(bool bCapture);
    // The default sink's monitor source: what the machine plays, as an input.
    bool OpenStereoMixEndpoint();

    bool GetMute(bool* pMuted) const;
    bool SetMute(bool bMute);
    // Loudest channel against the server's normal volume, 0..1.
    bool GetVolumeScalar(float* pScalar) const;
    // Scales all channels so that the loudest is at `scalar` (0..1).
    bool SetVolumeScalar(float scalar);

    // Finds the microphone boost control on the open source's sound card and
    // reads its range and level (the highest of its channels) into the
    // members below. SetBoostLevel sets every channel.
    bool FindBoostControl();
    bool SetBoostLevel(float dB);

    float m_fBoostMin = 0;
    float m_fBoostMax = 0;
    float m_fBoostLevel = 0;

private:
    bool WaitOperation(struct pa_operation* op);
    bool RunUntilDeadline(const bool& done);
    // Makes `dev` the open endpoint with the state just read from it.
    bool UseEndpoint(const std::string& dev, bool source, const pa_cvolume& volume, bool muted, int alsaCard);

    pa_mainloop* m_pMainloop = nullptr;
    pa_context* m_pContext = nullptr;
    std::string m_strDevice;  // name of the open sink or source
    bool m_bSource = false;
    bool m_bOpen = false;
    bool m_bMuted = false;
    pa_cvolume m_volume{};
    int m_nAlsaCard = -1;  // sound card behind the open source, -1 unknown
};
