/*
 * Filters, formats and delivers the program's log lines. A call site checks the level, builds the
 * line on its stack and passes it to Emit, which serves the chosen output and then the log files.
 * The choices live in one atomic word that is loaded from the settings store, changed by the "log"
 * console command and written back by Stop. Start also installs the fatal-signal handler and runs
 * a thread that prints received datagrams. Separate mutexes guard the paths, the send socket and
 * the output callback.
 */
#include "KRLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "KRFatalHook.h"
#include "KRHelpers.h"
#include "KRPlatLog.h"
#include "KRPlatform.h"

// constinit guarantees initialization before any dynamic constructor runs, so other static objects
// can log while they are being built.
constinit CKRLog g_KRLog;

// Indexed by level. Passes refuses levels above 8, so PrintV must call it before it reads this
// table.
static const char kLevelNames[9][9] = {"DEBUG", "WARNING", "C1",       "C2",      "PROMPT",
                                       "C3",    "ERROR",   "SYSERROR", "FORCELOG"};

// Layout of the settings word: bits 0-3 level, bit 4 exact match, bits 5-6 output, bit 7 file
// output, bits 8-31 cache size. Level 2, network output, file on and cache 30000 give 0x7530A2.
constexpr uint32_t kLevelMask = 0xF, kLevelType = 0x10, kOutShift = 5, kOutMask = 3u << 5, kOutFile = 0x80;

namespace {

constinit std::atomic<const KRLogSettingsStore*> g_settingsStore{nullptr};

// Without a store the change only lasts as long as the process.
void SaveSetting(const char* key, const char* value) {
    const KRLogSettingsStore* store = g_settingsStore.load(std::memory_order_acquire);
    if (store) store->write(key, value);
}

void SaveSetting(const char* key, int value) {
    char t[16];
    snprintf(t, sizeof(t), "%d", value);
    SaveSetting(key, t);
}

// A number as atoi reads it, without its undefined overflow.
int ToInt(const std::string& text, int def) {
    // Only an empty value takes the default; text without a leading number gives 0.
    if (text.empty()) return def;
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

// Replaces the final "\n" by CR LF; the buffer has room for one more byte.
size_t ToCrLf(char* line, size_t len) {
    if (len > 0 && line[len - 1] == '\n') {
        line[len - 1] = '\r';
        line[len++] = '\n';
        line[len] = 0;
    }
    return len;
}

// The local time text of a line. The date and time fields are worked out
// once per second and thread: the zone conversion takes a process-wide lock.
void LineTime(char* out, size_t room) {
    // The text up to the seconds changes once a second: kept per thread.
    thread_local time_t t_sec = -1;
    thread_local char t_text[32];
    thread_local size_t t_len = 0;
    time_t sec;
    int ms;
    GetLocalTimeSecMs(&sec, &ms);
    // Only the first line of a new second on this thread pays for localtime_r.
    if (sec != t_sec) {
        struct tm tm;
        localtime_r(&sec, &tm);
        t_len = static_cast<size_t>(KRLogFormat(t_text, sizeof(t_text),
                                                "%04d-%02d-%02d %02d:%02d:%02d:", tm.tm_year + 1900,
                                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
        t_sec = sec;
    }
    if (t_len >= room) {
        KRLogFormat(out, room, "%s", t_text);
        return;
    }
    memcpy(out, t_text, t_len);
    // The field is at least two digits wide, not fixed: 7 ms prints as "07" and 123 ms as "123".
    KRLogFormat(out + t_len, room - t_len, "%02d", ms);
}

// Accepts both kinds of separator, since the path is whatever the call site recorded. A path that
// ends in a separator gives empty text.
const char* FileNamePart(const char* path) {
    const char* f = path ? path : "<NULL>";
    for (const char* p = f; *p; ++p)
        if (*p == '/' || *p == '\\') f = p + 1;
    return f;
}

}  // namespace

CKRLog::~CKRLog() {
    // Only releases: the settings were written by Stop, and the command list
    // may already be gone at process exit.
    CloseReceiver();
    const int fd = m_logFile.exchange(-1);
    if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------------------
// Settings

void SetLogSettingsStore(const KRLogSettingsStore* store) {
    g_settingsStore.store(store, std::memory_order_release);
}

void CKRLog::EnsureLoaded() const {
    // Lines logged before the INI code has handed its store in (while
    // static objects are built) pass with the defaults.
    if (m_loadState.load(std::memory_order_acquire) != 0 || !g_settingsStore.load(std::memory_order_acquire))
        return;
    // While one thread reads, lines of every thread (its own too, when the
    // INI code logs) pass with the values so far: nothing waits here.
    int expected = 0;
    // States: 0 not loaded, 1 loading, 2 loaded. Only the thread that moves 0 to 1 loads here.
    if (m_loadState.compare_exchange_strong(expected, 1)) const_cast<CKRLog*>(this)->LoadSettings();
}

void CKRLog::LoadSettings() {
    // Start calls this directly, so the exchange in EnsureLoaded alone cannot keep two loads
    // apart. State 1 is set before the store is read: a line logged by the store on this thread
    // then returns from EnsureLoaded at once and does not come back to this lock.
    std::lock_guard<std::mutex> load(m_loadLock);
    m_loadState.store(1, std::memory_order_release);
    static const char* const kKeys[] = {"level",     "OutType",       "LevelType",
                                        "OutFile",   "FileCacheSize", "ReceiveAllInterfaces",
                                        "NetWorkIP", "LogfilePath"};
    constexpr size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);
    std::string v[kCount];
    // One read for all keys; without a store (or a file) the defaults hold.
    if (const KRLogSettingsStore* store = g_settingsStore.load(std::memory_order_acquire))
        store->read(kKeys, v, kCount);
    const int level = ToInt(v[0], 0), outType = ToInt(v[1], 0), levelType = ToInt(v[2], 0),
              outFile = ToInt(v[3], 0), cache = ToInt(v[4], 30000), all = ToInt(v[5], 0);
    // Each value is masked to its field, so an out-of-range entry cannot spill into its
    // neighbours: a stored level of 18 becomes 2.
    const uint32_t s = (static_cast<uint32_t>(level) & kLevelMask) | ((levelType & 1) ? kLevelType : 0) |
                       ((static_cast<uint32_t>(outType) & 3) << kOutShift) | ((outFile & 1) ? kOutFile : 0) |
                       (static_cast<uint32_t>(cache) << 8);
    m_settings.store(s, std::memory_order_relaxed);
    m_recvAllInterfaces = all != 0;
    // Address 0 means no target, and Emit then sends nothing. A missing or invalid stored address
    // thus leaves network output silent.
    m_netAddr.store(0, std::memory_order_relaxed);
    if (IsValidIpText(v[6].c_str())) {
        uint32_t ip = 0;
        IPStrToNum(v[6].c_str(), &ip);
        m_netAddr.store(ip, std::memory_order_relaxed);
    }
    // "LogfilePath" may hold up to 255 characters ("log -f" sets that many).
    {
        std::lock_guard<std::mutex> g(m_fileLock);
        snprintf(m_logFilePath, sizeof(m_logFilePath), "%s", v[7].c_str());
    }
    const std::string modLog =
        krplat::DataRoot() + "/" + GetFileNamePart(GetModulePathWithExt(".log").c_str());
    const std::string modCopy = ReplacePathExt(modLog, "_1.log");
    {
        std::lock_guard<std::mutex> g(m_moduleLock);
        snprintf(m_moduleLogPath, sizeof(m_moduleLogPath), "%s", modLog.c_str());
        snprintf(m_moduleLogCopyPath, sizeof(m_moduleLogCopyPath), "%s", modCopy.c_str());
    }
    // Set last, so that state 2 tells Start that both the settings and the paths are in place.
    m_loadState.store(2, std::memory_order_release);
}

uint32_t CKRLog::Settings() const {
    EnsureLoaded();
    return m_settings.load(std::memory_order_relaxed);
}

void CKRLog::SetSettings(uint32_t s) {
    EnsureLoaded();
    // Waits for a load in progress, whose own store would otherwise overwrite the new value.
    std::lock_guard<std::mutex> load(m_loadLock);
    m_settings.store(s, std::memory_order_relaxed);
}

// With level 2 set, levels 2 to 8 pass; with exact match on, only level 2 does, and even level 8
// is dropped. Only the low byte counts, so -1 becomes 255 and is refused.
bool CKRLog::Passes(int level) const {
    const unsigned lv = static_cast<unsigned>(level) & 0xFF;
    if (lv > 8) return false;
    const uint32_t s = Settings();
    const unsigned set = s & kLevelMask;
    return (s & kLevelType) ? lv == set : lv >= set;
}

// Asks the socket and not m_recvPort, so the result is the port really bound, in host byte order,
// or 0 when there is none.
uint16_t CKRLog::ReceivePort() const {
    if (m_recvSock < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(m_recvSock, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}

uint32_t CKRLog::ReceiveAddress() const {
    if (m_recvSock < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(m_recvSock, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohl(a.sin_addr.s_addr);
}

bool CKRLog::ReceiverRunning() const {
    return m_recvRunning.load();
}

// ---------------------------------------------------------------------------
// Output

void CKRLog::Emit(int level, char* line, size_t len) {
    const uint32_t s = Settings();
    // Value 2 ("close") reaches the default case: nothing is shown, but the files below are still
    // written.
    switch ((s & kOutMask) >> kOutShift) {
        case 0:
            krplat::WriteAll(1, line, len);
            break;
        case 1: {
            const uint32_t ip = m_netAddr.load(std::memory_order_relaxed);
            if (ip) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(m_netPort.load(std::memory_order_relaxed));
                to.sin_addr.s_addr = htonl(ip);
                // Under the lock: Stop must not close the number (which may
                // then be reused) while a line is on its way through it.
                std::lock_guard<std::mutex> g(m_sendLock);
                // len + 1 sends the closing zero too, so the datagram carries a terminated string.
                if (m_sendSock >= 0)
                    sendto(m_sendSock, line, len + 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to));
            }
            break;
        }
        case 3: {
            // The callback runs with this lock held. It must not log a line that passes the
            // filter, nor call Start, because either would take the same non-recursive mutex
            // again.
            std::lock_guard<std::mutex> g(m_outLock);
            if (m_outFunc) m_outFunc(line, m_outUser);
            break;
        }
        default:
            break;
    }
    // Comes last because WriteFiles may turn the line ending into CR LF in the caller's buffer;
    // the outputs above need the plain line feed.
    WriteFiles(level, line, len);
}

void CKRLog::WriteFiles(int level, char* line, size_t len) {
    // Level 8 goes to the module log whether or not file output is on, and does not reach the
    // configured log file.
    if ((level & 0xFF) == 8) {
        char path[sizeof(m_moduleLogPath)];
        {
            // The path is copied so that opening and writing the file happen outside the lock.
            std::lock_guard<std::mutex> g(m_moduleLock);
            memcpy(path, m_moduleLogPath, sizeof(path));
        }
        if (!path[0]) return;
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // Capped like the rotating log file: at the cap the file becomes its
        // numbered copy ("<exe>_1.log", replacing the older one) and a new
        // file starts, so a flood of lines never fills the disk.
        struct stat st;
        const long cap = m_moduleLogMax.load(std::memory_order_relaxed);
        if (cap > 0 && fstat(fd, &st) == 0 && st.st_size >= cap) {
            std::lock_guard<std::mutex> g(m_moduleLock);
            struct stat now;
            // Two threads may both find the file full. The one that comes second sees another
            // inode under the path and skips the rename, which would otherwise replace the full
            // copy with the file just started.
            if (stat(path, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                rename(path, m_moduleLogCopyPath);
            close(fd);
            // Opens the new file, or the one another thread has created in the meantime.
            fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) return;
        }
        len = ToCrLf(line, len);
        krplat::WriteAll(fd, line, len);
        close(fd);
        return;
    }
    if (!(Settings() & kOutFile)) return;
    int fd = m_logFile.load(std::memory_order_acquire);
    if (fd < 0) {
        std::lock_guard<std::mutex> g(m_fileLock);
        // Checked again under the lock, since another thread may have opened the file after the
        // first look. A failed open leaves -1, so the next line tries again.
        fd = m_logFile.load(std::memory_order_acquire);
        if (fd < 0 && m_logFilePath[0]) {
            fd = open(m_logFilePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            m_logFile.store(fd, std::memory_order_release);
        }
        if (fd < 0) return;
    }
    len = ToCrLf(line, len);
    krplat::WriteAll(fd, line, len);
}

// Skips the level filter. The 3 given to Emit does not appear in the text; it keeps the line out
// of the level-8 file.
void CKRLog::PrintPlain(const char* fmt, ...) {
    // Text stops within 1024 bytes; the rest leaves room for the carriage return that ToCrLf may
    // insert.
    char line[1048] = {0};
    va_list ap;
    va_start(ap, fmt);
    KRLogFormatV(line, 1024, fmt, ap);
    va_end(ap);
    Emit(3, line, strnlen(line, 1024));
}

// Adds no time, level name or line feed: the format has to bring its own line end.
void CKRLog::PrintTagged(const char* tag, int level, const char* fmt, ...) {
    if (!Passes(level)) return;
    char line[1048] = {0};
    const int n = KRLogFormat(line, 1024, "[%s]:  ", tag);
    va_list ap;
    va_start(ap, fmt);
    KRLogFormatV(line + n, 1024 - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    Emit(level, line, strnlen(line, 1024));
}

int CKRLogSite::Print(const char* module, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = PrintV(module, level, fmt, ap);
    va_end(ap);
    return r;
}

// Returns the length of the line with its line feed, or 0 when the line was filtered out. The
// length is taken before a CR is added for a file.
int CKRLogSite::PrintV(const char* module, int level, const char* fmt, va_list ap) {
    if (!m_log || !m_log->Passes(level)) return 0;
    char line[1048];  // terminated by the formatter, or full to the 1024 bytes read below
    char t[32];
    LineTime(t, sizeof(t));
    const int n = KRLogFormat(line, 1024, "[%-12s] [%s] [%s] [%s] [%d]: ", t, kLevelNames[level & 0xFF],
                              module, FileNamePart(m_srcPath), m_line);
    // When the prefix alone fills the line, the message is left out, which also keeps the
    // remaining size from wrapping below zero.
    if (n < 1024) KRLogFormatV(line + n, 1024 - static_cast<size_t>(n), fmt, ap);
    // At the limit, len is 1024: the line feed goes to index 1024 and the zero to 1025. ToCrLf
    // moves the zero to 1026, still inside the 1048 bytes.
    size_t len = strnlen(line, 1024);
    line[len++] = '\n';
    line[len] = 0;
    m_log->Emit(level, line, len);
    return static_cast<int>(len);
}

// ---------------------------------------------------------------------------
// Fatal signals: logged once at level 8 from a static buffer, then the
// default action runs.

namespace {

std::atomic<long> g_gmtOffset{0};
std::atomic<KRFatalSignalHook> g_fatalHook{nullptr};
// A stack overflow leaves no room on the thread's own stack, so the handler needs this one to
// report it.
char g_altStack[64 * 1024];

// Local time without the C library's locked zone data: the UTC offset is
// taken when the handler is installed.
void SignalSafeTime(char* out, size_t room) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long secs = static_cast<long long>(ts.tv_sec) + g_gmtOffset.load(std::memory_order_relaxed);
    long long days = secs / 86400;
    long long rem = secs % 86400;
    // Division rounds toward zero, so a time before 1970 gives a negative rest: -1 second becomes
    // 86399 on the day before.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // The shift above moves day 0 to 1 March of year 0, which puts the leap day at the end of each
    // counted year. An era is 400 years, or 146097 days. For 1970-01-01, days is 719468, so era is
    // 4 and doe is 135080.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. Continuing the example, yoe is 369, y is 1969 and doy is 306,
    // so mp is 10, d is 1 and m is 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so 1969 becomes
    // 1970 here.
    if (m <= 2) ++y;
    KRLogFormat(out, room, "%04d-%02d-%02d %02d:%02d:%02d:%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60), static_cast<int>(ts.tv_nsec / 1000000));
}

void FatalSignal(int sig, siginfo_t* info, void* uctx) {
    // Static buffers keep more than a kilobyte off the signal stack and need no allocation, which
    // a signal handler must not do.
    static char line[1048];
    static char t[32];
    const int savedErrno = errno;
    uintptr_t ip = 0;
#if defined(__x86_64__)
    if (uctx) ip = static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (uctx) ip = static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#else
    (void)uctx;
#endif
    SignalSafeTime(t, sizeof(t));
    int n = KRLogFormat(line, 1024, "[%-12s] [%s] [%s] [%s] [%d]: ", t, kLevelNames[8], "ProcessException",
                        "KRLog.cpp", __LINE__);
    // si_addr and si_pid share storage in siginfo_t, so si_code decides which one is valid. A
    // positive code comes from the kernel and has a fault address; zero or below means the signal
    // was sent and has a sender. After abort() the line shows a null address and the process's own
    // id as sender.
    n += KRLogFormat(line + n, 1024 - static_cast<size_t>(n),
                     "Uncaught exception:ExceptionAddress=0x%p  Signal = %d (%s)  SignalCode = %d  "
                     "FaultAddress = 0x%p  SenderPid = %d  Pid = %d\n",
                     reinterpret_cast<void*>(ip), sig, KRFatalSignalName(sig), info ? info->si_code : 0,
                     (info && info->si_code > 0) ? info->si_addr : nullptr,
                     (info && info->si_code <= 0) ? static_cast<int>(info->si_pid) : 0,
                     static_cast<int>(getpid()));
    size_t len = strnlen(line, 1024);
    // Standard error comes first, so the report appears even when the file cannot be opened.
    krplat::WriteAll(2, line, len);
    const char* path = g_KRLog.ModuleLogPath();
    if (path[0]) {
        // Opened directly and not through WriteFiles, which takes a mutex that the interrupted
        // thread may already hold. The size cap is not applied to this line.
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            len = ToCrLf(line, len);
            krplat::WriteAll(fd, line, len);
            close(fd);
        }
    }
    // Runs after the report has been written, so a hook that crashes does not lose it.
    if (KRFatalSignalHook hook = g_fatalHook.load()) hook(sig, info, uctx);
    errno = savedErrno;
    // SA_RESETHAND restored the default action; a fault re-executes, a
    // raised signal is delivered again once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void InstallFatalSignalHandler() {
    time_t now = time(nullptr);
    struct tm lt;
    if (localtime_r(&now, &lt)) g_gmtOffset.store(lt.tm_gmtoff, std::memory_order_relaxed);
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    // An alternate stack belongs to the thread that sets it, here the one that calls Start.
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = &FatalSignal;
    // SA_SIGINFO supplies the details for the report, SA_ONSTACK selects the alternate stack, and
    // SA_RESETHAND keeps the same signal from entering the handler twice.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

void KRSetFatalSignalHook(KRFatalSignalHook hook) {
    g_fatalHook.store(hook);
}

// ---------------------------------------------------------------------------
// Start, stop, datagram receiver

int CKRLog::Start(KRLogOutputFunc func, void* user) {
    // Read now even without a store: the receiver and the level-8 file need
    // their settings and paths.
    if (m_loadState.load(std::memory_order_acquire) != 2) LoadSettings();
    // A repeated Start only exchanges the callback; the sockets, the thread and the signal handler
    // stay as they are.
    if (m_recvThread) {
        std::lock_guard<std::mutex> g(m_outLock);
        m_outFunc = func;
        m_outUser = user;
        return 1;
    }
    InstallFatalSignalHandler();
    m_recvSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool haveSend;
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        if (m_sendSock < 0) m_sendSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        haveSend = m_sendSock >= 0;
    }
    // CloseReceiver copes with a half-made state, so either socket may be missing here.
    if (m_recvSock < 0 || !haveSend) {
        CloseReceiver();
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_recvPort);
    // Loopback only unless asked: anyone who can reach the port can write
    // into this process's output.
    a.sin_addr.s_addr = htonl(m_recvAllInterfaces ? INADDR_ANY : INADDR_LOOPBACK);
    // A failed bind, for example on a port in use, does not fail Start: the thread ends at once
    // and the rest of the logger works without a receiver.
    const bool bound = bind(m_recvSock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    m_recvStop.store(!bound);  // without a port the loop ends at once
    // Set before the thread exists. Set afterwards, it could overwrite the false of a loop that
    // had already ended.
    m_recvRunning.store(true);
    try {
        m_recvThread = std::make_unique<std::thread>([this] {
            RecvLoop();
            m_recvRunning.store(false);
        });
    } catch (const std::system_error&) {
        m_recvRunning.store(false);
        CloseReceiver();
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(m_outLock);
        m_outFunc = func;
        m_outUser = user;
    }
    RegisterConsoleCommand(this);
    return 1;
}

// Start, Stop and the destructor all come through here. Each handle is reset once released, so a
// second call does nothing.
void CKRLog::CloseReceiver() {
    if (m_recvThread) {
        m_recvStop.store(true);
        // shutdown() wakes a blocked receive; close() would not.
        if (m_recvSock >= 0) shutdown(m_recvSock, SHUT_RDWR);
        m_recvThread->join();
        m_recvThread.reset();
    }
    // Closed only after the join: the loop must not poll a number that the system may already have
    // given to another file.
    if (m_recvSock >= 0) close(m_recvSock);
    m_recvSock = -1;
    std::lock_guard<std::mutex> g(m_sendLock);
    if (m_sendSock >= 0) close(m_sendSock);
    m_sendSock = -1;
}

void CKRLog::Stop() {
    CloseReceiver();
    const uint32_t s = Settings();
    // Splits the settings word back into its keys. The network address is not among them, as
    // SetNetworkTarget saves it when it changes.
    SaveSetting("level", static_cast<int>(s & kLevelMask));
    SaveSetting("OutType", static_cast<int>((s & kOutMask) >> kOutShift));
    SaveSetting("LevelType", (s & kLevelType) ? 1 : 0);
    SaveSetting("OutFile", (s & kOutFile) ? 1 : 0);
    SaveSetting("FileCacheSize", static_cast<int>(s >> 8));
    {
        char path[256];
        {
            // Copied so that the store is called without the lock: a line logged by the store may
            // need m_fileLock in WriteFiles.
            std::lock_guard<std::mutex> g(m_fileLock);
            memcpy(path, m_logFilePath, sizeof(path));
        }
        SaveSetting("LogfilePath", path);
    }
    UnregisterConsoleCommand(this);
}

void CKRLog::RecvLoop() {
    char buf[1024];
    // In the worst case all 1023 bytes are escaped to four characters each: 4092, plus the line
    // feed, fits in 4098.
    char out[4 * 1024 + 2];
    while (!m_recvStop.load()) {
        pollfd p{m_recvSock, POLLIN, 0};
        // The timeout makes the loop look at the stop flag at least every 200 ms while nothing
        // arrives.
        const int r = poll(&p, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        memset(buf, 0, sizeof(buf));
        // At most 1023 bytes: the text always ends in a zero.
        const ssize_t n = recv(m_recvSock, buf, sizeof(buf) - 1, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (m_recvStop.load()) break;
        // Control bytes other than line feed and tab are shown escaped, so
        // a datagram cannot drive the terminal.
        size_t o = 0;
        // Stops at the first zero byte, so anything behind it in the datagram is not shown.
        for (const char* c = buf; *c; ++c) {
            const unsigned char b = static_cast<unsigned char>(*c);
            // An escape byte 0x1B is printed as \x1b. Bytes from 0x80 up pass unchanged, which
            // keeps UTF-8 text readable.
            if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
                static const char hex[] = "0123456789abcdef";
                out[o++] = '\\';
                out[o++] = 'x';
                out[o++] = hex[b >> 4];
                out[o++] = hex[b & 15];
            } else {
                out[o++] = *c;
            }
        }
        out[o++] = '\n';
        // Text still waiting in stdio has to go out first, because the write below bypasses that
        // buffer.
        fflush(stdout);
        krplat::WriteAll(1, out, o);
        // A datagram of exactly "exit" ends the receiver. The thread object stays until
        // CloseReceiver joins it, so a Start before that does not bring the receiver back.
        if (strcmp(buf, "exit") == 0) break;
    }
}

// ---------------------------------------------------------------------------
// The "log" command

void CKRLog::SetNetworkTarget(const char* ip) {
    // Invalid text leaves the current target in place and is not saved.
    if (!IsValidIpText(ip)) return;
    uint32_t n = 0;
    IPStrToNum(ip, &n);
    m_netAddr.store(n, std::memory_order_relaxed);
    SaveSetting("NetWorkIP", ip);
}

void CKRLog::PrintHelp() {
    printf(
        "NAME\n       log - Set the log shows parameters.\n\nSYNOPSIS\n       log [-o|-ls|-li|-f|-s] "
        "[consle|network|close]|[0~7]|[]|[ip|path|cachesize] ...\n\n");
    printf("DESCRIPTION\n");
    printf("       -o, -- Set the log output mode.\n");
    printf("             'consle' is command line mode.\n");
    printf("             'network' is network output mode. Thereafter follows the IP address.\n");
    printf("             'close' is close output mode.\n");
    printf(
        "             'custom' is custom output mode. This model requires programmers themselves in "
        "accordance "
        "with the log interface specification development output function\n\n");
    printf("       -ls, -- Set log level specified output.The value in 0 ~ 7 between.\n\n");
    printf(
        "       -li, -- Set log contains a specified level the following output.The value In 0 ~ 7 "
        "between.\n\n");
    printf(
        "       -f,  -- Set log is output to a file, and specify the path to the file. If you close the file "
        "output, then there is no file path.\n");
    printf("              '-f 0' is to close the file output.\n");
    printf("              '-f 1 path' is to open the file output.\n\n");
    printf("       -s, -- Set log file log the maximum amount of memory. The value in 1~100000 between.\n");
    fflush(stdout);
}

namespace {

// Filled by ParseLogArgs and applied by ExecCommand. order needs only four places: "-ls" and "-li"
// share a slot, and a repeated option is refused before it is added.
struct LogOptions {
    // Options in the order typed: 'o', 'l', 'f', 's'.
    char order[4];
    int count = 0;
    int outType = 0;
    char ip[20] = {0};
    int level = 0;
    int levelType = 0;
    int fileOn = 0;
    char path[256] = {0};
    int cache = 0;
};

bool IsBlank(char c) {
    return c == ' ';
}

// A token ending at a blank or the end; false when longer than maxLen.
bool Token(const char*& p, char* out, size_t maxLen) {
    size_t n = 0;
    while (p[n] && !IsBlank(p[n])) ++n;
    // On failure p stays where it was and out is not written.
    if (n == 0 || n > maxLen) return false;
    memcpy(out, p, n);
    out[n] = 0;
    p += n;
    return true;
}

// Matches whole words only, so "closed" is not "close". p moves only on a match, which lets the
// caller try one word after another.
bool Word(const char*& p, const char* w) {
    const size_t n = strlen(w);
    if (strncmp(p, w, n) != 0 || (p[n] && !IsBlank(p[n]))) return false;
    p += n;
    return true;
}

void SkipBlanks(const char*& p) {
    while (IsBlank(*p)) ++p;
}

// 1 parsed, 0 syntax error, -1 repeated option.
int ParseLogArgs(const char* p, LogOptions& o) {
    bool seen[4] = {false, false, false, false};
    for (;;) {
        SkipBlanks(p);
        if (!*p) return 1;
        if (*p != '-') return 0;
        ++p;
        int slot;
        char opt = *p;
        if (opt == 'o' || opt == 'f' || opt == 's') {
            ++p;
            slot = opt == 'o' ? 0 : opt == 'f' ? 2 : 3;
        } else if (opt == 'l' && (p[1] == 's' || p[1] == 'i')) {
            o.levelType = p[1] == 's' ? 1 : 0;
            p += 2;
            slot = 1;
            opt = 'l';
        } else {
            return 0;
        }
        // Each option needs a blank and then a value, so "-o" at the end of the line is a syntax
        // error.
        if (!IsBlank(*p)) return 0;
        if (seen[slot]) return -1;
        seen[slot] = true;
        SkipBlanks(p);
        switch (opt) {
            case 'o':
                if (Word(p, "consle"))
                    o.outType = 0;
                else if (Word(p, "close"))
                    o.outType = 2;
                else if (Word(p, "custom"))
                    o.outType = 3;
                else if (strncmp(p, "network", 7) == 0 && IsBlank(p[7])) {
                    p += 7;
                    SkipBlanks(p);
                    if (!Token(p, o.ip, 18) || !IsValidIpText(o.ip)) return 0;
                    o.outType = 1;
                } else {
                    return 0;
                }
                break;
            case 'l':
                // Takes a single digit. In "-ls 35" the 5 is left over and fails the test for '-'
                // at the top of the loop.
                if (*p < '0' || *p > '7') return 0;
                o.level = *p++ - '0';
                break;
            case 'f':
                if (*p == '0' && (!p[1] || IsBlank(p[1]))) {
                    ++p;
                    o.fileOn = 0;
                } else if (*p == '1' && IsBlank(p[1])) {
                    p += 1;
                    SkipBlanks(p);
                    // The path ends at the first blank, so it cannot contain one; 255 characters
                    // and the zero just fill the field.
                    if (!Token(p, o.path, 255)) return 0;
                    // The path is stored as one line of the INI file: a line
                    // break or other control byte in it would add lines there.
                    for (const char* c = o.path; *c; ++c)
                        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return 0;
                    o.fileOn = 1;
                } else {
                    return 0;
                }
                break;
            case 's': {
                char digits[16];
                const char* q = p;
                size_t n = 0;
                while (q[n] >= '0' && q[n] <= '9') ++n;
                if (n == 0 || n > 10 || (q[n] && !IsBlank(q[n]))) return 0;
                memcpy(digits, q, n);
                digits[n] = 0;
                const long long v = atoll(digits);
                char again[16];
                // Printing the number again and comparing refuses leading zeros such as "007".
                // With the range check, 2147483647 is the largest value accepted.
                snprintf(again, sizeof(again), "%d", static_cast<int>(v));
                if (v > 0x7FFFFFFF || strcmp(again, digits) != 0) return 0;
                o.cache = static_cast<int>(v);
                p += n;
                break;
            }
        }
        o.order[o.count++] = opt;
    }
}

}  // namespace

int CKRLog::ExecCommand(const char* args) {
    // The whole line is parsed before anything is applied, so an error in a later option leaves
    // all settings as they were. Null or empty arguments succeed and change nothing.
    LogOptions o;
    const int r = ParseLogArgs(args ? args : "", o);
    if (r == 0) {
        printf("Syntax error in parameters!!!\n");
        fflush(stdout);
        return 0;
    }
    if (r < 0) {
        printf("-o parameters repeat!!!\n");
        fflush(stdout);
        return 0;
    }
    for (int i = 0; i < o.count; ++i) {
        // Read again for each option, because the one before has already changed the word.
        uint32_t s = Settings();
        switch (o.order[i]) {
            case 'o':
                // The address is set before the output switches, so the first line sent already
                // goes to the new target.
                if (o.outType == 1) SetNetworkTarget(o.ip);
                s = (s & ~kOutMask) | (static_cast<uint32_t>(o.outType) << kOutShift);
                SetSettings(s);
                SaveSetting("OutType", o.outType);
                break;
            case 'l':
                s = (s & ~(kLevelMask | kLevelType)) | static_cast<uint32_t>(o.level) |
                    (o.levelType ? kLevelType : 0);
                SetSettings(s);
                SaveSetting("level", o.level);
                SaveSetting("LevelType", o.levelType);
                break;
            case 'f':
                // The path is stored before the file flag is set, so a line on another thread
                // cannot find file output on with the path still missing. "-f 0" keeps the stored
                // path.
                if (o.fileOn) {
                    {
                        std::lock_guard<std::mutex> g(m_fileLock);
                        snprintf(m_logFilePath, sizeof(m_logFilePath), "%s", o.path);
                    }
                    SaveSetting("LogfilePath", o.path);
                }
                s = o.fileOn ? (s | kOutFile) : (s & ~static_cast<uint32_t>(kOutFile));
                SetSettings(s);
                SaveSetting("OutFile", o.fileOn);
                break;
            case 's':
                // The low byte holds the other settings and is kept. Only 24 bits of the size
                // survive the shift, and the saved value is masked to match: 16777217 becomes 1 in
                // both places.
                s = (s & 0xFF) | (static_cast<uint32_t>(o.cache) << 8);
                SetSettings(s);
                SaveSetting("FileCacheSize", o.cache & 0xFFFFFF);
                break;
        }
    }
    return 1;
}

// The platform layer below the logger writes its lines through it.
namespace {
// Builds a site for the one line, so the platform layer's own source path and line number appear
// in the prefix.
void PlatformLogSink(const char* srcPath, int line, const char* module, int level, const char* text) {
    CKRLogSite(__DATE__, srcPath, line, &g_KRLog).Print(module, level, "%s\n", text);
}
// The initializer runs during static initialization, which connects the sink before main. g_KRLog
// is already usable then, as it is constant-initialized.
[[maybe_unused]] const bool g_platformLogSink = (krplat::SetLogSink(PlatformLogSink), true);
}  // namespace

// Plain literals from a switch, with no library call such as strsignal. A signal added in
// InstallFatalSignalHandler needs a case here, or the report shows "?".
const char* KRFatalSignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}
