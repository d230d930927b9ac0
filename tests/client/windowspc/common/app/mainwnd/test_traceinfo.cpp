// Debug traces reach only a listener on the user's own socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "KRMainWndMsg.h"
#include "KRTestTempIni.h"

namespace {

// Points XDG_RUNTIME_DIR at the test's own directory, so traces go to a socket the test controls.
// Listening is a separate step because one test needs to trace before any socket exists.
class TraceInfo : public KRTempDirTest {
protected:
    TraceInfo() : KRTempDirTest("kr_trace_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        const char* old = getenv("XDG_RUNTIME_DIR");
        // Copied at once, since the pointer from getenv may not survive the setenv below. The flag
        // keeps an unset variable apart from an empty one.
        m_oldRuntime = old ? old : "";
        m_hadRuntime = old != nullptr;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_listener >= 0) close(m_listener);
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        KRTempDirTest::TearDown();
    }
    void Listen() {
        m_listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/TraceInfo.sock";
        // Strictly less, because the copy below includes the closing null.
        ASSERT_LT(path.size(), sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    std::string Receive() {
        char buf[2048];
        const ssize_t n = recv(m_listener, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }

    int m_listener = -1;

private:
    std::string m_oldRuntime;
    bool m_hadRuntime = false;
};

}  // namespace

TEST_F(TraceInfo, ALongTraceArrivesCutTo511Bytes) {
    Listen();
    const std::string text(600, 'x');
    EXPECT_EQ(TraceInfoPrintf("%s", text.c_str()), 1);
    // The null travels too, so a cut trace is 511 characters plus one, 512 bytes.
    EXPECT_EQ(Receive(), std::string(511, 'x') + '\0');
    EXPECT_EQ(TraceInfoPrintf("seat %d: %s", 3, "on"), 1);
    EXPECT_EQ(Receive(), std::string("seat 3: on") + '\0');
}

TEST_F(TraceInfo, WithoutAListenerTheResultIsZeroAndTheNextCallTriesAgain) {
    EXPECT_EQ(TraceInfoPrintf("nobody"), 0);
    Listen();
    EXPECT_EQ(TraceInfoPrintf("now"), 1);
    EXPECT_EQ(Receive(), std::string("now") + '\0');
    close(m_listener);
    // Keeps TearDown from closing the same descriptor twice.
    m_listener = -1;
    EXPECT_EQ(TraceInfoPrintf("gone"), 0);  // the socket file is left, nobody reads it
}
