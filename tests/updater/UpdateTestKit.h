#pragma once
// A program folder and an update server's folder for updater tests, and
// small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace updtest {

inline std::string MakeTempDir(const char* tag) {
    std::string t = std::string("/tmp/kr_") + tag + "_XXXXXX";
    const char* d = mkdtemp(t.data());
    return d ? std::string(d) : std::string();
}

inline void RemoveTree(const std::string& dir) {
    if (dir.rfind("/tmp/kr_", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

inline void WriteFile(const std::string& path, const std::string& body) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) std::system(("mkdir -p '" + path.substr(0, slash) + "'").c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace updtest
