/*
 * Turns the updater's inputs, which are command-line tokens, a URL and two version lists, into
 * decisions, and touches neither disk nor network itself. Both lists go through one walker and one
 * number reader, so server and local versions compare as plain numbers. PlanUpdate marks the
 * shared entries that ParseServerList built, so a mark shows in the server list as well as in the
 * returned plan. File names stay in the entries as the server wrote them and have to pass
 * ConfineName before they serve as paths; ParseScriptLine does this for its own names.
 */
#include "UpdateLogic.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "UpdateTrust.h"

namespace krupdate {

const char* const kUpdaterExe = "KRUpdate";
const char* const kWaitingSuffix = "_upg";
const char* const kVerLogName = "verLog.txt";
const char* const kWorkFolder = "_upd";

namespace {

bool StartsNoCase(const std::string& s, const char* prefix) {
    const size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The lines of a text without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    // A final '\n' adds no empty line, because the loop ends once at reaches the size: "a\r\nb\n"
    // gives "a" and "b".
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

// The text behind "[Version:" without one final ']'; false when the header
// carries no version.
bool HeaderVersion(const std::string& line, std::string& out) {
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string head = line.substr(0, colon);
    if (strcasecmp(head.c_str(), "[Version") != 0) return false;
    out = line.substr(colon + 1);
    if (!out.empty() && out.back() == ']') out.pop_back();
    return true;
}

enum class Section { kScript, kFiles };

// Walks the entries of a version list: fn(name, value, inScript).
template <class Fn>
void WalkList(const std::string& text, std::string& version, Fn fn) {
    version.clear();
    Section section = Section::kScript;  // lines before any header
    for (const std::string& line : Lines(text)) {
        if (line.empty()) continue;
        if (line[0] == '[') {
            if (StartsNoCase(line, "[Version")) {
                section = Section::kFiles;
                std::string v;
                if (HeaderVersion(line, v)) version = v;
            } else if (StartsNoCase(line, "[Script")) {
                section = Section::kScript;
            }
            continue;
        }
        // The last '=' splits the line, so a name may contain one but a value may not: "a=b=3" is
        // "a=b" with the value "3". A script entry's name is the whole command, as in "del
        // old.dat=3".
        const size_t eq = line.rfind('=');
        if (eq == std::string::npos) continue;
        fn(line.substr(0, eq), line.substr(eq + 1), section == Section::kScript);
    }
}

}  // namespace

bool ParseUpdaterArgs(const std::vector<std::string>& tokens, UpdaterArgs& out) {
    out = UpdaterArgs();
    if (tokens.size() < 2) return false;
    size_t end = tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (StartsNoCase(tokens[i], "/param")) {
            end = i;
            out.paramTokens.assign(tokens.begin() + static_cast<long>(i) + 1, tokens.end());
            break;
        }
    }
    for (const std::string& t : out.paramTokens) {
        if (!out.param.empty()) out.param += ' ';
        out.param += t;
    }
    std::vector<std::string> left;
    for (size_t i = 0; i < end; ++i) {
        const std::string& t = tokens[i];
        if (strcasecmp(t.c_str(), "/quiet") == 0) {
            out.quiet = true;
        } else if (StartsNoCase(t, "/force")) {
            // "/force:abc" gives the suffix "abc"; "/force" and "/force:" have fewer than 8
            // characters and give an empty one.
            out.force = true;
            // The 7th character (normally ':') is skipped whatever it is.
            out.eventSuffix = t.size() >= 8 ? t.substr(7) : std::string();
        } else {
            left.push_back(t);
        }
    }
    if (left.size() < 2) return false;
    out.appExe = left[0];
    out.url = left[1];
    if (left.size() > 2) out.downloadLink = left[2];
    return true;
}

void SplitUpdateUrl(const std::string& url, std::string& baseUrl, std::string& versionName) {
    const size_t scheme = url.find("://");
    // from lies behind the scheme's "//", so with a bare host the last '/' is not taken for a path
    // and the host's dots do not make it a file name. "host/a/list.ini" gives "host/a/" and
    // "list.ini"; "host/a" just gains a '/'.
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    baseUrl = url;
    const size_t slash = url.rfind('/');
    if (slash != std::string::npos && slash >= from && url.find('.', slash) != std::string::npos) {
        baseUrl = url.substr(0, slash);
        versionName = url.substr(slash + 1);
    }
    if (baseUrl.empty() || baseUrl.back() != '/') baseUrl += '/';
}

uint32_t ReadVersion(const std::string& value) {
    // Reading stops at the first character that is no digit, so "12 notCheckExist" gives 12. The
    // mask makes 268435457 equal to 1, and "-1" becomes 268435455.
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // Wrapping keeps the low bits of any length of digits exact.
    uint64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    if (negative) n = ~n + 1;
    return static_cast<uint32_t>(n & 0x0FFFFFFFu);
}

void ParseServerList(const std::string& text, std::vector<std::shared_ptr<UpdateEntry>>& entries,
                     std::string& serverVersion) {
    entries.clear();
    WalkList(text, serverVersion, [&](const std::string& name, const std::string& value, bool script) {
        auto e = std::make_shared<UpdateEntry>();
        e->name = name;
        e->version = ReadVersion(value);
        e->bScript = script;
        e->bCheckExist = value.find("notCheckExist") == std::string::npos;
        e->sha256 = ValueDigest(value);
        entries.push_back(std::move(e));
    });
}

void ParseLocalList(const std::string& text, std::map<std::string, uint32_t>& table, std::string& headerVersion) {
    table.clear();
    WalkList(text, headerVersion, [&](const std::string& name, const std::string& value, bool) {
        table[name] = ReadVersion(value);
    });
}

std::string VersionCaption(const std::string& versionText) {
    int part[4] = {0, 0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 4 && at < versionText.size(); ++i) {
        size_t j = at;
        if (j < versionText.size() && (versionText[j] == 'V' || versionText[j] == 'v')) ++j;
        long v = 0;
        while (j < versionText.size() && versionText[j] >= '0' && versionText[j] <= '9' && v < 100000000)
            v = v * 10 + (versionText[j++] - '0');
        part[i] = static_cast<int>(v);
        const size_t dot = versionText.find('.', j);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "V%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
    return buf;
}

std::vector<std::shared_ptr<UpdateEntry>> PlanUpdate(
    const std::vector<std::shared_ptr<UpdateEntry>>& server, const std::map<std::string, uint32_t>& local,
    const std::function<bool(const std::string&)>& exists) {
    std::vector<std::shared_ptr<UpdateEntry>> planned;
    for (const auto& e : server) {
        bool plan;
        // A missing file is planned even when the local list has the right version, so a deleted
        // file comes back. Script entries and those with "notCheckExist" go by the local list
        // alone.
        if (!e->bScript && e->bCheckExist && !exists(e->name)) {
            plan = true;
        } else {
            const auto it = local.find(e->name);
            // Versions are tested for difference, not order: local 13 against server 12 is planned
            // too, so a server can go back to an older file.
            plan = it == local.end() || it->second != e->version;
        }
        e->bPlanned = plan;
        if (plan) planned.push_back(e);
    }
    return planned;
}

bool ConfineName(const std::string& name, std::string& out) {
    out.clear();
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    std::string s = name;
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s[0] == '/') return false;
    size_t at = 0;
    // The <= gives a trailing '/' its own round: for "a/", at becomes 2, equal to the size, and
    // the empty part found there refuses the name.
    while (at <= s.size()) {
        size_t end = s.find('/', at);
        if (end == std::string::npos) end = s.size();
        const std::string part = s.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    out = s;
    return true;
}

bool IsPlainName(const std::string& name) {
    std::string c;
    return ConfineName(name, c) && c.find('/') == std::string::npos;
}

bool ParseScriptLine(const std::string& line, ScriptLine& out) {
    out = ScriptLine();
    if (StartsNoCase(line, "del")) {
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos) return false;
        if (!ConfineName(line.substr(blank + 1), out.oldName)) {
            // refused tells an unacceptable name from a line that is merely no command; kind stays
            // kNone in both cases.
            out.refused = true;
            return false;
        }
        out.kind = ScriptLine::kDel;
        return true;
    }
    if (StartsNoCase(line, "rename")) {
        std::string rest = line.substr(6);
        const size_t first = rest.find_first_not_of(' ');
        rest = first == std::string::npos ? std::string() : rest.substr(first);
        const size_t blank = rest.rfind(' ');
        if (blank == std::string::npos) return false;
        // The last blank is the divider, so an old name may contain blanks and a new one may not:
        // "rename my file.txt b.txt" gives "my file.txt" and "b.txt".
        std::string oldName = rest.substr(0, blank);
        while (!oldName.empty() && oldName.back() == ' ') oldName.pop_back();
        if (!ConfineName(oldName, out.oldName) || !ConfineName(rest.substr(blank + 1), out.newName)) {
            out.refused = true;
            return false;
        }
        out.kind = ScriptLine::kRename;
        return true;
    }
    return false;
}

std::string ServerAppExe(const std::vector<std::shared_ptr<UpdateEntry>>& server) {
    // The order of the server list matters: if a script line or a name with a folder part comes
    // first, the result is empty even when a fitting entry follows.
    if (server.empty() || server[0]->bScript || !IsPlainName(server[0]->name)) return std::string();
    return server[0]->name;
}

std::vector<std::string> RestartArgs(bool selfUpdate, const std::vector<std::string>& paramTokens) {
    std::vector<std::string> args;
    // After a self-update the list opens with "rename", "KRUpdate_upg", "KRUpdate", and the main
    // program's own parameters come behind these three. Without parameters "/updated" is left out
    // too.
    if (selfUpdate) {
        args.push_back("rename");
        args.push_back(std::string(kUpdaterExe) + kWaitingSuffix);
        args.push_back(kUpdaterExe);
    }
    if (!paramTokens.empty()) {
        args.insert(args.end(), paramTokens.begin(), paramTokens.end());
        args.push_back("/updated");
    }
    return args;
}

}  // namespace krupdate
