/*
 * Keeps a log of every callback the terminal makes, for tests to inspect. Each override packs its
 * arguments into 64-bit numbers, adds a copy of the block it was given, if there is one, and
 * passes both to Record. Record numbers and stores the call under m_lock, wakes the waiting tests
 * and then runs the hook. The query methods take the same lock and return copies, so results stay
 * valid while further calls arrive. The two address getters and IsSelfVideoMode also have to
 * answer, and they do so after recording; addresses must therefore be set before the code under
 * test asks for them.
 */
#include "KRTestTermCallback.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace {

// -1 lies outside a byte's range, so a null pointer cannot be mistaken for a value: a byte of 255
// is kept as 255.
int64_t ByteOrNone(const uint8_t* p) {
    return p ? *p : -1;
}

// Indexed by the slot's number, so the order must follow KRTermSlot exactly. The destructor's
// entry fills index 0, since the enum begins at 1.
const char* const kSlotNames[] = {
    "~CKRTermCmdIFace",   "GetDomianSerIp",    "GetDomianSerIpSecond", "OnMemberOnline",
    "OnMemberOffline",    "OnMemberValue",     "OnUserTypeChange",     "OnControlAV",
    "OnGuestStatus",      "OnMemberCanvas",    "OnRoomNotice",         "OnGuestSpeak",
    "OnStudentChange",    "OnMemberStatus",    "OnMemberStatusAppend", "OnSeatChange",
    "OnRoomRoleSet",      "OnRoomNotify24",    "OnRoomNotify25",       "OnRoomStatus",
    "OnRoomLock",         "OnSystemExit",      "OnMemberReplace",      "OnActiveMembers",
    "OnCustomMessage",    "OnAllSeatStatus",   "OnMediaControl",       "OnRoomMediaState",
    "OnSwitchMemberPosi", "OnVodResult",       "OnTextMessage",        "OnMemberVideo",
    "OnPlayTimeFirst",    "OnPlayTimeSecond",  "IsSelfVideoMode",      "OnDataBlock",
    "OnAudioPlay",        "OnTextMessageEx",   "OnPrivateVideo",       "onViceVideoRecive",
    "OnForceOffline",     "OnPlayRecordFile",  "OnEnterTestArea",      "OnLeaveTestArea",
    "OnAssistantSet",     "OnAssistantCancel", "OnMediaPlayEnd",       "OnMediaFilePlaying",
    "OnMediaFileMissing", "OnMediaPlaying",    "OnLessonFileProgress",
};
// Catches a name added or dropped on one side only: the last slot is 50, so 51 names are needed.
// Two names in swapped places would still compile.
static_assert(std::size(kSlotNames) == static_cast<size_t>(KRTermSlot::OnLessonFileProgress) + 1);

}  // namespace

const char* KRTermSlotName(KRTermSlot slot) {
    // The unsigned cast turns a negative value into a huge one, so the single upper bound below
    // covers both ends and gives "?".
    const auto i = static_cast<size_t>(slot);
    return i < std::size(kSlotNames) ? kSlotNames[i] : "?";
}

KRRecordingTermCmdIFace::KRRecordingTermCmdIFace(uint8_t roomKind) : CKRTermCmdIFace(roomKind) {}

KRRecordingTermCmdIFace::~KRRecordingTermCmdIFace() = default;

void KRRecordingTermCmdIFace::SetDomainServerIps(const std::string& first, const std::string& second) {
    std::lock_guard<std::mutex> g(m_lock);
    // Cutting one short of the buffer length leaves room for the terminating zero that CopyIp
    // writes.
    m_ip = first.substr(0, KR_DOMAIN_SERVER_IP_LEN - 1);
    m_ipSecond = second.substr(0, KR_DOMAIN_SERVER_IP_LEN - 1);
}

// Replaces the former hook; an empty function switches it off. A call that has already taken its
// copy in Record may still run the old one.
void KRRecordingTermCmdIFace::SetHook(std::function<void(const KRTermCall&)> hook) {
    std::lock_guard<std::mutex> g(m_lock);
    m_hook = std::move(hook);
}

// The single way into the log. The block is copied before anything else happens, so the caller's
// buffer is needed only until the override returns.
void KRRecordingTermCmdIFace::Record(KRTermSlot slot, std::vector<int64_t> args, const void* data,
                                     size_t size) {
    KRTermCall call;
    call.slot = slot;
    call.args = std::move(args);
    // Null data or size 0 leaves bytes empty, while a length passed in args is still kept as
    // reported.
    if (data && size > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        call.bytes.assign(p, p + size);
    }
    call.thread = std::this_thread::get_id();
    std::function<void(const KRTermCall&)> hook;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Numbering and appending under one lock keep m_calls in seq order, even when several
        // threads call at once.
        call.seq = ++m_seq;
        m_calls.push_back(call);
        // The copy lets the hook run without the lock, and keeps it alive if SetHook replaces it
        // meanwhile.
        hook = m_hook;
    }
    // All waiters are woken, since each may be waiting for a different slot or count.
    m_cv.notify_all();
    // The call is already in the log here, so WaitFor can succeed while the hook still holds the
    // caller up. The hook gets the local copy, because another thread may grow m_calls and move
    // its elements.
    if (hook) hook(call);
}

size_t KRRecordingTermCmdIFace::Count(KRTermSlot slot) const {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    // The comparison adds 1 or 0. Calls dropped by Clear are no longer counted.
    for (const auto& c : m_calls) n += c.slot == slot;
    return n;
}

size_t KRRecordingTermCmdIFace::Total() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls.size();
}

std::vector<KRTermCall> KRRecordingTermCmdIFace::Calls(KRTermSlot slot) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<KRTermCall> out;
    for (const auto& c : m_calls) {
        if (c.slot == slot) out.push_back(c);
    }
    return out;
}

std::vector<KRTermCall> KRRecordingTermCmdIFace::All() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

// Counts within the log as it stands, so after Clear the numbering by n begins again at 1. With
// the calls A, B, A, asking for the second A returns the third entry. For n = 0 nothing matches,
// because seen is raised before it is compared.
KRTermCall KRRecordingTermCmdIFace::Nth(KRTermSlot slot, size_t n) const {
    std::lock_guard<std::mutex> g(m_lock);
    size_t seen = 0;
    for (const auto& c : m_calls) {
        if (c.slot == slot && ++seen == n) return c;
    }
    // Its args are empty, so a test must make sure the call exists before it indexes them.
    KRTermCall none;
    none.slot = slot;
    return none;
}

// Calls recorded before the wait count too, so a call that came early is not missed, and n = 0
// succeeds at once. The count is taken anew under the lock after each wake-up, which also covers
// spurious ones.
bool KRRecordingTermCmdIFace::WaitFor(KRTermSlot slot, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] {
        size_t seen = 0;
        for (const auto& c : m_calls) seen += c.slot == slot;
        // At least n, not exactly n: several calls can arrive before the waiter gets the lock.
        return seen >= n;
    });
}

// m_seq is left alone, so a call recorded afterwards always has a higher seq than the ones
// dropped.
void KRRecordingTermCmdIFace::Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
}

int KRRecordingTermCmdIFace::CopyIp(const std::string& ip, char* buf) {
    if (ip.empty() || !buf) return 0;
    std::memcpy(buf, ip.c_str(), ip.size() + 1);
    return static_cast<int>(ip.size()) + 1;
}

int KRRecordingTermCmdIFace::GetDomianSerIp(char* buf) {
    // Must come before the lock is taken: Record locks the same mutex, which is not recursive. As
    // the hook runs inside Record, it can still change the address that is returned below.
    Record(KRTermSlot::GetDomianSerIp, {});
    std::lock_guard<std::mutex> g(m_lock);
    return CopyIp(m_ip, buf);
}

int KRRecordingTermCmdIFace::GetDomianSerIpSecond(char* buf) {
    // Recorded before locking, for the same reason as in GetDomianSerIp.
    Record(KRTermSlot::GetDomianSerIpSecond, {});
    std::lock_guard<std::mutex> g(m_lock);
    return CopyIp(m_ipSecond, buf);
}

void KRRecordingTermCmdIFace::OnMemberOnline(uint32_t uid, uint32_t id) {
    // Unsigned 32-bit values widen to int64_t unchanged, so 4294967295 stays that number and does
    // not become -1.
    Record(KRTermSlot::OnMemberOnline, {uid, id});
}
void KRRecordingTermCmdIFace::OnMemberOffline(uint32_t uid, uint32_t id) {
    Record(KRTermSlot::OnMemberOffline, {uid, id});
}
void KRRecordingTermCmdIFace::OnMemberValue(uint32_t uid, uint8_t value, uint32_t id) {
    Record(KRTermSlot::OnMemberValue, {uid, value, id});
}
void KRRecordingTermCmdIFace::OnUserTypeChange(uint32_t uid, uint8_t type, uint32_t id, uint8_t seat,
                                               uint8_t x) {
    Record(KRTermSlot::OnUserTypeChange, {uid, type, id, seat, x});
}
void KRRecordingTermCmdIFace::OnControlAV(uint32_t uid, uint8_t code, uint32_t actor) {
    Record(KRTermSlot::OnControlAV, {uid, code, actor});
}
void KRRecordingTermCmdIFace::OnGuestStatus(uint32_t uid, uint8_t state, uint32_t id) {
    Record(KRTermSlot::OnGuestStatus, {uid, state, id});
}
void KRRecordingTermCmdIFace::OnMemberCanvas(uint32_t uid, uint8_t canvas, uint32_t id, uint32_t value) {
    Record(KRTermSlot::OnMemberCanvas, {uid, canvas, id, value});
}
void KRRecordingTermCmdIFace::OnRoomNotice(const uint8_t* value, uint32_t id, uint32_t uid) {
    // The pointer comes first in this callback, so the byte or -1 is args[0].
    Record(KRTermSlot::OnRoomNotice, {ByteOrNone(value), id, uid});
}
void KRRecordingTermCmdIFace::OnGuestSpeak(uint32_t uid, uint8_t state, uint32_t id) {
    Record(KRTermSlot::OnGuestSpeak, {uid, state, id});
}
void KRRecordingTermCmdIFace::OnStudentChange(uint32_t uid, uint32_t id) {
    Record(KRTermSlot::OnStudentChange, {uid, id});
}
void KRRecordingTermCmdIFace::OnMemberStatus(uint32_t uid, uint32_t id, const uint8_t* status) {
    Record(KRTermSlot::OnMemberStatus, {uid, id, ByteOrNone(status)});
}
void KRRecordingTermCmdIFace::OnMemberStatusAppend(uint32_t uid, const uint8_t* status) {
    Record(KRTermSlot::OnMemberStatusAppend, {uid, ByteOrNone(status)});
}
void KRRecordingTermCmdIFace::OnSeatChange(uint32_t uid, uint32_t id) {
    Record(KRTermSlot::OnSeatChange, {uid, id});
}
void KRRecordingTermCmdIFace::OnRoomRoleSet(uint8_t role, uint32_t uid, uint32_t id, uint8_t value) {
    Record(KRTermSlot::OnRoomRoleSet, {role, uid, id, value});
}
void KRRecordingTermCmdIFace::OnRoomNotify24(uint32_t uid, uint32_t id) {
    Record(KRTermSlot::OnRoomNotify24, {uid, id});
}
void KRRecordingTermCmdIFace::OnRoomNotify25(uint32_t value, uint8_t flag) {
    Record(KRTermSlot::OnRoomNotify25, {value, flag});
}
void KRRecordingTermCmdIFace::OnRoomStatus(uint32_t room, uint8_t status) {
    Record(KRTermSlot::OnRoomStatus, {room, status});
}
void KRRecordingTermCmdIFace::OnRoomLock(uint32_t room, uint8_t locked) {
    Record(KRTermSlot::OnRoomLock, {room, locked});
}
void KRRecordingTermCmdIFace::OnSystemExit(int code) {
    // The code is signed and keeps its sign, unlike the unsigned values of most other slots.
    Record(KRTermSlot::OnSystemExit, {code});
}
void KRRecordingTermCmdIFace::OnMemberReplace(uint32_t value, uint32_t uid, uint32_t id) {
    Record(KRTermSlot::OnMemberReplace, {value, uid, id});
}
void KRRecordingTermCmdIFace::OnActiveMembers(uint32_t length, const uint8_t* ids) {
    // length is used as a count of bytes, not of ids. With null ids, args[0] still reports it
    // while bytes stays empty.
    Record(KRTermSlot::OnActiveMembers, {length}, ids, length);
}
void KRRecordingTermCmdIFace::OnCustomMessage(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2,
                                              uint32_t length, const uint8_t* data) {
    Record(KRTermSlot::OnCustomMessage, {uid, type, param1, param2, length}, data, length);
}
void KRRecordingTermCmdIFace::OnAllSeatStatus(const RoomSeatRecord* record) {
    // Copies the record as it lies in memory, so a test can copy bytes back into a RoomSeatRecord.
    // For a null record Record ignores the size.
    Record(KRTermSlot::OnAllSeatStatus, {}, record, sizeof(RoomSeatRecord));
}
void KRRecordingTermCmdIFace::OnMediaControl(const MediaControlRecord* record) {
    Record(KRTermSlot::OnMediaControl, {}, record, sizeof(MediaControlRecord));
}
void KRRecordingTermCmdIFace::OnRoomMediaState(const RoomMediaStateRecord* record) {
    Record(KRTermSlot::OnRoomMediaState, {}, record, sizeof(RoomMediaStateRecord));
}
void KRRecordingTermCmdIFace::OnSwitchMemberPosi(uint32_t a, uint32_t b) {
    Record(KRTermSlot::OnSwitchMemberPosi, {a, b});
}
void KRRecordingTermCmdIFace::OnVodResult(uint32_t value) {
    Record(KRTermSlot::OnVodResult, {value});
}
void KRRecordingTermCmdIFace::OnTextMessage(uint32_t uid, uint32_t id, uint32_t value, const char* text,
                                            uint32_t length) {
    // Exactly length bytes are taken and no terminator is looked for, so zeros inside the text
    // survive into Text().
    Record(KRTermSlot::OnTextMessage, {uid, id, value, length}, text, length);
}
void KRRecordingTermCmdIFace::OnMemberVideo(const KRVideoSeatId* id, const KRVideoFrameInfo* frame,
                                            int filter, uint32_t userValue) {
    // Fixed positions: 0 to 2 come from id, 3 to 5 from frame, then filter and userValue. Either
    // pointer may be null on its own, and only its three places then stay at -1.
    std::vector<int64_t> args = {-1, -1, -1, -1, -1, -1, filter, userValue};
    if (id) {
        args[0] = id->shId0;
        args[1] = id->shId1;
        args[2] = id->unUid;
    }
    if (frame) {
        args[3] = frame->unSize;
        args[4] = frame->shWidth;
        args[5] = frame->shHeight;
    }
    // A frame with a null pData keeps its size in args[3] but leaves bytes empty.
    Record(KRTermSlot::OnMemberVideo, std::move(args), frame ? frame->pData : nullptr,
           frame ? frame->unSize : 0);
}
void KRRecordingTermCmdIFace::OnPlayTimeFirst(uint32_t value) {
    Record(KRTermSlot::OnPlayTimeFirst, {value});
}
void KRRecordingTermCmdIFace::OnPlayTimeSecond(uint32_t value) {
    Record(KRTermSlot::OnPlayTimeSecond, {value});
}
bool KRRecordingTermCmdIFace::IsSelfVideoMode() {
    Record(KRTermSlot::IsSelfVideoMode, {});
    // The mode is read at the time of the call, so the answer can change during a test. Both
    // conditions must hold: any other room kind gives false whatever the mode.
    return m_byRoomType == 3 && m_byMode.load() == 1;
}
void KRRecordingTermCmdIFace::OnDataBlock(uint32_t uid, uint32_t id, uint32_t size, const uint8_t* data) {
    Record(KRTermSlot::OnDataBlock, {uid, id, size}, data, size);
}
void KRRecordingTermCmdIFace::OnAudioPlay(uint32_t ignored, uint32_t length, const uint8_t* pcm) {
    // The first value is stored too, whatever its parameter name says, so the length is args[1].
    Record(KRTermSlot::OnAudioPlay, {ignored, length}, pcm, length);
}
void KRRecordingTermCmdIFace::OnTextMessageEx(uint32_t uid, uint32_t kind, uint32_t id, uint32_t value,
                                              const char* text, uint32_t length) {
    Record(KRTermSlot::OnTextMessageEx, {uid, kind, id, value, length}, text, length);
}
void KRRecordingTermCmdIFace::OnPrivateVideo(uint32_t uid, uint32_t size, const uint8_t* data, int width,
                                             int height, uint32_t userValue) {
    // The amount copied is size alone; width and height are just recorded and need not agree with
    // it.
    Record(KRTermSlot::OnPrivateVideo, {uid, size, width, height, userValue}, data, size);
}
void KRRecordingTermCmdIFace::onViceVideoRecive(const uint8_t* rgb, int width, int height) {
    // No length is passed, so it is derived from three bytes a pixel: 4 by 2 gives 24. The
    // caller's buffer must hold that many. The casts come before the multiplication so that it is
    // not done in int, and a zero or negative side gives 0 instead of a huge size.
    const size_t size =
        width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) * 3 : 0;
    // The sides are logged as given, so a negative one remains visible in args although nothing
    // was copied.
    Record(KRTermSlot::onViceVideoRecive, {width, height}, rgb, size);
}
void KRRecordingTermCmdIFace::OnForceOffline(uint8_t value) {
    Record(KRTermSlot::OnForceOffline, {value});
}
void KRRecordingTermCmdIFace::OnPlayRecordFile() {
    // With no arguments to keep, args stays empty, and a test can check only the count, order and
    // thread.
    Record(KRTermSlot::OnPlayRecordFile, {});
}
void KRRecordingTermCmdIFace::OnEnterTestArea(uint32_t a, uint32_t b) {
    Record(KRTermSlot::OnEnterTestArea, {a, b});
}
void KRRecordingTermCmdIFace::OnLeaveTestArea(uint32_t a, uint32_t b) {
    Record(KRTermSlot::OnLeaveTestArea, {a, b});
}
void KRRecordingTermCmdIFace::OnAssistantSet(uint32_t a, uint32_t b) {
    Record(KRTermSlot::OnAssistantSet, {a, b});
}
void KRRecordingTermCmdIFace::OnAssistantCancel(uint32_t a, uint32_t b) {
    Record(KRTermSlot::OnAssistantCancel, {a, b});
}
void KRRecordingTermCmdIFace::OnMediaPlayEnd(uint32_t value) {
    Record(KRTermSlot::OnMediaPlayEnd, {value});
}
void KRRecordingTermCmdIFace::OnMediaFilePlaying(uint32_t fileId) {
    Record(KRTermSlot::OnMediaFilePlaying, {fileId});
}
void KRRecordingTermCmdIFace::OnMediaFileMissing() {
    // Another slot without arguments: there is no args[0] to read.
    Record(KRTermSlot::OnMediaFileMissing, {});
}
void KRRecordingTermCmdIFace::OnMediaPlaying(uint32_t value) {
    Record(KRTermSlot::OnMediaPlaying, {value});
}
void KRRecordingTermCmdIFace::OnLessonFileProgress(uint32_t seconds) {
    Record(KRTermSlot::OnLessonFileProgress, {seconds});
}
