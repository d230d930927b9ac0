/*
 * Turns the process's arguments into actions. The tokens come from a stored list, or from
 * /proc/self/cmdline as long as none has been stored, and ParseCommandLine walks them for the
 * updater's rename request and for a web launch string. A launch string loses its prefix, is split
 * at ';' and has its values decoded into a WebLaunchParam, which reaches the caller only when a
 * user name came out. The stored list and its flag are shared state behind g_argsLock, so
 * SetCommandLineArgs has to run before the first SplitCommandLine that should see it.
 */
#include "CommandLine.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "AutoUpdate.h"
#include "KRLog.h"
#include "WinUtility.h"

const char* const kWebLaunchPrefix = "QuorvelTavren:";

namespace {

std::mutex g_argsLock;
// Tells a stored empty list from no list at all: after storing an empty one, SplitCommandLine
// returns 0 tokens and does not fall back to /proc.
bool g_argsSet = false;
std::vector<std::string> g_args;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass of percent-decoding; a '%' without two hex digits stays.
std::string PercentDecode(const std::string& in) {
    if (in.find('%') == std::string::npos) return in;
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the string, so "%4" at the end is copied as it stands.
        if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so
            // "%2541" ends as "%41".
            out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

uint32_t LeadingNumber(const std::string& text) {
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and
        // cannot overflow its 64 bits. "4294967296" gives 4294967295, "12ab" gives 12 and an empty
        // text gives 0.
        if (v > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

void SetCommandLineArgs(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Starts at 1 to leave out the program's name, and also stops at a null entry should argc
    // promise more than argv holds.
    for (int i = 1; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
    SetCommandLineArgs(args);
}

void SetCommandLineArgs(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lk(g_argsLock);
    g_args = args;
    g_argsSet = true;
}

int SplitCommandLine(std::vector<std::string>& tokens) {
    tokens.clear();
    {
        std::lock_guard<std::mutex> lk(g_argsLock);
        if (g_argsSet) {
            tokens = g_args;
            return static_cast<int>(tokens.size());
        }
    }
    // The arguments as the process got them, each ended by a NUL.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. If the file cannot be opened the text is empty and no tokens result.
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    bool first = true;
    // Splits at the NULs only, so blanks stay inside a token and an empty argument becomes an
    // empty token. The first piece is the program's name and is dropped.
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        if (!first) tokens.push_back(all.substr(start, end - start));
        first = false;
    }
    return static_cast<int>(tokens.size());
}

int DecodeWebLaunchParams(const char* text, char* user, size_t userSize, char* nick, size_t nickSize,
                          uint32_t* coursesId, uint32_t* lessonId, char* extraCode, size_t extraCodeSize) {
    if (!text || !user || !nick || !coursesId || !lessonId || !extraCode || userSize == 0 || nickSize == 0 ||
        extraCodeSize == 0)
        return 0;
    const std::string all(text);
    size_t start = 0;
    // The "<=" lets an empty text or a trailing ';' pass once more with an empty field, which
    // matches no prefix. The last field sets start to size + 1, which ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        const std::string field = all.substr(start, end - start);
        start = end + 1;
        struct Target {
            const char* prefix;
            char* buf;
            size_t size;
            uint32_t* number;
        };
        // Each entry has either a buffer with its size or a number to fill; a non-null number
        // pointer decides which way the value goes.
        const Target targets[] = {
            {"user=", user, userSize, nullptr},         {"name=", nick, nickSize, nullptr},
            {"coursesid=", nullptr, 0, coursesId},      {"lessonid=", nullptr, 0, lessonId},
            {"ec=", extraCode, extraCodeSize, nullptr},
        };
        for (const Target& t : targets) {
            if (!StartsWithNoCase(field, t.prefix)) continue;
            // Decoding comes after the split, so an escaped separator stays part of its value:
            // "name=a%3Bb" gives "a;b" and not two fields.
            const std::string value = PercentDecode(field.substr(strlen(t.prefix)));
            if (t.number)
                *t.number = LeadingNumber(value);
            else
                AnsiToUtf8(value.c_str(), t.buf, t.size);
            break;
        }
    }
    // Fields that did not occur leave their outputs untouched, so this reads the caller's own
    // value when there was no "lessonid=". Callers must zero the outputs first, as
    // ParseCommandLine does with a fresh WebLaunchParam.
    return *lessonId == 0 ? 1 : 0;
}

std::string MaskLaunchCode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A field begins the text or follows ':', ';' or a blank.
        const bool fieldStart = i == 0 || text[i - 1] == ';' || text[i - 1] == ':' || text[i - 1] == ' ';
        // "user=a;ec=123;name=b" becomes "user=a;ec=***;name=b", whereas "sec=1" is kept because
        // its "ec=" does not begin a field.
        if (fieldStart && text.size() - i >= 3 && strncasecmp(text.c_str() + i, "ec=", 3) == 0) {
            out.append(text, i, 3);
            out += "***";
            i += 3;
            while (i < text.size() && text[i] != ';' && text[i] != ' ') ++i;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

void ParseCommandLine(const std::vector<std::string>& tokens, bool keepExtraCode, WebLaunchParam* param) {
    // Needs a pass of its own: a "rename" at index 0 is judged by whether a launch string stands
    // anywhere later on the line.
    bool launch = false;
    for (const std::string& t : tokens) {
        KRLOG("CKrWinApp", 6, "%s\n", MaskLaunchCode(t).c_str());
        if (StartsWithNoCase(t, kWebLaunchPrefix)) launch = true;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (strcasecmp(t.c_str(), "rename") == 0) {
            // Only the updater's own start may rename: first, and with no
            // page's parameters on the line.
            if (i != 0 || launch) {
                // The updater restarts us with the page's parameters after
                // replacing itself; finishing that swap is harmless, any
                // other rename from such a line is not.
                const std::string pending = std::string(kUpdaterName) + "_upg";
                // Accepts only the exact pair of names the updater uses for itself. The skip of 2
                // plus the loop's own step lands on index 3, where the page's launch string is
                // then handled as usual.
                if (i == 0 && tokens.size() >= 3 && tokens[1] == pending && tokens[2] == kUpdaterName) {
                    FinishUpdaterSelfUpdate();
                    i += 2;
                    continue;
                }
                KRLOG("CKrWinApp", 6, "rename ignored at %u\n", static_cast<unsigned>(i));
                continue;
            }
            // Only i == 0 gets here, so this asks for "rename" plus two names; "rename a" has 2
            // tokens and takes the self-update path.
            if (tokens.size() - i < 3) {
                FinishUpdaterSelfUpdate();
                return;
            }
            RenameProgramFile(tokens[i + 1].c_str(), tokens[i + 2].c_str());
            i += 2;
            continue;
        }
        // With a null param the launch strings are skipped, but a rename has still been handled
        // above.
        if (!StartsWithNoCase(t, kWebLaunchPrefix) || !param) continue;
        const std::string rest = t.substr(strlen(kWebLaunchPrefix));
        KRLOG("CKrWinApp", 6, "param test:%s\n", MaskLaunchCode(rest).c_str());
        // Decoded into a fresh struct so that a launch string without a user name leaves *param as
        // it was. With several usable launch strings the last one wins.
        WebLaunchParam d;
        const int direct = DecodeWebLaunchParams(rest.c_str(), d.szUserName, sizeof(d.szUserName),
                                                 d.szNickName, sizeof(d.szNickName), &d.uCoursesId,
                                                 &d.uLessonId, d.szExtraCode, sizeof(d.szExtraCode));
        if (!d.szUserName[0]) continue;
        d.bValid = 1;
        d.bDirect = direct;
        if (!keepExtraCode) d.szExtraCode[0] = 0;
        *param = d;
        KRLOG("CKrWinApp", 6, "UserName:%s, uCoursesId=%u, uLessonId=%u, bDirect=%d, ExtraCode=%s\n",
              param->szUserName, param->uCoursesId, param->uLessonId, param->bDirect,
              param->szExtraCode[0] ? "***" : "");
    }
}
