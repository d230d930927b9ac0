#pragma once
// The recorded-lesson player: collects the chunks of a lesson stream that
// the server plays to the room and, once more than 100 wait, opens the
// stream and hands paced PCM blocks and BGR24 pictures to the media client
// (see KRMediaDecoder.h for the two callbacks).
//
// One player state runs at a time in the process; its decode thread reads
// the chunks of one play id through ReadData. A loop thread opens a new
// player state whenever enough chunks wait and none runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "KREvent.h"
#include "KRMediaDecoder.h"
#include "KRPtrQueue.h"

class CKRAVPlayer {
public:
    // More chunks than this open a player.
    static constexpr int kOpenChunks = 100;
    // The chunks waiting are capped at this many bytes; the oldest go first.
    static constexpr size_t kChunkCapBytes = 4u << 20;

    CKRAVPlayer();
    ~CKRAVPlayer();
    CKRAVPlayer(const CKRAVPlayer&) = delete;
    CKRAVPlayer& operator=(const CKRAVPlayer&) = delete;

    // Output format and callbacks; starts the loop thread. 1 when started.
    int Start(int width, int height, double sampleRate, int bits, int channels, KRAVVideoCallback video,
              KRAVAudioCallback audio, void* user);
    // Queues a copy of one received chunk and wakes a waiting read.
    void AddData(int length, const unsigned char* data, int playId, int hasVideo, int value1);
    // The stream's read function: the bytes of the waiting chunks of the
    // current play id, in order; -1 when none came in time.
    int ReadData(unsigned char* buffer, int size);
    // Discards the waiting chunks and ends a running player (end call 254).
    // Any thread, repeatedly.
    void Stop();
    // Drops the waiting chunks of the stream the last player read (its play
    // id); chunks of another play id, the next stream, stay. Neither waits
    // for nor ends a player: the player's own end call may use it.
    void DropEndedChunks();
    // The running player's stream has been delivered completely.
    void SetStreamEnd();
    // Pauses or resumes the running player's decoding.
    void TogglePause();
    // True while a player state runs.
    bool IsPlaying();

    // False: players opened from now on hand over what they decode at
    // once instead of at the pace of its times (benchmarks).
    void SetPaced(bool paced) { m_paced.store(paced); }

    int ChunkCount() { return m_chunks.GetCount(); }
    // Rounds the loop thread has run.
    int LoopRounds() const { return m_loopRounds.load(); }
    size_t ChunkBytes();
    // The most decoded items the current (or last) player queued at once.
    int MaxQueuedSeen();

private:
    struct Chunk;
    static void FreeChunk(void* p);
    static int ReadTrampoline(void* opaque, unsigned char* buf, int size);
    void LoopThread();
    void OpenPlayer();
    void DropOldestLocked();

    CKREvent m_event;
    CKRPtrQueue m_chunks;
    std::mutex m_chunkLock;   // compound edits of m_chunks and m_chunkBytes
    size_t m_chunkBytes = 0;  // guarded by m_chunkLock

    int m_width = 960;
    int m_height = 600;
    double m_sampleRate = 44100.0;
    int m_bits = 16;
    int m_channels = 2;
    KRAVVideoCallback m_video = nullptr;
    KRAVAudioCallback m_audio = nullptr;
    void* m_user = nullptr;

    std::atomic<bool> m_loop{false};
    std::atomic<int> m_stopping{0};  // Stop calls under way
    std::atomic<int> m_readPlayId{0};
    std::atomic<int> m_loopRounds{0};
    std::atomic<bool> m_paced{true};
    std::thread m_loopThread;
    std::mutex m_startLock;  // Start against the destructor's join
};
