/*
 * Carries a terminal's sound and pictures to a media server and hands incoming ones to the
 * interface object. Callers' frames go with their head into three worker queues, whose threads
 * encode, record and send them over UDP or TCP. Incoming packs are decoded as they arrive:
 * pictures go straight to the interface, sound into slot queues that a 10 ms timer mixes. Create
 * must succeed before media flows. Close ends the timer, the TCP readers and the transport before
 * it frees the codecs; the send and receive locks make late blocks find null pointers instead of
 * freed codecs.
 */
#include "KRAVClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "EduFile.h"
#include "EduFileOps.h"
#include "KRAVPlayer.h"
#include "KRAudioIFace.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRTcpFraming.h"
#include "KRTiming.h"

namespace {

const char* kMod = "KRAVClient";

// Queued blocks carry the 56-byte head beside the media so that the
// workers never share a head with the callers.
constexpr int kHead = AVPACK_HEAD_SIZE;
// Vice block: head, rate, source, two fill bytes, width, height, pixels.
constexpr int kViceMeta = 12;
// Raw frames are big: a slow encoder must not queue seconds of them.
constexpr int kVideoQueueLen = 4;
// Unlike raw frames, audio blocks are small, so this queue may grow long before one is refused.
constexpr int kAudioQueueLen = 1024;
// A tick takes at most one slot from each of the three audio queues.
constexpr int kMixPeriodMs = 10;

using krbo::GetLe32;
using krbo::PutLe16;
using krbo::PutLe32;

// A slot is the 56-byte head, then a PCM area of AV_AUDIO_PCM_BLOCK bytes, then the used length as
// a little-endian u32.
uint8_t* SlotPcm(uint8_t* slot) {
    return slot + kHead;
}
// The length lies behind the whole PCM area and not behind the used bytes, so its place does not
// depend on its value.
uint32_t SlotLen(const uint8_t* slot) {
    return GetLe32(slot + kHead + AV_AUDIO_PCM_BLOCK);
}

// Sleeps ms in short steps while `stop` stays false.
void StopAwareSleep(int ms, const std::atomic<bool>& stop) {
    // 12 ms are slept as 5, 5 and 2, so a stop is noticed after about 5 ms at the latest.
    while (ms > 0 && !stop.load()) {
        const int step = std::min(ms, 5);
        PreciseSleep(static_cast<unsigned>(step));
        ms -= step;
    }
}

// A block in the queue's form (u32 length, then len bytes) to fill in
// place: a frame goes to its worker without a copy of its own.
uint8_t* NewQueueBlock(size_t len) {
    // Must come from malloc, because PostQueueBlock releases a refused block with free.
    auto* b = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + len));
    if (!b) {
        KRLOG(kMod, 6, "malloc is failed!!!!!!!!!!!!\n");
        return nullptr;
    }
    // The prefix counts the bytes after itself; it is what the worker later gets as len.
    const uint32_t n = static_cast<uint32_t>(len);
    std::memcpy(b, &n, sizeof(n));
    return b;
}

// Takes over the block in both cases: the queue owns it once accepted, otherwise it is freed here.
// Callers must not touch it afterwards.
void PostQueueBlock(CKRMessage2* queue, uint8_t* block) {
    if (!queue->PostOwnedBlock(block)) std::free(block);
}

}  // namespace

CKRAVClient::CKRAVClient(CKRTermCmdIFace* iface, int tcpMedia) : m_pIFace(iface), m_nTcpMedia(tcpMedia) {
    // -1 stands for no socket. The send and stop code acts on values above 0 only.
    for (auto& s : m_tcpSock) s = -1;
    for (auto& s : m_tcpPending) s = -1;
    struct Worker {
        CKRThreadProcessData2** slot;
        int len;
        KRBlockCallback cb;
    } workers[3] = {{&m_pSendAudioThd, kAudioQueueLen, &CKRAVClient::SendAudioProc},
                    {&m_pSendVedioThd, kVideoQueueLen, &CKRAVClient::SendVideoProc},
                    {&m_pSendViceVedioThd, kVideoQueueLen, &CKRAVClient::SendViceProc}};
    // A worker whose queue cannot be created keeps its object but gets no callback, so the
    // pointers are set in any case.
    for (auto& w : workers) {
        *w.slot = new CKRThreadProcessData2();
        if ((*w.slot)->Create(w.len))
            (*w.slot)->SetCallback(w.cb, this);
        else
            std::fputs("CKRThreadProcessData2 create CKRMessage fail...\n", stdout);
    }
    KRLOG(kMod, 0, "m_pSendAudioThd:0x%x   m_pSendVedioThd:0x%x   m_pSendViceVedioThd:0x%x",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSendAudioThd)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSendVedioThd)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSendViceVedioThd)));
    // Each queue moves a fixed set of slots between an empty and a full side: the decoders and the
    // player fill them, the timer drains them.
    m_pFirstQueue = CreateDualQueue(30, AV_AUDIO_SLOT_SIZE, false);
    m_pSecondQueue = CreateDualQueue(30, AV_AUDIO_SLOT_SIZE, false);
    m_pVCRQueue = CreateDualQueue(10, AV_AUDIO_SLOT_SIZE, false);
    // One pack buffer per worker, used under that worker's send lock, so the three can build packs
    // at the same time.
    m_audioPack.assign(AV_SEND_PACK_SIZE, 0);
    m_videoPack.assign(AV_SEND_PACK_SIZE, 0);
    m_vicePack.assign(AV_SEND_PACK_SIZE, 0);
    m_mixBuf.assign(AV_AUDIO_PCM_BLOCK, 0);
    // FinishRecordFile needs this table for the checksum of a recording.
    InitCrc32Table(m_crcTable);
}

CKRAVClient::~CKRAVClient() {
    Close();
    // The workers go before the buffers their handlers use.
    delete m_pSendAudioThd;
    delete m_pSendVedioThd;
    delete m_pSendViceVedioThd;
    m_pSendAudioThd = m_pSendVedioThd = m_pSendViceVedioThd = nullptr;
    // Ended after the workers because their handlers write records; a recording still open gets
    // its finished head here.
    StopRecordEduFile();
    // The slot queues go last: by now Close has ended the timer, the decoders and the player that
    // use them.
    DestroyDualQueue(&m_pFirstQueue);
    DestroyDualQueue(&m_pSecondQueue);
    DestroyDualQueue(&m_pVCRQueue);
}

// ---------------------------------------------------------------- create

bool CKRAVClient::AllocBuffers() {
    // A failed allocation leaves the vector empty instead of throwing out of Create; PutMainVideo,
    // for one, tests for an empty buffer before it queues a frame.
    auto alloc = [](std::vector<uint8_t>& v, size_t n) {
        try {
            v.assign(n, 0);
        } catch (...) {
            KRLOG(kMod, 6, "calloc failed");
            v.clear();
        }
    };
    const size_t mainBytes = static_cast<size_t>(m_nMainWidth) * m_nMainHeight * 3;
    const size_t transBytes = static_cast<size_t>(m_nImageTransWidth) * m_nImageTransHeight * 3;
    const size_t viceBytes = static_cast<size_t>(AV_VICE_MAX_WIDTH) * AV_VICE_MAX_HEIGHT * 3;
    alloc(m_viceFrame, viceBytes);
    alloc(m_roomDecode, mainBytes);
    alloc(m_unitBuf, static_cast<size_t>(m_nUnitWidth) * m_nUnitHeight * 3);
    // Shared by the second and the private decoder, so it is sized for the larger of their
    // pictures. Both decode under m_recvVideoLock, which keeps one from overwriting the other.
    alloc(m_privDecode, std::max(mainBytes, transBytes));
    alloc(m_viceDecode, viceBytes);
    alloc(m_mainEncOut, transBytes + 65536);
    alloc(m_viceEncOut, viceBytes);
    // Room for four blocks from one decode call; DecodeAudio cuts the result into single blocks.
    alloc(m_audioDecode, AV_AUDIO_PCM_BLOCK * 4);
    return true;
}

void CKRAVClient::FreeBuffers() {
    for (auto* v : {&m_viceFrame, &m_roomDecode, &m_unitBuf, &m_privDecode, &m_viceDecode, &m_mainEncOut,
                    &m_viceEncOut, &m_audioDecode}) {
        v->clear();
        // clear alone would keep the memory reserved.
        v->shrink_to_fit();
    }
}

// The loop body runs once: a failing step notes its text and breaks out to the one place that
// cleans up. Called from Create with the send and receive locks held.
bool CKRAVClient::InitCodecs(int clientKind) {
    if (m_AudioRoomCodec) KRLOG(kMod, 6, "m_AudioRoomCodec != NULL\n");
    // Keeps a frame rate of 0 away from the encoders. The vice encoder gets a third, again at
    // least 1: 12 gives 4, and 2 gives 1 instead of 0.
    const int fps = std::max(1, GetFrameRate());
    const char* fail = nullptr;
    do {
        if (!m_AudioRoomCodec) m_AudioRoomCodec = CreateAudioCodec();
        if (!m_AudioRoomCodec || !m_AudioRoomCodec->Open(2, 16, 44100, AV_AUDIO_PCM_BLOCK, 1)) {
            fail = "m_AudioRoomCodec == NULL\n";
            break;
        }
        m_PrivateAudioDeCode = CreateAudioCodec();
        if (!m_PrivateAudioDeCode || !m_PrivateAudioDeCode->Open(2, 16, 44100, AV_AUDIO_PCM_BLOCK, 1)) {
            fail = "m_PrivateAudioDeCode == NULL\n";
            break;
        }
        // The rate argument is a share of m_nQuantValue: with 500 the main encoder gets 300 and
        // the vice encoder below 250.
        m_pVedioEncoder = CreateVideoEncoder(m_nImageTransWidth, m_nImageTransHeight, fps,
                                             static_cast<int>(m_nQuantValue * 0.6), 6, 0, 1);
        if (!m_pVedioEncoder) {
            fail = "m_pVedioEncoder == NULL\n";
            break;
        }
        m_pViceVideoEncoder = CreateVideoEncoder(AV_VICE_SMALL_WIDTH, AV_VICE_SMALL_HEIGHT, std::max(1, fps / 3),
                                                 static_cast<int>(m_nQuantValue * 0.5), 15, 0, 1);
        if (!m_pViceVideoEncoder) {
            fail = "m_pViceVideoEncoder == NULL\n";
            break;
        }
        m_pSecondVideoDecoder = CreateVideoDecoder(m_nMainWidth, m_nMainHeight, 0, 0);
        if (!m_pSecondVideoDecoder) {
            fail = "m_pSecondVideoDecoder == NULL\n";
            break;
        }
        m_pViceVideoDecoder = CreateVideoDecoder(AV_VICE_MAX_WIDTH, AV_VICE_MAX_HEIGHT, 0, 0);
        if (!m_pViceVideoDecoder) {
            fail = "m_pViceVideoDecoder == NULL\n";
            break;
        }
        // Client kind 3 gets a room decoder of half the width and height, so 640 × 480 would
        // become 320 × 240.
        m_nRoomDecWidth = clientKind == 3 ? m_nMainWidth / 2 : m_nMainWidth;
        m_nRoomDecHeight = clientKind == 3 ? m_nMainHeight / 2 : m_nMainHeight;
        m_pRoomVediodecoder = CreateVideoDecoder(m_nRoomDecWidth, m_nRoomDecHeight, 0, 0);
        if (!m_pRoomVediodecoder) {
            fail = "m_pRoomVediodecoder == NULL\n";
            break;
        }
        m_pPrivateVediodecoder = CreateVideoDecoder(m_nImageTransWidth, m_nImageTransHeight, 0, 0);
        if (!m_pPrivateVediodecoder) {
            fail = "m_pPrivateVediodecoder == NULL\n";
            break;
        }
        m_pPlayIFace = new CKRAVPlayer();
        // The player takes plain callbacks and a user pointer, so these lambdas capture nothing
        // and find the object through user.
        auto video = [](void* user, int w, int h, unsigned char* data) {
            return static_cast<CKRAVClient*>(user)->OnPlayerVideo(w, h, data);
        };
        auto audio = [](void* user, int size, unsigned char* data) {
            return static_cast<CKRAVClient*>(user)->OnPlayerAudio(size, data);
        };
        if (!m_pPlayIFace->Start(AV_VICE_SMALL_WIDTH, AV_VICE_SMALL_HEIGHT, 44100.0, 16, 2, video, audio, this)) {
            fail = "m_pPlayIFace == NULL\n";
            break;
        }
    } while (false);
    m_nViceLastRate = std::max(1, fps / 3);
    m_nViceBitBase = m_nQuantValue;
    // No frame carries source -1, so the first vice frame makes the worker reopen the encoder with
    // that frame's own rate and bit rate.
    m_nViceLastSource = -1;
    m_nViceEncW = AV_VICE_SMALL_WIDTH;
    m_nViceEncH = AV_VICE_SMALL_HEIGHT;
    if (fail) {
        KRLOG(kMod, 6, "%s", fail);
        // Also undoes a set that is only partly built, so a failed Create leaves no codec behind.
        FreeCodecs();
        return false;
    }
    return true;
}

// Sets each pointer to null after freeing it, since the workers and receive handlers take a null
// codec as the sign to drop their data. The caller must hold the send and receive locks.
void CKRAVClient::FreeCodecs() {
    delete m_pPlayIFace;
    m_pPlayIFace = nullptr;
    DestroyAudioCodec(m_AudioRoomCodec);
    DestroyAudioCodec(m_PrivateAudioDeCode);
    m_AudioRoomCodec = m_PrivateAudioDeCode = nullptr;
    DestroyVideoEncoder(m_pVedioEncoder);
    DestroyVideoEncoder(m_pViceVideoEncoder);
    m_pVedioEncoder = m_pViceVideoEncoder = nullptr;
    for (auto** d : {&m_pSecondVideoDecoder, &m_pViceVideoDecoder, &m_pRoomVediodecoder, &m_pPrivateVediodecoder}) {
        DestroyVideoDecoder(*d);
        *d = nullptr;
    }
}

int CKRAVClient::Create(int clientKind, int roomKind, const char* localIp, const char* serverIp, int mediaPort,
                        int connectOption, uint32_t accessValue) {
    // Has to come before the locks: Close takes the same two mutexes, and they are not recursive.
    if (m_bCreated.load()) Close();
    // Holds off PutAudio and SetPlayVCR, while m_videoLock holds off the two video entry points.
    // Close takes the two in the same order, so they cannot block each other.
    std::lock_guard<std::mutex> create(m_createLock);
    std::lock_guard<std::mutex> video(m_videoLock);
    KRLOG(kMod, 6, "Create byTermType = %d, byRoomType = %d, local:%s, server:%s, port:%d\n", clientKind, roomKind,
          localIp ? localIp : "", serverIp ? serverIp : "", mediaPort);
    // The sizes and the rate value are read before anything is allocated, so a room kind that is
    // not known returns 0 with nothing to undo.
    if (!single_ByTypeGetVedioMainWH(roomKind, &m_nMainWidth, &m_nMainHeight)) {
        KRLOG(kMod, 6, "single_ByTypeGetVedioMainWH failed!\n");
        return 0;
    }
    if (!single_ByTypeGetVedioMinWH(roomKind, &m_nUnitWidth, &m_nUnitHeight)) {
        KRLOG(kMod, 6, "single_ByTypeGetVedioMinWH failed!\n");
        return 0;
    }
    if (!single_ByTypeGetVedioTransWH(roomKind, &m_nImageTransWidth, &m_nImageTransHeight)) {
        KRLOG(kMod, 6, "single_ByTypeGetVedioTransWH failed!\n");
        return 0;
    }
    KRLOG(kMod, 0, "single_ByTypeGetVedioTransWH m_nImageTransWidth = %d! m_nImageTransHeight =%d\n",
          m_nImageTransWidth, m_nImageTransHeight);
    if (!single_ByTypeGetVedioQV(roomKind, &m_nQuantValue)) {
        KRLOG(kMod, 6, "single_ByTypeGetVedioQV failed!\n");
        return 0;
    }
    KRLOG(kMod, 0, "single_ByTypeGetVedioQV  m_nQuantValue =%d\n", m_nQuantValue);
    // Set before the codecs, and read without a lock on the receive side, where kind 3 takes its
    // own branches.
    m_nClientKind = clientKind;
    {
        // The workers and the receive side see the codecs appear whole.
        std::scoped_lock work(m_sendAudioLock, m_sendVideoLock, m_sendViceLock, m_recvAudioLock, m_recvVideoLock);
        AllocBuffers();
        if (!InitCodecs(clientKind)) {
            KRLOG(kMod, 6, "mfInitAVCode byTermType = %d \n", clientKind);
            FreeBuffers();
            return 0;
        }
        m_bHaveRegion = false;
        m_nViceDropFrames = 0;
        m_bViceIntra = 0;
        // A new UDP check, once per Create; a worker may still be busy with
        // a block queued before.
        m_unAudioStart = m_unVideoStart = 0;
        m_bAudioChecked = m_bVideoChecked = m_bAudioUseTcp = m_bVideoUseTcp = false;
    }
    // The UDP check judges this connection alone.
    AudioEndpoint().ResetFeedbackSeen();
    VideoEndpoint().ResetFeedbackSeen();
    // The send and receive locks are free again here, so a pack that arrives while connecting can
    // be handled.
    if (Connect(localIp, serverIp, mediaPort, connectOption, 1, 60000) != 1) {
        KRLOG(kMod, 6, "CKRAVCommn::Create failed\n");
        // Packs may have come in before the connect failed, so the locks are taken again before
        // the decoders go.
        std::scoped_lock work(m_sendAudioLock, m_sendVideoLock, m_sendViceLock, m_recvAudioLock, m_recvVideoLock);
        FreeCodecs();
        FreeBuffers();
        return 0;
    }
    m_serverIp = serverIp ? serverIp : "";
    m_nMediaPort = mediaPort;
    m_unAccess = accessValue;
    m_bAudioTcp = m_bVideoTcp = false;
    // TCP needs a non-zero access value, because OpenTcpChannel presents it to the server. Without
    // one, media stays on UDP and Create still succeeds.
    if (m_nTcpMedia) {
        if (accessValue != 0)
            StartTcpChannels();
        else
            KRLOG(kMod, 6, "PassWd is invalid when call Tcp Av Service!\n");
    }
    StartTimer();
    m_bPlayVCR = 1;
    m_bVCRVideo = 0;
    // Set at the very end, so after a failed Create the next one does not call Close first.
    m_bCreated = true;
    return 1;
}

void CKRAVClient::Close() {
    // Cuts short the pauses between the units of a vice frame, so the worker gives up its lock
    // soon.
    m_bClosing = true;
    // Joined before the locks below are taken. Close must therefore not be called from an
    // interface callback on the timer or a TCP reader thread, as a thread cannot join itself.
    StopTimer();
    // The readers take the receive locks in their handlers, so joining them while holding those
    // locks could wait for ever.
    StopTcpChannels();
    // The transport's receive queues end before the decoders go.
    CKRAVCommn::Close();
    {
        std::lock_guard<std::mutex> create(m_createLock);
        std::lock_guard<std::mutex> video(m_videoLock);
        std::scoped_lock work(m_sendAudioLock, m_sendVideoLock, m_sendViceLock, m_recvAudioLock, m_recvVideoLock);
        // The player's threads call back into the mixing queues: it ends first.
        if (m_pPlayIFace) m_pPlayIFace->Stop();
        // With all five work locks held, no worker is inside an encoder; a block still in a queue
        // later finds a null pointer and is dropped.
        FreeCodecs();
        FreeBuffers();
        m_unAudioStart = m_unVideoStart = 0;
        m_bAudioChecked = m_bVideoChecked = m_bAudioUseTcp = m_bVideoUseTcp = false;
        m_bCreated = false;
    }
    m_bClosing = false;
}

// ---------------------------------------------------------------- send path

void CKRAVClient::PutAudio(const uint8_t* head, uint32_t len, const uint8_t* pcm) {
    // Keeps the codec pointer tested below from changing under a Create or Close.
    std::lock_guard<std::mutex> create(m_createLock);
    if (IsExiting()) return;
    if (!len || !head || !pcm || !m_AudioRoomCodec || !m_pSendAudioThd) {
        KRLOG(kMod, 6, "unLen:%d, pHead:%d, buf:%d, m_AudioRoomCodec:%d!\n", static_cast<int>(len), head != nullptr,
              pcm != nullptr, m_AudioRoomCodec != nullptr);
        return;
    }
    // Head and samples go into one block, so the worker reads nothing from the caller's buffers.
    // The head must have 56 readable bytes.
    std::vector<uint8_t> block(kHead + len);
    std::memcpy(block.data(), head, kHead);
    std::memcpy(block.data() + kHead, pcm, len);
    m_pSendAudioThd->PostDataMessage(static_cast<int>(block.size()), block.data());
}

// Scales the caller's 24-bit picture to the transmission size and queues it for ThreadSendVedio.
// The caller does the scaling, the worker the encoding.
void CKRAVClient::PutMainVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                               const uint8_t* rgb) {
    std::lock_guard<std::mutex> video(m_videoLock);
    if (IsExiting()) return;
    if (!len || !head || !rgb || !width || !height || !m_pVedioEncoder || m_mainEncOut.empty()) {
        KRLOG(kMod, 6, "unLen:%d, pHead:%d, buf:%d, unWidth:%d, unHeight:%d, m_pVedioEncoder:%d!\n",
              static_cast<int>(len), head != nullptr, rgb != nullptr, static_cast<int>(width),
              static_cast<int>(height), m_pVedioEncoder != nullptr);
        return;
    }
    // Worked out in 64 bits: 65536 × 65536 × 3 would wrap to 0 in 32 bits and let a short buffer
    // through.
    if (static_cast<uint64_t>(width) * height * 3 > len) {
        KRLOG(kMod, 6, "unLen:%d, pHead:%d, buf:%d, unWidth:%d, unHeight:%d, m_pVedioEncoder:%d!\n",
              static_cast<int>(len), 1, 1, static_cast<int>(width), static_cast<int>(height), 1);
        return;
    }
    // Scaled (or copied) straight into the block the worker takes.
    const size_t transBytes = static_cast<size_t>(m_nImageTransWidth) * m_nImageTransHeight * 3;
    // Holds the head and exactly one picture of the transmission size; ThreadSendVedio drops a
    // block of any other length.
    uint8_t* block = NewQueueBlock(kHead + transBytes);
    if (!block) return;
    uint8_t* frame = block + sizeof(uint32_t);
    std::memcpy(frame, head, kHead);
    BmpZoomParam p{};
    p.nSrcWidth = static_cast<int32_t>(width);
    p.nSrcHeight = static_cast<int32_t>(height);
    p.pSrcData = rgb;
    p.nDstWidth = m_nImageTransWidth;
    p.nDstHeight = m_nImageTransHeight;
    p.pDstData = frame + kHead;
    p.nBits = 24;
    if (!BmpZoom(p)) {
        KRLOG(kMod, 6, "BmpZoom failed!\n");
        // Not yet posted, so the block still belongs to this function.
        std::free(block);
        return;
    }
    PostQueueBlock(m_pSendVedioThd, block);
}

void CKRAVClient::PutViceVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                               const uint8_t* rgb, const TAPE_FRAME_INFO* info) {
    std::lock_guard<std::mutex> video(m_videoLock);
    if (IsExiting()) return;
    if (!head || !rgb || !len || !width || !height || !info || !m_pViceVideoEncoder || m_viceFrame.empty() ||
        static_cast<uint64_t>(width) * height * 3 > len) {
        KRLOG(kMod, 6, "ViceEncode param:%d,%d,%d,%d,%d,%d,%d!\n", head != nullptr, static_cast<int>(width),
              static_cast<int>(height), static_cast<int>(len), rgb != nullptr, info != nullptr,
              m_pViceVideoEncoder != nullptr);
        return;
    }
    // Rates from 1 to 25 pass; 0 and anything above 25 become 4.
    int rate = info->byFrameRate;
    if (rate == 0 || rate > 25) {
        KRLOG(kMod, 6, "FrameNum Invalid!\n");
        rate = 4;
    }
    int source = info->bySource;
    // Callers may give 0 to 3. Source 4 is made below only, so a 4 from outside counts as invalid
    // and turns into 1.
    if (source >= 4) {
        KRLOG(kMod, 6, "Current Vice Video Source Type:%d is Invalid!\n", source);
        source = 1;
    }
    int tw = AV_VICE_SMALL_WIDTH, th = AV_VICE_SMALL_HEIGHT;
    // Source 1 gets the large picture at low rates: rate 4 gives the maximum size, rate 12 the
    // small size under source 4. An invalid rate has already become 4 and so leads to the large
    // one.
    if (source == 1) {
        if (rate < 8) {
            tw = AV_VICE_MAX_WIDTH;
            th = AV_VICE_MAX_HEIGHT;
        } else {
            source = 4;
        }
    }
    const size_t targetBytes = static_cast<size_t>(tw) * th * 3;
    // m_viceFrame keeps its content between calls, so the margins around a region have to be
    // cleared only when the region or the size changes.
    uint8_t* target = m_viceFrame.data();
    // Only place and size count; a change of rate or source alone does not clear the picture.
    const bool regionChanged = !m_bHaveRegion || m_lastRegion.x != info->x || m_lastRegion.y != info->y ||
                               m_lastRegion.width != info->width || m_lastRegion.height != info->height;
    // A new target size leaves nothing of the old picture in place either.
    if (regionChanged || tw != m_nViceTargetW || th != m_nViceTargetH) std::memset(target, 0, targetBytes);
    m_lastRegion = *info;
    m_bHaveRegion = true;
    m_nViceTargetW = tw;
    m_nViceTargetH = th;
    m_nViceTargetRate = rate;
    m_nViceTargetSource = source;

    const int rw = info->width, rh = info->height, rx = info->x, ry = info->y;
    // A region that fits is copied pixel for pixel into the middle of the target, without scaling.
    if (rw > 0 && rh > 0 && rw <= tw && rh <= th) {
        // The sums are 64-bit so that a large offset cannot wrap past the test. A region that
        // leaves the source is not copied, and the target goes out as it stands.
        if (rx < 0 || ry < 0 || static_cast<int64_t>(rx) + rw > width || static_cast<int64_t>(ry) + rh > height) {
            KRLOG(kMod, 6, "ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d\n", rw, rh, rx, ry,
                  static_cast<int>(width), static_cast<int>(height));
        } else {
            // A region of 400 rows in a target of 600 starts at row 100; an odd difference leaves
            // the extra row or column at the bottom or right.
            const int top = (th - rh) / 2, left = (tw - rw) / 2;
            for (int r = 0; r < rh; ++r) {
                // Both offsets count pixels first, row times width plus column, and then 3 bytes
                // for each.
                std::memcpy(target + (static_cast<size_t>(top + r) * tw + left) * 3,
                            rgb + (static_cast<size_t>(ry + r) * width + rx) * 3, static_cast<size_t>(rw) * 3);
            }
        }
    } else if (rw > tw || rh > th) {
        // Larger than the target in at least one direction: here the whole source picture is
        // scaled to the target size.
        BmpZoomParam p{};
        p.nSrcWidth = static_cast<int32_t>(width);
        p.nSrcHeight = static_cast<int32_t>(height);
        p.pSrcData = rgb;
        p.nDstWidth = tw;
        p.nDstHeight = th;
        p.pDstData = target;
        p.nBits = 24;
        if (!BmpZoom(p)) {
            KRLOG(kMod, 6, "BmpZoom failed!\n");
            return;
        }
    } else {
        KRLOG(kMod, 6, "ROI width:%d, height:%d! DST width:%d, height:%d\n", rw, rh, tw, th);
    }
    if (info->nKeyFrame == 1) {
        KRLOG(kMod, 6, "APP Froce encode vicevideo intra frame!\n");
        // The worker answers by reopening the encoder on the next frame it takes, then clears the
        // flag.
        m_bViceIntra = 1;
    }
    // Called with m_videoLock held, so the handler must not call back into PutMainVideo,
    // PutViceVideo or LastViceTarget.
    if (source == 2) m_pIFace->onViceVideoRecive(target, tw, th);

    // The picture is copied out because m_viceFrame is drawn over by the next call, perhaps before
    // the worker has encoded this one.
    uint8_t* block = NewQueueBlock(kHead + kViceMeta + targetBytes);
    if (!block) return;
    uint8_t* h = block + sizeof(uint32_t);
    std::memset(h, 0, kHead + kViceMeta);  // fields not set below stay zero
    h[0] = AVPACK_MARKER;
    h[1] = AVMEDIA_VICE_VIDEO;
    // ReceiveViceVideo accepts only packs with 1 in this byte.
    h[3] = 1;
    // Bytes 16 to 55 come from the caller's head; of the first 16, the ones not set here are left
    // for the worker and the recorder.
    std::memcpy(h + 16, head + 16, 8);
    std::memcpy(h + 24, head + 24, 32);
    uint8_t* meta = h + kHead;
    // The rate is at most 25 and the source at most 4 by now, so both fit a byte. The worker reads
    // them to choose the encoder's settings.
    meta[0] = static_cast<uint8_t>(rate);
    meta[1] = static_cast<uint8_t>(source);
    PutLe32(meta + 4, static_cast<uint32_t>(tw));
    PutLe32(meta + 8, static_cast<uint32_t>(th));
    std::memcpy(meta + kViceMeta, target, targetBytes);
    PostQueueBlock(m_pSendViceVedioThd, block);
}

// Reports size, rate and source as the last accepted PutViceVideo settled them, after its
// corrections. A null pointer skips that value.
void CKRAVClient::LastViceTarget(int* width, int* height, int* rate, int* source) {
    std::lock_guard<std::mutex> video(m_videoLock);
    if (width) *width = m_nViceTargetW;
    if (height) *height = m_nViceTargetH;
    if (rate) *rate = m_nViceTargetRate;
    if (source) *source = m_nViceTargetSource;
}

// These three adapt the queue's plain callback to a member function: user is the object given to
// SetCallback in the constructor.
int CKRAVClient::SendAudioProc(int len, char* data, void* user) {
    static_cast<CKRAVClient*>(user)->ThreadSendAudio(len, reinterpret_cast<const uint8_t*>(data));
    return 0;
}
int CKRAVClient::SendVideoProc(int len, char* data, void* user) {
    static_cast<CKRAVClient*>(user)->ThreadSendVedio(len, reinterpret_cast<const uint8_t*>(data));
    return 0;
}
int CKRAVClient::SendViceProc(int len, char* data, void* user) {
    static_cast<CKRAVClient*>(user)->ThreadSendViceVedio(len, reinterpret_cast<const uint8_t*>(data));
    return 0;
}

// The audio and main video workers call this for each block with their own start tick and flag.
// The first call starts the clock; the first call after avUdpCheckMs gives the verdict. True comes
// back at most once between resets, when feedback was missing.
bool CKRAVClient::UdpCheck(uint32_t& startTick, std::atomic<bool>& done, const char* passText,
                           const char* failText) {
    if (done.load()) return false;
    const uint32_t now = GetMsTick();
    if (startTick == 0) {
        // 0 means not started, so a clock that happens to read 0 is stored as 1.
        startTick = now ? now : 1;
        return false;
    }
    // The signed difference survives a wrap of the tick: from 0xFFFFFF00 to 0x00000100 is 512 ms.
    if (static_cast<int32_t>(now - startTick) <= KRGetTiming().avUdpCheckMs) return false;
    done = true;
    // Both endpoints must have had feedback, so silence on the video side moves audio to TCP as
    // well.
    if (AudioEndpoint().FeedbackSeen() && VideoEndpoint().FeedbackSeen()) {
        KRLOG(kMod, 0, "%s", passText);
        return false;
    }
    KRLOG(kMod, 6, "%s", failText);
    return true;
}

// Runs on the audio worker: encodes one block behind a copy of its head, records it, then sends
// it.
void CKRAVClient::ThreadSendAudio(int len, const uint8_t* block) {
    std::lock_guard<std::mutex> lock(m_sendAudioLock);
    // A block queued before Close: no codec, and no question to the exit
    // test, whose override may already be destroyed.
    if (!m_AudioRoomCodec) return;
    if (IsExiting()) {
        KRLOG(kMod, 0, "ThreadSendAudio ExitStatus ...");
        return;
    }
    // A block of 56 bytes or fewer has a head but no samples.
    if (!IsSysRunning() || len <= kHead) return;
    uint8_t* pack = m_audioPack.data();
    std::memcpy(pack, block, kHead);
    int encLen = 0;
    m_AudioRoomCodec->Encode(block + kHead, len - kHead, pack + kHead, &encLen);
    if (encLen <= 0 || encLen > AV_SEND_PACK_SIZE - kHead) return;
    // Also writes the kind, duration and length fields into pack while a recording is open, so the
    // pack sent below carries them. The sequence number and send tick are set afterwards and are
    // not in the record.
    WriteEduFileData(static_cast<uint32_t>(kHead + encLen), pack, EDU_KIND_AUDIO);
    if (UdpCheck(m_unAudioStart, m_bAudioChecked, "Audio Send with Udp check: pass...\n",
                 "Audio Send Channel change from Udp To Tcp!!!!!\n"))
        m_bAudioUseTcp = true;
    // One byte holds the number, so it starts again at 0 after 255.
    pack[5] = m_byAudioSeq++;
    PutLe32(pack + 32, GetMsTick());
    // TCP needs both: the UDP check has failed and the audio channels are open. Until then audio
    // goes by UDP.
    if (m_bAudioUseTcp.load() && m_bAudioTcp.load())
        SendAudioPack(kHead + encLen, pack);
    else
        SendAudioData(kHead + encLen, pack);
}

// Runs on the main video worker: one picture in, one pack out for each unit the encoder returns.
void CKRAVClient::ThreadSendVedio(int len, const uint8_t* block) {
    std::lock_guard<std::mutex> lock(m_sendVideoLock);
    if (!m_pVedioEncoder || m_mainEncOut.empty()) return;  // queued before Close
    if (IsExiting()) {
        KRLOG(kMod, 0, "ThreadSendVedio ExitStatus ...");
        return;
    }
    const int frameBytes = m_nImageTransWidth * m_nImageTransHeight * 3;
    // The encoder reads a whole picture of the current size, so a block queued for another room
    // size has to be dropped here.
    if (len != kHead + frameBytes) return;
    if (UdpCheck(m_unVideoStart, m_bVideoChecked, "Main Video Send with Udp check: pass...\n",
                 "Main Video Send Channel change from Udp To Tcp!!!!!\n"))
        m_bVideoUseTcp = true;
    // The encoder writes its units end to end into m_mainEncOut and their lengths here, 100 at
    // most.
    int sizes[100] = {0};
    const int n = m_pVedioEncoder->Encode(block + kHead, 0, 100, m_mainEncOut.data(), sizes, 0);
    uint8_t* pack = m_videoPack.data();
    const uint8_t* nal = m_mainEncOut.data();
    for (int i = 0; i < n; ++i) {
        const int size = sizes[i];
        if (size <= 0) continue;
        if (size <= AV_SEND_PACK_SIZE - kHead) {
            // The head is copied afresh for each unit, because the recorder and the tick below
            // change it in pack.
            std::memcpy(pack, block, kHead);
            std::memcpy(pack + kHead, nal, static_cast<size_t>(size));
            PutLe32(pack + 32, GetMsTick());
            WriteEduFileData(static_cast<uint32_t>(kHead + size), pack, EDU_KIND_MAIN_VIDEO);
            // m_bVideoTcp falls while TcpRecvLoop reconnects, so video goes by UDP for that time.
            if (m_bVideoTcp.load())
                SendVideoPack(kHead + size, pack);
            else
                SendVideoData(kHead + size, pack);
        }
        // Advances past a unit that was too large to send as well; otherwise the units after it
        // would be read from the wrong place.
        nal += size;
    }
}

// Compares the time spent pacing one frame's units with the frame period. At rate 10 the period is
// 100 ms: 20 units with a gap of 10 ms take 200 ms, which lies between 180 and 280, so two frames
// are dropped. The result is 4 at most.
int CKRAVClient::ViceFramesToDrop(int units, int rate, int unitGapMs) {
    if (rate <= 0) return 0;
    const double t = 1000.0 / rate;
    const double d = static_cast<double>(units) * unitGapMs;
    if (d < 0.95 * t) return 0;
    if (d < 1.8 * t) return 1;
    if (d < 2.8 * t) return 2;
    if (d < 3.8 * t) return 3;
    return 4;
}

// Runs on the vice worker: brings the encoder in line with the frame's rate, source and size, then
// encodes it and sends its units with a pause after each.
void CKRAVClient::ThreadSendViceVedio(int len, const uint8_t* block) {
    std::lock_guard<std::mutex> lock(m_sendViceLock);
    if (!m_pViceVideoEncoder || m_viceEncOut.empty() || len < kHead + kViceMeta || IsExiting()) return;
    const uint8_t* meta = block + kHead;
    const int f = meta[0], s = meta[1];
    const int w = static_cast<int>(GetLe32(meta + 4)), h = static_cast<int>(GetLe32(meta + 8));
    // Ties the size in the block to the bytes that follow, so the encoder cannot read past them.
    if (static_cast<int64_t>(w) * h * 3 != len - kHead - kViceMeta) return;
    const bool big = w == AV_VICE_MAX_WIDTH && h == AV_VICE_MAX_HEIGHT;
    const int ew = big ? AV_VICE_MAX_WIDTH : AV_VICE_SMALL_WIDTH;
    const int eh = big ? AV_VICE_MAX_HEIGHT : AV_VICE_SMALL_HEIGHT;
    // Two picture sizes exist, and anything else is dropped.
    if (ew != w || eh != h) return;
    // The encoder is reopened on a new rate, source or size and when a key frame was asked for.
    if (f != m_nViceLastRate || s != m_nViceLastSource || m_bViceIntra.load() == 1 || ew != m_nViceEncW ||
        eh != m_nViceEncH) {
        // With a base of 1000, sources 1 and 4 get 1300, source 0 gets 500, source 3 gets 800 and
        // source 2 gets 900.
        double factor = 0.9;
        if (s == 1 || s == 4)
            factor = 1.3;
        else if (s == 0)
            factor = 0.5;
        else if (s == 3)
            factor = 0.8;
        const int bitRate = static_cast<int>(m_nViceBitBase * factor);
        if (m_pViceVideoEncoder->Reopen(f, bitRate, ew, eh)) {
            KRLOG(kMod, 0, "H264 Encoder control success, FrameRate = %d, nBitRate = %d, %d x %d! type:%d\n", f,
                  bitRate, ew, eh, s);
            m_nViceEncW = ew;
            m_nViceEncH = eh;
        } else {
            KRLOG(kMod, 6, "H264 Encoder control failed, FrameRate = %d, nBitRate = %d, %d x %d! type:%d\n", f,
                  bitRate, ew, eh, s);
        }
        // Noted after a failure too, so a failed change of rate is not tried again on each frame.
        // After a failed change of size m_nViceEncW and m_nViceEncH still differ, and the next
        // frame tries again.
        m_nViceLastRate = f;
        m_nViceLastSource = s;
        m_bViceIntra = 0;
        m_nViceReopens.fetch_add(1);
    }
    // The encoder is still open for another size and would read the picture wrongly.
    if (m_nViceEncW != w || m_nViceEncH != h) return;
    // Counted down after the reopen step, so a change of settings or a key frame request takes
    // effect even on a frame that is dropped.
    if (m_nViceDropFrames.load() > 0) {
        m_nViceDropFrames.fetch_sub(1);
        return;
    }
    int sizes[200] = {0};
    const int n = m_pViceVideoEncoder->Encode(meta + kViceMeta, 0, 200, m_viceEncOut.data(), sizes, 0);
    if (n <= 0) return;
    uint8_t* pack = m_vicePack.data();
    std::memcpy(pack, block, kHead);
    // The units of a frame share this number. With the unit count in byte 4 and the index in byte
    // 6 they can be put together again; 200 units at most fit a byte.
    pack[5] = static_cast<uint8_t>(++m_byViceFrameCounter);
    pack[4] = static_cast<uint8_t>(n);
    const int gap = KRGetTiming().avViceUnitGapMs;
    const uint8_t* nal = m_viceEncOut.data();
    for (int i = 0; i < n; ++i) {
        const int size = sizes[i];
        if (size <= 0) continue;
        pack[6] = static_cast<uint8_t>(i);
        std::memcpy(pack + kHead, nal, static_cast<size_t>(size));
        nal += size;
        WriteEduFileData(static_cast<uint32_t>(kHead + size), pack, EDU_KIND_VICE_VIDEO);
        PutLe32(pack + 32, GetMsTick());
        if (m_bVideoTcp.load())
            SendVideoPack(kHead + size, pack);
        else
            SendVideoData(kHead + size, pack);
        // Close must not wait for a whole frame's pacing.
        StopAwareSleep(gap, m_bClosing);
    }
    // What this frame cost in pacing is paid back by leaving out the next ones. A later frame sets
    // the count anew and does not add to it.
    const int drop = ViceFramesToDrop(n, f, gap);
    m_nViceDropFrames = drop;
    if (drop) KRLOG(kMod, 0, "The next %d frame need tobe dropped!\n", drop);
}

// The lock keeps the socket from being closed during the send and keeps packs of the main and vice
// workers from mixing. Without an open socket the pack is dropped.
void CKRAVClient::SendVideoPack(int len, const uint8_t* pack) {
    std::lock_guard<std::mutex> g(m_tcpSendLock[TCP_VIDEO]);
    const KRSOCKET s = m_tcpSock[TCP_VIDEO].load();
    if (s > 0) single_SendTcpPack(s, pack, len);
}

// Tries the first audio channel, then the second. The first lock is released before the second is
// taken, so two send locks are never held here together.
void CKRAVClient::SendAudioPack(int len, const uint8_t* pack) {
    {
        std::lock_guard<std::mutex> g(m_tcpSendLock[TCP_AUDIO]);
        const KRSOCKET s = m_tcpSock[TCP_AUDIO].load();
        if (s > 0) {
            single_SendTcpPack(s, pack, len);
            return;
        }
    }
    std::lock_guard<std::mutex> g(m_tcpSendLock[TCP_AUDIO_EXT]);
    const KRSOCKET s = m_tcpSock[TCP_AUDIO_EXT].load();
    if (s > 0) {
        KRLOG(kMod, 6, "Send audio data with the second channel!!!!");
        single_SendTcpPack(s, pack, len);
        return;
    }
    KRLOG(kMod, 6, "Two audio tcp channel are all closed!!!!");
}

// ---------------------------------------------------------------- TCP channels

KRSOCKET CKRAVClient::OpenTcpChannel(int index) {
    // These tables are indexed by channel, so their entries must stay in the order audio, audio
    // ext, video.
    static const uint8_t kinds[TCP_COUNT] = {AV_TCP_AUDIO, AV_TCP_AUDIO_EXT, AV_TCP_VIDEO};
    static const uint8_t acks[TCP_COUNT] = {AV_TCP_AUDIO_ACK, AV_TCP_AUDIO_EXT_ACK, AV_TCP_VIDEO_ACK};
    static const char* connectFail[TCP_COUNT] = {"connect server's port:%d for audio tcp channel failed!\n",
                                                 "connect server's port:%d for audio ext tcp channel failed!\n",
                                                 "connect server's port:%d for video tcp channel failed!\n"};
    static const char* sendFail[TCP_COUNT] = {"Send Audio TCP request to server failed!\n",
                                              "Send Audion ext TCP request to server failed!\n",
                                              "Send Video TCP request to server failed!\n"};
    static const char* recvFail[TCP_COUNT] = {"Recv Audio TCP request ack from server failed!\n",
                                              "Recv Audio TCP request ack from server failed!\n",
                                              "Recv Video TCP request ack from server failed!\n"};
    static const char* okText[TCP_COUNT] = {"Create Audio Tcp Channel with server success!\n",
                                            "Create Audio [ext] Tcp Channel with server success!\n",
                                            "Create Video Tcp Channel with server success!\n"};
    // Connects, sends a request and waits for the matching answer. Returns a socket that the
    // caller owns, or -1 with nothing left open.
    KRSOCKET s = single_connect(m_serverIp.c_str(), static_cast<unsigned short>(m_nMediaPort));
    if (s <= 0) {
        KRLOG("ConnectServer", 6, connectFail[index], m_nMediaPort);
        return -1;
    }
    // Published so that Close can wake a handshake that hangs.
    m_tcpPending[index] = s;
    // The pending entry is cleared before the close, so that StopTcpChannels does not pick up a
    // number that is already closed.
    auto fail = [&](const char* text) {
        if (text) KRLOG(kMod, 6, "%s", text);
        m_tcpPending[index] = -1;
        single_close(s);
        return static_cast<KRSOCKET>(-1);
    };
    // Tested after the socket is published. StopTcpChannels sets the flag before it reads the
    // pending entries, so either it sees this socket or this test sees the flag.
    if (m_bTcpStop.load()) return fail(nullptr);
    if (index != TCP_VIDEO) {
        int one = 1;
        // Small audio packs should leave at once instead of being gathered. A failure is logged
        // and the channel is used all the same.
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
            KRLOG(kMod, 6, index == TCP_AUDIO ? "setsockopt for audio tcp channel failed!\n"
                                              : "setsockopt for audio [ext] tcp channel failed!\n");
    }
    KRInitBlock req{};
    req.byCmd = kinds[index];
    // The server gets the access value from Create in the channel id field.
    req.nChannelId = static_cast<int32_t>(m_unAccess);
    if (!single_send_init(s, req)) return fail(sendFail[index]);
    KRInitBlock ack{};
    if (!single_recive_init(s, &ack, 1) || ack.byCmd != acks[index]) return fail(recvFail[index]);
    KRLOG(kMod, 0, "%s", okText[index]);
    m_tcpPending[index] = -1;
    return s;
}

// One thread per channel: reads packs, hands them to the receive handlers and, when the connection
// breaks, opens a new one until that works or a stop comes.
void CKRAVClient::TcpRecvLoop(int index) {
    static const char* closeText[TCP_COUNT] = {"TCP channel on audio is close, start recreate channel!\n",
                                               "TCP channel on audio [ext] is close! start recreate channel!\n",
                                               "TCP channel on video is close, start recreate channel!\n"};
    static const char* outText[TCP_COUNT] = {"AudioTcpRecvThreadProc out ...", "AudioTcpRecvExtThreadProc out ...",
                                             "VideoTcpRecvThreadProc out ..."};
    constexpr int kCap = 256;
    char* bufs[kCap];
    int lens[kCap];
    while (!m_bTcpStop.load() && !IsExiting()) {
        // Read again on each round because a reconnect replaces it.
        const KRSOCKET sock = m_tcpSock[index].load();
        std::fill(bufs, bufs + kCap, nullptr);
        const int n = sock > 0 ? single_RecvTcpPacks(sock, bufs, lens, kCap) : -1;
        // Looks at all entries and not just the first n, so that buffers filled by a read that
        // then failed are freed too.
        for (int i = 0; i < kCap; ++i) {
            if (!bufs[i]) continue;
            if (i < n) {
                if (index == TCP_VIDEO)
                    OnReciveVideoData(lens[i], bufs[i]);
                else
                    OnReciveAudioData(lens[i], bufs[i]);
            }
            // The buffer goes as soon as the handler returns, so handlers must decode or copy what
            // they need.
            free(bufs[i]);
        }
        if (n > 0) continue;
        while (!m_bTcpStop.load()) {
            KRLOG("RECONNECT", 6, "%s", closeText[index]);
            // Sends video by UDP meanwhile. Audio has no such switch here: SendAudioPack turns to
            // the other audio channel instead.
            if (index == TCP_VIDEO) m_bVideoTcp = false;
            {
                // Closing under the send lock keeps a sender from using the old number after it
                // has been given to something else.
                std::lock_guard<std::mutex> g(m_tcpSendLock[index]);
                const KRSOCKET old = m_tcpSock[index].exchange(-1);
                if (old > 0) single_close(old);
            }
            const KRSOCKET s = OpenTcpChannel(index);
            if (s > 0) {
                std::lock_guard<std::mutex> g(m_tcpSendLock[index]);
                // If a stop came during the handshake, the outer loop ends next and
                // StopTcpChannels closes this socket after the join.
                m_tcpSock[index] = s;
                if (index == TCP_VIDEO) m_bVideoTcp = true;
                break;
            }
            // Sleeps in short steps, so a stop does not have to wait for the whole pause.
            StopAwareSleep(KRGetTiming().avTcpReopenMs, m_bTcpStop);
        }
    }
    KRLOG(kMod, 0, "%s", outText[index]);
}

void CKRAVClient::StartTcpChannels() {
    m_bTcpStop = false;
    // Raised before the channels open and lowered for those that fail, so that a reader thread
    // that loses its channel early can lower the video flag itself.
    m_bAudioTcp = true;
    m_bVideoTcp = true;
    for (int i = 0; i < TCP_COUNT; ++i) {
        const KRSOCKET s = OpenTcpChannel(i);
        bool ok = s > 0;
        if (ok) {
            m_tcpSock[i] = s;
            try {
                // Starting a thread can throw; the socket is then withdrawn and closed, as no
                // reader would ever serve it.
                m_tcpThread[i] = std::thread([this, i] { TcpRecvLoop(i); });
            } catch (...) {
                ok = false;
                m_tcpSock[i] = -1;
                single_close(s);
            }
        }
        // One failed audio channel is enough to keep audio on UDP. A channel that fails here gets
        // no thread and is not tried again before the next Create.
        if (!ok) {
            if (i == TCP_VIDEO)
                m_bVideoTcp = false;
            else
                m_bAudioTcp = false;
        }
    }
}

void CKRAVClient::StopTcpChannels() {
    // Set before the sockets are shut down, so a reader that wakes up leaves its loop instead of
    // reconnecting.
    m_bTcpStop = true;
    for (int i = 0; i < TCP_COUNT; ++i) {
        // shutdown wakes a read or a handshake; the socket is closed after the join.
        const KRSOCKET p = m_tcpPending[i].load();
        if (p > 0) shutdown(p, SHUT_RDWR);
        const KRSOCKET s = m_tcpSock[i].load();
        if (s > 0) shutdown(s, SHUT_RDWR);
    }
    for (auto& t : m_tcpThread)
        if (t.joinable()) t.join();
    for (int i = 0; i < TCP_COUNT; ++i) {
        // The readers are gone by now, but a worker may still be sending, so the close takes the
        // send lock.
        std::lock_guard<std::mutex> g(m_tcpSendLock[i]);
        const KRSOCKET s = m_tcpSock[i].exchange(-1);
        if (s > 0) single_close(s);
    }
    m_bAudioTcp = false;
    m_bVideoTcp = false;
}

// ---------------------------------------------------------------- receive path

void CKRAVClient::OnReciveAudioData(int len, char* data) {
    // All fields read below lie in the 56-byte head, so a shorter pack is refused.
    if (len < kHead || !data) return;
    const auto* pack = reinterpret_cast<const uint8_t*>(data);
    const int type = pack[1] & AVMEDIA_TYPE_MASK;
    // Keeps Create and Close from replacing the decoders meanwhile. The interface callbacks below
    // run with it held.
    std::lock_guard<std::mutex> lock(m_recvAudioLock);
    switch (type) {
    case AVMEDIA_AV:
        // The two kinds of live sound go to separate queues, 1 and 2, which the timer later mixes
        // or chooses between.
        DecodeAudio(m_AudioRoomCodec, 1, pack, len);
        break;
    case AVMEDIA_SINGLE:
        if (m_nClientKind.load() == 3) {
            KRLOG(kMod, 0, "Android client recv room ext audio data!\n");
            break;
        }
        DecodeAudio(m_PrivateAudioDeCode, 2, pack, len);
        break;
    case AVMEDIA_PROGRESS:
        // Such a pack carries no sound: with this mark in byte 7, bytes 16 to 19 hold the progress
        // value.
        if (pack[7] == EDU_KIND_RESTART)
            m_pIFace->OnLessonFileProgress(GetLe32(pack + 16));
        else
            KRLOG(kMod, 6, "OnReciveAudioData recv invalid audio pack type   %d!\n", type);
        break;
    default:
        KRLOG(kMod, 6, "OnReciveAudioData recv invalid audio pack type   %d!\n", type);
        break;
    }
}

// Decodes one pack and cuts the result into slot-sized pieces; two and a half blocks of PCM become
// two full slots and one half-filled.
void CKRAVClient::DecodeAudio(CKRAudioCodeIFace* codec, int channel, const uint8_t* pack, int len) {
    if (!codec || m_audioDecode.empty() || len <= kHead) return;
    int pcmLen = 0;
    codec->Decode(pack + kHead, len - kHead, m_audioDecode.data(), &pcmLen, static_cast<int>(m_audioDecode.size()));
    for (int off = 0; off < pcmLen; off += AV_AUDIO_PCM_BLOCK)
        QueueDecodedAudio(channel, pack, m_audioDecode.data() + off, std::min(AV_AUDIO_PCM_BLOCK, pcmLen - off));
}

void CKRAVClient::QueueDecodedAudio(int channel, const uint8_t* head, const uint8_t* pcm, int len) {
    DualQueue* q = channel == 1 ? m_pFirstQueue : m_pSecondQueue;
    if (!q || !pcm || len <= 0) return;
    // The slot queues are shared with the timer and the player, and all three work on them under
    // this lock.
    std::lock_guard<std::mutex> lock(m_mixLock);
    uint8_t* slot = GetEmptyPack(q);
    // No empty slot means the timer has fallen behind. All waiting slots are emptied and the new
    // block is lost as well, so the next one starts a fresh queue.
    if (!slot) {
        KRLOG(kMod, 0,
              channel == 1 ? "AudioPalyCallBack GetEmptyPack ptPack == NULL ... put FullPack into EmptyPack"
                           : "AudioPalyCallBackExt GetEmptyPack ptPack == NULL ... put FullPack into EmptyPack");
        // The channel restarts from silence rather than block the decoder.
        while (uint8_t* full = GetFullPack(q)) {
            std::memset(full, 0, AV_AUDIO_SLOT_SIZE);
            PutEmptyPack(q, full);
        }
        return;
    }
    const int n = std::min(len, AV_AUDIO_PCM_BLOCK);
    if (head)
        std::memcpy(slot, head, kHead);
    else
        std::memset(slot, 0, kHead);
    std::memcpy(SlotPcm(slot), pcm, static_cast<size_t>(n));
    // A short block keeps its true length here, and the timer treats it differently from a full
    // one.
    PutLe32(slot + kHead + AV_AUDIO_PCM_BLOCK, static_cast<uint32_t>(n));
    PutFullPack(q, slot);
}

// Judges the first unit of the data by the byte after its start code. In H.264 0x41 and 0x01 are
// both ordinary slices, but 0x01 is marked as not used for reference: result 2, which
// ReceiveViceVideo leaves out for client kind 3. 0 stands for parameter sets, SEI or an IDR slice,
// 255 for anything else.
int CKRAVClient::NaluType(const uint8_t* d, int len) {
    if (d && len > 5) {
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
            if (d[4] == 0x41) return 1;
            if (d[4] == 0x67 || d[4] == 0x68) return 0;
            if (d[4] == 0x01) return 2;
        } else if (d[0] == 0 && d[1] == 0 && d[2] == 1) {
            if (d[3] == 0x06 || d[3] == 0x65) return 0;
            if (d[3] == 0x41) return 1;
            if (d[3] == 0x01) return 2;
        }
    }
    KRLOG("NaluType", 6, "Invalid NALU found！nLen:%d\n", len);
    return 255;
}

// Reads the seat data in front of the room picture and returns the offset at which the picture
// starts, or -1 if the data is too short or has too many seats.
int CKRAVClient::ParseRoomVideoHead(const uint8_t* p, int len, RoomSeatRecord* rec) {
    if (!p || len < 4 || !rec) return -1;
    const int c = p[0];
    if (c > KR_ROOM_SEAT_COUNT) return -1;
    // A count of 0 marks the other form, in which the whole record lies there as a fixed-size
    // structure.
    if (c == 0) {
        if (len < static_cast<int>(sizeof(RoomSeatRecord))) return -1;
        *rec = RoomSeatRecordFromBytes(p);
        return static_cast<int>(sizeof(RoomSeatRecord));
    }
    // Three words, 4 bytes of uid and 1 byte of value per seat, the room value and the text
    // length: 14 + 5c bytes.
    const int fixed = 14 + 5 * c;
    if (len < fixed) return -1;
    const int n = p[13 + 5 * c];
    // The text is padded to a multiple of 4: with 3 seats and 6 bytes of text, 29 + 6 = 35 becomes
    // 36.
    const int end = (fixed + n + 3) & ~3;
    if (len < end) return -1;
    RoomSeatRecord r{};
    r.unWord0 = GetLe32(p);
    r.unValue = GetLe32(p + 4);
    r.unId = GetLe32(p + 8);
    for (int j = 0; j < c; ++j) r.unSeatUid[j] = GetLe32(p + 12 + 4 * j);
    std::memcpy(r.bySeatValue, p + 12 + 4 * c, static_cast<size_t>(c));
    r.byRoomValue = p[12 + 5 * c];
    r.byTextLen = static_cast<uint8_t>(n);
    // Keeps 64 bytes of text at most, while the returned offset still passes over all n.
    std::memcpy(r.szText, p + fixed, static_cast<size_t>(std::min(n, 64)));
    *rec = r;
    return end;
}

// Packs the occupied seats to the front of the table and returns their number. An entry keeps its
// seat index, since its place in the table can differ from it.
int CKRAVClient::BuildSeatTable(const RoomSeatRecord& rec, KRVideoSeatId table[KR_ROOM_SEAT_COUNT]) {
    const int c = std::min<int>(rec.unWord0 & 0xFF, KR_ROOM_SEAT_COUNT);
    const int special = (rec.unWord0 >> 16) & 0xFF;
    int count = 0;
    std::memset(table, 0, sizeof(KRVideoSeatId) * KR_ROOM_SEAT_COUNT);
    for (int j = 0; j < c; ++j) {
        const uint32_t uid = rec.unSeatUid[j];
        // Both 0 and 0xFFFFFFFF mark a seat without a person.
        if (uid == 0 || uid == 0xFFFFFFFFu) continue;
        static const uint16_t firstKinds[4] = {1, 2, 3, 6};
        // The first four seats have fixed kinds; from seat 4 on the kind is 5, or 4 for the seat
        // named in bits 16 to 23 of the first word. With six seats and 5 named there, the kinds
        // are 1, 2, 3, 6, 5, 4.
        uint16_t kind = j < 4 ? firstKinds[j] : static_cast<uint16_t>(j == special ? 4 : 5);
        table[count++] = KRVideoSeatId{kind, static_cast<uint16_t>(j), uid};
    }
    return count;
}

void CKRAVClient::OnReciveVideoData(int len, char* data) {
    if (len < kHead || !data) return;
    const auto* pack = reinterpret_cast<const uint8_t*>(data);
    const int type = pack[1] & AVMEDIA_TYPE_MASK;
    const int kind = m_nClientKind.load();
    // Guards the decoders, their output buffers and the seat table; the interface callbacks run
    // with it held and get pointers into those buffers.
    std::lock_guard<std::mutex> lock(m_recvVideoLock);
    switch (type) {
    case AVMEDIA_MAIN_VIDEO_PLAYBACK: {
        if (!m_pPrivateVediodecoder || m_privDecode.empty()) break;
        int w = 0, h = 0;
        const int size = m_pPrivateVediodecoder->Decode(pack + kHead, len - kHead, m_privDecode.data(),
                                                        static_cast<int>(m_privDecode.size()), &w, &h);
        // Passes on a picture only if the decoder's byte count matches a full 24-bit picture of
        // the size it reports.
        if (size > 0 && static_cast<int64_t>(w) * h * 3 == size)
            m_pIFace->OnPrivateVideo(GetLe32(pack + 16), static_cast<uint32_t>(size), m_privDecode.data(), w,
                                     h, GetLe32(pack + 32));
        break;
    }
    case AVMEDIA_AV:
        ReceiveRoomVideo(pack, len, false);
        break;
    case AVMEDIA_VICE_VIDEO:
        ReceiveViceVideo(pack, len);
        break;
    case AVMEDIA_SMALL_VIDEO:
        if (kind == 3) ReceiveRoomVideo(pack, len, true);
        break;
    case AVMEDIA_SINGLE: {
        if (kind == 3 || !m_pSecondVideoDecoder || m_privDecode.empty()) break;
        int w = 0, h = 0;
        const int size = m_pSecondVideoDecoder->Decode(pack + kHead, len - kHead, m_privDecode.data(),
                                                       static_cast<int>(m_privDecode.size()), &w, &h);
        if (size > 0 && static_cast<int64_t>(w) * h * 3 == size) {
            // A copy of the table's second entry that takes its uid from this pack, so the table
            // itself stays as the room data set it.
            KRVideoSeatId id = m_seatTable[1];
            id.unUid = GetLe32(pack + 20);
            KRVideoFrameInfo f{static_cast<uint32_t>(size), m_privDecode.data(), static_cast<uint16_t>(w),
                               static_cast<uint16_t>(h)};
            m_pIFace->OnMemberVideo(&id, &f, 1, GetLe32(pack + 32));
        }
        break;
    }
    case AVMEDIA_LESSON_STREAM: {
        // In self video mode a cleared m_bPlayVCR discards the stream before it is recorded or
        // played.
        if (m_bPlayVCR.load() == 0 && m_pIFace->IsSelfVideoMode()) {
            KRLOG(kMod, 6, "m_bPlayVCR is FALSE!\n");
            break;
        }
        if (IsRecording()) {
            // The recorder writes fields into the head, so it gets a copy and the received pack
            // stays as it came.
            std::vector<uint8_t> copy(pack, pack + len);
            WriteEduFileData(static_cast<uint32_t>(len), copy.data(), EDU_KIND_STREAM);
        }
        // A payload of eight 0xFF bytes goes into the recording but not to the player.
        if (len == kHead + 8) {
            static const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            if (std::memcmp(pack + kHead, ff, 8) == 0) break;
        }
        if (m_pPlayIFace) {
            const uint32_t value = GetLe32(pack + 24);
            // The player gets the payload with the values from bytes 20 and 24 and the top bit of
            // the type byte, which the type mask took off above.
            m_pPlayIFace->AddData(len - kHead, pack + kHead, static_cast<int>(GetLe32(pack + 20)),
                                  (pack[1] >> 7) & 1, static_cast<int>(value));
            // The last pack of a stream says so: the player may then end it as complete.
            if (value == 0xFFFFFFFFu) m_pPlayIFace->SetStreamEnd();
        }
        break;
    }
    default:
        KRLOG(kMod, 6, "Recv invalid video type:%d!\n", type);
        break;
    }
}

// Updates the seat data first, then decodes the picture, which shows either one person or a grid
// of all seats.
void CKRAVClient::ReceiveRoomVideo(const uint8_t* pack, int len, bool halfSize) {
    RoomSeatRecord rec{};
    const int off = ParseRoomVideoHead(pack + kHead, len - kHead, &rec);
    if (off < 0) {
        KRLOG(kMod, 6, "Get room info from video avpack failed!\n");
        return;
    }
    {
        // SeatRecordUid reads this record from other threads, so it is replaced under a lock of
        // its own.
        KRLockGuard<KRMutex> lk(m_seatLock);
        m_roomSeat = rec;
    }
    m_pIFace->OnAllSeatStatus(&rec);
    SetRoomValue(GetLe32(pack + 20));
    m_nSeatCount = BuildSeatTable(rec, m_seatTable);
    // In self video mode the seat data is still kept up to date, but the picture is not decoded.
    if (m_pIFace->IsSelfVideoMode()) return;
    if (!m_pRoomVediodecoder || m_roomDecode.empty()) return;
    int w = 0, h = 0;
    const int size = m_pRoomVediodecoder->Decode(pack + kHead + off, len - kHead - off, m_roomDecode.data(),
                                                 static_cast<int>(m_roomDecode.size()), &w, &h);
    if (size <= 0 || static_cast<int64_t>(w) * h * 3 != size) return;
    const uint32_t tick = GetLe32(pack + 32);
    // A picture of exactly the transmission size shows a single person and goes to the first entry
    // of the table.
    if (size == m_nImageTransWidth * m_nImageTransHeight * 3) {
        if (m_nSeatCount > 0 && m_seatTable[0].unUid != 0) {
            KRVideoFrameInfo f{static_cast<uint32_t>(size), m_roomDecode.data(), static_cast<uint16_t>(w),
                               static_cast<uint16_t>(h)};
            m_pIFace->OnMemberVideo(&m_seatTable[0], &f, 1, tick);
        }
        return;
    }
    // A composite: cut each seat's unit out of the picture as decoded.
    const int mainW = halfSize ? m_nMainWidth / 2 : m_nMainWidth;
    const int mainH = halfSize ? m_nMainHeight / 2 : m_nMainHeight;
    const int unitW = halfSize ? m_nUnitWidth / 2 : m_nUnitWidth;
    const int unitH = halfSize ? m_nUnitHeight / 2 : m_nUnitHeight;
    // A picture of another size than the expected grid would be cut in the wrong places, so it is
    // dropped.
    if (w != mainW || h != mainH || unitW <= 0 || unitH <= 0) return;
    m_unitImage.SetImage(mainW, mainH, unitW, unitH, m_roomDecode.data());
    const int units = m_unitImage.Columns() * m_unitImage.Rows();
    for (int i = 0; i < m_nSeatCount; ++i) {
        const KRVideoSeatId& id = m_seatTable[i];
        // The seat index is also the unit's number in the grid: with 3 × 3 units, indexes 0 to 8
        // can be cut out.
        if (id.unUid == 0 || id.shId1 >= units) continue;
        if (m_unitImage.GetUnitRGB24(m_unitBuf.data(), id.shId1) != 0) continue;
        // All seats share m_unitBuf, so the handler must have used or copied the pixels before it
        // returns.
        KRVideoFrameInfo f{static_cast<uint32_t>(unitW * unitH * 3), m_unitBuf.data(), static_cast<uint16_t>(unitW),
                           static_cast<uint16_t>(unitH)};
        m_pIFace->OnMemberVideo(&id, &f, 1, 0);
    }
}

void CKRAVClient::ReceiveViceVideo(const uint8_t* pack, int len) {
    // While the player shows recorded pictures, live vice video is dropped, as both go to the same
    // callback.
    if (m_bVCRVideo.load()) {
        KRLOG(kMod, 0, "m_bVCRVideo is TRUE...");
        return;
    }
    if (m_nClientKind.load() == 3) {
        if (pack[3] != 1) {
            KRLOG(kMod, 6, "recv invalid vicevideo with type:%d!\n", pack[3]);
            return;
        }
        // These slices serve no other picture as a reference, so leaving them out saves decoding
        // without harming the next one.
        if (NaluType(pack + kHead, len - kHead) == 2) return;
    }
    if (pack[3] != 1) {
        KRLOG(kMod, 6, "recv invalid vicevideo from:%d!\n", static_cast<int>(GetLe32(pack + 16)));
        return;
    }
    if (!m_pViceVideoDecoder || m_viceDecode.empty()) return;
    int w = 0, h = 0;
    const int size = m_pViceVideoDecoder->Decode(pack + kHead, len - kHead, m_viceDecode.data(),
                                                 static_cast<int>(m_viceDecode.size()), &w, &h);
    if (size > 0 && static_cast<int64_t>(w) * h * 3 == size) m_pIFace->onViceVideoRecive(m_viceDecode.data(), w, h);
}

// ---------------------------------------------------------------- recorded lessons

int32_t CKRAVClient::SeatRecordUid(int index) {
    // Returns -1 for an index outside the current seat count, and also for a seat whose uid is
    // 0xFFFFFFFF.
    KRLockGuard<KRMutex> lk(m_seatLock);
    const int count = static_cast<int>(m_roomSeat.unWord0 & 0xFF);
    if (index < 0 || index >= KR_ROOM_SEAT_COUNT || index >= count) return -1;
    return static_cast<int32_t>(m_roomSeat.unSeatUid[index]);
}

void CKRAVClient::SetPlayVCR(int flag) {
    std::lock_guard<std::mutex> create(m_createLock);
    // The flag counts only in self video mode; otherwise recorded sound stays switched on.
    m_bPlayVCR = m_pIFace->IsSelfVideoMode() ? flag : 1;
    m_bVCRVideo = 0;
    // Stop waits for the player's decode thread, so this function must not be called from a player
    // callback.
    if (m_pPlayIFace) m_pPlayIFace->Stop();
}

// Called on the player's thread in two ways: without data size is a state code, with data it is
// the byte count of 16-bit samples.
int CKRAVClient::OnPlayerAudio(int size, unsigned char* data) {
    if (!data) {
        // The player's end calls: 255 a stream that ran to its end, 254 one broken off.
        const int code = size >= 254 ? static_cast<int8_t>(size) : size;
        // As a signed byte 255 is -1 and 254 is -2. Both let live vice pictures through again, but
        // only -1 is reported as a finished playback.
        if (code < 0) {
            m_bVCRVideo = 0;
            // This runs on the player's decode thread: Stop would wait for
            // that very thread, so only the ended stream's waiting chunks go.
            if (m_pPlayIFace) m_pPlayIFace->DropEndedChunks();
            if (code == -1) m_pIFace->OnMediaPlayEnd(1);
        } else if (code == 1) {
            m_pIFace->OnMediaPlaying(0);
        }
        return 0;
    }
    if (size <= 0 || !m_bPlayVCR.load() || !m_pVCRQueue) return 0;
    std::lock_guard<std::mutex> lock(m_mixLock);
    uint8_t* slot = GetEmptyPack(m_pVCRQueue);
    if (!slot) return 0;  // dropped: the queue is full
    // Rounded down to whole samples, so 7 bytes count as 6. What exceeds one slot is cut off.
    const int n = std::min(size, AV_AUDIO_PCM_BLOCK) / 2 * 2;
    std::memset(slot, 0, kHead);
    auto* out = reinterpret_cast<int16_t*>(SlotPcm(slot));
    for (int i = 0; i < n / 2; ++i) {
        int16_t v;
        // Copied bytewise because data need not be aligned for 16-bit reads.
        std::memcpy(&v, data + 2 * i, 2);
        // A fifth of the level, so 10000 becomes 2000.
        out[i] = static_cast<int16_t>(v / 5);
    }
    PutLe32(slot + kHead + AV_AUDIO_PCM_BLOCK, static_cast<uint32_t>(n));
    PutFullPack(m_pVCRQueue, slot);
    return 0;
}

int CKRAVClient::OnPlayerVideo(int width, int height, unsigned char* data) {
    // No size and no data announces the first picture: live vice video is held back from here
    // until the stream ends or SetPlayVCR is called.
    if (width == 0 && height == 0 && !data) {
        m_pIFace->OnMediaPlaying(1);
        m_bVCRVideo = 1;
        return 0;
    }
    if (data && width > 0 && height > 0) m_pIFace->onViceVideoRecive(data, width, height);
    return 0;
}

// ---------------------------------------------------------------- mixing

void CKRAVClient::MixRecorded(uint8_t* pcm, int len) {
    uint8_t* r = GetFullPack(m_pVCRQueue);
    if (!r) return;
    // The shorter of both lengths, so neither buffer is overrun; the rest of pcm stays as it was.
    const int n = std::min<int>(len, static_cast<int>(SlotLen(r)));
    MixSample16(n, reinterpret_cast<int16_t*>(pcm), reinterpret_cast<const int16_t*>(SlotPcm(r)));
    PutEmptyPack(m_pVCRQueue, r);
}

// Plays a recorded slot with its own length when there is no usable live sound in this tick.
void CKRAVClient::PlayRecordedAlone() {
    uint8_t* r = GetFullPack(m_pVCRQueue);
    if (!r) return;
    m_pIFace->OnAudioPlay(0, SlotLen(r), SlotPcm(r));
    PutEmptyPack(m_pVCRQueue, r);
}

void CKRAVClient::TimerCallBack() {
    // A second call during a running one returns at once instead of waiting for the lock.
    if (m_bInTimer.exchange(true)) {
        KRLOG(kMod, 6, "TimerCallBack return because of the last is still running!\n");
        return;
    }
    // The interface is called with this lock held. A handler that waits for the player's thread
    // could block for ever, since OnPlayerAudio needs the lock too.
    std::lock_guard<std::mutex> lock(m_mixLock);
    if (m_pFirstQueue && m_pSecondQueue && m_pVCRQueue) {
        uint8_t* a = GetFullPack(m_pFirstQueue);
        if (a) m_pIFace->OnPlayTimeFirst(GetLe32(a + 32));
        // In self video mode one live channel plays: the first if it has a slot, otherwise the
        // second. They are not mixed, so the second's slots stay queued meanwhile.
        if (m_pIFace->IsSelfVideoMode()) {
            if (a) {
                MixRecorded(SlotPcm(a), AV_AUDIO_PCM_BLOCK);
                m_pIFace->OnAudioPlay(0, AV_AUDIO_PCM_BLOCK, SlotPcm(a));
                PutEmptyPack(m_pFirstQueue, a);
            } else if (uint8_t* b = GetFullPack(m_pSecondQueue)) {
                m_pIFace->OnPlayTimeSecond(GetLe32(b + 32));
                // A short block is not played; the recorded sound takes its place so that it does
                // not pause.
                if (SlotLen(b) == AV_AUDIO_PCM_BLOCK) {
                    MixRecorded(SlotPcm(b), AV_AUDIO_PCM_BLOCK);
                    m_pIFace->OnAudioPlay(0, AV_AUDIO_PCM_BLOCK, SlotPcm(b));
                } else {
                    KRLOG(kMod, 6, "Second audio channel len:%d!\n", static_cast<int>(SlotLen(b)));
                    PlayRecordedAlone();
                }
                PutEmptyPack(m_pSecondQueue, b);
            } else {
                PlayRecordedAlone();
            }
        } else if (a && SlotLen(a) == AV_AUDIO_PCM_BLOCK) {
            // Outside self video mode the second channel is added to the first, in the first one's
            // slot, and the recorded sound on top.
            if (uint8_t* b = GetFullPack(m_pSecondQueue)) {
                MixSample16(static_cast<int>(SlotLen(b)), reinterpret_cast<int16_t*>(SlotPcm(a)),
                            reinterpret_cast<const int16_t*>(SlotPcm(b)));
                m_pIFace->OnPlayTimeSecond(GetLe32(b + 32));
                PutEmptyPack(m_pSecondQueue, b);
            }
            MixRecorded(SlotPcm(a), AV_AUDIO_PCM_BLOCK);
            m_pIFace->OnAudioPlay(0, AV_AUDIO_PCM_BLOCK, SlotPcm(a));
            PutEmptyPack(m_pFirstQueue, a);
        } else if (a) {
            // A short first block is thrown away, and the second channel keeps its slot for the
            // next tick.
            KRLOG(kMod, 6, "Frist audio channel len:%d!\n", static_cast<int>(SlotLen(a)));
            PlayRecordedAlone();
            PutEmptyPack(m_pFirstQueue, a);
        } else {
            PlayRecordedAlone();
        }
    }
    m_bInTimer = false;
}

void CKRAVClient::StartTimer() {
    // Assigning to a std::thread that is still joinable would end the program, so an earlier timer
    // is joined first.
    StopTimer();
    m_bTimerStop = false;
    m_timer = std::thread([this] { TimerLoop(); });
}

void CKRAVClient::StopTimer() {
    // The loop sees the flag after its current sleep, so the join takes about one period plus a
    // running tick.
    m_bTimerStop = true;
    if (m_timer.joinable()) m_timer.join();
}

void CKRAVClient::TimerLoop() {
    auto add = [](timespec& t, long ms) {
        // Carries into the seconds: 995 ms plus 10 ms becomes one second more and 5 ms.
        t.tv_nsec += ms * 1000000L;
        while (t.tv_nsec >= 1000000000L) {
            t.tv_nsec -= 1000000000L;
            ++t.tv_sec;
        }
    };
    auto before = [](const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    // The deadlines are absolute times, so the length of a tick does not add up to a drift.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    add(next, kMixPeriodMs);
    while (!m_bTimerStop.load()) {
        // A signal can end the sleep early; the same deadline is then waited for again.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (m_bTimerStop.load()) break;
        TimerCallBack();
        add(next, kMixPeriodMs);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // If the deadline was 110 and the tick ends at 137, next moves from 120 over 130 to 140,
        // and the missed ticks are not made up.
        if (before(next, now)) {
            // The tick overran its period: the ticks it covered are skipped.
            KRLOG(kMod, 6, "TimerCallBack return because of the last is still running!\n");
            while (before(next, now)) add(next, kMixPeriodMs);
        }
    }
}

// ---------------------------------------------------------------- recording

bool CKRAVClient::IsRecording() {
    KRLockGuard<KRMutex> lock(m_recordLock);
    return m_recordFd >= 0;
}

// The errno of the write that ended a recording, or 0; starting a new file clears it.
int CKRAVClient::RecordError() {
    KRLockGuard<KRMutex> lock(m_recordLock);
    return m_recordError;
}

// Starts a recording file with a provisional head; FinishRecordFile later fills in duration, pack
// count and checksum. Returns 1 on success, otherwise 0.
int CKRAVClient::WriteEduFileHead(const char* path, uint32_t value2, uint32_t value3, uint32_t value4,
                                  uint32_t value5) {
    KRLockGuard<KRMutex> lock(m_recordLock);
    m_unRecordCount = 0;
    m_recordKinds.fill(0);
    m_unRecordStart = 0;
    m_recordError = 0;
    // Makes the first record of each clock group start with duration 0.
    m_bClockA = m_bClockB = false;
    if (!path) {
        KRLOG(kMod, 6, "WriteEduFileHead szFileName is 0x%08x", 0u);
        return 0;
    }
    if (m_recordFd >= 0) {
        close(m_recordFd);
        m_recordFd = -1;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        KRLOG(kMod, 6, "WriteEduFileHead fopen %s failed", path);
        return 0;
    }
    m_unRecordStart = m_recordClock.load()->NowMs();
    m_unLastRecordMs = m_unRecordStart;
    EduFileHead head{};
    head.ExtID = value3;
    head.RoomID = value2;
    head.Version = EDU_FILE_VERSION;
    head.StartTick = m_unRecordStart;
    head.CourseID = value5;
    head.RecorderUID = value4;
    // The descriptor is stored only after the head is written, so an open m_recordFd means a file
    // that is ready for records.
    if (!PwriteFileHead(fd, head)) {
        close(fd);
        KRLOG(kMod, 6, "WriteEduFileHead fwrite failed");
        return 0;
    }
    m_recordFd = fd;
    m_recordEnd = EDU_FILE_HEAD_SIZE;
    return 1;
}

// Appends one pack, head included, and fills in the kind, duration and body length in the caller's
// pack. Returns 0 if no file is open or the write fails. The lock keeps records from the workers
// and the receive threads whole and in order.
int CKRAVClient::WriteEduFileData(uint32_t len, uint8_t* pack, uint8_t kind) {
    KRLockGuard<KRMutex> lock(m_recordLock);
    if (m_recordFd < 0 || !pack || len < kHead) return 0;
    const uint32_t now = m_recordClock.load()->NowMs();
    int16_t duration = 0;
    // Kinds 1, 3, 4 and 5 share one clock, 2 and 6 another. The duration is the time since the
    // last record of the same group: kind 1 at 1000 ms and kind 3 at 1040 ms give the second one
    // 40.
    if (kind == 1 || kind == 3 || kind == 4 || kind == 5) {
        if (m_bClockA) duration = ClampPackDuration(static_cast<int32_t>(now - m_unClockA));
        m_unClockA = now;
        m_bClockA = true;
    } else if (kind == 2 || kind == 6) {
        if (m_bClockB) duration = ClampPackDuration(static_cast<int32_t>(now - m_unClockB));
        m_unClockB = now;
        m_bClockB = true;
    }
    pack[7] = kind;
    PutLe16(pack + 8, static_cast<uint16_t>(duration));
    PutLe32(pack + 12, len - kHead);
    // Cleared so that a failure that sets no errno is told apart and reported as EIO.
    errno = 0;
    if (!PwriteAll(m_recordFd, pack, len, m_recordEnd)) {
        // A full disk or a size limit: what was written of this record goes,
        // the file ends at its last whole record under a finished head, and
        // nothing more is written to it, so no record can stand behind a hole.
        m_recordError = errno ? errno : EIO;
        KRLOG(kMod, 6, "WriteEduFileData fwrite failed");
        KRLOG(kMod, 6,
              "lesson recording stopped: record %u not written (%s), the file keeps %u whole records",
              m_unRecordCount + 1, strerror(m_recordError), m_unRecordCount);
        if (ftruncate(m_recordFd, m_recordEnd) != 0)
            KRLOG(kMod, 6, "lesson recording: cutting back to the last whole record failed (%s)",
                  strerror(errno));
        // The last whole record sets the end time, so the duration fits what the file holds. This
        // also closes the file.
        FinishRecordFile(m_unLastRecordMs);
        return 0;
    }
    // Moves only after a full write, so it always marks the end of the last whole record.
    m_recordEnd += len;
    m_unLastRecordMs = now;
    ++m_unRecordCount;
    ++m_recordKinds[kind];
    return 1;
}

uint32_t CKRAVClient::RecordedPacks(uint8_t kind) {
    KRLockGuard<KRMutex> lock(m_recordLock);
    return m_recordKinds[kind];
}

// Completes the head and closes the file. The caller must hold m_recordLock and have a file open.
void CKRAVClient::FinishRecordFile(uint32_t endMs) {
    const int fd = m_recordFd;
    EduFileHead head{};
    bool ok = PreadFileHead(fd, &head);
    if (!ok) KRLOG(kMod, 6, "StopRecordEduFile fread failed");
    if (ok) {
        // Whole seconds: 61500 ms give 61. The unsigned difference also holds when the clock
        // wraps.
        head.Time = (endMs - m_unRecordStart) / 1000;
        head.PackCnt = m_unRecordCount;
        // The head is first written with checksum 0 and, once the checksum is known, a second time
        // with it.
        head.CRC = 0;
        ok = PwriteFileHead(fd, head);
        if (!ok) KRLOG(kMod, 6, "StopRecordEduFile fwrite failed");
    }
    if (ok) {
        // A file too short for its CRC keeps 0 there and stays repairable.
        if (!CreateEduFileCRC(&head, fd, m_crcTable)) {
            KRLOG(kMod, 6, "StopRecordEduFile CreateEduFileCRC failed");
        } else if (!PwriteFileHead(fd, head)) {
            KRLOG(kMod, 6, "StopRecordEduFile fwrite failed");
        }
    }
    // The head is only safe once on disk; a failure here is said, not hidden.
    if (fdatasync(fd) != 0) KRLOG(kMod, 6, "StopRecordEduFile fsync failed (%s)", strerror(errno));
    if (close(fd) != 0) KRLOG(kMod, 6, "StopRecordEduFile close failed (%s)", strerror(errno));
    // From here on WriteEduFileData returns 0 and a further stop does nothing.
    m_recordFd = -1;
}

void CKRAVClient::StopRecordEduFile() {
    KRLockGuard<KRMutex> lock(m_recordLock);
    // After a failed write the file is already finished and closed, so a later stop finds nothing
    // to do.
    if (m_recordFd < 0) return;
    FinishRecordFile(m_recordClock.load()->NowMs());
}

// Wraps a command in a media head and puts it into the recording; commands other than the ones
// tested for below are left out.
void CKRAVClient::RecordCommandPack(const KRMsgPack* pack) {
    if (!pack) return;
    if (!(pack->shCmdMessage == 71 || pack->shReqWord == 74 ||
          static_cast<uint16_t>(pack->shSubType) == CUSTOM_MSG_EXAM))
        return;
    // Only saves the copying: a recording may end right after this, and WriteEduFileData checks
    // again under the lock.
    if (!IsRecording()) return;
    const uint32_t body = KR_PACK_HEAD_LEN + pack->unDataLen;
    std::vector<uint8_t> rec(kHead + body, 0);
    rec[7] = EDU_KIND_COMMAND;
    PutLe32(rec.data() + 12, body);
    // Copies the command's head and its data in one piece, so the data must follow the head
    // directly in memory for unDataLen bytes.
    std::memcpy(rec.data() + kHead, pack, body);
    WriteEduFileData(static_cast<uint32_t>(rec.size()), rec.data(), EDU_KIND_COMMAND);
}
