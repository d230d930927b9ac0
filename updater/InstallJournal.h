#pragma once
// The install journal. Before the first file of an update is moved into the
// program folder, the updater writes every planned step into the journal in
// its work folder, ends it with a done mark and only then starts; after each
// step it appends that step's number. Whoever starts next (the updater or
// the main program) finishes an interrupted install from it: every file in
// the work folder was downloaded and checked before the journal was written,
// so the program folder is old or new at every start, never a mix.
//
// Text, one line each:
//   tavren-install-journal 1
//   install<TAB>SOURCE<TAB>TARGET   (a file of the work folder moved over TARGET)
//   del<TAB>NAME
//   rename<TAB>OLD<TAB>NEW
//   done                            (the plan is whole)
//   ok<TAB>N                        (step N, counted from 0, has run)

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ConfinedFolder.h"

namespace krupdate {

extern const char* const kJournalName;  // "install.journal"

struct InstallStep {
    enum Kind { kInstall, kDel, kRename } kind = kInstall;
    std::string from;  // install: the name in the work folder; del: the file; rename: the old name
    std::string to;    // install: the target in the program folder; rename: the new name

    bool operator==(const InstallStep&) const = default;
};

// A name a step can carry: confined, and without tab or line end.
bool JournalName(const std::string& name);
std::string JournalText(const std::vector<InstallStep>& steps);
// False for a journal without its done mark (the install never began) or
// with a malformed line. `done` is the number of leading steps marked run.
bool ParseJournal(const std::string& text, std::vector<InstallStep>& steps, size_t& done);

class InstallJournal {
public:
    InstallJournal(const ConfinedFolder& root, const ConfinedFolder& work) : m_root(root), m_work(work) {}
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // Writes the journal in one step (temporary file, sync, rename); false
    // when it cannot be written, and then nothing may be installed.
    bool Begin(const std::vector<InstallStep>& steps);
    // Opens an existing journal to go on with it; false when there is none
    // to finish. `done` tells where to go on.
    bool Resume(std::vector<InstallStep>& steps, size_t& done);
    // Runs steps[first..] in order, marking each after it ran, and calls
    // onStep(index, ok) after each. A failed delete or rename is reported and
    // passed over, as the script lines always were; a failed install, or a
    // name that reaches outside the folder, stops the run (false). An install
    // whose source is gone ran before the interruption.
    bool Run(const std::vector<InstallStep>& steps, size_t first,
             const std::function<void(size_t, bool)>& onStep = nullptr);
    // Removes the journal: the install is complete.
    void Finish();

private:
    bool Mark(size_t index);

    const ConfinedFolder& m_root;
    const ConfinedFolder& m_work;
    int m_fd = -1;
};

enum class ReplayResult {
    kNothing,   // no journal, or one whose plan was never whole (nothing was moved)
    kFinished,  // an interrupted install was finished
    kFailed,    // a step failed again; the journal stays for the next start
    kBusy,      // an updater runs and owns the folder
};

// Finishes an interrupted install of `programDir` (the caller holds the
// updater's lock), then removes the work folder.
ReplayResult ReplayInstallJournal(const std::string& programDir);
// The same for the main program at start: takes the updater's lock first
// and leaves everything to a running updater.
ReplayResult FinishInterruptedInstall(const std::string& programDir);

}  // namespace krupdate
