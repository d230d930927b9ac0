// Media clients end to end through the media relay (the media peer in relay
// mode, its own process): camera video, room and second audio, vice video,
// the UDP check and the TCP media channels, room-video packs, a recorded
// lesson streamed to the room, and the lesson recording of a live lesson.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <array>
#include <map>

#include "AVClientFixture.h"
#include "EduFileOps.h"
#include "KRAVPlayer.h"
#include "KRSocket.h"
#include "KRTestMedia.h"
#include "KRTiming.h"
#include "PeerProcess.h"

using namespace std::chrono_literals;
using avtest::Blocks;
using avtest::Head;
using avtest::WaitUntil;

namespace {

const std::string& LoopNet() {
    static const std::string net = [] {
        std::string n;
        avtest::FreeLoopbackNet({2, 3, 4}, &n);
        return n;
    }();
    return net;
}

template <int N>
const char* Ip() {
    static const std::string ip = LoopNet() + std::to_string(N);
    return ip.c_str();
}

constexpr uint32_t kAccess = 5555;

class AVRelayTest : public AVClientTest {
protected:
    void SetUp() override {
        AVClientTest::SetUp();
        if (HasFatalFailure()) return;
        KRSocketInit();
        KRTimingProfile t = KRGetTiming();
        t.avUdpCheckMs = 2500;
        t.avTcpReopenMs = 20;
        KRSetTiming(t);
        ASSERT_TRUE(relay.Start("mediapeer", {"--relay", "0", "--access", std::to_string(kAccess)}));
        const std::string& ready = relay.ReadyLine();
        ctl = static_cast<uint16_t>(std::stoi(ready.substr(ready.find("ctl=") + 4)));
        port = std::stoi(ready.substr(ready.find("port=") + 5));
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The server knows a TCP channel's client by its access value.
        Ctl("access " + std::to_string(kAccess) + (std::string(" ") + Ip<2>()));
    }
    void TearDown() override {
        if (sock >= 0) close(sock);
        relay.Stop();
        KRSetTiming(KRTimingProfile{});
        AVClientTest::TearDown();
    }
    // Sends a control command and waits for its answer line.
    std::string Ctl(const std::string& text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ctl);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        std::string cmd = text.substr(0, text.find(' '));
        std::string line;
        const std::string expect = cmd == "stats" ? "STATS" : "OK " + cmd;
        EXPECT_TRUE(relay.WaitLine(expect, 10000, &line)) << text;
        return line;
    }
    int Stat(const std::string& key) {
        const std::string line = Ctl("stats");
        const size_t at = line.find(key + "=");
        return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size() + 1));
    }
    int Create(TestAVClient& c, const char* ip, uint32_t access = 0, int kind = 1) {
        return c.Create(kind, 0, ip, "127.0.0.1", port, 0, access);
    }
    // Camera frames from `from` until `until` holds.
    template <class Pred>
    bool SendCamera(TestAVClient& from, uint32_t uid, const std::vector<uint8_t>& rgb, int w, int h,
                    Pred until, int ms = 8000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!until()) {
            if (std::chrono::steady_clock::now() > end) return false;
            auto head = Head(AVMEDIA_AV, uid);
            from.PutMainVideo(head.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              static_cast<uint32_t>(rgb.size()), rgb.data());
            std::this_thread::sleep_for(40ms);
        }
        return true;
    }
    void SendTone(TestAVClient& from, uint8_t type, uint32_t uid, double hz, int blocks, int64_t* pos) {
        auto head = Head(type, uid);
        for (int i = 0; i < blocks; ++i) {
            auto pcm = avtest::Sine(hz, AV_AUDIO_PCM_BLOCK, *pos);
            *pos += AV_AUDIO_PCM_BLOCK / 4;
            from.PutAudio(head.data(), static_cast<uint32_t>(pcm.size()), pcm.data());
            std::this_thread::sleep_for(15ms);
        }
    }
    // Writes packs (u32 length, bytes) for the relay's "packs" command.
    std::string PacksFile(const std::vector<std::vector<uint8_t>>& packs, const std::string& name) {
        const std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        for (const auto& p : packs) {
            const uint32_t n = static_cast<uint32_t>(p.size());
            f.write(reinterpret_cast<const char*>(&n), 4);
            f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        }
        return path;
    }

    PeerProcess relay;
    uint16_t ctl = 0;
    int port = 0;
    int sock = -1;
};

// Geometry of room kind 0 with the default INI: units of 96 x 120.
constexpr int kUnitW = 96, kUnitH = 120;

std::vector<uint8_t> Scaled(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3);
    BmpZoomParam p{};
    p.nSrcWidth = sw;
    p.nSrcHeight = sh;
    p.pSrcData = src.data();
    p.nDstWidth = dw;
    p.nDstHeight = dh;
    p.pDstData = out.data();
    p.nBits = 24;
    BmpZoom(p);
    return out;
}

}  // namespace

TEST_F(AVRelayTest, CameraAndAudioReachTheOtherClient) {
    KRRecordingTermCmdIFace recA(1), recB(1), recC(1);
    TestAVClient a(&recA), b(&recB), c(&recC);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>()), 1);
    ASSERT_EQ(Create(c, Ip<4>()), 1);
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<3>() + " v"), 5000));

    // Camera: a 192 x 240 picture, scaled to the seat size, arrives as seat 0.
    const auto picture = avtest::Pattern(192, 240);
    const uint32_t before = GetMsTick();
    ASSERT_TRUE(
        SendCamera(a, 7001, picture, 192, 240, [&] { return recB.Count(KRTermSlot::OnMemberVideo) >= 3; }));
    const auto frame = recB.Nth(KRTermSlot::OnMemberVideo, 3);
    // id0, id1, uid, size, width, height, filter, user value
    EXPECT_EQ(frame.args[0], 1);
    EXPECT_EQ(frame.args[1], 0);
    EXPECT_EQ(frame.args[2], 7001);
    EXPECT_EQ(frame.args[4], kUnitW);
    EXPECT_EQ(frame.args[5], kUnitH);
    EXPECT_EQ(frame.args[6], 1);
    EXPECT_GE(static_cast<uint32_t>(frame.args[7]), before);
    EXPECT_LE(static_cast<uint32_t>(frame.args[7]), GetMsTick());
    const auto expected = Scaled(picture, 192, 240, kUnitW, kUnitH);
    ASSERT_EQ(frame.bytes.size(), expected.size());
    EXPECT_GT(avtest::Psnr(frame.bytes.data(), expected.data(), expected.size()), 24.0);
    // Upside down it would not match.
    std::vector<uint8_t> flipped(expected.size());
    for (int y = 0; y < kUnitH; ++y)
        std::memcpy(&flipped[static_cast<size_t>(y) * kUnitW * 3],
                    &expected[static_cast<size_t>(kUnitH - 1 - y) * kUnitW * 3], kUnitW * 3);
    EXPECT_LT(avtest::Psnr(frame.bytes.data(), flipped.data(), flipped.size()), 14.0);

    // Room audio from A (first channel) and second audio from C are mixed on B.
    recB.Clear();
    int64_t posA = 0, posC = 0;
    std::thread toneC([&] { SendTone(c, AVMEDIA_SINGLE, 7003, 1500, 40, &posC); });
    SendTone(a, AVMEDIA_AV, 7001, 440, 40, &posA);
    toneC.join();
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnAudioPlay, 25, 5s));
    auto plays = recB.Calls(KRTermSlot::OnAudioPlay);
    int both = 0;
    for (size_t i = 3; i < plays.size(); ++i) {
        EXPECT_EQ(plays[i].args[1], AV_AUDIO_PCM_BLOCK);
        const double s440 = avtest::ToneShare(plays[i].bytes, 440),
                     s1500 = avtest::ToneShare(plays[i].bytes, 1500);
        if (s440 > 0.25 && s1500 > 0.25 && s440 + s1500 > 0.85) ++both;
    }
    EXPECT_GE(both, 10);
    EXPECT_GE(recB.Count(KRTermSlot::OnPlayTimeSecond), 10u);
}

// The relay process restarts on its port after about 2 s away; its streams
// start again at sequence number 0, below what the clients last got. The
// receiving client takes them as a new sequence at once instead of
// refusing them as late until they pass the old numbers.
TEST_F(AVRelayTest, AudioFlowsAtOnceAfterTheRelayRestarts) {
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA), b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>()), 1);
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<3>() + " v"), 5000));
    // Counts B's plays that carry A's tone.
    auto toneBlocks = [&] {
        int n = 0;
        for (const auto& p : recB.Calls(KRTermSlot::OnAudioPlay))
            if (avtest::ToneShare(p.bytes, 440) > 0.5) ++n;
        return n;
    };
    int64_t posA = 0, posB = 0;
    SendTone(b, AVMEDIA_AV, 7002, 1500, 3, &posB);
    // Far fewer packets than the receive ring's late window (250).
    SendTone(a, AVMEDIA_AV, 7001, 440, 60, &posA);
    ASSERT_TRUE(WaitUntil([&] { return toneBlocks() >= 30; }, 5000)) << toneBlocks();

    const std::string portText = std::to_string(port);
    relay.Stop();
    std::this_thread::sleep_for(2s);  // the relay is away
    ASSERT_TRUE(relay.Start("mediapeer", {"--relay", portText, "--access", std::to_string(kAccess)}));
    const std::string& ready = relay.ReadyLine();
    ctl = static_cast<uint16_t>(std::stoi(ready.substr(ready.find("ctl=") + 4)));
    ASSERT_EQ(std::stoi(ready.substr(ready.find("port=") + 5)), port);
    SendTone(b, AVMEDIA_AV, 7002, 1500, 3, &posB);  // the new relay learns B's audio port
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<3>() + " a"), 5000));

    recB.Clear();
    SendTone(a, AVMEDIA_AV, 7001, 440, 40, &posA);
    // Nearly all of them: the first new packets are not taken for late ones.
    EXPECT_TRUE(WaitUntil([&] { return toneBlocks() >= 30; }, 5000)) << toneBlocks();
}

TEST_F(AVRelayTest, UdpCheckKeepsUdpWithFeedbackAndMovesToTcpWithout) {
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA, 1), b(&recB, 1);
    // B has no TCP channels: it hears everything over UDP.
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>(), kAccess), 1);
    EXPECT_TRUE(a.AudioTcpOpen());
    EXPECT_TRUE(a.VideoTcpOpen());
    int64_t pos = 0;
    // With feedback both ways the check passes and audio stays on UDP.
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendTone(a, AVMEDIA_AV, 1, 440, 2, &pos);
            return a.UdpCheckedAudio();
        },
        10000));
    EXPECT_FALSE(a.AudioOverTcp());
    const int tcpBefore = Stat("tcppacks");
    // Video always takes the open TCP video channel.
    const auto picture = avtest::Pattern(kUnitW, kUnitH);
    ASSERT_TRUE(SendCamera(a, 1, picture, kUnitW, kUnitH,
                           [&] { return recB.Count(KRTermSlot::OnMemberVideo) >= 2; }));
    EXPECT_GT(Stat("tcppacks"), tcpBefore);
    a.Close();
    EXPECT_FALSE(a.AudioTcpOpen());

    // Without feedback the next check moves audio to TCP, once per Create.
    Ctl("nofb 1");
    recB.Clear();
    ASSERT_EQ(Create(a, Ip<2>(), kAccess), 1);
    EXPECT_FALSE(a.UdpCheckedAudio());
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendTone(a, AVMEDIA_AV, 1, 440, 2, &pos);
            return a.UdpCheckedAudio();
        },
        10000));
    EXPECT_TRUE(a.AudioOverTcp());
    const int before = Stat("tcppacks");
    SendTone(a, AVMEDIA_AV, 1, 440, 10, &pos);
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnAudioPlay, 3, 5s));
    // The first plays come while the rest of the blocks are still on their way.
    EXPECT_TRUE(WaitUntil([&] { return Stat("tcppacks") >= before + 8; }, 5000)) << Stat("tcppacks") - before;
}

TEST_F(AVRelayTest, TcpChannelsAnswerDropAndReopen) {
    KRRecordingTermCmdIFace rec(1), recB(1);
    // A wrong answer byte fails the channel although all 28 bytes came; a
    // refused or silent request fails it too.
    for (const char* mode : {"wrong", "refuse"}) {
        Ctl(std::string("answer ") + mode);
        TestAVClient a(&rec, 1);
        ASSERT_EQ(Create(a, Ip<2>(), kAccess), 1) << mode;
        EXPECT_FALSE(a.AudioTcpOpen()) << mode;
        EXPECT_FALSE(a.VideoTcpOpen()) << mode;
    }
    Ctl("answer ok");
    {
        // A wrong access value is refused by the server.
        TestAVClient a(&rec, 1);
        ASSERT_EQ(Create(a, Ip<2>(), kAccess + 1), 1);
        EXPECT_FALSE(a.VideoTcpOpen());
        // No access value: no channel is tried.
        a.Close();
        ASSERT_EQ(Create(a, Ip<2>(), 0), 1);
        EXPECT_FALSE(a.VideoTcpOpen());
    }
    TestAVClient a(&rec, 1), b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>(), kAccess), 1);
    ASSERT_TRUE(a.VideoTcpOpen());
    ASSERT_TRUE(relay.WaitLine((std::string("TCPOPEN 1A ") + Ip<2>()), 5000)) << relay.Output();
    // The relay drops the video channel: the client opens it again.
    Ctl("tcpdrop v");  // its TCPCLOSED line comes before the answer
    ASSERT_TRUE(relay.WaitLine((std::string("TCPOPEN 1A ") + Ip<2>()), 5000));
    ASSERT_TRUE(WaitUntil([&] { return a.VideoTcpOpen(); }, 5000));
    // Media come down the channels too when the relay sends them that way.
    Ctl("downtcp 1");
    const auto picture = avtest::Pattern(kUnitW, kUnitH);
    ASSERT_TRUE(
        SendCamera(b, 9, picture, kUnitW, kUnitH, [&] { return rec.Count(KRTermSlot::OnMemberVideo) >= 2; }));
    // Close while a channel is being opened again returns and leaves no thread.
    Ctl("answer mute");
    Ctl("tcpdrop v");
    // The reopen's handshake hangs: the video flag stays clear meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return !a.VideoTcpOpen(); }, 5000));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(a.VideoTcpOpen());
    const auto t0 = std::chrono::steady_clock::now();
    a.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(a.VideoTcpOpen());
}

namespace {

TAPE_FRAME_INFO Region(int x, int y, int w, int h, int rate, int source, int key = 0) {
    TAPE_FRAME_INFO i{};
    i.x = x;
    i.y = y;
    i.width = w;
    i.height = h;
    i.byFrameRate = static_cast<uint8_t>(rate);
    i.bySource = static_cast<uint8_t>(source);
    i.nKeyFrame = key;
    return i;
}

// Mean absolute difference of a w x h area of two BGR pictures.
double AreaDiff(const uint8_t* a, int aw, int ax, int ay, const uint8_t* b, int bw, int bx, int by, int w,
                int h) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            sum += std::abs(static_cast<int>(a[(static_cast<size_t>(ay + y) * aw + ax) * 3 + x]) -
                            static_cast<int>(b[(static_cast<size_t>(by + y) * bw + bx) * 3 + x]));
    return sum / (static_cast<double>(w) * h * 3);
}

}  // namespace

TEST_F(AVRelayTest, ViceVideoGeometryRegionsAndPacing) {
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA), b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>()), 1);
    auto head = Head(AVMEDIA_VICE_VIDEO, 7001, 77, 0x1111, 0x2222);
    auto put = [&](const std::vector<uint8_t>& rgb, int w, int h, const TAPE_FRAME_INFO& info) {
        a.PutViceVideo(head.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                       static_cast<uint32_t>(rgb.size()), rgb.data(), &info);
    };
    // Geometry by rate and source: target size, rate and source used.
    struct Geo {
        int rate, source, w, h, outRate, outSource;
    } geos[] = {{0, 0, 960, 600, 4, 0}, {30, 3, 960, 600, 4, 3}, {5, 1, 1280, 720, 5, 1},
                {8, 1, 960, 600, 8, 4}, {5, 7, 1280, 720, 5, 1}, {10, 2, 960, 600, 10, 2}};
    const auto small = avtest::Pattern(320, 240);
    for (const auto& g : geos) {
        put(small, 320, 240, Region(0, 0, 320, 240, g.rate, g.source));
        int w, h, rate, source;
        a.LastViceTarget(&w, &h, &rate, &source);
        EXPECT_EQ(w, g.w) << g.rate << "/" << g.source;
        EXPECT_EQ(h, g.h) << g.rate << "/" << g.source;
        EXPECT_EQ(rate, g.outRate) << g.rate << "/" << g.source;
        EXPECT_EQ(source, g.outSource) << g.rate << "/" << g.source;
    }
    // Source 2 (the camera) is also shown locally.
    ASSERT_EQ(recA.Count(KRTermSlot::onViceVideoRecive), 1u);
    EXPECT_EQ(recA.Nth(KRTermSlot::onViceVideoRecive, 1).args[0], 960);

    // Sends a frame until B shows a picture that `good` accepts (the
    // encoder needs a few frames at its low rate after a change); the last one.
    auto roundTrip = [&](const std::vector<uint8_t>& rgb, int w, int h, const TAPE_FRAME_INFO& info,
                         auto good) {
        recB.Clear();
        KRTermCall last;
        EXPECT_TRUE(WaitUntil(
            [&] {
                put(rgb, w, h, info);
                std::this_thread::sleep_for(60ms);
                if (recB.Count(KRTermSlot::onViceVideoRecive) == 0) return false;
                last = recB.Calls(KRTermSlot::onViceVideoRecive).back();
                return last.args[0] == 960 && last.args[1] == 600 && good(last.bytes);
            },
            15000));
        return last;
    };
    // A whole 960 x 600 frame: copied as it is, its first pixel intact.
    auto full = Blocks(960, 600, 1);
    for (int i = 0; i < 3; ++i) full[static_cast<size_t>(i)] = static_cast<uint8_t>(200 + i * 20);
    auto pic = roundTrip(full, 960, 600, Region(0, 0, 960, 600, 4, 3), [&](const std::vector<uint8_t>& b) {
        return avtest::Psnr(b.data(), full.data(), full.size()) > 26.0;
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(pic.bytes[static_cast<size_t>(i)], full[static_cast<size_t>(i)], 24) << i;

    // A smaller region is copied centred; the rest of the picture was cleared.
    const auto desk = Blocks(1280, 720, 2);
    const std::vector<uint8_t> black(960 * 600 * 3, 0);
    pic = roundTrip(desk, 1280, 720, Region(100, 50, 320, 240, 4, 3), [&](const std::vector<uint8_t>& b) {
        return AreaDiff(b.data(), 960, 320, 180, desk.data(), 1280, 100, 50, 320, 240) < 10.0 &&
               AreaDiff(b.data(), 960, 0, 0, black.data(), 960, 0, 0, 960, 150) < 4.0 &&
               AreaDiff(b.data(), 960, 0, 450, black.data(), 960, 0, 450, 960, 150) < 4.0;
    });
    EXPECT_EQ(pic.args[0], 960);

    // A region larger than the target: the whole frame is scaled.
    const auto big = Blocks(1920, 1080, 3);
    const auto scaled = Scaled(big, 1920, 1080, 960, 600);
    roundTrip(big, 1920, 1080, Region(0, 0, 1920, 1080, 4, 3), [&](const std::vector<uint8_t>& b) {
        return avtest::Psnr(b.data(), scaled.data(), scaled.size()) > 24.0;
    });

    // Same rate and source do not re-control the encoder; a key-frame request does.
    const int reopens = a.ViceReopens();
    put(full, 960, 600, Region(0, 0, 960, 600, 4, 3));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.ViceReopens(), reopens);
    put(full, 960, 600, Region(0, 0, 960, 600, 4, 3, 1));
    EXPECT_TRUE(a.ViceVideoIntraPending() || a.ViceReopens() > reopens);
    ASSERT_TRUE(WaitUntil([&] { return a.ViceReopens() == reopens + 1; }, 5000));
    put(full, 960, 600, Region(0, 0, 960, 600, 6, 3));
    ASSERT_TRUE(WaitUntil([&] { return a.ViceReopens() == reopens + 2; }, 5000));
    // A new source at the same rate and size re-controls it too.
    put(full, 960, 600, Region(0, 0, 960, 600, 6, 2));
    ASSERT_TRUE(WaitUntil([&] { return a.ViceReopens() == reopens + 3; }, 5000));

    // A detailed 1280 x 720 frame of many units: they leave 20 ms apart.
    std::vector<uint8_t> noise(1280 * 720 * 3);
    uint32_t x = 12345;
    for (auto& v : noise) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const std::string path = dir + "/vice.edu";
    ASSERT_EQ(a.WriteEduFileHead(path.c_str(), 1, 2, 3, 4), 1);
    recB.Clear();
    // Until B shows one (frames after a long one are dropped on purpose).
    ASSERT_TRUE(WaitUntil(
        [&] {
            put(noise, 1280, 720, Region(0, 0, 1280, 720, 5, 1));
            std::this_thread::sleep_for(300ms);
            for (const auto& c : recB.Calls(KRTermSlot::onViceVideoRecive))
                if (c.args[0] == 1280) return true;
            return false;
        },
        15000));
    a.StopRecordEduFile();
    FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EduFileHead fh{};
    ASSERT_EQ(std::fread(&fh, sizeof(fh), 1, fp), 1u);
    AVPackHead rh{};
    int units = 0, paced = 0;
    std::vector<uint8_t> payload;
    while (std::fread(&rh, sizeof(rh), 1, fp) == 1) {
        payload.resize(rh.unLength);
        ASSERT_EQ(std::fread(payload.data(), 1, payload.size(), fp), payload.size());
        if (rh.byKind != 3) continue;
        EXPECT_EQ(rh.byMediaType & 0x3F, AVMEDIA_VICE_VIDEO);
        EXPECT_EQ(rh.unValue1, 0x1111u);
        EXPECT_EQ(rh.unValue2, 0x2222u);
        // Units after the first of their frame follow the one before by the gap.
        if (rh.byBlockIndex > 0) {
            ++units;
            if (rh.shDuration >= 18) ++paced;
        }
    }
    std::fclose(fp);
    ASSERT_GE(units, 3);
    EXPECT_GE(paced, units - 1);
}

namespace {

std::string RunCheck(const std::string& path) {
    const char* bin = getenv("KR_BIN_DIR");
    const std::string cmd = std::string(bin ? bin : ".") + "/LessonFileService -cef '" + path + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A recorded-lesson stream cut into packs of media type 10 with filler
// packs between them; the last pack carries the value -1.
std::vector<std::vector<uint8_t>> LessonStreamPacks(const std::string& stream, uint32_t playId) {
    std::vector<std::vector<uint8_t>> packs;
    for (size_t off = 0; off < stream.size(); off += 500) {
        const size_t n = std::min<size_t>(500, stream.size() - off);
        const bool last = off + n >= stream.size();
        auto h = Head(AVMEDIA_LESSON_STREAM, 0, playId, last ? 0xFFFFFFFFu : 1);
        h[1] = static_cast<uint8_t>(AVMEDIA_LESSON_STREAM | 0x80);  // has video
        h.insert(h.end(), stream.begin() + static_cast<long>(off),
                 stream.begin() + static_cast<long>(off + n));
        packs.push_back(h);
        if (off % 5000 == 0) {
            auto filler = Head(AVMEDIA_LESSON_STREAM, 0, playId);
            filler.insert(filler.end(), 8, 0xFF);
            packs.push_back(filler);
        }
    }
    return packs;
}

}  // namespace

TEST_F(AVRelayTest, RecordingALiveLessonGivesAFileTheServiceAccepts) {
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA), b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>()), 1);
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<2>() + " v"), 5000));
    const std::string path = dir + "/live.edu";
    ASSERT_EQ(a.WriteEduFileHead(path.c_str(), 901, 902, 903, 904), 1);
    // Three writer threads at once (audio, camera, vice), a command, and a
    // recorded-lesson pack arriving from the server.
    int64_t pos = 0;
    std::thread audio([&] { SendTone(a, AVMEDIA_AV, 7001, 440, 30, &pos); });
    const auto cam = avtest::Pattern(kUnitW, kUnitH);
    const auto vice = Blocks(960, 600, 4);
    for (int i = 0; i < 12; ++i) {
        auto head = Head(AVMEDIA_AV, 7001);
        a.PutMainVideo(head.data(), kUnitW, kUnitH, static_cast<uint32_t>(cam.size()), cam.data());
        auto vh = Head(AVMEDIA_VICE_VIDEO, 7001);
        const auto info = Region(0, 0, 960, 600, 4, 3);
        a.PutViceVideo(vh.data(), 960, 600, static_cast<uint32_t>(vice.size()), vice.data(), &info);
        std::this_thread::sleep_for(40ms);
    }
    KRMsgPack* cmd = NewPackWithLen(8, 1, 43);
    cmd->shSubType = static_cast<int16_t>(CUSTOM_MSG_EXAM);
    a.RecordCommandPack(cmd);
    FreePack(cmd);
    auto stream = LessonStreamPacks(std::string(300, 'x'), 5);
    const uint64_t videoBlocks = a.VideoEndpoint().GetStats().blocks;
    Ctl((std::string("packs ") + Ip<2>() + " v ") + PacksFile(stream, "one.packs") + " 0");
    audio.join();
    // The endpoint hands a datagram on once the next one came (at the
    // latest the relay's next feedback).
    ASSERT_TRUE(WaitUntil([&] { return a.VideoEndpoint().GetStats().blocks >= videoBlocks + 2; }, 5000));
    // Received is not yet recorded: the receive worker writes it after.
    ASSERT_TRUE(WaitUntil([&] { return a.RecordedPacks(4) >= 2; }, 5000));
    a.StopRecordEduFile();

    const std::string out = RunCheck(path);
    EXPECT_NE(out.find("check file success..."), std::string::npos) << out;
    FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EduFileHead fh{};
    ASSERT_EQ(std::fread(&fh, sizeof(fh), 1, fp), 1u);
    std::map<int, int> kinds;
    std::map<int, int> firsts;  // first record of each clock: its duration
    AVPackHead rh{};
    std::vector<uint8_t> payload;
    uint32_t count = 0;
    while (std::fread(&rh, sizeof(rh), 1, fp) == 1) {
        payload.resize(rh.unLength);
        ASSERT_EQ(std::fread(payload.data(), 1, payload.size(), fp), payload.size());
        ++count;
        kinds[rh.byKind]++;
        const int clock = rh.byKind == 2 || rh.byKind == 6 ? 2 : (rh.byKind == 123 ? 0 : 1);
        if (!firsts.count(clock)) firsts[clock] = rh.shDuration;
        if (rh.byKind == 2) {
            // Encoded audio: AAC entries, far below the 16384 bytes of PCM.
            EXPECT_LT(payload.size(), 4000u);
            uint16_t first;
            std::memcpy(&first, payload.data(), 2);
            EXPECT_LT(first, payload.size());
        }
    }
    std::fclose(fp);
    EXPECT_EQ(fh.PackCnt, count);
    EXPECT_NE(out.find("PackCnt:" + std::to_string(count)), std::string::npos) << out;
    EXPECT_EQ(fh.ExtID, 902u);
    EXPECT_EQ(fh.RoomID, 901u);
    EXPECT_EQ(fh.RecorderUID, 903u);
    EXPECT_EQ(fh.CourseID, 904u);
    EXPECT_EQ(fh.Version, EDU_FILE_VERSION);
    EXPECT_NE(fh.CRC, 0u);
    EXPECT_GE(fh.Time, 1u);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 10);
    EXPECT_GT(kinds[3], 0);
    EXPECT_EQ(kinds[4], 2);  // the stream pack and its filler
    EXPECT_EQ(kinds[123], 1);
    EXPECT_EQ(firsts[1], 0);
    EXPECT_EQ(firsts[2], 0);

    // Close under load: frames queued on every worker.
    for (int i = 0; i < 20; ++i) {
        auto head = Head(AVMEDIA_AV, 7001);
        a.PutMainVideo(head.data(), kUnitW, kUnitH, static_cast<uint32_t>(cam.size()), cam.data());
        auto vh = Head(AVMEDIA_VICE_VIDEO, 7001);
        const auto info = Region(0, 0, 960, 600, 4, 1);
        a.PutViceVideo(vh.data(), 960, 600, static_cast<uint32_t>(vice.size()), vice.data(), &info);
    }
    const auto t0 = std::chrono::steady_clock::now();
    a.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(AVRelayTest, RecordedLessonStreamPlaysIntoTheRoom) {
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA), b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_EQ(Create(a, Ip<2>()), 1);
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<3>() + " v"), 5000));
    KRTestMediaSpec media;
    media.seconds = 4;
    media.toneHz = 440;
    media.amplitude = 16000;
    std::string err;
    const std::string stream = KRMakeTestMedia(media, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto packs = LessonStreamPacks(stream, 31);
    Ctl((std::string("packs ") + Ip<3>() + " v ") + PacksFile(packs, "lesson.packs") + " 300");
    // The player opens: "playing with video", then its pictures.
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnMediaPlaying, 1, 15s));
    EXPECT_EQ(recB.Nth(KRTermSlot::OnMediaPlaying, 1).args[0], 1);
    ASSERT_TRUE(WaitUntil([&] { return b.VCRVideo() == 1; }, 5000));
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::onViceVideoRecive, 3, 10s));
    EXPECT_EQ(recB.Nth(KRTermSlot::onViceVideoRecive, 3).args[0], 960);
    // Vice video from the room is dropped while recorded video plays.
    const auto vice = Blocks(1280, 720, 5);
    for (int i = 0; i < 5; ++i) {
        auto vh = Head(AVMEDIA_VICE_VIDEO, 7001);
        const auto info = Region(0, 0, 1280, 720, 5, 1);
        a.PutViceVideo(vh.data(), 1280, 720, static_cast<uint32_t>(vice.size()), vice.data(), &info);
        std::this_thread::sleep_for(100ms);
    }
    // The tone, a fifth as loud, is mixed into the output.
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnAudioPlay, 10, 10s));
    int tone = 0;
    for (const auto& c : recB.Calls(KRTermSlot::OnAudioPlay)) {
        if (avtest::ToneShare(c.bytes, 440) < 0.8) continue;
        int peak = 0;
        const auto* s = reinterpret_cast<const int16_t*>(c.bytes.data());
        for (size_t i = 0; i < c.bytes.size() / 2; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        if (peak > 2400 && peak < 4000) ++tone;
    }
    EXPECT_GE(tone, 5);
    // The end of the stream ends the playing.
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnMediaPlayEnd, 1, 60s));
    EXPECT_EQ(recB.Nth(KRTermSlot::OnMediaPlayEnd, 1).args[0], 1);
    EXPECT_EQ(b.VCRVideo(), 0);
    for (const auto& c : recB.Calls(KRTermSlot::onViceVideoRecive)) EXPECT_EQ(c.args[0], 960);
}

TEST_F(AVRelayTest, RoomVideoPacksSplitIntoSeats) {
    KRRecordingTermCmdIFace recB(1);
    TestAVClient b(&recB);
    ASSERT_EQ(Create(b, Ip<3>()), 1);
    ASSERT_TRUE(relay.WaitLine((std::string("CLIENT ") + Ip<3>() + " v"), 5000));
    int mainW = 0, mainH = 0;
    ASSERT_EQ(single_ByTypeGetVedioMainWH(0, &mainW, &mainH), 1);
    const int cols = mainW / kUnitW;
    // Each unit its own colour.
    auto colour = [](int unit) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(30 + (unit * 67) % 200),
                                      static_cast<uint8_t>(30 + (unit * 151) % 200),
                                      static_cast<uint8_t>(30 + (unit * 29) % 200)};
    };
    std::vector<uint8_t> composite(static_cast<size_t>(mainW) * mainH * 3);
    for (int y = 0; y < mainH; ++y)
        for (int x = 0; x < mainW; ++x) {
            const auto c = colour((y / kUnitH) * cols + x / kUnitW);
            std::memcpy(&composite[(static_cast<size_t>(y) * mainW + x) * 3], c.data(), 3);
        }
    // The room header: 8 seats, members on seats 0, 3, 5 (the special one) and 7.
    const uint32_t uids[8] = {501, 0, 0xFFFFFFFFu, 504, 0, 506, 0, 508};
    std::vector<uint8_t> roomHead = {8, 0, 5, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    for (uint32_t u : uids)
        for (int i = 0; i < 4; ++i) roomHead.push_back(static_cast<uint8_t>(u >> (8 * i)));
    for (int j = 0; j < 8; ++j) roomHead.push_back(static_cast<uint8_t>(j));
    roomHead.push_back(9);
    roomHead.push_back(3);
    for (char ch : std::string("abc")) roomHead.push_back(static_cast<uint8_t>(ch));
    while (roomHead.size() % 4) roomHead.push_back(0);

    CKRVideoEncodeIFace* enc = CreateVideoEncoder(mainW, mainH, 15, 400, 6, 0, 1);
    ASSERT_NE(enc, nullptr);
    std::vector<std::vector<uint8_t>> packs;
    std::vector<uint8_t> out(composite.size() + 65536);
    int sizes[200];
    for (int f = 0; f < 8; ++f) {
        const int n = enc->Encode(composite.data(), 0, 200, out.data(), sizes, 0);
        const uint8_t* nal = out.data();
        for (int i = 0; i < n; ++i) {
            auto p = Head(AVMEDIA_AV, 0, 3030);
            p.insert(p.end(), roomHead.begin(), roomHead.end());
            p.insert(p.end(), nal, nal + sizes[i]);
            nal += sizes[i];
            packs.push_back(p);
        }
    }
    DestroyVideoEncoder(enc);
    // Packs the client must drop: 25 seats, and one cut inside its seats.
    auto bad = Head(AVMEDIA_AV, 0);
    bad.push_back(25);
    bad.insert(bad.end(), 300, 0);
    packs.insert(packs.begin(), bad);
    auto cut = Head(AVMEDIA_AV, 0);
    cut.insert(cut.end(), roomHead.begin(), roomHead.begin() + 20);
    packs.insert(packs.begin(), cut);
    Ctl((std::string("packs ") + Ip<3>() + " v ") + PacksFile(packs, "room.packs") + " 500");

    // Every pack but the two bad ones reports the seats.
    ASSERT_TRUE(
        WaitUntil([&] { return recB.Count(KRTermSlot::OnAllSeatStatus) >= packs.size() - 2; }, 10000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recB.Count(KRTermSlot::OnAllSeatStatus), packs.size() - 2);
    const auto seat = recB.Nth(KRTermSlot::OnAllSeatStatus, 1);
    ASSERT_EQ(seat.bytes.size(), sizeof(RoomSeatRecord));
    RoomSeatRecord rec;
    std::memcpy(&rec, seat.bytes.data(), sizeof(rec));
    EXPECT_EQ(rec.unSeatUid[3], 504u);
    EXPECT_EQ(rec.byTextLen, 3);
    EXPECT_EQ(std::string(rec.szText, 3), "abc");
    // Seats and their units: kind, index, uid and the unit's colour.
    struct Want {
        int kind, index, uid;
    } wants[] = {{1, 0, 501}, {6, 3, 504}, {4, 5, 506}, {5, 7, 508}};
    const auto calls = recB.Calls(KRTermSlot::OnMemberVideo);
    for (const auto& w : wants) {
        bool seen = false;
        // The seat's latest picture (the first ones are still coarse).
        for (auto it = calls.rbegin(); it != calls.rend() && !seen; ++it) {
            const auto& c = *it;
            if (c.args[0] != w.kind || c.args[1] != w.index || c.args[2] != w.uid) continue;
            seen = true;
            EXPECT_EQ(c.args[4], kUnitW);
            EXPECT_EQ(c.args[5], kUnitH);
            EXPECT_EQ(c.args[6], 1);
            // Its mean colour is nearest to its own unit's of all units.
            double mean[3] = {0, 0, 0};
            for (size_t i = 0; i < c.bytes.size(); ++i) mean[i % 3] += c.bytes[i];
            for (double& m : mean) m /= static_cast<double>(c.bytes.size() / 3);
            int nearest = -1;
            double best = 1e9;
            for (int u = 0; u < (mainW / kUnitW) * (mainH / kUnitH); ++u) {
                const auto cu = colour(u);
                double d = 0;
                for (int k = 0; k < 3; ++k) d += std::abs(mean[k] - cu[static_cast<size_t>(k)]);
                if (d < best) {
                    best = d;
                    nearest = u;
                }
            }
            EXPECT_EQ(nearest, w.index);
            EXPECT_LT(best, 60.0) << w.index;
        }
        EXPECT_TRUE(seen) << w.index;
    }
}

// The UDP check at its real time: nothing is judged before 8000 ms.
TEST_F(AVRelayTest, UdpCheckAtItsRealTime) {
    KRSetTiming(KRTimingProfile{});
    KRRecordingTermCmdIFace rec(1);
    TestAVClient a(&rec, 1);
    ASSERT_EQ(Create(a, Ip<2>(), kAccess), 1);
    Ctl("nofb 1");
    int64_t pos = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendTone(a, AVMEDIA_AV, 1, 440, 1, &pos);
            return a.UdpCheckedAudio();
        },
        15000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_TRUE(a.AudioOverTcp());
}
