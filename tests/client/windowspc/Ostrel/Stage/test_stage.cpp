// One lesson stage in the test process, with recording panels, against the
// fake web service and the fake message server: the opening and its log-on
// answers, the panels' loading and the first show, the chat queue, server
// events, the notices, the exit questions and the tear-down, and the seats.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "KRStageFixture.h"
#include "KRTestChild.h"
#include "KRTestOpener.h"
#include "AutoUpdate.h"
#include "KRTermMsgRecord.h"
#include "NoteBlackBroad.h"
#include "NoteImageManager.h"
#include "NoteRemoteMessage.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

namespace {

using namespace std::chrono_literals;

class StageRun : public StageTest {
protected:
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
    void SetUp() override {
        StageTest::SetUp();
        krtest::OpenerStandIn::Reset();
    }

    // Opens a stage for `uid`, runs `steps` once it has started (or, with
    // `atStart` false, from the beginning), and returns DoModal's result.
    int Run(std::vector<Step> steps) {
        CDialogStageEdu& s = NewStage();
        auto script = Script(std::move(steps));
        return s.DoModal();
    }
    bool Started() const { return stage && stage->StartupDone(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("chat:", 0) == 0) out.push_back(e.substr(5));
        return out;
    }
    bool HasLine(const std::string& text) const {
        const auto l = Lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    int CountEvent(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> out;
        for (const auto& b : info->boxes) out.push_back(b.text);
        return out;
    }
};

// The log-on's answers: opened, forced after -81 and Yes, given up after
// -81 and No or another refusal; the stage is the one instance and the
// application's stage only while it exists.
TEST_F(StageRun, OpensOnTheServersAnswer) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    EXPECT_EQ(CDialogStageEdu::GetInstance(), nullptr);
    const struct {
        const char* name;
        int result;    // the server's answer to the first log-on
        int answer81;  // the answer to the -81 question
        bool opens;
        int logons;
        const char* box;
    } cases[] = {
        {"accepted", 0, 0, true, 1, nullptr},
        {"-81 yes", -81, 6, true, 2, "账号已在别处登录，您是否要强制登录？"},
        {"-81 no", -81, 7, false, 1, "账号已在别处登录，您是否要强制登录？"},
        {"-91", -91, 0, false, 1, "演播室房间已经满了!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info->boxes.clear();
        events.clear();
        ASSERT_TRUE(wire.Control("logon-result " + std::to_string(c.result)));
        // The log-ons the server saw (their request words, 1 forced); the
        // forced one that a Yes sends is accepted.
        std::vector<uint16_t> words;
        info->onBox = [&](const std::string& text) {
            if (text.find("账号已在别处登录") == std::string::npos) return;
            uint16_t w = 9;
            if (wire.NextRequest(1, 5000, &w)) words.push_back(w);
            wire.Control("logon-result 0");
        };
        info->answers = {{"账号已在别处登录", c.answer81}, {"确定要离开本课时", 6}};
        CDialogStageEdu* during = nullptr;
        CStageJsIFace* registered = nullptr;
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     during = CDialogStageEdu::GetInstance();
                                     registered = app->GetStage();
                                     Close();
                                 }}});
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_EQ(Saw("shown"), c.opens);
        if (c.opens) {
            EXPECT_EQ(during, stage.get());
            EXPECT_EQ(registered, static_cast<CStageJsIFace*>(stage.get()));
        } else {
            EXPECT_TRUE(Saw("progress:close"));
            EXPECT_FALSE(stage->isVisible());
        }
        for (uint16_t w = 9; words.size() < static_cast<size_t>(c.logons) && wire.NextRequest(1, 5000, &w);)
            words.push_back(w);
        ASSERT_EQ(words.size(), static_cast<size_t>(c.logons));
        EXPECT_EQ(words.front(), 0);
        EXPECT_EQ(words.back(), c.result == -81 && c.opens ? 1 : 0);
        if (c.box) {
            ASSERT_FALSE(info->boxes.empty());
            EXPECT_EQ(info->boxes[0].text, c.box);
            EXPECT_EQ(info->boxes[0].caption, "信息提示");
        }
        stage.reset();
        EXPECT_EQ(CDialogStageEdu::GetInstance(), nullptr);
        EXPECT_EQ(app->GetStage(), nullptr);
        ASSERT_TRUE(wire.Control("logon-result 0"));
        if (!c.opens) {
            EXPECT_FALSE(wire.NextRequest(1, 300)) << "no second log-on";
        }
    }
}

// A server that finds the client too old: the web root opens in the
// browser, the updater starts forced, and the stage closes unshown.
TEST_F(StageRun, IncompatibleVersionStartsTheUpdaterAndClosesTheStage) {
    OpenAs(kTeacher);
    const std::string updFolder = dir + "/upd";
    ASSERT_EQ(mkdir(updFolder.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cp '" + std::string(KR_FAKE_UPDATER) + "' '" + updFolder + "/KRUpdate'").c_str()), 0);
    SetUpdateFolder(updFolder);
    const std::string out = dir + "/updater-args";
    setenv("KR_UPDATER_OUT", out.c_str(), 1);
    member.SetWebRoot("http://school.example/");
    info->SetWebUpdateUrlPrefix("https://127.0.0.1:1/upd");
    ASSERT_TRUE(wire.Control("logon-result -55"));
    EXPECT_EQ(Run({}), CDialogStageEdu::IDCANCEL);
    EXPECT_FALSE(Saw("shown"));
    ASSERT_FALSE(info->boxes.empty());
    EXPECT_EQ(info->boxes[0].text, "客户端版本与服务器不兼容，更新客户端或者重新下载安装!");
    EXPECT_EQ(krtest::OpenerStandIn::Args(), (std::vector<std::string>{"1", "http://school.example"}));
    ASSERT_TRUE(krtest::WaitFor([&] { return access(out.c_str(), F_OK) == 0; }, 10s));
    const std::string got = krtest::ReadFile(out);
    std::vector<std::string> args;
    for (size_t at = 0; at < got.size();) {
        const size_t end = got.find('\0', at);
        args.push_back(got.substr(at, end - at));
        at = end == std::string::npos ? got.size() : end + 1;
    }
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 4),
              (std::vector<std::string>{"Tavren", "https://127.0.0.1:1/upd", "/force"}));
    unsetenv("KR_UPDATER_OUT");
    SetUpdateFolder("");
}

// What arrives while the opening waits for the server is handled after it,
// in its order; after a failed log-on it is freed unread.
TEST_F(StageRun, EventsOfTheLogOnWaitForTheOpening) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    for (int result : {0, -91}) {
        SCOPED_TRACE(result);
        events.clear();
        ASSERT_TRUE(wire.Control("logon-result " + std::to_string(result)));
        CDialogStageEdu& s = NewStage();
        s.SetEventSink([this](const std::string& e) {
            events.push_back(e);
            if (e == "progress:正在登录消息服务器...")
                for (const char* t : {"第一", "第二"}) PostSystemTextToMainWnd(krgui::NewHeapText(t));
        });
        auto script = Script({{[&] { return Started(); }, [&] { Close(); }}});
        s.DoModal();
        if (result == 0) {
            const int init = IndexOf("init end");
            ASSERT_GE(init, 0);
            EXPECT_GT(IndexOf("chat:第一"), init);
            EXPECT_GT(IndexOf("chat:第二"), IndexOf("chat:第一"));
        } else {
            EXPECT_TRUE(Lines().empty());
        }
        stage.reset();
    }
}

TEST_F(StageRun, MicGainKeepsOneToThirtyTwo) {
    CDialogStageEdu& s = NewStage();
    for (auto [in, out] : {std::pair{0, 4}, {1, 1}, {16, 16}, {32, 32}, {33, 4}, {255, 4}}) {
        s.SetMicGain(static_cast<uint8_t>(in));
        EXPECT_EQ(g_nMicGain.load(), out) << in;
    }
}

// An interfering program is asked about through the lesson object's box;
// answered No it keeps running.
TEST_F(StageRun, InterferingProgramQuestionAnsweredNo) {
    OpenAs(kStudent);
    const std::string standIn = dir + "/Thunder.exe";
    ASSERT_EQ(std::system(("cp '" + std::string(KR_FAKE_UPDATER) + "' '" + standIn + "'").c_str()), 0);
    KRChildProcess thunder;
    ASSERT_TRUE(thunder.Start({standIn, "--wait"}, nullptr));
    info->answers = {{"确定要离开本课时", 1}};
    Run({{[&] { return Started(); }, [&] { Close(); }}});
    ASSERT_EQ(info->interfering.size(), 1u);
    EXPECT_NE(info->interfering[0].find("迅雷"), std::string::npos) << info->interfering[0];
    EXPECT_EQ(thunder.Wait(100ms), -1);
    thunder.Kill(SIGKILL);
}

// The four counted pages load one after another and bring the window up
// once; the room page hears the progress texts in order, then "close30".
TEST_F(StageRun, PanelsLoadOnceAndTheWindowComesUp) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    bool visibleEarly = false;
    CDialogStageEdu& s = NewStage();
    s.SetEventSink([&](const std::string& e) {
        events.push_back(e);
        if (e == "pages left 1") visibleEarly = stage->isVisible();
    });
    auto script = Script(
        {{[&] { return Saw("progress:close30"); },
          [&] {
              // A second chat load and the late-pages timer change nothing.
              krtest::RecordingPanelFactory::PostChatLoaded(stage->GetSafeHwnd());
          }},
         {[&] { return Saw("msgPageLoadOk") && events.size() > 0; },
          [&] {
              for (int i = 0; i < 2; ++i) {
                  char* list = krgui::NewHeapText("1001:Alice|2001:Bob");
                  PostMainWndMessage(WM_UPDATE_MEDIA_RECORD, 9, reinterpret_cast<LPARAM>(list), krgui::FreeHeapText);
              }
          }},
         {[&] { return !Panel(CDialogStageEdu::kPanelMemberList)->Of("dispStudentList").empty(); },
          [&] { QTimer::singleShot(KRGetTiming().stagePagesLateMs + 200, [this] { Close(); }); }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Saw("pages left 1"));
    EXPECT_FALSE(visibleEarly);
    for (int left : {3, 2, 1, 0}) EXPECT_EQ(CountEvent("pages left " + std::to_string(left)), 1) << left;
    EXPECT_EQ(CountEvent("all pages loaded"), 1);
    EXPECT_EQ(CountEvent("msgPageLoadOk"), 1);
    // Member list, bulletin and tools, in that order, each once.
    std::vector<std::string> pages;
    for (int id : {CDialogStageEdu::kPanelMemberList, CDialogStageEdu::kPanelBulletin, CDialogStageEdu::kPanelTools})
        for (const auto& n : Panel(id)->navigations)
            if (n != "about:blank") pages.push_back(n.substr(n.rfind('/') + 1));
    EXPECT_EQ(pages, (std::vector<std::string>{"MemberList.html", "Bulletin.html", "Tools.html"}));
    std::vector<std::string> progress;
    for (const auto& e : events)
        if (e.rfind("progress:", 0) == 0) progress.push_back(e.substr(9));
    EXPECT_EQ(progress, (std::vector<std::string>{"正在初始化窗口...", "正在登录消息服务器...", "正在进入课堂...",
                                                  "正在加载窗口资源...", "启动完成...", "close30"}));
    // The same list (from the web service's answer and twice from the test)
    // reaches each page once.
    const auto lists = Panel(CDialogStageEdu::kPanelMemberList)->Of("dispStudentList");
    EXPECT_EQ(std::count_if(lists.begin(), lists.end(),
                            [](const krtest::PanelCall& c) {
                                return c.args == std::vector<std::string>{"1001:Alice|2001:Bob"};
                            }),
              1);
    const auto chatLists = Chat()->Of("dispStudentList");
    EXPECT_EQ(std::count_if(chatLists.begin(), chatLists.end(),
                            [](const krtest::PanelCall& c) {
                                return c.args == std::vector<std::string>{"2001", "1001:Alice|2001:Bob"};
                            }),
              1);
    // Resource 99 is absent here: the program's own chat page serves, told
    // how its user sends.
    EXPECT_EQ(factory.chatUrl.rfind("file://", 0), 0u) << factory.chatUrl;
    const std::string ownPage = "/html/stage/Chat.html?sendMode=";
    ASSERT_NE(factory.chatUrl.find(ownPage), std::string::npos) << factory.chatUrl;
    EXPECT_EQ(factory.chatUrl.size(), factory.chatUrl.find(ownPage) + ownPage.size() + 1) << factory.chatUrl;
}

// Pages that never load: the window still comes up, once, when they are late.
TEST_F(StageRun, LatePagesStillBringTheWindowUp) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    factory.autoLoad = false;
    Run({{[&] { return Saw("shown"); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(CountEvent("all pages loaded"), 1);
    EXPECT_EQ(stage->LoadedWebPageCount(), 4);
}

// Lines within the flush period reach the page in one call; a failed call
// keeps them for the next; member texts reach it escaped.
TEST_F(StageRun, ChatLinesBatchAndSurviveAFailedFlush) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    KRTimingProfile t = KRGetTiming();
    t.stageFlushChatMs = 300;
    KRSetTiming(t);
    const auto flushes = [&] {
        std::vector<std::string> out;
        for (const auto& c : Chat()->Of("dispMsgVBArray")) out.push_back(c.args[0]);
        return out;
    };
    const auto holding = [&](const std::string& text) {
        std::vector<size_t> at;
        const auto all = flushes();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) at.push_back(i);
        return at;
    };
    Run({{[&] { return Started(); }, [&] { stage->AddSystemLine("一"); }},
         {[&] { return !holding("\"一\"").empty(); },
          [&] {
              stage->AddSystemLine("二");
              stage->AddSystemLine("三");
          }},
         {[&] { return !holding("\"二\"").empty(); },
          [&] {
              Chat()->failFlushes = 1;
              stage->AddChatLine("<script>x()</script><br>", 3001, "<b>某</b>", nullptr, 0, 0);
          }},
         {[&] { return holding("&lt;script").size() == 2; }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    const auto all = flushes();
    EXPECT_EQ(holding("\"二\""), holding("\"三\""));
    EXPECT_EQ(holding("\"二\"").size(), 1u);
    // The failed flush and its retry carry the same line, one after the other.
    const auto failed = holding("&lt;script");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1], failed[0] + 1);
    EXPECT_EQ(all[failed[0]], all[failed[1]]);
    EXPECT_NE(all[failed[1]].find("&lt;script&gt;x()&lt;/script&gt;<br>"), std::string::npos) << all[failed[1]];
    EXPECT_NE(all[failed[1]].find("&lt;b&gt;某&lt;/b&gt;"), std::string::npos) << all[failed[1]];
    EXPECT_EQ(all[failed[1]].find("<script>"), std::string::npos);
}

// Server events on a teacher's stage, each with the line it writes and its
// effect; unknown members change nothing.
TEST_F(StageRun, ServerEventsOfMembersAndTheRoom) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    CRoomMember* bob = info->AddMember(kStudent, "Bob", 0);
    ASSERT_NE(bob, nullptr);
    const std::string role = bob->GetRoleName();
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              // Status lines 0 to 4; the student being answered switching over.
              const char* words[] = {"上线", "下线", "进入教室", "离开教室", "离开提问区"};
              for (int st = 0; st <= 4; ++st) {
                  s.ShowMemberStatusLine(kStudent, st);
                  EXPECT_TRUE(HasLine(role + " Bob " + words[st] + ".")) << st;
              }
              info->SetStudentUidInAsking(kStudent);
              info->SetAskActive(false);
              s.ShowMemberStatusLine(kStudent, 2);
              EXPECT_TRUE(HasLine(role + " Bob 切换连接成功."));
              info->SetStudentUidInAsking(0xFFFFFFFFu);
              const size_t lines = Lines().size();
              s.ShowMemberStatusLine(9999, 0);
              s.WindowProc(IOM_MEMBER_ONLINE, 9999, 0);
              EXPECT_EQ(Lines().size(), lines) << "an unknown member writes nothing";

              // The room status byte and the teacher's allow-start.
              const struct {
                  int status;
                  int before;
                  bool after;
              } statuses[] = {{0, 0, true}, {2, 0, true}, {3, 0, false}, {4, 1, true}, {5, 1, false}, {9, 1, false}};
              for (const auto& r : statuses) {
                  info->SetTeacherAllowStart(r.before != 0);
                  s.WindowProc(IOM_ROOM_STATUS, kRoom, r.status);
                  EXPECT_EQ(info->GetTeacherAllowStart(), r.after) << r.status;
                  EXPECT_EQ(info->GetRoomStatus(), r.status) << r.status;
              }

              // Seat and student changes take a known member off his seat.
              for (UINT m : {IOM_SEAT_CHANGE, IOM_STUDENT_CHANGE}) {
                  bob->SetPresent(true);
                  s.WindowProc(m, kStudent, 0);
                  EXPECT_FALSE(bob->byStatusFlags & CRoomMember::STATUS_PRESENT) << m;
                  s.WindowProc(m, 9999, 0);  // nothing to do
              }

              // Active members marked.
              bob->SetActive(false);
              uint32_t ids[] = {kStudent, kTeacher};
              s.WindowProc(IOM_ACTIVE_MEMBERS, sizeof ids,
                           reinterpret_cast<LPARAM>(NewActiveMemberIds(sizeof ids, reinterpret_cast<uint8_t*>(ids))));
              EXPECT_TRUE(bob->IsActive());

              // The teacher leaving is not announced on his own client.
              s.WindowProc(IOM_MEMBER_OFFLINE, kTeacher, 0);
              EXPECT_FALSE(HasLine("老师：Alice 离开教室。"));
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// A student's client announces the teacher leaving, and shows him on the
// chat page when he is marked active.
TEST_F(StageRun, StudentSeesTheTeacherComeAndGo) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    Run({{[&] { return Started(); }, [&] {
              CRoomMember* alice = info->GetTeacherMember();
              ASSERT_NE(alice, nullptr);
              alice->SetActive(true);
              stage->WindowProc(WM_MEMBERS_MARKED, 255, 0);
              const auto shown = Chat()->Of("setTeacher");
              ASSERT_FALSE(shown.empty());
              EXPECT_EQ(shown.back().args, (std::vector<std::string>{"1001", "Alice"}));
              stage->WindowProc(IOM_MEMBER_OFFLINE, kTeacher, 0);
              EXPECT_TRUE(HasLine("老师：Alice 离开教室。"));
              EXPECT_EQ(Chat()->Of("setTeacher").back().args, (std::vector<std::string>{"", ""}));
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// The exit questions by role, lesson state and answers: the boxes in their
// order, whether the stage closed, and whether the lesson's end was asked.
TEST_F(StageRun, LeavingAsksByRoleAndLessonState) {
    const struct {
        const char* name;
        uint32_t uid;
        int state;
        std::vector<std::pair<std::string, int>> answers;
        int pageAnswer;
        std::vector<std::string> boxes;
        bool closes;
        bool endAsked;
    } cases[] = {
        {"student OK", kStudent, 0, {{"确定要离开本课时", 1}}, 0, {"确定要离开本课时？"}, true, false},
        {"student Cancel", kStudent, 2, {{"确定要离开本课时", 2}}, 0, {"确定要离开本课时？"}, false, false},
        {"teacher before class Yes", kTeacher, 0, {{"确定要离开本课时", 6}}, 0, {"确定要离开本课时？"}, true, false},
        {"teacher before class No", kTeacher, 0, {{"确定要离开本课时", 7}}, 0, {"确定要离开本课时？"}, false, false},
        {"teacher trial Yes", kTeacher, 1, {{"当前正在试讲", 6}}, 0,
         {"当前正在试讲，退出将结束试讲。\n确定退出并结束试讲吗？"}, true, true},
        {"teacher trial No", kTeacher, 1, {{"当前正在试讲", 7}}, 0,
         {"当前正在试讲，退出将结束试讲。\n确定退出并结束试讲吗？"}, false, false},
        {"teacher in class, lesson over", kTeacher, 2, {{"您想怎样退出", 6}}, 6, {"当前正在上课，您想怎样退出呢？"},
         true, true},
        {"teacher in class, page says no", kTeacher, 2, {{"您想怎样退出", 6}}, 7, {"当前正在上课，您想怎样退出呢？"},
         false, false},
        {"teacher in class, leaving for now", kTeacher, 2, {{"您想怎样退出", 7}}, 0,
         {"当前正在上课，您想怎样退出呢？"}, true, false},
        {"teacher in class, cancel", kTeacher, 2, {{"您想怎样退出", 2}}, 0, {"当前正在上课，您想怎样退出呢？"}, false,
         false},
    };
    uint32_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (opened != c.uid) {
            info->ClearAll();
            OpenAs(c.uid);
            opened = c.uid;
        }
        info->SetLessonState(static_cast<uint8_t>(c.state));
        info->answers = c.answers;
        info->boxes.clear();
        events.clear();
        timedOut = false;
        int pages = 0;
        CDialogStageEdu& s = NewStage();
        s.EndLessonPage() = [&] {
            ++pages;
            return c.pageAnswer;
        };
        std::vector<std::string> asked;
        bool stayed = false;
        auto script = Script({{[&] { return Started(); }, [&] { Close(); }},
                              {[&] { return Saw("close refused"); },
                               [&] {
                                   asked = BoxTexts();
                                   stayed = stage->isVisible() && !Saw("hidden");
                                   // Leave for good: a lost connection always may.
                                   stage->SetForcedOffline(2);
                                   Close();
                               }}});
        s.DoModal();
        if (!Saw("close refused")) asked = BoxTexts();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(asked, c.boxes);
        EXPECT_EQ(!stayed, c.closes);
        EXPECT_EQ(Saw("end-lesson"), c.endAsked);
        EXPECT_EQ(pages, c.pageAnswer ? 1 : 0);
        if (!info->boxes.empty()) {
            EXPECT_EQ(info->boxes[0].caption, c.state == 2 && c.uid == kTeacher ? "退出上课@10@课上完了;临时退出"
                                              : c.state == 1 && c.uid == kTeacher ? "结束试讲退出"
                                                                                  : "确认退出");
        }
        stage.reset();
    }
}

// The tear-down of a closing stage in its order; only the lesson-file
// service the program started is ended; OnOK and OnCancel do nothing while
// the stage is open.
TEST_F(StageRun, TearDownInOrderEndsOnlyOurService) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    // Same-named processes of the user that are not ours.
    std::vector<std::unique_ptr<KRChildProcess>> decoys;
    for (const char* name : {"LessonFileService", "ffmpeg"}) {
        const std::string path = dir + "/" + name;
        ASSERT_EQ(std::system(("cp '" + std::string(KR_FAKE_UPDATER) + "' '" + path + "'").c_str()), 0);
        decoys.push_back(std::make_unique<KRChildProcess>());
        ASSERT_TRUE(decoys.back()->Start({path, "--wait"}, nullptr));
    }
    // The service the program starts: a script that waits to be ended.
    ASSERT_EQ(mkdir((dir + "/svc").c_str(), 0700), 0);
    const std::string service = dir + "/svc/LessonFileService";
    std::ofstream(service) << "#!/bin/sh\nexec sleep 60\n";
    ASSERT_EQ(chmod(service.c_str(), 0700), 0);
    CLessonFileServiceControl& control = CLessonFileServiceControl::GetInstance();
    control.SetServiceProgram(service);
    pid_t pid = 0;
    Run({{[&] { return Started(); },
          [&] {
              ASSERT_EQ(control.StartLessonFileService(), 1);
              pid = control.ServicePid();
              stage->OnOK();
              stage->OnCancel();
              EXPECT_FALSE(Saw("modal:end"));
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    const std::vector<std::string> order = {"video-show-off", "room-choice",  "hidden", "quit",
                                            "student-list-del", "logoff", "frames-cleared", "qbmax"};
    int last = -1;
    for (const auto& e : order) {
        const int at = IndexOf(e);
        EXPECT_GT(at, last) << e;
        last = at;
    }
    EXPECT_EQ(g_bQuit.load(), 1);
    EXPECT_TRUE(wire.WaitLine("LOGOFF", 5000));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(control.ServicePid(), 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the service ended and was reaped";
    for (auto& d : decoys) EXPECT_EQ(d->Wait(100ms), -1) << "a process that is not ours lives on";
    control.SetServiceProgram("");
}

// Payload-carrying messages without a handler, unknown numbers, and a
// custom message without payload are freed (the sanitizers check); a member
// gone before its notice changes nothing; a message after the stage is gone
// stays with its poster.
TEST_F(StageRun, MessagesAreFreedAndStaleOnesChangeNothing) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    HWND handle = 0;
    size_t teacherCalls = 0;
    Run({{[&] { return Started(); },
          [&] {
              handle = stage->GetSafeHwnd();
              PostMainWndMessage(0x7F31, 1, 2);
              PostMainWndMessage(IOM_MEMBER_VALUE, 1, 2);
              PostMainWndMessage(WM_VIDEO_STATIC_CLICK, 0, 0);
              PostMainWndMessage(WM_MEDIA_FILE_DOWNLOADED, 7, reinterpret_cast<LPARAM>(new CRoomResItem),
                                 krgui::FreeDelete<CRoomResItem>);
              PostMainWndMessage(IOM_CUSTOM_MESSAGE, 24, reinterpret_cast<LPARAM>(NewCustomMsgRecord(5, 1, 2, 3, 0, nullptr)));
              const char text[] = "hello";
              PostMainWndMessage(IOM_TEXT_MESSAGE, 24,
                                 reinterpret_cast<LPARAM>(NewTextMessageRecord(1, 5, 0, 0, text, sizeof text)));
              PostMainWndMessage(WM_FTP_PROGRESS, 6, reinterpret_cast<LPARAM>(new FtpItem));
              PostMainWndMessage(WM_FTP_PROGRESS, 5, reinterpret_cast<LPARAM>(krgui::NewHeapText("err")));
              // A teacher-kind member removed before its notice is handled.
              CRoomMember* gone = info->AddMember(3001, "Carol", 0);
              gone->byKind = MEMBER_KIND_TEACHER;
              gone->SetActive(true);
              teacherCalls = Chat()->Of("setTeacher").size();
              PostMsgWndMessage(WM_MEMBER_CHANGED, 3001, reinterpret_cast<LPARAM>(gone));
              ASSERT_TRUE(info->RemoveMember(3001));
          }},
         {[&] { return true; }, [&] { krtest::ProcessQueued(); }},
         {[&] { return true; }, [&] {
              EXPECT_EQ(Chat()->Of("setTeacher").size(), teacherCalls);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    stage.reset();
    char* text = krgui::NewHeapText("late");
    EXPECT_EQ(krgui::PostMessage(handle, WM_SYS_TEXT_MSG, 0, reinterpret_cast<LPARAM>(text), krgui::FreeHeapText), 0);
    EXPECT_EQ(PostSystemTextToMainWnd(text), 0);
    krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
}

// Links from the panels: only web and FTP addresses reach the opener.
TEST_F(StageRun, OpenUrlHandsOnlyWebAndFtpToTheOpener) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    Run({{[&] { return Started(); }, [&] {
              const struct {
                  const char* url;
                  LRESULT result;
              } cases[] = {{"HTTP://a", 1},     {"ftp://a", 1},      {"about:blank", 0},
                           {"httpx://a", 0},    {"mailto:a@b", 0},   {"file:///etc", 0}};
              for (const auto& c : cases) {
                  krtest::OpenerStandIn::Reset();
                  EXPECT_EQ(SendMainWndMessage(WM_OPEN_URL, 0, reinterpret_cast<LPARAM>(c.url)), c.result) << c.url;
                  const auto args = krtest::OpenerStandIn::Args();
                  if (c.result)
                      EXPECT_EQ(args, (std::vector<std::string>{"1", c.url})) << c.url;
                  else
                      EXPECT_TRUE(args.empty()) << c.url;
              }
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// The seats: bound to seats 0 and 1, laid out by the table, and drawn in the
// stage's colours.
TEST_F(StageRun, SeatsAreBoundLaidOutAndDrawn) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              EXPECT_EQ(s.TeacherPanel()->GetSeat(), info->GetVentrelSeatByPosition(0));
              EXPECT_EQ(s.StudentPanel()->GetSeat(), info->GetVentrelSeatByPosition(1));
              s.resize(1000, 600);
              krtest::ProcessQueued();
              s.ApplyLayout();
              EXPECT_EQ(s.TeacherPanel()->geometry(), QRect(0, 0, 251, 218));
              EXPECT_EQ(Panel(CDialogStageEdu::kPanelMemberList)->Widget()->geometry(), QRect(0, 218, 251, 382));
              EXPECT_EQ(Chat()->Widget()->geometry(), QRect(251, 438, 528, 162));
              const auto heights = Panel(CDialogStageEdu::kPanelMemberList)->Of("setStudentAreaHeight");
              ASSERT_FALSE(heights.empty());
              EXPECT_EQ(heights.back().args, (std::vector<std::string>{"196"}));
              const QImage img = krtest::Render(s.TeacherPanel());
              const VideoStaticLayout l = ComputeVideoStaticLayout(251, 218, 4, 20, false);
              EXPECT_TRUE(krtest::ColorNear(img.pixel(l.outer.left, l.outer.top + 30), qRgb(84, 146, 199)));
              EXPECT_TRUE(krtest::ColorNear(img.pixel(l.fill.left + 1, l.fill.bottom - 2), qRgb(213, 235, 255)))
                  << std::hex << img.pixel(l.fill.left + 1, l.fill.bottom - 2);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// The server telling the room that a member came and went reaches the
// stage as the member's status line and his leaving.
TEST_F(StageRun, AMemberComesAndGoesThroughTheServer) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    CRoomMember* bob = info->AddMember(kStudent, "Bob", 0);
    const std::string role = bob->GetRoleName();
    Run({{[&] { return Started(); }, [&] { ASSERT_TRUE(wire.PushRoomNotice(kTeacher, 1, kStudent, kRoom)); }},
         {[&] { return HasLine(role + " Bob 上线."); },
          [&] {
              bob->SetPresent(true);
              ASSERT_TRUE(wire.PushRoomNotice(kTeacher, 2, kStudent, kRoom));
          }},
         {[&] { return !(bob->byStatusFlags & CRoomMember::STATUS_PRESENT); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
}

}  // namespace

namespace {

// A peer message as the terminal posts it, stamped with `src`.
void PostCustom(CDialogStageEdu& s, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                const std::vector<uint8_t>& payload = {}) {
    s.WindowProc(IOM_CUSTOM_MESSAGE, 0,
                 reinterpret_cast<LPARAM>(NewCustomMsgRecord(src, type, p1, p2, static_cast<uint32_t>(payload.size()),
                                                             payload.empty() ? nullptr : payload.data())));
}

std::vector<uint8_t> Bytes(const std::string& s, bool zero = true) {
    std::vector<uint8_t> out(s.begin(), s.end());
    if (zero) out.push_back(0);
    return out;
}

}  // namespace

// The room's events on a student's stage: each writes its system line, with
// user ids where a member is unknown, and changes the state it names.
TEST_F(StageRun, RoomEventsWriteTheirLines) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              CRoomMember* carol = info->AddMember(2003, "Carol", 0);
              ASSERT_NE(carol, nullptr);
              CRoomMember* alice = info->GetTeacherMember();
              ASSERT_NE(alice, nullptr);
              const std::string ar = alice->GetRoleName(), cr = carol->GetRoleName();
              const struct {
                  UINT message;
                  WPARAM w;
                  LPARAM l;
                  std::string line;  // "" writes nothing
              } rows[] = {
                  {IOM_ROOM_LOCK, kRoom, 1, "课堂(RoomID:88)已锁定."},
                  {IOM_ROOM_LOCK, kRoom, 0, "课堂(RoomID:88)已解锁."},
                  {IOM_ROOM_ROLE_SET, 5, 1 << 8, "课堂的老师已设置为(UID=5)."},
                  {IOM_ROOM_ROLE_SET, 5, 2 << 8, "课堂的编导已设置为(UID=5)."},
                  {IOM_ROOM_ROLE_SET, 5, 3 << 8, "课堂的1号评论员已设置为(UID=5)."},
                  {IOM_ROOM_ROLE_SET, 5, 4 << 8, "课堂的2号评论员已设置为(UID=5)."},
                  {IOM_ROOM_ROLE_SET, 5, 7 << 8, "课堂的未知操作者已设置为(UID=5)."},
                  {IOM_SWITCH_MEMBER_POSI, kTeacher, 2003, "Alice 与 Carol 交换了座席位置."},
                  {IOM_SWITCH_MEMBER_POSI, kTeacher, 9999, "(UID=1001)与(UID=9999)交换了座席位置."},
                  {IOM_MEMBER_REPLACE, 2003, kTeacher, "Carol 被 Alice 替换."},
                  {IOM_MEMBER_REPLACE, 9999, kTeacher, "(UID=9999)被(UID=1001)替换."},
                  {IOM_GUEST_STATUS, 9999, 1, std::string("嘉宾(UID=9999)状态变为 ") + GetOnlineStateName(1) + "."},
                  {IOM_GUEST_STATUS, 2003, 1, cr + " Carol 状态变为 " + GetOnlineStateName(1) + "."},
                  {IOM_GUEST_SPEAK_STATUS, 5, 0x101, "嘉宾说话状态改变,UID=5, Status=1."},
                  {IOM_ENTER_TEST_AREA, kStudent, kTeacher, "我被" + ar + "加入到测试等候区."},
                  {IOM_LEAVE_TEST_AREA, kStudent, 9999, "我被移出测试等候区."},
                  {IOM_ENTER_TEST_AREA, 2003, kTeacher, cr + " Carol 进入测试等候区."},
                  {IOM_LEAVE_TEST_AREA, 9999, kTeacher, "[UID=9999] 移出测试等候区."},
                  {IOM_ASSISTANT_SET, kStudent, kTeacher, "我被" + ar + "指定为课堂助手."},
                  {IOM_ASSISTANT_CANCEL, kStudent, kTeacher, "我被" + ar + "取消了课堂助手."},
                  {IOM_ASSISTANT_SET, kStudent, kStudent, ""},
                  {IOM_ASSISTANT_SET, 2003, kTeacher, ""},
                  {IOM_USER_TYPE_CHANGE, 2003, 0x0201, ""},
              };
              for (const auto& r : rows) {
                  SCOPED_TRACE(testing::Message() << KRWndMessageName(r.message) << " " << r.w << " " << r.l);
                  const size_t before = Lines().size();
                  s.WindowProc(r.message, r.w, r.l);
                  if (r.line.empty()) {
                      EXPECT_EQ(Lines().size(), before);
                  } else {
                      ASSERT_EQ(Lines().size(), before + 1);
                      EXPECT_EQ(Lines().back(), r.line);
                  }
                  if (r.w == kStudent && (r.message == IOM_ENTER_TEST_AREA || r.message == IOM_LEAVE_TEST_AREA)) {
                      EXPECT_EQ(info->IsInTestArea(), r.message == IOM_ENTER_TEST_AREA);
                  }
              }

              // The canvas flag sets bit 2 of the member's seat; the same flag again changes nothing.
              ASSERT_NE(alice->pSeat, nullptr);
              alice->pSeat->byFlags &= static_cast<uint8_t>(~CVentrelSeat::FLAG_CONTROLLED);
              for (uint32_t canvas : {1u, 1u, 0u, 5u}) {
                  s.WindowProc(IOM_MEMBER_CANVAS, 16,
                               reinterpret_cast<LPARAM>(new MemberCanvasRecord{kTeacher, 0, 0, canvas}));
                  EXPECT_EQ((alice->pSeat->byFlags & CVentrelSeat::FLAG_CONTROLLED) != 0, canvas == 1) << canvas;
              }
              s.WindowProc(IOM_MEMBER_CANVAS, 16, reinterpret_cast<LPARAM>(new MemberCanvasRecord{9999, 0, 0, 1}));
              // Media control records of every action, known or not, are freed (sanitizers).
              for (uint8_t action = 0; action <= 4; ++action)
                  s.WindowProc(IOM_MEDIA_CONTROL, 16,
                               reinterpret_cast<LPARAM>(new MediaControlRecord{kTeacher, 7, 1, action, 0, {0, 0}}));

              // Chat: "[私聊]" only on a text packet addressed to us.
              const uint32_t dsts[] = {kStudent, 0};
              for (uint32_t dst : dsts)
                  for (uint32_t kind : {1u, 2u}) {
                      auto* rec = new TextMessageRecord{kind, kTeacher, dst, 0, krgui::NewHeapText("你好"),
                                                        krgui::NewHeapText("Alice")};
                      s.WindowProc(IOM_TEXT_MESSAGE, 24, reinterpret_cast<LPARAM>(rec));
                      EXPECT_EQ(Lines().back(), "你好");
                  }
          }},
         {[&] { return stage->QueuedChatLines() == 0; }, [&] {
              int tagged = 0;
              for (const auto& c : Chat()->Of("dispMsgVBArray"))
                  for (size_t at = c.args[0].find("[私聊]"); at != std::string::npos;
                       at = c.args[0].find("[私聊]", at + 1))
                      ++tagged;
              EXPECT_EQ(tagged, 1);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// Peer messages on a student's stage: a kind only the teacher sends is
// acted on from the teacher and dropped from anyone else, and texts come
// out of their GBK payloads within their length.
TEST_F(StageRun, StudentActsOnlyOnTheTeachersMessages) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}, {"展示并控制您的桌面", 7}};
    constexpr uint32_t kForger = 2003;
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              info->AddMember(kForger, "Carol", 0);
              const int gain = g_nMicGain.load();
              const auto bulletin = [&] { return Panel(CDialogStageEdu::kPanelBulletin)->Of("modiBulletin"); };
              const auto tools = [&] { return Panel(CDialogStageEdu::kPanelTools)->Of("doCall"); };
              const size_t boxes = info->boxes.size();
              const size_t toolCalls = tools().size();

              // The forger first: nothing changes.
              PostCustom(s, kForger, CUSTOM_MSG_SET_MIC_GAIN, 255, 0);
              PostCustom(s, kForger, CUSTOM_MSG_BULLETIN_CHANGED, 0, 0, Bytes("<b>x</b>"));
              PostCustom(s, kForger, CUSTOM_MSG_IGNORE_ASK, kStudent, 0);
              PostCustom(s, kForger, CUSTOM_MSG_LESSON_END, 0, 3);
              PostCustom(s, kForger, CUSTOM_MSG_SCREEN_CONTORL, 1, 0);
              PostCustom(s, 9999, CUSTOM_MSG_LESSON_BEGIN, 0, 2);
              EXPECT_EQ(g_nMicGain.load(), gain);
              EXPECT_TRUE(bulletin().empty());
              EXPECT_FALSE(HasLine("老师放弃了您之前的提问。"));
              EXPECT_FALSE(HasLine("课时【一次函数】已下课."));
              EXPECT_FALSE(HasLine("课时【一次函数】已开始上课."));
              EXPECT_EQ(info->boxes.size(), boxes);
              EXPECT_EQ(tools().size(), toolCalls);

              // The same from the teacher.
              PostCustom(s, kTeacher, CUSTOM_MSG_SET_MIC_GAIN, 255, 0);
              EXPECT_EQ(g_nMicGain.load(), 32);
              PostCustom(s, kTeacher, CUSTOM_MSG_SET_MIC_GAIN, 0, 0);
              EXPECT_EQ(g_nMicGain.load(), 1);
              // "公告" in GBK, with bytes after its zero that are not read.
              PostCustom(s, kTeacher, CUSTOM_MSG_BULLETIN_CHANGED, 0, 0, {0xB9, 0xAB, 0xB8, 0xE6, 0, 'z'});
              ASSERT_EQ(bulletin().size(), 1u);
              EXPECT_EQ(bulletin()[0].args, (std::vector<std::string>{"公告"}));
              PostCustom(s, kTeacher, CUSTOM_MSG_IGNORE_ASK, kStudent, 0);
              EXPECT_TRUE(HasLine("老师放弃了您之前的提问。"));
              PostCustom(s, kTeacher, CUSTOM_MSG_LESSON_BEGIN, 0, 2);
              EXPECT_TRUE(HasLine("课时【一次函数】已开始上课."));
              PostCustom(s, kTeacher, CUSTOM_MSG_LESSON_END, 0, 1);
              EXPECT_TRUE(HasLine("课时【一次函数】已结束试讲."));
              ASSERT_EQ(tools().size(), toolCalls + 2);
              EXPECT_EQ(tools()[toolCalls].args, (std::vector<std::string>{"local_file_play", "disable"}));
              EXPECT_EQ(tools()[toolCalls + 1].args, (std::vector<std::string>{"local_file_play", "normal"}));
              PostCustom(s, kTeacher, CUSTOM_MSG_PLAY_SOUND, 0x10000 + 700, 0);
              EXPECT_EQ(s.MediaVolume(), 700);
              PostCustom(s, kTeacher, CUSTOM_MSG_STUDENT_LIST, 0, 0, Bytes("1001:Alice|2001:Bob|2003:Carol", false));
              EXPECT_EQ(Panel(CDialogStageEdu::kPanelMemberList)->Of("dispStudentList").back().args,
                        (std::vector<std::string>{"1001:Alice|2001:Bob|2003:Carol"}));
              PostCustom(s, kTeacher, CUSTOM_MSG_SCREEN_CONTORL, 1, 0);
              ASSERT_EQ(info->boxes.size(), boxes + 1);
              EXPECT_EQ(info->boxes.back().caption, "询问@20");

              // An invitation: the text by its question record.
              info->answers.push_back({"音视频连线邀请", 7});
              std::vector<uint8_t> link = {5};
              for (uint8_t b : Bytes("Bob")) link.push_back(b);
              for (uint8_t b : Bytes("why")) link.push_back(b);
              PostCustom(s, kTeacher, CUSTOM_MSG_AV_LINK_INVITE, 1, 42, link);
              EXPECT_TRUE(HasLine("老师发出音视频连线邀请，\n来回答您的提问：why"));
              EXPECT_EQ(info->boxes.back().caption, "允许音视频连线@16");
              PostCustom(s, kTeacher, CUSTOM_MSG_AV_LINK_INVITE, 1, 0);
              EXPECT_TRUE(HasLine("老师发出音视频连线邀请，来与您对话。"));
              // A link payload without its terminators is dropped.
              const size_t lines = Lines().size();
              PostCustom(s, kTeacher, CUSTOM_MSG_AV_LINK_INVITE, 1, 42, {5, 'B', 'o', 'b'});
              EXPECT_EQ(Lines().size(), lines);

              PostCustom(s, kTeacher, CUSTOM_MSG_ALLOW_ASK, 0, 1);
              EXPECT_TRUE(HasLine("现在允许提问啦."));
              PostCustom(s, kTeacher, CUSTOM_MSG_ALLOW_ASK, 0, 0x100);
              EXPECT_TRUE(HasLine("现在禁止提问,请专心听讲."));

              // The teacher answers Carol: the line and the ask state on every stage.
              const std::vector<uint8_t> carol = {5, 'C', 'a', 'r', 'o', 'l', 0, 'w', 'h', 'y', 0};
              PostCustom(s, kForger, CUSTOM_MSG_TEACHER_ANSWER_BEGIN, kStudent, 7, carol);
              EXPECT_NE(info->GetStudentUidInAsking(false), kStudent) << "a student cannot start an answer";
              PostCustom(s, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_BEGIN, kForger, 42, carol);
              EXPECT_TRUE(HasLine("老师开始回答学员 Carol 的问题：why"));
              EXPECT_EQ(info->GetStudentUidInAsking(false), kForger);
              EXPECT_EQ(info->GetAskRecordId(), 42u);

              // The end of an answer, with and without a name.
              PostCustom(s, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_END, kForger, 1, {0, 'C', 'a', 'r', 'o', 'l', 0});
              EXPECT_TRUE(HasLine("老师回答完学员 Carol 的提问."));
              EXPECT_EQ(info->GetStudentUidInAsking(false), 0u);
              EXPECT_EQ(info->GetAskRecordId(), 0u);
              PostCustom(s, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_END, 9999, 0);
              EXPECT_TRUE(HasLine("老师结束与学员 (uid=9999) 的对话."));

              // Every kind from the teacher with no payload, an empty one and
              // one without a zero is read within its length (sanitizers).
              const uint16_t kinds[] = {6, 7, 20, 21, 25, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                        0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x2010, 0x2012, 0x2013, 0x201C,
                                        0x201D};
              for (uint16_t k : kinds) {
                  PostCustom(s, kTeacher, k, 0, 0);
                  PostCustom(s, kTeacher, k, 3, 0, {'a', 'b'});
              }
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// A student's stage hands board messages to its board, which takes them
// only from the teacher, and grants remote input to the teacher while the
// student lets the desktop be controlled.
TEST_F(StageRun, StudentBoardAndRemoteInputGate) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}, {"展示并控制您的桌面", 6}};
    constexpr uint32_t kForger = 2003;
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              info->AddMember(kForger, "Carol", 0);
              CNoteBlackBroad* board = s.StudentBoard();
              ASSERT_NE(board, nullptr);
              board->setGeometry(0, 0, 400, 300);
              board->show();
              // The store may hold pages of an earlier run of the lesson.
              const int before = board->HistoryStore()->GetCount();
              const uint32_t key = 700 + static_cast<uint32_t>(before);
              PostCustom(s, kForger, CUSTOM_MSG_BLACKBROAD_CLEAR, key, 0);
              EXPECT_EQ(board->HistoryStore()->GetCount(), before);
              PostCustom(s, kTeacher, CUSTOM_MSG_BLACKBROAD_CLEAR, key, 0);
              EXPECT_EQ(board->HistoryStore()->GetCount(), before + 1);
              EXPECT_NE(board->HistoryStore()->FindKeyByValue(static_cast<int32_t>(key)), 0);
              ASSERT_NE(s.RemoteGate(), nullptr);
              EXPECT_EQ(s.RemoteGate()->Controller(), 0u);
              PostCustom(s, kTeacher, CUSTOM_MSG_SCREEN_CONTORL, 1, 0);
              EXPECT_EQ(s.RemoteGate()->Controller(), kTeacher);
              PostCustom(s, kTeacher, CUSTOM_MSG_SCREEN_CONTORL, 4, 0);
              EXPECT_EQ(s.RemoteGate()->Controller(), 0u);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// On the teacher's stage answers to an invitation count only from the
// invited student.
TEST_F(StageRun, TeacherTakesLinkAnswersOnlyFromTheInvited) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    Run({{[&] { return Started(); }, [&] {
              CDialogStageEdu& s = *stage;
              info->AddMember(kStudent, "Bob", 0);
              info->AddMember(2003, "Carol", 0);
              std::vector<uint8_t> link = {5};
              for (uint8_t b : Bytes("Bob")) link.push_back(b);
              link.push_back(0);
              s.SetInvitedUid(kStudent);
              PostCustom(s, 2003, CUSTOM_MSG_AV_LINK_INVITE, 3, 0, link);
              EXPECT_FALSE(HasLine("学员 Bob 拒绝了音视频连线邀请。"));
              PostCustom(s, kStudent, CUSTOM_MSG_AV_LINK_INVITE, 3, 0, link);
              EXPECT_TRUE(HasLine("学员 Bob 拒绝了音视频连线邀请。"));
              EXPECT_EQ(info->boxes.back().caption, "邀请被拒绝@10");
              PostCustom(s, kStudent, CUSTOM_MSG_AV_LINK_INVITE, 4, 0, link);
              EXPECT_EQ(info->boxes.back().caption, "邀请无回应@10");
              PostCustom(s, kStudent, CUSTOM_MSG_AV_LINK_INVITE, 2, 0, link);
              EXPECT_TRUE(HasLine("学员 Bob 应邀音视频连线。"));
              // A student's own kinds are not the teacher's to act on.
              const size_t boxes = info->boxes.size();
              PostCustom(s, kTeacher, CUSTOM_MSG_SCREEN_CONTORL, 1, 0);
              EXPECT_EQ(info->boxes.size(), boxes);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// Through the real terminal and the fake message server, which stamps the
// sender: a student's forged gain and desktop request change nothing, the
// teacher's do; the student's answers reach the server addressed to the
// teacher with the invitation's record and payload unchanged.
TEST_F(StageRun, PeerMessagesThroughTheServer) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}, {"展示并控制您的桌面", 7}, {"音视频连线邀请", 6}};
    constexpr uint32_t kForger = 2003;
    std::vector<uint8_t> link = {5};
    for (uint8_t b : Bytes("Bob")) link.push_back(b);
    for (uint8_t b : Bytes("why")) link.push_back(b);
    size_t boxes = 0;
    Run({{[&] { return Started() && stage->IsLoggedOn(); }, [&] {
              info->AddMember(kForger, "Carol", 0);
              g_nMicGain = 4;
              boxes = info->boxes.size();
              ASSERT_TRUE(wire.PushCustom(kStudent, kForger, CUSTOM_MSG_SET_MIC_GAIN, 255, 0));
              ASSERT_TRUE(wire.PushCustom(kStudent, kForger, CUSTOM_MSG_SCREEN_CONTORL, 1, 0));
              ASSERT_TRUE(wire.PushCustom(kStudent, kForger, CUSTOM_MSG_IGNORE_ASK, kStudent, 0));
              // The teacher's come after the forger's on the same connection.
              ASSERT_TRUE(wire.PushCustom(kStudent, kTeacher, CUSTOM_MSG_IGNORE_ASK, kStudent, 0));
          }},
         {[&] { return HasLine("老师放弃了您之前的提问。"); }, [&] {
              EXPECT_EQ(CountEvent("chat:老师放弃了您之前的提问。"), 1) << "the forger's was dropped";
              EXPECT_EQ(g_nMicGain.load(), 4);
              EXPECT_EQ(info->boxes.size(), boxes);
              ASSERT_TRUE(wire.PushCustom(kStudent, kTeacher, CUSTOM_MSG_SET_MIC_GAIN, 255, 0));
              ASSERT_TRUE(wire.PushCustom(kStudent, kTeacher, CUSTOM_MSG_AV_LINK_INVITE, 1, 42, link));
          }},
         {[&] { return info->boxes.size() > boxes; }, [&] {
              EXPECT_EQ(g_nMicGain.load(), 32);
              StageWire::Peer peer;
              ASSERT_TRUE(wire.NextPeerMessage(5000, &peer));
              EXPECT_EQ(peer.type, CUSTOM_MSG_AV_LINK_INVITE);
              EXPECT_EQ(peer.p1, 2u);
              EXPECT_EQ(peer.p2, 42u);
              EXPECT_EQ(peer.dst, kTeacher);
              EXPECT_EQ(peer.payload, link);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// A forced update starts the updater only when the teacher asks for it.
TEST_F(StageRun, ForcedUpdateOnlyFromTheTeacher) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    const std::string updFolder = dir + "/upd";
    ASSERT_EQ(mkdir(updFolder.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cp '" + std::string(KR_FAKE_UPDATER) + "' '" + updFolder + "/KRUpdate'").c_str()), 0);
    SetUpdateFolder(updFolder);
    const std::string out = dir + "/updater-args";
    setenv("KR_UPDATER_OUT", out.c_str(), 1);
    info->SetWebUpdateUrlPrefix("https://127.0.0.1:1/upd");
    Run({{[&] { return Started(); }, [&] {
              info->AddMember(2003, "Carol", 0);
              PostCustom(*stage, 2003, CUSTOM_MSG_VERSION_CONTROL, 2, 1);
              EXPECT_FALSE(HasLine("系统控制全部自动升级更新。"));
              PostCustom(*stage, kTeacher, CUSTOM_MSG_VERSION_CONTROL, 2, 1);
              EXPECT_EQ(CountEvent("chat:系统控制全部自动升级更新。"), 1);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    ASSERT_TRUE(krtest::WaitFor([&] { return access(out.c_str(), F_OK) == 0; }, 10s));
    const std::string got = krtest::ReadFile(out);
    EXPECT_NE(got.find("/force"), std::string::npos);
    EXPECT_NE(got.find("https://127.0.0.1:1/upd"), std::string::npos);
    unsetenv("KR_UPDATER_OUT");
    SetUpdateFolder("");
}

// On-demand results: the box only with a text, the on-demand state cleared
// every time, and the stage closed after a failure in an on-demand room.
TEST_F(StageRun, OnDemandResults) {
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    bool closedByResult = false;
    Run({{[&] { return Started(); }, [&] {
              const struct {
                  WPARAM result;
                  const char* box;
              } rows[] = {{0, "文件读取失败"}, {1, "点播播放完成"}, {2, "点播失败"}, {4, "点播失败"}, {5, nullptr}};
              for (const auto& r : rows) {
                  info->SetOnDemandMode(false);
                  const size_t boxes = info->boxes.size();
                  stage->WindowProc(WM_VOD_PLAY_RESULT, r.result, 0);
                  if (r.box) {
                      ASSERT_EQ(info->boxes.size(), boxes + 1) << r.result;
                      EXPECT_EQ(info->boxes.back().text, r.box);
                      EXPECT_EQ(info->boxes.back().caption, "温馨提示@15");
                  } else {
                      EXPECT_EQ(info->boxes.size(), boxes) << r.result;
                  }
              }
              // A success in an on-demand room leaves the stage open.
              info->SetOnDemandMode(true);
              stage->WindowProc(WM_VOD_PLAY_RESULT, 1, 0);
              EXPECT_FALSE(info->IsOnDemandMode());
              EXPECT_EQ(Panel(CDialogStageEdu::kPanelTools)->Of("doCall").back().args,
                        (std::vector<std::string>{"local_file_play", "normal"}));
              info->SetOnDemandMode(true);
              info->answers = {{"确定要离开本课时", 1}};
              closedByResult = true;
              stage->WindowProc(WM_VOD_PLAY_RESULT, 3, 0);
          }}});
    EXPECT_TRUE(closedByResult);
    EXPECT_FALSE(timedOut) << "a failure in an on-demand room closes the stage";
}
