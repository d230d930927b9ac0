// Fake domain server: answers domain queries over UDP on 6001 + 100 n and
// the six ports 8 apart above it, on one loopback address.
//
//   fake_domain --addr 127.0.0.1 --domain-id N [--room R] [--suggest IP]
//               [--channel C] [--channel-step S] [--own-type T] [--own-area A]
//               [--server IP:TYPE:AREA]... [--ignore Q] [--invalid K]
//               [--wrong-source] [--short]
//
// --channel-step S: each answer's channel is S above the one before, so
// clients on one address keep channels of their own (as many clients of a
// real domain server do). --ignore Q: stay silent for the first Q queries. --invalid K: the first K
// replies are invalid (wrong module). --wrong-source: replies leave from
// another port. --short: replies of 100 bytes. Prints "READY" when bound and
// "QUERY <kind> <port>" for each query it sees.

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t IpNum(const std::string& s) {
    in_addr a{};
    inet_pton(AF_INET, s.c_str(), &a);
    return ntohl(a.s_addr);
}
struct Server {
    uint32_t ip, type, area;
};
}  // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us (its ports are fixed).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string addr = "127.0.0.1";
    int domainId = 0, ignore = 0, invalid = 0;
    uint32_t room = 0, suggest = 0, channel = 1, channelStep = 0, ownType = 1, ownArea = 0;
    bool wrongSource = false, shortReply = false;
    std::vector<Server> servers;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--addr")
            addr = next();
        else if (a == "--domain-id")
            domainId = std::atoi(next().c_str());
        else if (a == "--room")
            room = static_cast<uint32_t>(std::atoll(next().c_str()));
        else if (a == "--suggest")
            suggest = IpNum(next());
        else if (a == "--channel")
            channel = static_cast<uint32_t>(std::atoll(next().c_str()));
        else if (a == "--channel-step")
            channelStep = static_cast<uint32_t>(std::atoll(next().c_str()));
        else if (a == "--own-type")
            ownType = static_cast<uint32_t>(std::atoi(next().c_str()));
        else if (a == "--own-area")
            ownArea = static_cast<uint32_t>(std::atoi(next().c_str()));
        else if (a == "--ignore")
            ignore = std::atoi(next().c_str());
        else if (a == "--invalid")
            invalid = std::atoi(next().c_str());
        else if (a == "--wrong-source")
            wrongSource = true;
        else if (a == "--short")
            shortReply = true;
        else if (a == "--server") {
            std::string v = next();
            char ip[32] = {0};
            unsigned t = 0, ar = 0;
            if (std::sscanf(v.c_str(), "%31[0-9.]:%u:%u", ip, &t, &ar) >= 1)
                servers.push_back({IpNum(ip), t, ar});
        }
    }

    std::vector<int> socks;
    for (int k = 0; k < 7; ++k) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(6001 + 100 * domainId + 8 * k));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        // No SO_REUSEADDR: on UDP it would let a second server share the
        // port unnoticed, and which one answers would be luck.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            std::printf("BIND FAILED %d\n", ntohs(sa.sin_port));
            return 1;
        }
        socks.push_back(fd);
    }
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    std::printf("READY\n");
    std::fflush(stdout);

    int seen = 0, replied = 0;
    std::vector<pollfd> pfs;
    for (int fd : socks) pfs.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(pfs.data(), pfs.size(), -1) <= 0) continue;
        for (size_t k = 0; k < pfs.size(); ++k) {
            if (!(pfs[k].revents & POLLIN)) continue;
            uint8_t q[64];
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(pfs[k].fd, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 32) continue;
            const uint16_t kind = static_cast<uint16_t>(q[6] | (q[7] << 8));
            std::printf("QUERY %u %d\n", kind, 6001 + 100 * domainId + 8 * static_cast<int>(k));
            std::fflush(stdout);
            if (seen++ < ignore) continue;
            uint8_t r[172] = {0};
            const bool bad = replied++ < invalid;
            Put16(r, bad ? 23 : 24);
            Put16(r + 4, static_cast<uint16_t>(kind + 10000));
            Put16(r + 6, 1);
            Put32(r + 12, 0);
            Put32(r + 32, room);
            Put32(r + 36, suggest);
            Put32(r + 40, channel);
            if (!bad) channel += channelStep;
            Put32(r + 52, ownType);
            Put32(r + 56, ownArea);
            for (size_t s = 0; s < servers.size() && s < 9; ++s) {
                Put32(r + 60 + 4 * s, servers[s].ip);
                Put32(r + 96 + 4 * s, servers[s].type);
                Put32(r + 132 + 4 * s, servers[s].area);
            }
            const size_t len = shortReply ? 100 : 168;
            sendto(wrongSource ? other : pfs[k].fd, r, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }
}
