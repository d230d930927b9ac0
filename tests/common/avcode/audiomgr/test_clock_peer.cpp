// The clock client refuses a clock source that belongs to another user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ClockSource.h"
#include "KRAudioManager.h"
#include "KRPeerCred.h"

TEST(ClockPeer, SourceOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making a source of another user needs root";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child becomes "nobody" and serves one connection.
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        ClockSource src;
        unsigned short port = src.Port();
        if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(3);
        src.Accept();
        sleep(2);
        _exit(0);
    }
    close(ready[1]);
    unsigned short port = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(port)), read(ready[0], &port, sizeof(port)));
    close(ready[0]);

    CKRAudioTriggers trig(port);
    EXPECT_EQ(0, trig.Open());
    EXPECT_FALSE(trig.IsOpen());

    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);

    // A source of our own user is taken.
    ClockSource own;
    CKRAudioTriggers mine(own.Port());
    EXPECT_EQ(1, mine.Open());
    EXPECT_TRUE(own.Accept());
}
