// The stage's panels: what starts once the pages have loaded, the tools
// page's first calls, the member list's marks, the links clicked in a
// panel (the real web engine), and the answer link's effect on the seats
// and the ask button.
#include <QTest>
#include <QWebEngineView>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "AdImageStatic.h"
#include "KRAudioCtrlLoader.h"
#include "KRMainWndMsg.h"
#include "KRStageFixture.h"
#include "KRTestOpener.h"
#include "KRTestPulse.h"
#include "KRTermMsgRecord.h"
#include "KRTestWeb.h"
#include "StageCustom.h"
#include "VideoStatic.h"
#include "WebBrowser2.h"

static const bool kWeb = krtest::PrepareWebEngine();

namespace {

using P = CDialogStageEdu;
using Args = std::vector<std::string>;

// Recording panels, except the member list, which is a real browser view.
class RealMemberListFactory : public krtest::RecordingPanelFactory {
public:
    std::unique_ptr<CStagePanel> NewPanel(QWidget* parent, int controlId) override {
        if (controlId != P::kPanelMemberList) return RecordingPanelFactory::NewPanel(parent, controlId);
        auto p = ProgramStagePanelFactory().NewPanel(parent, controlId);
        real = p.get();
        return p;
    }
    CStagePanel* real = nullptr;
};

class StagePanels : public StageTest {
protected:
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
    void SetUp() override {
        StageTest::SetUp();
        krtest::OpenerStandIn::Reset();
    }
    // Opens a stage as `uid` and runs `body` once it has started.
    void RunStage(uint32_t uid, const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                                   body(s);
                                   Close();
                               }}},
                             60000);
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    // A room-wide custom message as the server relays it, from `src`.
    void Custom(CDialogStageEdu& s, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2, std::string payload) {
        CustomMsgRecord r{};
        r.unSrcUid = src;
        r.shCustomType = type;
        r.unParam1 = p1;
        r.unParam2 = p2;
        r.unDataLen = static_cast<uint32_t>(payload.size());
        r.pData = payload.empty() ? nullptr : reinterpret_cast<uint8_t*>(payload.data());
        s.DisposalCustomMessage(&r);
    }
};

TEST_F(StagePanels, LoadedPagesStartTheLessonTimersAndTheToolsPage) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        // The periodic work of the lesson; a teacher is no guest.
        const std::vector<std::pair<unsigned, int>> timers{
            {ID_TIMER_REFRESH_TRAY, 3000}, {ID_TIMER_LESSON_BANNER, 2000}, {ID_TIMER_SIGNAL_STRENGTH, 4000},
            {ID_TIMER_CHECK_REMAIN_TIME, 60000}, {ID_TIMER_CLOSE_MAIN_WIN, 0}};
        for (const auto& [id, ms] : timers) EXPECT_EQ(s.StartedTimerPeriod(id), ms) << id;
        EXPECT_EQ(s.Advertisement(), nullptr);
        EXPECT_EQ(Chat()->Of("setH").size(), 1u);

        // The tools page: a teacher outside class without the record option,
        // nothing muted and, as no camera opened here, no own picture (its
        // button shows off); then the volumes.
        auto* tools = Panel(P::kPanelTools);
        EXPECT_TRUE(s.IsToolsPageReady());
        ASSERT_EQ(tools->Of("initToolsShow").size(), 1u);
        EXPECT_EQ(tools->Of("initToolsShow")[0].args, Args{"4095;" + std::to_string(261168 & ~0x4000)});
        EXPECT_EQ(tools->Of("SetSlider").size(), 1u);
        EXPECT_TRUE(tools->Of("doPlaySliderStatus").empty());
        ASSERT_EQ(tools->Of("doCall").size(), 1u);
        EXPECT_EQ(tools->Of("doCall")[0].args, (Args{"camera", "clicked"}));
        // A running recording shows its button pressed.
        tools->calls.clear();
        s.SetRecordingVideo(true);
        info->SetLessonState(2);
        s.InitToolsPage();
        ASSERT_GE(tools->calls.size(), 3u);
        EXPECT_EQ(tools->calls[0].function, "initToolsShow");
        EXPECT_EQ(tools->calls[0].args, Args{"4095;" + std::to_string(0x30003 | 0xBC00)});
        EXPECT_EQ(tools->Of("doCall")[0].args, (Args{"record", "clicked"}));
        EXPECT_EQ(tools->calls.back().function, "SetSlider");
        info->SetLessonState(0);
        s.SetRecordingVideo(false);

        // The main panel's load starts the quiz only when one is pending.
        auto* main = Panel(P::kPanelMain);
        main->Load();
        EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_LOCAL_FILE_PLAY), 0);
        const std::string json = R"([{"id":1,"t":0,"f":5,"n":4,"a":2}])";
        info->SendExamQuestions(std::to_string(json.size()) + ";" + json + ";第一题");
        ASSERT_NE(info->GetExamText(), nullptr);
        main->Load();
        EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_LOCAL_FILE_PLAY), 100);

        // The member list's marks.
        auto* list = Panel(P::kPanelMemberList);
        list->calls.clear();
        s.SetRemoteControlStatus();
        s.StartAnswerOrTalk(7, kStudent, true);
        s.StartAnswerOrTalk(0, kStudent, false);
        ASSERT_EQ(list->calls.size(), 3u);
        EXPECT_EQ(list->calls[0].function, "modiRmtCtrlStatus");
        EXPECT_EQ(list->calls[0].args, Args{std::to_string(info->GetRemoteContorlStatus())});
        EXPECT_EQ(list->calls[1].args, (Args{"7", "2001", "1"}));
        EXPECT_EQ(list->calls[2].args, (Args{"0", "2001", "0"}));
    });
}

TEST_F(StagePanels, StudentToolsPageAndPlayingFidOnlyForTheTeacher) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        auto* tools = Panel(P::kPanelTools);
        // A student's own picture is hidden at the opening: bit 14 off.
        EXPECT_EQ(tools->Of("initToolsShow")[0].args, Args{"4095;" + std::to_string(0x3000C | (0xFC00 & ~(1u << 14)))});
        EXPECT_EQ(tools->Of("doPlaySliderStatus")[0].args, Args{"normal"});
        EXPECT_EQ(tools->Of("SetSlider").size(), 1u);
        EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_CLOSE_MAIN_WIN), 0);
        s.SetPlayingFid(9);
        EXPECT_TRUE(Panel(P::kPanelMemberList)->Of("setPlayingFid").empty());

        // The advertisement over the board, and over the whole client while
        // the teaching area fills it; none on the teacher's stage.
        CAdImageStatic* ad = s.Advertisement();
        ASSERT_NE(ad, nullptr);
        s.resize(1000, 600);
        krtest::ProcessQueued();
        s.ApplyLayout();
        const StageRect r = s.Layout().ad;
        EXPECT_EQ(ad->geometry(), QRect(r.x, r.y, r.width, r.height));
        EXPECT_EQ(r.x, s.Layout().cw + 40);
        EXPECT_TRUE(ad->isVisible());
        s.ToggleTeachAreaFull();
        EXPECT_EQ(ad->geometry(), QRect(40, 30, s.width() - 80, s.height() - 60));
        EXPECT_TRUE(ad->isVisible());
        s.ToggleTeachAreaFull();
        EXPECT_EQ(ad->geometry(), QRect(r.x, r.y, r.width, r.height));
    });
}

// The device buttons and the sliders follow the audio control as it read
// the sound card (a private sound server with the real library; the control
// keeps its own speaker defaults, not muted at 50).
TEST_F(StagePanels, ToolsPageReadsTheMutesAndVolumes) {
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    pulse.Pactl({"set-source-mute", "kr_source_a", "1"});
    pulse.Pactl({"set-source-volume", "kr_source_a", "60%"});
    CKRAudioCtrl ctrl;
    ASSERT_EQ(ctrl.InitAudioDLLFrom(getenv("KR_BIN_DIR")), 1);
    ctrl.InitSpeakerInfo();
    ctrl.getMicVolumeInfo();
    ASSERT_TRUE(ctrl.IsMicMute());
    CKRAudioCtrl* before = g_pAudioCtrl;
    g_pAudioCtrl = &ctrl;
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        EXPECT_FALSE(s.IsSpeakerMuted());
        EXPECT_TRUE(s.IsMicMuted());
        auto* tools = Panel(P::kPanelTools);
        // The microphone muted: its bit 12 off (and the hidden own picture's 14).
        EXPECT_EQ(tools->Of("initToolsShow")[0].args,
                  Args{"4095;" + std::to_string(0x3000C | (0xFC00 & ~(1u << 12) & ~(1u << 14)))});
        EXPECT_EQ(tools->Of("SetSlider")[0].args, (Args{"50", "60"}));
    });
    g_pAudioCtrl = before;
}

// A guest's visit ends after half an hour: only a guest's stage starts that.
TEST_F(StagePanels, GuestStudentsStageStartsTheEndOfVisit) {
    OpenAs(kStudent);
    member.sceneGuest.bLogined = 0;
    ASSERT_TRUE(info->IsGuestStudent());
    info->answers.push_back({"确定要离开本课时", 1});
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                               EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_CLOSE_MAIN_WIN), 1800000);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

// The member list has not loaded yet: the playing file waits for it.
TEST_F(StagePanels, PlayingFidWaitsForTheMemberList) {
    OpenAs(kTeacher);
    info->answers.push_back({"确定要离开本课时", 6});
    factory.autoLoad = false;
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return Panel(P::kPanelMemberList) && !Panel(P::kPanelMemberList)->navigations.empty(); },
                           [&] {
                               s.SetPlayingFid(4000000001u);
                               EXPECT_TRUE(Panel(P::kPanelMemberList)->calls.empty());
                               Panel(P::kPanelMemberList)->Load();
                               const auto got = Panel(P::kPanelMemberList)->Of("setPlayingFid");
                               ASSERT_EQ(got.size(), 1u);
                               EXPECT_EQ(got[0].args, Args{"4000000001"});
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
}

// The answer link moves the teacher's seats and the student's ask button.
TEST_F(StagePanels, AnswerLinkSwapsTheSeatsAndSetsTheAskButton) {
    const std::string payload = std::string("\x01") + "Bob" + '\0' + "why" + '\0';
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        s.resize(1000, 600);
        krtest::ProcessQueued();
        s.ApplyLayout();
        Custom(s, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_BEGIN, kStudent, 7, payload);
        EXPECT_FALSE(s.TeacherPanel()->isVisible());
        EXPECT_TRUE(s.StudentPanel()->isVisible());
        EXPECT_EQ(Panel(P::kPanelMemberList)->Of("modiRmtCtrlStatus").size(), 1u);
        Custom(s, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_END, kStudent, 7, "");
        EXPECT_TRUE(s.TeacherPanel()->isVisible());
        EXPECT_FALSE(s.StudentPanel()->isVisible());
        // The invited student accepts, or refuses: the member list is told.
        s.SetInvitedUid(kStudent);
        auto* list = Panel(P::kPanelMemberList);
        list->calls.clear();
        Custom(s, kStudent, CUSTOM_MSG_AV_LINK_INVITE, 2, 7, payload);
        Custom(s, kStudent, CUSTOM_MSG_AV_LINK_INVITE, 3, 7, payload);
        const auto marks = list->Of("startAnswerOrTalk");
        ASSERT_EQ(marks.size(), 2u);
        EXPECT_EQ(marks[0].args, (Args{"7", "2001", "1"}));
        EXPECT_EQ(marks[1].args, (Args{"7", "2001", "0"}));
    });
}

TEST_F(StagePanels, AskRefreshAndRecordFilePlayOnTheStudentsStage) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        auto* tools = Panel(P::kPanelTools);
        // Not in class: the student may not ask, whatever the teacher allows.
        s.SetAskButton(1);
        tools->calls.clear();
        Custom(s, kTeacher, CUSTOM_MSG_ALLOW_ASK, 0, 1, "");
        ASSERT_EQ(tools->Of("doShowStaus").size(), 1u);
        EXPECT_EQ(tools->Of("doShowStaus")[0].args, (Args{"ask", "disable"}));
        // A lesson file played for the room brings the teaching area back.
        s.ShowMainWebPanel(true);
        EXPECT_EQ(info->GetDisplayMode(), 1);
        PostMainWndMessage(IOM_PLAY_RECORD_FILE, 0, 0);
        EXPECT_TRUE(krtest::WaitFor([&] { return info->GetDisplayMode() == 0; }));
    });
}

// Links clicked in a panel, in its page or in a frame of it, go to the
// browser; the panel keeps its page. Other navigations load.
TEST_F(StagePanels, ClickedWebLinksLeaveThePanel) {
    RealMemberListFactory real;
    const std::string dir = std::filesystem::temp_directory_path() / ("kr_stage_links_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/list.html")
        << "<html><body><a id='w' href='HTTP://127.0.0.1/x'>w</a><a id='f' href='ftp://127.0.0.1/y'>f</a>"
           "<a id='r' href='other.html'>r</a><iframe id='fr' src='frame.html'></iframe></body></html>";
    std::ofstream(dir + "/frame.html")
        << "<html><body><a id='l' href='http://127.0.0.1/z'>z</a><script>"
           "window.addEventListener('message', function () { document.getElementById('l').click(); });"
           "</script></body></html>";
    std::ofstream(dir + "/other.html") << "<html><body>other</body></html>";

    OpenAs(kTeacher);
    info->answers.push_back({"确定要离开本课时", 6});
    stage = std::make_unique<CDialogStageEdu>(nullptr, &real);
    stage->SetLoginMember(&member);
    stage->SetHttpJsonReader(reader.get());
    stage->SetEventSink([this](const std::string& e) { events.push_back(e); });
    CDialogStageEdu& s = *stage;
    auto* view = qobject_cast<QWebEngineView*>(real.real->Widget());
    ASSERT_NE(view, nullptr);
    int loads = 0;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loads += ok; });
    auto eval = [&](const QString& src) {
        bool done = false;
        view->page()->runJavaScript(src, [&](const QVariant&) { done = true; });
        EXPECT_TRUE(krtest::WaitFor([&] { return done; }, std::chrono::seconds(10)));
    };
    const auto opened = [] {
        const auto a = krtest::OpenerStandIn::Args();
        return a.size() == 2 ? a[1] : std::string();
    };
    auto script = Script(
        {{[&] { return s.StartupDone(); },
          [&] {
              const int before = loads;
              view->load(QUrl::fromLocalFile(QString::fromStdString(dir + "/list.html")));
              ASSERT_TRUE(krtest::WaitFor([&] { return loads > before; }, std::chrono::seconds(30)));
              const QUrl page = view->url();
              // A user's click on a link of the page (the engine launches an
              // ftp link only from a real click).
              const auto click = [&](const char* id) {
                  QVariant at;
                  bool done = false;
                  view->page()->runJavaScript(QStringLiteral("(function(){var r=document.getElementById('%1')"
                                                             ".getBoundingClientRect();return [r.left+2,r.top+2];})()")
                                                  .arg(id),
                                              [&](const QVariant& v) {
                                                  at = v;
                                                  done = true;
                                              });
                  ASSERT_TRUE(krtest::WaitFor([&] { return done; }, std::chrono::seconds(10)));
                  const QVariantList xy = at.toList();
                  ASSERT_EQ(xy.size(), 2);
                  QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {},
                                    QPoint(xy[0].toInt(), xy[1].toInt()));
              };
              const std::vector<std::pair<const char*, std::string>> links{{"w", "http://127.0.0.1/x"},
                                                                           {"f", "ftp://127.0.0.1/y"},
                                                                           {nullptr, "http://127.0.0.1/z"}};
              for (const auto& link : links) {
                  const char* id = link.first;
                  const std::string& url = link.second;
                  krtest::OpenerStandIn::Reset();
                  if (id)
                      click(id);
                  else  // the link inside the member list's frame
                      eval("document.getElementById('fr').contentWindow.postMessage('go', '*')");
                  EXPECT_TRUE(krtest::WaitFor([&] { return opened() == url; }, std::chrono::seconds(10))) << url;
                  EXPECT_EQ(view->url(), page);
              }
              // A script navigation is no click: left alone.
              krtest::OpenerStandIn::Reset();
              eval("location.href = 'other.html'");
              EXPECT_TRUE(krtest::WaitFor([&] { return view->url().fileName() == "other.html"; },
                                          std::chrono::seconds(10)));
              // A relative link loads in the panel.
              const int again = loads;
              view->load(page);
              ASSERT_TRUE(krtest::WaitFor([&] { return loads > again; }, std::chrono::seconds(30)));
              click("r");
              EXPECT_TRUE(krtest::WaitFor([&] { return view->url().fileName() == "other.html"; },
                                          std::chrono::seconds(10)));
              EXPECT_TRUE(krtest::OpenerStandIn::Args().empty());
              // The member list never loaded its own page: the late timer ran
              // the start-up, and the page's later loads did not run it again.
              EXPECT_EQ(std::count(events.begin(), events.end(), "all pages loaded"), 1);
              Close();
          }}},
        90000);
    s.DoModal();
    EXPECT_FALSE(timedOut);
    std::filesystem::remove_all(dir);
}

}  // namespace
