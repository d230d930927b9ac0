// Drawing helpers and the check for interfering programs, against real
// processes: copies of the system's sleep program under the table's names.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KRPlatform.h"
#include "NoteUtility.h"

// POSIX leaves this declaration to the program. Start hands it to posix_spawn, so the children run
// with the test's own environment.
extern char** environ;

namespace {

// Systems differ in where sleep lives; the first path is taken only if it can be executed,
// otherwise the second is used unchecked.
const char* SleepPath() { return access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep"; }

bool Alive(pid_t pid) {
    // A child that ended but is not reaped yet counts as gone.
    char path[64];
    // The stat line starts like "123 (emule.exe) S", so the third word is the state as long as the
    // name in brackets holds no space. The programs started here have none.
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    std::ifstream f(path);
    std::string a, b, state;
    f >> a >> b >> state;
    // For an id that no longer exists the open fails, the stream is false and the process counts
    // as gone.
    return f && state != "Z";
}

class ProcessCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The check sees every program on the machine and ends the ones it
        // finds on a yes: another copy of these tests running at once would
        // be found, and ended. One copy at a time, waited for with a bound.
        // The lock is an abstract socket name: no file, for any user.
        lockFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SOCK_CLOEXEC matters: a started sleep that inherited this descriptor would keep the lock
        // after the test program has ended.
        ASSERT_GE(lockFd, 0);
        static const char kName[] = "kr_process_check_test";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The zero-filled first byte of sun_path marks the name as abstract, so the text starts at
        // the second byte and its terminator is not copied.
        std::memcpy(a.sun_path + 1, kName, sizeof kName - 1);
        // The length is part of an abstract name. The 22 bytes of kName, terminator included,
        // equal the leading zero plus the 21 letters.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName);
        bool locked = false;
        // bind fails while another process holds the name. 2400 tries with 50 ms between them make
        // the 120 s bound, and the kernel drops the name when the holder's socket closes, even
        // after a crash.
        for (int i = 0; i < 2400 && !(locked = bind(lockFd, reinterpret_cast<const sockaddr*>(&a), len) == 0); ++i)
            usleep(50000);
        ASSERT_TRUE(locked) << "another copy of the process-check tests held the lock for 120 s";
        char tmpl[] = "/tmp/kr_note_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);  // another user runs a copy too
    }
    void TearDown() override {
        // Only children not reaped yet: a reaped one's id may already be
        // another program's (the reuse test even arranges that).
        for (pid_t p : children) {
            // With WNOHANG the result is 0 only for a child that still runs. A child that has just
            // ended is reaped here, and one reaped earlier gives -1; both are skipped. An id
            // listed twice is therefore signalled once.
            if (waitpid(p, nullptr, WNOHANG) != 0) continue;
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        // The lock goes last, after the children have ended, so that the next copy of the tests
        // does not find them.
        if (lockFd >= 0) close(lockFd);
    }
    int lockFd = -1;
    // A copy of sleep named `name` in the folder.
    std::string Copy(const std::string& name) {
        const std::string to = dir + "/" + name;
        EXPECT_EQ(system(("cp '" + std::string(SleepPath()) + "' '" + to + "'").c_str()), 0);
        chmod(to.c_str(), 0755);
        return to;
    }
    // `exe` is what runs and `argv0` is what the process claims to be; they differ for the program
    // posing as a Windows one. The sleep of 60 s also bounds how long a child outlives a crashed
    // test.
    pid_t Start(const std::string& exe, const std::string& argv0) {
        std::string a0 = argv0, a1 = "60";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        WaitVisible(pid);
        return pid;
    }
    // After exec the process shows its new executable.
    static void WaitVisible(pid_t pid) {
        // Up to 200 rounds of 5 ms, about 1 s. Running out is not reported here; the test's own
        // checks fail then.
        for (int i = 0; i < 200; ++i) {
            const std::string exe = krplat::ProcessExecutable(pid);
            std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
            std::string arg;
            // The arguments in cmdline are separated by zero bytes, so reading up to the first one
            // gives argv[0].
            std::getline(f, arg, '\0');
            // A copy is recognised by its temporary folder. The system's own sleep has no such
            // path and is recognised below by the backslash in its argv[0].
            if (!exe.empty() && arg != "" && exe.find("kr_note_") != std::string::npos) return;
            if (!exe.empty() && arg.find('\\') != std::string::npos) return;
            usleep(5000);
        }
    }
    // Stands in for the user: it keeps the question in `texts` and presses a fixed button. In
    // these tests 6 lets the check end the programs and 7 leaves them running. `texts` must
    // outlive the returned function.
    static KRAskFn Answer(int button, std::vector<std::string>* texts) {
        return [button, texts](const std::string& text, const std::string& caption, unsigned type) {
            texts->push_back(text);
            EXPECT_EQ(caption, "提示");
            EXPECT_EQ(type, 0x40004u);
            return button;
        };
    }
    std::string dir;
    // Every child started or forked goes in here at once, so that TearDown ends it even when an
    // assertion leaves the test early.
    std::vector<pid_t> children;
};

}  // namespace

TEST(NoteTextItem, ScaleRect) {
    CNoteTextItem item;
    // Both sides shrink by 20/100 and are then moved: 200 * 0.2 + 20 = 60 for the right edge, 50 *
    // 0.2 + 10 = 20 for the bottom.
    item.SetBoxes({10, 20, 30, 40}, {0, 0, 100, 100});
    CNoteTextItem::Box b{0, 0, 200, 50};
    item.ScaleBox(&b);
    EXPECT_EQ(b.left, 20);
    EXPECT_EQ(b.top, 10);
    EXPECT_EQ(b.right, 60);
    EXPECT_EQ(b.bottom, 20);
    // A reference box without height or without width gives no scale to divide by; the box must
    // come back unchanged.
    for (CNoteTextItem::Box ref : {CNoteTextItem::Box{0, 0, 100, 0}, CNoteTextItem::Box{0, 0, 0, 100}}) {
        item.SetBoxes({10, 20, 30, 40}, ref);
        CNoteTextItem::Box same{1, 2, 201, 52};
        item.ScaleBox(&same);
        EXPECT_EQ(same.left, 1);
        EXPECT_EQ(same.bottom, 52);
    }
    EXPECT_FALSE(item.Init(nullptr, 0, 0, 1, 1, 0, 0, 1, 1));
    EXPECT_TRUE(item.Init(u"", 0, 0, 1, 1, 0, 0, 1, 1));
    QRect r;
    EXPECT_EQ(item.GetRect(&r), nullptr);  // an empty text keeps none
    EXPECT_TRUE(item.Init(u"abc", 1, 2, 3, 4, 0, 0, 10, 10));
    EXPECT_EQ(std::u16string(item.GetRect(&r)), u"abc");
    // Init takes edges and GetRect gives a size: 3 - 1 = 2 wide and 4 - 2 = 2 high.
    EXPECT_EQ(r, QRect(1, 2, 2, 2));
}

TEST(NoteHelpers, FileAndFolderHelpers) {
    struct {
        const char* path;
        bool image;
    } names[] = {{"a/b.JPE", true}, {"x.icon", true}, {"y.Png", true}, {"z.tif", false},
                 {"jpg", false},    {"a.jpg.txt", false}, {"", false}};
    // What counts is the last extension, in either case, and it needs its dot: "jpg" alone and
    // "a.jpg.txt" are no images.
    for (const auto& n : names) EXPECT_EQ(IsImageFileName(n.path), n.image) << n.path;

    const std::string dirName = krplat::ProgramFolder();
    std::string buf(dirName.size() + 1, 'x');
    // The return value is the folder's length even when nothing is written. The buffer must have
    // at least length + 2 bytes, as the second call shows.
    EXPECT_EQ(GetProgramDirA(buf.data(), buf.size()), static_cast<int>(dirName.size()));
    EXPECT_EQ(buf, std::string(dirName.size() + 1, 'x')) << "exactly length + 1: untouched";
    std::vector<char> big(dirName.size() + 2, 'x');
    GetProgramDirA(big.data(), big.size());
    EXPECT_EQ(std::string(big.data()), dirName);

    char tmpl[] = "/tmp/kr_notedir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string nested = std::string(tmpl) + "/a/b/c";
    // Missing parents are made on the way, here a, b and c in one call. True means that the folder
    // was created, not merely that it is there.
    EXPECT_TRUE(CreateDirectoryPath(nested.c_str()));
    EXPECT_FALSE(CreateDirectoryPath(nested.c_str())) << "it exists already";
    EXPECT_EQ(system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);

    std::string format;
    EXPECT_TRUE(FindImageEncoder("IMAGE/JPEG", &format));
    EXPECT_TRUE(format == "jpeg" || format == "jpg") << format;
    EXPECT_FALSE(FindImageEncoder("image/x-none", &format));
}

TEST(NoteHelpers, QuestionText) {
    EXPECT_EQ(BuildInterferingProgramsText({"BitComet"}),
              "发现下列可能影响您听课效果的程序正在运行：<br><strong>&nbsp;&nbsp;&nbsp;&nbsp;BitComet</strong><br>是否关闭？");
    // Names are set three to a line and stop after the seventh, whose comma stays. P8 to P10 are
    // left out of the text.
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back("P" + std::to_string(i));
    EXPECT_EQ(BuildInterferingProgramsText(ten),
              "发现下列可能影响您听课效果的程序正在运行：<br><strong>&nbsp;&nbsp;&nbsp;"
              "&nbsp;P1,&nbsp;P2,&nbsp;P3,<br>&nbsp;&nbsp;&nbsp;&nbsp;P4,&nbsp;P5,&nbsp;P6,"
              "<br>&nbsp;&nbsp;&nbsp;&nbsp;P7,</strong><br>是否关闭？");
}

TEST_F(ProcessCheckTest, TenProgramsAreListedAndEndedOnYesOnly) {
    // Table rows with ten different programs; one runs as a Windows program
    // would under a compatibility layer (its argv[0] a Windows path).
    const char* exes[] = {"BitComet.exe", "QQDownload.exe", "vagaa.exe",  "BitSpirit.exe",   "emule.exe",
                          "MiniThunder.exe", "BitTorrent.exe", "FlashGetMini.exe", "ThunderMini.exe"};
    std::vector<pid_t> pids;
    for (const char* e : exes) pids.push_back(Start(Copy(e), dir + "/" + e));
    // Its executable is plain sleep, so only argv[0] can give the name Thunder.exe. It becomes
    // pids[9].
    pids.push_back(Start(SleepPath(), "C:\\Program Files\\Thunder Network\\Thunder.exe"));
    // Names are compared without regard to case, both for a native path and for the Windows one.
    EXPECT_EQ(FindProcessIdByName("BITCOMET.EXE"), pids[0]);
    EXPECT_EQ(FindProcessIdByName("thunder.exe"), pids[9]);

    std::vector<std::string> texts;
    // One question covers all ten programs, and the result is 1 whether the answer is 7 or 6.
    EXPECT_EQ(CheckInterferingPrograms(Answer(7, &texts)), 1);
    ASSERT_EQ(texts.size(), 1u);
    for (pid_t p : pids) EXPECT_TRUE(Alive(p)) << "answer 7 ends none";
    EXPECT_EQ(texts[0],
              "发现下列可能影响您听课效果的程序正在运行：<br><strong>&nbsp;&nbsp;&nbsp;"
              "&nbsp;BitComet,&nbsp;QQ旋风,&nbsp;Vagaa哇嘎 ,<br>&nbsp;&nbsp;&nbsp;&nbsp;比特精灵 ,&nbsp;电驴,"
              "&nbsp;迅雷,<br>&nbsp;&nbsp;&nbsp;&nbsp;迷你迅雷,</strong><br>是否关闭？");

    // The text names seven programs, yet a yes must end all ten.
    EXPECT_EQ(CheckInterferingPrograms(Answer(6, &texts)), 1);
    // The ended children are still unreaped at this point; Alive counts them as gone by their Z
    // state, and TearDown reaps them.
    for (pid_t p : pids) EXPECT_FALSE(Alive(p)) << p;
}

TEST_F(ProcessCheckTest, TwoRowsOfOneProgramShowItsNameTwice) {
    Start(Copy("BaiduPlayer.exe"), dir + "/BaiduPlayer.exe");
    Start(Copy("bdupdate.exe"), dir + "/bdupdate.exe");
    std::vector<std::string> texts;
    // The two programs match different table rows that share one display name. The names are not
    // merged.
    CheckInterferingPrograms(Answer(7, &texts));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "发现下列可能影响您听课效果的程序正在运行：<br><strong>&nbsp;&nbsp;&nbsp;"
              "&nbsp;百度影音,&nbsp;百度影音</strong><br>是否关闭？");
}

TEST_F(ProcessCheckTest, NoHitAsksNothingAndSelfOrInitIsNeverEnded) {
    std::vector<std::string> texts;
    // Needs a machine on which none of the table's programs runs for this user; otherwise the
    // answer 6 would end it.
    EXPECT_EQ(CheckInterferingPrograms(Answer(6, &texts)), 1);
    EXPECT_TRUE(texts.empty());
    // Ids 1 and 0 and the test's own id must be refused before any signal: kill with id 0 would
    // reach the whole process group, the test included.
    EXPECT_FALSE(TerminateProcessById(1));
    EXPECT_FALSE(TerminateProcessById(getpid()));
    EXPECT_FALSE(TerminateProcessById(0));
}

TEST_F(ProcessCheckTest, AnotherUsersProcessStays) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const std::string exe = Copy("emule.exe");
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The group has to change first; after setuid the process no longer has the right to do
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
        _exit(4);
    }
    children.push_back(other);
    // Two waits of up to about 1 s each: first for the new user, then for the new executable.
    // Without them the search below could miss the process merely because it is not ready.
    for (int i = 0; i < 200 && krplat::ProcessUid(other) != 65534; ++i) usleep(5000);
    for (int i = 0; i < 200 && krplat::ProcessExecutable(other).find("emule") == std::string::npos; ++i) usleep(5000);
    ASSERT_EQ(krplat::ProcessUid(other), 65534);
    EXPECT_EQ(FindProcessIdByName("emule.exe"), 0);
    std::vector<std::string> texts;
    CheckInterferingPrograms(Answer(6, &texts));
    EXPECT_TRUE(texts.empty());
    // The test runs as root, which may signal any user's process, so a refusal here comes from the
    // code's own check and not from the kernel.
    EXPECT_FALSE(TerminateProcessById(other));
    EXPECT_TRUE(Alive(other));
}

TEST_F(ProcessCheckTest, AnIdReusedWhileTheQuestionIsOpenIsNotSignalled) {
    const std::string exe = Copy("BitComet.exe");
    const pid_t first = Start(exe, exe);
    pid_t stranger = 0;
    std::vector<std::string> texts;
    CheckInterferingPrograms([&](const std::string& text, const std::string&, unsigned) {
        texts.push_back(text);
        // The found program ends while the box is open; its id goes to a
        // newcomer when the kernel lets the test choose the next id.
        kill(first, SIGKILL);
        // A killed child keeps its id until it is reaped, so without this wait the id could not be
        // given out again.
        waitpid(first, nullptr, 0);
        const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        for (int tries = 0; fd >= 0 && tries < 20 && stranger != first; ++tries) {
            // The kernel hands out the number after the last one, so writing first - 1 makes
            // `first` the next id. Another process may be started in between, hence up to 20
            // tries.
            const std::string last = std::to_string(first - 1);
            // Without the right to write here no reuse can be forced, and the fallback below takes
            // over.
            if (pwrite(fd, last.data(), last.size(), 0) != static_cast<ssize_t>(last.size())) break;
            const pid_t p = fork();
            if (p == 0) {
                // The newcomer runs the same file under the same name, so a check by id and name
                // alone could not tell it from the program that was found.
                execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
                _exit(4);
            }
            children.push_back(p);
            if (p == first) stranger = p;
        }
        if (fd >= 0) close(fd);
        if (stranger == 0) {
            // No reuse could be arranged: a new process under the same name
            // still is not the one that was asked about.
            stranger = Start(exe, exe);
        }
        // The answer is yes, given only after the swap is complete, so the check acts on a list
        // that is out of date.
        return 6;
    });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(Alive(stranger)) << (stranger == first ? "the reused id" : "a newcomer");
}
