/*
 * Follows log lines through CKRLog: they are formatted, filtered by level and sent to the console,
 * a UDP peer, an output function or files. Other tests cover the settings as they pass between the
 * INI file, one 32-bit word and the log command, and the receiver that prints datagrams. The
 * fixture sets up a temporary INI and data root, Print logs as if from a fixed source position,
 * and StartCustom collects lines in cap. A test that starts log must set started or call Stop
 * itself, because TearDown relies on that flag.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLog.h"
#include "KRTestFiles.h"
#include "KRTestTempIni.h"

namespace {

// A line logged while static objects are built, before main.
const int g_staticLine = KRLOG("Static", 8 + 1, "dropped\n") + 1 + KRLOG("Static", 0, "early %d\n", 1);

using krtest::ReadFile;

struct Captured {
    std::vector<std::string> lines;
    // Start takes a plain function and a user pointer, so this is static and gets its object back
    // through user.
    static int Out(const char* line, void* user) {
        static_cast<Captured*>(user)->lines.push_back(line);
        return 0;
    }
};

class LoggerTest : public KRTempIniTest {
protected:
    LoggerTest() : KRTempIniTest("kr_log_") {}
    void SetUp() override {
        KRTempIniTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        ini = path;
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    }
    void TearDown() override {
        // Stop writes the settings back to the INI, so it must run before the base class tears
        // down what it set up.
        if (started) log.Stop();
        unsetenv("TAVREN_DATA_ROOT");
        KRTempIniTest::TearDown();
    }
    // Starts with output type 3 into `cap`.
    void StartCustom() {
        // Port 0 lets the system pick a free port, so test runs side by side do not compete for
        // one.
        log.SetReceivePort(0);
        ASSERT_EQ(log.Start(&Captured::Out, &cap), 1);
        // Set before the next check, so that TearDown stops the logger even if the command fails.
        started = true;
        ASSERT_EQ(log.ExecCommand(" -o custom"), 1);
    }
    int Print(int level, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int r =
            CKRLogSite("Dec 16 2026", "/src/a\\b/Where.cpp", 321, &log).PrintV("Mod", level, fmt, ap);
        va_end(ap);
        return r;
    }
    std::string ini;
    CKRLog log;
    // Members are destroyed in reverse order, cap before log. The logger must therefore be stopped
    // in TearDown, while the output function can still use cap.
    Captured cap;
    bool started = false;
};

TEST(LoggerStatic, LinesLoggedBeforeMainAreSafe) {
    // The value is 1 plus the results of both calls, so it exceeds 1 only if together they
    // returned more than 0.
    EXPECT_GT(g_staticLine, 1);
}

TEST_F(LoggerTest, LineFormatByteForByte) {
    StartCustom();
    const void* p = reinterpret_cast<void*>(0xabc);
    EXPECT_GT(Print(6, "value %d %s %p\n", 42, static_cast<const char*>(nullptr), p), 0);
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string& l = cap.lines[0];
    ASSERT_EQ(l[0], '[');
    ASSERT_GE(l.size(), 26u);
    const size_t close = l.find(']');
    const std::string time = l.substr(1, close - 1);
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{2,3})"))) << time;
    // The message brings its own line feed and the logger adds another, hence two at the end. A
    // null string and the pointer follow the formatter's own rules.
    EXPECT_EQ(l.substr(close), "] [ERROR] [Mod] [Where.cpp] [321]: value 42 <NULL> 0000000000000abc\n\n");

    // The index in this table is the level.
    const char* names[] = {"DEBUG", "WARNING", "C1", "C2", "PROMPT", "C3", "ERROR", "SYSERROR", "FORCELOG"};
    for (int lv = 0; lv <= 8; ++lv) {
        // Emptied on each pass, so that lines[0] is the line just printed.
        cap.lines.clear();
        Print(lv, "x");
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_NE(cap.lines[0].find(std::string("] [") + names[lv] + "] [Mod]"), std::string::npos);
    }
}

TEST_F(LoggerTest, LongMessageIsCutAt1024) {
    StartCustom();
    const std::string big(2000, 'm');
    const int n = Print(0, "%s", big.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    // 1024 characters plus the line feed. The prefix counts towards the 1024, so fewer than 1024
    // of the m characters are kept.
    EXPECT_EQ(n, 1025);
    EXPECT_EQ(cap.lines[0].size(), 1025u);
    EXPECT_EQ(cap.lines[0].back(), '\n');
    EXPECT_EQ(cap.lines[0][1023], 'm');
}

TEST_F(LoggerTest, LevelFilterAndLevelType) {
    // With type 0 a line passes at the set level or above, with type 1 at exactly that level: for
    // a set level of 6, level 7 passes under type 0 but not under type 1. Level 9 is refused even
    // at set level 0, while 0x106 passes.
    struct {
        unsigned set, type;
        int level;
        bool passes;
    } cases[] = {
        {6, 0, 5, false}, {6, 0, 6, true},  {6, 0, 7, true},  {6, 0, 8, true},     {6, 1, 6, true},
        {6, 1, 7, false}, {6, 1, 8, false}, {0, 0, 9, false}, {0, 0, 0x106, true}, {8, 1, 8, true},
    };
    for (const auto& c : cases) {
        // The word holds the level in bits 0 to 3, the level type in bit 4, the output type in
        // bits 5 and 6, the file switch in bit 7 and the file size from bit 8 up. Output type 2
        // prints nowhere, so these lines stay out of the test output.
        log.SetSettings((30000u << 8) | c.set | (c.type << 4) | (2u << 5));
        EXPECT_EQ(log.Passes(c.level), c.passes) << c.set << "/" << c.type << "/" << c.level;
        // The print result is positive exactly when Passes says yes, even though this logger was
        // not started.
        EXPECT_EQ(Print(c.level, "x") > 0, c.passes);
    }
}

TEST_F(LoggerTest, SettingsComeFromTheIniAndStopWritesThemBack) {
    const std::string path(200, 'p');
    std::ofstream(ini) << "[log]\nlevel=19\nLevelType=1\nOutType=2\nOutFile=1\nFileCacheSize=77\n"
                          "NetWorkIP=127.0.0.1\nLogfilePath=/"
                       << path << "\n";
    log.LoadSettings();
    // Level 19 is 16 + 3 and is cut to its low four bits, giving 3. Uncut, the 16 would land in
    // the bit of the level type.
    EXPECT_EQ(log.Settings(), (77u << 8) | 0x80 | (2u << 5) | 0x10 | 3);
    EXPECT_EQ(log.NetworkTarget(), 0x7F000001u);
    EXPECT_EQ(std::string(log.LogfilePath()), "/" + path);  // longer than 63
    std::ofstream(ini) << "[log]\nNetWorkIP=127.0.0.01\n";
    log.LoadSettings();
    // The rewritten INI has none of the other keys, so they return to their defaults instead of
    // keeping the values loaded before: size 30000, the rest 0.
    EXPECT_EQ(log.Settings(), 30000u << 8);
    // The last part, 01, has a leading zero, so the address is refused and the earlier target is
    // cleared.
    EXPECT_EQ(log.NetworkTarget(), 0u);
    log.SetSettings((5u << 8) | 0x80 | (1u << 5) | 0x10 | 4);
    // The settings are saved although Start was not called.
    log.Stop();
    const std::string text = ReadFile(ini);
    for (const char* kv :
         {"level=4", "OutType=1", "LevelType=1", "OutFile=1", "FileCacheSize=5", "LogfilePath="})
        EXPECT_NE(text.find(kv), std::string::npos) << kv << "\n" << text;
}

TEST_F(LoggerTest, OutputTypes) {
    // Type 0: standard output.
    log.SetSettings(30000u << 8);
    testing::internal::CaptureStdout();
    Print(1, "to console");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WARNING] [Mod] [Where.cpp] [321]: to console\n"), std::string::npos) << out;

    // Type 1: one datagram with the terminating zero, to a real peer.
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t al = sizeof(a);
    // The socket was bound with port 0, so the port the system chose must be read back before the
    // logger can be told.
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &al);
    log.SetNetworkPort(ntohs(a.sin_port));
    log.SetReceivePort(0);
    ASSERT_EQ(log.Start(&Captured::Out, &cap), 1);
    started = true;
    auto receive = [&](int ms) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::string("<none>");
        char buf[2048];
        const ssize_t n = recv(peer, buf, sizeof(buf), 0);
        return std::string(buf, static_cast<size_t>(n));
    };
    // Type 1 without a target sends nothing.
    CKRLog other;
    other.SetReceivePort(0);
    other.SetNetworkPort(ntohs(a.sin_port));
    ASSERT_EQ(other.Start(nullptr, nullptr), 1);
    // Output type 1 is set directly here; the network target of this second logger was left unset.
    other.SetSettings((30000u << 8) | (1u << 5));
    CKRLogSite("d", "f.cpp", 1, &other).Print("M", 6, "lost");
    EXPECT_EQ(receive(200), "<none>");
    other.Stop();
    cap.lines.clear();

    ASSERT_EQ(log.ExecCommand("-o close"), 1);
    // This one command both selects output type 1 and stores the target.
    ASSERT_EQ(log.ExecCommand("-o network 127.0.0.1"), 1);
    EXPECT_EQ(log.NetworkTarget(), 0x7F000001u);
    const int n = Print(6, "over udp");
    const std::string dg = receive(2000);
    // The print result does not count the terminating zero that the datagram carries.
    EXPECT_EQ(dg.size(), static_cast<size_t>(n) + 1);
    EXPECT_EQ(dg.back(), '\0');
    EXPECT_NE(dg.find("[ERROR] [Mod] [Where.cpp] [321]: over udp\n"), std::string::npos);

    // Type 2: nothing; type 3: the output function.
    ASSERT_EQ(log.ExecCommand("-o close"), 1);
    testing::internal::CaptureStdout();
    Print(6, "nowhere");
    // With type 2 the three ways out are checked in turn: standard output, the peer and the output
    // function.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(receive(100), "<none>");
    EXPECT_TRUE(cap.lines.empty());
    ASSERT_EQ(log.ExecCommand("-o custom"), 1);
    Print(6, "custom");
    ASSERT_EQ(cap.lines.size(), 1u);
    close(peer);
}

// Stop closes the send socket while other threads log over the network:
// no line goes out through a closed (or reused) descriptor number.
TEST_F(LoggerTest, StopRacesNetworkLines) {
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t al = sizeof(a);
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &al);
    log.SetNetworkPort(ntohs(a.sin_port));
    log.SetReceivePort(0);
    // Settings and target are in place before the threads start, so the senders use the network
    // path from their first line.
    log.SetSettings((30000u << 8) | (1u << 5));
    log.SetNetworkTarget("127.0.0.1");
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop) Print(6, "racing line");
        });
    // Start and Stop open and close the socket 50 times under the running senders. The loop ends
    // stopped, so started stays false and TearDown does not stop the logger again.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(log.Start(nullptr, nullptr), 1);
        log.Stop();
    }
    stop = true;
    // The senders use log and the local stop by reference, so they must have ended before this
    // function returns.
    for (auto& t : senders) t.join();
    close(peer);
}

TEST_F(LoggerTest, Level8FileAndLogfilePathAreAppendedWithCrLf) {
    StartCustom();
    const std::string mod = log.ModuleLogPath();
    // The level 8 file lies in the data root and takes its name from the test program.
    EXPECT_EQ(mod, dir + "/" + GetFileNamePart(GetModulePathWithExt(".log").c_str()));
    // Text already in both files shows later that the logger appends and does not truncate.
    std::ofstream(mod) << "old\r\n";
    const std::string lf = dir + "/mine.log";
    std::ofstream(lf) << "kept\r\n";
    // Level 8 lines go to the module file whatever the file switch says.
    Print(8, "forced %d", 1);  // file output is off
    ASSERT_EQ(log.ExecCommand((" -f 1 " + lf).c_str()), 1);
    Print(6, "plain");
    Print(8, "forced %d", 2);
    const std::string m = ReadFile(mod);
    EXPECT_EQ(m.substr(0, 5), "old\r\n");
    // The line feed at the end of a line becomes CR LF in the files.
    EXPECT_NE(m.find("[FORCELOG] [Mod] [Where.cpp] [321]: forced 1\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("forced 2\r\n"), std::string::npos);
    EXPECT_EQ(m.find("plain"), std::string::npos);
    const std::string f = ReadFile(lf);
    EXPECT_EQ(f.substr(0, 6), "kept\r\n");
    EXPECT_NE(f.find("[ERROR] [Mod] [Where.cpp] [321]: plain\r\n"), std::string::npos) << f;
    // The two files do not overlap here: level 8 lines stay out of the chosen file, and the plain
    // line stays out of the module file.
    EXPECT_EQ(f.find("forced"), std::string::npos);
    // Switching file output off stops the copies.
    ASSERT_EQ(log.ExecCommand("-f 0"), 1);
    Print(6, "after");
    EXPECT_EQ(ReadFile(lf).find("after"), std::string::npos);
}

TEST_F(LoggerTest, Level8FileIsRotatedAtItsCap) {
    StartCustom();
    const std::string mod = log.ModuleLogPath();
    // The copy has the same name with _1 before the extension.
    const std::string copy = ReplacePathExt(mod, "_1.log");
    constexpr long kCap = 4096;
    log.SetModuleLogMaxSize(kCap);
    // About 30 KiB against a cap of 4 KiB makes the file rotate several times, so the copy is
    // replaced along the way.
    for (int i = 0; i < 400; ++i) Print(8, "flood %d", i);  // about 30 KiB
    const std::string m = ReadFile(mod), c = ReadFile(copy);
    // Each file ends at most one line past the cap; the newest line is kept.
    EXPECT_LT(static_cast<long>(m.size()), kCap + 200);
    // A file is moved aside only after it has reached the cap, so the copy holds at least 4096
    // bytes; the 200 leave room for the one line that crossed it.
    EXPECT_GE(static_cast<long>(c.size()), kCap);
    EXPECT_LT(static_cast<long>(c.size()), kCap + 200);
    EXPECT_NE(m.find("flood 399\r\n"), std::string::npos);
    EXPECT_EQ(c.find("flood 399\r\n"), std::string::npos);
}

TEST_F(LoggerTest, LogCommandOptions) {
    StartCustom();
    // Commands that must fail, with the exact message. Levels end at 7 here although level 8
    // exists. Leading zeros are refused, and so is 2147483648, one more than a 32-bit int holds. A
    // control character in the path is refused too. -ls and -li count as the same option, so using
    // both is a repeat.
    struct {
        const char* args;
        int result;
        const char* printed;
    } errors[] = {
        {" -o network 127.0.0.256", 0, "Syntax error in parameters!!!\n"},
        {" -o network", 0, "Syntax error in parameters!!!\n"},
        {" -o consl", 0, "Syntax error in parameters!!!\n"},
        {" -o consle2", 0, "Syntax error in parameters!!!\n"},
        {" -ls 12", 0, "Syntax error in parameters!!!\n"},
        {" -ls 8", 0, "Syntax error in parameters!!!\n"},
        {" -lx 1", 0, "Syntax error in parameters!!!\n"},
        {" -s 007", 0, "Syntax error in parameters!!!\n"},
        {" -s 2147483648", 0, "Syntax error in parameters!!!\n"},
        {" -s", 0, "Syntax error in parameters!!!\n"},
        {" -f 1", 0, "Syntax error in parameters!!!\n"},
        {" -f 1 ", 0, "Syntax error in parameters!!!\n"},
        {" -f 2", 0, "Syntax error in parameters!!!\n"},
        // A path that would break the INI line it is saved in.
        {" -f 1 /tmp/a\r\nlevel=7", 0, "Syntax error in parameters!!!\n"},
        {" -f 1 /tmp/a\nx=1", 0, "Syntax error in parameters!!!\n"},
        {" -f 1 /tmp/a\tb", 0, "Syntax error in parameters!!!\n"},
        {" x", 0, "Syntax error in parameters!!!\n"},
        {" -li 1 -o", 0, "Syntax error in parameters!!!\n"},
        {" -ls 3 -li 4", 0, "-o parameters repeat!!!\n"},
        {" -s 1 -s 2", 0, "-o parameters repeat!!!\n"},
    };
    const uint32_t before = log.Settings();
    for (const auto& c : errors) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(log.ExecCommand(c.args), c.result) << c.args;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.args;
        // A command takes effect as a whole or not at all: in " -li 1 -o" the first option is
        // valid, yet the level does not change.
        EXPECT_EQ(log.Settings(), before) << c.args;
    }
    // The successful -o command in StartCustom has already run, so this shows that it wrote no
    // level either.
    EXPECT_EQ(ReadFile(ini).find("level="), std::string::npos);  // nothing written

    // An empty argument text is accepted and counts as success.
    EXPECT_EQ(log.ExecCommand(""), 1);
    EXPECT_EQ(log.ExecCommand(" -li 6 -o consle"), 1);
    // The mask covers level, level type and output type together: -li gives type 0 and consle
    // output type 0, which leaves the 6.
    EXPECT_EQ(log.Settings() & 0x7F, 6u);
    std::string text = ReadFile(ini);
    for (const char* kv : {"level=6", "LevelType=0", "OutType=0"})
        EXPECT_NE(text.find(kv), std::string::npos) << kv;
    EXPECT_EQ(log.ExecCommand(" -ls 3   -s 7 -o close"), 1);
    // -ls sets the level type bit, so the word is 0x700 + 0x40 + 0x10 + 3 = 0x753, with the file
    // switch still off.
    EXPECT_EQ(log.Settings(), (7u << 8) | (2u << 5) | 0x10 | 3);
    // 5 + 240 = 245 characters, which still fits; the longer path tried below is refused.
    const std::string path = "/tmp/" + std::string(240, 'q');
    EXPECT_EQ(log.ExecCommand((" -f 1 " + path).c_str()), 1);
    EXPECT_EQ(std::string(log.LogfilePath()), path);
    EXPECT_EQ(log.ExecCommand((" -f 1 " + path + "xxxxxxxxxxxxxxxxx").c_str()), 0);  // over 255
    // 16777217 is 2^24 + 1. The size has 24 bits in the settings word, so 1 is what remains and
    // what is saved.
    EXPECT_EQ(log.ExecCommand(" -s 16777217"), 1);
    int v = 0;
    // The default -1 differs from the expected 1, so a missing key cannot pass for a saved one.
    IniReadInt("log", "FileCacheSize", &v, -1);
    EXPECT_EQ(v, 1);  // low 24 bits
    text = ReadFile(ini);
    // Values saved by the earlier commands are still there; the later -f and -s did not reset
    // them.
    for (const char* kv : {"level=3", "LevelType=1", "OutType=2", "OutFile=1"})
        EXPECT_NE(text.find(kv), std::string::npos) << kv;
    EXPECT_NE(text.find("LogfilePath=" + path), std::string::npos);
    EXPECT_EQ(log.ExecCommand(" -o network 127.0.0.9"), 1);
    text = ReadFile(ini);
    EXPECT_NE(text.find("NetWorkIP=127.0.0.9"), std::string::npos);
    EXPECT_NE(text.find("OutType=1"), std::string::npos);
}

TEST_F(LoggerTest, ReceiverPrintsEscapedDatagramsUntilExit) {
    log.SetReceivePort(0);
    ASSERT_EQ(log.Start(nullptr, nullptr), 1);
    started = true;
    // The port was requested as 0, so the senders need the one the system actually gave.
    const uint16_t port = log.ReceivePort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(log.ReceiveAddress(), 0x7F000001u);  // loopback unless asked
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sends the bytes without a terminating zero, so the receiver has to go by the length of the
    // datagram.
    auto send = [&](const std::string& d) {
        sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    // Capture starts before the first datagram, because the receiver prints as soon as one
    // arrives.
    testing::internal::CaptureStdout();
    // The escape byte must come out as the four characters \x1b, so a datagram cannot steer the
    // terminal; tab and line feed pass unchanged.
    send("hello\x1b[2J\tx\n");
    send(std::string(1500, 'b'));  // more than fits: 1023 bytes shown
    // This datagram is printed like the others and then ends the receiver.
    send("exit");
    // Waits at most 500 times 10 ms, about 5 seconds, and stops early once the receiver has ended.
    for (int i = 0; i < 500 && log.ReceiverRunning(); ++i) usleep(10 * 1000);
    EXPECT_FALSE(log.ReceiverRunning());
    send("late");
    // Gives a receiver that was still alive time to print the late datagram, which would then show
    // up in the comparison.
    usleep(50 * 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    // A line feed is added after each datagram, so the first one, which brought its own, ends in
    // two.
    EXPECT_EQ(out, "hello\\x1b[2J\tx\n\n" + std::string(1023, 'b') + "\nexit\n");
}

}  // namespace
