#pragma once
// The one logger of a process. A logging call builds a CKRLogSite on the
// stack and prints through it:
//   KRLOG("Module", 6, "send failed:%d\n", err);
// Levels: 0 DEBUG, 1 WARNING, 2 C1, 3 C2, 4 PROMPT, 5 C3, 6 ERROR,
// 7 SYSERROR, 8 FORCELOG.
//
// The format is printf-like with the logger's own conversions: "%a" prints
// the 4 bytes a pointer points to as a dotted IPv4 address, "%la" 6 bytes as
// a MAC address, a null "%s" prints "<NULL>", exponents have three digits.
// Nothing on the logging path allocates.

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A console command object ("log" is the only one).
class CKRConsleIFace {
public:
    constexpr CKRConsleIFace() : m_cmdName{} {}
    constexpr explicit CKRConsleIFace(const char* name) : m_cmdName{} {
        for (int i = 0; i < 31 && name[i]; ++i) m_cmdName[i] = name[i];
    }
    virtual ~CKRConsleIFace() = default;
    virtual void PrintHelp() = 0;
    virtual int ExecCommand(const char* args) = 0;
    const char* CommandName() const { return m_cmdName; }

protected:
    char m_cmdName[32];
};

// The process-wide command list and its dispatcher. Console output goes to
// standard output, not through the logger.
void RegisterConsoleCommand(CKRConsleIFace* cmd);
void UnregisterConsoleCommand(CKRConsleIFace* cmd);
int ExecuteConsoleLine(const char* line);
int ParseNumberToken(const char* text, int* value, int* digits);
int ParseIpToken(const char* text, uint32_t* ip, int* count);
// Copies the next word into `buf` of `size` bytes, cut to size - 1
// characters; returns the characters copied.
int ParseWordToken(const char* text, char* buf, int size, int* count);
// A dotted IPv4 text that prints back the same with "%d.%d.%d.%d".
bool IsValidIpText(const char* text);

// The logger's bounded formatter: writes at most `room` characters and a
// terminator only when room is left. Returns the characters written.
int KRLogFormatV(char* buf, size_t room, const char* fmt, va_list ap);
int KRLogFormat(char* buf, size_t room, const char* fmt, ...);

typedef int (*KRLogOutputFunc)(const char* line, void* user);

// Where the logger's settings are kept: the keys of section "log" of the
// program's INI. The logger sits below the INI code, which hands its store
// in when it is linked; until then the defaults hold and nothing is saved.
struct KRLogSettingsStore {
    // One read of the section: values[i] gets the text of keys[i], empty
    // when the key is missing.
    void (*read)(const char* const* keys, std::string* values, size_t count);
    // Saves one key (numbers as their decimal text).
    void (*write)(const char* key, const char* value);
};
void SetLogSettingsStore(const KRLogSettingsStore* store);

class CKRLog : public CKRConsleIFace {
public:
    // Constant-initialised, so that lines logged while other static objects
    // are built find a valid logger; the INI settings are read on first use.
    constexpr CKRLog()
        : CKRConsleIFace("log"),
          m_settings(30000u << 8),
          m_loadState(0),
          m_logFilePath{},
          m_logFile(-1),
          m_moduleLogPath{},
          m_moduleLogCopyPath{},
          m_moduleLogMax(8L * 1024 * 1024),
          m_outFunc(nullptr),
          m_outUser(nullptr),
          m_netAddr(0),
          m_netPort(6000),
          m_recvPort(6000),
          m_recvAllInterfaces(false),
          m_sendSock(-1),
          m_recvSock(-1),
          m_recvStop(false),
          m_recvRunning(false) {}
    ~CKRLog() override;

    int Start(KRLogOutputFunc func, void* user);
    void Stop();
    void PrintHelp() override;
    int ExecCommand(const char* args) override;
    void SetNetworkTarget(const char* ip);

    // Reads section "log" of the program's INI through the settings store
    // (done by itself on first use once the store is there).
    void LoadSettings();

    // True when a line of this level passes the filter.
    bool Passes(int level) const;
    // Hands a finished line (ending in "\n", with room for one more byte)
    // to the output and the file writer.
    void Emit(int level, char* line, size_t len);

    void PrintPlain(const char* fmt, ...);
    void PrintTagged(const char* tag, int level, const char* fmt, ...);

    uint32_t Settings() const;
    void SetSettings(uint32_t s);

    // Network target as a host-order IPv4 number, 0 when none.
    uint32_t NetworkTarget() const { return m_netAddr.load(std::memory_order_relaxed); }
    const char* LogfilePath() const { return m_logFilePath; }
    const char* ModuleLogPath() const { return m_moduleLogPath; }
    // Size at which the level-8 file is rotated (8 MiB; 0: never). Tests.
    void SetModuleLogMaxSize(long bytes) { m_moduleLogMax.store(bytes, std::memory_order_relaxed); }
    // Ports other than 6000 for tests: the target's and the receiver's (0
    // picks a free one; ReceivePort tells which after Start).
    void SetNetworkPort(uint16_t port) { m_netPort.store(port, std::memory_order_relaxed); }
    void SetReceivePort(uint16_t port) { m_recvPort = port; }
    uint16_t ReceivePort() const;
    // Host-order address the receiver is bound to (loopback unless section
    // "log" has ReceiveAllInterfaces=1).
    uint32_t ReceiveAddress() const;
    // True while the datagram receive loop runs.
    bool ReceiverRunning() const;

private:
    void EnsureLoaded() const;
    void WriteFiles(int level, char* line, size_t len);
    void RecvLoop();
    // Ends the receive thread and closes both datagram sockets.
    void CloseReceiver();

    std::atomic<uint32_t> m_settings;
    mutable std::atomic<int> m_loadState;  // 0 not read, 1 reading, 2 read
    // Held through a read of the settings: SetSettings waits for it, so an
    // explicit setting is never overwritten by a read under way.
    std::mutex m_loadLock;
    char m_logFilePath[256];
    std::atomic<int> m_logFile;
    std::mutex m_fileLock;  // opening the "LogfilePath" file, changing its path
    char m_moduleLogPath[1024];
    char m_moduleLogCopyPath[1024];
    std::atomic<long> m_moduleLogMax;
    std::mutex m_moduleLock;  // rotating the level-8 file
    // Held while the output function runs, so that once Start has replaced
    // it no call into the old one is still under way.
    std::mutex m_outLock;
    KRLogOutputFunc m_outFunc;
    void* m_outUser;
    std::atomic<uint32_t> m_netAddr;
    std::atomic<uint16_t> m_netPort;
    uint16_t m_recvPort;
    bool m_recvAllInterfaces;
    std::mutex m_sendLock;  // m_sendSock: senders against Start/Stop
    int m_sendSock;
    int m_recvSock;
    std::atomic<bool> m_recvStop;
    std::atomic<bool> m_recvRunning;
    // Joined by CloseReceiver (Stop, the destructor).
    std::unique_ptr<std::thread> m_recvThread;
};

extern CKRLog g_KRLog;

class CKRLogSite {
public:
    CKRLogSite(const char* buildDate, const char* srcPath, int line, CKRLog* log)
        : m_srcPath(srcPath), m_line(line), m_buildDate(buildDate), m_log(log) {}
    int Print(const char* module, int level, const char* fmt, ...);
    int PrintV(const char* module, int level, const char* fmt, va_list ap);
    const char* BuildDate() const { return m_buildDate; }

private:
    const char* m_srcPath;
    int m_line;
    const char* m_buildDate;
    CKRLog* m_log;
};

#define KRLOG(module, level, ...) \
    CKRLogSite(__DATE__, __FILE__, __LINE__, &g_KRLog).Print(module, level, __VA_ARGS__)
