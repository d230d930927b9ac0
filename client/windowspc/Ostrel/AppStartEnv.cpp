/*
 * Prepares the process and its texts at start-up: the browser engine's sandbox switch for root,
 * and Qt's own Chinese translations. The sandbox step has to come before the engine starts, as it
 * works through the environment, while the translations need an application object to be installed
 * on.
 */
#include "AppStartEnv.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "KRLog.h"

bool TurnSandboxOffForRoot(unsigned euid) {
    if (euid != 0) return false;
    // The engine's documented switch; a value set by the user wins.
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    static const char kWarning[] = "running as root: the browser engine's sandbox is off for this run\n";
    std::fputs(kWarning, stderr);
    KRLOG("Tavren", 4, "%s", kWarning);
    return true;
}

QString QtTranslationLocale(const QLocale& system) {
    if (system.language() != QLocale::Chinese) return QStringLiteral("zh_CN");
    // The script decides; the territory counts only when the locale names no script, so simplified
    // Chinese in Hong Kong stays zh_CN.
    const bool traditional = system.script() == QLocale::TraditionalChineseScript ||
                             (system.script() == QLocale::AnyScript &&
                              (system.territory() == QLocale::Taiwan || system.territory() == QLocale::HongKong ||
                               system.territory() == QLocale::Macao));
    return traditional ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
}

bool LoadQtTranslations(QCoreApplication* app, const QLocale& system, const QString& folder) {
    if (!app) return false;
    const QString dir = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    auto* t = new QTranslator(app);
    if (!t->load(QStringLiteral("qtbase_") + QtTranslationLocale(system), dir)) {
        KRLOG("Tavren", 3, "no Qt translations below %s\n", qPrintable(dir));
        delete t;
        return false;
    }
    // installTranslator does not take ownership; the translator lives on as a child of app.
    QCoreApplication::installTranslator(t);
    return true;
}
