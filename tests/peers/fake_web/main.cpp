// The fake web service as a program, for tests of whole programs and for
// benchmarks. Arguments:
//   --files MOUNT DIR   serve DIR below MOUNT (with ranges)
//   --fixtures DIR      where <action>.json replies are read
//   --tls CERT KEY      also open a TLS listener
//   --demo DIR          serve the demo school of DIR (see Demo.h)
//   --demo-ftp ADDR     the school's FTP server (HOST:PORT) in place of its own
//   --demo-domain ADDR  the school's domain server in place of its own
//   --rig               the lesson rig's call log, command queues and box
//                       answers (see Rig.h)
// Prints "READY <port> [<tls port>]", then "REQ <method> <target>" per
// request and, with --rig, "CALL <who> <page> <fn> <args>" per logged call;
// runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Demo.h"
#include "FakeWeb.h"
#include "Rig.h"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the listeners' threads inherit it

    fakeweb::FakeWeb web;
    std::string cert, key, demoDir, demoFtp, demoDomain;
    bool rig = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--files") && i + 2 < argc) {
            web.ServeFiles(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (!std::strcmp(argv[i], "--fixtures") && i + 1 < argc) {
            web.SetFixtureDir(argv[++i]);
        } else if (!std::strcmp(argv[i], "--demo") && i + 1 < argc) {
            demoDir = argv[++i];
        } else if (!std::strcmp(argv[i], "--demo-ftp") && i + 1 < argc) {
            demoFtp = argv[++i];
        } else if (!std::strcmp(argv[i], "--demo-domain") && i + 1 < argc) {
            demoDomain = argv[++i];
        } else if (!std::strcmp(argv[i], "--rig")) {
            rig = true;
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
        // The rig's pages poll for commands all the time: not worth a line.
        if (r.Param("a") == "rigNext") return;
        std::printf("REQ %s %s\n", r.method.c_str(), r.target.c_str());
        std::fflush(stdout);
    });
    if (rig)
        fakeweb::ServeRig(web, [](const std::string& call) {
            std::printf("CALL %s\n", call.c_str());
            std::fflush(stdout);
        });
    fakeweb::DemoSchool school;
    std::string error;
    if (!demoDir.empty() && !fakeweb::LoadDemoSchool(demoDir, &school, &error)) {
        std::fprintf(stderr, "fake_web: %s\n", error.c_str());
        return 2;
    }
    if (!demoFtp.empty()) school.ftpServer = demoFtp;
    if (!demoDomain.empty()) school.domainServer = demoDomain;
    const int port = web.AddListener();
    if (port <= 0) return 1;
    if (!demoDir.empty()) fakeweb::ServeDemoSchool(web, demoDir, school, "http://127.0.0.1:" + std::to_string(port));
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
