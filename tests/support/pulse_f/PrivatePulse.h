#pragma once
// Starts a PulseAudio daemon of the test's own (two null sinks, two null
// sources, anonymous access on a socket in a temporary folder) and points
// PULSE_SERVER of this process at it.

#include <string>
#include <vector>

class PrivatePulse {
public:
    PrivatePulse() = default;
    ~PrivatePulse() { Stop(); }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // Sinks "kr_sink_a", "kr_sink_b"; sources "kr_source_a", "kr_source_b";
    // the "_a" ones are the defaults. False (with Error()) when no daemon
    // could be started within the time bound.
    bool Start();
    void Stop();
    const std::string& Error() const { return m_error; }
    const std::string& Server() const { return m_server; }

    // Runs pactl against the daemon; its standard output, or empty.
    std::string Pactl(const std::vector<std::string>& args, int* exitCode = nullptr) const;
    // Volume in percent of a sink or source as pactl reports it, -1 when
    // unknown. `kind` is "sink" or "source".
    int VolumePercent(const std::string& kind, const std::string& name) const;
    // 1 muted, 0 not, -1 unknown.
    int Muted(const std::string& kind, const std::string& name) const;

    // Points PULSE_SERVER at a socket where nothing listens.
    static void PointAtNoServer();

private:
    std::string m_dir;
    std::string m_server;
    std::string m_error;
    int m_pid = -1;
};
