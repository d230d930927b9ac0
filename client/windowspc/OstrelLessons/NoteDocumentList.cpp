/*
 * Turns one server's JSON document list into records that a caller can merge across servers. Each
 * entry passes the id, page count and store path checks before it is compared with the records
 * already gathered, so a refused entry does not block a later good one with the same id. No state
 * is kept here: the caller's vector carries the result from one reply to the next.
 */
#include "NoteDocumentList.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "KRLog.h"

namespace {

const char kModule[] = "CNoteDocimgUpdata";

// A text member, or empty when missing or not text.
std::string Text(const Json::Value& obj, const char* name) {
    const Json::Value& v = obj[name];
    return v.isString() ? v.asString() : std::string();
}

// "pageCount" is decimal text; a number is taken too. False when it is
// neither or does not fit 32 bits.
bool PageCount(const Json::Value& v, int64_t* out) {
    // A real number with a whole value, such as 12.0, is integral too; one beyond the signed
    // 64-bit range is refused.
    if (v.isIntegral()) {
        if (v.isInt64()) {
            *out = v.asInt64();
            return true;
        }
        return false;
    }
    if (!v.isString()) return false;
    const std::string s = v.asString();
    // Eleven characters are enough for "-2147483648"; "99999999999" also gets through and is left
    // to the caller's range check.
    if (s.empty() || s.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return false;
    *out = n;
    return true;
}

}  // namespace

bool IsSafeServerPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find('@') != std::string::npos || path.find('\\') != std::string::npos ||
        path.find("://") != std::string::npos)
        return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and be
        // taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

int ReadDocumentListReply(const Json::Value& reply, const char* server, std::vector<DocumentListRecord>& into) {
    if (!reply.isArray()) return 0;
    const char* from = server ? server : "";
    int added = 0;
    for (const Json::Value& e : reply) {
        if (!e.isObject()) continue;
        DocumentListRecord r;
        const std::string idText = Text(e, "fileGSID");
        if (!GsidFromText(idText, &r.id) || r.id.IsBoard()) {
            KRLOG(kModule, 6, "Document list entry without a valid id from %s\n", from);
            continue;
        }
        int64_t count = 0;
        if (!PageCount(e["pageCount"], &count) || count < 0 || count > kMaxDocumentPages) {
            KRLOG(kModule, 6, "Document list entry refused: page count out of range.[GSID:%s, server:%s]\n",
                  idText.c_str(), from);
            continue;
        }
        r.nPageCount = static_cast<int32_t>(count);
        // "isppt" 1 is a document; the teacher sends 2 for a presentation.
        const Json::Value& ppt = e["isppt"];
        // A missing "isppt", or a "1" sent as text, counts as a presentation.
        r.bPresentation = (ppt.isIntegral() && ppt.isInt64() && ppt.asInt64() == 1) ? 0 : 1;
        r.szStorePath = Text(e, "storePath");
        r.szFileName = Text(e, "fileName");
        if (!r.szStorePath.empty() && !IsSafeServerPath(r.szStorePath)) {
            KRLOG(kModule, 6, "Document list entry refused: store path leads elsewhere.[GSID:%s, server:%s]\n",
                  idText.c_str(), from);
            continue;
        }
        KRLOG(kModule, 0, "From:%s:GSID:%s, PageCount:%d\n", from, idText.c_str(), r.nPageCount);
        // Also catches an id repeated within this reply, as accepted records go straight into the
        // list.
        const bool known = std::any_of(into.begin(), into.end(),
                                       [&](const DocumentListRecord& d) { return d.id == r.id; });
        if (known) continue;
        into.push_back(std::move(r));
        ++added;
    }
    return added;
}
