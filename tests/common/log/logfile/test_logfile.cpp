/*
 * Tests CLogFile on real files in a temporary folder: the layout of entries, rotation by size into
 * numbered copies, a rotation lock held elsewhere, and folder creation. A test writes through the
 * class and then reads the files back from disk. The expected sizes rest on a stamp of 20 bytes,
 * plus 2 for CR LF where the constructor's second argument asks for it. The last test covers the
 * hex helpers, which need no file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "KRTestFiles.h"
#include "KRTestTempIni.h"
#include "LogFile.h"

namespace {

using krtest::ReadFile;

bool Exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

class LogFileTest : public KRTempDirTest {
protected:
    LogFileTest() : KRTempDirTest("kr_logfile_") {}
};

TEST_F(LogFileTest, EntriesHaveAStampAndAppend) {
    const std::string p = dir + "/app.log";
    // The temporary stream closes at the end of this statement, so its text is in the file before
    // CLogFile opens it.
    std::ofstream(p) << "before\r\n";
    {
        CLogFile f(p.c_str(), true);
        EXPECT_EQ(f.vLogInfo("whole text"), 1);
        EXPECT_EQ(f.vLogInfo("cut here", 3), 1);
        EXPECT_EQ(f.vLogInfo(nullptr), 0);
        const unsigned char data[3] = {0x01, 0xAB, 0xFF};
        EXPECT_EQ(f.vLogInfoAndData("data", data, 3), 1);
        EXPECT_EQ(f.vLogInfoAndData("data", nullptr, 3), 0);
        // vLogData adds neither stamp nor line end, so in the pattern below "raw" runs straight
        // into the next stamp.
        EXPECT_EQ(f.vLogData("raw", 3), 1);
        EXPECT_EQ(f.vLogData("raw", 0), 0);
    }
    {
        CLogFile g(p.c_str(), false);
        g.vLogInfo("no line end");
    }
    const std::string t = ReadFile(p);
    const std::string st = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    // regex_match must cover the whole file, which also proves that the calls that returned 0
    // wrote nothing.
    EXPECT_TRUE(std::regex_match(t, std::regex("before\r\n" + st + "whole text\r\n" + st + "cut\r\n" + st +
                                               "data 01 AB FF\r\nraw" + st + "no line end")))
        << t;
}

TEST_F(LogFileTest, RotationKeepsNumberedCopies) {
    const std::string p = dir + "/r.log";
    CLogFile f(p.c_str(), true);
    f.SetMaxSize(100);
    f.SetBackupCount(3);
    EXPECT_EQ(f.CopyPath(1), dir + "/r_1.log");
    // Each entry is 20 + 80 = 100 bytes with its stamp and CR LF: every
    // entry after the first rotates first.
    for (int i = 0; i < 6; ++i) {
        std::string text = "entry-" + std::to_string(i);
        // 78 characters plus CR LF make the 80 bytes that follow the stamp.
        text.resize(78, '.');
        ASSERT_EQ(f.vLogInfo(text.c_str()), 1);
    }
    EXPECT_NE(ReadFile(p).find("entry-5"), std::string::npos);
    EXPECT_EQ(ReadFile(p).size(), 100u);
    EXPECT_NE(ReadFile(dir + "/r_1.log").find("entry-4"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/r_2.log").find("entry-3"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/r_3.log").find("entry-2"), std::string::npos);
    // Six entries fill the file and three copies with entries 5 to 2; entries 0 and 1 have been
    // dropped.
    EXPECT_FALSE(Exists(dir + "/r_4.log"));
}

// A rotation lock held elsewhere (a stuck or hostile process) delays the
// rotation; entries are still written.
TEST_F(LogFileTest, HeldRotationLockNeverStopsTheWriter) {
    const std::string p = dir + "/held.log";
    CLogFile f(p.c_str(), true);
    f.SetMaxSize(10);
    f.SetLockWait(20);
    // There is no O_CREAT, so this open works only if the lock file already exists.
    const int other = open(f.MutexPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock belongs to the open file, so a lock taken through this separate descriptor also blocks
    // others in the same process.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_EQ(f.vLogInfo("first entry, past the cap"), 1);
    EXPECT_EQ(f.vLogInfo("second"), 1);  // due for rotation, which waits no longer
    close(other);
    const std::string t = ReadFile(p);
    EXPECT_NE(t.find("first entry"), std::string::npos) << t;
    EXPECT_NE(t.find("second"), std::string::npos) << t;
}

TEST_F(LogFileTest, NoCopiesWithoutBackupsAndNamesWithoutExtension) {
    const std::string p = dir + "/plain";
    CLogFile f(p.c_str(), false);
    f.SetMaxSize(30);
    for (int i = 0; i < 4; ++i) f.vLogInfo("0123456789abcdef");
    // An entry is 36 bytes, already past the cap of 30. The next entry therefore starts the file
    // afresh, and just the last one is left.
    EXPECT_EQ(ReadFile(p).size(), 20u + 16u);
    EXPECT_FALSE(Exists(dir + "/plain_1"));
    f.SetBackupCount(1);
    // Now the 36 bytes move to plain_1 and the file restarts with 20 + 1 bytes, the first two
    // terms of the sum below.
    f.vLogInfo("x");
    EXPECT_TRUE(Exists(dir + "/plain_1"));
    // Size cap 0: never rotates.
    f.SetMaxSize(0);
    for (int i = 0; i < 5; ++i) f.vLogInfo("0123456789abcdef");
    EXPECT_EQ(ReadFile(p).size(), 20u + 1u + 5 * 36u);
}

TEST_F(LogFileTest, CreatesOneMissingFolderLevelOnly) {
    {
        CLogFile f((dir + "/sub/one.log").c_str(), true);
        EXPECT_GE(f.GetFileHandle(), 0);
        EXPECT_EQ(f.vLogInfo("x"), 1);
    }
    EXPECT_TRUE(Exists(dir + "/sub/one.log"));
    // Both a and a/b are missing here. The open fails, the entry is refused with 0, and not even
    // the first level is made.
    CLogFile g((dir + "/a/b/two.log").c_str(), true);
    EXPECT_LT(g.GetFileHandle(), 0);
    EXPECT_EQ(g.vLogInfo("lost"), 0);
    EXPECT_FALSE(Exists(dir + "/a"));
}

TEST(LogFileHex, Helpers) {
    const unsigned char b[3] = {0x00, 0x7f, 0xff};
    char out[16];
    // A byte takes three characters, two digits and a blank; the terminator is not counted.
    EXPECT_EQ(BytesToHexText(out, sizeof(out), b, 3), 9u);
    EXPECT_STREQ(out, "00 7f ff ");
    // Room for 7 holds two bytes, 6 characters and the terminator; a third byte would need 10.
    EXPECT_EQ(BytesToHexText(out, 7, b, 3), 6u);  // capacity respected
    EXPECT_STREQ(out, "00 7f ");
    unsigned char back[8];
    // Other characters may stand between the pairs, and the single digits 1 and a at the end add
    // no byte.
    EXPECT_EQ(HexTextToBytes("00 7f-FFx1 a", back, sizeof(back)), 3u);
    EXPECT_EQ(back[2], 0xff);
    EXPECT_EQ(HexTextToBytes("0102030405", back, 2), 2u);
    EXPECT_EQ(HexDigitValue('B'), 11);
    // A letter that is not a hex digit gives 0, so the result alone does not show that the digit
    // was valid.
    EXPECT_EQ(HexDigitValue('g'), 0);
}

}  // namespace
