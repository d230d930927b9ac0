/*
 * Passes requests on to the global terminal, g_TermManger, and tests that pointer before each use.
 * The void functions drop a request silently when there is no terminal; only
 * GetMembersControlStatus brings data back and can report failure.
 */
#include "LessonRoomServer.h"

#include <memory>

#include "KRTermCommand.h"

namespace lessonroom {

void SetUserType(uint32_t uid, uint8_t type, uint8_t extra) {
    if (g_TermManger) g_TermManger->IFace_SetUserType(uid, type, extra);
}

void GuestsExitField(uint32_t uid) {
    if (g_TermManger) g_TermManger->IFace_GuestsExitField(uid);
}

void SwitchMemberPosi(uint32_t uid1, uint32_t uid2) {
    if (g_TermManger) g_TermManger->IFace_SwitchMemberPosi(uid1, uid2);
}

bool GetMembersControlStatus(const std::vector<uint32_t>& uids, std::vector<uint8_t>* status) {
    if (!g_TermManger || uids.empty() || !status) return false;
    uint8_t* bytes = nullptr;
    const int rc =
        g_TermManger->IFace_GetMembersControlStatus(static_cast<uint32_t>(uids.size()), uids.data(), &bytes);
    // Takes the buffer over before the result is checked, so that it is freed on the failure path
    // too.
    std::unique_ptr<uint8_t[]> owned(bytes);
    // Without a working terminal nothing was asked and no buffer was made.
    if (rc != 0 || !bytes) return false;
    // The buffer carries no length of its own; one byte per requested uid is read.
    status->assign(bytes, bytes + uids.size());
    return true;
}

void SendCustomMessage(uint32_t srcUid, uint32_t roomId, uint16_t type, uint32_t param1, const std::string& text) {
    if (!g_TermManger) return;
    // The extra byte is the terminator: "ab" goes out as 3 bytes, an empty text as 1.
    g_TermManger->IFace_SendCustomMessage(srcUid, 2, roomId, type, param1, 0, static_cast<uint32_t>(text.size() + 1),
                                          reinterpret_cast<const uint8_t*>(text.c_str()));
}

void SendPeerMessage(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1, uint32_t param2,
                     const std::string& payload) {
    if (!g_TermManger) return;
    // The length is explicit and no terminator is added, so a payload may contain zero bytes.
    g_TermManger->IFace_SendCustomMessage(srcUid, kind, dstId, type, param1, param2,
                                          static_cast<uint32_t>(payload.size()),
                                          reinterpret_cast<const uint8_t*>(payload.data()));
}

}  // namespace lessonroom
