// The tape's way into the terminal (whose headers cannot stand beside the
// lesson object's).
#include <atomic>

#include "KRLog.h"
#include "KRTermCmdIFace.h"
#include "KRTermCommand.h"
#include "NoteVideoTape.h"

namespace {
// One line per run of refused frames, not one per tick.
std::atomic<bool> g_refusedLogged{false};
}  // namespace

void TapeSendToTerminal(const TapeFrame& f) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return;
    // The terminal drops its own frames without a word while it has no seat
    // (it logs the other refusals itself); the next tick tries again.
    if (term->GetSeatPosition() == 255) {
        if (!g_refusedLogged.exchange(true))
            KRLOG("CNoteVideoTape", 1, "OnTapeTimer: the terminal has no seat, frames are dropped\n");
        return;
    }
    if (g_refusedLogged.exchange(false)) KRLOG("CNoteVideoTape", 0, "OnTapeTimer: frames go out again\n");
    term->IFace_SendVedioData(f.uid, 7, f.roomId, static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                              f.length, f.bgr, &f.info, f.gsidLow, f.gsidHigh);
}

void TapeStartToTerminal(uint32_t uid, uint32_t roomId, uint32_t param1) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return;
    term->IFace_SendCustomMessage(uid, 2, roomId, CUSTOM_MSG_VIDEO_TAPE_START, param1, 0, 0, nullptr);
}
