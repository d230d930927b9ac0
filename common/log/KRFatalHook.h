#pragma once
// The one addition a program may make to the logger's fatal-signal handler:
// called inside it, after the logger's own line and before the default
// action runs. It must use async-signal-safe calls only. Null removes it.

#include <signal.h>

typedef void (*KRFatalSignalHook)(int sig, siginfo_t* info, void* uctx);
void KRSetFatalSignalHook(KRFatalSignalHook hook);

// "SIGSEGV" and the like for the fatal signals the handler takes, "?" else;
// safe inside the handler.
const char* KRFatalSignalName(int sig);
