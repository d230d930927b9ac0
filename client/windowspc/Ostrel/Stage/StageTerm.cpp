// The terminal's headers come before any Qt header: Qt's keyword macros
// ("slots") would break them.
#include "KRTermCommand.h"
#include "StageTerm.h"

#include <string>

bool StageTermExists() { return g_TermManger != nullptr; }

void StageTermCloseConnection() {
    if (g_TermManger) g_TermManger->Close();
}

void StageTermOfflineUser(uint32_t uid) {
    if (g_TermManger) g_TermManger->IFace_OfflineUser(uid);
}

int StageTermFrameRate() { return g_TermManger ? g_TermManger->GetFrameRate() : 0; }

void StageTermInitStageHook(uint32_t roomId, uint32_t uid) {
    if (!g_TermManger) return;
    const std::string id = std::to_string(uid);
    g_TermManger->OnInitStageHook(roomId, id.c_str());
}

bool StageTermSetSelfVideoFilter(uint32_t uid, uint8_t type, uint8_t mode) {
    return g_TermManger && g_TermManger->SetSelfVideoFilter(uid, type, mode);
}

void StageTermRemoteEduControl(uint8_t cmd, uint8_t subCmd, uint32_t startPos, const char* name) {
    if (g_TermManger) g_TermManger->IFace_RemoteEduControl(cmd, subCmd, startPos, name);
}
