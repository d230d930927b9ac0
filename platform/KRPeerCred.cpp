/*
 * Finds which user owns the other end of a connected IPv4 socket by searching the kernel's TCP
 * tables. LoopbackPeerUid takes both addresses from the descriptor, FindUid scans a table for the
 * matching line, and ParseEndpoint decodes its address columns. A failure along the way ends as
 * -1, which LoopbackPeerIsSameUser turns into false.
 */
#include "KRPeerCred.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace krplat {
namespace {

// "0100007F:1F40" (tcp) or a v4-mapped "0000000000000000FFFF00000100007F:1F40"
// (tcp6): the address as the kernel prints a network-order word, the port in hex.
bool ParseEndpoint(const std::string& text, uint32_t* ip, uint16_t* port) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string addr = text.substr(0, colon);
    // 32 digits are an IPv6 address; only the v4-mapped prefix is accepted, and the last 8 digits
    // are then handled like a tcp entry.
    if (addr.size() == 32) {
        if (addr.compare(0, 24, "0000000000000000FFFF0000") != 0) return false;
        addr = addr.substr(24);
    }
    if (addr.size() != 8) return false;
    char* end = nullptr;
    unsigned long a = std::strtoul(addr.c_str(), &end, 16);
    if (*end) return false;
    // The port is plain hex in host order, so 1F40 is 8000; this is why the caller applies ntohs
    // before comparing.
    unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 16);
    if (*end || p > 0xFFFF) return false;
    *ip = static_cast<uint32_t>(a);  // same byte order as sin_addr.s_addr
    *port = static_cast<uint16_t>(p);
    return true;
}

long FindUid(const char* table, uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
             uint16_t remotePort) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues, timer, retr, uid;
        // The uid is the eighth blank-separated column; the ones before it are read just to reach
        // it.
        if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
        uint32_t lip, rip;
        uint16_t lport, rport;
        if (!ParseEndpoint(local, &lip, &lport) || !ParseEndpoint(remote, &rip, &rport)) continue;
        if (lip != localIp || lport != localPort || rip != remoteIp || rport != remotePort) continue;
        char* end = nullptr;
        long u = std::strtol(uid.c_str(), &end, 10);
        return *end || u < 0 ? -1 : u;
    }
    return -1;
}

}  // namespace

long LoopbackPeerUid(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t ls = sizeof(self), lp = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET) {
        return -1;
    }
    // The far socket's entry: its local end is our peer, its remote end is us.
    const uint32_t pip = peer.sin_addr.s_addr, sip = self.sin_addr.s_addr;
    const uint16_t pport = ntohs(peer.sin_port), sport = ntohs(self.sin_port);
    // Both ends of a local connection have their own line, so peer and self are passed swapped to
    // hit the peer's line and not ours.
    long uid = FindUid("/proc/net/tcp", pip, pport, sip, sport);
    // A peer using an IPv6 socket for IPv4 traffic is listed only in tcp6.
    if (uid < 0) uid = FindUid("/proc/net/tcp6", pip, pport, sip, sport);
    return uid;
}

bool LoopbackPeerIsSameUser(int fd) {
    long uid = LoopbackPeerUid(fd);
    // The sign is tested before the cast, as -1 would become a large unsigned uid.
    return uid >= 0 && static_cast<uid_t>(uid) == geteuid();
}

}  // namespace krplat
