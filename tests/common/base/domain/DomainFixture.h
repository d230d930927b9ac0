#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRIPPreference.h"
#include "KRIniFile.h"
#include "KRTestNet.h"
#include "KRTiming.h"
#include "PeerProcess.h"

// Host `n` of the process's own loopback net: the domain and speed-test
// ports follow the domain id, so other test processes must not share them.
inline std::string Host(int n) { return krtest::OwnIp(n); }

inline uint32_t Ip(const std::string& t) {
    uint32_t n = 0;
    IPStrToNum(t.c_str(), &n);
    return n;
}

inline long MsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

struct DomainResult {
    int rc = 1;
    uint32_t room = 7, suggested = 0, channel = 0, ownType = 0, ownArea = 0;
    uint32_t addrs[9] = {0}, types[9] = {0}, areas[9] = {0};
};

inline DomainResult Query(uint8_t kind, int domainId) {
    DomainResult r;
    for (int i = 0; i < 9; ++i) r.addrs[i] = 0xEEEEEEEE;  // untouched when the slot is empty
    r.rc = single_GetUplinkServerIp(kind, 9, &r.room, &r.suggested, &r.channel, &r.ownType, &r.ownArea,
                                    r.addrs, r.types, r.areas, domainId);
    return r;
}

class DomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In a folder of its own, which takes the INI's lock file too.
        char tmpl[] = "/tmp/kr_domain_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        iniDir = tmpl;
        iniPath = iniDir + "/Tavren.ini";
        setenv("TAVREN_INI", iniPath.c_str(), 1);
        SetBuiltinDomainServers(Host(1).c_str(), Host(1).c_str());
    }
    void TearDown() override {
        KRSetTiming(KRTimingProfile{});
        if (!iniDir.empty()) std::filesystem::remove_all(iniDir);
    }
    std::string iniDir, iniPath;
};
