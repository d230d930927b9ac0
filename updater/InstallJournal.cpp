/*
 * Stores an install plan on disk, runs it step by step and can take it up again after a break.
 * Begin writes the whole plan and leaves m_fd open for appending; Run performs each step and has
 * Mark append its number, and Finish deletes the journal. After a restart ReplayInstallJournal
 * calls Resume, which turns the text back into steps and a count of those already marked, and
 * passes both to the same Run. A break between a step and its mark makes that step run twice,
 * which Run has to tolerate.
 */
#include "InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "KRLog.h"
#include "NamedLock.h"
#include "UpdateLogic.h"

namespace krupdate {

const char* const kJournalName = "install.journal";

namespace {

// Compared as a whole line when parsing, so a journal with any other first line is rejected.
const char kHead[] = "tavren-install-journal 1";
const char kTempName[] = "install.journal.tmp";

// write may take only part of the data or be interrupted by a signal, so this goes on from `at`
// until everything is written.
bool WriteAll(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Splits at tabs and keeps empty fields: "del<TAB>" gives "del" and "". There is at least one
// field even for an empty line, so callers may read f[0] unchecked.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

// The journal's text, read through the work folder without following links.
bool ReadJournal(const ConfinedFolder& work, std::string& text) {
    text.clear();
    const int dir = open(work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    const int fd = openat(dir, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    // A journal lists at most the version list's lines: a few MiB is plenty.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (16u << 20)) text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Only a clean end of file leaves n at 0. A read error, or more data after the 16 MiB limit is
    // reached, makes the journal unreadable instead of passing on a shortened text.
    return n == 0;
}

}  // namespace

bool JournalName(const std::string& name) {
    std::string confined;
    // A name that ConfineName would alter is rejected too, so the journal holds exactly the name
    // that is used later. A tab or line end would break the split into fields and lines.
    return ConfineName(name, confined) && confined == name && name.find_first_of("\t\r\n") == std::string::npos;
}

std::string JournalText(const std::vector<InstallStep>& steps) {
    std::string s = std::string(kHead) + "\n";
    for (const InstallStep& st : steps) {
        switch (st.kind) {
        case InstallStep::kInstall:
            s += "install\t" + st.from + "\t" + st.to + "\n";
            break;
        case InstallStep::kDel:
            s += "del\t" + st.from + "\n";
            break;
        case InstallStep::kRename:
            s += "rename\t" + st.from + "\t" + st.to + "\n";
            break;
        }
    }
    // Being last, "done" is missing from any plan cut short, which is how ParseJournal recognises
    // one.
    return s + "done\n";
}

// After false, `steps` may still hold the lines parsed before a malformed one, so it must not be
// used.
bool ParseJournal(const std::string& text, std::vector<InstallStep>& steps, size_t& done) {
    steps.clear();
    done = 0;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A last line without its end was cut by the interruption.
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty() || lines[0] != kHead) return false;
    size_t i = 1;
    for (; i < lines.size() && lines[i] != "done"; ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        InstallStep st;
        if (f[0] == "install" && f.size() == 3) {
            st.kind = InstallStep::kInstall;
        } else if (f[0] == "del" && f.size() == 2) {
            st.kind = InstallStep::kDel;
        } else if (f[0] == "rename" && f.size() == 3) {
            st.kind = InstallStep::kRename;
        } else {
            return false;
        }
        st.from = f[1];
        if (f.size() == 3) st.to = f[2];
        // Names are checked again on reading, since they come from disk and go straight into file
        // operations.
        if (!JournalName(st.from) || (f.size() == 3 && !JournalName(st.to))) return false;
        steps.push_back(std::move(st));
    }
    if (i == lines.size()) {
        steps.clear();
        return false;
    }
    // Marks come in step order; the first gap ends what is known to have run.
    for (++i; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        if (f.size() != 2 || f[0] != "ok") break;
        char* end = nullptr;
        const unsigned long n = strtoul(f[1].c_str(), &end, 10);
        // With three steps and the marks 0, 1, 3, `done` ends at 2: the third mark is not the next
        // number expected. The size check keeps `done` from passing the number of steps.
        if (*end || f[1].empty() || n != done || n >= steps.size()) break;
        ++done;
    }
    return true;
}

InstallJournal::~InstallJournal() {
    if (m_fd >= 0) close(m_fd);
}

bool InstallJournal::Begin(const std::vector<InstallStep>& steps) {
    for (const InstallStep& st : steps)
        if (!JournalName(st.from) || (st.kind != InstallStep::kDel && !JournalName(st.to))) return false;
    const int dir = open(m_work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    // A temporary file left by an earlier break would make the O_EXCL open below fail.
    unlinkat(dir, kTempName, 0);
    const int fd = openat(dir, kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The order matters: the text is synced before the rename, so the final name never stands for
    // a partly stored plan, and the folder is synced afterwards so the rename itself lasts before
    // any step runs.
    bool ok = fd >= 0 && WriteAll(fd, JournalText(steps)) && fsync(fd) == 0 &&
              renameat(dir, kTempName, dir, kJournalName) == 0 && fsync(dir) == 0;
    if (fd >= 0) close(fd);
    if (ok) {
        // Opened for appending, so marks land after "done" and leave the plan untouched.
        m_fd = openat(dir, kJournalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        ok = m_fd >= 0;
    } else {
        unlinkat(dir, kTempName, 0);
    }
    close(dir);
    return ok;
}

bool InstallJournal::Resume(std::vector<InstallStep>& steps, size_t& done) {
    std::string text;
    if (!ReadJournal(m_work, text) || !ParseJournal(text, steps, done)) return false;
    const int dir = open(m_work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    m_fd = openat(dir, kJournalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    return m_fd >= 0;
}

bool InstallJournal::Mark(size_t index) {
    // Synced at once, so the mark is on disk before the next step starts.
    return m_fd >= 0 && WriteAll(m_fd, "ok\t" + std::to_string(index) + "\n") && fdatasync(m_fd) == 0;
}

bool InstallJournal::Run(const std::vector<InstallStep>& steps, size_t first,
                         const std::function<void(size_t, bool)>& onStep) {
    for (size_t i = first; i < steps.size(); ++i) {
        const InstallStep& st = steps[i];
        bool ok = false;
        bool stop = false;
        switch (st.kind) {
        case InstallStep::kInstall:
            // The rename in InstallFrom takes the source away, so a source still present means
            // this step has not run yet.
            if (m_work.IsFile(st.from)) {
                ok = m_root.InstallFrom(m_work, st.from, st.to);
                stop = !ok;
            } else {
                // Moved before the interruption.
                ok = m_root.IsFile(st.to);
                stop = !ok;
            }
            break;
        case InstallStep::kDel:
            ok = m_root.Unlink(st.from);
            // A plain failure, such as a file already deleted before the break, is passed over;
            // only a refused name stops the run.
            stop = !ok && m_root.LastRefused();
            break;
        case InstallStep::kRename:
            ok = m_root.Rename(st.from, st.to);
            stop = !ok && m_root.LastRefused();
            break;
        }
        // The failed step gets no mark, so a later replay begins with it again.
        if (stop) {
            KRLOG("InstallJournal", 6, "step %zu (%s) failed, install stopped\n", i, st.from.c_str());
            if (onStep) onStep(i, false);
            return false;
        }
        // A lost mark does not stop the run, because the step has been done and repeating it is
        // tolerated.
        if (!Mark(i)) KRLOG("InstallJournal", 6, "step %zu not marked\n", i);
        if (onStep) onStep(i, ok);
    }
    return true;
}

void InstallJournal::Finish() {
    if (m_fd >= 0) close(m_fd);
    // Keeps the destructor from closing the same descriptor again.
    m_fd = -1;
    const int dir = open(m_work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    unlinkat(dir, kJournalName, 0);
    fsync(dir);
    close(dir);
}

ReplayResult ReplayInstallJournal(const std::string& programDir) {
    ConfinedFolder root(programDir);
    if (!root.Valid()) return ReplayResult::kNothing;
    struct stat st;
    // lstat does not follow links, so a link in place of the work folder counts as nothing to
    // replay.
    if (lstat((programDir + "/" + kWorkFolder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ReplayResult::kNothing;
    ReplayResult result = ReplayResult::kNothing;
    {
        ConfinedFolder work(programDir + "/" + kWorkFolder);
        InstallJournal journal(root, work);
        std::vector<InstallStep> steps;
        size_t done = 0;
        if (journal.Resume(steps, done)) {
            KRLOG("InstallJournal", 6, "finishing an interrupted install of %zu steps at step %zu\n", steps.size(),
                  done);
            // Leaves before RemoveTree, so the journal and the files not yet moved remain for
            // another try.
            if (!journal.Run(steps, done)) return ReplayResult::kFailed;
            // The journal goes before the rest of the work folder; a break during the clean-up
            // then leaves no plan whose source files are partly deleted.
            journal.Finish();
            result = ReplayResult::kFinished;
        }
    }
    // Either finished or never begun: what is left in the work folder is of
    // no use to anyone.
    root.RemoveTree(kWorkFolder);
    return result;
}

ReplayResult FinishInterruptedInstall(const std::string& programDir) {
    struct stat st;
    // A look without the lock lets a start with no journal skip taking it. The replay reads the
    // journal itself under the lock, so a journal finished by someone else in between does no
    // harm.
    if (lstat((programDir + "/" + kWorkFolder + "/" + kJournalName).c_str(), &st) != 0) return ReplayResult::kNothing;
    NamedLock lock;
    if (!lock.Take(kUpdaterLockName)) return ReplayResult::kBusy;
    return ReplayInstallJournal(programDir);
}

}  // namespace krupdate
