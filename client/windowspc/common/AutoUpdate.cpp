/*
 * Starts a separate updater program and swaps program files by renaming them. DoAutoUpdate is the
 * gate: it checks the setting and that the folder is writable, then calls StartupAutoUpdate, which
 * downloads the updater if it is absent, builds its arguments and spawns it detached. These two
 * return 1 when the updater was started, 0 when nothing was tried, -1 when it could not be fetched
 * and -2 when it could not be started. FinishUpdaterSelfUpdate and RenameProgramFile work in the
 * same folder, taken from GetUpdateFolder, and return 0 or -1.
 */
#include "AutoUpdate.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMessageBox>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "AppConfig.h"
#include "CommandLine.h"
#include "HttpFileDownloader.h"
#include "KREvent.h"
#include "KRLog.h"
#include "KRNetCommon.h"
#include "KRPlatform.h"
#include "WebWait.h"
#include "WinUtility.h"

const char* const kUpdaterName = "KRUpdate";
const char* const kMainProgramName = "Tavren";

namespace {

std::mutex g_folderLock;
std::string g_folder;

const int kDownloadAttempts = 10;
// How often a download's wait looks at its cancel.
const int kCancelLookMs = 50;

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // does not.
    return lstat(path.c_str(), &st) == 0;
}

// A file name of the folder itself: no path, no way out of it.
bool IsPlainName(const char* name) {
    // Two dots in a row are refused anywhere in the name, so "a..b" fails as well.
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && !strstr(name, "..");
}

bool IsWebUrl(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Fetches the updater into a temporary file beside it; only a whole
// transfer is made executable and renamed into place. Stops early once
// `cancel` is set.
bool DownloadUpdater(const std::string& url, const std::string& target, const CKRNetCancel& cancel) {
    // The temporary file shares the target's folder, which lets the final rename replace the
    // target in one step.
    const std::string part = target + ".part";
    CKREvent done;
    done.create();
    HttpFileDownloader dl;
    for (int attempt = 0; attempt < kDownloadAttempts && !cancel.Cancelled(); ++attempt) {
        dl.Close();
        // A signal left from the previous attempt could end this attempt's wait at once.
        done.reset();
        HttpDownloadInit init;
        init.url = url;
        init.localPath = part;
        init.maxBytes = GetDownloadLimitBytes(DownloadUse::UpdaterFile);
        dl.Init(init);
        dl.SetFinishEvent(&done);
        if (dl.Download() == 1) {
            // The wait goes in slices of 50 ms so that a cancel is noticed soon. After Abort it
            // still goes on until the finish event comes, so the partial file is not touched
            // before the downloader reports its end.
            while (!done.waittime(kCancelLookMs))
                if (cancel.Cancelled()) dl.Abort();
            dl.Close();
            // chmod comes before rename, so a download does not appear under its final name
            // without execute permission.
            if (dl.IsCompleted() == 1 && !dl.IsAborted() && chmod(part.c_str(), 0755) == 0 &&
                rename(part.c_str(), target.c_str()) == 0)
                return true;
            KRLOG("CAutoUpdate", 6, "download attempt %d: %s\n", attempt + 1, dl.GetErrorText().c_str());
        }
        // Reached after every failed attempt, a failed chmod or rename included, so the next one
        // does not meet a leftover file.
        unlink(part.c_str());
        // Pauses about half a second in ten slices, each preceded by a look at the cancel.
        for (int ms = 0; ms < 500 && !cancel.Cancelled(); ms += kCancelLookMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kCancelLookMs));
    }
    return false;
}

void ShowBox(QMessageBox::Icon icon, const char* title, const std::string& text) {
    QMessageBox box(icon, QString::fromUtf8(title), QString::fromUtf8(text.c_str()), QMessageBox::Ok);
    box.exec();
}

}  // namespace

void SetUpdateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_folderLock);
    g_folder = folder;
}

std::string GetUpdateFolder() {
    {
        std::lock_guard<std::mutex> lk(g_folderLock);
        // An empty g_folder means none was set, and the program's own folder is used. The inner
        // block frees the lock before that call.
        if (!g_folder.empty()) return g_folder;
    }
    return krplat::ProgramFolder();
}

std::vector<std::string> BuildUpdaterArgs(const char* appName, const char* updateUrl, const char* link,
                                          bool quiet, bool force, const char* eventSuffix,
                                          const std::vector<std::string>& ownArgs) {
    // The name and address keep their positions even when null, as empty strings, while a missing
    // link is left out altogether.
    std::vector<std::string> args{kUpdaterName, appName ? appName : "", updateUrl ? updateUrl : ""};
    if (link && *link) args.emplace_back(link);
    if (quiet) args.emplace_back("/quiet");
    if (force)
        args.emplace_back(eventSuffix && *eventSuffix ? std::string("/force:") + eventSuffix : "/force");
    // The program's own arguments go last, behind /param, apart from the updater's options. With
    // quiet, force, no link or suffix and one own argument "-x", the list ends in /quiet /force
    // /param -x.
    if (!ownArgs.empty()) {
        args.emplace_back("/param");
        args.insert(args.end(), ownArgs.begin(), ownArgs.end());
    }
    return args;
}

int StartupAutoUpdate(const char* appName, const char* updateUrl, const char* link, bool quiet, bool force,
                      const char* fallbackPage, const char* eventSuffix) {
    if (!appName || !*appName || !updateUrl || !*updateUrl) {
        KRLOG("CAutoUpdate", 6, "strAppName = %s, strUpdateUrl = %s\n", appName ? appName : "",
              updateUrl ? updateUrl : "");
        return 0;
    }
    const std::string folder = GetUpdateFolder();
    const std::string updater = folder + "/" + kUpdaterName;
    if (!Exists(updater)) {
        std::string url = updateUrl;
        // An address ending in "dir" and one ending in "dir/" both lead to "dir/KRUpdate". back()
        // needs a non-empty string, which the check at the top ensures.
        if (url.back() != '/') url += '/';
        url += kUpdaterName;
        // Only the web: the transfer is checked whole before anything runs.
        // The window keeps painting while it downloads.
        bool fetched = false;
        // Any other scheme leaves fetched false and takes the failure path below. The lambda
        // writes to locals by reference, so this relies on RunWork returning only after the work
        // has ended.
        if (IsWebUrl(url.c_str()))
            CWebWait::RunWork([&](const CKRNetCancel& cancel) { fetched = DownloadUpdater(url, updater, cancel); });
        if (!fetched) {
            KRLOG("CAutoUpdate", 6, "download failed\n");
            ShowBox(QMessageBox::Warning, "更新无效, 请重新下载",
                    "您没有自动更新工具，尝试自动下载更新工具失败，\r\n而且不能确定您的客户端是最新版本，不允"
                    "许启动。"
                    "\r\n\r\n请从网站下载最新客户端重新安装后再试。");
            // The page opens only after the user has closed the modal box.
            if (fallbackPage && *fallbackPage) OpenUrlWithShell(fallbackPage);
            return -1;
        }
    }

    std::vector<std::string> own;
    SplitCommandLine(own);
    const std::vector<std::string> args =
        BuildUpdaterArgs(appName, updateUrl, link, quiet, force, eventSuffix, own);
    KRLOG("CAutoUpdate", 6, "start %s %s %s\n", updater.c_str(), appName, updateUrl);
    FlushIniPath();

    const int rc = krplat::SpawnDetached(updater, args, false);
    if (rc == 0) return 1;

    // The spawn reports failure through its return value, which is put into errno as the last
    // error before its text is asked for.
    errno = rc;
    std::string text;
    const int code = GetLastErrorText(&text);
    // With no error code to show, the caller still gets -2 but no box appears.
    if (code == 0) return -2;
    char msg[1024];
    // A longer message is cut to fit the 1024 bytes, terminator included.
    snprintf(msg, sizeof(msg), "启动自动更新程序失败。\r\n\r\n错误代码：%u\r\n错误信息：%s",
             static_cast<unsigned>(code), text.c_str());
    KRLOG("CAutoUpdate", 6, "download failed\n");
    ShowBox(QMessageBox::Critical, "启动自动更新失败", msg);
    return -2;
}

int DoAutoUpdate(const char* appName, const char* updateUrl, const char* link, const char* fallbackPage,
                 const char* eventSuffix) {
    if (!appName || !*appName || !updateUrl || !*updateUrl) {
        KRLOG("CAutoUpdate", 6, "strAppName = %s, strUpdateUrl = %s\n", appName ? appName : "",
              updateUrl ? updateUrl : "");
        return 0;
    }
    if (GetAutoUpdate() != 1) return 0;
    const std::string folder = GetUpdateFolder();
    if (!krplat::IsFolderWritable(folder)) {
        // A system install: the package manager updates it.
        KRLOG("CAutoUpdate", 6, "program folder %s is read-only, no update\n", folder.c_str());
        return 0;
    }
    // An update started from here is both quiet and forced.
    return StartupAutoUpdate(appName, updateUrl, link, true, true, fallbackPage, eventSuffix);
}

int FinishUpdaterSelfUpdate() {
    const std::string target = GetUpdateFolder() + "/" + kUpdaterName;
    const std::string pending = target + "_upg";
    // Having no "KRUpdate_upg" file also gives -1, so the result alone does not tell that case
    // from a failed rename; only the latter is logged.
    if (!Exists(pending)) return -1;
    if (rename(pending.c_str(), target.c_str()) != 0) {
        KRLOG("CAutoUpdate", 6, "rename %s: %s\n", pending.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int RenameProgramFile(const char* oldName, const char* newName) {
    if (!IsPlainName(oldName) || !IsPlainName(newName)) {
        KRLOG("CAutoUpdate", 6, "RenameProgramFile refused: %s, %s\n", oldName ? oldName : "",
              newName ? newName : "");
        return -1;
    }
    const std::string folder = GetUpdateFolder();
    const std::string oldPath = folder + "/" + oldName;
    const std::string newPath = folder + "/" + newName;
    // Only a process of ours that runs this very file.
    bool ended = false;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            // Entries such as "self" parse to 0 and names with trailing letters leave *end set, so
            // only process folders remain. The caller's own process is skipped so that it does not
            // end itself.
            if (pid <= 0 || *end || pid == getpid()) continue;
            // The process to end is one running the file about to be replaced, newPath. The call
            // stands left of the ||, so it is made for every match even when ended is already
            // true.
            if (krplat::ProcessExecutable(static_cast<int>(pid)) == newPath)
                ended = krplat::EndUserProcessAt(static_cast<int>(pid), newPath, 2000) || ended;
        }
        closedir(d);
    }
    // The short pause is taken only if a process was really ended.
    if (ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Exists(oldPath)) return -1;
    // rename replaces an existing newPath in one step, so that file need not be removed first.
    if (rename(oldPath.c_str(), newPath.c_str()) != 0) {
        KRLOG("CAutoUpdate", 6, "rename %s: %s\n", oldPath.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
