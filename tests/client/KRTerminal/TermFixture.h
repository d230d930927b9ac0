#pragma once
// A real terminal against the fake domain and message servers, with the
// recording callback as the oracle. The media client's side is a recorder
// here, so what the terminal hands it can be checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "KRAvImage.h"
#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRSocket.h"
#include "KRSocketAddr.h"
#include "KRTerminal.h"
#include "KRTestNet.h"
#include "KRTestTermCallback.h"
#include "KRTiming.h"
#include "PeerProcess.h"

using Bytes = std::vector<uint8_t>;

struct MediaCall {
    std::string what;
    std::vector<int64_t> args;
    Bytes bytes;
};

class TestTerminal : public CKRTerminal {
public:
    explicit TestTerminal(CKRTermCmdIFace* f) : CKRTerminal(f, 0, 1) {}
    ~TestTerminal() override { Close(); }

    int createResult = 1;

    std::vector<MediaCall> Calls(const std::string& what) {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<MediaCall> out;
        for (auto& c : m_calls)
            if (c.what == what) out.push_back(c);
        return out;
    }
    // Online in a room without a server, for feeding packets by hand.
    void ForceOnline(uint32_t uid, uint32_t room, uint8_t type, uint8_t seat) {
        m_byOnlineStatus = 1;
        m_unUid = uid;
        m_unRoomWord = (static_cast<uint32_t>(type) << 24) | room;
        m_bySeatGuestPosi = seat;
        m_bLogonSeat = 1;
    }

protected:
    int MediaCreate(uint8_t clientKind, uint8_t roomKind, const char* localIp, const char* serverIp, uint16_t port,
                    uint8_t option, uint32_t access) override {
        Add("create", {clientKind, roomKind, port, option, access}, std::string(localIp) + " " + serverIp);
        return createResult;
    }
    void MediaClose() override { Add("close", {}); }
    void MediaSetPlayVCR(int flag) override {
        Add("vcr", {flag});
        playVcr = flag;
    }
    int MediaPlayVCR() const override { return playVcr; }
    void MediaStopLessonPlayer() override { Add("stopplayer", {}); }
    void MediaForceViceIntra() override { Add("intra", {}); }
    void MediaSetRecvMode(uint8_t mode) override { Add("recvmode", {mode}); }
    // What is offered to the lesson recording; the real recorder decides.
    void MediaRecordCommand(const KRMsgPack* pack) override {
        Add("record", {pack->shCmdMessage, pack->shReqWord}, std::string(reinterpret_cast<const char*>(pack), pack->PackLen()));
        CKRTerminal::MediaRecordCommand(pack);
    }
    void MediaPutAudio(const uint8_t* head, uint32_t len, const uint8_t*) override {
        Add("audio", {len}, std::string(reinterpret_cast<const char*>(head), KR_AV_HEAD_LEN));
    }
    void MediaPutMainVideo(const uint8_t* head, uint32_t w, uint32_t h, uint32_t len, const uint8_t*) override {
        Add("video", {w, h, len}, std::string(reinterpret_cast<const char*>(head), KR_AV_HEAD_LEN));
    }
    void MediaPutViceVideo(const uint8_t* head, uint32_t w, uint32_t h, uint32_t len, const uint8_t*,
                           const void*) override {
        Add("vice", {w, h, len}, std::string(reinterpret_cast<const char*>(head), KR_AV_HEAD_LEN));
    }
    int32_t MediaSeatUid(int index) override { return index < seatCount ? 1000 + index : -1; }

public:
    int seatCount = 3;
    // The recorded-lesson mode as the media client would keep it (the
    // dispatch thread sets it too).
    std::atomic<int> playVcr{0};

private:
    void Add(const std::string& what, std::vector<int64_t> args, const std::string& bytes = std::string()) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_calls.push_back(MediaCall{what, std::move(args), Bytes(bytes.begin(), bytes.end())});
    }
    std::mutex m_lock;
    std::vector<MediaCall> m_calls;
};

inline Bytes Unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string Hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint16_t U16(const Bytes& b, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// A packet as the server would push it (module 24 unless told otherwise).
inline Bytes Packet(uint16_t type, uint16_t word2, uint16_t sub, uint32_t p12, uint32_t p16, uint32_t src,
                    uint32_t dst, const Bytes& payload = {}, int module = 24, int destKind = 0) {
    Bytes b(KR_PACK_HEAD_LEN + payload.size(), 0);
    auto* p = reinterpret_cast<KRMsgPack*>(b.data());
    p->byModelCmd = static_cast<uint16_t>(module);
    p->byDestKind = static_cast<uint16_t>(destKind);
    p->shReqWord = word2;
    p->shCmdMessage = type;
    p->shSubType = static_cast<int16_t>(sub);
    p->unDataLen = static_cast<uint32_t>(payload.size());
    p->unParam1 = p12;
    p->unParam2 = p16;
    p->unSrcId = src;
    p->unDstId = dst;
    if (!payload.empty()) std::memcpy(b.data() + KR_PACK_HEAD_LEN, payload.data(), payload.size());
    return b;
}

inline long MsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

class TermTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An INI file of the test's own (the peers it starts inherit it): the
        // one beside the program is shared with every other copy of it
        // running on the machine, and the log-on reads modes from it.
        // In a folder of its own, which takes the INI's lock file too.
        char tmpl[] = "/tmp/kr_term_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        iniDir = tmpl;
        iniPath = iniDir + "/Tavren.ini";
        setenv("TAVREN_INI", iniPath.c_str(), 1);
        InitAvImageTable();
        // Scaled waits, but answers get the real time: a loaded machine
        // must not turn a slow answer into a missing one.
        KRTimingProfile p = KRScaledTiming(0.1);
        p.replyWaitMs = 3000;
        KRSetTiming(p);
        SetAvTcpDownMode(0);
        rec.SetDomainServerIps(Ip(2), "");
    }
    void TearDown() override {
        KRSetTiming(KRTimingProfile{});
        SetAvTcpDownMode(0);
        if (!iniDir.empty()) std::filesystem::remove_all(iniDir);
    }

    // Host `n` of this process's own loopback net: the program derives the
    // domain and message server ports from the domain id, so the fake
    // servers sit on addresses no other test process uses.
    static std::string Ip(int n) { return krtest::OwnIp(n); }
    static uint32_t IpNum(int n) { return krtest::OwnIpNum(n); }

    // The domain server on Ip(2) names the message server on `addr`, Ip(1)
    // unless given; with a net of its own, any domain id will do.
    bool StartPeers(int domainId, std::vector<std::string> knobs = {}, std::string addr = {}) {
        if (addr.empty()) addr = Ip(1);
        if (!dom.Start("fake_domain", {"--addr", Ip(2), "--domain-id", std::to_string(domainId), "--suggest", addr,
                                       "--server", addr + ":1:0", "--channel", "77"}))
            return false;
        return StartServer(srv, domainId, knobs, addr);
    }
    bool StartServer(PeerProcess& p, int domainId, std::vector<std::string> knobs, std::string addr = {}) {
        if (addr.empty()) addr = Ip(1);
        std::vector<std::string> args = {"--port", std::to_string(domainId * 100 + 6000), "--addr", addr,
                                         "--timing-scale", "0.1"};
        args.insert(args.end(), knobs.begin(), knobs.end());
        if (!p.Start("fake_msg_server", args)) return false;
        ctlPort = std::atoi(p.ReadyLine().substr(p.ReadyLine().rfind(' ') + 1).c_str());
        return ctlPort > 0;
    }
    // One control line to the server, waited for.
    bool Control(const std::string& line, PeerProcess* p = nullptr) {
        PeerProcess& s = p ? *p : srv;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(ctlPort));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::close(fd);
        return s.WaitLine("CTL " + line.substr(0, line.find(' ')), 3000);
    }
    bool Push(uint32_t uid, const Bytes& packet) { return Control("push " + std::to_string(uid) + " " + Hex(packet.data(), packet.size())); }

    // The next request of `type` the server saw, as its bytes.
    Bytes NextRaw(int type, int ms = 2000) {
        std::string line;
        while (srv.WaitLine("RAW ", ms, &line)) {
            Bytes b = Unhex(line.substr(line.rfind(' ') + 1));
            if (b.size() >= 32 && U16(b, 4) == type) return b;
        }
        return {};
    }

    int Logon(TestTerminal& t, uint32_t* uid, uint32_t room, uint8_t type, int domainId, uint8_t seat = 0,
              uint8_t force = 0) {
        return t.IFace_OnlineUser(uid, room, 3, type, 1, seat, force, domainId);
    }

    // For the cases that wait for an answer that never comes.
    static void ShortReplyWait(bool on = true) {
        KRTimingProfile p = KRGetTiming();
        p.replyWaitMs = on ? 300 : 3000;
        KRSetTiming(p);
    }

    std::string iniDir, iniPath;
    KRRecordingTermCmdIFace rec;
    PeerProcess dom, srv;
    int ctlPort = 0;
};
