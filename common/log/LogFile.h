#pragma once
// An append-only text log of the client programs: each entry gets a local
// time stamp, the file is emptied at a size cap, and up to a set number of
// older copies stay beside it as "<base>_<n><ext>" (1 the newest).
//
// Every entry is one write to a file opened for appending, so writers in
// several processes never overwrite each other. An flock on a file in the
// runtime folder ("MUTEX_<path>_CLEAR") serialises a rotation against the
// writes of every process that logs to the same path.

#include <cstddef>
#include <mutex>
#include <string>

class CLogFile {
public:
    CLogFile(const char* path, bool crlf);
    virtual ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    void SetMaxSize(int bytes) { m_maxSize = bytes; }
    void SetBackupCount(int count) { m_backupCount = count; }
    // Longest wait for the rotation lock (2000 ms); past it an entry is
    // written without the lock and a rotation waits for a later entry.
    void SetLockWait(int ms) { m_lockWaitMs = ms; }

    // One entry; `len` 0 writes up to the terminator. Nonzero when written.
    int vLogInfo(const char* text, int len = 0);
    // One entry followed by " %02X" for each data byte.
    int vLogInfoAndData(const char* text, const void* data, int size);
    // Raw bytes without a stamp.
    int vLogData(const void* data, int size);
    void Close();
    int GetFileHandle() const { return m_fd; }

    // "<base>_<n><ext>": the name of copy n.
    std::string CopyPath(int n) const;
    const std::string& MutexPath() const { return m_mutexPath; }

private:
    int Open();
    void RotateIfNeeded();
    int WriteEntry(const char* a, size_t na, const char* b, size_t nb, const char* c, size_t nc);

    int m_maxSize = 8 * 1024 * 1024;
    int m_backupCount = 0;
    int m_lockWaitMs = 2000;
    std::string m_path;
    std::string m_base;
    std::string m_ext;
    int m_fd = -1;
    int m_lockFd = -1;
    std::string m_mutexPath;
    bool m_crlf;
    std::mutex m_lock;  // one writer or rotation of this process at a time
};

// Each byte as two lower-case hexadecimal digits and a blank, within
// `outSize` bytes (terminated). Returns the characters written.
size_t BytesToHexText(char* out, size_t outSize, const unsigned char* bytes, size_t count);
// Two hexadecimal digits standing together become one byte; any other
// character is skipped alone. At most `cap` bytes; returns the count.
size_t HexTextToBytes(const char* text, unsigned char* out, size_t cap);
int HexDigitValue(char c);
