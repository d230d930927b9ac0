/*
 * Pairs a per-name flock with a Unix socket, so that a second start can tell a live holder from a
 * hung one. Acquire tries the lock and, while another process has it, asks that process over the
 * socket until the wait runs out; then the recorded process is ended and the lock tried again.
 * Winning the lock leads to Listen, which starts the answer thread. The socket file is created and
 * removed only under the lock. Release stops the thread before it frees what the thread uses.
 */
#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QObject>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KRLog.h"
#include "KRPlatform.h"

namespace {

constexpr char kRequest[] = "raise\n";
constexpr char kAnswer[] = "ok\n";

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Less than one millisecond
// left already counts as 0.
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // The path must fit with its terminating zero: with the 108 bytes Linux gives sun_path, 107
    // characters pass and 108 are refused rather than cut to another name.
    if (path.size() >= sizeof a->sun_path) return false;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

CKRSingleInstance::CKRSingleInstance(const std::string& name) : m_name(name) {}

CKRSingleInstance::~CKRSingleInstance() {
    Release();
}

std::string CKRSingleInstance::LockPath() const {
    return krplat::RuntimeDir() + "/" + m_name + ".lock";
}

std::string CKRSingleInstance::SocketPath() const {
    return krplat::RuntimeDir() + "/" + m_name + ".sock";
}

bool CKRSingleInstance::TryLock() {
    if (m_lockFd < 0) return false;
    // LOCK_NB makes a held lock fail at once, so Acquire's loop keeps control of the time.
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) return false;
    char text[32];
    const int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // The old pid is cut off first, otherwise a shorter one would keep its tail: "123\n" over
    // "45678\n" would leave "8\n" behind it. The lock counts as taken even when the pid can't be
    // written.
    if (ftruncate(m_lockFd, 0) == 0) {
        if (pwrite(m_lockFd, text, static_cast<size_t>(n), 0) != n) KRLOG("SingleInstance", 1, "pid not written\n");
    }
    return true;
}

int CKRSingleInstance::ReadHolderPid() const {
    char text[32] = {};
    if (m_lockFd < 0 || pread(m_lockFd, text, sizeof text - 1, 0) <= 0) return 0;
    const long pid = strtol(text, nullptr, 10);
    // 0 stands for "unknown": an empty file, text without a number, or a value outside 1 to 2^30 -
    // 1. Callers then neither compare nor end a process.
    return pid > 0 && pid < (1L << 30) ? static_cast<int>(pid) : 0;
}

bool CKRSingleInstance::AskHolder(int waitMs) const {
    sockaddr_un a;
    if (!FillAddress(SocketPath(), &a)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
        // A hung holder's socket can still accept the connection and the request, since the kernel
        // queues them; only the answer proves that its thread runs. The end time is fixed once, so
        // partial reads and interrupted polls don't extend the wait.
        const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
        char buf[16];
        size_t got = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, MsLeft(end));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            const ssize_t n = recv(fd, buf + got, sizeof buf - 1 - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            buf[got] = 0;
            // Searched in everything received so far, so an answer that arrives as "o" and then
            // "k\n" is still found.
            if (strstr(buf, kAnswer)) {
                answered = true;
                break;
            }
            if (got >= sizeof buf - 1) break;
        }
    }
    close(fd);
    return answered;
}

bool CKRSingleInstance::Listen() {
    sockaddr_un a;
    const std::string path = SocketPath();
    if (!FillAddress(path, &a)) return false;
    // Non-blocking, because AnswerLoop accepts until nothing is pending and must then get back to
    // poll, where it also sees the wake pipe.
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) return false;
    // We hold the lock: a socket file there is a dead holder's.
    unlink(path.c_str());
    // bind creates the socket file with the process's umask, so the mask is narrowed just around
    // it; the file is then closed to other users from its first moment, before the chmod.
    const mode_t old = umask(0077);
    const bool bound = bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    umask(old);
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(m_listenFd, 8) != 0) {
        KRLOG("SingleInstance", 6, "cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        KRLOG("SingleInstance", 6, "no wake pipe: %s\n", strerror(errno));
        m_wake[0] = m_wake[1] = -1;
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Made before the thread starts, as Answer posts to it, and on the calling thread, which is
    // therefore the one that runs the raise requests.
    m_context = std::make_unique<QObject>();
    m_answer = std::thread(&CKRSingleInstance::AnswerLoop, this);
    return true;
}

void CKRSingleInstance::AnswerLoop() {
    for (;;) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            KRLOG("SingleInstance", 6, "poll: %s\n", strerror(errno));
            return;
        }
        // The wake byte is not read: one write ends the thread, and Release closes the pipe
        // afterwards.
        if (p[1].revents) return;
        for (;;) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            Answer(fd);
            close(fd);
        }
    }
}

void CKRSingleInstance::Answer(int fd) {
    // The asker sends before it waits; a short wait covers the gap.
    char buf[16] = {};
    pollfd p{fd, POLLIN, 0};
    bool asked = false;
    // Askers are served one after another, so one that connects and sends nothing holds up the
    // others, and a Release waiting in join, for 500 ms at most.
    if (poll(&p, 1, 500) > 0) {
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        asked = n > 0 && strncmp(buf, kRequest, sizeof kRequest - 1) == 0;
    }
    if (!asked) return;
    KRLOG("SingleInstance", 4, "another start asks this instance to come forward\n");
    if (m_onRaise) {
        // A copy is moved into the posted call, so m_onRaise stays set for the next asker. The
        // answer below therefore means that the request is queued, not that the window is already
        // in front.
        std::function<void()> raise = m_onRaise;
        QMetaObject::invokeMethod(m_context.get(), std::move(raise), Qt::QueuedConnection);
    }
    if (send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) KRLOG("SingleInstance", 1, "answer not sent\n");
}

CKRSingleInstance::Result CKRSingleInstance::Acquire(std::function<void()> onRaise, int answerWaitMs,
                                                      const std::string& updaterPath) {
    // An earlier hold must go first: flock treats a second open of the same file as a rival, even
    // within one process. It also ends the old answer thread before m_onRaise changes.
    Release();
    m_endedPid = 0;
    m_onRaise = std::move(onRaise);
    const std::string lockPath = LockPath();
    krplat::MakeDirs(krplat::RuntimeDir());
    // O_CLOEXEC keeps the lock from passing to programs this process starts, which would otherwise
    // hold it after this process has ended.
    m_lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        KRLOG("SingleInstance", 6, "cannot open %s: %s\n", lockPath.c_str(), strerror(errno));
        return kFailed;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(answerWaitMs);
    for (;;) {
        // Tried again on each pass, so a holder that exits meanwhile simply leaves the lock to
        // this start. With a wait of 3000 ms and refused connections, the 50 ms pauses allow about
        // 60 passes; with 0 there is one try and one question.
        if (TryLock()) {
            Listen();
            return kTaken;
        }
        const int pid = ReadHolderPid();
        // Checked before asking, so that a running updater is reported as such and is never taken
        // for a hung instance and ended.
        if (pid > 0 && !updaterPath.empty() && krplat::ProcessExecutable(pid) == updaterPath) {
            Release();
            return kUpdaterRunning;
        }
        // The holder may still be on its way to listening: ask again until
        // the time is up.
        if (AskHolder(MsLeft(end))) {
            Release();
            return kHandedOver;
        }
        if (MsLeft(end) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No answer in time: the holder hangs. Only the recorded process, and
    // only when it is ours and runs this program.
    const int pid = ReadHolderPid();
    if (pid > 0 && pid != getpid()) {
        const bool ended = krplat::EndUserProcessAt(pid, krplat::ExecutablePath(), 2000);
        KRLOG("SingleInstance", 6, "holder %d did not answer; ended = %d\n", pid, ended ? 1 : 0);
        if (ended) m_endedPid = pid;
    }
    // The lock gets its own 3 seconds, since the answer time is used up by now. The loop also runs
    // when nothing was ended, as the holder may still leave by itself.
    const auto lockEnd = Clock::now() + std::chrono::seconds(3);
    while (!TryLock()) {
        if (MsLeft(lockEnd) == 0) {
            KRLOG("SingleInstance", 6, "lock %s still held\n", lockPath.c_str());
            Release();
            return kFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Listen();
    return kTaken;
}

// Can be called repeatedly and after a partly failed Acquire, as each handle is checked and then
// reset to -1. The lock goes last: once it is free, another start may bind the same socket path,
// and a later unlink would remove that start's file. The lock file itself stays.
void CKRSingleInstance::Release() {
    if (m_answer.joinable()) {
        const char stop = 1;
        if (write(m_wake[1], &stop, 1) != 1) KRLOG("SingleInstance", 6, "wake not written\n");
        m_answer.join();
    }
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Only after the join, because Answer posts to this object from the thread.
    m_context.reset();
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
        // Only the holder's socket file: nobody else binds while we hold.
        if (m_lockFd >= 0) unlink(SocketPath().c_str());
    }
    if (m_lockFd >= 0) close(m_lockFd);
    m_lockFd = -1;
}
