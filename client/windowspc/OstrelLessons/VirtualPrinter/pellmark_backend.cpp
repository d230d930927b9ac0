// The virtual printer's device: a print server backend that keeps each job
// as a PDF file in its owner's spool folder, named after the job id.
//
//   pellmark                                   lists the device
//   pellmark JOB USER TITLE COPIES OPTIONS [FILE]
//
// The device URI "pellmark:/" writes into ~/.local/share/kredu/spool of the
// job's owner; "pellmark:/FOLDER" into that folder. The server runs the
// backend as root when it is installed with mode 0700; it switches to the
// job's owner before it creates anything. The owner's name is trusted only
// because the queue's policy lets none but an authenticated local user
// create a job; even so, jobs of root and of accounts outside the login
// range are refused, and a job larger than the cap is not kept.
//
// The print server administrator's settings, "pellmark.conf" in the server's
// configuration folder ($CUPS_SERVERROOT, else /etc/cups), one per line:
//   MaxJobSize BYTES    largest spool file kept (default 256 MiB)
//   LoginUidMin UID     the login range (default UID_MIN and UID_MAX of
//   LoginUidMax UID     /etc/login.defs, else 1000 and 60000)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Exit codes the print server understands.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kCancelJob = 5;  // this job only; the queue stays up

int Error(const char* what, const std::string& detail) {
    fprintf(stderr, "ERROR: %s: %s\n", what, detail.c_str());
    return kCancelJob;
}

std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The folder the URI names, empty for the owner's own spool folder.
bool FolderOfUri(const std::string& uri, std::string* folder) {
    const std::string scheme = "pellmark:";
    if (uri.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = uri.substr(scheme.size());
    if (rest.compare(0, 3, "///") == 0) rest = rest.substr(2);
    rest = PercentDecoded(rest);
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest == "/") {
        folder->clear();
        return true;
    }
    if (rest[0] != '/' || rest.find("/../") != std::string::npos ||
        rest.compare(rest.size() - 3, 3, "/..") == 0)
        return false;
    *folder = rest;
    return true;
}

struct Settings {
    unsigned long long maxJobSize = 256ull << 20;
    unsigned long loginUidMin = 1000;
    unsigned long loginUidMax = 60000;
};

// "KEY VALUE" lines with a decimal value; other lines are skipped.
void ReadNumbers(const std::string& path, const std::string& minKey, const std::string& maxKey,
                 const char* sizeKey, Settings* s) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string key, value;
        if (!(ls >> key >> value) || key[0] == '#' ||
            value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18)
            continue;
        const unsigned long long v = std::stoull(value);
        if (key == minKey) s->loginUidMin = static_cast<unsigned long>(v);
        if (key == maxKey) s->loginUidMax = static_cast<unsigned long>(v);
        if (sizeKey && key == sizeKey) s->maxJobSize = v;
    }
}

Settings ReadSettings() {
    Settings s;
    ReadNumbers("/etc/login.defs", "UID_MIN", "UID_MAX", nullptr, &s);
    const char* root = getenv("CUPS_SERVERROOT");
    const std::string folder = root && root[0] == '/' ? root : "/etc/cups";
    ReadNumbers(folder + "/pellmark.conf", "LoginUidMin", "LoginUidMax", "MaxJobSize", &s);
    return s;
}

bool MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Copy { Done, Failed, TooLarge };

// Copies until the end of `in`; stops before more than `limit` bytes are
// written.
Copy CopyAll(int in, int out, unsigned long long limit) {
    char buf[65536];
    unsigned long long total = 0;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) return Copy::Done;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Copy::Failed;
        }
        total += static_cast<unsigned long long>(n);
        if (total > limit) return Copy::TooLarge;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return Copy::Failed;
            }
            done += w;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        puts("direct pellmark:/ \"Pellmark Virtual Printer\" \"Pellmark Virtual Printer\"");
        return kOk;
    }
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return kFailed;
    }
    char* end = nullptr;
    const long job = strtol(argv[1], &end, 10);
    if (!end || *end || job <= 0) return Error("bad job id", argv[1]);

    // The job's data is opened while the server's rights still hold.
    int in = 0;
    if (argc == 7) {
        in = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (in < 0) return Error("cannot read the job", strerror(errno));
    }
    const char* uriVar = getenv("DEVICE_URI");
    const std::string uri = uriVar ? uriVar : argv[0];
    std::string folder;
    if (!FolderOfUri(uri, &folder)) return Error("device URI names no usable folder", uri);

    const passwd* pw = getpwnam(argv[2]);
    if (!pw) return Error("unknown job owner", argv[2]);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const Settings settings = ReadSettings();
    // Root's and system accounts' homes hold what the system runs: no job
    // lands there, whoever claims to own it.
    if (uid == 0) return Error("jobs of root are not kept", argv[2]);
    if (uid < settings.loginUidMin || uid > settings.loginUidMax)
        return Error("jobs of accounts outside the login range are not kept",
                     std::string(argv[2]) + " (uid " + std::to_string(uid) + ")");
    const std::string home = pw->pw_dir ? pw->pw_dir : "";
    if (geteuid() != uid) {
        if (geteuid() != 0) return Error("cannot act as the job owner", argv[2]);
        if (setgid(gid) != 0 || initgroups(argv[2], gid) != 0 || setuid(uid) != 0 || getuid() != uid ||
            geteuid() != uid)
            return Error("cannot switch to the job owner", strerror(errno));
    }
    umask(077);
    if (folder.empty()) {
        if (home.empty() || home[0] != '/') return Error("job owner has no home folder", argv[2]);
        folder = home + "/.local/share/kredu/spool";
    }
    if (!MakeFolders(folder)) return Error("cannot make the spool folder", folder);

    int out = -1;
    std::string path;
    // A name left from an earlier server with the same job ids is never
    // overwritten.
    for (int i = 0; i < 10 && out < 0; ++i) {
        path = folder + "/" + std::to_string(job) + (i ? "-" + std::to_string(i) : "") + ".pdf";
        out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) return Error("cannot create the spool file", path + ": " + strerror(errno));
    const Copy copied = CopyAll(in, out, settings.maxJobSize);
    if (close(out) != 0 || copied != Copy::Done) {
        unlink(path.c_str());
        if (copied == Copy::TooLarge)
            return Error("job larger than MaxJobSize", std::to_string(settings.maxJobSize) + " bytes");
        return Error("cannot write the spool file", path);
    }
    fprintf(stderr, "INFO: kept as %s\n", path.c_str());
    return kOk;
}
