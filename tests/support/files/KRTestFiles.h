#pragma once
// Small file helpers for tests.

#include <fstream>
#include <sstream>
#include <string>

namespace krtest {

// The whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace krtest
