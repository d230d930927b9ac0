#pragma once
// The burst of server events that the stage's event benchmark measures and
// its leak-checked test runs: event `i` of the mix (room lock lines,
// members' speak states, the teacher's custom messages that allow asks),
// posted from any thread as the terminal's callback object posts it, each
// with its heap record. Every event of the mix writes one chat line.
#include "KRWindowTermCmdIFace.h"

constexpr long kStageBurst = 600;

inline void PostStageBurstEvent(CKRWindowTermCmdIFace& term, long i) {
    switch (i % 3) {
        case 0:
            term.OnRoomLock(88, static_cast<uint8_t>(i & 4 ? 1 : 0));
            break;
        case 1:
            term.OnGuestSpeak(2001, static_cast<uint8_t>(i & 1), 0);
            break;
        default:
            term.OnCustomMessage(1001, CUSTOM_MSG_ALLOW_ASK, 0, static_cast<uint32_t>(i & 1), 0, nullptr);
            break;
    }
}
