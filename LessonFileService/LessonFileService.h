#pragma once
// The lesson-file service's command line.
//
// Exit codes: 0 for "-cef" and "-o2n" (whatever their outcome, as printed);
// 255 for an invalid command line (the service's -1).

#include <cstdint>

constexpr int LESSONFILE_EXIT_INVALID = 255;

// Runs "-cef FILE", "-o2n SRC DST" or "-TcpControl N" (serves one control
// connection until the client closes it; N not 0 selects the small media
// ports) and prints to the lesson-file console. Returns 0, or -1 for an
// invalid command line.
int RunLessonFileCommandLine(int argc, const char* const* argv);

// Removes the temporary files that earlier runs of the service left in the
// folders its edits wrote to (its own names only, modified before startNs,
// held by no process). Every valid command line runs it first.
void RemoveStaleEditFiles(int64_t startNs);

// Process entry: console output, exit notice, then the command line.
// Returns the process exit code.
int LessonFileServiceMain(int argc, char** argv);
