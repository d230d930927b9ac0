#pragma once
// What the stage asks of the terminal (g_TermManger). Kept in a source of
// its own: the terminal's headers must come before any Qt header.
#include <cstdint>

bool StageTermExists();
void StageTermCloseConnection();
void StageTermOfflineUser(uint32_t uid);
int StageTermFrameRate();
void StageTermInitStageHook(uint32_t roomId, uint32_t uid);
bool StageTermSetSelfVideoFilter(uint32_t uid, uint8_t type, uint8_t mode);
// Remote lesson-file playback; `name` may be null.
void StageTermRemoteEduControl(uint8_t cmd, uint8_t subCmd, uint32_t startPos, const char* name);
// Peer messages and member controls; nothing without a terminal.
void StageTermSendCustom(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1,
                         uint32_t param2, uint32_t len, const uint8_t* data);
void StageTermSetUserType(uint32_t uid, uint8_t type, uint8_t extra);
void StageTermControlAV(uint32_t uid, uint8_t code);
void StageTermMediaControl(uint16_t action, uint32_t value1, uint32_t value2);
// The media client's recorded-lesson mode (room media playing).
void StageTermSetPlayVCR(int flag);
int StageTermPlayVCR();
// The room status on the message server; the read answers 255 when unknown.
void StageTermSetRoomStatus(uint32_t roomId, uint8_t status);
int StageTermGetRoomStatus(uint32_t roomId);
