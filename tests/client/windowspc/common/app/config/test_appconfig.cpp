// The program's settings read and written through the configuration
// accessors over a temporary INI file.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig.h"
#include "KRTestLogCapture.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"

namespace {

// The tests work on one INI file from two sides: Put and Get handle its text directly, while the
// accessors from AppConfig.h read and write single keys. A wrong section or key name therefore
// shows up even when a reader and its writer agree with each other.
class AppConfigTest : public KRTempIniTest {
protected:
    AppConfigTest() : KRTempIniTest("kr_appcfg_") {}
};

// The accessor hands out three values through pointers; null for the other two asks for this one
// alone. -7 is no expected result in the table below, so an output left unwritten fails the test
// instead of passing by chance.
int ClearCache() {
    int v = -7;
    GetClearCacheSaveLogConfig(&v, nullptr, nullptr);
    return v;
}
int SaveLog() {
    int v = -7;
    GetClearCacheSaveLogConfig(nullptr, &v, nullptr);
    return v;
}
int ShowRecordEdit() {
    int v = -7;
    GetClearCacheSaveLogConfig(nullptr, nullptr, &v);
    return v;
}
int AudioDev() {
    int v = -7;
    GetAvInputDevices(&v, nullptr);
    return v;
}
// Asks for the second output alone; AudioDev asks for the first. The two have different defaults,
// 0 here and -1 there, so swapped outputs would be noticed.
int VideoDev() {
    int v = -7;
    GetAvInputDevices(nullptr, &v);
    return v;
}

// One row of expectations for one key. Accessors that return bool or a wider type are cast to int
// in their lambda, so one loop can check them all.
struct IntKey {
    const char* section;
    const char* key;
    std::function<int()> read;
    int def;  // with the key missing
    int abc;  // with "abc"
    int num;  // with "12abc"
    int one;  // with "1"
    int two;  // with "2"
};

}  // namespace

TEST_F(AppConfigTest, IntegerKeysReadDefaultsNumbersAndFlags) {
    // Flags true only for 1 read 0 for 12; "above 0" flags read 1.
    const std::vector<IntKey> keys = {
        {"Config", "VcrPlayMode", [] { return int(IsVcrPlayMode()); }, 1, 0, 0, 1, 0},
        {"Config", "PlayerForceFullScreen", [] { return IsPlayerForceFullScreen(); }, 1, 0, 12, 1, 2},
        {"Config", "WebSilent", [] { return int(IsWebSilent()); }, 1, 0, 0, 1, 0},
        {"Config", "SendMsgKeyMode", [] { return GetSendMsgKeyMode(); }, 0, 0, 12, 1, 2},
        {"Config", "QbMax", [] { return int(IsQbMax()); }, 1, 0, 0, 1, 0},
        {"Config", "DisplayMemberPicture", [] { return int(IsDisplayMemberPicture(nullptr)); }, 1, 0, 1, 1,
         1},
        {"Config", "MainHWnd", [] { return int(GetMainHWnd()); }, 0, 0, 12, 1, 2},
        {"Config", "ClearCache", ClearCache, 0, 0, 12, 1, 2},
        {"Config", "SaveLog", SaveLog, 0, 0, 12, 1, 2},
        {"Config", "ShowRecordEdit", ShowRecordEdit, 0, 0, 12, 1, 2},
        {"Config", "TeacherSendMode", [] { return GetTeacherSendMode(); }, 1, 0, 12, 1, 2},
        {"Config", "AutoUpdate", [] { return GetAutoUpdate(); }, 1, 0, 12, 1, 2},
        {"Config", "TabletMode", [] { return GetTabletMode(); }, 0, 0, 12, 1, 2},
        {"Config", "AudioInputDev", AudioDev, -1, 0, 12, 1, 2},
        {"Config", "VideoInputDev", VideoDev, 0, 0, 12, 1, 2},
        {"Ostrel", "AvQuantVal", [] { return GetAvQuantVal(); }, 80, 0, 12, 1, 2},
        {"Ostrel", "AvFrameRate", [] { return GetAvFrameRate(); }, 6, 0, 12, 1, 2},
        {"ResVer", "4000000000", [] { return GetResVersion(4000000000u); }, 0, 0, 12, 1, 2},
    };
    for (const IntKey& k : keys) {
        SCOPED_TRACE(k.key);
        // The key is present, but under a section that none of the readers use. A reader that
        // ignored the section would return 9, which is no key's default.
        Put("[Other]\n" + std::string(k.key) + "=9\n");
        EXPECT_EQ(k.read(), k.def);
        const std::pair<const char*, int> values[] = {
            {"abc", k.abc}, {"12abc", k.num}, {"1", k.one}, {"2", k.two}};
        // Unreadable text is not the same as a missing key: "abc" gives 0 even where the default
        // is 1, 80 or -1. Leading digits count and the rest is dropped, so AvQuantVal gives 12 for
        // "12abc".
        for (const auto& [text, want] : values) {
            Put("[" + std::string(k.section) + "]\n" + k.key + "=" + text + "\n");
            EXPECT_EQ(k.read(), want) << text;
        }
    }
    // The readers have to give back their hold on the INI path, or the count would still be above
    // 0 after the loop.
    EXPECT_EQ(0, IniPathUseCount());
}

TEST_F(AppConfigTest, DisplayMemberPictureSetsTheFlag) {
    // Starts as true so that the first check proves false was really stored through the pointer.
    // The 3 further down shows that any value above 0, not just 1, counts as true.
    bool flag = true;
    Put("[Config]\nDisplayMemberPicture=0\n");
    EXPECT_FALSE(IsDisplayMemberPicture(&flag));
    EXPECT_FALSE(flag);
    Put("[Config]\nDisplayMemberPicture=3\n");
    EXPECT_TRUE(IsDisplayMemberPicture(&flag));
    EXPECT_TRUE(flag);
}

TEST_F(AppConfigTest, WritersStoreWhatReadersGiveBack) {
    // All values are written before the first one is read back, so a writer that damaged another
    // key's entry would be caught.
    SetSendMsgKeyMode(3);
    SetQbMax(false);
    // This value needs 37 bits; a handle cut to 32 bits on the way in or out would not compare
    // equal.
    SetMainHWnd(0x12345678ABLL);
    SetClearCacheSaveLogConfig(1, 0, 1);
    SetAvInputDevices(2, 1);
    SetAvQuantVal(55);
    SetAvFrameRate(3);
    SetResVersion(7, 42);
    EXPECT_EQ(3, GetSendMsgKeyMode());
    EXPECT_FALSE(IsQbMax());
    // A missing QbMax already reads as true, so false is tested first. Writing true afterwards has
    // to replace the stored 0, which the search for "QbMax=1" confirms in the file.
    SetQbMax(true);
    EXPECT_TRUE(IsQbMax());
    EXPECT_EQ(0x12345678ABLL, GetMainHWnd());
    EXPECT_EQ(1, ClearCache());
    EXPECT_EQ(0, SaveLog());
    EXPECT_EQ(1, ShowRecordEdit());
    EXPECT_EQ(2, AudioDev());
    EXPECT_EQ(1, VideoDev());
    EXPECT_EQ(55, GetAvQuantVal());
    EXPECT_EQ(8, GetFrameRateForCameraOnVice());
    EXPECT_EQ(42, GetResVersion(7));
    const std::string text = Get();
    // find returns npos, the largest size_t, when nothing matches, so this comparison alone would
    // also hold with "7=42" absent. The next line rules that out.
    EXPECT_LT(text.find("[ResVer]"), text.find("7=42")) << text;
    EXPECT_NE(text.find("7=42"), std::string::npos) << text;
    EXPECT_NE(text.find("QbMax=1"), std::string::npos) << text;
}

TEST_F(AppConfigTest, TextKeys) {
    char font[64], scale[80];
    // Nothing has been put in the file yet, so these first reads show the defaults: a named font,
    // but an empty scale.
    GetConfigFont(font, sizeof(font));
    GetVcrScale(scale, sizeof(scale));
    EXPECT_STREQ("楷体", font);
    EXPECT_STREQ("", scale);
    Put("[Config]\nFont=Liberation Sans\nVcrScale=4:3\n");
    GetConfigFont(font, sizeof(font));
    GetVcrScale(scale, sizeof(scale));
    EXPECT_STREQ("Liberation Sans", font);
    EXPECT_STREQ("4:3", scale);
}

TEST_F(AppConfigTest, ServerAddressesFallBackOneByOne) {
    char domain[200], web[80];
    GetServerAddresses(domain, web, 80, "web.example.test");
    // The two domain servers come back as one text joined by a comma, and each half has its own
    // fallback.
    EXPECT_EQ(std::string(kBuiltInDomainServer1) + "," + kBuiltInDomainServer2, domain);
    EXPECT_STREQ("web.example.test", web);

    Put("[Config]\nDomainServerIP1=\nDomainServerIP2=127.0.0.9\nWebServerIP=\n");
    GetServerAddresses(domain, web, 80, kDefaultWebHost);
    EXPECT_EQ(std::string(kBuiltInDomainServer1) + ",127.0.0.9", domain);
    EXPECT_STREQ(kDefaultWebHost, web);

    Put("[Config]\nDomainServerIP1=127.0.0.5\nWebServerIP=127.0.0.6:8080\n");
    GetServerAddresses(domain, web, 80, kDefaultWebHost);
    EXPECT_EQ(std::string("127.0.0.5,") + kBuiltInDomainServer2, domain);
    EXPECT_STREQ("127.0.0.6:8080", web);
}

TEST_F(AppConfigTest, ViceCameraFrameRate) {
    // The stored rate is looked up, not computed: 3 gives 8, 6 gives 5. A rate outside the table,
    // such as 4 below, also gives 8 but logs one line.
    const std::pair<int, int> table[] = {{1, 12}, {2, 10}, {3, 8}, {6, 5}};
    for (const auto& [rate, want] : table) {
        SetAvFrameRate(rate);
        EXPECT_EQ(want, GetFrameRateForCameraOnVice()) << rate;
    }
    {
        KRStdoutLogCapture log(0x7Fu);  // every level on the console
        SetAvFrameRate(4);
        EXPECT_EQ(8, GetFrameRateForCameraOnVice());
        EXPECT_EQ(1, log.Count("GetFrameRateForCameraOnVice failed with invalid:4"));
    }
    // With the file gone the rate falls back to its default of 6, which the table maps to 5.
    unlink(path.c_str());
    EXPECT_EQ(5, GetFrameRateForCameraOnVice());
}

TEST_F(AppConfigTest, PathIsHeldWhileInUseFromManyThreads) {
    {
        CIniProfile held = AcquireIniPath();
        EXPECT_EQ(path, held.GetFile());
        EXPECT_EQ(1, IniPathUseCount());
        // A new file named while the path is held is seen after the release.
        const std::string other = dir + "/other.ini";
        setenv("TAVREN_INI", other.c_str(), 1);
        // A second hold while the first is open still gets the old path, although the environment
        // already names the new one. The count is now 2, so two releases are needed before the
        // next acquire picks up other.ini.
        EXPECT_EQ(path, AcquireIniPath().GetFile());
        ReleaseIniPath();
        ReleaseIniPath();
        EXPECT_EQ(other, AcquireIniPath().GetFile());
        ReleaseIniPath();
        ReleaseIniPath();  // already 0: stays 0
        EXPECT_EQ(0, IniPathUseCount());
        // Back to the fixture's file, so that the threads and the final reads below use the same
        // one.
        setenv("TAVREN_INI", path.c_str(), 1);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread writes its own key, so the result does not depend on how the threads
                // interleave: the last value written is 49 for all four. A lost update of the
                // shared file would leave a smaller number or 0.
                SetResVersion(static_cast<unsigned>(t), i);
                GetResVersion(static_cast<unsigned>(t));
                FlushIniPath();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, IniPathUseCount());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(49, GetResVersion(static_cast<unsigned>(t)));
}

TEST_F(AppConfigTest, NetworkLimitsHaveDefaultsAndIgnoreNonsense) {
    // long long keeps the products from overflowing: 2048 * MB is 2^31 and 4096 * MB is 2^32, both
    // too large for a 32-bit int.
    constexpr long long MB = 1024 * 1024;
    const struct {
        DownloadUse use;
        const char* key;
        long long def;
    } uses[] = {
        {DownloadUse::PagePicture, "MaxPagePictureMB", 16 * MB},
        {DownloadUse::CacheFile, "MaxCacheFileMB", 256 * MB},
        {DownloadUse::MemberPicture, "MaxMemberPictureMB", 4 * MB},
        {DownloadUse::UpdaterFile, "MaxUpdaterFileMB", 512 * MB},
        {DownloadUse::FtpFile, "MaxFtpFileMB", 2048 * MB},
    };
    for (const auto& u : uses) {
        SCOPED_TRACE(u.key);
        Put("[Config]\n");
        EXPECT_EQ(GetDownloadLimitBytes(u.use), u.def);
        // Each use reads its own key; 0, negatives and words give the default.
        const std::pair<const char*, long long> values[] = {
            {"3", 3 * MB}, {"0", u.def}, {"-5", u.def}, {"abc", u.def}, {"4096", 4096 * MB}};
        for (const auto& [text, want] : values) {
            Put("[Config]\n" + std::string(u.key) + "=" + text + "\n");
            EXPECT_EQ(GetDownloadLimitBytes(u.use), want) << text;
        }
    }
    // The timing profile is shared state that ApplyWebRequestLimit changes; it is saved here and
    // put back at the end so that later tests are not affected.
    const KRTimingProfile saved = KRGetTiming();
    const std::pair<const char*, int> seconds[] = {{"", 60}, {"5", 5}, {"0", 60}, {"-1", 60}};
    for (const auto& [text, want] : seconds) {
        // The empty text stands for a key left out altogether, not one written with an empty
        // value.
        Put(std::string("[Config]\n") + (*text ? std::string("WebRequestSeconds=") + text + "\n" : ""));
        EXPECT_EQ(GetWebRequestSeconds(), want) << text;
        // The setting reaches the timing profile through this call, turned into milliseconds: 5
        // becomes 5000, and the refused 0 and -1 become 60000.
        ApplyWebRequestLimit();
        EXPECT_EQ(KRGetTiming().webTotalMs, want * 1000) << text;
    }
    KRSetTiming(saved);
}
