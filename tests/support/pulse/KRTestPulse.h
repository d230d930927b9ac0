#pragma once
// A private PulseAudio daemon for one test program.
//
//   KRTestPulse pulse;
//   if (!pulse.Start()) GTEST_SKIP() << pulse.Error();   // or FAIL()
//   ... libpulse clients of this process now talk to it ...
//   pulse.Pactl({"set-default-sink", KRTestPulse::OtherSinkName()});
//   EXPECT_EQ(pulse.VolumePercent("sink", KRTestPulse::SinkName()), 40);
//   pulse.Stop();                                        // also in the destructor
//
// Start() makes a temporary folder of its own, writes a startup script there
// and runs /usr/bin/pulseaudio (by absolute path, no shell) with -n (no
// default configuration), --daemonize=no, --exit-idle-time=-1,
// --system=false (it runs as root too) and HOME / PULSE_RUNTIME_PATH /
// PULSE_STATE_PATH / XDG_* pointed into the folder. The daemon has:
//   - the null sinks "kr_sink_a" (default) and "kr_sink_b", each with its
//     monitor source "<sink>.monitor", which records what is played;
//   - the null sources "kr_source_a" (default) and "kr_source_b", which
//     record silence, each with its name as its description;
//   - the native protocol on "<folder>/native", anonymous access; it is
//     loaded last, so once the socket accepts, every device is in place.
// Module loading stays allowed (tests may load and unload null devices with
// pactl). This process gets PULSE_SERVER=unix:<folder>/native and a client
// configuration without autospawn. Start() waits (bounded) until the socket
// accepts connections; on failure Error() holds the reason and the daemon's
// log.
//
// Stop() sends SIGTERM to the daemon it started, SIGKILL after a grace
// period, reaps it and removes the folder. Should the test process die
// without stopping it, a small watcher process forked by Start() sees its
// pipe close and ends the daemon.
//
// Pactl() runs /usr/bin/pactl against the daemon; VolumePercent() and
// Muted() read a device's state through it.
//
// PointAtNoServer() sets PULSE_SERVER to a socket where nothing listens, for
// tests of the no-sound-server path.
//
// Link the target kr_test_pulse; run such tests with LABELS e2e.

#include <sys/types.h>

#include <string>
#include <vector>

class KRTestPulse {
public:
    KRTestPulse() = default;
    ~KRTestPulse() { Stop(); }
    KRTestPulse(const KRTestPulse&) = delete;
    KRTestPulse& operator=(const KRTestPulse&) = delete;

    bool Start(int timeoutMs = 15000);
    void Stop();
    bool Running() const { return m_pid > 0; }

    const std::string& Error() const { return m_error; }
    const std::string& Folder() const { return m_dir; }
    const std::string& Server() const { return m_server; }

    // The default sink, its monitor and the default source.
    static const char* SinkName() { return "kr_sink_a"; }
    static const char* MonitorName() { return "kr_sink_a.monitor"; }
    static const char* SourceName() { return "kr_source_a"; }
    // The second sink and source (not defaults).
    static const char* OtherSinkName() { return "kr_sink_b"; }
    static const char* OtherSourceName() { return "kr_source_b"; }

    // Runs pactl against the daemon (against PULSE_SERVER when not
    // started); its standard output, or empty. Bounded to 10 s.
    std::string Pactl(const std::vector<std::string>& args, int* exitCode = nullptr) const;
    // Volume in percent of a sink or source as pactl reports it, -1 when
    // unknown. `kind` is "sink" or "source".
    int VolumePercent(const std::string& kind, const std::string& name) const;
    // 1 muted, 0 not, -1 unknown.
    int Muted(const std::string& kind, const std::string& name) const;

    static void PointAtNoServer();

private:
    std::string m_dir;
    std::string m_server;
    std::string m_error;
    pid_t m_pid = -1;
    pid_t m_watcher = -1;
    int m_guard = -1;  // write end of the watcher's pipe
};
