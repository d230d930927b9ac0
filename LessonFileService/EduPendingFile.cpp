#include "EduPendingFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "EduFileOps.h"
#include "KRCommon.h"

namespace {

// The folder list of the service's temporary files ("" when not kept).
std::mutex g_tempRegistryLock;
std::string g_tempRegistry;

// The folders listed in an open registry file.
std::vector<std::string> ReadFolders(int fd) {
    std::string text;
    char buf[4096];
    for (int64_t off = 0;;) {
        const ssize_t r = pread(fd, buf, sizeof(buf), off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
        off += r;
    }
    std::vector<std::string> folders;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at && text[at] == '/') folders.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return folders;
}

// Adds the folder of a temporary file to the registry before the file is
// made, so that no temporary file exists that a later start cannot find.
void RegisterTempFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_tempRegistryLock);
    if (g_tempRegistry.empty()) return;
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real)) return;
    const int fd = open(g_tempRegistry.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX) == 0) {
        std::vector<std::string> folders = ReadFolders(fd);
        if (std::find(folders.begin(), folders.end(), real) == folders.end()) {
            // The newest few folders are enough: a lesson folder rarely changes.
            folders.push_back(real);
            if (folders.size() > 32) folders.erase(folders.begin(), folders.end() - 32);
            std::string text;
            for (const std::string& f : folders) text += f + "\n";
            if (ftruncate(fd, 0) == 0) PwriteAll(fd, text.data(), text.size(), 0);
        }
    }
    close(fd);
}

}  // namespace

void SetEduTempRegistry(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_tempRegistryLock);
    g_tempRegistry = path;
}

bool IsEduTempName(const std::string& name) {
    // "." NAME "." 8 hex digits ".part"
    static const std::string kSuffix = ".part";
    if (name.size() < 1 + 1 + 1 + 8 + kSuffix.size() || name[0] != '.') return false;
    if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
    const size_t hex = name.size() - kSuffix.size() - 8;
    if (name[hex - 1] != '.') return false;
    for (size_t i = hex; i < hex + 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
            std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

int RemoveStaleEduTemps(int64_t beforeNs) {
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> lk(g_tempRegistryLock);
        if (g_tempRegistry.empty()) return 0;
        const int fd = open(g_tempRegistry.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        if (flock(fd, LOCK_SH) == 0) folders = ReadFolders(fd);
        close(fd);
    }
    int removed = 0;
    for (const std::string& folder : folders) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) continue;
        while (const dirent* e = readdir(dir)) {
            if (!IsEduTempName(e->d_name)) continue;
            const std::string path = folder + "/" + e->d_name;
            // Our own kind of file only, and only one no process holds (a
            // running edit keeps its lock) from before this start.
            const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st;
            const bool stale =
                fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec < beforeNs &&
                flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (stale && unlink(path.c_str()) == 0) ++removed;
            close(fd);
        }
        closedir(dir);
    }
    return removed;
}

PendingFile::PendingFile(std::string dest) : m_dest(std::move(dest)) {}

PendingFile::~PendingFile() {
    Discard();
}

bool PendingFile::Create() {
    const std::string base = EduBaseOf(m_dest);
    if (base.empty() || base == "." || base == "..") return false;
    RegisterTempFolder(EduFolderOf(m_dest));
    // Room in a name of 255 bytes for the dot and the suffix.
    const std::string stem = EduFolderOf(m_dest) + "/." + base.substr(0, 200) + ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r)))
            r = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(attempt) ^ GetMsTick();
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), "%08llx.part",
                      static_cast<unsigned long long>(r & 0xFFFFFFFFu));
        const std::string temp = stem + suffix;
        m_fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            m_temp = temp;
            // Held until the file is in place or gone: a starting service
            // leaves a held file alone.
            flock(m_fd, LOCK_EX | LOCK_NB);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool PendingFile::Commit() {
    if (m_fd < 0) return false;
    // Renamed while still held and open, so that no cleaner takes it between.
    if (fsync(m_fd) != 0 || rename(m_temp.c_str(), m_dest.c_str()) != 0) {
        Discard();
        return false;
    }
    m_temp.clear();
    close(m_fd);  // on disk already: fsync said so
    m_fd = -1;
    // The new name on disk too, before anything relies on it.
    const int dir = open(EduFolderOf(m_dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void PendingFile::Discard() {
    if (!m_temp.empty()) unlink(m_temp.c_str());
    m_temp.clear();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool CopyFileRange(int src, int64_t off, int64_t len, int dst, int64_t dstOff) {
    bool kernel = true;
    while (len > 0 && kernel) {
        loff_t in = off, out = dstOff;
        const ssize_t r =
            copy_file_range(src, &in, dst, &out, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EBADF)
                return false;
            kernel = false;
            break;
        }
        off += r;
        dstOff += r;
        len -= r;
    }
    if (len <= 0) return true;
    std::vector<uint8_t> buf(1 << 20);
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
        if (!PreadAll(src, buf.data(), n, off) || !PwriteAll(dst, buf.data(), n, dstOff)) return false;
        off += static_cast<int64_t>(n);
        dstOff += static_cast<int64_t>(n);
        len -= static_cast<int64_t>(n);
    }
    return true;
}

std::string EduFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string EduBaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
