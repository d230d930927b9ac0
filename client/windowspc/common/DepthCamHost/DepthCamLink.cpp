/*
 * Runs the main program's end of a link to a depth-camera helper: it spawns the helper, trades
 * messages with it over a loopback socket and reads frames from shared memory. CSocketServer lets
 * in one client; the receive thread of CMessageCenter reads from it into a one-place mailbox that
 * GetMessage empties, while sends go out on the caller's thread. CShareMemroyClient waits on named
 * semaphores, maps the frames read-only and copies them out under a sequence counter.
 * CMessageCenter::Stop wakes a blocked receive, joins its thread and only then closes the socket.
 */
#include "DepthCamLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "KRLog.h"
#include "KRPeerCred.h"

extern char** environ;

CSocketServer::~CSocketServer() {
    Stop();
}

bool CSocketServer::Start(int port) {
    std::lock_guard<std::mutex> g(m_stopLock);
    // The listener is closed once a client is in, but the thread stays joinable until Stop, so the
    // second test refuses a restart in that phase too.
    if (m_listen >= 0 || m_thread.joinable()) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        KRLOG("CSocketServer", 6, "Socket bind Error!ErrCode:%d", errno);
        close(fd);
        return false;
    }
    if (listen(fd, 10) != 0) {
        KRLOG("CSocketServer", 6, "Socket Listen Error!ErrCode:%d", errno);
        close(fd);
        return false;
    }
    // Made before the thread starts, because the thread polls it from its first pass.
    m_wake = eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) {
        close(fd);
        return false;
    }
    m_listen = fd;
    KRLOG("CSocketServer", 4, "Socket Start Success!");
    m_thread = std::thread(&CSocketServer::AcceptThread, this);
    return true;
}

void CSocketServer::AcceptThread() {
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Nothing reads the eventfd, so after Stop writes to it it stays readable and the signal
        // cannot be missed, even when it came before this poll. It is tested ahead of the
        // listener, so a stop wins over a client waiting at the same moment.
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A refused client does not use up the single place: the listener stays open and the loop
        // goes on.
        if (!krplat::LoopbackPeerIsSameUser(c)) {
            KRLOG("CSocketServer", 6, "refused a client of another user");
            close(c);
            continue;
        }
        m_client = c;
        // One client in its life: later ones are refused outright.
        close(m_listen);
        m_listen = -1;
        break;
    }
    KRLOG("CSocketServer", 4, "accept thread returns");
}

int CSocketServer::RecvMessage(DepthCamHostMessagePack* pack) {
    int fd = m_client.load();
    if (fd < 0 || !pack) return -1;
    int r = ReadDepthCamPack(fd, pack, kDepthCamTextRoom - 1);
    if (r < 0) KRLOG("CSocketServer", 6, "recv error:%d", errno);
    return r;
}

bool CSocketServer::Send(const DepthCamHostMessagePack& pack) {
    // Held until all bytes are out, so two records cannot mix on the stream and Stop cannot close
    // the descriptor in the middle of a send.
    std::lock_guard<std::mutex> g(m_sendLock);
    int fd = m_client.load();
    if (fd < 0) return false;
    unsigned char buf[kDepthCamHeadSize + kDepthCamTextRoom];
    size_t n = EncodeDepthCamPack(pack, kDepthCamTextRoom - 1, buf);
    return SendAllBytes(fd, buf, n);
}

// The descriptor stays open here, so its number cannot be reused while another thread still
// receives on it.
void CSocketServer::ShutdownClient() {
    int fd = m_client.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CSocketServer::Stop() {
    std::lock_guard<std::mutex> g(m_stopLock);
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(m_wake, &one, sizeof one);
        (void)w;
    }
    // The join comes before the closes, because the accept thread polls both descriptors and
    // itself closes and resets m_listen.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    if (m_wake >= 0) close(m_wake);
    m_listen = m_wake = -1;
    std::lock_guard<std::mutex> s(m_sendLock);
    // The exchange leaves -1 behind, so a repeated Stop does not close the client twice.
    int c = m_client.exchange(-1);
    if (c >= 0) close(c);
}

CMessageCenter::~CMessageCenter() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = false;
    }
    m_server.ShutdownClient();
    m_server.Stop();
    std::lock_guard<std::mutex> s(m_stopLock);
    if (m_thread.joinable()) m_thread.join();
}

bool CMessageCenter::Initialize() {
    KRLOG("CMessageCenter", 4, "Socket Manager Initialize!!");
    std::lock_guard<std::mutex> s(m_stopLock);
    if (m_thread.joinable()) return false;
    if (!m_server.Start(DepthCamMessagePort())) return false;
    {
        // Set before the thread starts, as ReceiveThread returns at once when m_bRunning is false.
        // m_bStarted is never cleared, which lets GetMessage tell a link that has ended from one
        // that never began.
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = true;
        m_bStarted = true;
    }
    m_thread = std::thread(&CMessageCenter::ReceiveThread, this);
    return true;
}

void CMessageCenter::ReceiveThread() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_lock);
            if (!m_bRunning) return;
            if (m_server.IsConnected()) break;
            // The accept thread does not notify m_cv, so the connection is looked for every 100
            // ms; the notify in Stop cuts the wait short.
            m_cv.wait_for(g, std::chrono::milliseconds(100));
        }
    }
    KRLOG("CMessageCenter", 4, "Client Connect");
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mailbox = DepthCamHostMessagePack{};
        m_mailbox.type = TYPE_CLIENT_CONNECT;
    }
    DepthCamHostMessagePack pack;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_bRunning) break;
        }
        // Received into a local pack without holding m_lock, so GetMessage and IsRunning keep
        // working while this blocks.
        if (m_server.RecvMessage(&pack) <= 0) {
            KRLOG("CMessageCenter", 4, "Recv One Msg But Socket Error");
            break;
        }
        std::unique_lock<std::mutex> g(m_lock);
        // A message not yet taken is kept: the next waits for it.
        m_cv.wait(g, [this] { return !m_bPending || !m_bRunning; });
        if (!m_bRunning) break;
        m_mailbox = pack;
        m_bPending = true;
        KRLOG("CMessageCenter", 0, "Recv One Msg");
        m_cv.notify_all();
    }
    // Whatever ended the loop, clearing m_bRunning and notifying makes a waiting GetMessage return
    // -1 without sitting out its time.
    std::lock_guard<std::mutex> g(m_lock);
    m_bRunning = false;
    m_mailbox = DepthCamHostMessagePack{};
    m_mailbox.type = TYPE_CMD_CLOSE;
    m_cv.notify_all();
}

// Takes the message out of the mailbox and frees the place for ReceiveThread. A pending message is
// returned without waiting. Before Initialize has succeeded the result is 0 rather than -1,
// because m_bStarted is still false.
int CMessageCenter::GetMessage(int* type, int* param, char** text) {
    std::unique_lock<std::mutex> g(m_lock);
    *type = 0;
    *param = 0;
    if (text) *text = nullptr;
    if (!m_bRunning && m_bStarted) return -1;
    if (!m_bPending) {
        m_cv.wait_for(g, std::chrono::milliseconds(500));
        if (!m_bRunning && m_bStarted) return -1;
        if (!m_bPending) return 0;
    }
    *type = m_mailbox.type;
    *param = m_mailbox.param;
    // The extra byte holds the terminator: a text of 5 bytes takes 6. Without text the caller's
    // pointer stays null.
    if (text && m_mailbox.length > 0) {
        *text = new char[m_mailbox.length + 1];
        memcpy(*text, m_mailbox.text, m_mailbox.length);
        (*text)[m_mailbox.length] = '\0';
    }
    m_bPending = false;
    // Wakes ReceiveThread, which may be holding the next message until the place is free.
    m_cv.notify_all();
    KRLOG("CMessageCenter", 0, "GetMessage, message:%d, wParam:%d", *type, *param);
    return 1;
}

void CMessageCenter::SendHostMessage(int type, int param, const char* text) {
    // A buffer of its own: a send never changes what GetMessage reports.
    DepthCamHostMessagePack out;
    out.type = type;
    out.param = param;
    if (text) {
        size_t n = strnlen(text, kDepthCamTextRoom - 1);
        memcpy(out.text, text, n);
        out.length = static_cast<int32_t>(n);
    }
    m_server.Send(out);
    KRLOG("CMessageCenter", 0, "send message = %d, wParame = %d", type, param);
}

bool CMessageCenter::IsRunning() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bRunning;
}

// The order matters. The close command needs the client still open; the flag and the notify free a
// thread waiting for the mailbox; the shutdown frees one blocked in a receive. After the join
// nothing reads the descriptor that m_server.Stop closes.
void CMessageCenter::Stop() {
    SendHostMessage(TYPE_CMD_CLOSE, 0);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bRunning = false;
        m_cv.notify_all();
    }
    m_server.ShutdownClient();
    std::lock_guard<std::mutex> s(m_stopLock);
    if (m_thread.joinable()) m_thread.join();
    m_server.Stop();
}

// --- frame mapping ---

CShareMemroyClient::~CShareMemroyClient() {
    Close();
}

// Each handle goes back to its empty value, so the destructor can run after an explicit Close.
// m_buffer is kept, so a frame already handed out by ReadFrame outlives the mapping.
void CShareMemroyClient::Close() {
    if (m_hMapCreated != SEM_FAILED) sem_close(m_hMapCreated);
    if (m_hConnect != SEM_FAILED) sem_close(m_hConnect);
    m_hMapCreated = m_hConnect = SEM_FAILED;
    if (m_view) munmap(const_cast<unsigned char*>(m_view), kDepthCamMapSize);
    m_view = nullptr;
}

// Opens a named semaphore only when this user owns it (Linux keeps them
// as /dev/shm/sem.NAME).
static sem_t* OpenOwnSemaphore(const std::string& name) {
    struct stat st;
    // substr drops the leading slash: the name "/abc" is looked up as /dev/shm/sem.abc.
    std::string path = "/dev/shm/sem." + name.substr(1);
    if (stat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) return SEM_FAILED;
    return sem_open(name.c_str(), 0);
}

// Waits for a semaphore to exist and be posted, in 100 ms slices.
static bool WaitOwnSemaphore(const std::string& name, sem_t** sem, const CShareMemroyClient::GiveUp& giveUp) {
    for (;;) {
        if (*sem == SEM_FAILED) *sem = OpenOwnSemaphore(name);
        if (*sem != SEM_FAILED) {
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            // sem_timedwait takes an absolute time whose nanoseconds stay below one second:
            // 950000000 plus 100000000 gives 1050000000, which is carried to one more second and
            // 50000000.
            ts.tv_nsec += 100 * 1000 * 1000;
            if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
            if (sem_timedwait(*sem, &ts) == 0) return true;
            // Opened by name again each slice: a helper that starts anew
            // replaces the semaphore, and the old one is never posted. A post
            // made meanwhile stays counted in the semaphore the name holds.
            sem_close(*sem);
            *sem = SEM_FAILED;
        } else {
            usleep(100 * 1000);
        }
        // Asked after each slice, so a wait ends about 100 ms after giveUp turns true at the
        // latest; an empty giveUp waits without limit.
        if (giveUp && giveUp()) return false;
    }
}

bool CShareMemroyClient::Open(const GiveUp& giveUp) {
    if (m_view) return true;
    if (!WaitOwnSemaphore(DepthCamMapCreatedName(), &m_hMapCreated, giveUp)) return false;
    int fd = shm_open(DepthCamMapName().c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    // The size is checked before mapping, since touching pages beyond the end of a shorter object
    // raises SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || st.st_size < off_t(kDepthCamMapSize)) {
        close(fd);
        return false;
    }
    void* v = mmap(nullptr, kDepthCamMapSize, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (v == MAP_FAILED) return false;
    m_view = static_cast<const unsigned char*>(v);
    // Allocated once for the whole mapping, so ReadFrame copies without allocating.
    m_buffer.assign(kDepthCamMapSize, 0);
    return true;
}

void CShareMemroyClient::RemoveStale() {
    sem_unlink(DepthCamMapCreatedName().c_str());
    sem_unlink(DepthCamConnectName().c_str());
    shm_unlink(DepthCamMapName().c_str());
}

bool CShareMemroyClient::WaitConnect(const GiveUp& giveUp) {
    return WaitOwnSemaphore(DepthCamConnectName(), &m_hConnect, giveUp);
}

bool CShareMemroyClient::FrameFits(uint32_t width, uint32_t height, size_t* bytes) {
    // Three bytes a pixel: 640 by 480 gives 921600. The 8 bytes taken off the room are the width
    // and height that stand before the pixels.
    uint64_t n = uint64_t{width} * height * 3;
    if (n > kDepthCamFrameRoom - 8) return false;
    *bytes = static_cast<size_t>(n);
    return true;
}

// Reads without a lock: an odd count is taken as a write under way, and a copy is accepted only
// when the same even count stands before and after it. With 6 before and 8 after, the copy is
// dropped and tried again, up to 1000 passes in all. The returned pointer leads into m_buffer, so
// the next call overwrites the frame.
int CShareMemroyClient::ReadFrame(const unsigned char** data, uint32_t* width, uint32_t* height) {
    if (!m_view) return -1;
    auto* seq = reinterpret_cast<const std::atomic<uint64_t>*>(m_view + kDepthCamSeqOffset);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t s1 = seq->load(std::memory_order_acquire);
        if (s1 & 1) {
            std::this_thread::yield();
            continue;
        }
        uint32_t w, h;
        memcpy(&w, m_view, 4);
        memcpy(&h, m_view + 4, 4);
        size_t bytes = 0;
        // Width and height may come from two different frames here, so the size is checked before
        // the copy, but a misfit is reported only once the counter has confirmed the values.
        bool fits = FrameFits(w, h, &bytes);
        if (fits) memcpy(m_buffer.data(), m_view + 8, bytes);
        // Keeps the copies above from being ordered after the second read of the counter.
        DepthCamFence(std::memory_order_acquire);
        if (seq->load(std::memory_order_relaxed) != s1) continue;
        if (!fits) return -1;
        *data = m_buffer.data();
        *width = w;
        *height = h;
        return static_cast<int>(bytes);
    }
    return -1;
}

// --- helper process ---

CDepthCamHostProcess::~CDepthCamHostProcess() {
    End(2000);
}

bool CDepthCamHostProcess::Start(const std::string& folder, int width, int height) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_pid > 0) return false;
    std::string path = folder + "/DepthCamHost";
    std::string w = std::to_string(width), h = std::to_string(height);
    char* argv[] = {path.data(), w.data(), h.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes the folder of the child only; this process keeps its own.
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        KRLOG("CDepthCamHostProcess", 6, "cannot start %s: %d", path.c_str(), rc);
        return false;
    }
    m_pid = pid;
    // Reset so that ExitCode does not report the previous run.
    m_exit = -1;
    return true;
}

// Exit codes lie between 0 and 255, so adding 1000 keeps signals apart: an end by SIGKILL, number
// 9, becomes 1009.
static int ExitOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return -1;
}

// Once waitpid has collected the child, the system may give its number to another process, so the
// pid is forgotten under the same lock and not signalled again.
bool CDepthCamHostProcess::Alive() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_exit = ExitOf(status);
        m_pid = -1;
        return false;
    }
    return true;
}

// Polls through Alive every 10 ms with the lock free in between. The state is tested before the
// deadline, so a wait of 0 ms still checks once. The result is also true when no process was
// started.
bool CDepthCamHostProcess::WaitExit(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Alive()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        usleep(10 * 1000);
    }
    return true;
}

void CDepthCamHostProcess::End(int graceMs) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
    }
    if (WaitExit(graceMs)) return;
    std::lock_guard<std::mutex> g(m_lock);
    // The lock was free during the wait, so another thread may have reaped the child; the pid is
    // tested again before it is signalled.
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    if (waitpid(m_pid, &status, 0) == m_pid) m_exit = ExitOf(status);
    m_pid = -1;
}
