// Arbitrary "ReceiveRecordList" replies, one or two servers' worth, through
// the document-list reader: every kept entry has a valid id, a page count in
// range and a store path that stays on its server, and no id twice.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "NoteDocumentList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<Json::CharReader> parser = [] {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    const char* text = reinterpret_cast<const char*>(data);
    // A zero byte splits the input into two servers' replies.
    const void* zero = std::memchr(text, 0, size);
    const size_t first = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
    std::vector<DocumentListRecord> list;
    const std::pair<size_t, size_t> parts[] = {{0, first}, {first + 1, size}};
    for (const auto& [from, to] : parts) {
        if (from >= to) continue;
        Json::Value v;
        try {
            if (!parser->parse(text + from, text + to, &v, nullptr)) continue;
        } catch (const std::exception&) {
            continue;
        }
        ReadDocumentListReply(v, "127.0.0.1", list);
    }
    std::set<uint64_t> ids;
    for (const auto& r : list) {
        if (r.id.IsBoard() || r.nPageCount < 0 || r.nPageCount > kMaxDocumentPages) std::abort();
        if (!r.szStorePath.empty() && !IsSafeServerPath(r.szStorePath)) std::abort();
        if (!ids.insert(r.id.Value()).second) std::abort();
    }
    return 0;
}
