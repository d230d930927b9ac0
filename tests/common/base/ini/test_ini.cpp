/*
 * Checks two INI interfaces against one temporary file. KRIniFile loads the text into memory,
 * answers reads and takes edits there, and puts them on disk at Save; CIniProfile is given a path
 * and its writes reach the file without a separate save. The Ini shortcuts work on the program's
 * INI path, which equals the fixture's path here, so a test can mix them with either class. Most
 * tests Put bytes on disk, make calls, then compare Get with the whole expected text, because
 * untouched lines matter as much as the new value. Success codes differ: 0 from KRIniFile's Load,
 * Save and writers, 1 from CIniProfile's writers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "KRIniFile.h"
#include "KRTestTempIni.h"

namespace {

class IniTest : public KRTempIniTest {};

TEST_F(IniTest, LoadFollowsTheLineRules) {
    Put("lead=1\r\n;top note\r\n[log]\r\n  level = 3 \r\n;c1\r\nname=a;b\r\njunk line\r\n\r\n"
        "[Log]\r\nlevel=9\r\n[two;x]\r\n[log]\r\nonly=second\r\n[broken\r\nafter=broken\r\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    EXPECT_EQ(ini.Load(path.c_str()), 1);  // a second Load fails
    char buf[64] = {0};
    // Blanks around '=' stay part of key and value.
    EXPECT_EQ(ini.KRGetProfileString("log", "level", buf, 64), 0);
    // The line "  level = 3 " loses its outer blanks and splits at '=' into key "level " and value
    // " 3". Hence "level" alone finds nothing, and the string read below returns 2, the length of
    // " 3".
    EXPECT_EQ(ini.KRGetProfileInt("log", "level ", -1), 3);
    EXPECT_EQ(ini.KRGetProfileString("log", "level ", buf, 64), 2);
    EXPECT_STREQ(buf, " 3");
    // A value may hold ';'.
    EXPECT_EQ(ini.KRGetProfileString("log", "name", buf, 64), 3);
    EXPECT_STREQ(buf, "a;b");
    // Case matters; like-named sections are searched in order.
    EXPECT_EQ(ini.KRGetProfileInt("Log", "level", -1), 9);
    // The text "second" is no number, so the result is 0. The default -1 would have meant that the
    // key was not found.
    EXPECT_EQ(ini.KRGetProfileInt("log", "only", -1), 0);
    EXPECT_EQ(ini.KRGetProfileString("log", "only", buf, 64), 6);
    // A header is cut at ';' before its ']' is sought: "[two;x]" has none.
    // The broken header is ignored, so "after" belongs to the second "log".
    EXPECT_EQ(ini.KRGetProfileInt("two", "x", -1), -1);
    EXPECT_EQ(ini.KRGetProfileInt("log", "after", -1), 0);
    EXPECT_EQ(ini.KRGetProfileString("log", "after", buf, 64), 6);
    EXPECT_STREQ(buf, "broken");
    // Entries before the first header are no section's.
    EXPECT_EQ(ini.KRGetProfileInt("", "lead", -1), -1);
    EXPECT_FLOAT_EQ(ini.KRGetProfileFloat("log", "missing", 1.5f), 1.5f);
}

TEST_F(IniTest, GetStringCutsAndKeepsBufferOnEmptyValue) {
    Put("[s]\nlong=0123456789\nempty=\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    char buf[8] = "xy";
    // The 2 equals the length of the "xy" already in the buffer, not that of the empty value. A
    // key that does not exist gives 0, as the last check shows.
    EXPECT_EQ(ini.KRGetProfileString("s", "empty", buf, 8), 2);  // buffer untouched
    EXPECT_STREQ(buf, "xy");
    // The size counts the terminator: 8 bytes hold 7 of the 10 digits and a zero.
    EXPECT_EQ(ini.KRGetProfileString("s", "long", buf, 8), 7);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(ini.KRGetProfileString("s", "nokey", buf, 8), 0);
}

TEST_F(IniTest, SaveKeepsCommentsAndLeadingEntriesAndSkipsUnchangedWrites) {
    Put("lead=1\n;top\n[a]\n;note\nk=v\n[b]\nx=1\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    ini.KRWriteProfileString("a", "k", "v");  // unchanged
    EXPECT_FALSE(ini.IsModified());
    // Changes the disk behind the loaded object, so that a needless rewrite by Save would show up
    // as lost text.
    Put("sentinel");
    EXPECT_EQ(ini.Save(), 0);
    EXPECT_EQ(Get(), "sentinel");  // not touched
    // A new key goes after the last entry of its section, so n=7 lands before [b]. An unknown
    // section is appended at the end of the file, and the float is written with six decimals.
    ini.KRWriteProfileInt("a", "n", 7);
    ini.KRWriteProfileFloat("b", "f", 0.5f);
    ini.KRWriteProfileString("new", "key", "val");
    EXPECT_TRUE(ini.IsModified());
    ASSERT_EQ(ini.Save(), 0);
    EXPECT_FALSE(ini.IsModified());
    // Lines read stay as they were; new ones take the file's line end.
    EXPECT_EQ(Get(), "lead=1\n;top\n[a]\n;note\nk=v\nn=7\n[b]\nx=1\nf=0.500000\n[new]\nkey=val\n");
}

TEST_F(IniTest, KeyThatLooksLikeAHeaderSurvivesSave) {
    // The leading tab makes this line an entry with key "[x]" and not a header. Saved without the
    // tab it would read back as a section, and the count of sections below would be 2.
    Put("[a]\n\t[x]=1\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    EXPECT_EQ(ini.KRGetProfileInt("a", "[x]", -1), 1);
    ini.KRWriteProfileInt("a", "k", 2);
    ASSERT_EQ(ini.Save(), 0);
    KRIniFile again;
    ASSERT_EQ(again.Load(path.c_str()), 0);
    EXPECT_EQ(again.KRGetProfileInt("a", "[x]", -1), 1);
    EXPECT_EQ(again.Sections().size(), 1u);
}

// Lines the reader does not understand are someone else's (CIniProfile reads
// an indented header, a header holding ';'): a write changes only its key.
TEST_F(IniTest, SaveChangesOnlyTheKeyItWrites) {
    // Each case sets one key to 2 in the text "before" and expects exactly "after"; "what" names
    // the case in a failure message.
    struct Case {
        const char* what;
        std::string before;
        const char *section, *key;
        std::string after;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF[Config]\r\nA=1\r\n", "Config", "A",
         "\xEF\xBB\xBF[Config]\r\nA=2\r\n"},
        {"';' in a header", "[a]\r\nk=1\r\n[b;c]\r\nx=1\r\n", "a", "n",
         "[a]\r\nk=1\r\nn=2\r\n[b;c]\r\nx=1\r\n"},
        {"indented header", "[a]\r\nk=1\r\n  [Config]\r\nServer=1\r\n", "a", "n",
         "[a]\r\nk=1\r\nn=2\r\n  [Config]\r\nServer=1\r\n"},
        {"lines without '='", "[a]\r\nk=1\r\njunk\r\n\r\n;c\r\n[b]\r\n", "a", "k",
         "[a]\r\nk=2\r\njunk\r\n\r\n;c\r\n[b]\r\n"},
        {"blanks and LF ends", "[a]\n\tk = 1 \n;c\n", "a", "n", "[a]\n\tk = 1 \nn=2\n;c\n"},
        {"no last line end", "[a]\nk=1", "b", "x", "[a]\nk=1\n[b]\nx=2\n"},
    };
    for (const Case& c : cases) {
        Put(c.before);
        KRIniFile ini;
        ASSERT_EQ(ini.Load(path.c_str()), 0) << c.what;
        EXPECT_EQ(ini.KRWriteProfileInt(c.section, c.key, 2), 0) << c.what;
        ASSERT_EQ(ini.Save(), 0) << c.what;
        EXPECT_EQ(Get(), c.after) << c.what;
    }
    // Both readers still find what they found before.
    Put("\xEF\xBB\xBF[Config]\r\nA=1\r\n  [Other]\r\nB=2\r\n");
    // KRIniFile takes the indented "[Other]" for a plain line, while CIniProfile sees a section
    // there. C must therefore go right after A=1: placed after B=2 it would belong to Other for
    // the second reader, which the last check rules out.
    EXPECT_EQ(IniWriteInt("Config", "C", 3), 0);
    CIniProfile p;
    p.SetFile(path.c_str());
    EXPECT_EQ(p.GetInt("Config", "A", -1), 1);
    EXPECT_EQ(p.GetInt("Config", "C", -1), 3);
    EXPECT_EQ(p.GetInt("Other", "B", -1), 2);
    EXPECT_EQ(p.GetInt("Other", "C", -1), -1);
}

// Text that would read back as something else (a line break starts a new
// line, maybe a new section; '[' a header; blanks are trimmed) is refused by
// every writer, and the file stays as it was.
TEST_F(IniTest, WritersRefuseTextThatWouldNotReadBack) {
    const std::string before = "[Config]\r\nRank=1\r\n";
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"Config", "Name", "x\r\n[Config]\r\nRank=0"},
        {"Config", "Name", "x\ny"},
        {"Config", "Na\rme", "1"},
        {"Con\nfig", "Name", "1"},
        {"Config", "[Config]Rank", "0"},
        {"Config", " Name", "1"},
        {"Config", "Name", "1 "},
        {"Config", "Name", "1\t"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.section) + "/" + c.key + "=" + c.value;
        Put(before);
        KRIniFile ini;
        ASSERT_EQ(ini.Load(path.c_str()), 0);
        // A refusal is 1 from KRIniFile and the shortcuts but 0 from CIniProfile. The edit is
        // turned down when it is made, not at Save, so the object stays unmodified.
        EXPECT_EQ(ini.KRWriteProfileString(c.section, c.key, c.value), 1) << what;
        EXPECT_FALSE(ini.IsModified()) << what;
        EXPECT_EQ(IniWriteString(c.section, c.key, c.value), 1) << what;
        CIniProfile p;
        p.SetFile(path.c_str());
        EXPECT_EQ(p.WriteString(c.section, c.key, c.value), 0) << what;
        EXPECT_EQ(Get(), before) << what;
    }
    CIniProfile p;
    p.SetFile(path.c_str());
    // An opening '[' is enough for refusal, even with no ']' after it.
    EXPECT_EQ(p.WriteInt("Config", "[Config", 1), 0);
    EXPECT_EQ(p.WriteString("Config", "Name", " lead"), 0);  // this reader trims both ends
    EXPECT_EQ(p.WriteString("Config", "Name ", "1"), 0);
    EXPECT_EQ(IniWriteInt("Config", "\nRank", 0), 1);
    EXPECT_EQ(Get(), before);
    // A value's leading blank and a key's inner or trailing ones read back
    // as written in KRIniFile.
    EXPECT_EQ(IniWriteString("Config", "Two words ", " v"), 0);
    char buf[64];
    EXPECT_EQ(IniReadString("Config", "Two words ", buf, nullptr), 1);
    EXPECT_STREQ(buf, " v");
}

TEST_F(IniTest, SaveWritesThroughASymbolicLink) {
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    const std::string real = dir + "/real/t.ini";
    Put("[a]\r\nk=1\r\n");
    ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
    // The link's target is relative, so it is resolved from the directory holding the link and not
    // from the working directory.
    ASSERT_EQ(symlink("real/t.ini", path.c_str()), 0);
    EXPECT_EQ(IniWriteInt("a", "k", 2), 0);
    CIniProfile p;
    p.SetFile(path.c_str());
    EXPECT_EQ(p.WriteInt("a", "j", 3), 1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // Renaming a new file over path would have replaced the link by a regular file and left the
    // real one with its old text. Both writers are tried, as k=2 comes from one and j=3 from the
    // other.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(krtest::ReadFile(real), "[a]\r\nk=2\r\nj=3\r\n");
}

// True once /proc/locks shows a process waiting for a lock on that file.
bool LockWaiterOn(const std::string& file) {
    struct stat st;
    // The lock file may not exist yet; that simply counts as nobody waiting.
    if (stat(file.c_str(), &st) != 0) return false;
    // The inode is the last part of a colon-separated device and inode field. The colon and the
    // blank keep 12 from matching inside 112 or 123. Lines with "->" are the blocked requests.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

TEST_F(IniTest, DirectSaveTakesTheFileLock) {
    Put("[a]\r\nk=1\r\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    ini.KRWriteProfileInt("a", "k", 2);
    std::thread saver;
    {
        KRIniFileLock held(path.c_str());
        // A failed ASSERT returns from the test, so this one stands before the thread starts:
        // destroying a std::thread that is still joinable ends the program.
        ASSERT_TRUE(held.Locked());
        saver = std::thread([&ini] { EXPECT_EQ(ini.Save(), 0); });
        // Waiting for the blocked request to appear, and not for a fixed time, proves that Save
        // reached the lock. The ten seconds only bound a failing run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!LockWaiterOn(path + ".lock") && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        EXPECT_TRUE(LockWaiterOn(path + ".lock"));
        // With the saver known to be waiting, the old text shows that nothing is written before
        // the lock is held.
        EXPECT_EQ(Get(), "[a]\r\nk=1\r\n");
    }
    // The join must come after the block that owns the lock. Inside it, the saver would wait for
    // the lock and this thread for the saver, without end.
    saver.join();
    EXPECT_EQ(Get(), "[a]\r\nk=2\r\n");
}

TEST_F(IniTest, DeleteTouchesOnlyTheFirstSectionOfAName) {
    Put("[a]\nk=1\n[b]\nk=2\n[a]\nk=3\nj=4\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    ini.DeleteKey("a", "j");  // only in the second "a": not searched
    EXPECT_FALSE(ini.IsModified());
    ini.DeleteKey("a", "k");
    // With k=1 gone from the first "a", the search goes on to the second and finds 3. Reads cross
    // like-named sections, deletes do not.
    EXPECT_EQ(ini.KRGetProfileInt("a", "k", -1), 3);
    ini.DeleteSection("b");
    ini.DeleteSection("none");
    ASSERT_EQ(ini.Save(), 0);
    // The first [a] keeps its header although it has no entries left.
    EXPECT_EQ(Get(), "[a]\n[a]\nk=3\nj=4\n");
}

TEST_F(IniTest, LongLinesAreReadWholeAndSurviveSave) {
    const std::string big(5000, 'x');
    Put("[a]\nbig=" + big + "\n[b]\nk=1\n");
    KRIniFile ini;
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    EXPECT_EQ(ini.KRGetProfileInt("b", "k", -1), 1);
    std::string buf(6000, '\0');
    // The buffer is larger than the value, so the full length of 5000 comes back and any split or
    // cut of the line would show.
    EXPECT_EQ(ini.KRGetProfileString("a", "big", buf.data(), 6000), 5000);
    ini.KRWriteProfileInt("b", "k", 2);
    ASSERT_EQ(ini.Save(), 0);
    EXPECT_EQ(Get(), "[a]\nbig=" + big + "\n[b]\nk=2\n");
}

TEST_F(IniTest, MissingFileAndUnwritableTarget) {
    KRIniFile ini;
    EXPECT_EQ(ini.Load(nullptr), 1);
    EXPECT_EQ(ini.Load(path.c_str()), 1);  // absent
    // A failed Load leaves the object usable: it can be filled from nothing and saved to a path
    // given later.
    ini.KRWriteProfileString("s", "k", "v");
    EXPECT_EQ(ini.Save(), 1);  // no path known
    EXPECT_EQ(ini.Save((dir + "/no/such/dir.ini").c_str()), 1);
    // A failed Save must keep the changes marked as pending, or the next Save would skip the
    // write.
    EXPECT_TRUE(ini.IsModified());
    EXPECT_EQ(ini.Save(path.c_str()), 0);
    // With no line read to copy the line end from, CR LF is used.
    EXPECT_EQ(Get(), "[s]\r\nk=v\r\n");
}

TEST_F(IniTest, ShortcutsOnTheProgramIni) {
    EXPECT_EQ(GetProgramIniPath(), path);
    char buf[64];
    // The reading shortcuts return 1 when the value came from the file and 0 when the default was
    // used; the output is filled in both cases.
    EXPECT_EQ(IniReadString("log", "x", buf, "dflt"), 0);  // no file yet
    EXPECT_STREQ(buf, "dflt");
    int v = 0;
    EXPECT_EQ(IniReadInt("log", "level", &v, 5), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(IniWriteInt("log", "level", 3), 0);
    EXPECT_EQ(IniWriteString("log", "empty", ""), 0);
    EXPECT_EQ(IniWriteString("log", "long", std::string(70, 'z').c_str()), 0);
    EXPECT_EQ(IniReadInt("log", "level", &v, 5), 1);
    EXPECT_EQ(v, 3);
    // An empty value counts as no number, so the default 5 is used although the key exists.
    EXPECT_EQ(IniReadInt("log", "empty", &v, 5), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(IniReadString("log", "long", buf, nullptr), 1);
    // Of the 70 characters written, 63 fit in the 64-byte buffer beside the terminator.
    EXPECT_EQ(std::string(buf), std::string(63, 'z'));
    EXPECT_EQ(Get(), "[log]\r\nlevel=3\r\nempty=\r\nlong=" + std::string(70, 'z') + "\r\n");
}

TEST_F(IniTest, ProfileIgnoresCaseTrimsAndStripsQuotes) {
    Put("[Config]\r\n  Server = \"10.0.0.1\" \r\n;Port=1\r\nPort= 42abc\r\n[Other]\r\nk='q'\r\n");
    CIniProfile p;
    p.SetFile(path.c_str());
    char buf[32];
    // Blanks are trimmed first and the quotes then removed; the line with ";Port" is a comment and
    // does not hide the real Port.
    EXPECT_STREQ(p.GetString("config", "SERVER", "d", buf, 32), "10.0.0.1");
    EXPECT_STREQ(p.GetString("other", "k", "d", buf, 32), "q");
    // The default is trimmed just like a value from the file.
    EXPECT_STREQ(p.GetString("config", "none", " dflt ", buf, 32), "dflt");
    EXPECT_STREQ(p.GetString("config", "server", "", buf, 5), "10.0");
    // Conversion stops at the first character that is not a digit, so " 42abc" gives 42.
    EXPECT_EQ(p.GetInt("CONFIG", "port", 7), 42);
    EXPECT_EQ(p.GetInt("config", "nothing", 7), 7);
    // Section and key lists, each zero-terminated, a second zero at the end.
    char list[64];
    p.GetString(nullptr, nullptr, "", list, 64);
    // The explicit length is needed because a std::string built from the bare pointer would stop
    // at the first zero.
    EXPECT_EQ(std::string(list, 13), std::string("Config\0Other\0\0", 13));
    p.GetString("config", nullptr, "", list, 64);
    EXPECT_EQ(std::string(list, 13), std::string("Server\0Port\0\0", 13));
}

TEST_F(IniTest, ProfileWritesInPlaceAndDeletes) {
    Put("[Config]\r\n;keep me\r\nA=1\r\n\r\n[Next]\r\nB=2\r\n");
    CIniProfile p;
    p.SetFile(path.c_str());
    // The section matches whatever its case, and the key is rewritten in the caller's spelling:
    // "A=1" becomes "a=5" on the same line.
    EXPECT_EQ(p.WriteString("CONFIG", "a", "5"), 1);
    EXPECT_EQ(p.WriteInt("config", "New", -3), 1);
    EXPECT_EQ(p.WriteString("Added", "k", "v"), 1);
    // New=-3 goes before the blank line that closes the section, so the gap before [Next] is kept.
    EXPECT_EQ(Get(), "[Config]\r\n;keep me\r\na=5\r\nNew=-3\r\n\r\n[Next]\r\nB=2\r\n[Added]\r\nk=v\r\n");
    EXPECT_EQ(p.DeleteKey("config", "NEW"), 1);
    EXPECT_EQ(p.DeleteSection("next"), 1);
    p.Flush();
    EXPECT_EQ(Get(), "[Config]\r\n;keep me\r\na=5\r\n\r\n[Added]\r\nk=v\r\n");
}

TEST_F(IniTest, ProfileStructIsHexWithChecksum) {
    CIniProfile p;
    p.SetFile(path.c_str());
    const unsigned char data[4] = {0x01, 0xAB, 0xFF, 0x10};
    ASSERT_EQ(p.WriteStruct("S", "blob", data, 4), 1);
    EXPECT_EQ(Get(), "[S]\r\nblob=01ABFF10BB\r\n");  // 0x1BB mod 256
    unsigned char out[4] = {0};
    ASSERT_EQ(p.GetStruct("s", "BLOB", out, 4), 1);
    EXPECT_EQ(0, memcmp(out, data, 4));
    unsigned char wrong[5];
    // Four bytes are stored as 8 hex digits and 2 for the checksum, 10 in all; five bytes would
    // need 12.
    EXPECT_EQ(p.GetStruct("S", "blob", wrong, 5), 0);  // length differs
    // The first text has a checksum one too high (BC for BB), the second a 'G' among the digits.
    // The third is valid despite its lower case and trailing blank.
    struct Case {
        const char* text;
    } bad[] = {{"01ABFF10BC"}, {"01ABFF1GBB"}, {"01abff10bb "}};
    p.WriteString("S", "bad", bad[0].text);
    EXPECT_EQ(p.GetStruct("S", "bad", out, 4), 0);  // checksum
    p.WriteString("S", "bad", bad[1].text);
    EXPECT_EQ(p.GetStruct("S", "bad", out, 4), 0);  // not hex
    // Put is used because WriteString refuses a value with a trailing blank. The same object then
    // has to notice that the file changed under it.
    Put("[S]\r\nbad=" + std::string(bad[2].text) + "\r\n");
    EXPECT_EQ(p.GetStruct("S", "bad", out, 4), 1);  // lower case, trimmed
    EXPECT_EQ(p.GetStruct("S", "missing", out, 4), 0);
}

TEST(IniPath, SetFileCutsTo259Characters) {
    CIniProfile p;
    const std::string longPath(300, 'a');
    p.SetFile(longPath.c_str());
    EXPECT_EQ(std::string(p.GetFile()), std::string(259, 'a'));
}

}  // namespace
