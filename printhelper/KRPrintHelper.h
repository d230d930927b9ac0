#pragma once
// Prints one document the way the desktop prints a file of its type, and
// reports the outcome as an 8-bit exit code.
//
// Exit codes of KRPrinterDocument:
//   0    the document was handed to the printing system
//   2    the file does not exist
//   5    the file cannot be read
//   31   the printing system did not take the job (no printer, no print
//        server, job refused, the office suite could not be started or
//        made no PDF)
//   254  no program prints files of this type
//   255  not exactly one argument

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace krprint {

constexpr int kExitPrinted = 0;
constexpr int kExitFileNotFound = 2;
constexpr int kExitAccessDenied = 5;
constexpr int kExitPrintFailed = 31;
constexpr int kExitNoAssociation = 254;
constexpr int kExitBadArguments = 255;

// System error codes the helper reports, and the shell results it logs.
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorGenFailure = 31;
constexpr long kErrorNoAssociation = 1155;
constexpr int kShellOk = 42;  // above 32: done
constexpr int kShellFileNotFound = 2;
constexpr int kShellAccessDenied = 5;
constexpr int kShellPrintFailed = 29;
constexpr int kShellNoAssociation = 31;

// Maps an error code to the exit code set above: codes 0..253 stay, 1155
// (no association) becomes 254, -1 becomes 255, anything else 31.
int MapExitCode(long code);

// The file name's extension in lower case, without the dot; empty when the
// name has none.
std::string LowerExtension(const std::string& path);

enum class DocKind { None, PrintServer, OfficeSuite };
// By the file name's extension, as the desktop associates it.
DocKind KindOf(const std::string& path);

struct ShellResult {
    int shellCode;   // above 32 when done
    long lastError;  // the reason when not
};
// Hands the document to what prints its type. Does not wait for an office
// suite to finish printing.
ShellResult ShellPrint(const std::string& path);

// The office suite's launcher: the one TAVREN_OFFICE_SUITE names (an
// absolute path), else "soffice" in a folder of the PATH, else in one of the
// usual install folders. Empty when there is none.
std::string FindOfficeSuite();

// Starts the office suite `suite` with `args` after its name, standard input
// from /dev/null, and returns its pid (-1 when it cannot be started). With
// `ownGroup` the suite leads a process group of its own, so that everything
// it starts can be ended together; with `quiet` its output goes to
// /dev/null.
pid_t StartOfficeSuite(const std::string& suite, const std::vector<std::string>& args, bool ownGroup,
                       bool quiet = false);

// True when `queue` exists on the print server and accepts jobs (reason on
// standard error when not).
bool QueueAccepts(const std::string& queue);

// Submits the file at the absolute `path` to `queue`, titled with the file's
// name; the job id, or 0 when the server refused it.
int SubmitToQueue(const std::string& queue, const std::string& path);

enum class OfficeRun { Done, Failed, Stopped, NoSuite };

// Converts the document at the absolute `file` to PDF with the office suite,
// in a private folder of its own (the suite's profile too, so that a suite
// the user already runs does not take the job), and hands the PDF, named
// after the document, to `deliver`: Done when that returns true. While the
// suite runs `keepRunning` is polled; once it is false the suite and all it
// started are ended (Stopped). The folder is gone when this returns.
OfficeRun ConvertWithOfficeSuite(const std::string& file, const std::function<bool()>& keepRunning,
                                 const std::function<bool(const std::string& pdf)>& deliver);

// ConvertWithOfficeSuite, then the PDF submitted to `queue`; the job id
// goes to `job` when given. The suite without a display prints to no print
// server, so it never gets the queue.
OfficeRun PrintOfficeToQueue(const std::string& file, const std::string& queue,
                             const std::function<bool()>& keepRunning, int* job = nullptr);

// Formats into a 1024-byte buffer and writes it to the console as it is, no
// line end added.
void PrintLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The program: argv[1] is the document path and the only argument.
int PrinterDocumentMain(int argc, char** argv);

}  // namespace krprint
