#include "KRTestPulse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* kDaemon = "/usr/bin/pulseaudio";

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
bool Reap(pid_t pid, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
        m_error = "mkdtemp failed";
        return false;
    }
    m_dir = tmpl;
    const std::string sock = m_dir + "/native";
    for (const char* sub : {"/runtime", "/state", "/home", "/config"}) {
        std::filesystem::create_directories(m_dir + sub);
    }
    {
        std::ofstream pa(m_dir + "/startup.pa");
        pa << "load-module module-null-sink sink_name=" << SinkName() << "\n"
           << "load-module module-null-source source_name=" << SourceName() << "\n"
           << "load-module module-native-protocol-unix socket=" << sock << " auth-anonymous=1\n"
           << "set-default-sink " << SinkName() << "\n"
           << "set-default-source " << SourceName() << "\n";
        std::ofstream cc(m_dir + "/client.conf");
        cc << "autospawn = no\n";
    }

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
                                     "--log-target=stderr",
                                     "-F",
                                     m_dir + "/startup.pa"};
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
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kDaemon, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        m_error = "posix_spawn of pulseaudio failed";
        Stop();
        return false;
    }
    m_pid = pid;

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!SocketAccepts(sock)) {
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream log(m_dir + "/daemon.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            m_error = "pulseaudio ended at start: " + text;
            Stop();
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            m_error = "pulseaudio did not open its socket in time";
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
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
    m_server.clear();
}

void KRTestPulse::PointAtNoServer() {
    setenv("PULSE_SERVER", "unix:/nonexistent/kr_no_pulse/native", 1);
    setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
}
