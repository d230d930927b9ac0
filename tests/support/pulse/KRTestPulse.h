#pragma once
// A private PulseAudio daemon for one test program.
//
//   KRTestPulse pulse;
//   if (!pulse.Start()) GTEST_SKIP() << pulse.Error();   // or FAIL()
//   ... libpulse clients of this process now talk to it ...
//   pulse.Stop();                                        // also in the destructor
//
// Start() makes a temporary folder, writes a startup script there and runs
// /usr/bin/pulseaudio (by absolute path, no shell) with -n (no default
// configuration), --daemonize=no, --exit-idle-time=-1, --system=false (it
// runs as root too) and HOME / PULSE_RUNTIME_PATH / PULSE_STATE_PATH /
// XDG_* pointed into the folder. The daemon has:
//   - the sink "kr_null_sink" (default) and its monitor source
//     "kr_null_sink.monitor", which records what is played;
//   - the source "kr_null_source" (default), which records silence;
//   - the native protocol on "<folder>/native", anonymous access.
// This process gets PULSE_SERVER=unix:<folder>/native and a client
// configuration without autospawn. Start() waits (bounded) until the socket
// accepts connections. Stop() sends SIGTERM to the daemon it started,
// SIGKILL after a grace period, reaps it and removes the folder.
//
// PointAtNoServer() sets PULSE_SERVER to a socket where nothing listens, for
// tests of the no-sound-server path.
//
// Link the target kr_test_pulse; run such tests with LABELS e2e.

#include <sys/types.h>

#include <string>

class KRTestPulse {
public:
    KRTestPulse() = default;
    ~KRTestPulse() { Stop(); }
    KRTestPulse(const KRTestPulse&) = delete;
    KRTestPulse& operator=(const KRTestPulse&) = delete;

    bool Start(int timeoutMs = 10000);
    void Stop();
    bool Running() const { return m_pid > 0; }

    const std::string& Error() const { return m_error; }
    const std::string& Folder() const { return m_dir; }
    const std::string& Server() const { return m_server; }
    static const char* SinkName() { return "kr_null_sink"; }
    static const char* MonitorName() { return "kr_null_sink.monitor"; }
    static const char* SourceName() { return "kr_null_source"; }

    static void PointAtNoServer();

private:
    std::string m_dir;
    std::string m_server;
    std::string m_error;
    pid_t m_pid = -1;
};
