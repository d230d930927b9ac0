#include "KROpenUrl.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "KRPlatLog.h"

extern char** environ;

namespace krplat {

namespace {

// The absolute path of xdg-open on the PATH; absolute PATH entries only.
std::string FindOpener() {
    const char* path = getenv("PATH");
    if (!path) return {};
    const std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string dir = all.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/xdg-open";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// True when `url` starts with `scheme` (lower case, ending in ':') in any
// case and has more after it.
bool HasScheme(const std::string& url, const char* scheme) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

bool AllowedScheme(const std::string& url) {
    static const char* const kSchemes[] = {"http:", "https:", "ftp:", "mailto:"};
    for (const char* scheme : kSchemes)
        if (HasScheme(url, scheme)) return true;
    return false;
}

// A mail URL's query can name headers and attachments (a local file) for the
// mail program; only the address goes.
std::string WithoutMailQuery(const std::string& url) {
    if (!HasScheme(url, "mailto:")) return url;
    return url.substr(0, url.find('?'));
}

std::mutex g_mu;
// Openers still running when their bound passed; reaped by later calls.
std::vector<pid_t> g_running;

void ReapFinished() {
    for (auto it = g_running.begin(); it != g_running.end();) {
        int status = 0;
        const pid_t r = waitpid(*it, &status, WNOHANG);
        if (r == 0) {
            ++it;
        } else {
            it = g_running.erase(it);
        }
    }
}

// Waits up to `ms` for `pid` to end; true with its status when it did.
bool WaitBounded(pid_t pid, int ms, int* status) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        close(pidfd);
        if (r == 0) return false;
    }
    // Ended (or no pidfd on this kernel: the wait blocks until the end).
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid;
}

}  // namespace

bool OpenUrl(const std::string& url, int waitMs) {
    const std::string target = WithoutMailQuery(url);
    if (!AllowedScheme(target)) {
        KRPLAT_LOG("OpenUrl", 6, "refused to open \"%s\": only http, https, ftp and mailto URLs are opened",
                   url.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    ReapFinished();
    static const std::string opener = FindOpener();
    if (opener.empty()) {
        KRPLAT_LOG("OpenUrl", 6, "xdg-open not found on the PATH");
        return false;
    }
    std::string arg0 = opener, arg1 = target;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) {
        KRPLAT_LOG("OpenUrl", 6, "cannot start %s: %d", opener.c_str(), err);
        return false;
    }
    int status = 0;
    // The opener hands the URL over and ends; a browser it runs in the
    // foreground keeps it running, which must not hold up the caller long.
    if (!WaitBounded(pid, waitMs, &status)) {
        KRPLAT_LOG("OpenUrl", 4, "%s still runs after %d ms", opener.c_str(), waitMs);
        g_running.push_back(pid);
        return true;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        KRPLAT_LOG("OpenUrl", 6, "%s failed for \"%s\": %s %d", opener.c_str(), url.c_str(),
                   WIFEXITED(status) ? "exit code" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    return true;
}

}  // namespace krplat
