#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "KRFile.h"
#include "KRSocketAddr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Addresses the map does not hold go to whois: keep that on a closed local port.
    SetWhoisServer("127.0.0.1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A whois answer as text.
    std::string text(reinterpret_cast<const char*>(data), size);
    char start[16], end[16], name[48], area[48];
    uint8_t type = 0;
    ParseWhoisText(text.c_str(), start, end, &type, name, area);

    // The same bytes as an IP map file.
    static int fd = memfd_create("kripmap", 0);
    if (fd < 0) return 0;
    ftruncate(fd, 0);
    pwrite(fd, data, size, 0);
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    CKRIpFile map;
    map.SetFilePath(path);
    map.LoadFile();
    uint32_t areaId = 0;
    uint8_t netType = 0;
    char owner[64];
    const uint8_t assumed = 1;
    map.GetIPOwnerInfor(static_cast<uint32_t>(0x0A000001u + size), &areaId, &netType, owner, &assumed);
    if (map.GetRangeCount() > 0) {
        // Look up inside the first range read from the file (no whois for a hit).
        map.GetIPOwnerInfor(text.size() >= 20 ? (uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 |
                                                 uint32_t(data[18]) << 8 | data[19])
                                              : 0x0A000001u,
                            &areaId, &netType, owner, &assumed);
    }
    return 0;
}
