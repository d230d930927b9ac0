#pragma once
// What the stage asks of the terminal (g_TermManger). Kept in a source of
// its own: the terminal's headers must come before any Qt header.
#include <cstdint>
#include <string>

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
// With the file's path (UTF-8), its value and flags (room media).
void StageTermMediaControlFile(uint16_t action, uint32_t value1, uint32_t value2, const char* text, uint32_t textValue,
                               uint8_t flags);
// The room's status as the server holds it (a request bounded by the
// terminal's reply wait; 255 without an answer), and setting it.
int StageTermGetRoomStatus(uint32_t roomId);
// Whether `uid` is on the server: 0 not there, else there (an error code too).
int StageTermGetUserStatus(uint32_t uid);
void StageTermSetRoomStatus(uint32_t roomId, uint8_t status);
// A board text message (request 17): the record's bytes as they are.
void StageTermSendWhiteboard(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value, const std::string& record);
// The media client's recorded-lesson mode (room media playing).
void StageTermSetPlayVCR(int flag);
int StageTermPlayVCR();
// A recorded command packet replayed as if the server had sent it; the
// terminal drops one whose length does not match its head.
bool StageTermReplayPack(const uint8_t* bytes, uint32_t len);
// The own camera frame (24-bit) and microphone block to the room's media
// client; nothing without a terminal.
void StageTermSendVideo(uint32_t srcUid, uint8_t type, uint32_t roomId, uint32_t width, uint32_t height, uint32_t len,
                        const uint8_t* data);
void StageTermSendAudio(uint32_t srcUid, uint8_t type, uint32_t roomId, uint32_t len, const uint8_t* pcm);
// The lesson recording of the media client: 1 when the file was started.
int StageTermStartRecordEdu(const char* path, uint32_t lessonId, uint32_t orgId, uint32_t uid, uint32_t courseId);
void StageTermStopRecordEdu();
// The media client's readings for the line-quality check, and the switch
// to TCP media (request 95).
int StageTermUpSignalLevel();
int StageTermDownSignalLevel();
bool StageTermAVPortReachable();
void StageTermAskTcpForAV();
// The user in the media client's seat `index`; -1 without a terminal.
int32_t StageTermAVMemberUid(int index);
// One camera picture sent as board video (stream type 7) to the room.
void StageTermSendBoardCameraFrame(uint32_t srcUid, uint32_t roomId, uint32_t width, uint32_t height,
                                   uint32_t size, const uint8_t* data, int frameRate);
