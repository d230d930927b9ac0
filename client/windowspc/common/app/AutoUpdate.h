#pragma once
// Starting the updater, fetching it when it is missing, and putting a new
// updater (or program file) in place after the updater replaced itself.
// Everything happens in the update folder: the program folder.

#include <string>
#include <vector>

// The updater's file name in the program folder, and the name the main
// program hands it.
extern const char* const kUpdaterName;      // "KRUpdate"
extern const char* const kMainProgramName;  // "Tavren"

// The folder the functions below work in; empty gives the program folder
// back (tests point it elsewhere).
void SetUpdateFolder(const std::string& folder);
std::string GetUpdateFolder();

// The updater's argument vector: the updater, the program name, the prefix,
// the link (when not empty), "/quiet", "/force" or "/force:<suffix>", then
// "/param" and `ownArgs` each as one element (when there are any).
std::vector<std::string> BuildUpdaterArgs(const char* appName, const char* updateUrl, const char* link,
                                          bool quiet, bool force, const char* eventSuffix,
                                          const std::vector<std::string>& ownArgs);

// Starts the updater (fetching it first when missing). 1 started; 0 program
// name or URL missing, or a prefix that is not https (logged; start-up goes
// on); -1 the updater is missing and could not be fetched, or the fetched
// file does not match the signed version list beside it (a box is shown
// and the fallback page opened); -2 it could not be started (a box names
// the error).
int StartupAutoUpdate(const char* appName, const char* updateUrl, const char* link, bool quiet, bool force,
                      const char* fallbackPage, const char* eventSuffix);
// StartupAutoUpdate, quiet and forced, when AutoUpdate is 1 and the program
// folder can be written (a per-user install); else 0 and nothing started.
int DoAutoUpdate(const char* appName, const char* updateUrl, const char* link, const char* fallbackPage,
                 const char* eventSuffix);

// Finishes an install that an updater left when it was killed, before
// anything of the folder is used: 1 finished, 0 nothing to finish, -1 it
// failed or an updater is still at work (which finishes it itself).
int FinishInterruptedUpdate();
// Replaces the updater by its pending "KRUpdate_upg": 0 done, -1 nothing
// pending or the rename failed.
int FinishUpdaterSelfUpdate();
// Ends the user's process that runs the program folder's `newName`, then
// renames `oldName` over it in one step. Both must be plain file names;
// -1 when either is not, when `oldName` is missing or the rename fails
// (the target then stays as it was).
int RenameProgramFile(const char* oldName, const char* newName);
