#include "LessonFileService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "KRLog.h"
#include "KRPlatform.h"
#include "LessonFileControl.h"
#include "LessonFileEdit.h"

namespace {

void ConsoleOut(const char* text) {
    fputs(text, stdout);
}

int LogToConsole(const char* line, void*) {
    return printf("%s", line);
}

int64_t RealTimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void OnProcessExit() {
    fputs("program exit!\n", stdout);
    fflush(stdout);
}

}  // namespace

int RunLessonFileCommandLine(int argc, const char* const* argv) {
    int line = 212;
    if (argc == 3) {
        if (std::strcmp(argv[1], "-cef") == 0) {
            CheckEduFile(argv[2]);
            return 0;
        }
        if (std::strcmp(argv[1], "-TcpControl") == 0) {
            // The number selects the small media ports; it is not a port.
            ControlServer(LessonFileConfigFromEnv(std::strtol(argv[2], nullptr, 10) != 0));
            return 0;
        }
        line = 199;
    } else if (argc == 4) {
        if (std::strcmp(argv[1], "-o2n") == 0) {
            ConvertOldToNew(argv[2], argv[3]);
            return 0;
        }
        line = 185;
    }
    EduConsolePrint("input param invalid! %d\n", line);
    EduConsolePrint("program exit!\n");
    return -1;
}

void RemoveStaleEditFiles(int64_t startNs) {
    // The folders our edits wrote to are listed in the data root; what a
    // killed run left there (a cut of hundreds of megabytes) goes now.
    if (!krplat::MakeDirs(krplat::DataRoot())) return;
    SetEduTempRegistry(krplat::DataRoot() + "/LessonFileService.tmpdirs");
    const int removed = RemoveStaleEduTemps(startNs);
    if (removed > 0)
        KRLOG("LessonFileService", 4, "removed %d stale temporary files of earlier edits\n", removed);
}

int LessonFileServiceMain(int argc, char** argv) {
    const int64_t startNs = RealTimeNs();
    // Line buffering keeps our texts and the logger's lines in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    SetEduConsole(ConsoleOut);
    if (g_KRLog.Start(LogToConsole, nullptr)) g_KRLog.ExecCommand("-o custom");
    std::atexit(OnProcessExit);
    if (argc == 3 || argc == 4) RemoveStaleEditFiles(startNs);
    const int rc = RunLessonFileCommandLine(argc, argv);
    fflush(stdout);
    return rc == -1 ? LESSONFILE_EXIT_INVALID : rc;
}
