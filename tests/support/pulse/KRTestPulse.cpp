/*
 * Runs a throwaway sound daemon as a child process and reads its state back through a command-line
 * client. Start writes the daemon's configuration into a fresh folder, spawns it, forks a watcher
 * that outlives a crashed test, then polls the socket until it accepts. Only after that does it
 * point this process's environment at the server, so a failed start leaves those variables as they
 * were. The failure exits of Start that come after the folder is made go through Stop, which copes
 * with a half-built state because it checks each handle before releasing it. Stop has to end the
 * watcher before the daemon.
 */
#include "KRTestPulse.h"

#include "KRTestChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace {

const char* kDaemon = "/usr/bin/pulseaudio";
const char* kPactl = "/usr/bin/pactl";

// Uses a new socket for each probe and counts any connect failure, a missing path included, as not
// ready. The path must fit sun_path: "/tmp/kr_pulse_XXXXXX/native" takes 27 characters.
bool SocketAccepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Waits up to ms for the child to end; true when it was reaped.
bool Reap(pid_t pid, int ms, int* status = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for; it counts as ended, with -1 as the
        // status since the real one can't be had.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = r == pid ? st : -1;
            return true;
        }
        // Checked after waitpid, so even a wait of 0 ms polls once.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SleepMs(long ms) {
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The body of the watcher process: runs in a fork of a possibly
// multi-threaded program, so only async-signal-safe calls. Holds nothing
// but the read end of its pipe; when every write end is gone (the fixture
// stopped or the test process died) it ends the daemon.
[[noreturn]] void Watch(int readFd, pid_t daemon) {
    // With the pipe on descriptor 0, everything from 1 up can be closed in one sweep. That sweep
    // must include the write end copied by fork, or the read below would never see end of file.
    if (readFd != 0) {
        dup2(readFd, 0);
    }
    // Where close_range is refused, the descriptors are closed one by one up to 65535.
    if (close_range(1, ~0U, 0) != 0) {
        for (int fd = 1; fd < 65536; ++fd) close(fd);
    }
    char c;
    for (;;) {
        // Nothing is ever written to the pipe, so this blocks until end of file; an interrupting
        // signal just restarts it.
        ssize_t n = read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    kill(daemon, SIGTERM);
    int i = 0;
    // The daemon is a sibling, not a child, so waitpid can't be used here; signal 0 only tests
    // whether the process exists. 300 rounds of 10 ms give it about 3 s.
    while (i < 300 && kill(daemon, 0) == 0) {
        SleepMs(10);
        ++i;
    }
    if (i == 300) kill(daemon, SIGKILL);
    // _exit skips the exit handlers and stdio buffers inherited from the test program.
    _exit(0);
}

// Keeps the first `most` bytes; a file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path, size_t most) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > most) text.resize(most);
    return text;
}

// Runs a program by absolute path, returns its stdout; bounded to 10 s.
std::string RunCapture(const std::vector<std::string>& argv, int* exitCode) {
    const KRChildRun r = KRRunCapture(argv, nullptr, std::chrono::seconds(10), true);
    if (exitCode) *exitCode = r.exitCode;
    return r.output;
}

}  // namespace

bool KRTestPulse::Start(int timeoutMs) {
    Stop();
    m_error.clear();
    if (access(kDaemon, X_OK) != 0) {
        m_error = "no pulseaudio daemon installed";
        return false;
    }
    char tmpl[] = "/tmp/kr_pulse_XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_error = std::string("mkdtemp failed: ") + std::strerror(errno);
        return false;
    }
    m_dir = tmpl;
    const std::string sock = m_dir + "/native";
    for (const char* sub : {"/runtime", "/state", "/home", "/config"}) {
        std::filesystem::create_directories(m_dir + sub);
    }
    {
        std::ofstream pa(m_dir + "/startup.pa");
        for (const char* s : {SinkName(), OtherSinkName()}) {
            pa << "load-module module-null-sink sink_name=" << s << "\n";
        }
        for (const char* s : {SourceName(), OtherSourceName()}) {
            // Described by their own names, so that lists of descriptions name them.
            pa << "load-module module-null-source source_name=" << s << " description=" << s << "\n";
        }
        pa << "set-default-sink " << SinkName() << "\n"
           << "set-default-source " << SourceName() << "\n"
           << "load-module module-native-protocol-unix socket=" << sock << " auth-anonymous=1\n";
        std::ofstream cc(m_dir + "/client.conf");
        cc << "autospawn = no\n";
        // Flushed here so that a failed write shows before the daemon is started; the message is
        // built before Stop clears m_dir.
        if (!pa.flush() || !cc.flush()) {
            m_error = "cannot write the daemon's configuration in " + m_dir;
            Stop();
            return false;
        }
    }

    // This is the daemon's whole environment: nothing set in the test process reaches it.
    std::vector<std::string> env = {
        "HOME=" + m_dir + "/home",
        "PULSE_RUNTIME_PATH=" + m_dir + "/runtime",
        "PULSE_STATE_PATH=" + m_dir + "/state",
        "XDG_RUNTIME_DIR=" + m_dir + "/runtime",
        "XDG_CONFIG_HOME=" + m_dir + "/config",
        "PATH=/usr/bin:/bin",
    };
    std::vector<std::string> args = {kDaemon,
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--system=false",
                                     "--use-pid-file=false",
                                     "--disallow-exit=true",
                                     "--disallow-module-loading=false",
                                     "--log-target=stderr",
                                     "-F",
                                     m_dir + "/startup.pa"};
    // These arrays point into the strings of args and env, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Comes after the open of descriptor 1, so that stderr, where the daemon logs, lands in
    // daemon.log too.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kDaemon, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        m_error = std::string("posix_spawn of pulseaudio failed: ") + std::strerror(rc);
        Stop();
        return false;
    }
    m_pid = pid;

    // The watcher: its pipe's write end stays only in this process (close on
    // exec keeps it out of spawned programs).
    int guard[2];
    if (pipe2(guard, O_CLOEXEC) != 0) {
        m_error = std::string("pipe failed: ") + std::strerror(errno);
        Stop();
        return false;
    }
    pid_t watcher = fork();
    // Watch never returns, so the child can't run on into the rest of Start.
    if (watcher == 0) Watch(guard[0], m_pid);
    close(guard[0]);
    // Stored before the fork result is checked, so that Stop closes it on failure as well.
    m_guard = guard[1];
    if (watcher < 0) {
        m_error = std::string("fork of the watcher failed: ") + std::strerror(errno);
        Stop();
        return false;
    }
    m_watcher = watcher;

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!SocketAccepts(sock)) {
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            // waitpid has just reaped the daemon; forgetting the id keeps Stop from signalling a
            // number that may be reused. The log is read before Stop deletes the folder.
            m_pid = -1;
            m_error = "pulseaudio ended at start: " + ReadFile(m_dir + "/daemon.log", 2000);
            Stop();
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            m_error = "pulseaudio did not open its socket in time: " + ReadFile(m_dir + "/daemon.log", 2000);
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_server = "unix:" + sock;
    setenv("PULSE_SERVER", m_server.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (m_dir + "/client.conf").c_str(), 1);
    return true;
}

void KRTestPulse::Stop() {
    // The watcher first, so that it never signals a reaped (and perhaps
    // reused) process id.
    if (m_watcher > 0) {
        // SIGKILL leaves the watcher no chance to act on the daemon, and the pipe is closed only
        // after it is gone.
        kill(m_watcher, SIGKILL);
        Reap(m_watcher, 3000);
        m_watcher = -1;
    }
    if (m_guard >= 0) {
        close(m_guard);
        m_guard = -1;
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!Reap(m_pid, 3000)) {
            kill(m_pid, SIGKILL);
            Reap(m_pid, 3000);
        }
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters because the
        // destructor calls Stop.
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
    m_server.clear();
}

std::string KRTestPulse::Pactl(const std::vector<std::string>& args, int* exitCode) const {
    std::vector<std::string> argv = {kPactl};
    if (!m_server.empty()) argv.push_back("--server=" + m_server);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv, exitCode);
}

int KRTestPulse::VolumePercent(const std::string& kind, const std::string& name) const {
    // "Volume: front-left: 21627 /  33% / -28.89 dB, ..."
    const std::string out = Pactl({"get-" + kind + "-volume", name});
    // Takes the first percentage, that of the first channel. In the sample line the walk back from
    // '%' passes "33" and stops at the space, giving 33; a '%' with no digit before it gives -1.
    const size_t pct = out.find('%');
    if (pct == std::string::npos) return -1;
    size_t b = pct;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(out[b - 1]))) --b;
    if (b == pct) return -1;
    return std::atoi(out.substr(b, pct - b).c_str());
}

int KRTestPulse::Muted(const std::string& kind, const std::string& name) const {
    const std::string out = Pactl({"get-" + kind + "-mute", name});
    // Empty output matches neither word and ends as -1.
    if (out.find("yes") != std::string::npos) return 1;
    if (out.find("no") != std::string::npos) return 0;
    return -1;
}

void KRTestPulse::PointAtNoServer() {
    // Overwrites what Start set, for this process and for children that inherit its environment.
    setenv("PULSE_SERVER", "unix:/nonexistent/kr_no_pulse/native", 1);
    setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
}
