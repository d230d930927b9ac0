// The room choice: the room page's answers, the entry check against the fake
// web service, and the room window on the real engine (choice, refusal,
// web launch, the login dialog's end, closing).
#include <QTest>

#include "KRTestLogCapture.h"
#include "KRTestWeb.h"
#include "RoomTestKit.h"

// The tests feed the app the text messages a room page would send, then read back the chosen
// course and lesson, the stored servers, the boxes shown and the requests the fake web service
// received. The first tests call the size, message and entry-check functions directly. The later
// ones run ChooseRoom, which holds the test body until the choice is settled, so whatever has to
// happen meanwhile comes from the page itself or from an Every callback. The app, info, term and
// web objects come from the shared fixture, so replies and launch data must be set before
// ChooseRoom runs.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;

// A login dialog that is only a dialog.
struct PlainLogin : CLoginDlgIFace {
    // The dialog is a plain member, so its result() can still be read after the app has ended it.
    // The tests keep this object on the stack and detach it with SetLoginDlg(nullptr) before it
    // goes out of scope.
    QDialog* GetDialog() override { return &dlg; }
    void SetKind(uint8_t) override {}
    void SetVentrel(CVentrelInfoBase*) override {}
    bool CreateDlg() override { return true; }
    void SetExternalLoginText(const std::string&) override {}
    bool AutoLoginLast(int*) override { return false; }
    bool AutoLoginNamed(int*, const char*) override { return false; }
    QDialog dlg;
};

TEST(RoomWindow, SizeFollowsTheWorkArea) {
    const struct {
        int workWidth, workHeight, width, height;
    } cases[] = {
        {1400, 900, 1030, 750}, {1401, 900, 1220, 750}, {1280, 600, 1030, 600}, {1920, 1080, 1220, 750},
    };
    // The rows pin both sides of the width step: a work area 1400 wide gives 1030, 1401 gives
    // 1220. The height is 750 but gives way to a lower work area, so 1280 x 600 yields 1030 x 600.
    for (const auto& c : cases) {
        int w = 0, h = 0;
        COstrelApp::RoomDlgSize(c.workWidth, c.workHeight, &w, &h);
        EXPECT_EQ(w, c.width) << c.workWidth;
        EXPECT_EQ(h, c.height) << c.workHeight;
    }
}

using RoomChoiceTest = RoomTest;

TEST_F(RoomChoiceTest, PageAnswersTable) {
    const struct {
        const char* text;
        uint32_t course;  // 0: ignored
        bool onDemand;
        uint32_t lesson;
    } cases[] = {
        {"type:live;coursesId:12;", 12, false, 0},
        {"TYPE:LIVE;COURSESID:12", 12, false, 0},
        {"type:live;coursesId:12;coursesId:13;", 0, false, 0},
        {"type:live;lessonId:7;", 0, false, 0},
        {"type:video;coursesId:5;lessonId:7;", 5, true, 7},
        {"Type:Video;lessonId:7;coursesId:5", 5, true, 7},
        {"type:video;coursesId:5;", 0, false, 0},
        {"type:video;coursesId:5;coursesId:6;", 0, false, 0},
        {"type:live", 0, false, 0},
        {"typo:live;coursesId:12;", 0, false, 0},
    };
    // Keys and values match in any case, the last semicolon may be missing and the pairs may come
    // in either order. Live needs a course, video needs a course and a lesson; a repeated
    // coursesId or an unknown key voids the whole message.
    for (const auto& c : cases) {
        app->ForgetChoice();
        // Marker values that occur in no row, so a field the message failed to write cannot pass
        // for a correct one. The mode is likewise preset to the opposite of what the row expects.
        info->SetCourseId(99);
        info->SetLessonId(98);
        info->SetRoomId(97);
        info->SetOnDemandMode(!c.onDemand);
        info->GetVodLessonInfo().unLessonId = 96;
        info->SetLoginUserType(MEMBER_KIND_TEACHER);  // the last lesson's role
        app->OnHtmlMsg(c.text);
        EXPECT_EQ(app->GetSelectedCoursesId(), c.course) << c.text;
        if (!c.course) {
            // An ignored message must leave the earlier lesson's data alone. The remaining checks
            // are skipped because their expected zeros apply only to accepted messages.
            EXPECT_EQ(info->GetCourseId(), 99u) << c.text;
            EXPECT_EQ(info->GetLoginUserType(), MEMBER_KIND_TEACHER) << c.text;
            continue;
        }
        // A new lesson asks for its server settings without the teacher flag.
        EXPECT_EQ(info->GetLoginUserType(), 0) << c.text;
        EXPECT_EQ(info->GetCourseId(), c.course) << c.text;
        // The lesson number doubles as the room number: the video row with lesson 7 expects 7 in
        // all three places, and a live choice must overwrite the markers with 0.
        EXPECT_EQ(info->GetLessonId(), c.lesson) << c.text;
        EXPECT_EQ(info->GetRoomId(), c.lesson) << c.text;
        EXPECT_EQ(info->GetVodLessonInfo().unLessonId, c.lesson) << c.text;
        EXPECT_EQ(info->IsOnDemandMode(), c.onDemand) << c.text;
    }

    // "show" (four characters, any case) ends the login dialog.
    PlainLogin login;
    app->SetLoginDlg(&login);
    // A fresh QDialog has result 0, so a 0 here shows that a longer word starting with "show" is
    // not taken for the command.
    app->OnHtmlMsg("shown");
    EXPECT_EQ(login.dlg.result(), 0);
    app->OnHtmlMsg("SHOW");
    EXPECT_EQ(login.dlg.result(), 1);
    app->SetLoginDlg(nullptr);
}

TEST_F(RoomChoiceTest, EntryCheckTable) {
    const char* const kNoServer = "抱歉，获取域服务器地址失败。<br>请选择其他课堂文件观看。";
    const struct {
        const char* choice;
        int popedom;
        const char* config;
        int videoPopedom;  // -9: not asked
        bool entered;
        const char* box;
        const char* caption;
        const char* servers;
    } cases[] = {
        {"type:live;coursesId:12;", -1, "", -9, false, "网络不通。\n请多试几次。", "访问失败@10", "|"},
        {"type:live;coursesId:12;", 0, "", -9, false, "您没有该课时的学习权限。\n请购买后再进入学习。", "无权访问@10",
         "|"},
        {"type:live;coursesId:12;", 1, R"(,"domainSeverIP":"a","domainSeverIP2":"b")", -9, true, "", "", "a|b"},
        {"type:live;coursesId:12;", 1, R"(,"domainSeverIP":"a")", -9, true, "", "", "a|"},
        {"type:live;coursesId:12;", 1, R"(,"videoFtpIP":"v")", -9, false, kNoServer, "信息提示@10", "|"},
        {"type:video;coursesId:5;lessonId:7;", 1, R"(,"videoFtpIP":"v1","videoFtpIP2":"v2")", 1, true, "", "",
         "v1|v2"},
        {"type:video;coursesId:5;lessonId:7;", 1, R"(,"videoFtpIP":"v1")", 0, false,
         "您没有该视频的点播权限。\n请购买该课程(或课时)后再播放。", "没有权限@10", "v1|"},
        {"type:video;coursesId:5;lessonId:7;", 1, R"(,"domainSeverIP":"a")", -9, false, kNoServer, "信息提示@10",
         "|"},
    };
    // The check goes in steps, each reached only if the one before passed: course permission,
    // server settings, then for video the lesson's own permission. Live takes its servers from
    // domainSeverIP and video from videoFtpIP; settings holding only the other kind end in the
    // kNoServer box.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + " popedom " + std::to_string(c.popedom) + c.config);
        // The fixture lives through all rows, so servers, boxes and requests are emptied here;
        // otherwise a refused row expecting "|" would still see the "a|b" of an earlier one.
        term->SetDomainServerIp("");
        info->boxes.clear();
        web.ClearRequests();
        Popedom(c.popedom);
        ServerConfig(c.config);
        VideoPopedom(c.videoPopedom);
        app->ForgetChoice();
        EXPECT_FALSE(app->CheckRoomEntry());  // nothing chosen
        EXPECT_EQ(web.Requests().size(), 0u);
        info->SetLoginUserType(MEMBER_KIND_TEACHER);  // taught the last lesson
        app->OnHtmlMsg(c.choice);
        EXPECT_EQ(app->CheckRoomEntry(), c.entered);
        for (const auto& r : web.Requests())
            EXPECT_EQ(r.target.find("refresh"), std::string::npos) << r.target;
        if (*c.box) {
            ASSERT_EQ(info->boxes.size(), 1u);
            EXPECT_EQ(info->boxes[0].text, c.box);
            EXPECT_EQ(info->boxes[0].caption, c.caption);
        } else {
            EXPECT_TRUE(info->boxes.empty());
        }
        // The servers are stored before the video permission is asked, so the row refused at that
        // last step still expects "v1|".
        EXPECT_EQ(DomainServers(), c.servers);
        EXPECT_EQ(web.Count("getServerConfig"), c.popedom > 0 ? 1 : 0);
        EXPECT_EQ(web.Count("checkLessonVideoPopedom"), c.videoPopedom == -9 ? 0 : 1);
        if (c.videoPopedom != -9) {
            EXPECT_EQ(web.Requests().back().Param("lid"), "7");
        }
    }
}

// The page reports its choice; the room window owns the boxes while it is
// up; Enter and Esc reach the page; closing it tells the page and ends the
// choice.
TEST_F(RoomChoiceTest, PageChoosesAndClosingEndsTheChoice) {
    RoomPage("?go=live");
    OpenCourse();
    // Returns true once the entry check has passed, and leaves the room window open; the checks
    // below rely on that.
    EXPECT_TRUE(app->ChooseRoom());
    EXPECT_EQ(app->GetSelectedCoursesId(), 12u);
    EXPECT_EQ(DomainServers(), "10.0.0.1|10.0.0.2");
    EXPECT_TRUE(app->Saw("getPara:1001,,"));
    EXPECT_TRUE(krtest::WaitFor([&] { return app->Saw("progress:正在进入教室..."); }));
    CDialogSimplWeb2* dlg = app->GetRoomDlg();
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(g_pTopWnd.data(), dlg);
    EXPECT_EQ(app->GetCurTopDlg(), dlg);
    EXPECT_EQ(dlg->windowTitle(), "QuorvelTavren");
    EXPECT_TRUE(dlg->isVisible());

    // QDialog by itself would close on Esc, so the window has to pass both keys to the page
    // instead.
    QTest::keyClick(dlg, Qt::Key_Return);
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_TRUE(krtest::WaitFor([&] { return app->Saw("OnEnterSearch:") && app->Saw("OnEscKey:"); }));
    EXPECT_TRUE(dlg->isVisible());  // the keys do not end the room window

    // Back to the room: the user closes it.
    const size_t before = app->calls.size();
    QPointer<CDialogSimplWeb2> gone(dlg);
    bool closed = false;
    // ChooseRoom does not return until the window is closed, so this callback has to close it. The
    // flag makes later ticks return before they touch dlg, which is deleted by then.
    auto closer = Every([&] {
        if (closed || app->Find("progress:close0", before) < 0) return;
        closed = true;
        dlg->close();
    });
    EXPECT_FALSE(app->ChooseRoom());
    EXPECT_TRUE(app->Saw("setCookie:-10"));
    EXPECT_EQ(app->GetRoomDlg(), nullptr);
    EXPECT_EQ(g_pTopWnd.data(), nullptr);
    EXPECT_EQ(app->GetCurTopDlg(), nullptr);
    EXPECT_EQ(app->GetSelectedCoursesId(), 0u);
    EXPECT_TRUE(gone.isNull());
    // Closed stays closed.
    EXPECT_FALSE(app->ChooseRoom());
    // Still one page load after three ChooseRoom calls: the second reused the open window and the
    // third did not open a new one.
    EXPECT_EQ(web.Count("/pages/room.html"), 1);
}

// A refused entry leaves the room up for another choice.
TEST_F(RoomChoiceTest, RefusedEntryKeepsTheRoomForAnotherChoice) {
    RoomPage();
    Popedom(0);
    ServerConfig(R"(,"domainSeverIP":"a")");
    int step = 0;
    // One ChooseRoom call spans both choices: course 12 is refused, and once its box is up the
    // permission is changed and course 13 sent. The step moves on before each message, so a tick
    // arriving during the call cannot send it twice.
    auto driver = Every([&] {
        if (step == 0 && app->Saw("getPara:1001,,")) {
            step = 1;
            app->OnHtmlMsg("type:live;coursesId:12;");
        } else if (step == 1 && info->boxes.size() == 1) {
            step = 2;
            Popedom(1);
            app->OnHtmlMsg("type:live;coursesId:13;");
        }
    });
    EXPECT_TRUE(app->ChooseRoom());
    EXPECT_EQ(app->GetSelectedCoursesId(), 13u);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].caption, "无权访问@10");
    EXPECT_EQ(web.Count("checkPopedom"), 2);
    // The refusal told the page: "close0", then "close".
    EXPECT_TRUE(krtest::WaitFor([&] { return app->Find("progress:close", 0) >= 0; }));
    const int close0 = app->Find("progress:close0");
    // Find gives a negative index for a missing entry, which the cast below would turn into a huge
    // start position.
    ASSERT_GE(close0, 0);
    EXPECT_GT(app->Find("progress:close", static_cast<size_t>(close0)), close0);
}

// Started for a lesson by a web page: the room page enters it by itself.
TEST_F(RoomChoiceTest, WebLaunchEntersItsLessonOnce) {
    // The launch names course 5 and lesson 7, and the test sends no message of its own. A lesson
    // makes it on-demand, hence the videoFtpIP settings and the video permission below.
    info->SetWebLaunchRequest(0, "zhang", 5, 7);
    RoomPage();
    Popedom(1);
    ServerConfig(R"(,"videoFtpIP":"v1")");
    VideoPopedom(1);
    EXPECT_TRUE(app->ChooseRoom());
    EXPECT_EQ(app->GetSelectedCoursesId(), 5u);
    EXPECT_TRUE(info->IsOnDemandMode());
    EXPECT_EQ(info->GetLessonId(), 7u);
    EXPECT_EQ(web.Count("checkLessonVideoPopedom"), 1);
    EXPECT_TRUE(app->Saw("getPara:1001,,"));  // the page was up before
    EXPECT_EQ(DomainServers(), "v1|");
}

// While the login dialog is up, the room page shows itself once loaded and
// ends the login dialog.
TEST_F(RoomChoiceTest, LoadedRoomPageEndsTheLoginDialog) {
    PlainLogin login;
    login.dlg.show();
    app->SetLoginDlg(&login);
    RoomPage("?go=live");
    OpenCourse();
    EXPECT_TRUE(app->ChooseRoom());
    EXPECT_EQ(login.dlg.result(), 1);
    EXPECT_FALSE(login.dlg.isVisible());
    ASSERT_NE(app->GetRoomDlg(), nullptr);
    // The window may appear only after ChooseRoom has returned, so its visibility is waited for.
    EXPECT_TRUE(krtest::WaitFor([&] { return app->GetRoomDlg()->isVisible(); }));
    app->SetLoginDlg(nullptr);
}

TEST_F(RoomChoiceTest, WithoutTheRoomPageNoChoice) {
    KRStdoutLogCapture log(0x7Fu);
    // No RoomPage() call came before, so there is no page to load. ChooseRoom fails and leaves no
    // room window, which is why the progress call below only logs.
    EXPECT_FALSE(app->ChooseRoom());
    EXPECT_TRUE(log.Has("ChooseRoomModalThread", "no room page"));
    app->SetProgressInfo("close");
    EXPECT_TRUE(log.Has("SetProgressInfo", "m_pDlgSelectRoom == NULL"));
}

}  // namespace
