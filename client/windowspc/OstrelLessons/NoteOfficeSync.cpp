/*
 * Translates between the document-view messages of the room and typed values, and batches a view's
 * cursor samples into DRAW messages. The Make functions fill the two message parameters and build
 * a little-endian payload; DecodeOfficeMessage reverses that after checking type, sender and size,
 * so a layout change must be made on both sides. Around the codec, COfficePointQueue gathers
 * points under its own lock and hands them to the sink it was given, which is where
 * MakeOfficeDraw's inputs (points, count, tick) can come from.
 */
#include "NoteOfficeSync.h"

#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"

namespace {

const char* const kModule = "COfficeViewMsg";

std::vector<uint8_t> TickPayload(uint32_t tick) {
    std::vector<uint8_t> b(4);
    krbo::PutLe32(b.data(), tick);
    return b;
}

std::vector<uint8_t> IdPayload(GSID id) {
    std::vector<uint8_t> b(8);
    PutGsid(b.data(), id);
    return b;
}

OfficeWireMessage SyncMessage(uint16_t type, const OFFICE_SYNC_PARAM& p) {
    OfficeWireMessage m{type, 0, 0, std::vector<uint8_t>(kOfficeSyncParamSize)};
    EncodeOfficeSyncParam(p, m.payload.data());
    return m;
}

}  // namespace

// The array order is the wire order: word i lands at byte 4 * i, so nSeek (i = 2) starts at byte
// 8. The caller must provide kOfficeSyncParamSize writable bytes. Signed fields keep their bit
// pattern, so -1 travels as FF FF FF FF.
void EncodeOfficeSyncParam(const OFFICE_SYNC_PARAM& p, uint8_t* out) {
    const uint32_t v[12] = {p.uGSIDLow,
                            p.uGSIDHigh,
                            static_cast<uint32_t>(p.nSeek),
                            static_cast<uint32_t>(p.nPageWidth),
                            static_cast<uint32_t>(p.nPageHeight),
                            static_cast<uint32_t>(p.nPageCount),
                            static_cast<uint32_t>(p.uTeacherViewWidth),
                            static_cast<uint32_t>(p.uTeacherViewHeight),
                            p.uPenColor,
                            static_cast<uint32_t>(p.nTool),
                            static_cast<uint32_t>(p.nDisplayMode),
                            static_cast<uint32_t>(p.nReserved)};
    for (size_t i = 0; i < 12; ++i) krbo::PutLe32(out + 4 * i, v[i]);
}

// The indexes mirror the array in EncodeOfficeSyncParam. The size is tested before the first
// write, and bytes past the 48th are ignored.
bool DecodeOfficeSyncParam(std::span<const uint8_t> in, OFFICE_SYNC_PARAM* out) {
    if (in.size() < kOfficeSyncParamSize) return false;
    auto at = [&](size_t i) { return krbo::GetLe32(in.data() + 4 * i); };
    auto si = [&](size_t i) { return static_cast<int32_t>(at(i)); };
    out->uGSIDLow = at(0);
    out->uGSIDHigh = at(1);
    out->nSeek = si(2);
    out->nPageWidth = si(3);
    out->nPageHeight = si(4);
    out->nPageCount = si(5);
    out->uTeacherViewWidth = si(6);
    out->uTeacherViewHeight = si(7);
    out->uPenColor = at(8);
    out->nTool = si(9);
    out->nDisplayMode = si(10);
    out->nReserved = si(11);
    return true;
}

OfficeWireMessage MakeOfficeStart(const OFFICE_SYNC_PARAM& p) { return SyncMessage(CUSTOM_MSG_OFFICEVIEW_START, p); }

OfficeWireMessage MakeOfficeSyncParam(const OFFICE_SYNC_PARAM& p) {
    return SyncMessage(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, p);
}

OfficeWireMessage MakeOfficeDraw(const OfficePoint* points, uint32_t n, uint32_t tick) {
    OfficeWireMessage m{CUSTOM_MSG_OFFICEVIEW_DRAW, n, tick, {}};
    // A bad count yields a message with its param1 still n but no payload.
    if (!points || n == 0 || n > kOfficeDrawMaxPoints) return m;  // the sender refuses it
    m.payload.resize(kOfficePointSize * n);
    for (uint32_t i = 0; i < n; ++i) {
        krbo::PutLe32(m.payload.data() + 8 * i, static_cast<uint32_t>(points[i].x));
        krbo::PutLe32(m.payload.data() + 8 * i + 4, static_cast<uint32_t>(points[i].y));
    }
    return m;
}

// Both parameters are taken by the tool and its value, so the tick travels in the payload; DRAW
// has param2 free and carries it there.
OfficeWireMessage MakeOfficeTools(uint32_t tool, uint32_t param2, uint32_t tick) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_TOOLS, tool, param2, TickPayload(tick)};
}

OfficeWireMessage MakeOfficeColor(uint32_t argb, uint32_t tick) {
    // The alpha is dropped and red and blue swap places: 0xFF112233 goes out as 0x00332211.
    return MakeOfficeTools(OFFICE_TOOL_COLOR, ArgbToColorRef(argb), tick);
}

OfficeWireMessage MakeOfficeChange(uint32_t width, uint32_t height) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_CHANGE, width, height, {}};
}

OfficeWireMessage MakeOfficeEvent(uint32_t state, int32_t seek, uint32_t tick) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_EVENT, state, static_cast<uint32_t>(seek), TickPayload(tick)};
}

OfficeWireMessage MakeOfficeDelete(GSID id) { return OfficeWireMessage{CUSTOM_MSG_OFFICEDELETE, id.High, id.Low, {}}; }

OfficeWireMessage MakeOfficePageIn(uint32_t page, GSID id) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_PAGE_IN, page, 0, IdPayload(id)};
}

OfficeWireMessage MakeOfficePageOut(uint32_t page, GSID id) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_PAGE_OUT, page, 0, IdPayload(id)};
}

OfficeWireMessage MakeOfficeUploaded(GSID id) {
    return OfficeWireMessage{CUSTOM_MSG_OFFICEVIEW_UPLOADED, 0, 0, IdPayload(id)};
}

bool IsOfficeMessageType(uint16_t type) {
    // The tape message's number lies inside the document-view range, so it has to be cut out
    // explicitly.
    return type >= CUSTOM_MSG_OFFICEVIEW_START && type <= CUSTOM_MSG_OFFICEVIEW_UPLOADED &&
           type != CUSTOM_MSG_VIDEO_TAPE_START;
}

OfficeDecodeResult DecodeOfficeMessage(uint32_t srcUid, uint16_t type, uint32_t param1, uint32_t param2,
                                       uint32_t length, const uint8_t* data, uint32_t teacherUid, uint32_t ownUid,
                                       OfficeRoomMessage* out) {
    if (!IsOfficeMessageType(type)) return OfficeDecodeResult::NotOffice;
    if (type == 0x2017) return OfficeDecodeResult::Ignored;
    // With no teacher known (0), a program whose own id is also 0 must not pass as the teacher; it
    // falls through to the refusal below.
    if (teacherUid != 0 && ownUid == teacherUid) return OfficeDecodeResult::Ignored;
    if (teacherUid == 0 || srcUid != teacherUid) {
        KRLOG(kModule, 1, "Office Message 0x%x From %u Refused, Teacher:%u\n", type, srcUid, teacherUid);
        return OfficeDecodeResult::Refused;
    }
    if (length > 0 && !data) return OfficeDecodeResult::Refused;
    // A null pointer with zero length becomes an empty span, which the size checks below refuse
    // for types that need a payload.
    const std::span<const uint8_t> in(data, data ? length : 0);

    OfficeRoomMessage m;
    m.type = type;
    m.param1 = param1;
    m.param2 = param2;
    switch (type) {
        case CUSTOM_MSG_OFFICEVIEW_START:
        case CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM:
            if (!DecodeOfficeSyncParam(in, &m.sync)) return OfficeDecodeResult::Refused;
            m.id = m.sync.Id();
            break;
        case CUSTOM_MSG_OFFICEVIEW_DRAW:
            // The count is bounded before it sizes the vector and the reads: 3 points need 24
            // bytes, and longer payloads are accepted.
            if (param1 == 0 || param1 > kOfficeDrawMaxPoints || in.size() < kOfficePointSize * param1)
                return OfficeDecodeResult::Refused;
            m.points.resize(param1);
            for (uint32_t i = 0; i < param1; ++i) {
                m.points[i].x = static_cast<int32_t>(krbo::GetLe32(in.data() + 8 * i));
                m.points[i].y = static_cast<int32_t>(krbo::GetLe32(in.data() + 8 * i + 4));
            }
            break;
        case CUSTOM_MSG_OFFICEDELETE:
            // GSID takes the low half first, while MakeOfficeDelete sends the high half as param1,
            // hence the swapped order.
            m.id = GSID{param2, param1};
            break;
        case CUSTOM_MSG_OFFICEVIEW_PAGE_IN:
        case CUSTOM_MSG_OFFICEVIEW_PAGE_OUT:
        case CUSTOM_MSG_OFFICEVIEW_UPLOADED:
            if (in.size() < 8) return OfficeDecodeResult::Refused;
            m.id = GetGsid(in.data());
            break;
        default:  // TOOLS, CHANGE, EVENT: parameters only; tick payloads are not read
            break;
    }
    // Written only after the checks pass, so a refused or ignored message leaves the caller's
    // object as it was. A null `out` just validates.
    if (out) *out = std::move(m);
    return OfficeDecodeResult::Taken;
}

COfficePointQueue::COfficePointQueue(DrawSink sink, TickSource tick)
    : m_sink(std::move(sink)), m_tick(tick ? std::move(tick) : TickSource([] { return GetMsTick(); })) {}

void COfficePointQueue::PushPoint(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lk(m_lock);
    const OfficePoint p{x, y};
    // m_lastQueued outlives a send, so a cursor at rest adds nothing to the next batch either.
    if (p == m_lastQueued) return;
    // The index stays in range because a queue reaching 14 is emptied before the lock is released;
    // both push methods must keep that.
    m_points[m_count++] = p;
    m_lastQueued = p;
    if (m_count == kOfficeDrawMaxPoints) SendLocked();
}

void COfficePointQueue::PushEndMark() {
    std::lock_guard<std::mutex> lk(m_lock);
    // Looks at the queue's last entry, not m_lastQueued, which end marks leave unchanged. After a
    // send the queue is empty, so a mark is queued again.
    if (m_count > 0 && m_points[m_count - 1].IsEndMark()) return;
    m_points[m_count++] = OfficePoint{};
    if (m_count == kOfficeDrawMaxPoints) SendLocked();
}

void COfficePointQueue::Send() {
    std::lock_guard<std::mutex> lk(m_lock);
    SendLocked();
}

uint32_t COfficePointQueue::Count() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_count;
}

// The caller must hold m_lock. It is still held while the sink runs, so a sink that calls back
// into this queue would deadlock.
void COfficePointQueue::SendLocked() {
    if (m_count == 0) return;
    uint32_t tick = m_tick();
    // Two sends in one millisecond still get rising ticks: after 1000, a second 1000 becomes 1001.
    // The signed difference survives the 32-bit wrap: 5 after 0xFFFFFFFF differs by 6 and is kept.
    if (m_sentOnce && static_cast<int32_t>(tick - m_lastTick) <= 0) tick = m_lastTick + 1;
    m_lastTick = tick;
    m_sentOnce = true;
    const uint32_t n = m_count;
    m_count = 0;
    // The sink gets the queue's own buffer, which later pushes overwrite, so it must copy points
    // it wants to keep.
    if (m_sink) m_sink(m_points, n, tick);
}
