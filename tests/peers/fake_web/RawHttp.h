#pragma once
// A small HTTP listener on raw sockets for the wire faults the fake web
// service's library will not produce on request: a connection reset, a 200
// that ignores Range, a Content-Length that promises more than is sent, an
// answer that never comes, a body that trickles, a body without a length
// that does not end, a 206 whose range is not the one asked for.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeweb {

class RawHttp {
public:
    enum class Mode {
        Reset,        // read the request, then reset the connection
        IgnoreRange,  // 200 with the whole content, whatever Range says
        LyingLength,  // Content-Length `claimed`, then the content, then close
        Stall,        // read the request, answer nothing until Stop()
        Trickle,      // 200 with the content's length, then one byte per trickle period
        Endless,      // 200 without a length, `claimed` bytes of content repeated, then close
        WrongRange,   // 206 "bytes 0-END/SIZE" with the whole content, whatever Range says
    };

    RawHttp() = default;
    ~RawHttp() { Stop(); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    // Listens on 127.0.0.1; returns the port, 0 on failure.
    int Start(Mode mode, std::string content = std::string(), size_t claimed = 0);
    void Stop();
    // Period of Trickle between two bytes (50 ms by default); set before Start.
    void SetTrickleMs(int ms) { m_trickleMs = ms; }

    // The request heads received, in order.
    std::vector<std::string> Heads() const;

private:
    void Loop();
    void Serve(int fd);

    Mode m_mode = Mode::Reset;
    std::string m_content;
    size_t m_claimed = 0;
    int m_trickleMs = 50;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_heads;
};

}  // namespace fakeweb
