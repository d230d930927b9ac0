/*
 * Runs a client's session with the room server: it picks a server, logs on, sends numbered
 * requests, and turns incoming packets into calls on the interface object. Requests are built in
 * one shared packet under the terminal lock; those that wait get the answer in that same packet,
 * with the request code plus 10000. Received packets go through PostRecvPack into the message
 * queue and come out in OnMessage, which takes the terminal lock and then the dispatch lock before
 * anything is reported. Audio and video pass through a media client that is owned here and created
 * at the end of a log-on. A close first raises its flag, then stops the worker and the media
 * client, and the next log-on has to prepare the state again before it connects.
 */
#include "KRTermCommand.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "KRAVPlayer.h"
#include "KRAvImage.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRIPPreference.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRSocket.h"
#include "KRSocketAddr.h"
#include "KRTiming.h"

CKRTermCommand* g_TermManger = nullptr;

namespace {

const char* const kMod = "CKRTermCommand";

// Guards the two address tables below, which can be changed without a terminal object. It is taken
// while the terminal lock is held (ChooseServer, GetServerLabel), so code that holds it must not
// ask for the terminal lock.
std::mutex g_settingsLock;
// Fallback candidates for ChooseServer when the domain server gives no answer. Entry 0 is also the
// address used if the speed test then finds nothing.
std::string g_defaultServers[KR_TERM_DEFAULT_SERVERS] = {"127.0.0.1", "127.0.0.1", "127.0.0.1",
                                                         "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                                         "127.0.0.1", "127.0.0.1", "127.0.0.1"};
// Paired by index with g_defaultServers: a change in the order or number of one table has to be
// made in the other.
const uint32_t kDefaultNetTypes[KR_TERM_DEFAULT_SERVERS] = {1, 0, 2, 1, 2, 1, 2, 1, 2};
// Paired by index with kLabels. GetServerLabel looks the connected address up here to find its
// display name.
std::string g_labelAddrs[KR_TERM_SERVER_LABELS] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4",
                                                   "127.0.1.5", "127.0.1.6", "127.0.1.7", "127.0.1.8"};
const char* const kLabels[KR_TERM_SERVER_LABELS] = {"电信嘉宾", "联通嘉宾", "电信1", "电信2",
                                                    "电信3",    "联通1",    "内网1", "内网2"};
const char* const kNotConnected = "未连接";

// Zero and all ones both mean "no id". The same test serves room ids in the room requests.
bool BadUid(uint32_t uid) {
    return uid == 0 || uid == 0xFFFFFFFFu;
}

using krbo::GetLe32;

// A list of user ids as it goes on the wire.
void PutUids(uint8_t* d, const uint32_t* uids, size_t count) {
    // Writes each id as four little-endian bytes whatever the byte order of the machine. The
    // caller provides 4 * count bytes at d, so three ids need twelve.
    for (size_t i = 0; i < count; ++i) krbo::PutLe32(d + 4 * i, uids[i]);
}

// Holds a critical section for the length of a scope. The terminal lock is taken again by the same
// thread, for example when IFace_OnlineUser calls mfOffLine and that calls mfSendDataCmd, so the
// section has to be re-entrant.
class TermLock {
public:
    explicit TermLock(KRCriticalSection* cs) : m_cs(cs) { EnterKRCriticalSection(cs); }
    ~TermLock() { LeaveKRCriticalSection(m_cs); }
    TermLock(const TermLock&) = delete;
    TermLock& operator=(const TermLock&) = delete;

private:
    KRCriticalSection* m_cs;
};

}  // namespace

// The media client as the terminal runs it: its work, exit and frame-rate
// questions are the terminal's.
class CKRTermMediaClient : public CKRAVClient {
public:
    // Runs while the terminal itself is still under construction, so the pointer is stored here
    // and not used.
    CKRTermMediaClient(CKRTermCommand* term, CKRTermCmdIFace* iface, int tcpMedia)
        : CKRAVClient(iface, tcpMedia), m_term(term) {}
    // Closes while this class is still intact: after this destructor the virtual calls below would
    // resolve to the base class, so a question asked during the close must be answered before
    // that.
    ~CKRTermMediaClient() override { Close(); }
    bool IsWorking() override { return m_term->IsWork(); }
    int GetFrameRate() override { return m_term->GetFrameRate(); }
    bool IsExiting() override { return m_term->IsClosing(); }

private:
    CKRTermCommand* m_term;
};

// An index out of range is ignored, and a null address is stored as empty text. The change matters
// at the next log-on that falls back to these servers; a running connection keeps its address.
void KRTermSetDefaultServer(int index, const char* ip) {
    if (index < 0 || index >= KR_TERM_DEFAULT_SERVERS) return;
    std::lock_guard<std::mutex> lk(g_settingsLock);
    g_defaultServers[index] = ip ? ip : "";
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread sets
// the entry. An index out of range gives empty text.
std::string KRTermGetDefaultServer(int index) {
    if (index < 0 || index >= KR_TERM_DEFAULT_SERVERS) return std::string();
    std::lock_guard<std::mutex> lk(g_settingsLock);
    return g_defaultServers[index];
}

// GetServerLabel parses these addresses while its own map is still empty and keeps the result, so
// set them before a terminal's first lookup.
void KRTermSetServerLabelAddress(int index, const char* ip) {
    if (index < 0 || index >= KR_TERM_SERVER_LABELS) return;
    std::lock_guard<std::mutex> lk(g_settingsLock);
    g_labelAddrs[index] = ip ? ip : "";
}

// Maps a loss percentage to a level from 7 (no loss) down to 0 (30 percent and more). For example
// 4 percent gives 4, 10 percent gives 2 and 29 percent gives 1.
int KRTermDownSignalLevel(int p) {
    if (p <= 0) return 7;
    if (p == 1) return 6;
    if (p <= 3) return 5;
    if (p <= 5) return 4;
    if (p <= 7) return 3;
    if (p <= 15) return 2;
    if (p <= 29) return 1;
    return 0;
}

// Uses a stricter scale than the down direction: 1 to 4 percent give 6 to 3, up to 14 gives 2, up
// to 19 gives 1. A loss of 20 percent is level 0 here but level 1 in KRTermDownSignalLevel.
int KRTermUpSignalLevel(int q) {
    if (q <= 0) return 7;
    if (q <= 4) return 7 - q;
    if (q <= 14) return 2;
    if (q <= 19) return 1;
    return 0;
}

CKRTermCommand::CKRTermCommand(CKRTermCmdIFace* iface, uint8_t avOption, uint8_t tcpOption)
    : CKRMessage("termcom"),
      m_byAvOption(avOption),
      m_csTerm(NewCriticalSection()),
      m_csDispatch(NewCriticalSection()),
      m_pIFace(iface),
      m_packRequest(NewPack(KR_TERM_MODEL_CMD, 0)),
      m_byTcpOption(tcpOption),
      m_pAVClient(std::make_unique<CKRTermMediaClient>(this, iface, tcpOption)) {
    // Has to exist before PrepareLogon, which resets it.
    m_closeWake.create();
    // A failure is logged and not fatal: m_bQueueCreated stays false, so the PrepareLogon call in
    // the next log-on tries to create the queue again.
    if (!PrepareLogon()) KRLOG(kMod, 6, "CKRTermCommand init fail...\n");
}

// The order matters. The worker goes first because its dispatch uses the media client, both locks
// and the interface; the media client goes next because it still asks this object for its state;
// the packet and the locks go last. No OnSystemExit is reported from here, unlike in Close.
CKRTermCommand::~CKRTermCommand() {
    CKRMessage::Stop();
    m_pAVClient.reset();
    FreePack(m_packRequest);
    FreeCriticalSection(m_csDispatch);
    FreeCriticalSection(m_csTerm);
}

// ------------------------------------------------------------ media client

int CKRTermCommand::MediaCreate(uint8_t clientKind, uint8_t roomKind, const char* localIp, const char* serverIp,
                                uint16_t port, uint8_t option, uint32_t access) {
    return m_pAVClient->Create(clientKind, roomKind, localIp, serverIp, port, option, access);
}
void CKRTermCommand::MediaClose() {
    m_pAVClient->Close();
}
void CKRTermCommand::CloseMediaClient() {
    if (m_pAVClient) m_pAVClient->Close();
}
void CKRTermCommand::MediaSetPlayVCR(int flag) {
    m_pAVClient->SetPlayVCR(flag);
}
int CKRTermCommand::MediaPlayVCR() const { return m_pAVClient ? m_pAVClient->PlayVCR() : 0; }
// A client without a lesson player is normal here and leaves nothing to stop.
void CKRTermCommand::MediaStopLessonPlayer() {
    if (CKRAVPlayer* p = m_pAVClient->Player()) p->Stop();
}
void CKRTermCommand::MediaForceViceIntra() {
    m_pAVClient->ForceViceVideoIntra();
}
void CKRTermCommand::MediaSetRecvMode(uint8_t mode) {
    m_pAVClient->SetRecvMode(mode);
}
int CKRTermCommand::MediaWriteEduFileHead(const char* path, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5) {
    return m_pAVClient->WriteEduFileHead(path, v2, v3, v4, v5);
}
void CKRTermCommand::MediaRecordCommand(const KRMsgPack* pack) {
    m_pAVClient->RecordCommandPack(pack);
}
void CKRTermCommand::MediaStopRecordEduFile() {
    m_pAVClient->StopRecordEduFile();
}
void CKRTermCommand::MediaPutAudio(const uint8_t* head, uint32_t len, const uint8_t* pcm) {
    m_pAVClient->PutAudio(head, len, pcm);
}
void CKRTermCommand::MediaPutMainVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                                       const uint8_t* data) {
    m_pAVClient->PutMainVideo(head, width, height, len, data);
}
void CKRTermCommand::MediaPutViceVideo(const uint8_t* head, uint32_t width, uint32_t height, uint32_t len,
                                       const uint8_t* data, const void* frameInfo) {
    // The pointer travels untyped through the terminal's own functions, so whoever calls
    // IFace_SendVedioData with type 7 must pass a TAPE_FRAME_INFO here and nothing else.
    m_pAVClient->PutViceVideo(head, width, height, len, data, static_cast<const TAPE_FRAME_INFO*>(frameInfo));
}
int32_t CKRTermCommand::MediaSeatUid(int index) {
    return m_pAVClient->SeatRecordUid(index);
}
// Takes the worse of the two streams, so a good audio path can't hide a bad video path. The rate
// is a fraction and the result is cut, not rounded: 0.125 gives 12.
int CKRTermCommand::MediaDownLossPercent() {
    const float a = m_pAVClient->AudioEndpoint().GetLossRate();
    const float v = m_pAVClient->VideoEndpoint().GetLossRate();
    return static_cast<int>((a > v ? a : v) * 100.0f);
}
// These values are compared as whole percentages already, so they are not scaled as the down rates
// are. Again the worse stream counts.
int CKRTermCommand::MediaUpLossPercent() {
    const int a = m_pAVClient->AudioEndpoint().GetLastReportedLoss();
    const int v = m_pAVClient->VideoEndpoint().GetLastReportedLoss();
    return a > v ? a : v;
}
// Both endpoints must have seen feedback: one blocked port is enough to report the media ports as
// unreachable.
bool CKRTermCommand::MediaPortsReachable() {
    return m_pAVClient->AudioEndpoint().FeedbackSeen() && m_pAVClient->VideoEndpoint().FeedbackSeen();
}

// ------------------------------------------------------------------- state

int CKRTermCommand::PrepareLogon() {
    // Puts the session state back to "logged off". It runs in the constructor and again in each
    // log-on that reaches it, so it must work both on a fresh object and after a Close.
    m_byModelCmd = KR_TERM_MODEL_CMD;
    // Undoes what Close left behind. With the flag still set OnMessage would drop all packets, and
    // with the wake event still posted the play-record wait there would end at once.
    m_bCloseFlag = 0;
    m_closeWake.reset();
    m_byOnlineStatus = 0;
    // 255 stands for "no seat" and makes MediaHead refuse audio and video until the log-on has
    // stored a real one.
    m_bySeatGuestPosi = 255;
    m_bLogonSeat = 0;
    m_unUid = 0;
    m_unRoomWord = 0;
    m_uServerIp = 0;
    // Starting from the present tick means that a request for an intra frame (message 89) is not
    // answered until the minimum gap has passed after this point.
    m_unViceIntraTick = GetMsTick();
    m_pRecordFile = nullptr;
    m_unRecordValue = 0;
    // A queue that is still alive is kept, so the first log-on uses the one from the constructor.
    // Close clears m_bQueueCreated, and a new queue is then created below.
    if (m_bQueueCreated) return 1;
    if (!CKRMessage::Create(300)) {
        KRLOG(kMod, 6, "CKRTermCommand create CKRMessage fail...\n");
        return 0;
    }
    m_bQueueCreated = true;
    return 1;
}

// The first caller does the work and later ones return at once, without waiting for it to finish.
// The result is 0 either way. A refused log-on ends here too, so the interface then also hears
// KR_SYSEXIT_NORMAL_CLOSE.
int CKRTermCommand::Close() {
    // The flag first, so no dispatch starts from here on; the dispatch lock
    // then waits for one that runs. The worker and the media client are
    // stopped without the locks, as both may wait for them.
    if (m_bCloseFlag.exchange(1)) {
        KRLOG(kMod, 6, "m_bCloseFlag is already true!\n");
        return 0;
    }
    { TermLock lk(m_csDispatch); }
    // Wakes the worker if it sits in the play-record wait of OnMessage; otherwise Stop would have
    // to wait until that time has run out.
    m_closeWake.post();
    CKRMessage::Stop();
    // Tells the next PrepareLogon that the queue is gone and must be created again.
    m_bQueueCreated = false;
    MediaClose();
    {
        // The session data is cleared only now, when the worker and the media client have been
        // stopped, so neither sees a half-cleared session while it finishes.
        TermLock lk(m_csDispatch);
        m_byOnlineStatus = 0;
        m_unUid = 0;
        m_unRoomWord = 0;
        m_uServerIp = 0;
        m_pRecordFile = nullptr;
    }
    // Reported last and outside the dispatch lock, when the state already reads as offline. A
    // caller such as mfOffLine still holds the terminal lock during this call.
    if (m_pIFace) m_pIFace->OnSystemExit(KR_SYSEXIT_NORMAL_CLOSE);
    return 0;
}

// Reads the address once, so that the test and the conversion see the same value. The buffer must
// hold the not-connected text or a dotted address with its terminator, for which this code uses 16
// bytes elsewhere.
void CKRTermCommand::GetServerAddressText(char* buf) {
    const uint32_t ip = m_uServerIp;
    if (ip == 0)
        std::strcpy(buf, kNotConnected);
    else
        IPNumToStr(ip, buf);
}

std::string CKRTermCommand::GetServerLabel() {
    TermLock lk(m_csTerm);
    const uint32_t ip = m_uServerIp;
    if (ip == 0) return kNotConnected;
    // The table is parsed at the first lookup and then reused, so the text addresses are not
    // converted on each call.
    if (m_labels.empty()) {
        std::lock_guard<std::mutex> s(g_settingsLock);
        for (int i = 0; i < KR_TERM_SERVER_LABELS; ++i) {
            uint32_t a = 0;
            IPStrToNum(g_labelAddrs[i].c_str(), &a);
            m_labels.emplace(a, kLabels[i]);
        }
    }
    auto it = m_labels.find(ip);
    return it == m_labels.end() ? std::string() : it->second;
}

// ------------------------------------------------------------------ log-on

int CKRTermCommand::ChooseServer(uint32_t roomId, uint8_t userType, int domainId) {
    // Finds a server address, connects to it and stores it in m_uServerIp; 0 means connected. The
    // candidates come from the domain server or, if that fails, from the default table, and a
    // speed test then picks among them.
    char first[KR_DOMAIN_SERVER_IP_LEN] = {0}, second[KR_DOMAIN_SERVER_IP_LEN] = {0};
    const int n1 = m_pIFace ? m_pIFace->GetDomianSerIp(first) : 0;
    const int n2 = m_pIFace ? m_pIFace->GetDomianSerIpSecond(second) : 0;
    // The lengths include the terminator, so 1 is an empty text just like 0. One usable address of
    // the two is enough to go on.
    if (n1 <= 1 && n2 <= 1) {
        KRLOG(kMod, 6, "Get Domain server ip from web failed!\n");
        return -32768;
    }
    // Ports past 16 bits would probe and connect somewhere else.
    const int64_t speedPort = static_cast<int64_t>(domainId) * 100 + KR_TERM_SPEED_PORT_BASE;
    const int64_t msgPort = static_cast<int64_t>(domainId) * 100 + KR_TERM_MSG_PORT_BASE;
    // The products are computed in 64 bits so that this test sees the true value: a domain id of
    // 30000000 gives 3000000000, which an int could not hold. For a valid id such as 3 both ports
    // lie 300 above their base.
    if (domainId < 0 || speedPort > 65535 || msgPort > 65535) {
        KRLOG(kMod, 6, "DomainId:%d gives no valid port!\n", domainId);
        return -32768;
    }
    // These calls must come before single_GetUplinkServerIp, which is given no domain-server
    // address of its own.
    SetDefaultServer(first);
    SetDefaultServerSecond(second);
    // The count below stops at the first zero entry, so addresses left from an earlier log-on
    // would otherwise be taken as a continuation of a shorter list.
    std::memset(m_unCandidateIp, 0, sizeof(m_unCandidateIp));
    std::memset(m_unCandidateType, 0, sizeof(m_unCandidateType));
    std::memset(m_unCandidateArea, 0, sizeof(m_unCandidateArea));
    uint32_t room = roomId, suggested = 0, channel = 0, ownType = 0, ownArea = 0;
    const int rc = single_GetUplinkServerIp(1, userType, &room, &suggested, &channel, &ownType, &ownArea,
                                            m_unCandidateIp, m_unCandidateType, m_unCandidateArea, domainId);
    const bool fromDomain = rc == 0;
    m_byOwnNetType = static_cast<uint8_t>(fromDomain ? ownType : 0);
    if (fromDomain) {
        m_unChannelInit = channel;
    } else {
        KRLOG(kMod, 6, "Get msg server ip failed because of connect domain server failed!\n");
        KRLOG(kMod, 6, "Start using default msg server ips!\n");
        for (int i = 0; i < KR_TERM_DEFAULT_SERVERS; ++i) {
            IPStrToNum(KRTermGetDefaultServer(i).c_str(), &m_unCandidateIp[i]);
            m_unCandidateType[i] = kDefaultNetTypes[i];
            m_unCandidateArea[i] = 0;
        }
        // This is what remains if the speed test gives no result. In the other branch the domain
        // server's suggestion plays this part.
        suggested = m_unCandidateIp[0];
        m_unChannelInit = 0;
    }
    // The list ends at the first zero, at the filler 0xEEEEEEEE or after nine entries. Three
    // addresses followed by a zero give a count of 3.
    int count = 0;
    while (count < 9 && m_unCandidateIp[count] != 0 && m_unCandidateIp[count] != 0xEEEEEEEEu) ++count;
    KRLOG(kMod, 0, "ConnectivityTest:connect msg server'%d port for speed test!", static_cast<int>(speedPort));
    uint32_t best = 0, avg = 0;
    // With an empty list the test is skipped and the rank is -1, which is handled below like a
    // failed test.
    const int rank = count > 0 ? single_OptimizeChooseIp(m_unCandidateIp, m_unCandidateType, m_unCandidateArea,
                                                         static_cast<uint8_t>(count), &best, &avg, ownType, ownArea,
                                                         static_cast<uint32_t>(speedPort), fromDomain ? 1 : 0)
                               : -1;
    // A failed speed test does not end the log-on: the connection is then tried with the suggested
    // address.
    if (rank >= 0 && best != 0) {
        suggested = best;
    } else {
        KRLOG(kMod, 6, "ConnectivityTest failed, rec:%d, uBestMsgIp:%d\n", rank, best);
    }
    char text[16];
    IPNumToStr(suggested, text);
    KRLOG(kMod, 0, "ConnectivityTest found uBestMsgIp= %s Time out =%d \n", text, avg);
    KRLOG(kMod, 0, "Finally Used Media server with ip: %s\n", text);
    KRLOG(kMod, 0, "Start connect Media server's port:%d!\n", static_cast<int>(msgPort));
    if (Connect(text, static_cast<unsigned short>(msgPort), m_unChannelInit)) {
        // Stored only after the connection stands, because GetServerAddressText and GetServerLabel
        // take any non-zero value to mean "connected".
        m_uServerIp = suggested;
        PreciseSleep(static_cast<unsigned>(KRGetTiming().termAfterConnectMs));
        return 0;
    }
    m_uServerIp = 0;
    KRLOG(kMod, 6, "connect Media server with ip: %s failed!\n", text);
    return -51;
}

// Validates the arguments, ends a running session, connects, sends request 1, reads the answer and
// creates the media client; 0 is success. *pUid is input and output: with 0 the user logs on as a
// guest, and the id the server assigned is written back. On failure the result is a negative code
// of this client, the send error or the server's own code.
int CKRTermCommand::IFace_OnlineUser(uint32_t* pUid, uint32_t roomId, uint8_t roomKind, uint8_t userType,
                                     uint8_t accountFlag, uint8_t seatPos, uint8_t force, int domainId) {
    KRLOG(kMod, 0, "IFace_OnlineUser is called!   bLogonForce:%d\n", force);
    // Held for the whole log-on. OnMessage needs the same lock, so a packet that the worker takes
    // from the queue meanwhile is dispatched after this function has let go.
    TermLock lk(m_csTerm);
    if (!pUid) return -62;
    const uint32_t uid = *pUid;
    if (uid == 0xFFFFFFFFu) {
        KRLOG(kMod, 6, "unUid == INVALID_UID2\n");
        return -62;
    }
    // A guest gets type 9 and no account flag, whatever the caller passed. The room check below is
    // skipped as well, so a guest may log on without a room.
    if (uid == 0) {
        KRLOG(kMod, 6, "unUid == INVALID_UID1, will logon with guest\n");
        userType = 9;
        accountFlag = 0;
    } else {
        if (userType == 0) {
            KRLOG(kMod, 6, "byType == USER_TYPE_ERROR\n");
            return -63;
        }
        // For a known user, room 0 is accepted with type 9 alone; an all-ones room is refused for
        // each type.
        if (roomId == 0xFFFFFFFFu || (roomId == 0 && userType != 9)) {
            KRLOG(kMod, 6, "unRoomId:%d byType:%d is invalid!\n", roomId, userType);
            return -61;
        }
    }
    SetSysInit();
    int tw = 176, th = 144;
    // Looked up before the old session is ended, so an unsupported room kind doesn't log a working
    // user off.
    if (single_ByTypeGetVedioTransWH(roomKind, &tw, &th) != 1) {
        KRLOG(kMod, 6, "single_ByTypeGetVedioTransWH failed!\n");
        return -32768;
    }
    if (IsWork()) {
        KRLOG(kMod, 6, "user is still online when call IFace_OnlineUser, offline first!\n");
        mfOffLine();
        SetSysInit();  // the close set the process to exit: the new channel must run
    }
    // Needed even after the log-off above: Close has stopped the queue and left its flag set. It
    // also clears the uid and the seat, so no media is sent until the new session is complete.
    if (!PrepareLogon()) {
        KRLOG(kMod, 6, "CKRTermCommand init fail...\n");
        return -32768;
    }
    const int chosen = ChooseServer(roomId, userType, domainId);
    if (chosen != 0) return chosen;
    SetSysRunning();
    m_byAvChannelMode = GetAvTcpDownMode() ? 1 : 0;

    KRMsgPack* p = NewRequest(1);
    p->byFlags = static_cast<uint16_t>((m_byAvChannelMode & 1) ? 1 : 0);  // bit 11 of the first word
    p->shReqWord = force ? 1 : 0;
    p->shSubType = KR_TERM_MODEL_CMD;
    p->unDataLen = 16;
    p->unParam1 = static_cast<uint32_t>(tw);
    p->unParam2 = static_cast<uint32_t>(th);
    p->unParam3 = single_GetLocalIpByServer(0xFFFFFFFFu);
    p->unDstId = GetSynVersionNumber();
    uint8_t* d = p->Data();
    // The payload starts with the uid at 0 and the room id at 4, followed by single bytes from 8
    // to 12 for room kind, client type, user type, account flag and seat. The top bit of the
    // account flag is masked off.
    krbo::PutLe32(d, uid);
    krbo::PutLe32(d + 4, roomId);
    d[8] = roomKind;
    d[9] = m_pIFace ? m_pIFace->m_byClientType.load() : 1;
    d[10] = userType;
    d[11] = static_cast<uint8_t>(accountFlag & 0x7F);
    d[12] = seatPos;
    // The answer replaces the request in the same packet, so from here on the fields of p are the
    // server's.
    const int sent = SendAndWait(1, p);
    if (sent != 0) {
        KRLOG(kMod, 6, "hand online msg with server failed:%d!\n", sent);
        Close();
        return sent;
    }
    // Success needs both the code 10001 and subtype 0. A non-zero subtype is returned as it is; a
    // wrong code with subtype 0 becomes -121, because returning that 0 would look like success.
    if (p->shCmdMessage != 10001 || p->shSubType != 0) {
        const int result = p->shSubType != 0 ? p->shSubType : -121;
        KRLOG(kMod, 6, "RetCode:%d & cmd:%d from server is invalid when logon!\n", p->shSubType, p->shCmdMessage);
        Close();
        return result;
    }
    // Set before the remaining steps because mfOffLine does its work only for an online user, and
    // the failure path at the end relies on it.
    m_byOnlineStatus = 1;
    uint32_t newUid = uid;
    if (uid == 0) {
        newUid = p->unSrcId;
        *pUid = newUid;
    }
    // The low byte carries the frame rate; 0 means that the server named none and gives 12.
    const uint8_t rate = static_cast<uint8_t>(p->unDstId & 0xFF);
    m_byServerFrameRate = rate ? rate : 12;
    const uint32_t n = p->unDataLen;
    if (n == 0) {
        KRLOG(kMod, 6, "m_packRequest->unDataLen is invalid!\n");
    } else if (n >= 8 && m_pIFace) {
        // Whole uids only, then the room value and the media-file id.
        const uint32_t listLen = ((n - 8) / 4) * 4;
        // A payload of 20 bytes holds three uids in the first 12 bytes, a value at 12 that isn't
        // read here, and the media-file id at 16. With exactly 8 bytes there are no uids, and the
        // list is not reported.
        if (listLen > 0) m_pIFace->OnActiveMembers(listLen, p->Data());
        const uint32_t fileId = GetLe32(p->Data() + n - 4);
        if (fileId != 0) m_pIFace->OnMediaFilePlaying(fileId);
    }
    const uint16_t port = static_cast<uint16_t>(p->unParam1 & 0xFFFF);
    const uint32_t access = p->unParam2;
    const uint32_t local = single_GetLocalIpByServer(0xFFFFFFFFu);
    const std::string exportIp = single_GetExportIp();
    KRLOG(kMod, 0, "Client Local IP addr is: %d.%d.%d.%d\n", (local >> 24) & 0xFF, (local >> 16) & 0xFF,
          (local >> 8) & 0xFF, local & 0xFF);
    KRLOG(kMod, 0, "Client LocalExp IP addr is: %s\n", exportIp.c_str());
    KRLOG(kMod, 0, "Allocated remote port is %d! local AV channel mode:%d DomainId:%d\n", port,
          m_byAvChannelMode.load(), domainId);
    char server[16];
    IPNumToStr(m_uServerIp, server);
    const uint8_t clientKind = m_pIFace ? m_pIFace->m_byClientType.load() : 1;
    if (MediaCreate(clientKind, roomKind, exportIp.c_str(), server, port, m_byAvOption, access)) {
        // The session's identity is stored only when the media client exists. Until then MediaHead
        // turns audio and video away, as the own uid is still 0 and the seat 255.
        m_byVentrelType = roomKind;
        // Packs two values in one word: the user type in the top byte and the low 24 bits of the
        // room id below it. Type 5 in room 1000 gives 0x050003E8.
        m_unRoomWord = (static_cast<uint32_t>(userType) << 24) | (roomId & 0xFFFFFF);
        m_unUid = newUid;
        m_byAccountFlag = accountFlag;
        m_bySeatGuestPosi = seatPos;
        m_bLogonSeat = 1;
        m_usMediaPort = port;
        return 0;
    }
    // The uid has to be stored first: mfOffLine does nothing for uid 0, and the server would then
    // not be told that the user it has just accepted is leaving.
    m_unUid = newUid;
    mfOffLine();
    KRLOG(kMod, 6, "CKRAVClient::Create failed when call online!\n");
    return -141;
}

// The uid goes into the log and nowhere else: it is the own user of this terminal that is logged
// off.
void CKRTermCommand::IFace_OfflineUser(uint32_t uid) {
    KRLOG(kMod, 0, "CKRTermCommand::IFace_OfflineUser is called! unUid = %d\n", uid);
    TermLock lk(m_csTerm);
    mfOffLine();
}

// Sends request 2 while the user still counts as online, because mfSendDataCmd refuses to send
// otherwise, and only then clears the status and closes. Close runs with the terminal lock held
// here, which is why the worker takes that lock through EnterTermLockUnlessClosing.
void CKRTermCommand::mfOffLine() {
    TermLock lk(m_csTerm);
    if (Online() && m_unUid != 0) {
        mfSendSimpleCmd(2, m_unUid, 0, 0);
        m_byOnlineStatus = 0;
        Close();
    } else {
        KRLOG(kMod, 6, "mfOffLine failed for user:%d, m_byOnlineStatus:%d!\n", m_unUid.load(),
              m_byOnlineStatus.load());
    }
}

// ---------------------------------------------------------------- requests

KRMsgPack* CKRTermCommand::NewRequest(uint16_t code) {
    // Hands out the same packet each time, so the caller must hold the terminal lock until the
    // packet is sent or its answer has been read. Only the head is cleared: the data length starts
    // at 0, while the payload area keeps earlier bytes.
    std::memset(m_packRequest, 0, KR_PACK_HEAD_LEN);
    m_packRequest->byModelCmd = m_byModelCmd;
    m_packRequest->unPriority = 1;
    m_packRequest->shCmdMessage = code;
    return m_packRequest;
}

void CKRTermCommand::mfSendSimpleCmd(uint16_t code, uint32_t v24, uint32_t v12, uint32_t v16) {
    mfSendDataCmd(code, v24, v12, v16, 0, nullptr);
}

// The argument order differs from the field order: v24 goes to unSrcId, v12 to unParam1 and v16 to
// unParam2. Offline calls and data that is too long are dropped, and the caller gets no result to
// tell it so.
void CKRTermCommand::mfSendDataCmd(uint16_t code, uint32_t v24, uint32_t v12, uint32_t v16, uint32_t len,
                                   const void* data) {
    TermLock lk(m_csTerm);
    // Read once, so the log line shows the value that the decision was based on.
    const bool work = IsWork();
    if (!work || !Online()) {
        KRLOG(kMod, 6, "Status：%d, workstatus:%d is wrong when call mfSendSimpleCmd!\n", m_byOnlineStatus.load(),
              work ? 1 : 0);
        return;
    }
    if (len > KR_PACK_FULL_DATA_LEN) return;
    KRMsgPack* p = NewRequest(code);
    p->unSrcId = v24;
    p->unParam1 = v12;
    p->unParam2 = v16;
    p->unDataLen = len;
    if (len > 0 && data) std::memcpy(p->Data(), data, len);
    // No answer is awaited, and the next request reuses this packet, so SendAsync must be done
    // with it when it returns.
    SendAsync(p);
}

void CKRTermCommand::IFace_SendCmd3(uint32_t uid, uint8_t value) {
    TermLock lk(m_csTerm);
    if (!Online()) return;
    mfSendSimpleCmd(3, uid, value, 0);
}

// Returns the status from unParam2 of the answer. The failures are -50 offline, -62 bad uid, -51
// not working, or the send error; an answer with another code gives 0.
int CKRTermCommand::IFace_GetUserStatus(uint32_t uid) {
    TermLock lk(m_csTerm);
    if (!Online()) return -50;
    if (BadUid(uid)) return -62;
    if (!IsWork()) return -51;
    KRMsgPack* p = NewRequest(4);
    p->unSrcId = uid;
    const int rc = SendAndWait(4, p);
    if (rc != 0) {
        KRLOG(kMod, 6, "IFace_GetUserStatus failed because of:%d!\n", rc);
        return rc;
    }
    if (p->shCmdMessage != 10004) {
        KRLOG(kMod, 6, "IFace_GetUserStatus failed because shCmdMessage is invalid!\n");
        return 0;
    }
    return static_cast<int>(p->unParam2);
}

void CKRTermCommand::IFace_SetUserType(uint32_t uid, uint8_t type, uint8_t extra) {
    TermLock lk(m_csTerm);
    if (!Online()) return;
    if (type == 0) {
        KRLOG(kMod, 6, "byType = USER_TYPE_ERROR, When call IFace_SetUserType!\n");
        return;
    }
    // The own type is changed locally at once, without waiting for the server's notification 5,
    // which sets it again. Only the top byte changes: 0x050003E8 with type 2 becomes 0x020003E8,
    // so the room stays.
    if (uid == m_unUid)
        m_unRoomWord = (m_unRoomWord & 0xFFFFFF) | (static_cast<uint32_t>(type) << 24);
    else
        KRLOG(kMod, 0, "Set other's UserType,  dst Uid is:%d!, my Uid is:%d\n", uid, m_unUid.load());
    mfSendSimpleCmd(5, uid, type, extra);
}

// The own type comes from the local state without a request; another member's type is asked for
// with request 6. A failed exchange gives 0, which is the type that IFace_SetUserType refuses,
// while the state and uid checks give negative codes.
int CKRTermCommand::IFace_GetUserType(uint32_t uid) {
    TermLock lk(m_csTerm);
    if (!Online()) return -50;
    if (BadUid(uid)) {
        KRLOG(kMod, 6, "unUid is invalid! %d\n", uid);
        return -62;
    }
    if (!IsWork()) {
        KRLOG(kMod, 6, "Is not in Work status, when call IFace_GetUserType!\n");
        return -51;
    }
    if (uid == m_unUid) return OwnType();
    KRMsgPack* p = NewRequest(6);
    p->unSrcId = uid;
    const int rc = SendAndWait(6, p);
    if (rc != 0) {
        KRLOG(kMod, 6, "IFace_GetUserType failed because of:%d!\n", rc);
        return 0;
    }
    if (p->shCmdMessage != 10006) {
        KRLOG(kMod, 6, "IFace_GetUserType failed because shCmdMessage is invalid!\n");
        return 0;
    }
    return static_cast<int>(p->unParam2);
}

void CKRTermCommand::IFace_ControlAV(uint32_t uid, uint8_t code) {
    TermLock lk(m_csTerm);
    if (!Online()) {
        KRLOG(kMod, 6, "m_byOnlineStatus is wrong when call IFace_ControlAV!\n");
        return;
    }
    const bool work = IsWork();
    if (!work || BadUid(uid)) {
        KRLOG(kMod, 6, "unUid:%d  workstatus:%d is wrong when call IFace_ControlAV!\n", uid, work ? 1 : 0);
        return;
    }
    KRMsgPack* p = NewRequest(7);
    p->unSrcId = uid;
    // Room and actor are both needed at the far end: OnRoomNotify passes notification 7 on only if
    // its room is the own one, and reports unParam2 as the member who switched the device.
    p->unDstId = OwnRoom();
    p->unParam1 = code;
    p->unParam2 = m_unUid;
    SendAsync(p);
}

// Does for a list of members what IFace_ControlAV does for one, but waits for the answer and
// returns its subtype. A result of 0 also stands for "not working" and for a missing list.
int CKRTermCommand::IFace_ControlAVs(uint8_t code, uint16_t count, const uint32_t* uids) {
    TermLock lk(m_csTerm);
    if (!Online()) {
        KRLOG(kMod, 6, "m_byOnlineStatus is wrong when call IFace_ControlAVs!\n");
        return -50;
    }
    if (!IsWork()) {
        KRLOG(kMod, 6, "IsWork is wrong when call IFace_ControlAVs!\n");
        return 0;
    }
    // A count of 0 is allowed without a list and is sent as an empty payload.
    if (count > 0 && !uids) return 0;
    KRMsgPack* p = NewRequest(8);
    p->unParam1 = code;
    p->unParam2 = m_unUid;
    p->unDstId = OwnRoom();
    p->shSubType = static_cast<int16_t>(count);
    p->unDataLen = static_cast<uint32_t>(count) * 4;
    if (count > 0) PutUids(p->Data(), uids, static_cast<size_t>(count));
    const int rc = SendAndWait(8, p);
    if (rc != 0) {
        KRLOG(kMod, 6, "GetSynRetBuf failed:%d call IFace_ControlAVs!\n", rc);
        return rc;
    }
    if (p->shCmdMessage != 10008) {
        KRLOG(kMod, 6, "shCmdMessage invalid:%d call IFace_ControlAVs!\n", p->shCmdMessage);
        return -121;
    }
    return p->shSubType;
}

void CKRTermCommand::IFace_SetGuestStatus(uint32_t uid, uint8_t state) {
    mfSendSimpleCmd(12, uid, state, 0);
}

void CKRTermCommand::IFace_SetMemberCanvas(uint32_t uid, uint8_t canvas) {
    // Locked here although the send locks again, so that the own uid is read and sent within one
    // hold and a log-off can't fall between the two.
    TermLock lk(m_csTerm);
    mfSendSimpleCmd(13, uid, canvas, m_unUid);
}

void CKRTermCommand::IFace_SetGuestSpeak(uint32_t uid, uint8_t state) {
    mfSendSimpleCmd(14, uid, state, 0);
}

void CKRTermCommand::IFace_GuestsExitField(uint32_t uid) {
    TermLock lk(m_csTerm);
    const bool work = IsWork();
    if (!work || !Online()) {
        KRLOG(kMod, 6, "IFace_GuestsExitField failed! status:%d, work:%d\n", m_byOnlineStatus.load(), work ? 1 : 0);
        return;
    }
    // Built by hand because the request needs the room in unDstId, which mfSendDataCmd leaves at
    // 0.
    KRMsgPack* p = NewRequest(15);
    p->unSrcId = uid;
    p->unDstId = OwnRoom();
    SendAsync(p);
}

// Fills out with one status word for each uid, in the order of the list, and returns unParam1 of
// the answer. The array out needs count entries; it may be null if only the result matters.
int CKRTermCommand::IFace_GetUserListStatus(uint32_t count, const uint32_t* uids, uint32_t* out) {
    TermLock lk(m_csTerm);
    if (!Online()) {
        KRLOG(kMod, 6, "m_byOnlineStatus is wrong, When call IFace_GetUserListStatus!\n");
        return -50;
    }
    if (!IsWork()) {
        KRLOG(kMod, 6, "IsWork is wrong, When call IFace_GetUserListStatus!\n");
        return -51;
    }
    // The limit also keeps count * 4 from wrapping: 0x40000001 * 4 would come out as 4 in 32 bits.
    if (count > KR_PACK_FULL_DATA_LEN / 4 || (count > 0 && !uids)) return -51;
    KRMsgPack* p = NewRequest(16);
    p->unParam1 = count;
    p->unDataLen = count * 4;
    if (count > 0) PutUids(p->Data(), uids, static_cast<size_t>(count));
    const int rc = SendAndWait(16, p);
    if (rc != 0) {
        KRLOG(kMod, 6, "IFace_GetUserListStatus failed because of:%d!\n", rc);
        return rc;
    }
    if (p->shCmdMessage != 10016) {
        KRLOG(kMod, 6, "IFace_GetUserListStatus failed because shCmdMessage is invalid!\n");
        return -121;
    }
    if (out) {
        // Whole u32 words only: a cut-off last word is not a status.
        const uint32_t n = (p->unDataLen < count * 4 ? p->unDataLen : count * 4) / 4;
        // Entries that the answer doesn't reach keep their old values. For three uids and an
        // answer of 10 bytes, two words are stored and out[2] is untouched.
        for (uint32_t i = 0; i < n; ++i) out[i] = GetLe32(p->Data() + 4 * i);
    }
    return static_cast<int>(p->unParam1);
}

// A null text is sent as a payload of one zero byte. A record with zero bytes inside must use the
// overload with a length, since this one stops at the first zero.
void CKRTermCommand::IFace_SendWhiteboardMsg(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value,
                                             const char* text) {
    // The callers build a wire record in the text (already GBK): sent as
    // given, with its terminator.
    const size_t n = text ? std::strlen(text) : 0;
    std::string record(text ? text : "", n);
    record.push_back('\0');
    IFace_SendWhiteboardMsg(srcUid, kind, dstId, value, reinterpret_cast<const uint8_t*>(record.data()),
                            static_cast<uint32_t>(record.size()));
}

// Sends the bytes exactly as given, with no terminator added. The source must be the own uid, so
// one terminal can't write in another member's name.
void CKRTermCommand::IFace_SendWhiteboardMsg(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint32_t value,
                                             const uint8_t* data, uint32_t length) {
    TermLock lk(m_csTerm);
    if (!IsWork() || !Online() || srcUid != m_unUid) {
        KRLOG(kMod, 6, "send whiteboard msg failed! srcuid:%d, myuid:%d, onlinestatus:%d\n", srcUid, m_unUid.load(),
              m_byOnlineStatus.load());
        return;
    }
    if ((length && !data) || length > KR_PACK_FULL_DATA_LEN) return;
    KRMsgPack* p = NewRequest(17);
    p->unSrcId = srcUid;
    p->unDstId = dstId;
    p->byDestKind = static_cast<uint16_t>(kind & 0xF);
    p->unParam1 = value;
    p->unDataLen = length;
    if (length) std::memcpy(p->Data(), data, length);
    SendAsync(p);
}

void CKRTermCommand::IFace_SetRoomRole(uint8_t role, uint32_t uid) {
    if (role < 1 || role > 4) return;
    // Roles 1 to 4 become requests 20 to 23. OnRoomNotify reverses this by subtracting 19 from the
    // notification number.
    mfSendSimpleCmd(static_cast<uint16_t>(19 + role), uid, 0, 0);
}

void CKRTermCommand::IFace_SendCmd24(uint32_t uid) {
    mfSendSimpleCmd(24, uid, 0, 0);
}

// The uid selects between two forms: with a real uid it travels in unSrcId, and without one
// unSrcId is 0 and the own room goes in unParam1. Notification 25 is likewise told apart by a zero
// uid.
void CKRTermCommand::IFace_SendCmd25(uint32_t uid) {
    TermLock lk(m_csTerm);
    if (BadUid(uid))
        mfSendSimpleCmd(25, 0, OwnRoom(), 0);
    else
        mfSendSimpleCmd(25, uid, 0, 0);
}

void CKRTermCommand::IFace_SetRoomStatus(uint32_t roomId, uint8_t status) {
    if (BadUid(roomId)) {
        KRLOG(kMod, 6, "IFace_SetRoomStatus failed, unRoomId:%d!\n", roomId);
        return;
    }
    mfSendSimpleCmd(26, 0, roomId, status);
}

void CKRTermCommand::IFace_LockRoomStatus(uint32_t roomId) {
    if (BadUid(roomId)) {
        KRLOG(kMod, 6, "IFace_LockRoomStatus failed, unRoomId：%d!\n", roomId);
        return;
    }
    mfSendSimpleCmd(27, 0, roomId, 0);
}

void CKRTermCommand::IFace_unLockRoomStatus(uint32_t roomId) {
    if (BadUid(roomId)) {
        KRLOG(kMod, 6, "IFace_unLockRoomStatus failed, unRoomId：%d!\n", roomId);
        return;
    }
    mfSendSimpleCmd(28, 0, roomId, 0);
}

void CKRTermCommand::IFace_SwitchMemberPosi(uint32_t uid1, uint32_t uid2) {
    TermLock lk(m_csTerm);
    const bool work = IsWork();
    if (!work || !Online() || BadUid(uid1) || BadUid(uid2)) {
        KRLOG(kMod, 6, "Status:%d  workstatus:%d uid1:%d, uid2:%d, IFace_SwitchMemberPosi failed!\n",
              m_byOnlineStatus.load(), work ? 1 : 0, uid1, uid2);
        return;
    }
    KRMsgPack* p = NewRequest(39);
    p->unSrcId = uid1;
    p->unDstId = uid2;
    SendAsync(p);
}

void CKRTermCommand::IFace_SendCustomMessage(uint32_t srcUid, uint8_t kind, uint32_t dstId, uint16_t type,
                                             uint32_t param1, uint32_t param2, uint32_t len, const uint8_t* data) {
    TermLock lk(m_csTerm);
    if (!Online()) {
        KRLOG(kMod, 6, "m_byOnlineStatus is false, When call IFace_SendCustomMessage!\n");
        return;
    }
    if (!IsWork()) {
        KRLOG(kMod, 6, "IsWork is false, When call IFace_SendCustomMessage!\n");
        return;
    }
    if (srcUid != m_unUid) {
        KRLOG(kMod, 6, "m_unUid:%d != unSrcUid:%d, When call IFace_SendCustomMessage!\n", m_unUid.load(), srcUid);
        return;
    }
    if (len > KR_PACK_FULL_DATA_LEN || (len > 0 && !data)) return;
    KRMsgPack* p = NewRequest(43);
    p->unSrcId = srcUid;
    p->unDstId = dstId;
    p->byDestKind = static_cast<uint16_t>(kind & 0xF);
    // The type is stored in a signed field; the receiving side casts it back to 16 unsigned bits,
    // so values from 0x8000 up survive the trip.
    p->shSubType = static_cast<int16_t>(type);
    p->unParam1 = param1;
    p->unParam2 = param2;
    p->unDataLen = len;
    if (len > 0) std::memcpy(p->Data(), data, len);
    // The recorder gets the packet as filled here, before it is sent. Messages from others are
    // recorded in OnRoomNotify under number 43, so the recording covers both directions.
    MediaRecordCommand(p);
    SendAsync(p);
}

// Fetches one status byte for each uid. If *ppStatus is null an array is allocated with new[] and
// belongs to the caller, who must free it with delete[]; otherwise the buffer must hold count
// bytes. A result of 0 is also given when the call is refused, and *ppStatus is then unchanged.
int CKRTermCommand::IFace_GetMembersControlStatus(uint32_t count, const uint32_t* uids, uint8_t** ppStatus) {
    TermLock lk(m_csTerm);
    if (!IsWork() || !ppStatus) {
        KRLOG(kMod, 6, "IFace_GetMembersControlStatus failed! ppStatus:%d\n", ppStatus ? 1 : 0);
        return 0;
    }
    if (count > KR_PACK_FULL_DATA_LEN / 4 || (count > 0 && !uids)) return 0;
    KRMsgPack* p = NewRequest(60);
    p->unParam1 = count;
    p->unDataLen = count * 4;
    if (count > 0) PutUids(p->Data(), uids, static_cast<size_t>(count));
    const int rc = SendAndWait(60, p);
    if (rc != 0) {
        KRLOG(kMod, 6, "IFace_GetMembersControlStatus failed!nRet:%d\n", rc);
        return rc;
    }
    if (!*ppStatus) {
        *ppStatus = new uint8_t[count ? count : 1];
        // Members that the answer doesn't reach keep this 10. With four uids and three answer
        // bytes, the fourth byte stays 10.
        std::memset(*ppStatus, 10, count);
    }
    // Only what came; the rest keeps what the buffer held.
    const uint32_t n = p->unDataLen < count ? p->unDataLen : count;
    if (n) std::memcpy(*ppStatus, p->Data(), n);
    return 0;
}

void CKRTermCommand::IFace_SendCmd70(uint32_t uid, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // The bits 2 and 8 are set in each case, and the four arguments add 1, 4, 16 and 64. All zero
    // gives 10; b0 and b2 set give 1 + 2 + 8 + 16 = 27.
    const uint8_t v = static_cast<uint8_t>((b0 ? 1 : 0) | 2 | (b1 ? 4 : 0) | 8 | (b2 ? 16 : 0) | (b3 ? 64 : 0));
    mfSendSimpleCmd(70, uid, v, 0);
}

void CKRTermCommand::IFace_MediaControl(uint16_t action, uint32_t value1, uint32_t value2, const char* text,
                                        uint32_t textValue, uint8_t flags) {
    TermLock lk(m_csTerm);
    if (!IsWork() || !Online()) {
        KRLOG(kMod, 6, "Status:%d is wrong, When call IFace_MediaControl!\n", m_byOnlineStatus.load());
        return;
    }
    // The length is checked after the conversion because the GBK text is what is sent, and it can
    // be shorter than the UTF-8 text. The 5 covers the leading value and the terminator.
    std::string gbk = text ? krplat::Utf8ToGbk(text) : std::string();
    if (gbk.size() + 5 > KR_PACK_FULL_DATA_LEN) return;
    KRMsgPack* p = NewRequest(71);
    p->unSrcId = m_unUid;
    p->unDstId = OwnRoom();
    p->byDestKind = 2;
    p->shSubType = static_cast<int16_t>(action);
    p->unParam1 = value1;
    p->unParam2 = value2;
    p->unFlag = flags & 0xF;
    // The payload is textValue in four bytes, then the text, then a zero byte, so a text of three
    // GBK bytes makes eight. Without a text there is no payload at all, and textValue is not sent.
    if (text) {
        krbo::PutLe32(p->Data(), textValue);
        std::memcpy(p->Data() + 4, gbk.data(), gbk.size());
        p->Data()[4 + gbk.size()] = 0;
        p->unDataLen = static_cast<uint32_t>(gbk.size() + 5);
    }
    MediaRecordCommand(p);
    SendAsync(p);
}

void CKRTermCommand::IFace_LightReversalControl(uint8_t flag) {
    TermLock lk(m_csTerm);
    if (!IsWork()) {
        KRLOG(kMod, 6, "IFace_LightReversalControl failed!\n");
        return;
    }
    KRMsgPack* p = NewRequest(75);
    p->unSrcId = m_unUid;
    p->unParam1 = OwnRoom();
    p->unParam2 = flag ? 1 : 0;
    SendAsync(p);
}

// Shared by the room questions: it asks with the room in unParam1 and checks for the matching
// answer code. The result is the shared request packet, not a copy, so the caller must hold the
// terminal lock and finish reading before the next request. Null means a bad room, no connection
// or a wrong answer; fn names the caller in the log.
KRMsgPack* CKRTermCommand::RoomQuery(const char* fn, uint16_t code, uint32_t roomId) {
    const bool work = IsWork();
    if (BadUid(roomId) || !work) {
        KRLOG(kMod, 6, "%s failed!, unRoomId:%d, work:%d\n", fn, roomId, work ? 1 : 0);
        return nullptr;
    }
    KRMsgPack* p = NewRequest(code);
    p->unParam1 = roomId;
    p->unParam2 = 0xFFFFFFFFu;
    const int rc = SendAndWait(code, p);
    if (rc != 0 || p->shCmdMessage != code + 10000) {
        KRLOG(kMod, 6, "%s failed! nRet:%d, shCmdMessage:%d\n", fn, rc, p->shCmdMessage);
        return nullptr;
    }
    return p;
}

int CKRTermCommand::IFace_GetVentrelRoomStatus(uint32_t roomId) {
    TermLock lk(m_csTerm);
    const KRMsgPack* p = RoomQuery("IFace_GetVentrelRoomStatus", 78, roomId);
    // A failed query gives 255, so a caller can't tell it from a room whose status byte is 255.
    return p ? static_cast<int>(p->unParam2 & 0xFF) : 255;
}

void CKRTermCommand::IFace_SetVentrelRoomStatusAppend(uint32_t roomId, const uint8_t* record66) {
    TermLock lk(m_csTerm);
    if (BadUid(roomId) || !record66) {
        KRLOG(kMod, 6, "IFace_SetVentrelRoomStatusAppend failed， unRoomId：%d!\n", roomId);
        return;
    }
    // The full fixed length is read from record66, so the caller's buffer must be at least
    // KR_ROOM_STATUS_APPEND_SET_LEN bytes long.
    mfSendDataCmd(81, 0, roomId, 0, KR_ROOM_STATUS_APPEND_SET_LEN, record66);
}

RoomStatusAppendRecord CKRTermCommand::IFace_GetVentrelRoomStatusAppend(uint32_t roomId) {
    // Starts out zeroed: a failed query returns a record of zeros, and a short answer leaves zeros
    // behind the bytes it brought.
    RoomStatusAppendRecord rec{};
    TermLock lk(m_csTerm);
    const KRMsgPack* p = RoomQuery("IFace_GetVentrelRoomStatusAppend", 82, roomId);
    if (!p) return rec;
    const uint32_t n = p->unDataLen < sizeof(rec.byData) ? p->unDataLen : sizeof(rec.byData);
    std::memcpy(rec.byData, p->Data(), n);
    return rec;
}

// Returns 1 if the server sent any data and 0 otherwise. With a null out the call just tests that.
int CKRTermCommand::IFace_GetVentrelRoomControlStatus(uint32_t roomId, RoomSeatRecord* out) {
    TermLock lk(m_csTerm);
    const KRMsgPack* p = RoomQuery("IFace_GetVentrelRoomControlStatus", 83, roomId);
    if (!p || p->unDataLen == 0) return 0;
    const uint32_t n = p->unDataLen < sizeof(RoomSeatRecord) ? p->unDataLen : sizeof(RoomSeatRecord);
    if (out) {
        // A short answer replaces only the bytes it holds.
        uint8_t b[sizeof(RoomSeatRecord)];
        // The merge is done on the wire layout, so it also works where an answer ends inside a
        // field. An answer of 100 bytes replaces the three leading words and the first 22 seat
        // uids (12 + 22 * 4 = 100); the rest comes from the caller's record.
        RoomSeatRecordToBytes(*out, b);
        std::memcpy(b, p->Data(), n);
        *out = RoomSeatRecordFromBytes(b);
    }
    return 1;
}

void CKRTermCommand::IFace_RemoteEduControl(uint8_t cmd, uint8_t subCmd, uint32_t startPos, const char* name) {
    TermLock lk(m_csTerm);
    // Valid positions are 0 to 95 and the special value 255. Another value is replaced by 0 and
    // the command is still sent.
    if (startPos >= 96 && startPos != 255) {
        KRLOG(kMod, 6, "unStartPos is invalid: %d\n", startPos);
        startPos = 0;
    }
    // The whole zeroed buffer is sent each time, so the name is terminated as long as it has at
    // most 511 bytes. A longer name is not cut but left out, and the text goes out empty.
    uint8_t buf[512] = {0};
    if (cmd == 1 && subCmd == 1) {
        if (name) {
            const std::string gbk = krplat::Utf8ToGbk(name);
            if (gbk.size() > 511)
                KRLOG(kMod, 6, "Strlen of remote edu is invalid: %d\n", static_cast<int>(gbk.size()));
            else
                std::memcpy(buf, gbk.data(), gbk.size());
        }
        // The pair 1 and 1, the one form that carries a name, sets the receive mode back to 0;
        // with other pairs the mode follows the command.
        MediaSetRecvMode(0);
    } else {
        MediaSetRecvMode(cmd);
    }
    // The start position travels in unSrcId, the subcommand in unParam1 and the command in
    // unParam2.
    mfSendDataCmd(84, startPos, subCmd, cmd, sizeof(buf), buf);
}

void CKRTermCommand::AskServerUseTcpForAV() {
    TermLock lk(m_csTerm);
    // Holds for the present session: the next log-on takes the mode from GetAvTcpDownMode again.
    m_byAvChannelMode = 1;
    KRLOG(kMod, 0, "Ask Server use TCP channel for av down!\n");
    mfSendSimpleCmd(95, 0, 0, 0);
}

void CKRTermCommand::AskServerOfficeTestOk(uint64_t docId) {
    // Under the lock like every request: the request packet is shared.
    TermLock lk(m_csTerm);
    KRLOG(kMod, 0, "Ask Server Office Test Ok,Office GSID:%s!\n", std::to_string(docId).c_str());
    // The 64-bit id is split over two fields, the high half first: 0x100000002 is sent as 1 and 2.
    mfSendSimpleCmd(96, 0, static_cast<uint32_t>(docId >> 32), static_cast<uint32_t>(docId));
}

void CKRTermCommand::AskServerOfficeStream(uint64_t docId) {
    TermLock lk(m_csTerm);
    KRLOG(kMod, 0, "Ask Server Office Stream,Office GSID:%s!\n", std::to_string(docId).c_str());
    mfSendSimpleCmd(99, 0, static_cast<uint32_t>(docId >> 32), static_cast<uint32_t>(docId));
}

// ------------------------------------------------------------------- media

bool CKRTermCommand::MediaHead(const char* fn, uint32_t srcUid, uint8_t type, uint32_t value, uint32_t value2,
                               uint32_t value3, uint8_t head[KR_AV_HEAD_LEN]) {
    // Fills the head that goes in front of each audio or video block, or returns false if nothing
    // may be sent now. The source must be the own uid and a seat must be known. False is a normal
    // result, for instance before the log-on, and callers then just drop the block.
    const bool work = IsWork();
    if (!work || !Online() || srcUid != m_unUid || m_bySeatGuestPosi == 255) {
        // Media blocks come in quick succession, so the two ordinary cases stay out of the log: a
        // member without a seat here, and a terminal that is fully offline below.
        if (work && Online() && srcUid == m_unUid) return false;  // own, without a seat
        if (Online() || work)
            KRLOG(kMod, 6, "Status is wrong, When call %s! work:%d, online:%d, uid:%d, src:%d, seat:%d\n", fn,
                  work ? 1 : 0, m_byOnlineStatus.load(), m_unUid.load(), srcUid, m_bySeatGuestPosi.load());
        return false;
    }
    std::memset(head, 0, KR_AV_HEAD_LEN);
    head[0] = 0xFD;
    // The type takes the low six bits and the top two are always set, so type 1 is sent as 0xC1
    // and type 7 as 0xC7.
    head[1] = static_cast<uint8_t>((type & 0x3F) | 0xC0);
    head[2] = m_bySeatGuestPosi;
    head[3] = OwnType();
    krbo::PutLe32(head + 16, srcUid);
    krbo::PutLe32(head + 20, value);
    krbo::PutLe32(head + 24, value2);
    krbo::PutLe32(head + 28, value3);
    krbo::PutLe32(head + 32, GetMsTick());
    return true;
}

void CKRTermCommand::IFace_SendAudioData(uint32_t srcUid, uint8_t type, uint32_t value, uint32_t len,
                                         const uint8_t* pcm) {
    TermLock lk(m_csTerm);
    uint8_t head[KR_AV_HEAD_LEN];
    if (MediaHead("IFace_SendAudioData", srcUid, type, value, 0, 0, head)) MediaPutAudio(head, len, pcm);
}

void CKRTermCommand::IFace_SendVedioData(uint32_t srcUid, uint8_t type, uint32_t value, uint32_t width,
                                         uint32_t height, uint32_t len, const uint8_t* data, const void* frameInfo,
                                         uint32_t value2, uint32_t value3) {
    TermLock lk(m_csTerm);
    uint8_t head[KR_AV_HEAD_LEN];
    if (!MediaHead("IFace_SendVedioData", srcUid, type, value, value2, value3, head)) return;
    // Types 1 to 3 are the member's main picture, which is also shown locally; type 7 is the vice
    // video and is sent without a local picture.
    if (type >= 1 && type <= 3) {
        // The own picture is shown straight from the source, before it is sent. It is passed with
        // filter 0, as filter 1 marks pictures that came back from the server.
        if (m_pIFace) {
            KRVideoSeatId id{};
            id.shId0 = OwnType();
            // As long as the seat is still the one from the log-on, a user of type 5 is shown four
            // places further on: seat 1 becomes index 5. Once the server has assigned a seat,
            // OnUserTypeNotify clears m_bLogonSeat and the seat is used as it is.
            id.shId1 = static_cast<uint16_t>(m_bySeatGuestPosi + ((m_bLogonSeat && OwnType() == 5) ? 4 : 0));
            id.unUid = m_unUid;
            KRVideoFrameInfo f{};
            // The size follows from the dimensions and not from len, so data must hold three bytes
            // for each pixel: 76032 bytes for 176 x 144.
            f.unSize = width * height * 3;
            f.pData = data;
            f.shWidth = static_cast<uint16_t>(width);
            f.shHeight = static_cast<uint16_t>(height);
            m_pIFace->OnMemberVideo(&id, &f, 0, 0);
        }
        MediaPutMainVideo(head, width, height, len, data);
    } else if (type == 7) {
        MediaPutViceVideo(head, width, height, len, data, frameInfo);
    } else {
        KRLOG(kMod, 6, "byType:%d is invalid, When call IFace_SendVedioData!\n", type);
    }
}

int CKRTermCommand::StartRecordEdu(const char* path, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5) {
    TermLock lk(m_csTerm);
    return MediaWriteEduFileHead(path, v2, v3, v4, v5);
}

void CKRTermCommand::StopRecordEdu() {
    TermLock lk(m_csTerm);
    MediaStopRecordEduFile();
}

int CKRTermCommand::GetDownSignalStrength() {
    return KRTermDownSignalLevel(MediaDownLossPercent());  // nothing known yet: no loss
}

int CKRTermCommand::GetUpSignalStrength() {
    return KRTermUpSignalLevel(MediaUpLossPercent());
}

bool CKRTermCommand::IsAVPortReachable() {
    return MediaPortsReachable();
}

bool CKRTermCommand::SetSelfVideoFilter(uint32_t uid, uint8_t seat, uint8_t mode) {
    TermLock lk(m_csTerm);
    // The filter is meant for the own picture, so another member's uid is refused.
    if (uid != m_unUid || !m_pIFace) return false;
    // The three values are stored one after the other and read by the media threads without this
    // lock, so a reader must not rely on all of them changing together.
    m_pIFace->m_unFilterUid = uid;
    m_pIFace->m_byFilterSeat = seat;
    m_pIFace->m_byMode = mode;
    return true;
}

int32_t CKRTermCommand::GetAVMemberUid(int index) {
    // The range matches the 24 entries of RoomSeatRecord. A seat outside it gives -1, which the
    // record also uses for an empty seat.
    if (index < 0 || index > 23) return -1;
    return MediaSeatUid(index);
}

// ---------------------------------------------------------------- receive

int CKRTermCommand::PostRecvPack(KRMsgPack* pack) {
    // Packets of another model command are dropped before they reach the queue. What passes is
    // handled later in OnMessage, so the caller is not held up by the dispatch.
    if (pack->byModelCmd != m_byModelCmd) {
        KRLOG(kMod, 6, "pack->byModelCmd:%d != m_byModelCmd:%d!\n", pack->byModelCmd, m_byModelCmd);
        return 0;
    }
    return PostPackMessage(pack);
}

int CKRTermCommand::OnMessage(KRMsgPack* pack) {
    return OnMessage(reinterpret_cast<const uint8_t*>(pack), pack->PackLen());
}

// Checks one packet and dispatches it with both locks held, always the terminal lock before the
// dispatch lock. The result is 0 whether the packet was handled or dropped.
int CKRTermCommand::OnMessage(const uint8_t* bytes, uint32_t len) {
    if (!bytes || len < KR_PACK_HEAD_LEN) return 0;
    const auto* head = reinterpret_cast<const KRMsgPack*>(bytes);
    // The announced payload must match the received length exactly, so the handlers below can rely
    // on unDataLen. The sum is made in 64 bits because a length near 0xFFFFFFFF would wrap in 32.
    if (KR_PACK_HEAD_LEN + static_cast<uint64_t>(head->unDataLen) != len) {
        KRLOG(kMod, 6, "pack of %u bytes announces %u payload bytes, dropped!\n", len, head->unDataLen);
        return 0;
    }
    if (!EnterTermLockUnlessClosing()) return 0;
    EnterKRCriticalSection(m_csDispatch);
    // Aligned private copy: the bytes may come from a file buffer.
    KRMsgPack* pack = CopyPack(head);
    bool playRecord = false;
    // The flag is tested again here, since the close may have begun while this thread waited for
    // the locks.
    if (pack && !m_bCloseFlag) {
        // Until the log-on has succeeded, packets other than its answer 10001 are logged and
        // dropped.
        if (!Online() && pack->shCmdMessage != 10001) {
            KRLOG(kMod, 6, "Recv Message:%d while m_byOnlineStatus:%d!\n", pack->shCmdMessage,
                  m_byOnlineStatus.load());
        } else if (pack->shCmdMessage == 58) {
            playRecord = true;
        } else {
            DispatchLocked(pack);
        }
    }
    LeaveKRCriticalSection(m_csDispatch);
    LeaveKRCriticalSection(m_csTerm);
    FreePack(pack);
    if (playRecord) {
        // Waited without the locks, so requests go on meanwhile; the packets
        // behind this one wait in the queue, so the order stays.
        if (m_closeWake.waittime(static_cast<unsigned>(KRGetTiming().termPlayRecordWaitMs)) || m_bCloseFlag)
            return 0;
        // The close may have begun right after the wait: never block on the
        // lock it holds while it stops this worker.
        if (!EnterTermLockUnlessClosing()) return 0;
        {
            TermLock b(m_csDispatch);
            // Close raises its flag and then passes once through the dispatch lock. A call that
            // finds the flag clear here therefore ends before Close goes on, and one that comes
            // later finds it set.
            if (!m_bCloseFlag && m_pIFace) m_pIFace->OnPlayRecordFile();
        }
        LeaveKRCriticalSection(m_csTerm);
    }
    return 0;
}

// With true the lock is held and the caller must leave it; with false it isn't. The flag is looked
// at only after a failed attempt, so true can also be returned during a close, and callers test
// the flag themselves.
bool CKRTermCommand::EnterTermLockUnlessClosing() {
    // Close may hold the terminal lock while it stops this worker.
    while (!TryEnterKRCriticalSection(m_csTerm, 20)) {
        if (m_bCloseFlag) return false;
    }
    return true;
}

// Serves both message 71 and room notification 71. The second parameter has two readings: with the
// value 5, action 2 gives bySmall 5 and unValue2 0, while action 1 gives unValue2 5 and bySmall 0.
void CKRTermCommand::MediaControlFrom(const KRMsgPack* pack) {
    MediaControlRecord r{};
    r.unUid = pack->unSrcId;
    r.unValue = pack->unParam1;
    r.byAction = static_cast<uint8_t>(pack->shSubType & 0xFF);
    if (r.byAction == 0 || r.byAction == 2) {
        r.unValue2 = 0;
        r.bySmall = static_cast<uint8_t>(pack->unParam2 & 0xFF);
    } else {
        r.unValue2 = pack->unParam2;
        r.bySmall = 0;
    }
    m_pIFace->OnMediaControl(&r);
}

// Runs with both locks held, by way of OnMessage. The interface is tested once here, and the
// helpers called from this switch use it without a test of their own.
void CKRTermCommand::DispatchLocked(KRMsgPack* pack) {
    if (!m_pIFace) return;
    switch (pack->shCmdMessage) {
        case 2:
            m_pIFace->OnMemberOffline(pack->unSrcId, pack->unDstId);
            break;
        // Accepted without action; the entry keeps it from being logged as undefined.
        case 9:
            break;
        case 17:
            if (Online())
                m_pIFace->OnTextMessage(pack->unSrcId, pack->unDstId, pack->unParam1,
                                        reinterpret_cast<const char*>(pack->Data()), pack->unDataLen);
            break;
        // A room notification: its own number is in shReqWord and is looked at in OnRoomNotify.
        case 30:
            if (Online()) OnRoomNotify(pack);
            break;
        case 43:
            m_pIFace->OnCustomMessage(pack->unSrcId, static_cast<uint16_t>(pack->shSubType), pack->unParam1,
                                      pack->unParam2, pack->unDataLen, pack->Data());
            break;
        case 71:
            MediaControlFrom(pack);
            break;
        case 88:
            m_pIFace->OnVodResult(pack->unParam1);
            break;
        case 89: {
            const uint32_t now = GetMsTick();
            // Limits forced intra frames to one for each gap, however often the server asks. The
            // unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
            // it is 32.
            if (now - m_unViceIntraTick > static_cast<uint32_t>(KRGetTiming().termViceIntraGapMs)) {
                KRLOG("RECONNECT", 0, "Force Intra frame for vice video, as an ack for server's requset!\n");
                MediaForceViceIntra();
                m_unViceIntraTick = now;
            }
            break;
        }
        case 92:
            KRLOG(kMod, 6, "The same user is logon now, force me offline!\n");
            // The interface is told, but the session is not closed here.
            m_pIFace->OnForceOffline(static_cast<uint8_t>(pack->unParam1 & 0xFF));
            break;
        default:
            KRLOG(kMod, 6, "Message Type:%d is undefined!\n", pack->shCmdMessage);
            break;
    }
}

void CKRTermCommand::OnUserTypeNotify(KRMsgPack* pack) {
    const uint32_t uid = pack->unSrcId;
    const uint8_t t = static_cast<uint8_t>(pack->unParam1 & 0xFF);
    // The second parameter packs a status in byte 0, the seat in byte 1 and a further value in
    // byte 2: 0x00010302 means status 2, seat 3 and 1.
    const uint8_t s0 = static_cast<uint8_t>(pack->unParam2 & 0xFF);
    const uint8_t seat = static_cast<uint8_t>((pack->unParam2 >> 8) & 0xFF);
    const uint8_t x = static_cast<uint8_t>((pack->unParam2 >> 16) & 0xFF);
    if (uid == m_unUid) {
        m_unRoomWord = (m_unRoomWord & 0xFFFFFF) | (static_cast<uint32_t>(t) << 24);
        // For the own user a change to type 4 updates the stored type and nothing more: the seat
        // stays, and the interface is not told.
        if (t == 4) return;
        m_bySeatGuestPosi = seat;
        // From now on the seat is the server's, which ends the shift by four in
        // IFace_SendVedioData.
        m_bLogonSeat = 0;
    }
    m_pIFace->OnUserTypeChange(uid, t, pack->unDstId, seat, x);
    // The pointer refers to a local variable, so the interface must copy the byte if it wants to
    // keep it.
    if (x != 0) m_pIFace->OnMemberStatusAppend(uid, &s0);
}

void CKRTermCommand::OnTextRecords(KRMsgPack* pack) {
    const uint8_t* d = pack->Data();
    const uint32_t total = pack->unDataLen;
    uint32_t at = 0;
    // Each record: length, uid, second id, value, then text up to the length.
    while (at + 16 <= total) {
        const uint32_t l = GetLe32(d + at);
        // The length counts its own 16 bytes of head. A smaller value would stop the loop from
        // advancing or make the text length wrap, and a larger one than the rest would read past
        // the payload; either ends the parsing, and records already reported stand. In 50 bytes, a
        // record of 20 gives 4 bytes of text, and one of 30 then gives 14.
        if (l < 16 || l > total - at) break;
        m_pIFace->OnTextMessageEx(GetLe32(d + at + 4), 2, GetLe32(d + at + 8), GetLe32(d + at + 12),
                                  reinterpret_cast<const char*>(d + at + 16), l - 16);
        at += l;
    }
}

// Handles message 30. Many notification numbers equal the request that causes them, such as 20 to
// 28, 39 and 43, so a change to a request code usually has its counterpart here.
int CKRTermCommand::OnRoomNotify(KRMsgPack* pack) {
    CKRTermCmdIFace* f = m_pIFace;
    const uint32_t uid = pack->unSrcId;
    const uint32_t id = pack->unDstId;
    const uint8_t b12 = static_cast<uint8_t>(pack->unParam1 & 0xFF);
    const uint8_t b16 = static_cast<uint8_t>(pack->unParam2 & 0xFF);
    const uint8_t b6 = static_cast<uint8_t>(pack->shSubType & 0xFF);
    const int n = pack->shReqWord;
    switch (n) {
        case 1:
            f->OnMemberOnline(uid, id);
            break;
        case 2:
            f->OnMemberOffline(uid, id);
            break;
        case 3:
            f->OnMemberValue(uid, b12, id);
            break;
        case 5:
            OnUserTypeNotify(pack);
            break;
        case 7:
        case 8:
            // Switches for another room are ignored. unParam2 is the member who did the switching,
            // as IFace_ControlAV put it there.
            if (id == OwnRoom()) f->OnControlAV(uid, b12, pack->unParam2);
            break;
        case 12:
            f->OnGuestStatus(uid, b12, id);
            break;
        case 13:
            f->OnMemberCanvas(uid, b12, id, pack->unParam2);
            break;
        case 14:
            f->OnGuestSpeak(uid, b12, id);
            break;
        case 15:
            f->OnStudentChange(uid, id);
            break;
        case 18:
            f->OnMemberStatus(uid, id, &b16);
            break;
        case 19:
            f->OnSeatChange(uid, id);
            break;
        case 20:
        case 21:
        case 22:
        case 23:
            // Reverses the numbering of IFace_SetRoomRole: notification 21 is role 2. The status
            // byte for the same member comes separately from the subtype.
            f->OnRoomRoleSet(static_cast<uint8_t>(n - 19), uid, id, b12);
            f->OnMemberStatusAppend(uid, &b6);
            break;
        case 24:
            f->OnRoomNotify24(uid, id);
            f->OnMemberStatusAppend(uid, &b6);
            break;
        case 25:
            // With a member the uid is reported with flag 1, and the status byte follows; without
            // one the value from unParam2 is reported with flag 0, and there is no member to give
            // a status to.
            if (uid != 0) {
                f->OnRoomNotify25(uid, 1);
                f->OnMemberStatusAppend(uid, &b6);
            } else {
                f->OnRoomNotify25(pack->unParam2, 0);
            }
            break;
        case 26:
            f->OnRoomStatus(id, b12);
            break;
        case 27:
        case 28:
            f->OnRoomLock(id, n == 27 ? 1 : 0);
            break;
        case 33:
            OnTextRecords(pack);
            break;
        case 34:
            KRLOG(kMod, 6, "Recv MSG_CMD_ONSYSEXIT from server, code:%d!\n", pack->unParam1);
            // Passes the server's code through the same callback as the connection states. Nothing
            // is closed here; that is left to the receiver.
            f->OnSystemExit(static_cast<int>(pack->unParam1));
            break;
        case 35:
            f->OnMemberReplace(pack->unParam1, uid, id);
            break;
        case 36:
            // The destination kind takes the place of the custom type here, and the sender's uid
            // is passed a second time as param2.
            f->OnCustomMessage(uid, pack->byDestKind, pack->unParam1, uid, pack->unDataLen, pack->Data());
            break;
        case 39:
            f->OnSwitchMemberPosi(pack->unParam1, pack->unParam2);
            break;
        case 43:
            // Recorded before it is reported, as with the own messages in IFace_SendCustomMessage.
            // The direct message 43 in DispatchLocked is reported without being recorded.
            MediaRecordCommand(pack);
            f->OnCustomMessage(uid, static_cast<uint16_t>(pack->shSubType), pack->unParam1, pack->unParam2,
                               pack->unDataLen, pack->Data());
            break;
        case 70:
            f->OnRoomNotice(&b12, id, uid);
            break;
        case 71:
            MediaControlFrom(pack);
            break;
        case 74:
            MediaRecordCommand(pack);
            // The value 1 reports the end of the media and then switches the play flag of the
            // media client on; another value stops the lesson player and reports nothing.
            if (pack->unParam2 == 1) {
                f->OnMediaPlayEnd(0);
                MediaSetPlayVCR(1);
            } else {
                MediaStopLessonPlayer();
            }
            break;
        case 97:
            // Goes into the recording and nowhere else: the interface is not told.
            MediaRecordCommand(pack);
            break;
        case 98:
            MediaRecordCommand(pack);
            // Two reports in this order: the end of the playback first, then the missing file.
            f->OnMediaPlayEnd(0);
            f->OnMediaFileMissing();
            break;
        default:
            KRLOG(kMod, 6, "Message Type:%d is undefined!\n", n);
            break;
    }
    return 0;
}
