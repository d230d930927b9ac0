#pragma once
// The one logger of a process. A logging call builds a CKRLogSite on the
// stack and prints through it:
//   KRLOG("Module", 6, "send failed:%d\n", err);
// Levels: 0 DEBUG, 1 WARNING, 2 C1, 3 C2, 4 PROMPT, 5 C3, 6 ERROR,
// 7 SYSERROR, 8 FORCELOG.

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

// A console command object ("log" is the only one).
class CKRConsleIFace {
public:
    virtual ~CKRConsleIFace() = default;
    virtual void PrintHelp() = 0;
    virtual int ExecCommand(const char* args) = 0;
};

typedef int (*KRLogOutputFunc)(const char* line, void* user);

class CKRLog : public CKRConsleIFace {
public:
    CKRLog();
    ~CKRLog() override;

    int Start(KRLogOutputFunc func, void* user);
    void Stop();
    void PrintHelp() override;
    int ExecCommand(const char* args) override;
    void SetNetworkTarget(const char* ip);

    // 1 when a line of this level passes the filter.
    bool Passes(int level) const;
    // Hands a finished line to the output and the file writer.
    void Emit(int level, char* line, size_t len);

    void PrintPlain(const char* fmt, ...);
    void PrintTagged(const char* tag, int level, const char* fmt, ...);

    uint32_t Settings() const { return m_settings.load(std::memory_order_relaxed); }
    void SetSettings(uint32_t s) { m_settings.store(s, std::memory_order_relaxed); }

private:
    friend class CKRLogSite;
    char m_cmdName[32];
    std::atomic<uint32_t> m_settings;
    char m_logFilePath[256];
    int m_logFile;
    KRLogOutputFunc m_outFunc;
    void* m_outUser;
    sockaddr_in m_netTarget;
    int m_sendSock;
};

extern CKRLog g_KRLog;

class CKRLogSite {
public:
    CKRLogSite(const char* buildDate, const char* srcPath, int line, CKRLog* log)
        : m_srcPath(srcPath), m_line(line), m_buildDate(buildDate), m_log(log) {}
    int Print(const char* module, int level, const char* fmt, ...);
    int PrintV(const char* module, int level, const char* fmt, va_list ap);

private:
    const char* m_srcPath;
    int m_line;
    const char* m_buildDate;
    CKRLog* m_log;
};

#define KRLOG(module, level, ...) CKRLogSite(__DATE__, __FILE__, __LINE__, &g_KRLog).Print(module, level, __VA_ARGS__)
