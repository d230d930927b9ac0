#pragma once
// The program's settings in its INI file (GetProgramIniPath). Integers read
// as the profile reader reads them: a missing key gives the default, a value
// that does not start with a number gives 0, "12abc" gives 12.
//
// Every write goes to the file at once (temporary file, fsync, rename), so
// there is no profile cache to flush: the path is kept while someone uses it
// and given up when the last user releases it.

#include <cstddef>

#include "KRIniFile.h"

// The configuration file, held while the use count is above 0. Callable
// from any thread.
CIniProfile AcquireIniPath();
void ReleaseIniPath();
// Gives up the held path at once (start of the updater, shut-down).
void FlushIniPath();
// How many users hold the path (tests).
int IniPathUseCount();

// Config ---------------------------------------------------------------------

// Font name, default "楷体".
void GetConfigFont(char* buf, int size);
// `domainBuf` gets "<DomainServerIP1>,<DomainServerIP2>", each replaced by
// its built-in address when empty; `webBuf` gets WebServerIP, or
// `defaultWebHost` when empty. Both buffers hold `size` bytes.
void GetServerAddresses(char* domainBuf, char* webBuf, int size, const char* defaultWebHost);
// The built-in domain servers, used when the INI names none.
extern const char* const kBuiltInDomainServer1;
extern const char* const kBuiltInDomainServer2;
// The web host a caller passes when it has no better one.
extern const char* const kDefaultWebHost;

bool IsVcrPlayMode();           // VcrPlayMode is 1 (default 1)
int IsPlayerForceFullScreen();  // PlayerForceFullScreen (default 1)
bool IsWebSilent();             // WebSilent is 1 (default 1)
int GetSendMsgKeyMode();        // default 0
void SetSendMsgKeyMode(int mode);
bool IsQbMax();  // QbMax is 1 (default 1)
void SetQbMax(bool max);
// DisplayMemberPicture above 0 (default 1): sets `out` (when given) and
// returns the same.
bool IsDisplayMemberPicture(bool* out);
long long GetMainHWnd();  // default 0
void SetMainHWnd(long long wnd);
// ClearCache, SaveLog, ShowRecordEdit (0 each); null pointers are skipped.
void GetClearCacheSaveLogConfig(int* clearCache, int* saveLog, int* showRecordEdit);
void SetClearCacheSaveLogConfig(int clearCache, int saveLog, int showRecordEdit);
int GetTeacherSendMode();  // default 1
// VcrScale into `buf` of `size` bytes (default "").
void GetVcrScale(char* buf, int size);
int GetAutoUpdate();  // default 1
int GetTabletMode();  // default 0
// AudioInputDev (default -1) and VideoInputDev (default 0).
void GetAvInputDevices(int* audioDev, int* videoDev);
void SetAvInputDevices(int audioDev, int videoDev);

// Network limits ----------------------------------------------------------------

// What a download is for; each use has its own size bound.
enum class DownloadUse {
    PagePicture,    // MaxPagePictureMB, default 16: pictures of shared document pages
    CacheFile,      // MaxCacheFileMB, default 256: sounds, ads and gifts of the room cache
    MemberPicture,  // MaxMemberPictureMB, default 4: members' portraits
    UpdaterFile,    // MaxUpdaterFileMB, default 512: the updater and the files it installs
    FtpFile,        // MaxFtpFileMB, default 2048: room files fetched over FTP
};
// The bound in bytes; a value of 0 or less (or none) gives the default.
long long GetDownloadLimitBytes(DownloadUse use);
// WebRequestSeconds (default 60; 0 or less: the default): the total limit of
// one web request and of all tries of one call.
int GetWebRequestSeconds();
// Puts WebRequestSeconds into the timing profile in force (at start).
void ApplyWebRequestLimit();

// Ostrel -----------------------------------------------------------------------

int GetAvQuantVal();  // default 80
void SetAvQuantVal(int value);
int GetAvFrameRate();  // default 6
void SetAvFrameRate(int value);
// The vice camera's frame rate for AvFrameRate: 1 -> 12, 2 -> 10, 3 -> 8,
// 6 -> 5, anything else 8 (logged).
int GetFrameRateForCameraOnVice();

// ResVer -----------------------------------------------------------------------

// The version stored under the resource id (key "%u"); 0 when missing.
int GetResVersion(unsigned resourceId);
void SetResVersion(unsigned resourceId, int version);
