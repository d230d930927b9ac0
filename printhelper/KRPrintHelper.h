#pragma once
// Prints one document the way the desktop prints a file of its type, and
// reports the outcome as an 8-bit exit code.
//
// Exit codes of KRPrinterDocument:
//   0    the document was handed to the printing system
//   2    the file does not exist
//   5    the file cannot be read
//   31   the printing system did not take the job (no printer, no print
//        server, job refused, the office suite could not be started)
//   254  no program prints files of this type
//   255  not exactly one argument

#include <string>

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

// Formats into a 1024-byte buffer and writes it to the console as it is, no
// line end added.
void PrintLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The program: argv[1] is the document path and the only argument.
int PrinterDocumentMain(int argc, char** argv);

}  // namespace krprint
