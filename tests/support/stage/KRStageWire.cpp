#include "KRStageWire.h"

#include "KRTestTermCallback.h"
#include "TermFixture.h"

// The terminal fixture, driven outside a test body.
struct StageWire::Impl : TermTest {
    void TestBody() override {}
    using TermTest::Control;
    using TermTest::SetUp;
    using TermTest::StartPeers;
    using TermTest::TearDown;
    using TermTest::Push;
    using TermTest::srv;
    ~Impl() override {
        StopTerm();
        if (set) TearDown();
    }
    void StopTerm() {
        if (g_TermManger == program.get()) g_TermManger = nullptr;
        if (program) program->Close();
        program.reset();
    }
    std::unique_ptr<TestTerminal> program;
    int domainId = 0;
    bool set = false;
};

StageWire::StageWire() : m(std::make_unique<Impl>()) {}
StageWire::~StageWire() = default;

bool StageWire::Start(int domainId, CKRTermCmdIFace* callback, const std::vector<std::string>& knobs) {
    m->SetUp();
    m->set = true;
    m->domainId = domainId;
    if (!m->StartPeers(domainId, knobs)) return false;
    m->program = std::make_unique<TestTerminal>(callback);
    g_TermManger = m->program.get();
    return true;
}

std::string StageWire::DomainServerIp() const { return krtest::OwnIp(2); }

bool StageWire::Control(const std::string& line) { return m->Control(line); }

bool StageWire::WaitLine(const std::string& prefix, int ms, std::string* line) {
    return m->srv.WaitLine(prefix, ms, line);
}

bool StageWire::NextRequest(int type, int ms, uint16_t* reqWord, std::vector<uint8_t>* payload) {
    std::string line;
    while (m->srv.WaitLine("RAW ", ms, &line)) {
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
    return m->Push(toUid, Packet(30, static_cast<uint16_t>(n), 0, 0, 0, aboutUid, room));
}

bool StageWire::PushCustom(uint32_t toUid, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                           const std::vector<uint8_t>& payload) {
    return m->Push(toUid, Packet(43, 0, type, p1, p2, src, toUid, Bytes(payload.begin(), payload.end())));
}

bool StageWire::PushPacket(uint32_t toUid, uint16_t type, uint16_t word, uint32_t p1) {
    return m->Push(toUid, Packet(type, word, 0, p1, 0, 0, toUid));
}

bool StageWire::NextPeerMessage(int ms, Peer* out) { return NextPack(43, ms, out); }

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

void StageWire::Stop() { m->StopTerm(); }
