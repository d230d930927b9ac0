#pragma once
// What the lesson client sets up around its application object: the browser
// engine's sandbox for a run as root, and Qt's own translations.
#include <QLocale>
#include <QString>

class QCoreApplication;

// Run as root (`euid` 0) the browser engine refuses to start with its
// sandbox: it is turned off for this run (before the application object is
// made), with one warning line on stderr and in the log. True when it did.
bool TurnSandboxOffForRoot(unsigned euid);

// The locale of Qt's own texts (standard buttons, dialogs): the system's when
// it is a Chinese one, else simplified Chinese, as all the program's texts are.
QString QtTranslationLocale(const QLocale& system);

// Installs Qt's translations (qtbase) for QtTranslationLocale(system) from
// `folder` (Qt's translations folder when empty). False when none loaded.
bool LoadQtTranslations(QCoreApplication* app, const QLocale& system, const QString& folder = QString());
