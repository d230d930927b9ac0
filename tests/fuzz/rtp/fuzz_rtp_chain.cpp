// A sequence of datagrams through the whole receive chain of one endpoint
// (RTP checks, reordering, FEC groups and rebuilding, block heads) on a
// clock the input drives; after Stop every receive buffer must be back in
// the pool.
//
// Input: records of [flags][length, 2 bytes LE][datagram]. Flags bit 0: from
// a foreign address; bits 1-7: milliseconds (x 8) the clock moves first.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "KRRTPComm.h"

namespace {

KRFakeClock g_clock{1000};

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

struct Sink : CKRRecvCallback {
    void OnData(int len, const uint8_t* data) override {
        // Touch every byte handed on: ASan sees a block that lies outside its buffer.
        uint8_t x = 0;
        for (int i = 0; i < len; ++i) x = static_cast<uint8_t>(x ^ data[i]);
        sum = static_cast<uint8_t>(sum + x);
    }
    uint8_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));  // no output
        return true;
    }();
    (void)quiet;
    static Sink sink;
    CKRRTPComm ep;
    ep.SetClock(&g_clock);
    ep.SetPoolSize(200);
    RtpStartParam p{};
    p.callback = &sink;
    p.local = Addr("127.0.0.1", 0);  // no bind: only injected datagrams arrive
    p.remote = Addr("127.0.0.1", 9);
    if (ep.Start(p) != 1) abort();

    const sockaddr_in peer = Addr("127.0.0.1", 5004);
    const sockaddr_in foreign = Addr("127.0.0.2", 5004);
    krbo::Reader r(data, size);
    uint8_t flags = 0;
    uint16_t len = 0;
    std::span<const uint8_t> dgram;
    while (r.U8(flags) && r.Le16(len)) {
        if (!r.Bytes(len < r.remaining() ? len : r.remaining(), dgram)) break;
        g_clock.Advance(8u * (flags >> 1));
        ep.InjectDatagram(dgram.data(), dgram.size(), (flags & 1) ? foreign : peer);
    }
    ep.Stop();
    if (ep.BuffersMissingAtStop() != 0) abort();  // a missed release
    return 0;
}
