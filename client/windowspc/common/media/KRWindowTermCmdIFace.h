#pragma once
// The terminal's callback object in the lesson client: every server event
// becomes a message posted to the main window (heap records in lParam are
// the receiver's once posted, see KRTermMsgRecord.h), decoded frames go into
// the two frame lists, and mixed audio is played on the wave output.
//
// Event slots run on the terminal's worker, frame and audio slots on the
// media threads, the setters on the main thread; all of them may overlap.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KRTermCmdIFace.h"

class CKRWindowTermCmdIFace : public CKRTermCmdIFace {
public:
    // Opens the wave output (44100 Hz, 16 bits, 2 channels); without a sound
    // server that fails, is logged, and played blocks are dropped.
    explicit CKRWindowTermCmdIFace(uint8_t roomKind);
    ~CKRWindowTermCmdIFace() override;

    // "first" or "first,second"; each part cut to 127 characters. Null is
    // logged and changes nothing.
    void SetDomainServerIp(const char* ip);
    // Non-zero queues member, private and data frames, and forgets the last
    // seat-status record (the next one is posted even when unchanged).
    void SetVideoShow(uint8_t flag);
    void SetReserveFlag(uint8_t flag);
    // Taken only when 0 < gain <= 6.
    void SetPlayGain(double gain);
    // Non-zero plays silence of the same length.
    void SetPlayMute(uint32_t flag);

    double PlayGain() const { return m_dbPlayGain.load(); }
    bool WaveOutOpen() const { return m_bWaveOpen; }
    // The room kind's video transmit size (0 for an unknown kind).
    int TransWidth() const { return m_nTransWidth; }
    int TransHeight() const { return m_nTransHeight; }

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
    int CopyIp(const char* ip, char* buf, const char* module, const char* emptyLine);

    std::mutex m_ipLock;
    char m_srtDomainServerIP[KR_DOMAIN_SERVER_IP_LEN] = {};        // guarded by m_ipLock
    char m_srtDomainServerIPSecond[KR_DOMAIN_SERVER_IP_LEN] = {};  // guarded by m_ipLock
    std::atomic<double> m_dbPlayGain{1.0};
    std::atomic<uint32_t> m_unPlayMute{0};
    int m_nTransWidth = 0;
    int m_nTransHeight = 0;
    std::atomic<uint8_t> m_byVideoShow{0};
    std::atomic<uint8_t> m_byReserveFlag{0};
    std::atomic<uint32_t> m_unLastSeatStatusId{0};
    bool m_bWaveOpen = false;
};
