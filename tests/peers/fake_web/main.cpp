// The fake web service as a program, for tests of whole programs and for
// benchmarks. Arguments:
//   --files MOUNT DIR   serve DIR below MOUNT (with ranges)
//   --fixtures DIR      where <action>.json replies are read
//   --tls CERT KEY      also open a TLS listener
// Prints "READY <port> [<tls port>]", then "REQ <method> <target>" per
// request; runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FakeWeb.h"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the listeners' threads inherit it

    fakeweb::FakeWeb web;
    std::string cert, key;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--files") && i + 2 < argc) {
            web.ServeFiles(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (!std::strcmp(argv[i], "--fixtures") && i + 1 < argc) {
            web.SetFixtureDir(argv[++i]);
        } else if (!std::strcmp(argv[i], "--tls") && i + 2 < argc) {
            cert = argv[i + 1];
            key = argv[i + 2];
            i += 2;
        } else {
            std::fprintf(stderr, "fake_web: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    web.SetRequestListener([](const fakeweb::RecordedRequest& r) {
        std::printf("REQ %s %s\n", r.method.c_str(), r.target.c_str());
        std::fflush(stdout);
    });
    const int port = web.AddListener();
    if (port <= 0) return 1;
    int tlsPort = 0;
    if (!cert.empty() && (tlsPort = web.AddTlsListener(cert, key)) <= 0) return 1;
    if (tlsPort)
        std::printf("READY %d %d\n", port, tlsPort);
    else
        std::printf("READY %d\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    web.Stop();
    return 0;
}
