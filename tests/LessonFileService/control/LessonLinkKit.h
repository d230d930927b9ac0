#pragma once
// Test side of the lesson-file control link and the playback datagrams: a
// control client that reads replies the way the main program does, and UDP
// receivers on a loopback address that keep every datagram with its
// arrival time and source.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LessonFileCommand.h"

namespace linkkit {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
}

inline LessonFileCommand MakeCommand(int32_t type, const std::string& p1 = "", const std::string& p2 = "",
                                     const std::string& param = "") {
    LessonFileCommand c{};
    c.type = type;
    std::strncpy(c.path1, p1.c_str(), sizeof(c.path1) - 1);
    std::strncpy(c.path2, p2.c_str(), sizeof(c.path2) - 1);
    std::strncpy(c.param, param.c_str(), sizeof(c.param) - 1);
    return c;
}

// One reply as the client reads it: a whole record, or for type 5 the
// message packet (32-byte head and its payload).
struct Reply {
    int32_t type = -1;
    LessonFileCommand rec{};
    std::vector<uint8_t> packet;
    size_t wireLen = 0;  // bytes this reply took on the stream
    std::string Path1() const { return std::string(rec.path1, strnlen(rec.path1, sizeof(rec.path1))); }
    std::string Path2() const { return std::string(rec.path2, strnlen(rec.path2, sizeof(rec.path2))); }
    std::string Param() const { return std::string(rec.param, strnlen(rec.param, sizeof(rec.param))); }
};

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient() { Close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Retries until the service listens or the time is up.
    bool ConnectTcp(uint16_t port, int limitMs = 5000) {
        return Retry(limitMs, [&] {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        });
    }
    bool ConnectUnix(const std::string& path, int limitMs = 5000) {
        return Retry(limitMs, [&] {
            m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
            return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        });
    }
    void Adopt(int fd) { m_fd = fd; }
    int Fd() const { return m_fd; }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    bool SendBytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            const ssize_t r = send(m_fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool Send(const LessonFileCommand& c) { return SendBytes(&c, sizeof(c)); }

    // Exactly n bytes within the time; false on time-out or end of stream.
    bool ReadExact(void* dst, size_t n, int limitMs) {
        auto* p = static_cast<uint8_t*>(dst);
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (n > 0) {
            const int left = static_cast<int>(MsSince(Clock::now(), deadline));
            if (left <= 0) return false;
            pollfd pf{m_fd, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            const ssize_t r = recv(m_fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The next reply; type -1 when none came in time.
    Reply Read(int limitMs = 5000) {
        Reply r;
        int32_t type;
        if (!ReadExact(&type, 4, limitMs)) return r;
        if (type == LESSONFILE_REPLY_DATA) {
            uint8_t head[32];
            if (!ReadExact(head, 32, limitMs)) return r;
            uint32_t word;
            std::memcpy(&word, head + 8, 4);
            const uint32_t dataLen = word >> 6;
            r.packet.assign(head, head + 32);
            r.packet.resize(32 + dataLen);
            if (dataLen && !ReadExact(r.packet.data() + 32, dataLen, limitMs)) return r;
            r.wireLen = 4 + 32 + dataLen;
        } else {
            std::memcpy(&r.rec, &type, 4);
            if (!ReadExact(reinterpret_cast<uint8_t*>(&r.rec) + 4, sizeof(r.rec) - 4, limitMs)) return r;
            r.wireLen = sizeof(r.rec);
        }
        r.type = type;
        return r;
    }

    // True when the service closed the connection within the time.
    bool WaitClosed(int limitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        uint8_t b[4096];
        for (;;) {
            const int left = static_cast<int>(MsSince(Clock::now(), deadline));
            if (left <= 0) return false;
            pollfd pf{m_fd, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            const ssize_t r = recv(m_fd, b, sizeof(b), 0);
            if (r <= 0) return true;
        }
    }

private:
    bool Retry(int limitMs, const std::function<bool()>& attempt) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            Close();
            if (attempt()) return true;
            if (Clock::now() > deadline) {
                Close();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int m_fd = -1;
};

struct Datagram {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
    std::string from;  // the sender's address, dotted
    uint8_t Kind() const { return bytes.size() > 7 ? bytes[7] : 0; }
    uint8_t Media() const { return bytes.size() > 1 ? (bytes[1] & 0x3F) : 0; }
    bool IsProgress() const { return bytes.size() == 56 && Media() == 63 && Kind() == 124; }
    uint32_t U32(size_t at) const {
        uint32_t v = 0;
        if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    int32_t Progress() const { return static_cast<int32_t>(U32(16)); }
    uint32_t Tag() const { return U32(16); }  // the generator's uid field marks records
};

// The record tags of the playback datagrams, and the progress values, in order.
inline std::vector<uint32_t> Tags(const std::vector<Datagram>& ds) {
    std::vector<uint32_t> t;
    for (const Datagram& d : ds)
        if (!d.IsProgress()) t.push_back(d.Tag());
    return t;
}
inline std::vector<int32_t> ProgressValues(const std::vector<Datagram>& ds) {
    std::vector<int32_t> p;
    for (const Datagram& d : ds)
        if (d.IsProgress()) p.push_back(d.Progress());
    return p;
}

// Keeps every datagram that arrives on addr:port (port chosen freely).
class UdpCapture {
public:
    explicit UdpCapture(const char* addr = "127.0.0.1") {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        socklen_t l = sizeof(a);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~UdpCapture() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    uint16_t Port() const { return m_port; }
    std::vector<Datagram> Snapshot() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_got;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_got.clear();
    }
    // Waits until `done` holds for what has arrived.
    bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& done, int limitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            if (done(Snapshot())) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // What has arrived once `records` records and `progress` progress
    // datagrams are in (or the time is up): a datagram sent before a reply
    // may still sit in this socket when the reply is read.
    std::vector<Datagram> WaitCounts(size_t records, size_t progress = 0, int limitMs = 5000) {
        WaitFor(
            [&](const std::vector<Datagram>& ds) {
                return Tags(ds).size() >= records && ProgressValues(ds).size() >= progress;
            },
            limitMs);
        return Snapshot();
    }

private:
    void Loop() {
        std::vector<uint8_t> buf(70000);
        while (!m_stop) {
            pollfd pf{m_fd, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            sockaddr_in src{};
            socklen_t srcLen = sizeof(src);
            const ssize_t r =
                recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
            if (r < 0) continue;
            char from[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &src.sin_addr, from, sizeof(from));
            Datagram d{std::vector<uint8_t>(buf.begin(), buf.begin() + r), Clock::now(), from};
            std::lock_guard<std::mutex> lk(m_mtx);
            m_got.push_back(std::move(d));
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mtx;
    std::vector<Datagram> m_got;
    std::thread m_thread;
};

}  // namespace linkkit
