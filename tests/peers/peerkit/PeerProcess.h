/*
 * Spawns a program with its standard output on a pipe and turns that output into lines a test can
 * wait for. WaitLine and Output both pull bytes through ReadSome into one growing buffer, where a
 * mark separates lines already passed from those still open to matching. Stop ends the child but
 * keeps the buffer, so Output still works afterwards. Nothing is locked, so calls on one object
 * must not overlap.
 */
#pragma once
// Runs a test peer (a program in KR_TEST_PEERS_DIR) as a child process and
// reads its standard output. Every wait is bounded; the child is ended
// when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { Stop(); }

    static std::string PeerPath(const std::string& name) {
        const char* dir = std::getenv("KR_TEST_PEERS_DIR");
        return std::string(dir ? dir : ".") + "/" + name;
    }

    // Starts the peer and waits for its "READY" line. False on failure.
    bool Start(const std::string& name, const std::vector<std::string>& args, int readyMs = 5000) {
        // Ends any earlier run first, so an object can be started again and old output cannot
        // satisfy the new wait.
        Stop();
        m_buf.clear();
        m_mark = 0;
        m_ready.clear();
        const std::string path = PeerPath(name);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // The copy on descriptor 1 survives exec; both original pipe ends are close-on-exec, so
        // the child holds no stray write end that would delay end of file.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            // Keeps Stop from signalling a process that was never started.
            m_pid = -1;
            return false;
        }
        m_fd = fds[0];
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        // On a timeout the child keeps running until Stop, the next Start or destruction.
        return WaitLine("READY", readyMs, &m_ready);
    }

    // The "READY ..." line of the current run.
    const std::string& ReadyLine() const { return m_ready; }

    // Waits for the next line (after the last one matched) that begins
    // with `prefix`.
    bool WaitLine(const std::string& prefix, int ms, std::string* line = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t pos = m_mark;
            for (;;) {
                size_t nl = m_buf.find('\n', pos);
                if (nl == std::string::npos) break;
                if (m_buf.compare(pos, prefix.size(), prefix) == 0) {
                    if (line) *line = m_buf.substr(pos, nl - pos);
                    // Lines skipped on the way to a match are passed for good: with "A\nB\nC\n",
                    // waiting for "B" moves the mark to 4, so "A" can no longer match. A failed
                    // wait leaves the mark alone.
                    m_mark = nl + 1;
                    return true;
                }
                pos = nl + 1;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            if (!ReadSome(left)) return false;
        }
    }

    const std::string& Output() {
        ReadSome(0);
        return m_buf;
    }

    void Stop() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!Reap(3000)) {
                kill(m_pid, SIGKILL);
                Reap(3000);
            }
            m_pid = -1;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    pid_t Pid() const { return m_pid; }

private:
    bool ReadSome(int ms) {
        if (m_fd < 0) return false;
        pollfd pf{m_fd, POLLIN, 0};
        int pr = ::poll(&pf, 1, ms);
        if (pr < 0) return false;
        // A remainder under 1 ms is truncated to 0; returning true then lets WaitLine loop until
        // its deadline really passes.
        if (pr == 0) return ms == 0;
        char tmp[4096];
        ssize_t n = ::read(m_fd, tmp, sizeof(tmp));
        if (n > 0) {
            m_buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            // The child closed its output; nothing more will come.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
            return ms > 20;
        }
        return true;
    }
    bool Reap(int ms) {
        // 3000 ms gives 300 non-blocking tries, 10 ms apart.
        for (int i = 0; i < ms / 10; ++i) {
            int st;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buf;
    std::string m_ready;
    size_t m_mark = 0;
};
