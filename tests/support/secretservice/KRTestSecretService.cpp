/*
 * Builds a private D-Bus session with a keyring daemon on it, so that secret service calls of the
 * test process stay away from the user's own keyring. Start() works in dependency order: folder
 * and bus configuration, bus daemon, its socket, keyring daemon, its bus name and, when unlocked,
 * the default collection. Readiness is probed through DbusSend(), and failure messages quote the
 * log files that Spawn() sets up. Stop() takes it down in reverse and also serves as the clean-up
 * for failed starts.
 */
#include "KRTestSecretService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "KRTestChild.h"

namespace {

// A file that cannot be opened gives an empty string, so an error message can be built even when
// no log was written.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// Returns the child's pid, or -1 when fork fails. A negative stdinFd means /dev/null; a real one
// stays the caller's to close.
pid_t KRTestSecretService::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int stdinFd) {
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a child of a threaded process.
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // Named after the program: "/usr/bin/dbus-daemon" has its last slash at index 8, so the log is
    // "dbus-daemon.log". Start() reads the logs back under these names.
    const std::string logPath = m_dir + "/" + argv[0].substr(argv[0].find_last_of('/') + 1) + ".log";
    // The originals close on exec, while the copies made by dup2 stay open as the child's standard
    // streams.
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Linux ties this signal to the thread that forked, so Start() belongs on a thread that
        // outlives the daemons.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the signal would never come; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(stdinFd >= 0 ? stdinFd : nullFd, 0);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execve(av[0], av.data(), ev.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return pid;
}

// The pid is passed by reference and reset to -1, so a second call does nothing. The guard matters
// because kill() treats 0 and -1 as groups of processes, not as one child.
void KRTestSecretService::End(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    // Zero means still running; a reaped child or an error from waitpid ends the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

// Each failure after the folder exists goes through Stop(), which leaves m_error alone, so the
// caller can still read the reason.
bool KRTestSecretService::Start(bool unlocked, int timeoutMs) {
    Stop();
    m_error.clear();
    char tmpl[] = "/tmp/kr_secret_XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_error = "mkdtemp failed";
        return false;
    }
    m_dir = tmpl;
    for (const char* sub : {"/home", "/run", "/data", "/config"}) mkdir((m_dir + sub).c_str(), 0700);
    const std::string socket = m_dir + "/bus";
    m_address = "unix:path=" + socket;
    // The unnamed stream is destroyed at the end of this statement, so the configuration is
    // complete on disk before the bus daemon reads it.
    std::ofstream(m_dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << m_address
        << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::vector<std::string> env = {"HOME=" + m_dir + "/home",
                                          "XDG_RUNTIME_DIR=" + m_dir + "/run",
                                          "XDG_DATA_HOME=" + m_dir + "/data",
                                          "XDG_CONFIG_HOME=" + m_dir + "/config",
                                          "DBUS_SESSION_BUS_ADDRESS=" + m_address,
                                          "PATH=/usr/bin:/bin"};
    // --nofork keeps the daemon as our direct child, so m_bus is the process that waitpid and
    // End() act on.
    m_bus = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + m_dir + "/bus.conf", "--nofork", "--nopidfile"},
                  env, -1);
    if (m_bus <= 0) {
        m_error = "dbus-daemon did not start";
        Stop();
        return false;
    }
    // One deadline shared by the waits for the socket, the bus name and the default collection. It
    // is checked between probes, so a slow DbusSend() can carry Start() somewhat past timeoutMs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st;
    while (stat(socket.c_str(), &st) != 0) {
        // Any nonzero result means the bus daemon has exited or cannot be waited for, so waiting
        // longer for its socket is pointless.
        if (std::chrono::steady_clock::now() > until || waitpid(m_bus, nullptr, WNOHANG) != 0) {
            m_error = "no bus socket; dbus-daemon log:\n" + ReadAll(m_dir + "/dbus-daemon.log");
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);

    // Both ends stay -1 without unlocking; Spawn() then gives the keyring daemon /dev/null as its
    // input.
    int pw[2] = {-1, -1};
    std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlocked) {
        argv.push_back("--unlock");
        // Close-on-exec matters for the write end: a copy held by the keyring daemon would keep
        // its own input from ever reaching end of file.
        if (pipe2(pw, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            Stop();
            return false;
        }
    }
    m_keyring = Spawn(argv, env, pw[0]);
    if (pw[0] >= 0) close(pw[0]);
    if (pw[1] >= 0) {
        // The terminating zero is left out of the write. Closing the pipe afterwards gives the
        // daemon the end of file that completes the password.
        static const char kPassword[] = "kr-test-keyring";
        (void)!write(pw[1], kPassword, sizeof(kPassword) - 1);
        close(pw[1]);
    }
    // Asks the bus itself who owns the name, so the probe gets an answer even before the keyring
    // daemon is ready.
    while (true) {
        const std::string out =
            DbusSend({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        if (out.find("boolean true") != std::string::npos) break;
        // The test for m_keyring <= 0 also catches a failed fork, which is not checked right after
        // Spawn().
        if (std::chrono::steady_clock::now() > until || m_keyring <= 0 ||
            waitpid(m_keyring, nullptr, WNOHANG) != 0) {
            m_error = "no secret service; keyring log:\n" + ReadAll(m_dir + "/gnome-keyring-daemon.log");
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Owning the bus name does not yet mean the collection exists. A start without the password
    // skips this wait.
    if (unlocked) {
        // The default alias appears once the login collection is made.
        while (DbusSend({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service.ReadAlias", "string:default"})
                   .find("/collection/login") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                m_error =
                    "no default collection; keyring log:\n" + ReadAll(m_dir + "/gnome-keyring-daemon.log");
                Stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// The keyring daemon is a client of the bus, so it ends first. Both are gone before the folder
// holding their socket, data and logs is removed.
void KRTestSecretService::Stop() {
    End(m_keyring);
    End(m_bus);
    if (!m_address.empty()) {
        const char* cur = getenv("DBUS_SESSION_BUS_ADDRESS");
        // Unset only while it still holds our address, so a value that other code has set since
        // then survives.
        if (cur && m_address == cur) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_address.clear();
    }
    if (!m_dir.empty()) {
        KRRunCapture({"/bin/rm", "-rf", m_dir}, nullptr, std::chrono::seconds(10), true);
        m_dir.clear();
    }
}

// Names the login collection directly instead of resolving the default alias, so it relies on an
// unlocked start having made it. Success is judged by finding that path in the reply; empty output
// gives false.
bool KRTestSecretService::LockDefault() {
    const std::string out = DbusSend({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                      "org.freedesktop.Secret.Service.Lock",
                                      "array:objpath:/org/freedesktop/secrets/collection/login"});
    return out.find("/collection/login") != std::string::npos;
}

// Passes the bus address explicitly, so a changed DBUS_SESSION_BUS_ADDRESS does not divert it.
// --print-reply makes dbus-send wait for the answer and print it, which is the text the callers
// search.
std::string KRTestSecretService::DbusSend(const std::vector<std::string>& args, int* exitCode) const {
    std::vector<std::string> argv = {"/usr/bin/dbus-send", "--bus=" + m_address, "--print-reply"};
    argv.insert(argv.end(), args.begin(), args.end());
    const KRChildRun r = KRRunCapture(argv, nullptr, std::chrono::seconds(10), true);
    if (exitCode) *exitCode = r.exitCode;
    return r.output;
}
