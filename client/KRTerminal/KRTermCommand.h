#pragma once
// The protocol half of the terminal: log-on state, the requests to the
// message server, and the dispatch of what the server pushes. Packets
// received by the channel are queued to the "termcom" worker, which
// dispatches them under the terminal lock and then the dispatch lock.
//
// Every public request holds the terminal lock for its duration; the lock
// is recursive, the log-on relies on it (IFace_OnlineUser -> mfOffLine ->
// mfSendSimpleCmd). Requests are built in a zeroed head each time, so no
// field of an earlier request or answer goes out again.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KRAVClient.h"
#include "KREvent.h"
#include "KRMessage.h"
#include "KRMsgPack.h"
#include "KRTermAVControl.h"
#include "KRTermCmdIFace.h"

// Module id of the terminal protocol.
#define KR_TERM_MODEL_CMD 24
// Message-server ports of a domain id.
#define KR_TERM_MSG_PORT_BASE 6000
#define KR_TERM_SPEED_PORT_BASE 16000


// Settings of the terminal: the nine default message servers (used when
// the domain servers do not answer) and the addresses of the eight server
// labels. Loopback placeholders until the application sets its own.
constexpr int KR_TERM_DEFAULT_SERVERS = 9;
constexpr int KR_TERM_SERVER_LABELS = 8;
void KRTermSetDefaultServer(int index, const char* ip);
std::string KRTermGetDefaultServer(int index);
void KRTermSetServerLabelAddress(int index, const char* ip);

// Signal level 0-7 from a loss percentage (receive side / reported upstream).
int KRTermDownSignalLevel(int lossPercent);
int KRTermUpSignalLevel(int lossPercent);

// The extra record of room status requests 81/82.
constexpr int KR_ROOM_STATUS_APPEND_SET_LEN = 66;
constexpr int KR_ROOM_STATUS_APPEND_LEN = 68;
struct RoomStatusAppendRecord {
    uint8_t byData[KR_ROOM_STATUS_APPEND_LEN];
};

// Size of the media head that precedes every pack handed to the media client.
constexpr int KR_AV_HEAD_LEN = 56;

class CKRTermMediaClient;

// The live media client is a member rather than a second base: its Close
// and the channel's Close differ only in their result type.
class CKRTermCommand : public CKRMessage {
public:
    CKRTermCommand(CKRTermCmdIFace* iface, uint8_t avOption, uint8_t tcpOption);
    ~CKRTermCommand() override;
    CKRTermCommand(const CKRTermCommand&) = delete;
    CKRTermCommand& operator=(const CKRTermCommand&) = delete;

    // ---- channel operations, supplied by the terminal
    virtual bool IsClosing() = 0;
    virtual int Close();
    virtual int SendAsync(KRMsgPack* pack) = 0;
    virtual int krsend(uint32_t len, const void* bytes) = 0;
    virtual int Connect(const char* ip, unsigned short port, uint32_t initValue) = 0;
    virtual int CloseChannel() = 0;
    virtual int SendAndWait(int type, KRMsgPack* pack) = 0;
    virtual int Reconnect(const char* ip, unsigned short port, uint32_t initValue) = 0;
    virtual bool IsWork() = 0;

    // ---- received packets
    // The worker's handler: the queued copy of a received packet.
    int OnMessage(KRMsgPack* pack) override;
    // A packet as bytes (the stage replays recorded command packets): dropped
    // unless the head's payload length accounts for exactly `len` bytes.
    int OnMessage(const uint8_t* bytes, uint32_t len);
    int OnRoomNotify(KRMsgPack* pack);
    // From the channel's receive thread: module check, then the queue.
    int PostRecvPack(KRMsgPack* pack);

    // ---- log-on
    int IFace_OnlineUser(uint32_t* pUid, uint32_t roomId, uint8_t roomKind, uint8_t userType, uint8_t accountFlag,
                         uint8_t seatPos, uint8_t force, int domainId);
    void IFace_OfflineUser(uint32_t uid);

    // ---- requests
    void IFace_SendCmd3(uint32_t uid, uint8_t value);
    int IFace_GetUserStatus(uint32_t uid);
    void IFace_SetUserType(uint32_t uid, uint8_t type, uint8_t extra);
    int IFace_GetUserType(uint32_t uid);
    void IFace_ControlAV(uint32_t uid, uint8_t code);
    int IFace_ControlAVs(uint8_t code, uint16_t count, const uint32_t* uids);
    void IFace_SetGuestStatus(uint32_t uid, uint8_t state);
    void IFace_SetMemberCanvas(uint32_t uid, uint8_t canvas);
    void IFace_SetGuestSpeak(uint32_t uid, uint8_t state);
    void IFace_GuestsExitField(uint32_t uid);
    int IFace_GetUserListStatus(uint32_t count, const uint32_t* uids, uint32_t* out);
    void IFace_SendWhiteboardMsg(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value, const char* text);
    // The record's bytes as they are, NULs included (a chat record whose
    // nickname is empty begins with one).
    void IFace_SendWhiteboardMsg(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value,
                                 const uint8_t* data, uint32_t length);
    void IFace_SetRoomRole(uint8_t role, uint32_t uid);
    void IFace_SendCmd24(uint32_t uid);
    void IFace_SendCmd25(uint32_t uid);
    void IFace_SetRoomStatus(uint32_t roomId, uint8_t status);
    void IFace_LockRoomStatus(uint32_t roomId);
    void IFace_unLockRoomStatus(uint32_t roomId);
    void IFace_SwitchMemberPosi(uint32_t uid1, uint32_t uid2);
    void IFace_SendCustomMessage(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1,
                                 uint32_t param2, uint32_t len, const uint8_t* data);
    // With *ppStatus null a buffer of count bytes (new[]) is made for the caller.
    int IFace_GetMembersControlStatus(uint32_t count, const uint32_t* uids, uint8_t** ppStatus);
    void IFace_SendCmd70(uint32_t uid, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
    // text in UTF-8 (or null); it travels in GBK.
    void IFace_MediaControl(uint16_t action, uint32_t value1, uint32_t value2, const char* text, uint32_t textValue,
                            uint8_t flags);
    void IFace_LightReversalControl(uint8_t flag);
    int IFace_GetVentrelRoomStatus(uint32_t roomId);
    void IFace_SetVentrelRoomStatusAppend(uint32_t roomId, const uint8_t* record66);
    RoomStatusAppendRecord IFace_GetVentrelRoomStatusAppend(uint32_t roomId);
    int IFace_GetVentrelRoomControlStatus(uint32_t roomId, RoomSeatRecord* out);
    // name in UTF-8 (or null); it travels in GBK, at most 511 bytes.
    void IFace_RemoteEduControl(uint8_t cmd, uint8_t subCmd, uint32_t startPos, const char* name);
    // The media client's recorded-lesson mode, for the stage: a lesson that
    // starts or ends while room media plays leaves it.
    void SetMediaPlayVCR(int flag) { MediaSetPlayVCR(flag); }
    virtual int MediaPlayVCR() const;
    void AskServerUseTcpForAV();
    void AskServerOfficeTestOk(uint64_t docId);
    void AskServerOfficeStream(uint64_t docId);

    // ---- media entry points
    void IFace_SendAudioData(uint32_t srcUid, uint8_t type, uint32_t value, uint32_t len, const uint8_t* pcm);
    void IFace_SendVedioData(uint32_t srcUid, uint8_t type, uint32_t value, uint32_t width, uint32_t height,
                             uint32_t len, const uint8_t* data, const void* frameInfo, uint32_t value2,
                             uint32_t value3);
    int StartRecordEdu(const char* path, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5);
    void StopRecordEdu();
    int GetDownSignalStrength();
    int GetUpSignalStrength();
    bool IsAVPortReachable();
    bool SetSelfVideoFilter(uint32_t uid, uint8_t seat, uint8_t mode);
    int32_t GetAVMemberUid(int index);

    // Hooks the stage and the lesson object call; nothing to do here.
    void OnInitStageHook(uint32_t, const char*) {}
    void OnEnterSeatHook(uint32_t, uint32_t) {}
    void OnLeaveSeatHook(uint32_t, uint32_t) {}

    void GetServerAddressText(char* buf);  // at least 16 bytes
    std::string GetServerLabel();
    uint8_t GetFrameRate() const { return m_byServerFrameRate; }

    // State, for the application and tests.
    uint32_t GetUid() const { return m_unUid; }
    uint32_t GetRoomWord() const { return m_unRoomWord; }
    uint8_t GetOnlineStatus() const { return m_byOnlineStatus; }
    uint8_t GetSeatPosition() const { return m_bySeatGuestPosi; }
    uint8_t GetLogonSeat() const { return m_bLogonSeat; }
    uint8_t GetAvChannelMode() const { return m_byAvChannelMode; }
    uint16_t GetMediaPort() const { return m_usMediaPort; }
    uint32_t GetMsgServerIp() const { return m_uServerIp; }
    // The client's own network type that the domain servers named at the
    // last log-on; 0 when they did not answer.
    uint8_t GetOwnNetType() const { return m_byOwnNetType; }

protected:
    // The terminal lock for the worker; false once a close has begun (the
    // close may hold the lock while it stops the worker).
    bool EnterTermLockUnlessClosing();
    // ---- the media client's side of the terminal
    virtual int MediaCreate(uint8_t clientKind, uint8_t roomKind, const char* localIp, const char* serverIp,
                            uint16_t port, uint8_t option, uint32_t access);
    virtual void MediaClose();
    virtual void MediaSetPlayVCR(int flag);
    virtual void MediaStopLessonPlayer();
    virtual void MediaForceViceIntra();
    virtual void MediaSetRecvMode(uint8_t mode);
    virtual int MediaWriteEduFileHead(const char* path, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5);
    // The command recorder: packets a replay of the lesson needs.
    virtual void MediaRecordCommand(const KRMsgPack* pack);
    virtual void MediaStopRecordEduFile();
    virtual void MediaPutAudio(const uint8_t* head, uint32_t len, const uint8_t* pcm);
    virtual void MediaPutMainVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                                   const uint8_t* data);
    virtual void MediaPutViceVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                                   const uint8_t* data, const void* frameInfo);
    virtual int32_t MediaSeatUid(int index);
    // Loss percentages of the transport; -1 when unknown.
    virtual int MediaDownLossPercent();
    virtual int MediaUpLossPercent();
    virtual bool MediaPortsReachable();

    int PrepareLogon();
    int ChooseServer(uint32_t roomId, uint8_t userType, int domainId);
    void mfOffLine();
    void mfSendSimpleCmd(uint16_t code, uint32_t v24, uint32_t v12, uint32_t v16);
    void mfSendDataCmd(uint16_t code, uint32_t v24, uint32_t v12, uint32_t v16, uint32_t len, const void* data);
    // Zeroed head with module, priority and code: the start of every request.
    KRMsgPack* NewRequest(uint16_t code);
    // A room query (code with the room id and all-ones in 16) sent and
    // waited for, under m_csTerm: the answer in the request packet, or
    // nullptr after logging the failure under the caller's name `fn`.
    KRMsgPack* RoomQuery(const char* fn, uint16_t code, uint32_t roomId);
    // The 56-byte media head of an own frame, under m_csTerm; false (logged
    // under `fn` unless it is the own frame without a seat) when none goes.
    bool MediaHead(const char* fn, uint32_t srcUid, uint8_t type, uint32_t value, uint32_t value2, uint32_t value3,
                   uint8_t head[KR_AV_HEAD_LEN]);
    // Stops the media client's threads; the terminal calls it before its
    // own part is gone, as those threads ask it whether it works.
    void CloseMediaClient();
    void DispatchLocked(KRMsgPack* pack);
    void OnUserTypeNotify(KRMsgPack* pack);
    void OnTextRecords(KRMsgPack* pack);
    void MediaControlFrom(const KRMsgPack* pack);
    bool Online() const { return m_byOnlineStatus == 1; }
    uint32_t OwnRoom() const { return m_unRoomWord & 0xFFFFFF; }
    uint8_t OwnType() const { return static_cast<uint8_t>(m_unRoomWord >> 24); }

    std::atomic<uint32_t> m_uServerIp{0};
    uint32_t m_unCandidateIp[9] = {};
    uint32_t m_unCandidateType[9] = {};
    uint32_t m_unCandidateArea[9] = {};
    uint32_t m_unChannelInit = 0;
    std::atomic<uint32_t> m_unUid{0};
    std::atomic<uint32_t> m_unRoomWord{0};
    uint8_t m_byModelCmd = KR_TERM_MODEL_CMD;
    std::atomic<uint8_t> m_byOnlineStatus{0};
    uint8_t m_byVentrelType = 0;
    std::atomic<uint8_t> m_bySeatGuestPosi{255};
    std::atomic<uint8_t> m_byServerFrameRate{12};
    std::atomic<uint8_t> m_byOwnNetType{0};
    uint8_t m_byAvOption = 0;
    std::atomic<uint8_t> m_bCloseFlag{0};
    uint8_t m_byAccountFlag = 0;
    KRCriticalSection* m_csTerm;
    KRCriticalSection* m_csDispatch;
    CKRTermCmdIFace* m_pIFace;
    std::atomic<uint16_t> m_usMediaPort{0};
    KRMsgPack* m_packRequest;
    std::map<uint32_t, std::string> m_labels;
    std::atomic<uint8_t> m_bLogonSeat{0};
    uint32_t m_unViceIntraTick = 0;
    FILE* m_pRecordFile = nullptr;
    uint32_t m_unRecordValue = 0;
    std::atomic<bool> m_bQueueCreated{false};
    uint8_t m_byTcpOption = 1;
    std::atomic<uint8_t> m_byAvChannelMode{0};
    // Wakes the worker's wait of a type-58 packet when the terminal closes.
    CKREvent m_closeWake;
    std::unique_ptr<CKRTermMediaClient> m_pAVClient;
};

// The one terminal's protocol part; every other part calls the terminal through it.
extern CKRTermCommand* g_TermManger;
