/*
 * Formats an entry on the stack, cut to 2047 characters, and passes it to the log file when one
 * exists.
 */
#include "AppLogFile.h"

#include <cstdarg>
#include <cstdio>

#include "LogFile.h"

CLogFile* g_pLogFile = nullptr;

int AppLogFilePrintf(const char* fmt, ...) {
    CLogFile* f = g_pLogFile;
    if (!f) return 0;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    return f->vLogInfo(buf);
}
