#pragma once
// Domain-server discovery: which message servers a client may use.

#include <cstdint>

constexpr int KR_DOMAIN_MAX_SERVERS = 9;
constexpr int KR_DOMAIN_REPLY_LEN = 168;

// The two domain-server addresses (at most 127 characters each).
void SetDefaultServer(const char* ip);
void GetDefaultServer(char* out);  // out of at least 128 bytes
void SetDefaultServerSecond(const char* ip);
void GetDefaultServerSecond(char* out);

// The built-in addresses used when the configured ones are not addresses
// (settings; loopback until the deployment sets its own).
void SetBuiltinDomainServers(const char* first, const char* second);
void GetBuiltinDomainServer(char* first, char* second);  // each of at least 128 bytes, either may be null

// Asks the two domain servers for the usable message servers. 0 done,
// -52 no reply, -53 a send failed, -32768 other failures.
int single_GetUplinkServerIp(uint8_t kind, uint8_t userType, uint32_t* roomId, uint32_t* suggested,
                             uint32_t* channelId, uint32_t* ownNetType, uint32_t* ownAreaId, uint32_t* addrs,
                             uint32_t* netTypes, uint32_t* areaIds, int domainId);
