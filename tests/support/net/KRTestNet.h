#pragma once
// Loopback addresses of a test process's own. The program derives some
// ports from fixed numbers (the domain id, the media client's 60000), so two
// test processes on one machine, from one build tree or two, would clash on
// 127.0.0.1. The whole 127/8 is loopback on Linux: each process takes a
// "127.x.y." net of its own and puts its fixed-port peers there.
//
//   const std::string ip = krtest::OwnIp(2);        // "127.x.y.2"
//   std::string net;
//   krtest::FreeLoopbackNet({2, 3}, {60000, 60002}, &net);
//
// A program told its port to bind later gets one from krtest::OwnTcpPort.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace krtest {

// True when `port` can be bound on `ip` for `type` (SOCK_DGRAM, SOCK_STREAM).
inline bool PortFree(const std::string& ip, int port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A "127.x.y." net chosen from the pid, claimed for the rest of the process
// (a bound socket on its .255 host keeps the next process that derives the
// same net out), where UDP `ports` are free on every one of `hosts`. False,
// with the last net tried in *net, when none of the tries was free.
inline bool FreeLoopbackNet(std::initializer_list<int> hosts, std::initializer_list<int> ports, std::string* net) {
    constexpr int kClaimPort = 47999;
    const unsigned base = static_cast<unsigned>(getpid());
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned v = base + i * 7919;
        *net = "127." + std::to_string(10 + v % 200) + "." + std::to_string((v / 200) % 250) + ".";
        bool free = true;
        for (int h : hosts)
            for (int p : ports) free = free && PortFree(*net + std::to_string(h), p, SOCK_DGRAM);
        if (!free) continue;
        const int claim = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kClaimPort);
        inet_pton(AF_INET, (*net + "255").c_str(), &sa.sin_addr);
        if (claim >= 0 && ::bind(claim, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
            return true;  // the claim stays open until the process ends
        if (claim >= 0) ::close(claim);
    }
    return false;
}

// This process's own net, the same for every caller.
inline const std::string& OwnLoopbackNet() {
    static const std::string net = [] {
        std::string n;
        FreeLoopbackNet({}, {}, &n);
        return n;
    }();
    return net;
}

// Host `host` of the process's own net, as text and as a number in host order.
inline std::string OwnIp(int host) { return OwnLoopbackNet() + std::to_string(host); }
inline uint32_t OwnIpNum(int host) {
    in_addr a{};
    inet_pton(AF_INET, OwnIp(host).c_str(), &a);
    return ntohl(a.s_addr);
}

// The ports the kernel hands out by itself to sockets bound to port 0.
struct PortRange {
    int lo = 32768, hi = 60999;
};
inline PortRange EphemeralPorts() {
    PortRange r;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &r.lo, &r.hi) != 2) r = PortRange{};
        std::fclose(f);
    }
    return r;
}

// `count` ports in a row on 127.0.0.1, free for sockets of `type`, the
// first a multiple of `step`, for a program this process starts and tells
// to bind them (or for its own sockets bound later). A port the kernel chose
// and we closed again is free only until someone else's bind takes it.
// These lie outside the range the kernel hands out by itself
// (ip_local_port_range), and the abstract Unix socket name
// "kr_test_port_<port>", which every test process asking here respects,
// holds each for the rest of this process (a name, no file: nothing is left
// behind). Each call gives other ports; 0 when none were free.
inline uint16_t OwnPorts(int count, int type = SOCK_STREAM, int step = 1) {
    const auto [lo, hi] = EphemeralPorts();
    std::vector<int> held;
    const auto take = [&](int port) {
        const std::string name = "kr_test_port_" + std::to_string(port);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] 0: the abstract namespace
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 && PortFree("127.0.0.1", port, type)) {
            held.push_back(fd);  // the name stays bound until the process ends
            return true;
        }
        ::close(fd);
        return false;
    };
    const auto takeRow = [&](int first) {
        held.clear();
        for (int p = first; p < first + count; ++p)
            if (!take(p)) {
                for (int fd : held) ::close(fd);
                return false;
            }
        return true;
    };
    // Above the kernel's range first; below it, fixed services sit low, so
    // go down from its start.
    const auto up = [step](int p) { return (p + step - 1) / step * step; };
    for (int p = up(hi + 1); p + count - 1 <= 65535; p += step)
        if (takeRow(p)) return static_cast<uint16_t>(p);
    for (int p = (lo - count) / step * step; p >= 1024; p -= step)
        if (takeRow(p)) return static_cast<uint16_t>(p);
    return 0;
}

inline uint16_t OwnTcpPort() { return OwnPorts(1); }

}  // namespace krtest
