// Arbitrary argument texts for the "log" command and console lines: a
// refused text changes nothing; an accepted one leaves valid settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KRLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CKRLog* log = [] {
        char t[] = "/tmp/kr_fuzz_log_XXXXXX";
        if (!mkdtemp(t)) abort();
        setenv("TAVREN_INI", (std::string(t) + "/f.ini").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", t, 1);
        if (!freopen("/dev/null", "w", stdout)) abort();
        auto* l = new CKRLog;
        l->LoadSettings();
        RegisterConsoleCommand(l);
        return l;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    // Everything below takes a C string, so the text is cut at its first zero byte and the
    // std::string holds just what the callee sees.
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    // The log object outlives one input, so the comparison is with whatever earlier inputs left,
    // not with the defaults.
    const uint32_t before = log->Settings();
    char pathBefore[256];
    memcpy(pathBefore, log->LogfilePath(), sizeof(pathBefore));
    if (log->ExecCommand(text.c_str()) == 0) {
        if (log->Settings() != before) abort();
        if (memcmp(pathBefore, log->LogfilePath(), sizeof(pathBefore)) != 0) abort();
    } else {
        // A low nibble above 7 passes only if it was there before the command: 9 staying 9 is
        // accepted, 3 becoming 9 aborts.
        if ((log->Settings() & 0xF) > 7 && (log->Settings() & 0xF) != (before & 0xF)) abort();
        // A result of 256 would mean no terminator within the 256 bytes.
        if (strnlen(log->LogfilePath(), 256) > 255) abort();
    }
    ExecuteConsoleLine(("help " + text).c_str());
    uint32_t ip;
    int n;
    ParseIpToken(text.c_str(), &ip, &n);
    ParseNumberToken(text.c_str(), &n, &n);
    return 0;
}
