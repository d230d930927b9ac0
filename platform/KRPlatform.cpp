#include "KRPlatform.h"

#include <iconv.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

std::string RuntimeDir() {
    const char* x = getenv("XDG_RUNTIME_DIR");
    if (x && *x == '/') return x;
    std::string d = "/tmp/tavren-" + std::to_string(getuid());
    MakeDirs(d);
    return d;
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

bool EndProcess(int pid, int graceMs) {
    if (pid <= 0 || pid == getpid()) return false;
    if (ProcessUid(pid) != static_cast<int>(getuid())) return false;
    if (kill(pid, SIGTERM) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < end) {
        waitpid(pid, nullptr, WNOHANG);  // reap our own child, if it is one
        if (kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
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
