// Speed-test responders: for each --node ADDR:DELAY[:COUNT[:FIRST]] binds
// ADDR on the test port and the port above it, and answers every probe
// after DELAY ms with COUNT (default 4) 32-byte answers indexed FIRST,
// FIRST + 1, ... (default 0). Prints "READY" when bound and
// "PROBE <addr> <port>" per probe. With --flood ADDR[:MS] every probe is
// also followed by foreign datagrams from ADDR to the prober, one each
// 20 ms for MS ms (default 4000).
//
//   speed_responder --port P --node 127.0.0.2:50 --node 127.0.0.3:30:4

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
struct Node {
    std::string addr;
    int delay = 0;
    int count = 4;
    int first = 0;
};
}  // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us (its ports are fixed).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int port = 0;
    std::vector<Node> nodes;
    std::string floodAddr;
    int floodMs = 4000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--node" && i + 1 < argc) {
            Node n;
            char ip[32] = {0};
            std::sscanf(argv[++i], "%31[0-9.]:%d:%d:%d", ip, &n.delay, &n.count, &n.first);
            n.addr = ip;
            nodes.push_back(n);
        } else if (a == "--flood" && i + 1 < argc) {
            char ip[32] = {0};
            std::sscanf(argv[++i], "%31[0-9.]:%d", ip, &floodMs);
            floodAddr = ip;
        }
    }
    struct Sock {
        int fd;
        size_t node;
        int port;
    };
    std::vector<Sock> socks;
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (int p = port; p <= port + 1; ++p) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(p));
            inet_pton(AF_INET, nodes[i].addr.c_str(), &sa.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                std::printf("BIND FAILED %s:%d\n", nodes[i].addr.c_str(), p);
                return 1;
            }
            socks.push_back({fd, i, p});
        }
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // One thread: answers and flood datagrams are sends scheduled by time,
    // so their timing does not depend on how fast threads start.
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at;
        int fd;
        sockaddr_in to;
        bool flood;
        uint32_t index;         // answer index
        Clock::time_point end;  // flood: last send
    };
    std::vector<Due> due;
    int floodFd = -1;
    if (!floodAddr.empty()) {
        floodFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, floodAddr.c_str(), &sa.sin_addr);
        if (bind(floodFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(floodFd);
            floodFd = -1;
        }
    }
    std::vector<pollfd> pfs;
    for (auto& s : socks) pfs.push_back({s.fd, POLLIN, 0});
    for (;;) {
        int wait = -1;
        const auto now0 = Clock::now();
        for (const Due& d : due) {
            const int ms =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now0).count());
            const int w = ms < 0 ? 0 : ms;
            if (wait < 0 || w < wait) wait = w;
        }
        const int n = poll(pfs.data(), pfs.size(), wait);
        const auto now = Clock::now();
        for (size_t k = 0; n > 0 && k < pfs.size(); ++k) {
            if (!(pfs[k].revents & POLLIN)) continue;
            uint8_t probe[64];
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            if (recvfrom(pfs[k].fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0)
                continue;
            const Node& nd = nodes[socks[k].node];
            std::printf("PROBE %s %d\n", nd.addr.c_str(), socks[k].port);
            std::fflush(stdout);
            const auto at = now + std::chrono::milliseconds(nd.delay);
            for (int i = 0; i < nd.count; ++i)
                due.push_back({at, pfs[k].fd, from, false, static_cast<uint32_t>(nd.first + i), at});
            if (floodFd >= 0)
                due.push_back({now, floodFd, from, true, 0, now + std::chrono::milliseconds(floodMs)});
        }
        std::vector<Due> later;
        for (Due& d : due) {
            if (d.at > now) {
                later.push_back(d);
                continue;
            }
            uint8_t dg[32] = {0};
            if (d.flood)
                dg[0] = 0xEE;
            else
                std::memcpy(dg + 16, &d.index, 4);
            sendto(d.fd, dg, sizeof(dg), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof(d.to));
            if (d.flood && d.at + std::chrono::milliseconds(20) < d.end) {
                d.at += std::chrono::milliseconds(20);
                later.push_back(d);
            }
        }
        due.swap(later);
    }
}
