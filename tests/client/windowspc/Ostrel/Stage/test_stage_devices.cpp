// The stage's own devices on a private X server: the camera through
// libavdevice's lavfi inputs, the microphone against a private sound
// server, the real depth-camera helper with its synthetic source, device
// notices, the notification-area icon's menu and commands, and the global
// hot keys pressed through XTest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <atomic>
#include <filesystem>
#include <xcb/xcb.h>

#include "KRTestNet.h"
#include "KRTestWeb.h"
#include "AppConfig.h"
#include "CaptureDevices.h"
#include "DepthCamHostMessagePack.h"
#include "DepthCamLink.h"
#include "DialogLocalVideo.h"
#include "KRDXCamera.h"
#include "KRTermCmdIFace.h"
#include "KRTermMsgRecord.h"
#include "KRStageFixture.h"
#include "KRTestLogCapture.h"
#include "KRPlatform.h"
#include "KRTestPulse.h"
#include "KRTestX.h"
#include "KRWndMessages.h"
#include "KRX11HotKey.h"
#include "StageDevices.h"
#include "StageTray.h"
#include "VideoStatic.h"

static const bool kX11 = krtest::RequestXServer();
// A student being answered sees the program's waiting page.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRed = "lavfi:color=c=red:size=640x480:rate=25";
constexpr const char* kBlue = "lavfi:color=c=blue:size=320x240:rate=25";

uint32_t Size(uint32_t w, uint32_t h) { return w << 16 | h; }

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The teaching area's place: records each gesture and frees its text.
class GestureTarget : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_NOTE_GESTURE) {
            got.push_back({static_cast<int>(wParam), lParam ? reinterpret_cast<const char*>(lParam) : ""});
            krgui::FreeHeapText(lParam);
        }
        return 1;
    }
    std::vector<std::pair<int, std::string>> got;
};

class StageDevices : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("TAVREN_CAMERA_INPUT", kRed, 1);
        // Without a server of our own the sound goes nowhere.
        KRTestPulse::PointAtNoServer();
        KRTimingProfile t = KRGetTiming();
        t.stageCameraRetryMs = 20;
        t.stageCameraOpenFailedMs = 30;
        t.stageRestartCameraMs = 20;
        KRSetTiming(t);
        SetAvInputDevices(-1, 0);
    }
    void TearDown() override {
        StageTest::TearDown();
        unsetenv("TAVREN_CAMERA_INPUT");
        unsetenv("TAVREN_DEPTHCAM_SOURCE");
        unsetenv("TAVREN_DEPTHCAM_PORT");
        CKRDXCamera::SetProgramFolder("");
    }
    bool Started() const { return stage && stage->StartupDone(); }
    bool HasBox(const std::string& text, const std::string& caption) const {
        for (const auto& b : info->boxes)
            if (b.text == text && b.caption == caption) return true;
        return false;
    }
    // The program folder with (or without) the helper program.
    std::string HelperFolder(bool withHelper) {
        const std::string folder = dir + (withHelper ? "/with" : "/without");
        fs::create_directories(folder);
        if (withHelper) fs::create_symlink(fs::path(getenv("KR_BIN_DIR")) / "DepthCamHost", folder + "/DepthCamHost");
        return folder;
    }
};

// The stage lists and opens cameras in the camera's own order, cropped to
// the seats' 0.8; an index past the list falls back to the first.
TEST_F(StageDevices, CameraOpensTheListedDeviceInOrder) {
    setenv("TAVREN_CAMERA_INPUT", (std::string(kRed) + "|" + kBlue).c_str(), 1);
    std::vector<std::string> names;
    EXPECT_EQ(EnumCaptureDeviceNames(2, &names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{kRed, kBlue}));
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    SetAvInputDevices(-1, 1);
    ASSERT_TRUE(s.InitCamera(false));
    ASSERT_TRUE(krtest::WaitFor([&] { return s.CameraFrames() > 0; }));
    EXPECT_EQ(s.LastCameraFrameSize(), Size(300, 240)) << "the second input, 320 x 240 cropped";
    EXPECT_FALSE(s.LocalVideoWindow()->isVisible());

    setenv("TAVREN_CAMERA_INPUT", kRed, 1);
    SetAvInputDevices(-1, 3);
    KRStdoutLogCapture log(0x7F);
    ASSERT_TRUE(s.InitCamera(true));
    EXPECT_EQ(log.Count("OpenCamera defualt m_nVideoInputDevice = 3 device is not exist, use defualt index : 0"), 1);
    EXPECT_EQ(s.VideoInputDevice(), 0);
    ASSERT_TRUE(krtest::WaitFor([&] { return s.CameraFrames() > 0; }));
    EXPECT_EQ(s.LastCameraFrameSize(), Size(600, 480));
    // Shown for the user's period, with the camera's picture; the
    // period's tick hides it.
    EXPECT_TRUE(s.LocalVideoWindow()->isVisible());
    auto* preview = s.LocalVideoWindow()->findChild<QLabel*>(QStringLiteral("localVideoPreview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(krtest::WaitFor([&] {
        const QImage img = preview->pixmap().toImage();
        return !img.isNull() && krtest::ColorNear(img.pixel(img.width() / 2, img.height() / 2), qRgb(255, 0, 0), 8);
    }));
    s.OnTimer(ID_TIMER_CAMERA_BUTTON);
    EXPECT_FALSE(s.LocalVideoWindow()->isVisible());
}

// No device, and a device that never opens: five attempts, an open asked
// for during their pauses refused, then the delayed box.
TEST_F(StageDevices, FailedOpensEndInTheDelayedBox) {
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    KRStdoutLogCapture log(0x7F);
    setenv("TAVREN_CAMERA_INPUT", "|", 1);
    EXPECT_FALSE(s.OpenCamera(0));
    EXPECT_EQ(log.Count("OpenCamera no Camera device for open"), 1);

    setenv("TAVREN_CAMERA_INPUT", "lavfi:nosuchsource", 1);
    int nested = -1;
    QTimer::singleShot(5, [&] { nested = s.OpenCamera(0) ? 1 : 0; });
    EXPECT_FALSE(s.InitCamera(true));
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(log.Count("OpenCamera is reentrant, drop this called"), 1);
    EXPECT_EQ(log.Count("打开摄像头出错!\n"), 5);
    EXPECT_EQ(log.Count("OpenCamera Error nVideoInputDevice = 0"), 1);
    EXPECT_FALSE(s.LocalVideoWindow()->isVisible());
    EXPECT_FALSE(s.LocalVideoWanted()) << "nothing to bring back when a desktop share ends";
    EXPECT_TRUE(krtest::WaitFor([&] { return HasBox("打开摄像头出错!\n摄像头可能已被其它程序占用。", "信息提示@10"); }));
}

// The microphone on the private sound server's default null source, and a
// source that does not exist.
TEST_F(StageDevices, MicrophoneOnTheSoundServer) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    ASSERT_TRUE(s.InitAudio());
    ASSERT_TRUE(krtest::WaitFor([&] { return s.AudioBlocks() > 0; }, 10s));
    const std::string outputs = pulse.Pactl({"list", "source-outputs"});
    EXPECT_NE(outputs.find("s16le 2ch 44100Hz"), std::string::npos) << outputs;
    // A second open closes the first before it opens.
    ASSERT_TRUE(s.InitAudio());
    const std::string again = pulse.Pactl({"list", "short", "source-outputs"});
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1) << again;

    SetAvInputDevices(99, 0);
    KRStdoutLogCapture log(0x7F);
    EXPECT_FALSE(s.InitAudio());
    EXPECT_EQ(log.Count("InitAudio End bSuccess = 0"), 1);
    SetAvInputDevices(-1, 0);
}

// The synthetic depth source is the depth camera: the helper starts with
// the link, its swipes reach the teaching area as page turns, and the
// thread ends with the link. Without the helper the same device opens as
// a plain camera on the second attempt.
TEST_F(StageDevices, DepthCameraGesturesAndFallback) {
    setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:left", 1);
    auto devices = CKRDXCamera::ListDeviceInfo();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_FALSE(devices[0].depth);
    EXPECT_TRUE(devices[1].depth);
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    GestureTarget area;
    s.SetTeachAreaWindow(area.GetSafeHwnd());
    CKRDXCamera::SetProgramFolder(HelperFolder(true));
    ASSERT_TRUE(s.OpenCamera(0));
    EXPECT_TRUE(s.IsDepthCamera());
    EXPECT_TRUE(s.IntelThreadRunning());
    ASSERT_TRUE(krtest::WaitFor([&] { return !area.got.empty(); }, 20s)) << "a swipe to the left";
    EXPECT_EQ(area.got[0].first, 0) << "next page";

    // Dispatch by hand: 1 turns back, another type is freed without effect.
    area.got.clear();
    s.IntelDispatchMessage(TYPE_POSE_GESTURE, 1, reinterpret_cast<LPARAM>(krgui::NewHeapText("back")));
    s.IntelDispatchMessage(TYPE_CAMERA_READY, 0, reinterpret_cast<LPARAM>(krgui::NewHeapText("other")));
    ASSERT_TRUE(krtest::WaitFor([&] {
        return std::find(area.got.begin(), area.got.end(), std::pair<int, std::string>{1, "back"}) != area.got.end();
    }));
    // Type 8 stops the link; the thread ends with it.
    s.IntelDispatchMessage(TYPE_CMD_CLOSE, 0, 0);
    EXPECT_FALSE(s.MessageCenter()->IsRunning());
    s.JoinIntelThread();
    EXPECT_FALSE(s.IntelThreadRunning());
    s.StopCamera();

    // No gesture target: the text is freed at once (the leak checker sees it).
    s.SetTeachAreaWindow(0);
    s.IntelDispatchMessage(TYPE_POSE_GESTURE, 0, reinterpret_cast<LPARAM>(krgui::NewHeapText("nobody")));

    CKRDXCamera::SetProgramFolder(HelperFolder(false));
    KRStdoutLogCapture log(0x7F);
    ASSERT_TRUE(s.OpenCamera(0));
    EXPECT_EQ(log.Count("use intel 3d Camera"), 1);
    EXPECT_EQ(log.Count("打开摄像头出错!\n"), 1) << "the depth attempt";
    EXPECT_FALSE(s.IsDepthCamera());
    EXPECT_FALSE(s.IntelThreadRunning());
    ASSERT_TRUE(krtest::WaitFor([&] { return s.CameraFrames() > 0; }));
    EXPECT_EQ(s.LastCameraFrameSize(), Size(600, 480)) << "the lavfi input as a plain camera";
}

// The message thread ends when g_bQuit is set, and a close in the middle
// of a burst of gestures returns; the helper the test started itself
// outlives the stage's.
TEST_F(StageDevices, CloseDuringGesturesEndsOnlyTheStagesHelper) {
    setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:sequence", 1);
    const std::string folder = HelperFolder(true);
    CKRDXCamera::SetProgramFolder(folder);
    // A helper of the test's own, with a link of its own.
    CMessageCenter ownLink;
    setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
    ASSERT_TRUE(ownLink.Initialize());
    pid_t other = -1;
    {
        const std::string program = folder + "/DepthCamHost";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("640"),
                                   const_cast<char*>("480"), nullptr};
        ASSERT_EQ(posix_spawn(&other, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    // Connected: it runs until its link ends.
    ASSERT_TRUE(krtest::WaitFor([&] {
        int type = 0, param = 0;
        char* text = nullptr;
        const int r = ownLink.GetMessage(&type, &param, &text);
        delete[] text;
        return r == 1;
    }, 20s));
    setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
    OpenAs(kTeacher);
    GestureTarget area;
    {
        CDialogStageEdu& s = NewStage();
        s.SetTeachAreaWindow(area.GetSafeHwnd());
        ASSERT_TRUE(s.OpenCamera(0));
        ASSERT_TRUE(s.IsDepthCamera());
        g_bQuit = 1;
        const auto start = std::chrono::steady_clock::now();
        s.JoinIntelThread();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the thread sees g_bQuit";
        g_bQuit = 0;
        stage.reset();
    }
    krtest::ProcessQueued();
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the test's helper still runs";
    ownLink.Stop();
    kill(other, SIGTERM);
    waitpid(other, &status, 0);
}

// A translated device notice, as the monitor posts it, on running stages.
TEST_F(StageDevices, DeviceNoticesReopenTheCamera) {
    OpenAs(kTeacher);
    std::function<void(uintptr_t, const DeviceBroadcast&)> notify;
    CDialogStageEdu& s = NewStage();
    s.DeviceMonitorStart() = [&](CStageDeviceMonitor&, std::function<void(uintptr_t, const DeviceBroadcast&)> n) {
        notify = std::move(n);
        return true;
    };
    auto script = Script({{[&] { return Started() && s.Camera() && notify; },
                           [&] { notify(DBT_DEVICEREMOVECOMPLETE, {DBT_DEVTYP_DEVICEINTERFACE, "/dev/video0"}); }},
                          {[&] { return Saw("camera restarted"); },
                           [&] {
                               EXPECT_TRUE(Saw("camera stopped"));
                               // Another device type is only logged.
                               notify(DBT_DEVICEREMOVECOMPLETE, {2, "/dev/other"});
                               Close();
                           }}});
    info->answers = {{"您想怎样退出", 7}, {"确定要离开", 6}};
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(std::count(events.begin(), events.end(), "camera stopped"), 1);
}

TEST_F(StageDevices, ArrivalOpensTheFirstCameraAndAFailedMonitorSaysSo) {
    OpenAs(kStudent);
    std::function<void(uintptr_t, const DeviceBroadcast&)> notify;
    CDialogStageEdu& s = NewStage();
    s.DeviceMonitorStart() = [&](CStageDeviceMonitor&, std::function<void(uintptr_t, const DeviceBroadcast&)> n) {
        notify = std::move(n);
        return false;
    };
    info->answers = {{"确定要离开", 1}};
    auto script = Script({{[&] { return Started() && notify; },
                           [&] {
                               EXPECT_EQ(s.Camera(), nullptr);
                               notify(DBT_DEVICEARRIVAL, {DBT_DEVTYP_DEVICEINTERFACE, "/dev/video0"});
                           }},
                          {[&] { return s.Camera() != nullptr; }, [&] { Close(); }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(HasBox("register device error!", "register"));
}

// The icon's menu and its commands on the teacher's stage.
TEST_F(StageDevices, IconMenuAndCommands) {
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    std::vector<std::string> settings;
    s.SettingsDialog() = [&](const std::string& url) { settings.push_back(url); };
    member.SetWebRoot("http://school.example");
    info->answers = {{"确定要离开", 6}};
    auto titles = [](QMenu* m) {
        std::vector<std::string> out;
        for (QAction* a : m->actions()) out.push_back(a->text().toStdString());
        return out;
    };
    auto trigger = [&](const char* sub, const char* entry) {
        for (QAction* a : s.Tray()->menu->actions())
            if (a->text() == QString::fromUtf8(sub))
                for (QAction* b : a->menu()->actions())
                    if (b->text() == QString::fromUtf8(entry)) b->trigger();
    };
    auto script = Script({{[&] { return Started(); },
                           [&] {
                               ASSERT_TRUE(s.Tray());
                               EXPECT_EQ(s.Tray()->icon->toolTip().toStdString(), "QuorvelTavren");
                               EXPECT_TRUE(Saw("balloon:温馨提示|欢迎进入QuorvelTavren。\n学员有提问, 在这里提示哦。"));
                               EXPECT_EQ(titles(s.Tray()->menu.get()), (std::vector<std::string>{"通用", "教师功能"}));
                               EXPECT_EQ(titles(s.Tray()->menu->actions()[0]->menu()),
                                         (std::vector<std::string>{"系统设置", "检查更新", "QuorvelTavren主页",
                                                                   "关于QuorvelTavren"}));
                               trigger("通用", "系统设置");
                               trigger("教师功能", "全体报告旧版本号");
                               trigger("教师功能", "全体强制更新版本");
                           }},
                          {[&] { return Saw("command:force update"); },
                           [&] {
                               // A long title and text are cut at a character.
                               s.ShowTrayBalloon(Repeat("题", 24), std::string(300, 'a'));
                               char* text = krgui::NewHeapText("有新消息");
                               krgui::PostMessage(s.GetSafeHwnd(), WM_TRAY_BALLOON, 0, reinterpret_cast<LPARAM>(text),
                                                  krgui::FreeHeapText);
                           }},
                          {[&] { return Saw("balloon:温馨提示|有新消息"); }, [&] { Close(); }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(settings, (std::vector<std::string>{"http://school.example/PersonalCenter/grxx"}));
    // Outside class, without playback or recording, the tools strip gets 0x30030.
    const auto shows = Panel(CDialogStageEdu::kPanelTools)->Of("initToolsShow");
    ASSERT_FALSE(shows.empty());
    EXPECT_EQ(shows.back().args,
              (std::vector<std::string>{"4095;" + std::to_string(0x30030u | ToolsDeviceBits(false, false, true))}));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.rfind("chat:已通知教室内的全体学员，检查客户端版本号，如果低于当前版本(", 0) == 0;
    }));
    EXPECT_TRUE(Saw("balloon:" + Repeat("题", 21) + "|" + std::string(255, 'a')));
    // The teacher's two commands as the server received them.
    std::vector<StageWire::Peer> sent;
    for (StageWire::Peer p; wire.NextPeerMessage(3000, &p);)
        if (p.type == 25) sent.push_back(p);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].p1, 1u);
    EXPECT_EQ(sent[0].p2, kTeacher);
    ASSERT_FALSE(sent[0].payload.empty());
    EXPECT_EQ(sent[0].payload.back(), 0) << "the version text keeps its zero";
    // In GBK, as every text on the wire.
    const std::string report =
        krplat::GbkToUtf8(std::string(sent[0].payload.begin(), sent[0].payload.end() - 1));
    EXPECT_EQ(report.rfind(std::string(GetAppTitle()) + " ", 0), 0u) << report;
    EXPECT_EQ(sent[1].p1, 2u);
    EXPECT_EQ(sent[1].p2, 1u);
    EXPECT_TRUE(sent[1].payload.empty());
    EXPECT_TRUE(Saw("tray removed"));
}

// The hot keys, pressed through XTest.
TEST_F(StageDevices, HotKeys) {
    krtest::XSession x;
    ASSERT_TRUE(x.Ok());
    // Another client holds Ctrl+Alt+Q.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    const uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    const xcb_keycode_t q = krx11::KeycodeOfKeysym(other, 'q');
    ASSERT_EQ(krx11::GrabHotKey(other, mods, q), krx11::GrabResult::kGrabbed);
    OpenAs(kTeacher);
    CDialogStageEdu& s = NewStage();
    info->answers = {{"确定要离开", 6}};
    const std::vector<uint32_t> ctrlAlt = {0xffe3, 0xffe9};
    KRStdoutLogCapture log(0x7F);
    auto script = Script({{[&] { return Started() && s.isVisible(); },
                           [&] {
                               EXPECT_EQ(log.Count("hot key 0 (Ctrl+Alt+Q) is held by another program"), 1);
                               x.Chord('w', ctrlAlt);
                           }},
                          {[&] { return s.IsTeachAreaFull(); },
                           [&] {
                               x.Chord('w', ctrlAlt);
                           }},
                          {[&] { return !s.IsTeachAreaFull(); },
                           [&] {
                               EXPECT_FALSE(s.FrameLogging());
                               x.Chord('m', ctrlAlt);
                           }},
                          {[&] { return s.FrameLogging(); },
                           [&] {
                               // Minimised, or with the main panel over the
                               // board, Ctrl+Alt+W does nothing.
                               g_bMinimized = 1;
                               x.Chord('w', ctrlAlt);
                           }},
                          {[&] { return std::count(events.begin(), events.end(), "hotkey:1") == 3; },
                           [&] {
                               g_bMinimized = 0;
                               info->SetDisplayMode(1);
                               x.Chord('w', ctrlAlt);
                           }},
                          {[&] { return std::count(events.begin(), events.end(), "hotkey:1") == 4; },
                           [&] {
                               // A lesson start that runs meanwhile puts the display
                               // mode back to 0; then the key may act.
                               EXPECT_FALSE(s.IsTeachAreaFull() && info->GetDisplayMode() == 1);
                               info->SetDisplayMode(0);
                               // A second registration (the teacher's
                               // Ctrl+Alt+R again) fails and changes nothing.
                               EXPECT_FALSE(s.RegisterHotKeys());
                               EXPECT_EQ(log.Count("hot key 129 is registered already"), 1);
                               x.Chord('q', ctrlAlt);  // held by the other client: not ours
                               x.Chord('m', ctrlAlt);
                           }},
                          {[&] { return !s.FrameLogging(); }, [&] { Close(); }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(Saw("hotkey:0"));
    krx11::UngrabHotKey(other, mods, q);
    // Every key the stage held is free again.
    for (uint32_t sym : {'w', 'm', 'r'}) {
        EXPECT_EQ(krx11::GrabHotKey(other, mods, krx11::KeycodeOfKeysym(other, sym)), krx11::GrabResult::kGrabbed)
            << char(sym);
        krx11::UngrabHotKey(other, mods, krx11::KeycodeOfKeysym(other, sym));
    }
    xcb_disconnect(other);
}

}  // namespace

namespace {

// The student the teacher answers opens his camera (with the local video)
// and microphone; a student's first show opens neither.
TEST_F(StageDevices, AnsweredStudentOpensCameraAndMicrophone) {
    OpenAs(kStudent);
    CDialogStageEdu& s = NewStage();
    info->answers = {{"确定要离开", 1}};
    const std::vector<uint8_t> bob = {5, 'B', 'o', 'b', 0, 'w', 'h', 'y', 0};
    auto script = Script({{[&] { return Started(); },
                           [&] {
                               EXPECT_EQ(s.Camera(), nullptr);
                               EXPECT_EQ(s.Microphone(), nullptr);
                               s.WindowProc(IOM_CUSTOM_MESSAGE, 0,
                                            reinterpret_cast<LPARAM>(NewCustomMsgRecord(
                                                kTeacher, CUSTOM_MSG_TEACHER_ANSWER_BEGIN, kStudent, 7,
                                                static_cast<uint32_t>(bob.size()), bob.data())));
                           }},
                          {[&] { return s.Camera() && s.CameraFrames() > 0; },
                           [&] {
                               EXPECT_NE(s.Microphone(), nullptr);
                               EXPECT_TRUE(s.LocalVideoWindow()->isVisible());
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

}  // namespace
