// Recorded lessons on a teacher's stage: the refusals of local playback, the
// on-demand seek and pause, the room media requests, and playback, cutting
// and merging through the real lesson-file service started by the stage.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "EduTestGen.h"
#include "KRStageFixture.h"
#include "KRTestGui.h"
#include "KRVideoList.h"
#include "NoteCursorFile.h"
#include "KRTestNet.h"
#include "KRTestWeb.h"
#include "LessonFileEdit.h"
#include "NoteBlackBroad.h"
#include "LessonFileServiceControl.h"
#include "PlayBarSlider.h"
#include "PlaybackBar.h"
#include "ServiceExe.h"
#include "VentrelInfoEducation.h"

namespace {

using namespace edutest;

// The waiting dialog of room media is a web page.
const bool kWebReady = krtest::PrepareWebEngine();

// Shared ground for the playback tests: a stage whose data root is the test's own directory, a web
// service that permits playback unless a test says otherwise, and helpers that write lesson files,
// give page commands and look at what the stage sent or showed.
class StagePlayback : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function, so the failure
        // has to be asked for here before anything builds on the fixture.
        if (HasFatalFailure()) return;
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        // Playback is permitted by default. A test of the refusal sets the same action again with
        // popedom 0.
        web.SetAction("checkVideoPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":1})"));
    }
    void TearDown() override {
        // The control is a singleton and the service a process of its own, so a service started by
        // one test would otherwise still run in the next. It is stopped before the base fixture is
        // taken down.
        CLessonFileServiceControl::GetInstance().StopService();
        StageTest::TearDown();
        unsetenv("TAVREN_DATA_ROOT");
    }
    // Gives a command the way a page does. The result starts as "untouched", so a caller can tell
    // a command that wrote nothing from one that wrote an empty result.
    std::string Cmd(const std::string& group, const std::vector<std::string>& params) {
        std::string r = "untouched";
        app->JsCommonCall(group, params, r);
        return r;
    }
    bool Started() const { return stage && stage->StartupDone(); }
    size_t BoxesWith(const std::string& text) const {
        size_t n = 0;
        // The comparison adds 0 or 1, so a box counts once however often it holds the text. Boxes
        // gather over the whole test, so an expected count of 1 also says that the message did not
        // come earlier.
        for (const auto& b : info->boxes) n += b.text.find(text) != std::string::npos;
        return n;
    }
    // The next request `cmd` that `match` accepts; others are passed over.
    bool NextPackWhere(int cmd, const std::function<bool(const StageWire::Peer&)>& match, StageWire::Peer* out) {
        // The 5000 ms hold for one request, not for the whole search, which can last longer while
        // others keep arriving. Requests passed over are used up and cannot be looked for
        // afterwards, and after a false return `out` may hold one that did not match.
        while (wire.NextPack(cmd, 5000, out))
            if (match(*out)) return true;
        return false;
    }
    // The tools page gets its commands through one function, "doCall", whose first argument names
    // the page function. The result holds the second argument of the calls to `fn`, oldest first,
    // with an empty text where there was none.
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
        // Five sound records of 200 ms make one second, so a lesson of 2 seconds has 10 sound
        // records and the key frame, 11 in all.
        for (int i = 0; i < seconds * 5; ++i) f.recs.push_back(Audio(200, 200));
        f.head.packCnt = finished ? static_cast<uint32_t>(f.recs.size()) : 0;
        f.head.time = finished ? static_cast<uint32_t>(seconds) : 0;
        Bytes b = f.Build();
        // The checksum is worked out from the built bytes, so the count and length must be in the
        // head before Build. An unfinished lesson keeps both at zero and gets no checksum here.
        if (finished) Put32(b, 16, ExpectedCrc(b));
        const std::string path = dir + "/record/" + name;
        std::filesystem::create_directories(dir + "/record");
        WriteAll(path, b);
        return path;
    }
    // The chosen files, in order, for every file dialog of the stage.
    void Choose(std::vector<std::string> files) {
        // The list is captured by value, so it outlives the caller's temporary vector. It answers
        // later dialogs too, until the next Choose replaces it.
        stage->ChooseFiles() = [files](bool, const std::string&, const std::string&) { return files; };
    }
    uint32_t HeadField(const std::string& path, size_t at) {
        std::ifstream f(path, std::ios::binary);
        // The head is 152 bytes long. The buffer starts as zeros, so a file that is missing or too
        // short gives 0 for the fields that could not be read.
        Bytes b(152);
        f.read(reinterpret_cast<char*>(b.data()), 152);
        return Get32(b, at);
    }
};

TEST_F(StagePlayback, RefusalsOnDemandAndRoomMedia) {
    OpenAs(kTeacher);
    // A box whose text holds the first part is answered with the number, here 6, the Windows
    // IDYES. Without it the question about leaving the lesson would keep Close() from ending
    // DoModal.
    info->answers = {{"确定要离开本课时", 6}};
    CDialogStageEdu& s = NewStage();
    const std::string lesson = WriteLesson("a.edu", 2);
    StageWire::Peer pk;
    // A step is a condition and an action that runs once the condition holds, while DoModal is
    // running below. A failed ASSERT inside the action returns from the lambda alone, so the
    // Close() at its end is then not reached.
    auto script = Script({{[&] { return Started(); },
                           [&] {
                               // Local playback: in class, with a quiz shown, a
                               // file of another kind, a refusal of the web service.
                               g_pVentrel->SetRoomStatus(2);
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("您正在上课中，不能播放录制文件。"), 1u);
                               // The reason for one refusal is taken away before the next is set
                               // up, so that a single reason applies at a time and the box shows
                               // which check spoke.
                               g_pVentrel->SetRoomStatus(1);
                               info->SetDisplayMode(1);
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("正在显示测验题目，不能播放录制文件。"), 1u);
                               info->SetDisplayMode(0);
                               Choose({dir + "/record/a.txt"});
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("文件选择失败。"), 1u);
                               // The chosen file is now a valid lesson, which leaves the web
                               // service's answer as the one reason to refuse.
                               web.SetAction("checkVideoPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":0})"));
                               Choose({lesson});
                               Cmd("Tools", {"TB_LocalFilePlay"});
                               EXPECT_EQ(BoxesWith("您没有该文件的播放权限"), 1u);
                               EXPECT_FALSE(stage->IsLocalPlaying());
                               // Permission is asked for before the service is started, so a
                               // refused playback leaves no process behind.
                               EXPECT_EQ(CLessonFileServiceControl::GetInstance().ServicePid(), 0);

                               // On demand: seek, and pause and resume.
                               info->SetOnDemandMode(false);
                               Cmd("Tools", {"TB_Play"});
                               EXPECT_EQ(BoxesWith("只有在点播的时候才能暂停哦。"), 1u);
                               info->SetOnDemandMode(true);
                               info->GetVodLessonInfo().pszPath = "vod/l1.edu";
                               // In request 84 a seek in an on-demand lesson has p1 and p2 both 1.
                               // The position in percent travels in src, and the payload is the
                               // lesson's path.
                               const auto seek = [](const StageWire::Peer& p) { return p.p1 == 1 && p.p2 == 1; };
                               krgui::SendMessage(stage->GetSafeHwnd(), WM_SLIDER_RECORD_FILE, 50, 0);
                               ASSERT_TRUE(NextPackWhere(84, seek, &pk));
                               EXPECT_EQ(pk.src, 50u);
                               // The string is built up to the first zero byte, so this also needs
                               // the path in the payload to carry its end.
                               EXPECT_EQ(std::string(reinterpret_cast<const char*>(pk.payload.data())), "vod/l1.edu");
                               EXPECT_TRUE(stage->IsOnDemandPlaying());
                               Cmd("Tools", {"TS_Play", "1"});
                               // The page counts its slider from 1 to 20, the stage in percent:
                               // the ends 1 and 20 become 0 and 100.
                               EXPECT_EQ(stage->PlayStart(), 0);
                               Cmd("Tools", {"TS_Play", "20"});
                               EXPECT_EQ(stage->PlayStart(), 100);
                               Cmd("Tools", {"TB_Play"});
                               // A pause is sent as position 255, outside the range 0 to 100, so
                               // it cannot be taken for a seek. Requests that the slider commands
                               // before it may have sent are passed over.
                               ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.src == 255; }, &pk));
                               Cmd("Tools", {"TB_Play"});
                               ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.p1 == 1 && p.src == 0; }, &pk));
                               const auto button = ToolCalls("play_button");
                               // Guards the index below: with fewer than two calls, size() - 2
                               // would wrap round to a huge number. The last two calls are looked
                               // at because earlier ones may have set the button as well.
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
                               // Four bytes for the number and at least one for the path must be
                               // there before either is read.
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
                               // The remote control is ended again before the stage closes, so
                               // that neither of its states is left over.
                               info->SetRemoteContorlEnd();
                               EXPECT_EQ(BoxesWith("申请了展示学员桌面的操作，请等待学员响应。"), 1u);
                               EXPECT_EQ(BoxesWith("正在展示学员桌面，不能进行VCR操作。"), 1u);
                               EXPECT_EQ(Panel(CDialogStageEdu::kPanelMemberList)->Of("playEnd").size(), ends + 2);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

// The playback states the terminal reports, on the teacher's stage.
TEST_F(StagePlayback, MediaPlayStatesAndOnDemandResult) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    CDialogStageEdu& s = NewStage();
    StageWire::Peer pk;
    auto script = Script({{[&] { return Started(); },
                           [&] {
                               const HWND w = s.GetSafeHwnd();
                               auto* list = Panel(CDialogStageEdu::kPanelMemberList);
                               // State 3 says that the file does not exist: besides the box, the
                               // member list is told "playEnd", so that its mark for the running
                               // file goes.
                               krgui::SendMessage(w, WM_MEDIA_PLAY_STATE, 3, 0);
                               EXPECT_EQ(BoxesWith("多媒体文件不存在!"), 1u);
                               EXPECT_EQ(list->Of("playEnd").size(), 1u);
                               krgui::SendMessage(w, WM_MEDIA_PLAY_STATE, 1, 1);
                               EXPECT_EQ(g_bPlayVCR.load(), 1);
                               EXPECT_TRUE(s.Layout().studentBoardVisible);
                               // The end reported by the terminal undoes what the start did: the
                               // flag falls, the student board goes and the list gets its second
                               // "playEnd".
                               krgui::SendMessage(w, WM_MEDIA_PLAY_STATE, 0, 1);
                               EXPECT_EQ(g_bPlayVCR.load(), 0);
                               EXPECT_FALSE(s.Layout().studentBoardVisible);
                               EXPECT_EQ(list->Of("playEnd").size(), 2u);
                               // The end also reaches the server, as the same stop request that a
                               // stop by hand sends. It is the first request 71 here, so the
                               // reported start sent none of its own.
                               ASSERT_TRUE(wire.NextPack(71, 5000, &pk));
                               EXPECT_EQ(pk.type, 2);
                               EXPECT_EQ(pk.p2, 1u);
                               // The on-demand lesson's end without a box (5) still
                               // ends the stage's on-demand play.
                               info->SetOnDemandMode(true);
                               info->GetVodLessonInfo().pszPath = "vod/l1.edu";
                               krgui::SendMessage(w, WM_SLIDER_RECORD_FILE, 10, 0);
                               ASSERT_TRUE(s.IsOnDemandPlaying());
                               // After a reconnection the lesson goes on where it
                               // was, at 95 % at most.
                               krgui::SendMessage(w, WM_SLIDER_RECORD_FILE, 99, 0);
                               s.ResumePlayback();
                               // The seeks to 10 and 99 sent requests 84 of their own. Matching on
                               // 95 passes over them and finds the one from ResumePlayback.
                               ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.src == 95; }, &pk));
                               EXPECT_EQ(pk.p1, 1u);
                               EXPECT_EQ(pk.p2, 1u);
                               // Counted just before the result arrives, so that any box added by
                               // result 5 would show, whatever its text.
                               const size_t boxes = info->boxes.size();
                               krgui::SendMessage(w, WM_VOD_PLAY_RESULT, 5, 0);
                               EXPECT_FALSE(s.IsOnDemandPlaying());
                               EXPECT_FALSE(info->IsOnDemandMode());
                               EXPECT_EQ(info->boxes.size(), boxes);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

// The real service, started by the stage: a lesson plays from the dialog's
// choice, positions move the bar, two ranges are cut into names of their
// own beside one that exists, and two files merge in their chosen order.
class StageServicePlayback : public StagePlayback {
protected:
    void SetUp() override {
        StagePlayback::SetUp();
        if (HasFatalFailure()) return;
        // Own ports and an own runtime directory keep this service apart from others on the
        // machine. They are set before the stage can start it, because a child process receives
        // its environment when it is started.
        const uint16_t port = krtest::OwnTcpPort();
        ASSERT_NE(port, 0);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("TAVREN_LESSONFILE_PORT", std::to_string(port).c_str(), 1);
        setenv("TAVREN_LESSONFILE_AUDIO_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
        setenv("TAVREN_LESSONFILE_VIDEO_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
        setenv("TAVREN_EXPORT_IP", "127.0.0.1", 1);
        // Changes one value in a copy of the current profile, so the other times stay as the base
        // fixture left them. Starting a real process gets up to 10 seconds.
        KRTimingProfile t = KRGetTiming();
        t.lessonFileStartWaitMs = 10000;
        KRSetTiming(t);
        CLessonFileServiceControl::GetInstance().SetServiceProgram(ServicePath());
    }
    void TearDown() override {
        // The base goes first because it stops the service. The variables that describe the
        // service are removed after that.
        StagePlayback::TearDown();
        for (const char* v : {"TAVREN_LESSONFILE_PORT", "TAVREN_LESSONFILE_AUDIO_PORT", "TAVREN_LESSONFILE_VIDEO_PORT",
                              "TAVREN_EXPORT_IP"})
            unsetenv(v);
    }
    // `keys` board key frames, each followed by four sound records of 200 ms.
    std::string WriteKeyedLesson(const std::string& name, int keys) {
        File f;
        for (int k = 0; k < keys; ++k) {
            // The number of the key frame goes into its content, which tells the frames of a
            // lesson apart. It is cut to one byte, so the contents would repeat after 256 frames.
            f.recs.push_back(ViceKey(300, static_cast<uint8_t>(k)));
            for (int i = 0; i < 4; ++i) f.recs.push_back(Audio(200, 200));
        }
        f.head.packCnt = static_cast<uint32_t>(f.recs.size());
        // A key frame comes with 0.8 seconds of sound, and the length is rounded down: 50 keys
        // give 250 records and 40 seconds, 3 keys give 15 records and 2 seconds.
        f.head.time = static_cast<uint32_t>(keys * 4 / 5);
        Bytes b = f.Build();
        Put32(b, 16, ExpectedCrc(b));
        std::filesystem::create_directories(dir + "/record");
        const std::string path = dir + "/record/" + name;
        WriteAll(path, b);
        return path;
    }
    // Asked again and again while the service is still writing. Existence alone would be true too
    // early, so the head must be readable as well. The error code keeps a failing lookup from
    // throwing out of a script condition.
    static bool Whole(const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec) && PrintEduFileHeader(path.c_str());
    }
};

TEST_F(StageServicePlayback, PlaysCutsAndMerges) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}, {"是否进行切割", 6}};
    CDialogStageEdu& s = NewStage();
    // The sizes are used further down: a has 250 records and 40 seconds, b has 50 records, c has
    // 100.
    const std::string a = WriteKeyedLesson("a.edu", 50);
    const std::string b = WriteKeyedLesson("b.edu", 10);
    const std::string c = WriteKeyedLesson("c.edu", 20);
    // A cut of an earlier day: never written over.
    const std::string old = dir + "/record/a_1(切割).edu";
    // This file takes number 1, so the two cuts made below must be given 2 and 3.
    WriteAll(old, Bytes{'o', 'l', 'd'});
    const std::string cut2 = dir + "/record/a_2(切割).edu", cut3 = dir + "/record/a_3(切割).edu";
    StageWire::Peer pk;
    // Lives outside the script because the first step fills it and later steps use it. The lambdas
    // capture it by reference, which holds as long as DoModal runs within this function.
    CDialogPlayBar* bar = nullptr;
    auto script = Script(
        {{[&] { return Started(); },
          [&] {
              bar = s.PlayBar();
              ASSERT_NE(bar, nullptr);
              EXPECT_TRUE(bar->isHidden());
              // A cut with nothing playing plays the chosen file first.
              Choose({a});
              Cmd("Tools", {"TB_Cut"});
              EXPECT_TRUE(s.IsLocalPlaying());
              EXPECT_EQ(s.PlayingFile(), a);
              EXPECT_GT(CLessonFileServiceControl::GetInstance().ServicePid(), 0);
              EXPECT_TRUE(bar->isVisible());
              // Over the lower edge of the board that shows the recording.
              QWidget* board = s.StudentBoard();
              ASSERT_NE(board, nullptr);
              EXPECT_TRUE(s.Layout().studentBoardVisible);
              const QRect g = board->geometry();
              // The bar is 30 pixels high and starts 25 above the board's lower edge, so 5 pixels
              // hang below it. For a board from y 100 with height 400 the bar covers 475 to 505.
              EXPECT_EQ(bar->geometry(), QRect(g.x(), g.y() + g.height() - 25, g.width(), 30));
              ASSERT_TRUE(NextPackWhere(84, [](const StageWire::Peer& p) { return p.p2 == 1 && p.p1 == 0; }, &pk));
              const auto shows = Panel(CDialogStageEdu::kPanelTools)->Of("initToolsShow");
              ASSERT_FALSE(shows.empty());
              // The number follows five characters of text. The mask leaves bits 0 to 7, 16 and
              // 17. During local playback bits 5, 6 and 7 are set in the low byte; after it, bits
              // 4 and 5.
              EXPECT_EQ(std::stoul(shows.back().args[0].substr(5)) & 0x300FF, 0x300E0u);

              // Positions move the bar and the page's slider; during a seek
              // the old play's reports are passed over.
              info->GetVodLessonInfo().nSeconds = 40;
              krgui::SendMessage(s.GetSafeHwnd(), WM_TRANSCODE_RESULT, 0x10102, 4);
              EXPECT_EQ(bar->Slider()->value(), 10);
              const auto slider = Panel(CDialogStageEdu::kPanelTools)->Of("doCall");
              EXPECT_EQ(slider.back().args, (std::vector<std::string>{"playSlider", "4", "40", "0"}));
              // The target, 50 percent, lies at 20 seconds. The report of 5 seconds belongs to the
              // old play and leaves the bar at 10; the report of 20 reaches the target, ends the
              // seek and moves the bar again.
              krgui::SendMessage(s.GetSafeHwnd(), WM_SLIDER_RECORD_FILE, 50, 0);
              EXPECT_TRUE(s.IsSliderPlay());
              krgui::SendMessage(s.GetSafeHwnd(), WM_TRANSCODE_RESULT, 0x10102, 5);
              EXPECT_EQ(bar->Slider()->value(), 10);
              krgui::SendMessage(s.GetSafeHwnd(), WM_TRANSCODE_RESULT, 0x10102, 20);
              EXPECT_FALSE(s.IsSliderPlay());
              EXPECT_EQ(bar->Slider()->value(), 50);

              // Two ranges marked, and the cut.
              for (int v : {10, 30, 50, 70}) {
                  bar->Slider()->setValue(v);
                  bar->OnCutMark();
              }
              // The same command as at the start, but now a file is playing and ranges are marked,
              // so it asks its question, which is answered with yes, and starts the cut.
              Cmd("Tools", {"TB_Cut"});
              EXPECT_TRUE(bar->isHidden());
          }},
         {[&] { return Whole(cut2) && Whole(cut3); },
          [&] {
              std::ifstream f(old, std::ios::binary);
              EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
              // Merging: one file is not enough; c before b keeps that order.
              Choose({b});
              Cmd("Tools", {"TB_Merge"});
              EXPECT_EQ(BoxesWith("请选择一个以上的文件!"), 1u);
              Choose({c, b});
              Cmd("Tools", {"TB_Merge"});
          }},
         {[&] {
              for (const auto& e : std::filesystem::directory_iterator(dir + "/record"))
                  if (e.path().filename().string().rfind("录像合并_", 0) == 0 && Whole(e.path().string())) return true;
              return false;
          },
          [&] {
              for (const auto& e : std::filesystem::directory_iterator(dir + "/record")) {
                  if (e.path().filename().string().rfind("录像合并_", 0) != 0) continue;
                  // The record count at offset 12 is the sum of both files: 100 of c and 50 of b.
                  EXPECT_EQ(HeadField(e.path().string(), 12), 150u);
                  // c's first key frame comes first.
                  std::ifstream f(e.path(), std::ios::binary);
                  Bytes head(152 + 56 + 300);
                  f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
                  // The payload of the first record begins at 208, after the head of 152 bytes and
                  // the 56 bytes that stand before the payload.
                  EXPECT_EQ(Bytes(head.begin() + 208, head.end()), KeyPayload(300, 0));
              }
              // Stopped by hand: the teaching area and its tools again.
              Cmd("Tools", {"TB_LocalFilePlay"});
              EXPECT_FALSE(s.IsLocalPlaying());
              EXPECT_FALSE(s.Layout().studentBoardVisible);
              EXPECT_TRUE(bar->isHidden());
              const auto shows = Panel(CDialogStageEdu::kPanelTools)->Of("initToolsShow");
              EXPECT_EQ(std::stoul(shows.back().args[0].substr(5)) & 0x300FF, 0x30030u);
              Close();
          }}},
        60000);
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

// The waiting picture's items as they are freed (a function without state
// for the list's hook).
std::atomic<int> g_waitingItems{0};
// Checks the shape of an item before counting it: sides that are positive multiples of 16 and
// three bytes for a pixel, such as 320 by 240 with 230400 bytes. The counter is atomic because
// items can be freed on the display thread.
void CountWaitingItem(const VideoListItem* item) {
    if (item->byKind == VIDEO_ITEM_VICE && item->unUid == 0 && item->shWidth % 16 == 0 && item->shHeight % 16 == 0 &&
        item->shWidth > 0 && item->unSize == item->shWidth * item->shHeight * 3u)
        ++g_waitingItems;
}

TEST_F(StageServicePlayback, UnfinishedRecordingIsRepairedAndCutNamesRunOut) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}, {"是否进行切割", 6}};
    SetSkinFileRoot(krtest::SkinRoot());
    std::unique_ptr<CVideoList> own;
    // A list that already exists is used as it is. Otherwise the test owns one, and the global
    // pointer has to be cleared before that list is destroyed at the end of the function.
    if (!g_pVideoListAddition) {
        own = std::make_unique<CVideoList>(KR_VIDEO_LIST_ADDITION_MAX);
        g_pVideoListAddition = own.get();
    }
    g_waitingItems = 0;
    SetVideoListItemFreeHook(CountWaitingItem);
    CDialogStageEdu& s = NewStage();
    // The recording was cut off: its head has neither length nor count.
    // Its extension in capitals: still a lesson file.
    std::string d = WriteKeyedLesson("d.EDU", 3);
    {
        // Opened for reading as well as writing, because writing alone would empty the file. The
        // 12 zero bytes from offset 8 cover three fields of four bytes, and the records behind the
        // head stay as they were.
        std::fstream f(d, std::ios::in | std::ios::out | std::ios::binary);
        const char zero[12] = {0};
        f.seekp(8);
        f.write(zero, 12);  // Time, PackCnt, CRC
    }
    // Takes the numbers 1 to 1024, so that the search for a free name finds none.
    for (int n = 1; n <= 1024; ++n) WriteAll(dir + "/record/d_" + std::to_string(n) + "(切割).edu", Bytes{'x'});
    auto script = Script(
        {{[&] { return Started(); },
          [&] {
              Choose({d});
              Cmd("Tools", {"TB_LocalFilePlay"});
              ASSERT_TRUE(s.IsLocalPlaying());
              // The count is regained from the records: 3 keys with 4 sounds after each make 15.
              // The length is asked to be above zero, and the stage must have taken over the
              // repaired value, not the zero it first found.
              EXPECT_EQ(HeadField(d, 12), 15u);
              EXPECT_GT(HeadField(d, 8), 0u);
              EXPECT_EQ(info->GetVodLessonInfo().nSeconds, static_cast<int32_t>(HeadField(d, 8)));
              // No name is left: the cut is refused and nothing is written over.
              Cmd("Tools", {"TB_Cut"});
              ASSERT_TRUE(s.PlayBar()->isVisible());
              for (int v : {10, 30}) {
                  s.PlayBar()->Slider()->setValue(v);
                  s.PlayBar()->OnCutMark();
              }
              Cmd("Tools", {"TB_Cut"});
              EXPECT_EQ(BoxesWith("不能切割"), 1u);
              std::ifstream f(dir + "/record/d_1024(切割).edu", std::ios::binary);
              EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "x");
              EXPECT_FALSE(std::filesystem::exists(dir + "/record/d_1025(切割).edu"));
          }},
         // The service's end of the play: the teaching area and its tools again.
         {[&] { return !s.IsLocalPlaying(); },
          [&] {
              EXPECT_EQ(BoxesWith("录制文件播放结束."), 1u);
              EXPECT_FALSE(s.Layout().studentBoardVisible);
              EXPECT_TRUE(s.PlayBar()->isHidden());
              EXPECT_TRUE(s.PlayingFile().empty());
              const auto shows = Panel(CDialogStageEdu::kPanelTools)->Of("initToolsShow");
              EXPECT_EQ(std::stoul(shows.back().args[0].substr(5)) & 0x300FF, 0x30030u);
              Close();
          }}},
        60000);
    s.DoModal();
    EXPECT_FALSE(timedOut);
    // The student board's display thread reads the list until the stage goes.
    stage.reset();
    // Cleared while the hook is still set, so that items left in the list are counted as they are
    // freed. The hook goes next, and the count is read after both.
    g_pVideoListAddition->Clear();
    SetVideoListItemFreeHook(nullptr);
    EXPECT_GE(g_waitingItems.load(), 1);
    if (own) g_pVideoListAddition = nullptr;
    SetSkinFileRoot(std::string());
}

}  // namespace
