#pragma once
// What the media-client tests share: a client whose terminal hooks are
// fixed, media heads as the terminal builds them, test pictures and tones.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "EduFile.h"
#include "KRAVClient.h"
#include "KRAvImage.h"
#include "KRCommon.h"
#include "KRTestNet.h"
#include "KRTestTempIni.h"
#include "KRTestTermCallback.h"

class TestAVClient : public CKRAVClient {
public:
    TestAVClient(CKRTermCmdIFace* iface, int tcpMedia = 0) : CKRAVClient(iface, tcpMedia) {}
    ~TestAVClient() override { Close(); }
    int GetFrameRate() override { return frameRate; }
    bool IsExiting() override { return exiting.load(); }
    int frameRate = 15;
    std::atomic<bool> exiting{false};
};

namespace avtest {

// The 56-byte head the terminal puts in front of a block.
inline std::vector<uint8_t> Head(uint8_t type, uint32_t uid, uint32_t room = 77, uint32_t v1 = 0,
                                 uint32_t v2 = 0) {
    std::vector<uint8_t> h(AVPACK_HEAD_SIZE, 0);
    h[0] = AVPACK_MARKER;
    h[1] = static_cast<uint8_t>(type | 0xC0);
    h[3] = 1;
    std::memcpy(&h[16], &uid, 4);
    std::memcpy(&h[20], &room, 4);
    std::memcpy(&h[24], &v1, 4);
    std::memcpy(&h[28], &v2, 4);
    const uint32_t tick = GetMsTick();
    std::memcpy(&h[32], &tick, 4);
    return h;
}

// Stereo 16-bit sine at 44100 Hz, `bytes` long, starting at sample `from`.
inline std::vector<uint8_t> Sine(double hz, int bytes, int64_t from, int amp = 8000) {
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    auto* s = reinterpret_cast<int16_t*>(out.data());
    for (int i = 0; i < bytes / 4; ++i) {
        const auto v =
            static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(from + i) / 44100.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return out;
}

// Share of the signal's power at `hz` (left channel, Goertzel): near 1 for a
// clean tone, low for noise or silence.
inline double ToneShare(const std::vector<uint8_t>& pcm, double hz) {
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t n = pcm.size() / 4;
    if (n == 0) return 0;
    const double w = 2 * M_PI * hz / 44100.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = s[2 * i];
        total += x * x;
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (static_cast<double>(n) * total) : 0;
}

// A picture of w x h BGR pixels: colour bands with a gradient, so that a
// picture upside down or mixed up does not match.
inline std::vector<uint8_t> Pattern(int w, int h, int seed = 0) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
            px[1] = static_cast<uint8_t>((y * 255) / std::max(1, h - 1));
            px[2] = static_cast<uint8_t>(((x / 16 + y / 16 + seed) % 2) ? 220 : 30);
        }
    return p;
}

// Coloured 80 x 80 blocks: easy on a low-rate encoder, yet no two places alike.
inline std::vector<uint8_t> Blocks(int w, int h, int seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int b = (x / 80) * 7 + (y / 80) * 13 + seed * 5;
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = static_cast<uint8_t>(40 + (b * 53) % 180);
            px[1] = static_cast<uint8_t>(40 + (b * 97) % 180);
            px[2] = static_cast<uint8_t>(40 + (b * 31) % 180);
        }
    return p;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

template <class Pred>
bool WaitUntil(Pred pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The media client always binds local ports 60000 and 60002: a loopback
// net of the process's own where they are free on every one of `hosts`.
inline bool FreeLoopbackNet(std::initializer_list<int> hosts, std::string* net) {
    return krtest::FreeLoopbackNet(hosts, {60000, 60002}, net);
}

}  // namespace avtest

// Each test gets a fresh INI file (the room geometry is read from it).
class AVClientTest : public KRTempIniTest {
protected:
    AVClientTest() : KRTempIniTest("kr_av_") {}
    void SetUp() override {
        KRTempIniTest::SetUp();
        InitAvImageTable();
        SetSysRunning();
    }
};
