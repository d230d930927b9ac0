// Run by the system-function tests under names and in folders they choose:
//   paths  prints GetProgramPathWithExt of ".ini", ".log", ".krdb", ".dat"
//   spare  prints KillProcess(<own file name>, spare self)
//   wait   waits until it is ended
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "WinUtility.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (strcmp(argv[1], "paths") == 0) {
        for (const char* ext : {".ini", ".log", ".krdb", ".dat"})
            printf("%s\n", GetProgramPathWithExt(ext).c_str());
        return 0;
    }
    if (strcmp(argv[1], "spare") == 0) {
        const std::string self = argv[0];
        printf("%d\n", KillProcess(self.substr(self.find_last_of('/') + 1).c_str(), true));
        return 0;
    }
    if (strcmp(argv[1], "wait") == 0) {
        for (;;) pause();
    }
    return 2;
}
