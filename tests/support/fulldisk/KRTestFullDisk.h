#pragma once
// A folder on a file system that is full after a few KiB: a small tmpfs
// mounted in the calling thread's own mount namespace where the test may
// mount one, else a file-size limit on the whole process (SIGXFSZ ignored),
// which fails a write at the limit the same way. Open the files in it from
// the thread that made it: other threads do not see the tmpfs.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

class KRTestFullDisk {
public:
    KRTestFullDisk(const std::string& dir, size_t bytes) : path(dir + "/full") {
        mkdir(path.c_str(), 0700);
        const std::string size = "size=" + std::to_string(bytes);
        // Private first, so that the mount never shows outside this thread.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0) {
            m_tmpfs = true;
            return;
        }
        getrlimit(RLIMIT_FSIZE, &m_limit);
        m_sigxfsz = signal(SIGXFSZ, SIG_IGN);
        SetLimit(bytes);
    }
    ~KRTestFullDisk() {
        if (m_tmpfs)
            umount2(path.c_str(), MNT_DETACH);
        else
            MakeRoom();
    }
    KRTestFullDisk(const KRTestFullDisk&) = delete;
    KRTestFullDisk& operator=(const KRTestFullDisk&) = delete;

    // What stands for the full disk, for the test's output.
    const char* How() const { return m_tmpfs ? "a full tmpfs" : "a file-size limit"; }
    // Takes what room is left: the next byte written to a new place fails.
    void Fill() {
        if (!m_tmpfs) {
            SetLimit(0);
            return;
        }
        FILE* f = std::fopen((path + "/.filler").c_str(), "wb");
        if (!f) return;
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof(block), f) == sizeof(block)) {
        }
        std::fclose(f);
        // What the stdio buffer held back may leave less than a block.
        const int fd = open((path + "/.filler").c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
            while (write(fd, block, 1) == 1) {
            }
            close(fd);
        }
    }
    // The space comes back.
    void MakeRoom() {
        if (m_tmpfs) {
            unlink((path + "/.filler").c_str());
            mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=16m");
        } else if (m_sigxfsz != SIG_ERR) {
            setrlimit(RLIMIT_FSIZE, &m_limit);
            signal(SIGXFSZ, m_sigxfsz);
            m_sigxfsz = SIG_ERR;
        }
    }
    const std::string path;

private:
    void SetLimit(size_t bytes) {
        rlimit small = m_limit;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    bool m_tmpfs = false;
    rlimit m_limit{};
    sighandler_t m_sigxfsz = SIG_ERR;
};
