#pragma once
// A private X server (Xvfb) for one test program.
//
//   int main(int argc, char** argv) {
//       KRTestXvfb x;
//       if (!x.Start()) ... x.Error() ...
//       ... QApplication made now talks to it (DISPLAY, QT_QPA_PLATFORM=xcb) ...
//       x.Stop();   // after the application is gone; also in the destructor
//   }
//
// Start() runs /usr/bin/Xvfb on a display number it picks itself
// (-displayfd), with one 1024x768x24 screen, no TCP and no window manager,
// waits (bounded) until it answers, and holds a connection of its own: the
// server runs with -terminate, so it ends when the last client goes, also
// when the test program dies without stopping it.
//
// Link the target kr_test_xvfb; run such tests with LABELS e2e.

#include <string>

#include "KRTestChild.h"

struct xcb_connection_t;

class KRTestXvfb {
public:
    KRTestXvfb() = default;
    ~KRTestXvfb() { Stop(); }
    KRTestXvfb(const KRTestXvfb&) = delete;
    KRTestXvfb& operator=(const KRTestXvfb&) = delete;

    bool Start(int timeoutMs = 15000);
    void Stop();

    const std::string& Display() const { return m_display; }  // ":N"
    const std::string& Error() const { return m_error; }

private:
    KRChildProcess m_server;
    xcb_connection_t* m_hold = nullptr;
    std::string m_display;
    std::string m_error;
};
