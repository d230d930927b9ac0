// What the lesson-information base asks of the terminal (g_TermManger).
// The terminal's headers come before any Qt header: Qt's keyword macros
// ("slots") would break them.
#include "KRTermCommand.h"
#include "VentrelInfoBase.h"

#include <algorithm>
#include <cstdint>

int CVentrelInfoBase::SendControlAV(uint32_t uid, uint8_t control) {
    if (!g_TermManger) return 0;
    g_TermManger->IFace_ControlAV(uid, control);
    return 1;
}

int CVentrelInfoBase::SendControlAVs(uint8_t control, const std::vector<uint32_t>& uids) {
    if (!g_TermManger) return 0;
    // The request's count field is 16 bits wide.
    const size_t n = std::min<size_t>(uids.size(), UINT16_MAX);
    return g_TermManger->IFace_ControlAVs(control, static_cast<uint16_t>(n), n ? uids.data() : nullptr);
}

int CVentrelInfoBase::TerminalNetworkType() {
    return g_TermManger ? g_TermManger->GetOwnNetType() : 0;
}
