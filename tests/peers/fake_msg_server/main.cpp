// fake_msg_server --port P [--addr 127.0.0.1] [--timing-scale F]
//   [--fast-keepalive] [--drop-after N [--away-ms M]] [--refuse-resume]
//   [--late-ms D --late-count K] [--close-after N]
//   [--garbage-after N --garbage short|len|frame]
// Prints "READY" once listening, then one line per event; ends on SIGTERM.

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KRCommon.h"
#include "KRTiming.h"
#include "fake_msg_server.h"

int main(int argc, char** argv) {
    // Never outlive the test that started us (its ports are fixed).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int port = 0;
    std::string addr = "127.0.0.1";
    double scale = 1.0;
    bool fast = false;
    FakeKnobs k;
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
    }
    if (scale != 1.0) KRSetTiming(KRScaledTiming(scale));

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FakeMsgServer server(fast, k);
    RegisterHandlers(server);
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
    FakeMsgServer::Event("READY %d", port);
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
}
