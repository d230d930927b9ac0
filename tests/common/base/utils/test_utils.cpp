/*
 * Checks the shared helpers for address and time texts, clocks, paths, processes and the private
 * runtime folder, many of them by tables whose failing row is named in the output. Some results
 * depend on the process environment, so tests that change TZ, TMPDIR or XDG_RUNTIME_DIR copy the
 * old values first and put them back. The kill test works on real child processes, and the folder
 * test builds a new base directory for each case.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "KRCommon.h"
#include "KRPlatform.h"

namespace {

TEST(KRCommonIp, TextsAndNumbers) {
    for (const char* t : {"0.0.0.0", "192.168.0.1", "255.255.255.255", "10.20.30.40", "127.0.0.1"}) {
        uint32_t n = 0;
        IPStrToNum(t, &n);
        EXPECT_EQ(IPNumToStr(n), t);
        char buf[16];
        EXPECT_STREQ(IPNumToStr(n, buf), t);
    }
    struct {
        const char* text;
        // IPStrToNum does not validate: 300 is 0x12C and keeps its low byte 0x2C, missing parts
        // count as 0, and text without digits gives 0. n starts at 99 to show that even then it is
        // written.
        uint32_t num;
    } cases[] = {{"192.168.0.1", 0xC0A80001u}, {"300.1.1.1", 0x2C010101u}, {"1.2", 0x01020000u}, {"x", 0u}};
    for (const auto& c : cases) {
        uint32_t n = 99;
        IPStrToNum(c.text, &n);
        EXPECT_EQ(n, c.num) << c.text;
    }
}

TEST(KRCommonTime, DiffAndTexts) {
    EXPECT_EQ(DiffTimeMs(10, 5, 9, 995), 10);
    EXPECT_EQ(DiffTimeMs(9, 995, 10, 5), -10);
    // Wraps in 32 bits: still exact for differences within +-2^31 ms.
    EXPECT_EQ(DiffTimeMs(4294968, 0, 4294967, 0), 1000);
    char buf[32];
    const std::string now = GetLocalTimeText(buf);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{2,3})"))) << now;
    time_t s = 0;
    int ms = -1;
    GetLocalTimeSecMs(&s, &ms);
    EXPECT_LE(std::llabs(static_cast<long long>(s - time(nullptr))), 1);
    EXPECT_TRUE(ms >= 0 && ms < 1000);
    EXPECT_LE(std::abs(DiffTimeMsToNow(s, ms)), 1000);
    EXPECT_EQ(GetSynVersionNumber(), 20140822u);
    EXPECT_STREQ(GetVersionText(), "1.1.0012.0012\n");
}

// Local time in a zone with daylight saving: the library decides DST, so a
// summer time is neither an hour off when parsed nor when printed.
TEST(KRCommonTime, DaylightSavingZone) {
    const char* old = getenv("TZ");
    // Copied because a later setenv may invalidate the pointer from getenv; old then serves only
    // to tell whether TZ was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct {
        const char* text;
        // The same clock time lies two hours ahead of UTC in August and one in January: 09:05:03
        // is 07:05:03 and 08:05:03 UTC.
        time_t utc;
    } cases[] = {{"2014-08-22 09:05:03:07", 1408691103}, {"2014-01-22 09:05:03:345", 1390377903}};
    for (const auto& c : cases) {
        time_t s = 0;
        int ms = 0;
        EXPECT_EQ(ParseTimeText(c.text, &s, &ms), c.utc) << c.text;
        EXPECT_EQ(s, c.utc);
        char buf[32];
        EXPECT_STREQ(FormatTimeText(c.utc, ms, buf), c.text);
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(KRCommonClock, TickAndSleep) {
    const uint32_t t0 = GetMsTick();
    PreciseSleep(20);
    // Unsigned subtraction stays right when the tick counter wraps. 19 is accepted below because
    // ticks are whole milliseconds.
    const uint32_t d = GetMsTick() - t0;
    EXPECT_GE(d, 19u);
    EXPECT_LT(d, 2000u);
}

TEST(KRCommonPaths, ExtensionOnlyInTheLastComponent) {
    struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"/opt/dir.x/app.exe", "/opt/dir.x/app.ini"},
        {"/home/u/.local/tavren/Tavren", "/home/u/.local/tavren/Tavren.ini"},
        {"/a/b.c/app.tar.gz", "/a/b.c/app.tar.ini"},
        {"app", "app.ini"},
        {"/x/.hidden", "/x/.ini"},
    };
    // Only a dot after the last slash starts an extension, so the one in dir.x is ignored,
    // app.tar.gz loses just .gz, and a name without a dot gets the text appended. In .hidden the
    // whole name is the extension.
    for (const auto& c : cases) EXPECT_EQ(ReplacePathExt(c.path, ".ini"), c.want) << c.path;
    const std::string exe = krplat::ExecutablePath();
    EXPECT_EQ(GetModulePathWithExt(".log"), ReplacePathExt(exe, ".log"));
    char buf[260];
    EXPECT_EQ(std::string(GetModulePathWithExt(buf, ".ini")), ReplacePathExt(exe, ".ini"));
    EXPECT_EQ(GetModuleFolder() + GetFileNamePart(exe.c_str()), exe);
    EXPECT_EQ(GetFileNamePart("C:\\dir\\a.exe"), "a.exe");
    EXPECT_EQ(GetFileNamePart("/x/y/"), "");
}

TEST(KRCommonProcess, FindByName) {
    const std::string self = GetFileNamePart(krplat::ExecutablePath().c_str());
    EXPECT_NE(FindProcessByName(self.c_str()), 0);
    std::string upper = self;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_NE(FindProcessByName(upper.c_str()), 0);  // case-insensitive
    EXPECT_EQ(FindProcessByName("no-such-program-here"), 0);
    EXPECT_EQ(FindProcessByName(""), 0);
    // For kill() a pid of 0 means the caller's whole process group, so it must be refused.
    EXPECT_FALSE(KillProcessById(0));
}

TEST(KRCommonProcess, KillEndsOnlyOurOwnPrograms) {
    // A process of this user running a program from elsewhere stays.
    pid_t other = 0;
    char arg0[] = "/bin/sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&other, arg0, nullptr, nullptr, argv, environ), 0);
    EXPECT_FALSE(KillProcessById(other));
    EXPECT_EQ(kill(other, 0), 0);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // A copy of this program, from the program folder, is ended.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        for (;;) pause();
    EXPECT_TRUE(KillProcessById(child));
    // An ended child that nobody has reaped still answers signal 0, so it is collected before the
    // check below.
    waitpid(child, nullptr, WNOHANG);
    EXPECT_EQ(kill(child, 0), -1);
}

// The fallback runtime folder is used only when it is a directory of this
// user that nobody else may enter; else a fresh private one.
TEST(RuntimeFolder, ForeignOrOpenFolderIsRefused) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    const char* tmp = getenv("TMPDIR");
    const std::string savedXdg = xdg ? xdg : "", savedTmp = tmp ? tmp : "";
    // With this unset RuntimeDir falls back to a folder below TMPDIR, which each case prepares.
    unsetenv("XDG_RUNTIME_DIR");
    struct Case {
        const char* what;
        void (*make)(const std::string& base, const std::string& d);
        bool used;
    } cases[] = {
        {"absent", [](const std::string&, const std::string&) {}, true},
        {"ours", [](const std::string&, const std::string& d) { mkdir(d.c_str(), 0700); }, true},
        {"open to all",
         [](const std::string&, const std::string& d) {
             mkdir(d.c_str(), 0700);
             // mkdir applies the umask, so chmod is needed to get exactly 0777.
             chmod(d.c_str(), 0777);
         },
         false},
        {"group may enter",
         [](const std::string&, const std::string& d) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0750);
         },
         false},
        {"a link",
         [](const std::string& base, const std::string& d) {
             // The target is a private folder of this user, so being a link is the only ground for
             // refusal.
             mkdir((base + "/elsewhere").c_str(), 0700);
             symlink("elsewhere", d.c_str());
         },
         false},
        {"a file", [](const std::string&, const std::string& d) { close(creat(d.c_str(), 0600)); }, false},
    };
    for (const Case& c : cases) {
        char tmpl[] = "/tmp/kr_rundir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string base = tmpl, d = base + "/tavren-" + std::to_string(getuid());
        c.make(base, d);
        setenv("TMPDIR", base.c_str(), 1);
        const std::string got = krplat::RuntimeDir();
        EXPECT_EQ(got == d, c.used) << c.what << ": " << got;
        struct stat st {};
        // lstat does not follow a link, so a link would fail the directory check.
        ASSERT_EQ(lstat(got.c_str(), &st), 0) << c.what << ": " << got;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, getuid()) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        EXPECT_EQ(krplat::RuntimeDir(), got) << c.what;  // one folder for the process
        // got is named as well, because a replacement folder need not lie under base.
        ASSERT_EQ(system(("rm -rf '" + base + "' '" + got + "'").c_str()), 0);
    }
    if (xdg) setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
    if (tmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
