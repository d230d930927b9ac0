// fake_msg_server [--port P] [--addr 127.0.0.1] [--timing-scale F]
//   [--fast-keepalive] [--drop-after N [--away-ms M]] [--refuse-resume]
//   [--late-ms D --late-count K] [--close-after N]
//   [--garbage-after N --garbage short|len|frame] [--delay-ms D]
//   [--logon-result C] [--media-ports BASE COUNT] [--access-base V]
//   [--guest-uid U] [--frame-rate R] [--media-file ID]
// Listens on P, or on a port the system chooses without --port (or with
// 0). Prints "READY <port> <control port>" once listening, with the port it
// got, then one line per event; ends on SIGTERM. Control datagrams (handlers.cpp) go to the
// control port on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KRCommon.h"
#include "KRTiming.h"
#include "fake_msg_server.h"

int main(int argc, char** argv) {
    // Never outlive the test that started us (it may have fixed our port).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int port = 0;
    std::string addr = "127.0.0.1";
    double scale = 1.0;
    bool fast = false;
    FakeKnobs k;
    FakeRoomOptions room;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--port")
            port = std::atoi(next());
        else if (a == "--addr")
            addr = next();
        else if (a == "--timing-scale")
            scale = std::atof(next());
        else if (a == "--fast-keepalive")
            fast = true;
        else if (a == "--drop-after")
            k.dropAfter = std::atoi(next());
        else if (a == "--away-ms")
            k.awayMs = std::atoi(next());
        else if (a == "--refuse-resume")
            k.refuseResume = true;
        else if (a == "--late-ms")
            k.lateMs = std::atoi(next());
        else if (a == "--late-count")
            k.lateCount = std::atoi(next());
        else if (a == "--close-after")
            k.closeAfter = std::atoi(next());
        else if (a == "--garbage-after")
            k.garbageAfter = std::atoi(next());
        else if (a == "--garbage")
            k.garbage = next();
        else if (a == "--delay-ms")
            k.delayMs = std::atoi(next());
        else if (a == "--logon-result")
            room.logonResult = std::atoi(next());
        else if (a == "--media-ports") {
            room.mediaPortBase = std::atoi(next());
            room.mediaPortCount = std::atoi(next());
        } else if (a == "--access-base")
            room.accessBase = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--guest-uid")
            room.guestUid = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--frame-rate")
            room.frameRate = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--media-file")
            room.mediaFile = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    }
    if (scale != 1.0) KRSetTiming(KRScaledTiming(scale));

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FakeMsgServer server(fast, k);
    RegisterHandlers(server, room);

    // The control port: one command per datagram.
    const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    if (ctl < 0 || ::bind(ctl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(ctl, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
        std::printf("CONTROL FAILED\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread control([&] {
        char buf[70000];
        while (!stop) {
            pollfd pf{ctl, POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(ctl, buf, sizeof(buf) - 1, 0);
            if (n <= 0) continue;
            buf[n] = 0;
            FakeMsgServer::Event("CTL %s", HandleControl(buf).c_str());
        }
    });

    server.SetListenAddress(addr.c_str());
    if (!server.Start(static_cast<unsigned short>(port))) {
        std::printf("START FAILED\n");
        return 1;
    }
    for (int i = 0; i < 500 && !server.IsListening(); ++i) PreciseSleep(10);
    if (!server.IsListening()) {
        std::printf("LISTEN FAILED\n");
        return 1;
    }
    FakeMsgServer::Event("READY %d %d", server.GetPort(), ntohs(sa.sin_port));
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
    control.join();
    ::close(ctl);
    server.Stop();
    return 0;
}
