// The program's start-up and shut-down: single instance, the process-wide
// objects, the resource configuration, the update decision, the log-in, then
// the room choice and the lesson loop; afterwards everything is taken down
// in a fixed order. GUI thread.
#include <strings.h>
#include <unistd.h>

// Before any Qt header: the terminal's headers use the word "slots".
#include "KRTerminal.h"

#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <exception>

#include "AppConfig.h"
#include "AppLogFile.h"
#include "AutoUpdate.h"
#include "CommandLine.h"
#include "CrashReport.h"
#include "DialogSimplWeb2.h"
#include "DialogWebProcess.h"
#include "HttpJsonReader.h"
#include "KRAudioCtrlLoader.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRSkin.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "LessonWebText.h"
#include "LogFile.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "SingleInstance.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"
#include "WebBrowser2.h"
#include "WebWait.h"

namespace {

// The same name goes to the single-instance check and to DoAutoUpdate, so both must keep using
// this constant.
constexpr const char* kClassName = "vnEduStage";
constexpr const char* kLoginTitle = "QuorvelTavren登录";
constexpr const char* kAppTitle = "QuorvelTavren (公测版)";
constexpr const char* kStartupReadText = "正在连接服务器...";

// Tokens are joined by single blanks. No arguments give an empty string, which StartupWantsUpdate
// takes as a plain start.
std::string JoinedCommandLine() {
    std::vector<std::string> tokens;
    SplitCommandLine(tokens);
    std::string line;
    for (const std::string& t : tokens) line += (line.empty() ? "" : " ") + t;
    return line;
}

// "http://host:port" of a URL or bare host; empty when it names none.
std::string OriginText(const std::string& text) {
    const QString s = QString::fromStdString(text);
    const QUrl url = s.contains(QStringLiteral("://")) ? QUrl(s) : QUrl(QStringLiteral("http://") + s);
    if (url.host().isEmpty()) return std::string();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::string();
    return url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toStdString();
}

// How long a start-up read runs before the processing window shows.
constexpr int kShowProcessAfterMs = 300;

// While it lives, the processing window shows once a start-up read takes
// longer than a moment, and closing the window ends the read.
class StartupReadWindow {
public:
    // If the object is not a CVentrelInfoEducation, the timer never starts and the destructor has
    // nothing to hide.
    StartupReadWindow(CVentrelInfoBase* ventrel, const char* text)
        : m_lesson(dynamic_cast<CVentrelInfoEducation*>(ventrel)), m_text(text) {
        if (!m_lesson) return;
        m_timer.setSingleShot(true);
        // Runs only when the read is still waiting after 300 ms and events are being served. A
        // quicker read destroys this object first, and no window appears.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_shown = m_lesson->ShowWebDialog(m_text);
            if (CDialogWebProcess* dlg = m_lesson->GetWebDialog())
                m_closed = QObject::connect(dlg, &QDialog::finished, [] { CWebWait::CancelAll(); });
        });
        m_timer.start(kShowProcessAfterMs);
    }
    // The finished connection is cut before the window is hidden, so that hiding it after a
    // completed read cannot reach CancelAll and end some other wait. Only a window this object has
    // shown is hidden.
    ~StartupReadWindow() {
        m_timer.stop();
        QObject::disconnect(m_closed);
        if (m_shown) m_lesson->HideWebDialog();
    }
    StartupReadWindow(const StartupReadWindow&) = delete;
    StartupReadWindow& operator=(const StartupReadWindow&) = delete;

private:
    CVentrelInfoEducation* m_lesson;
    std::string m_text;
    QTimer m_timer;
    QMetaObject::Connection m_closed;
    bool m_shown = false;
};

}  // namespace

const char* GetAppTitle() {
    return kAppTitle;
}

int DebugOutputHook(const char* line, void*) {
    char buf[4096];
    // One line each: the logger's lines carry breaks of their own.
    size_t textLen = line ? strlen(line) : 0;
    while (textLen > 0 && (line[textLen - 1] == '\n' || line[textLen - 1] == '\r')) --textLen;
    const int n = snprintf(buf, sizeof buf, "%.*s\n", static_cast<int>(textLen), line ? line : "");
    // snprintf returns the length it wanted, not the length it stored: for a line of 5000
    // characters n is 5001, while buf holds 4095 and the closing zero. Without this limit WriteAll
    // would read past buf. A negative n writes nothing.
    const size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    krplat::WriteAll(2, buf, len);
    return 0;
}

std::string COstrelApp::ResourceFolder() const {
    return m_strResourceFolder.empty() ? krplat::ProgramFolder() : m_strResourceFolder;
}

// Init keeps the result in g_pVentrel and ExitInstance deletes it, so an override must return an
// object made with new.
CVentrelInfoEducation* COstrelApp::NewLessonObject() {
    return new CVentrelInfoEducation(0, 0);
}

bool StartupWantsUpdate(const std::string& commandLine) {
    if (commandLine.empty()) return true;
    const size_t n = strlen(kWebLaunchPrefix);
    // The prefix matches in any case, but "/updated" must be lower case and may stand anywhere in
    // the line. Other arguments without the prefix give false, so such a start skips the updater.
    return commandLine.size() >= n && strncasecmp(commandLine.c_str(), kWebLaunchPrefix, n) == 0 &&
           commandLine.find("/updated") == std::string::npos;
}

bool COstrelApp::InitInstance() {
    // An early return counts as a failed start unless something sets the code back to 0: a
    // hand-over to the running instance, a start-up read the user cancelled in Init, or a closed
    // login window. A completed log-in sets it to 0 for the rest of the run.
    m_nExitCode = 1;
    g_KRLog.Start(&DebugOutputHook, nullptr);
    g_KRLog.ExecCommand("-o custom");
    KRLOG("InitInstance", 0, "InitInstance called enter\n");
    // A folder that a killed updater left half new is made whole before
    // anything of it is used.
    Event("install journal: " + std::to_string(FinishInterruptedUpdate()));

    if (!RegClassAndSingleInstanceCtrl(kClassName, kLoginTitle, kProductName)) {
        KRLOG("InitInstance", 6, "InitInstance RegClassAndSingleInstanceCtrl fail\n");
        // Handed to the running instance, or the updater restarts us.
        if (SingleInstanceResult() != CKRSingleInstance::kFailed) m_nExitCode = 0;
        Event("single instance: not this one");
        return false;
    }
    Event("single instance");

    DoInitInstance();
    if (!m_strResourceFolder.empty()) CDialogWebProcess::SetProgramFolder(m_strResourceFolder);

    int saveLog = 0;
    GetClearCacheSaveLogConfig(&m_nClearCache, &saveLog, &m_nShowRecordEdit);
    if (saveLog) {
        const std::string path = krplat::DataRoot() + "/" + kMainProgramName + ".log";
        g_pLogFile = new CLogFile(path.c_str(), true);
        g_pLogFile->SetBackupCount(20);
        // Crash reports get the same path as the log file; ExitInstance withdraws it before it
        // deletes the log object.
        SetCrashLogPath(path);
        Event("log file");
    } else {
        KRLOG("InitInstance", 0, "InitInstance ReadSysConfigFromIniFile g_pLogFile== NULL && nSaveLog = false\n");
    }

    // Init may have set the exit code to 0 itself, when the user cancelled its read, so the code
    // is left alone here.
    if (!Init()) {
        KRLOG("InitInstance", 6, "InitInstance Init() fail\n");
        return false;
    }
    Event("init");
    DeleteOldInstallFiles();

    auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel);

    g_bVcrPlayMode = IsVcrPlayMode() ? 1 : 0;
    m_nPlayerForceFullScreen = IsPlayerForceFullScreen() != 0 ? 1 : 0;

    const std::string cmdLine = JoinedCommandLine();
    KRLOG("InitInstance", 0, "m_lpCmdLine = %s\n", MaskLaunchCode(cmdLine).c_str());
    if (StartupWantsUpdate(cmdLine)) {
        std::string fallback;
        g_pVentrel->GetMainWebRootUrl(&fallback);
        if (fallback.size() > 256) fallback.resize(256);
        const int result =
            DoAutoUpdate(kMainProgramName, g_pVentrel->GetWebUpdateUrlPrefix().c_str(),
                         g_pVentrel->GetWebDownloadNewUrl().c_str(), fallback.c_str(), kClassName);
        Event("update: " + std::to_string(result));
        // Only a negative result ends the program, with the exit code still 1. Zero and above let
        // this start go on.
        if (result < 0) {
            KRLOG("InitInstance", 6, "InitInstance DoAutoUpdate retrun -1\n");
            return false;
        }
    } else {
        Event("update: not asked");
    }

    ReadCommonWebData();
    LoadSkinBitmap(ResourceFolder());

    ParseCommandLine(false);
    const WebLaunchParam& launch = GetWebLaunchParam();
    // The request must be stored before the log-in: the login parameters below read it back from
    // the lesson object, and OpenRoomDlg later uses it for the direct entry. RunLessonLoop clears
    // it on its first pass.
    if (launch.bValid == 1 && lesson)
        lesson->SetWebLaunchRequest(launch.bDirect, launch.szUserName, static_cast<int32_t>(launch.uCoursesId),
                                    static_cast<int32_t>(launch.uLessonId));

    LoginParam param;
    param.byKind = 3;
    snprintf(param.szTitle, sizeof param.szTitle, "%s", kLoginTitle);
    param.pVentrel = g_pVentrel;
    if (lesson) {
        param.bWebLaunch = lesson->HasWebLaunchRequest();
        snprintf(param.szWebLaunchName, sizeof param.szWebLaunchName, "%s", lesson->GetWebLaunchText());
    }
    KRLOG("InitInstance", 0, "InitInstance DoLogin\n");
    Event("login");
    if (!DoLogin(&param)) {
        KRLOG("InitInstance", 6, "InitInstance DoLogin fail\n");
        // Closing the login window is a normal end.
        m_nExitCode = LoginFailedForGood() ? 1 : 0;
        return false;
    }
    m_nExitCode = 0;
    // Has to be set before the first lesson. Left at its initial 0, RunLesson would close the room
    // window and end the program after one lesson.
    g_bReturnToRoomChoice = 1;
    Event("room choice");
    if (!ChooseRoom()) {
        KRLOG("InitInstance", 0, "InitInstance return FALSE\n");
        return false;
    }
    RunLessonLoop();
    KRLOG("InitInstance", 0, "InitInstance return FALSE\n");
    return false;
}

// The order follows what each object needs: the terminal takes the callback object, the reader
// takes the server address, and the lesson object takes the user record and the reader. All are
// plain pointers that stay set when Init fails; ExitInstance deletes them.
bool COstrelApp::Init() {
    g_pVideoList = new CVideoList(64);
    g_pVideoListAddition = new CVideoList(6);
    g_pLoginMember = new MemberRecord;
    g_pWindowTermCmdIFace = new CKRWindowTermCmdIFace(3);
    g_TermManger = new CKRTerminal(g_pWindowTermCmdIFace, 0, 1);

    // One size is passed for two buffers, so m_szDomainServers and m_szWebServer must keep the
    // same length, 80 bytes each.
    GetServerAddresses(m_szDomainServers, m_szWebServer, sizeof m_szWebServer, kDefaultWebHost);
    ApplyWebRequestLimit();
    g_pHttpJsonReader = new CHttpJsonReader(m_szWebServer);
    g_pVentrel = NewLessonObject();
    g_pVentrel->SetGuestLoginInfo(g_pLoginMember);
    g_pVentrel->SetHttpJsonReader(g_pHttpJsonReader);
    // Allows the web server's origin before any page is loaded. The call is repeated at the end,
    // when the resource configuration has been read and its hosts are known.
    SetPageOrigins();

    // The processing window exists, hidden, before its first real use.
    if (auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel))
        if (lesson->ShowWebDialog("初始化，不显示!")) lesson->HideWebDialog();

    char path[128];
    snprintf(path, sizeof path, "/pc/index.php?a=resource_config&appCode=%d", lessonweb::kAppCode);
    bool read = false;
    {
        // Closing the processing window calls CancelAll, which this scope then reports. The window
        // is declared after the scope and so is destroyed before it, and the block ends both
        // before the failure box below can appear.
        CWebWaitScope scope;
        StartupReadWindow window(g_pVentrel, kStartupReadText);
        read = g_pVentrel->ReadResourceUrlConfig(path);
        // Asked before the read's own result, so that a user who closed the window gets a quiet
        // end with code 0 and not the "unreachable" box with code 1.
        if (scope.Cancelled()) {
            // The user closed the processing window: a normal end.
            KRLOG("Init", 0, "Init ReadResourceUrlConfig cancelled\n");
            Event("start-up read cancelled");
            m_nExitCode = 0;
            return false;
        }
    }
    if (!read) {
        KRLOG("Init", 6, "Init ReadResourceUrlConfig failed\n");
        Event("web server unreachable");
        g_pVentrel->ShowMsgBox("访问web服务器失败!", "启动失败", KR_MB_OK);
        return false;
    }
    SetPageOrigins();
    return true;
}

void COstrelApp::SetPageOrigins() {
    std::vector<std::string> origins;
    if (const std::string o = OriginText(m_szWebServer); !o.empty()) origins.push_back(o);
    if (g_pVentrel)
        for (const ResourceUrlItem& item : g_pVentrel->ResourceUrls())
            if (const std::string o = OriginText(item.value); !o.empty() && item.value.find("://") != std::string::npos)
                origins.push_back(o);
    KRSetAllowedOrigins(origins);
    KRSetHtmlFolder(ResourceFolder() + "/html");
}

void COstrelApp::DeleteOldInstallFiles() {
    const std::string dir = krplat::ProgramFolder();
    // Without write access nothing is tried. Otherwise a failed unlink, as for a file that does
    // not exist, is passed over and only real deletions are logged.
    if (!krplat::IsFolderWritable(dir)) return;
    for (const char* name : {"Ostrel.exe", "Ostrel.ini", "skin/default/logo_education.jpg"}) {
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) == 0) KRLOG("InitInstance", 0, "deleted %s\n", path.c_str());
    }
}

void COstrelApp::ReadCommonWebData() {
    if (!g_pVentrel) return;
    // The same window as in Init, but this read cannot stop the start: a count of 0 is logged and
    // InitInstance goes on to the skin and the log-in.
    StartupReadWindow window(g_pVentrel, kStartupReadText);
    if (g_pVentrel->ReadAdListsFromWeb("/pc/index.php?a=getAds&type=%d", {33, 34}, lessonweb::kAppCode) == 0)
        KRLOG("ReadCommonWebData", 6, "ReadCommonWebData ReadAllAdListFromWeb count == 0\n");
}

// Also has to work after a start that ended early, so objects may be missing at every step.
// Pointers are set to null once deleted, and users of an object go before the object they use.
int COstrelApp::ExitInstance() {
    if (GetLoginDlg()) {
        EndLoginDlg();
    } else {
        KRLOG("ExitInstance", 0, "m_pDlgLogin == NULL\n");
    }
    Event("login dialog ended");

    g_KRLog.Stop();
    Event("logger stopped");

    if (g_pAudioCtrl) {
        // Undoes the DisableMicaddAndStereo call that RunLesson makes before each lesson, and
        // needs the object for it, so it comes before the delete. The pointer is null if no lesson
        // was run.
        g_pAudioCtrl->ResetMicaddAndStereo();
        delete g_pAudioCtrl;
        g_pAudioCtrl = nullptr;
        Event("audio restored");
    }

    // Goes before the user record and the web reader, because Init gave it pointers to both.
    if (g_pVentrel) {
        delete g_pVentrel;
        g_pVentrel = nullptr;
        Event("lesson object deleted");
    }
    if (g_pLoginMember) {
        delete g_pLoginMember;
        g_pLoginMember = nullptr;
        Event("user record deleted");
    }

    if (g_TermManger) {
        // An exception from Close must not skip the rest of the shut-down, so it is caught and the
        // terminal is deleted all the same.
        try {
            g_TermManger->Close();
        } catch (...) {
            KRLOG("ExitInstance", 6, "g_TermManger->Close()时异常.\n");
            Event("terminal close failed");
        }
        delete g_TermManger;
        g_TermManger = nullptr;
        Event("terminal closed");
    }

    // Deleted only now because the terminal was built with this pointer and may use it until it is
    // gone.
    delete g_pWindowTermCmdIFace;
    g_pWindowTermCmdIFace = nullptr;
    delete g_pVideoList;
    g_pVideoList = nullptr;
    delete g_pVideoListAddition;
    g_pVideoListAddition = nullptr;
    delete g_pHttpJsonReader;
    g_pHttpJsonReader = nullptr;
    if (g_pLogFile) {
        // The crash path is withdrawn first, so it is no longer set when the log object goes.
        SetCrashLogPath(std::string());
        delete g_pLogFile;
        g_pLogFile = nullptr;
    }
    Event("frame lists and log file deleted");

    if (m_nClearCache) {
        ClearCacheByIniFileConfig();
        Event("cache cleared");
    }

    FreeSkinBitmap();
    CVideoStatic::FreeSharedImages();
    Event("skin freed");

    ExitInstanceBase();
    FlushIniPath();
    RemoveCrashReport();
    // Released last, so that a newly started program does not become the single instance while
    // this one is still closing its log or clearing the cache.
    ReleaseSingleInstance();
    Event("single instance released");
    return 0;
}
