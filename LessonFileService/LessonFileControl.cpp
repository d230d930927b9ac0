#include "LessonFileControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DualQueue.h"
#include "KRLog.h"
#include "KRPeerCred.h"
#include "KRPlatform.h"
#include "KRSocket.h"
#include "KRThread.h"
#include "LessonFileEdit.h"
#include "LessonFilePlay.h"

namespace {

const char* const kModule = "LessonFileService";
constexpr int kMessageSlots = 30;
constexpr int kRecvTimeoutMs = 1000;

// A text field of a received record, which the peer may not have ended.
std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The decimal value of a text, as the C library reads it, kept in int range.
int DecimalValue(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

uint16_t EnvPort(const char* name, uint16_t def) {
    const char* v = getenv(name);
    if (!v || !*v) return def;
    char* end = nullptr;
    const long p = std::strtol(v, &end, 10);
    return (*end || p < 1 || p > 65535) ? def : static_cast<uint16_t>(p);
}

int ListenTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KRLOG(kModule, 0, "socket error...");
        return -1;
    }
    // Only the listening port is rebound quickly after a restart; a second
    // listener on it still fails.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        KRLOG(kModule, 0, "bind error...");
        close(fd);
        return -1;
    }
    if (listen(fd, 1) != 0) {
        KRLOG(kModule, 0, "listen error...");
        close(fd);
        return -1;
    }
    return fd;
}

// The Unix-domain listener in the user's runtime folder. A lock beside the
// socket tells a path left by an ended service from one a running service
// serves (the TCP port cannot tell: someone else may hold it). The listener,
// or -1; *lockFd is held until the service ends.
int ListenUnix(const std::string& path, int* lockFd) {
    *lockFd = -1;
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof(a.sun_path)) return -1;
    const std::string lockPath = path + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        KRLOG(kModule, 0, "unix socket %s is served by another service\n", path.c_str());
        if (lock >= 0) close(lock);
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        close(lock);
        return -1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const mode_t old = umask(077);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    umask(old);
    if (rc != 0 || listen(fd, 1) != 0) {
        KRLOG(kModule, 0, "unix socket %s unavailable: %s\n", path.c_str(), strerror(errno));
        close(fd);
        close(lock);
        return -1;
    }
    *lockFd = lock;
    return fd;
}

// A Unix-domain client must run as this user.
bool UnixPeerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    return cred.uid == geteuid();
}

bool SetRecvTimeout(int fd) {
    timeval tv{};
    tv.tv_sec = kRecvTimeoutMs / 1000;
    tv.tv_usec = (kRecvTimeoutMs % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

// Waits for the first connection of this user on either listener: the
// commands name arbitrary paths and a merge deletes files. Other users'
// connections are closed at once. The connected socket, or -1.
int AcceptClient(int tcpFd, int unixFd, uint32_t* peerIp) {
    pollfd p[2];
    bool isTcp[2];
    nfds_t n = 0;
    for (const int fd : {tcpFd, unixFd}) {
        if (fd < 0) continue;
        isTcp[n] = fd == tcpFd;
        p[n++] = {fd, POLLIN, 0};
    }
    for (;;) {
        for (nfds_t i = 0; i < n; ++i) p[i].revents = 0;
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            KRLOG(kModule, 0, "accept error...");
            return -1;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const int fd = accept4(p[i].fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                KRLOG(kModule, 0, "accept error...");
                return -1;
            }
            const bool tcp = isTcp[i];
            if (!(tcp ? krplat::LoopbackPeerIsSameUser(fd) : UnixPeerIsSameUser(fd))) {
                KRLOG(kModule, 0, "connection of another user refused\n");
                close(fd);
                continue;
            }
            // Where the client is: playback's fallback without an export address.
            *peerIp = tcp && from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : INADDR_LOOPBACK;
            return fd;
        }
    }
}

void PlayClose(void* user) {
    static_cast<LessonPlayContext*>(user)->stop.Set();
}

// A message for the play thread waits while all slots are in use (the play
// thread may sit in one record's duration), but not for a client that has
// gone: false once the control connection is closed or the service stops.
bool WaitForFreeSlot(MessageQueue* queue, int fd, const PlayStopSignal& stop, const CKRThread& play) {
    while (!queue->HasFreeSlot() && play.IsActive()) {
        if (stop.IsSet()) return false;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return true;
}

}  // namespace

MessageQueue::~MessageQueue() {
    Destroy();
}

bool MessageQueue::Create() {
    if (!m_queue) m_queue = CreateDualQueue(kMessageSlots, static_cast<int>(sizeof(LessonFileMessage)), true);
    return m_queue != nullptr;
}

void MessageQueue::Destroy() {
    if (m_queue) DestroyDualQueue(&m_queue);
}

int MessageQueue::Post(const LessonFileMessage& msg) {
    if (!m_queue) return -1;
    unsigned char* slot = GetEmptyPack(m_queue);
    if (!slot) return -1;
    std::memcpy(slot, &msg, sizeof(msg));
    PutFullPack(m_queue, slot);
    return 0;
}

// Only the control thread takes free slots: one seen here stays free.
bool MessageQueue::HasFreeSlot() {
    return m_queue && !IsQueueEmpty(m_queue->freeQueue);
}

int MessageQueue::Receive(LessonFileMessage* out) {
    if (!m_queue) {
        KRLOG("MessageQueue", 6, "Point is NULL!\n");
        return -1;
    }
    // One reader: a queue found not empty cannot empty before the pop.
    if (IsFullQueueEmpty(m_queue)) return -1;
    unsigned char* slot = GetFullPack(m_queue);
    if (!slot) return -1;
    std::memcpy(out, slot, sizeof(*out));
    PutEmptyPack(m_queue, slot);
    return 0;
}

bool LessonFileLink::Send(const void* data, size_t len) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (len == 0 || len > INT_MAX) return false;
    return single_send(m_fd, data, static_cast<int>(len)) == 1;
}

LessonFileServiceConfig LessonFileConfigFromEnv(bool smallPorts) {
    LessonFileServiceConfig cfg;
    cfg.smallPorts = smallPorts;
    cfg.controlPort = EnvPort("TAVREN_LESSONFILE_PORT", LESSONFILE_CONTROL_PORT);
    cfg.audioPort = EnvPort("TAVREN_LESSONFILE_AUDIO_PORT", 0);
    cfg.videoPort = EnvPort("TAVREN_LESSONFILE_VIDEO_PORT", 0);
    // A service on a test port has its own path, so that services on
    // different ports never remove each other's socket.
    cfg.unixPath = krplat::RuntimeDir() + "/LessonFileService";
    if (cfg.controlPort != LESSONFILE_CONTROL_PORT) cfg.unixPath += "-" + std::to_string(cfg.controlPort);
    cfg.unixPath += ".sock";
    return cfg;
}

int ReadControlRecord(int fd, LessonFileCommand* rec) {
    auto* p = reinterpret_cast<uint8_t*>(rec);
    size_t have = 0;
    while (have < sizeof(*rec)) {
        const ssize_t r = recv(fd, p + have, sizeof(*rec) - have, 0);
        if (r > 0) {
            have += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        return 0;
    }
    return 1;
}

int HandleControlCommand(LessonFileCommand* rec, MessageQueue* queue) {
    const std::string path1 = FieldText(rec->path1, sizeof(rec->path1));
    const std::string path2 = FieldText(rec->path2, sizeof(rec->path2));
    const std::string param = FieldText(rec->param, sizeof(rec->param));
    int result = 0;
    switch (rec->type) {
        case LESSONFILE_CMD_PLAY: {
            int percent = DecimalValue(param);
            if (percent < 0) percent = 0;
            if (percent >= 96) percent = 95;
            LessonFileMessage msg{};
            msg.type = LESSONFILE_MSG_PLAY;
            msg.percent = percent;
            std::snprintf(msg.path, LESSONFILE_PATH_LEN, "%s", path1.c_str());
            result = queue && queue->Post(msg) == 0 ? 1 : 0;
            break;
        }
        case LESSONFILE_CMD_MERGE:
        case LESSONFILE_CMD_MERGE2:
            result = MergeLessonFiles(path1, path2, param);
            break;
        case LESSONFILE_CMD_CUT: {
            const size_t bar = param.find('|');
            if (bar == std::string::npos || bar == 0 || bar + 1 == param.size()) {
                result = 0;
                break;
            }
            result = CutLessonFile(path1, path2, DecimalValue(param.substr(0, bar)),
                                   DecimalValue(param.substr(bar + 1)));
            break;
        }
        case LESSONFILE_CMD_STOP: {
            LessonFileMessage msg{};
            msg.type = LESSONFILE_MSG_STOP;
            if (queue) queue->Post(msg);
            result = 1;
            break;
        }
        default:
            result = 0;
            break;
    }
    std::memset(rec->param, 0, sizeof(rec->param));
    std::snprintf(rec->param, sizeof(rec->param), "%d", result);
    return result;
}

int ControlServer(const LessonFileServiceConfig& cfg) {
    auto* queue = new MessageQueue;
    CKRThread playThread("EduMessage");
    if (!queue->Create()) {
        delete queue;
        return -1;
    }
    uint32_t peerIp = INADDR_LOOPBACK;
    // A port held by someone else (another user may take it first) leaves
    // the runtime-folder socket, which only this user can reach.
    int tcpFd = ListenTcp(cfg.controlPort);
    if (tcpFd < 0) {
        KRLOG(kModule, 0, "control port %u is taken, serving the unix socket only\n",
              static_cast<unsigned>(cfg.controlPort));
    } else if (!SetRecvTimeout(tcpFd)) {
        KRLOG(kModule, 0, "set recv time out error...");
        close(tcpFd);
        tcpFd = -1;
    }
    int lockFd = -1;
    const int unixFd = ListenUnix(cfg.unixPath, &lockFd);
    const int fd = tcpFd >= 0 || unixFd >= 0 ? AcceptClient(tcpFd, unixFd, &peerIp) : -1;
    // One client only: later connection attempts are refused.
    if (tcpFd >= 0) close(tcpFd);
    if (unixFd >= 0) {
        close(unixFd);
        unlink(cfg.unixPath.c_str());
    }
    if (lockFd >= 0) close(lockFd);
    if (fd < 0) {
        queue->Destroy();
        delete queue;
        return -1;
    }
    SetRecvTimeout(fd);

    auto* link = new LessonFileLink(fd);
    auto* ctx = new LessonPlayContext;
    ctx->link = link;
    ctx->queue = queue;
    ctx->smallPorts = cfg.smallPorts;
    ctx->audioPort = cfg.audioPort;
    ctx->videoPort = cfg.videoPort;
    ctx->destIp = peerIp;
    const bool started = playThread.Start(PlayThread, PlayClose, ctx) != 0;
    if (started) {
        LessonFileCommand rec;
        while (ReadControlRecord(fd, &rec) == 1) {
            const bool posts = rec.type == LESSONFILE_CMD_PLAY || rec.type == LESSONFILE_CMD_STOP;
            if (posts && !WaitForFreeSlot(queue, fd, ctx->stop, playThread)) break;
            // A play thread that ended on a setup failure takes no more messages.
            HandleControlCommand(&rec, playThread.IsActive() ? queue : nullptr);
            if (rec.type != LESSONFILE_CMD_PLAY) link->SendRecord(rec);
        }
        KRLOG(kModule, 0, "control connection closed\n");
    }

    // The stop stands for the quit message: it also reaches a play thread
    // that waits for a free slot, and posting cannot block on a full queue.
    ctx->stop.Set();
    playThread.Close();  // joins: nothing below is freed under the play thread
    close(fd);
    delete ctx;
    delete link;
    queue->Destroy();
    delete queue;
    return 0;
}
