#include "KRPrintHelper.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace krprint {

namespace {

const char* const kPrintServerTypes[] = {"pdf", "ps",  "eps", "txt",  "text", "jpg", "jpeg", "png",
                                         "gif", "bmp", "tif", "tiff", "pnm",  "pbm", "pgm",  "ppm"};
const char* const kOfficeTypes[] = {"doc",  "docx", "docm", "dot",  "dotx", "rtf",  "odt",
                                    "ott",  "xls",  "xlsx", "xlsm", "xlt",  "xltx", "csv",
                                    "ods",  "ots",  "ppt",  "pptx", "pps",  "ppsx", "pot",
                                    "potx", "odp",  "otp",  "odg",  "wps",  "et",   "dps"};
// Where the office suite's launcher is found when installed.
const char* const kOfficeSuitePaths[] = {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                                         "/opt/libreoffice/program/soffice"};

std::string LowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why an office document was not handed over, on standard error: standard
// output carries the helper's own fixed lines.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

bool IsProgram(const std::string& path) {
    struct stat st;
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The office suite's launcher: the one TAVREN_OFFICE_SUITE names (an
// absolute path), else "soffice" in a folder of the PATH, else in one of
// the usual install folders. Empty when there is none.
std::string OfficeSuite() {
    const char* set = getenv("TAVREN_OFFICE_SUITE");
    if (set && *set) {
        if (IsProgram(set)) return set;
        Note("TAVREN_OFFICE_SUITE is no program: %s\n", set);
        return {};
    }
    const char* path = getenv("PATH");
    for (const char* p = path ? path : ""; *p;) {
        const char* colon = strchr(p, ':');
        const std::string dir(p, colon ? static_cast<size_t>(colon - p) : strlen(p));
        // Only absolute folders: a relative one would depend on where the
        // helper was started.
        if (!dir.empty() && dir[0] == '/' && IsProgram(dir + "/soffice")) return dir + "/soffice";
        if (!colon) break;
        p = colon + 1;
    }
    for (const char* p : kOfficeSuitePaths)
        if (IsProgram(p)) return p;
    return {};
}

// The default queue when it exists and accepts jobs, else empty: the suite
// would take the document and report nothing when printing fails.
std::string AcceptingDefaultQueue() {
    const char* dest = cupsGetDefault();
    if (!dest || !*dest) {
        Note("no default printer: %s\n", cupsLastErrorString());
        return {};
    }
    const std::string name = dest;
    cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
    if (!d) {
        Note("printer not found: %s\n", name.c_str());
        return {};
    }
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", d->num_options, d->options);
    const bool ok = accepting && strcmp(accepting, "true") == 0;
    cupsFreeDests(1, d);
    if (!ok) {
        Note("printer does not accept jobs: %s\n", name.c_str());
        return {};
    }
    return name;
}

ShellResult Fail(int shell, long error) {
    return ShellResult{shell, error};
}

ShellResult PrintThroughServer(const std::string& path) {
    const char* dest = cupsGetDefault();
    if (!dest || !*dest) return Fail(kShellPrintFailed, kErrorGenFailure);
    const std::string title = BaseName(path);
    const int job = cupsPrintFile(dest, path.c_str(), title.c_str(), 0, nullptr);
    if (job <= 0) return Fail(kShellPrintFailed, kErrorGenFailure);
    return ShellResult{kShellOk, 0};
}

ShellResult PrintThroughOfficeSuite(const std::string& path) {
    const std::string suite = OfficeSuite();
    if (suite.empty()) return Fail(kShellNoAssociation, kErrorNoAssociation);
    const std::string dest = AcceptingDefaultQueue();
    if (dest.empty()) return Fail(kShellPrintFailed, kErrorGenFailure);
    std::vector<std::string> args = {suite, "--headless", "-pt", dest, path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // Not waited for: the suite prints in its own time, as the desktop's
    // print command does.
    const int rc = posix_spawn(&pid, suite.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Fail(kShellPrintFailed, kErrorGenFailure);
    return ShellResult{kShellOk, 0};
}

}  // namespace

int MapExitCode(long code) {
    if (code >= 0 && code <= 253) return static_cast<int>(code);
    if (code == kErrorNoAssociation) return kExitNoAssociation;
    if (code == -1) return kExitBadArguments;
    return kExitPrintFailed;
}

DocKind KindOf(const std::string& path) {
    const std::string ext = LowerExtension(path);
    if (ext.empty()) return DocKind::None;
    for (const char* e : kPrintServerTypes)
        if (ext == e) return DocKind::PrintServer;
    for (const char* e : kOfficeTypes)
        if (ext == e) return DocKind::OfficeSuite;
    return DocKind::None;
}

ShellResult ShellPrint(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) return Fail(kShellAccessDenied, kErrorAccessDenied);
        return Fail(kShellFileNotFound, kErrorFileNotFound);
    }
    if (!S_ISREG(st.st_mode)) return Fail(kShellNoAssociation, kErrorNoAssociation);
    if (access(path.c_str(), R_OK) != 0) return Fail(kShellAccessDenied, kErrorAccessDenied);
    const DocKind kind = KindOf(path);
    if (kind == DocKind::None) return Fail(kShellNoAssociation, kErrorNoAssociation);
    // Absolute, so that no printing program can take a name beginning with
    // '-' for an option.
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(path, ec).string();
    if (ec || abs.empty()) return Fail(kShellFileNotFound, kErrorFileNotFound);
    return kind == DocKind::PrintServer ? PrintThroughServer(abs) : PrintThroughOfficeSuite(abs);
}

void PrintLog(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
    fflush(stdout);
}

int PrinterDocumentMain(int argc, char** argv) {
    // argv[0] is the program; the document path must be the one argument.
    const int count = argc - 1;
    if (count != 1) {
        for (int i = 1; i < argc; ++i) PrintLog("argc:%d,argv[%d]:%s", count, i - 1, argv[i]);
        return kExitBadArguments;
    }
    const std::string path = argv[1];
    PrintLog("Printer FileName:%s", path.c_str());
    const ShellResult r = ShellPrint(path);
    PrintLog("Printer Shell Execute Error.ErrCode:%d", r.shellCode);
    if (r.shellCode > 32) return kExitPrinted;
    return MapExitCode(r.lastError);
}

}  // namespace krprint
