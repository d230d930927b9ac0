/*
 * Controls volume and mute of PulseAudio's default devices, and the microphone boost through ALSA.
 * PulseAudio answers asynchronously, so each request gives its callback a record on the caller's
 * stack, then turns the main loop until the operation ends or the time limit passes. Init must
 * succeed first, then one of the two open methods, which stores the device's name, volume, mute
 * and card number. Getters answer from that stored state, and setters change it after the server
 * has confirmed. The boost methods use the card number to open an ALSA mixer for the length of one
 * call.
 */
#include "EndpointAudioCtrl.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/timeval.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BoostControl.h"

namespace {

// Bound on every wait for the server, so no export can hang.
constexpr int kServerWaitMs = 3000;

// Filled by OnServerInfo. The names are copied because PulseAudio's structure is valid only during
// the callback.
struct ServerNames {
    bool done = false;
    bool ok = false;
    std::string sink;
    std::string source;
};

// A null `i` means the query failed: ok then stays false although the operation itself completes.
void OnServerInfo(pa_context*, const pa_server_info* i, void* ud) {
    auto* r = static_cast<ServerNames*>(ud);
    if (i) {
        if (i->default_sink_name) r->sink = i->default_sink_name;
        if (i->default_source_name) r->source = i->default_source_name;
        r->ok = true;
    }
    r->done = true;
}

// Result of one sink or source query. ok is set once a device has been taken, so a finished query
// for an unknown name still reads as failed.
struct DeviceInfo {
    bool done = false;
    bool ok = false;
    pa_cvolume volume{};
    bool muted = false;
    std::string monitor;
    bool isMonitor = false;  // a source that records a sink
    int alsaCard = -1;
};

// The property is text and may be missing. "0" gives card 0; an empty value, "2x" or "-1" gives
// -1, which the boost methods refuse.
int CardOf(pa_proplist* p) {
    const char* c = p ? pa_proplist_gets(p, "alsa.card") : nullptr;
    if (!c || !*c) return -1;
    char* end = nullptr;
    const long n = strtol(c, &end, 10);
    return (*end == 0 && n >= 0 && n < 1000) ? static_cast<int>(n) : -1;
}

// The fields a sink and a source share, from the first device listed.
// True when `i` was taken.
template <class Info>
bool TakeDeviceInfo(const Info* i, int eol, DeviceInfo* r) {
    // PulseAudio calls back once per entry with eol 0, then once more with a positive eol at the
    // end or a negative one on error. That last call carries no device.
    if (eol != 0) {
        r->done = true;
        return false;
    }
    if (!i || r->ok) return false;
    r->volume = i->volume;
    r->muted = i->mute != 0;
    r->alsaCard = CardOf(i->proplist);
    r->ok = true;
    return true;
}

// The monitor name is read only when the entry was taken, since `i` is null on the closing call.
void OnSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* r = static_cast<DeviceInfo*>(ud);
    if (TakeDeviceInfo(i, eol, r) && i->monitor_source_name) r->monitor = i->monitor_source_name;
}

void OnSourceInfo(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* r = static_cast<DeviceInfo*>(ud);
    // An ordinary source has PA_INVALID_INDEX here; a monitor has the index of the sink it
    // records.
    if (TakeDeviceInfo(i, eol, r)) r->isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
}

struct Outcome {
    bool done = false;
    bool ok = false;
};

// A completed operation only means that the server replied. Whether it accepted the change is in
// `success`, so callers check both.
void OnSuccess(pa_context*, int success, void* ud) {
    auto* r = static_cast<Outcome*>(ud);
    r->ok = success != 0;
    r->done = true;
}

// Raises the flag when the connection is ready or has failed or ended. The states in between count
// as good but not ready, so the wait goes on.
void OnState(pa_context* c, void* ud) {
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) *static_cast<bool*>(ud) = true;
}

// "Mic Boost" first, else the first element whose name holds both "Mic" and
// "Boost" ("Internal Mic Boost", "Front Mic Boost", ...).
snd_mixer_elem_t* FindBoostElement(snd_mixer_t* mixer) {
    snd_mixer_elem_t* fallback = nullptr;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e)) continue;
        // Elements without a volume, such as plain switches, have no level to read or set.
        if (!snd_mixer_selem_has_playback_volume(e) && !snd_mixer_selem_has_capture_volume(e)) continue;
        const char* name = snd_mixer_selem_get_name(e);
        if (!name) continue;
        if (strcmp(name, "Mic Boost") == 0) return e;
        // Only remembered, not returned: with "Front Mic Boost" listed before "Mic Boost", the
        // loop goes on and returns the exact name.
        if (!fallback && strstr(name, "Mic") && strstr(name, "Boost")) fallback = e;
    }
    return fallback;
}

// Opens the simple mixer of one card; null when it cannot be opened.
snd_mixer_t* OpenCardMixer(int card) {
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
    char dev[32];
    snprintf(dev, sizeof(dev), "hw:%d", card);
    // The order matters: the card is attached, the simple element class registered, and only then
    // does loading create the elements to search. On failure the mixer is closed here, as the
    // caller gets null and could not do it.
    if (snd_mixer_attach(mixer, dev) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        return nullptr;
    }
    return mixer;
}

}  // namespace

CEndpointAudioCtrl::CEndpointAudioCtrl() = default;

CEndpointAudioCtrl::~CEndpointAudioCtrl() {
    Release();
}

// `done` is a reference because a callback changes it during dispatch. The deadline is fixed once,
// so a stream of unrelated events cannot lengthen the wait.
bool CEndpointAudioCtrl::RunUntilDeadline(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
    while (!done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        // The timeout is in microseconds, at most 3,000,000, which fits an int. Poll sleeps up to
        // that long and dispatch runs the callbacks.
        if (pa_mainloop_prepare(m_pMainloop, static_cast<int>(left)) < 0) return false;
        if (pa_mainloop_poll(m_pMainloop) < 0) return false;
        if (pa_mainloop_dispatch(m_pMainloop) < 0) return false;
    }
    return true;
}

// Waits for one request and gives up the caller's reference to it on every path, so `op` must not
// be used afterwards. A null `op` means the request could not be made. True means that the reply
// has arrived, not that it was favourable.
bool CEndpointAudioCtrl::WaitOperation(pa_operation* op) {
    if (!op) return false;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        // A lost connection brings no further reply, so there is no point in waiting out the
        // deadline.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_pContext))) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        if (pa_mainloop_prepare(m_pMainloop, static_cast<int>(left)) < 0 ||
            pa_mainloop_poll(m_pMainloop) < 0 || pa_mainloop_dispatch(m_pMainloop) < 0)
            break;
    }
    done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // A cancelled operation never calls back, so the caller's stack record
    // is safe to leave.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

// Starts from a clean state, so it can be called again on the same object. After a failure the
// loop and context may still exist; Release or the destructor frees them.
bool CEndpointAudioCtrl::Init() {
    Release();
    m_pMainloop = pa_mainloop_new();
    if (!m_pMainloop) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KRAudioCtrl");
    m_pContext = pa_context_new_with_proplist(pa_mainloop_get_api(m_pMainloop), "KRAudioCtrl", props);
    pa_proplist_free(props);
    if (!m_pContext) return false;
    bool settled = false;
    pa_context_set_state_callback(m_pContext, OnState, &settled);
    // Never start a server of our own: no server means no device.
    if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_context_set_state_callback(m_pContext, nullptr, nullptr);
        return false;
    }
    const bool inTime = RunUntilDeadline(settled);
    // `settled` lives on this stack frame, so the callback must be detached before returning; a
    // later state change would otherwise write to a dead variable.
    pa_context_set_state_callback(m_pContext, nullptr, nullptr);
    // The flag is also raised by a failed connection, so the state itself decides.
    return inTime && pa_context_get_state(m_pContext) == PA_CONTEXT_READY;
}

// The context goes before the main loop, because it was built on that loop's API. Pointers are
// nulled, so a second call does nothing harmful. Stored volume and mute stay behind, but m_bOpen
// keeps the getters from using them.
void CEndpointAudioCtrl::Release() {
    if (m_pContext) {
        pa_context_set_state_callback(m_pContext, nullptr, nullptr);
        pa_context_disconnect(m_pContext);
        pa_context_unref(m_pContext);
        m_pContext = nullptr;
    }
    if (m_pMainloop) {
        pa_mainloop_free(m_pMainloop);
        m_pMainloop = nullptr;
    }
    m_bOpen = false;
    m_strDevice.clear();
    m_nAlsaCard = -1;
}

bool CEndpointAudioCtrl::OpenDefaultEndpoint(bool bCapture) {
    // Cleared first, so that a failed open does not leave the previous device in use.
    m_bOpen = false;
    if (!m_pContext) return false;
    ServerNames names;
    // Two round trips are needed: the server first names its default device, then that name is
    // looked up for its state.
    if (!WaitOperation(pa_context_get_server_info(m_pContext, OnServerInfo, &names)) || !names.ok)
        return false;
    const std::string& dev = bCapture ? names.source : names.sink;
    if (dev.empty()) return false;
    DeviceInfo info;
    pa_operation* op = bCapture
                           ? pa_context_get_source_info_by_name(m_pContext, dev.c_str(), OnSourceInfo, &info)
                           : pa_context_get_sink_info_by_name(m_pContext, dev.c_str(), OnSinkInfo, &info);
    if (!WaitOperation(op) || !info.ok) return false;
    // Without a microphone the server makes a sink's monitor the default
    // source; that is the stereo mix, not a microphone.
    if (bCapture && info.isMonitor) return false;
    return UseEndpoint(dev, bCapture, info.volume, info.muted, info.alsaCard);
}

// Takes three round trips: the default sink's name, the name of its monitor, and the monitor's own
// volume and mute. Each has its own time limit, so a slow server can hold this call for about
// three times kServerWaitMs.
bool CEndpointAudioCtrl::OpenStereoMixEndpoint() {
    m_bOpen = false;
    if (!m_pContext) return false;
    ServerNames names;
    if (!WaitOperation(pa_context_get_server_info(m_pContext, OnServerInfo, &names)) || !names.ok)
        return false;
    if (names.sink.empty()) return false;
    DeviceInfo sink;
    if (!WaitOperation(pa_context_get_sink_info_by_name(m_pContext, names.sink.c_str(), OnSinkInfo, &sink)) ||
        !sink.ok || sink.monitor.empty())
        return false;
    DeviceInfo mon;
    if (!WaitOperation(
            pa_context_get_source_info_by_name(m_pContext, sink.monitor.c_str(), OnSourceInfo, &mon)) ||
        !mon.ok)
        return false;
    // Opened as a source, so later mute and volume changes use the source calls on the monitor
    // rather than the sink calls.
    return UseEndpoint(sink.monitor, true, mon.volume, mon.muted, mon.alsaCard);
}

bool CEndpointAudioCtrl::UseEndpoint(const std::string& dev, bool source, const pa_cvolume& volume,
                                     bool muted, int alsaCard) {
    m_strDevice = dev;
    m_bSource = source;
    m_volume = volume;
    m_bMuted = muted;
    m_nAlsaCard = alsaCard;
    m_bOpen = true;
    return true;
}

// Answers from the state read at opening or last set here; a change made elsewhere since then is
// not seen.
bool CEndpointAudioCtrl::GetMute(bool* pMuted) const {
    if (!m_bOpen) return false;
    *pMuted = m_bMuted;
    return true;
}

bool CEndpointAudioCtrl::SetMute(bool bMute) {
    if (!m_bOpen) return false;
    Outcome r;
    pa_operation* op =
        m_bSource ? pa_context_set_source_mute_by_name(m_pContext, m_strDevice.c_str(), bMute, OnSuccess, &r)
                  : pa_context_set_sink_mute_by_name(m_pContext, m_strDevice.c_str(), bMute, OnSuccess, &r);
    if (!WaitOperation(op) || !r.ok) return false;
    // Stored only after the server's consent, so a refused change leaves the old value readable.
    m_bMuted = bMute;
    return true;
}

bool CEndpointAudioCtrl::GetVolumeScalar(float* pScalar) const {
    if (!m_bOpen || !pa_cvolume_valid(&m_volume)) return false;
    // PA_VOLUME_NORM is 65536, so channels at 32768 and 16384 read as 0.5, from the louder one.
    double s = static_cast<double>(pa_cvolume_max(&m_volume)) / PA_VOLUME_NORM;
    // Above-normal amplification reads as full volume.
    if (s > 1.0) s = 1.0;
    *pScalar = static_cast<float>(s);
    return true;
}

bool CEndpointAudioCtrl::SetVolumeScalar(float scalar) {
    // The range test is written as a negated "inside" check so that NaN, which fails every
    // comparison, is refused too.
    if (!m_bOpen || !pa_cvolume_valid(&m_volume) || !(scalar >= 0.0f && scalar <= 1.0f)) return false;
    pa_cvolume v = m_volume;
    const auto target = static_cast<pa_volume_t>(std::lround(static_cast<double>(scalar) * PA_VOLUME_NORM));
    // Scaling keeps the balance: channels at 65536 and 32768 with a target of 32768 become 32768
    // and 16384. It works on a copy, so m_volume stays true if the server refuses.
    if (!pa_cvolume_scale(&v, target)) return false;
    Outcome r;
    pa_operation* op =
        m_bSource ? pa_context_set_source_volume_by_name(m_pContext, m_strDevice.c_str(), &v, OnSuccess, &r)
                  : pa_context_set_sink_volume_by_name(m_pContext, m_strDevice.c_str(), &v, OnSuccess, &r);
    if (!WaitOperation(op) || !r.ok) return false;
    m_volume = v;
    return true;
}

namespace {

// The boost element of one sound card's simple mixer, playback or capture
// side, whichever it has.
class CAlsaBoost : public CBoostControl {
public:
    // The side is chosen once, and playback wins when the element has both. The element belongs to
    // the mixer, so this object must not be used after the mixer is closed.
    explicit CAlsaBoost(snd_mixer_elem_t* e) : m_e(e), m_play(snd_mixer_selem_has_playback_volume(e) != 0) {}
    bool HasChannel(int ch) override {
        const auto c = static_cast<snd_mixer_selem_channel_id_t>(ch);
        return (m_play ? snd_mixer_selem_has_playback_channel(m_e, c)
                       : snd_mixer_selem_has_capture_channel(m_e, c)) != 0;
    }
    // ALSA reports errors as negative numbers, hence the >= 0 here and in the two methods below.
    bool Range(long* lo, long* hi) override {
        return (m_play ? snd_mixer_selem_get_playback_dB_range(m_e, lo, hi)
                       : snd_mixer_selem_get_capture_dB_range(m_e, lo, hi)) >= 0;
    }
    bool Get(int ch, long* v) override {
        const auto c = static_cast<snd_mixer_selem_channel_id_t>(ch);
        return (m_play ? snd_mixer_selem_get_playback_dB(m_e, c, v)
                       : snd_mixer_selem_get_capture_dB(m_e, c, v)) >= 0;
    }
    bool Set(int ch, long v) override {
        const auto c = static_cast<snd_mixer_selem_channel_id_t>(ch);
        return (m_play ? snd_mixer_selem_set_playback_dB(m_e, c, v, 0)
                       : snd_mixer_selem_set_capture_dB(m_e, c, v, 0)) >= 0;
    }

private:
    snd_mixer_elem_t* m_e;
    bool m_play;
};

}  // namespace

bool CEndpointAudioCtrl::FindBoostControl() {
    // Card -1 means that the server named no usable ALSA card for the device, so there is no mixer
    // to open.
    if (!m_bOpen || m_nAlsaCard < 0) return false;
    snd_mixer_t* mixer = OpenCardMixer(m_nAlsaCard);
    if (!mixer) return false;
    bool found = false;
    if (snd_mixer_elem_t* e = FindBoostElement(mixer)) {
        CAlsaBoost boost(e);
        // ReadBoost writes its results only on success, so a failure leaves the three members as
        // they were.
        found = ReadBoost(boost, &m_fBoostMin, &m_fBoostMax, &m_fBoostLevel);
    }
    snd_mixer_close(mixer);
    return found;
}

// Opens the mixer and finds the element again, as FindBoostControl closed its own. It needs an
// open endpoint but not an earlier FindBoostControl.
bool CEndpointAudioCtrl::SetBoostLevel(float dB) {
    if (!m_bOpen || m_nAlsaCard < 0) return false;
    snd_mixer_t* mixer = OpenCardMixer(m_nAlsaCard);
    if (!mixer) return false;
    bool ok = false;
    if (snd_mixer_elem_t* e = FindBoostElement(mixer)) {
        CAlsaBoost boost(e);
        ok = WriteBoost(boost, dB);
        // Holds the requested level; the card is not read back.
        if (ok) m_fBoostLevel = dB;
    }
    snd_mixer_close(mixer);
    return ok;
}
