#pragma once
// The application's rotating log file. The application shell creates it at
// start-up and deletes it after its workers have stopped; until then, and
// in programs without it, it is null and nothing is written.

class CLogFile;

extern CLogFile* g_pLogFile;

// Formats one entry into g_pLogFile when it exists; nonzero when written.
int AppLogFilePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
