#pragma once
// The updater program: single instance, command line, the check, the
// dialog, and the restart of the main program.
//
// Exit codes: 1 the main program was started again; 0 otherwise (nothing
// to do, a failed or cancelled update, another updater running, a program
// folder that cannot be written).

#include <string>
#include <vector>

namespace krupdate {

// Runs the updater with the arguments after its name; a QApplication must
// exist. `programDir` is the folder it works in (its own). An install that
// a killed updater left there is finished first (see InstallJournal.h).
int UpdaterMain(const std::vector<std::string>& tokens, const std::string& programDir);

// Starts `path` with `args` in a session of its own, standard streams on
// /dev/null, not waited for; the restart line is logged with launch codes
// masked. True when the process was started.
bool StartProgram(const std::string& path, const std::vector<std::string>& args);

// The folder can be written by this user (a per-user install).
bool IsFolderWritable(const std::string& folder);

}  // namespace krupdate
