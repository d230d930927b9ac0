/*
 * Holds the process-wide run status and the helpers for time, addresses and processes. Worker
 * loops poll the status through the IsSys functions, while the SetSys functions overwrite it
 * without checking the previous state. Time differences are taken modulo 2^32 and read as signed,
 * so they survive a wrap. The process helpers walk /proc and rely on krplat for the details of
 * each process.
 */
#include "KRCommon.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "KRPlatform.h"

std::atomic<int> g_nSysStatus{0};

void SetSysInit() {
    g_nSysStatus = 0;
}
void SetSysRunning() {
    g_nSysStatus = 1;
}
void SetSysExit() {
    g_nSysStatus = 2;
}
void SetSysStop() {
    g_nSysStatus = 3;
}
bool IsSysInit() {
    return g_nSysStatus == 0;
}
bool IsSysRunning() {
    return g_nSysStatus == 1;
}
bool IsSysExit() {
    return g_nSysStatus == 2;
}
bool IsSysStop() {
    return g_nSysStatus == 3;
}

uint32_t GetMsTick() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast keeps the low 32 bits, so compare two ticks by unsigned subtraction, not by size.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void PreciseSleep(unsigned int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Returns the first time minus the second: 10 s 200 ms against 9 s 900 ms gives 10200 - 9900 =
// 300. The sign holds only while the two are less than 2^31 ms, about 24.8 days, apart.
int32_t DiffTimeMs(time_t s1, int ms1, time_t s2, int ms2) {
    const uint32_t a = static_cast<uint32_t>(static_cast<uint64_t>(s1) * 1000u + static_cast<uint32_t>(ms1));
    const uint32_t b = static_cast<uint32_t>(static_cast<uint64_t>(s2) * 1000u + static_cast<uint32_t>(ms2));
    return static_cast<int32_t>(a - b);
}

// Positive for a time still ahead, negative for one already past.
int32_t DiffTimeMsToNow(time_t sec, int ms) {
    time_t ns;
    int nms;
    GetLocalTimeSecMs(&ns, &nms);
    return DiffTimeMs(sec, ms, ns, nms);
}

char* FormatTimeText(time_t sec, int ms, char* buf) {
    struct tm t;
    localtime_r(&sec, &t);
    char tmp[96];
    snprintf(tmp, sizeof(tmp), "%04d-%02d-%02d %02d:%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
    // Three millisecond digits make exactly 23 characters. With ms = 7 the field is "07", the text
    // has 22, and the copy takes in its terminator.
    std::memcpy(buf, tmp, 23);
    buf[23] = 0;
    return buf;
}

char* GetLocalTimeText(char* buf) {
    time_t s;
    int ms;
    GetLocalTimeSecMs(&s, &ms);
    return FormatTimeText(s, ms, buf);
}

// Reads the text as local time. Fields missing at the end stay 0, so "2024-03-05" gives midnight
// of that day. A null text returns 0 and leaves both outputs untouched.
time_t ParseTimeText(const char* text, time_t* sec, int* ms) {
    struct tm t = {};
    int msv = 0;
    if (!text) return 0;
    sscanf(text, "%d-%d-%d %d:%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec,
           &msv);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;  // let the library decide daylight saving
    const time_t r = mktime(&t);
    if (sec) *sec = r;
    if (ms) *ms = msv;
    return r;
}

char* IPNumToStr(uint32_t ip, char* buf) {
    snprintf(buf, 16, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return buf;
}

std::string IPNumToStr(uint32_t ip) {
    char b[16];
    return IPNumToStr(ip, b);
}

std::string GetModuleFolder() {
    std::string path = krplat::ExecutablePath();
    const size_t slash = path.find_last_of('/');
    // Cutting after the slash keeps it: "/opt/app/run" gives "/opt/app/".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int FindProcessByName(const char* exeName, int skipPid, bool ownUserOnly) {
    if (!exeName || !*exeName) return 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Entries of /proc that are not purely a number are no processes; "self" parses as 0 and
        // is dropped here.
        if (pid <= 0 || *end || pid == skipPid) continue;
        if (ownUserOnly && krplat::ProcessUid(static_cast<int>(pid)) != static_cast<int>(getuid())) continue;
        const std::string exe = krplat::ProcessExecutable(static_cast<int>(pid));
        // Without a readable executable path there is no name to compare, so the process is passed
        // over.
        if (exe.empty()) continue;
        if (strcasecmp(GetFileNamePart(exe.c_str()).c_str(), exeName) == 0) {
            found = static_cast<int>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

bool KillProcessById(int pid) {
    // To kill(), zero and negative numbers mean process groups, so they are refused first.
    if (pid <= 0) return false;
    return krplat::EndProcess(pid, 2000);
}
