// The terminal's headers come before any Qt header: Qt's keyword macros
// ("slots") would break them.
#include "KRTermCommand.h"
#include "StageTerm.h"
#include "TapeFrameInfo.h"

#include <string>

// A true answer is not needed before the other calls, since each of them tests the pointer itself.
bool StageTermExists() { return g_TermManger != nullptr; }

void StageTermCloseConnection() {
    if (g_TermManger) g_TermManger->Close();
}

void StageTermOfflineUser(uint32_t uid) {
    if (g_TermManger) g_TermManger->IFace_OfflineUser(uid);
}

// Gives 0 without a terminal, so a caller that divides by the rate has to rule that out first.
int StageTermFrameRate() { return g_TermManger ? g_TermManger->GetFrameRate() : 0; }

void StageTermInitStageHook(uint32_t roomId, uint32_t uid) {
    if (!g_TermManger) return;
    // The hook takes the uid as decimal text. The string is a local, so the pointer passed on is
    // good only during the call.
    const std::string id = std::to_string(uid);
    g_TermManger->OnInitStageHook(roomId, id.c_str());
}

bool StageTermSetSelfVideoFilter(uint32_t uid, uint8_t type, uint8_t mode) {
    // False means either no terminal or a refusal by it; the caller cannot tell the two apart.
    return g_TermManger && g_TermManger->SetSelfVideoFilter(uid, type, mode);
}

void StageTermRemoteEduControl(uint8_t cmd, uint8_t subCmd, uint32_t startPos, const char* name) {
    if (g_TermManger) g_TermManger->IFace_RemoteEduControl(cmd, subCmd, startPos, name);
}

void StageTermSendCustom(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1,
                         uint32_t param2, uint32_t len, const uint8_t* data) {
    // The length is not compared with the data here, so the caller must pass a matching pair.
    if (g_TermManger) g_TermManger->IFace_SendCustomMessage(srcUid, kind, dstId, type, param1, param2, len, data);
}

void StageTermSetUserType(uint32_t uid, uint8_t type, uint8_t extra) {
    if (g_TermManger) g_TermManger->IFace_SetUserType(uid, type, extra);
}

void StageTermControlAV(uint32_t uid, uint8_t code) {
    if (g_TermManger) g_TermManger->IFace_ControlAV(uid, code);
}

void StageTermMediaControl(uint16_t action, uint32_t value1, uint32_t value2) {
    // Same terminal call as StageTermMediaControlFile, with no text and with a zero text value and
    // flags.
    if (g_TermManger) g_TermManger->IFace_MediaControl(action, value1, value2, nullptr, 0, 0);
}

void StageTermMediaControlFile(uint16_t action, uint32_t value1, uint32_t value2, const char* text, uint32_t textValue,
                               uint8_t flags) {
    if (g_TermManger) g_TermManger->IFace_MediaControl(action, value1, value2, text, textValue, flags);
}

void StageTermSetRoomStatus(uint32_t roomId, uint8_t status) {
    if (g_TermManger) g_TermManger->IFace_SetRoomStatus(roomId, status);
}

void StageTermSendWhiteboard(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value, const std::string& record) {
    // The size travels beside the pointer, so a record holding zero bytes goes out whole. The
    // bytes stay owned by the caller's string.
    if (g_TermManger)
        g_TermManger->IFace_SendWhiteboardMsg(srcUid, kind, dstId, value,
                                              reinterpret_cast<const uint8_t*>(record.data()),
                                              static_cast<uint32_t>(record.size()));
}

// A missing terminal gives 255, the same as no answer. RemoteControlRoomRefusal would treat that
// as a class not started, because 255 lies above 6.
int StageTermGetRoomStatus(uint32_t roomId) { return g_TermManger ? g_TermManger->IFace_GetVentrelRoomStatus(roomId) : 255; }

void StageTermSetPlayVCR(int flag) {
    if (g_TermManger) g_TermManger->SetMediaPlayVCR(flag);
}

int StageTermPlayVCR() { return g_TermManger ? g_TermManger->MediaPlayVCR() : 0; }

// Without a terminal the 0 reads the same as a user who is not on the server.
int StageTermGetUserStatus(uint32_t uid) { return g_TermManger ? g_TermManger->IFace_GetUserStatus(uid) : 0; }
bool StageTermReplayPack(const uint8_t* bytes, uint32_t len) {
    return g_TermManger && g_TermManger->OnMessage(bytes, len) != 0;
}

void StageTermSendVideo(uint32_t srcUid, uint8_t type, uint32_t roomId, uint32_t width, uint32_t height, uint32_t len,
                        const uint8_t* data) {
    // No frame description goes along here, unlike in StageTermSendBoardCameraFrame, which passes
    // one.
    if (g_TermManger) g_TermManger->IFace_SendVedioData(srcUid, type, roomId, width, height, len, data, nullptr, 0, 0);
}

void StageTermSendAudio(uint32_t srcUid, uint8_t type, uint32_t roomId, uint32_t len, const uint8_t* pcm) {
    if (g_TermManger) g_TermManger->IFace_SendAudioData(srcUid, type, roomId, len, pcm);
}

int StageTermStartRecordEdu(const char* path, uint32_t lessonId, uint32_t orgId, uint32_t uid, uint32_t courseId) {
    // Without a terminal this is 0, so only a result of 1 may be taken as a running recording.
    return g_TermManger ? g_TermManger->StartRecordEdu(path, lessonId, orgId, uid, courseId) : 0;
}

void StageTermStopRecordEdu() {
    if (g_TermManger) g_TermManger->StopRecordEdu();
}

// The 0 given without a terminal would count as a bad level in StageSignalCheck, whose limit is 2.
int StageTermUpSignalLevel() { return g_TermManger ? g_TermManger->GetUpSignalStrength() : 0; }

int StageTermDownSignalLevel() { return g_TermManger ? g_TermManger->GetDownSignalStrength() : 0; }

// A missing terminal looks like an unreachable port, which StageSignalCheck would count as a
// failed reading while media is expected and not yet on TCP.
bool StageTermAVPortReachable() { return g_TermManger && g_TermManger->IsAVPortReachable(); }

void StageTermAskTcpForAV() {
    if (g_TermManger) g_TermManger->AskServerUseTcpForAV();
}

// The fallback is -1 rather than 0, so it stays apart from a uid of 0.
int32_t StageTermAVMemberUid(int index) { return g_TermManger ? g_TermManger->GetAVMemberUid(index) : -1; }

void StageTermSendBoardCameraFrame(uint32_t srcUid, uint32_t roomId, uint32_t width, uint32_t height, uint32_t size,
                                   const uint8_t* data, int frameRate) {
    if (!g_TermManger) return;
    // The braces zero the fields that are not set below. The struct lives on the stack, so its
    // address is valid only until this function returns.
    TAPE_FRAME_INFO info{};
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    // The rate is cut to one byte: 30 stays 30, but 256 would become 0.
    info.byFrameRate = static_cast<uint8_t>(frameRate);
    info.bySource = 2;  // the camera
    g_TermManger->IFace_SendVedioData(srcUid, 7, roomId, width, height, size, data, &info, 0, 0);
}
