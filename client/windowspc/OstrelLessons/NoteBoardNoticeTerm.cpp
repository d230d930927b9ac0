/*
 * Hands the page key to the global terminal as a custom message, its bits unchanged by the cast.
 */
#include "KRTermCommand.h"
#include "NoteBoardNotice.h"

bool SendBoardClearNotice(uint32_t srcUid, uint32_t roomId, int32_t key) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return false;
    term->IFace_SendCustomMessage(srcUid, 2, roomId, CUSTOM_MSG_BLACKBROAD_CLEAR, static_cast<uint32_t>(key), 0, 0,
                                  nullptr);
    return true;
}
