/*
 * Publishes processed frames to another process through shared memory. Init creates the mapping
 * and two named semaphores, then posts the first for the mapping and the second for the
 * connection. WriteFrame stores width, height and BGR pixels, with a sequence number around them
 * by which a reader can detect a half-written frame. m_lock keeps writing, creation and release
 * apart.
 */
#include "ShareMemroyServer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "DepthCamHostMessagePack.h"
#include "DepthCamLog.h"

namespace krdch {

CShareMemroyServer::CShareMemroyServer() : m_mapSize(kDepthCamMapSize) {}

CShareMemroyServer::~CShareMemroyServer() {
    Release();
}

void CShareMemroyServer::Release() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_hServerMapFileCreated != SEM_FAILED) sem_close(m_hServerMapFileCreated);
    if (m_hConnect != SEM_FAILED) sem_close(m_hConnect);
    m_hServerMapFileCreated = m_hConnect = SEM_FAILED;
    if (m_view) munmap(m_view, m_mapSize);
    m_view = nullptr;
    // An open descriptor shows that this object created the mapping name, so the names are removed
    // in that case alone.
    if (m_mapFd >= 0) {
        close(m_mapFd);
        // The names go with the helper; a reader keeps what it mapped.
        shm_unlink(DepthCamMapName().c_str());
        sem_unlink(DepthCamMapCreatedName().c_str());
        sem_unlink(DepthCamConnectName().c_str());
    }
    m_mapFd = -1;
}

static sem_t* CreateEvent(const std::string& name) {
    // Removing an old name first lets the exclusive create succeed and gives a new semaphore that
    // starts at 0.
    sem_unlink(name.c_str());
    return sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
}

bool CShareMemroyServer::Init() {
    DebugOut("DepthCamHost CShareMemroyServer::Init called");
    m_bConnected = false;
    std::unique_lock<std::mutex> g(m_lock);
    // A second Init is refused while a mapping exists, so that one is neither leaked nor replaced.
    if (m_mapFd >= 0) return false;
    std::string mapName = DepthCamMapName();
    shm_unlink(mapName.c_str());
    m_mapFd = shm_open(mapName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (m_mapFd < 0) {
        DebugOut("CShareMemroyServer::Init shm_open failed");
        return false;
    }
    // A new shared memory object is empty; without a size, access through the mapping would fault.
    // The added bytes are zero, so the sequence number starts at 0.
    if (ftruncate(m_mapFd, static_cast<off_t>(m_mapSize)) != 0) {
        DebugOut("CShareMemroyServer::Init ftruncate failed");
        // Release takes m_lock itself and the mutex is not recursive, so it has to be let go
        // first.
        g.unlock();
        Release();
        return false;
    }
    void* v = mmap(nullptr, m_mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_mapFd, 0);
    if (v == MAP_FAILED) {
        DebugOut("CShareMemroyServer::Init mmap failed");
        g.unlock();
        Release();
        return false;
    }
    m_view = static_cast<unsigned char*>(v);
    m_hServerMapFileCreated = CreateEvent(DepthCamMapCreatedName());
    m_hConnect = CreateEvent(DepthCamConnectName());
    if (m_hServerMapFileCreated == SEM_FAILED || m_hConnect == SEM_FAILED) {
        DebugOut("CShareMemroyServer::Init events %d %d", m_hServerMapFileCreated != SEM_FAILED,
                 m_hConnect != SEM_FAILED);
        g.unlock();
        Release();
        return false;
    }
    sem_post(m_hServerMapFileCreated);
    // What the short connect thread did: ready to deliver frames.
    m_bConnected = true;
    if (sem_post(m_hConnect) != 0) m_bConnected = false;
    return true;
}

void ConvertBgraToBgr(const unsigned char* s, unsigned char* d, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        s += 4;
        d += 3;
    }
}

int CShareMemroyServer::WriteFrame(const unsigned char* bgra, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bEnabled || !m_view) return -1;
    uint64_t bytes = uint64_t{width} * height * 3;
    // The 8 bytes are the width and height in front of the pixels. The 64-bit product keeps a size
    // such as 65536 x 65536 from wrapping to 0 and passing.
    if (bytes > kDepthCamFrameRoom - 8) return -1;
    auto* seq = reinterpret_cast<std::atomic<uint64_t>*>(m_view + kDepthCamSeqOffset);
    uint64_t s = seq->load(std::memory_order_relaxed);
    // An odd number marks a write in progress, for example 4, then 5 while copying, then 6. The
    // fence keeps the frame's bytes from becoming visible ahead of the odd number.
    seq->store(s + 1, std::memory_order_relaxed);
    DepthCamFence(std::memory_order_release);
    memcpy(m_view, &width, 4);
    memcpy(m_view + 4, &height, 4);
    ConvertBgraToBgr(bgra, m_view + 8, size_t{width} * height);
    // The release order makes the whole frame visible before the even number that declares it
    // complete.
    seq->store(s + 2, std::memory_order_release);
    return 0;
}

}  // namespace krdch
