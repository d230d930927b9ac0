/*
 * Plays PCM through PulseAudio in two separate ways that share MakeOutput. The WIN functions drive
 * one process-wide output: callers queue copies of their blocks, a writer thread feeds them to the
 * server, and a caller waits while two blocks are outstanding. CMSPlayAudio is an object with its
 * own device, thread and queue without a limit, so Play does not wait for earlier blocks to
 * finish. Closing differs as well: WIN_Close lets queued blocks play out, while
 * CMSPlayAudio::CloseDev drops them.
 */
#include "WaveOut.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KRByteOrder.h"
#include "KRLog.h"

namespace {

// Accepts 8 or 16 bits; another width becomes an invalid format and ends in PA_ERR_NOTSUPPORTED
// before the server is contacted. On failure the result is null and *err holds the reason.
pa_simple* MakeOutput(int rate, int bits, int channels, int* err) {
    pa_sample_spec ss;
    ss.format = bits == 8 ? PA_SAMPLE_U8 : (bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_INVALID);
    ss.channels = static_cast<uint8_t>(channels);
    ss.rate = static_cast<uint32_t>(rate);
    if (!pa_sample_spec_valid(&ss)) {
        *err = PA_ERR_NOTSUPPORTED;
        return nullptr;
    }
    // A short server buffer keeps the latency near the two queued blocks.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // 50000 microseconds, which is 8820 bytes at 44100 Hz, 16 bits and 2 channels.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50000, &ss));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    return pa_simple_new(nullptr, "Tavren", PA_STREAM_PLAYBACK, nullptr, "playback", &ss, nullptr, &attr,
                         err);
}

// Only picks the log text in Set_WIN_Params; the open has failed either way.
bool IsNoServer(int err) {
    return err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_INVALIDSERVER ||
           err == PA_ERR_CONNECTIONTERMINATED || err == PA_ERR_NOENTITY || err == PA_ERR_ACCESS ||
           err == PA_ERR_AUTHKEY || err == PA_ERR_TIMEOUT;
}

// The process-wide output.
struct WaveOutState {
    std::mutex lock;  // guards everything below
    std::condition_variable cv;
    pa_simple* dev = nullptr;
    std::deque<std::vector<unsigned char>*> pending;  // queued, not yet written
    std::vector<std::vector<unsigned char>*> done;    // written, to be freed
    // Counts the blocks in pending, the one being written and those in done. It goes down only
    // when FreeDoneBuffers frees a block, not when the write ends.
    int queued = 0;
    bool stop = false;
    std::thread writer;
};

// Never destroyed: a program may end with the output still open, and its
// writer thread must not meet a destroyed state (or a joinable std::thread
// destructor) at exit.
WaveOutState& g_wo = *new WaveOutState();

void WriterThread() {
    std::unique_lock<std::mutex> lk(g_wo.lock);
    for (;;) {
        g_wo.cv.wait(lk, [] { return g_wo.stop || !g_wo.pending.empty(); });
        // Reached only with an empty queue, so blocks still pending when stop is set are written
        // first.
        if (g_wo.pending.empty()) return;  // stopped with nothing left
        auto* block = g_wo.pending.front();
        g_wo.pending.pop_front();
        pa_simple* dev = g_wo.dev;
        // The write can block for a long time, so callers must be able to queue meanwhile. The
        // copied dev stays valid, because WIN_Close joins this thread before freeing the stream.
        lk.unlock();
        int err = 0;
        // A failed block is logged and still goes to done; otherwise its place would stay taken
        // and callers would wait for it without end.
        if (pa_simple_write(dev, block->data(), block->size(), &err) < 0) {
            KRLOG("WIN_Play_Samples", 6, "waveOutWrite failed. %s\n", pa_strerror(err));
        }
        lk.lock();
        // The block is done: it goes onto the done stack for the next caller to free.
        g_wo.done.push_back(block);
        g_wo.cv.notify_all();
    }
}

// Frees the done blocks; the caller holds the lock.
void FreeDoneBuffers() {
    while (!g_wo.done.empty()) {
        delete g_wo.done.back();
        g_wo.done.pop_back();
        --g_wo.queued;
    }
}

}  // namespace

int Set_WIN_Params(int rate, int bits, int channels) {
    std::unique_lock<std::mutex> lk(g_wo.lock);
    if (g_wo.dev) {
        KRLOG("Set_WIN_Params", 6, "Device is already open.\n");
        return -1;
    }
    // Connecting to the server can take a while, so the lock is not held for it. That is why
    // g_wo.dev is tested again below: another thread may have opened the output meanwhile, and
    // then this stream is given up.
    lk.unlock();
    int err = 0;
    pa_simple* dev = MakeOutput(rate, bits, channels, &err);
    if (!dev) {
        if (IsNoServer(err)) {
            KRLOG("Set_WIN_Params", 6, "waveOutGetNumDevs () == 0 \n No audio device present.");
        } else if (err == PA_ERR_NOTSUPPORTED || err == PA_ERR_INVALID) {
            KRLOG("Set_WIN_Params", 6, "This audio format is not supported.");
        } else {
            KRLOG("Set_WIN_Params", 6, "waveOutOpen failed: %d %s", err, pa_strerror(err));
        }
        return -1;
    }
    lk.lock();
    if (g_wo.dev) {
        lk.unlock();
        pa_simple_free(dev);
        KRLOG("Set_WIN_Params", 6, "Device is already open.\n");
        return -1;
    }
    g_wo.dev = dev;
    g_wo.stop = false;
    g_wo.queued = 0;
    // The new thread first waits for the lock held here, so it starts with the state fully set.
    g_wo.writer = std::thread(WriterThread);
    return 0;
}

// Returns the byte count once the block is queued, not once it is heard, and -1 when nothing was
// queued.
int WIN_Play_Samples(const unsigned char* data, int bytes) {
    if (!data || bytes <= 0) return -1;
    std::unique_lock<std::mutex> lk(g_wo.lock);
    for (;;) {
        // Tested again after every wait, since WIN_Close may have begun while this caller was
        // asleep.
        if (!g_wo.dev || g_wo.stop) {
            KRLOG("WIN_Play_Samples", 6, "waveOutWrite failed.\n");
            return -1;
        }
        FreeDoneBuffers();
        // With two blocks outstanding a third call stays in the loop until the writer finishes one
        // and FreeDoneBuffers brings the count down to 1.
        if (g_wo.queued < 2) break;
        // Both blocks are playing: wait for one to finish, in short steps.
        g_wo.cv.wait_for(lk, std::chrono::milliseconds(26));
    }
    std::vector<unsigned char>* block = nullptr;
    try {
        block = new std::vector<unsigned char>(data, data + bytes);
    } catch (const std::bad_alloc&) {
        KRLOG("WIN_Play_Samples", 6, "GlobalAlloc failed.\n");
        return -1;
    }
    g_wo.pending.push_back(block);
    ++g_wo.queued;
    g_wo.cv.notify_all();
    return bytes;
}

int WIN_QueuedBuffers() {
    std::lock_guard<std::mutex> g(g_wo.lock);
    // Blocks already written count until someone frees them, so the number can stay at 2 after the
    // sound has ended, until the next play or close call.
    return g_wo.queued;
}

void WIN_Close() {
    std::unique_lock<std::mutex> lk(g_wo.lock);
    if (!g_wo.dev) {
        g_wo.queued = 0;
        return;
    }
    // Let the queued blocks play out; the writer ends each within one block.
    while (g_wo.queued > 0) {
        FreeDoneBuffers();
        if (g_wo.queued == 0) break;
        g_wo.cv.wait_for(lk, std::chrono::milliseconds(g_wo.queued));
    }
    g_wo.stop = true;
    g_wo.cv.notify_all();
    // The thread is moved out and joined without the lock, because the writer needs that lock to
    // wake up and leave.
    std::thread writer = std::move(g_wo.writer);
    pa_simple* dev = g_wo.dev;
    lk.unlock();
    if (writer.joinable()) writer.join();
    // Every block was handed over: let the server play out its short buffer.
    int err = 0;
    pa_simple_drain(dev, &err);
    pa_simple_free(dev);
    lk.lock();
    // Cleared only after the stream is freed. Until then Set_WIN_Params still finds the output
    // open and WIN_Play_Samples is turned away by the stop flag.
    g_wo.dev = nullptr;
    FreeDoneBuffers();
    for (auto* b : g_wo.pending) delete b;
    g_wo.pending.clear();
    g_wo.queued = 0;
    // Reset so that the next open does not begin in the stopped state.
    g_wo.stop = false;
}

CMSPlayAudio::CMSPlayAudio() = default;

CMSPlayAudio::~CMSPlayAudio() {
    Close();
}

// Starts the thread first, then the device. If the device fails the thread is stopped again, so a
// result of 0 leaves neither behind.
int CMSPlayAudio::Open(int channels, int bits, int rate, int copyFlag) {
    m_nChannels = channels;
    m_nBits = bits;
    m_nRate = rate;
    m_bCopy = copyFlag != 0;
    if (!StartThread()) return 0;
    if (!OpenDev()) {
        StopThread();
        return 0;
    }
    return 1;
}

void CMSPlayAudio::Close() {
    // The device goes first: that empties the queue and waits for a write in progress, so the
    // thread has nothing left to do when it is told to quit.
    if (m_bDevOpen) CloseDev();
    if (m_bThreadRunning) StopThread();
}

bool CMSPlayAudio::StartThread() {
    if (m_bThreadRunning) {
        KRLOG("CMSPlayAudio", 1, "CMSPlayAudio::StartThread: Wave out thread has run.\n");
        return true;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bQuit = false;
    }
    try {
        m_thread = std::thread(&CMSPlayAudio::ThreadProc, this);
    } catch (const std::system_error&) {
        KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::StartThread: Strat wave out thread fail.\n");
        return false;
    }
    m_bThreadRunning = true;
    return true;
}

void CMSPlayAudio::StopThread() {
    if (!m_bThreadRunning) {
        KRLOG("CMSPlayAudio", 1, "CMSPlayAudio::StopThread: Wave out thread hasn't run.\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set under the lock, so the change cannot fall between the thread's test and its going to
        // sleep, where the wake-up would be lost.
        m_bQuit = true;
    }
    m_cv.notify_all();
    // The thread ends after the block it is writing.
    if (m_thread.joinable()) m_thread.join();
    m_bThreadRunning = false;
}

bool CMSPlayAudio::OpenDev() {
    if (m_bDevOpen) {
        KRLOG("CMSPlayAudio", 1, "CMSPlayAudio::OpenDev: Device has open.\n");
        return true;
    }
    int err = 0;
    pa_simple* dev = MakeOutput(m_nRate, m_nBits, m_nChannels, &err);
    m_nLastResult = err;
    if (!dev) {
        KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::OpenDev: waveOutOpen error.\n");
        return false;
    }
    // Where both locks are held, m_devLock is taken first. CloseDev and ThreadProc release m_lock
    // before they take m_devLock; keep to this, or the two sides can block each other.
    std::lock_guard<std::mutex> d(m_devLock);
    std::lock_guard<std::mutex> g(m_lock);
    m_hWaveOut = dev;
    m_bDevOpen = true;
    return true;
}

void CMSPlayAudio::CloseDev() {
    std::deque<Hdr*> dropped;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bDevOpen) {
            KRLOG("CMSPlayAudio", 1, "CMSPlayAudio::CloseDev: Device hasn't opened.\n");
            return;
        }
        // From here Play refuses new blocks. The queue is taken in the same locked step, so no
        // block can slip in between, and it is freed afterwards without the lock.
        m_bDevOpen = false;
        dropped.swap(m_queue);
    }
    for (Hdr* h : dropped) FreeHdr(h);
    // Waits for a write in progress.
    std::lock_guard<std::mutex> d(m_devLock);
    int err = 0;
    if (pa_simple_flush(m_hWaveOut, &err) < 0) {
        m_nLastResult = err;
        KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::CloseDev: waveInClose error: %d.\n", err);
    }
    pa_simple_free(m_hWaveOut);
    // A block that the thread had already taken from the queue may reach its write after this; the
    // null test in ThreadProc makes it skip the write and just free the block.
    m_hWaveOut = nullptr;
}

// Returns 1 once the block is queued. Without the copy flag only the pointer is stored, so the
// caller must keep the data unchanged until it has been written or dropped, and no notice is given
// of that moment.
int CMSPlayAudio::Play(int bytes, const unsigned char* data) {
    if (!data || bytes <= 0) return 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bDevOpen) {
        KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::Play: Device hasn't been open.\n");
        return 0;
    }
    Hdr* h = new (std::nothrow) Hdr{data, bytes, false};
    if (!h) {
        KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::Play: alloc WAVEHDR memoyr error.\n");
        return 0;
    }
    if (m_bCopy) {
        auto* copy = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
        if (!copy) {
            delete h;
            KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::Play: alloc WAVEHDR memoyr error.\n");
            return 0;
        }
        std::memcpy(copy, data, static_cast<size_t>(bytes));
        h->data = copy;
        h->copied = true;
    }
    m_queue.push_back(h);
    m_cv.notify_all();
    return 1;
}

void CMSPlayAudio::FreeHdr(Hdr* h) {
    // Data that was not copied still belongs to the caller of Play and is left alone.
    if (h->copied) delete[] h->data;
    delete h;
}

void CMSPlayAudio::ThreadProc() {
    std::unique_lock<std::mutex> lk(m_lock);
    for (;;) {
        m_cv.wait(lk, [this] { return m_bQuit || !m_queue.empty(); });
        // Quitting comes before the queue: blocks still waiting are not written, unlike in
        // WriterThread.
        if (m_bQuit) break;
        Hdr* h = m_queue.front();
        m_queue.pop_front();
        // Released during the write so that Play can go on queueing; m_devLock alone keeps
        // CloseDev from freeing the stream under it.
        lk.unlock();
        {
            std::lock_guard<std::mutex> d(m_devLock);
            int err = 0;
            if (m_hWaveOut && pa_simple_write(m_hWaveOut, h->data, static_cast<size_t>(h->bytes), &err) < 0) {
                m_nLastResult = err;
                KRLOG("CMSPlayAudio", 6, "CMSPlayAudio::CloseDev: waveOutWrite error.\n");
            }
        }
        FreeHdr(h);
        lk.lock();
    }
    KRLOG("CMSPlayAudio", 0, "AudioOutThreadProc quit: msg.message = %d.\n", 0x12);
}

void CMSPlayAudio::GetErrorText(char* buf, int size) const {
    if (!buf || size <= 0) return;
    // Text for the last stored PulseAudio error, cut to fit and always terminated.
    std::snprintf(buf, static_cast<size_t>(size), "%s", pa_strerror(m_nLastResult));
}

// Reads the format from a WAV file for a later OpenDev; Open replaces all three values with its
// own arguments. A file shorter than 44 bytes gives false and changes nothing.
bool CMSPlayAudio::SetFormatByFile(const char* path) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        KRLOG("CMSPlayAudio", 6, "SetFormatByFile open file failed");
        return false;
    }
    unsigned char head[44];
    bool ok = std::fread(head, 1, sizeof(head), f) == sizeof(head);
    std::fclose(f);
    if (!ok) {
        KRLOG("CMSPlayAudio", 6, "SetFormatByFile open file failed");
        return false;
    }
    // These offsets hold for the plain layout in which the format chunk directly follows the RIFF
    // header.
    m_nChannels = krbo::GetLe16(head + 22);
    m_nRate = static_cast<int>(krbo::GetLe32(head + 24));
    // Just the two widths MakeOutput accepts can result: 8 stays 8, and any other value, such as
    // 24, becomes 16.
    m_nBits = krbo::GetLe16(head + 34) == 8 ? 8 : 16;
    return true;
}
