// The terminal's headers stay out of the Qt sources (a member of theirs is
// named like a Qt macro).
#include "KRLog.h"
#include "KRTermCommand.h"
#include "NoteRemoteMessage.h"
#include "VentrelInfoBase.h"

int SendRemoteMessage(uint32_t userId, const REMOTE_MESSAGE* record) {
    if (userId == 0 || !record) {
        KRLOG("CNoteRemoteMessgeDistribute", 0, "SendRemoteMessage: user %u, record %p\n", userId,
              static_cast<const void*>(record));
        return 0;
    }
    CKRTermCommand* term = g_TermManger;
    if (!term) return 0;
    uint8_t bytes[kRemoteMessageSize];
    EncodeRemoteMessage(*record, bytes);
    const uint32_t own = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    term->IFace_SendCustomMessage(own, 1, userId, CUSTOM_MSG_REMOTE_MESSAGE, 0, 0, kRemoteMessageSize, bytes);
    return 1;
}
