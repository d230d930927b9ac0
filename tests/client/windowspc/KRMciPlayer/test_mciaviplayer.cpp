// The alias player over the stage's media player, against a private sound
// server: open (length, size notice), play, pause and resume (the sound stops
// and goes on), close, and the error of a file that is not there.
#include <gtest/gtest.h>
#include <unistd.h>
extern "C" {
#include <libavutil/log.h>
}
#include <chrono>
#include <filesystem>
#include <string>

#include "KRTestGui.h"
#include "KRTestMedia.h"
#include "KRTestPulse.h"
#include "KRWndMessages.h"
#include "MciAviPlayer.h"
#include "MciPlayer.h"

using namespace std::chrono_literals;

namespace {

// Stands in for the window that owns the player. It keeps the raw lParam of each WM_SIZE and
// counts WM_DESTROY, so a test can check both how often a notice came and what it carried.
class Window : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam) override {
        if (message == WM_SIZE) sizes.push_back(lParam);
        if (message == WM_DESTROY) ++destroys;
        return 0;
    }
    std::vector<LPARAM> sizes;
    int destroys = 0;
};

class MciAviPlayerTest : public KRGuiTest {
protected:
    // Failures are gathered in s_error instead of asserted here, so that SetUp can choose between
    // skip and fail for each test.
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_ERROR);
        s_pulse = new KRTestPulse;
        if (!s_pulse->Start()) s_error = s_pulse->Error();
        char tmpl[] = "/tmp/kr_mciavi_XXXXXX";
        if (mkdtemp(tmpl)) s_dir = tmpl;
        KRTestMediaSpec mp3;
        mp3.format = "mp2";  // MPEG audio frames, named .mp3
        mp3.videoCodec.clear();
        mp3.audioCodec = "mp2";
        mp3.seconds = 4.0;
        std::string err;
        if (!KRWriteTestMedia(mp3, s_dir + "/tone.mp3", &err)) s_error += err;
    }
    static void TearDownTestSuite() {
        delete s_pulse;
        s_pulse = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(s_dir, ec);
    }
    void SetUp() override {
        KRGuiTest::SetUp();
        if (!s_error.empty()) {
            // Without the sound server's program any setup error skips the test; with it installed
            // the same error is a failure.
            if (access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << s_error;
            FAIL() << s_error;
        }
    }
    // Runs the GUI loop until the played bytes stay the same for a while.
    static bool WaitStill(CMciPlayer* p, int64_t* bytes) {
        // No byte count is -1, so the first poll counts as a change and starts the 300 ms clock.
        int64_t last = -1;
        auto since = std::chrono::steady_clock::now();
        return krtest::WaitFor([&] {
            const int64_t now = p->BytesPlayed(2);
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
                return false;
            }
            *bytes = now;
            return std::chrono::steady_clock::now() - since > 300ms;
        }, 5000ms);
    }

    static KRTestPulse* s_pulse;
    static std::string s_dir;
    static std::string s_error;
};
KRTestPulse* MciAviPlayerTest::s_pulse = nullptr;
std::string MciAviPlayerTest::s_dir;
std::string MciAviPlayerTest::s_error;

}  // namespace

TEST_F(MciAviPlayerTest, OpensPlaysPausesResumesAndCloses) {
    Window wnd;
    wnd.resize(320, 240);
    CMciAviPlayer player;
    EXPECT_NE(player.Open(wnd.GetSafeHwnd(), (s_dir + "/missing.mp3").c_str()), 0);
    // The failed Open must leave no device behind and send no size notice.
    EXPECT_NE(player.Play(), 0);  // nothing open
    EXPECT_TRUE(wnd.sizes.empty());

    ASSERT_EQ(player.Open(wnd.GetSafeHwnd(), (s_dir + "/tone.mp3").c_str()), 0);
    EXPECT_FALSE(player.IsAvi());
    EXPECT_NEAR(static_cast<double>(player.LengthMs()), 4000.0, 150.0);
    ASSERT_EQ(wnd.sizes.size(), 1u);
    // Height sits in the high 16 bits and width in the low ones, taken from the window's 320 x
    // 240, as a sound has no picture size.
    EXPECT_EQ(wnd.sizes[0], (240 << 16) | 320);

    // Taken before Play, because constructing a CMciPlayer can set this global, and Play must
    // leave it as it was.
    CMciPlayer* const stage = g_pMciPlayer;
    ASSERT_EQ(player.Play(), 0);
    EXPECT_EQ(g_pMciPlayer, stage);  // the stage's player stays the process's one
    ASSERT_NE(player.Player(), nullptr);
    EXPECT_NE(player.DeviceId(), 0u);
    CMciPlayer* p = player.Player();
    // 44100 bytes are a quarter second of 16-bit stereo at 44100 Hz, so the pause lands in running
    // sound.
    ASSERT_TRUE(krtest::WaitFor([&] { return p->BytesPlayed(2) > 44100; }, 10s));

    ASSERT_EQ(player.TogglePause(), 0);
    EXPECT_TRUE(player.IsPaused());
    EXPECT_TRUE(p->IsPaused(2));
    int64_t held = 0;
    ASSERT_TRUE(WaitStill(p, &held));
    // 705600 bytes. Staying below three quarters of it, 529200, shows that the pause stopped the
    // sound and not its end, and leaves over a second for the check after resuming.
    const int64_t whole = 4 * 44100 * 4;  // bytes of the whole tone
    EXPECT_LT(held, whole * 3 / 4);

    ASSERT_EQ(player.TogglePause(), 0);
    EXPECT_FALSE(player.IsPaused());
    EXPECT_TRUE(krtest::WaitFor([&] { return p->BytesPlayed(2) > held + 44100; }, 10s));

    EXPECT_EQ(player.Close(), 0);
    EXPECT_EQ(player.DeviceId(), 0u);
    EXPECT_NE(player.TogglePause(), 0);

    // The count of exactly one also shows that Close sent no WM_DESTROY of its own. The Window
    // object lives on the stack, so it can still be read afterwards.
    MciAviDestroyWindow(wnd.GetSafeHwnd());
    EXPECT_EQ(wnd.destroys, 1);
}
