#pragma once
// The updater's one window: it shows the version check's result, downloads
// the planned files into the work folder "_upd", runs the planned script
// lines, installs everything at the end and leaves the restart arguments.
// It also works without being shown: the quiet check runs before any
// window exists.

#include <QDialog>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConfinedFolder.h"
#include "InstallJournal.h"
#include "KREvent.h"
#include "KRWindow.h"
#include "NamedLock.h"
#include "UpdateLogic.h"
#include "UpdateTrust.h"

class HttpFileDownloader;
class IKRReportReceiver;
class QTreeWidget;
class QPushButton;

namespace krupdate {

// Check results other than a count of planned entries.
enum UpdateCheckResult {
    kCheckNotRun = -9999,
    kCheckUpToDate = 0,
    kCheckNotStarted = -1,
    kCheckUnreadable = -2,
    kCheckNotArrived = -3,
};

// Control ids of the dialog.
enum UpdateControl {
    IDC_PIC_PAGE0 = 1001,
    IDC_PROGRESS = 1003,
    IDC_PIC_PAGE1 = 1004,
    IDC_LOCAL_VERSION = 1005,
    IDC_SERVER_VERSION = 1006,
    IDC_CONTENT_LABEL = 1007,
    IDC_PREV = 1008,
    IDC_NEXT = 1009,
    IDC_STATUS = 1010,
    IDC_HEADING = 1011,
    IDC_FORCE_NOTE = 1012,
    IDC_DOWNLOAD_LINK = 1013,
    IDC_VERLOG = 1015,
    IDC_FILE_LIST = 1016,
    IDC_SPEED = 1017,
    IDC_TIME_LEFT = 1018,
    IDC_CLOSE = 2,
};

// Ends every process of this user that runs the file `path`; the number ended.
int EndProgramProcesses(const std::string& path);

class UpdateDialog : public krgui::KRWnd<QDialog> {
public:
    UpdateDialog(const UpdaterArgs& args, const std::string& programDir);
    ~UpdateDialog() override;

    // Longest wait for the version list and the change log (10 s).
    void SetWaitLimit(int ms) { m_waitLimitMs = ms; }
    // Goes through the pages on its own and gives up on a failed transfer.
    void SetUnattended(bool on) { m_bUnattended = on; }

    // Called with each name after it was installed, script lines included
    // (tests watch the order).
    void SetInstallHook(std::function<void(const std::string&)> hook) { m_installHook = std::move(hook); }

    int CheckVersion();
    // The dialog's initialisation: false when it ends at once (up to date,
    // a failed check, or the user declines).
    bool InitDialog();
    // InitDialog, then modal; the dialog's result.
    int Run();

    // The buttons.
    void OnPrev();
    void Finish();
    void OnCancel();
    void reject() override;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // After "完成": the main program's path and its arguments; empty path
    // when it is not to be started.
    const std::string& RestartPath() const { return m_restartPath; }
    const std::vector<std::string>& RestartArguments() const { return m_restartArgs; }

    QWidget* Control(int id) const;
    QString ControlText(int id) const;
    QTreeWidget* List() const { return m_list; }
    int Page() const { return m_nPage; }
    int CheckResult() const { return m_nCheckResult; }
    bool Updating() const { return m_bUpdating; }
    bool SelfUpdate() const { return m_bSelfUpdate; }
    const std::string& AppExe() const { return m_strAppExe; }
    const std::string& VersionName() const { return m_strVersionName; }
    const std::string& BaseUrl() const { return m_strBaseUrl; }
    const std::string& LocalVersionText() const { return m_strLocalVersionText; }
    const std::string& ServerVersionText() const { return m_strServerVersionText; }
    const std::string& WorkDir() const { return m_strWorkDir; }
    const std::vector<std::shared_ptr<UpdateEntry>>& Planned() const { return m_vecPlanned; }
    bool ForceLockHeld() const { return m_forceLock.Held(); }

private:
    void BuildControls();
    void ShowPage(int page);
    bool StartDownload(const std::string& name, bool owned);
    bool WaitDownload();
    bool DownloadPlannedFile(const std::string& name, bool showName);
    int NextDownload();
    void OnDownloadFinished();
    void OnUpdateDone();
    bool InstallAll();
    bool FileMatchesList(const UpdateEntry& e) const;
    // The install steps of the planned entries and the list row of each
    // (-1 for the version list); false when the update must stop.
    bool PlanSteps(std::vector<InstallStep>& steps, std::vector<int>& rows);
    bool TrustedList(const std::string& text);
    void SetCell(int row, const char* text);
    void SetStatus(const std::string& text, bool log);
    void FailUpdate();
    void KillMainProgram();
    void ClearWorkFolder();

    UpdaterArgs m_args;
    std::string m_strVerLogName;
    std::string m_strVersionName{"version.ini"};
    std::string m_strAppExe;
    std::string m_strServerAppExe;  // the first server entry, when it may name the program
    std::string m_strParam;
    std::string m_strBaseUrl;
    std::string m_strDownloadLink;
    bool m_bQuiet = false;
    bool m_bForce = false;
    std::string m_strEventSuffix;
    std::string m_strLocalVersionText;
    std::string m_strServerVersionText;
    std::string m_strProgramDir;
    std::string m_strWorkDir;
    std::map<std::string, uint32_t> m_mapLocal;
    std::vector<std::shared_ptr<UpdateEntry>> m_vecServer;
    std::vector<std::shared_ptr<UpdateEntry>> m_vecPlanned;
    int m_nCheckResult = kCheckNotRun;

    NamedLock m_forceLock;
    std::map<int, QWidget*> m_controls;
    QTreeWidget* m_list = nullptr;
    std::string m_strCurrentFile;
    std::unique_ptr<HttpFileDownloader> m_pDownloader;
    std::shared_ptr<IKRReportReceiver> m_receiver;
    CKREvent m_downloadEvent;
    int m_nCurrentIndex = -1;
    bool m_bUpdating = false;
    bool m_bSelfUpdate = false;
    bool m_bFailed = false;
    bool m_bStartFailed = false;  // the current file's transfer did not start
    int m_nPage = 0;
    int m_waitLimitMs = 10000;
    bool m_bUnattended = false;
    bool m_bClosing = false;
    std::function<void(const std::string&)> m_installHook;

    PublicKey m_publicKey{};
    std::unique_ptr<ConfinedFolder> m_root;
    std::unique_ptr<ConfinedFolder> m_work;
    std::string m_restartPath;
    std::vector<std::string> m_restartArgs;
};

// The updater's log "KRUpdate.log" in the program folder, opened on first
// use; lines are stamped, the file is emptied at 8 MiB.
void SetLogFolder(const std::string& folder);
void LogLine(const std::string& text);
void CloseLog();

}  // namespace krupdate
