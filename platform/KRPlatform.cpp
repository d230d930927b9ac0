#include "KRPlatform.h"

#include <fcntl.h>
#include <iconv.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace krplat {

std::string ExecutablePath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    return buf;
}

std::string ProgramFolder() {
    std::string p = ExecutablePath();
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? std::string(".") : p.substr(0, s);
}

static std::string HomeDir() {
    const char* h = getenv("HOME");
    if (h && *h) return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/tmp";
}

std::string ConfigHome() {
    const char* x = getenv("XDG_CONFIG_HOME");
    if (x && *x == '/') return x;
    return HomeDir() + "/.config";
}

std::string DataRoot() {
    const char* o = getenv("TAVREN_DATA_ROOT");
    if (o && *o) return o;
    const std::string prog = ProgramFolder();
    if (access(prog.c_str(), W_OK) == 0) return prog;
    const char* x = getenv("XDG_DATA_HOME");
    std::string base = (x && *x == '/') ? std::string(x) : HomeDir() + "/.local/share";
    std::string root = base + "/Tavren";
    MakeDirs(root);
    return root;
}

// A runtime folder is ours when it is a directory (not a link) of this user
// that no one else may enter: another user could otherwise hold our locks or
// plant sockets in it. Empty when it is, else why not.
static std::string ForeignFolderReason(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != getuid()) return "owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & 07777) != 0700)
        return "mode " + std::to_string(st.st_mode & 07777) + " (octal expected 700)";
    return std::string();
}

std::string RuntimeDir() {
    const char* x = getenv("XDG_RUNTIME_DIR");
    if (x && *x == '/') return x;
    const char* t = getenv("TMPDIR");
    const std::string base = (t && *t == '/') ? std::string(t) : std::string("/tmp");
    const std::string d = base + "/tavren-" + std::to_string(getuid());
    mkdir(d.c_str(), 0700);  // an existing one is checked below
    const std::string why = ForeignFolderReason(d);
    if (why.empty()) return d;
    // A private folder of our own instead, one per refused name and process.
    static std::mutex lock;
    static std::map<std::string, std::string> fresh;
    std::lock_guard<std::mutex> g(lock);
    auto it = fresh.find(d);
    if (it != fresh.end()) return it->second;
    std::string tmpl = d + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) tmpl.clear();  // mkdtemp makes it with mode 0700
    const std::string line = "runtime folder " + d + " refused (" + why + "), using " +
                             (tmpl.empty() ? std::string("none") : tmpl) + "\n";
    WriteAll(2, line.data(), line.size());
    fresh[d] = tmpl;
    return tmpl;
}

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ProcessExecutable(int pid) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    char buf[4096];
    const ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    return buf;
}

int ProcessUid(int pid) {
    char p[64];
    snprintf(p, sizeof(p), "/proc/%d", pid);
    struct stat st;
    if (stat(p, &st) != 0) return -1;
    return static_cast<int>(st.st_uid);
}

// The process's executable without the " (deleted)" mark of a binary
// replaced since the start (an update).
static std::string LiveExecutable(int pid) {
    std::string exe = ProcessExecutable(pid);
    static const char kDeleted[] = " (deleted)";
    const size_t nd = sizeof(kDeleted) - 1;
    if (exe.size() > nd && exe.compare(exe.size() - nd, nd, kDeleted) == 0) exe.resize(exe.size() - nd);
    return exe;
}

// The process's executable lies in our program folder.
static bool IsOurProgram(int pid) {
    const std::string exe = LiveExecutable(pid);
    const size_t slash = exe.find_last_of('/');
    return slash != std::string::npos && exe.substr(0, slash) == ProgramFolder();
}

// Ends `pid` when it is a process of this user that passes `check`.
template <class Check>
static bool EndProcessIf(int pid, int graceMs, Check check) {
    if (pid <= 0 || pid == getpid()) return false;
    // The pidfd pins the process: once it is checked, a signal cannot reach
    // another process that got the same id after this one ended.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return false;
    const bool ours = ProcessUid(pid) == static_cast<int>(getuid()) && check(pid);
    if (!ours || syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0) != 0) {
        close(pfd);
        return false;
    }
    // The pidfd becomes readable when the process ends.
    pollfd pf{pfd, POLLIN, 0};
    int r;
    do {
        r = poll(&pf, 1, graceMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0) poll(&pf, 1, 1000);
    waitpid(pid, nullptr, WNOHANG);  // reap our own child, if it is one
    close(pfd);
    return true;
}

bool EndProcess(int pid, int graceMs) {
    return EndProcessIf(pid, graceMs, IsOurProgram);
}

bool EndUserProcess(int pid, const std::string& exeName, int graceMs) {
    if (exeName.empty()) return false;
    return EndProcessIf(pid, graceMs, [&exeName](int p) {
        const std::string exe = LiveExecutable(p);
        const size_t slash = exe.find_last_of('/');
        return slash != std::string::npos && strcasecmp(exe.c_str() + slash + 1, exeName.c_str()) == 0;
    });
}

bool EndUserProcessAt(int pid, const std::string& exePath, int graceMs) {
    if (exePath.empty()) return false;
    return EndProcessIf(pid, graceMs, [&exePath](int p) { return LiveExecutable(p) == exePath; });
}

namespace {

// Reaps the children started detached as each ends, so none stays a zombie
// for the rest of the session. One thread waits on their pidfds and a wake
// descriptor; it is stopped and joined when the program ends. Children
// still running then are the init process's to reap.
class DetachedReaper {
public:
    ~DetachedReaper() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_stop = true;
        }
        Wake();
        if (m_thread.joinable()) m_thread.join();
        for (const auto& c : m_children) close(c.second);
        if (m_wake >= 0) close(m_wake);
    }

    void Add(pid_t pid) {
        const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        std::lock_guard<std::mutex> lk(m_lock);
        if (pfd >= 0 && m_wake < 0) m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pfd < 0 || m_wake < 0) {
            // Nothing to wait on: reaped by a later start, when it has ended.
            if (pfd >= 0) close(pfd);
            m_unwatched.push_back(pid);
            return;
        }
        m_children.emplace_back(pid, pfd);
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        Wake();
    }

    void ReapUnwatched() {
        std::lock_guard<std::mutex> lk(m_lock);
        std::erase_if(m_unwatched, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
    }

private:
    void Wake() {
        if (m_wake < 0) return;
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(m_lock);
                if (m_stop) return;
                fds.assign(1, pollfd{m_wake, POLLIN, 0});
                for (const auto& c : m_children) fds.push_back(pollfd{c.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                (void)!read(m_wake, &n, sizeof n);
            }
            std::lock_guard<std::mutex> lk(m_lock);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto it = std::find_if(m_children.begin(), m_children.end(),
                                             [&](const auto& c) { return c.second == fds[i].fd; });
                if (it == m_children.end()) continue;
                waitpid(it->first, nullptr, WNOHANG);
                close(it->second);
                m_children.erase(it);
            }
        }
    }

    std::mutex m_lock;
    std::vector<std::pair<pid_t, int>> m_children;  // guarded by m_lock; pid and its pidfd
    std::vector<pid_t> m_unwatched;                 // guarded by m_lock
    int m_wake = -1;
    bool m_stop = false;  // guarded by m_lock
    std::thread m_thread;
};

DetachedReaper& Reaper() {
    static DetachedReaper reaper;
    return reaper;
}

}  // namespace

// The argument vector as posix_spawn takes it; valid while `argv` lives.
static std::vector<char*> SpawnArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int SpawnDetached(const std::string& path, const std::vector<std::string>& argv, bool quietStderr) {
    std::vector<char*> args = SpawnArgs(argv);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Its own session, no terminal input or output of ours, none of our files.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (quietStderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    Reaper().ReapUnwatched();
    if (rc == 0) Reaper().Add(pid);
    return rc;
}

int SpawnGroupPiped(const std::string& path, const std::vector<std::string>& argv, int* pid, int* readFd) {
    if (!pid || !readFd) return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    std::vector<char*> args = SpawnArgs(argv);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A group of its own: ending it reaches whatever the program started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t child = -1;
    const int rc = posix_spawn(&child, path.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Our copy of the write end goes at once, or the reader never sees the end.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    *pid = child;
    *readFd = fds[0];
    return 0;
}

int EndChildGroup(int pid, int graceMs, bool terminate) {
    if (pid <= 0 || pid == getpid()) return -1;
    // The child is ours and not reaped, so its id (and the group's) cannot
    // belong to anyone else until the waitpid below.
    if (terminate) kill(-pid, SIGTERM);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pfd >= 0) {
            pollfd pf{pfd, POLLIN, 0};
            int n;
            do {
                n = poll(&pf, 1, graceMs < 0 ? 0 : graceMs);
            } while (n < 0 && errno == EINTR);
            close(pfd);
            if (n == 0) kill(-pid, SIGKILL);
        } else {
            kill(-pid, SIGKILL);
        }
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
    }
    // Members left behind keep the group's id from being reused, so the
    // group can still be named here.
    kill(-pid, SIGKILL);
    return r == pid ? status : -1;
}

bool IsFolderWritable(const std::string& folder) {
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) return false;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || access(folder.c_str(), W_OK) != 0) return false;
    if (st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) return false;
    return true;
}

static std::string Convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
            if (errno == EILSEQ || errno == EINVAL) {
                // Replace the bad byte and go on.
                if (dstLeft == 0) break;
                *dst++ = '?';
                --dstLeft;
                ++src;
                --srcLeft;
                continue;
            }
            break;
        }
    }
    out.resize(out.size() - dstLeft);
    iconv_close(cd);
    return out;
}

std::string GbkToUtf8(const std::string& gbk) {
    return Convert("UTF-8", "GBK", gbk);
}
std::string Utf8ToGbk(const std::string& utf8) {
    return Convert("GBK", "UTF-8", utf8);
}

}  // namespace krplat
