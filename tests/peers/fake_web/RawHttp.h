#pragma once
// A small HTTP listener on raw sockets for the wire faults the fake web
// service's library will not produce on request: a connection reset, a 200
// that ignores Range, a Content-Length that promises more than is sent, an
// answer that never comes.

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
    };

    RawHttp() = default;
    ~RawHttp() { Stop(); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    // Listens on 127.0.0.1; returns the port, 0 on failure.
    int Start(Mode mode, std::string content = std::string(), size_t claimed = 0);
    void Stop();

    // The request heads received, in order.
    std::vector<std::string> Heads() const;

private:
    void Loop();
    void Serve(int fd);

    Mode m_mode = Mode::Reset;
    std::string m_content;
    size_t m_claimed = 0;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_heads;
};

}  // namespace fakeweb
