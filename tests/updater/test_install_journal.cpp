// The install journal: its text, and an install killed after each of its
// steps in turn, finished by the next start so that the folder is new.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "InstallJournal.h"
#include "NamedLock.h"
#include "UpdateTestKit.h"

using namespace krupdate;
using namespace updtest;

namespace {

// Checks the journal's text format first, then installs that die part way. The text test parses a
// journal written from a plan and several hand-made variants of it. For the rest, a fixture lays
// out an old program folder with a work folder of new files, and KilledAfter forks a child that
// starts the install there and exits at a chosen step. The parent then replays what the child left
// on disk, since nothing else of the child survives, and ExpectNew or ExpectOld reads the folder
// to tell a finished install from one that was not begun.
TEST(InstallJournalText, RoundTripAndWhatCountsAsWhole) {
    const std::vector<InstallStep> steps = {
        {InstallStep::kInstall, "lib/b.so", "lib/b.so"},
        {InstallStep::kRename, "old name.txt", "new.txt"},
        {InstallStep::kDel, "gone.txt", ""},
        {InstallStep::kInstall, "KRUpdate", "KRUpdate_upg"},
    };
    const std::string text = JournalText(steps);
    std::vector<InstallStep> got;
    // Starts at 9 so that the 0 expected below can come from nowhere but ParseJournal.
    size_t done = 9;
    ASSERT_TRUE(ParseJournal(text, got, done));
    EXPECT_EQ(got, steps);
    EXPECT_EQ(done, 0u);

    const std::string head = "tavren-install-journal 1\ndel\ta\ndel\tb\n";
    const struct {
        const char* what;
        std::string text;
        bool whole;
        // Counts the marks that run on from 0 without a gap. With "ok 0, ok 2, ok 1" the 2 comes
        // where 1 is due, so counting stops at 1 and the later mark for 1 does not help.
        size_t done;
    } cases[] = {
        {"marks in order", text + "ok\t0\nok\t1\n", true, 2},
        {"a mark cut short", text + "ok\t0\nok\t", true, 1},
        {"a gap ends the marks", text + "ok\t0\nok\t2\nok\t1\n", true, 1},
        {"a mark past the steps", head + "done\nok\t0\nok\t1\nok\t2\n", true, 2},
        {"no done mark", head, false, 0},
        {"done mark cut short", head + "do", false, 0},
        {"unknown head", "journal 2\ndel\ta\ndone\n", false, 0},
        {"unknown step", "tavren-install-journal 1\nrun\ta\ndone\n", false, 0},
        {"name out of the folder", "tavren-install-journal 1\ndel\t../a\ndone\n", false, 0},
        {"install without a target", "tavren-install-journal 1\ninstall\ta\ndone\n", false, 0},
    };
    // got and done are reused from case to case, so a rejected text has to reset done itself: "no
    // done mark" expects 0 right after a case that left 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseJournal(c.text, got, done), c.whole);
        EXPECT_EQ(done, c.done);
    }
}

// A program folder at the old version, its work folder holding the new
// files, and the journal's plan for them.
class InterruptedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        prog = MakeTempDir("journal");
        runtime = MakeTempDir("journal_run");
        ASSERT_FALSE(prog.empty() || runtime.empty());
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        work = prog + "/_upd";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        WriteFile(prog + "/a.txt", "old a");
        WriteFile(prog + "/lib/b.so", "old b");
        WriteFile(prog + "/x.txt", "x");
        WriteFile(prog + "/gone.txt", "gone");
        WriteFile(prog + "/version.ini", "old list");
        WriteFile(work + "/a.txt", "new a");
        WriteFile(work + "/lib/b.so", "new b");
        WriteFile(work + "/KRUpdate", "new updater");
        WriteFile(work + "/version.ini", "new list");
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        RemoveTree(prog);
        RemoveTree(runtime);
    }
    // y.txt must hold "x", the old content of x.txt, which shows a rename and not a fresh file.
    // The new updater is looked for under KRUpdate_upg, the name the plan gives it.
    void ExpectNew() const {
        EXPECT_EQ(ReadFile(prog + "/a.txt"), "new a");
        EXPECT_EQ(ReadFile(prog + "/lib/b.so"), "new b");
        EXPECT_EQ(ReadFile(prog + "/y.txt"), "x");
        EXPECT_FALSE(Exists(prog + "/x.txt"));
        EXPECT_FALSE(Exists(prog + "/gone.txt"));
        EXPECT_EQ(ReadFile(prog + "/KRUpdate_upg"), "new updater");
        EXPECT_EQ(ReadFile(prog + "/version.ini"), "new list");
        EXPECT_FALSE(Exists(work));
    }
    void ExpectOld() const {
        EXPECT_EQ(ReadFile(prog + "/a.txt"), "old a");
        EXPECT_EQ(ReadFile(prog + "/lib/b.so"), "old b");
        EXPECT_EQ(ReadFile(prog + "/x.txt"), "x");
        EXPECT_EQ(ReadFile(prog + "/version.ini"), "old list");
    }
    // An updater that dies (no clean-up, as under SIGKILL) once `steps` steps
    // have run; -1 dies while the journal is still being written.
    void KilledAfter(int steps) {
        // The child leaves through _exit, which runs no destructors, so root, w and journal get no
        // chance to tidy the folder.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ConfinedFolder root(prog), w(work);
            InstallJournal journal(root, w);
            // Goes round Begin and writes the file by hand, because a journal that Begin has
            // completed is already enough for a replay, as the round with 0 steps shows.
            if (steps < 0) {
                // Half a journal: the plan's first line, no done mark.
                WriteFile(work + "/install.journal", JournalText(kSteps).substr(0, 40));
                _exit(0);
            }
            // A gtest failure in the child would be lost with its memory, so the child reports by
            // exit code: 3 when Begin fails, 4 when Run returns before the chosen step. The parent
            // accepts 0 alone.
            if (!journal.Begin(kSteps)) _exit(3);
            if (steps == 0) _exit(0);
            journal.Run(kSteps, 0, [steps](size_t i, bool) {
                // i counts from 0: with steps = 2 the child exits in the call for index 1, the
                // rename of x.txt.
                if (static_cast<int>(i) + 1 == steps) _exit(0);
            });
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // version.ini comes last, so the old list stays in place for as long as another file may still
    // be missing.
    const std::vector<InstallStep> kSteps = {
        {InstallStep::kInstall, "a.txt", "a.txt"},      {InstallStep::kRename, "x.txt", "y.txt"},
        {InstallStep::kDel, "gone.txt", ""},            {InstallStep::kInstall, "lib/b.so", "lib/b.so"},
        {InstallStep::kInstall, "KRUpdate", "KRUpdate_upg"}, {InstallStep::kInstall, "version.ini", "version.ini"},
    };
    std::string prog, work, runtime;
};

TEST_F(InterruptedInstall, KilledAtEachStepIsFinishedAtTheNextStart) {
    // Runs from 0, where the journal is written but no step has run, up to 6, where the steps are
    // through but the work folder is still there.
    for (int k = 0; k <= static_cast<int>(kSteps.size()); ++k) {
        SCOPED_TRACE("killed after step " + std::to_string(k));
        // gtest has already called SetUp once and will call TearDown at the end, so this order
        // gives a fresh folder per round and leaves the last one for gtest to remove.
        TearDown();
        SetUp();
        KilledAfter(k);
        if (k < static_cast<int>(kSteps.size())) {
            EXPECT_EQ(ReadFile(prog + "/version.ini"), "old list");  // mixed until finished
        }
        EXPECT_EQ(FinishInterruptedInstall(prog), ReplayResult::kFinished);
        ExpectNew();
        // Once finished there is nothing left to do.
        EXPECT_EQ(FinishInterruptedInstall(prog), ReplayResult::kNothing);
    }
}

TEST_F(InterruptedInstall, AJournalNeverWholeLeavesTheOldFolder) {
    KilledAfter(-1);
    EXPECT_EQ(ReplayInstallJournal(prog), ReplayResult::kNothing);
    ExpectOld();
    EXPECT_FALSE(Exists(work));
}

TEST_F(InterruptedInstall, ARunningUpdaterIsLeftToFinishItself) {
    KilledAfter(2);
    {
        // The block ends the lock's life, so the second call below finds the updater gone and may
        // finish the install.
        NamedLock updater;
        ASSERT_TRUE(updater.Take(kUpdaterLockName));
        EXPECT_EQ(FinishInterruptedInstall(prog), ReplayResult::kBusy);
        // lib/b.so is the fourth step and the child died after the second, so the old content
        // shows that the busy call carried on with nothing.
        EXPECT_EQ(ReadFile(prog + "/lib/b.so"), "old b");
    }
    EXPECT_EQ(FinishInterruptedInstall(prog), ReplayResult::kFinished);
    ExpectNew();
}

TEST_F(InterruptedInstall, AStepThatFailsAgainKeepsTheJournal) {
    KilledAfter(1);
    // lib/b.so cannot be replaced while "lib" is a file.
    ASSERT_EQ(std::system(("rm -rf '" + prog + "/lib' && echo f > '" + prog + "/lib'").c_str()), 0);
    EXPECT_EQ(ReplayInstallJournal(prog), ReplayResult::kFailed);
    EXPECT_TRUE(Exists(work + "/install.journal"));
    // Leaves no "lib" at all, neither file nor folder, so the second replay has to create the
    // folder before it can place b.so.
    ASSERT_EQ(unlink((prog + "/lib").c_str()), 0);
    EXPECT_EQ(ReplayInstallJournal(prog), ReplayResult::kFinished);
    ExpectNew();
}

}  // namespace
