// Arbitrary version lists: every entry name and script line that passes
// the confinement must be a relative path without '\', empty, "." or ".."
// parts, and both copies must read the same versions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UpdateLogic.h"

namespace {

void CheckConfined(const std::string& n) {
    if (n.empty() || n[0] == '/' || n.find('\\') != std::string::npos || n.find('\0') != std::string::npos) abort();
    size_t at = 0;
    while (at <= n.size()) {
        size_t end = n.find('/', at);
        if (end == std::string::npos) end = n.size();
        const std::string part = n.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") abort();
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::shared_ptr<krupdate::UpdateEntry>> server;
    std::string version;
    krupdate::ParseServerList(text, server, version);
    std::map<std::string, uint32_t> local;
    std::string header;
    krupdate::ParseLocalList(text, local, header);
    if (header != version) abort();
    for (const auto& e : server) {
        if (e->version > 0x0FFFFFFFu) abort();
        const auto it = local.find(e->name);
        if (it == local.end()) abort();
        std::string c;
        if (krupdate::ConfineName(e->name, c)) CheckConfined(c);
        krupdate::ScriptLine s;
        if (krupdate::ParseScriptLine(e->name, s)) {
            CheckConfined(s.oldName);
            if (s.kind == krupdate::ScriptLine::kRename) CheckConfined(s.newName);
        }
    }
    // Equal versions on both sides plan nothing that exists.
    const auto planned = krupdate::PlanUpdate(server, local, [](const std::string&) { return true; });
    for (const auto& e : planned)
        if (local.at(e->name) == e->version) {
            // Only a later line of the same name can differ.
            bool repeated = false;
            for (const auto& o : server) repeated = repeated || (o != e && o->name == e->name);
            if (!repeated) abort();
        }
    krupdate::UpdaterArgs a;
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < text.size() && tokens.size() < 16) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        tokens.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    krupdate::ParseUpdaterArgs(tokens, a);
    std::string base, name = "version.ini";
    krupdate::SplitUpdateUrl(text.substr(0, 256), base, name);
    if (base.empty() || base.back() != '/') abort();
    return 0;
}
