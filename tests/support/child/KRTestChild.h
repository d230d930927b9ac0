#pragma once
// Runs a program for a test with its standard output caught in a pipe.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct KRChildRun {
    int exitCode = -1;  // the exit status of a normal exit, else -1
    std::string output;
};

// Starts argv[0] (a path) with `argv` and `envp` (nullptr: this process's
// environment), its stderr inherited or sent to /dev/null. Reads until the
// program has ended and its output is drained; past `limit` the program is
// killed and exitCode stays -1 (the output read so far is kept). A program
// that cannot be started gives exitCode -1 and no output.
KRChildRun KRRunCapture(const std::vector<std::string>& argv, char* const* envp,
                        std::chrono::milliseconds limit, bool stderrToNull);

// A program started for a test and left running, so that the test can talk
// to it, watch what it does and kill it. Killed and reaped on destruction.
class KRChildProcess {
public:
    KRChildProcess() = default;
    ~KRChildProcess();
    KRChildProcess(const KRChildProcess&) = delete;
    KRChildProcess& operator=(const KRChildProcess&) = delete;

    // Starts argv[0] (a path) with `argv` and `envp` (nullptr: this
    // process's environment); its standard output goes to the file
    // `stdoutPath` (empty: inherited), its standard error to `stderrPath`
    // (empty: inherited). False when it cannot be started.
    bool Start(const std::vector<std::string>& argv, char* const* envp, const std::string& stdoutPath = "",
               const std::string& stderrPath = "");
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    void Kill(int sig);
    // The exit code, 1000 + the signal that ended it, or -1 when it has not
    // ended within `limit` (it is then still running).
    int Wait(std::chrono::milliseconds limit);

private:
    pid_t m_pid = -1;
};
