/*
 * Makes document ids from clock time and converts them to and from decimal text and bytes.
 */
#include "NoteGsid.h"

#include "KRByteOrder.h"

GSID GsidFromTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // 100-ns ticks since 1970, then shifted to 1601.
    const auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch()).count();
    const int64_t offset = kFileTimeEpochOffsetSec * 10000000LL;
    // Checked before the addition, since a negative sum would turn into a huge id. The start of
    // 1970 gives 116444736000000000.
    if (ticks < -offset) return GSID{};
    return GSID::FromValue(static_cast<uint64_t>(ticks + offset));
}

GSID GsidNow() { return GsidFromTime(std::chrono::system_clock::now()); }

std::string GsidText(GSID id) { return std::to_string(id.Value()); }

bool GsidFromText(const std::string& text, GSID* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap: after 1844674407370955161 a 5 still fits and
        // a 6 is refused. On failure *out stays untouched.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = GSID::FromValue(v);
    return true;
}

void PutGsid(uint8_t* p, GSID id) {
    krbo::PutLe32(p, id.Low);
    krbo::PutLe32(p + 4, id.High);
}

GSID GetGsid(const uint8_t* p) { return GSID{krbo::GetLe32(p), krbo::GetLe32(p + 4)}; }
