#pragma once
// A program folder and an update server's folder for updater tests, and
// small file helpers.

#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// The tests' update key pair: the fake web service signs with the seed, the
// program folders carry the public key.
inline const char kTestSeedHex[] = "6d92eb4f39c48ec89e188f2c645c1490c9b4305e9be30ef4b5ff7aff43f55a9c";
inline const char kTestPublicHex[] = "7b56da9a1138245259a6fc83db9760be9dd1ed3ef5ef6cbc29a42d9a2257a265";

inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// `list` with " sha256:<hex>" behind each file line of a "[Version" section:
// the digest of `bodies[name]` when given, else of the file in `dir`
// ('\' read as '/'); a line whose file is neither keeps no digest.
inline std::string WithDigests(const std::string& list, const std::string& dir,
                               const std::map<std::string, std::string>& bodies = {}) {
    std::string out;
    bool files = false;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        if (strncasecmp(line.c_str(), "[Version", 8) == 0) files = true;
        if (strncasecmp(line.c_str(), "[Script", 7) == 0) files = false;
        const size_t eq = line.rfind('=');
        if (files && !line.empty() && line[0] != '[' && eq != std::string::npos) {
            const std::string name = line.substr(0, eq);
            std::string path = name;
            for (char& c : path)
                if (c == '\\') c = '/';
            const auto it = bodies.find(name);
            if (it != bodies.end())
                line += " sha256:" + Sha256Hex(it->second);
            else if (Exists(dir + "/" + path))
                line += " sha256:" + Sha256Hex(ReadFile(dir + "/" + path));
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace updtest
