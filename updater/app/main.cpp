// KRUpdate NAME URL [LINK] [/quiet] [/force[:SUFFIX]] [/param ARGS...]:
// brings the program folder up to the update server's version list and
// starts NAME again (see UpdaterApp.h for the exit codes).
#include <QApplication>
#include <string>
#include <vector>

#include "KRPlatform.h"
#include "UpdaterApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KRUpdate"));
    std::vector<std::string> tokens(argv + 1, argv + argc);
    return krupdate::UpdaterMain(tokens, krplat::ProgramFolder());
}
