/*
 * Prints one document on the default CUPS queue, choosing the route by its file extension.
 * PrinterDocumentMain checks the arguments and calls ShellPrint, which tests the file and then
 * either submits it directly or has an office suite turn it into a PDF first. The suite runs as a
 * child process in its own process group, inside a temporary job folder, and its PDF is submitted
 * before that folder is deleted. Outcomes travel back as a ShellResult, whose shell code decides
 * success and whose error code becomes the exit code through MapExitCode.
 */
#include "KRPrintHelper.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the suite
// inherits the helper's environment.
extern char** environ;

namespace krprint {

namespace {

// Entries are compared with the result of LowerExtension, so they must be lower case and without a
// dot. KindOf searches this table before kOfficeTypes.
const char* const kPrintServerTypes[] = {"pdf", "ps",  "eps", "txt",  "text", "jpg", "jpeg", "png",
                                         "gif", "bmp", "tif", "tiff", "pnm",  "pbm", "pgm",  "ppm"};
const char* const kOfficeTypes[] = {"doc",  "docx", "docm", "dot",  "dotx", "rtf",  "odt",
                                    "ott",  "xls",  "xlsx", "xlsm", "xlt",  "xltx", "csv",
                                    "ods",  "ots",  "ppt",  "pptx", "pps",  "ppsx", "pot",
                                    "potx", "odp",  "otp",  "odg",  "wps",  "et",   "dps"};
// Where the office suite's launcher is found when installed.
const char* const kOfficeSuitePaths[] = {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                                         "/opt/libreoffice/program/soffice"};

// A path without a slash comes back whole; "/tmp/a.pdf" gives "a.pdf", and a path ending in a
// slash gives an empty name.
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

// The absolute path matters because posix_spawn does no PATH search. The regular-file test is
// needed since a searchable folder passes X_OK too; stat follows symbolic links, so a link to a
// launcher counts.
bool IsProgram(const std::string& path) {
    struct stat st;
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The default queue when it exists and accepts jobs, else empty: the suite
// would take the document and report nothing when printing fails.
std::string AcceptingDefaultQueue() {
    const char* dest = cupsGetDefault();
    if (!dest || !*dest) {
        Note("no default printer: %s\n", cupsLastErrorString());
        return {};
    }
    // Copied first because cupsGetDefault returns storage owned by the library, and QueueAccepts
    // makes further CUPS calls.
    const std::string name = dest;
    return QueueAccepts(name) ? name : std::string();
}

// Pairs the shell code, which is logged, with the error code, from which the exit code is made.
ShellResult Fail(int shell, long error) {
    return ShellResult{shell, error};
}

// Needs no QueueAccepts call beforehand, as the job id already shows a refusal. No default queue
// and a refused job give the same result, exit code 31.
ShellResult PrintThroughServer(const std::string& path) {
    const char* dest = cupsGetDefault();
    if (!dest || !*dest) return Fail(kShellPrintFailed, kErrorGenFailure);
    if (SubmitToQueue(dest, path) <= 0) return Fail(kShellPrintFailed, kErrorGenFailure);
    return ShellResult{kShellOk, 0};
}

// The suite is looked up before the queue, so a machine with neither reports a missing association
// (exit code 254), not a print failure. The queue is checked before the conversion, so no suite is
// started for a printer that takes no jobs.
ShellResult PrintThroughOfficeSuite(const std::string& path) {
    const std::string suite = FindOfficeSuite();
    if (suite.empty()) return Fail(kShellNoAssociation, kErrorNoAssociation);
    const std::string dest = AcceptingDefaultQueue();
    if (dest.empty()) return Fail(kShellPrintFailed, kErrorGenFailure);
    // The callback stays true, so this call sets no time limit on the suite. NoSuite is still
    // possible here because the conversion looks the launcher up again.
    switch (PrintOfficeToQueue(path, dest, [] { return true; })) {
        case OfficeRun::Done:
            return ShellResult{kShellOk, 0};
        case OfficeRun::NoSuite:
            return Fail(kShellNoAssociation, kErrorNoAssociation);
        case OfficeRun::Failed:
        case OfficeRun::Stopped:
            break;
    }
    return Fail(kShellPrintFailed, kErrorGenFailure);
}

// One budget for both waits after SIGTERM: for the suite itself and then for the rest of its
// group.
constexpr int kOfficeGraceMs = 3000;

// A file URL of an absolute path, for the office suite's profile option.
std::string FileUrl(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (isalnum(c) || strchr("/-._~", c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Waits for the suite; when `keepRunning` turns false, ends it and all it
// started, SIGTERM first. Whatever it left behind in its group goes too.
OfficeRun WaitForOfficeSuite(pid_t pid, const std::function<bool()>& keepRunning) {
    // The pid must lead its own process group, as StartOfficeSuite arranges with ownGroup, because
    // the signals below go to -pid, which means the whole group. The suite is polled every 20 ms,
    // and keepRunning is asked before each poll, so a suite that ends just as it turns false is
    // reported as Stopped.
    int status = 0;
    bool ended = false;
    while (!ended && keepRunning()) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended) {
        // The leader has been reaped, but processes it started may still be in the group. With
        // none left the call just fails, which is harmless.
        kill(-pid, SIGKILL);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OfficeRun::Done;
        Note("office suite ended with status 0x%x\n", status);
        return OfficeRun::Failed;
    }
    // SIGTERM lets the suite close down by itself before the SIGKILL below.
    kill(-pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOfficeGraceMs);
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Signal 0 delivers nothing and only tests whether the group still has members. The same
    // deadline applies, so both loops together last about 3 seconds at most.
    while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
    // A leader that outlived the grace time is reaped here after the SIGKILL, so that no zombie
    // stays behind.
    if (!ended) waitpid(pid, &status, 0);
    return OfficeRun::Stopped;
}

}  // namespace

std::string FindOfficeSuite() {
    // An empty variable counts as unset. One that is set but names no program ends the search with
    // an empty result: neither the PATH nor the fixed folders are tried.
    const char* set = getenv("TAVREN_OFFICE_SUITE");
    if (set && *set) {
        if (IsProgram(set)) return set;
        Note("TAVREN_OFFICE_SUITE is no program: %s\n", set);
        return {};
    }
    const char* path = getenv("PATH");
    // Splits the PATH at its colons: "/usr/bin::/opt/x" gives "/usr/bin", an empty entry that is
    // skipped, and "/opt/x". An unset PATH skips the loop.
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

pid_t StartOfficeSuite(const std::string& suite, const std::vector<std::string>& args, bool ownGroup, bool quiet) {
    std::vector<std::string> all = {suite};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change again before the spawn.
    // The list has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added, so descriptor 1 is already /dev/null when
        // it is copied to 2.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        // Group 0 means that the child's own pid becomes the group id. The flag is needed as well,
        // since the group setting is ignored without it.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, suite.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool QueueAccepts(const std::string& queue) {
    cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
    if (!d) {
        Note("printer not found: %s\n", queue.c_str());
        return false;
    }
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", d->num_options, d->options);
    // The option string belongs to `d`, so it is compared before the destination is freed. A queue
    // that does not report this attribute counts as not accepting.
    const bool ok = accepting && strcmp(accepting, "true") == 0;
    cupsFreeDests(1, d);
    if (!ok) Note("printer does not accept jobs: %s\n", queue.c_str());
    return ok;
}

int SubmitToQueue(const std::string& queue, const std::string& path) {
    const std::string title = BaseName(path);
    const int job = cupsPrintFile(queue.c_str(), path.c_str(), title.c_str(), 0, nullptr);
    return job > 0 ? job : 0;
}

OfficeRun ConvertWithOfficeSuite(const std::string& file, const std::function<bool()>& keepRunning,
                                 const std::function<bool(const std::string& pdf)>& deliver) {
    const std::string suite = FindOfficeSuite();
    if (suite.empty()) return OfficeRun::NoSuite;
    const char* tmp = getenv("TMPDIR");
    // A relative TMPDIR is passed over for /tmp, because FileUrl needs an absolute path. mkdtemp
    // replaces the X's in this string and creates the folder for this user only.
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/krprint-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        Note("job folder: %s\n", strerror(errno));
        return OfficeRun::Failed;
    }
    const std::string jobDir = tmpl;
    const std::string outDir = jobDir + "/out";
    mkdir(outDir.c_str(), 0700);
    const std::vector<std::string> args = {"-env:UserInstallation=" + FileUrl(jobDir + "/profile"),
                                           "--headless",
                                           "--norestore",
                                           "--nologo",
                                           "--nolockcheck",
                                           "--convert-to",
                                           "pdf",
                                           "--outdir",
                                           outDir,
                                           file};
    OfficeRun result = OfficeRun::Failed;
    // WaitForOfficeSuite depends on the own group, and the quiet flag keeps the suite's output out
    // of the helper's standard output.
    const pid_t pid = StartOfficeSuite(suite, args, true, true);
    if (pid <= 0) {
        Note("cannot start %s: %s\n", suite.c_str(), strerror(errno));
    } else {
        result = WaitForOfficeSuite(pid, keepRunning);
        if (result == OfficeRun::Done) {
            // The suite exits 0 also when it converted nothing.
            std::string pdf;
            // With an error code the iterator does not throw: a folder that cannot be read looks
            // empty and ends as "made no PDF".
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(outDir, ec))
                if (e.path().extension() == ".pdf") pdf = e.path().string();
            // Only the last extension is replaced, so "report.v2.docx" becomes "report.v2.pdf".
            // SubmitToQueue takes the job title from this name.
            const std::string titled = outDir + "/" + std::filesystem::path(file).stem().string() + ".pdf";
            if (pdf.empty()) {
                Note("office suite made no PDF of %s\n", file.c_str());
                result = OfficeRun::Failed;
            } else {
                // Titled after the document, as the suite would title it.
                if (pdf != titled) rename(pdf.c_str(), titled.c_str());
                // `deliver` must be finished with the PDF when it returns, as the folder is
                // removed right after.
                if (!deliver(titled)) result = OfficeRun::Failed;
            }
        }
    }
    std::error_code ec;
    // Reached for every result once the folder exists. The error code keeps a failed removal from
    // throwing and leaves the result as it is.
    std::filesystem::remove_all(jobDir, ec);
    return result;
}

OfficeRun PrintOfficeToQueue(const std::string& file, const std::string& queue,
                             const std::function<bool()>& keepRunning, int* job) {
    return ConvertWithOfficeSuite(file, keepRunning, [&](const std::string& pdf) {
        // The id is stored even when it is 0 for a refused job. If the conversion fails earlier,
        // this callback does not run and `job` keeps its old value.
        const int id = SubmitToQueue(queue, pdf);
        if (job) *job = id;
        if (id > 0) return true;
        Note("print to %s: %s\n", queue.c_str(), cupsLastErrorString());
        return false;
    });
}

std::string LowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder, so "/a.b/file" has no extension. "X.PDF"
    // gives "pdf", "a.tar.gz" gives "gz", and a trailing dot gives an empty string.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

int MapExitCode(long code) {
    // An exit status has 8 bits, so 1155 passed on unchanged would arrive as 131. The range stops
    // at 253 to keep 254 and 255 for the two cases below.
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
        // stat reports EACCES when a folder on the way may not be searched. A file that is itself
        // unreadable passes stat and is caught by access() below.
        if (errno == EACCES) return Fail(kShellAccessDenied, kErrorAccessDenied);
        return Fail(kShellFileNotFound, kErrorFileNotFound);
    }
    // Folders, devices and pipes are turned away before the name is looked at, even if it ends in
    // ".pdf".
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
    // The text is written with fputs because it may hold a file name with a '%', which must not be
    // read as a format again. Text beyond 1023 characters is cut off.
    fputs(buf, stdout);
    fflush(stdout);
}

int PrinterDocumentMain(int argc, char** argv) {
    // argv[0] is the program; the document path must be the one argument.
    const int count = argc - 1;
    if (count != 1) {
        // Indexes are logged without the program name: for two arguments the lines begin with
        // "argc:2,argv[0]" and "argc:2,argv[1]". With no argument nothing is logged.
        for (int i = 1; i < argc; ++i) PrintLog("argc:%d,argv[%d]:%s", count, i - 1, argv[i]);
        return kExitBadArguments;
    }
    const std::string path = argv[1];
    PrintLog("Printer FileName:%s", path.c_str());
    const ShellResult r = ShellPrint(path);
    PrintLog("Printer Shell Execute Error.ErrCode:%d", r.shellCode);
    // Success is 42, and the log line above is written for it too. Failures go by lastError: a
    // type nobody prints has shell code 31 but error 1155, so the exit code is 254, while a failed
    // print has 29 and 31 and exits with 31.
    if (r.shellCode > 32) return kExitPrinted;
    return MapExitCode(r.lastError);
}

}  // namespace krprint
