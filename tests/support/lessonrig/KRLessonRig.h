#pragma once
// The lesson rig: the demo room's services (as tools/demo/demo.sh starts
// them: the web service with the demo school, the domain and message
// servers, the speed-test responder, the media relay and the FTP server) on
// this test process's own loopback addresses, and real Tavren processes on
// the test's private X server, each with its own home, configuration,
// runtime and data folders, its own media address and its own lesson-file
// control port, so that two clients never meet anywhere but in the room.
//
// The rig's school (written beside the demo's pages): Alice (alice, 1001)
// teaches course 12, lesson 120; Bob (bob, 2001) attends it; both with the
// password 123456. The web service's resources 98 (box), 99 (chat), 1000
// (quiz), 1002 (guest notice), 1004 (quiz result), 1010 (ask), 1012 (end
// of lesson) and 1013 (room) are the rig's scripted pages, and each
// client runs from a program folder of its own whose member list, bulletin
// and tools pages are scripted too: every call the program makes to them
// goes to the web service's call log (printed "CALL <uid> <page> <fn>
// <args>"), and they carry out the commands queued there (Push).
//
//   LessonRig rig;
//   ASSERT_TRUE(rig.StartServices(dir));
//   LessonRig::Client& alice = rig.AddClient("alice");
//   ASSERT_TRUE(rig.Start(alice));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KRMsgPack.h"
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
    static constexpr uint32_t kAlice = 1001, kBob = 2001;
    static constexpr uint32_t kCourse = 12, kLesson = 120;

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
        if (!WriteSchool(base + "/web")) return false;
        if (!web.Start("fake_web", {"--demo", base + "/web", "--rig", "--demo-ftp", "127.0.0.1:" + ftpPort,
                                    "--demo-domain", addr},
                       10000))
            return false;
        webHost = "127.0.0.1:" + web.ReadyLine().substr(web.ReadyLine().rfind(' ') + 1);
        // Each client gets a channel of its own, as from a real domain server.
        if (!domain.Start("fake_domain", {"--addr", addr, "--domain-id", std::to_string(kDomainId), "--suggest", addr,
                                          "--server", addr + ":1:0", "--channel-step", "1"}))
            return false;
        // The message server hands every client the relay's media ports; the
        // relay tells the clients apart by their own addresses.
        if (!relay.Start("mediapeer", {"--relay", "0", "--addr", addr})) return false;
        const std::string& ready = relay.ReadyLine();
        const size_t port = ready.find("port=");
        if (port == std::string::npos) return false;
        if (!msg.Start("fake_msg_server", {"--port", std::to_string(6000 + 100 * kDomainId), "--addr", addr,
                                           "--media-ports", std::to_string(std::atoi(ready.c_str() + port + 5)), "1"}))
            return false;
        // Programs of the interfering list may run on this machine (other
        // tests start some): the stage's question about them is answered No.
        if (!AnswerBoxes("是否关闭？", 7)) return false;
        return speed.Start("speed_responder", {"--port", std::to_string(16000 + 100 * kDomainId), "--node", addr + ":20"});
    }

    // Replaces (or adds) one variable of a client's environment; before Start.
    void SetEnv(Client& c, const std::string& key, const std::string& value) {
        const std::string head = key + "=";
        bool found = false;
        for (auto& e : c.env)
            if (e.rfind(head, 0) == 0) {
                e = head + value;
                found = true;
            }
        if (!found) c.env.push_back(head + value);
        c.envp.clear();
        for (auto& e : c.env) c.envp.push_back(e.data());
        c.envp.push_back(nullptr);
    }

    // Asks the media relay `command` and returns its answer line, which
    // begins with `reply` (empty when none came within 5 s).
    std::string RelayAsk(const std::string& command, const std::string& reply) {
        const std::string& ready = relay.ReadyLine();
        const size_t ctl = ready.find("ctl=");
        if (ctl == std::string::npos || !SendDatagram(std::atoi(ready.c_str() + ctl + 4), command)) return "";
        std::string line;
        return relay.WaitLine(reply, 5000, &line) ? line : "";
    }
    static bool SendDatagram(int port, const std::string& text) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || port <= 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
                          static_cast<ssize_t>(text.size());
        close(fd);
        return sent;
    }

    // A client's folders, INI and environment; its media address is host
    // 2 + its number on the process's own net.
    // With `holdTools` the client's tools page does not finish loading
    // until Release(name + "-tools"). `camera` is the client's camera input
    // (a lavfi source).
    Client& AddClient(const std::string& name, bool holdTools = false,
                      const std::string& camera = "lavfi:testsrc=size=640x480:rate=15") {
        auto c = std::make_unique<Client>();
        c->name = name;
        c->dir = base + "/" + name;
        c->exportIp = OwnIp(2 + static_cast<int>(clients.size()));
        for (const char* d : {"", "/home", "/cfg", "/run", "/data"}) mkdir((c->dir + d).c_str(), 0700);
        MakeProgramFolder(c->dir + "/prog", holdTools ? name + "-tools" : std::string());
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
        c->env.push_back("TAVREN_CAMERA_INPUT=" + camera);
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
        std::vector<std::string> argv = {c.dir + "/prog/Tavren"};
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

    // A request the message server got, from its "RAW <client> <hex>"
    // lines: the 32-byte head (type at byte 4, sub-type at 6, params at 12
    // and 16), then the payload.
    struct RawRequest {
        std::vector<uint8_t> bytes;
        uint32_t U8(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
        uint32_t U16(size_t i) const { return U8(i) | U8(i + 1) << 8; }
        uint32_t U32(size_t i) const { return U16(i) | U16(i + 2) << 16; }
        int Type() const { return static_cast<int>(U16(4)); }
        int Sub() const { return static_cast<int16_t>(U16(6)); }
    };
    // Every request the message server got, in order (those shorter than
    // the head left out).
    std::vector<RawRequest> RawRequests() {
        std::vector<RawRequest> out;
        std::istringstream in(msg.Output());
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            std::string word, client, hex;
            if (!(l >> word >> client >> hex) || word != "RAW" || hex.size() < 64 || hex.size() % 2) continue;
            RawRequest r;
            for (size_t i = 0; i < hex.size(); i += 2)
                r.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            out.push_back(std::move(r));
        }
        return out;
    }
    // Whether the call log has `fn` on `page` of user `uid` with arguments
    // holding `args` (as JSON text: ["a","b"]).
    bool Called(uint32_t uid, const std::string& page, const std::string& fn, const std::string& args = "") {
        return CallAt(uid, page, fn, args) != std::string::npos;
    }
    // Where in the web service's output the first such call at or after
    // `from` is logged (npos when none): calls of one page are logged in
    // the order they were made.
    size_t CallAt(uint32_t uid, const std::string& page, const std::string& fn, const std::string& args = "",
                  size_t from = 0) {
        const std::string& out = web.Output();
        const std::string head = "CALL " + std::to_string(uid) + " " + page + " " + fn + " ";
        for (size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + 1)) {
            const size_t end = out.find('\n', at);
            if (end != std::string::npos && out.substr(at, end - at).find(args) != std::string::npos) return at;
        }
        return std::string::npos;
    }
    // Asks the web service "a=<query>" (already escaped); its body, empty on failure.
    std::string WebAction(const std::string& query) {
        const size_t colon = webHost.rfind(':');
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::atoi(webHost.c_str() + colon + 1)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const std::string req =
                "GET /pc/index.php?a=" + query + " HTTP/1.1\r\nHost: " + webHost + "\r\nConnection: close\r\n\r\n";
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        const size_t body = reply.find("\r\n\r\n");
        return reply.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? reply.substr(body + 4) : "";
    }
    // One control line to the message server (see its handlers), waited for.
    bool MsgControl(const std::string& line) {
        const std::string& ready = msg.ReadyLine();
        const int port = std::atoi(ready.c_str() + ready.rfind(' ') + 1);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || port <= 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const size_t before = msg.Output().size();
        const bool sent = sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
                          static_cast<ssize_t>(line.size());
        close(fd);
        const std::string ack = "CTL " + line.substr(0, line.find(' '));
        return sent && WaitUntil([&] { return msg.Output().find(ack, before) != std::string::npos; },
                                 std::chrono::seconds(10));
    }
    // A peer message stamped with `src`, as the server relays it, put on the
    // connection of `toUid`: the way to speak in another member's name.
    bool PushCustom(uint32_t toUid, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                    const std::string& payload = {}) {
        std::string bytes(KR_PACK_HEAD_LEN, '\0');
        KRMsgPack head{};
        head.byModelCmd = 24;
        head.shCmdMessage = 43;
        head.shSubType = static_cast<int16_t>(type);
        head.unDataLen = static_cast<uint32_t>(payload.size());
        head.unParam1 = p1;
        head.unParam2 = p2;
        head.unSrcId = src;
        head.unDstId = toUid;
        std::memcpy(bytes.data(), &head, KR_PACK_HEAD_LEN);
        bytes += payload;
        return PushBytes(toUid, bytes);
    }
    // The server putting `uid` off line (92) with `reason` (0: logged on
    // elsewhere, 1: forced by the server).
    bool PushForceOffline(uint32_t uid, uint32_t reason) {
        std::string bytes(KR_PACK_HEAD_LEN, '\0');
        KRMsgPack head{};
        head.byModelCmd = 24;
        head.shCmdMessage = 92;
        head.unPriority = 2;
        head.unParam1 = reason;
        head.unSrcId = uid;
        std::memcpy(bytes.data(), &head, KR_PACK_HEAD_LEN);
        return PushBytes(uid, bytes);
    }
    // A whole packet put on the connection of `toUid`.
    bool PushBytes(uint32_t toUid, const std::string& bytes) {
        static const char hex[] = "0123456789abcdef";
        std::string line = "push " + std::to_string(toUid) + " ";
        for (unsigned char ch : bytes) {
            line += hex[ch >> 4];
            line += hex[ch & 15];
        }
        return MsgControl(line);
    }
    // Sends a control command to the media relay (see mediapeer's relay
    // mode); true once the relay took it.
    bool RelayControl(const std::string& command) {
        const std::string& ready = relay.ReadyLine();
        const size_t at = ready.find("ctl=");
        if (at == std::string::npos) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::atoi(ready.c_str() + at + 4)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool sent = sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
                          static_cast<ssize_t>(command.size());
        close(fd);
        const std::string ok = "OK " + command.substr(0, command.find(' ')) + "\n";
        return sent && WaitUntil([&] { return Printed(relay, ok); }, std::chrono::seconds(10));
    }
    // Queues `command` ("app:..." or "cb:group|a|b", or "answer:fn|JSON" for
    // what the page's function fn returns) for `page` of user `uid`.
    bool Push(uint32_t uid, const std::string& page, const std::string& command) {
        return !WebAction("rigPush&who=" + std::to_string(uid) + "&page=" + page + "&cmd=" + Escape(command)).empty();
    }
    // Boxes (and the end-lesson page, text "endLesson") whose text holds
    // `pattern` are answered with `button` (1 OK, 2 cancel, 6 yes, 7 no).
    bool AnswerBoxes(const std::string& pattern, int button) {
        return !WebAction("rigBoxAnswer&pattern=" + Escape(pattern) + "&button=" + std::to_string(button)).empty();
    }
    // Puts the updater stand-in (fake_updater, which writes its arguments
    // to `argsFile`) in the client's program folder in place of the
    // updater; the web service names an update prefix that is never asked
    // while the updater is there.
    bool UseUpdaterStandIn(Client& c, const std::string& argsFile) {
        const std::string updater = c.dir + "/prog/KRUpdate";
        std::error_code ec;
        std::filesystem::remove(updater, ec);
        std::filesystem::copy_file(PeerProcess::PeerPath("fake_updater"), updater, ec);
        if (ec) return false;
        SetEnv(c, "KR_UPDATER_OUT", argsFile);
        return true;
    }
    // Lets a held page (AddClient) finish loading.
    bool Release(const std::string& key) { return !WebAction("rigRelease&key=" + Escape(key)).empty(); }
    bool SetLessonState(int state) {
        return WebAction("demoLessonState&cid=" + std::to_string(kCourse) + "&state=" + std::to_string(state))
                   .find("\"error\":0") != std::string::npos;
    }
    static std::string Escape(const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : text) {
            if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
                out += static_cast<char>(ch);
            } else {
                out += '%';
                out += hex[ch >> 4];
                out += hex[ch & 15];
            }
        }
        return out;
    }

    static std::string Source() {
        const char* src = std::getenv("KR_SOURCE_DIR");
        return src ? src : ".";
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::string Fill(std::string text, const std::string& key, const std::string& value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
        return text;
    }

    // The demo's folder with the rig's school, resources and scripted pages.
    bool WriteSchool(const std::string& dir) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy(Source() + "/tools/demo", dir, fs::copy_options::recursive, ec);
        if (ec) return false;
        const std::string rigPages = Source() + "/tests/support/lessonrig/pages/";
        for (const char* p : {"rig.js", "box.html", "chat.html", "endlesson.html", "quiz.html", "result.html",
                              "ask.html", "notice.html"})
            fs::copy_file(rigPages + p, dir + "/pages/" + p, fs::copy_options::overwrite_existing, ec);
        fs::copy_file(Source() + "/tests/peers/fake_web/pages/room.html", dir + "/pages/room.html",
                      fs::copy_options::overwrite_existing, ec);
        // The quiz and ask actions answer from the web service's fixtures.
        fs::create_directories(dir + "/fixtures", ec);
        for (const char* f : {"setExamStatus.json", "getCurrentExam.json", "lessonQuestion.json", "getInAskUid.json",
                              "allowAsk.json", "remoteContorlStatus.json", "setLessonQuestionFlag.json"})
            fs::copy_file(Source() + "/tests/peers/fake_web/fixtures/" + f, dir + "/fixtures/" + f,
                          fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
        std::ofstream(dir + "/school.json")
            << R"({"name": "演示学校", "domainServer": "127.0.0.1", "domainId": 31, "ftpServer": "127.0.0.1",
  "accounts": [
    {"email": "alice", "password": "123456", "id": 1001, "nickname": "Alice", "sex": "0"},
    {"email": "bob", "password": "123456", "id": 2001, "nickname": "Bob", "sex": "1"}],
  "lessons": [{"cid": 12, "lid": 120, "kind": "live", "course": "初二数学", "title": "一次函数的图像",
               "teacher": 1001, "students": [2001]}]}
)";
        std::ofstream(dir + "/fixtures/resource_config.json") << R"([
  {"mediaType": "98", "name": "box", "val": "{{base}}/demo/box.html", "ver": "1"},
  )" << (programPages ? "" : R"({"mediaType": "99", "name": "chat", "val": "{{base}}/demo/chat.html", "ver": "1"},
  )") << R"({"mediaType": "1000", "name": "quiz", "val": "{{base}}/demo/quiz.html", "ver": "1"},
  {"mediaType": "1002", "name": "notice", "val": "{{base}}/demo/notice.html", "ver": "1"},
  {"mediaType": "1004", "name": "result", "val": "{{base}}/demo/result.html", "ver": "1"},
  {"mediaType": "1010", "name": "ask", "val": "{{base}}/demo/ask.html", "ver": "1"},
  {"mediaType": "1012", "name": "endLesson", "val": "{{base}}/demo/endlesson.html", "ver": "1"},
  {"mediaType": "1013", "name": "room", "val": "{{base}}/demo/room.html?rig=1", "ver": "1"})" << resourceExtra << R"(
]
)";
        return true;
    }

    // The program's folder: the program itself (linked, so that it finds
    // its folder here), its html folder copied with the three panel pages
    // scripted, everything else linked to the build.
    bool MakeProgramFolder(const std::string& dir, const std::string& holdKey) {
        namespace fs = std::filesystem;
        const char* binEnv = std::getenv("KR_BIN_DIR");
        const std::string bin = binEnv ? binEnv : ".";
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (const auto& e : fs::directory_iterator(bin, ec)) {
            const std::string name = e.path().filename().string();
            const std::string to = dir + "/" + name;
            if (name == "Tavren") {
                if (link(e.path().c_str(), to.c_str()) != 0) fs::copy_file(e.path(), to, ec);
            } else if (name == "html") {
                fs::copy(e.path(), to, fs::copy_options::recursive, ec);
            } else {
                fs::create_symlink(e.path(), to, ec);
            }
        }
        if (programPages) return !ec;
        const std::string rigPages = Source() + "/tests/support/lessonrig/pages/";
        fs::copy_file(rigPages + "rig.js", dir + "/html/stage/rig.js", fs::copy_options::overwrite_existing, ec);
        const std::string panel = ReadAll(rigPages + "panel.html");
        for (auto [file, page] : {std::pair{"MemberList.html", "members"}, std::pair{"Bulletin.html", "bulletin"},
                                  std::pair{"Tools.html", "tools"}}) {
            const std::string hold = std::string(page) == "tools" && !holdKey.empty()
                                         ? "<script src=\"http://" + webHost + "/pc/index.php?a=rigHold&key=" + holdKey +
                                               "\"></script>"
                                         : "";
            std::ofstream(dir + "/html/stage/" + file) << Fill(
                Fill(Fill(Fill(panel, "{{page}}", page), "{{base}}", "http://" + webHost), "{{rigjs}}", "rig.js"),
                "{{hold}}", hold);
        }
        return !ec;
    }

    // Further rows of the resource configuration, each with a leading comma
    // (",{...}"); set before StartServices. By default an update prefix that
    // is never asked while a client's updater is the stand-in.
    std::string resourceExtra =
        R"(,{"mediaType": "0", "name": "UpdateUrlPrefix", "val": "https://127.0.0.1:1/upd/", "ver": "1"})";
    // The program's own member list, bulletin, tools and chat pages in
    // place of the scripted ones (no chat resource: the stage falls back to
    // its own); set before StartServices.
    bool programPages = false;
    std::string base, addr, webHost;
    PeerProcess ftp, web, domain, msg, speed, relay;
    std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace krtest
