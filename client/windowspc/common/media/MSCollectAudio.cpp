/*
 * Captures microphone sound through PulseAudio and lists the server's sources. InitDevice turns an
 * optional source index into a name, opens a blocking record stream and starts a thread that fills
 * two blocks in turn and passes each to the callback through WaveInProc. CloseDevice first shuts
 * off the callback under m_cbLock, then joins the thread, and only then frees the stream that the
 * thread reads. The source listing needs no capture object: it runs a short-lived connection and
 * main loop of its own on the calling thread.
 */
#include "MSCollectAudio.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <chrono>

#include "KRLog.h"

namespace {

// Filled by OnSourceInfo, which runs only inside pa_mainloop_iterate on the same thread, so it
// needs no lock.
struct SourceQuery {
    bool done = false;
    std::vector<KRPulseSource> sources;
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<SourceQuery*>(user);
    if (eol) {
        q->done = true;
        return;
    }
    // The strings belong to the library and last only for this call, so they are copied; a null
    // one becomes empty.
    if (info)
        q->sources.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

}  // namespace

bool KRPulseSources(std::vector<KRPulseSource>* sources) {
    if (!sources) return false;
    pa_mainloop* ml = pa_mainloop_new();
    if (!ml) return false;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Tavren");
    bool ok = false;
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        SourceQuery q;
        pa_operation* op = nullptr;
        // One limit of three seconds covers both connecting and listing.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            // Does not block, so the time limit is checked on every round; the short sleep at the
            // end of the loop keeps it from spinning.
            if (pa_mainloop_iterate(ml, 0, nullptr) < 0) break;
            pa_context_state_t st = pa_context_get_state(ctx);
            if (!PA_CONTEXT_IS_GOOD(st)) break;
            // A non-null op marks the request as sent, so later rounds do not ask again.
            if (st == PA_CONTEXT_READY && !op) {
                op = pa_context_get_source_info_list(ctx, OnSourceInfo, &q);
                if (!op) break;
            }
            if (q.done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (op) pa_operation_unref(op);
        ok = q.done;
        // Only a finished list is handed out. After a timeout or a lost connection the caller's
        // vector is unchanged.
        if (ok) *sources = std::move(q.sources);
        // Must happen while q is still in scope, because an unfinished request holds its address.
        pa_context_disconnect(ctx);
    }
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(ml);
    return ok;
}

bool KRPulseSourceName(int index, std::string* name) {
    if (index < 0 || !name) return false;
    std::vector<KRPulseSource> all;
    // Asks the server anew each time, so an index is good only as long as the source list has not
    // changed.
    if (!KRPulseSources(&all) || static_cast<size_t>(index) >= all.size()) return false;
    *name = all[static_cast<size_t>(index)].name;
    return true;
}

CMSCollectAudio::CMSCollectAudio() = default;

CMSCollectAudio::~CMSCollectAudio() {
    // The thread may have ended by itself after a read error, but it still has to be joined:
    // destroying a joinable std::thread ends the program.
    if (m_hWaveIn || m_thread.joinable()) CloseDevice();
}

int CMSCollectAudio::InitDevice(AudioCollectCallback cb, void* user, int channels, int bits, int rate,
                                int deviceIndex) {
    if (m_hWaveIn) {
        KRLOG("CMSCollectAudio", 6, "InitDevice return FALSE, because waveInOpen failed\n");
        return 0;
    }
    pa_sample_spec ss;
    ss.format = bits == 8 ? PA_SAMPLE_U8 : (bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_INVALID);
    ss.channels = static_cast<uint8_t>(channels);
    ss.rate = static_cast<uint32_t>(rate);
    std::string device;
    // A negative index skips the lookup and leaves the name empty, which opens the server's
    // default source.
    if (deviceIndex >= 0 && !KRPulseSourceName(deviceIndex, &device)) {
        KRLOG("CMSCollectAudio", 6, "InitDevice return FALSE, because waveInOpen failed\n");
        return 0;
    }
    if (!pa_sample_spec_valid(&ss)) {
        KRLOG("CMSCollectAudio", 6, "InitDevice return FALSE, because waveInOpen failed\n");
        return 0;
    }
    m_nFormatChannels = channels;
    m_nFormatBits = bits;
    m_nFormatRate = rate;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // Asks for data in pieces of one block. At 44100 Hz, 16 bits and 2 channels, 16384 bytes are
    // about 93 ms of sound.
    attr.fragsize = kBlockSize;
    int err = 0;
    m_hWaveIn = pa_simple_new(nullptr, "Tavren", PA_STREAM_RECORD, device.empty() ? nullptr : device.c_str(),
                              "microphone", &ss, nullptr, &attr, &err);
    if (!m_hWaveIn) {
        KRLOG("CMSCollectAudio", 6, "InitDevice return FALSE, because waveInOpen failed\n");
        KRLOG("CMSCollectAudio", 0, "record stream: %s\n", pa_strerror(err));
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        m_buf[i].assign(kBlockSize, 0);
        m_hdr[i] = KRWaveHdr();
        m_hdr[i].lpData = m_buf[i].data();
        m_hdr[i].dwBufferLength = kBlockSize;
        m_hdr[i].dwUser = static_cast<uintptr_t>(i);
    }
    {
        std::lock_guard<std::mutex> g(m_cbLock);
        SetCallbacks(cb, user);
    }
    // Both flags are reset before the thread starts; a stop flag left over from the last
    // CloseDevice would end it at once.
    m_bClosed = false;
    m_bStop = false;
    m_thread = std::thread(&CMSCollectAudio::CaptureThread, this);
    return 1;
}

void CMSCollectAudio::SetCallbacks(AudioCollectCallback cb, void* user) {
    m_pCollectCb = cb;
    m_pCollectUser = user;
    m_pCallback = cb;
    m_pUser = user;
}

void CMSCollectAudio::CaptureThread(CMSCollectAudio* self) {
    int cur = 0;
    while (!self->m_bStop) {
        KRWaveHdr* hdr = &self->m_hdr[cur];
        int err = 0;
        // Blocks until the whole block is filled, which is why the recorded size can be set to the
        // full length afterwards.
        if (pa_simple_read(self->m_hWaveIn, hdr->lpData, hdr->dwBufferLength, &err) < 0) {
            KRLOG("CMSCollectAudio", 6, "record stream read failed: %s\n", pa_strerror(err));
            break;
        }
        hdr->dwBytesRecorded = hdr->dwBufferLength;
        self->WaveInProc(hdr);
        // Switches between 0 and 1, so a block just delivered stays intact while the next one is
        // being read.
        cur ^= 1;
    }
}

void CMSCollectAudio::WaveInProc(KRWaveHdr* hdr) {
    // Held while the callback runs, so the callback must not call CloseDevice: it would wait for
    // its own lock.
    std::lock_guard<std::mutex> g(m_cbLock);
    if (!hdr || hdr->dwBytesRecorded == 0 || m_bClosed) {
        KRLOG("CMSCollectAudio", 6,
              "WaveInProc return failed, lpHdr->dwBytesRecorded = %d, lpHdr = %d, pIFace->m_bClosed = %d",
              hdr ? static_cast<int>(hdr->dwBytesRecorded) : 0, hdr ? 1 : 0, m_bClosed ? 1 : 0);
        return;
    }
    if (m_pCollectCb) m_pCollectCb(hdr, m_pCollectUser);
}

void CMSCollectAudio::CloseDevice() {
    {
        // Waits for a callback in progress; later blocks are refused.
        std::lock_guard<std::mutex> g(m_cbLock);
        m_bClosed = true;
        SetCallbacks(nullptr, nullptr);
    }
    m_bStop = true;
    // The reader returns within one block.
    if (m_thread.joinable()) m_thread.join();
    if (m_hWaveIn) {
        int err = 0;
        bool flushed = pa_simple_flush(m_hWaveIn, &err) >= 0;
        KRLOG("CMSCollectAudio", 0,
              flushed ? "CloseDevice reset memory success" : "CloseDevice reset memory failed");
        KRLOG("CMSCollectAudio", 0, "CloseDevice Un_Prepare Header success");
        pa_simple_free(m_hWaveIn);
        m_hWaveIn = nullptr;
        KRLOG("CMSCollectAudio", 0, "CloseDevice close record devices normal");
    }
}
