// The room choice: the room page in its window, the page's answers, and the
// check whether the user may enter the chosen lesson. GUI thread. The room
// window has no loop of its own: it lives across lessons (hidden during
// one) and its end, like a choice, ends ChooseRoom's nested wait.
#include <strings.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "DialogSimplWeb2.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWindowTermCmdIFace.h"
#include "OstrelApp.h"
#include "VentrelInfoEducation.h"
#include "WebWait.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The value of a number field, as the page's answers write them.
uint32_t FieldNumber(const std::string& field, size_t nameLength) {
    return static_cast<uint32_t>(strtoul(field.c_str() + nameLength, nullptr, 10));
}

std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(';', start);
        const std::string f = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!f.empty()) out.push_back(f);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

CVentrelInfoEducation* Lesson() {
    return dynamic_cast<CVentrelInfoEducation*>(g_pVentrel);
}

unsigned ThreadTag() {
    return static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

// How long an ended room page may take to take note of its end.
constexpr int kEndAnswerMs = 3000;

}  // namespace

void COstrelApp::RoomDlgSize(int workWidth, int workHeight, int* width, int* height) {
    *width = workWidth <= 1400 ? 1030 : 1220;
    *height = std::min(750, workHeight);
}

bool COstrelApp::OpenRoomDlg() {
    KRLOG("ChooseRoomModalThread", 0, "\n启动 ChooseRoomModalThread, m_bRunningChooseRoomThread = %d, CurrentThreadId = %X\n",
          1, ThreadTag());
    std::string url;
    bool noCache = false;
    if (!g_pVentrel || !g_pVentrel->GetResourceUrl(kRoomPageResource, &url, &noCache)) {
        KRLOG("ChooseRoomModalThread", 6, "no room page (resource %d)\n", kRoomPageResource);
        return false;
    }
    delete m_pDlgRoomEnded.data();

    QRect area(0, 0, 1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
    int width = 0, height = 0;
    RoomDlgSize(area.width(), area.height(), &width, &height);
    auto* dlg = new CDialogSimplWeb2(3, nullptr);
    dlg->SetPage(width, height, kProductName, url.c_str(), noCache);
    dlg->SetTrackSize(852, 540, 0, 0);
    // While the login dialog is up the room page shows itself once loaded
    // and then ends it.
    if (GetLoginDlg()) dlg->SetShowAfterLoad(true, "show");
    dlg->SetEnterScript("OnEnterSearch");
    dlg->SetEscScript("OnEscKey");
    QObject::connect(dlg, &QDialog::finished, dlg, [this, dlg](int result) { OnRoomDlgFinished(dlg, result); });
    dlg->Create();
    dlg->show();
    dlg->activateWindow();
    m_pDlgSelectRoom = dlg;
    SetCurTopDlg(dlg);
    // The room page owns the program's boxes while it is up.
    g_pTopWnd = dlg;

    CVentrelInfoEducation* lesson = Lesson();
    if (lesson && lesson->HasWebLaunchRequest()) {
        int32_t course = 0, lessonId = 0;
        const int32_t kind = lesson->GetWebLaunchRequest(&course, &lessonId);
        dlg->SetDirectEntry(kind, static_cast<unsigned>(course), static_cast<unsigned>(lessonId));
    }
    return true;
}

void COstrelApp::OnRoomDlgFinished(CDialogSimplWeb2* dlg, int result) {
    if (dlg != m_pDlgSelectRoom) return;
    // A room entry still asking the web service is over.
    CWebWait::CancelAll();
    KRLOG("ChooseRoomModalThread", 0,
          "结束 nRet = %d, ChooseRoomModalThread, m_bRunningChooseRoomThread = %d, CurrentThreadId = %X\n", result, 0,
          ThreadTag());
    if (result != 2) {
        ForgetRoomDlg(dlg);
        return;
    }
    // Closed by the user: the page learns it before the window goes.
    m_bChooseRoomCanceled = true;
    QPointer<CDialogSimplWeb2> self(dlg);
    auto finish = std::make_shared<bool>(false);
    auto end = [this, self, finish] {
        if (*finish) return;
        *finish = true;
        if (self) ForgetRoomDlg(self);
    };
    if (!dlg->GetPageScript().CallScript1("setCookie", "-10", [end](bool, const QVariant&) { end(); })) {
        end();
        return;
    }
    QTimer::singleShot(kEndAnswerMs, dlg, end);
}

void COstrelApp::ForgetRoomDlg(CDialogSimplWeb2* dlg) {
    if (GetCurTopDlg() == dlg) SetCurTopDlg(nullptr);
    if (g_pTopWnd == dlg) g_pTopWnd = nullptr;
    if (m_pDlgSelectRoom == dlg) m_pDlgSelectRoom = nullptr;
    dlg->hide();
    // Deleted by the next ChooseRoom step (or the application): this may run
    // inside one of the dialog's own calls.
    if (m_pDlgRoomEnded && m_pDlgRoomEnded != dlg) m_pDlgRoomEnded->deleteLater();
    m_pDlgRoomEnded = dlg;
    m_unSelectedCoursesId = 0;
    SignalChooseRoom();
}

void COstrelApp::SignalChooseRoom() {
    m_bChooseRoomSignal = true;
    if (m_pChooseRoomLoop) m_pChooseRoomLoop->quit();
}

bool COstrelApp::ChooseRoom() {
    bool again = false;
    for (;;) {
        delete m_pDlgRoomEnded.data();
        if (!m_pDlgSelectRoom) {
            if (m_bChooseRoomCanceled) break;
            m_unSelectedCoursesId = 0;
            m_bChooseRoomSignal = false;
            if (!OpenRoomDlg()) break;
            if (again) SetProgressInfo("close");
        } else if (!m_bChooseRoomCanceled && (!m_unSelectedCoursesId || !m_bChooseRoomSignal)) {
            // A window the user is closing stays hidden.
            ShowChooseRoomDlg(true, false);
            if (again) SetProgressInfo("close");
        }
        // A choice made while no one waited is taken now.
        while (!m_bChooseRoomSignal) {
            QEventLoop loop;
            m_pChooseRoomLoop = &loop;
            loop.exec();
            m_pChooseRoomLoop = nullptr;
        }
        m_bChooseRoomSignal = false;
        if (!m_pDlgSelectRoom) break;
        if (CheckRoomEntry()) {
            KRLOG("ChooseRoom", 0, "ChooseRoom m_unSelectedCoursesId = %d is choosed\n",
                  static_cast<int>(m_unSelectedCoursesId));
            return true;
        }
        // Refused: the page stays up for another choice.
        m_unSelectedCoursesId = 0;
        again = true;
    }
    delete m_pDlgRoomEnded.data();
    m_unSelectedCoursesId = 0;
    return false;
}

void COstrelApp::ShowChooseRoomDlg(bool show, bool fromLesson) {
    CDialogSimplWeb2* dlg = m_pDlgSelectRoom.data();
    if (!dlg) return;
    if (show) SetProgressInfo(fromLesson ? "close-1" : "close0");
    dlg->SetShowTimer(show, 20);
    if (show) {
        SetCurTopDlg(dlg);
        g_pTopWnd = dlg;
    }
}

void COstrelApp::SetProgressInfo(const char* text) {
    CDialogSimplWeb2* dlg = m_pDlgSelectRoom.data();
    if (!dlg) {
        KRLOG("SetProgressInfo", 6, "m_pDlgSelectRoom == NULL\n");
        return;
    }
    CDialogSimplWeb2::PostScriptCall(dlg, "progress", text, false);
}

void COstrelApp::OnHtmlMsg(const std::string& text) {
    if (text.size() == 4 && StartsWith(text, "show")) {
        EndLoginDlg();
        return;
    }
    const bool live = StartsWith(text, "type:live;");
    if (!live && !StartsWith(text, "type:video")) return;
    CVentrelInfoEducation* lesson = Lesson();
    uint32_t course = 0, lessonId = 0;
    int courseFields = 0, lessonFields = 0;
    for (const std::string& f : Fields(text.substr(10))) {
        if (StartsWith(f, "coursesId:")) {
            ++courseFields;
            course = FieldNumber(f, 10);
        } else if (!live && StartsWith(f, "lessonId:")) {
            ++lessonFields;
            lessonId = FieldNumber(f, 9);
        }
    }
    if (live) {
        if (courseFields != 1) return;
        if (lesson) {
            lesson->SetRoomId(0);
            lesson->SetCourseId(course);
            lesson->SetLessonId(0);
            lesson->GetVodLessonInfo() = VodLessonInfo{};
            lesson->SetOnDemandMode(false);
        }
    } else {
        // Both fields, or nothing.
        if (courseFields + lessonFields != 2 || !courseFields || !lessonFields) return;
        if (lesson) {
            lesson->SetRoomId(lessonId);
            lesson->SetCourseId(course);
            lesson->SetLessonId(lessonId);
            lesson->GetVodLessonInfo().unLessonId = lessonId;
            lesson->SetOnDemandMode(true);
        }
    }
    // Whether this user teaches is the new lesson's to tell (its lesson read):
    // the last lesson's role does not ask for its server settings.
    if (lesson) lesson->SetLoginUserType(0);
    m_unSelectedCoursesId = course;
    SetProgressInfo("正在进入教室...");
    SignalChooseRoom();
}

bool COstrelApp::CheckRoomEntry() {
    if (!m_unSelectedCoursesId) return false;
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return false;
    // The requests wait with the room window up; closing it ends them, and
    // then nothing more is asked or shown.
    CWebWaitScope scope;
    const int popedom = lesson->CheckPopedom();
    if (scope.Cancelled()) return false;
    if (popedom < 0) {
        lesson->ShowMsgBox("网络不通。\n请多试几次。", "访问失败@10", 0);
        return false;
    }
    if (popedom == 0) {
        lesson->ShowMsgBox("您没有该课时的学习权限。\n请购买后再进入学习。", "无权访问@10", 0);
        return false;
    }
    if (!lesson->ReadVentrelServerInfoFromWeb() || scope.Cancelled()) return false;
    std::string servers;
    if (!lesson->IsOnDemandMode()) {
        servers = lesson->GetDomainServerIp();
    } else if (const FtpServerInfo* ftp = lesson->GetFtpServerInfo(FTP_SERVER_VIDEO)) {
        servers = ftp->pszIp;
        if (!servers.empty() && !ftp->pszIp2.empty()) servers += "," + ftp->pszIp2;
    }
    if (servers.empty()) {
        lesson->ShowMsgBox("抱歉，获取域服务器地址失败。<br>请选择其他课堂文件观看。", "信息提示@10", 0);
        return false;
    }
    if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetDomainServerIp(servers.c_str());
    if (!lesson->IsOnDemandMode()) return true;
    return lesson->CheckLessonVideoPopedom(lesson->GetLessonId()) > 0;
}
