// The single-instance lock and socket in one process: a second object of the
// same name stands for a later start. The holder answers from a thread of
// its own, so a GUI thread that is busy (here: inside the later start's own
// wait) does not make it look hung; the raise runs later on the GUI thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "KRTestGui.h"
#include "SingleInstance.h"

namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        krtest::GuiApp();
        char tmpl[] = "/tmp/kr_instance_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char* old = getenv("XDG_RUNTIME_DIR");
        if (old) oldRuntime = old;
        hadRuntime = old != nullptr;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (hadRuntime)
            setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    std::string dir, oldRuntime;
    bool hadRuntime = false;
};

TEST_F(SingleInstanceTest, BusyHolderAnswersAndRaisesLaterOnTheGuiThread) {
    CKRSingleInstance holder("Pellmark_test");
    int raised = 0;
    ASSERT_EQ(holder.Acquire([&] { ++raised; }, 2000, ""), CKRSingleInstance::kTaken);

    // The GUI thread is inside this call until it ends: only the holder's
    // own thread can answer.
    CKRSingleInstance later("Pellmark_test");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(later.Acquire([] {}, 2000, ""), CKRSingleInstance::kHandedOver);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(later.Held());
    EXPECT_EQ(later.EndedHolder(), 0);
    EXPECT_EQ(raised, 0) << "the raise is queued, not run on the answer thread";
    EXPECT_TRUE(krtest::WaitFor([&] { return raised == 1; }));

    // Released: the next start takes the lock, and a raise still queued for
    // the old holder is dropped with it.
    CKRSingleInstance again("Pellmark_test");
    EXPECT_EQ(again.Acquire([] {}, 2000, ""), CKRSingleInstance::kHandedOver);
    holder.Release();
    krtest::ProcessQueued();
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(again.Acquire([] {}, 2000, ""), CKRSingleInstance::kTaken);
    EXPECT_TRUE(again.Held());
}

}  // namespace
