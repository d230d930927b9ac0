#include "KRPrintHelper.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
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

const char* OfficeSuite() {
    for (const char* p : kOfficeSuitePaths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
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
    const char* suite = OfficeSuite();
    if (!suite) return Fail(kShellNoAssociation, kErrorNoAssociation);
    const char* dest = cupsGetDefault();
    std::vector<std::string> args = {suite, "--headless"};
    if (dest && *dest) {
        args.push_back("-pt");
        args.push_back(dest);
    } else {
        args.push_back("-p");  // the suite's own default printer
    }
    args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // Not waited for: the suite prints in its own time, as the desktop's
    // print command does.
    const int rc = posix_spawn(&pid, suite, &fa, nullptr, argv.data(), environ);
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
