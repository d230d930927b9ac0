// Speed-test responders: for each --node ADDR:DELAY[:COUNT[:FIRST]] binds
// ADDR on the test port and the port above it, and answers every probe
// after DELAY ms with COUNT (default 4) 32-byte answers indexed FIRST,
// FIRST + 1, ... (default 0). Prints "READY" when bound and
// "PROBE <addr> <port>" per probe. With --flood ADDR[:MS] every probe is
// also followed by foreign datagrams from ADDR to the prober, one each
// 20 ms for MS ms (default 4000).
//
//   speed_responder --port P --node 127.0.0.2:50 --node 127.0.0.3:30:4
//
// Reply and flood threads are detached: they use only their own copies and
// end on their own or with the process.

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
struct Node {
    std::string addr;
    int delay = 0;
    int count = 4;
    int first = 0;
};
std::mutex g_out;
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
    std::vector<pollfd> pfs;
    for (auto& s : socks) pfs.push_back({s.fd, POLLIN, 0});
    for (;;) {
        if (poll(pfs.data(), pfs.size(), -1) <= 0) continue;
        for (size_t k = 0; k < pfs.size(); ++k) {
            if (!(pfs[k].revents & POLLIN)) continue;
            uint8_t probe[64];
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            if (recvfrom(pfs[k].fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0)
                continue;
            const Node n = nodes[socks[k].node];
            {
                std::lock_guard<std::mutex> lk(g_out);
                std::printf("PROBE %s %d\n", n.addr.c_str(), socks[k].port);
                std::fflush(stdout);
            }
            const int fd = pfs[k].fd;
            std::thread([fd, from, n]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(n.delay));
                for (int i = 0; i < n.count; ++i) {
                    uint8_t ans[32] = {0};
                    const uint32_t idx = static_cast<uint32_t>(n.first + i);
                    std::memcpy(ans + 16, &idx, 4);
                    sendto(fd, ans, sizeof(ans), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
                }
            }).detach();
            if (floodAddr.empty()) continue;
            std::thread([from, floodAddr, floodMs]() {
                const int f = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                inet_pton(AF_INET, floodAddr.c_str(), &sa.sin_addr);
                if (bind(f, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                    close(f);
                    return;
                }
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(floodMs);
                while (std::chrono::steady_clock::now() < end) {
                    uint8_t junk[32] = {0xEE};
                    sendto(f, junk, sizeof(junk), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                close(f);
            }).detach();
        }
    }
}
