#pragma once
// The heap records that the terminal's window callback posts to the main
// window in lParam. Each kind has one free function, used by the receiver
// and by the poster when a post fails, so that both free it the same way.

#include <cstdint>

#include "KRTermCmdIFace.h"

// A received peer message (posted with wParam 24).
struct CustomMsgRecord {
    uint16_t shCustomType;  // CustomMsgType; for room notification 36 the destination kind
    uint32_t unSrcUid;
    uint32_t unParam1;
    uint32_t unParam2;
    uint32_t unDataLen;  // 0 when there is no payload
    uint8_t* pData;      // heap copy, null when there is none
};

// A chat or board text (posted with wParam 24). Texts are UTF-8.
struct TextMessageRecord {
    uint32_t unKind;  // 1 a text packet, 2 a record of room notification 33
    uint32_t unUid;   // sender
    uint32_t unId;    // destination or second id
    uint32_t unValue;
    char* pText;  // never null
    char* pName;  // sender name, null when the text carried none
};

// A member's canvas change (posted with wParam 16).
struct MemberCanvasRecord {
    uint32_t unUid;
    uint32_t unValue;
    uint32_t unId;
    uint32_t unCanvas;
};

// A copy of `length` payload bytes (none when length is 0 or data null).
CustomMsgRecord* NewCustomMsgRecord(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2,
                                    uint32_t length, const uint8_t* data);
void FreeCustomMsgRecord(CustomMsgRecord* record);

// Reads `text` only up to `length` bytes or its first zero. When its first
// byte n is below 'A' and below that length, the n bytes after it are the
// sender's name and the rest the text; otherwise all of it is the text.
// Name and text arrive in GBK and are kept in UTF-8.
TextMessageRecord* NewTextMessageRecord(uint32_t kind, uint32_t uid, uint32_t id, uint32_t value,
                                        const char* text, uint32_t length);
void FreeTextMessageRecord(TextMessageRecord* record);

void FreeMemberCanvasRecord(MemberCanvasRecord* record);

// Copies of the id list (a new[] block) and of the fixed records (new).
uint8_t* NewActiveMemberIds(uint32_t length, const uint8_t* ids);
void FreeActiveMemberIds(uint8_t* ids);
void FreeRoomSeatRecord(RoomSeatRecord* record);
void FreeMediaControlRecord(MediaControlRecord* record);
void FreeRoomMediaStateRecord(RoomMediaStateRecord* record);
