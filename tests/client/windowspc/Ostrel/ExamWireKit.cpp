/*
 * Turns a gtest fixture into an object that other tests can own, and reads the terminal's packs
 * back as the server got them. Start has to come first, since it sets the fixture up, starts the
 * peers and logs on. Next and NextRequest then decode raw bytes by fixed offsets, and the
 * destructor tears down only what Start set up.
 */
#include "ExamWireKit.h"

#include "TermFixture.h"

// The terminal fixture, driven outside a test body.
struct ExamWire::Impl : TermTest {
    // gtest leaves TestBody pure virtual, so Impl can only be constructed with this empty body.
    void TestBody() override {}
    using TermTest::Control;
    using TermTest::NextRaw;
    using TermTest::SetUp;
    using TermTest::StartPeers;
    using TermTest::TearDown;
    bool LogOn(int domainId, uint32_t uid, uint32_t room) {
        uint32_t u = uid;
        // Succeeds only once the server has also received the type 1 request; g_TermManger stays
        // unset otherwise.
        if (Logon(t, &u, room, 5, domainId, 1) != 0 || NextRaw(1).empty()) return false;
        g_TermManger = &t;
        return true;
    }
    ~Impl() override {
        g_TermManger = nullptr;
        t.Close();
    }
    TestTerminal t{&rec};
    bool set = false;
};

ExamWire::ExamWire() : m(std::make_unique<Impl>()) {}

ExamWire::~ExamWire() {
    // Runs while the terminal is still open, because Impl goes after this body.
    if (m->set) m->TearDown();
}

bool ExamWire::Start(int domainId, uint32_t uid, uint32_t room) {
    m->SetUp();
    // Set before the peers start, so a failed start is torn down too.
    m->set = true;
    return m->StartPeers(domainId) && m->LogOn(domainId, uid, room);
}

bool ExamWire::Next(WireCustom* out, int ms) {
    const Bytes b = m->NextRaw(43, ms);
    if (b.size() < KR_PACK_HEAD_LEN) return false;
    out->kind = static_cast<uint8_t>((U16(b, 0) >> 7) & 0x0F);
    out->type = U16(b, 6);
    out->p1 = U32(b, 12);
    out->p2 = U32(b, 16);
    out->src = U32(b, 24);
    out->dst = U32(b, 28);
    // The length sits above the low 6 bits: 0x140 >> 6 gives 5 payload bytes.
    const uint32_t len = U32(b, 8) >> 6;
    if (b.size() < KR_PACK_HEAD_LEN + len) return false;
    out->payload.assign(b.begin() + KR_PACK_HEAD_LEN, b.begin() + KR_PACK_HEAD_LEN + len);
    return true;
}

bool ExamWire::NextRequest(int type, WireRequest* out, int ms) {
    const Bytes b = m->NextRaw(type, ms);
    if (b.size() < KR_PACK_HEAD_LEN) return false;
    out->type = U16(b, 4);
    out->sub = U16(b, 6);
    out->p1 = U32(b, 12);
    out->p2 = U32(b, 16);
    out->src = U32(b, 24);
    out->dst = U32(b, 28);
    const uint32_t len = U32(b, 8) >> 6;
    if (b.size() < KR_PACK_HEAD_LEN + len) return false;
    out->payload.assign(b.begin() + KR_PACK_HEAD_LEN, b.begin() + KR_PACK_HEAD_LEN + len);
    return true;
}

bool ExamWire::Control(const std::string& line) { return m->Control(line); }
