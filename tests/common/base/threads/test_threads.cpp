#include <gtest/gtest.h>

#include <atomic>

#include "KREvent.h"
#include "KRThread.h"

TEST(KREvent, WaitConsumesTheSignalAndPostsCollapse) {
    CKREvent ev;
    ASSERT_EQ(ev.create(), 1);
    ev.post();
    ev.post();
    EXPECT_EQ(ev.waittime(0), 1);
    EXPECT_EQ(ev.waittime(20), 0);
}

TEST(KREvent, WithoutCreateNothingWaits) {
    CKREvent ev;
    ev.post();
    EXPECT_EQ(ev.wait(), 0);
    EXPECT_EQ(ev.waittime(10), 0);
}

namespace {
struct Worker {
    std::atomic<bool> stop{false};
    CKREvent wake;
    static int Run(void* u) {
        auto* w = static_cast<Worker*>(u);
        while (!w->stop) w->wake.waittime(1000);
        return 0;
    }
    static void Close(void* u) {
        auto* w = static_cast<Worker*>(u);
        w->stop = true;
        w->wake.post();
    }
};
}  // namespace

TEST(KRThread, StartCloseRestart) {
    Worker w;
    w.wake.create();
    CKRThread th("worker");
    EXPECT_EQ(th.Close(), 1);  // never started: nothing to call
    EXPECT_EQ(th.GetStatus(), 3);
    ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
    EXPECT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 0);  // running
    EXPECT_EQ(th.Close(), 1);
    EXPECT_EQ(th.GetStatus(), 3);
    w.stop = false;
    ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
    EXPECT_EQ(th.Close(), 1);
}
