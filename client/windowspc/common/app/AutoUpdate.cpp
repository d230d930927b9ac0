/*
 * Puts the updater in place and starts it, and completes what an earlier updater run left behind.
 * DoAutoUpdate checks the setting and the folder, then hands over to StartupAutoUpdate, which
 * fetches the updater only when it is missing and spawns it with the arguments from
 * BuildUpdaterArgs. A fetch first gets the expected digest from the signed version list and then
 * compares the downloaded file with it before the rename into place. The remaining functions
 * finish an interrupted install or swap files by rename. All of them work in the folder
 * GetUpdateFolder returns.
 */
#include "AutoUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMessageBox>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "AppConfig.h"
#include "CommandLine.h"
#include "HttpFileDownloader.h"
#include "InstallJournal.h"
#include "KREvent.h"
#include "KRLog.h"
#include "KRNetCommon.h"
#include "KRPlatform.h"
#include "UpdateLogic.h"
#include "UpdateTrust.h"
#include "WebWait.h"
#include "WinUtility.h"

const char* const kUpdaterName = "KRUpdate";
const char* const kMainProgramName = "Tavren";

namespace {

std::mutex g_folderLock;
// Guarded by g_folderLock; empty stands for the program folder.
std::string g_folder;

const int kDownloadAttempts = 10;
// How often a download's wait looks at its cancel.
const int kCancelLookMs = 50;

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

// A file name of the folder itself: no path, no way out of it.
bool IsPlainName(const char* name) {
    // The search for ".." refuses the parent folder and also harmless names such as "a..b"; "."
    // needs its own test.
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && !strstr(name, "..");
}

bool IsHttpsUrl(const char* url) {
    return strncasecmp(url, "https://", 8) == 0;
}

// One whole transfer of `url` into `path`, with retries; stops early once
// `cancel` is set.
bool FetchWhole(const std::string& url, const std::string& path, int attempts, const CKRNetCancel& cancel) {
    // Declared before the downloader, which gets a pointer to it: locals are destroyed in reverse
    // order, so the event outlives its user.
    CKREvent done;
    done.create();
    HttpFileDownloader dl;
    for (int attempt = 0; attempt < attempts && !cancel.Cancelled(); ++attempt) {
        dl.Close();
        // Clears the signal of the previous attempt, which would otherwise end the wait below
        // before this transfer has finished.
        done.reset();
        HttpDownloadInit init;
        init.url = url;
        init.localPath = path;
        init.maxBytes = GetDownloadLimitBytes(DownloadUse::UpdaterFile);
        dl.Init(init);
        dl.SetFinishEvent(&done);
        if (dl.Download() == 1) {
            // Cancelling only asks for the abort; the loop still waits for the finish event, so
            // the downloader is not closed in mid-transfer. Abort may be called again on each 50
            // ms look until the event comes.
            while (!done.waittime(kCancelLookMs))
                if (cancel.Cancelled()) dl.Abort();
            dl.Close();
            if (dl.IsCompleted() == 1 && !dl.IsAborted()) return true;
            KRLOG("CAutoUpdate", 6, "download attempt %d: %s\n", attempt + 1, dl.GetErrorText().c_str());
        }
        // Removes what a failed attempt left, so a caller that gets false finds no partial file at
        // `path`.
        unlink(path.c_str());
        // Pauses 500 ms in ten slices of 50 ms, so that a cancel is noticed after one slice at
        // most.
        for (int ms = 0; ms < 500 && !cancel.Cancelled(); ms += kCancelLookMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kCancelLookMs));
    }
    return false;
}

// Reads in pieces of up to 8192 bytes and stops appending once 16777216 bytes are held. An empty
// file gives true with empty text; a file that cannot be opened or a read error gives false.
bool ReadWhole(const std::string& path, std::string& out) {
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (16u << 20)) out.append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The updater's digest from the signed version list at `base` (ending in
// '/'), checked against the key in `folder`; empty when the list, its
// signature or the updater's line is missing or wrong.
std::string SignedUpdaterDigest(const std::string& base, const std::string& folder, const CKRNetCancel& cancel) {
    // Read before any transfer: without a key nothing could be verified, so the network is not
    // touched.
    krupdate::PublicKey key;
    if (!krupdate::ReadPublicKey(folder + "/" + krupdate::kPublicKeyName, key)) {
        KRLOG("CAutoUpdate", 6, "no update key in %s\n", folder.c_str());
        return std::string();
    }
    const std::string list = folder + "/version.ini.part";
    const std::string sig = list + krupdate::kSignatureSuffix;
    std::string text, sigText;
    // The chain stops at the first failure, so a missing list saves the three attempts for its
    // signature.
    const bool fetched = FetchWhole(base + "version.ini", list, 3, cancel) &&
                         FetchWhole(base + "version.ini" + krupdate::kSignatureSuffix, sig, 3, cancel) &&
                         ReadWhole(list, text) && ReadWhole(sig, sigText);
    // Both files are needed only until they are in memory, so they go whether the fetch worked or
    // not.
    unlink(list.c_str());
    unlink(sig.c_str());
    // The signature is checked on the same string that ParseServerList gets afterwards, so no
    // unverified text reaches the parser and no later change of the file matters.
    if (!fetched || !krupdate::VerifyListSignature(text, sigText, key)) {
        KRLOG("CAutoUpdate", 6, "version list at %s missing or not signed with our key\n", base.c_str());
        return std::string();
    }
    std::vector<std::shared_ptr<krupdate::UpdateEntry>> entries;
    std::string version;
    krupdate::ParseServerList(text, entries, version);
    // The first entry that is not a script and bears the updater's name decides. An entry without
    // a digest gives an empty string, which DownloadUpdater treats as a failure.
    for (const auto& e : entries)
        if (!e->bScript && e->name == kUpdaterName) return e->sha256;
    return std::string();
}

// Fetches the updater into a temporary file beside it; only a whole
// transfer that matches the signed list is made executable and renamed into
// place.
bool DownloadUpdater(const std::string& base, const std::string& target, const CKRNetCancel& cancel) {
    const std::string folder = target.substr(0, target.rfind('/'));
    // Obtained before the updater itself, so a missing or wrongly signed list costs no large
    // download.
    const std::string digest = SignedUpdaterDigest(base, folder, cancel);
    if (digest.empty()) return false;
    const std::string part = target + ".part";
    if (!FetchWhole(base + kUpdaterName, part, kDownloadAttempts, cancel)) return false;
    const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    // Hashes the file as it lies on disk. If it cannot be opened, `got` stays empty and cannot
    // equal the digest, which is known to be non-empty here, so this case ends in the mismatch
    // branch.
    const std::string got = fd >= 0 ? krupdate::Sha256OfFd(fd) : std::string();
    if (fd >= 0) close(fd);
    if (got != digest) {
        KRLOG("CAutoUpdate", 6, "fetched updater does not match the signed list\n");
        unlink(part.c_str());
        return false;
    }
    // The mode is set before the rename, so the final name never shows a file that is not yet
    // executable. Both names are in one folder, which lets the rename replace the target in one
    // step.
    if (chmod(part.c_str(), 0755) == 0 && rename(part.c_str(), target.c_str()) == 0) return true;
    unlink(part.c_str());
    return false;
}

// Blocks until the user closes the box. Qt widgets belong to the GUI thread, so StartupAutoUpdate,
// which calls this, must run there too.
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
        // The inner scope frees the lock before ProgramFolder is called.
        std::lock_guard<std::mutex> lk(g_folderLock);
        if (!g_folder.empty()) return g_folder;
    }
    return krplat::ProgramFolder();
}

std::vector<std::string> BuildUpdaterArgs(const char* appName, const char* updateUrl, const char* link,
                                          bool quiet, bool force, const char* eventSuffix,
                                          const std::vector<std::string>& ownArgs) {
    // The first element takes the place of argv[0]. With "Tavren", a prefix, no link, quiet,
    // force, suffix "7" and own argument "-x", the vector is KRUpdate, Tavren, the prefix, /quiet,
    // /force:7, /param, -x.
    std::vector<std::string> args{kUpdaterName, appName ? appName : "", updateUrl ? updateUrl : ""};
    if (link && *link) args.emplace_back(link);
    if (quiet) args.emplace_back("/quiet");
    if (force)
        args.emplace_back(eventSuffix && *eventSuffix ? std::string("/force:") + eventSuffix : "/force");
    if (!ownArgs.empty()) {
        // The marker and our own arguments come last, so an own argument that looks like "/quiet"
        // stands behind "/param" and apart from the updater's switches.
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
    // Code comes over https only, whatever scheme the web service that
    // named the prefix uses; start-up goes on without an update.
    if (!IsHttpsUrl(updateUrl)) {
        KRLOG("CAutoUpdate", 6, "update prefix %s is not https: no update\n", updateUrl);
        return 0;
    }
    const std::string folder = GetUpdateFolder();
    const std::string updater = folder + "/" + kUpdaterName;
    if (!Exists(updater)) {
        std::string base = updateUrl;
        // File names are appended directly to `base`, so it needs the slash; the updater itself is
        // still handed `updateUrl` as the caller gave it.
        if (base.back() != '/') base += '/';
        // The window keeps painting while it downloads.
        bool fetched = false;
        // The work writes `fetched` and uses `base` and `updater` by reference, so it relies on
        // RunWork returning only when the work is over. The result is read right after it, and the
        // boxes are shown outside the work.
        CWebWait::RunWork([&](const CKRNetCancel& cancel) { fetched = DownloadUpdater(base, updater, cancel); });
        if (!fetched) {
            KRLOG("CAutoUpdate", 6, "download failed\n");
            ShowBox(QMessageBox::Warning, "更新无效, 请重新下载",
                    "您没有自动更新工具，尝试自动下载更新工具失败，\r\n而且不能确定您的客户端是最新版本，不允"
                    "许启动。"
                    "\r\n\r\n请从网站下载最新客户端重新安装后再试。");
            if (fallbackPage && *fallbackPage) OpenUrlWithShell(fallbackPage);
            return -1;
        }
    }

    std::vector<std::string> own;
    SplitCommandLine(own);
    const std::vector<std::string> args =
        BuildUpdaterArgs(appName, updateUrl, link, quiet, force, eventSuffix, own);
    KRLOG("CAutoUpdate", 6, "start %s %s %s\n", updater.c_str(), appName, updateUrl);
    // Gives up the cached INI path before the updater starts, so the next accessor here resolves
    // it anew.
    FlushIniPath();

    const int rc = krplat::SpawnDetached(updater, args, false);
    if (rc == 0) return 1;

    // The spawn reports its error as a return value; it is put into errno for GetLastErrorText,
    // since calls in between may have changed errno.
    errno = rc;
    std::string text;
    const int code = GetLastErrorText(&text);
    // Without an error code there is nothing to name in a box, but the caller still learns that
    // the start failed.
    if (code == 0) return -2;
    char msg[1024];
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
    // Only 1 allows the update. The setting is tested first, so a user who turned updates off does
    // not even cause the folder check.
    if (GetAutoUpdate() != 1) return 0;
    const std::string folder = GetUpdateFolder();
    if (!krplat::IsFolderWritable(folder)) {
        // A system install: the package manager updates it.
        KRLOG("CAutoUpdate", 6, "program folder %s is read-only, no update\n", folder.c_str());
        return 0;
    }
    return StartupAutoUpdate(appName, updateUrl, link, true, true, fallbackPage, eventSuffix);
}

int FinishInterruptedUpdate() {
    const std::string folder = GetUpdateFolder();
    // Busy and failed both give -1 and differ only in the log. kFailed leaves the switch and
    // shares the ending below with any value that has no case.
    switch (krupdate::FinishInterruptedInstall(folder)) {
    case krupdate::ReplayResult::kNothing:
        return 0;
    case krupdate::ReplayResult::kFinished:
        KRLOG("CAutoUpdate", 6, "an interrupted update of %s was finished\n", folder.c_str());
        return 1;
    case krupdate::ReplayResult::kBusy:
        KRLOG("CAutoUpdate", 6, "an updater is installing into %s\n", folder.c_str());
        return -1;
    case krupdate::ReplayResult::kFailed:
        break;
    }
    KRLOG("CAutoUpdate", 6, "an interrupted update of %s could not be finished\n", folder.c_str());
    return -1;
}

int FinishUpdaterSelfUpdate() {
    const std::string target = GetUpdateFolder() + "/" + kUpdaterName;
    const std::string pending = target + "_upg";
    if (!Exists(pending)) return -1;
    // The rename replaces an existing updater in one step. When it fails the pending file stays,
    // so a later call can try again.
    if (rename(pending.c_str(), target.c_str()) != 0) {
        KRLOG("CAutoUpdate", 6, "rename %s: %s\n", pending.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int RenameProgramFile(const char* oldName, const char* newName) {
    // Checked before anything else, because both names are joined to the folder path and `newName`
    // also decides which processes are ended.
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
            // Keeps only entries that are numbers as a whole: "1234" passes, while "self" gives 0
            // and "12ab" leaves `end` on a letter. Our own process is skipped so that it does not
            // end itself.
            if (pid <= 0 || *end || pid == getpid()) continue;
            // The call stands left of `|| ended` so that it runs for each matching process; the
            // other way round, the first success would skip the rest.
            if (krplat::ProcessExecutable(static_cast<int>(pid)) == newPath)
                ended = krplat::EndUserProcessAt(static_cast<int>(pid), newPath, 2000) || ended;
        }
        closedir(d);
    }
    // The short pause is spent only when a process was really ended.
    if (ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Exists(oldPath)) return -1;
    if (rename(oldPath.c_str(), newPath.c_str()) != 0) {
        KRLOG("CAutoUpdate", 6, "rename %s: %s\n", oldPath.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
