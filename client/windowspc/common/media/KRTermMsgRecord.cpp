/*
 * Builds and frees records that outlive the buffers they were made from, by copying payloads,
 * texts and id lists to blocks of their own. A block from new[] goes back with delete[] and a
 * record from new with delete, so the two must not be mixed. The free functions accept null.
 */
#include "KRTermMsgRecord.h"

#include <cstring>
#include <string>

#include "KRPlatform.h"

namespace {

char* HeapText(const std::string& s) {
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

}  // namespace

CustomMsgRecord* NewCustomMsgRecord(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2,
                                    uint32_t length, const uint8_t* data) {
    auto* r = new CustomMsgRecord{type, uid, param1, param2, 0, nullptr};
    // The length is stored only together with a copy: length 5 with null data leaves unDataLen 0.
    if (length > 0 && data) {
        r->pData = new uint8_t[length];
        std::memcpy(r->pData, data, length);
        r->unDataLen = length;
    }
    return r;
}

void FreeCustomMsgRecord(CustomMsgRecord* record) {
    if (!record) return;
    delete[] record->pData;
    delete record;
}

TextMessageRecord* NewTextMessageRecord(uint32_t kind, uint32_t uid, uint32_t id, uint32_t value,
                                        const char* text, uint32_t length) {
    auto* r = new TextMessageRecord{kind, uid, id, value, nullptr, nullptr};
    // A sender without a nickname: the record begins with its zero length.
    if (text && length > 1 && text[0] == '\0') {
        r->pName = HeapText(std::string());
        r->pText = HeapText(krplat::GbkToUtf8(std::string(text + 1, strnlen(text + 1, length - 1))));
        return r;
    }
    // strnlen stops at a leading zero, so that case has to be handled before this.
    const size_t len = text ? strnlen(text, length) : 0;
    const auto n = len > 0 ? static_cast<unsigned char>(text[0]) : 0u;
    // The bytes 3, 'T', 'o', 'm', 'H', 'i' give len 6 and n 3: the name is "Tom" and the text the
    // last 6 - 1 - 3 = 2 bytes.
    if (len > 0 && n < 'A' && n < len) {
        r->pName = HeapText(krplat::GbkToUtf8(std::string(text + 1, n)));
        r->pText = HeapText(krplat::GbkToUtf8(std::string(text + 1 + n, len - 1 - n)));
    } else {
        r->pText = HeapText(krplat::GbkToUtf8(std::string(text ? text : "", len)));
    }
    return r;
}

void FreeTextMessageRecord(TextMessageRecord* record) {
    if (!record) return;
    delete[] record->pText;
    delete[] record->pName;
    delete record;
}

void FreeMemberCanvasRecord(MemberCanvasRecord* record) {
    delete record;
}

// The block doesn't carry its length, which has to travel separately.
uint8_t* NewActiveMemberIds(uint32_t length, const uint8_t* ids) {
    if (length == 0 || !ids) return nullptr;
    auto* p = new uint8_t[length];
    std::memcpy(p, ids, length);
    return p;
}

void FreeActiveMemberIds(uint8_t* ids) {
    delete[] ids;
}

void FreeRoomSeatRecord(RoomSeatRecord* record) {
    delete record;
}

void FreeMediaControlRecord(MediaControlRecord* record) {
    delete record;
}

void FreeRoomMediaStateRecord(RoomMediaStateRecord* record) {
    delete record;
}
