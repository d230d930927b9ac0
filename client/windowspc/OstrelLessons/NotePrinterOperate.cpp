/*
 * Prints a document to the virtual CUPS queue, or has an office suite write its PDF where there is
 * no queue, and finds the resulting file in the spool folder. Printing leaves either a job id in
 * m_lastJob or a path in m_fallbackSpoolFile, and GetSpecifySpoolFileName picks the file from
 * these. The folder has to be cleared before printing, since names that resisted deletion are
 * remembered and skipped. Waits and office runs watch m_running, and the print methods return 7
 * once it is cleared. The remaining methods install and repair the queue and switch the user's
 * default printer.
 */
#include "NotePrinterOperate.h"

#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "KRLog.h"
#include "KRPlatform.h"
#include "KRPrintHelper.h"
#include "KRTiming.h"
#include "NoteDocimgUpdata.h"

extern char** environ;

const char* const kVirtualPrinterName = "Pellmark_Virtual_Printer";
const char* const kVirtualPrinterInfo = "Pellmark Virtual Printer";
// The scheme before the colon has to stay the same as the "pellmark" that BackendInstalled and
// CheckRedirectionPrinterReg look for.
const char* const kVirtualPrinterUri = "pellmark:/";
const char* const kVirtualPrinterPolicy = "pellmark-local";

namespace {

namespace fs = std::filesystem;

const char* const kModule = "CNotePrinterOperate";

// A relative XDG_DATA_HOME is ignored, as the XDG rules ask. With only HOME=/home/u set, the
// folder is /home/u/.local/share/kredu/spool.
std::string DefaultSpoolDirectory() {
    const char* data = getenv("XDG_DATA_HOME");
    std::string base;
    if (data && data[0] == '/') {
        base = data;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/kredu/spool";
}

// Runs a print server tool by absolute path with its output caught; the exit
// code, or -1 when it did not start or end within `seconds`.
int RunTool(const std::vector<std::string>& args, std::string* output, int seconds) {
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child, which gets just the
    // duplicates made below as its output and error streams.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> all = args;
    // These pointers lead into the strings of `all`, which must stay alive and unchanged until the
    // spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A tool that reads its standard input gets end of file at once instead of waiting for an
    // answer nobody can give.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        if (output) *output = std::string("cannot start ") + args[0] + ": " + strerror(rc);
        return -1;
    }
    // Reads must not block, because the loop takes turns between emptying the pipe, asking whether
    // the child has ended and watching the clock. Emptying it each round also keeps a talkative
    // tool from stalling on a full pipe.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string out;
    int status = 0;
    bool ended = false;
    while (!ended) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child may have written more between the last read and its end, so the pipe is
            // emptied once again before leaving.
            ended = true;
            while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            // After the kill, the blocking waitpid collects the child so that no zombie process
            // stays behind.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(pipefd[0]);
            if (output) *output = out + " (no answer in time)";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(pipefd[0]);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (output) *output = out;
    // A tool ended by a signal has no exit code and counts as -1, like one that did not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Expects the extension in lower case and without its dot: "docx" matches, ".docx" and "DOCX" do
// not.
bool IsOfficeExtension(const std::string& ext) {
    static const char* const kTypes[] = {"doc", "docx", "xls", "xlsx", "ppt", "pptx"};
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return ext == t; });
}

// Job id and copy number of a spool name "ID.pdf" or "ID-N.pdf"; false for
// any other name.
bool SpoolJobOf(const std::string& name, long* job, long* copy) {
    // Five characters are the least that leave one before ".pdf".
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pdf") != 0) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const size_t dash = stem.find('-');
    // "12-3.pdf" gives job 12, copy 3, and "12.pdf" gives job 12, copy 0, since without a dash the
    // whole stem is the id. "12-3-4.pdf" is refused, because "3-4" is not a number.
    const std::string id = stem.substr(0, dash);
    const std::string n = dash == std::string::npos ? "0" : stem.substr(dash + 1);
    // At most nine digits, so the largest value is 999999999 and stol cannot overflow even where
    // long has 32 bits.
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() < 10 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(id) || !digits(n)) return false;
    *job = std::stol(id);
    *copy = std::stol(n);
    return true;
}

// The names are gathered before anything is done with them, so callers can delete files without
// disturbing an open directory read. A folder that is absent or unreadable gives an empty list.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

}  // namespace

// The exchange is taken as it stands at construction. While it is null, Convert skips both the
// upload and the document record.
CNotePrinterOperate::CNotePrinterOperate() : m_spoolDir(DefaultSpoolDirectory()), m_exchange(g_DocumentUpdate) {}

// Also returns 0 when the print server does not answer; Convert then goes on as if there were no
// queue.
int CNotePrinterOperate::CheckSpecifyPrinter() {
    cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, kVirtualPrinterName, nullptr);
    if (!d) {
        KRLOG(kModule, 0, "Check Specify Printer FALSE\n");
        return 0;
    }
    cupsFreeDests(1, d);
    KRLOG(kModule, 0, "Check Specify Printer TRUE\n");
    return 1;
}

namespace {
// True when the print server lists a device of our backend, which it does
// only when the backend is installed.
bool BackendInstalled(std::string* why) {
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_DEVICES);
    // Limits the search to our scheme, so the server does not have to run its other backends, such
    // as those that search the network for printers.
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "include-schemes", nullptr, "pellmark");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "timeout", 10);
    ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
    bool found = false;
    for (ipp_attribute_t* a = resp ? ippFindAttribute(resp, "device-uri", IPP_TAG_URI) : nullptr; a && !found;
         a = ippFindNextAttribute(resp, "device-uri", IPP_TAG_URI)) {
        const char* uri = ippGetString(a, 0, nullptr);
        found = uri && strncmp(uri, "pellmark:", 9) == 0;
    }
    *why = !resp || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? cupsLastErrorString() : "no pellmark device";
    // Freed only now because `uri` points into the response. The request needs no freeing here:
    // cupsDoRequest has done that.
    ippDelete(resp);
    return found;
}
}  // namespace

// Returns 1 whether or not a queue was added, with the reason for a failure in the log. A caller
// learns the outcome by asking CheckSpecifyPrinter again, as Convert does.
int CNotePrinterOperate::InstallVirtualPrinter() {
    if (CheckSpecifyPrinter()) return 1;
    // The print server lists our device only when the backend is installed.
    std::string why;
    if (!BackendInstalled(&why)) {
        KRLOG(kModule, 6, "[Printer]Install Printer Invalid, backend not installed: %s\n", why.c_str());
        return 1;
    }
    const std::string ppd = krplat::ProgramFolder() + "/Pellmark.ppd";
    if (access(ppd.c_str(), R_OK) != 0) {
        KRLOG(kModule, 6, "[Printer]Install Printer Invalid, no PPD: %s\n", ppd.c_str());
        return 1;
    }
    // Only with the policy that makes the print server authenticate who
    // creates a job: the backend trusts the job's user name. Where the
    // server lacks the policy the queue is not added.
    std::string out;
    // The place of -E matters: after -p it enables the queue and lets it accept jobs, whereas
    // before -p it would ask for an encrypted connection. The arguments go to the tool as they
    // are, with no shell between.
    const int rc = RunTool({"/usr/sbin/lpadmin", "-p", kVirtualPrinterName, "-D", kVirtualPrinterInfo, "-E",
                            "-v", kVirtualPrinterUri, "-P", ppd, "-o",
                            std::string("printer-op-policy=") + kVirtualPrinterPolicy},
                           &out, 60);
    if (rc != 0)
        KRLOG(kModule, 6, "[Printer]Install Printer Invalid, ErrCode=%d: %s\n", rc, out.c_str());
    else
        KRLOG(kModule, 0, "[Printer]Install Printer Success\n");
    return 1;
}

namespace {
// The queue's operation policy as the print server reports it; empty when
// it cannot be asked.
std::string QueuePolicy(const char* queue) {
    char uri[HTTP_MAX_URI];
    // Builds the printer's address with the queue name encoded, so a character with a meaning in
    // addresses cannot change the path.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s", queue);
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-op-policy");
    ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
    ipp_attribute_t* a = resp ? ippFindAttribute(resp, "printer-op-policy", IPP_TAG_NAME) : nullptr;
    const char* policy = a ? ippGetString(a, 0, nullptr) : nullptr;
    // Copied into a string before the response is deleted, because the attribute's text belongs to
    // the response.
    std::string out = policy ? policy : "";
    ippDelete(resp);
    return out;
}
}  // namespace

// Brings the queues whose names begin with the virtual printer's name back to a working state:
// device, policy, accepting, enabled. Each repair stands alone, so a failed one is logged and the
// next is still tried. The result is 0 only when the printers could not be listed.
int CNotePrinterOperate::CheckRedirectionPrinterReg() {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // An empty list is no error in itself, as a system may have no printers; only the status of
    // the last request tells the two apart.
    if (n == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        KRLOG(kModule, 6, "CheckRedirectionPrinterReg,Open Key Error.ErrCode:%d\n",
              static_cast<int>(cupsLastError()));
        return 0;
    }
    const size_t prefix = strlen(kVirtualPrinterName);
    for (int i = 0; i < n; ++i) {
        const cups_dest_t& d = dests[i];
        // An instance is a saved set of options for the same queue, so repairing it as well would
        // repeat the work. A name such as "Pellmark_Virtual_Printer_2" passes the prefix test and
        // is repaired too.
        if (d.instance || strncmp(d.name, kVirtualPrinterName, prefix) != 0) continue;
        KRLOG(kModule, 0, "Enum Sub Keys,KeyName:%s\n", d.name);
        const char* uri = cupsGetOption("device-uri", d.num_options, d.options);
        const char* accepting = cupsGetOption("printer-is-accepting-jobs", d.num_options, d.options);
        const char* state = cupsGetOption("printer-state", d.num_options, d.options);
        KRLOG(kModule, 0, "%s->device-uri:%s\n", d.name, uri ? uri : "");
        std::string out;
        if (!uri || strncmp(uri, "pellmark:", 9) != 0) {
            const int rc = RunTool({"/usr/sbin/lpadmin", "-p", d.name, "-v", kVirtualPrinterUri}, &out, 60);
            if (rc != 0) KRLOG(kModule, 6, "Device Modify Error.ErrCode:%d %s\n", rc, out.c_str());
        }
        // A queue from an older install lets anyone send jobs in any name.
        if (QueuePolicy(d.name) != kVirtualPrinterPolicy) {
            const int rc = RunTool({"/usr/sbin/lpadmin", "-p", d.name, "-o",
                                    std::string("printer-op-policy=") + kVirtualPrinterPolicy},
                                   &out, 60);
            if (rc != 0) KRLOG(kModule, 6, "Policy Modify Error.ErrCode:%d %s\n", rc, out.c_str());
        }
        if (!accepting || strcmp(accepting, "true") != 0) {
            const int rc = RunTool({"/usr/sbin/cupsaccept", d.name}, &out, 60);
            if (rc != 0) KRLOG(kModule, 6, "Accept Modify Error.ErrCode:%d %s\n", rc, out.c_str());
        }
        if (state && atoi(state) == IPP_PSTATE_STOPPED) {
            const int rc = RunTool({"/usr/sbin/cupsenable", d.name}, &out, 60);
            if (rc != 0) KRLOG(kModule, 6, "Enable Modify Error.ErrCode:%d %s\n", rc, out.c_str());
        }
    }
    cupsFreeDests(n, dests);
    return 1;
}

// The size has to cover the closing zero: a path of 20 characters needs 21 bytes. When it does not
// fit, the buffer is left untouched.
int CNotePrinterOperate::GetSpoolDirectory(char* buffer, size_t size) const {
    if (!buffer || m_spoolDir.size() + 1 > size) {
        KRLOG(kModule, 0, "Reg SpoolDir Len To Small.[%s]\n", kVirtualPrinterName);
        return 0;
    }
    memcpy(buffer, m_spoolDir.c_str(), m_spoolDir.size() + 1);
    return 1;
}

// Makes `name` the user's default and remembers the old one for RestoreDefaultPrinter. If it
// already is the default, the call returns 1 and changes neither `previous` nor the remembered
// state. An empty name leaves no printer marked, which restores a user who had no default.
int CNotePrinterOperate::SwapDefaultPrinter(const std::string& name, std::string* previous) {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::string current;
    for (int i = 0; i < n; ++i)
        if (dests[i].is_default && !dests[i].instance) current = dests[i].name;
    // CUPS treats queue names without regard to case, so "office" and "Office" are one printer.
    if (strcasecmp(current.c_str(), name.c_str()) == 0) {
        cupsFreeDests(n, dests);
        return 1;
    }
    // Stays false when a name was given but no queue bears it; nothing is then written and the
    // call fails, so the user's default is not lost.
    bool named = name.empty();
    for (int i = 0; i < n; ++i) {
        dests[i].is_default = !name.empty() && !dests[i].instance && strcasecmp(dests[i].name, name.c_str()) == 0;
        named = named || dests[i].is_default;
    }
    // The user's own choice (lpoptions), never the server's default.
    const int ok = named && cupsSetDests2(CUPS_HTTP_DEFAULT, n, dests) == 0 ? 1 : 0;
    cupsFreeDests(n, dests);
    if (!ok) {
        KRLOG(kModule, 6, "Set Default Printer Error, ErrCode=%d\n", static_cast<int>(cupsLastError()));
        return 0;
    }
    if (previous) *previous = current;
    if (m_swapped) {
        // A second swap puts the first one's default back: nothing is left to restore.
        m_swapped = false;
        m_previousDefault.clear();
    } else {
        m_swapped = true;
        m_previousDefault = current;
    }
    return 1;
}

// Does nothing without a recorded swap, so calling it twice does no harm. If the swap fails, the
// old name is kept and a later call can try again.
int CNotePrinterOperate::RestoreDefaultPrinter() {
    if (!m_swapped) return 1;
    const std::string previous = m_previousDefault;
    std::string ignored;
    if (!SwapDefaultPrinter(previous, &ignored)) return 0;
    // Needed even though a swap back clears these fields: when the old default is already in
    // place, SwapDefaultPrinter returns early and leaves them as they were.
    m_swapped = false;
    m_previousDefault.clear();
    return 1;
}

// Changes nothing, so the jobs of other queues and users go on while Convert or CancelPrinter
// calls this pair.
int CNotePrinterOperate::StopSpoolService() {
    KRLOG(kModule, 0, "Stop Spool Services: nothing to stop, the print server keeps running\n");
    return 1;
}

int CNotePrinterOperate::StartSpoolService() {
    KRLOG(kModule, 0, "Start Spool Services: nothing to start, the print server keeps running\n");
    return 1;
}

void CNotePrinterOperate::ClearForJobsPrinterList() {
    cups_job_t* jobs = nullptr;
    // Asks for this user's jobs alone, ended ones included, so other users' jobs are left in place
    // and the user's own history on this queue is emptied too.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kVirtualPrinterName, 1, CUPS_WHICHJOBS_ALL);
    if (n <= 0) {
        KRLOG(kModule, 0, "ClearForJobsPrinterList In EnumJobs nil\n");
        cupsFreeJobs(n, jobs);
        return;
    }
    for (int i = 0; i < n; ++i) {
        // Cancelled and purged from the history in one request.
        if (!cupsCancelJob2(CUPS_HTTP_DEFAULT, kVirtualPrinterName, jobs[i].id, 1))
            KRLOG(kModule, 6, "ClearForJobsPrinterList cancel %d: %s\n", jobs[i].id, cupsLastErrorString());
    }
    cupsFreeJobs(n, jobs);
}

// Returns when this user's jobs on the queue have ended or the flag is cleared, and the caller has
// to test the flag to tell which. An empty list is not taken as the end, since the job may not
// show yet. CheckDocumentPrintSuccessOrExit stops this wait if no job was seen.
void CNotePrinterOperate::WaitForJobsPrinter() {
    bool saidEmpty = false;
    // Holds the id and state pairs already logged, so a job that stays in one state over many
    // rounds gives one line in the log and not ten a second.
    std::vector<std::pair<int, int>> said;
    while (m_running.load()) {
        cups_job_t* jobs = nullptr;
        const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kVirtualPrinterName, 1, CUPS_WHICHJOBS_ALL);
        if (n <= 0) {
            if (!saidEmpty) KRLOG(kModule, 0, "WaitForJobsPrinter In EnumJobs nil\n");
            saidEmpty = true;
        } else {
            bool allEnded = true;
            for (int i = 0; i < n; ++i) {
                // Cancelled and aborted jobs have ended too: nothing more comes of them.
                if (jobs[i].state >= IPP_JSTATE_CANCELED) continue;
                // IPP numbers the job states so that pending, held, processing and stopped come
                // before cancelled, aborted and completed. A held job therefore keeps the wait
                // going.
                allEnded = false;
                const std::pair<int, int> js(jobs[i].id, jobs[i].state);
                if (std::find(said.begin(), said.end(), js) == said.end()) {
                    KRLOG(kModule, 0, "WaitForJobsPrinter pJobInfo[%d].Status = %d\n", i, jobs[i].state);
                    said.push_back(js);
                }
            }
            if (allEnded) {
                cupsFreeJobs(n, jobs);
                return;
            }
        }
        cupsFreeJobs(n, jobs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Removes files of every kind, not just PDFs, and passes over those it cannot delete. The
// remembered path is dropped because it pointed into this folder.
void CNotePrinterOperate::DeleteSpoolFiles() {
    for (const std::string& name : FolderNames(m_spoolDir)) unlink((m_spoolDir + "/" + name).c_str());
    m_fallbackSpoolFile.clear();
}

void CNotePrinterOperate::DeleteSpoolFilesKeepStale() {
    m_staleSpoolNames.clear();
    for (const std::string& name : FolderNames(m_spoolDir)) {
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pdf") != 0) continue;
        // A file that vanished in the meantime is as good as deleted. Other failures leave an old
        // PDF behind whose name must not be taken for new output.
        if (unlink((m_spoolDir + "/" + name).c_str()) != 0 && errno != ENOENT) m_staleSpoolNames.push_back(name);
    }
    m_fallbackSpoolFile.clear();
}

// A PDF written without a queue goes first, then the highest copy of our own job. For job 57,
// "57-1.pdf" wins over "57.pdf", while "58.pdf" is passed over. Returns an empty string when
// nothing fits.
std::string CNotePrinterOperate::GetSpecifySpoolFileName() {
    auto stale = [this](const std::string& name) {
        return std::find(m_staleSpoolNames.begin(), m_staleSpoolNames.end(), name) != m_staleSpoolNames.end();
    };
    std::string best;
    if (!m_fallbackSpoolFile.empty() && access(m_fallbackSpoolFile.c_str(), R_OK) == 0 &&
        !stale(std::filesystem::path(m_fallbackSpoolFile).filename().string())) {
        best = m_fallbackSpoolFile;
    } else if (m_lastJob > 0) {
        // Only our own job: a file named after a higher id may come from a
        // job someone else sent.
        long bestCopy = -1;
        for (const std::string& name : FolderNames(m_spoolDir)) {
            long job = 0, copy = 0;
            if (!SpoolJobOf(name, &job, &copy) || job != m_lastJob || stale(name)) continue;
            struct stat st;
            // lstat does not follow links, so a symbolic link bearing our job's name is no regular
            // file and is skipped.
            if (lstat((m_spoolDir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // The start value of -1 lets copy 0 win when it is the only one.
            if (copy > bestCopy) {
                bestCopy = copy;
                best = m_spoolDir + "/" + name;
            }
        }
    }
    KRLOG(kModule, 0, "Spool Name:%s\n", best.c_str());
    return best;
}

// Returns true after the full time and false as soon as the flag is found cleared. It sleeps in
// pieces of at most 20 ms, so 50 ms become about 20, 20 and 10, and a cancel is noticed quickly.
bool CNotePrinterOperate::PauseWhileRunning(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_running.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                                 std::chrono::milliseconds(20)));
    }
    return false;
}

CNotePrinterOperate::OfficeRun CNotePrinterOperate::RunOffice(const std::string& file, bool toQueue) {
    const auto running = [this] { return m_running.load(); };
    OfficeRun result;
    if (toQueue) {
        // Both traces of an earlier run are cleared first; an old fallback path would otherwise be
        // preferred to the job now being sent.
        m_lastJob = 0;
        m_fallbackSpoolFile.clear();
        result = krprint::PrintOfficeToQueue(file, kVirtualPrinterName, running, &m_lastJob);
    } else {
        // No queue: the PDF goes straight into the spool folder.
        m_lastJob = 0;
        result = krprint::ConvertWithOfficeSuite(file, running, [this](const std::string& pdf) {
            if (!krplat::MakeDirs(m_spoolDir)) {
                KRLOG(kModule, 6, "CreateDirectory Error.[Path]%s,[ErrCode]%d\n", m_spoolDir.c_str(), errno);
                return false;
            }
            // The copy refuses to overwrite, so an old PDF that could not be deleted moves the
            // target on from "office-1.pdf" to "office-2.pdf". Only an existing file leads to the
            // next number; other errors, such as a full disk, end the attempt.
            for (int i = 1; i < 1000; ++i) {
                const std::string target = m_spoolDir + "/office-" + std::to_string(i) + ".pdf";
                std::error_code ec;
                if (std::filesystem::copy_file(pdf, target, std::filesystem::copy_options::none, ec)) {
                    // The path has to be remembered, because "office-1.pdf" holds no job id by
                    // which the spool search could find it.
                    m_fallbackSpoolFile = target;
                    // Tells JobSeenSinceClear that output exists although no job ever reached a
                    // queue.
                    m_fallbackPrinted.store(1);
                    return true;
                }
                if (ec != std::errc::file_exists) {
                    KRLOG(kModule, 6, "copy %s: %s\n", target.c_str(), ec.message().c_str());
                    return false;
                }
            }
            return false;
        });
    }
    if (result == OfficeRun::NoSuite)
        KRLOG(kModule, 6, "[DOC]CreateDispatch Error, ErrCode=%d: no office suite\n", ENOENT);
    else if (result == OfficeRun::Failed)
        KRLOG(kModule, 6, "[DOC]office conversion of %s failed\n", file.c_str());
    return result;
}

// Returns 0 when printed, 2 for a file that is no office document, 4 when it cannot be read or
// converted, and 7 when stopped.
int CNotePrinterOperate::PrintByOffice(const std::string& file) {
    if (!IsOfficeExtension(krprint::LowerExtension(file))) return 2;
    if (!m_running.load()) return 7;
    std::error_code ec;
    // Absolute, so that a name beginning with '-' is never an option.
    const std::string abs = std::filesystem::absolute(file, ec).string();
    if (ec || access(abs.c_str(), R_OK) != 0) {
        KRLOG(kModule, 6, "[DOC]Open Error:%s\n", file.c_str());
        return 4;
    }
    KRLOG(kModule, 0, "Start Print Document:%s\n", abs.c_str());
    // Asked once and kept, so that the run and the wait below agree: without a queue there is no
    // job to wait for.
    const bool toQueue = CheckSpecifyPrinter() != 0;
    switch (RunOffice(abs, toQueue)) {
        case OfficeRun::Stopped:
            return 7;
        case OfficeRun::Failed:
        case OfficeRun::NoSuite:
            return 4;
        case OfficeRun::Done:
            break;
    }
    if (toQueue) {
        // Gives the new job time to appear in the queue before its state is first looked at.
        if (!PauseWhileRunning(KRGetTiming().printSettleMs)) return 7;
        WaitForJobsPrinter();
    }
    // The wait also ends when the flag is cleared, so the flag is read once more to tell a
    // finished print from a cancel.
    return m_running.load() ? 0 : 7;
}

// Chooses the route by the kind of document: straight to the print server, or through the office
// suite. Returns 0 when printed, 3 for a missing file or a failed print, 4 when nothing can open
// the document, and 7 when stopped.
int CNotePrinterOperate::SendDocumentToPrinterInCurrentDesktop(const std::string& file) {
    if (!m_running.load()) return 7;
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(file, ec).string();
    struct stat st;
    // stat follows links, so a link to a regular file is accepted, while folders and devices are
    // refused.
    if (ec || stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(abs.c_str(), R_OK) != 0) {
        KRLOG(kModule, 6, "SendDocumentToPrinterInCurrentDesktop ShellExecute Error:%d\n",
              static_cast<int>(krprint::kShellFileNotFound));
        return 3;
    }
    // Turns false only when the office suite writes its PDF without a queue; waiting for a job
    // would then not end by itself.
    bool queued = true;
    switch (krprint::KindOf(abs)) {
        case krprint::DocKind::None:
            KRLOG(kModule, 6, "SendDocumentToPrinterInCurrentDesktop ShellExecute Error:%d\n",
                  krprint::kShellNoAssociation);
            return 4;
        case krprint::DocKind::PrintServer:
            // GetSpecifySpoolFileName looks at this path before the job id, so an old one must not
            // outlive the new job.
            m_fallbackSpoolFile.clear();
            // The id is kept because the spool file is later found by it; zero or less means that
            // the server took no job.
            m_lastJob = krprint::SubmitToQueue(kVirtualPrinterName, abs);
            if (m_lastJob <= 0) {
                KRLOG(kModule, 6, "SendDocumentToPrinterInCurrentDesktop ShellExecute Error:%d %s\n",
                      krprint::kShellPrintFailed, cupsLastErrorString());
                return 3;
            }
            break;
        case krprint::DocKind::OfficeSuite: {
            queued = CheckSpecifyPrinter() != 0;
            const OfficeRun r = RunOffice(abs, queued);
            if (r == OfficeRun::Stopped) return 7;
            if (r != OfficeRun::Done) {
                const int code =
                    r == OfficeRun::NoSuite ? krprint::kShellNoAssociation : krprint::kShellPrintFailed;
                KRLOG(kModule, 6, "SendDocumentToPrinterInCurrentDesktop ShellExecute Error:%d\n", code);
                return r == OfficeRun::NoSuite ? 4 : 3;
            }
            break;
        }
    }
    KRLOG(kModule, 0, "Print Document In Current Desktop Success\n");
    // Same order as in PrintByOffice: first a pause for the job to appear, then the wait until it
    // has ended.
    if (queued) {
        if (!PauseWhileRunning(KRGetTiming().printSettleMs)) return 7;
        WaitForJobsPrinter();
    }
    return m_running.load() ? 0 : 7;
}
