#pragma once
// Address classification beside the socket functions: the public-address
// test, the whois client and the choice of a local address.

#include <cstddef>
#include <cstdint>
#include <string>

int single_IsPublicIP(const char* ip);
int single_IsPublicIpNum(uint32_t ip);

// Whois server (a setting): host name or dotted address, and the port
// (0: the system's "whois" service, else 43).
void SetWhoisServer(const char* host, unsigned short port);
// Size of the answer buffer that single_ParseWhois uses, and the cap of an answer.
constexpr size_t KR_WHOIS_ANSWER_MAX = 1024 * 1024;

// One query line for `ip`; the answer (zero-terminated, at most size - 1
// bytes) goes to `out`. 1 when an answer came.
int single_WhoisQuery(const char* ip, char* out, size_t size);
// Parses a whois answer text. Output sizes: start/end 16, name 48, area 48.
// 1 when the text holds a well-formed range and an operator.
int ParseWhoisText(const char* text, char* start, char* end, uint8_t* netType, char* name, char* area);
// Queries and parses; 1 when both worked.
int single_ParseWhois(const char* ip, char* start, char* end, uint8_t* netType, char* name, char* area);

// Host name whose route tells the export address (a setting).
void SetExportProbeHost(const char* host);
// Dotted local address used towards the public network; empty when none.
// TAVREN_EXPORT_IP, when set to an IPv4 address, is the answer.
std::string single_GetExportIp();
int single_IsSameNetType(uint32_t ip1, uint32_t ip2);
// The local address to use towards `serverIp` (0xFFFFFFFF: the first one); -1 when none.
uint32_t single_GetLocalIpByServer(uint32_t serverIp);
