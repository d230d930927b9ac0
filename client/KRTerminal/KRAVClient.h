#pragma once
// The live media engine of the terminal: encodes the own microphone, camera
// and shared picture and sends them to the media server over RTP (or over
// TCP media channels when UDP does not get through), decodes and mixes what
// the room sends, plays recorded lessons the server streams, and records
// the lesson into a ".edu" file.
//
// Threads: three send workers (audio, main video, vice video), the
// transport's two receive queues, three TCP receive threads and the mixing
// timer. All of them stop cooperatively in Close; none outlives it.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DualQueue.h"
#include "KRAVCommn.h"
#include "KRAvImage.h"
#include "KRClock.h"
#include "KRCodecIFace.h"
#include "KRMsgPack.h"
#include "KRSocket.h"
#include "KRTermCmdIFace.h"
#include "KRThreadSafety.h"
#include "TapeFrameInfo.h"

class CKRAVPlayer;

// One audio channel slot: the received head, the PCM and its byte count.
#define AV_AUDIO_PCM_BLOCK 16384
#define AV_AUDIO_SLOT_SIZE (56 + AV_AUDIO_PCM_BLOCK + 4)
#define AV_SEND_PACK_SIZE 262188
#define AV_VICE_MAX_WIDTH 1280
#define AV_VICE_MAX_HEIGHT 720
#define AV_VICE_SMALL_WIDTH 960
#define AV_VICE_SMALL_HEIGHT 600

// TCP media channel kinds (byte 16 of the request) and their answers.
enum KRAVTcpKind : uint8_t {
    AV_TCP_AUDIO = 0xFC,
    AV_TCP_AUDIO_EXT = 0xAB,
    AV_TCP_VIDEO = 0x1A,
};
enum KRAVTcpAnswer : uint8_t {
    AV_TCP_AUDIO_ACK = 0xCC,
    AV_TCP_AUDIO_EXT_ACK = 0x88,
    AV_TCP_VIDEO_ACK = 0x2B,
};

class CKRAVClient : public CKRAVCommn {
public:
    // tcpMedia: the TCP media channels may be used at all.
    CKRAVClient(CKRTermCmdIFace* iface, int tcpMedia);
    ~CKRAVClient() override;

    using CKRAVCommn::Create;
    // 1 created, 0 failed (nothing left allocated). The endpoints bind
    // localIp at port 60000 (video 60002).
    int Create(int clientKind, int roomKind, const char* localIp, const char* serverIp, int mediaPort,
               int connectOption, uint32_t accessValue);
    void Close() override;

    // Work test, value setter, frame rate and exit test: the terminal
    // supplies them. A subclass that overrides them closes in its own
    // destructor: the workers ask them until Close.
    virtual bool IsWorking() { return true; }
    virtual void SetRoomValue(uint32_t) {}
    virtual int GetFrameRate() { return 15; }
    virtual bool IsExiting() { return false; }

    // Send path; head is the 56-byte media head the terminal built.
    void PutAudio(const uint8_t* head, uint32_t len, const uint8_t* pcm);
    void PutMainVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len, const uint8_t* rgb);
    void PutViceVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len, const uint8_t* rgb,
                      const TAPE_FRAME_INFO* info);
    // The next vice frame is encoded as an intra frame.
    void ForceViceVideoIntra() { m_bViceIntra = 1; }
    bool ViceVideoIntraPending() const { return m_bViceIntra.load() != 0; }

    // Receive slots (transport queues and TCP threads); the pack stays the caller's.
    void OnReciveAudioData(int len, char* data) override;
    void OnReciveVideoData(int len, char* data) override;
    void OnAudioEvent() override {}
    void OnVideoEvent() override {}

    // Enters (flag 1) or leaves recorded-lesson mode; stops the player.
    void SetPlayVCR(int flag);

    // Lesson recording.
    int WriteEduFileHead(const char* path, uint32_t value2, uint32_t value3, uint32_t value4, uint32_t value5);
    int WriteEduFileData(uint32_t len, uint8_t* pack, uint8_t kind);
    void StopRecordEduFile();
    bool IsRecording();
    // The error (errno) of the write that ended the last recording early, 0
    // while none did. The file then holds its whole records under a
    // finished head, and WriteEduFileData gives 0 until a new start.
    int RecordError();
    // Records of one kind written since the file was opened.
    uint32_t RecordedPacks(uint8_t kind);
    // Records a command packet the player needs (media control, lesson-file
    // control, quiz); nothing when not recording or another packet.
    void RecordCommandPack(const KRMsgPack* pack);
    // The clock the recording's start, length and record gaps are read on.
    void SetRecordClock(KRClock* clock) { m_recordClock = clock ? clock : &KRSystemClock(); }

    // One mixing tick (the timer calls it every 10 ms).
    void TimerCallBack();
    // Queues one decoded block on channel 1 or 2 (head of the received pack).
    void QueueDecodedAudio(int channel, const uint8_t* head, const uint8_t* pcm, int len);
    // Queues one recorded-lesson PCM block (divided by 5 when playing).
    int OnPlayerAudio(int size, unsigned char* data);
    int OnPlayerVideo(int width, int height, unsigned char* data);

    // Frames the vice path drops after a frame of `units` NAL units at `rate`.
    static int ViceFramesToDrop(int units, int rate, int unitGapMs = 20);
    // Class of the first NAL unit of a payload: 0 key or parameter set,
    // 1 reference slice, 2 non-reference slice, 255 not recognised.
    static int NaluType(const uint8_t* data, int len);
    // Reads a room-video header into rec; the offset of the video data, or
    // -1 when the pack is malformed or too short.
    static int ParseRoomVideoHead(const uint8_t* payload, int len, RoomSeatRecord* rec);
    // Rebuilds a seat table from a record; the entry count.
    static int BuildSeatTable(const RoomSeatRecord& rec, KRVideoSeatId table[KR_ROOM_SEAT_COUNT]);

    // Uid of a seat of the last room record; -1 at or past its seat count.
    int32_t SeatRecordUid(int index);

    // State for tests and the terminal.
    bool AudioOverTcp() const { return m_bAudioUseTcp.load(); }
    bool VideoTcpOpen() const { return m_bVideoTcp.load(); }
    bool AudioTcpOpen() const { return m_bAudioTcp.load(); }
    bool UdpCheckedAudio() const { return m_bAudioChecked.load(); }
    bool UdpCheckedVideo() const { return m_bVideoChecked.load(); }
    int PlayVCR() const { return m_bPlayVCR.load(); }
    int VCRVideo() const { return m_bVCRVideo.load(); }
    CKRAVPlayer* Player() { return m_pPlayIFace; }
    // Vice geometry chosen for the last frame.
    void LastViceTarget(int* width, int* height, int* rate, int* source);
    int ViceFramesPending() const { return m_nViceDropFrames.load(); }
    // Times the vice encoder was re-controlled.
    int ViceReopens() const { return m_nViceReopens.load(); }

private:
    enum TcpIndex { TCP_AUDIO = 0, TCP_AUDIO_EXT = 1, TCP_VIDEO = 2, TCP_COUNT = 3 };

    static int SendAudioProc(int len, char* data, void* user);
    static int SendVideoProc(int len, char* data, void* user);
    static int SendViceProc(int len, char* data, void* user);
    void ThreadSendAudio(int len, const uint8_t* pcm);
    void ThreadSendVedio(int len, const uint8_t* rgb);
    void ThreadSendViceVedio(int len, const uint8_t* block);
    // The 8000 ms UDP check; true when the medium moves to TCP.
    bool UdpCheck(uint32_t& startTick, std::atomic<bool>& done, const char* passText, const char* failText);
    void SendVideoPack(int len, const uint8_t* pack);
    void SendAudioPack(int len, const uint8_t* pack);

    bool InitCodecs(int clientKind);
    void FreeCodecs();
    bool AllocBuffers();
    void FreeBuffers();

    KRSOCKET OpenTcpChannel(int index);
    void TcpRecvLoop(int index);
    void StartTcpChannels();
    void StopTcpChannels();
    void StartTimer();
    void StopTimer();
    void TimerLoop();

    void DecodeAudio(CKRAudioCodeIFace* codec, int channel, const uint8_t* pack, int len);
    void ReceiveRoomVideo(const uint8_t* pack, int len, bool halfSize);
    void ReceiveViceVideo(const uint8_t* pack, int len);
    void MixRecorded(uint8_t* pcm, int len);
    // Writes the head (Time, PackCnt) with its checksum and closes the file.
    void FinishRecordFile(uint32_t endMs) KR_REQUIRES(m_recordLock);
    void PlayRecordedAlone();

    CKRTermCmdIFace* m_pIFace;
    const int m_nTcpMedia;

    CKRThreadProcessData2* m_pSendAudioThd = nullptr;
    CKRThreadProcessData2* m_pSendVedioThd = nullptr;
    CKRThreadProcessData2* m_pSendViceVedioThd = nullptr;

    CKRAudioCodeIFace* m_AudioRoomCodec = nullptr;
    CKRAudioCodeIFace* m_PrivateAudioDeCode = nullptr;
    CKRVideoEncodeIFace* m_pVedioEncoder = nullptr;
    CKRVideoEncodeIFace* m_pViceVideoEncoder = nullptr;
    CKRVideoDecodeIFace* m_pSecondVideoDecoder = nullptr;
    CKRVideoDecodeIFace* m_pViceVideoDecoder = nullptr;
    CKRVideoDecodeIFace* m_pRoomVediodecoder = nullptr;
    CKRVideoDecodeIFace* m_pPrivateVediodecoder = nullptr;
    CKRAVPlayer* m_pPlayIFace = nullptr;

    DualQueue* m_pFirstQueue = nullptr;
    DualQueue* m_pSecondQueue = nullptr;
    DualQueue* m_pVCRQueue = nullptr;

    std::vector<uint8_t> m_audioPack;
    std::vector<uint8_t> m_videoPack;
    std::vector<uint8_t> m_vicePack;

    KRMutex m_seatLock;
    RoomSeatRecord m_roomSeat KR_GUARDED_BY(m_seatLock){};  // written on the video thread
    KRVideoSeatId m_seatTable[KR_ROOM_SEAT_COUNT]{};
    int m_nSeatCount = 0;
    CKRUnitImage m_unitImage;

    std::atomic<int> m_nClientKind{1};
    int m_nMainWidth = 0, m_nMainHeight = 0;
    int m_nUnitWidth = 0, m_nUnitHeight = 0;
    int m_nImageTransWidth = 0, m_nImageTransHeight = 0;
    int m_nQuantValue = 100;
    int m_nRoomDecWidth = 0, m_nRoomDecHeight = 0;

    std::vector<uint8_t> m_viceFrame;     // vice target picture
    std::vector<uint8_t> m_roomDecode;    // composite picture
    std::vector<uint8_t> m_unitBuf;       // one unit cut out
    std::vector<uint8_t> m_privDecode;    // private and second video
    std::vector<uint8_t> m_viceDecode;    // vice video received
    std::vector<uint8_t> m_mainEncOut;
    std::vector<uint8_t> m_viceEncOut;
    std::vector<uint8_t> m_audioDecode;  // decoded PCM of one received pack
    std::vector<uint8_t> m_mixBuf;        // recorded slot alone

    // Vice encoder and geometry state.
    int m_nViceLastRate = 0;
    int m_nViceBitBase = 100;
    int m_nViceLastSource = -1;
    std::atomic<int> m_nViceDropFrames{0};
    std::atomic<int> m_bViceIntra{0};
    std::atomic<int> m_nViceReopens{0};
    int m_nViceEncW = 0, m_nViceEncH = 0;  // size the vice encoder runs at
    uint8_t m_byViceFrameCounter = 0;
    TAPE_FRAME_INFO m_lastRegion{};
    bool m_bHaveRegion = false;
    int m_nViceTargetW = 0, m_nViceTargetH = 0, m_nViceTargetRate = 0, m_nViceTargetSource = 0;

    // UDP check.
    uint32_t m_unAudioStart = 0;
    std::atomic<bool> m_bAudioChecked{false};
    std::atomic<bool> m_bAudioUseTcp{false};
    uint32_t m_unVideoStart = 0;
    std::atomic<bool> m_bVideoChecked{false};
    std::atomic<bool> m_bVideoUseTcp{false};  // noted, never read
    uint8_t m_byAudioSeq = 0;

    // TCP media channels.
    std::string m_serverIp;
    int m_nMediaPort = 0;
    uint32_t m_unAccess = 0;
    std::atomic<bool> m_bTcpStop{true};
    std::atomic<KRSOCKET> m_tcpSock[TCP_COUNT];
    std::atomic<KRSOCKET> m_tcpPending[TCP_COUNT];  // in its handshake
    std::mutex m_tcpSendLock[TCP_COUNT];
    std::thread m_tcpThread[TCP_COUNT];
    std::atomic<bool> m_bAudioTcp{false};
    std::atomic<bool> m_bVideoTcp{false};

    // Mixing timer.
    std::thread m_timer;
    std::atomic<bool> m_bTimerStop{true};
    std::atomic<bool> m_bInTimer{false};

    // Lesson recording.
    KRMutex m_recordLock;
    // Written straight to the file (no stdio buffer), so that every failure
    // shows at the write that met it.
    int m_recordFd KR_GUARDED_BY(m_recordLock) = -1;
    int64_t m_recordEnd KR_GUARDED_BY(m_recordLock) = 0;  // end of the last whole record
    uint32_t m_unLastRecordMs KR_GUARDED_BY(m_recordLock) = 0;
    int m_recordError KR_GUARDED_BY(m_recordLock) = 0;
    uint32_t m_unRecordCount KR_GUARDED_BY(m_recordLock) = 0;
    std::array<uint32_t, 256> m_recordKinds KR_GUARDED_BY(m_recordLock){};
    uint32_t m_unRecordStart KR_GUARDED_BY(m_recordLock) = 0;
    uint32_t m_unClockA KR_GUARDED_BY(m_recordLock) = 0;
    uint32_t m_unClockB KR_GUARDED_BY(m_recordLock) = 0;
    bool m_bClockA KR_GUARDED_BY(m_recordLock) = false;
    bool m_bClockB KR_GUARDED_BY(m_recordLock) = false;
    uint32_t m_crcTable[256];
    std::atomic<KRClock*> m_recordClock{&KRSystemClock()};

    std::atomic<bool> m_bCreated{false};
    std::atomic<bool> m_bClosing{false};
    std::atomic<int> m_bPlayVCR{1};
    std::atomic<int> m_bVCRVideo{0};

    std::mutex m_createLock;
    std::mutex m_videoLock;
    std::mutex m_sendAudioLock;
    std::mutex m_sendVideoLock;
    std::mutex m_sendViceLock;
    // Receive side: the decoders are used from the transport's queues and
    // the TCP threads at once.
    std::mutex m_recvAudioLock;
    std::mutex m_recvVideoLock;
    std::mutex m_mixLock;  // the queues against a channel reset
};
