/*
 * Starts child programs with posix_spawn and sees to it that they are reaped. One path runs a
 * program to its end and collects its output through a pipe under a deadline; the other leaves it
 * running behind an object that holds its pid. That pid is positive just while a child is
 * unreaped, so signals, waiting and destruction all test it first.
 */
#include "KRTestChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

KRChildRun KRRunCapture(const std::vector<std::string>& argv, char* const* envp,
                        std::chrono::milliseconds limit, bool stderrToNull) {
    KRChildRun r;
    if (argv.empty()) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (stderrToNull) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), envp ? envp : environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held a write end, read() could not report end of file, and the loop below
    // would run to its limit.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    // A silent child must not block read(), or the deadline would go unchecked.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < end) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            r.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        // Both conditions are needed: n == 0 means that no writer is left, while -1 with the child
        // already reaped means something it started may still hold the pipe.
        if (reaped && n == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[0]);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    }
    return r;
}

KRChildProcess::~KRChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool KRChildProcess::Start(const std::vector<std::string>& argv, char* const* envp,
                           const std::string& stdoutPath, const std::string& stderrPath) {
    // A second start would overwrite the pid of a child not yet reaped.
    if (argv.empty() || m_pid > 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), envp ? envp : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    m_pid = pid;
    return true;
}

// The pid is kept after the signal, so Running() stays true until Wait() reaps the child.
void KRChildProcess::Kill(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

int KRChildProcess::Wait(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // Clearing the pid first matters, as the system may reuse the number. An end by
            // SIGKILL (9) returns 1009, beyond the 0 to 255 of exit codes.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
