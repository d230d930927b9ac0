#pragma once
// Runs a program for a test with its standard output caught in a pipe.

#include <chrono>
#include <string>
#include <vector>

struct KRChildRun {
    int exitCode = -1;  // the exit status of a normal exit, else -1
    std::string output;
};

// Starts argv[0] (a path) with `argv` and `envp` (nullptr: this process's
// environment), its stderr inherited or sent to /dev/null. Reads until the
// program has ended and its output is drained; past `limit` the program is
// killed and exitCode stays -1 (the output read so far is kept). A program
// that cannot be started gives exitCode -1 and no output.
KRChildRun KRRunCapture(const std::vector<std::string>& argv, char* const* envp,
                        std::chrono::milliseconds limit, bool stderrToNull);
