#pragma once
// A message server for tests, on the listening server base. Each request
// type can have its own handler (AddHandler); a request without one is
// echoed back as its reply (type + 10000, same payload and parameters).
// Knobs make it misbehave the ways a client must survive.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientCommon.h"
#include "KRListenSerBase.h"

struct FakeKnobs {
    int dropAfter = 0;  // reset the connection after this many requests (once)
    int awayMs = 0;     // with a drop: turn connections away this long
    bool refuseResume = false;
    int lateMs = 0;  // the first lateCount replies come this late
    int lateCount = 0;
    int closeAfter = 0;    // send the close block after this many requests
    int garbageAfter = 0;  // send garbage after this many requests
    std::string garbage;   // "short", "len" or "frame"
    int delayMs = 0;       // every byte sent to a client leaves this much later
};

// The lesson room of terminal requests (module 24), see handlers.cpp.
struct FakeRoomOptions {
    int logonResult = 0;
    int mediaPortBase = 40000;  // even media base ports from here, 4 apart
    int mediaPortCount = 16;
    uint32_t accessBase = 5000;  // media access value of each port slot
    uint32_t guestUid = 900001;  // first uid given to a guest
    uint32_t frameRate = 15;
    uint32_t mediaFile = 0;
};

class FakeMsgServer;

class FakeClient : public CKRSingleComSocket {
public:
    explicit FakeClient(FakeMsgServer* server);
    ~FakeClient() override;
    int OnPackMessage(KRMsgPack* pack) override;
    int OnPackRespond(KRMsgPack* pack) override;
    void OnErrorId(int id) override;
    // Through the server's delay line when it has one.
    int krsend(uint32_t len, const void* bytes) override;
    int SendNow(uint32_t len, const void* bytes) { return CKRSingleComSocket::krsend(len, bytes); }
    // Resets the TCP connection under the receive thread (a hard drop).
    void ResetConnection();

private:
    FakeMsgServer* m_server;
};

class FakeMsgServer : public CKRListenSerBase {
public:
    using Handler = std::function<void(FakeClient* client, KRMsgPack* request)>;

    FakeMsgServer(bool fastKeepAlive, const FakeKnobs& knobs);
    ~FakeMsgServer() override;

    // The place for packet handlers of later protocols.
    void AddHandler(int type, Handler h);
    // Every request of the terminal's module, and the end of a connection.
    void SetTermHandler(Handler h, std::function<void(int client)> gone);
    int HandleRequest(FakeClient* client, KRMsgPack* pack);
    static void Reply(FakeClient* client, const KRMsgPack* request);
    // False when there is no delay line: send at once.
    bool Delay(int client, uint32_t len, const void* bytes);

    int AllocClientIndex() override;
    CKRSingleComSocket* CreateClient() override;
    void FreeClientIndex(int index) override;
    void OnClientCreated(CKRSingleComSocket* client, uint32_t peerIp, KRInitBlock* block) override;
    void OnClientDeleted(CKRSingleComSocket* client, uint32_t peerIp) override;
    int OnNewClient(KRSOCKET sock, uint32_t peerIp, KRInitBlock* block) override;

    // One line per event on standard output, for the test to read.
    static void Event(const char* fmt, ...);

protected:
    bool IsAcceptingClients() override;

private:
    struct Delayed {
        int client;
        uint32_t dueMs;
        std::vector<uint8_t> bytes;
    };
    void DelayLine();

    FakeKnobs m_knobs;
    std::mutex m_delayLock;
    std::condition_variable m_delayCv;
    std::deque<Delayed> m_delayed;
    bool m_delayStop = false;
    std::thread m_delayThread;
    std::map<int, Handler> m_handlers;
    Handler m_term;
    std::function<void(int)> m_termGone;
    std::mutex m_lock;
    int m_nextIndex = 1;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_lateLeft{0};
    std::atomic<uint32_t> m_awayUntil{0};
    std::atomic<bool> m_away{false};
};

// Installs the handlers of handlers.cpp.
void RegisterHandlers(FakeMsgServer& server, const FakeRoomOptions& options);
// One control line; the command word when it was understood.
std::string HandleControl(const std::string& line);
