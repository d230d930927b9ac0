#pragma once
// A local clock source for tests: listens on 127.0.0.1 (ephemeral port) and
// sends 12-byte clock packets to the one client it accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "KRCommon.h"

class ClockSource {
public:
    ClockSource() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 4);
    }
    ~ClockSource() {
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        if (m_client >= 0) close(m_client);
    }
    unsigned short Port() const { return m_port; }
    // Waits (bounded by a receive time-out) for the client to connect.
    bool Accept() {
        timeval tv{3, 0};
        setsockopt(m_listen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_client = accept(m_listen, nullptr, nullptr);
        return m_client >= 0;
    }
    // A packet for the local time shifted by offsetMs.
    bool Send(uint32_t magic, int offsetMs) {
        time_t s;
        int ms;
        GetLocalTimeSecMs(&s, &ms);
        long long t = static_cast<long long>(s) * 1000 + ms + offsetMs;
        uint32_t v[3] = {magic, static_cast<uint32_t>(t / 1000), static_cast<uint32_t>(t % 1000)};
        return send(m_client, v, sizeof(v), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(v));
    }
    void Disconnect() {
        if (m_client >= 0) {
            close(m_client);
            m_client = -1;
        }
    }

private:
    int m_listen = -1;
    int m_client = -1;
    unsigned short m_port = 0;
};
