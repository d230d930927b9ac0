/*
 * Plays a media stream that arrives in pieces from memory. AddData queues copies of the pieces;
 * the loop thread opens a decoder once more than kOpenChunks are waiting, and the decoder pulls
 * the bytes back out through ReadData. The process has one decoder at a time, held in g_pPlayer
 * together with the CKRAVPlayer that owns it. m_chunkLock guards the queue and its byte count, and
 * g_playerLock guards the player state; OpenPlayer takes g_playerLock first and m_chunkLock inside
 * it, so taking them the other way round could deadlock.
 */
#include "KRAVPlayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "KRLog.h"
#include "KRTiming.h"

// One queued piece of a stream. pos is how far ReadData has got in it, and playId tells which
// stream it belongs to, so that two streams can wait in the same queue.
struct CKRAVPlayer::Chunk {
    int len;
    int pos;
    bool hasVideo;
    int value1;
    int playId;
    unsigned char* data;
};

namespace {

// The one player state of the process.
struct KRPlayerState {
    CKRMediaDecoder* decoder = nullptr;
    CKRAVPlayer* owner = nullptr;
    int m_nPlayId = 0;
    bool hasVideo = false;
    int value1 = 0;
    // Kept when the decoder goes, for MaxQueuedSeen.
    ~KRPlayerState() { delete decoder; }
};

std::mutex g_playerLock;
KRPlayerState* g_pPlayer = nullptr;  // guarded by g_playerLock
// Outlives the decoder, so MaxQueuedSeen still has an answer after playing has stopped.
int g_lastMaxQueued = 0;             // guarded by g_playerLock

}  // namespace

void CKRAVPlayer::FreeChunk(void* p) {
    auto* c = static_cast<Chunk*>(p);
    delete[] c->data;
    delete c;
}

int CKRAVPlayer::ReadTrampoline(void* opaque, unsigned char* buf, int size) {
    return static_cast<CKRAVPlayer*>(opaque)->ReadData(buf, size);
}

CKRAVPlayer::CKRAVPlayer() {
    m_chunks.Init(&FreeChunk);
    m_event.create();
    // FFmpeg needs no registration, and the network is never initialised:
    // the stream reaches the demuxer only through ReadData.
}

CKRAVPlayer::~CKRAVPlayer() {
    Stop();
    {
        std::lock_guard<std::mutex> g(m_startLock);
        m_loop.store(false);
        if (m_loopThread.joinable()) m_loopThread.join();
    }
    // The loop thread may have opened another decoder between Stop and its own end, so the global
    // is looked at once more. The queue and event are closed only after that decoder is gone,
    // since its reads use them.
    KRPlayerState* left = nullptr;
    {
        std::lock_guard<std::mutex> g(g_playerLock);
        if (g_pPlayer && g_pPlayer->owner == this) {
            left = g_pPlayer;
            g_pPlayer = nullptr;
        }
    }
    delete left;
    m_chunks.Close();
    m_event.close();
}

int CKRAVPlayer::Start(int width, int height, double sampleRate, int bits, int channels,
                       KRAVVideoCallback video, KRAVAudioCallback audio, void* user) {
    std::lock_guard<std::mutex> g(m_startLock);
    // Stop leaves the loop thread running, so a second Start returns 0 even after Stop and keeps
    // the first settings.
    if (m_loopThread.joinable()) return 0;
    m_width = width;
    m_height = height;
    m_sampleRate = sampleRate;
    m_bits = bits;
    m_channels = channels;
    m_video = video;
    m_audio = audio;
    m_user = user;
    // Set before the thread exists; otherwise LoopThread could read false and leave at once.
    m_loop.store(true);
    try {
        m_loopThread = std::thread(&CKRAVPlayer::LoopThread, this);
    } catch (const std::system_error&) {
        m_loop.store(false);
        return 0;
    }
    return 1;
}

// The caller holds m_chunkLock. Pop with 1 removes the head, with 0 only looks at it. The full len
// is subtracted even when part was read, because AddData added the full len.
void CKRAVPlayer::DropOldestLocked() {
    void* p = nullptr;
    if (!m_chunks.Pop(&p, 1) || !p) return;
    m_chunkBytes -= static_cast<size_t>(static_cast<Chunk*>(p)->len);
    FreeChunk(p);
}

// The bytes are copied, so the caller may reuse its buffer on return. A piece larger than the
// whole cap is refused up front, as dropping others could never make room for it.
void CKRAVPlayer::AddData(int length, const unsigned char* data, int playId, int hasVideo, int value1) {
    if (length <= 0 || !data || static_cast<size_t>(length) > kChunkCapBytes) return;
    auto* c = new (std::nothrow) Chunk{length, 0, hasVideo != 0, value1, playId, nullptr};
    if (!c) return;
    c->data = new (std::nothrow) unsigned char[static_cast<size_t>(length)];
    if (!c->data) {
        delete c;
        return;
    }
    std::memcpy(c->data, data, static_cast<size_t>(length));
    int dropped = 0;
    {
        std::lock_guard<std::mutex> g(m_chunkLock);
        // A stream that never opens must not grow without bound.
        while (m_chunkBytes + static_cast<size_t>(length) > kChunkCapBytes && m_chunks.GetCount() > 0) {
            DropOldestLocked();
            ++dropped;
        }
        if (!m_chunks.Push(c)) {
            FreeChunk(c);
            return;
        }
        m_chunkBytes += static_cast<size_t>(length);
    }
    if (dropped)
        KRLOG("CKRAVPlayer", 6, "chunk queue over %u bytes: %d oldest chunks dropped\n",
              static_cast<unsigned>(kChunkCapBytes), dropped);
    // Wakes a ReadData that is waiting for more pieces.
    m_event.post();
}

size_t CKRAVPlayer::ChunkBytes() {
    std::lock_guard<std::mutex> g(m_chunkLock);
    return m_chunkBytes;
}

// Waits until size / 1024 pieces are queued, 32 for a 32768-byte buffer, or until playerReadWaitMs
// has passed, and then hands over what is there. A size below 1024 does not wait. The result is
// the bytes copied, or -1 when there are none or Stop is under way.
int CKRAVPlayer::ReadData(unsigned char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    const int want = size / 1024;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(KRGetTiming().playerReadWaitMs);
    for (;;) {
        if (m_stopping.load() > 0) return -1;
        if (m_chunks.GetCount() >= want) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // Short waits let the loop look at m_stopping again soon, even if no post arrives.
        m_event.waittime(static_cast<unsigned>(std::min<long long>(10, std::max<long long>(1, left))));
    }
    int copied = 0;
    {
        std::lock_guard<std::mutex> g(m_chunkLock);
        if (m_chunks.GetCount() == 0) {
            KRLOG("CKRAVPlayer", 6, "nRepeatCount == 0 && nBlockCount == 0    ReadData return -1\n");
            return -1;
        }
        const int playId = m_readPlayId.load();
        while (copied < size) {
            void* p = nullptr;
            if (!m_chunks.Pop(&p, 0) || !p) break;
            auto* c = static_cast<Chunk*>(p);
            // The piece was only looked at, so it stays at the head for the next decoder. If it
            // comes first, nothing is copied and -1 ends the present stream.
            if (c->playId != playId) {
                KRLOG("CKRAVPlayer", 1, "pvdBlack->nPlayId : %d   g_pPlayer->m_nPlayId : %d\n", c->playId,
                      playId);
                break;
            }
            const int take = std::min(c->len - c->pos, size - copied);
            std::memcpy(buffer + copied, c->data + c->pos, static_cast<size_t>(take));
            // A piece may span several reads: with 1000 bytes and a 600-byte buffer, this call
            // takes 600 and the next starts at pos 600 with 400 left.
            c->pos += take;
            copied += take;
            if (c->pos >= c->len) DropOldestLocked();
        }
        if (m_chunks.GetCount() == 0) m_event.reset();
    }
    return copied > 0 ? copied : -1;
}

void CKRAVPlayer::LoopThread() {
    KRLOG("CKRAVPlayer", 0, "loop_thread_func start!\n");
    while (m_loop.load()) {
        // The count is polled without a lock; OpenPlayer tests m_stopping again under g_playerLock
        // before it acts.
        if (m_stopping.load() == 0 && m_chunks.GetCount() > kOpenChunks) OpenPlayer();
        m_loopRounds.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    KRLOG("CKRAVPlayer", 0, "loop_thread_func end!\n");
}

void CKRAVPlayer::OpenPlayer() {
    std::lock_guard<std::mutex> g(g_playerLock);
    if (m_stopping.load() > 0) return;
    if (g_pPlayer) {
        // A decoder still running blocks a new one, whichever CKRAVPlayer owns it. The next stream
        // therefore waits in the queue until the present one has ended.
        if (g_pPlayer->decoder->IsRunning()) return;
        g_lastMaxQueued = g_pPlayer->decoder->MaxQueuedSeen();
        delete g_pPlayer;  // its threads have ended: the join is immediate
        g_pPlayer = nullptr;
        KRLOG("KRAVPLAY", 0, "g_pPlayer delete\n");
    }
    auto* st = new KRPlayerState;
    {
        std::lock_guard<std::mutex> c(m_chunkLock);
        void* p = nullptr;
        // Only looks at the head to learn the play id and whether there is video; ReadData still
        // has to deliver its bytes.
        if (!m_chunks.Pop(&p, 0) || !p) {
            delete st;
            return;
        }
        auto* first = static_cast<Chunk*>(p);
        st->m_nPlayId = first->playId;
        st->hasVideo = first->hasVideo;
        st->value1 = first->value1;
    }
    KRLOG("KRAVPLAY", 0, "g_pPlayer open start\n");
    st->owner = this;
    // Must be set before the decoder starts, as ReadData compares each piece with it and would
    // turn the new stream away.
    m_readPlayId.store(st->m_nPlayId);
    KRMediaDecoderParams prm;
    prm.width = m_width;
    prm.height = m_height;
    prm.sampleRate = m_sampleRate;
    prm.channels = m_channels;
    prm.video = m_video;
    prm.audio = m_audio;
    prm.user = m_user;
    prm.hasVideo = st->hasVideo;
    prm.paced = m_paced.load();
    prm.read = &CKRAVPlayer::ReadTrampoline;
    prm.readOpaque = this;
    char url[1024];
    std::snprintf(url, sizeof(url), "krprl:play,%ld,%ld", reinterpret_cast<long>(st),
                  reinterpret_cast<long>(this));
    prm.url = url;
    st->decoder = new CKRMediaDecoder(prm);
    // On failure g_pPlayer stays null, so a later round of the loop tries again if enough pieces
    // are still queued.
    if (!st->decoder->Start()) {
        KRLOG("KRAVPLAY", 6, "g_pPlayer open failed\n");
        delete st;
        return;
    }
    g_pPlayer = st;
}

void CKRAVPlayer::Stop() {
    // Raised first, so that ReadData returns -1 and OpenPlayer refuses to start. It is a count
    // because Stop calls may overlap, and opening must wait for the last of them.
    m_stopping.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(m_chunkLock);
        m_chunks.Clear();
        m_chunkBytes = 0;
    }
    m_event.post();
    KRPlayerState* st = nullptr;
    {
        // An OpenPlayer already at work holds this lock until its decoder is published, so that
        // decoder is found here too.
        std::lock_guard<std::mutex> g(g_playerLock);
        if (g_pPlayer && g_pPlayer->owner == this) {
            st = g_pPlayer;
            g_pPlayer = nullptr;
            g_lastMaxQueued = st->decoder->MaxQueuedSeen();
        }
    }
    // Joined outside the lock: the end call may ask whether we play.
    if (st) {
        st->decoder->RequestStop();
        st->decoder->Join();
        {
            std::lock_guard<std::mutex> g(g_playerLock);
            // Read again after the join, because the maximum could still rise until the threads
            // had ended.
            g_lastMaxQueued = st->decoder->MaxQueuedSeen();
        }
        delete st;
    }
    // AddData is not held back during Stop: pieces added after the Clear stay queued and can open
    // a new player from here on.
    m_stopping.fetch_sub(1);
}

// Removes the pieces of the play id read last and keeps the others in order: with id 7 ended, a
// queue of 7, 8, 7, 9 becomes 8, 9. The count is taken once, before the loop, so pieces pushed
// back are not visited twice.
void CKRAVPlayer::DropEndedChunks() {
    const int playId = m_readPlayId.load();
    int dropped = 0;
    {
        std::lock_guard<std::mutex> g(m_chunkLock);
        // One turn through the queue keeps the order of what stays.
        for (int n = m_chunks.GetCount(); n > 0; --n) {
            void* p = nullptr;
            if (!m_chunks.Pop(&p, 1) || !p) break;
            auto* c = static_cast<Chunk*>(p);
            if (c->playId == playId) {
                m_chunkBytes -= static_cast<size_t>(c->len);
                FreeChunk(c);
                ++dropped;
            } else if (!m_chunks.Push(c)) {
                m_chunkBytes -= static_cast<size_t>(c->len);
                FreeChunk(c);
            }
        }
        if (m_chunks.GetCount() == 0) m_event.reset();
    }
    if (dropped) KRLOG("CKRAVPlayer", 1, "%d waiting chunks of ended play id %d dropped\n", dropped, playId);
}

// Tells the decoder that no more data will come. Nothing happens unless this object owns the
// running decoder.
void CKRAVPlayer::SetStreamEnd() {
    std::lock_guard<std::mutex> g(g_playerLock);
    if (g_pPlayer && g_pPlayer->owner == this && g_pPlayer->decoder->IsRunning())
        g_pPlayer->decoder->MarkEnded();
}

void CKRAVPlayer::TogglePause() {
    std::lock_guard<std::mutex> g(g_playerLock);
    if (g_pPlayer && g_pPlayer->owner == this && g_pPlayer->decoder->IsRunning())
        g_pPlayer->decoder->TogglePause();
}

bool CKRAVPlayer::IsPlaying() {
    std::lock_guard<std::mutex> g(g_playerLock);
    return g_pPlayer && g_pPlayer->owner == this && g_pPlayer->decoder->IsRunning();
}

// The stored maximum is shared by the process, so it may come from an earlier decoder with another
// owner.
int CKRAVPlayer::MaxQueuedSeen() {
    std::lock_guard<std::mutex> g(g_playerLock);
    if (g_pPlayer && g_pPlayer->owner == this)
        return std::max(g_lastMaxQueued, g_pPlayer->decoder->MaxQueuedSeen());
    return g_lastMaxQueued;
}
