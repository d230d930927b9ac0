/*
 * Formats platform log lines and passes them to the installed sink, or to standard error while
 * none is set.
 */
#include "KRPlatLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace krplat {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void SetLogSink(LogSink sink) {
    g_sink.store(sink, std::memory_order_release);
}

void LogLine(const char* srcPath, int line, const char* module, int level, const char* fmt, ...) {
    // Longer messages are cut to 1023 characters. The buffer lives on this stack, so a sink must
    // copy text it wants to keep.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (LogSink sink = g_sink.load(std::memory_order_acquire))
        sink(srcPath, line, module, level, text);
    else
        std::fprintf(stderr, "[%s] %s\n", module, text);
}

}  // namespace krplat
