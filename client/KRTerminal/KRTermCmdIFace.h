#pragma once
// The one interface through which the terminal and its media client report
// everything: server events, connection state, peer messages, decoded video
// and mixed audio. The window implementation turns each call into a posted
// message for the lesson stage; tests use a recording implementation.
//
// Calls come from the terminal's worker thread (server events) and from the
// media threads (frames, audio, IsSelfVideoMode); an implementation must be
// safe for both at once. Pointer arguments are valid only during the call:
// whatever an implementation keeps, it copies.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KRByteOrder.h"

// Size of a domain-server address buffer: 127 characters and the terminator.
#define KR_DOMAIN_SERVER_IP_LEN 128

// Connection states reported through OnSystemExit (other values are the
// server's own exit code).
enum KRSystemExitCode : int {
    KR_SYSEXIT_NORMAL_CLOSE = 0,
    KR_SYSEXIT_FORCED = 2,
    KR_SYSEXIT_RECONNECT_BEGIN = 4,
    KR_SYSEXIT_RECONNECT_DONE = 5,
};

// Where a member's video frame belongs: seat kind, seat index, member. Also
// an entry of the media client's seat table.
struct KRVideoSeatId {
    uint16_t shId0;  // seat kind
    uint16_t shId1;  // seat index
    uint32_t unUid;
};

// A decoded picture handed to OnMemberVideo: 24-bit RGB, rows from the top.
struct KRVideoFrameInfo {
    uint32_t unSize;  // bytes at pData
    const uint8_t* pData;
    uint16_t shWidth;
    uint16_t shHeight;
};

// The media-control record of OnMediaControl (built from message type 71
// and room notification 71).
struct MediaControlRecord {
    uint32_t unUid;
    uint32_t unValue;
    uint32_t unValue2;  // 0 for actions 0 and 2
    uint8_t byAction;   // 0 stop sound effect, 1 play it, 2 stop media file, 3 play it
    uint8_t bySmall;    // for actions 0 and 2
    uint8_t byFill[2];
};
static_assert(sizeof(MediaControlRecord) == 16);

// The room seat record that the media client keeps from every room-video
// pack and hands to OnAllSeatStatus.
#define KR_ROOM_SEAT_COUNT 24
struct RoomSeatRecord {
    uint32_t unWord0;  // byte 2: the seat index of kind 4
    uint32_t unValue;
    uint32_t unId;                            // at 8; equal non-zero ids mean an unchanged record
    uint32_t unSeatUid[KR_ROOM_SEAT_COUNT];   // at 12; 0 or -1 for an empty seat
    uint8_t bySeatValue[KR_ROOM_SEAT_COUNT];  // at 108
    uint8_t byRoomValue;                      // at 132
    uint8_t byTextLen;                        // at 133
    char szText[64];                          // at 134
    uint8_t byFill[2];
};
static_assert(sizeof(RoomSeatRecord) == 200);
static_assert(offsetof(RoomSeatRecord, unSeatUid) == 12);
static_assert(offsetof(RoomSeatRecord, bySeatValue) == 108);
static_assert(offsetof(RoomSeatRecord, szText) == 134);

// The record's 200 bytes as the room server sends them (little-endian).
inline void RoomSeatRecordToBytes(const RoomSeatRecord& r, uint8_t out[sizeof(RoomSeatRecord)]) {
    krbo::PutLe32(out, r.unWord0);
    krbo::PutLe32(out + 4, r.unValue);
    krbo::PutLe32(out + 8, r.unId);
    for (int j = 0; j < KR_ROOM_SEAT_COUNT; ++j) krbo::PutLe32(out + 12 + 4 * j, r.unSeatUid[j]);
    std::memcpy(out + offsetof(RoomSeatRecord, bySeatValue), r.bySeatValue, KR_ROOM_SEAT_COUNT);
    out[132] = r.byRoomValue;
    out[133] = r.byTextLen;
    std::memcpy(out + offsetof(RoomSeatRecord, szText), r.szText, sizeof(r.szText));
    std::memcpy(out + offsetof(RoomSeatRecord, byFill), r.byFill, sizeof(r.byFill));
}
inline RoomSeatRecord RoomSeatRecordFromBytes(const uint8_t in[sizeof(RoomSeatRecord)]) {
    RoomSeatRecord r{};
    r.unWord0 = krbo::GetLe32(in);
    r.unValue = krbo::GetLe32(in + 4);
    r.unId = krbo::GetLe32(in + 8);
    for (int j = 0; j < KR_ROOM_SEAT_COUNT; ++j) r.unSeatUid[j] = krbo::GetLe32(in + 12 + 4 * j);
    std::memcpy(r.bySeatValue, in + offsetof(RoomSeatRecord, bySeatValue), KR_ROOM_SEAT_COUNT);
    r.byRoomValue = in[132];
    r.byTextLen = in[133];
    std::memcpy(r.szText, in + offsetof(RoomSeatRecord, szText), sizeof(r.szText));
    std::memcpy(r.byFill, in + offsetof(RoomSeatRecord, byFill), sizeof(r.byFill));
    return r;
}

// The record of OnRoomMediaState; nothing in the program fills it.
struct RoomMediaStateRecord {
    uint8_t byData[20];
};
static_assert(sizeof(RoomMediaStateRecord) == 20);

// 16-bit custom types of peer messages (destination kind 2 the room, 1 one user).
enum CustomMsgType : uint16_t {
    CUSTOM_MSG_LESSON_BEGIN = 6,
    CUSTOM_MSG_LESSON_END = 7,
    CUSTOM_MSG_PLAY_SOUND = 20,
    CUSTOM_MSG_SET_MIC_GAIN = 21,
    CUSTOM_MSG_VERSION_CONTROL = 25,
    CUSTOM_MSG_ALLOW_ASK = 0x2000,
    CUSTOM_MSG_STUDENT_ASK = 0x2001,
    CUSTOM_MSG_AV_LINK_INVITE = 0x2002,
    CUSTOM_MSG_TEACHER_ANSWER_BEGIN = 0x2003,
    CUSTOM_MSG_TEACHER_ANSWER_END = 0x2004,
    CUSTOM_MSG_IGNORE_ASK = 0x2005,
    CUSTOM_MSG_BLACKBROAD_CLEAR = 0x2006,
    CUSTOM_MSG_STUDENT_LIST = 0x2007,
    CUSTOM_MSG_EXAM = 0x2008,
    CUSTOM_MSG_SWTICH_SERVER_OK = 0x2009,
    CUSTOM_MSG_SHARE_DOC_CHANGED = 0x200A,
    CUSTOM_MSG_BULLETIN_CHANGED = 0x200B,
    CUSTOM_MSG_SCREEN_CONTORL = 0x200C,
    CUSTOM_MSG_REMOTE_MESSAGE = 0x2010,
    CUSTOM_MSG_OFFICEVIEW_START = 0x2012,
    CUSTOM_MSG_OFFICEVIEW_DRAW = 0x2013,
    CUSTOM_MSG_OFFICEVIEW_TOOLS = 0x2014,
    CUSTOM_MSG_OFFICEVIEW_CHANGE = 0x2015,
    CUSTOM_MSG_OFFICEVIEW_EVENT = 0x2016,
    CUSTOM_MSG_OFFICEDELETE = 0x2018,
    CUSTOM_MSG_OFFICEVIEW_PAGE_IN = 0x2019,
    CUSTOM_MSG_OFFICEVIEW_PAGE_OUT = 0x201A,
    CUSTOM_MSG_VIDEO_TAPE_START = 0x201B,
    CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM = 0x201C,
    CUSTOM_MSG_OFFICEVIEW_UPLOADED = 0x201D,
};

class CKRTermCmdIFace {
public:
    // Room kind: the terminal's room geometry (3 in the lesson client).
    explicit CKRTermCmdIFace(uint8_t roomKind);
    virtual ~CKRTermCmdIFace();
    CKRTermCmdIFace(const CKRTermCmdIFace&) = delete;
    CKRTermCmdIFace& operator=(const CKRTermCmdIFace&) = delete;

    // The two domain-server addresses for the log-on: copied with their
    // terminator into buf (KR_DOMAIN_SERVER_IP_LEN bytes); length + 1, or 0
    // when none is set.
    virtual int GetDomianSerIp(char* buf) = 0;
    virtual int GetDomianSerIpSecond(char* buf) = 0;

    // Server events, in the order of the terminal's dispatch tables.
    virtual void OnMemberOnline(uint32_t uid, uint32_t id) = 0;
    virtual void OnMemberOffline(uint32_t uid, uint32_t id) = 0;
    virtual void OnMemberValue(uint32_t uid, uint8_t value, uint32_t id) = 0;
    virtual void OnUserTypeChange(uint32_t uid, uint8_t type, uint32_t id, uint8_t seat, uint8_t x) = 0;
    // code: the AV_CTRL_ code; actor: the member who switched it.
    virtual void OnControlAV(uint32_t uid, uint8_t code, uint32_t actor) = 0;
    virtual void OnGuestStatus(uint32_t uid, uint8_t state, uint32_t id) = 0;
    virtual void OnMemberCanvas(uint32_t uid, uint8_t canvas, uint32_t id, uint32_t value) = 0;
    virtual void OnRoomNotice(const uint8_t* value, uint32_t id, uint32_t uid) = 0;
    virtual void OnGuestSpeak(uint32_t uid, uint8_t state, uint32_t id) = 0;
    virtual void OnStudentChange(uint32_t uid, uint32_t id) = 0;
    virtual void OnMemberStatus(uint32_t uid, uint32_t id, const uint8_t* status) = 0;
    virtual void OnMemberStatusAppend(uint32_t uid, const uint8_t* status) = 0;
    virtual void OnSeatChange(uint32_t uid, uint32_t id) = 0;
    virtual void OnRoomRoleSet(uint8_t role, uint32_t uid, uint32_t id, uint8_t value) = 0;
    virtual void OnRoomNotify24(uint32_t uid, uint32_t id) = 0;
    virtual void OnRoomNotify25(uint32_t value, uint8_t flag) = 0;
    virtual void OnRoomStatus(uint32_t room, uint8_t status) = 0;
    virtual void OnRoomLock(uint32_t room, uint8_t locked) = 0;
    // Connection state (KRSystemExitCode) or the server's exit code.
    virtual void OnSystemExit(int code) = 0;
    virtual void OnMemberReplace(uint32_t value, uint32_t uid, uint32_t id) = 0;
    // length: bytes of the id list.
    virtual void OnActiveMembers(uint32_t length, const uint8_t* ids) = 0;
    // type: the custom type (for room notification 36 the destination kind).
    virtual void OnCustomMessage(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2,
                                 uint32_t length, const uint8_t* data) = 0;
    virtual void OnAllSeatStatus(const RoomSeatRecord* record) = 0;
    virtual void OnMediaControl(const MediaControlRecord* record) = 0;
    virtual void OnRoomMediaState(const RoomMediaStateRecord* record) = 0;
    virtual void OnSwitchMemberPosi(uint32_t a, uint32_t b) = 0;
    virtual void OnVodResult(uint32_t value) = 0;
    // text: the payload as received (GBK, perhaps with a sender name in
    // front), length bytes, not necessarily terminated.
    virtual void OnTextMessage(uint32_t uid, uint32_t id, uint32_t value, const char* text,
                               uint32_t length) = 0;

    // A decoded member picture. filter 1: a picture that came back from the
    // server, dropped when it is the own one (see m_unFilterUid).
    virtual void OnMemberVideo(const KRVideoSeatId* id, const KRVideoFrameInfo* frame, int filter,
                               uint32_t userValue) = 0;
    virtual void OnPlayTimeFirst(uint32_t value) = 0;
    virtual void OnPlayTimeSecond(uint32_t value) = 0;
    // True when the room kind is 3 and the mode byte is 1.
    virtual bool IsSelfVideoMode() = 0;
    virtual void OnDataBlock(uint32_t uid, uint32_t id, uint32_t size, const uint8_t* data) = 0;
    // A mixed block of 16-bit stereo PCM at 44100 Hz to play.
    virtual void OnAudioPlay(uint32_t ignored, uint32_t length, const uint8_t* pcm) = 0;
    virtual void OnTextMessageEx(uint32_t uid, uint32_t kind, uint32_t id, uint32_t value, const char* text,
                                 uint32_t length) = 0;
    virtual void OnPrivateVideo(uint32_t uid, uint32_t size, const uint8_t* data, int width, int height,
                                uint32_t userValue) = 0;
    // A vice-video picture: width x height x 3 bytes of RGB.
    virtual void onViceVideoRecive(const uint8_t* rgb, int width, int height) = 0;
    virtual void OnForceOffline(uint8_t value) = 0;
    virtual void OnPlayRecordFile() = 0;
    virtual void OnEnterTestArea(uint32_t a, uint32_t b);
    virtual void OnLeaveTestArea(uint32_t a, uint32_t b);
    virtual void OnAssistantSet(uint32_t a, uint32_t b);
    virtual void OnAssistantCancel(uint32_t a, uint32_t b);
    virtual void OnMediaPlayEnd(uint32_t value) = 0;
    virtual void OnMediaFilePlaying(uint32_t fileId) = 0;
    virtual void OnMediaFileMissing() = 0;
    virtual void OnMediaPlaying(uint32_t value) = 0;
    virtual void OnLessonFileProgress(uint32_t seconds) = 0;

    // Set by the terminal from the main thread, read by the media threads.
    std::atomic<uint8_t> m_byClientType{1};    // sent in the log-on; 3 is a mobile client
    std::atomic<uint32_t> m_unFilterUid{0};    // own uid for the video filter
    std::atomic<uint8_t> m_byFilterSeat{255};  // own seat for the video filter
    std::atomic<uint8_t> m_byMode{0};
    const uint8_t m_byRoomType;
    uint8_t m_byReserve = 0;
};
