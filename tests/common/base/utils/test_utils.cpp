#include <gtest/gtest.h>
#include <unistd.h>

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
    const std::string saved = old ? old : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct {
        const char* text;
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
    EXPECT_FALSE(KillProcessById(0));
}

}  // namespace
