/*
 * Builds the query strings for the web service and converts the small values that travel with
 * them: file names, remote paths, durations and state codes. The query builders run through Format
 * and differ in which ids they send; names, paths and other free text pass through Enc, while the
 * service address and the digest go in as they are. Nothing here sends a request or keeps state,
 * so the functions may be called in any order.
 */
#include "LessonWebText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "WinUtility.h"

namespace lessonweb {

// Runs vsnprintf twice, first to measure and then to write, so the result has no length limit. An
// empty result and a formatting error both give an empty string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for
    // the second pass.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // Room for the terminator vsnprintf writes; the resize after it takes that byte off again.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

namespace {

std::string Enc(const char* text) { return UrlEncode(text ? text : ""); }
// Guards "%s" against null, which printf does not allow. The text is not encoded, so it must
// already be fit for a URL.
const char* Str(const char* text) { return text ? text : ""; }

}  // namespace

std::string CheckLoginQuery(const char* api, const char* account, const char* digest, int appCode,
                            const char* extraCode, const char* nickname) {
    std::string q = Format("%s?a=checkLogin&email=%s&password=%s&appCode=%d", Str(api), Enc(account).c_str(),
                           Str(digest), appCode);
    if (extraCode && *extraCode) {
        q += "&ec=" + Enc(extraCode);
        // The nickname is sent only together with an extra code; without one it is ignored.
        if (nickname && *nickname) q += "&nickname=" + Enc(nickname);
    }
    return q;
}

// An on-demand lesson is asked for by lid and the cid is dropped; otherwise it is the other way
// round.
std::string LessonInfoQuery(const char* api, bool onDemand, uint32_t cid, uint32_t lid, uint32_t uid) {
    return onDemand ? Format("%s?a=getLessonInfo&lid=%u&uid=%u", Str(api), lid, uid)
                    : Format("%s?a=getLessonInfo&cid=%u&uid=%u", Str(api), cid, uid);
}

std::string EduPathQuery(const char* api, uint32_t lid) {
    return Format("%s?a=getLessonEduPath&lid=%u", Str(api), lid);
}

std::string LessonStateQuery(const char* api, int state, uint32_t lid, uint32_t tid, uint32_t cid,
                             const char* digest) {
    return Format("%s?a=lessonState&state=%d&lid=%u&tid=%u&cid=%u&psw=%s", Str(api), state, lid, tid, cid,
                  Str(digest));
}

std::string ServerConfigQuery(const char* api, uint32_t coursesId, bool teacher) {
    return Format("%s?a=getServerConfig&coursesId=%u%s", Str(api), coursesId, teacher ? "&refresh=1" : "");
}

std::string PopedomQuery(const char* api, uint32_t cid, uint32_t lid, uint32_t uid) {
    return Format("%s?a=checkPopedom&cid=%u&lid=%u&uid=%u", Str(api), cid, lid, uid);
}

std::string LessonVideoPopedomQuery(const char* api, uint32_t lid, uint32_t uid) {
    return Format("%s?a=checkLessonVideoPopedom&lid=%u&uid=%u", Str(api), lid, uid);
}

std::string VideoPopedomQuery(const char* api, uint32_t vKey, uint32_t cid, uint32_t lid, uint32_t uid) {
    return Format("%s?a=checkVideoPopedom&vKey=%u&cid=%u&lid=%u&uid=%u", Str(api), vKey, cid, lid, uid);
}

std::string SoundQuery(const char* api) { return Format("%s?a=getSound", Str(api)); }

std::string UserInfoQuery(const char* api, uint32_t uid) {
    return Format("%s?a=getUserInfo&uid=%u", Str(api), uid);
}

// Codes 1 to 4 list, add, delete and clear; another code gives an empty string. Only adding uses
// the nickname and level, and only clearing uses the digest.
std::string StudentListQuery(const char* api, int code, uint32_t lid, bool onDemand, uint32_t uid,
                             const char* nickname, int level, const char* digest) {
    const char* typ = onDemand ? "d" : "z";
    switch (code) {
    case 1:
        return Format("%s?a=studentList&lid=%u&typ=%s", Str(api), lid, typ);
    case 2:
        // The name parameter holds three values, as in "name,1,level". The nickname is encoded by
        // itself, and the commas that part the values are written plainly.
        return Format("%s?a=studentList&lid=%u&typ=%s&fun=add&uid=%u&name=%s,1,%d", Str(api), lid, typ, uid,
                      Enc(nickname).c_str(), level);
    case 3:
        return Format("%s?a=studentList&lid=%u&typ=%s&fun=del&uid=%u", Str(api), lid, typ, uid);
    case 4:
        return Format("%s?a=studentList&lid=%u&typ=%s&fun=clear&psw=%s", Str(api), lid, typ, Str(digest));
    default:
        return {};
    }
}

std::string ShareDocAddQuery(const char* api, uint32_t uid, uint32_t rid, int fileSize, const char* fileName,
                             const char* url) {
    return Format("%s?a=shareDoc&act=add&uid=%u&rid=%u&fileSize=%d&fileName=%s&url=%s", Str(api), uid, rid,
                  fileSize, Enc(fileName).c_str(), Enc(url).c_str());
}

std::string ShareDocDelQuery(const char* api, uint32_t id, uint32_t rid, const char* digest) {
    return Format("%s?a=shareDoc&act=del&id=%u&rid=%u&psw=%s", Str(api), id, rid, Str(digest));
}

// The duration is sent as clock text, so 3725 seconds become "time=01:02:05".
std::string VupStartQuery(const char* api, uint32_t id, uint32_t tid, uint32_t cid, const char* digest,
                          uint32_t key, uint32_t size, int seconds) {
    return Format("%s?a=lessonManager&act=VupStart&id=%u&tid=%u&cid=%u&psw=%s&key=%u&size=%u&time=%s", Str(api),
                  id, tid, cid, Str(digest), key, size, DurationText(seconds).c_str());
}

std::string VupEndQuery(const char* api, uint32_t id, uint32_t tid, uint32_t cid, const char* digest,
                        const char* path) {
    return Format("%s?a=lessonManager&act=VupEnd&id=%u&tid=%u&cid=%u&&psw=%s&path=%s", Str(api), id, tid, cid,
                  Str(digest), Enc(path).c_str());
}

// Accepts both kinds of slash, as local Windows paths and web paths both occur. A path that ends
// in a slash gives an empty name.
std::string FileNameOfPath(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension runs from the last dot and is kept whole while the stem gives way: with 10 bytes,
// "lecture-notes.pdf" keeps ".pdf" and leaves a limit of 6 for the stem.
std::string ShortenKeepingExtension(const std::string& name, size_t bytes) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    // An extension that fills the limit alone cannot be kept, so the whole name is cut to bytes -
    // 1. This also keeps the subtraction below from wrapping, and the inner test does the same for
    // a limit of 0.
    if (ext.size() >= bytes) return name.substr(0, bytes ? bytes - 1 : 0);
    std::vector<char> buf(bytes - ext.size() + 1, '\0');
    CopyStringEllipsis(buf.data(), stem.c_str(), bytes - ext.size());
    return std::string(buf.data()) + ext;
}

std::string ShareDocFileName(const std::string& localPath) {
    return ShortenKeepingExtension(FileNameOfPath(localPath), 96);
}

// The uid becomes the folder: user 42 with "D:\v\a.mp4" gets "42/a.mp4". Names of up to 59 bytes
// stay unchanged, and the limit does not include the uid prefix.
std::string VideoRemoteName(uint32_t uid, const std::string& localPath) {
    std::string name = FileNameOfPath(localPath);
    if (name.size() > 59) name = ShortenKeepingExtension(name, 60);
    return std::to_string(uid) + "/" + name;
}

// Joins with one slash whichever side brings it: "up" and "/42/a.mp4" give "/up/42/a.mp4". The
// first step also makes the path non-empty, which back() relies on.
std::string VideoRemotePath(const std::string& serverPath, const std::string& remoteName) {
    std::string path = serverPath;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() != '/') path += '/';
    size_t skip = 0;
    while (skip < remoteName.size() && remoteName[skip] == '/') ++skip;
    return path + remoteName.substr(skip);
}

// Hours are not wrapped into days, so 360000 seconds read "100:00:00". Negative values count as 0.
std::string DurationText(int seconds) {
    if (seconds < 0) seconds = 0;
    return Format("%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Reads what DurationText writes and shorter forms too: "90" is seconds, "1:30" is 90 seconds and
// "01:02:05" is 3725. Anything after the third part is ignored, and a part without digits counts
// as 0.
int ParseDurationText(const char* text) {
    if (!text || !*text) return 0;
    // In 64 bits, each part and the sum held to the int range: a web text of
    // any size gives a bounded number of seconds.
    auto clamp = [](long long v) {
        return std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    };
    long long parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text;
    while (count < 3) {
        // strtoll stops at the ':' by itself, so the parts need not be cut out first. A trailing
        // colon still opens a part: "5:" is 5 minutes and gives 300.
        parts[count++] = clamp(strtoll(p, nullptr, 10));
        p = strchr(p, ':');
        if (!p) break;
        ++p;
    }
    long long seconds = parts[0];
    if (count == 3)
        seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    else if (count == 2)
        seconds = parts[0] * 60 + parts[1];
    return static_cast<int>(clamp(seconds));
}

// Takes off one slash at most, so "a//" becomes "a/".
std::string StripTrailingSlash(std::string text) {
    if (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

// States 1 and 2, trial teaching and class in LessonStatusText, share one room status; an unknown
// state gives 0.
uint8_t RoomStatusForLessonState(uint8_t state) {
    switch (state) {
    case 0:
        return 1;
    case 1:
    case 2:
        return 2;
    case 3:
        return 5;
    default:
        return 0;
    }
}

// On-demand play wins over the state. The minutes appear only in states 1 and 2: state 2 with 45
// gives "已上课45分钟". An unknown state gives an empty text.
std::string LessonStatusText(bool onDemand, uint8_t state, int minutes) {
    if (onDemand) return "点播中";
    switch (state) {
    case 0:
        return "未开始上课";
    case 1:
    case 2:
        return Format("已%s%d分钟", state == 1 ? "试讲" : "上课", minutes);
    case 3:
        return "已下课";
    default:
        return {};
    }
}

// The ids do not follow the order of the error codes, so they cannot be computed from them. An
// unlisted code, negative ones included, gets the general 905; only 0 gives 0.
uint32_t LoginMessageId(int error) {
    switch (error) {
    case 0:
        return 0;
    case 1:
        return 906;
    case 2:
        return 907;
    case 3:
        return 902;
    case 4:
        return 904;
    case 99:
        return 903;
    default:
        return 905;
    }
}

}  // namespace lessonweb
