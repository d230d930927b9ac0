#pragma once
// The lesson rig: the demo room's services (as tools/demo/demo.sh starts
// them: the web service with the demo school, the domain and message
// servers, the speed-test responder, the media relay and the FTP server) on
// this test process's own loopback addresses, and real Tavren processes on
// the test's private X server, each with its own home, configuration,
// runtime and data folders, its own media address and its own lesson-file
// control port, so that two clients never meet anywhere but in the room.
//
//   LessonRig rig;
//   ASSERT_TRUE(rig.StartServices(dir));
//   LessonRig::Client& alice = rig.AddClient("alice");
//   ASSERT_TRUE(rig.Start(alice));
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KRTestChild.h"
#include "KRTestNet.h"
#include "PeerProcess.h"

extern char** environ;

namespace krtest {

class LessonRig {
public:
    struct Client {
        std::string name;
        std::string dir;
        std::string exportIp;
        std::vector<std::string> env;
        std::vector<char*> envp;
        std::unique_ptr<KRChildProcess> process;
        std::string ErrPath() const { return dir + "/stderr.txt"; }
    };

    // The demo room's domain (its message server on 6000 + 100 n).
    static constexpr int kDomainId = 31;

    ~LessonRig() {
        for (auto& c : clients)
            if (c->process) c->process->Kill(SIGKILL);
    }

    bool StartServices(const std::string& baseDir) {
        base = baseDir;
        addr = OwnIp(1);
        const std::string ftpRoot = base + "/ftp";
        mkdir(ftpRoot.c_str(), 0700);
        if (!ftp.Start("ftp_server", {"--user", "demo", "--password", "demo", "--root", ftpRoot}, 10000))
            return false;
        const std::string ftpPort = ftp.ReadyLine().substr(ftp.ReadyLine().rfind(' ') + 1);
        const char* src = std::getenv("KR_SOURCE_DIR");
        if (!web.Start("fake_web", {"--demo", std::string(src ? src : ".") + "/tools/demo", "--demo-ftp",
                                    "127.0.0.1:" + ftpPort, "--demo-domain", addr},
                       10000))
            return false;
        webHost = "127.0.0.1:" + web.ReadyLine().substr(web.ReadyLine().rfind(' ') + 1);
        // Each client gets a channel of its own, as from a real domain server.
        if (!domain.Start("fake_domain", {"--addr", addr, "--domain-id", std::to_string(kDomainId), "--suggest", addr,
                                          "--server", addr + ":1:0", "--channel-step", "1"}))
            return false;
        if (!msg.Start("fake_msg_server", {"--port", std::to_string(6000 + 100 * kDomainId), "--addr", addr}))
            return false;
        if (!speed.Start("speed_responder", {"--port", std::to_string(16000 + 100 * kDomainId), "--node", addr + ":20"}))
            return false;
        return relay.Start("mediapeer", {"--relay", "0", "--addr", addr});
    }

    // A client's folders, INI and environment; its media address is host
    // 2 + its number on the process's own net.
    Client& AddClient(const std::string& name) {
        auto c = std::make_unique<Client>();
        c->name = name;
        c->dir = base + "/" + name;
        c->exportIp = OwnIp(2 + static_cast<int>(clients.size()));
        for (const char* d : {"", "/home", "/cfg", "/run", "/data"}) mkdir((c->dir + d).c_str(), 0700);
        std::ofstream(c->dir + "/Tavren.ini") << "[Config]\nWebServerIP=" << webHost << "\nDomainServerIP1=" << addr
                                              << "\nAutoUpdate=0\nSaveLog=1\n";
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("TAVREN_", 0) == 0 ||
                v.rfind("QT_", 0) == 0)
                continue;
            c->env.push_back(v);
        }
        c->env.push_back("HOME=" + c->dir + "/home");
        c->env.push_back("XDG_CONFIG_HOME=" + c->dir + "/cfg");
        c->env.push_back("XDG_RUNTIME_DIR=" + c->dir + "/run");
        c->env.push_back("TAVREN_DATA_ROOT=" + c->dir + "/data");
        c->env.push_back("TAVREN_INI=" + c->dir + "/Tavren.ini");
        c->env.push_back("TAVREN_EXPORT_IP=" + c->exportIp);
        c->env.push_back("TAVREN_LESSONFILE_PORT=" + std::to_string(OwnTcpPort()));
        // A camera of its own; the sound server is the test's (a private
        // one when the test started it), never one spawned on demand.
        c->env.push_back("TAVREN_CAMERA_INPUT=lavfi:testsrc=size=640x480:rate=15");
        if (!std::getenv("PULSE_SERVER")) c->env.push_back("PULSE_SERVER=unix:" + c->dir + "/run/no-sound-server");
        // On xcb with its GL integration: the browser views' widgets need a
        // context (without one the first page view crashes); the engine
        // itself draws without the GPU.
        c->env.push_back("QT_QPA_PLATFORM=xcb");
        c->env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
        if (geteuid() == 0) c->env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        for (auto& s : c->env) c->envp.push_back(s.data());
        c->envp.push_back(nullptr);
        clients.push_back(std::move(c));
        return *clients.back();
    }

    bool Start(Client& c, const std::vector<std::string>& args = {}) {
        const char* bin = std::getenv("KR_BIN_DIR");
        std::vector<std::string> argv = {std::string(bin ? bin : ".") + "/Tavren"};
        argv.insert(argv.end(), args.begin(), args.end());
        c.process = std::make_unique<KRChildProcess>();
        return c.process->Start(argv, c.envp.data(), "", c.ErrPath());
    }

    // Reads what the services wrote so far, so that none blocks on a full
    // pipe; call it while waiting.
    void Pump() {
        for (PeerProcess* p : {&ftp, &web, &domain, &msg, &speed, &relay}) p->Output();
    }
    // Waits, pumping, until `done` holds or `limit` has passed.
    template <class F>
    bool WaitUntil(F done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Whether a service printed a line holding `text`.
    bool Printed(PeerProcess& p, const std::string& text) { return p.Output().find(text) != std::string::npos; }

    std::string base, addr, webHost;
    PeerProcess ftp, web, domain, msg, speed, relay;
    std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace krtest
