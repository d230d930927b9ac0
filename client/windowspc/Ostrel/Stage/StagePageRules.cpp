/*
 * Works out the values that page calls, chat sending and file transfers need from the arguments
 * alone; besides them only the local time zone plays a part. Page parameters are read through
 * JsParam, JsNumber builds on it, and ParseTransferKey leaves its digits to JsNumber. Outgoing
 * chat passes through ChatWireRecord, which converts to GBK first and cuts with CutGbkWhole
 * afterwards, because the limits count GBK bytes. No call leaves state behind for another, so the
 * functions may be used in any order.
 */
#include "StagePageRules.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "KRPlatform.h"

// The reference points into `params` or at the static empty string, so it must not be kept longer
// than the vector lives.
const std::string& JsParam(const std::vector<std::string>& params, size_t i) {
    static const std::string empty;
    return i < params.size() ? params[i] : empty;
}

long JsNumber(const std::vector<std::string>& params, size_t i) {
    const std::string& s = JsParam(params, i);
    size_t at = 0;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    bool negative = false;
    if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
    // The test before each digit leaves room for a 9, so the result stays within 31 bits even
    // where long has 32: 214748363 may still take a 9 and gives 2147483639.
    long value = 0;
    for (; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at) {
        // A runaway number stays at its largest value, never wraps.
        if (value > (0x7FFFFFFFL - 9) / 10) return negative ? -0x7FFFFFFFL : 0x7FFFFFFFL;
        value = value * 10 + (s[at] - '0');
    }
    return negative ? -value : value;
}

bool JsNameIs(const std::string& name, const char* expected) { return strcasecmp(name.c_str(), expected) == 0; }

// Walks from the front because a GBK trail byte can look like a lead byte, so the cut cannot be
// judged from the end. With "a" and one two-byte character, a `max` of 2 gives just "a".
std::string CutGbkWhole(const std::string& gbk, size_t max) {
    if (gbk.size() <= max) return gbk;
    size_t at = 0;
    while (at < gbk.size()) {
        const auto b = static_cast<unsigned char>(gbk[at]);
        // A lead byte takes its trail byte with it.
        const size_t n = b >= 0x81 && b <= 0xFE && at + 1 < gbk.size() ? 2 : 1;
        if (at + n > max) break;
        at += n;
    }
    return gbk.substr(0, at);
}

std::string ChatWireRecord(const std::string& nickUtf8, const std::string& textUtf8) {
    const std::string nick = CutGbkWhole(krplat::Utf8ToGbk(nickUtf8), kChatNickMax);
    std::string text = krplat::Utf8ToGbk(textUtf8);
    // 81880 bytes pass uncut, while 81881 are cut to 81879 or, if that would split a character,
    // 81878.
    if (text.size() > kChatTextWhole) text = CutGbkWhole(text, kChatTextCut);
    std::string record;
    record.reserve(nick.size() + text.size() + 2);
    // The nickname has at most 64 bytes here, so its length fits the single byte.
    record.push_back(static_cast<char>(nick.size()));
    record += nick;
    record += text;
    record.push_back('\0');
    return record;
}

const char kChatPicturePrefix[] = "<img src=\"../../temp/";

// The names come back unchecked, and one without a closing quote runs to the end of the text;
// IsPlainPictureName is the separate test for them.
std::vector<std::string> ChatPictureNames(const std::string& text) {
    std::vector<std::string> out;
    const size_t plen = sizeof kChatPicturePrefix - 1;
    for (size_t at = text.find(kChatPicturePrefix); at != std::string::npos;
         at = text.find(kChatPicturePrefix, at + plen)) {
        const size_t from = at + plen;
        const size_t quote = text.find('"', from);
        out.push_back(text.substr(from, quote == std::string::npos ? std::string::npos : quote - from));
    }
    return out;
}

// Two dots are refused anywhere in the name, so "a..b.png" fails as well.
bool IsPlainPictureName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string ReplaceChatPictureFolder(const std::string& text, const std::string& folder) {
    static const std::string from = "../../temp";
    std::string out;
    size_t at = 0;
    // The search goes on behind each hit in the source text, never in the output, so a `folder`
    // that itself holds the searched text cannot cause a loop.
    for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
        out.append(text, at, hit - at);
        out += folder;
        at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

// With root "ftp/" and path "/ftp/pics/7/a.png" the root becomes "/ftp", the path shrinks to
// "/pics/7", and the result is the prefix followed by that, without a closing slash.
std::string ChatPictureFolderUrl(const std::string& httpPrefix, const std::string& root,
                                 const std::string& remotePath) {
    std::string path = remotePath;
    std::string r = root;
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (!r.empty() && r.front() != '/') r.insert(r.begin(), '/');
    // The root must end at a segment border: "/img" is not taken off "/images/a.png".
    if (!r.empty() && path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/'))
        path.erase(0, r.size());
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string prefix = httpPrefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + path;
}

std::string ChatPictureRemoteFolder(long t, uint32_t uid) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    // With a four-digit year and the longest uid the text has 21 characters.
    char buf[48];
    snprintf(buf, sizeof buf, "/%04d%02d%02d/%u/", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, uid);
    return buf;
}

bool FtpRemotePath(const std::string& root, const std::string& path, bool givenAbsolute, std::string* out,
                   bool* absolute) {
    // No segment may climb out of the server entry's root.
    for (size_t at = 0; at <= path.size();) {
        // Both slash kinds end a segment, so "a\..\b" is refused like "a/../b"; a name such as
        // "..." passes.
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos) end = path.size();
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) return false;
        at = end + 1;
    }
    *absolute = false;
    // Root "pub" and path "//a/b" give "/pub/a/b". With an empty root this branch is skipped, and
    // a path with a leading slash then counts as absolute even when it was not given so.
    if (!givenAbsolute && !root.empty()) {
        std::string r = root.front() == '/' ? root : "/" + root;
        if (r.back() != '/') r += '/';
        size_t from = 0;
        while (from < path.size() && path[from] == '/') ++from;
        *out = r + path.substr(from);
        return true;
    }
    if (!path.empty() && path.front() == '/') {
        *out = path;
        *absolute = true;
    } else {
        *out = "/" + path;
    }
    return true;
}

// 300000 of 1000000 bytes, up from 100000 half a second ago, give 30 percent and 400000 bytes per
// second. A count that falls back gives speed 0, not a negative one.
FtpRate FtpProgressRate(int64_t done, int64_t previousDone, int64_t total, int64_t elapsedMs) {
    FtpRate r;
    if (total > 0) {
        const int64_t p = done * 100 / total;
        r.percent = static_cast<int>(p < 0 ? 0 : p > 100 ? 100 : p);
    }
    r.speed = (done - previousDone) * 1000 / (elapsedMs < 1 ? 1 : elapsedMs);
    if (r.speed < 0) r.speed = 0;
    return r;
}

uint8_t CoursewareMediaKind(const std::string& path) {
    // The kind is the position in this table plus one (wma 1, wav 4, avi 5), so a new extension
    // belongs at the end or the later kinds shift.
    static const char* const kExt[] = {"wma", "aiff", "mp3", "wav",  "avi", "mpeg", "mp4",
                                       "rm",  "rmvb", "mpeg4", "3gp", "wmv", "flv"};
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name, not to an extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
    const std::string ext = path.substr(dot + 1);
    for (size_t i = 0; i < sizeof kExt / sizeof kExt[0]; ++i)
        if (strcasecmp(ext.c_str(), kExt[i]) == 0) return static_cast<uint8_t>(i + 1);
    return 0;
}

// Kind 1 is an upload, 2 a download. A text without digits gives key 0.
void ParseTransferKey(const std::string& text, int32_t* key, uint8_t* kind) {
    const bool upload = !text.empty() && (text[0] == 'u' || text[0] == 'U');
    *kind = upload ? 1 : 2;
    *key = static_cast<int32_t>(JsNumber({upload ? text.substr(1) : text}, 0));
}

int QuestionState(uint32_t askingUid, bool askActive, int remoteStatus) {
    // Both 0 and all bits set stand for nobody, and this outranks the other two arguments.
    if (askingUid == 0 || askingUid == 0xFFFFFFFFu) return 0;
    if (!askActive) return 4;
    return remoteStatus;
}

StageRect FloatingChatRect(const StageRect& r, const StageRect& work, bool* usable) {
    const int right = r.x + r.width, bottom = r.y + r.height;
    const int workRight = work.x + work.width, workBottom = work.y + work.height;
    // On a work area of 1920 x 1040 at the origin, a left edge of 1880 is still usable and 1881 is
    // not; the fallback then lies at 1440, 760.
    const bool ok = r.width != 0 && right >= 40 && bottom >= 40 && r.x <= workRight - 40 && r.y <= workBottom - 40;
    if (usable) *usable = ok;
    if (ok) return r;
    return StageRect{workRight - 480, workBottom - 280, 480, 280};
}
