// The stage's page commands: the seven groups of "CB_Common" that the
// application hands over. Each sub-command is looked up without case in its
// group's table; parameters are texts, numbers are read from their leading
// digits. What another part of the stage has not built yet is logged and
// answered like an unknown sub-command ("").
#include "DialogStageEdu.h"

#include <QTimer>
#include <cstdio>

#include "AppConfig.h"
#include "KRLog.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "StagePageRules.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

namespace {

using Params = std::vector<std::string>;
using Handler = void (*)(CDialogStageEdu& s, const Params& p, std::string& r);
// The tables' lambdas capture nothing, so they convert to plain function pointers and the tables
// can be constant arrays.
struct SubCommand {
    const char* name;
    Handler run;
};

// Runs the first table entry whose name matches p[0] and returns whether there was one. Handlers
// write their answer to r; one that writes nothing answers "".
bool Dispatch(CDialogStageEdu& s, const char* group, const SubCommand* table, size_t n, const Params& p,
              std::string& r) {
    // Cleared before the search, so that neither an unknown name nor a silent handler passes on
    // what the caller had in r.
    r.clear();
    const std::string& name = JsParam(p, 0);
    for (size_t i = 0; i < n; ++i) {
        if (JsNameIs(name, table[i].name)) {
            table[i].run(s, p, r);
            return true;
        }
    }
    // Parameters may carry the password digest: only the names are logged.
    KRLOG("CDialogStageEdu", 1, "page command %s/%s not handled\n", group, name.c_str());
    return false;
}

// Boxes of the page commands.
constexpr unsigned kYesNo = KR_MB_YESNO, kYesNoCancel = KR_MB_YESNOCANCEL;
// The answers StageCommands::Ask returns, with the same meaning as in the exit questions.
constexpr int kIdYes = 6, kIdNo = 7, kIdCancel = 2;

}  // namespace

// Shared by the groups' tables: the stage's own state behind a sub-command.
struct StageCommands {
    // The tables' lambdas are no members of the stage; they reach its state through these static
    // functions.
    static CVentrelInfoEducation* Lesson(CDialogStageEdu& s) { return s.Lesson(); }
    static bool Teacher(CDialogStageEdu& s) { return s.IsTeacher(); }
    static int Ask(CDialogStageEdu& s, const std::string& text, const char* caption, unsigned type) {
        return s.m_ask(text, caption, type);
    }
    static void StartTimer(CDialogStageEdu& s, unsigned id, int ms) { s.StartTimer(id, ms); }
    static CStagePanel* Panel(CDialogStageEdu& s, int id) { return s.Panel(id); }
    static CStagePanel* Chat(CDialogStageEdu& s) { return s.m_pChat.get(); }
    // For a teacher with lh = 200 this gives 232. Students, and a layout where lh is 0, give 0
    // without the extra 32.
    static int StudentAreaHeight(CDialogStageEdu& s) { return s.IsTeacher() && s.m_layout.lh ? s.m_layout.lh + 32 : 0; }
    static void SetSendMode(CDialogStageEdu& s, int mode) { s.m_nSendMsgKeyMode = mode; }
    static int SendMode(CDialogStageEdu& s) { return s.m_nSendMsgKeyMode; }
};

// Builds the text a page asks for with "getPara". The pages get the values by position, so the
// order and number of fields in each format must stay as they are. An unknown group or a missing
// lesson gives an empty text.
std::string CDialogStageEdu::GetParaText(const std::string& group) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return std::string();
    const unsigned course = lesson->GetCourseId(), lessonId = lesson->GetLessonId(),
                   uid = lesson->GetLoginUserUid();
    // Kept in local strings, so that the c_str() pointers stay valid until snprintf has used them.
    const std::string nick = lesson->GetLoginUserNickName(), psw = lesson->GetLoginUserPsw();
    const char* server = lesson->GetWebServer();
    const char* api = lesson->GetWebApiPath();
    const int teacher = IsTeacher() ? 1 : 0;
    const int status = lesson->GetRoomStatus();
    // snprintf never writes past the buffer; a longer result is cut at 1023 characters.
    char buf[1024];
    if (JsNameIs(group, "bs")) {
        // Course 3, lesson 14, user 7 and a teacher begin the text with "3,14,7,1," and the web
        // address follows.
        snprintf(buf, sizeof buf, "%u,%u,%u,%u,http://%s%s", course, lessonId, uid, teacher, server, api);
    } else if (JsNameIs(group, "ask")) {
        snprintf(buf, sizeof buf, "%u,%u,%s,%s,http://%s%s", lessonId, uid, nick.c_str(), psw.c_str(), server, api);
    } else if (JsNameIs(group, "tc")) {
        // The asking student and the allow-ask value as known now: the page's
        // call waits on no network.
        const int question = QuestionState(lesson->KnownStudentUidInAsking(), lesson->IsAskActive(),
                                           lesson->GetRemoteContorlStatus());
        const uint8_t allow = lesson->GetAllowAskCache();
        // An allow-ask value of 255 is passed to the page as 0; other values go through unchanged.
        snprintf(buf, sizeof buf, "%u,%u,%u,%d,%d,%d,%d,%d,%d,%s,http://%s%s,%d", course, lessonId, uid, teacher,
                 status, question, allow == 255 ? 0 : allow, lesson->IsOnDemandMode() ? 1 : 0,
                 StageCommands::StudentAreaHeight(*this), psw.c_str(), server, api, 1);
    } else if (JsNameIs(group, "teacherTools")) {
        snprintf(buf, sizeof buf, "%u,%u,%u,%s,%s,%d", course, lessonId, uid, nick.c_str(), psw.c_str(), status);
    } else {
        return std::string();
    }
    return buf;
}

// "msg": the chat page ----------------------------------------------------------------------

namespace {

// Sub-commands that only start a short timer return to the page at once; the real work follows
// from the timer, outside the page's call.
const SubCommand kMsg[] = {
    {"screenCutImg",
     [](CDialogStageEdu& s, const Params&, std::string&) { StageCommands::StartTimer(s, ID_TIMER_SCREEN_CUT, 50); }},
    {"zoom", [](CDialogStageEdu& s, const Params& p, std::string&) { s.ZoomChat(JsParam(p, 1) == "1"); }},
    {"sendMode",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // Only the first character counts: "1" gives 1, while "0", other text or a missing
         // parameter give 0.
         const int mode = !JsParam(p, 1).empty() && JsParam(p, 1)[0] == '1' ? 1 : 0;
         StageCommands::SetSendMode(s, mode);
         // The mode goes to the stage's member and to SetSendMsgKeyMode alike; changing only one
         // would let them differ.
         SetSendMsgKeyMode(mode);
     }},
    {"notify",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // The seconds have no effect: the desktop's notification service
         // keeps the balloon as long as it likes.
         s.ShowTrayBalloon(JsParam(p, 2), JsParam(p, 1));
     }},
    {"syncPeople",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // Without a loaded document the selection is dropped, not kept for later.
         if (CStagePanel* list = StageCommands::Panel(s, CDialogStageEdu::kPanelMemberList); list && list->HasDocument())
             list->Call("selectStudent", {JsParam(p, 1)});
     }},
};

// "bs": the bulletin page ------------------------------------------------------------------

const SubCommand kBs[] = {
    {"getPara", [](CDialogStageEdu& s, const Params&, std::string& r) { r = s.GetParaText("bs"); }},
    {"downShare",
     [](CDialogStageEdu& s, const Params& p, std::string& r) {
         const std::string& name = JsParam(p, 3);
         const size_t dot = name.rfind('.');
         std::string filter = "All Files (*.*)|*.*||";
         // "notes.pdf" gives the filter "*.pdf|*.pdf|All Files (*.*)|*.*||". "notes" has no dot
         // and "notes." nothing after it, so both keep only the general entry.
         if (dot != std::string::npos && dot + 1 < name.size()) {
             const std::string ext = name.substr(dot + 1);
             filter = "*." + ext + "|*." + ext + "|" + filter;
         }
         const std::vector<std::string> chosen = s.ChooseFilesNow(true, filter, name);
         if (chosen.empty() || chosen[0].empty()) return;
         // The local path is returned only once the download is queued. A cancelled file choice or
         // a refused item leaves r empty, which tells the page that nothing started.
         if (s.QueueFtpItem(FTP_SERVER_SHARE, FtpItem::KIND_DOWNLOAD, static_cast<int32_t>(JsNumber(p, 1)),
                            JsParam(p, 2), false, chosen[0], FtpItem::FLAG_REPORT, false))
             r = chosen[0];
     }},
    {"uploadShare",
     [](CDialogStageEdu& s, const Params&, std::string&) { StageCommands::StartTimer(s, ID_TIMER_UPLOAD_SHARE, 10); }},
    {"delShare",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // The box text contains markup, so the document's name is escaped before it is put in.
         if (StageCommands::Ask(s, "确定要删除共享文档吗？<br>" + HtmlEscape(JsParam(p, 3)), "确认删除", kYesNo) != kIdYes)
             return;
         const int32_t id = static_cast<int32_t>(JsNumber(p, 1));
         // The web service hears of the deletion only after the transfer was queued; a refused one
         // must not take the document off the list while the file remains.
         if (!s.QueueFtpItem(FTP_SERVER_SHARE, FtpItem::KIND_DELETE, id, JsParam(p, 2), false, std::string(),
                             FtpItem::FLAG_REPORT, false))
             return;
         if (CVentrelInfoEducation* lesson = StageCommands::Lesson(s)) {
             ShareDocItem item;
             item.byAct = 3;
             item.unId = static_cast<uint32_t>(id);
             item.strUrl = JsParam(p, 2);
             lesson->ShareDocToWeb(item);
         }
     }},
    {"cancel",
     [](CDialogStageEdu& s, const Params& p, std::string& r) {
         int32_t key = 0;
         uint8_t kind = 0;
         ParseTransferKey(JsParam(p, 1), &key, &kind);
         // The answer if there is no lesson or the user decides against it; "1" replaces it only
         // after a real cancel.
         r = "0";
         CVentrelInfoEducation* lesson = StageCommands::Lesson(s);
         if (!lesson) return;
         // Below this progress value the transfer is cancelled without a question.
         if (lesson->GetFtpTransferProgress(key, kind) >= 0x400001) {
             char text[256];
             snprintf(text, sizeof text, "确定要取消文件%s？", kind == FtpItem::KIND_UPLOAD ? "上传" : "下载");
             if (StageCommands::Ask(s, text, "确定取消", kYesNo) != kIdYes) return;
         }
         // The transfer may have ended while the question was open, so the result of the cancel
         // decides the answer.
         if (lesson->CancelFtpTransfer(key, kind)) r = "1";
     }},
    {"editBulletin",
     [](CDialogStageEdu& s, const Params&, std::string&) {
         if (!StageCommands::Teacher(s)) {
             StageCommands::Ask(s, "只有老师才能修改公告。", "提示@10", KR_MB_OK);
             return;
         }
         // No second editor is started while one is open.
         if (!s.m_bBulletinEditorOpen) StageCommands::StartTimer(s, ID_TIMER_EDIT_BULLETIN, 10);
     }},
    {"broadcastBulletin",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // A student's call is ignored without a box, unlike in "editBulletin".
         if (!StageCommands::Teacher(s)) return;
         if (CVentrelInfoEducation* lesson = StageCommands::Lesson(s)) lesson->SendBulletinToRoom(JsParam(p, 1));
     }},
    {"closeBulletin",
     [](CDialogStageEdu& s, const Params& p, std::string& r) {
         if (!s.m_bBulletinEditorOpen) return;
         // p[0] is the sub-command's name, so fewer than three entries mean the second parameter
         // is missing, and that counts as "close".
         const bool close = p.size() < 3 || JsParam(p, 2) == "1";
         // Parameter 1 is "1" when the text was changed. "cancel" and "save" go back to the page
         // with the editor still open, so that the page can save first; only a clear no goes on to
         // close and drops the changes.
         if (JsParam(p, 1) == "1") {
             const int a = StageCommands::Ask(s, "公告内容已修改，是否保存后再退出？", "保存公告内容@10", kYesNoCancel);
             if (a == kIdCancel) {
                 r = "cancel";
                 return;
             }
             if (a == kIdYes) {
                 r = "save";
                 return;
             }
             if (a != kIdNo) return;
         }
         // A call that asks not to close ends here with an empty answer.
         if (close && s.m_closeBulletinEditor) s.m_closeBulletinEditor();
     }},
};

// "tc": the teacher's member controls ---------------------------------------------------------

const SubCommand kTc[] = {
    {"getPara", [](CDialogStageEdu& s, const Params&, std::string& r) { r = s.GetParaText("tc"); }},
    {"beginBtn",
     [](CDialogStageEdu& s, const Params&, std::string&) {
         // One button starts, ends or restarts the lesson by the room's status.
         const uint8_t status = g_pVentrel ? g_pVentrel->GetRoomStatus() : 0;
         // Status 3 ends the lesson. Status 6 asks first and then starts it again. 0 and 1 start
         // it without a question, and so does a missing g_pVentrel, which counts as 0.
         if (status >= 5 && StageCommands::Ask(s, "确定要让已结束了的课程重新开始吗？", "重新开始@10", kYesNo) != kIdYes)
             return;
         // Posted rather than called, so the page's call returns before the lesson starts or ends.
         if (status >= 2 && status <= 4)
             krgui::PostMessage(s.GetSafeHwnd(), WM_END_LESSON, 0, 0, nullptr);
         else
             krgui::PostMessage(s.GetSafeHwnd(), WM_START_LESSON, 1, 0, nullptr);
     }},
    {"privateChat",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         if (CStagePanel* chat = StageCommands::Chat(s); chat && chat->HasDocument())
             chat->Call("choosePeople", {JsParam(p, 1), JsParam(p, 2)});
     }},
    {"shareWin", [](CDialogStageEdu& s, const Params&, std::string&) { s.ToggleDesktopShare(); }},
    {"rmtCtrl",
     [](CDialogStageEdu& s, const Params&, std::string&) {
         // The student being answered: asked, or the running show ended.
         CVentrelInfoEducation* lesson = StageCommands::Lesson(s);
         if (!lesson) return;
         const bool running = lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_STARTED;
         // A running control is ended for the student it was started with, even if another one is
         // being answered by now. Without such a uid the student known to be asking is used.
         const uint32_t uid = running && s.RemoteControlUid() ? s.RemoteControlUid() : lesson->KnownStudentUidInAsking();
         s.RemoteControlRequest(uid, !running);
     }},
    {"more", [](CDialogStageEdu& s, const Params&, std::string&) { s.ShowTeacherToolbox(0, std::string()); }},
    {"answer", [](CDialogStageEdu& s, const Params& p, std::string&) { s.TcAnswerOrTalk(p, false); }},
    {"talk", [](CDialogStageEdu& s, const Params& p, std::string&) { s.TcAnswerOrTalk(p, true); }},
    {"allowAsk",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // Only the exact text "1" allows questions; anything else forbids them.
         if (CVentrelInfoEducation* lesson = StageCommands::Lesson(s)) lesson->SetAllowAskToWeb(JsParam(p, 1) == "1");
     }},
    {"ignore", [](CDialogStageEdu& s, const Params& p, std::string&) { s.TcIgnoreAsks(JsParam(p, 1), JsParam(p, 2)); }},
};

// "teacherTools": the teacher toolbox ----------------------------------------------------------

const SubCommand kTeacherTools[] = {
    {"getPara", [](CDialogStageEdu& s, const Params&, std::string& r) { r = s.GetParaText("teacherTools"); }},
    {"getPsw",
     [](CDialogStageEdu& s, const Params&, std::string& r) {
         if (CVentrelInfoEducation* lesson = StageCommands::Lesson(s)) r = lesson->GetLoginUserPsw();
     }},
    {"addFile",
     [](CDialogStageEdu& s, const Params&, std::string& r) {
         // The page tells the outcome by the first character: "1" when at least one file was
         // added, "0" when none was.
         r = s.AddCoursewareFiles(std::string()) > 0 ? "1准备上传多媒体课件.||10" : "0";
     }},
    {"delFile",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         // The entry leaves the member list at once, without waiting for the server. The deletion
         // is queued with flags 0, unlike those of shared documents and videos, which set
         // FLAG_REPORT.
         if (CStagePanel* list = StageCommands::Panel(s, CDialogStageEdu::kPanelMemberList); list && list->HasDocument())
             list->Call("removeMedia", {JsParam(p, 1)});
         s.QueueFtpItem(FTP_SERVER_GENERAL, FtpItem::KIND_DELETE, static_cast<int32_t>(JsNumber(p, 1)), JsParam(p, 2),
                        false, std::string(), 0, false);
     }},
    {"modiFile",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         if (CStagePanel* list = StageCommands::Panel(s, CDialogStageEdu::kPanelMemberList); list && list->HasDocument())
             list->Call("updateMediaRecord", {JsParam(p, 1)});
     }},
    {"upFileCancel",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         CVentrelInfoEducation* lesson = StageCommands::Lesson(s);
         if (!lesson) return;
         const long id = JsNumber(p, 1);
         // The page gives one id and not the step the file is in, so both the conversion and the
         // upload are cancelled under it.
         lesson->CancelTranscodeItem(static_cast<uint32_t>(id));
         lesson->CancelFtpTransfer(static_cast<int32_t>(id), FtpItem::KIND_UPLOAD);
     }},
    // Lesson recordings on the lesson-video server.
    {"addVideo",
     [](CDialogStageEdu& s, const Params& p, std::string& r) {
         const uint32_t id = static_cast<uint32_t>(JsNumber(p, 1));
         // Id 0 is refused before AddVideo is called.
         r = id != 0 && s.AddVideo(id, JsParam(p, 2)) ? "1" : "0";
     }},
    {"delVideo",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         s.QueueFtpItem(FTP_SERVER_VIDEO, FtpItem::KIND_DELETE, static_cast<int32_t>(JsNumber(p, 1)), JsParam(p, 2),
                        false, std::string(), FtpItem::FLAG_REPORT, false);
     }},
    {"upVideoCancel",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         if (CVentrelInfoEducation* lesson = StageCommands::Lesson(s))
             lesson->CancelFtpTransfer(static_cast<int32_t>(JsNumber(p, 1)), FtpItem::KIND_UPLOAD);
     }},
    {"mergeVideo",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         s.SetMergeChoice(JsParam(p, 1), static_cast<int>(JsNumber(p, 2)));
     }},
    {"lessonStateChanged",
     [](CDialogStageEdu& s, const Params& p, std::string&) {
         CVentrelInfoEducation* lesson = StageCommands::Lesson(s);
         if (!lesson) return;
         // The page has changed the lesson already; here the stage's copy follows. The parameters
         // come in a fixed order: state, planned start and end, real start and end, then an
         // optional text for the room.
         lesson->SetLessonState(static_cast<uint8_t>(JsNumber(p, 1)));
         lesson->SetStartTime(static_cast<uint32_t>(JsNumber(p, 2)));
         lesson->SetEndTime(static_cast<uint32_t>(JsNumber(p, 3)));
         lesson->SetRealStartTime(static_cast<uint32_t>(JsNumber(p, 4)));
         lesson->SetRealEndTime(static_cast<uint32_t>(JsNumber(p, 5)));
         // Sent after the new state is stored. Receiver 0 makes it a room message, and an empty
         // text sends nothing.
         if (!JsParam(p, 6).empty()) s.SendChatText(JsParam(p, 6), 0, false);
     }},
    {"issueQue", [](CDialogStageEdu& s, const Params& p, std::string&) { s.IssueQuiz(JsParam(p, 1)); }},
    {"closeWin", [](CDialogStageEdu& s, const Params&, std::string&) { s.CloseTeacherToolbox(); }},
    {"addLesson",
     [](CDialogStageEdu& s, const Params&, std::string&) {
         StageCommands::StartTimer(s, ID_TIMER_ADD_LESSON, KRGetTiming().stageAddLessonMs);
     }},
};

// "Tools": the tools strip -------------------------------------------------------------------

const SubCommand kTools[] = {
    {"TB_Record", [](CDialogStageEdu& s, const Params&, std::string&) { s.ToggleRecord(); }},
    {"TB_Ask", [](CDialogStageEdu& s, const Params&, std::string&) { s.ShowAskWindow(); }},
};

}  // namespace

// Works only inside the member functions below, as it uses their this, p and r. The table must be
// the array itself: with a pointer the sizeof division would give a wrong count.
#define KR_DISPATCH(group, table) Dispatch(*this, group, table, sizeof table / sizeof table[0], p, r)

void CDialogStageEdu::OnJsCallMsg(const std::vector<std::string>& p, std::string& r) { KR_DISPATCH("msg", kMsg); }
void CDialogStageEdu::OnJsCallBs(const std::vector<std::string>& p, std::string& r) { KR_DISPATCH("bs", kBs); }
void CDialogStageEdu::OnJsCallTc(const std::vector<std::string>& p, std::string& r) {
    // Playback gets the command first. If it takes the command, the table isn't searched, so a
    // playback command hides a table entry of the same name.
    if (PlaybackCommand("tc", p, r)) return;
    KR_DISPATCH("tc", kTc);
}
void CDialogStageEdu::OnJsCallTeacherTools(const std::vector<std::string>& p, std::string& r) {
    KR_DISPATCH("teacherTools", kTeacherTools);
}

void CDialogStageEdu::OnJsCallTools(const std::vector<std::string>& p, std::string& r) {
    if (PlaybackCommand("Tools", p, r)) return;
    // Asked after playback and before the table; kTools sees only what both have declined, and
    // what it doesn't know either is answered with "".
    if (OnToolsDeviceCommand(p, r)) return;
    KR_DISPATCH("Tools", kTools);
}

#undef KR_DISPATCH
