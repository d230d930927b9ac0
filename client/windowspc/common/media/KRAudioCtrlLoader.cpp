#include "KRAudioCtrlLoader.h"

#include <dlfcn.h>

#include <cmath>

#include "KRLog.h"
#include "KRPlatform.h"

CKRAudioCtrl* g_pAudioCtrl = nullptr;

const char* const CKRAudioCtrl::kLibraryName = "libKRAudioCtrl.so";

const char* const CKRAudioCtrl::kExportNames[CKRAudioCtrl::kExportCount] = {"IsWindowsXP",
                                                                            "SetMicrophoneStrengthenControl",
                                                                            "GetMicrophoneStrengthenControl",
                                                                            "SetStereoMixControl",
                                                                            "GetStereoMixControl",
                                                                            "GetSpeakerMute",
                                                                            "SetSpeakerMute",
                                                                            "GetSpeakerVolume",
                                                                            "SetSpeakerVolume",
                                                                            "GetMicrophoneVolume",
                                                                            "SetMicrophoneVolume",
                                                                            "SetMicrophoneMute",
                                                                            "GetMicrophoneMute"};

namespace {
typedef int (*GetFloatFunc)(float*);
typedef int (*SetFloatFunc)(float);
typedef int (*GetIntFunc)(int*);
typedef int (*SetIntFunc)(int);

template <typename F>
F As(void* p) {
    return reinterpret_cast<F>(p);
}

// The setter `fn` of the loaded library; null, logged under `who`, when the
// library or the export is missing.
template <typename F>
F SetterOf(void* dll, void* fn, const char* who) {
    if (!dll) {
        KRLOG(who, 6, "m_hAudioCtrlDll == NULL\n");
        return nullptr;
    }
    const F set = As<F>(fn);
    if (!set) KRLOG(who, 6, "SetValueFuc == NULL\n");
    return set;
}
}  // namespace

bool IsOsBeforeVista() {
    return false;
}

CKRAudioCtrl::CKRAudioCtrl()
    : m_hAudioCtrlDll(nullptr),
      m_fSavedBoost(0),
      m_bBoostSaved(false),
      m_fMicMute(0),
      m_fSpeakerMute(0),
      m_nMicVolume(0),
      m_nSpeakerVolume(50),
      m_pFunctions{} {}

CKRAudioCtrl::~CKRAudioCtrl() {
    FreeAudioDLL();
}

void CKRAudioCtrl::FreeAudioDLL() {
    if (m_hAudioCtrlDll) dlclose(m_hAudioCtrlDll);
    m_hAudioCtrlDll = nullptr;
    for (auto& f : m_pFunctions) f = nullptr;
}

int CKRAudioCtrl::InitAudioDLL() {
    return InitAudioDLLFrom(krplat::ProgramFolder());
}

int CKRAudioCtrl::InitAudioDLLFrom(const std::string& folder) {
    FreeAudioDLL();
    // Only an absolute path: a bare name would go through the library
    // search path, a relative one through the current directory.
    if (!folder.empty() && folder[0] == '/') {
        const std::string path = folder + "/" + kLibraryName;
        m_hAudioCtrlDll = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!m_hAudioCtrlDll) {
        KRLOG("InitAudioDLL", 6, "m_hAudioCtrlDll == NULL\n");
        return 0;
    }
    for (int i = 0; i < kExportCount; ++i) m_pFunctions[i] = dlsym(m_hAudioCtrlDll, kExportNames[i]);
    return 1;
}

void CKRAudioCtrl::DisableMicaddAndStereo() {
    if (!m_hAudioCtrlDll) {
        KRLOG("DisableMicaddAndStereo", 6, "m_hAudioCtrlDll == NULL\n");
        return;
    }
    // Switched off only once its value is known, or the user's boost could
    // not be put back.
    auto get = As<GetFloatFunc>(m_pFunctions[kGetMicrophoneStrengthenControl]);
    auto set = As<SetFloatFunc>(m_pFunctions[kSetMicrophoneStrengthenControl]);
    // Called again (every lesson), the boost reads as our own 0: the user's
    // value saved the first time is the one to put back.
    if (m_bBoostSaved && set) {
        set(0.0f);
        return;
    }
    float saved = 0;
    if (!get || !set || get(&saved) != 1) {
        KRLOG("DisableMicaddAndStereo", 1, "boost not read, left as it is\n");
        return;
    }
    m_fSavedBoost = saved;
    m_bBoostSaved = true;
    set(0.0f);
}

void CKRAudioCtrl::ResetMicaddAndStereo() {
    if (!m_hAudioCtrlDll) {
        KRLOG("ResetMicaddAndStereo", 6, "m_hAudioCtrlDll == NULL\n");
        return;
    }
    // Only a boost this object switched off is put back.
    if (!m_bBoostSaved) return;
    if (auto set = As<SetFloatFunc>(m_pFunctions[kSetMicrophoneStrengthenControl]))
        if (set(m_fSavedBoost) == 1) m_bBoostSaved = false;
}

void CKRAudioCtrl::getMicVolumeInfo() {
    if (!m_hAudioCtrlDll) {
        KRLOG("getMicVolumeInfo", 6, "m_hAudioCtrlDll == NULL\n");
        return;
    }
    if (auto getMute = As<GetFloatFunc>(m_pFunctions[kGetMicrophoneMute]))
        getMute(&m_fMicMute);
    else
        KRLOG("getMicVolumeInfo", 6, "GetValueFuc == NULL\n");
    auto getVolume = As<GetIntFunc>(m_pFunctions[kGetMicrophoneVolume]);
    if (!getVolume) {
        KRLOG("getMicVolumeInfo", 6, "GetVolumeFnc == NULL\n");
        return;
    }
    getVolume(&m_nMicVolume);
    // A silent microphone would make the level control useless; start it
    // from a usable level instead.
    if (m_nMicVolume == 0) m_nMicVolume = IsOsBeforeVista() ? 20000 : 44;
}

void CKRAudioCtrl::InitSpeakerInfo() {
    m_fSpeakerMute = 0;
    m_nSpeakerVolume = 50;
}

void CKRAudioCtrl::SetMicMute(bool bMute) {
    const auto set = SetterOf<SetFloatFunc>(m_hAudioCtrlDll, m_pFunctions[kSetMicrophoneMute], "SetMicMute");
    if (!set) return;
    set(bMute ? 1.0f : 0.0f);
}

int CKRAudioCtrl::SetMicVolume(int level) {
    const auto set =
        SetterOf<SetIntFunc>(m_hAudioCtrlDll, m_pFunctions[kSetMicrophoneVolume], "SetMicVolume");
    if (!set) return 0;
    return set(level);
}

int CKRAudioCtrl::SetSpeakerMute(bool bMute) {
    const auto set = SetterOf<SetFloatFunc>(m_hAudioCtrlDll, m_pFunctions[kSetSpeakerMute], "SetSpeakerMute");
    if (!set) return 0;
    return set(bMute ? 1.0f : 0.0f);
}

void CKRAudioCtrl::SetSpeakerVolume(int) {
    // The speaker level is left to the system.
    if (!m_hAudioCtrlDll) KRLOG("SetSpeakerVolume", 6, "m_hAudioCtrlDll == NULL\n");
}

bool CKRAudioCtrl::IsMicMute() const {
    return std::fabs(m_fMicMute) > 1e-6f;
}
bool CKRAudioCtrl::IsSpeakerMute() const {
    return std::fabs(m_fSpeakerMute) > 1e-6f;
}
