/*
 * Encodes and reads the records of the depth-camera link and builds the names of the shared
 * mapping. The encoder and the reader both limit the text to the room in the record, and the
 * reader still consumes the full announced length, so the next read starts at a head. The
 * functions keep no state between calls, so callers must not interleave two reads or two sends on
 * one socket.
 */
#include "DepthCamHostMessagePack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KRByteOrder.h"

int DepthCamMessagePort() {
    const char* v = getenv("TAVREN_DEPTHCAM_PORT");
    if (v && *v) {
        char* end = nullptr;
        long p = strtol(v, &end, 10);
        // The whole string must be a number from 1 to 65535; "7098x" or "0" falls through to the
        // default.
        if (end && *end == '\0' && p > 0 && p < 65536) return static_cast<int>(p);
    }
    return DEPTHCAM_MESSAGE_PORT;
}

size_t EncodeDepthCamPack(const DepthCamHostMessagePack& pack, size_t maxText, unsigned char* out) {
    size_t len = pack.length <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(pack.length), maxText);
    // The text array holds 1024 bytes, so length 2000 with maxText 1500 still gives 1024. The head
    // carries this clamped value, and `out` needs 12 more bytes than it.
    len = std::min(len, kDepthCamTextRoom);
    krbo::PutLe32(out, static_cast<uint32_t>(pack.type));
    krbo::PutLe32(out + 4, static_cast<uint32_t>(pack.param));
    krbo::PutLe32(out + 8, static_cast<uint32_t>(len));
    memcpy(out + kDepthCamHeadSize, pack.text, len);
    return kDepthCamHeadSize + len;
}

// 1 when all n bytes came, 0 when the peer closed first, -1 on an error.
static int RecvExact(int fd, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r == 0) return 0;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

int ReadDepthCamPack(int fd, DepthCamHostMessagePack* pack, size_t maxText) {
    *pack = DepthCamHostMessagePack{};
    unsigned char head[kDepthCamHeadSize];
    int r = RecvExact(fd, head, sizeof head);
    if (r <= 0) return r;
    pack->type = static_cast<int32_t>(krbo::GetLe32(head));
    pack->param = static_cast<int32_t>(krbo::GetLe32(head + 4));
    uint32_t length = krbo::GetLe32(head + 8);
    maxText = std::min(maxText, kDepthCamTextRoom);
    size_t keep = std::min<size_t>(length, maxText);
    if (keep > 0) {
        r = RecvExact(fd, pack->text, keep);
        if (r <= 0) return r;
    }
    // Set only once the text has arrived, so a read that fails earlier leaves length 0.
    pack->length = static_cast<int32_t>(keep);
    // For length 3000 and maxText 1024 this is 1976, dropped in reads of 512, 512, 512 and 440.
    size_t rest = length - keep;
    unsigned char sink[512];
    while (rest > 0) {
        size_t n = std::min(rest, sizeof sink);
        r = RecvExact(fd, sink, n);
        if (r <= 0) return r;
        rest -= n;
    }
    return 1;
}

// One send may take only part of the data, so the loop advances by what was taken. With
// MSG_NOSIGNAL a closed peer gives false instead of a SIGPIPE. After false, part of a record may
// already be out.
bool SendAllBytes(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Uses the effective user id, so both ends must run under the same one to find each other's names;
// id 1000 ends the name in ".1000".
static std::string WithUid(const char* base) {
    return std::string("/") + base + "." + std::to_string(geteuid());
}

std::string DepthCamMapName() {
    return WithUid("SHARE_MEMROY_SERVER_NAME");
}
std::string DepthCamMapCreatedName() {
    return WithUid("KR_ShareMemroy_ServerMapFileCreated");
}
std::string DepthCamConnectName() {
    return WithUid("KR_ShareMemroy_Connect");
}
