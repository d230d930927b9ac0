// The tape's way into the terminal (whose headers cannot stand beside the
// lesson object's).
#include "KRTermCmdIFace.h"
#include "KRTermCommand.h"
#include "NoteVideoTape.h"

void TapeSendToTerminal(const TapeFrame& f) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return;
    // The terminal logs a frame it refuses (not online, no seat); the next
    // tick tries again.
    term->IFace_SendVedioData(f.uid, 7, f.roomId, static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                              f.length, f.bgr, &f.info, f.gsidLow, f.gsidHigh);
}

void TapeStartToTerminal(uint32_t uid, uint32_t roomId, uint32_t param1) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return;
    term->IFace_SendCustomMessage(uid, 2, roomId, CUSTOM_MSG_VIDEO_TAPE_START, param1, 0, 0, nullptr);
}
