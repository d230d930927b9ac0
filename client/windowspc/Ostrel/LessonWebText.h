#pragma once
// The queries of the lesson actions of the web service and the small texts
// the lesson object derives from lesson values. Every text value put into a
// query is percent-encoded (UTF-8); numbers and the password digest, which
// is hex, go as they are. `api` is the web-API path ("/pc/index.php").

#include <cstdint>
#include <string>

#include "WinUtility.h"

namespace lessonweb {

// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The application code the log-in sends.
constexpr int kAppCode = 4;

std::string CheckLoginQuery(const char* api, const char* account, const char* digest, int appCode,
                            const char* extraCode, const char* nickname);
// By course id, or by lesson id in on-demand mode.
std::string LessonInfoQuery(const char* api, bool onDemand, uint32_t cid, uint32_t lid, uint32_t uid);
std::string EduPathQuery(const char* api, uint32_t lid);
std::string LessonStateQuery(const char* api, int state, uint32_t lid, uint32_t tid, uint32_t cid,
                             const char* digest);
std::string ServerConfigQuery(const char* api, uint32_t coursesId, bool teacher);
std::string PopedomQuery(const char* api, uint32_t cid, uint32_t lid, uint32_t uid);
std::string LessonVideoPopedomQuery(const char* api, uint32_t lid, uint32_t uid);
std::string VideoPopedomQuery(const char* api, uint32_t vKey, uint32_t cid, uint32_t lid, uint32_t uid);
std::string SoundQuery(const char* api);
std::string UserInfoQuery(const char* api, uint32_t uid);
// Codes 1 list, 2 add, 3 remove, 4 clear; empty for any other code.
std::string StudentListQuery(const char* api, int code, uint32_t lid, bool onDemand, uint32_t uid,
                             const char* nickname, int level, const char* digest);
// `fileName` is the shortened name (ShareDocFileName).
std::string ShareDocAddQuery(const char* api, uint32_t uid, uint32_t rid, int fileSize, const char* fileName,
                             const char* url);
std::string ShareDocDelQuery(const char* api, uint32_t id, uint32_t rid, const char* digest);
std::string VupStartQuery(const char* api, uint32_t id, uint32_t tid, uint32_t cid, const char* digest,
                          uint32_t key, uint32_t size, int seconds);
// Keeps the service's "&&" between "cid" and "psw".
std::string VupEndQuery(const char* api, uint32_t id, uint32_t tid, uint32_t cid, const char* digest,
                        const char* path);

// The last component of a path ('/' or '\' separated).
std::string FileNameOfPath(const std::string& path);
// The part before the last '.' cut with CopyStringEllipsis into `bytes`
// minus the extension's length (dot included), then the extension again.
std::string ShortenKeepingExtension(const std::string& name, size_t bytes);
// A shared document's name as the service stores it: at most 95 bytes.
std::string ShareDocFileName(const std::string& localPath);
// "<uid>/<file name>", a file name above 59 characters shortened into 60 bytes.
std::string VideoRemoteName(uint32_t uid, const std::string& localPath);
// The server's path with a leading and a trailing '/', then the remote name.
std::string VideoRemotePath(const std::string& serverPath, const std::string& remoteName);
// "%02d:%02d:%02d" of a duration in seconds.
std::string DurationText(int seconds);
// "h:m:s", "m:s" or a plain number of seconds, held to the int range.
int ParseDurationText(const char* text);
// One trailing '/' or '\' removed.
std::string StripTrailingSlash(std::string text);

// Room status a teacher's lesson state gives: 0 -> 1, 1 and 2 -> 2, 3 -> 5,
// above -> 0.
uint8_t RoomStatusForLessonState(uint8_t state);
// The lesson's state as the stage shows it; `minutes` since the real start.
std::string LessonStatusText(bool onDemand, uint8_t state, int minutes);
// Text from outside made safe to join an HTML box text.
using ::HtmlEscape;
// Log-in failure text id of an "error" (99: no reply).
uint32_t LoginMessageId(int error);

}  // namespace lessonweb
