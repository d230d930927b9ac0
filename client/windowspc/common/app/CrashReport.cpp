/*
 * Writes a text dump and a block of log lines from inside a fatal-signal handler.
 * InstallCrashReport prepares the dump path and the unwinder and then registers OnFatalSignal as
 * the logger's hook; SetCrashLogPath switches the second output on or off. On a signal the hook
 * runs WriteDump and then WriteLogLines, each of which opens its own file, formats through a
 * Writer and closes the file again. The paths, register tables and frame list are static, which
 * keeps the handler off the heap and its stack use low.
 */
#include "CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "KRFatalHook.h"
#include "KRLog.h"
#include "KRPlatform.h"

namespace {

// The paths live in static buffers: the handler may not allocate.
char g_dumpPath[4096];
char g_logPath[4096];
// Gate for g_logPath: it is false while the path is being rewritten, so the handler does not read
// a half-copied one.
std::atomic<bool> g_haveLog{false};

void CopyPath(char* to, const std::string& from) {
    // Leaves the last of the 4096 bytes for the final zero; a longer path is cut.
    const size_t n = from.size() < 4095 ? from.size() : 4095;
    memcpy(to, from.data(), n);
    to[n] = 0;
}

// Formats into its own fixed buffer and writes straight to fd, without stdio. It does not own fd:
// the functions below open and close it.
struct Writer {
    int fd;
    char buf[1024];
    void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        KRLogFormatV(buf, sizeof buf - 1, fmt, ap);
        va_end(ap);
        // The formatter is given one byte less than the buffer and the last byte is forced to
        // zero, so strlen stays inside it. One call writes at most 1023 bytes.
        buf[sizeof buf - 1] = 0;
        krplat::WriteAll(fd, buf, strlen(buf));
    }
};

// The registers of the signal context by name; the count written.
int Registers(void* uctx, const char* names[], unsigned long long values[], int room) {
    // Without a context no registers are reported: the dump's list stays empty and the log's words
    // are printed as zeros.
    if (!uctx) return 0;
    int n = 0;
#if defined(__x86_64__)
    const mcontext_t& m = static_cast<ucontext_t*>(uctx)->uc_mcontext;
    static const struct {
        const char* name;
        int reg;
    } kRegs[] = {{"RIP", REG_RIP}, {"RSP", REG_RSP}, {"RBP", REG_RBP}, {"RAX", REG_RAX},
                 {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                 {"RDI", REG_RDI}, {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10},
                 {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
                 {"R15", REG_R15}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO}};
    // The 20 entries here, or the 33 on ARM (PC, SP and X0 to X30), fit the callers' tables of 40;
    // a smaller room just ends the list early.
    for (const auto& r : kRegs) {
        if (n == room) break;
        names[n] = r.name;
        values[n++] = static_cast<unsigned long long>(m.gregs[r.reg]);
    }
#elif defined(__aarch64__)
    static const char* const kNames[] = {"X0",  "X1",  "X2",  "X3",  "X4",  "X5",  "X6",  "X7",
                                         "X8",  "X9",  "X10", "X11", "X12", "X13", "X14", "X15",
                                         "X16", "X17", "X18", "X19", "X20", "X21", "X22", "X23",
                                         "X24", "X25", "X26", "X27", "X28", "X29", "X30"};
    const mcontext_t& m = static_cast<ucontext_t*>(uctx)->uc_mcontext;
    if (n < room) names[n] = "PC", values[n++] = m.pc;
    if (n < room) names[n] = "SP", values[n++] = m.sp;
    for (int i = 0; i < 31 && n < room; ++i) names[n] = kNames[i], values[n++] = m.regs[i];
#else
    (void)names;
    (void)values;
    (void)room;
#endif
    return n;
}

unsigned long long InstructionPointer(void* uctx) {
    if (!uctx) return 0;
#if defined(__x86_64__)
    return static_cast<unsigned long long>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<ucontext_t*>(uctx)->uc_mcontext.pc;
#else
    return 0;
#endif
}

void WriteDump(int sig, siginfo_t* info, void* uctx) {
    if (!g_dumpPath[0]) return;
    // The file is truncated, so it holds the latest crash only. When newly created it is readable
    // by its owner alone, as register contents may be private data.
    const int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static Writer w;
    w.fd = fd;
    // A positive si_code means the kernel raised the signal. For one sent by kill or raise the
    // same bytes of siginfo hold the sender's ids and not an address, so 0 is shown.
    const unsigned long long fault =
        info && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0ULL;
    w.Line(
        "Crash report\nPid = %d\nSignal = %d (%s)\nSignalCode = %d\nFaultAddress = 0x%016llx\n"
        "InstructionAddress = 0x%016llx\n",
        static_cast<int>(getpid()), sig, KRFatalSignalName(sig), info ? info->si_code : 0, fault,
        InstructionPointer(uctx));
    static const char* names[40];
    static unsigned long long values[40];
    const int count = Registers(uctx, names, values, 40);
    w.Line("Registers:\n");
    for (int i = 0; i < count; ++i) w.Line("  %-6s = 0x%016llx\n", names[i], values[i]);
    w.Line("Backtrace:\n");
    static void* frames[64];
    const int depth = backtrace(frames, 64);
    // Writes the symbol lines directly to the descriptor; backtrace_symbols would need malloc for
    // its result.
    backtrace_symbols_fd(frames, depth, fd);
    close(fd);
}

void WriteLogLines(int sig, siginfo_t* info, void* uctx) {
    if (!g_haveLog.load() || !g_logPath[0]) return;
    const int fd = open(g_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static Writer w;
    w.fd = fd;
    const unsigned long long fault =
        info && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0ULL;
    // The signal's values fill the labels of a Windows exception record: signal number as code,
    // si_code as flags, fault address as record. SIGSEGV, 11 on Linux, appears as 0x0000000b. The
    // 15 has to match the number of words the loop below prints.
    w.Line(
        "\r\n未捕获的异常:\r\nExceptionAddress = 0x%016llx\r\nExceptionCode = 0x%08x\r\nExceptionFlags = "
        "%d\r\n"
        "NumberParameters = %d\r\nExceptionRecord = 0x%016llx\r\nExceptionInformation : ",
        InstructionPointer(uctx), static_cast<unsigned>(sig), info ? info->si_code : 0, 15, fault);
    // The information words: the first registers of the context, whole.
    static const char* names[40];
    static unsigned long long values[40];
    const int count = Registers(uctx, names, values, 40);
    // Prints 15 words in any case, with zeros where there are fewer registers, so the block keeps
    // its shape.
    for (int i = 0; i < 15; ++i) w.Line("%s0x%016llx", i ? ", " : "", i < count ? values[i] : 0ULL);
    w.Line("\r\n文件: %s\r\n行号: %d\r\n", "CrashReport.cpp", __LINE__);
    close(fd);
}

// Each writer gives up on its own when its path is unset or its file cannot be opened, so a failed
// dump does not stop the log lines.
void OnFatalSignal(int sig, siginfo_t* info, void* uctx) {
    WriteDump(sig, info, uctx);
    WriteLogLines(sig, info, uctx);
}

}  // namespace

void InstallCrashReport(const std::string& dumpPath) {
    CopyPath(g_dumpPath, dumpPath);
    // The first backtrace loads the unwinder; done here so that the one in
    // the handler does not allocate.
    void* frames[4];
    backtrace(frames, 4);
    // Comes last, so the handler can run only once the path is complete and the unwinder is
    // loaded.
    KRSetFatalSignalHook(&OnFatalSignal);
}

void SetCrashLogPath(const std::string& logPath) {
    // Switched off before the copy and on again after it; a crash in between simply writes no log
    // lines. An empty path leaves it off.
    g_haveLog.store(false);
    CopyPath(g_logPath, logPath);
    g_haveLog.store(!logPath.empty());
}

void RemoveCrashReport() {
    KRSetFatalSignalHook(nullptr);
}
