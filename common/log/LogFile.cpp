/*
 * Appends stamped, hex-dumped or raw entries to one file and empties it at a size cap, keeping
 * numbered copies if asked to. The public logging methods build up to three pieces and hand them
 * to WriteEntry, which takes the process mutex, gives RotateIfNeeded its chance and then writes
 * under a shared flock. Rotation takes the same flock exclusively, so it waits for writers that
 * hold it in other processes. The hex converters at the end share no state with the logger.
 */
#include "LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "KRLog.h"
#include "KRPlatform.h"

namespace {

// Waits at most `waitMs` for the lock: a holder that keeps it longer (a
// stuck process) costs each entry that much, never a hang.
class FileLock {
public:
    // Polls with pauses of 1, 2, 4, 8 and then 16 ms, because a blocking flock has no timeout. One
    // attempt is made even when waitMs is 0. After a failure m_fd is -1, so Locked() is false and
    // the destructor leaves the lock alone.
    FileLock(int fd, int op, int waitMs) : m_fd(fd) {
        if (m_fd < 0) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        int pauseMs = 1;
        while (flock(m_fd, op | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            if (pauseMs < 16) pauseMs *= 2;
        }
    }
    ~FileLock() {
        if (m_fd >= 0) flock(m_fd, LOCK_UN);
    }
    bool Locked() const { return m_fd >= 0; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

bool Exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of 0 bytes is the end of the file, the one way out of this loop that counts
            // as success.
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked for, so the rest follows from offset done.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    close(out);
    return ok;
}

// Returns the stamp's length without the terminator, 20 for a four-digit year; callers use it as
// the size of the first piece.
int StampText(char* buf, size_t size) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

CLogFile::CLogFile(const char* path, bool crlf) : m_path(path ? path : ""), m_crlf(crlf) {
    // The rotation lock stands for a named mutex: one name per log path.
    std::string name = "MUTEX_" + m_path + "_CLEAR";
    // Separators become '_' so that the name stays one file in the runtime folder: /tmp/a.log
    // gives MUTEX__tmp_a.log_CLEAR.
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    // Linux file systems usually limit a file name to 255 bytes, so a long path is represented by
    // its hash.
    if (name.size() > 200) name = "MUTEX_" + std::to_string(std::hash<std::string>()(m_path)) + "_CLEAR";
    m_mutexPath = krplat::RuntimeDir() + "/" + name;
    m_lockFd = open(m_mutexPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

    const size_t slash = m_path.find_last_of('/');
    const size_t dot = m_path.find_last_of('.');
    // A dot before the last slash belongs to a folder: /a.b/log has no extension, while
    // /a.b/log.txt splits into /a.b/log and .txt.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        m_base = m_path.substr(0, dot);
        m_ext = m_path.substr(dot);
    } else {
        m_base = m_path;
    }
    m_fd = Open();
    if (m_fd < 0 && errno == ENOENT && slash != std::string::npos && slash > 0) {
        KRLOG("CLogFile", 6, "m_hLogFileFile CreateFile failed, try again");
        // One level only: the folder of the file itself.
        if (mkdir(m_path.substr(0, slash).c_str(), 0755) == 0) m_fd = Open();
    }
}

CLogFile::~CLogFile() {
    Close();
    if (m_lockFd >= 0) close(m_lockFd);
}

int CLogFile::Open() {
    if (m_path.empty()) return -1;
    // Appending: after another process empties the file, writes continue at
    // its new end instead of at a stale position.
    return open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void CLogFile::Close() {
    // Taking m_lock lets an entry in progress finish before its descriptor goes. Later entries
    // return 0, and a second call does nothing.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

std::string CLogFile::CopyPath(int n) const {
    char num[16];
    snprintf(num, sizeof(num), "_%d", n);
    return m_base + num + m_ext;
}

void CLogFile::RotateIfNeeded() {
    // The caller holds m_lock. A cap of 0 or less turns rotation off; the size is tested before
    // the write, so an entry can carry the file past the cap.
    if (m_maxSize <= 0 || m_fd < 0) return;
    struct stat st;
    if (fstat(m_fd, &st) != 0 || st.st_size < m_maxSize) return;
    FileLock lock(m_lockFd, LOCK_EX, m_lockWaitMs);
    if (m_lockFd >= 0 && !lock.Locked()) {
        KRLOG("CLogFile", 6, "rotation lock %s not taken, file not rotated\n", m_mutexPath.c_str());
        return;
    }
    if (fstat(m_fd, &st) != 0 || st.st_size < m_maxSize) return;  // another process did it
    const int n = m_backupCount;
    // With n = 3, copy 3 is deleted, 2 becomes 3, 1 becomes 2 and the live file is copied to 1.
    // Going from the highest number down keeps a rename from overwriting a copy that has yet to
    // move.
    if (n > 0) {
        unlink(CopyPath(n).c_str());
        for (int k = n - 1; k >= 1; --k)
            if (Exists(CopyPath(k))) rename(CopyPath(k).c_str(), CopyPath(k + 1).c_str());
        // Copying instead of renaming leaves the live file in place, so descriptors already open
        // in this and other processes still belong to the logged path.
        CopyFile(m_base + m_ext, CopyPath(1));
    }
    if (ftruncate(m_fd, 0) != 0) KRLOG("CLogFile", 7, "truncate failed:%d\n", errno);
}

int CLogFile::WriteEntry(const char* a, size_t na, const char* b, size_t nb, const char* c, size_t nc) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return 0;
    RotateIfNeeded();
    // The exclusive lock is already gone, since its FileLock ended with RotateIfNeeded. Both
    // objects use m_lockFd, and flock belongs to the open file, so overlapping ones would convert
    // or drop each other's lock. Shared mode lets several processes append at once.
    FileLock shared(m_lockFd, LOCK_SH, m_lockWaitMs);
    iovec v[3] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}, {const_cast<char*>(c), nc}};
    const size_t total = na + nb + nc;
    ssize_t w;
    do {
        w = writev(m_fd, v, 3);
    } while (w < 0 && errno == EINTR);
    // A partial write gives 0 and is not resumed; another process's bytes could land between the
    // two parts.
    return w == static_cast<ssize_t>(total) ? 1 : 0;
}

int CLogFile::vLogInfo(const char* text, int len) {
    if (!text) return 0;
    char stamp[64];
    const int ns = StampText(stamp, sizeof(stamp));
    const size_t nt = len > 0 ? static_cast<size_t>(len) : strlen(text);
    // Without m_crlf the third piece has length 0, so the text must bring its own line end.
    return WriteEntry(stamp, static_cast<size_t>(ns), text, nt, "\r\n", m_crlf ? 2 : 0);
}

int CLogFile::vLogInfoAndData(const char* text, const void* data, int size) {
    if (!text || !data) {
        KRLOG("vLogInfoAndData", 6, "strInfo = %p lpData = %p", text, data);
        return 0;
    }
    char stamp[64];
    const int ns = StampText(stamp, sizeof(stamp));
    std::string body = text;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    char hex[8];
    // A size of 0 or less adds nothing; the bytes 0A and FF add " 0A FF".
    for (int i = 0; i < size; ++i) {
        snprintf(hex, sizeof(hex), " %02X", p[i]);
        body += hex;
    }
    return WriteEntry(stamp, static_cast<size_t>(ns), body.data(), body.size(), "\r\n", m_crlf ? 2 : 0);
}

int CLogFile::vLogData(const void* data, int size) {
    if (!data || size < 1) {
        KRLOG("vLogInfoAndData", 6, "lpData = %p nDataSize = %d", data, size);
        return 0;
    }
    return WriteEntry(static_cast<const char*>(data), static_cast<size_t>(size), "", 0, "", 0);
}

// A character that is no digit gives 0, just like '0', so test with IsHex first where the
// difference matters.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t BytesToHexText(char* out, size_t outSize, const unsigned char* bytes, size_t count) {
    if (!out || outSize == 0) return 0;
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    // Three characters plus the terminator must fit: outSize 7 takes two bytes and ends at o = 6,
    // while outSize 6 takes only one.
    for (size_t i = 0; i < count && o + 3 < outSize; ++i) {
        out[o++] = kHex[bytes[i] >> 4];
        out[o++] = kHex[bytes[i] & 15];
        out[o++] = ' ';
    }
    out[o] = 0;
    return o;
}

size_t HexTextToBytes(const char* text, unsigned char* out, size_t cap) {
    size_t n = 0;
    if (!text || !out) return 0;
    for (const char* p = text; *p && n < cap;) {
        // p[1] is read only once p[0] is a digit, so at worst it is the terminator. "4A 5g" gives
        // the single byte 0x4A; the blank, the 5 and the g are skipped one by one.
        if (IsHex(p[0]) && IsHex(p[1])) {
            out[n++] = static_cast<unsigned char>(HexDigitValue(p[0]) * 16 + HexDigitValue(p[1]));
            p += 2;
        } else {
            ++p;
        }
    }
    return n;
}
