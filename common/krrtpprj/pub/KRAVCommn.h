#pragma once
// Live audio and video of one client over two RTP endpoints: audio on the
// base port, video on base + 2. Received blocks move from the endpoints'
// receive threads to one queue thread per medium; a worker makes both
// endpoints send their loss reports every 2000 ms. Derived classes handle
// the received blocks and must call Close in their own destructor.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "KREvent.h"
#include "KRMessage.h"
#include "KRRTPComm.h"
#include "KRThread.h"
#include "KRThreadSafety.h"

typedef int (*KRBlockCallback)(int len, char* data, void* user);

// A block queue with its own thread that hands each block to a callback.
class CKRThreadProcessData2 : public CKRMessage2 {
public:
    CKRThreadProcessData2() : CKRMessage2("KRAVRecv") {}
    ~CKRThreadProcessData2() override { Stop(); }
    int OnMessage(int len, char* data) override {
        KRBlockCallback cb = m_callback.load();
        return cb ? cb(len, data, m_user.load()) : 0;
    }
    void SetCallback(KRBlockCallback cb, void* user) {
        m_user = user;
        m_callback = cb;
    }

private:
    std::atomic<KRBlockCallback> m_callback{nullptr};
    std::atomic<void*> m_user{nullptr};
};

// Formats at most 4095 characters for a developer watching the program; on
// this platform they go to standard error.
void KRAVDebugOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define AV_RECV_QUEUE_LEN 1024
#define AV_WORKER_PERIOD_MS 2000

class CKRAVCommn {
public:
    CKRAVCommn();
    virtual ~CKRAVCommn();
    CKRAVCommn(const CKRAVCommn&) = delete;
    CKRAVCommn& operator=(const CKRAVCommn&) = delete;

    // 1 connected, 0 failed, -1 refused because the object is connected
    // (Close first).
    virtual int Connect(const char* localIp, const char* serverIp, int serverPort, int bindToServerPort,
                        int mediaType, int localPort);
    virtual int Create(const char* localIp, int port, const char* remoteIp, int mediaType);
    virtual void Close();
    virtual bool IsCreated();
    virtual int SendAudioData(int size, const void* data);
    virtual int SendVideoData(int size, const void* data);
    // One received block on the audio or video queue's thread, valid during the call.
    virtual void OnReciveAudioData(int len, char* data) = 0;
    virtual void OnReciveVideoData(int len, char* data) = 0;
    virtual void OnAudioEvent() = 0;
    virtual void OnVideoEvent() = 0;

    void SetRecvMode(uint8_t mode);
    // The clock of the worker's period and of both endpoints' timers (null:
    // the system's). Set before Connect or Create.
    void SetClock(KRClock* clock);

    // Transport-level recording of both endpoints' datagrams.
    void StartRecord(FILE* file, KRCriticalSection* lock, uint32_t extId, uint32_t roomId, uint32_t courseId,
                     uint32_t recorderUid);
    void SetAudioRecordSend(uint8_t on) { m_audio.SetRecordSend(on); }
    void SetAudioRecordRecv(uint8_t on) { m_audio.SetRecordRecv(on); }
    void SetVideoRecordSend(uint8_t on) { m_video.SetRecordSend(on); }
    void SetVideoRecordRecv(uint8_t on) { m_video.SetRecordRecv(on); }
    void StopRecord();

    CKRRTPComm& AudioEndpoint() { return m_audio; }
    CKRRTPComm& VideoEndpoint() { return m_video; }

private:
    class Callback : public CKRRecvCallback {
    public:
        Callback(CKRAVCommn* owner, bool audio) : m_owner(owner), m_audio(audio) {}
        void OnData(int len, const uint8_t* data) override;
        void OnEvent() override;

    private:
        CKRAVCommn* m_owner;
        bool m_audio;
    };

    static int WorkerProc(void* user);
    static void WorkerClose(void* user);
    static int AudioBlock(int len, char* data, void* user);
    static int VideoBlock(int len, char* data, void* user);
    CKRThreadProcessData2* NewQueue(bool audio);
    void DeleteQueue(std::atomic<CKRThreadProcessData2*>& q);
    void ApplyMediaType(int mediaType, bool create);
    void ClearAddresses() KR_REQUIRES(m_audioLock);
    static bool MakeAddr(const char* ip, int port, sockaddr_in* out);

    CKRThread m_worker;
    CKRRTPComm m_audio;
    CKRRTPComm m_video;
    Callback* m_audioCallback;
    Callback* m_videoCallback;
    // Sends and (re)starts of each endpoint. Taken audio first, then video.
    KRMutex m_audioLock;
    KRMutex m_videoLock;
    sockaddr_in m_local KR_GUARDED_BY(m_audioLock);  // of the endpoint being started
    sockaddr_in m_remote KR_GUARDED_BY(m_audioLock);
    std::atomic<uint16_t> m_connectedPort;  // 0: not connected
    KRClockSleep m_workerSleep;
    std::atomic<KRClock*> m_clock{&KRSystemClock()};
    std::atomic<CKRThreadProcessData2*> m_audioQueue;
    std::atomic<CKRThreadProcessData2*> m_videoQueue;
    FILE* m_recordFile;
    KRCriticalSection* m_recordLock;
    uint32_t m_recordValues[4];
    uint32_t m_recordStart;
};
