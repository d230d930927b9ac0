// Arbitrary file contents through both INI readers. After one Save the
// file must be stable: loading and saving again gives the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KRIniFile.h"
#include "KRLog.h"

namespace {

// A file that cannot be opened reads as an empty string, so compare results only after the saves
// that made the files have returned 0.
std::string ReadAll(const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Opening with "wb" empties the old file first, so a zero-length input still leaves an empty file
// for the readers.
void WriteAll(const std::string& p, const uint8_t* d, size_t n) {
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) abort();
    if (n) fwrite(d, 1, n, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        // A memory file system keeps the saves' fsync cheap.
        char t[] = "/dev/shm/kr_fuzz_ini_XXXXXX";
        char u[] = "/tmp/kr_fuzz_ini_XXXXXX";
        // mkdtemp fills in the X's in place, so each attempt needs its own writable array.
        const char* d = mkdtemp(t);
        if (!d) d = mkdtemp(u);
        if (!d) abort();
        // Cache size 30000 sits from bit 8, output type 2 from bit 5, and the level bits stay 0.
        g_KRLog.SetSettings((30000u << 8) | (2u << 5));  // no output
        return std::string(d);
    }();
    const std::string a = dir + "/a.ini", b = dir + "/b.ini", c = dir + "/c.ini";
    WriteAll(a, data, size);

    KRIniFile first;
    if (first.Load(a.c_str()) != 0) abort();
    char buf[64];
    first.KRGetProfileString("log", "level", buf, sizeof(buf));
    first.KRWriteProfileString("fuzz", "key", "value");
    first.DeleteKey("log", "level");
    if (first.Save(b.c_str()) != 0) abort();

    KRIniFile second;
    if (second.Load(b.c_str()) != 0) abort();
    // The value changes and returns, so the second save must reproduce b.
    second.KRWriteProfileString("fuzz", "key", "other");
    second.KRWriteProfileString("fuzz", "key", "value");
    if (second.Save(c.c_str()) != 0) abort();
    // The arbitrary input in a may be laid out differently, so only the two saved files are
    // compared.
    if (ReadAll(b) != ReadAll(c)) abort();

    CIniProfile prof;
    prof.SetFile(a.c_str());
    char list[256];
    prof.GetString(nullptr, nullptr, "", list, sizeof(list));
    prof.GetString("Config", nullptr, "", list, sizeof(list));
    unsigned char st[8];
    prof.GetStruct("Config", "blob", st, sizeof(st));
    prof.GetInt("config", "port", 0);
    prof.WriteString("Config", "k", "v");
    // The different case must still find the key; default 1 tells a miss from the parsed 0.
    if (prof.GetInt("CONFIG", "K", 1) != 0) abort();  // "v" reads as 0
    return 0;
}
