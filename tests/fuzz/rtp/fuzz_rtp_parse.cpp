// Arbitrary datagrams into the RTP receive path: address check, header
// validation and parsing, loss statistics and the source table.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CKRRtp.h"
#include "KRLog.h"

namespace {

struct FuzzRtp : CKRRtp {
    bool MDudp_writeFile(const uint8_t*, uint32_t, int) override { return true; }
};

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

FuzzRtp* g_rtp = nullptr;
PacketBufMan* g_pool = nullptr;

void Init() {
    g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));  // no output
    g_rtp = new FuzzRtp();
    // Port 0: a socket without bind; nothing is sent or received here.
    if (g_rtp->MDrtpOpen(Addr("127.0.0.1", 0)) != 0 || g_rtp->MDrtpSetDest(Addr("127.0.0.1", 9)) != 0)
        abort();
    g_rtp->SetRecordRecv(1);
    g_pool = PacketBufMan_CreateNew(2048, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_rtp) Init();
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    g_rtp->rtp_set_option(2, flags & 1);
    const int mode = (flags >> 1) & 1;
    const sockaddr_in from = Addr((flags & 4) ? "127.0.0.2" : "127.0.0.1", 5004);

    PacketBuffer* b = g_pool->get(g_pool);
    uint8_t* start = b->Data() - 12;
    const uint32_t room = b->capacity + 12;
    const uint32_t kept = size < room ? static_cast<uint32_t>(size) : room;
    std::memcpy(start, data, kept);
    RtpRecvHeader h;
    const int r = g_rtp->MDrtpHandleDatagram(start, kept, static_cast<uint32_t>(size), from, &h, mode);
    if (r == 0 && !mode) {
        // An accepted header lies inside the datagram and its head room.
        if (h.headerLen < 12 || h.headerLen > MAX_HEADER_LEN || h.headerLen > kept) abort();
        if (h.extData && (h.extData < start || h.extData + 4u * h.extLen > start + h.headerLen)) abort();
        if (h.payloadType != RTP_PT_MEDIA && h.payloadType != RTP_PT_FEC) abort();
    }
    if (mode && r > static_cast<int>(kept)) abort();
    b->release(b);
    return 0;
}
