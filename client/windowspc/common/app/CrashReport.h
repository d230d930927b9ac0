#pragma once
// What a crash leaves behind: a text report of the fatal signal (its code,
// fault address, the registers and a backtrace) and the "未捕获的异常" lines
// in the application's log file. Written from inside the logger's
// fatal-signal handler, which then lets the default action run, so the
// system's core handling follows.

#include <string>

// Adds the report to the logger's handler (start the logger first). The
// report goes to `dumpPath`, replaced at each crash.
void InstallCrashReport(const std::string& dumpPath);
// The log file the crash lines are appended to; empty: none. Call again
// when the log file goes away.
void SetCrashLogPath(const std::string& logPath);
// Takes the report out of the handler again.
void RemoveCrashReport();
