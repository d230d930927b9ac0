/*
 * Reads and writes the program's settings by section and key, with the default of each setting
 * kept beside its key. An accessor builds an IniUse, which takes the path through AcquireIniPath,
 * works on its own CIniProfile and releases the path on leaving scope. Single values go through
 * ReadInt, WriteInt and ReadText, while functions that touch several keys hold one IniUse over
 * them. The mutex covers the shared path and use count only, not the reads and writes of the file.
 * Some getters turn unusable values back into defaults before callers see them.
 */
#include "AppConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "KRLog.h"
#include "KRTiming.h"

// Loopback placeholders: a deployment names its servers in the default INI
// shipped beside the program.
const char* const kBuiltInDomainServer1 = "127.0.0.1";
const char* const kBuiltInDomainServer2 = "127.0.0.2";
const char* const kDefaultWebHost = "127.0.0.1";

namespace {

// The log-in worker and the GUI thread both reach the cached path.
std::mutex g_iniLock;
// Empty means not resolved yet: the next AcquireIniPath then asks GetProgramIniPath again.
std::string g_iniPath;  // guarded by g_iniLock
int g_iniUseCount = 0;  // guarded by g_iniLock

// Brackets one accessor's work with AcquireIniPath / ReleaseIniPath.
class IniUse {
public:
    IniUse() : m_ini(AcquireIniPath()) {}
    ~IniUse() { ReleaseIniPath(); }
    // A copy would call ReleaseIniPath a second time for one AcquireIniPath and take the path from
    // another user.
    IniUse(const IniUse&) = delete;
    IniUse& operator=(const IniUse&) = delete;
    CIniProfile* operator->() { return &m_ini; }

private:
    CIniProfile m_ini;
};

int ReadInt(const char* section, const char* key, int def) {
    IniUse ini;
    return ini->GetInt(section, key, def);
}

void WriteInt(const char* section, const char* key, int value) {
    IniUse ini;
    ini->WriteInt(section, key, value);
}

void ReadText(const char* section, const char* key, const char* def, char* buf, int size) {
    // Returns before the path is acquired, and leaves the buffer untouched.
    if (!buf || size <= 0) return;
    IniUse ini;
    ini->GetString(section, key, def, buf, size);
}

}  // namespace

CIniProfile AcquireIniPath() {
    std::lock_guard<std::mutex> lock(g_iniLock);
    // Runs on the first use, and also after FlushIniPath emptied the path while the count was
    // still above 0.
    if (g_iniPath.empty()) g_iniPath = GetProgramIniPath();
    ++g_iniUseCount;
    CIniProfile ini;
    ini.SetFile(g_iniPath.c_str());
    return ini;
}

void ReleaseIniPath() {
    std::lock_guard<std::mutex> lock(g_iniLock);
    // A release without a matching acquire is ignored, so the count cannot go below 0.
    if (g_iniUseCount == 0) return;
    // Nothing is cached behind the path, so the last user gives it up at once.
    if (--g_iniUseCount == 0) g_iniPath.clear();
}

void FlushIniPath() {
    std::lock_guard<std::mutex> lock(g_iniLock);
    // The use count stays as it is, so accessors still at work balance it with their own
    // ReleaseIniPath.
    g_iniPath.clear();
}

int IniPathUseCount() {
    std::lock_guard<std::mutex> lock(g_iniLock);
    return g_iniUseCount;
}

void GetConfigFont(char* buf, int size) {
    ReadText("Config", "Font", "楷体", buf, size);
}

void GetServerAddresses(char* domainBuf, char* webBuf, int size, const char* defaultWebHost) {
    if (size <= 0) return;
    IniUse ini;
    if (domainBuf) {
        char one[80], two[80];
        ini->GetString("Config", "DomainServerIP1", "", one, sizeof(one));
        ini->GetString("Config", "DomainServerIP2", "", two, sizeof(two));
        snprintf(domainBuf, static_cast<size_t>(size), "%s,%s", one[0] ? one : kBuiltInDomainServer1,
                 two[0] ? two : kBuiltInDomainServer2);
    }
    if (webBuf) {
        char web[80];
        ini->GetString("Config", "WebServerIP", "", web, sizeof(web));
        snprintf(webBuf, static_cast<size_t>(size), "%s",
                 web[0] ? web : (defaultWebHost ? defaultWebHost : ""));
    }
}

bool IsVcrPlayMode() {
    // Only 1 counts as on, so a stored 2 reads as off; IsDisplayMemberPicture differs and takes 2
    // as on.
    return ReadInt("Config", "VcrPlayMode", 1) == 1;
}

int IsPlayerForceFullScreen() {
    return ReadInt("Config", "PlayerForceFullScreen", 1);
}

bool IsWebSilent() {
    return ReadInt("Config", "WebSilent", 1) == 1;
}

int GetSendMsgKeyMode() {
    return ReadInt("Config", "SendMsgKeyMode", 0);
}

void SetSendMsgKeyMode(int mode) {
    WriteInt("Config", "SendMsgKeyMode", mode);
}

bool IsQbMax() {
    return ReadInt("Config", "QbMax", 1) == 1;
}

void SetQbMax(bool max) {
    WriteInt("Config", "QbMax", max ? 1 : 0);
}

bool IsDisplayMemberPicture(bool* out) {
    const bool on = ReadInt("Config", "DisplayMemberPicture", 1) > 0;
    if (out) *out = on;
    return on;
}

long long GetMainHWnd() {
    IniUse ini;
    // The handle is kept as text because it is a long long, which the int accessors cannot carry.
    // The longest value has 20 characters with its sign, so 32 bytes hold it.
    char text[32];
    ini->GetString("Config", "MainHWnd", "0", text, sizeof(text));
    return atoll(text);
}

void SetMainHWnd(long long wnd) {
    IniUse ini;
    char text[32];
    snprintf(text, sizeof(text), "%lld", wnd);
    ini->WriteString("Config", "MainHWnd", text);
}

void GetClearCacheSaveLogConfig(int* clearCache, int* saveLog, int* showRecordEdit) {
    IniUse ini;
    if (clearCache) *clearCache = ini->GetInt("Config", "ClearCache", 0);
    if (saveLog) *saveLog = ini->GetInt("Config", "SaveLog", 0);
    if (showRecordEdit) *showRecordEdit = ini->GetInt("Config", "ShowRecordEdit", 0);
}

void SetClearCacheSaveLogConfig(int clearCache, int saveLog, int showRecordEdit) {
    IniUse ini;
    ini->WriteInt("Config", "ClearCache", clearCache);
    ini->WriteInt("Config", "SaveLog", saveLog);
    ini->WriteInt("Config", "ShowRecordEdit", showRecordEdit);
}

int GetTeacherSendMode() {
    return ReadInt("Config", "TeacherSendMode", 1);
}

void GetVcrScale(char* buf, int size) {
    ReadText("Config", "VcrScale", "", buf, size);
}

int GetAutoUpdate() {
    return ReadInt("Config", "AutoUpdate", 1);
}

int GetTabletMode() {
    return ReadInt("Config", "TabletMode", 0);
}

void GetAvInputDevices(int* audioDev, int* videoDev) {
    IniUse ini;
    if (audioDev) *audioDev = ini->GetInt("Config", "AudioInputDev", -1);
    if (videoDev) *videoDev = ini->GetInt("Config", "VideoInputDev", 0);
}

void SetAvInputDevices(int audioDev, int videoDev) {
    IniUse ini;
    ini->WriteInt("Config", "AudioInputDev", audioDev);
    ini->WriteInt("Config", "VideoInputDev", videoDev);
}

int GetAvQuantVal() {
    return ReadInt("Ostrel", "AvQuantVal", 80);
}

void SetAvQuantVal(int value) {
    WriteInt("Ostrel", "AvQuantVal", value);
}

int GetAvFrameRate() {
    return ReadInt("Ostrel", "AvFrameRate", 6);
}

void SetAvFrameRate(int value) {
    WriteInt("Ostrel", "AvFrameRate", value);
}

int GetFrameRateForCameraOnVice() {
    // The default AvFrameRate of 6 has its own case and gives 5, so an INI without the key is not
    // logged as invalid.
    const int rate = GetAvFrameRate();
    switch (rate) {
        case 1:
            return 12;
        case 2:
            return 10;
        case 3:
            return 8;
        case 6:
            return 5;
        default:
            KRLOG("Config", 6, "GetFrameRateForCameraOnVice failed with invalid:%d\n", rate);
            return 8;
    }
}

int GetResVersion(unsigned resourceId) {
    // The largest 32-bit id, 4294967295, takes 10 digits and the terminator, which fits.
    // SetResVersion must format the key the same way, or the stored version is not found.
    char key[16];
    snprintf(key, sizeof(key), "%u", resourceId);
    return ReadInt("ResVer", key, 0);
}

void SetResVersion(unsigned resourceId, int version) {
    char key[16];
    snprintf(key, sizeof(key), "%u", resourceId);
    WriteInt("ResVer", key, version);
}

long long GetDownloadLimitBytes(DownloadUse use) {
    struct Bound {
        const char* key;
        int defaultMb;
    };
    // Indexed by the value of DownloadUse, so the entries must keep the order of its enumerators:
    // MemberPicture is 2 and finds MaxMemberPictureMB with 4. A new use needs its entry at the
    // same position.
    static const Bound kBounds[] = {
        {"MaxPagePictureMB", 16},  {"MaxCacheFileMB", 256}, {"MaxMemberPictureMB", 4},
        {"MaxUpdaterFileMB", 512}, {"MaxFtpFileMB", 2048},
    };
    const Bound& b = kBounds[static_cast<int>(use)];
    const int mb = ReadInt("Config", b.key, b.defaultMb);
    // The cast comes before the multiplication because an int would overflow: the FtpFile default
    // of 2048 gives 2147483648 bytes, one more than a 32-bit int holds.
    return static_cast<long long>(mb > 0 ? mb : b.defaultMb) * 1024 * 1024;
}

int GetWebRequestSeconds() {
    const int s = ReadInt("Config", "WebRequestSeconds", 60);
    return s > 0 ? s : 60;
}

void ApplyWebRequestLimit() {
    // Starts from the profile in force, so that only webTotalMs changes and the other timings
    // survive. The cap is applied in seconds, before the multiplication: 60 gives 60000, and
    // 3000000 is cut to 2000000 and gives 2000000000.
    KRTimingProfile t = KRGetTiming();
    // Below 2^31 ms whatever the INI says.
    t.webTotalMs = std::min(GetWebRequestSeconds(), 2000000) * 1000;
    KRSetTiming(t);
}
