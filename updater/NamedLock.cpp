/*
 * Holds an exclusive flock on a file in the runtime folder; the open descriptor is the lock, so
 * Take keeps it only once the lock is won, and Release gives it up by closing.
 */
#include "NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "KRLog.h"
#include "KRPlatform.h"
#include "UpdateLogic.h"

namespace krupdate {

const char* const kUpdaterLockName = "Pellmark_KRUpdate";

bool NamedLock::Take(const std::string& name) {
    Release();
    if (!IsPlainName(name)) return false;
    const std::string path = krplat::RuntimeDir() + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // The holder's pid, for whoever finds the lock held.
    char pid[32];
    const int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    // Emptied first, so a short pid leaves no digits of a longer one; a failure here is logged and
    // the lock still counts.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(n), 0) != n)
        KRLOG("NamedLock", 1, "pid not written to %s\n", name.c_str());
    m_fd = fd;
    return true;
}

void NamedLock::Release() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

}  // namespace krupdate
