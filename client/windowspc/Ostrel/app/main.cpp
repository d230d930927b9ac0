// Tavren [QuorvelTavren:...|rename OLD NEW|...]: the lesson client. Exit
// code 0 after a normal end (also when the start is handed to the running
// instance), 1 when the start-up failed.
#include <QApplication>
#include <unistd.h>

#include "AppStartEnv.h"
#include "CommandLine.h"
#include "DialogStageEdu.h"
#include "DialogSimplWeb2.h"
#include "OstrelApp.h"
#include "WebBrowser2.h"

int main(int argc, char** argv) {
    // The scheme must be known before the application object exists.
    KRRegisterAppScheme();
    TurnSandboxOffForRoot(geteuid());
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavren"));
    // Qt's standard buttons speak the program's language.
    LoadQtTranslations(&qtApp, QLocale::system());
    // The program ends with its shut-down, not with its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    SetCommandLineArgs(argc, argv);
    int code = 0;
    {
        COstrelApp app;
        CStageMaker stageMaker;
        app.SetLessonStageMaker(&stageMaker);
        app.InitInstance();
        app.ExitInstance();
        code = app.GetExitCode();
    }
    return code;
}
