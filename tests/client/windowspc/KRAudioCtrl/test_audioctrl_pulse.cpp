// The exports against a private sound server with null devices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KRAudioCtrl.h"
#include "KRTestPulse.h"

namespace {

// Runs the exports against a private PulseAudio server and checks their effect from outside
// through pactl. One server, held in g_pulse, serves the whole suite, so volumes, mutes and loaded
// modules carry over from test to test. The fixture resets only the default devices before each
// test; a test that mutes or unloads devices others depend on puts them back itself. The kDevices
// table lets the same volume and mute checks run for speaker and microphone.
KRTestPulse* g_pulse = nullptr;

class AudioCtrlPulse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_pulse = new KRTestPulse;
        if (!g_pulse->Start()) {
            // The error text is copied before the server object is deleted, because SetUp reports
            // it later. The null pointer then marks the failed start.
            s_error = g_pulse->Error();
            delete g_pulse;
            g_pulse = nullptr;
        }
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works after a failed start.
        delete g_pulse;
        g_pulse = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use g_pulse
        // without checking it.
        ASSERT_NE(g_pulse, nullptr) << "private PulseAudio: " << s_error;
        g_pulse->Pactl({"set-default-sink", "kr_sink_a"});
        g_pulse->Pactl({"set-default-source", "kr_source_a"});
    }
    // Static because SetUpTestSuite runs without a fixture object, while each test gets a new one.
    static std::string s_error;
};
std::string AudioCtrlPulse::s_error;

// One device kind with its exports and how pactl names it.
struct Device {
    const char* label;
    int (*setVolume)(int);
    int (*getVolume)(int*);
    int (*setMute)(float);
    int (*getMute)(float*);
    // The word pactl uses, "sink" or "source"; it is also built into command names such as
    // set-sink-mute.
    const char* kind;
    const char* name;  // the default device of that kind
};

const Device kDevices[] = {
    {"speaker", SetSpeakerVolume, GetSpeakerVolume, SetSpeakerMute, GetSpeakerMute, "sink", "kr_sink_a"},
    {"microphone", SetMicrophoneVolume, GetMicrophoneVolume, SetMicrophoneMute, GetMicrophoneMute, "source",
     "kr_source_a"},
};

}  // namespace

// Every step is tried because percent does not map evenly onto PulseAudio's scale, where 65536 is
// 100%. 33% is 21626.88 units; cutting that to 21626 and cutting again on the way back would read
// 32.
TEST_F(AudioCtrlPulse, VolumeRoundTripsEveryPercentOnTheDefaultDevice) {
    for (const Device& d : kDevices) {
        SCOPED_TRACE(d.label);
        for (int v = 0; v <= 100; ++v) {
            ASSERT_EQ(d.setVolume(v), 1) << v;
            int got = -1;
            ASSERT_EQ(d.getVolume(&got), 1);
            ASSERT_EQ(got, v);
        }
        // The server sees the same level on the default device.
        ASSERT_EQ(d.setVolume(33), 1);
        EXPECT_EQ(g_pulse->VolumePercent(d.kind, d.name), 33);
    }
}

// An out-of-range volume is not an error: the setter returns 1 and applies the nearest limit.
TEST_F(AudioCtrlPulse, VolumeOutsideRangeIsClamped) {
    const struct {
        int set;
        int expect;
    } cases[] = {{150, 100}, {101, 100}, {-1, 0}, {-500, 0}, {std::numeric_limits<int>::max(), 100}};
    for (const Device& d : kDevices) {
        SCOPED_TRACE(d.label);
        for (const auto& c : cases) {
            ASSERT_EQ(d.setVolume(c.set), 1) << c.set;
            int got = -1;
            ASSERT_EQ(d.getVolume(&got), 1);
            EXPECT_EQ(got, c.expect) << c.set;
            // The getter caps at 100 by itself, so only the server's own figure proves that the
            // setter clamped 150.
            EXPECT_EQ(g_pulse->VolumePercent(d.kind, d.name), c.expect) << c.set;
        }
    }
}

TEST_F(AudioCtrlPulse, AmplificationAboveNormalReadsAsFull) {
    // The level is set through pactl because SetSpeakerVolume cannot go above 100.
    g_pulse->Pactl({"set-sink-volume", "kr_sink_a", "150%"});
    int got = -1;
    ASSERT_EQ(GetSpeakerVolume(&got), 1);
    EXPECT_EQ(got, 100);
}

// The value is cut towards zero and any non-zero result mutes: 0.9999 and -0.5 become 0 and
// unmute, -1.0 and 2.5 mute. 1e30 and NaN do not fit an int, and such a cast is undefined in C++,
// so their results, muted and unmuted, have to be decided without it.
TEST_F(AudioCtrlPulse, MuteFollowsTheIntegerPartOfTheValue) {
    const struct {
        float value;
        bool muted;
    } cases[] = {{1.0f, true},   {0.7f, false}, {2.5f, true},
                 {0.0f, false},  {-1.0f, true}, {0.9999f, false},
                 {-0.5f, false}, {1e30f, true}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Device& d : kDevices) {
        SCOPED_TRACE(d.label);
        for (const auto& c : cases) {
            // Start from the opposite state so that a no-op cannot pass.
            g_pulse->Pactl({std::string("set-") + d.kind + "-mute", d.name, c.muted ? "0" : "1"});
            ASSERT_EQ(d.setMute(c.value), 1) << c.value;
            float got = -1;
            ASSERT_EQ(d.getMute(&got), 1);
            EXPECT_EQ(got, c.muted ? 1.0f : 0.0f) << c.value;
            EXPECT_EQ(g_pulse->Muted(d.kind, d.name), c.muted ? 1 : 0) << c.value;
        }
    }
}

TEST_F(AudioCtrlPulse, EachCallActsOnTheCurrentDefaultDevice) {
    // These levels on the first pair of devices are the baseline for the last checks, which show
    // that later calls did not reach them.
    ASSERT_EQ(SetSpeakerVolume(40), 1);
    ASSERT_EQ(SetMicrophoneVolume(40), 1);
    // The default changes between calls in the same process, so a device remembered from the first
    // call would read 40 here and not 70 or 80.
    g_pulse->Pactl({"set-default-sink", "kr_sink_b"});
    g_pulse->Pactl({"set-default-source", "kr_source_b"});
    g_pulse->Pactl({"set-sink-volume", "kr_sink_b", "70%"});
    g_pulse->Pactl({"set-source-volume", "kr_source_b", "80%"});

    int got = -1;
    ASSERT_EQ(GetSpeakerVolume(&got), 1);
    EXPECT_EQ(got, 70);
    ASSERT_EQ(GetMicrophoneVolume(&got), 1);
    EXPECT_EQ(got, 80);

    ASSERT_EQ(SetSpeakerVolume(20), 1);
    ASSERT_EQ(SetMicrophoneVolume(25), 1);
    ASSERT_EQ(SetSpeakerMute(1.0f), 1);
    ASSERT_EQ(SetMicrophoneMute(1.0f), 1);
    EXPECT_EQ(g_pulse->VolumePercent("sink", "kr_sink_b"), 20);
    EXPECT_EQ(g_pulse->VolumePercent("source", "kr_source_b"), 25);
    EXPECT_EQ(g_pulse->Muted("sink", "kr_sink_b"), 1);
    EXPECT_EQ(g_pulse->Muted("source", "kr_source_b"), 1);
    // The former defaults are left alone.
    EXPECT_EQ(g_pulse->VolumePercent("sink", "kr_sink_a"), 40);
    EXPECT_EQ(g_pulse->VolumePercent("source", "kr_source_a"), 40);
    // Mutes outlive the test on the shared server and SetUp does not clear them.
    g_pulse->Pactl({"set-sink-mute", "kr_sink_b", "0"});
    g_pulse->Pactl({"set-source-mute", "kr_source_b", "0"});
}

TEST_F(AudioCtrlPulse, StereoMixIsTheDefaultSinksMonitor) {
    for (const char* sink : {"kr_sink_a", "kr_sink_b"}) {
        SCOPED_TRACE(sink);
        g_pulse->Pactl({"set-default-sink", sink});
        // PulseAudio names a sink's monitor source after the sink with ".monitor" added, such as
        // kr_sink_a.monitor.
        const std::string monitor = std::string(sink) + ".monitor";
        ASSERT_EQ(SetStereoMixControl(1.0f), 1);
        EXPECT_EQ(g_pulse->Muted("source", monitor), 1);
        float got = -1;
        ASSERT_EQ(GetStereoMixControl(&got), 1);
        EXPECT_EQ(got, 1.0f);

        ASSERT_EQ(SetStereoMixControl(0.5f), 1);  // integer part 0: unmuted
        EXPECT_EQ(g_pulse->Muted("source", monitor), 0);
        // Each round ends with the monitor unmuted, so no mute is left behind for later tests.
        ASSERT_EQ(GetStereoMixControl(&got), 1);
        EXPECT_EQ(got, 0.0f);
    }
    // The sink itself is not touched.
    EXPECT_EQ(g_pulse->Muted("sink", "kr_sink_a"), 0);
}

TEST_F(AudioCtrlPulse, BoostFailsWithoutABoostControl) {
    // Null sources have no sound card and so no boost control.
    float got = 7.0f;
    // The output starts at 7 to show that the failing getter still writes 0.
    EXPECT_EQ(GetMicrophoneStrengthenControl(&got), 0);
    EXPECT_EQ(got, 0.0f);
    EXPECT_EQ(SetMicrophoneStrengthenControl(0.0f), 0);
    EXPECT_EQ(SetMicrophoneStrengthenControl(20.0f), 0);
}

// With no microphone the server's default source is the speaker's monitor,
// which is the stereo mix: the microphone calls behave as with no device.
TEST_F(AudioCtrlPulse, SpeakerMonitorIsNeverTheMicrophone) {
    // Unloading by module name removes every instance, so both null sources go at once.
    g_pulse->Pactl({"unload-module", "module-null-source"});
    g_pulse->Pactl({"set-default-source", KRTestPulse::MonitorName()});
    // The monitor's level is noted first, to prove at the end that the refused microphone calls
    // left it alone.
    const int volume = g_pulse->VolumePercent("source", KRTestPulse::MonitorName());
    float f = 7.0f;
    int n = 7;
    EXPECT_EQ(GetMicrophoneMute(&f), 0);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(GetMicrophoneVolume(&n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GetMicrophoneStrengthenControl(&f), 0);
    EXPECT_EQ(SetMicrophoneMute(1.0f), 0);
    // The requested level always differs from the current one: 60 if it is 30, otherwise 30. A
    // write that slipped through would therefore show in the comparison below.
    EXPECT_EQ(SetMicrophoneVolume(volume == 30 ? 60 : 30), 0);
    EXPECT_EQ(g_pulse->Muted("source", KRTestPulse::MonitorName()), 0);
    EXPECT_EQ(g_pulse->VolumePercent("source", KRTestPulse::MonitorName()), volume);
    // The stereo mix still reaches it.
    EXPECT_EQ(SetStereoMixControl(1.0f), 1);
    EXPECT_EQ(g_pulse->Muted("source", KRTestPulse::MonitorName()), 1);
    // Unmutes the monitor again, since the sink outlives this test.
    EXPECT_EQ(SetStereoMixControl(0.0f), 1);

    // The sources return under their old names because SetUp selects kr_source_a by name before
    // the next test.
    for (const char* s : {"kr_source_a", "kr_source_b"})
        g_pulse->Pactl({"load-module", "module-null-source", std::string("source_name=") + s});
}

TEST_F(AudioCtrlPulse, NoDeviceMakesEveryCallFail) {
    // Removing the sinks removes their monitors as well, so the stereo mix has no device either.
    g_pulse->Pactl({"unload-module", "module-null-sink"});
    g_pulse->Pactl({"unload-module", "module-null-source"});
    float f = 7.0f;
    int n = 7;
    EXPECT_EQ(GetSpeakerMute(&f), 0);
    EXPECT_EQ(f, 0.0f);
    f = 7.0f;
    EXPECT_EQ(GetStereoMixControl(&f), 0);
    EXPECT_EQ(f, 0.0f);
    f = 7.0f;
    EXPECT_EQ(GetMicrophoneMute(&f), 0);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(GetSpeakerVolume(&n), 0);
    EXPECT_EQ(n, 0);
    n = 7;
    EXPECT_EQ(GetMicrophoneVolume(&n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(SetSpeakerVolume(50), 0);
    EXPECT_EQ(SetMicrophoneMute(1.0f), 0);
    EXPECT_EQ(SetStereoMixControl(1.0f), 0);

    // Devices back for any test that runs after this one.
    for (const char* s : {"kr_sink_a", "kr_sink_b"})
        g_pulse->Pactl({"load-module", "module-null-sink", std::string("sink_name=") + s});
    for (const char* s : {"kr_source_a", "kr_source_b"})
        g_pulse->Pactl({"load-module", "module-null-source", std::string("source_name=") + s});
}
