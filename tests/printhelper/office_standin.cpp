// Stands in for the office suite's launcher: writes its argument vector,
// one argument a line, to the file KR_OFFICE_RECORD names (through a
// temporary name, so the file appears whole). Asked to convert, it copies
// the PDF KR_OFFICE_PDF names into the --outdir it is given, as the suite's
// --convert-to pdf would; KR_OFFICE_MODE "fail" exits 1 and "stall" waits
// until its process group is ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Record(const char* record, int argc, char** argv) {
    const std::string tmp = std::string(record) + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    return fclose(f) == 0 && rename(tmp.c_str(), record) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) ok = ok && fwrite(buf, 1, n, out) == n;
    fclose(in);
    return fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* record = getenv("KR_OFFICE_RECORD");
    const char* pdf = getenv("KR_OFFICE_PDF");
    const char* mode = getenv("KR_OFFICE_MODE");
    if ((!record || !*record) && (!pdf || !*pdf) && !mode) return 2;
    if (record && *record && !Record(record, argc, argv)) return 3;
    if (mode && strcmp(mode, "fail") == 0) return 1;
    if (mode && strcmp(mode, "stall") == 0)
        for (;;) pause();
    std::string outdir, input;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--outdir") == 0 && i + 1 < argc)
            outdir = argv[++i];
        else if (argv[i][0] != '-' && strcmp(argv[i], "pdf") != 0)
            input = argv[i];
    }
    if (!pdf || !*pdf || outdir.empty() || input.empty()) return 0;
    std::string stem = input.substr(input.find_last_of('/') + 1);
    if (const size_t dot = stem.find_last_of('.'); dot != std::string::npos) stem.resize(dot);
    return CopyFile(pdf, outdir + "/" + stem + ".pdf") ? 0 : 5;
}
