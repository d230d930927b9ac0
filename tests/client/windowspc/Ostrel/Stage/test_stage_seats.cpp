// Member video, the own camera and microphone, the seat buttons, the tools
// strip's devices and the sounds on a teacher's stage with recording panels,
// against the fake web service and the fake message server.
#include <QCoreApplication>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "DialogLocalVideo.h"
#include "AppConfig.h"
#include "CaptureDevices.h"
#include "KRAudioCtrlLoader.h"
#include "KRAudioIFace.h"
#include "KRTestMedia.h"
#include "KRTestPulse.h"
#include "MSCollectAudio.h"
#include "MciPlayer.h"
#include "KRDXCamera.h"
#include "KRStageFixture.h"
#include "KRTermAVControl.h"
#include "KRTermMsgRecord.h"
#include "KRTiming.h"
#include "KRVideoList.h"
#include "KRWndMessages.h"
#include "OstrelApp.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

namespace {

std::atomic<int> g_freed{0};
void CountFree(const VideoListItem*) { ++g_freed; }

// A 24-bit frame of one colour that owns its data.
VideoListItem* NewItem(uint8_t kind, uint16_t source, uint16_t canvas, uint32_t uid, uint8_t b = 0, uint8_t g = 0,
                       uint8_t r = 255) {
    constexpr uint16_t w = 16, h = 12;
    auto* item = new VideoListItem{};
    item->byKind = kind;
    item->shId0 = source;
    item->shId1 = canvas;
    item->unUid = uid;
    item->shWidth = w;
    item->shHeight = h;
    item->unSize = w * h * 3;
    item->pData = new uint8_t[item->unSize];
    for (uint32_t i = 0; i < item->unSize; i += 3) {
        item->pData[i] = b;
        item->pData[i + 1] = g;
        item->pData[i + 2] = r;
    }
    item->byOwnsData = 1;
    return item;
}

class StageSeatsTest : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        list = std::make_unique<CVideoList>(KR_VIDEO_LIST_MAX);
        g_pVideoList = list.get();
        g_freed = 0;
        SetVideoListItemFreeHook(&CountFree);
    }
    void TearDown() override {
        StageTest::TearDown();
        list->Clear();
        g_pVideoList = nullptr;
        SetVideoListItemFreeHook(nullptr);
    }
    bool Started() const { return stage && stage->StartupDone(); }
    // Runs `body` on a started teacher's stage, the room in class unless
    // `inClass` is false.
    void RunTeacher(const std::function<void(CDialogStageEdu&)>& body, bool inClass = true) {
        member.sceneGuest.byPosiType = 9;
        OpenAs(kTeacher, inClass ? 2 : 0);
        info->answers.push_back({"确定要离开本课时", 6});
        info->answers.push_back({"您想怎样退出呢", 7});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return Started() && s.TeacherPanel()->IsPainted(); },
                               [&] {
                                   s.WindowProc(IOM_ROOM_STATUS, 0, inClass ? 2 : 0);
                                   body(s);
                                   Close();
                               }}},
                             60000);
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    // Spins the stage's own loop until `cond` holds, at most `ms`.
    static bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    int UserInfoRequests() const {
        int n = 0;
        for (const auto& r : web.Requests()) {
            auto a = r.query.find("a");
            if (a != r.query.end() && a->second == "getUserInfo") ++n;
        }
        return n;
    }
    std::unique_ptr<CVideoList> list;
};

// The display thread: a member's live video is drawn only in class and on
// his seat's panel; bad canvases and kinds are freed; every item is freed
// exactly once, also those still queued when the stage closes.
TEST_F(StageSeatsTest, MemberVideoReachesItsSeatOnlyInClass) {
    int pushed = 0;
    web.SetAction("getUserInfo", fakeweb::Reply::Json(R"({"error":0,"id":"3003","nickname":"Carol"})"));
    RunTeacher([&](CDialogStageEdu& s) {
        ASSERT_TRUE(s.DisplayThreadRunning());
        // Student 2001's live video on the student canvas: his seat takes him, then draws him.
        ASSERT_NE(info->AddMember(kStudent, "Bob", 0), nullptr);
        // The teacher's stage shows the student seat while a student is answered.
        s.StudentPanel()->show();
        ASSERT_TRUE(WaitFor([&] { return s.StudentPanel()->IsPainted(); }));
        auto studentDrawn = [&] {
            const VideoListItem* f = s.StudentPanel()->LastFrame();
            return f && f->unUid == kStudent;
        };
        EXPECT_TRUE(WaitFor([&] {
            list->Push(NewItem(1, 1, 1, kStudent));
            ++pushed;
            return studentDrawn();
        }));
        ASSERT_NE(s.StudentPanel()->GetSeat(), nullptr);
        EXPECT_EQ(s.StudentPanel()->GetSeat()->pMemberInfo, g_pVentrel->GetMemberInfoByUid(kStudent, false));

        // Bad items are freed and never drawn.
        const int before = g_freed;
        for (VideoListItem* bad : {NewItem(1, 1, 2, kStudent, 0, 255, 0), NewItem(4, 0, 6, 0, 0, 255, 0),
                                   NewItem(9, 1, 0, kStudent, 0, 255, 0)}) {
            list->Push(bad);
            ++pushed;
        }
        EXPECT_TRUE(WaitFor([&] { return g_freed >= before + 3 && list->Count() == 0; }));
        EXPECT_EQ(s.StudentPanel()->LastFrame()->pData[1], 0);  // still the red frame

        // 50 frames of a user nobody knows: one look-up, then he is made,
        // bound and drawn.
        for (int i = 0; i < 50; ++i, ++pushed) list->Push(NewItem(1, 1, 1, 3003, 255, 0, 0));
        EXPECT_TRUE(WaitFor([&] { return list->Count() == 0 && s.MemberLookUps() == 1; }));
        EXPECT_TRUE(WaitFor([&] { return g_pVentrel->GetMemberInfoByUid(3003, false) != nullptr; }));
        EXPECT_EQ(UserInfoRequests(), 1);
        EXPECT_TRUE(WaitFor([&] {
            list->Push(NewItem(1, 1, 1, 3003, 255, 0, 0));
            ++pushed;
            const VideoListItem* f = s.StudentPanel()->LastFrame();
            return f && f->unUid == 3003;
        }));
        EXPECT_EQ(UserInfoRequests(), 1);

        // Out of class the live video is not drawn.
        s.WindowProc(IOM_ROOM_STATUS, 0, 0);
        for (int i = 0; i < 5; ++i, ++pushed) list->Push(NewItem(1, 1, 1, 3003, 0, 0, 9));
        EXPECT_TRUE(WaitFor([&] { return list->Count() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_NE(s.StudentPanel()->LastFrame()->pData[2], 9);

        // Frames still queued when the stage closes stay the list's.
        s.StopDisplayThread();
        for (int i = 0; i < 3; ++i, ++pushed) list->Push(NewItem(1, 1, 1, kStudent));
    });
    stage.reset();
    list->Clear();
    EXPECT_EQ(g_freed.load(), pushed);
}

// The member who just left the student seat is not put back on it by his
// own frames while the lesson's seat guard runs; once it has run out his
// frames take the seat again.
TEST_F(StageSeatsTest, StudentWhoLeftTheSeatIsNotRedrawnDuringTheGuard) {
    const KRTimingProfile saved = KRGetTiming();
    KRTimingProfile t = saved;
    t.lessonSeatGuardMs = 600000;
    KRSetTiming(t);
    constexpr uint32_t kCarol = 3003;
    RunTeacher([&](CDialogStageEdu& s) {
        ASSERT_NE(info->AddMember(kStudent, "Bob", 0), nullptr);
        ASSERT_NE(info->AddMember(kCarol, "Carol", 0), nullptr);
        s.StudentPanel()->show();
        ASSERT_TRUE(WaitFor([&] { return s.StudentPanel()->IsPainted(); }));
        auto drawn = [&](uint32_t uid) {
            const VideoListItem* f = s.StudentPanel()->LastFrame();
            return f && f->unUid == uid;
        };
        EXPECT_TRUE(WaitFor([&] {
            list->Push(NewItem(1, 1, 1, kStudent));
            return drawn(kStudent);
        }));
        // Carol takes the seat: Bob's frames are dropped without asking for
        // the seat; Carol's, queued behind them, are drawn.
        ASSERT_TRUE(s.PutMemberOnStudentSeat(kCarol));
        events.clear();
        for (int i = 0; i < 5; ++i) list->Push(NewItem(1, 1, 1, kStudent));
        EXPECT_TRUE(WaitFor([&] {
            list->Push(NewItem(1, 1, 1, kCarol, 255, 0, 0));
            return drawn(kCarol);
        }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(Saw("seat bind:2001"));
        EXPECT_EQ(s.StudentPanel()->GetSeat()->pMemberInfo, g_pVentrel->GetMemberInfoByUid(kCarol, false));

        // The guard has run out: Bob's frames take the seat back.
        t.lessonSeatGuardMs = 0;
        KRSetTiming(t);
        s.RebuildGate();
        EXPECT_TRUE(WaitFor([&] {
            list->Push(NewItem(1, 1, 1, kStudent));
            return drawn(kStudent);
        }));
        EXPECT_TRUE(Saw("seat bind:2001"));
    });
    KRSetTiming(saved);
}

// The own camera frame and microphone block go out only in class and from
// the seat that allows them; the microphone's gain and silence.
TEST_F(StageSeatsTest, OwnCameraAndMicrophoneFollowTheGate) {
    RunTeacher([&](CDialogStageEdu& s) {
        std::vector<unsigned char> pixels(64 * 48 * 3, 77);
        CameraFrame frame{64, 48, static_cast<uint32_t>(pixels.size()), pixels.data(), 0};
        CameraParam param;
        param.user = &s;
        std::vector<int16_t> pcm(256, 100);
        KRWaveHdr hdr;
        hdr.lpData = reinterpret_cast<char*>(pcm.data());
        hdr.dwBufferLength = hdr.dwBytesRecorded = static_cast<uint32_t>(pcm.size() * 2);

        CRoomMember* me = g_pVentrel->GetMemberInfoByUid(kTeacher, false);
        ASSERT_NE(me, nullptr);
        ASSERT_NE(me->pSeat, nullptr);
        me->pSeat->byFlags |= CVentrelSeat::FLAG_VIDEO_ON | CVentrelSeat::FLAG_AUDIO_ON;
        s.RebuildGate();
        CDialogStageEdu::CameraFrameArrived(&frame, &param);
        CDialogStageEdu::MicBlockArrived(&hdr, &s);
        EXPECT_EQ(s.SentCameraFrames(), 1u);
        EXPECT_EQ(s.SentAudioBlocks(), 1u);
        EXPECT_EQ(pcm[0], 400);  // gain step 16: times 4
        EXPECT_EQ(s.FirstCaptureSize(), (64u << 16) | 48u);

        // The teacher's own microphone off: the block goes as silence.
        me->byAVFlags &= ~CRoomMember::AV_AUDIO_ON;
        s.RebuildGate();
        CDialogStageEdu::MicBlockArrived(&hdr, &s);
        EXPECT_EQ(s.SentAudioBlocks(), 2u);
        EXPECT_EQ(pcm[0], 0);
        me->byAVFlags |= CRoomMember::AV_AUDIO_ON;

        // Video-teaching mode keeps the camera frame for the board video.
        g_pVentrel->SetTeacherSendMode(2);
        s.RebuildGate();
        CDialogStageEdu::CameraFrameArrived(&frame, &param);
        std::vector<uint8_t> kept;
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(s.CopyLastCameraFrame(&kept, &w, &h));
        EXPECT_EQ(w, 64u);
        EXPECT_EQ(kept.size(), pixels.size());
        EXPECT_EQ(s.SentCameraFrames(), 1u);
        g_pVentrel->SetTeacherSendMode(0);

        // The seat's video taken away, and out of class: nothing goes.
        me->pSeat->byFlags &= ~CVentrelSeat::FLAG_VIDEO_ON;
        s.RebuildGate();
        CDialogStageEdu::CameraFrameArrived(&frame, &param);
        EXPECT_EQ(s.SentCameraFrames(), 1u);
        me->pSeat->byFlags |= CVentrelSeat::FLAG_VIDEO_ON;
        s.WindowProc(IOM_ROOM_STATUS, 0, 0);
        CDialogStageEdu::CameraFrameArrived(&frame, &param);
        CDialogStageEdu::MicBlockArrived(&hdr, &s);
        EXPECT_EQ(s.SentCameraFrames(), 1u);
        EXPECT_EQ(s.SentAudioBlocks(), 2u);
    });
}

// The tools strip's devices and levels, the seat button's switch at the
// server, and the sound requests to the room.
TEST_F(StageSeatsTest, ToolsSeatButtonsAndSounds) {
    RunTeacher([&](CDialogStageEdu& s) {
        auto* tools = Panel(CDialogStageEdu::kPanelTools);
        std::string r;
        auto tool = [&](std::vector<std::string> p) { s.OnJsCallTools(p, r); };
        tool({"TS_Speaker", "12"});
        EXPECT_DOUBLE_EQ(s.LastPlayGain(), 3.0);
        EXPECT_DOUBLE_EQ(term->PlayGain(), 3.0);
        tool({"TS_Speaker", "6"});
        EXPECT_DOUBLE_EQ(term->PlayGain(), 0.9);
        tool({"TS_Speaker", "1"});
        EXPECT_DOUBLE_EQ(s.LastPlayGain(), 0.0);
        EXPECT_DOUBLE_EQ(term->PlayGain(), 0.9);  // refused: the old gain stays
        tool({"TS_Speaker", "12"});
        int warned = 0;
        for (const auto& b : info->boxes) warned += b.text.find("高音量") != std::string::npos;
        EXPECT_EQ(warned, 1);
        tool({"TS_Mic", "12"});
        EXPECT_EQ(s.MicVolume(), 100);
        tool({"TS_Mic", "1"});
        EXPECT_EQ(s.MicVolume(), 0);

        const size_t calls = tools->calls.size();
        tool({"TB_Mic"});
        tool({"TB_Mic"});
        tool({"TB_Speaker"});
        ASSERT_EQ(tools->calls.size(), calls + 3);
        EXPECT_EQ(tools->calls[calls].args, (std::vector<std::string>{"mic", "clicked"}));
        EXPECT_EQ(tools->calls[calls + 1].args, (std::vector<std::string>{"mic", "normal"}));
        EXPECT_EQ(tools->calls[calls + 2].args, (std::vector<std::string>{"speaker", "clicked"}));
        EXPECT_TRUE(s.IsSpeakerMuted());
        // The own picture flips; the window follows. No camera opened here,
        // so the picture starts off.
        EXPECT_FALSE(s.LocalVideoWanted());
        tool({"TB_Camera"});
        EXPECT_EQ(tools->calls.back().args, (std::vector<std::string>{"camera", "normal"}));
        EXPECT_TRUE(s.LocalVideoWindow()->isVisible());
        tool({"TB_Camera"});
        EXPECT_EQ(tools->calls.back().args, (std::vector<std::string>{"camera", "clicked"}));
        EXPECT_FALSE(s.LocalVideoWindow()->isVisible());

        // The teacher's camera button on the student's seat: the server
        // hears the switch SwitchAVControl chose.
        CRoomMember* student = info->AddMember(kStudent, "Bob", 0);
        ASSERT_NE(student, nullptr);
        ASSERT_TRUE(s.PutMemberOnStudentSeat(kStudent));
        CVentrelSeat* seat = s.StudentPanel()->GetSeat();
        ASSERT_NE(seat, nullptr);
        EXPECT_EQ(seat->pMemberInfo, student);
        EXPECT_EQ(student->byKind, MEMBER_KIND_STUDENT_SEAT);
        seat->byFlags |= CVentrelSeat::FLAG_VIDEO_ON;
        student->byAVFlags |= CRoomMember::AV_VIDEO_ON;
        EXPECT_EQ(s.SeatButtonText(2, s.StudentPanel()), "摄像头打开");
        EXPECT_EQ(s.SeatButtonCanToggle(2, s.StudentPanel()), 1);
        s.SeatButtonToggled(2, s.StudentPanel());
        StageWire::Peer p;
        bool closed = false;
        while (!closed && wire.NextPack(7, 5000, &p)) closed = p.p1 == AV_CTRL_CLOSE_V;
        EXPECT_TRUE(closed);

        // Sounds to the room.
        s.WindowProc(WM_ROOM_SOUND_EFFECT, 5, 0);
        ASSERT_TRUE(wire.NextPack(71, 5000, &p));
        EXPECT_EQ(p.type, 1);
        EXPECT_EQ(p.p1, 5u);
        EXPECT_EQ(p.p2, 0u);
        s.WindowProc(WM_ROOM_SOUND_EFFECT, 0, 0);
        ASSERT_TRUE(wire.NextPack(71, 5000, &p));
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.p2, 1u);
        s.WindowProc(WM_SET_MEDIA_VOLUME, 0x10123, 0);
        ASSERT_TRUE(wire.NextPeerMessage(5000, &p));
        EXPECT_EQ(p.type, CUSTOM_MSG_PLAY_SOUND);
        EXPECT_EQ(p.p1, 0x123u);
        EXPECT_EQ(s.MediaVolume(), 0x123);
        s.WindowProc(WM_SEND_MIC_GAIN, 8, kStudent);
        ASSERT_TRUE(wire.NextPeerMessage(5000, &p));
        EXPECT_EQ(p.type, CUSTOM_MSG_SET_MIC_GAIN);
        EXPECT_EQ(p.p1, 8u);
        EXPECT_EQ(p.dst, kStudent);

        // A sound or room file not downloaded plays nothing and shows nothing;
        // with the recorder's play mode the room's files are never played here.
        const size_t boxes = info->boxes.size();
        s.PlaySound(2, 1, false, false, 0);
        auto file = std::make_shared<CRoomResItem>();
        file->Init(7, 0, 3, "room.mp4", "/nonexistent/room.mp4", 0, 1001);
        file->flags |= CRoomResItem::FLAG_PRESENT;
        g_pVentrel->VcrItems().push_back(file);
        g_bVcrPlayMode = 1;
        s.PlayRoomMedia(7, 1001, false);
        EXPECT_EQ(s.Player(), nullptr);
        EXPECT_EQ(info->boxes.size(), boxes);
        g_bVcrPlayMode = 0;
        s.PlayRoomMedia(7, 1001, false);
        EXPECT_NE(s.Player(), nullptr);
        EXPECT_TRUE(Saw("playing 2"));
        g_bVcrPlayMode = 1;
    });
}

}  // namespace

namespace {

// The microphone's level and mute against a private sound server (the real
// audio-control library), and the settings dialog's changes: the quality's
// box, the microphone reopened on the second source, the camera on the
// second input.
TEST_F(StageSeatsTest, MicrophoneLevelsAndSettingsChanges) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(getenv("KR_BIN_DIR")), 1);
    CKRAudioCtrl* before = g_pAudioCtrl;
    g_pAudioCtrl = &ctrl;
    setenv("TAVREN_CAMERA_INPUT", "lavfi:color=c=red:size=640x480:rate=25|lavfi:color=c=blue:size=320x240:rate=25", 1);
    SetAvInputDevices(-1, 0);
    RunTeacher([&](CDialogStageEdu& s) {
        std::string r;
        s.OnJsCallTools({"TS_Mic", "12"}, r);
        EXPECT_EQ(pulse.VolumePercent("source", KRTestPulse::SourceName()), 100);
        s.OnJsCallTools({"TS_Mic", "1"}, r);
        EXPECT_EQ(pulse.VolumePercent("source", KRTestPulse::SourceName()), 0);
        s.OnJsCallTools({"TB_Mic"}, r);
        EXPECT_EQ(pulse.Muted("source", KRTestPulse::SourceName()), 1);
        s.OnJsCallTools({"TB_Mic"}, r);
        EXPECT_EQ(pulse.Muted("source", KRTestPulse::SourceName()), 0);

        EXPECT_EQ(s.OnSettingsChanged(1, 5), 1);
        bool box = false;
        for (const auto& b : info->boxes)
            box |= b.text == "改变图像质量的配置会在您下次启动程序时生效." && b.caption == "温馨提示@10";
        EXPECT_TRUE(box);
        // Without a board video nothing is reset; the answer stays 1.
        EXPECT_EQ(s.OnSettingsChanged(2, 3), 1);

        // The microphone reopened on the second null source.
        ASSERT_TRUE(s.InitAudio());
        std::vector<std::string> sources;
        EnumCaptureDeviceNames(1, &sources);
        int other = -1;
        for (size_t i = 0; i < sources.size(); ++i)
            if (sources[i].find("_b") != std::string::npos || sources[i].find(" B") != std::string::npos)
                other = static_cast<int>(i);
        ASSERT_GE(other, 0);
        EXPECT_EQ(s.OnSettingsChanged(3, other), 1);
        // "pactl list short": the first column the index, the second the
        // name (sources) or the source's index (source outputs).
        auto column = [](const std::string& line, int n) {
            std::istringstream in(line);
            std::string f;
            for (int i = 0; i <= n; ++i) in >> f;
            return f;
        };
        std::string otherIndex;
        std::istringstream all(pulse.Pactl({"list", "short", "sources"}));
        for (std::string line; std::getline(all, line);)
            if (column(line, 1) == KRTestPulse::OtherSourceName()) otherIndex = column(line, 0);
        ASSERT_FALSE(otherIndex.empty());
        EXPECT_TRUE(WaitFor([&] {
            std::istringstream outs(pulse.Pactl({"list", "short", "source-outputs"}));
            std::string line;
            return std::getline(outs, line) && column(line, 1) == otherIndex && !std::getline(outs, line);
        }));
        EXPECT_TRUE(Saw("microphone reopened"));

        // The camera reopened on the second input.
        ASSERT_TRUE(s.InitCamera(false));
        EXPECT_EQ(s.OnSettingsChanged(4, 1), 1);
        EXPECT_EQ(s.VideoInputDevice(), 1);
        EXPECT_TRUE(WaitFor([&] { return s.LastCameraFrameSize() == (300u << 16 | 240u); }));
    });
    // The stage and its camera thread end before the audio library is
    // unloaded: ThreadSanitizer deadlocked once reporting from that thread
    // while the unload held the loader's lock.
    stage.reset();
    g_pAudioCtrl = before;
    unsetenv("TAVREN_CAMERA_INPUT");
}

}  // namespace

namespace {

// What the private sound server's default sink played, read from its monitor.
struct SinkMonitor {
    std::mutex mtx;
    int peak = 0;
    CMSCollectAudio mic;
    static int Callback(KRWaveHdr* hdr, void* user) {
        auto* m = static_cast<SinkMonitor*>(user);
        const auto* s = reinterpret_cast<const int16_t*>(hdr->lpData);
        std::lock_guard<std::mutex> g(m->mtx);
        for (uint32_t i = 0; i < hdr->dwBytesRecorded / 2; ++i) m->peak = std::max(m->peak, std::abs(int(s[i])));
        return 0;
    }
    bool Start() {
        for (int i = 0; i < 16; ++i) {
            std::string name;
            if (!KRPulseSourceName(i, &name)) break;
            if (name == KRTestPulse::MonitorName()) return mic.InitDevice(&Callback, this, 2, 16, 44100, i) == 1;
        }
        return false;
    }
    int Peak() {
        std::lock_guard<std::mutex> g(mtx);
        return peak;
    }
};

// A downloaded sound effect plays in its slot at the sound server, and its
// end reaches the room; one not downloaded yet plays nothing and shows nothing.
TEST_F(StageSeatsTest, DownloadedSoundPlays) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    KRTestMediaSpec tone;
    tone.format = "mp2";
    tone.videoCodec.clear();
    tone.audioCodec = "mp2";
    tone.amplitude = 16000;
    tone.seconds = 1.5;
    const std::string file = dir + "/click.mp3";
    std::string err;
    ASSERT_TRUE(KRWriteTestMedia(tone, file, &err)) << err;
    RunTeacher([&](CDialogStageEdu& s) {
        SinkMonitor monitor;
        ASSERT_TRUE(monitor.Start());
        auto waiting = std::make_shared<CRoomResItem>();
        waiting->Init(3, 0, 1, "wait.mp3", "", 0, 0);
        g_pVentrel->SoundItems().push_back(waiting);
        const size_t boxes = info->boxes.size();
        s.PlaySound(3, 1, false, false, 0);
        EXPECT_EQ(s.Player(), nullptr);
        EXPECT_EQ(info->boxes.size(), boxes);

        auto click = std::make_shared<CRoomResItem>();
        click->Init(2, 0, 1, "click.mp3", file.c_str(), 0, 0);
        click->flags |= CRoomResItem::FLAG_PRESENT;
        g_pVentrel->SoundItems().push_back(click);
        s.PlaySound(2, 1, false, false, 0);
        ASSERT_NE(s.Player(), nullptr);
        EXPECT_NE(s.Player()->DeviceId(1), 0u);
        EXPECT_TRUE(WaitFor([&] { return monitor.Peak() > 3000; }, 15000)) << monitor.Peak();
        // Played to its end: the teacher tells the room, and the device closes.
        EXPECT_TRUE(WaitFor([&] { return s.Player()->DeviceId(1) == 0; }, 15000));
        StageWire::Peer p;
        ASSERT_TRUE(wire.NextPack(71, 5000, &p));
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.p2, 1u);
        // Stopped before its end.
        s.PlaySound(2, 1, false, false, 0);
        EXPECT_NE(s.Player()->DeviceId(1), 0u);
        s.PlaySound(2, 1, true, false, 0);
        EXPECT_EQ(s.Player()->DeviceId(1), 0u);
    });
}

// The speaker's mute on the tools strip: the room's sound played while
// muted reaches the sink as silence; unmuted it is heard. The sound server
// runs before the stage's terminal opens its output.
class StageSpeakerTest : public StageSeatsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(pulse.Start()) << pulse.Error();
        StageSeatsTest::SetUp();
    }
    KRTestPulse pulse;
};

// 100 ms of a 441 Hz tone, 44100 Hz stereo.
std::vector<uint8_t> Tone(int amplitude) {
    std::vector<int16_t> pcm(4410 * 2);
    for (size_t i = 0; i < pcm.size(); i += 2)
        pcm[i] = pcm[i + 1] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * static_cast<double>(i / 2) / 100));
    std::vector<uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

TEST_F(StageSpeakerTest, MutedSpeakerPlaysSilence) {
    RunTeacher([&](CDialogStageEdu& s) {
        ASSERT_TRUE(term->WaveOutOpen());
        // The monitor's samples in order: how many were audible before the
        // first loud sample of the unmuted tone (its own rise gives a few
        // dozen; the muted tone, had it played, tens of thousands).
        struct Order {
            std::mutex mtx;
            bool loudSeen = false;
            int audibleBefore = 0;
            int blocks = 0;
            CMSCollectAudio mic;
            static int Callback(KRWaveHdr* hdr, void* user) {
                auto* o = static_cast<Order*>(user);
                const auto* p = reinterpret_cast<const int16_t*>(hdr->lpData);
                std::lock_guard<std::mutex> g(o->mtx);
                ++o->blocks;
                for (uint32_t i = 0; i < hdr->dwBytesRecorded / 2 && !o->loudSeen; ++i) {
                    if (std::abs(int(p[i])) >= 15000)
                        o->loudSeen = true;
                    else if (std::abs(int(p[i])) >= 1000)
                        ++o->audibleBefore;
                }
                return 0;
            }
        } order;
        bool opened = false;
        for (int i = 0; i < 16 && !opened; ++i) {
            std::string name;
            if (!KRPulseSourceName(i, &name)) break;
            if (name == KRTestPulse::MonitorName())
                opened = order.mic.InitDevice(&Order::Callback, &order, 2, 16, 44100, i) == 1;
        }
        ASSERT_TRUE(opened);
        // The monitor records before anything plays.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(order.mtx);
            return order.blocks > 0;
        }));
        std::string r;
        s.OnJsCallTools({"TB_Speaker"}, r);
        ASSERT_TRUE(s.IsSpeakerMuted());
        // A quieter tone while muted: were it played, it would come first.
        const std::vector<uint8_t> quiet = Tone(8000), loud = Tone(20000);
        for (int i = 0; i < 5; ++i) term->OnAudioPlay(kStudent, static_cast<uint32_t>(quiet.size()), quiet.data());
        s.OnJsCallTools({"TB_Speaker"}, r);
        ASSERT_FALSE(s.IsSpeakerMuted());
        EXPECT_TRUE(WaitFor([&] {
            term->OnAudioPlay(kStudent, static_cast<uint32_t>(loud.size()), loud.data());
            std::lock_guard<std::mutex> g(order.mtx);
            return order.loudSeen;
        }, 20000)) << "the unmuted tone is heard";
        std::lock_guard<std::mutex> g(order.mtx);
        EXPECT_LT(order.audibleBefore, 1000) << "the muted tone was heard";
    });
}

}  // namespace
