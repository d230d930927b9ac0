#pragma once
// The room's document list as the document servers report it, and the
// checks on what a server may name: store paths, cache paths, page counts.
// Free of the network, so that a fuzzer can feed it any reply.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "NoteGsid.h"

// One document of the room's list. Texts are UTF-8.
struct DocumentListRecord {
    int32_t bPresentation = 0;  // 1 unless the list's "isppt" is 1
    GSID id;
    int32_t nPageCount = 0;
    std::string szStorePath;  // address path of the page folder on the document servers
    std::string szFileName;
};

// A page count beyond this is refused: no converted document comes near it.
inline constexpr int32_t kMaxDocumentPages = 2000;

// Adds the documents of one server's "ReceiveRecordList" reply to `into`;
// a document already there is kept (the first server that lists it wins).
// Entries without a valid id, with a page count outside 0 to
// kMaxDocumentPages, or with a store path that IsSafeServerPath refuses are
// dropped and logged. Returns the number added.
int ReadDocumentListReply(const Json::Value& reply, const char* server, std::vector<DocumentListRecord>& into);

// True for a path that can only name a place on the server it is sent to:
// it begins with "/" and holds no "@", "\\", "://" or control character.
bool IsSafeServerPath(const std::string& path);
