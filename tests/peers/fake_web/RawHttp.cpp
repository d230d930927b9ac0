/*
 * Answers each TCP connection with one scripted HTTP fault chosen at Start. A single thread
 * accepts a connection, reads the request head, records it and plays the fault to its end before
 * it accepts the next one. A pipe links the caller to that thread: Stop writes one byte that
 * nobody reads, so the pipe stays readable and the polls that watch it wake up. Mode, content and
 * claimed size are set before the thread starts and need no lock; the recorded heads are shared
 * and do.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fakeweb {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would end the whole test process.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int RawHttp::Start(Mode mode, std::string content, size_t claimed) {
    // Ends an earlier run first, so that no old thread reads the fields set below. Heads already
    // recorded are kept across runs.
    Stop();
    m_mode = mode;
    m_content = std::move(content);
    m_claimed = claimed;
    if (pipe2(m_wake, O_CLOEXEC) != 0) return 0;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the address is still 0, so bind lets the system pick a free one; getsockname
    // then writes the chosen port back for the return value.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Stop();
        return 0;
    }
    m_thread = std::thread([this] { Loop(); });
    return ntohs(a.sin_port);
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls.
// Setting them to -1 makes a second call, or one without a Start, do nothing.
void RawHttp::Stop() {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::vector<std::string> RawHttp::Heads() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_heads;
}

void RawHttp::Loop() {
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before accept, so a pending stop wins over a waiting client.
        if (p[1].revents) return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        ::close(fd);
    }
}

void RawHttp::Serve(int fd) {
    // The head, up to its blank line (bounded).
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Each wait for more bytes is limited to 5 seconds; on a timeout or a stop the connection
        // ends without its head being recorded.
        if (::poll(p, 2, 5000) <= 0 || p[1].revents) return;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // If the size limit ended the loop without a blank line, find gives npos and substr keeps
        // everything read.
        m_heads.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    switch (m_mode) {
        case Mode::Reset: {
            // Linger on with a zero timeout makes the close in Loop send a reset instead of the
            // normal end of the connection.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            return;
        }
        case Mode::IgnoreRange:
        case Mode::LyingLength: {
            // With 3 bytes of content and a claimed size of 10, LyingLength announces 10, sends 3
            // and ends the stream; IgnoreRange announces 3.
            const size_t len = m_mode == Mode::LyingLength ? m_claimed : m_content.size();
            const std::string h =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(len) + "\r\nConnection: close\r\n\r\n";
            if (SendAll(fd, h.data(), h.size())) SendAll(fd, m_content.data(), m_content.size());
            ::shutdown(fd, SHUT_WR);
            return;
        }
        case Mode::Stall: {
            pollfd p{m_wake[0], POLLIN, 0};
            ::poll(&p, 1, -1);
            return;
        }
        case Mode::Trickle: {
            const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(m_content.size()) + "\r\nConnection: close\r\n\r\n";
            if (!SendAll(fd, h.data(), h.size())) return;
            for (char c : m_content) {
                // Stop() ends the wait; a client that went away ends the send.
                pollfd p{m_wake[0], POLLIN, 0};
                // The poll serves as the timer: 0 means the period passed and the next byte is
                // due.
                if (::poll(&p, 1, m_trickleMs) != 0 || !SendAll(fd, &c, 1)) return;
            }
            ::shutdown(fd, SHUT_WR);
            return;
        }
        case Mode::Endless: {
            const std::string h =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            // Empty content must return here, since the loop below would add 0 to its count
            // forever.
            if (!SendAll(fd, h.data(), h.size()) || m_content.empty()) return;
            for (size_t sent = 0; sent < m_claimed;) {
                pollfd p{m_wake[0], POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) return;
                // The last round is cut to fit: 4 bytes of content with 10 claimed go out as 4, 4
                // and 2.
                const size_t n = std::min(m_content.size(), m_claimed - sent);
                if (!SendAll(fd, m_content.data(), n)) return;
                sent += n;
            }
            ::shutdown(fd, SHUT_WR);
            return;
        }
        case Mode::WrongRange: {
            const size_t n = m_content.size();
            const std::string h =
                "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                "Content-Range: bytes 0-" +
                std::to_string(n ? n - 1 : 0) + "/" + std::to_string(n) +
                "\r\nETag: \"raw\"\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
            if (SendAll(fd, h.data(), h.size())) SendAll(fd, m_content.data(), n);
            ::shutdown(fd, SHUT_WR);
            return;
        }
    }
}

}  // namespace fakeweb
