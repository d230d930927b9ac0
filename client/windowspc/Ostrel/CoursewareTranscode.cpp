/*
 * Turns conversion jobs into text and back; it starts no process and sends no request itself. The
 * transcode half builds the converter's argument list and output path, and classifies single lines
 * of the converter's output. The lessonweb half assembles the "coursesFile" query strings from a
 * shared head and tail. The functions keep no state between calls, so one call does not depend on
 * another.
 */
#include "CoursewareTranscode.h"

#include <cstdio>
#include <climits>
#include <cstdlib>

#include "WinUtility.h"

namespace transcode {

// Each option and its value are separate elements, so a path with blanks stays one argument
// without quoting.
std::vector<std::string> ConverterArguments(bool video, const std::string& source, const std::string& output) {
    if (video)
        return {"-i",  source, "-strict", "-2", "-vcodec", "h264",   "-acodec", "aac",     "-ac",
                "2",   "-ar",  "24000",   "-ab", "24000",  "-r",     "8",       "-b",      "128000",
                "-s",  "352x240", output};
    return {"-i", source, "-strict", "-2", "-acodec", "aac", "-ac", "2", "-ar", "24000", "-ab", "64000", output};
}

// With key 7, "/data/a.mp4" gives "/data/7.ts", "a.mp4" gives "./7.ts" and "-x/a.mp4" gives
// "./-x/7.ts". The source's own name does not enter, so two sources in one folder need different
// keys.
std::string OutputPathFor(const std::string& source, uint32_t key) {
    const size_t slash = source.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : source.substr(0, slash);
    if (slash == 0) folder = "";
    std::string out = folder + "/" + std::to_string(key) + ".ts";
    if (out[0] == '-') out = "./" + out;
    return out;
}

namespace {

// The decimal number at `p` (blanks before it allowed), 0 when none.
int32_t NumberAt(std::string_view text, size_t p) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
    int64_t v = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
        v = v * 10 + (text[p] - '0');
        // Clamping inside the loop keeps the 64-bit value from overflowing however many digits
        // follow: "99999999999" reads as 2147483647.
        if (v > INT32_MAX) {
            v = INT32_MAX;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

ConverterLine ParseConverterLine(std::string_view line) {
    ConverterLine r;
    size_t at;
    // The first matching text decides, so a line holding several of them gets the kind tested
    // earliest.
    if (line.find("Process successfully!") != std::string_view::npos) {
        r.kind = LineKind::Success;
    } else if ((at = line.find("Duration=")) != std::string_view::npos) {
        r.kind = LineKind::Duration;
        // The 9 skips "Duration=" itself, as the 12 below skips "encode_time=".
        r.value = NumberAt(line, at + 9);
    } else if ((at = line.find("encode_time=")) != std::string_view::npos) {
        r.kind = LineKind::EncodeTime;
        r.value = NumberAt(line, at + 12);
    } else if (line.find("program exit!") != std::string_view::npos) {
        r.kind = LineKind::Failure;
    } else if (line.find("Process complete x!") != std::string_view::npos) {
        r.kind = LineKind::Complete;
        // Here the number leads the line: "42 Process complete x!" gives 42, and a line that
        // starts with other text gives 0.
        r.value = NumberAt(line, 0);
    }
    return r;
}

}  // namespace transcode

namespace lessonweb {
namespace {

// The cut is made on the raw bytes before encoding, so it cannot split a percent escape; the
// encoded result may be longer than 76.
std::string Cut76(const std::string& text) {
    char buf[76];
    CopyStringEllipsis(buf, text.c_str(), sizeof buf);
    return UrlEncode(buf);
}

// A null digest still leaves the "psw" key in the query, with an empty value.
std::string Tail(uint32_t cid, uint32_t tid, const char* digest) {
    return "&cid=" + std::to_string(cid) + "&tid=" + std::to_string(tid) + "&psw=" + (digest ? digest : "");
}

std::string Head(const char* api, const char* act) {
    return std::string(api ? api : "") + "?a=coursesFile&act=" + act;
}

}  // namespace

std::string CoursesFileAddQuery(const char* api, int type, const std::string& fileName, const std::string& remark,
                                uint32_t cid, uint32_t lid, uint32_t tid, const char* digest) {
    // The lid stands between cid and tid, so this query spells out its ending instead of using
    // Tail.
    return Head(api, "add") + "&type=" + std::to_string(type) + "&fileName=" + Cut76(fileName) +
           "&remark=" + Cut76(remark) + "&cid=" + std::to_string(cid) + "&lid=" + std::to_string(lid) +
           "&tid=" + std::to_string(tid) + "&psw=" + (digest ? digest : "");
}

std::string CoursesFileEncodeQuery(const char* api, uint32_t id, uint32_t cid, uint32_t tid, const char* digest) {
    return Head(api, "encode") + "&id=" + std::to_string(id) + Tail(cid, tid, digest);
}

std::string CoursesFileUpQuery(const char* api, uint32_t id, uint32_t length, uint32_t fileSize, uint32_t cid,
                               uint32_t tid, const char* digest) {
    return Head(api, "up") + "&id=" + std::to_string(id) + "&length=" + std::to_string(length) +
           "&fileSize=" + std::to_string(fileSize) + Tail(cid, tid, digest);
}

std::string CoursesFileCompleteQuery(const char* api, uint32_t id, const std::string& remotePath, uint32_t fileSize,
                                     uint32_t cid, uint32_t tid, const char* digest) {
    return Head(api, "complete") + "&id=" + std::to_string(id) + "&filePath=" + UrlEncode(remotePath.c_str()) +
           "&fileSize=" + std::to_string(fileSize) + Tail(cid, tid, digest);
}

}  // namespace lessonweb
