#pragma once
// The program's hold on libKRAudioCtrl.so: loaded at run time from the
// program folder, never linked, so that a missing library or export only
// disables the setting concerned.

#include <string>

class CKRAudioCtrl {
public:
    // Names of the library's exports, as exported.
    enum Export {
        kIsWindowsXP,
        kSetMicrophoneStrengthenControl,
        kGetMicrophoneStrengthenControl,
        kSetStereoMixControl,
        kGetStereoMixControl,
        kGetSpeakerMute,
        kSetSpeakerMute,
        kGetSpeakerVolume,
        kSetSpeakerVolume,
        kGetMicrophoneVolume,
        kSetMicrophoneVolume,
        kSetMicrophoneMute,
        kGetMicrophoneMute,
        kExportCount
    };
    static const char* const kExportNames[kExportCount];
    static const char* const kLibraryName;  // "libKRAudioCtrl.so"

    CKRAudioCtrl();
    ~CKRAudioCtrl();
    CKRAudioCtrl(const CKRAudioCtrl&) = delete;
    CKRAudioCtrl& operator=(const CKRAudioCtrl&) = delete;

    // Loads the library from the program folder. 1 on success.
    int InitAudioDLL();
    // Loads the library file from `folder`, which must be an absolute path.
    int InitAudioDLLFrom(const std::string& folder);

    // Saves the microphone boost and switches it off while the program runs;
    // ResetMicaddAndStereo puts the saved value back. A boost that cannot be
    // read is left alone, and then nothing is put back.
    void DisableMicaddAndStereo();
    void ResetMicaddAndStereo();

    // Reads the microphone mute and volume into the stored values.
    void getMicVolumeInfo();
    void InitSpeakerInfo();

    void SetMicMute(bool bMute);
    // Level 0..100 (the caller scales); the library's result, 0 when it
    // could not be called.
    int SetMicVolume(int level);
    int SetSpeakerMute(bool bMute);
    void SetSpeakerVolume(int level);

    bool IsMicMute() const;
    bool IsSpeakerMute() const;
    int GetMicVolume() const { return m_nMicVolume; }
    int GetSpeakerVolume() const { return m_nSpeakerVolume; }

    bool IsLoaded() const { return m_hAudioCtrlDll != nullptr; }
    // The resolved export, null when the library or the export is missing.
    void* Function(Export e) const { return m_pFunctions[e]; }

private:
    void FreeAudioDLL();

    void* m_hAudioCtrlDll;
    float m_fSavedBoost;
    bool m_bBoostSaved;  // m_fSavedBoost was read and the boost switched off
    float m_fMicMute;
    float m_fSpeakerMute;
    int m_nMicVolume;
    int m_nSpeakerVolume;
    void* m_pFunctions[kExportCount];
};

// True when the system is older than the first release with per-endpoint
// volumes; never so here.
bool IsOsBeforeVista();

// The one instance, made by the application at start-up.
extern CKRAudioCtrl* g_pAudioCtrl;
