#include "LessonFileService.h"

int main(int argc, char** argv) {
    return LessonFileServiceMain(argc, argv);
}
