/*
 * Forks two children that each add 40 keys through the shortcuts and 40 through CIniProfile to one
 * shared file, then reads the file back with both classes to prove that no read-change-write cycle
 * overwrote another's result.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "KRIniFile.h"
#include "KRTestTempIni.h"

namespace {

class IniProcessTest : public KRTempIniTest {};

// Two processes updating one file through both interfaces at once.
TEST_F(IniProcessTest, TwoProcessesWritingDoNotLoseUpdates) {
    Put("[c]\n");
    const int kEach = 40;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < kEach; ++i) {
                // The process number in the key keeps the children's entries apart, as in p0_7 and
                // p1_7, so a lost update reads back as -1.
                const std::string key = "p" + std::to_string(k) + "_" + std::to_string(i);
                if (IniWriteInt("c", key.c_str(), i) != 0) _exit(1);
                if (CIniProfile().File(path.c_str()).WriteInt("ci", key.c_str(), i) != 1) _exit(1);
            }
            // _exit ends the child at once, so it neither runs the parent's exit handlers nor goes
            // on with the test.
            _exit(0);
        }
    }
    for (pid_t p : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    CIniProfile prof;
    prof.SetFile(path.c_str());
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kEach; ++i) {
            const std::string key = "p" + std::to_string(k) + "_" + std::to_string(i);
            EXPECT_EQ(ini.KRGetProfileInt("c", key.c_str(), -1), i) << key;
            EXPECT_EQ(prof.GetInt("CI", key.c_str(), -1), i) << key;
        }
}

}  // namespace
