// System functions: texts, paths, error texts and processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KRPlatform.h"
#include "KRTestChild.h"
#include "KRTestLogCapture.h"
#include "KRTestTempIni.h"
#include "WinUtility.h"

namespace fs = std::filesystem;
// POSIX leaves this declaration to the program. Spawn hands the list to its children unchanged,
// and the program path test builds a filtered copy of it.
extern char** environ;

namespace {

// size is the whole buffer with the ending null, so at most size - 1 bytes of text fit. whole is
// the expected return value: true when src was copied uncut.
struct EllipsisCase {
    const char* src;
    size_t size;
    const char* want;
    bool whole;
};

}  // namespace

TEST(WinUtilityText, CopyStringEllipsis) {
    // With size 10 there are 9 bytes for text; three go to the dots, which leaves 6, hence
    // "abcdef...". With size 3 only two bytes are left and both become dots. In "abc中中中" the 6
    // bytes are exactly "abc" and one character, so nothing is given up there.
    const EllipsisCase cases[] = {
        {"abcdefghijkl", 10, "abcdef...", false},
        {"abcdefghi", 10, "abcdefghi", true},  // n - 1 bytes fit whole
        {"abcdefghij", 10, "abcdef...", false},
        {"", 1, "", true},
        {"abc", 4, "abc", true},
        {"abcd", 4, "...", false},
        {"abcdefghijkl", 3, "..", false},
        {"abcdefghijkl", 2, ".", false},
        {"abcdefghijkl", 1, "", false},
        {"abcde", 5, "a...", false},
        // "中" is three bytes: the cut at 6 would fall inside the second one.
        {"ab中中中", 10, "ab中...", false},
        {"abc中中中", 10, "abc中...", false},
        {"中中中中", 8, "中...", false},
    };
    for (const EllipsisCase& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " in " + std::to_string(c.size));
        char dest[32];
        // The largest size in the table is 10, so dest[c.size] is always inside the array and
        // still holds '#' unless the copy ran too far.
        memset(dest, '#', sizeof(dest));
        EXPECT_EQ(c.whole, CopyStringEllipsis(dest, c.src, c.size));
        EXPECT_STREQ(c.want, dest);
        EXPECT_LE(strlen(dest) + 1, c.size);
        EXPECT_EQ('#', dest[c.size]);  // nothing written past the size
    }
    // A size of 0 has no room even for the ending null, so the buffer has to stay untouched.
    char dest[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(CopyStringEllipsis(dest, "abc", 0));
    EXPECT_EQ('#', dest[0]);
    EXPECT_FALSE(CopyStringEllipsis(nullptr, "abc", 4));
    EXPECT_FALSE(CopyStringEllipsis(dest, nullptr, 4));
}

TEST(WinUtilityText, UrlEncodeAndMd5) {
    // A space becomes a plus, other escapes use lower-case hex, and the slash stays. A character
    // outside ASCII is escaped byte by byte: 中 is e4 b8 ad in UTF-8.
    const std::pair<const char*, const char*> urls[] = {
        {"a b/中", "a+b/%e4%b8%ad"},
        {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
        {"k=v&x?#%+", "k%3dv%26x%3f%23%25%2b"},
        {"\x01\x7f\xff", "%01%7f%ff"},
        {"", ""},
    };
    for (const auto& [in, want] : urls) EXPECT_EQ(want, UrlEncode(in)) << in;
    EXPECT_EQ("", UrlEncode(nullptr));

    // An MD5 sum is 16 bytes, written as 32 hex digits; the 33rd char is the ending null. The
    // return value counts the digits, and is 0 for a null text.
    char md5[33];
    EXPECT_EQ(32, GetMd5String("", md5));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", md5);
    EXPECT_EQ(32, GetMd5String("abc", md5));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", md5);
    EXPECT_EQ(0, GetMd5String(nullptr, md5));
}

TEST(WinUtilityText, WideAndUtf8Copies) {
    EXPECT_EQ(u"a中😀", AnsiToWide(std::string("a中😀")));
    // The literal is split because the b would otherwise be read as one more hex digit of \xB8.
    // Two bytes of a three-byte character are there, and each gives its own U+FFFD.
    EXPECT_EQ(u"a\uFFFD\uFFFDb", AnsiToWide(std::string("a\xE4\xB8"
                                                        "b")));  // a cut sequence, byte by byte
    EXPECT_EQ(nullptr, AnsiToWide(nullptr));

    // Without a buffer the function allocates the text, and the caller has to release it with
    // delete[].
    char16_t* heap = AnsiToWide("x中");
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(u"x中", std::u16string(heap));
    delete[] heap;
    // The text needs four units: one for a, two for the surrogate pair and one for the null. With
    // three, the pair is dropped whole, since half of it would not be valid UTF-16.
    char16_t small[3];
    EXPECT_EQ(small, AnsiToWide("a😀", small, 3));  // the surrogate pair does not fit
    EXPECT_EQ(u"a", std::u16string(small));
    char16_t fits[4];
    AnsiToWide("a😀", fits, 4);
    EXPECT_EQ(u"a😀", std::u16string(fits));

    // Four bytes are left for text. After "ab" the next character needs three, so copying stops
    // there, and the d behind it is not pulled forward. The result counts bytes without the null.
    char buf[5];
    EXPECT_EQ(2u, AnsiToUtf8("ab中d", buf, sizeof(buf)));  // 中 would not fit whole
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(4u, AnsiToUtf8("abcd", buf, sizeof(buf)));
    EXPECT_STREQ("abcd", buf);

    // Arrays rather than pointers to literals, because the characters are replaced in place.
    char name[] = "a:b?c\\d/e*f<g>h|i\"j";
    ReplaceInvalidFileNameChars(name);
    EXPECT_STREQ("a_b_c_d_e_f_g_h_i_j", name);
    char16_t wname[] = u"a:b?c中";
    ReplaceInvalidFileNameCharsW(wname);
    EXPECT_EQ(u"a_b_c中", std::u16string(wname));
}

TEST(WinUtilityText, OnlyWebAndMailUrlsAreOpened) {
    KRStdoutLogCapture log(0x7Fu);  // every level on the console
    EXPECT_EQ(0, OpenUrlWithShell(""));
    EXPECT_EQ(0, OpenUrlWithShell(nullptr));
    EXPECT_EQ(0, OpenUrlWithShellIE(""));
    // One line for each of the three calls above, so a null address is logged like an empty one.
    EXPECT_EQ(3, log.Count("strUrl's len == 0"));
    EXPECT_TRUE(log.Has("OpenUrlWithShellIE", "strUrl's len == 0"));
    // Other schemes, a bare path and a word shaped like a command option: both functions must
    // answer 0 to each of them.
    for (const char* url :
         {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "-e", "smb://127.0.0.1/x"}) {
        EXPECT_EQ(0, OpenUrlWithShell(url)) << url;
        EXPECT_EQ(0, OpenUrlWithShellIE(url)) << url;
    }
}

TEST(WinUtilityText, ErrorTexts) {
    EXPECT_EQ("No such file or directory", GetErrorMessageText(ENOENT));
    // Numbers the system has no text for, negative ones included, give one fixed text, compared
    // here letter for letter.
    EXPECT_EQ("FormatMessage Netive Error", GetErrorMessageText(99999));
    EXPECT_EQ("FormatMessage Netive Error", GetErrorMessageText(-5));
    std::string text;
    // errno is set right before the call, because a library call in between could change it.
    errno = EACCES;
    EXPECT_EQ(EACCES, GetLastErrorText(&text));
    EXPECT_EQ("Permission denied", text);
    errno = 0;
    // With errno 0 there is no error to describe: the result is 0 and the caller's string keeps
    // its old value.
    text = "unchanged";
    EXPECT_EQ(0, GetLastErrorText(&text));
    EXPECT_EQ("unchanged", text);
}

class WinUtilityPaths : public KRTempDirTest {
protected:
    WinUtilityPaths() : KRTempDirTest("kr_winutil_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        if (HasFatalFailure()) return;
        // Sends everything the tests create into the temporary folder. The last argument
        // overwrites a value inherited from the caller's environment.
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a value left set would lead later tests
        // to a folder that is gone.
        unsetenv("TAVREN_DATA_ROOT");
        KRTempDirTest::TearDown();
    }
};

TEST_F(WinUtilityPaths, UniqueFilePathsLieBelowTheDataRoot) {
    const std::string folder = dir + "/data/record";
    // The test has not made this folder: asking for its path also creates it.
    EXPECT_EQ(folder, GetProgramSubDir("record"));
    EXPECT_TRUE(fs::is_directory(folder));

    // Two calls within one second give one path (retried when a second
    // boundary falls between them).
    bool same = false;
    for (int i = 0; i < 3 && !same; ++i)
        same = MakeUniqueFilePath("record", "edu", 1) == MakeUniqueFilePath("record", "edu", 1);
    EXPECT_TRUE(same);
    // The folder goes into a pattern, so characters with a meaning there are escaped; a dot in the
    // path becomes \. and matches only a dot.
    const std::string base = std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(
        std::regex_match(MakeUniqueFilePath("record", "edu", 1), std::regex(base + R"(/\d{14}\.edu)")));
    EXPECT_TRUE(std::regex_match(MakeUniqueFilePath("record", "jpg", 2),
                                 std::regex(base + R"(/\d{14}[0-9A-F]{4}\.jpg)")));
    // Kind 3 names the file by a random GUID in braces: the 4 opening the third group is its
    // version, and 8, 9, A or B opening the fourth its variant. Unlike kind 1, two calls within a
    // second differ.
    const std::string guid = MakeUniqueFilePath("DCIM", "png", 3);
    EXPECT_TRUE(std::regex_match(
        guid,
        std::regex(
            std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
            R"(/data/DCIM/\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}\.png)")))
        << guid;
    EXPECT_NE(guid, MakeUniqueFilePath("DCIM", "png", 3));
    // A kind without a naming rule gives the folder alone, with no file name.
    EXPECT_EQ(folder, MakeUniqueFilePath("record", "edu", 7));
}

TEST_F(WinUtilityPaths, DeleteDirectoryTreeRemovesLinksNotTargets) {
    const fs::path tree = fs::path(dir) / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "f") << "x";
    fs::create_directories(fs::path(dir) / "outside");
    std::ofstream(fs::path(dir) / "outside" / "keep") << "keep";
    // Deleting must remove the link itself. Following it would empty the outside folder and take
    // keep with it.
    fs::create_directory_symlink(fs::path(dir) / "outside", tree / "a" / "link");
    EXPECT_TRUE(DeleteDirectoryTree(tree.c_str()));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(fs::path(dir) / "outside" / "keep"));
    EXPECT_TRUE(DeleteDirectoryTree(tree.c_str()));  // already gone
}

TEST_F(WinUtilityPaths, VersionAndWriteTime) {
    char version[32];
    EXPECT_STREQ(KR_EXPECTED_VERSION, GetFileVersionString(version, sizeof(version)));
    EXPECT_EQ("", GetFileWriteTimeText((dir + "/missing").c_str()));
    const std::string f = dir + "/f";
    std::ofstream(f) << "x";
    // The file's time depends on when the test runs, so only the shape of the text is checked.
    EXPECT_TRUE(
        std::regex_match(GetFileWriteTimeText(f.c_str()), std::regex(R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)")));
}

// The probe program copied under a name and folder of the test's choosing.
class WinUtilityProcess : public KRTempDirTest {
protected:
    WinUtilityProcess() : KRTempDirTest("kr_winproc_") {}

    // Runs compares a process's executable path with the path returned here, so each program is a
    // real copy. copy_file throws when the target exists, so a name can be used once per folder.
    std::string CopyProbe(const std::string& sub, const std::string& name) {
        const fs::path folder = fs::path(dir) / sub;
        fs::create_directories(folder);
        const fs::path to = folder / name;
        fs::copy_file(KR_PROBE, to);
        chmod(to.c_str(), 0755);
        return to.string();
    }
    // The full path is also argv[0], from which the probe's spare mode cuts its own file name.
    // Returns -1 when the start failed; otherwise the child has to be reaped by someone.
    static pid_t Spawn(const std::string& exe, const char* mode) {
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(mode), nullptr};
        pid_t pid = -1;
        return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
    }
    // Waits (bounded) until `pid` runs `exe`.
    static bool Runs(pid_t pid, const std::string& exe) {
        // A new child may not have loaded its program yet, and a search by name would miss it
        // until then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (krplat::ProcessExecutable(pid) != exe) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    static void Reap(pid_t pid) {
        // kill() with 0 signals the whole process group, and with -1 every process it may reach,
        // so a failed start must not get that far.
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(WinUtilityProcess, ProgramPathsUnderAFolderWithADot) {
    // The folder has a dot and the program has none. Cutting the extension at the last dot of the
    // whole path would leave "v1" and lose the file name.
    const std::string exe = CopyProbe("v1.2", "probe");
    const std::string cfg = "XDG_CONFIG_HOME=" + dir + "/cfg";
    std::vector<char*> env;
    // Inherited settings would move the paths. The old XDG_CONFIG_HOME goes too, so that the one
    // added below is the only entry; cfg must outlive the run, as env holds just a pointer to it.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TAVREN_", 7) != 0 && strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(cfg.c_str()));
    env.push_back(nullptr);
    const KRChildRun run = KRRunCapture({exe, "paths"}, env.data(), std::chrono::seconds(20), false);
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::string folder = dir + "/v1.2/";
    // Only the .krdb file goes to the configuration folder; the other three lie beside the
    // program.
    EXPECT_EQ(folder + "probe.ini\n" + folder + "probe.log\n" + dir + "/cfg/Pellmark/probe.krdb\n" + folder +
                  "probe.dat\n",
              run.output);
}

TEST_F(WinUtilityProcess, KillProcessEndsOnlyOwnMatchingProcesses) {
    // The test's own process id in the name keeps copies started by a parallel run from matching.
    const std::string name = "KrProbe_" + std::to_string(getpid());
    const std::string exe = CopyProbe("bin", name);
    const pid_t victim = Spawn(exe, "wait");
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(Runs(victim, exe));

    // Someone else's process of the same name (only root can start one).
    pid_t foreign = -1;
    if (geteuid() == 0) {
        // The other user must be able to pass through both folders, or its execl cannot reach the
        // program.
        chmod(dir.c_str(), 0755);
        chmod((dir + "/bin").c_str(), 0755);
        foreign = fork();
        if (foreign == 0) {
            // The group changes first: once the user id is no longer root, setgid would be
            // refused. The child leaves by _exit so that it does not flush output buffers or run
            // exit handlers copied from the test process.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
            execl(exe.c_str(), exe.c_str(), "wait", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(foreign, 0);
        ASSERT_TRUE(Runs(foreign, exe));
        ASSERT_EQ(65534, krplat::ProcessUid(foreign));
    }

    std::string upper = name;
    // Upper case shows that names are matched without regard to case. The cast matters because
    // toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(victim, FindProcessId(upper.c_str(), false));
    EXPECT_EQ(1, KillProcess(upper.c_str(), false));
    // Signal 0 only asks whether the process exists. An ended child that nobody has reaped still
    // answers, so a failure here proves both steps.
    EXPECT_NE(0, kill(victim, 0));  // ended and reaped
    EXPECT_EQ(0, FindProcessId(name.c_str(), false));
    EXPECT_EQ(0, KillProcess(name.c_str(), false));
    if (foreign > 0) {
        EXPECT_EQ(0, kill(foreign, 0));
        Reap(foreign);
    } else {
        waitpid(victim, nullptr, WNOHANG);
    }

    // A process that spares itself ends the other one of its name, then
    // finds none but itself.
    const pid_t other = Spawn(exe, "wait");
    ASSERT_TRUE(Runs(other, exe));
    // This probe is not the parent of the other process, so it can end it but not reap it.
    KRChildRun spare = KRRunCapture({exe, "spare"}, nullptr, std::chrono::seconds(20), false);
    EXPECT_EQ(0, spare.exitCode);
    EXPECT_EQ("1\n", spare.output);
    int status = 0;
    EXPECT_EQ(other, waitpid(other, &status, WNOHANG));  // ended, waiting for us to reap it
    EXPECT_TRUE(WIFSIGNALED(status));
    spare = KRRunCapture({exe, "spare"}, nullptr, std::chrono::seconds(20), false);
    EXPECT_EQ(0, spare.exitCode);
    EXPECT_EQ("0\n", spare.output);
    // A null or empty name matches no process rather than every one.
    EXPECT_EQ(0, FindProcessId(nullptr, true));
    EXPECT_EQ(0, KillProcess("", true));
}
