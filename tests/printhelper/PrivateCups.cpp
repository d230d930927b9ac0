/*
 * Runs a cupsd owned by the calling process and manages its queues through the CUPS command line
 * tools. Start builds a temporary folder, writes the configuration there, spawns the daemon, waits
 * until its port answers, and only then points CUPS_SERVER at the local socket and creates the
 * default queue. The later queue calls rely on that variable and on the folder, where their output
 * is logged. Failures leave their reason in m_error, and Stop ends the daemon and removes the
 * folder.
 */
#include "PrivateCups.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "KRTestFiles.h"

extern char** environ;

const char* const PrivateCups::kQueue = "KRTestQ";

namespace {

// Binds with port 0 so that the kernel picks an unused port, then asks which one it was. The
// socket is closed again because cupsd has to bind that port itself. Gives -1 when any step fails.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Tells whether something accepts connections on the port; Start polls this to learn that cupsd is
// ready.
bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Spawns by absolute path, waits at most `seconds`; exit code or -1.
int RunWait(const std::vector<std::string>& args, const std::string& outFile, int seconds) {
    // The pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done. The null at the end is what marks the end of the list.
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier commands, so an error text read from this file can
    // also hold what they printed.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to come after the open above: error output is made a copy of whatever descriptor 1 is at
    // that moment.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // Polls without blocking, since a plain waitpid could not keep the time limit.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal has no exit code and counts as -1, the same as one that never
    // started or ran too long.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using krtest::ReadFile;

}  // namespace

bool PrivateCups::Start() {
    const char* cupsd = "/usr/sbin/cupsd";
    if (access(cupsd, X_OK) != 0 || access("/usr/sbin/lpadmin", X_OK) != 0) {
        m_error = "cupsd or lpadmin is not installed";
        return false;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/krcups-XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_error = "mkdtemp failed";
        return false;
    }
    m_dir = tmpl;
    // Filters run as the print server's user: they need to reach the spool
    // and write temporary files.
    chmod(m_dir.c_str(), 0755);
    for (const char* d : {"spool", "cache", "state", "log", "out", "tmp"})
        mkdir((m_dir + "/" + d).c_str(), 0755);
    // The mode given to mkdir is cut by the umask, so the full mode is set here. The sticky bit
    // lets each user write files but not remove those of others.
    chmod((m_dir + "/tmp").c_str(), 01777);

    const int port = FreeLoopbackPort();
    if (port <= 0) {
        m_error = "no free loopback port";
        return false;
    }
    {
        // Both streams live in this inner block, so they are flushed and closed before cupsd reads
        // the files.
        std::ofstream c(m_dir + "/cupsd.conf");
        c << "LogLevel info\n"
          << "Listen 127.0.0.1:" << port << "\n"
          << "Listen " << m_dir << "/cups.sock\n"
          << "Browsing No\nWebInterface No\nDefaultAuthType Basic\n"
          << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
          << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
          << m_config;
        std::ofstream f(m_dir + "/cups-files.conf");
        // FileDevice allows queues with a file: URI, which the default queue needs. The paths keep
        // spool, cache, state and logs inside the folder that Stop removes.
        f << "ServerRoot " << m_dir << "\n"
          << "RequestRoot " << m_dir << "/spool\n"
          << "CacheDir " << m_dir << "/cache\n"
          << "StateDir " << m_dir << "/state\n"
          << "TempDir " << m_dir << "/tmp\n"
          << "AccessLog " << m_dir << "/log/access_log\n"
          << "ErrorLog " << m_dir << "/log/error_log\n"
          << "PageLog " << m_dir << "/log/page_log\n"
          << "FileDevice Yes\n"
          << "SystemGroup root\n";
        // Without added backends the server keeps its built-in program folder, and MakeServerBin
        // is not called.
        if (!m_backends.empty()) f << "ServerBin " << m_dir << "/serverbin\n";
    }
    if (!m_backends.empty() && !MakeServerBin(m_dir + "/serverbin")) return false;
    // With -f cupsd stays in the foreground, so the spawned pid remains the server's own and can
    // be waited for and signalled.
    std::vector<std::string> args = {
        cupsd, "-f", "-c", m_dir + "/cupsd.conf", "-s", m_dir + "/cups-files.conf"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string daemonOut = m_dir + "/log/daemon.out";
    posix_spawn_file_actions_addopen(&fa, 1, daemonOut.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cupsd, &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so the text comes from rc and not from
        // errno.
        m_error = std::string("cupsd did not start: ") + strerror(rc);
        return false;
    }
    m_pid = pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false;
    while (std::chrono::steady_clock::now() < end) {
        if (CanConnect(port)) {
            up = true;
            break;
        }
        // A server that gave up, over a bad configuration line for example, is noticed at once
        // instead of after 15 seconds. It has been collected here, so the pid is reset and Stop
        // will not signal a number that may belong to another process by then.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "cupsd exited: " + ReadFile(daemonOut) + ReadFile(ErrorLog());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
        // The log has to be read before Stop, which removes the folder and clears m_dir.
        m_error = "cupsd did not listen in time: " + ReadFile(ErrorLog());
        Stop();
        return false;
    }
    // Clients use the local socket, as on a desktop: there the server knows
    // each client's user from its peer credentials.
    m_server = Socket();
    // Must be set before the first RunAdmin: lpadmin inherits this environment and would otherwise
    // talk to the system's own server.
    setenv("CUPS_SERVER", m_server.c_str(), 1);
    // A queue of the print server's own PDF driver; the PostScript one where
    // that is missing.
    const std::string uri = "file://" + OutputFile();
    // The second driver is tried only when the first call fails. Its success leaves the first
    // failure's text in m_error, so Error() means something only after a false return.
    if (!RunAdmin("queue",
                  {"-p", kQueue, "-E", "-v", uri, "-m", "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}) &&
        !RunAdmin("queue", {"-p", kQueue, "-E", "-v", uri, "-m", "drv:///sample.drv/generic.ppd"}))
        return false;
    return RunAdmin("default", {"-d", kQueue});
}

// The system's filters and backends by links, and copies of ours: the server
// runs a backend as root only when it is not readable by others (mode 0700).
bool PrivateCups::MakeServerBin(const std::string& dir) {
    namespace fs = std::filesystem;
    const std::string system = "/usr/lib/cups";
    std::error_code ec;
    fs::create_directories(dir + "/backend", ec);
    // Everything but the backend folder is linked as it is. That one is a real folder, so that
    // single programs can be added beside the links to the system's backends.
    for (const auto& e : fs::directory_iterator(system, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "backend") fs::create_directory_symlink(e.path(), dir + "/" + name, ec);
    }
    for (const auto& e : fs::directory_iterator(system + "/backend", ec))
        fs::create_symlink(e.path(), dir + "/backend/" + e.path().filename().string(), ec);
    for (const auto& [name, program] : m_backends) {
        const std::string target = dir + "/backend/" + name;
        if (!fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec) ||
            chmod(target.c_str(), 0700) != 0) {
            m_error = "cannot install backend " + name + " from " + program;
            return false;
        }
    }
    // Set explicitly because the umask may have narrowed the modes, and the server's user has to
    // get through both folders.
    chmod(dir.c_str(), 0755);
    chmod((dir + "/backend").c_str(), 0755);
    return true;
}

bool PrivateCups::AddQueue(const std::string& name, const std::string& info, const std::string& ppd,
                           const std::string& uri) {
    // The place of -E matters to lpadmin: after -p it enables the queue and lets it accept jobs,
    // while before it the option asks for encryption.
    return RunAdmin("add " + name, {"-p", name, "-D", info, "-E", "-v", uri, "-P", ppd});
}

bool PrivateCups::RemoveQueue(const std::string& name) {
    return RunAdmin("remove " + name, {"-x", name});
}

bool PrivateCups::RunAdmin(const std::string& what, std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/lpadmin"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = m_dir + "/log/lpadmin.out";
    if (RunWait(argv, out, 30) == 0) return true;
    m_error = "lpadmin (" + what + ") failed: " + ReadFile(out);
    return false;
}

// Acts on the default queue only; queues made with AddQueue keep their state.
bool PrivateCups::SetAccepting(bool accept) {
    const std::string out = m_dir + "/log/accept.out";
    if (RunWait({accept ? "/usr/sbin/cupsaccept" : "/usr/sbin/cupsreject", kQueue}, out, 30) == 0)
        return true;
    m_error = std::string(accept ? "cupsaccept" : "cupsreject") + " failed: " + ReadFile(out);
    return false;
}

std::string PrivateCups::ErrorLog() const {
    return m_dir + "/log/error_log";
}

// Asks the server to end, gives it 10 seconds, then kills it. A second call finds no pid and no
// folder and does nothing, so calling it by hand before the destructor runs is fine.
void PrivateCups::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    // KR_KEEP_CUPS_DIR only has to be set, even to an empty value, for the folder with its logs to
    // stay. The path is forgotten either way, so note Folder() before stopping.
    if (!m_dir.empty() && !getenv("KR_KEEP_CUPS_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    m_dir.clear();
    m_server.clear();
}
