#include "KRLog.h"
#include "LessonFileService.h"

int main(int argc, char** argv) {
    const int rc = LessonFileServiceMain(argc, argv);
    // The logger's receive thread ends here, not in the static destructors.
    g_KRLog.Stop();
    return rc;
}
