// The quiz on the stage: the records of 0x2008 from the teacher and the
// students, the quiz on the main panel, the teacher's graded result in its
// window on every stage, and the "qb" page commands of the quiz page.
#include "KRTermCmdIFace.h"
#include "KRTermMsgRecord.h"
#include "DialogStageEdu.h"

#include <QTimer>
#include <cstdio>

#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "NoteParentStatic.h"
#include "StagePageRules.h"
#include "VentrelInfoEducation.h"

namespace {

// Resource keys that StageResourceUrl turns into page addresses: the quiz itself and the graded
// result.
constexpr int kQuizPage = 1000, kResultPage = 1004;
constexpr int kResultWidth = 551, kResultHeight = 429;

// Drops the call when the panel is absent or has no document yet, so callers needn't test for
// either. Text that must not get lost, such as a new quiz, is therefore kept in m_pPendingExam
// instead.
void Call(CStagePanel* panel, const std::string& function, const std::vector<std::string>& args) {
    if (panel && panel->HasDocument()) panel->Call(function, args);
}

}  // namespace

// Gives an empty address, and a log line, when there is no lesson or the key is not found; callers
// pass the result on unchecked.
std::string CDialogStageEdu::StageResourceUrl(int key) {
    std::string url;
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !lesson->GetResourceUrl(key, &url, nullptr))
        KRLOG("CDialogStageEdu", 1, "no page for resource %d\n", key);
    return url;
}

void CDialogStageEdu::QuizSound(int effect) {
    Event("sound-" + std::to_string(effect));
    PlaySound(effect, 0, false, false, 0);
}

// Goes by the lesson's display mode, not by what the panel happens to have loaded.
bool CDialogStageEdu::IsQuizShown() const {
    CVentrelInfoEducation* lesson = Lesson();
    return lesson && lesson->GetDisplayMode() != 0;
}

CDialogSimplWeb2* CDialogStageEdu::QuizResultWindow() const { return m_pDlgQuizResult.data(); }

// Quiz records -----------------------------------------------------------------------------------

void CDialogStageEdu::OnExamMessage(const CustomMsgRecord& r) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    // Only the low byte is the kind of record; kind 4 carries another number in the upper half.
    const int sub = static_cast<int>(r.unParam1 & 0xFF);
    const bool teacher = IsTeacher();
    const bool playing = m_bLocalPlaying || m_bOnDemandPlaying || lesson->IsOnDemandMode();
    CStagePanel* main = Panel(kPanelMain);
    std::string text;
    const bool needsText = sub == 1 || sub == 2 || sub == 3 || sub == 5;
    // Text is checked before anything is changed, so a broken record leaves no trace but the log
    // line. Kind 4 has its own parser, and kinds 6 and 7 carry no text that is used.
    if (needsText && !ExamPayloadText(r.pData, r.unDataLen, &text)) {
        KRLOG("CDialogStageEdu", 1, "quiz record %d from %u: its text does not end within %u bytes, dropped\n", sub,
              r.unSrcUid, r.unDataLen);
        return;
    }
    switch (sub) {
        case 1: {
            // A newer quiz replaces one not yet shown. The text waits here until ShowPendingExam
            // takes it, since the page can't receive it before its document exists.
            m_pPendingExam = std::make_unique<PendingExam>();
            m_pPendingExam->text = text;
            if (main && main->HasDocument())
                StartTimer(ID_TIMER_LOCAL_FILE_PLAY, KRGetTiming().stageQuizShowMs);
            else if (main)
                main->Navigate(StageResourceUrl(kQuizPage));
            QuizSound(18);
            break;
        }
        case 2:
            QuizSound(7);
            if (!teacher || m_bLocalPlaying) Call(main, "displayTxt", {text, "2"});
            break;
        case 3: {
            char line[512];
            // snprintf cuts an overlong name to fit the line instead of writing past it.
            snprintf(line, sizeof line, "学员 %s 交卷, 用时%d秒.", text.c_str(), static_cast<int>(r.unParam2));
            AddSystemLine(line);
            Call(main, "displayTxt", {line, "4"});
            break;
        }
        case 4: {
            ExamAnswerPayload a;
            if (!ParseExamAnswerPayload(r.pData, r.unDataLen, &a)) {
                KRLOG("CDialogStageEdu", 1, "quiz answer from %u: a short record (%u bytes), dropped\n", r.unSrcUid,
                      r.unDataLen);
                return;
            }
            // Each answer restarts the timer, so the result is built only once no answer has come
            // for stageQuizFinishMs.
            KillTimer(ID_TIMER_QUIZ_FINISH);
            // Three 16-bit numbers are unpacked from the two parameters: unParam1 0x00030004 is
            // kind 4 with 3 above it, and unParam2 0x00640050 gives 80 from the low half and 100
            // from the high half.
            lesson->AddExamAnswer(r.unSrcUid, a.name, static_cast<uint16_t>(r.unParam1 >> 16),
                                  static_cast<uint16_t>(r.unParam2 & 0xFFFF), static_cast<uint16_t>(r.unParam2 >> 16),
                                  a.answer);
            StartTimer(ID_TIMER_QUIZ_FINISH, KRGetTiming().stageQuizFinishMs);
            break;
        }
        case 5:
            if (playing) {
                KRLOG("CDialogStageEdu", 0, "quiz result while a recorded lesson plays, ignored\n");
                break;
            }
            ShowQuizResult(text);
            if (!teacher) Call(main, "dispScoreInfo", {"1"});
            break;
        case 6: {
            if (teacher) break;
            const int32_t n = static_cast<int32_t>(r.unParam2);
            // A negative number is kept from the quiz page but still goes to the result window
            // below, the same split as in the page's own skipQ.
            if (n >= 0) Call(main, "skipQ", {std::to_string(n)});
            if (m_pDlgQuizResult && m_pDlgQuizResult->isVisible())
                m_pDlgQuizResult->GetPageScript().CallScript("uc", {std::to_string(n), "0"});
            break;
        }
        case 7:
            EndShownQuiz();
            break;
        default:
            KRLOG("CDialogStageEdu", 1, "quiz record %d unknown\n", sub);
            break;
    }
}

// Clears the quiz from the main panel if one is shown. The result window is closed in either case,
// since it can outlast the quiz.
void CDialogStageEdu::EndShownQuiz() {
    if (IsQuizShown()) {
        ShowMainWebPanel(false);
        if (CStagePanel* main = Panel(kPanelMain)) {
            main->DropDocument();
            main->Navigate("about:blank");
        }
    }
    CloseQuizResult(false);
}

// Timers 19 and 20 ------------------------------------------------------------------------------

void CDialogStageEdu::ShowPendingExam() {
    if (!m_pPendingExam) return;
    CVentrelInfoEducation* lesson = Lesson();
    CStagePanel* main = Panel(kPanelMain);
    if (!lesson || !main) return;
    // Taken out of the member before the page is called, so a second tick finds nothing to show.
    // It happens after the checks above, so a missing lesson or panel leaves the quiz waiting.
    const std::unique_ptr<PendingExam> exam = std::move(m_pPendingExam);
    CloseQuizResult(true);
    ShowMainWebPanel(true);
    // The second argument of displayTxt tells the page what the text is: "1" the quiz, "6" the
    // seconds, "5" the enlarged state, "3" the teacher's own text, "2" the answers.
    Call(main, "displayTxt", {exam->text, "1"});
    if (exam->seconds > 0) Call(main, "displayTxt", {std::to_string(exam->seconds), "6"});
    if (StageRectEmpty(m_rcSavedMain)) Call(main, "displayTxt", {m_bQbMax ? "1" : "0", "5"});
    if (IsTeacher()) {
        if (const char* mine = lesson->GetExamText()) Call(main, "displayTxt", {mine, "3"});
    } else if (!exam->answers.empty()) {
        Call(main, "displayTxt", {exam->answers, "2"});
    }
    if (m_bLocalPlaying || m_bOnDemandPlaying) Call(main, "displayLocalFilePlay", {});
}

// Builds the result from the answers collected so far, on the teacher's side only. That happens
// even if the quiz is no longer shown; only the finish button depends on it.
void CDialogStageEdu::OnQuizFinishTimer() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !IsTeacher()) return;
    const int count = lesson->BuildExamResult();
    if (IsQuizShown()) Call(Panel(kPanelMain), "displayFinishBtn", {"1", std::to_string(count)});
}

// The result window ------------------------------------------------------------------------------

void CDialogStageEdu::CloseQuizResult(bool now) {
    CDialogSimplWeb2* dlg = m_pDlgQuizResult.data();
    if (!dlg) return;
    if (now) {
        // The pointer and the close watch go first, so that destroying the window can't lead back
        // into ForgetClosedDialog with a dialog already being deleted.
        m_pDlgQuizResult = nullptr;
        WatchClosingDialog(dlg->GetSafeHwnd(), nullptr);
        delete dlg;
        return;
    }
    // Closing has to be allowed before the delayed close runs. The dialog is also the timer's
    // context, so if it is destroyed earlier the close is not called.
    dlg->SetAllowClose(true);
    // The dialog's own close (its close script, then WM_WEB_DLG_CLOSED), once
    // the current call has returned.
    QTimer::singleShot(0, dlg, [dlg] { dlg->close(); });
}

// Shows a graded result in a fresh window. The teacher's text gets a suffix, "x" becoming
// "x|;;|1"; students get it unchanged.
void CDialogStageEdu::ShowQuizResult(const std::string& result) {
    const std::string text = IsTeacher() ? result + "|;;|1" : result;
    // The old window is destroyed at once, because m_pDlgQuizResult is about to point to the new
    // one.
    CloseQuizResult(true);
    auto* dlg = new CDialogSimplWeb2(5, this);
    const std::string url = StageResourceUrl(kResultPage);
    dlg->SetPage(kResultWidth, kResultHeight, "测验统计结果", url.c_str(), false);
    dlg->SetLoadScript("displayTxt", text.c_str(), false);
    dlg->SetAutoClose(0);
    m_pDlgQuizResult = dlg;
    dlg->Create();
    // After Create, as the watch is tied to the window's handle.
    ForgetWhenClosed(dlg);
    // 5 pixels inside the visible board's top-left corner.
    QWidget* board = IsTeacher() ? static_cast<QWidget*>(m_pTeachingArea) : StudentBoardWidget();
    // A hidden or absent board has no useful position on screen, so the layout's board rectangle
    // is used instead.
    const QPoint at = board && board->isVisible() ? board->mapToGlobal(QPoint(5, 5))
                                                   : mapToGlobal(QPoint(m_layout.board.x + 5, m_layout.board.y + 5));
    dlg->move(at);
    dlg->show();
}

void CDialogStageEdu::ForgetWhenClosed(CDialogSimplWeb2* dlg) {
    // Its close notice (WM_WEB_DLG_CLOSED) deletes it: a window closed by
    // its page is gone before it can be asked for again.
    WatchClosingDialog(dlg->GetSafeHwnd(), [this, dlg] { ForgetClosedDialog(dlg); });
}

// Drops the stage's pointer to a closed dialog and has it deleted. A dialog the stage doesn't hold
// is left untouched and gives false.
bool CDialogStageEdu::ForgetClosedDialog(CDialogSimplWeb2* dlg) {
    if (!dlg) return false;
    if (dlg == m_pDlgQuizResult.data()) {
        m_pDlgQuizResult = nullptr;
    } else if (dlg == m_pDlgAsk.data()) {
        m_pDlgAsk = nullptr;
    } else if (dlg == m_pBulletinEditor.data()) {
        m_pBulletinEditor = nullptr;
        m_bBulletinEditorOpen = false;
        m_closeBulletinEditor = nullptr;
    } else {
        return false;
    }
    // Deferred because this runs from the dialog's own close notice, while its code may still be
    // on the stack.
    dlg->deleteLater();
    return true;
}

// "qb": the quiz page ----------------------------------------------------------------------------

void CDialogStageEdu::OnJsCallQb(const std::vector<std::string>& p, std::string& r) {
    r.clear();
    CVentrelInfoEducation* lesson = Lesson();
    const std::string& name = JsParam(p, 0);
    // r is already empty here, so a page gets an empty answer from every command except
    // getAllStudentAnswer.
    if (!lesson) return;
    if (JsNameIs(name, "remanentSecond")) {
        if (JsNumber(p, 1) != 0) QuizSound(14);
    } else if (JsNameIs(name, "commit")) {
        if (IsTeacher()) {
            // The first timer makes sure a result is built even if nobody answers; after that each
            // incoming answer sets it anew.
            lesson->StartExam();
            StartTimer(ID_TIMER_QUIZ_FINISH, KRGetTiming().stageQuizFinishFirstMs);
        } else {
            lesson->SendExamReply(static_cast<uint32_t>(JsNumber(p, 1)));
        }
    } else if (JsNameIs(name, "myAnswer")) {
        // The name and six values are needed; a shorter call is dropped before anything is sent.
        if (p.size() < 7) return;
        const long score = JsNumber(p, 2), total = JsNumber(p, 3), right = JsNumber(p, 5), wrong = JsNumber(p, 6);
        lesson->SendExamAnswer(static_cast<uint16_t>(JsNumber(p, 1)), static_cast<uint16_t>(score),
                               static_cast<uint16_t>(total), JsParam(p, 4).c_str());
        char line[256];
        // Scores come in hundredths: a total of 10000 and a score of 8550 print as 100.00 and
        // 85.50. The number of questions is right plus wrong.
        snprintf(line, sizeof line, "测验结果：共%u题, 答对%u题; 总分%.2f, 得分%.2f.", static_cast<unsigned>(right + wrong),
                 static_cast<unsigned>(right), static_cast<double>(total) / 100, static_cast<double>(score) / 100);
        AddSystemLine(line);
    } else if (JsNameIs(name, "skipQ")) {
        if (!IsQuizShown()) return;
        const long n = JsNumber(p, 1);
        // From 0 up the number goes to the quiz page; a negative one concerns only the teacher's
        // open result window.
        if (n >= 0)
            Call(Panel(kPanelMain), "skipQ", {JsParam(p, 1)});
        else if (IsTeacher() && m_pDlgQuizResult && m_pDlgQuizResult->isVisible())
            m_pDlgQuizResult->GetPageScript().CallScript("uc", {JsParam(p, 1), "0"});
    } else if (JsNameIs(name, "syncQ")) {
        if (IsQuizShown()) lesson->SendExamCommand(static_cast<uint32_t>(JsNumber(p, 1)));
    } else if (JsNameIs(name, "getAllStudentAnswer")) {
        if (IsTeacher()) lesson->GetExamAnswersJson(static_cast<int>(JsNumber(p, 1)), &r);
    } else if (JsNameIs(name, "maxSize")) {
        MaximiseQuizPanel(JsParam(p, 1) == "1");
    } else if (JsNameIs(name, "close")) {
        if (!IsQuizShown()) return;
        lesson->EndExam();
        CloseQuizResult(true);
    } else if (JsNameIs(name, "noFlashPlayer")) {
        // No browser plug-in exists here; the tick's offer comes with the stage's timers.
        StartTimer(ID_TIMER_NO_FLASH_PLAYER, 200);
    } else {
        KRLOG("CDialogStageEdu", 1, "page command qb/%s not handled\n", name.c_str());
    }
}

// Sends the questions only in room states 2 to 4. Without g_pVentrel the state counts as 0 and is
// refused like a class not begun.
void CDialogStageEdu::IssueQuiz(const std::string& text) {
    const uint8_t status = g_pVentrel ? g_pVentrel->GetRoomStatus() : 0;
    if (status < 2 || status > 6) {
        m_ask("您还没开始课堂，不能发布测验题目！", "提示@10", KR_MB_OK);
        return;
    }
    // Only 5 and 6 get this far, and they have their own message because the class is already
    // over.
    if (status >= 5) {
        m_ask("抱歉，课堂已经结束，不能发布测验题目！", "提示@10", KR_MB_OK);
        return;
    }
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->SendExamQuestions(text);
}
