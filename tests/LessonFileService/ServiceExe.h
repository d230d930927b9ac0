#pragma once
// Where the built LessonFileService program is: $KR_BIN_DIR, else bin/
// beside the test's own folder.

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string ServicePath() {
    const char* bin = getenv("KR_BIN_DIR");
    if (bin && *bin) return std::string(bin) + "/LessonFileService";
    char self[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/../bin/LessonFileService";
}
