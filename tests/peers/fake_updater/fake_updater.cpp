// Stand-in for the updater and other programs of the program folder.
// Started with "--wait" it stays until it is ended. Otherwise it writes its
// arguments (argv[0] included, each ended by a NUL) to the file that
// KR_UPDATER_OUT names, in one step (temporary file, rename), and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--wait") == 0) {
        for (;;) pause();
    }
    const char* out = getenv("KR_UPDATER_OUT");
    if (!out || !*out) return 2;
    std::string all;
    for (int i = 0; i < argc; ++i) {
        all += argv[i];
        all.push_back('\0');
    }
    const std::string tmp = std::string(out) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return 3;
    const bool ok = fwrite(all.data(), 1, all.size(), f) == all.size();
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), out) != 0) return 4;
    return 0;
}
