#pragma once
// What stands in for the Windows process and path interfaces.

#include <cstddef>
#include <string>

namespace krplat {

// Full path of the running executable ("/proc/self/exe").
std::string ExecutablePath();
// The executable's folder, no trailing '/'.
std::string ProgramFolder();

// Where the program writes what it would keep beside itself: the program
// folder when it is writable, else $XDG_DATA_HOME/Tavren. TAVREN_DATA_ROOT
// overrides both (tests).
std::string DataRoot();
// $XDG_CONFIG_HOME (else ~/.config); no trailing '/'.
std::string ConfigHome();
// $XDG_RUNTIME_DIR, else a private folder under /tmp for this user.
std::string RuntimeDir();

// Creates every missing folder of `path` (mode 0700 for new ones).
bool MakeDirs(const std::string& path);

// Writes all `n` bytes, retried on EINTR; false on an error. Only calls
// write(2), so a signal handler may use it.
bool WriteAll(int fd, const void* data, size_t n);

// /proc/PID/exe of a process, empty when unreadable.
std::string ProcessExecutable(int pid);
// Owner uid of a process, -1 when unknown.
int ProcessUid(int pid);
// Ends a process of this user whose executable lies in the program folder:
// SIGTERM, then SIGKILL after graceMs. False for any other process.
bool EndProcess(int pid, int graceMs);
// Ends a process of this user whose executable's file name is `exeName`
// (without regard to case), wherever it lies; same signals. False for any
// other process.
bool EndUserProcess(int pid, const std::string& exeName, int graceMs);
// Ends a process of this user whose executable is the file `exePath`
// exactly; same signals. False for any other process.
bool EndUserProcessAt(int pid, const std::string& exePath, int graceMs);

// GBK <-> UTF-8 for the boundaries where bytes must stay GBK. Invalid input
// is replaced, never dropped silently past the first bad byte.
std::string GbkToUtf8(const std::string& gbk);
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace krplat
