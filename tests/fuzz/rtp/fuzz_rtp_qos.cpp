// Arbitrary arrival orders and times into the receive reordering: every
// packet is delivered at most once and every buffer goes back to its pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CKRQos.h"
#include "KRClock.h"
#include "KRLog.h"

namespace {

KRFakeClock g_clock{0};
struct FuzzQos : CKRQos {
    std::set<PacketBuffer*> seen;
    void OnQosOutput(PacketBuffer* p) override {
        if (p->refCount < 1) abort();         // handed on after its release
        if (!seen.insert(p).second) abort();  // delivered twice while held
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));
        return true;
    }();
    (void)quiet;
    constexpr int kBuffers = 300;
    PacketBufMan* pool = PacketBufMan_CreateNew(64, kBuffers);
    {
        FuzzQos q;
        q.SetClock(&g_clock);
        g_clock.Set(1000);
        if (q.MDStartQos(10, 200, 400) != 0) abort();
        uint16_t seq = 0;
        // Records of 3 bytes: sequence step (signed 16 bits), time step.
        for (size_t i = 0; i + 3 <= size; i += 3) {
            int16_t step;
            std::memcpy(&step, data + i, 2);
            seq = static_cast<uint16_t>(seq + step);
            g_clock.Advance(data[i + 2]);
            PacketBuffer* b = pool->get(pool);
            if (!b) abort();  // the ring holds at most its 250 slots
            b->Info()->seq = seq;
            b->dataLen = 1 + (data[i + 2] & 1);
            if (q.MDPutPacketToQos(b) != 0) b->release(b);
            q.MDQosProcess(data[i + 2] == 255);
            q.seen.clear();
            if (q.HeldCount() > QOS_RING_SIZE) abort();
        }
        q.MDCloseQos();
    }
    int32_t st[2];
    pool->stat(pool, st);
    if (st[0] != kBuffers) abort();  // a packet leaked or was released twice
    PacketBufMan_Destroy(pool);
    return 0;
}
