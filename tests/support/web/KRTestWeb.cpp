/*
 * Sets up the environment and Qt attributes for web-view tests before an application object
 * exists.
 */
#include "KRTestWeb.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include "WebBrowser2.h"

namespace krtest {

bool PrepareWebEngine() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string flags = "--disable-gpu";
    // Flags already in the environment are kept, in front of the added one.
    if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = std::string(old) + " " + flags;
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    KRRegisterAppScheme();
    // The constant result lets a static initialiser make the call.
    return true;
}

}  // namespace krtest
