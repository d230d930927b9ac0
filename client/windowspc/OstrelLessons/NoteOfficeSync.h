#pragma once
// The room messages that keep every student's document view in step with
// the teacher's (custom types 0x2012 to 0x201D): their codec, the one sender
// over the terminal, the checking decoder for the receivers, and the point
// queue of a document view.
//
// Wire forms (all little-endian):
//   OFFICE_SYNC_PARAM, 48 bytes: u32 id low, u32 id high, i32 seek, i32 page
//     width, i32 page height, i32 page count, i32 teacher view width, i32
//     teacher view height, u32 pen colour (ARGB), i32 tool, i32 display
//     mode, i32 reserved
//   point, 8 bytes: i32 x, i32 y; (0, 0) ends a stroke
//   tick payload, 4 bytes: u32 tick (never read)
//   document id payload, 8 bytes: u32 low, u32 high

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "KRTermCmdIFace.h"
#include "NoteGsid.h"

inline constexpr size_t kOfficeSyncParamSize = 48;
inline constexpr size_t kOfficePointSize = 8;
inline constexpr uint32_t kOfficeDrawMaxPoints = 14;
inline constexpr uint32_t kOfficeDefaultPenColor = 0xFF000000u;

struct OFFICE_SYNC_PARAM {
    uint32_t uGSIDLow = 0;
    uint32_t uGSIDHigh = 0;
    int32_t nSeek = 0;
    int32_t nPageWidth = 0;
    int32_t nPageHeight = 0;
    int32_t nPageCount = 0;
    int32_t uTeacherViewWidth = 0;
    int32_t uTeacherViewHeight = 0;
    uint32_t uPenColor = kOfficeDefaultPenColor;
    int32_t nTool = 0;
    int32_t nDisplayMode = 0;
    int32_t nReserved = 0;

    GSID Id() const { return GSID{uGSIDLow, uGSIDHigh}; }
};

struct OfficePoint {
    int32_t x = 0;
    int32_t y = 0;
    bool IsEndMark() const { return x == 0 && y == 0; }
    friend bool operator==(OfficePoint a, OfficePoint b) { return a.x == b.x && a.y == b.y; }
};

void EncodeOfficeSyncParam(const OFFICE_SYNC_PARAM& p, uint8_t* out);
// False (out unchanged) under 48 bytes.
bool DecodeOfficeSyncParam(std::span<const uint8_t> in, OFFICE_SYNC_PARAM* out);

// ARGB 0xAARRGGBB to the Windows colour value 0x00BBGGRR and back (alpha
// 0xFF).
constexpr uint32_t ArgbToColorRef(uint32_t argb) {
    return ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16);
}
constexpr uint32_t ColorRefToArgb(uint32_t ref) {
    return 0xFF000000u | ((ref & 0xFF) << 16) | (ref & 0xFF00) | ((ref >> 16) & 0xFF);
}

// Tool codes of CUSTOM_MSG_OFFICEVIEW_TOOLS.
enum OfficeTool : uint32_t {
    OFFICE_TOOL_CHALK = 1,
    OFFICE_TOOL_ERASER = 2,
    OFFICE_TOOL_CLEAR = 3,
    OFFICE_TOOL_MOVE = 8,
    OFFICE_TOOL_COLOR = 9,
};

// One message as it goes to the room.
struct OfficeWireMessage {
    uint16_t type = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    std::vector<uint8_t> payload;
};

OfficeWireMessage MakeOfficeStart(const OFFICE_SYNC_PARAM& p);
OfficeWireMessage MakeOfficeSyncParam(const OFFICE_SYNC_PARAM& p);
// n is 1 to 14.
OfficeWireMessage MakeOfficeDraw(const OfficePoint* points, uint32_t n, uint32_t tick);
OfficeWireMessage MakeOfficeTools(uint32_t tool, uint32_t param2, uint32_t tick);
// Tool code 9 with the colour as 0x00BBGGRR.
OfficeWireMessage MakeOfficeColor(uint32_t argb, uint32_t tick);
OfficeWireMessage MakeOfficeChange(uint32_t width, uint32_t height);
OfficeWireMessage MakeOfficeEvent(uint32_t state, int32_t seek, uint32_t tick);
// param1 the high half, param2 the low half.
OfficeWireMessage MakeOfficeDelete(GSID id);
OfficeWireMessage MakeOfficePageIn(uint32_t page, GSID id);
OfficeWireMessage MakeOfficePageOut(uint32_t page, GSID id);
OfficeWireMessage MakeOfficeUploaded(GSID id);

// The one sender: to the room of the lesson (destination kind 2), from the
// logged-in user, through the terminal. False when there is no terminal or
// lesson, or the message is malformed.
bool SendOfficeMessage(const OfficeWireMessage& m);

// A received document-view message, checked.
struct OfficeRoomMessage {
    uint16_t type = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    OFFICE_SYNC_PARAM sync;           // START, SYNC_PARAM
    std::vector<OfficePoint> points;  // DRAW (param2 the tick)
    GSID id;                          // DELETE, PAGE_IN, PAGE_OUT, UPLOADED
};

enum class OfficeDecodeResult {
    Taken,     // `out` holds the message
    Ignored,   // a document-view type this program does not take (0x2017, or
               // the teacher's own messages coming back)
    Refused,   // malformed, or not from the room's teacher
    NotOffice, // another custom type
};

// True for 0x2012 to 0x201D but 0x201B.
bool IsOfficeMessageType(uint16_t type);

// Checks a received custom message: DRAW needs 1 to 14 points and 8 bytes
// for each, PAGE_IN / PAGE_OUT / UPLOADED 8 bytes, START and SYNC_PARAM 48;
// every type must come from `teacherUid` (the server stamps the sender).
// On the teacher's own program (`ownUid` == `teacherUid`) they are ignored.
OfficeDecodeResult DecodeOfficeMessage(uint32_t srcUid, uint16_t type, uint32_t param1, uint32_t param2,
                                       uint32_t length, const uint8_t* data, uint32_t teacherUid, uint32_t ownUid,
                                       OfficeRoomMessage* out);

// The point queue of a document view: the cursor samples between two sends,
// at most 14 per DRAW. A full queue is sent at once, so no sample and no end
// mark is lost, and every DRAW's tick is larger than the last one sent (the
// receivers drop a DRAW whose tick they took lately).
class COfficePointQueue {
public:
    using DrawSink = std::function<void(const OfficePoint* points, uint32_t n, uint32_t tick)>;
    using TickSource = std::function<uint32_t()>;

    // `tick` defaults to the millisecond tick count.
    explicit COfficePointQueue(DrawSink sink, TickSource tick = {});

    // A cursor sample: queued when it differs from the last queued point.
    void PushPoint(int32_t x, int32_t y);
    // Ends the stroke: (0, 0) unless the queue already ends with it.
    void PushEndMark();
    // Sends what is queued as one DRAW.
    void Send();
    uint32_t Count() const;

private:
    void SendLocked();

    DrawSink m_sink;
    TickSource m_tick;
    mutable std::mutex m_lock;
    OfficePoint m_points[kOfficeDrawMaxPoints];  // guarded by m_lock
    uint32_t m_count = 0;                        // guarded by m_lock
    OfficePoint m_lastQueued;                    // guarded by m_lock
    uint32_t m_lastTick = 0;                     // guarded by m_lock
    bool m_sentOnce = false;                     // guarded by m_lock
};
