#pragma once
// A real terminal logged on to the fake message server and made the
// program's terminal, so that what the lesson object sends can be read at
// the server. Kept in a unit of its own: the terminal's names and the
// lesson object's meet otherwise.
#include <cstdint>
#include <memory>
#include <string>

struct WireCustom {
    uint8_t kind = 0;
    uint16_t type = 0;
    uint32_t p1 = 0, p2 = 0, src = 0, dst = 0;
    std::string payload;
};

// Any request of the terminal as the server received it.
struct WireRequest {
    uint16_t type = 0, sub = 0;
    uint32_t p1 = 0, p2 = 0, src = 0, dst = 0;
    std::string payload;
};

class ExamWire {
public:
    ExamWire();
    ~ExamWire();
    // Starts the peers and logs `uid` on into `room`; false on failure.
    bool Start(int domainId, uint32_t uid, uint32_t room);
    // The next custom message the server received; false when none came in time.
    bool Next(WireCustom* out, int ms = 3000);
    // The next request of `type`; the server's earlier lines are passed over.
    bool NextRequest(int type, WireRequest* out, int ms = 3000);
    // One control line to the server (see its handlers), acknowledged.
    bool Control(const std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};
