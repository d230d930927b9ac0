/*
 * Checks that a started logger writes a line for a fatal signal and that the process then still
 * ends by that signal. A forked child starts g_KRLog and faults, while the parent checks the wait
 * status and then reads the log file the child left in a temporary folder. Two environment
 * variables, set before the fork, point the logger at that folder. One test raises three signals
 * directly, the other exhausts the stack of a worker thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRThread.h"

namespace {

// A started logger logs a fatal signal at level 8 and the process still
// dies of that signal.
TEST(LoggerCrash, FatalSignalIsLoggedThenTheDefaultActionRuns) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kr_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("TAVREN_INI", (dir + "/t.ini").c_str(), 1);
    setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    struct {
        int sig;
        const char* name;
    } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};
    for (const auto& c : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child that hangs in its signal handling is ended by SIGALRM after 10 seconds, so
            // waitpid returns and the signal check fails.
            alarm(10);
            g_KRLog.LoadSettings();
            g_KRLog.SetReceivePort(0);
            // _exit leaves without running the exit handlers and stdio flushes copied from the
            // parent. Status 3 means the logger did not start, 4 that the signal did not end the
            // process.
            if (g_KRLog.Start(nullptr, nullptr) != 1) _exit(3);
            g_KRLog.ExecCommand(" -o close");
            raise(c.sig);
            _exit(4);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(st)) << c.name << " status " << st;
        // WTERMSIG has a meaning only when the child was ended by a signal.
        if (WIFSIGNALED(st)) {
            EXPECT_EQ(WTERMSIG(st), c.sig) << c.name;
        }
    }
    // The file name comes from the path of the test program, which fork does not change, so the
    // parent works out the same name as the child. The three children share this file, and the
    // text is searched for all their lines.
    std::ifstream f(dir + "/" + GetFileNamePart(GetModulePathWithExt(".log").c_str()), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    for (const auto& c : cases) {
        const std::string want = "Signal = " + std::to_string(c.sig) + " (" + c.name + ")";
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_NE(text.find("] [FORCELOG] [ProcessException] [KRLog.cpp] ["), std::string::npos) << text;
    EXPECT_NE(text.find("]: Uncaught exception:ExceptionAddress=0x"), std::string::npos);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    unsetenv("TAVREN_INI");
    unsetenv("TAVREN_DATA_ROOT");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Recurses until the stack runs out (the limit is never met); the frame
// cannot be folded away.
volatile int g_depthLimit = 1 << 30;
// At 4096 bytes or more a call, 2^30 calls would need over 4 TiB of stack, so the stack ends long
// before the limit.
int Deeper(int n) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    if (n >= g_depthLimit) return frame[0];
    // The addition after the call keeps this from being a tail call, which could be turned into a
    // loop that uses no further stack.
    return Deeper(n + 1) + frame[0];
}

int Overflow(void*) {
    return Deeper(0);
}
void NoClose(void*) {}

// A stack overflow on a worker thread (not the one that started the
// logger) still gets its line: every thread has its own signal stack.
TEST(LoggerCrash, StackOverflowOnAWorkerThreadIsLogged) {
    char tmpl[] = "/tmp/kr_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("TAVREN_INI", (dir + "/t.ini").c_str(), 1);
    setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        g_KRLog.LoadSettings();
        g_KRLog.SetReceivePort(0);
        if (g_KRLog.Start(nullptr, nullptr) != 1) _exit(3);
        g_KRLog.ExecCommand(" -o close");
        CKRThread th("overflow");
        th.Start(&Overflow, &NoClose, nullptr);
        th.Close();
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The signal must be SIGSEGV itself: an exit status of 3 or 4, or the SIGALRM of the time
    // limit, fails here.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << "status " << st;
    std::ifstream f(dir + "/" + GetFileNamePart(GetModulePathWithExt(".log").c_str()), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("]: Uncaught exception:ExceptionAddress=0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Signal = 11 (SIGSEGV)"), std::string::npos) << text;
    unsetenv("TAVREN_INI");
    unsetenv("TAVREN_DATA_ROOT");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
