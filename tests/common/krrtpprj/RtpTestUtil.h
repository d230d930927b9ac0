#pragma once
// Loopback helpers for the endpoint tests: free ports, a raw UDP peer,
// RTP datagrams and block heads written without the code under test.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KRTestNet.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

inline sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// An even base port whose next `count` ports are free on 127.0.0.1, held
// for this process and outside the kernel's own range: a port it hands out
// to another socket meanwhile would make a later bind fail.
inline uint16_t FreePorts(int count) { return krtest::OwnPorts(count, SOCK_DGRAM, 2); }

// A plain UDP socket on 127.0.0.1.
struct RawPeer {
    int fd = -1;
    uint16_t port = 0;
    explicit RawPeer(uint16_t bindPort = 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Addr("127.0.0.1", bindPort);
        socklen_t l = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    ~RawPeer() { close(fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    void SendTo(uint16_t to, const Bytes& b) const {
        sockaddr_in a = Addr("127.0.0.1", to);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram within ms, or an empty vector.
    Bytes Recv(int ms, uint16_t* fromPort = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        Bytes b(65536);
        sockaddr_in from{};
        socklen_t l = sizeof(from);
        const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) return {};
        if (fromPort) *fromPort = ntohs(from.sin_port);
        b.resize(static_cast<size_t>(n));
        return b;
    }
};

inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

// A 20-byte block head and the data behind it.
inline Bytes Block(uint32_t kind, uint32_t word8, uint32_t word12, const Bytes& data = {},
                   bool goodCrc = true) {
    Bytes b(20 + data.size());
    PutLe32(&b[4], kind);
    PutLe32(&b[8], word8);
    PutLe32(&b[12], word12);
    PutLe32(&b[16], 4321);
    PutLe32(&b[0], Crc(&b[16], 4) ^ (goodCrc ? 0u : 1u));
    if (!data.empty()) std::memcpy(&b[20], data.data(), data.size());
    return b;
}
inline Bytes DataBlock(const Bytes& data, uint16_t counter = 0) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    return Block(0x9AC97DFDu, static_cast<uint32_t>(counter) << 16 | size, 0x800u | size, data);
}
inline Bytes Feedback(uint32_t lossPercent) {
    return Block(0xDAC97CFEu, 0, lossPercent << 11);
}

// RTP datagram: 20-byte header with the group extension (group count 0:
// outside any group), then the payload.
inline Bytes Rtp(uint16_t seq, const Bytes& payload, uint8_t pt = 97, uint8_t gid = 0, uint8_t count = 0,
                 uint8_t index = 0) {
    Bytes d(20 + payload.size());
    d[0] = 0x90;
    d[1] = pt;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    d[11] = 0x77;
    d[13] = 18;
    d[15] = 1;
    d[16] = gid;
    d[17] = count;
    d[18] = index;
    std::memcpy(&d[20], payload.data(), payload.size());
    return d;
}

// Waits up to ms for pred.
inline bool WaitFor(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Pattern block whose first four bytes carry its number.
inline Bytes Numbered(uint32_t n, size_t len) {
    Bytes b(len < 4 ? 4 : len);
    PutLe32(b.data(), n);
    for (size_t i = 4; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n * 131 + i * 17);
    return b;
}
inline bool IsNumbered(const Bytes& b, uint32_t* n) {
    if (b.size() < 4) return false;
    *n = Le32(b.data());
    return b == Numbered(*n, b.size());
}

}  // namespace rtptest
