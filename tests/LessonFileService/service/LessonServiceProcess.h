#pragma once
// One LessonFileService process for a test, started with "-TcpControl" on
// its own ports, runtime and settings folder, its console in a file, its
// playback caught on two UDP ports of a loopback address.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "../EduTestGen.h"
#include "../ServiceExe.h"
#include "../control/LessonLinkKit.h"
#include "KRTestChild.h"
#include "KRTestNet.h"

class Service {
public:
    // Playback goes to `exportIp` (a loopback address), where the captures
    // listen; the control port is `controlPort`, or one of this process's own.
    explicit Service(const edutest::TempDir& dir, const std::string& number = "0",
                     const char* exportIp = "127.0.0.1", uint16_t controlPort = 0)
        : audio(exportIp), video(exportIp), m_out(dir / "console.txt"), m_runtime(dir.path) {
        port = controlPort ? controlPort : krtest::OwnTcpPort();
        if (!port) ADD_FAILURE() << "no control port free";
        ServiceEnv env(dir.path, {"TAVREN_LESSONFILE_", "XDG_RUNTIME_DIR=", "TAVREN_EXPORT_IP="});
        env.Add("TAVREN_LESSONFILE_PORT=" + std::to_string(port));
        env.Add("TAVREN_LESSONFILE_AUDIO_PORT=" + std::to_string(audio.Port()));
        env.Add("TAVREN_LESSONFILE_VIDEO_PORT=" + std::to_string(video.Port()));
        env.Add("XDG_RUNTIME_DIR=" + m_runtime);
        env.Add(std::string("TAVREN_EXPORT_IP=") + exportIp);
        m_child.Start({ServicePath(), "-TcpControl", number}, env.Get(), m_out);
    }
    std::string UnixPath() const {
        return m_runtime + "/LessonFileService-" + std::to_string(port) + ".sock";
    }

    // The exit code (1000 + signal when killed), or -1 when the process did
    // not end in time.
    int WaitExit(int limitMs) { return m_child.Wait(std::chrono::milliseconds(limitMs)); }
    void Kill() { m_child.Kill(SIGKILL); }
    std::string Console() const {
        const edutest::Bytes b = edutest::ReadAll(m_out);
        return std::string(b.begin(), b.end());
    }

    linkkit::UdpCapture audio, video;
    uint16_t port = 0;

private:
    std::string m_out, m_runtime;
    KRChildProcess m_child;
};
