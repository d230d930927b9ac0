#pragma once
// The message-server side of a stage test: the fake domain and message
// servers on this process's own loopback addresses, and a real terminal over
// the program's callback object made the program's terminal (g_TermManger).
// Kept free of Qt: the terminal's headers cannot meet Qt's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKRTermCmdIFace;

class StageWire {
public:
    StageWire();
    ~StageWire();
    StageWire(const StageWire&) = delete;
    StageWire& operator=(const StageWire&) = delete;

    // Starts the peers for `domainId` (extra message-server arguments in
    // `knobs`) and the terminal over `callback`; false on failure. With
    // `relay` the media relay runs too, the message server hands out its
    // port, and the terminal's media client is the real one, sending from
    // an address of its own (MediaIp(11)).
    bool Start(int domainId, CKRTermCmdIFace* callback, const std::vector<std::string>& knobs = {},
               bool relay = false);
    // Host `n` of the free loopback net the media addresses come from.
    std::string MediaIp(int n) const;
    // One control line to the media relay ("nofb 1", "stats"), answered.
    bool RelayControl(const std::string& line, std::string* answer = nullptr);
    // The next output line of the relay beginning with `prefix`.
    bool RelayWaitLine(const std::string& prefix, int ms, std::string* line = nullptr);
    std::string RelayOutput();
    // A student in a process of its own (tests/peers' term_driver) on the
    // same servers and relay, logged on as `uid` in `room` with its media
    // from MediaIp(12); `extra` are more of its arguments. Its output
    // through StudentWaitLine.
    bool StartStudent(int domainId, uint32_t uid, uint32_t room, const std::vector<std::string>& extra = {});
    bool StudentWaitLine(const std::string& prefix, int ms, std::string* line = nullptr);
    std::string StudentOutput();
    // The domain server's address, for the callback object.
    std::string DomainServerIp() const;
    // One control line to the message server, acknowledged.
    bool Control(const std::string& line);
    // The next output line of the message server beginning with `prefix`;
    // earlier lines are passed over.
    bool WaitLine(const std::string& prefix, int ms, std::string* line = nullptr);
    // The next request of `type` as the server received it: its sub-type
    // word and the request word (1 for a forced log-on), and its payload.
    bool NextRequest(int type, int ms, uint16_t* reqWord = nullptr, std::vector<uint8_t>* payload = nullptr);
    // The next request of `type` as the server received it, with its
    // destination kind and id and its data bytes.
    struct Request {
        uint8_t destKind = 0;
        uint32_t src = 0, dst = 0;
        std::vector<uint8_t> data;
    };
    bool NextRequestOf(int type, int ms, Request* out);
    // The server's room notification `n` (1 a member came, 2 a member
    // left) about `aboutUid` in `room`, pushed to the connection of `toUid`.
    bool PushRoomNotice(uint32_t toUid, int n, uint32_t aboutUid, uint32_t room);
    // A peer message (`type`, p1, p2, payload) stamped with `src` as the
    // server relays it, pushed to the connection of `toUid`.
    bool PushCustom(uint32_t toUid, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                    const std::vector<uint8_t>& payload = {});
    // A bare server packet of `type`, request word `word` and parameter 1
    // `p1` (as 30/34, the server's exit code, or 92, a forced log-off),
    // pushed to `toUid`.
    bool PushPacket(uint32_t toUid, uint16_t type, uint16_t word, uint32_t p1);
    // The next peer message the server received: its kind, parameters,
    // destination and payload; earlier requests are passed over.
    struct Peer {
        uint16_t type = 0;
        uint32_t p1 = 0, p2 = 0, dst = 0;
        uint32_t src = 0, flag = 0;  // NextPack only
        std::vector<uint8_t> payload;
    };
    bool NextPeerMessage(int ms, Peer* out);
    // The same for any request `cmd` (26 sets the room status: p1 the room, p2 the status).
    bool NextPack(int cmd, int ms, Peer* out);
    // The program's terminal: its connection closed, and forgotten.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};
