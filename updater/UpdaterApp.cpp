#include "UpdaterApp.h"

#include <QMessageBox>
#include <cstdlib>
#include <cstring>

#include "CommandLine.h"
#include "InstallJournal.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "UpdateDialog.h"

namespace krupdate {

bool IsFolderWritable(const std::string& folder) {
    return krplat::IsFolderWritable(folder);
}

bool StartProgram(const std::string& path, const std::vector<std::string>& args) {
    std::string line = path;
    for (const std::string& a : args) line += " " + a;
    LogLine(MaskLaunchCode(line));
    CloseLog();

    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = krplat::SpawnDetached(path, argv, true);
    if (rc != 0) KRLOG("UpdaterApp", 6, "start of %s failed: %s\n", path.c_str(), strerror(rc));
    return rc == 0;
}

int UpdaterMain(const std::vector<std::string>& tokens, const std::string& programDir) {
    NamedLock single;
    if (!single.Take(kUpdaterLockName)) return 0;  // another updater runs
    // An install that a killed updater left is finished before anything
    // else looks at the folder.
    if (ReplayInstallJournal(programDir) == ReplayResult::kFinished) {
        SetLogFolder(programDir);
        LogLine("中断的更新已完成.");
    }
    UpdaterArgs args;
    if (!ParseUpdaterArgs(tokens, args)) return 0;
    SetLogFolder(programDir);

    if (!IsFolderWritable(programDir)) {
        // A system-wide install belongs to the package manager.
        if (!args.quiet) {
            QMessageBox box(QMessageBox::Information, QString::fromUtf8("在线更新提示"),
                            QString::fromUtf8("此安装由系统的软件包管理器更新，不能在线更新。"), QMessageBox::Ok);
            box.exec();
        }
        return 0;
    }

    std::string path;
    std::vector<std::string> restart;
    {
        UpdateDialog dlg(args, programDir);
        const char* unattended = getenv("TAVREN_UPDATE_UNATTENDED");
        dlg.SetUnattended(unattended && strcmp(unattended, "1") == 0);
        if (args.quiet && dlg.CheckVersion() <= 0) {
            CloseLog();
            return 0;
        }
        dlg.Run();
        path = dlg.RestartPath();
        restart = dlg.RestartArguments();
    }
    // The dialog is gone: the work folder is removed and the main program's
    // lock released, so the restarted program can take it.
    if (path.empty()) {
        CloseLog();
        return 0;
    }
    return StartProgram(path, restart) ? 1 : 0;
}

}  // namespace krupdate
