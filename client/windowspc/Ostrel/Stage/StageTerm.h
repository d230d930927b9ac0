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
