// The stage and its connection, against the fake message server: a refused
// resume and the log-on again by hand, the failure count and its questions,
// the lesson restored afterwards, the terminal's other connection codes,
// the forced log-offs, and a student's move to the guest connection.
#include <QTimer>
#include <chrono>

#include "DialogSimplWeb2.h"
#include "KRStageFixture.h"
#include "KRTermCmdIFace.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "LoginMsgServer.h"
#include "KRTestNet.h"
#include "PeerProcess.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

// The waiting window shows its text in a page.
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kQuestion = "您已经和服务器断开连接，您要再次连接服务器吗？";

class StageLink : public StageTest {
protected:
    int Run(std::vector<Step> steps, int ms = 40000) {
        CDialogStageEdu& s = NewStage();
        // Each event with the time it came, for the retry gaps.
        s.SetEventSink([this](const std::string& e) {
            events.push_back(e);
            times.push_back(Clock::now());
            if (onEvent) onEvent(e);
        });
        auto script = Script(std::move(steps), ms);
        return s.DoModal();
    }
    bool Started() const { return stage && stage->StartupDone(); }
    bool HasLine(const std::string& text) const { return CountEvent("chat:" + text) > 0; }
    int CountEvent(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
    int CountPrefix(const std::string& p) const {
        int n = 0;
        for (const auto& e : events) n += e.rfind(p, 0) == 0;
        return n;
    }
    int CountBoxes(const std::string& text) const {
        int n = 0;
        for (const auto& b : info->boxes) n += b.text == text;
        return n;
    }
    const ShownBox* Box(const std::string& text) const {
        for (const auto& b : info->boxes)
            if (b.text == text) return &b;
        return nullptr;
    }
    // The opening's log-on, passed over so that the next one is a new one.
    void PassOpeningLogon() { ASSERT_TRUE(wire.NextRequest(1, 5000)); }
    static void PostText(UINT message, const char* text) {
        char* t = krgui::NewHeapText(text);
        if (!PostMainWndMessage(message, 0, reinterpret_cast<LPARAM>(t))) krgui::FreeHeapText(reinterpret_cast<LPARAM>(t));
    }
    void AskUidOnWeb(uint32_t uid) {
        web.SetAction("getInAskUid",
                      fakeweb::Reply::Json(R"({"error":0,"id":"5","userId":")" + std::to_string(uid) + R"("})"));
    }

    std::vector<Clock::time_point> times;
    std::function<void(const std::string&)> onEvent;
};

// The server refuses to resume the dropped connection: the terminal gives up.
class StageRefusedResume : public StageLink {
protected:
    StageRefusedResume() { knobs = {"--refuse-resume"}; }
};

// After a refused resume the stage asks after its first wait; Yes logs on
// forced and says so, with the waiting window shown meanwhile and hidden
// after; No leaves the stage as it is, with nothing sent.
TEST_F(StageRefusedResume, AsksThenLogsOnAgainForced) {
    OpenAs(kTeacher);
    for (const int answer : {6, 7}) {
        SCOPED_TRACE(answer);
        events.clear();
        times.clear();
        info->boxes.clear();
        info->answers = {{kQuestion, answer}, {"确定要离开本课时", 6}};
        Clock::time_point dropped;
        uint16_t word = 9;
        std::vector<uint8_t> body;
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     PassOpeningLogon();
                                     dropped = Clock::now();
                                     ASSERT_TRUE(wire.Control("drop 1001"));
                                 }},
                                {[&] { return answer == 6 ? Saw("reconnected") : Saw("reconnect:ask"); },
                                 [&] {
                                     if (answer == 6) wire.NextRequest(1, 5000, &word, &body);
                                     Close();
                                 }}});
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_TRUE(Saw("system-exit:2"));
        const int asked = IndexOf("reconnect:ask");
        ASSERT_GE(asked, 0);
        EXPECT_GE(times[static_cast<size_t>(asked)] - dropped,
                  std::chrono::milliseconds(KRGetTiming().stageReconnectFirstMs));
        if (const ShownBox* b = Box(kQuestion)) {
            EXPECT_EQ(b->caption, "温馨提示");
        }
        if (answer == 6) {
            EXPECT_TRUE(Saw("logon-attempt:force"));
            EXPECT_EQ(word, 1) << "forced";
            ASSERT_GT(body.size(), 10u);
            EXPECT_EQ(body[10], MEMBER_KIND_TEACHER);
            EXPECT_TRUE(HasLine("重连成功."));
            EXPECT_EQ(info->GetWebDialogText(), "正在连接服务器，请稍候！");
            EXPECT_FALSE(CVentrelInfoEducation::IsWebDialogShown());
            EXPECT_TRUE(stage->IsLoggedOn() || Saw("logoff"));
        } else {
            EXPECT_EQ(CountPrefix("logon-attempt"), 0);
            EXPECT_FALSE(wire.NextRequest(1, 300)) << "no log-on after No";
        }
        stage.reset();
        ASSERT_TRUE(wire.Control("logon-result 0"));
    }
}

// Refused log-ons: five lines and retries without a question (-81 with
// the shorter line), the ready flag cleared on each; the sixth hides the
// waiting window and asks. Yes starts counting anew and logs on; No says
// why and closes the stage to the room choice.
TEST_F(StageRefusedResume, FailedLogonsCountToSixThenAsk) {
    OpenAs(kTeacher);
    const std::string full = "连接失败，原因：" + LoginMsgServerErrorText(-91) + "。程序会在3秒后重连服务器，请稍等。";
    const std::string brief = "连接失败，程序会在3秒后重连服务器，请稍等。";
    const std::string quit = "连接失败: " + LoginMsgServerErrorText(-81) + " \n\n请退出程序后再重新启动。";
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        events.clear();
        times.clear();
        info->boxes.clear();
        info->answers = {{kQuestion, 6}, {"确定要离开本课时", 6}};
        int failures = 0, asks = 0;
        bool readyCleared = true, dialogHiddenAtSixth = false;
        onEvent = [&](const std::string& e) {
            if (e.rfind("reconnect-failed:", 0) != 0) return;
            readyCleared = readyCleared && g_bStudentReadySendVideo == 0;
            g_bStudentReadySendVideo = 1;
            if (++failures == 4) wire.Control("logon-result -81");
        };
        info->onBox = [&](const std::string& text) {
            if (text != kQuestion || ++asks != 2) return;
            dialogHiddenAtSixth = !CVentrelInfoEducation::IsWebDialogShown();
            if (yes)
                wire.Control("logon-result 0");
            else
                info->answers = {{kQuestion, 7}, {"确定要离开本课时", 6}};
        };
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     ASSERT_TRUE(wire.Control("logon-result -91"));
                                     g_bStudentReadySendVideo = 1;
                                     ASSERT_TRUE(wire.Control("drop 1001"));
                                 }},
                                {[&] { return !yes || Saw("reconnected"); }, [&] {
                                     if (yes) Close();
                                 }}});
        onEvent = nullptr;
        info->onBox = nullptr;
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_EQ(failures, 6);
        EXPECT_TRUE(readyCleared);
        EXPECT_EQ(CountEvent("chat:" + full), 4);
        EXPECT_EQ(CountEvent("chat:" + brief), 1);
        EXPECT_EQ(asks, 2) << "asked at the start and after the sixth only";
        EXPECT_TRUE(dialogHiddenAtSixth);
        // Each retry waits its period after the failure before it.
        for (size_t i = 0, last = 0; i < events.size(); ++i) {
            if (events[i].rfind("reconnect-failed:", 0) == 0) last = i;
            if (events[i] == "logon-attempt:force" && last) {
                EXPECT_GE(times[i] - times[last], std::chrono::milliseconds(KRGetTiming().stageReconnectRetryMs));
            }
        }
        if (yes) {
            EXPECT_TRUE(Saw("reconnected"));
            EXPECT_EQ(stage->ReconnectFailures(), 0);
        } else {
            const ShownBox* b = Box(quit);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->caption, "退出程序");
            EXPECT_TRUE(Saw("room-choice"));
            EXPECT_FALSE(Saw("reconnected"));
        }
        stage.reset();
        ASSERT_TRUE(wire.Control("logon-result 0"));
    }
}

// The log-on waits on a worker: while the server leaves it unanswered the
// stage goes on handling what is posted to it.
TEST_F(StageRefusedResume, StageAnswersWhileTheLogonWaits) {
    OpenAs(kTeacher);
    info->answers = {{kQuestion, 6}, {"确定要离开本课时", 6}};
    bool runningWhenHandled = false;
    const int result = Run({{[&] { return Started(); },
                             [&] {
                                 ASSERT_TRUE(wire.Control("silent 1"));
                                 ASSERT_TRUE(wire.Control("drop 1001"));
                             }},
                            {[&] { return Saw("logon-attempt:force"); },
                             [&] { PostText(WM_SYS_TEXT_MSG, "还在这里"); }},
                            {[&] { return HasLine("还在这里"); },
                             [&] {
                                 runningWhenHandled = stage->IsLogonAttemptRunning();
                                 ASSERT_TRUE(wire.Control("answer 0"));
                             }},
                            {[&] { return Saw("reconnected"); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
    EXPECT_TRUE(runningWhenHandled);
}

// Back on line a student is listed again, the answered student asked for
// anew; its type, seat and ready flag follow the answer and the room status.
TEST_F(StageRefusedResume, StudentRestoredAfterTheLogOn) {
    const struct {
        const char* name;
        uint32_t askingAfter;  // the web service's answer once back
        uint8_t roomStatus;
        uint8_t kind;  // the own member's once back
        uint8_t ready;
    } cases[] = {
        {"answered, in class", kStudent, 3, MEMBER_KIND_STUDENT_SEAT, 1},
        // Out of class the room status read back makes the student leave the seat.
        {"answered, after class", kStudent, 5, MEMBER_KIND_LEFT_SEAT, 0},
        {"answer ended while away", 0, 3, MEMBER_KIND_LEFT_SEAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        info->boxes.clear();
        AskUidOnWeb(kStudent);
        OpenAs(kStudent);
        info->AddMember(kStudent, "Bob", 0);
        info->answers = {{kQuestion, 6}, {"确定要离开本课时", 1}};
        uint8_t openKind = 0;
        bool openSeated = false;
        uint8_t openReady = 0;
        onEvent = [&](const std::string& e) {
            // The room status as the server holds it once back on line.
            if (e == "logon-attempt:force") {
                g_pVentrel->SetRoomStatus(c.roomStatus);
                EXPECT_TRUE(wire.Control("answer 78 0 0 " + std::to_string(c.roomStatus) + " -"));
            }
        };
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     CRoomMember* me = g_pVentrel->GetMemberInfoByUid(kStudent, false);
                                     openKind = me ? me->byKind : 0;
                                     openSeated = me && me->pSeat == g_pVentrel->GetVentrelSeatByPosition(1);
                                     openReady = g_bStudentReadySendVideo;
                                     PassOpeningLogon();
                                     // The student board's list of the room's documents, read at its making.
                                     ASSERT_TRUE(web.WaitCount("ReceiveRecordList", 1, 10000));
                                     web.ClearRequests();
                                     AskUidOnWeb(c.askingAfter);
                                     ASSERT_TRUE(wire.Control("drop 2001"));
                                 }},
                                // Back on line the board reads the list again for the pages it lacks.
                                {[&] { return Saw("reconnected") && web.Count("ReceiveRecordList") > 0; },
                                 [&] { Close(); }}});
        onEvent = nullptr;
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        // The opening of a student being answered.
        EXPECT_EQ(openKind, MEMBER_KIND_STUDENT_SEAT);
        EXPECT_TRUE(openSeated);
        EXPECT_EQ(openReady, 1);
        // Back on line.
        bool added = false;
        for (const auto& r : web.Requests())
            added = added || (r.target.find("a=studentList") != std::string::npos &&
                              r.target.find("fun=add") != std::string::npos);
        EXPECT_TRUE(added);
        bool askedAgain = false;
        for (const auto& r : web.Requests()) askedAgain = askedAgain || r.target.find("getInAskUid") != std::string::npos;
        EXPECT_TRUE(askedAgain);
        CRoomMember* me = g_pVentrel->GetMemberInfoByUid(kStudent, false);
        ASSERT_NE(me, nullptr);
        EXPECT_EQ(me->byKind, c.kind);
        if (c.askingAfter && c.kind == MEMBER_KIND_STUDENT_SEAT) {
            EXPECT_EQ(member.sceneGuest.byType, MEMBER_KIND_STUDENT_SEAT);
        }

        EXPECT_EQ(g_bStudentReadySendVideo.load(), c.ready);
        const bool answered = c.askingAfter != 0;
        const int back = IndexOf("reconnected");
        ASSERT_GE(back, 0);
        EXPECT_EQ(std::find(events.begin() + back, events.end(), "student-seat:2001") != events.end(), answered);
        EXPECT_EQ(Saw("left-seat"), !answered);
        if (answered) {
            EXPECT_TRUE(wire.NextRequest(5, 3000)) << "type 2 told to the server";
        }
        stage.reset();
        g_bStudentReadySendVideo = 0;
    }
}

// A teacher whose stage opens while a student is being answered puts that
// student on the student seat and asks for the seats' status.
TEST_F(StageLink, TeacherOpensWithTheAnsweredStudentSeated) {
    AskUidOnWeb(kStudent);
    OpenAs(kTeacher);
    info->AddMember(kStudent, "Bob", 0);
    info->answers = {{"确定要离开本课时", 6}};
    const int result = Run({{[&] { return Started() && Saw("seat-status"); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
    EXPECT_TRUE(Saw("student-seat:2001"));
    EXPECT_LT(IndexOf("student-seat:2001"), IndexOf("seat-status"));
}

// The terminal's other codes: 3 writes its line, 0, 1 and 4 do nothing,
// and 5 sends the teacher's room status only when the server lost it.
TEST_F(StageLink, ConnectionCodes) {
    const struct {
        const char* name;
        uint32_t uid;
        int serverStatus;
        bool sent;
    } cases[] = {
        {"student, status lost", kStudent, 0, false},
        {"teacher, status lost", kTeacher, 0, true},
        {"teacher, status held", kTeacher, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        OpenAs(c.uid);
        info->answers = {{"确定要离开本课时", c.uid == kTeacher ? 6 : 1}};
        bool sent = false;
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     for (uint32_t code : {0u, 1u, 4u, 3u})
                                         ASSERT_TRUE(wire.PushPacket(c.uid, 30, 34, code));
                                 }},
                                {[&] { return Saw("system-exit:3"); },
                                 [&] {
                                     g_pVentrel->SetRoomStatus(2);
                                     ASSERT_TRUE(wire.Control("answer 78 0 0 " + std::to_string(c.serverStatus) + " -"));
                                     ASSERT_TRUE(wire.PushPacket(c.uid, 30, 34, 5));
                                 }},
                                {[&] { return Saw("system-exit:5"); },
                                 [&] {
                                     sent = wire.NextRequest(26, c.sent ? 5000 : 300);
                                     Close();
                                 }}});
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_TRUE(HasLine("与服务器重连失败."));
        for (const char* e : {"system-exit:0", "system-exit:1", "system-exit:4"}) EXPECT_TRUE(Saw(e)) << e;
        EXPECT_FALSE(Saw("reconnect-armed"));
        EXPECT_EQ(sent, c.sent);

        EXPECT_EQ(Saw("room-status-sent:2"), c.sent);
        stage.reset();
        ASSERT_TRUE(wire.Control("answer 0"));
    }
}

// The server puts the user off line: the reason in one box, the stage back
// to the room choice, and no reconnection, even when the loss follows.
TEST_F(StageLink, ForcedOfflineClosesWithItsReason) {
    const struct {
        const char* name;
        uint32_t reason;
        bool lossAfter;  // posted straight after it, before the stage closes
        const char* text;
    } cases[] = {
        {"taken over", 0, false, "账号已在别处登录。"},
        {"thrown out", 1, false, "服务器强制您离线。"},
        {"taken over, then the loss", 0, true, "账号已在别处登录。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        info->boxes.clear();
        OpenAs(kStudent);
        const int result = Run({{[&] { return Started(); }, [&] {
                                     PassOpeningLogon();
                                     if (c.lossAfter) {
                                         PostMainWndMessage(IOM_FORCE_OFFLINE, c.reason, 0);
                                         PostMainWndMessage(IOM_SYSTEM_EXIT, KR_SYSEXIT_FORCED, 0);
                                     } else {
                                         ASSERT_TRUE(wire.PushPacket(kStudent, 92, 0, c.reason));
                                     }
                                 }}});
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_TRUE(Saw("force-offline:" + std::to_string(c.reason)));
        EXPECT_EQ(Saw("system-exit:2"), c.lossAfter);
        EXPECT_EQ(CountBoxes(c.text), 1);
        if (const ShownBox* b = Box(c.text)) {
            EXPECT_EQ(b->caption, "确认退出");
        }
        EXPECT_TRUE(Saw("room-choice"));
        EXPECT_FALSE(Saw("reconnect-armed"));
        EXPECT_FALSE(wire.NextRequest(1, 300)) << "no log-on again";
        stage.reset();
    }
}

// A box the stage opened just before (a timer's notice nobody answers)
// ends as timed out when the server puts the user off line, so the stage
// closes instead of waiting under the box's loop.
TEST_F(StageLink, ForcedOfflineEndsABoxLeftOpen) {
    OpenAs(kStudent);
    int boxResult = -1;
    const int result = Run({{[&] { return Started(); }, [&] {
                                 PassOpeningLogon();
                                 QTimer::singleShot(0, stage.get(), [&] {
                                     CDialogSimplWeb2 box(5, stage.get());
                                     box.SetPage(300, 160, "课时状态@20", "about:blank", false);
                                     QTimer::singleShot(0, [&] { wire.PushPacket(kStudent, 92, 0, 0); });
                                     boxResult = box.DoModal();
                                 });
                             }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
    EXPECT_EQ(boxResult, KR_IDTIMEOUT);
    EXPECT_TRUE(Saw("box-ended"));
    EXPECT_TRUE(Saw("room-choice"));
}

// Another program takes the student's account over: the server puts this
// stage off line with reason 0, and it leaves without trying again.
TEST_F(StageLink, AccountTakenOverElsewhere) {
    OpenAs(kStudent);
    // The other program reaches the same message server through a domain
    // server that gives it a channel of its own.
    PeerProcess domain, other;
    ASSERT_TRUE(domain.Start("fake_domain", {"--addr", krtest::OwnIp(3), "--domain-id", std::to_string(kDomain),
                                             "--suggest", krtest::OwnIp(1), "--server", krtest::OwnIp(1) + ":1:0",
                                             "--channel", "78"}));
    const int result = Run({{[&] { return Started(); }, [&] {
                                 PassOpeningLogon();
                                 ASSERT_TRUE(other.Start("term_driver",
                                                         {"--domain", krtest::OwnIp(3), "--domain-id",
                                                          std::to_string(kDomain), "--uid", "2001", "--room", "88",
                                                          "--type", "9", "--seat", "0", "--force", "1"}));
                             }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
    EXPECT_TRUE(Saw("force-offline:0"));
    EXPECT_EQ(CountBoxes("账号已在别处登录。"), 1);
    EXPECT_TRUE(Saw("room-choice"));
    EXPECT_FALSE(Saw("reconnect-armed"));
    uint16_t word = 0;
    ASSERT_TRUE(wire.NextRequest(1, 5000, &word)) << "the other program's";
    EXPECT_EQ(word, 1);
    EXPECT_FALSE(wire.NextRequest(1, 300)) << "no log-on again from the stage";
}

// WM_SWITCH_SERVER: the student logs off and on again as type 2, unforced,
// after the delay; on success it sits on the student seat, may send video,
// and tells the teacher after its period. An answer ended meanwhile gives
// type 11 and its line instead; type 9 leaves the seat position.
TEST_F(StageLink, SwitchToTheGuestConnection) {
    const struct {
        const char* name;
        uint8_t type;
        bool endsMeanwhile;
    } cases[] = {
        {"switched", MEMBER_KIND_STUDENT_SEAT, false},
        {"answer ended meanwhile", MEMBER_KIND_STUDENT_SEAT, true},
        {"back to a student", MEMBER_KIND_STUDENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        AskUidOnWeb(0);
        OpenAs(kStudent);
        info->AddMember(kStudent, "Bob", 0);
        info->answers = {{"确定要离开本课时", 1}};
        uint8_t posiAtOnce = 0, typeAtOnce = 0;
        onEvent = [&](const std::string& e) {
            if (e.rfind("switch-server:", 0) == 0) {
                posiAtOnce = member.sceneGuest.bySeatGuestPosi;
                typeAtOnce = member.sceneGuest.byType;
            }
            if (e == "logon-attempt" && c.endsMeanwhile) info->SetStudentUidInAsking(0);
        };
        uint16_t word = 9;
        std::vector<uint8_t> body;
        StageWire::Peer ok;
        bool notified = false;
        uint8_t readyWhenDone = 0, kindWhenDone = 0;
        bool seatedWhenDone = false;
        const auto done = [&] {
            return Saw("switch-answer-ended") || (c.type == MEMBER_KIND_STUDENT_SEAT ? Saw("switch-ok-sent") : Saw("switched"));
        };
        const int result = Run({{[&] { return Started(); },
                                 [&] {
                                     PassOpeningLogon();
                                     if (c.type == MEMBER_KIND_STUDENT) {
                                         g_pVentrel->SetLoginUserType(MEMBER_KIND_STUDENT_SEAT);
                                         member.sceneGuest.bySeatGuestPosi = 1;
                                     } else {
                                         info->SetStudentUidInAsking(kStudent);
                                     }
                                     PostMainWndMessage(WM_SWITCH_SERVER, c.type, 50);
                                 }},
                                {done, [&] {
                                     readyWhenDone = g_bStudentReadySendVideo;
                                     if (CRoomMember* me = g_pVentrel->GetMemberInfoByUid(kStudent, false)) {
                                         kindWhenDone = me->byKind;
                                         seatedWhenDone = me->pSeat && me->pSeat == stage->StudentPanel()->GetSeat();
                                     }
                                     wire.NextRequest(1, 5000, &word, &body);
                                     if (Saw("switch-ok-sent"))
                                         while (!notified && wire.NextPeerMessage(3000, &ok))
                                             notified = ok.type == CUSTOM_MSG_SWTICH_SERVER_OK;
                                     // The teacher ends the answer: no more own video.
                                     ASSERT_TRUE(wire.PushCustom(kStudent, kTeacher, CUSTOM_MSG_TEACHER_ANSWER_END,
                                                                 kStudent, 0));
                                 }},
                                {[&] { return g_bStudentReadySendVideo == 0; }, [&] { Close(); }}});
        onEvent = nullptr;
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
        EXPECT_EQ(typeAtOnce, c.type);
        EXPECT_EQ(posiAtOnce, c.type == MEMBER_KIND_STUDENT_SEAT ? 1 : 255);
        EXPECT_EQ(word, 0) << "not forced";
        ASSERT_GT(body.size(), 10u);
        EXPECT_EQ(body[10], c.type);
        if (c.endsMeanwhile) {
            EXPECT_EQ(member.sceneGuest.byType, MEMBER_KIND_LEFT_SEAT);
            EXPECT_EQ(member.sceneGuest.bySeatGuestPosi, 255);
            EXPECT_TRUE(HasLine("老师已经结束了与我的直接音视频交流。"));
            EXPECT_FALSE(Saw("switched"));
        } else {
            EXPECT_TRUE(Saw("switched"));
            EXPECT_EQ(readyWhenDone, 1);
            EXPECT_TRUE(seatedWhenDone);
            if (c.type == MEMBER_KIND_STUDENT_SEAT) {
                EXPECT_EQ(kindWhenDone, c.type);
            }
        }
        if (c.type == MEMBER_KIND_STUDENT_SEAT && !c.endsMeanwhile) {
            EXPECT_TRUE(notified);
            EXPECT_EQ(ok.p1, kStudent);
            EXPECT_EQ(ok.dst, kTeacher);
        }
        EXPECT_FALSE(CVentrelInfoEducation::IsWebDialogShown());
        stage.reset();
        g_bStudentReadySendVideo = 0;
    }
}

// A switch the server keeps refusing: five lines and retries, then a box
// and the stage closes.
TEST_F(StageLink, SwitchGivesUpAfterSixFailures) {
    AskUidOnWeb(0);
    OpenAs(kStudent);
    info->answers = {{"确定要离开本课时", 1}};
    const std::string line = "重新连接服务器时失败: " + LoginMsgServerErrorText(-91) + " 3秒后重试.";
    const std::string last = "重新连接服务器时多次失败: " + LoginMsgServerErrorText(-91) + " <br>请退出程序后再重新启动。";
    const int result = Run({{[&] { return Started(); },
                             [&] {
                                 info->SetStudentUidInAsking(kStudent);
                                 ASSERT_TRUE(wire.Control("logon-result -91"));
                                 PostMainWndMessage(WM_SWITCH_SERVER, MEMBER_KIND_STUDENT_SEAT, 0);
                             }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, CDialogStageEdu::IDCANCEL);
    EXPECT_EQ(CountPrefix("switch-failed:-91"), 6);
    EXPECT_EQ(CountEvent("chat:" + line), 5);
    EXPECT_EQ(CountBoxes(last), 1);
    EXPECT_TRUE(Saw("room-choice"));
    EXPECT_EQ(g_bStudentReadySendVideo.load(), 0);
    ASSERT_TRUE(wire.Control("logon-result 0"));
}

}  // namespace
