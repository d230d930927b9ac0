#pragma once
// Socket functions shared by every networked part: start-up with the table
// of the machine's own IPv4 addresses, TCP connect with the default options,
// the message-server probe, exact-length receive and complete send, dotted
// address checks and the INI switch for media over TCP.
//
// Addresses as numbers are host order with the first part in the highest
// byte (IPStrToNum / IPNumToStr). Sockets are plain descriptors; 0 and -1
// both mean "no socket".

#include <cstddef>
#include <cstdint>
#include <string>

typedef int KRSOCKET;

// byCmd values of KRInitBlock.
constexpr uint8_t SOCKET_INIT_TYPE_INVALID = 1;
constexpr uint8_t SOCKET_INIT_TYPE_INIT = 2;
constexpr uint8_t SOCKET_INIT_TYPE_RECONNECT = 3;
constexpr uint8_t SOCKET_INIT_TYPE_PROBE = 5;
constexpr uint8_t SOCKET_INIT_TYPE_PROBE_RESPOND = 6;
constexpr uint8_t SOCKET_INIT_TYPE_RESPOND = 7;
constexpr uint8_t SOCKET_INIT_TYPE_RECNT_RESPOND = 10;

// Receive status carried by a SOCKET_INIT_TYPE_RECNT_RESPOND answer.
constexpr uint32_t SOCKET_INIT_RECNT_REFUSED = 2;
constexpr uint32_t SOCKET_INIT_RECNT_ACCEPTED = 3;

#pragma pack(push, 1)
// Opens every message-channel connection and probes a server. 28 bytes,
// little-endian; fields a sender does not set are zero.
struct KRInitBlock {
    uint32_t unInitVal1;
    uint32_t unInitVal2;
    uint32_t unInitVal3;
    uint32_t unInitVal4;
    uint8_t byCmd;
    uint8_t byReserved[3];
    int32_t nChannelId;
    uint32_t unReciveStatus;  // only in a SOCKET_INIT_TYPE_RECNT_RESPOND answer
};
#pragma pack(pop)
static_assert(sizeof(KRInitBlock) == 28, "KRInitBlock is 28 bytes on the wire");
constexpr int KR_INIT_BLOCK_SIZE = 28;

constexpr int KR_MAX_LOCAL_IP = 50;

// Start-up and shut-down, once per process. The table of local addresses is
// filled from the interface list.
void KRSocketInit();
void KRSocketCleanup();

// Read access to the local address table (written only by init/cleanup).
int KRGetLocalIpCount();
uint32_t KRGetLocalIp(int index);  // 0 when out of range
// Copies up to `max` entries in order; the number copied.
int single_GetLocalIpTable(uint32_t* out, int max);
// Builds a local address table from candidate addresses in their order:
// skips "127.0.0.1", "127.0.1.1" and "255.*", keeps at most `max`.
int KRFilterLocalIps(const uint32_t* cand, int count, uint32_t* out, int max);

// Default options: linger 2 s, send time-out 800 ms, receive time-out
// 2000 ms, both buffers at least 131072 bytes. 1, or 0 when a time-out
// cannot be set.
int single_SetDefaultOption(KRSOCKET sock);
// Blocking TCP connect with the default options; the socket or -1.
KRSOCKET single_connect(const char* ip, unsigned short port);
// 1 when a message server answers the probe block at ip:port.
int single_server_exist(const char* ip, unsigned short port, void* reserved);
void single_close(KRSOCKET sock);
int single_set_send_timeout(KRSOCKET sock, int ms);
int single_set_recive_timeout(KRSOCKET sock, int ms);  // 0 for none
void single_SetKeepAliveVals(KRSOCKET sock, unsigned int intervalMs, unsigned int idleMs);
// Turns Nagle off, so that a request or reply leaves at once instead of
// waiting for the peer's delayed acknowledgement. 1, or 0 on failure.
int single_SetNoDelay(KRSOCKET sock);

// 1 when exactly n bytes arrived. With failOnTimeout 0 a receive time-out is
// waited through for as long as the connection lives.
int single_recive(KRSOCKET sock, void* buf, int n, int failOnTimeout);
// 1 when all n bytes went out; 0 for n < 1, an error or a send time-out.
int single_send(KRSOCKET sock, const void* buf, int n);
// One receive; 1 when it returned exactly n bytes.
int single_recive_raw(KRSOCKET sock, int n, void* buf);
int single_recive_timeout(KRSOCKET sock, int n, void* buf, int ms);
// The init block field by field (little-endian), sent and received as
// single_send and single_recive do.
void KREncodeInitBlock(const KRInitBlock& b, uint8_t out[KR_INIT_BLOCK_SIZE]);
void KRDecodeInitBlock(const uint8_t in[KR_INIT_BLOCK_SIZE], KRInitBlock* b);
int single_send_init(KRSOCKET sock, const KRInitBlock& b);
int single_recive_init(KRSOCKET sock, KRInitBlock* b, int failOnTimeout);

// 1 for a canonical dotted IPv4 text (no leading zeros, blanks or suffix).
int single_IsAddress(const char* text);
// Dotted text of the name's first IPv4 address; empty when none.
std::string single_ForUrlGetIp(const char* host);
// C-style form: 1 and the text in `out`, or 0 with `out` empty.
int single_ForUrlGetIp(const char* host, char* out, size_t outSize);
// Host-order number of the socket's local address, 0 when unknown.
uint32_t single_GetSockLocalIp(KRSOCKET sock);

// "AvTcpDownMode" in section "Config" of the program's INI file.
void SetAvTcpDownMode(int flag);
bool GetAvTcpDownMode();
bool GetAvTcpDownModeOfFile(const char* iniPath);
