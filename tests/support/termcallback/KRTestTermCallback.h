#pragma once
// A terminal callback object that records every call, the oracle of the
// terminal and media-client tests.
//
//   KRRecordingTermCmdIFace rec;              // room kind 3
//   rec.SetDomainServerIps("127.0.0.1", "");
//   ... the code under test calls rec from its threads ...
//   ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnSystemExit, 1, std::chrono::seconds(5)));
//   EXPECT_EQ(rec.Nth(KRTermSlot::OnSystemExit, 1).args[0], 5);
//
// Every call is kept with deep copies of what its pointers point to, so a
// caller may reuse or free its buffers at once. Thread-safe: calls may come
// from any number of threads while the test reads and waits.
//
// What a call keeps (args in argument order; pointers to one byte give the
// byte, or -1 for null; `bytes` holds the copied block):
//   GetDomianSerIp, GetDomianSerIpSecond: no args; they answer the
//       addresses given to SetDomainServerIps.
//   OnMemberOnline, OnMemberOffline, OnStudentChange, OnSeatChange,
//       OnRoomNotify24: uid, id.
//   OnMemberValue, OnGuestStatus, OnGuestSpeak: uid, byte, id.
//   OnUserTypeChange: uid, type, id, seat, x.  OnControlAV: uid, code, actor.
//   OnMemberCanvas: uid, canvas, id, value.  OnRoomNotice: byte, id, uid.
//   OnMemberStatus: uid, id, byte.  OnMemberStatusAppend: uid, byte.
//   OnRoomRoleSet: role, uid, id, byte.  OnRoomNotify25: value, flag.
//   OnRoomStatus, OnRoomLock: room, byte.  OnSystemExit: code.
//   OnMemberReplace: value, uid, id.  OnSwitchMemberPosi and the four
//       test-area/assistant slots: a, b.
//   OnActiveMembers: length; bytes the ids.
//   OnCustomMessage: uid, type, param1, param2, length; bytes the payload.
//   OnAllSeatStatus (200), OnMediaControl (16), OnRoomMediaState (20):
//       no args; bytes the record (empty for null).
//   OnTextMessage: uid, id, value, length; OnTextMessageEx: uid, kind, id,
//       value, length; bytes the text as given (length bytes).
//   OnMemberVideo: id0, id1, uid, size, width, height, filter, user value
//       (the first six -1 for a null record); bytes the frame data.
//   OnDataBlock: uid, id, size; bytes the data.
//   OnAudioPlay: ignored value, length; bytes the PCM.
//   OnPrivateVideo: uid, size, width, height, user value; bytes the data.
//   onViceVideoRecive: width, height; bytes width x height x 3 of RGB.
//   IsSelfVideoMode: no args; answers room kind 3 with mode byte 1.
//   the others: their one value, or none.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRTermCmdIFace.h"

// The interface's slots, numbered as in its declaration (0 the destructor).
enum class KRTermSlot : int {
    GetDomianSerIp = 1,
    GetDomianSerIpSecond,
    OnMemberOnline,
    OnMemberOffline,
    OnMemberValue,
    OnUserTypeChange,
    OnControlAV,
    OnGuestStatus,
    OnMemberCanvas,
    OnRoomNotice,
    OnGuestSpeak,
    OnStudentChange,
    OnMemberStatus,
    OnMemberStatusAppend,
    OnSeatChange,
    OnRoomRoleSet,
    OnRoomNotify24,
    OnRoomNotify25,
    OnRoomStatus,
    OnRoomLock,
    OnSystemExit,
    OnMemberReplace,
    OnActiveMembers,
    OnCustomMessage,
    OnAllSeatStatus,
    OnMediaControl,
    OnRoomMediaState,
    OnSwitchMemberPosi,
    OnVodResult,
    OnTextMessage,
    OnMemberVideo,
    OnPlayTimeFirst,
    OnPlayTimeSecond,
    IsSelfVideoMode,
    OnDataBlock,
    OnAudioPlay,
    OnTextMessageEx,
    OnPrivateVideo,
    onViceVideoRecive,
    OnForceOffline,
    OnPlayRecordFile,
    OnEnterTestArea,
    OnLeaveTestArea,
    OnAssistantSet,
    OnAssistantCancel,
    OnMediaPlayEnd,
    OnMediaFilePlaying,
    OnMediaFileMissing,
    OnMediaPlaying,
    OnLessonFileProgress,
};

// The slot's name as declared, for test messages.
const char* KRTermSlotName(KRTermSlot slot);

struct KRTermCall {
    KRTermSlot slot{};
    std::vector<int64_t> args;
    std::vector<uint8_t> bytes;
    uint64_t seq = 0;  // 1 for the first call of all slots, then counting up
    std::thread::id thread;

    std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

class KRRecordingTermCmdIFace : public CKRTermCmdIFace {
public:
    explicit KRRecordingTermCmdIFace(uint8_t roomKind = 3);
    ~KRRecordingTermCmdIFace() override;

    // What GetDomianSerIp / GetDomianSerIpSecond answer (cut to 127).
    void SetDomainServerIps(const std::string& first, const std::string& second);
    // Called after each call is recorded, on the caller's thread, without
    // the recorder's lock (it may block to hold the caller up, or call the
    // recorder).
    void SetHook(std::function<void(const KRTermCall&)> hook);

    size_t Count(KRTermSlot slot) const;
    size_t Total() const;
    // Every call of the slot / of all slots, oldest first.
    std::vector<KRTermCall> Calls(KRTermSlot slot) const;
    std::vector<KRTermCall> All() const;
    // The n-th call of the slot (1 the first); a call with seq 0 when there
    // is none.
    KRTermCall Nth(KRTermSlot slot, size_t n) const;
    // Waits at most `limit` for the n-th call of the slot; true when it came.
    bool WaitFor(KRTermSlot slot, size_t n, std::chrono::milliseconds limit) const;
    // Forgets every call (seq keeps counting).
    void Clear();

    int GetDomianSerIp(char* buf) override;
    int GetDomianSerIpSecond(char* buf) override;
    void OnMemberOnline(uint32_t uid, uint32_t id) override;
    void OnMemberOffline(uint32_t uid, uint32_t id) override;
    void OnMemberValue(uint32_t uid, uint8_t value, uint32_t id) override;
    void OnUserTypeChange(uint32_t uid, uint8_t type, uint32_t id, uint8_t seat, uint8_t x) override;
    void OnControlAV(uint32_t uid, uint8_t code, uint32_t actor) override;
    void OnGuestStatus(uint32_t uid, uint8_t state, uint32_t id) override;
    void OnMemberCanvas(uint32_t uid, uint8_t canvas, uint32_t id, uint32_t value) override;
    void OnRoomNotice(const uint8_t* value, uint32_t id, uint32_t uid) override;
    void OnGuestSpeak(uint32_t uid, uint8_t state, uint32_t id) override;
    void OnStudentChange(uint32_t uid, uint32_t id) override;
    void OnMemberStatus(uint32_t uid, uint32_t id, const uint8_t* status) override;
    void OnMemberStatusAppend(uint32_t uid, const uint8_t* status) override;
    void OnSeatChange(uint32_t uid, uint32_t id) override;
    void OnRoomRoleSet(uint8_t role, uint32_t uid, uint32_t id, uint8_t value) override;
    void OnRoomNotify24(uint32_t uid, uint32_t id) override;
    void OnRoomNotify25(uint32_t value, uint8_t flag) override;
    void OnRoomStatus(uint32_t room, uint8_t status) override;
    void OnRoomLock(uint32_t room, uint8_t locked) override;
    void OnSystemExit(int code) override;
    void OnMemberReplace(uint32_t value, uint32_t uid, uint32_t id) override;
    void OnActiveMembers(uint32_t length, const uint8_t* ids) override;
    void OnCustomMessage(uint32_t uid, uint16_t type, uint32_t param1, uint32_t param2, uint32_t length,
                         const uint8_t* data) override;
    void OnAllSeatStatus(const RoomSeatRecord* record) override;
    void OnMediaControl(const MediaControlRecord* record) override;
    void OnRoomMediaState(const RoomMediaStateRecord* record) override;
    void OnSwitchMemberPosi(uint32_t a, uint32_t b) override;
    void OnVodResult(uint32_t value) override;
    void OnTextMessage(uint32_t uid, uint32_t id, uint32_t value, const char* text, uint32_t length) override;
    void OnMemberVideo(const KRVideoSeatId* id, const KRVideoFrameInfo* frame, int filter,
                       uint32_t userValue) override;
    void OnPlayTimeFirst(uint32_t value) override;
    void OnPlayTimeSecond(uint32_t value) override;
    bool IsSelfVideoMode() override;
    void OnDataBlock(uint32_t uid, uint32_t id, uint32_t size, const uint8_t* data) override;
    void OnAudioPlay(uint32_t ignored, uint32_t length, const uint8_t* pcm) override;
    void OnTextMessageEx(uint32_t uid, uint32_t kind, uint32_t id, uint32_t value, const char* text,
                         uint32_t length) override;
    void OnPrivateVideo(uint32_t uid, uint32_t size, const uint8_t* data, int width, int height,
                        uint32_t userValue) override;
    void onViceVideoRecive(const uint8_t* rgb, int width, int height) override;
    void OnForceOffline(uint8_t value) override;
    void OnPlayRecordFile() override;
    void OnEnterTestArea(uint32_t a, uint32_t b) override;
    void OnLeaveTestArea(uint32_t a, uint32_t b) override;
    void OnAssistantSet(uint32_t a, uint32_t b) override;
    void OnAssistantCancel(uint32_t a, uint32_t b) override;
    void OnMediaPlayEnd(uint32_t value) override;
    void OnMediaFilePlaying(uint32_t fileId) override;
    void OnMediaFileMissing() override;
    void OnMediaPlaying(uint32_t value) override;
    void OnLessonFileProgress(uint32_t seconds) override;

private:
    void Record(KRTermSlot slot, std::vector<int64_t> args, const void* data = nullptr, size_t size = 0);
    int CopyIp(const std::string& ip, char* buf);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<KRTermCall> m_calls;                // guarded by m_lock
    uint64_t m_seq = 0;                             // guarded by m_lock
    std::string m_ip;                               // guarded by m_lock
    std::string m_ipSecond;                         // guarded by m_lock
    std::function<void(const KRTermCall&)> m_hook;  // guarded by m_lock
};
