#pragma once
// The helper's end of the frame mapping: creates it and its two events and
// writes each processed frame into it.

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace krdch {

class CShareMemroyServer {
public:
    CShareMemroyServer();
    virtual ~CShareMemroyServer();
    CShareMemroyServer(const CShareMemroyServer&) = delete;
    CShareMemroyServer& operator=(const CShareMemroyServer&) = delete;

    // Creates the mapping and the events (a stale one of this user is
    // removed first; new ones are exclusive and 0600), announces the mapping
    // and then the connection. False when any of it fails.
    bool Init();
    virtual void Disconnect() { m_bConnected = false; }
    bool IsConnected() const { return m_bConnected; }

    // Writes a frame of BGRA pixels as BGR; -1 when it would not fit.
    int WriteFrame(const unsigned char* bgra, uint32_t width, uint32_t height);

private:
    void Release();

    sem_t* m_hServerMapFileCreated = SEM_FAILED;
    sem_t* m_hConnect = SEM_FAILED;
    int m_mapFd = -1;
    unsigned char* m_view = nullptr;
    std::mutex m_lock;
    std::atomic<bool> m_bEnabled{true};
    std::atomic<bool> m_bConnected{false};
    size_t m_mapSize;
};

// BGRA -> BGR, the fourth byte dropped.
void ConvertBgraToBgr(const unsigned char* bgra, unsigned char* bgr, size_t pixels);

}  // namespace krdch
