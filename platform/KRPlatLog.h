#pragma once
// Log lines of the platform layer. The layer sits below the logger, so the
// logger hands itself in (common/log does so when it is linked); without it
// the lines go to standard error.

namespace krplat {

using LogSink = void (*)(const char* srcPath, int line, const char* module, int level, const char* text);
void SetLogSink(LogSink sink);

void LogLine(const char* srcPath, int line, const char* module, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace krplat

#define KRPLAT_LOG(module, level, ...) krplat::LogLine(__FILE__, __LINE__, module, level, __VA_ARGS__)
