/*
 * Drives an update from a signed version list to installed files. CheckVersion fetches and
 * verifies the list and has PlanUpdate set it against the local one; InitDialog shows the plan,
 * and Finish starts the fetch loop, in which a WM_HTTPDL_FINISHED message brings
 * OnDownloadFinished to the next planned file. Only after the last one has arrived does
 * OnUpdateDone install them through the journal. Planned entries, list rows and m_nCurrentIndex
 * share one numbering, so the order of m_vecPlanned must not change once the list is filled.
 * Downloads wait in the work folder, which is cleared before a check and at destruction.
 */
#include "UpdateDialog.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "AppConfig.h"
#include "HttpFileDownloader.h"
#include "HyperlinkLabel.h"
#include "InstallJournal.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRReport.h"
#include "KRWndMessages.h"
#include "LogFile.h"
#include "UpdateTrust.h"

#ifndef KR_UPDATER_VERSION
#define KR_UPDATER_VERSION ""
#endif

namespace krupdate {

namespace {

const char* const kStartText = "开始更新(N)";
const char* const kNextText = "下一步(N)";
const char* const kDoneText = "完成";
const char* const kExitText = "退出";

// One lock covers both the folder name and the open log, so the folder cannot change between
// choosing the path and writing the line.
std::mutex g_logLock;
std::string g_logFolder;
std::unique_ptr<CLogFile> g_log;

QString Q(const std::string& s) {
    return QString::fromUtf8(s.c_str());
}

// The format must hold exactly one %s, and the result is cut at 1023 bytes.
std::string Format(const char* fmt, const std::string& arg) {
    char buf[1024];
    snprintf(buf, sizeof(buf), fmt, arg.c_str());
    return buf;
}

// fread gives 0 both at the end and on an error, so ferror decides the result. An empty file
// succeeds with an empty string; after a read error the string still holds what came before it.
bool ReadText(const std::string& path, std::string& out) {
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Tests the byte pattern alone, which is enough to tell GBK change logs from UTF-8 ones in
// InitDialog. Plain ASCII and an empty string pass.
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and the bytes after it must have 10 as their top bits.
        // E4 BD A0 passes: E4 >> 4 is 14, so three bytes, and BD and A0 both give 2 when shifted
        // by 6. The GBK pair C4 E3 fails: C4 >> 5 is 6, so two bytes, but E3 >> 6 is 3.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// The dialog's pictures and icon: small images of our own.
QPixmap Picture(int w, int h, QColor top, QColor bottom) {
    QPixmap pm(w, h);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(pm.rect(), g);
    p.setPen(QPen(QColor(255, 255, 255), 3));
    // Qt counts arc angles in sixteenths of a degree: the arc starts at 30 degrees and sweeps 300,
    // leaving a gap of 60.
    p.drawArc(QRect(w / 4, h / 3, w / 2, w / 2), 30 * 16, 300 * 16);
    p.drawLine(w / 2, h / 3 - 4, w / 2 + 8, h / 3 + 4);
    return pm;
}

// Reports of the transfer thread reach the dialog as posted messages; the
// report travels in lParam and belongs to whoever handles it.
class DialogReceiver : public IKRReportReceiver {
public:
    explicit DialogReceiver(HWND hwnd) : m_hwnd(hwnd) {}
    // Once posted, the report belongs to the message and WindowProc takes it back into a
    // unique_ptr. If posting fails nobody else has it, so it is deleted here.
    void OnReport(std::unique_ptr<CKRReport> report) override {
        CKRReport* r = report.release();
        if (!krgui::PostMessage(m_hwnd, r->Message(), 0, reinterpret_cast<LPARAM>(r), krgui::FreeDelete<CKRReport>))
            delete r;
    }

private:
    HWND m_hwnd;
};

}  // namespace

// An open log is dropped only when the folder really changes; the next LogLine opens one in the
// new folder.
void SetLogFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_logLock);
    if (g_logFolder != folder) g_log.reset();
    g_logFolder = folder;
}

// The log is opened on first use, and again after CloseLog or a change of folder. With no folder
// set it goes to the program folder.
void LogLine(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_logLock);
    if (!g_log) {
        const std::string folder = g_logFolder.empty() ? krplat::ProgramFolder() : g_logFolder;
        g_log = std::make_unique<CLogFile>((folder + "/" + kUpdaterExe + ".log").c_str(), true);
        g_log->SetMaxSize(8 * 1024 * 1024);
        g_log->SetBackupCount(0);
    }
    g_log->vLogInfo(text.c_str(), static_cast<int>(text.size()));
}

void CloseLog() {
    std::lock_guard<std::mutex> lk(g_logLock);
    g_log.reset();
}

// Walks /proc and matches processes by the full path of their executable, so a program of the same
// name in another folder is left alone. Returns how many were ended, and 0 also when /proc cannot
// be opened.
int EndProgramProcesses(const std::string& path) {
    int ended = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Entries such as "self" convert to 0 and are passed over, and *end catches names with
        // anything after the digits. The updater's own pid is left out so that it cannot end
        // itself.
        if (pid <= 0 || *end || pid == getpid()) continue;
        const std::string exe = krplat::ProcessExecutable(static_cast<int>(pid));
        // Linux adds " (deleted)" to the executable link of a process whose file was removed or
        // replaced while it ran; such a process is still the old program and has to go too.
        if (exe != path && exe != path + " (deleted)") continue;
        if (krplat::EndUserProcessAt(static_cast<int>(pid), path, 2000)) ++ended;
    }
    closedir(d);
    return ended;
}

// Without a url the base URL stays empty and InitDialog refuses to start. The controls are built
// here because InitDialog and ShowPage look them up by id and use them without a null check.
UpdateDialog::UpdateDialog(const UpdaterArgs& args, const std::string& programDir)
    : m_args(args), m_strVerLogName(kVerLogName), m_strProgramDir(programDir) {
    m_strAppExe = args.appExe;
    m_strParam = args.param;
    m_strDownloadLink = args.downloadLink;
    m_bQuiet = args.quiet;
    m_bForce = args.force;
    m_strEventSuffix = args.eventSuffix;
    if (!args.url.empty()) SplitUpdateUrl(args.url, m_strBaseUrl, m_strVersionName);
    m_strWorkDir = m_strProgramDir + "/" + kWorkFolder;
    SetLogFolder(m_strProgramDir);
    m_root = std::make_unique<ConfinedFolder>(m_strProgramDir);
    m_downloadEvent.create();
    BuildControls();
}

UpdateDialog::~UpdateDialog() {
    // The transfer thread ends before anything it reports to goes away.
    if (m_pDownloader) {
        m_pDownloader->Abort();
        m_pDownloader->Close();
        m_pDownloader.reset();
    }
    m_receiver.reset();
    m_downloadEvent.close();
    // The work folder's own object goes before the folder is removed; the removal itself runs
    // through m_root, which is still alive here.
    m_work.reset();
    ClearWorkFolder();
    // Let go last, so the main program's lock stays taken while the work folder is being cleared.
    m_forceLock.Release();
}

void UpdateDialog::ClearWorkFolder() {
    if (m_root && m_root->Valid()) m_root->RemoveTree(kWorkFolder);
}

// The controls of both pages are made at once, partly on top of each other, and ShowPage picks
// which are seen. Qt deletes them as children of the dialog; m_controls just finds them by id. The
// version texts and the status given here are placeholders that InitDialog and ShowPage overwrite.
void UpdateDialog::BuildControls() {
    setWindowTitle(QString::fromUtf8("Dravik在线更新"));
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPointSize(9);
    setFont(font);
    setFixedSize(450, 318);
    setWindowIcon(QIcon(Picture(32, 32, QColor(40, 120, 220), QColor(20, 60, 140))));

    auto label = [this](int id, const char* text, QRect r) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setGeometry(r);
        m_controls[id] = l;
        return l;
    };
    auto* pic0 = label(IDC_PIC_PAGE0, "", QRect(0, 0, 450, 60));
    pic0->setPixmap(Picture(450, 60, QColor(60, 150, 230), QColor(230, 240, 250)));
    auto* pic1 = label(IDC_PIC_PAGE1, "", QRect(0, 0, 450, 60));
    pic1->setPixmap(Picture(450, 60, QColor(70, 170, 120), QColor(230, 245, 235)));
    label(IDC_HEADING, "发现服务器上有更新版本！", QRect(16, 66, 300, 18));
    label(IDC_LOCAL_VERSION, "本地版本：V1.0.0.0", QRect(16, 88, 200, 18));
    label(IDC_SERVER_VERSION, "服务器版本：V1.1.0.0", QRect(230, 88, 200, 18));
    label(IDC_CONTENT_LABEL, "更新内容：", QRect(16, 110, 200, 18));
    auto* edit = new QTextEdit(this);
    edit->setGeometry(16, 130, 418, 120);
    m_controls[IDC_VERLOG] = edit;
    auto* force = label(IDC_FORCE_NOTE, "需要强制更新", QRect(16, 256, 150, 18));
    force->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    auto* link = new CHyperlinkLabel(this);
    link->SetText(QString::fromUtf8("点击下载最新完整版"));
    link->setGeometry(250, 256, 180, 18);
    m_controls[IDC_DOWNLOAD_LINK] = link;
    auto* status = label(IDC_STATUS, "正在下载 AA.exe", QRect(16, 66, 418, 18));
    status->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
    m_list = new QTreeWidget(this);
    m_list->setGeometry(16, 88, 418, 120);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setColumnCount(2);
    m_controls[IDC_FILE_LIST] = m_list;
    auto* bar = new QProgressBar(this);
    bar->setGeometry(16, 212, 418, 14);
    bar->setRange(0, 100);
    m_controls[IDC_PROGRESS] = bar;
    label(IDC_SPEED, "下载速度", QRect(16, 230, 200, 18));
    label(IDC_TIME_LEFT, "剩余时间", QRect(230, 230, 204, 18));

    auto button = [this](int id, const char* text, QRect r) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setGeometry(r);
        // Qt makes buttons in a dialog auto-default, so Enter would press whichever has the focus;
        // with that off, the default stays with the next button.
        b->setAutoDefault(false);
        m_controls[id] = b;
        return b;
    };
    auto* prev = button(IDC_PREV, "上一步(P)", QRect(180, 284, 80, 24));
    auto* next = button(IDC_NEXT, kNextText, QRect(266, 284, 80, 24));
    next->setDefault(true);
    auto* closeButton = button(IDC_CLOSE, "关闭(C)", QRect(352, 284, 80, 24));
    connect(prev, &QPushButton::clicked, this, [this] { OnPrev(); });
    connect(next, &QPushButton::clicked, this, [this] { Finish(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    for (auto& [id, w] : m_controls) w->setObjectName(QString::number(id));
}

QWidget* UpdateDialog::Control(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// An unknown id gives a null widget, on which the casts all fail, so the result is an empty
// string.
QString UpdateDialog::ControlText(int id) const {
    QWidget* w = Control(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QTextEdit*>(w)) return e->toPlainText();
    if (auto* h = qobject_cast<CHyperlinkLabel*>(w)) return h->GetText();
    return QString();
}

// Starts one transfer into the work folder and does not wait for it. An owned transfer reports to
// the dialog through messages; for the others the caller uses WaitDownload. The name goes into the
// URL and the local path as it is, so callers must have checked it: CheckVersion with IsPlainName,
// DownloadPlannedFile with ConfineName.
bool UpdateDialog::StartDownload(const std::string& name, bool owned) {
    if (!m_pDownloader) m_pDownloader = std::make_unique<HttpFileDownloader>();
    // The event is shared by successive transfers; a signal left from the one before would end the
    // next WaitDownload at once.
    m_downloadEvent.reset();
    m_pDownloader->SetFinishEvent(&m_downloadEvent);
    m_pDownloader->Close();
    HttpDownloadInit init;
    if (owned) {
        if (!m_receiver) m_receiver = std::make_shared<DialogReceiver>(GetSafeHwnd());
        init.owner = m_receiver;
    }
    init.url = m_strBaseUrl + name;
    init.localPath = m_strWorkDir + "/" + name;
    init.maxBytes = GetDownloadLimitBytes(DownloadUse::UpdaterFile);
    m_pDownloader->Init(init);
    int started = 0;
    // Up to six attempts at getting the transfer started. A transfer that starts and then breaks
    // off is not retried here.
    for (int i = 0; i < 6 && started != 1; ++i) started = m_pDownloader->Download();
    return started == 1;
}

// Returns true only for a transfer that ended within m_waitLimitMs and completed. Since events are
// handled during the wait, other handlers of the dialog can run before this returns.
bool UpdateDialog::WaitDownload() {
    // The GUI thread keeps running its events while it waits.
    QElapsedTimer t;
    t.start();
    bool done = false;
    for (;;) {
        if (m_downloadEvent.waittime(10) == 1) {
            done = true;
            break;
        }
        if (t.elapsed() >= m_waitLimitMs) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!done) m_pDownloader->Abort();
    m_pDownloader->Close();
    // The event says that the transfer ended, not that it succeeded; IsCompleted tells the two
    // apart.
    return done && m_pDownloader->IsCompleted() == 1;
}

// Returns the number of planned entries or one of the kCheck codes, and keeps the same value in
// m_nCheckResult for InitDialog. It begins from a clean state, so it can be run again.
int UpdateDialog::CheckVersion() {
    m_nCheckResult = 0;
    m_vecServer.clear();
    m_vecPlanned.clear();
    m_work.reset();
    ClearWorkFolder();
    // Four tries with 10 ms after each failure, 40 ms at most. If none succeeds, the Valid() test
    // further down ends the check.
    for (int i = 0; i < 4; ++i) {
        if (m_root->MakeDir(kWorkFolder)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_work = std::make_unique<ConfinedFolder>(m_strWorkDir);
    // Code comes only over https with the certificate checked, whatever
    // scheme the web service that named the prefix uses.
    if (strncasecmp(m_strBaseUrl.c_str(), "https://", 8) != 0) {
        KRLOG("UpdateDialog", 6, "update URL %s is not https: no update\n", m_strBaseUrl.c_str());
        LogLine("更新地址不是https, 不更新 " + m_strBaseUrl);
        return m_nCheckResult = kCheckNotStarted;
    }
    // Read before the first request: without the key no list could be verified, so nothing is
    // fetched.
    if (!ReadPublicKey(m_strProgramDir + "/" + kPublicKeyName, m_publicKey)) {
        KRLOG("UpdateDialog", 6, "no update key %s in the program folder: no update\n", kPublicKeyName);
        LogLine(std::string("缺少更新公钥 ") + kPublicKeyName);
        return m_nCheckResult = kCheckNotStarted;
    }

    // The version name comes from the update URL and becomes part of two local paths, so it must
    // be a plain name before it is used.
    if (!IsPlainName(m_strVersionName) || !m_work->Valid() || !StartDownload(m_strVersionName, false))
        return m_nCheckResult = kCheckNotStarted;

    std::string text, header;
    // The local list is read while the server's is still on its way. Without one the map is empty
    // and the plan is made as if no version were recorded.
    if (IsPlainName(m_strVersionName) && ReadText(m_strProgramDir + "/" + m_strVersionName, text))
        ParseLocalList(text, m_mapLocal, header);
    else
        m_mapLocal.clear();
    m_strLocalVersionText = "本地版本：" + VersionCaption(header);

    if (!WaitDownload()) return m_nCheckResult = kCheckNotArrived;
    // The signature beside it.
    const std::string sigName = m_strVersionName + kSignatureSuffix;
    if (!StartDownload(sigName, false)) return m_nCheckResult = kCheckNotStarted;
    if (!WaitDownload()) {
        LogLine("版本信息签名下载失败 " + sigName);
        return m_nCheckResult = kCheckNotArrived;
    }

    // A version list is text: a file with NUL bytes is not one.
    if (!ReadText(m_strWorkDir + "/" + m_strVersionName, text) || text.find('\0') != std::string::npos)
        return m_nCheckResult = kCheckUnreadable;
    std::string serverVersion;
    ParseServerList(text, m_vecServer, serverVersion);
    // TrustedList walks the entries parsed just above, so it has to follow ParseServerList. The
    // version text and the program name are taken from the list only after it passes; if it is
    // refused the entries are dropped.
    if (!TrustedList(text)) {
        m_vecServer.clear();
        return m_nCheckResult = kCheckUnreadable;
    }
    m_strServerVersionText = serverVersion.empty() ? std::string() : "服务器版本：" + serverVersion;
    // Has to see the full list: entries that are not planned are cut from m_vecServer below, and
    // the program's own entry may be among them.
    m_strServerAppExe = ServerAppExe(m_vecServer);

    // PlanUpdate also gets a way to ask whether a file is present in the program folder, so the
    // plan need not rest on the local list alone.
    m_vecPlanned = PlanUpdate(m_vecServer, m_mapLocal, [this](const std::string& name) {
        return m_root->IsFile(name);
    });
    m_nCheckResult = static_cast<int>(m_vecPlanned.size());
    std::vector<std::shared_ptr<UpdateEntry>> kept;
    for (auto& e : m_vecServer)
        if (e->bPlanned) kept.push_back(e);
    m_vecServer.swap(kept);
    return m_nCheckResult;
}

// Two stages: the signature must fit the list's exact bytes, then the entries are checked one by
// one. A single bad entry refuses the whole list, so an update is never planned from part of it.
bool UpdateDialog::TrustedList(const std::string& text) {
    std::string sig;
    if (!ReadText(m_strWorkDir + "/" + m_strVersionName + kSignatureSuffix, sig) ||
        !VerifyListSignature(text, sig, m_publicKey)) {
        KRLOG("UpdateDialog", 6, "version list %s: signature missing or wrong\n", m_strVersionName.c_str());
        LogLine("版本信息签名无效 " + m_strVersionName);
        return false;
    }
    // Names the list may never touch: the key, and what the work folder
    // holds besides the files.
    const auto reserved = [this](const std::string& name) {
        std::string c;
        // A name that ConfineName rejects is not answered here; DownloadPlannedFile and
        // FileMatchesList reject it through the same function.
        if (!ConfineName(name, c)) return false;
        const std::string first = c.substr(0, c.find('/'));
        // Compared without regard to case, both as a whole and by first component, so an entry for
        // a file below the work folder is caught as well as one for the folder itself.
        for (const std::string& r : {std::string(kPublicKeyName), m_strVersionName,
                                     m_strVersionName + kSignatureSuffix, std::string(kWorkFolder)})
            if (strcasecmp(c.c_str(), r.c_str()) == 0 || strcasecmp(first.c_str(), r.c_str()) == 0) return true;
        // A prefix match: any top-level name that begins with the journal's name is reserved too.
        return strncasecmp(first.c_str(), kJournalName, strlen(kJournalName)) == 0;
    };
    for (const auto& e : m_vecServer) {
        bool bad;
        if (e->bScript) {
            ScriptLine line;
            // A script line that does not parse passes here; PlanSteps later decides whether it
            // stops the update or is merely marked as failed.
            bad = ParseScriptLine(e->name, line) && (reserved(line.oldName) || reserved(line.newName));
        } else {
            // Every file carries its digest, and only files with one are fetched.
            bad = e->sha256.empty() || reserved(e->name) || e->name.find('\t') != std::string::npos;
        }
        if (bad) {
            KRLOG("UpdateDialog", 6, "version list entry %s refused\n", e->name.c_str());
            LogLine("版本信息条目无效 " + e->name);
            return false;
        }
    }
    return true;
}

// The server's list may name another main program than the command line does; that one is ended
// too, provided it is installed here.
void UpdateDialog::KillMainProgram() {
    std::vector<std::string> names{m_strAppExe};
    if (!m_strServerAppExe.empty() && m_strServerAppExe != m_strAppExe && m_root->IsFile(m_strServerAppExe))
        names.push_back(m_strServerAppExe);
    for (const std::string& n : names) {
        if (!IsPlainName(n)) continue;
        const int ended = EndProgramProcesses(m_strProgramDir + "/" + n);
        if (ended > 0) KRLOG("UpdateDialog", 6, "ended %d process(es) of %s\n", ended, n.c_str());
    }
}

// Prepares the dialog up to its first page. False means there is nothing to show: no URL, no
// update, a failed check or a user who declined, and Run then returns Rejected without entering
// the event loop.
bool UpdateDialog::InitDialog() {
    if (m_strBaseUrl.empty()) return false;
    const std::string version = KR_UPDATER_VERSION;
    if (!version.empty()) setWindowTitle(windowTitle() + " " + Q(VersionCaption(version)));
    // A check already run by the caller is not repeated.
    if (m_nCheckResult == kCheckNotRun) CheckVersion();

    // Zero and the failure codes all end here; a positive result is the number of planned entries.
    // Quiet and unattended runs leave without a message box.
    if (m_nCheckResult <= 0) {
        if (!m_bQuiet && !m_bUnattended) {
            const char* caption = "更新失败";
            const char* text = "";
            switch (m_nCheckResult) {
            case kCheckUpToDate:
                caption = "无需更新";
                text = "是最新版本，无需更新。";
                break;
            case kCheckNotStarted:
                text = "开始下载版本信息失败。";
                break;
            case kCheckUnreadable:
                text = "解析新版本信息失败。";
                break;
            default:
                text = "下载版本信息文件失败, 请检查网络是否正常。";
                break;
            }
            QMessageBox box(QMessageBox::Warning, QString::fromUtf8(caption), QString::fromUtf8(text),
                            QMessageBox::Ok, this);
            box.exec();
        }
        return false;
    }

    if (m_bForce) {
        KillMainProgram();
        Control(IDC_FORCE_NOTE)->show();
        if (!m_strEventSuffix.empty()) {
            // The main program may still be on its way out.
            // The main program's single-instance lock.
            const std::string name = "Pellmark_" + m_strEventSuffix + ".lock";
            // 100 tries 20 ms apart wait about two seconds for the main program to let go. Holding
            // the lock from here on keeps its name taken until the destructor; failing to get it
            // is logged and the update goes on.
            for (int i = 0; i < 100 && !m_forceLock.Take(name); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!m_forceLock.Held()) KRLOG("UpdateDialog", 6, "lock %s not taken\n", name.c_str());
        }
    } else {
        Control(IDC_FORCE_NOTE)->hide();
        if (!m_bUnattended) {
            QMessageBox box(QMessageBox::Information, QString::fromUtf8("在线更新提示"),
                            QString::fromUtf8("检测到有更新版本，现在是否开始自动更新？"),
                            QMessageBox::Yes | QMessageBox::No);
            if (box.exec() != QMessageBox::Yes) return false;
        }
    }

    // Started before the controls are filled, so the change log arrives meanwhile. It is optional:
    // if it fails, the text box stays empty and the update goes on.
    const bool logStarted = StartDownload(m_strVerLogName, false);
    static_cast<QLabel*>(Control(IDC_LOCAL_VERSION))->setText(Q(m_strLocalVersionText));
    static_cast<QLabel*>(Control(IDC_SERVER_VERSION))->setText(Q(m_strServerVersionText));
    static_cast<QTextEdit*>(Control(IDC_VERLOG))->setReadOnly(true);
    Control(IDC_PROGRESS)->hide();
    m_list->setHeaderLabels({QString::fromUtf8("需要更新的文件"), QString::fromUtf8("状态")});
    m_list->header()->resizeSection(0, 313);
    m_list->header()->resizeSection(1, 105);
    m_list->clear();
    int script = 0;
    // Rows are added in the order of m_vecPlanned, scripts included, so that row i is entry i.
    // SetCell, NextDownload and InstallAll rely on it.
    for (const auto& e : m_vecPlanned) {
        auto* item = new QTreeWidgetItem(m_list);
        char buf[64];
        // Scripts are numbered among themselves: in a plan of file, script, file, script, the rows
        // 1 and 3 are shown as scripts 1 and 2.
        if (e->bScript) snprintf(buf, sizeof(buf), "升级脚本%d", ++script);
        item->setText(0, e->bScript ? QString::fromUtf8(buf) : Q(e->name));
        item->setText(1, QString());
    }
    auto* link = static_cast<CHyperlinkLabel*>(Control(IDC_DOWNLOAD_LINK));
    if (!m_strDownloadLink.empty()) {
        link->SetURL(m_strDownloadLink.c_str(), nullptr, true);
        link->SetUnderline(1);
        link->show();
    } else {
        link->hide();
    }
    if (logStarted && WaitDownload()) {
        std::string text;
        if (ReadText(m_strWorkDir + "/" + m_strVerLogName, text)) {
            // Change logs written on Windows come in GBK.
            if (!IsUtf8(text)) text = krplat::GbkToUtf8(text);
            QString shown;
            for (const QString& line : QString::fromUtf8(text.c_str()).split(QLatin1Char('\n'))) {
                QString rest = line;
                if (rest.endsWith(QLatin1Char('\r'))) rest.chop(1);
                // Long lines are shown in pieces of at most 255 characters.
                do {
                    // A line of 600 characters gives pieces of 255, 255 and 90. The loop body runs
                    // before the test, so an empty line still yields its newline.
                    shown += rest.left(255) + QLatin1Char('\n');
                    rest = rest.mid(255);
                } while (!rest.isEmpty());
            }
            // A text that ends in a newline splits into one empty line more: "a\n" would be shown
            // as "a\n\n", and the extra newline is taken off.
            if (shown.endsWith(QStringLiteral("\n\n"))) shown.chop(1);
            static_cast<QTextEdit*>(Control(IDC_VERLOG))->setPlainText(shown);
        }
    }
    ShowPage(0);
    return true;
}

// In an unattended run a timer plays the user, pressing the next button every 50 ms whenever it is
// enabled and visible. This leads through both pages; the button is disabled during the transfers,
// and once it reads done the press ends the dialog. After a failure the timer rejects it.
int UpdateDialog::Run() {
    if (!InitDialog()) return QDialog::Rejected;
    QTimer pilot;
    if (m_bUnattended) {
        connect(&pilot, &QTimer::timeout, this, [this] {
            auto* next = static_cast<QPushButton*>(Control(IDC_NEXT));
            if (next->isEnabled() && next->isVisible()) Finish();
            // The base class is called directly because the dialog's own reject() goes through
            // OnCancel, which may ask a question.
            if (m_bFailed) QDialog::reject();
        });
        pilot.start(50);
    }
    return exec();
}

// Also sets the caption of the next button, by which Finish tells what a press means; a change to
// the captions here must be matched there.
void UpdateDialog::ShowPage(int page) {
    m_nPage = page;
    const int page0[] = {IDC_PIC_PAGE0, IDC_HEADING, IDC_LOCAL_VERSION, IDC_SERVER_VERSION, IDC_CONTENT_LABEL,
                         IDC_VERLOG};
    const int page1[] = {IDC_PIC_PAGE1, IDC_STATUS, IDC_FILE_LIST, IDC_PROGRESS, IDC_SPEED, IDC_TIME_LEFT};
    for (int id : page0) Control(id)->setVisible(page == 0);
    for (int id : page1) Control(id)->setVisible(page == 1);
    auto* next = static_cast<QPushButton*>(Control(IDC_NEXT));
    if (page == 0) {
        Control(IDC_PREV)->setEnabled(false);
        next->setText(QString::fromUtf8(kNextText));
    } else {
        char buf[128];
        snprintf(buf, sizeof(buf), "共有%d个文件需要更新.", m_nCheckResult);
        static_cast<QLabel*>(Control(IDC_STATUS))->setText(QString::fromUtf8(buf));
        Control(IDC_FORCE_NOTE)->raise();
        Control(IDC_PREV)->setEnabled(true);
        next->setText(QString::fromUtf8(kStartText));
    }
}

void UpdateDialog::OnPrev() {
    if (m_nPage == 1) ShowPage(0);
}

// Handles the next button in its three roles: turning to page 1, starting the update and, after
// success, leaving for the restart. Past page 0 the caption is the state, so a press under any
// other caption does nothing.
void UpdateDialog::Finish() {
    auto* next = static_cast<QPushButton*>(Control(IDC_NEXT));
    if (m_nPage == 0) {
        ShowPage(1);
        return;
    }
    if (next->text() == QString::fromUtf8(kStartText)) {
        if (m_bForce) Control(IDC_CLOSE)->setEnabled(false);
        // One before the first row, as NextDownload steps forward before it looks.
        m_nCurrentIndex = -1;
        // A plan made of script lines alone has nothing to fetch and goes straight to the
        // installation.
        if (NextDownload()) {
            KillMainProgram();
            next->setEnabled(false);
            Control(IDC_PREV)->setEnabled(false);
            Control(IDC_FORCE_NOTE)->hide();
            // OnDownloadFinished reads this flag: a transfer that ends while it is false counts as
            // cancelled.
            m_bUpdating = true;
            DownloadPlannedFile(m_strCurrentFile, true);
        } else {
            OnUpdateDone();
        }
        return;
    }
    if (next->text() != QString::fromUtf8(kDoneText)) return;
    // The program named first by the server only when it is installed here.
    std::string exe = m_strAppExe;
    if (!m_strServerAppExe.empty() && m_root->IsFile(m_strServerAppExe)) exe = m_strServerAppExe;
    if (IsPlainName(exe)) {
        // The program is not started here. Path and arguments are left in the members, and
        // accept() ends the event loop in Run.
        m_restartPath = m_strProgramDir + "/" + exe;
        m_restartArgs = RestartArgs(m_bSelfUpdate, m_args.paramTokens);
    } else {
        KRLOG("UpdateDialog", 6, "program name %s refused, not started\n", exe.c_str());
    }
    accept();
}

// During an update the first press asks, aborts and turns the button into exit, leaving the dialog
// open; the next press closes it. Outside an update it closes at once.
void UpdateDialog::OnCancel() {
    auto* closeButton = static_cast<QPushButton*>(Control(IDC_CLOSE));
    if (m_bUpdating && closeButton->text() != QString::fromUtf8(kExitText)) {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QString::fromUtf8("程序已经开始更新，确定要中止本次更新吗?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        if (box.exec() != QMessageBox::Yes) return;
        // Cleared before the abort, so that the finish message that follows is taken as a
        // cancellation and not as a failure with a retry question.
        m_bUpdating = false;
        if (m_pDownloader) m_pDownloader->Abort();
        closeButton->setText(QString::fromUtf8(kExitText));
        return;
    }
    m_bClosing = true;
    QDialog::reject();
}

void UpdateDialog::reject() {
    // Esc and the window's close box take the close button's course.
    if (m_bClosing) {
        QDialog::reject();
        return;
    }
    OnCancel();
}

bool UpdateDialog::DownloadPlannedFile(const std::string& name, bool showName) {
    if (name.empty() || m_strProgramDir.empty() || !m_work) return false;
    std::string confined;
    // The order matters: the name is confined first, then its parent folders are made in the work
    // folder ("a/b.dll" needs "a"), and only then does the transfer start.
    bool started = ConfineName(name, confined) && m_work->MakeParents(confined) && StartDownload(confined, true);
    // Kept because the downloader may still show the previous file as completed;
    // OnDownloadFinished looks at this flag first.
    m_bStartFailed = !started;
    if (!started) {
        // Taken as a failed transfer: the retry question follows.
        KRLOG("UpdateDialog", 6, "download of %s not started\n", name.c_str());
        auto* r = new CKRReport(WM_HTTPDL_FINISHED, 1, 0);
        // Posted instead of calling OnDownloadFinished directly: that function calls this one for
        // a retry, and repeated failures would nest ever deeper.
        if (!krgui::PostMessage(GetSafeHwnd(), WM_HTTPDL_FINISHED, 0, reinterpret_cast<LPARAM>(r),
                                krgui::FreeDelete<CKRReport>))
            delete r;
        return false;
    }
    if (showName) {
        SetStatus(Format("正在下载文件：%s", name), false);
        static_cast<QProgressBar*>(Control(IDC_PROGRESS))->setValue(0);
        Control(IDC_PROGRESS)->show();
    }
    return true;
}

// Returns 1 with m_nCurrentIndex and m_strCurrentFile set to the next file, or 0 when none is
// left. For a plan of script, a, b the index goes from -1 to 1, then 2, and the third call returns
// 0.
int UpdateDialog::NextDownload() {
    // Script rows are passed over: every planned file is fetched before
    // anything is installed.
    while (m_nCurrentIndex + 1 < static_cast<int>(m_vecPlanned.size())) {
        ++m_nCurrentIndex;
        if (m_vecPlanned[m_nCurrentIndex]->bScript) continue;
        QTreeWidgetItem* item = m_list->topLevelItem(m_nCurrentIndex);
        if (item) {
            m_list->setFocus();
            m_list->setCurrentItem(item);
            m_list->scrollToItem(item);
        }
        SetCell(m_nCurrentIndex, "下载中...");
        m_strCurrentFile = m_vecPlanned[m_nCurrentIndex]->name;
        return 1;
    }
    return 0;
}

void UpdateDialog::SetCell(int row, const char* text) {
    if (QTreeWidgetItem* item = m_list->topLevelItem(row)) item->setText(1, QString::fromUtf8(text));
}

void UpdateDialog::SetStatus(const std::string& text, bool log) {
    static_cast<QLabel*>(Control(IDC_STATUS))->setText(Q(text));
    if (log) LogLine(text);
}

LRESULT UpdateDialog::WindowProc(UINT message, WPARAM, LPARAM lParam) {
    // Takes the report over whatever the message is, so unknown messages free theirs too.
    std::unique_ptr<CKRReport> report(reinterpret_cast<CKRReport*>(lParam));
    if (!report) return 0;
    switch (message) {
    case WM_HTTPDL_PROGRESS:
        static_cast<QProgressBar*>(Control(IDC_PROGRESS))->setValue(static_cast<int>(report->LParam()));
        break;
    case WM_HTTPDL_STATUS_TEXT:
        static_cast<QLabel*>(Control(IDC_TIME_LEFT))->setText(Q(report->TextAt(0)));
        break;
    case WM_HTTPDL_SPEED_TEXT:
        static_cast<QLabel*>(Control(IDC_SPEED))->setText(Q(report->TextAt(0)));
        break;
    case WM_HTTPDL_FINISHED:
        // Freed early because OnDownloadFinished may open a message box and not return for a long
        // time.
        report.reset();
        OnDownloadFinished();
        break;
    default:
        break;
    }
    return 0;
}

// Ends one transfer in one of three ways: cancelled, arrived and matching its digest, or failed. A
// file with the wrong digest is treated like a broken transfer and can be fetched again.
void UpdateDialog::OnDownloadFinished() {
    if (m_pDownloader) m_pDownloader->Close();
    auto* closeButton = static_cast<QPushButton*>(Control(IDC_CLOSE));
    if (!m_bUpdating) {
        SetStatus(Format("已取消更新%s.", m_strCurrentFile), true);
        closeButton->setText(QString::fromUtf8(kExitText));
        closeButton->setEnabled(true);
        Control(IDC_PROGRESS)->hide();
        return;
    }
    if (!m_bStartFailed && m_pDownloader && m_pDownloader->IsCompleted() == 1 &&
        FileMatchesList(*m_vecPlanned[static_cast<size_t>(m_nCurrentIndex)])) {
        SetCell(m_nCurrentIndex, "√");
        SetStatus(Format("文件%s下载完成.", m_strCurrentFile), true);
        if (NextDownload())
            DownloadPlannedFile(m_strCurrentFile, true);
        else
            OnUpdateDone();
        return;
    }
    SetCell(m_nCurrentIndex, "下载失败.");
    SetStatus(Format("下载更新%s文件失败.", m_strCurrentFile), true);
    bool retry = false;
    if (!m_bUnattended) {
        QMessageBox box(QMessageBox::Question, QString::fromUtf8("重试下载"),
                        QString::fromUtf8(Format("下载更新%s文件失败, 是否重试?", m_strCurrentFile).c_str()),
                        QMessageBox::Retry | QMessageBox::Cancel, this);
        retry = box.exec() == QMessageBox::Retry;
    }
    // The box runs its own event loop, so the flag is read again after it. Without a retry, and in
    // any unattended run, the update fails here.
    if (retry && m_bUpdating) {
        SetCell(m_nCurrentIndex, "下载中...");
        DownloadPlannedFile(m_strCurrentFile, true);
        return;
    }
    FailUpdate();
}

// The exit caption lets OnCancel close without a question, and the button is enabled again because
// a forced update disabled it in Finish. m_bFailed tells the timer in Run to stop.
void UpdateDialog::FailUpdate() {
    m_bUpdating = false;
    m_bFailed = true;
    SetStatus("自动更新失败!", true);
    auto* closeButton = static_cast<QPushButton*>(Control(IDC_CLOSE));
    closeButton->setText(QString::fromUtf8(kExitText));
    closeButton->setEnabled(true);
    Control(IDC_PROGRESS)->hide();
}

// Reached when no file is left to fetch. Success gives the next button its done caption, which
// Finish takes as the sign to prepare the restart.
void UpdateDialog::OnUpdateDone() {
    if (!InstallAll()) {
        FailUpdate();
        return;
    }
    m_bUpdating = false;
    SetStatus("自动更新成功，点击〖完成〗开始新的体验吧！", false);
    LogLine("自动更新成功.");
    auto* next = static_cast<QPushButton*>(Control(IDC_NEXT));
    next->setText(QString::fromUtf8(kDoneText));
    next->setEnabled(true);
    Control(IDC_CLOSE)->setEnabled(false);
}

// Called when a file arrives and again by PlanSteps just before installing. An entry without a
// digest does not match, and the digests are compared as text.
bool UpdateDialog::FileMatchesList(const UpdateEntry& e) const {
    std::string confined;
    if (e.sha256.empty() || !ConfineName(e.name, confined)) return false;
    const std::string got = m_work->Sha256(confined);
    if (got == e.sha256) return true;
    KRLOG("UpdateDialog", 6, "%s does not match the signed list's digest\n", e.name.c_str());
    LogLine("文件校验失败 " + e.name);
    return false;
}

// Turns the plan into journal steps without moving anything. rows[i] is the list row of step i, or
// -1 for the version list. The two numberings can differ because bad script lines give no step:
// a.dll, a bad line and b.dll give the rows 0, 2, -1.
bool UpdateDialog::PlanSteps(std::vector<InstallStep>& steps, std::vector<int>& rows) {
    steps.clear();
    rows.clear();
    for (size_t i = 0; i < m_vecPlanned.size(); ++i) {
        const auto& e = m_vecPlanned[i];
        InstallStep st;
        if (e->bScript) {
            ScriptLine line;
            if (!ParseScriptLine(e->name, line)) {
                // A line that reaches outside the folder stops the update
                // before anything is moved; any other bad line just fails.
                if (line.refused) return false;
                LogLine("执行脚本 " + e->name + " 失败.");
                SetCell(static_cast<int>(i), "失败");
                if (m_installHook) m_installHook(e->name);
                continue;
            }
            st.kind = line.kind == ScriptLine::kDel ? InstallStep::kDel : InstallStep::kRename;
            st.from = line.oldName;
            st.to = line.newName;
        } else {
            // Every file is checked again now: nothing is moved unless all of
            // them are what the signed list says.
            if (!FileMatchesList(*e) || !ConfineName(e->name, st.from)) {
                SetCell(static_cast<int>(i), "安装失败.");
                return false;
            }
            st.to = st.from;
            if (strcasecmp(st.from.c_str(), kUpdaterExe) == 0) {
                // The running updater cannot replace itself: the main program
                // renames the waiting file into place at its next start.
                st.to = std::string(kUpdaterExe) + kWaitingSuffix;
                // Passed to RestartArgs in Finish when the main program's arguments are put
                // together.
                m_bSelfUpdate = true;
            }
        }
        steps.push_back(std::move(st));
        rows.push_back(static_cast<int>(i));
    }
    // The version list comes last: an install that stops early leaves the
    // old one, and the next check plans it all again.
    steps.push_back({InstallStep::kInstall, m_strVersionName, m_strVersionName});
    rows.push_back(-1);
    return true;
}

bool UpdateDialog::InstallAll() {
    std::vector<InstallStep> steps;
    std::vector<int> rows;
    if (!PlanSteps(steps, rows)) return false;
    InstallJournal journal(*m_root, *m_work);
    // The journal must be on record before the first step runs; if it cannot be written, nothing
    // is moved.
    if (!journal.Begin(steps)) {
        KRLOG("UpdateDialog", 6, "install journal not written, nothing installed\n");
        LogLine("安装日志写入失败.");
        return false;
    }
    // The callback reports the outcome of step i. It shows and logs it but does not decide whether
    // the run goes on; that is left to Run and its result.
    const bool ok = journal.Run(steps, 0, [&](size_t i, bool stepOk) {
        const int row = rows[i];
        const InstallStep& st = steps[i];
        if (st.kind == InstallStep::kInstall) {
            // Row -1 is the version list, which has no planned entry, so its name comes from the
            // step.
            const std::string name = row >= 0 ? m_vecPlanned[static_cast<size_t>(row)]->name : st.from;
            if (stepOk) {
                if (m_installHook) m_installHook(name);
            } else {
                KRLOG("UpdateDialog", 6, "install of %s failed\n", name.c_str());
                LogLine("安装文件失败 " + name);
                if (row >= 0) SetCell(row, "安装失败.");
            }
            return;
        }
        // Only script steps get here, and they have a row of their own, so the index cannot be -1.
        const std::string& line = m_vecPlanned[static_cast<size_t>(row)]->name;
        if (QTreeWidgetItem* item = m_list->topLevelItem(row)) m_list->setCurrentItem(item);
        SetCell(row, stepOk ? "√" : "失败");
        LogLine("执行脚本 " + line + " " + (stepOk ? "成功" : "失败") + ".");
        if (m_installHook) m_installHook(line);
    });
    // Finish is called only after a complete run; after a failed one the journal is not closed
    // here.
    if (ok) journal.Finish();
    return ok;
}

}  // namespace krupdate
