/*
 * Turns the terminal's callbacks into work for other threads. Most slots pack their arguments into
 * wParam and lParam and post a message to the main window, slots with larger data post a heap
 * record, picture slots push an item onto a frame list, and OnAudioPlay writes to the wave output.
 * Frames and audio are copied before they are handed on, so the caller's buffers are free again
 * when a slot returns. The constructor opens the process-wide wave output, and the destructor
 * closes it only if this object opened it. The two server addresses share one mutex, while the
 * switches changed by the setters are atomics.
 */
#include "KRWindowTermCmdIFace.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "KRAudioIFace.h"
#include "KRAvImage.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRTermMsgRecord.h"
#include "KRVideoList.h"
#include "WaveOut.h"

namespace {

const char* kModule = "CKRWindowTermCmdIFace";

// For messages whose parameters are plain numbers: the result can be dropped because a failed post
// leaves nothing to free.
void Post(UINT message, WPARAM wParam, LPARAM lParam) {
    PostMainWndMessage(message, wParam, lParam);
}

// Restores the record's type from the raw LPARAM before freeing. Each record type gets its own
// instance, so the main window code can be given a plain function pointer that needs no type.
template <class T, void (*Free)(T*)>
void FreeAs(LPARAM p) {
    Free(reinterpret_cast<T*>(p));
}

// Posts a heap record; once posted it is the receiver's, and when the post
// fails (no main window) it is freed here.
template <class T, void (*Free)(T*)>
void PostRecord(UINT message, WPARAM wParam, T* record) {
    // A null record is posted too, with lParam 0; OnActiveMembers relies on that.
    if (!PostMainWndMessage(message, wParam, reinterpret_cast<LPARAM>(record), &FreeAs<T, Free>))
        Free(record);
}

// A heap copy for a frame item; null when there is nothing to copy.
uint8_t* CopyData(const uint8_t* data, uint32_t size) {
    if (!data || size == 0) return nullptr;
    auto* p = new uint8_t[size];
    std::memcpy(p, data, size);
    return p;
}

// Builds a frame item that owns a private copy of the bytes. Width and height are cut to 16 bits
// here, so 65536 would become 0; slots that receive them as int call FitsItem first.
VideoListItem* NewItem(uint8_t kind, uint16_t id0, uint16_t id1, uint32_t uid, const uint8_t* data,
                       uint32_t size, int width, int height, uint32_t userValue) {
    auto* item = new VideoListItem{};
    item->shId0 = id0;
    item->shId1 = id1;
    item->unUid = uid;
    item->pData = CopyData(data, size);
    // The size follows the copy, not the argument: null data with size 100 gives an item of size
    // 0, so a reader never finds a length without bytes.
    item->unSize = item->pData ? size : 0;
    item->shWidth = static_cast<uint16_t>(width);
    item->shHeight = static_cast<uint16_t>(height);
    item->byKind = kind;
    item->byOwnsData = 1;
    item->unUserValue = userValue;
    return item;
}

// Keeps the casts in NewItem lossless: 0 and 65535 pass, -1 and 65536 do not.
bool FitsItem(int width, int height) {
    return width >= 0 && height >= 0 && width <= 0xFFFF && height <= 0xFFFF;
}

// A null pointer reads as 0, so the slot still posts its message and the receiver cannot tell a
// missing value from a zero one.
uint8_t ByteAt(const uint8_t* p) {
    return p ? *p : 0;
}

}  // namespace

CKRWindowTermCmdIFace::CKRWindowTermCmdIFace(uint8_t roomKind) : CKRTermCmdIFace(roomKind) {
    InitAvImageTable();
    single_ByTypeGetVedioTransWH(roomKind, &m_nTransWidth, &m_nTransHeight);
    KRLOG(kModule, 4, "Set_WIN_Params before\n");
    // Set_WIN_Params gives -1 when the output is already open. A second object created meanwhile
    // therefore keeps m_bWaveOpen false: it plays nothing and does not close the first one's
    // output. The flag is written only here, before any slot can run, so it needs no lock.
    m_bWaveOpen = Set_WIN_Params(44100, 16, 2) == 0;
    KRLOG(kModule, 4, "Set_WIN_Params end\n");
}

CKRWindowTermCmdIFace::~CKRWindowTermCmdIFace() {
    // WIN_Close waits until the queued blocks have been played, so destruction can take that long.
    if (m_bWaveOpen) WIN_Close();
    m_dbPlayGain = 1.0;
    m_unPlayMute = 0;
    FreeAvImageTable();
}

void CKRWindowTermCmdIFace::SetDomainServerIp(const char* ip) {
    if (!ip) {
        KRLOG(kModule, 6, "strIP is NULL!\n");
        return;
    }
    std::lock_guard<std::mutex> g(m_ipLock);
    // Both buffers are zeroed before copying. The copies stop one byte short of the end, so this
    // is what terminates the strings, and it also makes a call without a comma clear the old
    // second address.
    std::memset(m_srtDomainServerIP, 0, sizeof(m_srtDomainServerIP));
    std::memset(m_srtDomainServerIPSecond, 0, sizeof(m_srtDomainServerIPSecond));
    const char* comma = std::strchr(ip, ',');
    // For "abc,de" the comma is at offset 3, so "abc" becomes the first part and "de" the second.
    // Only the first comma splits: "a,b,c" gives "a" and "b,c".
    const size_t firstLen = comma ? static_cast<size_t>(comma - ip) : std::strlen(ip);
    std::memcpy(m_srtDomainServerIP, ip, std::min(firstLen, sizeof(m_srtDomainServerIP) - 1));
    if (comma) {
        std::memcpy(m_srtDomainServerIPSecond, comma + 1,
                    strnlen(comma + 1, sizeof(m_srtDomainServerIPSecond) - 1));
        KRLOG(kModule, 4, "Domain server's first ip is:%s!\n", m_srtDomainServerIP);
        KRLOG(kModule, 4, "Domain server's second ip is:%s!\n", m_srtDomainServerIPSecond);
    }
}

void CKRWindowTermCmdIFace::SetVideoShow(uint8_t flag) {
    m_byVideoShow = flag;
    // Zero works as "nothing seen yet", because OnAllSeatStatus skips a record only when its id is
    // non-zero and equal to this one.
    if (flag) m_unLastSeatStatusId = 0;
}

void CKRWindowTermCmdIFace::SetReserveFlag(uint8_t flag) {
    m_byReserveFlag = flag;
}

void CKRWindowTermCmdIFace::SetPlayGain(double gain) {
    // A refused value leaves the previous gain in force; NaN fails both comparisons and is refused
    // as well. Zero is not a way to silence playback, that is what SetPlayMute is for.
    if (gain > 0 && gain <= 6) m_dbPlayGain = gain;
}

void CKRWindowTermCmdIFace::SetPlayMute(uint32_t flag) {
    m_unPlayMute = flag;
}

// Returns the bytes written including the terminator, so "abc" gives 4. An empty address gives 0
// and leaves buf untouched. The caller holds m_ipLock and passes a buffer of at least
// KR_DOMAIN_SERVER_IP_LEN bytes, as no size is handed over.
int CKRWindowTermCmdIFace::CopyIp(const char* ip, char* buf, const char* module, const char* emptyLine) {
    if (ip[0] == 0) {
        KRLOG(module, 6, "%s", emptyLine);
        return 0;
    }
    const size_t len = std::strlen(ip);
    std::memcpy(buf, ip, len + 1);
    return static_cast<int>(len) + 1;
}

int CKRWindowTermCmdIFace::GetDomianSerIp(char* buf) {
    // Held through the copy, so a reader cannot see the buffer between the clearing and the
    // filling in SetDomainServerIp.
    std::lock_guard<std::mutex> g(m_ipLock);
    return CopyIp(m_srtDomainServerIP, buf, "GetDomianSerIp", "m_srtDomainServerIP[0] != 0\n");
}

int CKRWindowTermCmdIFace::GetDomianSerIpSecond(char* buf) {
    std::lock_guard<std::mutex> g(m_ipLock);
    return CopyIp(m_srtDomainServerIPSecond, buf, "GetDomianSerIpSecond",
                  "m_srtDomainServerIPSecond[0] != 0\n");
}

void CKRWindowTermCmdIFace::OnMemberOnline(uint32_t uid, uint32_t id) {
    Post(IOM_MEMBER_ONLINE, uid, id);
}

void CKRWindowTermCmdIFace::OnMemberOffline(uint32_t uid, uint32_t id) {
    Post(IOM_MEMBER_OFFLINE, uid, id);
}

void CKRWindowTermCmdIFace::OnMemberValue(uint32_t uid, uint8_t value, uint32_t) {
    Post(IOM_MEMBER_VALUE, uid, value);
}

void CKRWindowTermCmdIFace::OnUserTypeChange(uint32_t uid, uint8_t type, uint32_t, uint8_t seat, uint8_t x) {
    // Three bytes share lParam: x in bits 16 to 23, type in 8 to 15, seat in 0 to 7. With x 1,
    // type 2 and seat 3 the result is 0x010203.
    Post(IOM_USER_TYPE_CHANGE, uid, static_cast<LPARAM>(x) << 16 | static_cast<LPARAM>(type) << 8 | seat);
}

void CKRWindowTermCmdIFace::OnControlAV(uint32_t uid, uint8_t code, uint32_t actor) {
    // Bit 8 says that the member is also the actor. The code is a single byte, so the two cannot
    // clash: code 5 gives 261 when uid equals actor and 5 otherwise.
    Post(IOM_CONTROL_AV, uid, code | (actor == uid ? 256 : 0));
}

void CKRWindowTermCmdIFace::OnGuestStatus(uint32_t uid, uint8_t state, uint32_t) {
    Post(IOM_GUEST_STATUS, uid, state);
}

void CKRWindowTermCmdIFace::OnMemberCanvas(uint32_t uid, uint8_t canvas, uint32_t id, uint32_t value) {
    // These values do not fit into two message parameters, hence the record. Note that it is
    // filled with value before id, the reverse of the parameter order.
    PostRecord<MemberCanvasRecord, FreeMemberCanvasRecord>(IOM_MEMBER_CANVAS, sizeof(MemberCanvasRecord),
                                                           new MemberCanvasRecord{uid, value, id, canvas});
}

void CKRWindowTermCmdIFace::OnRoomNotice(const uint8_t* value, uint32_t, uint32_t uid) {
    Post(IOM_ROOM_NOTICE, uid, ByteAt(value));
}

void CKRWindowTermCmdIFace::OnGuestSpeak(uint32_t uid, uint8_t state, uint32_t) {
    Post(IOM_GUEST_SPEAK_STATUS, uid, state);
}

void CKRWindowTermCmdIFace::OnStudentChange(uint32_t uid, uint32_t id) {
    Post(IOM_STUDENT_CHANGE, uid, id);
}

void CKRWindowTermCmdIFace::OnMemberStatus(uint32_t uid, uint32_t, const uint8_t* status) {
    Post(IOM_MEMBER_STATUS, uid, ByteAt(status));
}

void CKRWindowTermCmdIFace::OnMemberStatusAppend(uint32_t uid, const uint8_t* status) {
    Post(IOM_MEMBER_STATUS_APPEND, uid, ByteAt(status));
}

void CKRWindowTermCmdIFace::OnSeatChange(uint32_t uid, uint32_t id) {
    Post(IOM_SEAT_CHANGE, uid, id);
}

void CKRWindowTermCmdIFace::OnRoomRoleSet(uint8_t role, uint32_t uid, uint32_t, uint8_t value) {
    // The role sits above the value byte: role 2 with value 1 gives 0x201.
    Post(IOM_ROOM_ROLE_SET, uid, static_cast<LPARAM>(role) << 8 | value);
}

void CKRWindowTermCmdIFace::OnRoomNotify24(uint32_t uid, uint32_t id) {
    Post(IOM_ROOM_NOTIFY_24, uid, id);
}

void CKRWindowTermCmdIFace::OnRoomNotify25(uint32_t value, uint8_t flag) {
    Post(IOM_ROOM_NOTIFY_25, value, flag);
}

void CKRWindowTermCmdIFace::OnRoomStatus(uint32_t room, uint8_t status) {
    Post(IOM_ROOM_STATUS, room, status);
}

void CKRWindowTermCmdIFace::OnRoomLock(uint32_t room, uint8_t locked) {
    Post(IOM_ROOM_LOCK, room, locked ? 1 : 0);
}

// A negative code survives the trip: it is widened as a signed number, so -1 sets all bits of
// wParam and a cast back to int gives -1 again.
void CKRWindowTermCmdIFace::OnSystemExit(int code) {
    KRLOG(kModule, 4, "OnSystemExit:%d\n", code);
    // Posted like every other notice: it comes from the terminal's worker or
    // receive thread, which must never wait for the GUI thread, and it stays
    // in order behind the notices before it.
    Post(IOM_SYSTEM_EXIT, static_cast<WPARAM>(static_cast<intptr_t>(code)), 0);
}

void CKRWindowTermCmdIFace::OnMemberReplace(uint32_t, uint32_t uid, uint32_t id) {
    Post(IOM_MEMBER_REPLACE, uid, id);
}

void CKRWindowTermCmdIFace::OnActiveMembers(uint32_t length, const uint8_t* ids) {
    uint8_t* copy = NewActiveMemberIds(length, ids);
    // When there is no copy the length is sent as 0, so the receiver never gets a count without
    // ids behind it. The message itself still goes out.
    PostRecord<uint8_t, FreeActiveMemberIds>(IOM_ACTIVE_MEMBERS, copy ? length : 0, copy);
}

void CKRWindowTermCmdIFace::OnCustomMessage(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2,
                                            uint32_t length, const uint8_t* data) {
    PostRecord<CustomMsgRecord, FreeCustomMsgRecord>(
        IOM_CUSTOM_MESSAGE, 24, NewCustomMsgRecord(uid, type, param1, param2, length, data));
}

void CKRWindowTermCmdIFace::OnAllSeatStatus(const RoomSeatRecord* record) {
    if (!record) return;
    const uint32_t id = record->unId;
    // Drops a repeat of the last record: ids 7, 7, 8, 0, 0 post 7, 8, 0 and 0. An id of 0 is never
    // treated as a repeat.
    if (id != 0 && m_unLastSeatStatusId.load() == id) return;
    m_unLastSeatStatusId = id;
    PostRecord<RoomSeatRecord, FreeRoomSeatRecord>(IOM_ALL_SEAT_STATUS, sizeof(RoomSeatRecord),
                                                   new RoomSeatRecord(*record));
}

void CKRWindowTermCmdIFace::OnMediaControl(const MediaControlRecord* record) {
    if (!record) return;
    PostRecord<MediaControlRecord, FreeMediaControlRecord>(IOM_MEDIA_CONTROL, sizeof(MediaControlRecord),
                                                           new MediaControlRecord(*record));
}

void CKRWindowTermCmdIFace::OnRoomMediaState(const RoomMediaStateRecord* record) {
    if (!record) return;
    PostRecord<RoomMediaStateRecord, FreeRoomMediaStateRecord>(
        IOM_ROOM_MEDIA_STATE, sizeof(RoomMediaStateRecord), new RoomMediaStateRecord(*record));
}

void CKRWindowTermCmdIFace::OnSwitchMemberPosi(uint32_t a, uint32_t b) {
    Post(IOM_SWITCH_MEMBER_POSI, a, b);
}

void CKRWindowTermCmdIFace::OnVodResult(uint32_t value) {
    Post(WM_VOD_PLAY_RESULT, value, 0);
}

void CKRWindowTermCmdIFace::OnTextMessage(uint32_t uid, uint32_t id, uint32_t value, const char* text,
                                          uint32_t length) {
    // Uses the same message as OnTextMessageEx with the kind fixed at 1, so the receiver needs
    // just one handler and one record type for both.
    PostRecord<TextMessageRecord, FreeTextMessageRecord>(
        IOM_TEXT_MESSAGE, 24, NewTextMessageRecord(1, uid, id, value, text, length));
}

void CKRWindowTermCmdIFace::OnTextMessageEx(uint32_t uid, uint32_t kind, uint32_t id, uint32_t value,
                                            const char* text, uint32_t length) {
    PostRecord<TextMessageRecord, FreeTextMessageRecord>(
        IOM_TEXT_MESSAGE, 24, NewTextMessageRecord(kind, uid, id, value, text, length));
}

// With filter 1, frames of m_unFilterUid are dropped if their shId1 equals m_byFilterSeat or their
// shId0 is 4; the same uid's other frames are still queued.
void CKRWindowTermCmdIFace::OnMemberVideo(const KRVideoSeatId* id, const KRVideoFrameInfo* frame, int filter,
                                          uint32_t userValue) {
    // The global is read once, so the null check and the Push below use the same pointer.
    CVideoList* list = g_pVideoList;
    if (!list || !id || !frame || id->unUid == 0 || !m_byVideoShow) return;
    // Only a size without a pointer is refused. An empty frame passes and becomes an item with
    // null data.
    if (frame->unSize > 0 && !frame->pData) return;
    // The own picture coming back from the server.
    if (filter == 1 && id->unUid == m_unFilterUid && (id->shId1 == m_byFilterSeat || id->shId0 == 4)) return;
    list->Push(NewItem(VIDEO_ITEM_MEMBER, id->shId0, id->shId1, id->unUid, frame->pData, frame->unSize,
                       frame->shWidth, frame->shHeight, userValue));
}

// Six slots share WM_MEDIA_PLAY_STATE and are told apart by wParam alone: 256 here, 255 in
// OnPlayTimeSecond and 0 to 3 in the media slots further down. A new state needs a number outside
// these.
void CKRWindowTermCmdIFace::OnPlayTimeFirst(uint32_t value) {
    Post(WM_MEDIA_PLAY_STATE, 256, value);
}

void CKRWindowTermCmdIFace::OnPlayTimeSecond(uint32_t value) {
    Post(WM_MEDIA_PLAY_STATE, 255, value);
}

bool CKRWindowTermCmdIFace::IsSelfVideoMode() {
    return m_byRoomType == 3 && m_byMode == 1;
}

void CKRWindowTermCmdIFace::OnDataBlock(uint32_t uid, uint32_t id, uint32_t size, const uint8_t* data) {
    CVideoList* list = g_pVideoList;
    if (!list || uid == 0 || !m_byVideoShow) return;
    if (size > 0 && !data) return;
    // The block travels as a frame item with a fixed 80 by 112 size, whatever its length, and its
    // id goes into the 16-bit shId1.
    list->Push(NewItem(VIDEO_ITEM_DATA, 0, static_cast<uint16_t>(id), uid, data, size, 80, 112, 0));
}

void CKRWindowTermCmdIFace::OnAudioPlay(uint32_t, uint32_t length, const uint8_t* pcm) {
    // WIN_Play_Samples takes an int, so a length above its maximum would arrive there as a
    // negative number.
    if (!m_bWaveOpen || !pcm || length == 0 ||
        length > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        return;
    // The caller keeps its block: gain and mute work on a copy.
    std::vector<unsigned char> block(length, 0);
    // The block starts as zeros, which is silence for signed 16-bit samples. Muting just skips the
    // copy, and the full length is still played so the timing of the caller does not change.
    if (!m_unPlayMute) {
        std::memcpy(block.data(), pcm, length);
        const double gain = m_dbPlayGain;
        if (gain != 1.0)
            AdjustAudioVolume(block.data(), static_cast<int>(length), static_cast<float>(gain), 16);
    }
    // Waits while two blocks are outstanding, so the calling media thread is held to the speed of
    // playback.
    WIN_Play_Samples(block.data(), static_cast<int>(length));
}

void CKRWindowTermCmdIFace::OnPrivateVideo(uint32_t uid, uint32_t size, const uint8_t* data, int width,
                                           int height, uint32_t userValue) {
    CVideoList* list = g_pVideoList;
    // Unlike the member and data slots, this one accepts uid 0, but it insists on a non-empty
    // picture.
    if (!list || size == 0 || !data || !m_byVideoShow || !FitsItem(width, height)) return;
    list->Push(NewItem(VIDEO_ITEM_PRIVATE, 0, 0, uid, data, size, width, height, userValue));
}

void CKRWindowTermCmdIFace::onViceVideoRecive(const uint8_t* rgb, int width, int height) {
    // Goes to the second list and does not look at m_byVideoShow, so these pictures are queued
    // even when the others are switched off.
    CVideoList* list = g_pVideoListAddition;
    if (!list) {
        KRLOG("onViceVideoRecive", 6, "g_pVideoListAddition == NULL\n");
        return;
    }
    if (!FitsItem(width, height)) return;
    // Three bytes per pixel, multiplied in 64 bits: 1280 by 720 gives 2764800, while 65535 by
    // 65535 gives over 12 billion, which would wrap in 32 bits and is refused below.
    const uint64_t size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
    if (size > std::numeric_limits<uint32_t>::max() || (size > 0 && !rgb)) return;
    list->Push(NewItem(VIDEO_ITEM_VICE, 0, 0, 0, rgb, static_cast<uint32_t>(size), width, height, 0));
}

void CKRWindowTermCmdIFace::OnForceOffline(uint8_t value) {
    Post(IOM_FORCE_OFFLINE, value, 0);
}

void CKRWindowTermCmdIFace::OnPlayRecordFile() {
    Post(IOM_PLAY_RECORD_FILE, 0, 0);
}

void CKRWindowTermCmdIFace::OnEnterTestArea(uint32_t a, uint32_t b) {
    // The arguments are swapped on the way out, b in wParam and a in lParam. The leave and
    // assistant slots do the same, whereas OnSwitchMemberPosi keeps the order.
    Post(IOM_ENTER_TEST_AREA, b, a);
}

void CKRWindowTermCmdIFace::OnLeaveTestArea(uint32_t a, uint32_t b) {
    Post(IOM_LEAVE_TEST_AREA, b, a);
}

void CKRWindowTermCmdIFace::OnAssistantSet(uint32_t a, uint32_t b) {
    Post(IOM_ASSISTANT_SET, b, a);
}

void CKRWindowTermCmdIFace::OnAssistantCancel(uint32_t a, uint32_t b) {
    Post(IOM_ASSISTANT_CANCEL, b, a);
}

void CKRWindowTermCmdIFace::OnMediaPlayEnd(uint32_t value) {
    Post(WM_MEDIA_PLAY_STATE, 0, value);
}

void CKRWindowTermCmdIFace::OnMediaFilePlaying(uint32_t fileId) {
    Post(WM_MEDIA_PLAY_STATE, 2, fileId);
}

void CKRWindowTermCmdIFace::OnMediaFileMissing() {
    Post(WM_MEDIA_PLAY_STATE, 3, 0);
}

void CKRWindowTermCmdIFace::OnMediaPlaying(uint32_t value) {
    Post(WM_MEDIA_PLAY_STATE, 1, value);
}

void CKRWindowTermCmdIFace::OnLessonFileProgress(uint32_t seconds) {
    Post(WM_TRANSCODE_RESULT, 0x10102, seconds);
}
