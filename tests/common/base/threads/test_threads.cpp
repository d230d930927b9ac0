/*
 * Tests events, locks, event groups, the thread wrapper and the thread checker with real threads.
 * Event waits return 1 when they take a signal and 0 when the time runs out, the event is closed
 * or it was never created, so many checks rest on that pair of values. The thread tests share
 * Worker, whose Close raises a flag and wakes the loop in Run, and they expect status 3 when no
 * routine is running. Threads use locals of the test by reference, so each is joined or closed
 * before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KREvent.h"
#include "KREventGroup.h"
#include "KRTestLogCapture.h"
#include "KRThread.h"
#include "KRThreadSafety.h"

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
// A loop that runs until told to stop. wake has to be created before the thread starts, or Close
// has no event with which to end the wait in Run.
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
        // Sets the flag before the post. The other way round Run could wake, still see false and
        // sleep for up to another 1000 ms.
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
    // Close left the flag set, and a second Run would return at once. No routine reads it at this
    // point.
    w.stop = false;
    ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
    EXPECT_EQ(th.Close(), 1);
}

TEST(KREvent, WaitOnASetEventResetsIt) {
    CKREvent ev;
    ASSERT_EQ(ev.create(), 1);
    ev.post();
    EXPECT_EQ(ev.waittime(0), 1);
    EXPECT_EQ(ev.waittime(0), 0);
    ev.post();
    ev.reset();
    EXPECT_EQ(ev.waittime(0), 0);
}

// Two threads hand a token back and forth: a post lost between a waiter's
// wake-up and its reset would stall one side until its bounded wait ends.
TEST(KREvent, PingPongLosesNoPost) {
    // After the first post each side posts only once its own wait has ended, so no event has two
    // signals pending and collapsing posts cannot hide a lost one. Waits are limited to 2 s, which
    // turns a lost post into a counted miss instead of a hang.
    CKREvent ping, pong;
    ping.create();
    pong.create();
    const int kRounds = 5000;
    std::atomic<int> misses{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (ping.waittime(2000) != 1) ++misses;
            pong.post();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.post();
        if (pong.waittime(2000) != 1) ++misses;
    }
    other.join();
    EXPECT_EQ(misses.load(), 0);
}

TEST(KREvent, CloseReleasesAWaiter) {
    CKREvent ev;
    ev.create();
    std::atomic<int> result{-1};
    std::thread t([&] { result = ev.waittime(5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    ev.close();
    t.join();
    EXPECT_EQ(result.load(), 0);
    // Less than 4 s of a 5 s wait shows that close ended it, not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_FALSE(ev.IsCreated());
}

TEST(KRLocks, RecursiveForTheOwnerAndExclusiveForOthers) {
    KRCriticalSection* cs = NewCriticalSection();
    std::atomic<bool> entered{false};
    // Held through pointers so that each level can be released at a chosen moment: two levels,
    // then one after b.reset(), then none after a.reset().
    auto a = std::make_unique<CKRAutoLock>(cs);
    auto b = std::make_unique<CKRAutoLock>(cs);  // the owner may enter again
    std::thread t([&] {
        CKRAutoLock c(cs);
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());  // still held once
    a.reset();
    t.join();
    { CKRAutoLock none(nullptr); }
    EXPECT_TRUE(entered.load());
    FreeCriticalSection(cs);
    FreeCriticalSection(nullptr);

    CKRMutex m;
    EXPECT_TRUE(m.Lock());
    EXPECT_TRUE(m.Lock());
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.Unlock());
}

TEST(KRLocks, FreeWaitsForTheHolder) {
    KRCriticalSection* cs = NewCriticalSection();
    std::atomic<bool> released{false};
    // Tells the main thread that the lock is taken; without it FreeCriticalSection could run
    // before the thread enters.
    CKREvent held;
    held.create();
    std::thread t([&] {
        CKRAutoLock g(cs);
        held.post();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set while g still holds the lock, so finding it true after the free proves that the free
        // waited.
        released = true;
    });
    ASSERT_EQ(held.waittime(2000), 1);
    FreeCriticalSection(cs);
    EXPECT_TRUE(released.load());
    t.join();
}

namespace {
// Its Close only records the call, and Run goes on until the test sets release, which gives a
// routine that does not answer the stop request.
struct Stubborn {
    std::atomic<bool> closeCalled{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};  // the routine's last touch of this object
    static int Run(void* u) {
        auto* s = static_cast<Stubborn*>(u);
        while (!s->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s->done = true;
        return 0;
    }
    static void Close(void* u) { static_cast<Stubborn*>(u)->closeCalled = true; }
};

int RunWithParam(void* user, void* param) {
    *static_cast<int*>(user) = *static_cast<int*>(param);
    return 0;
}
void NoClose(void*) {}
}  // namespace

TEST(KRThread, RefusalsAndTheParameterForm) {
    CKRThread th("a-rather-long-thread-name");
    EXPECT_STREQ(th.GetName(), "a-rather-long-t");  // 15 characters
    EXPECT_EQ(th.Start(nullptr, &NoClose, nullptr), 0);
    EXPECT_EQ(th.Start(&Worker::Run, nullptr, nullptr), 0);
    int out = 0, in = 42;
    ASSERT_EQ(th.StartWithParam(&RunWithParam, &NoClose, &out, &in), 1);
    // Polls for at most 400 x 5 ms = 2 s; status 3 means that the routine has returned, so out can
    // be read.
    for (int i = 0; i < 400 && th.GetStatus() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(th.GetStatus(), 3);
    EXPECT_EQ(out, 42);
    // The routine returned but the object was not closed: the other kind
    // of routine is refused until Close.
    EXPECT_EQ(th.Start(&Worker::Run, &Worker::Close, nullptr), 0);
    EXPECT_EQ(th.Close(), 1);
    Worker w;
    w.wake.create();
    ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 0);
    const std::string out1 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out1.find("[SYSERROR] [CKRThread]"), std::string::npos) << out1;
    EXPECT_NE(out1.find("CreateThread failed, status:1!"), std::string::npos) << out1;
    // w was declared after th and is destroyed before it, so the thread has to be closed here
    // while w still exists.
    EXPECT_EQ(th.Close(), 1);
    th.SetShortName("verylongname");
    EXPECT_STREQ(th.GetName(), "verylon");
}

// A routine that outlives the stop protocol is not left behind: the line
// is logged when the time-out passes and Close returns once the routine
// has ended, so nothing it uses can be freed under it.
TEST(KRThread, RoutineThatIgnoresCloseIsWaitedForAfterTheLogLine) {
    // Shorter timing makes the log line come soon. The setting is static and not tied to one
    // CKRThread object, so the test ends by setting 8 and 200 for those that follow.
    CKRThread::SetCloseTiming(3, 20);
    Stubborn s;
    CKRThread th("stubborn");
    ASSERT_EQ(th.Start(&Stubborn::Run, &Stubborn::Close, &s), 1);
    std::atomic<bool> closed{false};
    {
        KRStdoutLogCapture log(0);
        // Close blocks until release is set, so it runs in a thread of its own and leaves this one
        // free to watch the log.
        std::thread closer([&] {
            EXPECT_EQ(th.Close(), 1);
            closed = true;
        });
        const char* line = "Thread force close is call,force the running thread out!";
        for (int i = 0; i < 5000 && log.Count(line) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(log.Has("CKRThread", line)) << log.All();
        EXPECT_TRUE(s.closeCalled.load());
        EXPECT_FALSE(closed.load());  // still waiting for the routine
        s.release = true;
        closer.join();
    }
    EXPECT_TRUE(s.done.load());
    EXPECT_EQ(th.GetStatus(), 3);
    Worker w;
    w.wake.create();
    ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
    EXPECT_EQ(th.Close(), 1);
    CKRThread::SetCloseTiming(8, 200);
}

namespace {
// Closes its own thread object from inside the routine, then waits to be
// let go: the self-close must only signal.
struct SelfCloser {
    CKRThread* th = nullptr;
    std::atomic<int> closes{0};
    std::atomic<bool> selfClosed{false};
    Worker inner;
    static int Run(void* u) {
        auto* s = static_cast<SelfCloser*>(u);
        EXPECT_EQ(s->th->Close(), 1);
        s->selfClosed = true;
        return Worker::Run(&s->inner);
    }
    static void Close(void* u) {
        auto* s = static_cast<SelfCloser*>(u);
        ++s->closes;
        // The first call comes from the routine's own Close and is only counted; the second, from
        // the owner, stops the loop. Stopping on the first would let the routine end before the
        // test looks at IsActive.
        if (s->closes > 1) Worker::Close(&s->inner);
    }
};
}  // namespace

TEST(KRThread, CloseFromManyThreadsAndFromItsOwnThread) {
    for (int round = 0; round < 20; ++round) {
        Worker w;
        w.wake.create();
        CKRThread th("racer");
        ASSERT_EQ(th.Start(&Worker::Run, &Worker::Close, &w), 1);
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i) closers.emplace_back([&] { EXPECT_EQ(th.Close(), 1); });
        for (auto& t : closers) t.join();
        EXPECT_EQ(th.GetStatus(), 3);
        EXPECT_FALSE(th.IsActive());
    }
    SelfCloser s;
    s.inner.wake.create();
    CKRThread th("self");
    s.th = &th;
    ASSERT_EQ(th.Start(&SelfCloser::Run, &SelfCloser::Close, &s), 1);
    while (!s.selfClosed) std::this_thread::yield();
    EXPECT_TRUE(th.IsActive());  // signalled, not joined
    EXPECT_EQ(th.Close(), 1);    // the owner's close joins
    EXPECT_EQ(s.closes.load(), 2);
    EXPECT_FALSE(th.IsActive());
}

TEST(KREventGroup, WaitPostAndUnknownIds) {
    CKREventGroup g;
    testing::internal::CaptureStdout();
    EXPECT_EQ(g.post(77), 0);
    EXPECT_EQ(g.waittime(77, 10), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] [KREventGroup] [KREventGroup.cpp]"), std::string::npos) << out;
    EXPECT_NE(out.find("post failed, msgid:77 invalid!"), std::string::npos);
    EXPECT_NE(out.find("waittime failed, msgid:77 invalid!"), std::string::npos);
    g.AddEvent(77);
    CKREvent* ev = g.FindEvent(77);
    ASSERT_NE(ev, nullptr);
    g.AddEvent(77);
    EXPECT_EQ(g.FindEvent(77), ev);  // kept
    EXPECT_EQ(g.FindEvent(78), nullptr);
    // The 30 ms let the wait begin first, but the result does not depend on it: an earlier post
    // stays pending until the wait takes it.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(g.post(77), 1);
    });
    EXPECT_EQ(g.waittime(77, 3000), 1);
    poster.join();
    EXPECT_EQ(g.waittime(77, 10), 0);
}

// Posts and adds from other threads go on while one requester waits.
TEST(KREventGroup, AddsAndPostsDuringAWait) {
    CKREventGroup g;
    g.AddEvent(1);
    std::atomic<bool> done{false};
    std::thread adder([&] {
        // Adds 300 events while the main thread waits on event 1, which must stay usable as the
        // group grows. Event 1 is posted last, so its wait can succeed only after the other adds
        // and posts.
        for (uint32_t id = 100; id < 400; ++id) g.AddEvent(id);
        for (uint32_t id = 100; id < 400; ++id) g.post(id);
        g.post(1);
        done = true;
    });
    EXPECT_EQ(g.waittime(1, 5000), 1);
    adder.join();
    EXPECT_TRUE(done.load());
    for (uint32_t id = 100; id < 400; ++id) EXPECT_EQ(g.waittime(id, 0), 1);
}

// State of one thread: its owner passes, another thread stops a test build
// at once, and an unbound checker takes the next caller.
TEST(KRThreadCheckerDeathTest, AnotherThreadStopsATestBuild) {
    // Runs each death test in a newly started copy of the program, since forking a process that
    // has threads is unreliable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KRThreadChecker owned;
    owned.Check("owned");
    owned.Check("owned");
    // The failing call happens in a child process, so the checker here stays bound to the main
    // thread.
    EXPECT_DEATH(
        {
            std::thread other([&] { owned.Check("probe state"); });
            other.join();
        },
        "");  // the line goes to the log, on standard output
    owned.Unbind();
    std::thread next([&] { owned.Check("owned"); });
    next.join();
    // The roles are swapped now: next became the owner by its Check, and the main thread is the
    // stranger.
    EXPECT_DEATH(owned.Check("rebound state"), "");
}
