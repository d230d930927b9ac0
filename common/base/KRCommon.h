#pragma once
// Clocks, time texts, IPv4 texts, the program's own paths and the
// process-wide run status.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "KRHelpers.h"

// Process-wide run status: 0 starting, 1 running, 2 exiting, 3 stopped.
// Receive and accept loops run while it is 0 or 1.
// Set by the owner thread, read by every worker loop.
extern std::atomic<int> g_nSysStatus;

void SetSysInit();
void SetSysRunning();
void SetSysExit();
void SetSysStop();
bool IsSysInit();
bool IsSysRunning();
bool IsSysExit();
bool IsSysStop();

// 1-ms monotonic clock; 32 bits, wraps after about 49.7 days.
uint32_t GetMsTick();
void PreciseSleep(unsigned int ms);

int32_t DiffTimeMs(time_t s1, int ms1, time_t s2, int ms2);
int32_t DiffTimeMsToNow(time_t sec, int ms);
// Buffers of at least 24 bytes: "%04d-%02d-%02d %02d:%02d:%02d:%02d".
char* GetLocalTimeText(char* buf);
char* FormatTimeText(time_t sec, int ms, char* buf);
time_t ParseTimeText(const char* text, time_t* sec, int* ms);

// Host-order number -> dotted IPv4 text (IPStrToNum is the other way).
char* IPNumToStr(uint32_t ip, char* buf);  // buf of at least 16 bytes
std::string IPNumToStr(uint32_t ip);

// The executable's folder with a trailing '/'.
std::string GetModuleFolder();

// Process lookup through /proc: first process whose executable file name
// matches (case-insensitive), 0 when none. `skipPid` is passed over;
// `ownUserOnly` keeps to processes of this process's real uid.
int FindProcessByName(const char* exeName, int skipPid = 0, bool ownUserOnly = false);
// Ends a process we may end: same user, SIGTERM then SIGKILL.
bool KillProcessById(int pid);
