// The lesson loop with a test stage: what each stage is handed, the passes
// and their ends, the audio library and the frame lists, a failing lesson
// read, and a build without a lesson window.
#include <dlfcn.h>

#include <QMessageBox>

#include "FakeAudioState.h"
#include "KRAudioCtrlLoader.h"
#include "KRSkin.h"
#include "KRTestLogCapture.h"
#include "KRTestWeb.h"
#include "KRVideoList.h"
#include "RoomTestKit.h"
#include "UserStore.h"
#include "VideoStatic.h"

static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

FakeAudioState* AudioState() {
    void* h = dlopen(FAKE_AUDIOCTRL_DIR "/libKRAudioCtrl.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<FakeAudioState* (*)()>(dlsym(h, "FakeAudio_State"));
    dlclose(h);
    return fn ? fn() : nullptr;
}

// What one stage saw.
struct StagePass {
    MemberRecord* member = nullptr;
    CHttpJsonReader* reader = nullptr;
    int gain = -1;
    QImage* skin = nullptr;
    uint32_t frames = 99, framesAddition = 99;  // queued when it started
    int webLaunch = -1;
    CKRAudioCtrl* audio = nullptr;
    int boostSets = -1;
};

struct TestMaker;

struct TestStage : CLessonStageIFace {
    explicit TestStage(TestMaker* m) : maker(m) {}
    ~TestStage() override;
    void SetLoginMember(MemberRecord* m) override { pass.member = m; }
    void SetHttpJsonReader(CHttpJsonReader* r) override { pass.reader = r; }
    void SetMicGain(uint8_t g) override { pass.gain = g; }
    void SetSkin(QImage* s) override { pass.skin = s; }
    int DoModal() override;
    TestMaker* maker;
    StagePass pass;
};

struct TestMaker : CLessonStageMaker {
    void ParsePlaybackScale(const std::string& text) override { scales.push_back(text); }
    std::unique_ptr<CLessonStageIFace> NewStage() override { return std::make_unique<TestStage>(this); }
    std::vector<std::string> scales;
    std::vector<StagePass> passes;
    int destroyed = 0;
    // What the stage does while it runs, by pass.
    std::function<void(size_t)> during;
};

TestStage::~TestStage() {
    ++maker->destroyed;
}

int TestStage::DoModal() {
    pass.frames = g_pVideoList->Count();
    pass.framesAddition = g_pVideoListAddition->Count();
    if (auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel)) pass.webLaunch = lesson->HasWebLaunchRequest();
    pass.audio = g_pAudioCtrl;
    if (FakeAudioState* s = AudioState()) pass.boostSets = s->boostSets;
    // Frames left over from this lesson.
    g_pVideoList->Push(new VideoListItem{});
    g_pVideoListAddition->Push(new VideoListItem{});
    maker->passes.push_back(pass);
    if (maker->during) maker->during(maker->passes.size() - 1);
    return 1;
}

const char* const kLesson =
    R"({"error":0,"id":"88","coursesId":"12","tid":"1001","state":"0","title":"第一课","minute":"45",)"
    R"("courses":{"tp":"5","name":"数学","orgName":"学校","orgId":"3"},"teacher":{"id":"1001","username":"王老师"}})";

class LessonLoopTest : public RoomTest {
protected:
    void SetUp() override {
        RoomTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        g_pVideoList = new CVideoList(KR_VIDEO_LIST_MAX);
        g_pVideoListAddition = new CVideoList(KR_VIDEO_LIST_ADDITION_MAX);
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        g_bReturnToRoomChoice = 1;
        app->SetSkinFolder(krtest::SkinRoot());
        app->SetAudioCtrlFolder(FAKE_AUDIOCTRL_DIR);
        app->SetLessonStageMaker(&maker);
        web.SetAction("getLessonInfo", fakeweb::Reply::Json(kLesson));
        RoomPage("?go=live");
        OpenCourse();
    }
    void TearDown() override {
        delete g_pAudioCtrl;
        g_pAudioCtrl = nullptr;
        RoomTest::TearDown();
        CVideoStatic::FreeSharedImages();
        FreeSkinBitmap();
        delete g_pVideoList;
        delete g_pVideoListAddition;
        g_pVideoList = g_pVideoListAddition = nullptr;
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("XDG_CONFIG_HOME");
    }
    // Closes the room window once `ready` holds.
    std::unique_ptr<QTimer> CloseRoomWhen(std::function<bool()> ready) {
        return Every([this, ready, done = false]() mutable {
            if (done || !ready() || !app->GetRoomDlg()) return;
            done = true;
            app->GetRoomDlg()->close();
        });
    }

    TestMaker maker;
};

// Two lessons: the first returns normally and the room choice comes back,
// the second closes the whole program.
TEST_F(LessonLoopTest, PassesWithTheTestStage) {
    LocalUserRecord user;
    user.dwUserId = 1001;
    snprintf(user.szName, sizeof user.szName, "%s", "zhang");
    user.cfg.byMicGainStep = 9;
    ASSERT_TRUE(SaveLocalUser(user));
    info->SetWebLaunchRequest(1, "zhang", 12, 0);
    ASSERT_TRUE(app->ChooseRoom());

    maker.during = [&](size_t pass) {
        if (pass == 0) {
            // As the stage does: the room hides during the lesson and comes
            // back with "close-1"; the user chooses again.
            app->ShowChooseRoomDlg(false, false);
            app->ShowChooseRoomDlg(true, true);
            QTimer::singleShot(50, [&] { app->OnHtmlMsg("type:live;coursesId:12;"); });
        } else {
            g_bReturnToRoomChoice = 0;  // "closeMainWin"
        }
    };
    QPointer<CDialogSimplWeb2> room(app->GetRoomDlg());
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_EQ(app->RunLessonLoop(), 0);
    EXPECT_TRUE(log.Has("InitInstance", "InitInstance m_pDlgSelectRoom->EndModalLoop break"));

    ASSERT_EQ(maker.passes.size(), 2u);
    EXPECT_EQ(maker.destroyed, 2);
    EXPECT_EQ(maker.scales.size(), 2u);
    EXPECT_EQ(web.Count("getLessonInfo"), 2);
    EXPECT_EQ(web.Count("checkPopedom"), 2);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const StagePass& p = maker.passes[i];
        EXPECT_EQ(p.member, &member);
        EXPECT_EQ(p.reader, reader.get());
        EXPECT_EQ(p.gain, 9);
        EXPECT_EQ(p.skin, g_pBitmapWidget);
        EXPECT_NE(p.skin, nullptr);
        EXPECT_EQ(p.frames, 0u);
        EXPECT_EQ(p.framesAddition, 0u);
        EXPECT_EQ(p.webLaunch, 0);
        // Loaded once, boost off in every pass.
        EXPECT_EQ(p.audio, maker.passes[0].audio);
        EXPECT_EQ(p.boostSets, static_cast<int>(i) + 1);
    }
    ASSERT_NE(g_pAudioCtrl, nullptr);
    EXPECT_TRUE(g_pAudioCtrl->IsLoaded());
    EXPECT_TRUE(app->Saw("progress:close-1"));
    // The room window ended with the program, without the user's close.
    EXPECT_EQ(app->GetRoomDlg(), nullptr);
    EXPECT_EQ(g_pTopWnd.data(), nullptr);
    EXPECT_FALSE(app->Saw("setCookie:-10"));
    EXPECT_TRUE(room.isNull());
}

// A lesson that cannot be read: "close" to the room page and the room choice
// again, no stage.
TEST_F(LessonLoopTest, FailingLessonReadReturnsToTheRoom) {
    ASSERT_TRUE(app->ChooseRoom());
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(R"({"error":5})"));
    const size_t before = app->calls.size();
    auto closer = CloseRoomWhen([&] { return app->Find("progress:close", before) >= 0; });
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_EQ(app->RunLessonLoop(), 0);
    EXPECT_TRUE(log.Has("InitInstance", "InitInstance ReadWebData fail"));
    EXPECT_TRUE(maker.passes.empty());
    EXPECT_EQ(g_pAudioCtrl, nullptr);
    ASSERT_FALSE(info->boxes.empty());
    EXPECT_EQ(info->boxes[0].caption, "Web访问失败@10");
    EXPECT_TRUE(app->Saw("setCookie:-10"));
}

// Without the audio library the lesson runs, and the log file says so.
TEST_F(LessonLoopTest, MissingAudioLibraryIsLogged) {
    app->SetAudioCtrlFolder(dir + "/none");
    ASSERT_TRUE(app->ChooseRoom());
    maker.during = [](size_t) { g_bReturnToRoomChoice = 0; };
    EXPECT_EQ(app->RunLessonLoop(), 0);
    ASSERT_EQ(maker.passes.size(), 1u);
    EXPECT_NE(LogText().find("加载音频管理动态库失败! 需要手动禁用麦克风加强与立体声混音。"), std::string::npos);
}

}  // namespace
