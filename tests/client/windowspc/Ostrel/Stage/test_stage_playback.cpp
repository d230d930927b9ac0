// Recorded lessons on a teacher's stage: the refusals of local playback, the
// on-demand seek and pause, the room media requests, and playback, cutting
// and merging through the real lesson-file service started by the stage.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "EduTestGen.h"
#include "KRStageFixture.h"
#include "KRTestNet.h"
#include "KRTestWeb.h"
#include "LessonFileServiceControl.h"
#include "PlayBarSlider.h"
#include "PlaybackBar.h"
#include "ServiceExe.h"
#include "VentrelInfoEducation.h"

namespace {

using namespace edutest;

// The waiting dialog of room media is a web page.
const bool kWebReady = krtest::PrepareWebEngine();

class StagePlayback : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        web.SetAction("checkVideoPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":1})"));
    }
    void TearDown() override {
        CLessonFileServiceControl::GetInstance().StopService();
        StageTest::TearDown();
        unsetenv("TAVREN_DATA_ROOT");
    }
    std::string Cmd(const std::string& group, const std::vector<std::string>& params) {
        std::string r = "untouched";
        app->JsCommonCall(group, params, r);
        return r;
    }
    bool Started() const { return stage && stage->StartupDone(); }
    size_t BoxesWith(const std::string& text) const {
        size_t n = 0;
        for (const auto& b : info->boxes) n += b.text.find(text) != std::string::npos;
        return n;
    }
    // The next request `cmd` that `match` accepts; others are passed over.
    bool NextPackWhere(int cmd, const std::function<bool(const StageWire::Peer&)>& match, StageWire::Peer* out) {
        while (wire.NextPack(cmd, 5000, out))
            if (match(*out)) return true;
        return false;
    }
    std::vector<std::string> ToolCalls(const std::string& fn) const {
        std::vector<std::string> out;
        for (const auto& c : Panel(CDialogStageEdu::kPanelTools)->Of("doCall"))
            if (!c.args.empty() && c.args[0] == fn) out.push_back(c.args.size() > 1 ? c.args[1] : "");
        return out;
    }
    // A lesson file of `seconds` seconds of sound after a board key frame.
    std::string WriteLesson(const std::string& name, int seconds, bool finished = true) {
        File f;
        f.recs.push_back(ViceKey(300));
        for (int i = 0; i < seconds * 5; ++i) f.recs.push_back(Audio(200, 200));
        f.head.packCnt = finished ? static_cast<uint32_t>(f.recs.size()) : 0;
        f.head.time = finished ? static_cast<uint32_t>(seconds) : 0;
        Bytes b = f.Build();
        if (finished) Put32(b, 16, ExpectedCrc(b));
        const std::string path = dir + "/record/" + name;
        std::filesystem::create_directories(dir + "/record");
        WriteAll(path, b);
        return path;
    }
    // The chosen files, in order, for every file dialog of the stage.
    void Choose(std::vector<std::string> files) {
        stage->ChooseFiles() = [files](bool, const std::string&, const std::string&) { return files; };
    }
    uint32_t HeadField(const std::string& path, size_t at) {
        std::ifstream f(path, std::ios::binary);
        Bytes b(152);
        f.read(reinterpret_cast<char*>(b.data()), 152);
        return Get32(b, at);
    }
};

TEST_F(StagePlayback, RefusalsOnDemandAndRoomMedia) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    CDialogStageEdu& s = NewStage();
    const std::string lesson = WriteLesson("a.edu", 2);
    StageWire::Peer pk;
    auto script = Script({{[&] { return Started(); },
                           [&] {
                               // Local playback: in class, with a quiz shown, a
                               // file of another kind, a refusal of the web service.
                               g_pVentrel->SetRoomStatus(2);
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("您正在上课中，不能播放录制文件。"), 1u);
                               g_pVentrel->SetRoomStatus(1);
                               info->SetDisplayMode(1);
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("正在显示测验题目，不能播放录制文件。"), 1u);
                               info->SetDisplayMode(0);
                               Choose({dir + "/record/a.txt"});
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("文件选择失败。"), 1u);
                               web.SetAction("checkVideoPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":0})"));
                               Choose({lesson});
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("您没有该文件的播放权限"), 1u);
                               EXPECT_FALSE(stage->IsLocalPlaying());
                               EXPECT_EQ(CLessonFileServiceControl::GetInstance().ServicePid(), 0);

                               // On demand: seek, and pause and resume.
                               info->SetOnDemandMode(false);
                               Cmd("Tools", {"TB_Play"});
                               EXPECT_EQ(BoxesWith("只有在点播的时候才能暂停哦。"), 1u);
                               info->SetOnDemandMode(true);
                               info->GetVodLessonInfo().pszPath = "vod/l1.edu";
                               const auto seek = [](const StageWire::Peer& p) { return p.p1 == 1 && p.p2 == 1; };
                               krgui::SendMessage(stage->GetSafeHwnd(), WM_SLIDER_RECORD_FILE, 50, 0);
                               ASSERT_TRUE(NextPackWhere(84, seek, &pk));
                               EXPECT_EQ(pk.src, 50u);
                               EXPECT_EQ(std::string(reinterpret_cast<const char*>(pk.payload.data())), "vod/l1.edu");
                               EXPECT_TRUE(stage->IsOnDemandPlaying());
                               Cmd("Tools", {"TS_Play", "1"});
                               EXPECT_EQ(stage->PlayStart(), 0);
                               Cmd("Tools", {"TS_Play", "20"});
                               EXPECT_EQ(stage->PlayStart(), 100);
                               Cmd("Tools", {"TB_Play"});
                               ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.src == 255; }, &pk));
                               Cmd("Tools", {"TB_Play"});
                               ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.p1 == 1 && p.src == 0; }, &pk));
                               const auto button = ToolCalls("play_button");
                               ASSERT_GE(button.size(), 2u);
                               EXPECT_EQ(button[button.size() - 2], "clicked");
                               EXPECT_EQ(button.back(), "normal");
                               info->SetOnDemandMode(false);

                               // Room media: start and stop reach the server.
                               Cmd("tc", {"mediaPlay", "1", "17", "media/clip.mp4", "5", "v"});
                               ASSERT_TRUE(wire.NextPack(71, 5000, &pk));
                               EXPECT_EQ(pk.type, 3);
                               EXPECT_EQ(pk.p1, 17u);
                               EXPECT_EQ(pk.flag, 1u);
                               ASSERT_GE(pk.payload.size(), 5u);
                               EXPECT_EQ(Get32(pk.payload, 0), 5u);
                               EXPECT_EQ(std::string(reinterpret_cast<const char*>(pk.payload.data() + 4)),
                                         "media/clip.mp4");
                               EXPECT_EQ(g_bPlayVCR.load(), 1);
                               Cmd("tc", {"mediaPlay", "0"});
                               ASSERT_TRUE(wire.NextPack(71, 5000, &pk));
                               EXPECT_EQ(pk.type, 2);
                               EXPECT_EQ(pk.p2, 1u);
                               EXPECT_EQ(g_bPlayVCR.load(), 0);

                               // Its refusals call "playEnd" first.
                               const size_t ends = Panel(CDialogStageEdu::kPanelMemberList)->Of("playEnd").size();
                               info->SetRemoteContorlRequest();
                               Cmd("tc", {"mediaPlay", "1", "18", "media/x.mp4", "0", "a"});
                               info->SetRemoteContorlStart();
                               Cmd("tc", {"mediaPlay", "1", "18", "media/x.mp4", "0", "a"});
                               info->SetRemoteContorlEnd();
                               EXPECT_EQ(BoxesWith("申请了展示学员桌面的操作，请等待学员响应。"), 1u);
                               EXPECT_EQ(BoxesWith("正在展示学员桌面，不能进行VCR操作。"), 1u);
                               EXPECT_EQ(Panel(CDialogStageEdu::kPanelMemberList)->Of("playEnd").size(), ends + 2);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

}  // namespace
