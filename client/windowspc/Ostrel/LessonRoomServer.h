#pragma once
// The lesson object's requests to the message server, through the terminal.
// Kept apart from the lesson object's headers so that the two sets of names
// never meet in one unit. Each does nothing without a terminal.

#include <cstdint>
#include <string>
#include <vector>

// Custom messages the lesson object sends to the room.
constexpr uint16_t kCustomMsgStudentList = 0x2007;
constexpr uint16_t kCustomMsgShareDocChanged = 0x200A;
constexpr uint16_t kCustomMsgAllowAsk = 0x2000;
constexpr uint16_t kCustomMsgStudentAsk = 0x2001;
constexpr uint16_t kCustomMsgExam = 0x2008;
constexpr uint16_t kCustomMsgBulletinChanged = 0x200B;

namespace lessonroom {

void SetUserType(uint32_t uid, uint8_t type, uint8_t extra);
void GuestsExitField(uint32_t uid);
void SwitchMemberPosi(uint32_t uid1, uint32_t uid2);
// One status byte a member, in their order; false when the request failed.
bool GetMembersControlStatus(const std::vector<uint32_t>& uids, std::vector<uint8_t>* status);
// To the room (destination kind 2), `text` with its terminator.
void SendCustomMessage(uint32_t srcUid, uint32_t roomId, uint16_t type, uint32_t param1, const std::string& text);
// To destination kind `kind` (1 a user, 2 a room), `payload` as it is.
void SendPeerMessage(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1, uint32_t param2,
                     const std::string& payload);

}  // namespace lessonroom
