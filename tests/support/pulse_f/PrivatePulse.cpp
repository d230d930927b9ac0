/*
 * Gives a test its own PulseAudio daemon and reads that daemon's state back through pactl. Start()
 * writes a load script into a new temporary folder, spawns the daemon on it, then polls until the
 * socket accepts and pactl names the expected default sink. Setting m_server is the turning point:
 * from then on Pactl() addresses this daemon explicitly, and the volume and mute queries parse the
 * text it returns. Stop() ends the daemon before it deletes the folder, and Start() calls it first
 * so that a second start begins from nothing.
 */
#include "PrivatePulse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

// Tries a real connection because a socket file alone does not prove that a daemon is accepting on
// it. The path is cut to fit sun_path; "/tmp/krpulse-XXXXXX/native" has 26 characters, far below
// that limit.
bool CanConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Runs a program by absolute path, returns its stdout; bounded to 10 s.
std::string RunCapture(const std::vector<std::string>& argv, int* exitCode) {
    // Stays -1 when the pipe or the spawn fails, when the time runs out, or when a signal ended
    // the program.
    if (exitCode) *exitCode = -1;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
    // carry the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end, or read() would never report end of file and each run
    // would last the full 10 s.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        // A blocking read would keep the loop from looking at the clock and at the child.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < end) {
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            // The read comes before this check, so output written just before the exit is still
            // fetched: n is then -1, not 0, and the loop goes round again. It ends early only with
            // the child reaped and the pipe at end of file.
            if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
            if (reaped && n == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Out of time: after SIGKILL the blocking wait leaves no zombie, and the caller gets
        // whatever output had arrived.
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (exitCode && WIFEXITED(status)) {
            *exitCode = WEXITSTATUS(status);
        }
    }
    close(fds[0]);
    return out;
}

}  // namespace

bool PrivatePulse::Start() {
    Stop();
    char tmpl[] = "/tmp/krpulse-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl must be a writable array. m_dir is set only on
    // success, so Stop() has no folder to remove after a failure here.
    if (!mkdtemp(tmpl)) {
        m_error = "mkdtemp failed";
        return false;
    }
    m_dir = tmpl;
    const std::string sock = m_dir + "/native";
    {
        // The enclosing block closes the stream, which puts the whole script on disk before the
        // daemon is spawned to read it.
        std::ofstream pa(m_dir + "/test.pa");
        pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << sock << "\n"
           << "load-module module-null-sink sink_name=kr_sink_a\n"
           << "load-module module-null-sink sink_name=kr_sink_b\n"
           << "load-module module-null-source source_name=kr_source_a\n"
           << "load-module module-null-source source_name=kr_source_b\n"
           << "set-default-sink kr_sink_a\n"
           << "set-default-source kr_source_a\n";
    }
    const char* exe = "/usr/bin/pulseaudio";
    if (access(exe, X_OK) != 0) {
        m_error = "no /usr/bin/pulseaudio";
        return false;
    }
    // Replaces the inherited environment, so the daemon keeps its state and runtime files inside
    // m_dir instead of the user's folders.
    std::vector<std::string> env = {"HOME=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir,
                                    "PULSE_RUNTIME_PATH=" + m_dir + "/run",
                                    "PULSE_STATE_PATH=" + m_dir + "/state", "PATH=/usr/bin:/bin"};
    // -n skips the default script, leaving test.pa as the one that -F loads. Without daemonizing,
    // the spawned process stays our direct child, which the later kill and waitpid on m_pid depend
    // on.
    std::vector<std::string> args = {exe, "-n", "--daemonize=no",
                                     // Ends by itself a minute after the last client if the test
                                     // process dies without stopping it.
                                     "--exit-idle-time=60", "--system=false", "--use-pid-file=no",
                                     "--disallow-module-loading=no",
                                     "--log-target=file:" + m_dir + "/daemon.log", "-F", m_dir + "/test.pa"};
    std::vector<char*> av, ev;
    // The pointers refer to the strings inside args and env, so neither vector may change before
    // the spawn.
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        m_error = std::string("spawn failed: ") + strerror(rc);
        return false;
    }
    m_pid = pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        if (CanConnect(sock)) {
            // Must be set before the Pactl() call below, which takes its --server argument from
            // it.
            m_server = "unix:" + sock;
            setenv("PULSE_SERVER", m_server.c_str(), 1);
            // The null devices are loaded by the start script before the
            // socket answers, but make sure the defaults are in place.
            if (Pactl({"get-default-sink"}).find("kr_sink_a") != std::string::npos) return true;
        }
        int status = 0;
        // This call reaps a daemon that has exited, so m_pid is reset at once; otherwise Stop()
        // would signal a process id the system may have given away again.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream log(m_dir + "/daemon.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            m_error = "daemon exited: " + text.substr(0, 2000);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "daemon did not answer in time";
    // Clears the folder and m_server but leaves m_error, so the reason is still readable after the
    // failed start.
    Stop();
    return false;
}

// Can be called repeatedly, also when nothing was started. The daemon gets 5 s after SIGTERM
// before SIGKILL, and the folder goes only after that, when the daemon can no longer write into
// it.
void PrivatePulse::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool reaped = false;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        // With an error code, a failed removal is ignored instead of thrown, which matters because
        // the destructor runs this too.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
    m_server.clear();
}

// An explicit --server takes precedence over PULSE_SERVER, so this still reaches the daemon after
// PointAtNoServer(). Before a start, pactl falls back on the inherited environment.
std::string PrivatePulse::Pactl(const std::vector<std::string>& args, int* exitCode) const {
    std::vector<std::string> argv = {"/usr/bin/pactl"};
    if (!m_server.empty()) {
        argv.push_back("--server=" + m_server);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv, exitCode);
}

int PrivatePulse::VolumePercent(const std::string& kind, const std::string& name) const {
    // "Volume: front-left: 21627 /  33% / -28.89 dB, ..."
    const std::string out = Pactl({"get-" + kind + "-volume", name});
    // Takes the first percent sign, hence the first channel. In the sample line above, b walks
    // back over "33" to the space before it, and the result is 33.
    const size_t pct = out.find('%');
    if (pct == std::string::npos) return -1;
    size_t b = pct;
    while (b > 0 && isdigit(static_cast<unsigned char>(out[b - 1]))) --b;
    // A percent sign with no digit before it counts as unknown, not as zero.
    if (b == pct) return -1;
    return atoi(out.substr(b, pct - b).c_str());
}

// Searches standard output only; RunCapture discards error text, so a message from a failed pactl
// cannot be taken for "no". Empty output gives -1.
int PrivatePulse::Muted(const std::string& kind, const std::string& name) const {
    const std::string out = Pactl({"get-" + kind + "-mute", name});
    if (out.find("yes") != std::string::npos) return 1;
    if (out.find("no") != std::string::npos) return 0;
    return -1;
}

// Changes only the environment variable: m_server and a running daemon stay as they are, and the
// next successful Start() sets the variable again.
void PrivatePulse::PointAtNoServer() {
    setenv("PULSE_SERVER", "unix:/nonexistent/krpulse/native", 1);
}
