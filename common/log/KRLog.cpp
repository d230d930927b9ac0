// Interim logger core: prefix, level filter and console output. The full
// settings, outputs and formatter follow.
#include "KRLog.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KRCommon.h"

CKRLog g_KRLog;

static const char kLevelNames[9][9] = {"DEBUG", "WARNING", "C1", "C2", "PROMPT", "C3", "ERROR", "SYSERROR", "FORCELOG"};

CKRLog::CKRLog() : m_settings(30000u << 8), m_logFile(-1), m_outFunc(nullptr), m_outUser(nullptr), m_sendSock(-1) {
    std::strcpy(m_cmdName, "log");
    m_logFilePath[0] = 0;
    std::memset(&m_netTarget, 0, sizeof(m_netTarget));
}
CKRLog::~CKRLog() {}
int CKRLog::Start(KRLogOutputFunc func, void* user) {
    m_outFunc = func;
    m_outUser = user;
    return 1;
}
void CKRLog::Stop() {}
void CKRLog::PrintHelp() {}
int CKRLog::ExecCommand(const char*) { return 0; }
void CKRLog::SetNetworkTarget(const char*) {}
bool CKRLog::Passes(int level) const {
    const unsigned lv = static_cast<unsigned>(level) & 0xFF;
    if (lv > 8) return false;
    const uint32_t s = Settings();
    const unsigned set = s & 0xF;
    return (s & 0x10) ? lv == set : lv >= set;
}
void CKRLog::Emit(int, char* line, size_t len) {
    switch ((Settings() >> 5) & 3) {
        case 0:
            (void)!write(1, line, len);
            break;
        case 3:
            if (m_outFunc) m_outFunc(line, m_outUser);
            break;
        default:
            break;
    }
}
void CKRLog::PrintPlain(const char*, ...) {}
void CKRLog::PrintTagged(const char*, int, const char*, ...) {}

int CKRLogSite::Print(const char* module, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = PrintV(module, level, fmt, ap);
    va_end(ap);
    return r;
}

int CKRLogSite::PrintV(const char* module, int level, const char* fmt, va_list ap) {
    if (!m_log || !m_log->Passes(level)) return 0;
    char line[1048] = {0};
    char t[32];
    GetLocalTimeText(t);
    const char* file = m_srcPath;
    for (const char* p = m_srcPath; p && *p; ++p)
        if (*p == '/' || *p == '\\') file = p + 1;
    int n = snprintf(line, 1024, "[%-12s] [%s] [%s] [%s] [%d]: ", t, kLevelNames[level & 0xF], module, file, m_line);
    if (n < 0) n = 0;
    if (n < 1024) vsnprintf(line + n, 1024 - n, fmt, ap);
    size_t len = strnlen(line, 1024);
    line[len++] = '\n';
    line[len] = 0;
    m_log->Emit(level, line, len);
    return static_cast<int>(len);
}
