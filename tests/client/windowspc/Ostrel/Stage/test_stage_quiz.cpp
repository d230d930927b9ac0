// Quizzes, questions and the answer link on a stage with recording panels,
// against the fake web service's exam and ask fixtures and the fake message
// server: a teacher's quiz through the server and back, the quiz and ask
// commands, the result, ask and notice windows (real page dialogs), and the
// invitation of a student who is or is not on line.
#include <QCoreApplication>

#include "DialogSimplWeb2.h"
#include "KRStageFixture.h"
#include "KRTermMsgRecord.h"
#include "KRTestWeb.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "StageRules.h"

static const bool kWeb = krtest::PrepareWebEngine();

namespace {

using Args = std::vector<std::string>;
using P = CDialogStageEdu;

// Hands a record straight to the stage's window procedure without the server. The call is direct,
// so its effects can be checked on the next line. An empty payload becomes a null pointer with
// length 0.
void PostCustom(CDialogStageEdu& s, uint32_t src, uint16_t type, uint32_t p1, uint32_t p2,
                const std::string& payload = std::string()) {
    auto* data = payload.empty() ? nullptr : reinterpret_cast<const uint8_t*>(payload.data());
    s.WindowProc(IOM_CUSTOM_MESSAGE, 0,
                 reinterpret_cast<LPARAM>(NewCustomMsgRecord(src, type, p1, p2,
                                                             static_cast<uint32_t>(payload.size()), data)));
}

// The zero byte is added as a string of length one, so that size() counts it. Adding the literal
// "\0" would add nothing, since a C string ends at its first zero.
std::string WithEnd(const std::string& text) { return text + std::string(1, '\0'); }
// A text as the wire carries it: GBK with its end.
std::string Gbk(const std::string& text) { return WithEnd(krplat::Utf8ToGbk(text)); }

const std::string kQuizJson = R"([{"id":1,"t":0,"f":5,"n":4,"a":2}])";
// The length of the JSON stands in front of it, here 34, so a reader can find its end even if the
// JSON holds semicolons. kQuizJson must stay above this line, because globals of one source file
// are initialised in their order.
const std::string kQuizText = std::to_string(kQuizJson.size()) + ";" + kQuizJson + ";第一题";

// Runs a list of steps on a started stage and closes it. The other helpers search what the
// recording panels, the message boxes and the fake server have gathered so far.
class StageQuizTest : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
    // Runs the steps once the stage as `uid` has started, then closes it.
    void RunStage(uint32_t uid, int state, std::vector<Step> steps) {
        OpenAs(uid, state);
        // The question about leaving is answered with 6, yes, by the teacher and with 1, OK, by a
        // student. The second question, if it comes, gets 7, no. Unanswered, they would keep the
        // stage from closing.
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        info->answers.push_back({"您想怎样退出呢", 7});
        CDialogStageEdu& s = NewStage();
        // Wraps the test's steps between a wait for the start and a closing step. The start step
        // therefore has index 0 and the first step of the test index 1.
        steps.insert(steps.begin(), Step{[this] { return Started(); }, [] {}});
        steps.push_back(Step{[] { return true; }, [this] { Close(); }});
        // A time-out names the step that waited.
        auto reached = std::make_shared<size_t>(0);
        for (size_t i = 0; i < steps.size(); ++i)
            steps[i].then = [then = steps[i].then, reached, i] {
                *reached = i + 1;
                then();
            };
        auto script = Script(std::move(steps), 30000);
        s.DoModal();
        EXPECT_FALSE(timedOut) << "waited at step " << *reached;
        // With this variable set, a time-out prints the pages and script calls of the main and
        // chat panels, which shows how far the pages came. Arguments are cut to 200 bytes to keep
        // long texts readable.
        if (timedOut && getenv("H61DBG")) {
            for (auto* panel : {Panel(P::kPanelMain), Chat()}) {
                if (!panel) continue;
                for (auto& n : panel->navigations) fprintf(stderr, "NAV %s\n", n.c_str());
                for (auto& c : panel->calls) {
                    fprintf(stderr, "CALL %s", c.function.c_str());
                    for (auto& a : c.args) fprintf(stderr, " [%s]", a.substr(0, 200).c_str());
                    fprintf(stderr, "\n");
                }
            }
        }
    }
    // Searches the boxes since the stage began or since a test last cleared them. A test that
    // expects the same text twice has to clear the list in between.
    bool BoxSaid(const std::string& text) const {
        for (const auto& b : info->boxes)
            if (b.text.find(text) != std::string::npos) return true;
        return false;
    }
    // Whether the chat page was handed a line holding `text`.
    bool ChatHas(const std::string& text) const {
        // The chat panel may not exist yet when a step's condition is first asked, so that counts
        // as not found.
        if (!Chat()) return false;
        for (const auto& c : Chat()->Of("dispMsgVBArray"))
            if (c.args.at(0).find(text) != std::string::npos) return true;
        return false;
    }
    bool MainGot(const std::string& fn, const Args& args) const {
        for (const auto& c : Panel(P::kPanelMain)->Of(fn))
            if (c.args == args) return true;
        return false;
    }
    // The next peer message of `type` the server received.
    bool NextOf(uint16_t type, StageWire::Peer* out, int ms = 5000) {
        StageWire::Peer p;
        // The time is the wait for one message, not for the whole search. Messages of other types
        // are used up on the way, so a test must ask for messages in the order they are sent.
        // `out` is left alone when nothing is found.
        while (wire.NextPeerMessage(ms, &p))
            if (p.type == type) {
                *out = p;
                return true;
            }
        return false;
    }
    bool SawEvent(const std::string& e) const { return Saw(e); }
};

// The teacher's quiz through the message server: questions, start, one
// student's answer, the graded result back on the teacher's stage, the
// answers of a question, and the end.
TEST_F(StageQuizTest, TeachersQuizThroughTheServer) {
    KRTimingProfile t = KRGetTiming();
    // The quiz timer starts with the first period and goes on with the second. Two clearly
    // different values let the steps below tell from the period alone whether it has fired once.
    // They are set before RunStage makes the stage.
    t.stageQuizFinishFirstMs = 6000;
    t.stageQuizFinishMs = 300;
    KRSetTiming(t);
    web.SetAction("setExamStatus", fakeweb::Reply::Json(R"({"error":0})"));
    StageWire::Peer peer;
    // A QPointer turns null when its window is deleted, which is how the test sees that the stage
    // took the window away.
    QPointer<CDialogSimplWeb2> result;
    std::string r;
    RunStage(kTeacher, 2,
             {{[] { return true; },
               [&] {
                   // In class: with the other room states tried in IssueQueRefusedOutsideClass the
                   // command is refused.
                   info->SetRoomStatus(2);
                   stage->OnJsCallTeacherTools({"issueQue", kQuizText}, r);
                   ASSERT_TRUE(NextOf(CUSTOM_MSG_EXAM, &peer));
                   // The low byte of p1 says which step of a quiz the message is: 1 the questions,
                   // 2 the start, 4 an answer, 5 the results and 7 the end, as the records pushed
                   // in this file use it.
                   EXPECT_EQ(peer.p1 & 0xFF, 1u);
                   EXPECT_EQ(peer.dst, kRoom);
               }},
              // The echo from the room shows the quiz on the loaded main page.
              {[&] { return MainGot("displayTxt", {"第一题", "1"}); },
               [&] {
                   EXPECT_TRUE(SawEvent("sound-18"));
                   EXPECT_TRUE(stage->IsQuizShown());
                   EXPECT_TRUE(MainGot("displayTxt", {kQuizJson, "3"}));
                   stage->OnJsCallQb({"commit"}, r);
                   // The start of the quiz also starts the timer that collects and grades, at
                   // first with the longer period set above.
                   EXPECT_EQ(stage->StartedTimerPeriod(ID_TIMER_QUIZ_FINISH), 6000);
                   ASSERT_TRUE(NextOf(CUSTOM_MSG_EXAM, &peer));
                   EXPECT_EQ(peer.p1 & 0xFF, 2u);
                   // Bob's answer: question 0, total 100, score 100.
                   const std::string name = WithEnd("Bob");
                   // Two characters form the length of the name, low byte first: "Bob" with its
                   // end is 4, so the payload begins with 4 and 0. The name and the answers
                   // follow, both with their zero end.
                   std::string payload{static_cast<char>(name.size()), 0};
                   payload += name + WithEnd(R"([{"id":1,"a":2}])");
                   // Two values of 100 share this number, one in the upper and one in the lower 16
                   // bits. The message comes from the student's id, by which the stage knows whose
                   // answer it is.
                   ASSERT_TRUE(wire.PushCustom(kTeacher, kStudent, CUSTOM_MSG_EXAM, 4, (100u << 16) | 100,
                                               std::vector<uint8_t>(payload.begin(), payload.end())));
               }},
              {[&] { return stage->StartedTimerPeriod(ID_TIMER_QUIZ_FINISH) == 300; }, [] {}},
              // Timer 20 graded it; the room's result comes back to the teacher.
              {[&] { return stage->QuizResultWindow() != nullptr; },
               [&] {
                   result = stage->QuizResultWindow();
                   EXPECT_EQ(result->m_nWidth, 551);
                   EXPECT_EQ(result->m_nHeight, 429);
                   EXPECT_EQ(result->m_pszTitle, "测验统计结果");
                   EXPECT_EQ(result->m_strLoadScript, "displayTxt");
                   // The length is tested first: for a text under five characters, size() - 5
                   // would wrap round and compare would throw.
                   EXPECT_TRUE(result->m_strLoadArg.size() > 5 &&
                               result->m_strLoadArg.compare(result->m_strLoadArg.size() - 5, 5, "|;;|1") == 0)
                       << result->m_strLoadArg;
                   EXPECT_TRUE(MainGot("displayFinishBtn", {"1", "1"}));
                   std::string json;
                   // The answers come back through the result argument, so a text of its own keeps
                   // them apart from the results of other commands.
                   stage->OnJsCallQb({"getAllStudentAnswer", "0"}, json);
                   EXPECT_NE(json.find("Bob"), std::string::npos) << json;
                   stage->OnJsCallQb({"close"}, r);
                   EXPECT_TRUE(result.isNull()) << "the result window goes with the quiz";
               }},
              {[&] { return !stage->IsQuizShown(); },
               [&] {
                   auto* main = Panel(P::kPanelMain);
                   EXPECT_EQ(main->navigations.back(), "about:blank");
                   EXPECT_FALSE(main->HasDocument());
               }}});
}

// The quiz commands and records on a student's stage and a teacher's.
TEST_F(StageQuizTest, QuizCommandsAndRecords) {
    std::string r;
    RunStage(kStudent, 2, {{[] { return true; }, [&] {
                                CDialogStageEdu& s = *stage;
                                auto* main = Panel(P::kPanelMain);
                                // Short or unended records change nothing.
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 1, 1, "no end");
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 5, 1);
                                EXPECT_FALSE(s.HasPendingExam());
                                EXPECT_EQ(s.QuizResultWindow(), nullptr);
                                // Not shown: "skipQ" does nothing.
                                s.OnJsCallQb({"skipQ", "2"}, r);
                                EXPECT_TRUE(main->Of("skipQ").empty());
                                // A quiz before the main page loaded: it is navigated to the quiz page.
                                main->DropDocument();
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 1, 1, Gbk("题目"));
                                EXPECT_TRUE(s.HasPendingExam());
                                EXPECT_FALSE(main->navigations.empty());
                            }},
                           {[&] { return MainGot("displayTxt", {"题目", "1"}); },
                            [&] {
                                CDialogStageEdu& s = *stage;
                                auto* main = Panel(P::kPanelMain);
                                // The same command that did nothing before is passed on to the
                                // page now that the quiz is shown.
                                s.OnJsCallQb({"skipQ", "2"}, r);
                                EXPECT_EQ(main->Of("skipQ").size(), 1u);
                                // The record carries GBK and the page is expected to get UTF-8, so
                                // the comparison also checks the conversion.
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 2, 0, Gbk("开始"));
                                EXPECT_TRUE(MainGot("displayTxt", {"开始", "2"}));
                                EXPECT_TRUE(SawEvent("sound-7"));
                                // With no seconds left there is no warning sound, with 9 there is.
                                // The order matters, because a sound once recorded stays recorded.
                                s.OnJsCallQb({"remanentSecond", "0"}, r);
                                EXPECT_FALSE(SawEvent("sound-14"));
                                s.OnJsCallQb({"remanentSecond", "9"}, r);
                                EXPECT_TRUE(SawEvent("sound-14"));
                                // Display mode 0 is no quiz, 1 the quiz at normal size and 2
                                // enlarged. The command moves between 1 and 2.
                                s.OnJsCallQb({"maxSize", "1"}, r);
                                EXPECT_EQ(info->GetDisplayMode(), 2);
                                s.OnJsCallQb({"maxSize", "0"}, r);
                                EXPECT_EQ(info->GetDisplayMode(), 1);
                                // Six elements: nothing.
                                s.OnJsCallQb({"myAnswer", "0", "5000", "10000", "1,2", "1"}, r);
                                // With its seven elements the call is complete. The points are
                                // given in hundredths: 5000 and 10000 become the 50.00 and 100.00
                                // of the chat line awaited below.
                                s.OnJsCallQb({"myAnswer", "0", "5000", "10000", "1,2", "1", "1"}, r);
                                // Results: a second window replaces the first; the student's score shows.
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 5, 0, Gbk("结果一"));
                                QPointer<CDialogSimplWeb2> first = s.QuizResultWindow();
                                ASSERT_FALSE(first.isNull());
                                EXPECT_EQ(first->m_strLoadArg, "结果一");
                                EXPECT_TRUE(MainGot("dispScoreInfo", {"1"}));
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 5, 0, Gbk("结果二"));
                                // The first window is deleted within the call that opens the
                                // second, so two results never stand side by side.
                                EXPECT_TRUE(first.isNull());
                                ASSERT_NE(s.QuizResultWindow(), nullptr);
                                EXPECT_EQ(s.QuizResultWindow()->m_strLoadArg, "结果二");
                                // Its place: 5 pixels into the student board.
                                if (QWidget* board = static_cast<QWidget*>(s.StudentBoard()); board && board->isVisible()) {
                                    EXPECT_EQ(s.QuizResultWindow()->pos(), board->mapToGlobal(QPoint(5, 5)));
                                }
                                // An on-demand lesson ignores results.
                                info->SetOnDemandMode(true);
                                // Remembers the present window, so that a result wrongly accepted
                                // would show as another window or as none.
                                QPointer<CDialogSimplWeb2> second = s.QuizResultWindow();
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 5, 0, Gbk("结果三"));
                                EXPECT_EQ(s.QuizResultWindow(), second.data());
                                info->SetOnDemandMode(false);
                                // The end: board again, blank main page.
                                PostCustom(s, kTeacher, CUSTOM_MSG_EXAM, 7, 0);
                                EXPECT_EQ(info->GetDisplayMode(), 0);
                                EXPECT_EQ(main->navigations.back(), "about:blank");
                            }},
                           {[&] { return ChatHas("测验结果：共2题, 答对1题; 总分100.00, 得分50.00."); },
                            [&] {
                                int lines = 0;
                                for (const auto& c : Chat()->Of("dispMsgVBArray"))
                                    lines += c.args.at(0).find("测验结果") != std::string::npos;
                                EXPECT_EQ(lines, 1) << "six elements send nothing";
                            }}});
}

// "issueQue" is refused before and after class.
TEST_F(StageQuizTest, IssueQueRefusedOutsideClass) {
    std::string r;
    RunStage(kTeacher, 0, {{[] { return true; }, [&] {
                                // States 0, 1 and 7 count as not yet begun, 5 and 6 as already
                                // over, and the two groups have their own message.
                                struct Case {
                                    uint8_t status;
                                    const char* refusal;
                                } cases[] = {{0, "您还没开始课堂"}, {1, "您还没开始课堂"}, {7, "您还没开始课堂"},
                                             {5, "抱歉，课堂已经结束"}, {6, "抱歉，课堂已经结束"}};
                                for (const Case& c : cases) {
                                    // Several states share a message, so the boxes are emptied
                                    // first. Otherwise the box of an earlier state would pass for
                                    // this one's.
                                    info->boxes.clear();
                                    info->SetRoomStatus(c.status);
                                    stage->OnJsCallTeacherTools({"issueQue", kQuizText}, r);
                                    EXPECT_TRUE(BoxSaid(c.refusal)) << int(c.status);
                                    // A refused quiz must not be kept either, or the stage would
                                    // hold a text that was never sent.
                                    EXPECT_EQ(info->GetExamText(), nullptr) << int(c.status);
                                }
                            }}});
}

// A student's question: refused out of class, the ask window in class, "ok"
// sends it to the teacher in GBK; a guest student gets the notice.
TEST_F(StageQuizTest, StudentAsksTheTeacher) {
    std::string r;
    QPointer<CDialogSimplWeb2> askWindow;
    HWND askHandle = 0;
    RunStage(kStudent, 2, {{[] { return true; }, [&] {
                                CDialogStageEdu& s = *stage;
                                info->SetRoomStatus(1);
                                s.OnJsCallTools({"TB_Ask"}, r);
                                EXPECT_TRUE(BoxSaid("现在没有开始上课，或者已结束上课，不能向老师提问。"));
                                EXPECT_EQ(s.AskWindow(), nullptr);
                                info->SetRoomStatus(2);
                                // Written in small letters on purpose: the command is recognised
                                // whatever the case of its name.
                                s.OnJsCallTools({"tb_ask"}, r);
                                ASSERT_NE(s.AskWindow(), nullptr);
                                EXPECT_EQ(s.AskWindow()->m_nWidth, 383);
                                EXPECT_EQ(s.AskWindow()->m_nHeight, 253);
                                EXPECT_EQ(s.AskWindow()->m_pszTitle, "提问");
                                EXPECT_TRUE(s.AskWindow()->isVisible());
                                // Both are kept because they show different things. The pointer
                                // turns null when the window is deleted, while the handle keeps
                                // its value and can still be put to the stage afterwards.
                                askWindow = s.AskWindow();
                                askHandle = askWindow->GetSafeHwnd();
                                s.OnJsCallAsk({"ok", "为什么？"}, r);
                                StageWire::Peer p;
                                ASSERT_TRUE(NextOf(CUSTOM_MSG_STUDENT_ASK, &p));
                                EXPECT_EQ(p.dst, kTeacher);
                                // The expected text has its zero end, so the comparison fails if
                                // the payload lacks it or has anything behind it.
                                const std::string gbk = WithEnd(krplat::Utf8ToGbk("为什么？"));
                                EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), gbk);
                            }},
                           // Closed by "ok", the window is forgotten; the next button makes a new one.
                           {[&] { return stage->AskWindow() == nullptr && askWindow.isNull() && ChatHas("向老师提问成功。"); },
                            [&] {
                                // Deleted once, through the stage: its handle names nothing now.
                                stage->WindowProc(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(askHandle));
                                EXPECT_FALSE(krgui::IsWindow(askHandle));
                                stage->OnJsCallTools({"TB_Ask"}, r);
                                EXPECT_NE(stage->AskWindow(), askWindow.data());
                                ASSERT_NE(stage->AskWindow(), nullptr);
                                EXPECT_TRUE(stage->AskWindow()->isVisible());
                                stage->OnJsCallAsk({"cancel"}, r);
                            }},
                           {[&] { return stage->AskWindow() == nullptr; },
                            [&] {
                                // A guest: the notice, after the call.
                                member.sceneGuest.bLogined = 0;
                                ASSERT_TRUE(info->IsGuestStudent());
                                stage->OnJsCallTools({"TB_Ask"}, r);
                                // The notice is not opened inside the command itself, so at this
                                // point there is none. The next step waits for it.
                                EXPECT_EQ(stage->GuestNoticeWindow(), nullptr);
                            }},
                           {[&] { return stage->GuestNoticeWindow() != nullptr; },
                            [&] {
                                CDialogSimplWeb2* n = stage->GuestNoticeWindow();
                                EXPECT_EQ(n->m_pszTitle, "注册后可获得更多权限");
                                EXPECT_EQ(n->m_nWidth, 330);
                                EXPECT_EQ(n->m_nHeight, 225);
                                // The notice would close by itself after 30 seconds. Ending it by
                                // done() spares the test that wait, which would use up the whole
                                // limit of RunStage.
                                EXPECT_EQ(n->m_nAutoCloseSec, 30);
                                n->done(1);
                            }},
                           {[&] { return stage->GuestNoticeWindow() == nullptr; }, [] {}}});
}

// The notice "closeMainWin" ends the program instead of the room choice.
TEST_F(StageQuizTest, GuestNoticeClosingTheProgram) {
    OpenAs(kStudent, 0);
    info->answers.push_back({"确定要离开本课时", 1});
    CDialogStageEdu& s = NewStage();
    // RunStage is not used because it would close the stage itself. Here the end of the notice has
    // to do that, and without it DoModal would run into the time-out.
    auto script = Script({{[this] { return Started(); },
                           [&] {
                               s.ShowGuestNotice("注册学习更多知识", "closeMainWin");
                               EXPECT_EQ(s.GuestNoticeWindow(), nullptr) << "opens after the call";
                           }},
                          {[&] { return s.GuestNoticeWindow() != nullptr; },
                           [&] {
                               EXPECT_EQ(s.GuestNoticeWindow()->m_nAutoCloseSec, 0);
                               // Looked at before the notice ends and again after DoModal, so that
                               // the change from 1 to 0 can be put down to the notice.
                               EXPECT_EQ(g_bReturnToRoomChoice, 1);
                               s.GuestNoticeWindow()->done(1);
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut) << "the notice's end closed the stage";
    EXPECT_EQ(g_bReturnToRoomChoice, 0);
}

// The answer link: an invitation to a member off line fails without a
// message; one on line sends the link payload and starts the time-out; the
// stop goes to the room; "ignore" sends one message per pair; "allowAsk"
// reaches the web service.
TEST_F(StageQuizTest, TeacherAnswersAStudent) {
    std::string r;
    RunStage(kTeacher, 2, {{[] { return true; }, [&] {
                                CDialogStageEdu& s = *stage;
                                auto* list = Panel(P::kPanelMemberList);
                                // Forgets the calls made while the stage was starting, so that
                                // back() below can only be one caused by these commands.
                                list->calls.clear();
                                s.OnJsCallTc({"answer", "1", "7", "0", "0", "Bob", "q"}, r);  // user id 0
                                s.OnJsCallTc({"answer", "1", "7", "2001", "0", "Bob", "为什么？"}, r);
                                EXPECT_TRUE(BoxSaid("与 Bob 连线失败。"));
                                ASSERT_FALSE(list->Of("startAnswerOrTalk").empty());
                                // The page set its mark for question 7 when the teacher pressed
                                // the button. The call with 0 takes it back because no link came
                                // about.
                                EXPECT_EQ(list->Of("startAnswerOrTalk").back().args, (Args{"7", "2001", "0"}));
                                // A period of 0 shows that the timer was not started: with no
                                // invitation sent there is no answer to wait for.
                                EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_AV_LINK_TIMEOUT), 0);
                                // Bob is on line now.
                                ASSERT_TRUE(wire.Control("answer 4 0 0 1 -"));
                                s.OnJsCallTc({"answer", "1", "7", "2001", "2", "Bob", "为什么？"}, r);
                                StageWire::Peer p;
                                ASSERT_TRUE(NextOf(CUSTOM_MSG_AV_LINK_INVITE, &p));
                                EXPECT_EQ(p.p1, 1u);
                                EXPECT_EQ(p.p2, 7u);
                                EXPECT_EQ(p.dst, kStudent);
                                const std::string q = krplat::Utf8ToGbk("为什么？");
                                // The payload is one byte with the value 2 from the command, then
                                // the name and the question, both with their zero end. The
                                // question is in GBK.
                                EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()),
                                          std::string(1, '\2') + "Bob" + std::string(1, '\0') + q + std::string(1, '\0'));
                                // The stage remembers whom it invited and for which value, and the
                                // time-out uses both to take back the right mark.
                                EXPECT_EQ(s.InvitedUid(), kStudent);
                                EXPECT_EQ(s.InvitedValue(), 7u);
                                EXPECT_EQ(s.StartedTimerPeriod(ID_TIMER_AV_LINK_TIMEOUT), KRGetTiming().stageAvLinkTimeoutMs);
                                // No answer in time: the teacher is told and the mark taken back.
                                list->calls.clear();
                                // The timer is called by hand, so the test need not wait for the
                                // real time-out.
                                s.OnTimer(ID_TIMER_AV_LINK_TIMEOUT);
                                EXPECT_TRUE(BoxSaid("与学员进行音视频连线时超时，\n可能是该该学员已经下线了。"));
                                ASSERT_FALSE(list->Of("startAnswerOrTalk").empty());
                                EXPECT_EQ(list->Of("startAnswerOrTalk").back().args, (Args{"7", "2001", "0"}));
                                EXPECT_EQ(s.InvitedUid(), 0u);
                                // The invitation is already forgotten, yet the stop still goes
                                // out. Its student and value come from the command, and the
                                // message is for the whole room.
                                s.OnJsCallTc({"answer", "0", "7", "2001", "2", "Bob", ""}, r);
                                ASSERT_TRUE(NextOf(CUSTOM_MSG_TEACHER_ANSWER_END, &p));
                                EXPECT_EQ(p.dst, kRoom);
                                EXPECT_EQ(p.p1, kStudent);
                                EXPECT_EQ(p.p2, 7u);
                                // "ignore": unequal or empty lists send nothing; equal ones one per pair.
                                s.OnJsCallTc({"ignore", "2001,2002", "5"}, r);
                                s.OnJsCallTc({"ignore", "", ""}, r);
                                s.OnJsCallTc({"ignore", "2001,2002", "5,6"}, r);
                                ASSERT_TRUE(NextOf(CUSTOM_MSG_IGNORE_ASK, &p));
                                EXPECT_EQ(p.dst, 2001u);
                                EXPECT_EQ(p.p1, 2001u);
                                EXPECT_EQ(p.p2, 5u) << "the first message is of the equal lists";
                                ASSERT_TRUE(NextOf(CUSTOM_MSG_IGNORE_ASK, &p));
                                EXPECT_EQ(p.dst, 2002u);
                                EXPECT_EQ(p.p2, 6u);
                                s.OnJsCallTc({"allowAsk", "1"}, r);
                            }},
                           {[&] {
                                // The request to the web service is not finished when the command
                                // returns, so the received requests are searched until one has
                                // both parts of the query. Other requests of the stage are in the
                                // same list.
                                for (const auto& q : web.Requests()) {
                                    auto a = q.query.find("a");
                                    auto allow = q.query.find("allow");
                                    if (a != q.query.end() && a->second == "allowAsk" && allow != q.query.end() &&
                                        allow->second == "1")
                                        return true;
                                }
                                return false;
                            },
                            [] {}}});
}

}  // namespace
