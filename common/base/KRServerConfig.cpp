/*
 * Fills a server's address and limit settings from an INI section, asking on the console for what
 * is missing, and picks a server address for a client by operator type. ConsoleConfigServer drives
 * the first half: helpers read a token, check it and write the accepted answer back. Operator
 * types 1 to 4 follow the order of the key table, the field accessors and the address lookup
 * alike, so these must change together. An address of 0 means that operator has none.
 */
#include "KRServerConfig.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRFile.h"
#include "KRIniFile.h"
#include "KRLog.h"
#include "KRSocket.h"

namespace {
std::mutex g_cfgLock;
FILE* g_consoleIn = nullptr;
std::string g_builtinWeb = "127.0.0.1";

// Every buffer handed to ReadToken needs this size: up to 63 characters and the terminator.
constexpr int kTokenMax = 64;

// One console answer: a whole line is read (a longer one is consumed to its
// end) and its leading run of allowed characters, at most 63, is kept.
// False at end of input.
bool ReadToken(const char* allowed, char* out) {
    FILE* in;
    {
        std::lock_guard<std::mutex> lk(g_cfgLock);
        in = g_consoleIn ? g_consoleIn : stdin;
    }
    char line[256];
    out[0] = 0;
    if (!std::fgets(line, sizeof(line), in)) return false;
    // No newline means the rest of the line is still in the stream; left there, it would be taken
    // as the answer to the next question.
    if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    // line[n] is tested before strchr because strchr also matches the terminator of its string,
    // which would carry the scan past the end of the line. With digits allowed, "12ab" yields "12"
    // and "ab" yields an empty token, still with a true result.
    size_t n = 0;
    while (line[n] && n < kTokenMax - 1 && std::strchr(allowed, line[n])) ++n;
    std::memcpy(out, line, n);
    out[n] = 0;
    return true;
}

const char kDigits[] = "0123456789";
const char kAddress[] = "0123456789.n";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ";

// y/n question, up to 8 tries; "n" after that or at end of input.
bool AskYesNo(const char* question) {
    for (int i = 0; i < 8; ++i) {
        std::printf("%s", question);
        std::fflush(stdout);
        char ans[kTokenMax];
        if (!ReadToken(kLetters, ans)) break;
        // Just the bare letter counts: "yes" keeps all its letters and "Y" is filtered to nothing,
        // so both use up a try and ask again.
        if (std::strcmp(ans, "y") == 0) return true;
        if (std::strcmp(ans, "n") == 0) return false;
    }
    return false;
}

struct OperKey {
    const char* key;
    const char* label;
    uint8_t type;
};
const OperKey kOperKeys[4] = {{"ChinaNetIp", "China Net", 1},
                              {"ChinaUnicomIp", "China Unicom", 2},
                              {"ChinaMobile", "China Mobile", 3},
                              {"CnnicIp", "Cnnic", 4}};

// A number of the "Config" section; while it is 0 (missing), asks on the
// console until the answer lies in [lo, hi] or input ends, and stores a
// valid answer (setting *written).
int ConfigNumber(KRIniFile* ini, const char* key, const char* prompt, int lo, int hi, bool* written) {
    int v = ini->KRGetProfileInt("Config", key, 0);
    if (v == 0) {
        char tok[kTokenMax];
        for (;;) {
            std::printf("%s", prompt);
            std::fflush(stdout);
            if (!ReadToken(kDigits, tok)) break;
            v = std::atoi(tok);
            if (v >= lo && v <= hi) break;
            // Back to 0 so that end of input on the next round returns 0 and writes nothing.
            v = 0;
            std::printf("Input error\n");
        }
        if (v > 0) {
            ini->KRWriteProfileInt("Config", key, v);
            *written = true;
        }
    }
    return v;
}

uint32_t* OperField(ServerAddressConfig* c, int i) {
    uint32_t* f[4] = {&c->unTelecomIp, &c->unUnicomIp, &c->unMobileIp, &c->unCnnicIp};
    return f[i];
}
uint32_t* AreaField(ServerAddressConfig* c, int i) {
    uint32_t* f[4] = {&c->unTelecomArea, &c->unUnicomArea, &c->unMobileArea, &c->unCnnicArea};
    return f[i];
}
}  // namespace

void SetConsoleConfigInput(FILE* in) {
    std::lock_guard<std::mutex> lk(g_cfgLock);
    g_consoleIn = in;
}

void SetBuiltinWebServer(const char* ip) {
    std::lock_guard<std::mutex> lk(g_cfgLock);
    g_builtinWeb = ip ? ip : "";
}

// Checks the refusal first, then the address form, then the operator lookup, whose type must equal
// expectedType. out is written only when the result is 0. End of input also gives -1, which
// ConsoleConfigServer tells apart with feof.
int ConsoleInputOperatorIp(char* out, int expectedType) {
    char tok[kTokenMax];
    if (!ReadToken(kAddress, tok)) return -1;
    if (std::strcmp(tok, "n") == 0) return 1;
    if (!single_IsAddress(tok)) return -1;
    uint32_t ip = 0, area = 0;
    IPStrToNum(tok, &ip);
    uint8_t type = 0;
    const uint8_t assumed = static_cast<uint8_t>(expectedType);
    char name[64];
    g_IpFile.GetIPOwnerInfor(ip, &area, &type, name, &assumed);
    if (type != expectedType) {
        std::printf("Ip Address Net type error.\n");
        return -1;
    }
    std::snprintf(out, kTokenMax, "%s", tok);
    return 0;
}

// Works in a fixed order: domain and web addresses, bandwidth, QoS, operator addresses, their
// areas, then the two flags. The caller must set usQos beforehand, as its bit 15 decides whether
// the forcing question is put. size applies to each text buffer, and a null domain2 skips the
// second domain server.
void ConsoleConfigServer(KRIniFile* ini, ServerAddressConfig* cfg, char* domain1, char* web, int size,
                         char* domain2) {
    if (!ini || !cfg || !domain1 || !web || size <= 0) return;
    bool written = false;

    if (ini->KRGetProfileString("Config", "DomainServerIP", domain1, size) == 0 || domain1[0] == 0) {
        char def[128];
        GetBuiltinDomainServer(def, nullptr);
        std::snprintf(domain1, static_cast<size_t>(size), "%s", def);
        std::printf("Becareful, Get Domain Server IP1 from ini file failed!! used default domain ip1:%s\n",
                    domain1);
        ini->KRWriteProfileString("Config", "DomainServerIP", domain1);
        written = true;
    }
    if (domain2 &&
        (ini->KRGetProfileString("Config", "DomainServerIPSecond", domain2, size) == 0 || domain2[0] == 0)) {
        char def[128];
        GetBuiltinDomainServer(nullptr, def);
        std::snprintf(domain2, static_cast<size_t>(size), "%s", def);
        std::printf("Becareful, Get Domain Server IP2 from ini file failed!! used default domain ip2:%s\n",
                    domain2);
        ini->KRWriteProfileString("Config", "DomainServerIPSecond", domain2);
        written = true;
    }
    if (ini->KRGetProfileString("Config", "WebServerIP", web, size) == 0 || web[0] == 0) {
        {
            std::lock_guard<std::mutex> lk(g_cfgLock);
            std::snprintf(web, static_cast<size_t>(size), "%s", g_builtinWeb.c_str());
        }
        ini->KRWriteProfileString("Config", "WebServerIP", web);
        written = true;
    }

    const int rate =
        ConfigNumber(ini, "SerEnthPortRate", "Please input server bandwidth(unit:K):", 1, 0xFFFF, &written);
    cfg->usBandwidth = static_cast<uint16_t>(rate);
    cfg->usDoubleBandwidth = static_cast<uint16_t>(rate * 2);

    const int qos = ConfigNumber(ini, "SerEnthPortQos", "Please input server Qos(1~30):", 1, 30, &written);
    // Replaces the low 13 bits and keeps the three flags: usQos 0x8005 with an answer of 10
    // becomes 0x800A, so the ask bit survives for the test further down.
    cfg->usQos = static_cast<uint16_t>((cfg->usQos & ~KR_QOS_MASK) | (qos & KR_QOS_MASK));

    for (int i = 0; i < 4; ++i) {
        char val[kTokenMax] = {0};
        if (ini->KRGetProfileString("Config", kOperKeys[i].key, val, kTokenMax) == 0 || val[0] == 0) {
            for (;;) {
                std::printf("Please input server %s IP(The 'n' that do not enter):", kOperKeys[i].label);
                std::fflush(stdout);
                char addr[kTokenMax] = {0};
                int r = ConsoleInputOperatorIp(addr, kOperKeys[i].type);
                if (r == 0) {
                    std::snprintf(val, sizeof(val), "%s", addr);
                    break;
                }
                // End of input is taken as a refusal; otherwise the loop would repeat the question
                // forever on an exhausted stream.
                if (r == 1 || std::feof(g_consoleIn ? g_consoleIn : stdin)) {
                    std::snprintf(val, sizeof(val), "n");
                    break;
                }
            }
            // The refusal is stored as well, so the next start does not ask for this operator
            // again.
            ini->KRWriteProfileString("Config", kOperKeys[i].key, val);
            written = true;
        }
        *OperField(cfg, i) = 0;
        if (std::strcmp(val, "n") != 0 && single_IsAddress(val)) IPStrToNum(val, OperField(cfg, i));
    }
    for (int i = 0; i < 4; ++i) {
        uint32_t ip = *OperField(cfg, i);
        uint32_t area = 0;
        if (ip) {
            uint8_t type = 0;
            const uint8_t assumed = kOperKeys[i].type;
            char name[64];
            g_IpFile.GetIPOwnerInfor(ip, &area, &type, name, &assumed);
        }
        *AreaField(cfg, i) = area;
    }

    if (cfg->usQos & KR_QOS_ASK_FORCE) {
        char ans[kTokenMax] = {0};
        if (ini->KRGetProfileString("Config", "ForceVentrel", ans, kTokenMax) == 0) {
            std::snprintf(ans, sizeof(ans), "%s",
                          AskYesNo("Whether to force the ventrel type?(y/n):") ? "y" : "n");
            ini->KRWriteProfileString("Config", "ForceVentrel", ans);
            written = true;
        }
        if (std::strcmp(ans, "y") == 0) {
            cfg->usQos |= KR_QOS_FORCE_VENTREL;
            // Must come after the doubling above, which would overwrite the 32.
            cfg->usDoubleBandwidth = 32;
        } else {
            cfg->usQos &= static_cast<uint16_t>(~KR_QOS_FORCE_VENTREL);
        }
    } else {
        cfg->usQos &= static_cast<uint16_t>(~KR_QOS_FORCE_VENTREL);
    }

    char lane[kTokenMax] = {0};
    if (ini->KRGetProfileString("Config", "TwolaneServer", lane, kTokenMax) == 0) {
        std::snprintf(lane, sizeof(lane), "%s", AskYesNo("For two-lane server?(y/n):") ? "y" : "n");
        ini->KRWriteProfileString("Config", "TwolaneServer", lane);
        written = true;
    }
    if (std::strcmp(lane, "y") == 0)
        cfg->usQos |= KR_QOS_TWO_LANE;
    else
        cfg->usQos &= static_cast<uint16_t>(~KR_QOS_TWO_LANE);

    // Saved once, and only if a default or an answer was written, so a complete file is not
    // rewritten.
    if (written) ini->Save();
}

// Goes through the keys in table order and skips refused, missing and malformed entries. Outputs
// for which no address is found are left untouched, so callers preset them to tell none from
// found.
void ReadOperatorIps(KRIniFile* ini, uint32_t* ip1, uint8_t* type1, uint32_t* ip2, uint8_t* type2) {
    if (!ini) return;
    bool first = true;
    for (const auto& k : kOperKeys) {
        char val[kTokenMax] = {0};
        if (ini->KRGetProfileString("Config", k.key, val, kTokenMax) == 0 || std::strcmp(val, "n") == 0 ||
            !single_IsAddress(val))
            continue;
        uint32_t ip = 0;
        IPStrToNum(val, &ip);
        if (first) {
            if (ip1) *ip1 = ip;
            if (type1) *type1 = k.type;
            first = false;
        } else {
            if (ip2) *ip2 = ip;
            if (type2) *type2 = k.type;
        }
    }
}

// With useMap the lookup fills the outputs; without it the answer is fixed to telecom and area 0.
// name needs 64 bytes, and in the fixed case each output may be null. The result is 1 either way.
int single_GetIpNetInfo(uint32_t ip, uint32_t* areaId, uint8_t* netType, char* name, int useMap) {
    if (useMap) {
        const uint8_t assumed = KR_NETTYPE_TELECOM;
        g_IpFile.GetIPOwnerInfor(ip, areaId, netType, name, &assumed);
        return 1;
    }
    if (netType) *netType = KR_NETTYPE_TELECOM;
    if (name) std::snprintf(name, 64, "%s", "电信");
    if (areaId) *areaId = 0;
    return 1;
}

int single_ChooseServerIpByNetType(const ServerAddressConfig* cfg, uint8_t clientType, uint8_t* serverType,
                                   uint32_t* serverIp, uint8_t* direct, uint32_t* outIps, uint8_t* outTypes,
                                   int listSize) {
    if (!cfg) return 0;
    const uint32_t byType[5] = {0, cfg->unTelecomIp, cfg->unUnicomIp, cfg->unMobileIp, cfg->unCnnicIp};
    // The list is filled before the client type is judged, so it is usable even when 0 is
    // returned. Its length is not reported; callers clear the arrays first to see where it ends.
    if (outIps && outTypes) {
        int n = 0;
        for (uint8_t t = 1; t <= 4 && n < listSize; ++t) {
            if (!byType[t]) continue;
            outIps[n] = byType[t];
            outTypes[n] = t;
            ++n;
        }
    }
    if (clientType > 5) {
        KRLOG("CKRSocket", 6, "Client's net type is invalid! bySrcNetType = %d\n", clientType);
        return 0;
    }
    uint8_t chosenType = 0;
    uint8_t isDirect = 0;
    if (clientType >= 1 && clientType <= 4 && byType[clientType]) {
        chosenType = clientType;
        isDirect = 1;
    } else {
        // Order of the fall-backs per client type; 0 and 5 (no operator)
        // prefer telecom and then take the first configured one.
        static const uint8_t kOrder[6][4] = {{1, 2, 3, 4}, {2, 4, 3, 0}, {4, 1, 3, 0},
                                             {1, 2, 4, 0}, {2, 1, 3, 0}, {1, 2, 3, 4}};
        // Zeros pad the shorter rows. Client type 1 with just Unicom and mobile configured has no
        // address of its own, so it takes row {2, 4, 3, 0} and stops at type 2, with direct left
        // at 0.
        for (uint8_t t : kOrder[clientType]) {
            if (t && byType[t]) {
                chosenType = t;
                break;
            }
        }
        if (!chosenType) {
            KRLOG("CKRSocket", 6, "Server's valid ip address num is zero!\n");
            return 0;
        }
    }
    if (serverIp) *serverIp = byType[chosenType];
    if (serverType) *serverType = chosenType;
    if (direct) *direct = isDirect;
    // Two-lane mode reports type 6 and not direct whatever was chosen, while serverIp keeps the
    // chosen address.
    if (cfg->usQos & KR_QOS_TWO_LANE) {
        if (serverType) *serverType = 6;
        if (direct) *direct = 0;
    }
    return 1;
}

// Appends from *index on and advances it, so several configurations can fill the same arrays; the
// caller sets the starting value. What does not fit is dropped: with *index 2 and capacity 3, one
// more address is stored.
void CollectServerIps(const ServerAddressConfig* cfg, uint32_t* ips, uint8_t* types, uint32_t* areaIds,
                      int* index, int capacity) {
    if (!cfg || !ips || !types || !areaIds || !index) return;
    const struct {
        uint32_t ip;
        uint8_t type;
        uint32_t area;
    } order[4] = {{cfg->unTelecomIp, 1, cfg->unTelecomArea},
                  {cfg->unUnicomIp, 2, cfg->unUnicomArea},
                  {cfg->unCnnicIp, 4, cfg->unCnnicArea},
                  {cfg->unMobileIp, 3, cfg->unMobileArea}};
    for (const auto& o : order) {
        if (!o.ip || *index >= capacity) continue;
        ips[*index] = o.ip;
        types[*index] = o.type;
        areaIds[*index] = o.area;
        ++*index;
    }
}
