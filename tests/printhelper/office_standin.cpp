// Stands in for the office suite's launcher: writes its argument vector,
// one argument a line, to the file KR_OFFICE_RECORD names (through a
// temporary name, so the file appears whole).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* record = getenv("KR_OFFICE_RECORD");
    if (!record || !*record) return 2;
    const std::string tmp = std::string(record) + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return 3;
    for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    if (fclose(f) != 0 || rename(tmp.c_str(), record) != 0) return 4;
    return 0;
}
