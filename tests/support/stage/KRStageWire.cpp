/*
 * Runs a terminal and the fake servers around it for tests that are not GoogleTest bodies
 * themselves. Start brings up the optional media relay, then the peers, then the terminal, because
 * each step needs ports or addresses from the one before. After that, the Push calls send server
 * packets towards the terminal, and the Next calls decode what the message server printed about
 * the requests it received. Those readers and WaitLine consume one shared output stream, so a line
 * passed over by one is gone for the others.
 */
#include "KRStageWire.h"

#include <cstdlib>

#include "AVClientFixture.h"
#include "KRTestTermCallback.h"
#include "TermFixture.h"

// The terminal fixture, driven outside a test body.
struct StageWire::Impl : TermTest {
    // GoogleTest declares TestBody pure virtual, so without this empty body Impl could not be
    // created. The using lines below make the fixture's members public for StageWire.
    void TestBody() override {}
    using TermTest::Control;
    using TermTest::SetUp;
    using TermTest::StartPeers;
    using TermTest::TearDown;
    using TermTest::Push;
    using TermTest::srv;
    // The terminal goes first, while the peers it talks to still run, and the fixture's own
    // TearDown goes last.
    ~Impl() override {
        StopTerm();
        student.Stop();
        dom2.Stop();
        relay.Stop();
        // A filled mediaNet marks that Start got as far as choosing media addresses, so the
        // variable may have been set.
        if (!mediaNet.empty()) unsetenv("TAVREN_EXPORT_IP");
        if (set) TearDown();
    }
    // May be called twice, by Stop and again by the destructor: the second call finds program
    // null. The global is cleared before the close, so it never points at a destroyed terminal,
    // and it is left alone if it names another one.
    void StopTerm() {
        if (g_TermManger == program.get()) g_TermManger = nullptr;
        if (program) program->Close();
        program.reset();
    }
    // With the relay the media client is the real one; else a recorder.
    std::unique_ptr<CKRTerminal> program;
    int domainId = 0;
    // True once SetUp has been called, even if Start fails later, so that TearDown still runs.
    bool set = false;
    PeerProcess relay, dom2, student;
    // The relay's control port; 0 means that no relay was started.
    int relayCtl = 0;
    std::string mediaNet;
};

StageWire::StageWire() : m(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
StageWire::~StageWire() = default;

bool StageWire::Start(int domainId, CKRTermCmdIFace* callback, const std::vector<std::string>& knobs,
                      bool relay) {
    m->SetUp();
    m->set = true;
    m->domainId = domainId;
    std::vector<std::string> args = knobs;
    if (relay) {
        if (!m->relay.Start("mediapeer", {"--relay", "0", "--addr", krtest::OwnIp(1)})) return false;
        const std::string& ready = m->relay.ReadyLine();
        // atoi stops at the first character that is not a digit, so "ctl=6001 x" gives 6001. The 4
        // and the 5 below skip the keys "ctl=" and "port=".
        m->relayCtl = std::atoi(ready.substr(ready.find("ctl=") + 4).c_str());
        const std::string port = std::to_string(std::atoi(ready.substr(ready.find("port=") + 5).c_str()));
        args.insert(args.end(), {"--media-ports", port, "1"});
        // The relay tells its clients apart by their addresses.
        if (!avtest::FreeLoopbackNet({11, 12}, &m->mediaNet)) return false;
        // Set before the peers and the terminal are created. Host 11 is the terminal's and 12 the
        // student's.
        setenv("TAVREN_EXPORT_IP", MediaIp(11).c_str(), 1);
    }
    if (!m->StartPeers(domainId, args)) return false;
    if (relay)
        m->program = std::make_unique<CKRTerminal>(callback, 0, 1);
    else
        m->program = std::make_unique<TestTerminal>(callback);
    // A plain pointer without ownership; program keeps the object alive until StopTerm.
    g_TermManger = m->program.get();
    return true;
}

// The number is appended with no separator, so the prefix must bring its own last dot. The prefix
// is empty until Start has run with the relay.
std::string StageWire::MediaIp(int n) const { return m->mediaNet + std::to_string(n); }

// The command goes out as a datagram, but the answer is read from the relay's printed output.
// "nofb 1" waits up to 5000 ms for "OK nofb", while "stats" waits for "STATS".
bool StageWire::RelayControl(const std::string& line, std::string* answer) {
    if (m->relayCtl <= 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m->relayCtl));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::close(fd);
    const std::string cmd = line.substr(0, line.find(' '));
    return m->relay.WaitLine(cmd == "stats" ? "STATS" : "OK " + cmd, 5000, answer);
}

bool StageWire::RelayWaitLine(const std::string& prefix, int ms, std::string* line) {
    return m->relay.WaitLine(prefix, ms, line);
}

std::string StageWire::RelayOutput() { return m->relay.Output(); }

// Needs an earlier Start with the relay, which provides the address behind MediaIp(12). The result
// is true only if the driver's output already shows "LOGON 0".
bool StageWire::StartStudent(int domainId, uint32_t uid, uint32_t room, const std::vector<std::string>& extra) {
    // A domain server of its own gives the student a channel of its own.
    const std::string ip1 = krtest::OwnIp(1);
    if (!m->dom2.Start("fake_domain", {"--addr", krtest::OwnIp(3), "--domain-id", std::to_string(domainId),
                                       "--suggest", ip1, "--server", ip1 + ":1:0", "--channel", "78"}))
        return false;
    std::vector<std::string> args = {"--domain", krtest::OwnIp(3), "--domain-id", std::to_string(domainId), "--uid",
                                     std::to_string(uid), "--room", std::to_string(room), "--type", "3", "--seat",
                                     "1", "--export-ip", MediaIp(12)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!m->student.Start("term_driver", args, 15000)) return false;
    return m->student.Output().find("LOGON 0") != std::string::npos;
}

bool StageWire::StudentWaitLine(const std::string& prefix, int ms, std::string* line) {
    // The driver prints every call, many a second: all it has written is
    // read, or its full pipe stops its media threads.
    for (int i = 0; i < 4096; ++i) {
        // Two equal sizes in a row mean that nothing more is waiting. The limit on the passes
        // keeps a driver that never pauses from holding the caller here.
        const size_t before = m->student.Output().size();
        if (m->student.Output().size() == before) break;
    }
    return m->student.WaitLine(prefix, ms, line);
}

std::string StageWire::StudentOutput() { return m->student.Output(); }

std::string StageWire::DomainServerIp() const { return krtest::OwnIp(2); }

bool StageWire::Control(const std::string& line) { return m->Control(line); }

bool StageWire::WaitLine(const std::string& prefix, int ms, std::string* line) {
    return m->srv.WaitLine(prefix, ms, line);
}

// The limit ms applies to each wait for a line, not to the whole search, so other requests in
// between prolong it. On a timeout the outputs stay untouched.
bool StageWire::NextRequest(int type, int ms, uint16_t* reqWord, std::vector<uint8_t>* payload) {
    std::string line;
    while (m->srv.WaitLine("RAW ", ms, &line)) {
        // The packet is the last field, in hex: "RAW 7 1E00" yields "1E00". The prefix contains a
        // space, so rfind always finds one.
        const Bytes b = Unhex(line.substr(line.rfind(' ') + 1));
        if (b.size() >= 32 && U16(b, 4) == type) {
            if (reqWord) *reqWord = U16(b, 2);
            if (payload) payload->assign(b.begin() + KR_PACK_HEAD_LEN, b.end());
            return true;
        }
    }
    return false;
}

bool StageWire::NextRequestOf(int type, int ms, Request* out) {
    std::string line;
    while (m->srv.WaitLine("RAW ", ms, &line)) {
        const Bytes b = Unhex(line.substr(line.rfind(' ') + 1));
        // The length test comes first, so a short packet is skipped before its type field or
        // header is read.
        if (b.size() < KR_PACK_HEAD_LEN || U16(b, 4) != type) continue;
        KRMsgPack head;
        std::memcpy(&head, b.data(), KR_PACK_HEAD_LEN);
        out->destKind = static_cast<uint8_t>(head.byDestKind);
        out->src = head.unSrcId;
        out->dst = head.unDstId;
        out->data.assign(b.begin() + KR_PACK_HEAD_LEN, b.end());
        return true;
    }
    return false;
}

bool StageWire::PushRoomNotice(uint32_t toUid, int n, uint32_t aboutUid, uint32_t room) {
    // The member concerned travels in the source field and the room in the destination field;
    // toUid only selects the connection.
    return m->Push(toUid, Packet(30, static_cast<uint16_t>(n), 0, 0, 0, aboutUid, room));
}

bool StageWire::PushCustom(uint32_t toUid, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                           const std::vector<uint8_t>& payload) {
    return m->Push(toUid, Packet(43, 0, type, p1, p2, src, toUid, Bytes(payload.begin(), payload.end())));
}

bool StageWire::PushPacket(uint32_t toUid, uint16_t type, uint16_t word, uint32_t p1) {
    return m->Push(toUid, Packet(type, word, 0, p1, 0, 0, toUid));
}

// Command 43 is also the one PushCustom sends, so both directions of peer messages share it.
bool StageWire::NextPeerMessage(int ms, Peer* out) { return NextPack(43, ms, out); }

// Selects by the header's command, while the sub-type is handed back in out->type. Nothing in out
// changes unless a packet matches.
bool StageWire::NextPack(int cmd, int ms, Peer* out) {
    std::string line;
    while (m->srv.WaitLine("RAW ", ms, &line)) {
        const Bytes b = Unhex(line.substr(line.rfind(' ') + 1));
        if (b.size() < KR_PACK_HEAD_LEN) continue;
        KRMsgPack head;
        std::memcpy(&head, b.data(), KR_PACK_HEAD_LEN);
        if (head.shCmdMessage != cmd) continue;
        out->type = static_cast<uint16_t>(head.shSubType);
        out->p1 = head.unParam1;
        out->p2 = head.unParam2;
        out->dst = head.unDstId;
        out->src = head.unSrcId;
        out->flag = head.unFlag;
        out->payload.assign(b.begin() + KR_PACK_HEAD_LEN, b.end());
        return true;
    }
    return false;
}

// Ends the terminal alone. The peers run on, and their output can still be read until the object
// is destroyed.
void StageWire::Stop() { m->StopTerm(); }
