// updsign keygen SECRET PUBLIC
//   makes a new key pair: SECRET (the seed, mode 0600, never leaves the
//   signing machine) and PUBLIC (what ships as KRUpdate.pub).
// updsign sign SECRET LIST
//   writes the SHA-256 of every file the list names (found beside the list,
//   '\' read as '/') into its line as "sha256:<hex>", then the signature of
//   the whole list into LIST.sig. Run it after every change to the list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "UpdateLogic.h"
#include "UpdateTrust.h"

using namespace krupdate;

namespace {

bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// Written to a temporary file and renamed, so a reader never sees half.
bool WriteAll(const std::string& path, const std::string& body, mode_t mode) {
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ok = close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool StartsNoCase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// The list with the digest of each file line put in (an old one replaced).
bool AddDigests(const std::string& list, const std::string& folder, std::string& out) {
    out.clear();
    bool files = false;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\n', at);
        const bool lastLine = end == std::string::npos;
        if (lastLine) end = list.size();
        std::string line = list.substr(at, end - at);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        if (StartsNoCase(line, "[Version")) files = true;
        else if (StartsNoCase(line, "[Script")) files = false;
        const size_t eq = line.rfind('=');
        if (files && !line.empty() && line[0] != '[' && eq != std::string::npos) {
            std::string name;
            if (!ConfineName(line.substr(0, eq), name)) {
                fprintf(stderr, "updsign: %s: name leaves the folder\n", line.c_str());
                return false;
            }
            std::string value = line.substr(eq + 1);
            const size_t old = value.find(" sha256:");
            if (old != std::string::npos) value.erase(old, std::min(value.size() - old, size_t{8 + 64}));
            const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            const std::string digest = fd >= 0 ? Sha256OfFd(fd) : std::string();
            if (fd >= 0) close(fd);
            if (digest.empty()) {
                fprintf(stderr, "updsign: %s/%s cannot be read\n", folder.c_str(), name.c_str());
                return false;
            }
            line = line.substr(0, eq + 1) + value + " sha256:" + digest;
        }
        out += line;
        if (cr) out += '\r';
        if (!lastLine) out += '\n';
        at = end + 1;
    }
    return true;
}

int Usage() {
    fprintf(stderr, "usage: updsign keygen SECRET PUBLIC\n       updsign sign SECRET LIST\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "keygen") {
        SecretSeed seed;
        PublicKey key;
        if (!MakeKeyPair(seed, key) || !WriteAll(argv[2], HexText(seed.data(), seed.size()) + "\n", 0600) ||
            !WriteAll(argv[3], HexText(key.data(), key.size()) + "\n", 0644)) {
            fprintf(stderr, "updsign: key pair not written\n");
            return 1;
        }
        return 0;
    }
    if (cmd != "sign") return Usage();
    std::string seedText, list, signedList;
    SecretSeed seed;
    if (!ReadAll(argv[2], seedText) || !ParseHexKey(seedText, seed.data(), seed.size())) {
        fprintf(stderr, "updsign: %s is not a secret key\n", argv[2]);
        return 1;
    }
    const std::string listPath = argv[3];
    const size_t slash = listPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : listPath.substr(0, slash);
    if (!ReadAll(listPath, list) || !AddDigests(list, folder, signedList)) return 1;
    const std::string sig = SignList(signedList, seed);
    if (sig.empty() || !WriteAll(listPath, signedList, 0644) ||
        !WriteAll(listPath + kSignatureSuffix, sig + "\n", 0644)) {
        fprintf(stderr, "updsign: %s not signed\n", listPath.c_str());
        return 1;
    }
    return 0;
}
