#pragma once
// Server programs sharing the library: their own addresses and limits from
// section "Config" of the INI file (asked for on the console when missing),
// and the choice of the server address that suits a client's operator.

#include <cstdint>
#include <cstdio>

class KRIniFile;

struct ServerAddressConfig {
    uint16_t usBandwidth;        // SerEnthPortRate, kilobits
    uint16_t usDoubleBandwidth;  // twice the bandwidth (32 when the ventrel type is forced)
    uint16_t usQos;              // bits 0-12 QoS 1..30; 13 two-lane; 14 ventrel forced; 15 ask about forcing
    uint32_t unTelecomIp;        // host order, 0 when none
    uint32_t unUnicomIp;
    uint32_t unMobileIp;
    uint32_t unCnnicIp;
    uint32_t unTelecomArea;
    uint32_t unUnicomArea;
    uint32_t unMobileArea;
    uint32_t unCnnicArea;
};

constexpr uint16_t KR_QOS_MASK = 0x1FFF;
constexpr uint16_t KR_QOS_TWO_LANE = 1u << 13;
constexpr uint16_t KR_QOS_FORCE_VENTREL = 1u << 14;
constexpr uint16_t KR_QOS_ASK_FORCE = 1u << 15;

// Where the console questions read their answers (stdin by default).
void SetConsoleConfigInput(FILE* in);
// The built-in web-server address (a setting).
void SetBuiltinWebServer(const char* ip);

void ConsoleConfigServer(KRIniFile* ini, ServerAddressConfig* cfg, char* domain1, char* web, int size,
                         char* domain2);
// `out` holds at least 64 bytes. 0 an address was entered, 1 the answer
// was "n", -1 invalid input.
int ConsoleInputOperatorIp(char* out, int expectedType);
void ReadOperatorIps(KRIniFile* ini, uint32_t* ip1, uint8_t* type1, uint32_t* ip2, uint8_t* type2);
int single_GetIpNetInfo(uint32_t ip, uint32_t* areaId, uint8_t* netType, char* name, int useMap);
int single_ChooseServerIpByNetType(const ServerAddressConfig* cfg, uint8_t clientType, uint8_t* serverType,
                                   uint32_t* serverIp, uint8_t* direct, uint32_t* outIps, uint8_t* outTypes,
                                   int listSize);
void CollectServerIps(const ServerAddressConfig* cfg, uint32_t* ips, uint8_t* types, uint32_t* areaIds,
                      int* index, int capacity);
