#pragma once
// What stands in for the Windows process and path interfaces.

#include <cstddef>
#include <string>
#include <vector>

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

// Starts `path` with `argv` (argv[0] included) in a session of its own,
// stdin and stdout on /dev/null (stderr too when `quietStderr`), none of our
// other descriptors, not waited for: it is reaped when it ends. 0 when
// started, else the errno value.
int SpawnDetached(const std::string& path, const std::vector<std::string>& argv, bool quietStderr);

// Starts `path` with `argv` (argv[0] included) as the leader of a process
// group of its own: stdin on /dev/null, stdout into a pipe whose read end
// (close-on-exec, ours alone) comes back in *readFd, stderr on /dev/null,
// none of our other descriptors. 0 when started (its id in *pid), else the
// errno value.
int SpawnGroupPiped(const std::string& path, const std::vector<std::string>& argv, int* pid, int* readFd);
// Ends the process group of our own child `pid` (started by
// SpawnGroupPiped, not yet reaped) and reaps the child. With `terminate`
// the group gets SIGTERM first; the child is given graceMs to end, then the
// group gets SIGKILL. Whatever of the group is left once the child is reaped
// is killed too. The child's wait status, or -1.
int EndChildGroup(int pid, int graceMs, bool terminate);

// A per-user install: the folder is on a writable file system and writable
// for us by its mode (root passes access() for any folder).
bool IsFolderWritable(const std::string& folder);

// GBK <-> UTF-8 for the boundaries where bytes must stay GBK. Invalid input
// is replaced, never dropped silently past the first bad byte.
std::string GbkToUtf8(const std::string& gbk);
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace krplat
