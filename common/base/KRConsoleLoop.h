#pragma once
// The interactive console: lines typed on `in` (standard input by default)
// run through the logger's command list until "exit" or the end of the
// input, which end the process's run (SetSysExit). Returns 1.

#include <cstdio>

int RunConsoleLoop(const char* name, FILE* in = nullptr);
