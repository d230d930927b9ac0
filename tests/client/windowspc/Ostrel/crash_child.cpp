// The start-up code up to the single instance, with the log file, then a
// store to an unmapped address whose upper half is not zero.
#include <sys/mman.h>

#include <QApplication>
#include <cstdint>

#include "AppLogFile.h"
#include "CrashReport.h"
#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "LogFile.h"
#include "OstrelApp.h"

int main(int argc, char** argv) {
    QApplication qtApp(argc, argv);
    g_KRLog.Start(&DebugOutputHook, nullptr);
    g_KRLog.ExecCommand("-o custom");
    COstrelApp app;
    if (!app.RegClassAndSingleInstanceCtrl("vnEduStage", "QuorvelTavren登录", kProductName)) return 3;
    const std::string path = krplat::DataRoot() + "/Tavren.log";
    g_pLogFile = new CLogFile(path.c_str(), true);
    SetCrashLogPath(path);
    AppLogFilePrintf("before the fault");
    // Nothing is mapped there (the address is checked free first).
    auto* p = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x00007ef000000010ULL));
    void* m = mmap(reinterpret_cast<void*>(0x00007ef000000000ULL), 4096, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) return 4;
    *p = 1;
    return 0;
}
