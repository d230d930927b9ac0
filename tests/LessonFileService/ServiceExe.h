#pragma once
// Where the built LessonFileService program is: $KR_BIN_DIR, else bin/
// beside the test's own folder; and the environment a test starts it with.

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

inline std::string ServicePath() {
    const char* bin = getenv("KR_BIN_DIR");
    if (bin && *bin) return std::string(bin) + "/LessonFileService";
    char self[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/../bin/LessonFileService";
}

// This process's environment less the variables that start with one of
// `drop`, with the service's settings file and log in `dataRoot`: beside
// the program they would be one file for every test process on the machine.
class ServiceEnv {
public:
    explicit ServiceEnv(const std::string& dataRoot, std::initializer_list<const char*> drop = {}) {
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            bool keep = v.rfind("TAVREN_INI=", 0) != 0 && v.rfind("TAVREN_DATA_ROOT=", 0) != 0;
            for (const char* d : drop) keep = keep && v.rfind(d, 0) != 0;
            if (keep) m_vars.push_back(v);
        }
        Add("TAVREN_DATA_ROOT=" + dataRoot);
    }
    void Add(const std::string& nameValue) { m_vars.push_back(nameValue); }
    // Valid until the next Add.
    char** Get() {
        m_ptrs.clear();
        for (std::string& v : m_vars) m_ptrs.push_back(v.data());
        m_ptrs.push_back(nullptr);
        return m_ptrs.data();
    }

private:
    std::vector<std::string> m_vars;
    std::vector<char*> m_ptrs;
};
