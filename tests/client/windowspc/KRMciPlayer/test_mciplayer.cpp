// The media player against a private sound server and Qt's offscreen
// platform: what it plays reaches the sink, completion notices reach the
// owner, the video window shows the pictures under its caption.
#include <gtest/gtest.h>

#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLogFile.h"
#include "KRTestGui.h"
#include "KRTestMedia.h"
#include "KRTestPulse.h"
#include "KRWndMessages.h"
#include "LogFile.h"
#include "MSCollectAudio.h"
#include "MciPlayer.h"

using namespace std::chrono_literals;

namespace {

// The stage stand-in: records the completion notices and runs the title
// timer as the stage does.
class Owner : public krgui::KRWnd<QWidget> {
public:
    std::vector<std::pair<WPARAM, LPARAM>> notices;
    int titleTimer = 0;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == MM_MCINOTIFY) notices.emplace_back(wParam, lParam);
        return 0;
    }
    void OnTimer(unsigned id) override {
        if (id == kMciTitleTimer && g_pMciPlayer) {
            ++titleTimer;
            g_pMciPlayer->UpdateTitle();
        }
    }
};

// The sink's monitor: the samples played, in order.
struct Monitor {
    std::mutex mtx;
    std::vector<int16_t> samples;
    CMSCollectAudio mic;
    static int Callback(KRWaveHdr* hdr, void* user) {
        auto* m = static_cast<Monitor*>(user);
        const auto* s = reinterpret_cast<const int16_t*>(hdr->lpData);
        std::lock_guard<std::mutex> g(m->mtx);
        m->samples.insert(m->samples.end(), s, s + hdr->dwBytesRecorded / 2);
        return 0;
    }
    bool Start() {
        for (int i = 0; i < 16; ++i) {
            std::string name;
            if (!KRPulseSourceName(i, &name)) break;
            if (name == KRTestPulse::MonitorName())
                return mic.InitDevice(&Callback, this, 2, 16, 44100, i) == 1;
        }
        return false;
    }
    // The peak of the middle half of the sound recorded from `from` on:
    // clear of the first block, which may go out before the volume is set.
    int Peak(size_t from) {
        std::lock_guard<std::mutex> g(mtx);
        size_t a = SIZE_MAX, b = 0;
        for (size_t i = from; i < samples.size(); ++i)
            if (std::abs(int(samples[i])) > 300) {
                a = std::min(a, i);
                b = i;
            }
        if (a == SIZE_MAX) return 0;
        int peak = 0;
        for (size_t i = a + (b - a) / 4; i < a + 3 * (b - a) / 4; ++i)
            peak = std::max(peak, std::abs(int(samples[i])));
        return peak;
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(mtx);
        return samples.size();
    }
};

class MciPlayerTest : public KRGuiTest {
protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_ERROR);
        s_pulse = new KRTestPulse;
        if (!s_pulse->Start()) s_error = s_pulse->Error();
        char tmpl[] = "/tmp/kr_mci_XXXXXX";
        if (mkdtemp(tmpl)) s_dir = tmpl;
        // Lock files and named mutexes go into this folder, not a shared one.
        if (const char* old = getenv("XDG_RUNTIME_DIR")) {
            s_oldRuntime = old;
            s_hadRuntime = true;
        }
        setenv("XDG_RUNTIME_DIR", s_dir.c_str(), 1);
        // The files the tests play.
        auto make = [](const char* name, KRTestMediaSpec media) {
            std::string err;
            if (!KRWriteTestMedia(media, s_dir + "/" + name, &err))
                s_error += std::string(name) + ": " + err + "\n";
        };
        KRTestMediaSpec mp3;
        mp3.format = "mp2";  // MPEG audio frames, named .mp3
        mp3.videoCodec.clear();
        mp3.audioCodec = "mp2";
        mp3.amplitude = 16000;
        mp3.seconds = 0.6;
        make("short.mp3", mp3);
        mp3.seconds = 1.5;
        make("tone.mp3", mp3);
        KRTestMediaSpec avi;
        avi.format = "avi";
        avi.videoCodec = "mpeg4";
        avi.audioCodec = "mp2";
        avi.seconds = 2.0;
        make("lesson.AVI", avi);
        KRTestMediaSpec mp4;
        mp4.format = "mp4";
        mp4.videoCodec.clear();
        mp4.seconds = 0.5;
        make("soundonly.mp4", mp4);
    }
    static void TearDownTestSuite() {
        delete s_pulse;
        s_pulse = nullptr;
        if (s_hadRuntime)
            setenv("XDG_RUNTIME_DIR", s_oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(s_dir, ec);
    }
    void SetUp() override {
        KRGuiTest::SetUp();
        if (!s_error.empty()) {
            if (access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << s_error;
            FAIL() << s_error;
        }
    }
    static std::string File(const char* name) { return s_dir + "/" + name; }
    // Runs the GUI loop until the owner got a notice.
    static bool WaitNotice(Owner& owner, size_t n = 1, std::chrono::milliseconds limit = 15s) {
        return krtest::WaitFor([&] { return owner.notices.size() >= n; }, limit);
    }

    static KRTestPulse* s_pulse;
    static std::string s_dir;
    static inline std::string s_oldRuntime;
    static inline bool s_hadRuntime = false;
    static std::string s_error;
};
KRTestPulse* MciPlayerTest::s_pulse = nullptr;
std::string MciPlayerTest::s_dir;
std::string MciPlayerTest::s_error;

}  // namespace

TEST_F(MciPlayerTest, WhatIsNotPlayed) {
    Owner owner;
    CMciPlayer player(owner.GetSafeHwnd());
    EXPECT_EQ(&player, g_pMciPlayer);
    std::ofstream(File("noext")) << "x";
    std::ofstream(File("notes.txt")) << "x";
    player.Play(0, File("noext").c_str(), nullptr, false, 0);
    player.Play(3, File("tone.mp3").c_str(), nullptr, false, 0);
    player.Play(1, File("notes.txt").c_str(), nullptr, false, 0);
    player.Play(0, File("missing.mp3").c_str(), nullptr, false, 0);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(0u, player.DeviceId(s)) << s;
    EXPECT_EQ(255, player.CurrentSlot());
    EXPECT_EQ(3, player.FindSlot(12345));
    EXPECT_EQ(3, player.CloseDevice(12345));
    player.SetVolume(10);  // nothing current: nothing happens
}

TEST_F(MciPlayerTest, SoundPlaysToTheEndAndTheOwnerIsTold) {
    Owner owner;
    CMciPlayer player(owner.GetSafeHwnd());
    player.Play(1, File("short.mp3").c_str(), nullptr, false, 0);
    const unsigned id = player.DeviceId(1);
    ASSERT_NE(0u, id);
    EXPECT_EQ(1, player.CurrentSlot());
    EXPECT_EQ(1, player.FindSlot(id));
    ASSERT_TRUE(WaitNotice(owner));
    EXPECT_EQ(MCI_NOTIFY_SUCCESSFUL, owner.notices[0].first);
    EXPECT_EQ(static_cast<LPARAM>(id), owner.notices[0].second);
    // About 0.6 s of stereo PCM went out.
    EXPECT_GT(player.BytesPlayed(1), 44100 * 4 * 0.6 - 2 * 16384);
    // The stage closes the device it was told about.
    EXPECT_EQ(1, player.CloseDevice(id));
    EXPECT_EQ(0u, player.DeviceId(1));
    EXPECT_EQ(3, player.FindSlot(id));
    EXPECT_EQ(255, player.CurrentSlot());
}

TEST_F(MciPlayerTest, ReopeningAHeldSlotClosesTheOldDeviceAndRepeatPlaysAgain) {
    Owner owner;
    CMciPlayer player(owner.GetSafeHwnd());
    player.Play(0, File("short.mp3").c_str(), nullptr, true, 0);
    const unsigned first = player.DeviceId(0);
    ASSERT_NE(0u, first);
    // Repeated: more than two passes go out, and no notice comes.
    const int64_t pass = static_cast<int64_t>(44100 * 4 * 0.6);
    ASSERT_TRUE(krtest::WaitFor([&] { return player.BytesPlayed(0) > 2 * pass; }, 15s));
    krtest::ProcessQueued();
    EXPECT_TRUE(owner.notices.empty());
    player.Play(0, File("short.mp3").c_str(), nullptr, false, 0);
    const unsigned second = player.DeviceId(0);
    EXPECT_NE(0u, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(3, player.FindSlot(first));
    EXPECT_EQ(0, player.FindSlot(second));
    ASSERT_TRUE(WaitNotice(owner));
    EXPECT_EQ(static_cast<LPARAM>(second), owner.notices[0].second);
    player.CloseSlot(0);
    EXPECT_EQ(0u, player.DeviceId(0));
}

TEST_F(MciPlayerTest, VolumeIsCappedAndPlaysQuieterInTheSink) {
    Monitor mon;
    ASSERT_TRUE(mon.Start());
    Owner owner;
    CMciPlayer player(owner.GetSafeHwnd());
    int peaks[2] = {0, 0};
    const int volumes[2] = {5000, 250};
    for (int i = 0; i < 2; ++i) {
        const size_t from = mon.Size();
        player.Play(0, File("tone.mp3").c_str(), nullptr, false, 0);
        player.SetVolume(volumes[i]);
        EXPECT_EQ(std::min(volumes[i], 1000), player.Volume(0));
        ASSERT_TRUE(WaitNotice(owner, static_cast<size_t>(i + 1)));
        // The sink's last blocks reach the monitor shortly after.
        ASSERT_TRUE(krtest::WaitFor([&] { return mon.Size() > from + 44100 * 2; }, 10s));
        peaks[i] = mon.Peak(from);
        player.CloseSlot(0);
    }
    mon.mic.CloseDevice();
    EXPECT_NEAR(16000, peaks[0], 2500) << "full volume";
    EXPECT_NEAR(peaks[0] / 4.0, peaks[1], peaks[0] / 12.0) << "a quarter of it";
}

TEST_F(MciPlayerTest, VideoWindowShowsThePicturesUnderItsCaption) {
    Owner owner;
    CMciPlayer player(owner.GetSafeHwnd());
    // From 1 s on: the first picture shown is the second second's colour.
    player.Play(2, File("lesson.AVI").c_str(), nullptr, false, 1000);
    const unsigned id = player.DeviceId(2);
    ASSERT_NE(0u, id);
    CMciVideoWnd* wnd = player.VideoWindow();
    ASSERT_NE(nullptr, wnd);
    EXPECT_EQ(2, player.CurrentSlot());
    EXPECT_TRUE(wnd->isWindow());
    EXPECT_EQ(MciVideoWindowRect(QGuiApplication::primaryScreen()->availableGeometry(), 320, 240),
              wnd->geometry());
    ASSERT_TRUE(krtest::WaitFor([&] { return wnd->Pictures() > 0; }));
    const QImage first = wnd->Picture();
    ASSERT_EQ(QSize(320, 240), first.size());
    const QRgb px = first.pixel(160, 120);
    const uint32_t want = KRTestPictureColor(1);
    EXPECT_TRUE(krtest::ColorNear(px, qRgb(want >> 16 & 0xFF, want >> 8 & 0xFF, want & 0xFF), 16))
        << std::hex << px;
    // The owner's timer writes the caption: the file name, position and length.
    ASSERT_TRUE(krtest::WaitFor([&] { return owner.titleTimer > 0; }, 5s));
    const std::string caption = wnd->windowTitle().toStdString();
    EXPECT_EQ(0u, caption.find("lesson.AVI (")) << caption;
    EXPECT_NE(std::string::npos, caption.find(" / 2秒)")) << caption;
    ASSERT_TRUE(WaitNotice(owner));
    EXPECT_EQ(static_cast<LPARAM>(id), owner.notices[0].second);
    EXPECT_EQ(2, player.CloseDevice(id));
    EXPECT_EQ(nullptr, player.VideoWindow());
    EXPECT_EQ(255, player.CurrentSlot());
    // The title timer ended with the video.
    EXPECT_FALSE(owner.KillTimer(kMciTitleTimer));
}

// A video file without pictures is reported to the user and in the log
// file; a file that cannot be opened only in the log file.
TEST_F(MciPlayerTest, FailuresGoToTheLogFileAndTheVideoOneToTheUser) {
    const std::string logPath = File("app.log");
    auto log = std::make_unique<CLogFile>(logPath.c_str(), false);
    g_pLogFile = log.get();
    Owner owner;
    {
        CMciPlayer player(owner.GetSafeHwnd());
        krtest::ModalWatcher boxes;
        player.Play(2, File("soundonly.mp4").c_str(), "clip", false, 0);
        ASSERT_TRUE(boxes.WaitForBoxes(1));
        EXPECT_EQ(QString::fromUtf8("视频不能显示"), boxes.Seen()[0].title);
        EXPECT_TRUE(boxes.Seen()[0].text.startsWith(
            QString::fromUtf8("播放的视频文件格式不支持，视频不能显示。\n\n ")));
        EXPECT_TRUE(boxes.Seen()[0].text.endsWith(QString::fromStdString(File("soundonly.mp4"))));
        EXPECT_EQ(nullptr, player.VideoWindow());
        // Its sound still plays to the end.
        EXPECT_NE(0u, player.DeviceId(2));
        ASSERT_TRUE(WaitNotice(owner));
        player.Play(0, File("missing.mp3").c_str(), nullptr, false, 0);
        EXPECT_EQ(0u, player.DeviceId(0));
    }
    g_pLogFile = nullptr;
    log.reset();
    std::ifstream in(logPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("mciSendCommand MCI_DGV_STATUS_HWND 时错误: ")) << text;
    EXPECT_NE(std::string::npos, text.find("open KR_SE_L 时错误: ")) << text;
    EXPECT_NE(std::string::npos, text.find("No such file or directory")) << text;
}
