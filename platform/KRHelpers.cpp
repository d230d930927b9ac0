#include "KRHelpers.h"

#include <cstdio>

#include "KRPlatform.h"

void GetLocalTimeSecMs(time_t* sec, int* ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds since the epoch are zone-independent; the library applies DST
    // wherever local fields are produced from them.
    if (sec) *sec = ts.tv_sec;
    if (ms) *ms = static_cast<int>(ts.tv_nsec / 1000000);
}

uint32_t GetSynVersionNumber() {
    return 20140822u;
}
const char* GetVersionText() {
    return "1.1.0012.0012\n";
}

void IPStrToNum(const char* text, uint32_t* ip) {
    int p[4] = {0, 0, 0, 0};
    if (text) sscanf(text, "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]);
    if (ip)
        *ip = (static_cast<uint32_t>(p[0] & 0xFF) << 24) | (static_cast<uint32_t>(p[1] & 0xFF) << 16) |
              (static_cast<uint32_t>(p[2] & 0xFF) << 8) | static_cast<uint32_t>(p[3] & 0xFF);
}

std::string ReplacePathExt(const std::string& path, const char* ext) {
    std::string p = path;
    const size_t slash = p.find_last_of('/');
    const size_t dot = p.find_last_of('.');
    // Cut only inside the file name: a '.' in a folder name is not an extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    if (ext) p += ext;
    return p;
}

std::string GetModulePathWithExt(const char* ext) {
    return ReplacePathExt(krplat::ExecutablePath(), ext);
}

char* GetModulePathWithExt(char* buf, const char* ext) {
    const std::string p = GetModulePathWithExt(ext);
    snprintf(buf, 260, "%s", p.c_str());
    return buf;
}

std::string GetFileNamePart(const char* path) {
    if (!path) return std::string();
    const char* p = path;
    for (const char* q = path; *q; ++q)
        if (*q == '/' || *q == '\\') p = q + 1;
    return std::string(p);
}
