// Arbitrary custom messages through the document-view decoder: the first 15
// bytes choose the sender, the type and the parameters, the rest is the
// payload. A taken message never holds more than its bytes allowed, and
// what it carries encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KRByteOrder.h"
#include "NoteOfficeSync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 15) return 0;
    const uint32_t teacher = 7, own = 9;
    const uint32_t src = (data[0] & 1) ? teacher : (data[0] & 2) ? own : krbo::GetLe32(data + 1);
    const uint16_t type = static_cast<uint16_t>(0x2010 + (data[5] & 0x0F));
    const uint32_t p1 = (data[6] & 0x80) ? krbo::GetLe32(data + 7) : (data[6] & 0x1F);
    const uint32_t p2 = krbo::GetLe32(data + 11);
    const uint8_t* payload = data + 15;
    const uint32_t len = static_cast<uint32_t>(size - 15);

    OfficeRoomMessage m;
    const OfficeDecodeResult r = DecodeOfficeMessage(src, type, p1, p2, len, payload, teacher, own, &m);
    if (r != OfficeDecodeResult::Taken) return 0;
    if (src != teacher) abort();
    if (type == CUSTOM_MSG_OFFICEVIEW_DRAW) {
        if (m.points.empty() || m.points.size() > kOfficeDrawMaxPoints || m.points.size() * 8 > len) abort();
        const OfficeWireMessage w = MakeOfficeDraw(m.points.data(), static_cast<uint32_t>(m.points.size()), p2);
        if (w.payload.size() != m.points.size() * 8 || memcmp(w.payload.data(), payload, w.payload.size()) != 0)
            abort();
    }
    if (type == CUSTOM_MSG_OFFICEVIEW_START || type == CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM) {
        if (len < kOfficeSyncParamSize) abort();
        uint8_t b[kOfficeSyncParamSize];
        EncodeOfficeSyncParam(m.sync, b);
        if (memcmp(b, payload, sizeof b) != 0) abort();
    }
    if ((type == CUSTOM_MSG_OFFICEVIEW_PAGE_IN || type == CUSTOM_MSG_OFFICEVIEW_PAGE_OUT ||
         type == CUSTOM_MSG_OFFICEVIEW_UPLOADED) &&
        len < 8)
        abort();

    // The same points through a view's queue: every DRAW fits the wire.
    COfficePointQueue q(
        [](const OfficePoint*, uint32_t n, uint32_t) {
            if (n == 0 || n > kOfficeDrawMaxPoints) abort();
        },
        [] { return 1u; });
    for (const OfficePoint& p : m.points) {
        if (p.IsEndMark())
            q.PushEndMark();
        else
            q.PushPoint(p.x, p.y);
    }
    q.Send();
    return 0;
}
