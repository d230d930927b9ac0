#pragma once
// The updater's decisions without a window: its command line, the update
// URL, the version list and the comparison, and the names it may touch.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krupdate {

extern const char* const kUpdaterExe;     // "KRUpdate"
extern const char* const kWaitingSuffix;  // "_upg"
extern const char* const kVerLogName;     // "verLog.txt"
extern const char* const kWorkFolder;     // "_upd"

// What the main program hands over on the command line.
struct UpdaterArgs {
    std::string appExe;
    std::string url;
    std::string downloadLink;
    std::vector<std::string> paramTokens;  // everything behind "/param"
    std::string param;                     // the same, joined by single blanks
    bool quiet = false;
    bool force = false;
    std::string eventSuffix;
};

// `tokens` are the arguments after the program's name. False (the updater
// ends) with fewer than 2 tokens, or fewer than 2 left after the switches.
// Whatever stands behind the first "/param" is text, never a switch.
bool ParseUpdaterArgs(const std::vector<std::string>& tokens, UpdaterArgs& out);

// Cuts a version-file name off the URL when its last part has a '.'; the
// base always ends in '/'. `versionName` keeps its value otherwise.
void SplitUpdateUrl(const std::string& url, std::string& baseUrl, std::string& versionName);

struct UpdateEntry {
    std::string name;
    uint32_t version = 0;  // low 28 bits
    bool bScript = false;
    bool bPlanned = false;
    bool bCheckExist = true;
    std::string sha256;  // the file's digest from the signed list (lower-case hex), empty when none
};

// The leading decimal number of a value (optional sign; 0 without digits)
// in its low 28 bits: versions are compared so on both sides.
uint32_t ReadVersion(const std::string& value);

// The server copy: every entry in file order; `serverVersion` gets the text
// of a "[Version:...]" header (cleared first).
void ParseServerList(const std::string& text, std::vector<std::shared_ptr<UpdateEntry>>& entries,
                     std::string& serverVersion);
// The local copy: name -> masked version, a later name replacing an earlier
// one; `headerVersion` the "[Version:...]" text (cleared first).
void ParseLocalList(const std::string& text, std::map<std::string, uint32_t>& table, std::string& headerVersion);
// "V%d.%d.%d.%d" from a version text such as "1.1.12.0"; missing parts are
// 0, so no text gives "V0.0.0.0".
std::string VersionCaption(const std::string& versionText);

// Marks and returns the planned entries in order. `exists` answers whether a
// name is a file in the program folder.
std::vector<std::shared_ptr<UpdateEntry>> PlanUpdate(
    const std::vector<std::shared_ptr<UpdateEntry>>& server, const std::map<std::string, uint32_t>& local,
    const std::function<bool(const std::string&)>& exists);

// A name from the server as a path below the program folder: '\' becomes
// '/'; absolute names, empty, "." and ".." parts and NUL are refused.
bool ConfineName(const std::string& name, std::string& out);
// A name without any folder part.
bool IsPlainName(const std::string& name);

// One script line, its names already confined.
struct ScriptLine {
    enum Kind { kNone, kDel, kRename } kind = kNone;
    std::string oldName;  // the file to delete or rename
    std::string newName;
    bool refused = false;  // a name reaches outside the folder
};
// False for a line that is neither "del" nor "rename" (any case), has no
// blank to separate its names, or names anything outside the folder.
bool ParseScriptLine(const std::string& line, ScriptLine& out);

// The first server entry's name when it may name the main program: a file
// entry with a plain name; empty otherwise.
std::string ServerAppExe(const std::vector<std::shared_ptr<UpdateEntry>>& server);

// The arguments the main program is restarted with (program path excluded).
std::vector<std::string> RestartArgs(bool selfUpdate, const std::vector<std::string>& paramTokens);

}  // namespace krupdate
