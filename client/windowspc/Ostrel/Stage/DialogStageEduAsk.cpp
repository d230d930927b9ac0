// Questions and answering on the stage: the student's ask window and its
// "ask" commands, the guest notice, and the teacher's audio/video link with
// one student ("tc" "answer", "talk", "allowAsk", "ignore").
#include "KRTermCmdIFace.h"
#include "DialogStageEdu.h"

#include <QTimer>
#include <cstdio>
#include <sstream>

#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "OstrelApp.h"
#include "StagePageRules.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

namespace {

constexpr uint8_t kToUser = 1, kToRoom = 2;
constexpr uint8_t kLineCrucial = 8;
constexpr int kAskPage = 1010, kNoticePage = 1002;
constexpr int kAskWidth = 383, kAskHeight = 253;
constexpr int kNoticeWidth = 330, kNoticeHeight = 225;
constexpr int kNoticeCloseSeconds = 30;

// The numbers of a comma list ("" gives none).
std::vector<uint32_t> NumberList(const std::string& text) {
    std::vector<uint32_t> out;
    if (text.empty()) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(static_cast<uint32_t>(JsNumber({item}, 0)));
    return out;
}

}  // namespace

CDialogSimplWeb2* CDialogStageEdu::AskWindow() const { return m_pDlgAsk.data(); }
CDialogSimplWeb2* CDialogStageEdu::GuestNoticeWindow() const { return m_pDlgGuestNotice.data(); }

// The ask window ---------------------------------------------------------------------------------

void CDialogStageEdu::ShowAskWindow() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    if (lesson->IsGuestStudent()) {
        // The notice is modal to the application: the stage takes no input
        // until it has closed, then comes to the front again.
        ShowGuestNotice("注册后可获得更多权限", std::string());
        return;
    }
    if (!lesson->IsRoomInClass()) {
        m_ask("现在没有开始上课，或者已结束上课，不能向老师提问。", "不能提问", KR_MB_OK);
        return;
    }
    if (!m_pDlgAsk) {
        auto* dlg = new CDialogSimplWeb2(5, this);
        const std::string url = StageResourceUrl(kAskPage);
        dlg->SetPage(kAskWidth, kAskHeight, "提问", url.c_str(), false);
        m_pDlgAsk = dlg;
        dlg->Create();
        ForgetWhenClosed(dlg);
    }
    CDialogSimplWeb2* dlg = m_pDlgAsk.data();
    const QRect mine = frameGeometry();
    dlg->move(mine.center() - QPoint(dlg->width() / 2, dlg->height() / 2));
    dlg->show();
    dlg->raise();
}

void CDialogStageEdu::CloseAskWindow() {
    CDialogSimplWeb2* dlg = m_pDlgAsk.data();
    if (!dlg) return;
    dlg->SetAllowClose(true);
    // The dialog's own close (its close script, then WM_WEB_DLG_CLOSED), once
    // the current call has returned.
    QTimer::singleShot(0, dlg, [dlg] { dlg->close(); });
}

void CDialogStageEdu::OnJsCallAsk(const std::vector<std::string>& p, std::string& r) {
    r.clear();
    const std::string& name = JsParam(p, 0);
    if (JsNameIs(name, "getPara")) {
        r = GetParaText("ask");
    } else if (JsNameIs(name, "ok")) {
        if (CVentrelInfoEducation* lesson = Lesson()) lesson->SendTextToTeacher(JsParam(p, 1));
        AddChatLine("向老师提问成功。", 0, nullptr, nullptr, 0, kLineCrucial);
        CloseAskWindow();
    } else if (JsNameIs(name, "cancel")) {
        CloseAskWindow();
    } else {
        KRLOG("CDialogStageEdu", 1, "page command ask/%s not handled\n", name.c_str());
    }
}

// The guest notice ---------------------------------------------------------------------------------

void CDialogStageEdu::ShowGuestNotice(const std::string& title, const std::string& notice) {
    // Asked for inside a page's call, a modal run would start only after the
    // call and lose its end: the notice runs without a loop of its own and
    // what follows its end hangs on its finish.
    QTimer::singleShot(0, this, [this, title, notice] {
        delete m_pDlgGuestNotice.data();
        auto* dlg = new CDialogSimplWeb2(1, this);
        const std::string url = StageResourceUrl(kNoticePage);
        dlg->SetPage(kNoticeWidth, kNoticeHeight, title.c_str(), url.c_str(), false);
        dlg->SetShowAfterLoad(true, notice.c_str());
        const bool closesProgram = notice == "closeMainWin";
        if (!closesProgram) dlg->SetAutoClose(kNoticeCloseSeconds);
        dlg->setWindowModality(Qt::ApplicationModal);
        m_pDlgGuestNotice = dlg;
        connect(dlg, &QDialog::finished, this, [this, dlg, closesProgram](int) {
            if (m_pDlgGuestNotice.data() == dlg) m_pDlgGuestNotice = nullptr;
            dlg->deleteLater();
            if (closesProgram) {
                // The program ends instead of going back to the room choice.
                g_bReturnToRoomChoice = 0;
                krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
                return;
            }
            activateWindow();
            raise();
        });
        dlg->Create();
        dlg->show();
    });
}

// The answer link ------------------------------------------------------------------------------------

void CDialogStageEdu::AnswerOrTalk(bool start, uint32_t uid, uint32_t value, uint8_t kind, const char* name,
                                   const char* text) {
    if (uid == 0) return;
    CVentrelInfoEducation* lesson = Lesson();
    const bool teacher = IsTeacher();
    if (start && StageTermGetUserStatus(uid) == 0) {
        if (teacher) SetRemoteControlStatus();
        char line[512];
        snprintf(line, sizeof line, "与 %s 连线失败。", name ? name : "");
        m_ask(line, "连线失败@10", KR_MB_OK);
        if (teacher) StartAnswerOrTalk(value, uid, false);
        return;
    }
    // The answer's end ends the student's desktop show with it.
    if (!start && lesson && lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_STARTED) RemoteControlRequest(uid, false);
    const std::string payload = name && *name ? LinkPayloadBytes(kind, name, text ? text : "") : std::string();
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    const auto len = static_cast<uint32_t>(payload.size());
    if (start) {
        SendCustom(kToUser, uid, CUSTOM_MSG_AV_LINK_INVITE, 1, value, len, len ? data : nullptr);
        SetInvitedUid(uid);
        m_nLinkValue = value;
        StartTimer(ID_TIMER_AV_LINK_TIMEOUT, KRGetTiming().stageAvLinkTimeoutMs);
        return;
    }
    const uint32_t room = g_pVentrel ? g_pVentrel->GetRoomId() : 0;
    SendCustom(kToRoom, room, CUSTOM_MSG_TEACHER_ANSWER_END, uid, value, len, len ? data : nullptr);
}

void CDialogStageEdu::TcAnswerOrTalk(const std::vector<std::string>& p, bool talk) {
    const bool start = JsParam(p, 1) == "1";
    if (talk) {
        // 1 start, 2 user id, 3 name, 4 kind byte: a talk has no question record.
        AnswerOrTalk(start, static_cast<uint32_t>(JsNumber(p, 2)), 0, static_cast<uint8_t>(JsNumber(p, 4)),
                     JsParam(p, 3).c_str(), nullptr);
        return;
    }
    AnswerOrTalk(start, static_cast<uint32_t>(JsNumber(p, 3)), static_cast<uint32_t>(JsNumber(p, 2)),
                 static_cast<uint8_t>(JsNumber(p, 4)), JsParam(p, 5).c_str(), JsParam(p, 6).c_str());
}

void CDialogStageEdu::TcIgnoreAsks(const std::string& uids, const std::string& values) {
    const std::vector<uint32_t> users = NumberList(uids), records = NumberList(values);
    if (users.empty() || users.size() != records.size()) {
        KRLOG("CDialogStageEdu", 1, "ignore: %zu users and %zu records, nothing sent\n", users.size(),
              records.size());
        return;
    }
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i] != 0) SendCustom(kToUser, users[i], CUSTOM_MSG_IGNORE_ASK, users[i], records[i], 0, nullptr);
}

// The invited or accepting student never came: the teacher is told and the
// member list's mark is taken back.
void CDialogStageEdu::OnAvLinkTimeout() {
    if (!IsTeacher()) return;
    const uint32_t uid = m_unInvitedUid, value = m_nLinkValue;
    m_unInvitedUid = 0;
    m_nLinkValue = 0;
    m_ask("与学员进行音视频连线时超时，\n可能是该该学员已经下线了。", "连线超时@15", KR_MB_OK);
    StartAnswerOrTalk(value, uid, false);
}
