/*
 * Runs an audio and a video RTP endpoint as one connection. Received data goes from an endpoint's
 * thread through Callback::OnData into that medium's queue, whose callback passes it to
 * OnReciveAudioData or OnReciveVideoData. A worker thread drives the timers of both endpoints, and
 * sends go straight to the endpoint while m_connectedPort is nonzero. Where both locks are needed,
 * the audio lock is taken before the video lock. Recording hands one file to both endpoints and
 * rewrites its head at the end.
 */
#include "KRAVCommn.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

#include "EduFile.h"
#include "EduFileOps.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRSocket.h"

void KRAVDebugOut(const char* fmt, ...) {
    // Text beyond 4095 characters is cut off.
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    std::fputs(text, stderr);
}

void CKRAVCommn::Callback::OnData(int len, const uint8_t* data) {
    // The queue is null between the endpoint's start and the queue's creation, and again once it
    // is deleted; data arriving then is dropped.
    CKRThreadProcessData2* q = m_audio ? m_owner->m_audioQueue.load() : m_owner->m_videoQueue.load();
    if (q) q->PostDataMessage(len, data);
}

void CKRAVCommn::Callback::OnEvent() {
    if (m_audio)
        m_owner->OnAudioEvent();
    else
        m_owner->OnVideoEvent();
}

CKRAVCommn::CKRAVCommn()
    : m_worker("avtimer"),
      m_audioCallback(new Callback(this, true)),
      m_videoCallback(new Callback(this, false)),
      m_local{},
      m_remote{},
      m_connectedPort(0),
      m_audioQueue(nullptr),
      m_videoQueue(nullptr),
      m_recordFile(nullptr),
      m_recordLock(nullptr),
      m_recordValues{0, 0, 0, 0},
      m_recordStart(0) {}

CKRAVCommn::~CKRAVCommn() {
    // The endpoints were started with these callbacks, so they have to stop before the callbacks
    // are deleted.
    Close();
    delete m_audioCallback;
    delete m_videoCallback;
}

bool CKRAVCommn::MakeAddr(const char* ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    // On a null or malformed ip the result is false, with family and port already filled in.
    return ip && inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

void CKRAVCommn::ClearAddresses() {
    m_local = sockaddr_in{};
    m_remote = sockaddr_in{};
    // Port 0 is what makes SendAudioData and SendVideoData return 0 without touching an endpoint.
    m_connectedPort = 0;
}

int CKRAVCommn::AudioBlock(int len, char* data, void* user) {
    static_cast<CKRAVCommn*>(user)->OnReciveAudioData(len, data);
    return 0;
}

int CKRAVCommn::VideoBlock(int len, char* data, void* user) {
    static_cast<CKRAVCommn*>(user)->OnReciveVideoData(len, data);
    return 0;
}

// A queue is returned even when its Create fails; it then has no callback, so its blocks do not
// reach this object.
CKRThreadProcessData2* CKRAVCommn::NewQueue(bool audio) {
    auto* q = new CKRThreadProcessData2();
    if (q->Create(AV_RECV_QUEUE_LEN)) {
        q->SetCallback(audio ? &CKRAVCommn::AudioBlock : &CKRAVCommn::VideoBlock, this);
    } else {
        std::fputs("CKRThreadProcessData2 create CKRMessage fail...\n", stdout);
    }
    return q;
}

void CKRAVCommn::DeleteQueue(std::atomic<CKRThreadProcessData2*>& q) {
    // The pointer is cleared before the delete, so a later OnData sees null. An OnData that has
    // already loaded it is not held off, which is why the endpoint must be stopped first.
    delete q.exchange(nullptr);
}

void CKRAVCommn::ApplyMediaType(int mediaType, bool create) {
    // Every setting is made, so that a reconnect with another type keeps none
    // of the previous one.
    m_video.SetPoolSize(mediaType == 0 ? 2000 : RTP_DEFAULT_POOL_SIZE);
    m_video.SetAdaptiveFec(mediaType == 3 ? 1 : 0);
    // Type 1 gets 30 percent through Create but 40 through Connect. Types without a branch keep
    // 30; among them type 3 also turns on adaptive FEC.
    int redundancy = 30;
    if (mediaType == 0)
        redundancy = 60;
    else if (mediaType == 1)
        redundancy = create ? 30 : 40;
    else if (mediaType == 2)
        redundancy = 20;
    m_video.SetFecRedundancy(redundancy);
}

// Returns 1 on success, -1 when an endpoint is already running and 0 for other failures. Audio
// uses the given ports and video the ports two higher: with server port 5000, local port 6000 and
// bindToServerPort 0, audio runs 6000 to 5000 and video 6002 to 5002. Each failing step undoes the
// earlier ones in reverse.
int CKRAVCommn::Connect(const char* localIp, const char* serverIp, int serverPort, int bindToServerPort,
                        int mediaType, int localPort) {
    KRLockGuard<KRMutex> audioLock(m_audioLock);
    if (serverPort % 2 != 0) return 0;
    // Starting the running endpoints again would fail and clear the
    // addresses, silencing every send while the threads run on.
    if (m_audio.IsStarted() || m_video.IsStarted()) {
        KRLOG("QOS", 6, "Connect refused: already connected, Close first!");
        return -1;
    }
    if (!single_IsAddress(localIp) || !single_IsAddress(serverIp)) return 0;
    const int audioLocalPort = bindToServerPort ? serverPort : localPort;
    MakeAddr(localIp, audioLocalPort, &m_local);
    MakeAddr(serverIp, serverPort, &m_remote);
    RtpStartParam p{m_audioCallback, m_local, m_remote, static_cast<uint8_t>(bindToServerPort ? 1 : 0)};
    if (!m_audio.Start(p)) {
        ClearAddresses();
        return 0;
    }
    m_audio.SetFecRedundancy(60);
    m_audioQueue = NewQueue(true);

    MakeAddr(localIp, audioLocalPort + 2, &m_local);
    MakeAddr(serverIp, serverPort + 2, &m_remote);
    ApplyMediaType(mediaType, false);
    p = RtpStartParam{m_videoCallback, m_local, m_remote, static_cast<uint8_t>(bindToServerPort ? 1 : 0)};
    if (!m_video.Start(p)) {
        // The endpoint stops before its queue goes: its thread posts there.
        m_audio.Stop();
        DeleteQueue(m_audioQueue);
        ClearAddresses();
        return 0;
    }
    KRLockGuard<KRMutex> videoLock(m_videoLock);
    m_videoQueue = NewQueue(false);
    // An earlier Close leaves the sleep stopped; without the reset the new worker would leave its
    // loop at the first wait.
    m_workerSleep.Reset();
    if (!m_worker.Start(&CKRAVCommn::WorkerProc, &CKRAVCommn::WorkerClose, this)) {
        m_video.Stop();
        DeleteQueue(m_videoQueue);
        m_audio.Stop();
        DeleteQueue(m_audioQueue);
        ClearAddresses();
        return 0;
    }
    // Set last and with both locks held, so sends on either medium begin only once endpoints,
    // queues and worker are up.
    m_connectedPort = static_cast<uint16_t>(audioLocalPort + 2);
    return 1;
}

// Like Connect, but the remote port starts as 0 for both media, and the worker is started after
// the locks are released.
int CKRAVCommn::Create(const char* localIp, int port, const char* remoteIp, int mediaType) {
    if (port % 2 != 0 || !single_IsAddress(localIp) || !single_IsAddress(remoteIp)) {
        KRLOG("QOS", 6, "Param Invalid!!. ");
        return 0;
    }
    bool ok = true;
    {
        KRLockGuard<KRMutex> audioLock(m_audioLock);
        MakeAddr(localIp, port, &m_local);
        MakeAddr(remoteIp, 0, &m_remote);
        RtpStartParam p{m_audioCallback, m_local, m_remote, 0};
        if (!m_audio.Start(p)) {
            ClearAddresses();
            KRLOG("QOS", 6, "Create Failed!!. ");
            ok = false;
        }
        if (ok) {
            m_audioQueue = NewQueue(true);
            MakeAddr(localIp, port + 2, &m_local);
            ApplyMediaType(mediaType, true);
            p = RtpStartParam{m_videoCallback, m_local, m_remote, 0};
            if (!m_video.Start(p)) {
                m_audio.Stop();
                DeleteQueue(m_audioQueue);
                ClearAddresses();
                KRLOG("QOS", 6, "Create Failed!!. ");
                ok = false;
            }
        }
        if (ok) {
            KRLockGuard<KRMutex> videoLock(m_videoLock);
            m_videoQueue = NewQueue(false);
            m_connectedPort = static_cast<uint16_t>(port + 2);
        }
    }
    if (!ok) {
        // Close takes both locks itself, so it is called only after the block above has released
        // them. It also copes with a half-built connection, as DeleteQueue accepts a null queue.
        Close();
        KRLOG("QOS", 6, "CKRAVCommn::Create error!!");
        return 0;
    }
    m_workerSleep.Reset();
    if (!m_worker.Start(&CKRAVCommn::WorkerProc, &CKRAVCommn::WorkerClose, this)) {
        Close();
        KRLOG("QOS", 6, "m_thdCreateHandle::Create error!!");
        return 0;
    }
    return 1;
}

// The order matters. The worker goes first because it calls OnTimer on both endpoints; then the
// cleared port turns away new sends; then each endpoint stops before its queue is deleted, since
// its thread may still be posting there.
void CKRAVCommn::Close() {
    m_workerSleep.Stop();
    m_worker.Close();
    {
        KRLockGuard<KRMutex> audioLock(m_audioLock);
        KRLockGuard<KRMutex> videoLock(m_videoLock);
        ClearAddresses();
    }
    m_video.Stop();
    {
        KRLockGuard<KRMutex> videoLock(m_videoLock);
        DeleteQueue(m_videoQueue);
    }
    m_audio.Stop();
    {
        KRLockGuard<KRMutex> audioLock(m_audioLock);
        DeleteQueue(m_audioQueue);
    }
}

bool CKRAVCommn::IsCreated() {
    // Judged by the queues alone; whether the worker runs is not looked at.
    return m_audioQueue.load() && m_videoQueue.load();
}

int CKRAVCommn::SendAudioData(int size, const void* data) {
    KRLockGuard<KRMutex> lock(m_audioLock);
    if (m_connectedPort == 0) return 0;
    return m_audio.SendBlock(size, data);
}

int CKRAVCommn::SendVideoData(int size, const void* data) {
    KRLockGuard<KRMutex> lock(m_videoLock);
    if (m_connectedPort == 0) return 0;
    return m_video.SendBlock(size, data);
}

void CKRAVCommn::SetRecvMode(uint8_t mode) {
    m_audio.SetRecvMode(mode);
    m_video.SetRecvMode(mode);
}

void CKRAVCommn::SetClock(KRClock* clock) {
    if (!clock) clock = &KRSystemClock();
    // The worker reads this once when it starts, so a clock set later changes its pacing only
    // after a restart, while the endpoints are given it right away.
    m_clock.store(clock, std::memory_order_release);
    m_audio.SetClock(clock);
    m_video.SetClock(clock);
}

int CKRAVCommn::WorkerProc(void* user) {
    auto* self = static_cast<CKRAVCommn*>(user);
    KRClock* clock = self->m_clock.load(std::memory_order_acquire);
    uint32_t next = clock->NowMs();
    while (self->m_audioCallback && self->m_videoCallback) {
        self->m_audio.OnTimer();
        self->m_video.OnTimer();
        // Deadlines advance from the previous deadline, not from now, so the time spent in OnTimer
        // does not add up as drift. The signed difference below also holds when the tick counter
        // wraps: now 0x10 against next 0xFFFFFFF0 counts as 32 ms late.
        next += AV_WORKER_PERIOD_MS;
        // After a stall longer than a period (a suspended machine) the
        // periods start again from now instead of catching up at once.
        if (static_cast<int32_t>(clock->NowMs() - next) >= static_cast<int32_t>(AV_WORKER_PERIOD_MS))
            next = clock->NowMs();
        if (clock->SleepUntil(self->m_workerSleep, next)) break;
    }
    return 0;
}

void CKRAVCommn::WorkerClose(void* user) {
    // Ends the worker's wait, so that it can leave its loop before the period is over.
    static_cast<CKRAVCommn*>(user)->m_workerSleep.Stop();
}

// File and lock stay the caller's and are kept for StopRecord, so both must remain valid until it
// has returned.
void CKRAVCommn::StartRecord(FILE* file, KRCriticalSection* lock, uint32_t extId, uint32_t roomId,
                             uint32_t courseId, uint32_t recorderUid) {
    if (!file || !lock) return;
    m_audio.SetRecordFile(file, lock, OLD_TYPE_AUDIO);
    m_video.SetRecordFile(file, lock, OLD_TYPE_VIDEO);
    m_recordFile = file;
    m_recordLock = lock;
    m_recordValues[0] = extId;
    m_recordValues[1] = roomId;
    m_recordValues[2] = courseId;
    m_recordValues[3] = recorderUid;
    m_recordStart = GetMsTick();
    EduFileHead h{};
    h.ExtID = extId;
    h.RoomID = roomId;
    h.CourseID = courseId;
    h.RecorderUID = recorderUid;
    h.Version = EDU_FILE_VERSION;
    h.StartTick = m_recordStart;
    CKRAutoLock l(lock);
    // This first head goes to the current file position with Time and PackCnt still 0. StopRecord
    // overwrites it at offset 0, so the file has to stand at its start here.
    WriteFileHead(&h, file);
}

void CKRAVCommn::StopRecord() {
    if (!m_recordLock || !m_recordFile) return;
    // Recording is switched off in both directions before the packets are counted, and the counts
    // are read before ResetRecord is called.
    SetAudioRecordSend(0);
    SetAudioRecordRecv(0);
    SetVideoRecordSend(0);
    SetVideoRecordRecv(0);
    const int count = m_audio.GetRecordCount() + m_video.GetRecordCount();
    m_audio.ResetRecord();
    m_video.ResetRecord();
    const uint32_t end = GetMsTick();
    EduFileHead h{};
    h.ExtID = m_recordValues[0];
    h.RoomID = m_recordValues[1];
    h.CourseID = m_recordValues[2];
    h.RecorderUID = m_recordValues[3];
    // Whole seconds, rounded down: 90500 ms gives 90. The unsigned subtraction stays right across
    // one wrap of the tick counter.
    h.Time = (end - m_recordStart) / 1000;
    h.PackCnt = static_cast<uint32_t>(count);
    h.StartTick = end;
    h.Version = EDU_FILE_VERSION;
    h.CRC = 0;
    CKRAutoLock l(m_recordLock);
    // The position is put back after the head is rewritten, so that a later write continues at the
    // end of the data instead of overwriting the first packets. If ftell fails, no position is
    // restored.
    const long pos = std::ftell(m_recordFile);
    std::fseek(m_recordFile, 0, SEEK_SET);
    WriteFileHead(&h, m_recordFile);
    std::fflush(m_recordFile);
    if (pos >= 0) std::fseek(m_recordFile, pos, SEEK_SET);
}
