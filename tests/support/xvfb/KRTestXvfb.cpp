/*
 * Starts a private Xvfb, learns its display number through a pipe, connects to it and only then
 * points DISPLAY and Qt at it. Start calls Stop first, so it can be used again. A failed start
 * leaves its reason in m_error, which Stop does not clear.
 */
#include "KRTestXvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

bool KRTestXvfb::Start(int timeoutMs) {
    Stop();
    m_error.clear();
    int fds[2];
    // Both ends start as close-on-exec and only the write end loses the flag, so the server does
    // not inherit the read end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    // The server writes its display number to the inherited write end once
    // it accepts connections.
    fcntl(fds[1], F_SETFD, 0);
    const bool started = m_server.Start({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                         "0", "1024x768x24", "-nolisten", "tcp", "-terminate"},
                                        nullptr);
    // With our copy closed, a server that dies ends the read at once instead of using up the
    // timeout.
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        m_error = "Xvfb did not start";
        return false;
    }
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads single bytes up to the line end, so "12\n" becomes ":12". `left` is worked out anew
    // each time, so the limit covers the whole wait.
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd pf{fds[0], POLLIN, 0};
        char c;
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0 || read(fds[0], &c, 1) != 1) break;
        number += c;
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        m_error = "Xvfb named no display";
        Stop();
        return false;
    }
    number.pop_back();
    m_display = ":" + number;
    m_hold = xcb_connect(m_display.c_str(), nullptr);
    if (!m_hold || xcb_connection_has_error(m_hold)) {
        m_error = "cannot connect to Xvfb on " + m_display;
        Stop();
        return false;
    }
    setenv("DISPLAY", m_display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

void KRTestXvfb::Stop() {
    // Our connection goes first; the server then gets SIGTERM and, if it has not ended within five
    // seconds, SIGKILL.
    if (m_hold) {
        xcb_disconnect(m_hold);
        m_hold = nullptr;
    }
    if (m_server.Running()) {
        m_server.Kill(SIGTERM);
        if (m_server.Wait(std::chrono::seconds(5)) == -1) {
            m_server.Kill(SIGKILL);
            m_server.Wait(std::chrono::seconds(5));
        }
    }
    m_display.clear();
}
