/*
 * Wraps IPv4 TCP sockets in calls that answer 1 or 0, or a descriptor or -1, and keeps a
 * process-wide table of the machine's own addresses. KRSocketInit fills that table; before it has
 * run, and after KRSocketCleanup, the lookups find nothing. Init blocks pass through an encoder or
 * decoder and the whole-buffer send and receive loops, which single_server_exist combines into a
 * probe. The time-outs set by single_SetDefaultOption are what bring those loops back from a
 * silent peer.
 */
#include "KRSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLog.h"

namespace {

std::atomic<bool> g_bSocketStarted{false};
uint32_t g_unLocalIp[KR_MAX_LOCAL_IP];
std::atomic<int> g_nLocalIpCount{0};

// 2500 ms becomes 2 s and 500000 us. 0 gives a zero timeval, which the socket options read as no
// time-out.
timeval MsToTimeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Raises a small buffer but leaves a larger one alone. The result is 1 even if the kernel refuses
// or caps the size, so callers cannot rely on having got it.
int SetBufferAtLeast(KRSOCKET sock, int opt, int size) {
    int cur = 0;
    socklen_t len = sizeof(cur);
    if (getsockopt(sock, SOL_SOCKET, opt, &cur, &len) == 0 && cur < size) {
        setsockopt(sock, SOL_SOCKET, opt, &size, sizeof(size));
    }
    return 1;
}

bool ParseAddress(const char* ip, sockaddr_in* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    return inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

bool SetBlocking(KRSOCKET sock, bool blocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0;
}

}  // namespace

// Drops two loopback addresses and those starting with 255, keeping the order of the rest. max
// bounds what is kept, not what is examined, so rejected entries use up no room in out.
int KRFilterLocalIps(const uint32_t* cand, int count, uint32_t* out, int max) {
    int n = 0;
    for (int i = 0; i < count && n < max; i++) {
        char text[16];
        IPNumToStr(cand[i], text);
        if (std::strcmp(text, "127.0.0.1") == 0 || std::strcmp(text, "127.0.1.1") == 0 ||
            std::strncmp(text, "255.", 4) == 0) {
            continue;
        }
        out[n++] = cand[i];
    }
    return n;
}

void KRSocketInit() {
    // Set first, so that a failed start-up is not tried again.
    if (g_bSocketStarted.exchange(true)) return;
    std::memset(g_unLocalIp, 0, sizeof(g_unLocalIp));
    g_nLocalIpCount = 0;

    // The host name resolves to 127.0.1.1 on many systems: the interface
    // list gives the addresses the machine really has.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    uint32_t cand[256];
    int count = 0;
    for (ifaddrs* it = list; it && count < 256; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        cand[count++] = ntohl(sin->sin_addr.s_addr);
    }
    freeifaddrs(list);
    // The table is filled before the count is set, so a reader who accepts an index by the count
    // finds its entry in place.
    g_nLocalIpCount = KRFilterLocalIps(cand, count, g_unLocalIp, KR_MAX_LOCAL_IP);
}

void KRSocketCleanup() {
    if (!g_bSocketStarted) return;
    // The count goes first, so new lookups answer 0 before the table is wiped; the flag goes last,
    // so KRSocketInit cannot start refilling it half-way.
    g_nLocalIpCount = 0;
    std::memset(g_unLocalIp, 0, sizeof(g_unLocalIp));
    g_bSocketStarted = false;
}

int KRGetLocalIpCount() {
    return g_nLocalIpCount;
}

uint32_t KRGetLocalIp(int index) {
    if (index < 0 || index >= g_nLocalIpCount) return 0;
    return g_unLocalIp[index];
}

int single_GetLocalIpTable(uint32_t* out, int max) {
    int n = std::min<int>(g_nLocalIpCount, max);
    for (int i = 0; i < n; i++) out[i] = g_unLocalIp[i];
    return n < 0 ? 0 : n;
}

int single_set_send_timeout(KRSOCKET sock, int ms) {
    timeval tv = MsToTimeval(ms);
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? 1 : 0;
}

int single_set_recive_timeout(KRSOCKET sock, int ms) {
    timeval tv = MsToTimeval(ms);
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 1 : 0;
}

// With this linger setting, close() on a blocking socket waits up to 2 s for unsent data. Failure
// to set a time-out fails the call, while the linger and buffer settings are best effort.
int single_SetDefaultOption(KRSOCKET sock) {
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 2;
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    if (!single_set_send_timeout(sock, 800)) return 0;
    if (!single_set_recive_timeout(sock, 2000)) return 0;
    SetBufferAtLeast(sock, SO_RCVBUF, 131072);
    SetBufferAtLeast(sock, SO_SNDBUF, 131072);
    return 1;
}

void single_SetKeepAliveVals(KRSOCKET sock, unsigned int intervalMs, unsigned int idleMs) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    // Linux counts these in whole seconds.
    int idle = static_cast<int>((idleMs + 999) / 1000);
    // Rounded up, so 1500 ms becomes (1500 + 999) / 1000 = 2 s. 0 would stay 0, which the kernel
    // rejects, hence the minimum of 1.
    int intvl = static_cast<int>((intervalMs + 999) / 1000);
    if (idle < 1) idle = 1;
    if (intvl < 1) intvl = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
}

int single_SetNoDelay(KRSOCKET sock) {
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 1 : 0;
}

void single_close(KRSOCKET sock) {
    if (sock > 0) close(sock);
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open. ip
// must be dotted decimal, as host names are not resolved here; single_ForUrlGetIp does that.
KRSOCKET single_connect(const char* ip, unsigned short port) {
    if (!ip) {
        KRLOG("CKRSocket", 7, "single_connect failed because of point is null!");
        return -1;
    }
    KRSOCKET sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        KRLOG("CKRSocket", 7, "socket create error:%s\a", strerror(errno));
        return -1;
    }
    // Set before connecting because on Linux the send time-out also limits connect, here to 800
    // ms.
    if (!single_SetDefaultOption(sock)) {
        KRLOG("CKRSocket", 7, "set defaut parameter Error:%s", strerror(errno));
        close(sock);
        return -1;
    }
    sockaddr_in addr;
    bool ok = ParseAddress(ip, &addr);
    if (ok) {
        addr.sin_port = htons(port);
        ok = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    if (!ok) {
        KRLOG("CKRSocket", 7, "connect ip:%s port:%d failed!", ip, port);
        close(sock);
        return -1;
    }
    return sock;
}

// Tells whether a server speaking this protocol answers, not just whether the port is open. The
// connect is non-blocking to bound the wait at 1 s, then the socket turns blocking for one probe
// block each way.
int single_server_exist(const char* ip, unsigned short port, void* /*reserved*/) {
    if (!ip) {
        KRLOG("CKRSocket", 7, "single_server_exist failed point is NULL!");
        return 0;
    }
    KRSOCKET sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        KRLOG("CKRSocket", 7, "socket error:%s\a", strerror(errno));
        return 0;
    }
    if (!SetBlocking(sock, false)) {
        KRLOG("CKRSocket", 7, "ioctlsocket failed  when call single_server_exist!");
        close(sock);
        return 0;
    }
    sockaddr_in addr;
    bool ready = ParseAddress(ip, &addr);
    if (ready) {
        addr.sin_port = htons(port);
        int rc = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (rc != 0 && errno != EINPROGRESS) {
            ready = false;
        } else if (rc != 0) {
            pollfd pfd{sock, POLLOUT, 0};
            ready = poll(&pfd, 1, 1000) == 1;
            // Writable also means "failed" here: the pending error tells.
            int err = 0;
            socklen_t len = sizeof(err);
            if (ready && (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) ready = false;
        }
    }
    if (!ready) {
        KRLOG("CKRSocket", 7, "select failed  when call single_server_exist!");
        close(sock);
        return 0;
    }
    // The block transfer needs a blocking socket: on a non-blocking one recv would report EAGAIN
    // straight away, which counts as a failure here.
    if (!SetBlocking(sock, true)) {
        KRLOG("CKRSocket", 7, "ioctlsocket failed  when call single_server_exist!");
        close(sock);
        return 0;
    }
    single_SetDefaultOption(sock);

    KRInitBlock probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.byCmd = SOCKET_INIT_TYPE_PROBE;
    KRInitBlock answer;
    std::memset(&answer, 0, sizeof(answer));
    int result = 0;
    // The 1 makes a silent server fail after the 2000 ms receive time-out; with 0, single_recive
    // would keep waiting.
    if (single_send_init(sock, probe) && single_recive_init(sock, &answer, 1) &&
        answer.byCmd == SOCKET_INIT_TYPE_PROBE_RESPOND) {
        result = 1;
    }
    close(sock);
    return result;
}

// Writes field by field, so neither struct padding nor the host's byte order reaches the wire.
// KRDecodeInitBlock must read the same order and widths. The channel id goes as its unsigned bit
// pattern: -1 travels as 0xFFFFFFFF and the decoder's cast restores it.
void KREncodeInitBlock(const KRInitBlock& b, uint8_t out[KR_INIT_BLOCK_SIZE]) {
    krbo::Writer w(out, KR_INIT_BLOCK_SIZE);
    w.Le32(b.unInitVal1);
    w.Le32(b.unInitVal2);
    w.Le32(b.unInitVal3);
    w.Le32(b.unInitVal4);
    w.U8(b.byCmd);
    w.Bytes(b.byReserved);
    w.Le32(static_cast<uint32_t>(b.nChannelId));
    w.Le32(b.unReciveStatus);
}

void KRDecodeInitBlock(const uint8_t in[KR_INIT_BLOCK_SIZE], KRInitBlock* b) {
    krbo::Reader r(in, KR_INIT_BLOCK_SIZE);
    uint32_t v[4] = {};
    for (uint32_t& x : v) r.Le32(x);
    b->unInitVal1 = v[0];
    b->unInitVal2 = v[1];
    b->unInitVal3 = v[2];
    b->unInitVal4 = v[3];
    uint8_t cmd = 0;
    r.U8(cmd);
    b->byCmd = cmd;
    std::span<const uint8_t> reserved;
    r.Bytes(sizeof(b->byReserved), reserved);
    std::memcpy(b->byReserved, reserved.data(), sizeof(b->byReserved));
    uint32_t channel = 0, status = 0;
    r.Le32(channel);
    r.Le32(status);
    b->nChannelId = static_cast<int32_t>(channel);
    b->unReciveStatus = status;
}

int single_send_init(KRSOCKET sock, const KRInitBlock& b) {
    uint8_t bytes[KR_INIT_BLOCK_SIZE];
    KREncodeInitBlock(b, bytes);
    return single_send(sock, bytes, KR_INIT_BLOCK_SIZE);
}

int single_recive_init(KRSOCKET sock, KRInitBlock* b, int failOnTimeout) {
    uint8_t bytes[KR_INIT_BLOCK_SIZE];
    if (!single_recive(sock, bytes, KR_INIT_BLOCK_SIZE, failOnTimeout)) return 0;
    KRDecodeInitBlock(bytes, b);
    return 1;
}

// Loops until n bytes have come, since TCP may deliver them in pieces: 100 bytes can arrive as 60
// and then 40. A closed connection (recv gives 0) fails in both modes; with failOnTimeout 0,
// time-outs are waited out without limit. On failure buf may hold part of the data.
int single_recive(KRSOCKET sock, void* buf, int n, int failOnTimeout) {
    char* p = static_cast<char*>(buf);
    int got = 0;
    while (got < n) {
        ssize_t r = recv(sock, p + got, static_cast<size_t>(n - got), 0);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        // errno is copied at once because the sleep and the log call may change it.
        int err = r < 0 ? errno : 0;
        if (r < 0 && err == EINTR) {
            PreciseSleep(10);
            continue;
        }
        // A blocking socket with a receive time-out reports it as EAGAIN.
        if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !failOnTimeout) {
            PreciseSleep(10);
            continue;
        }
        KRLOG("RECONNECT", 8, "TCP recv error: %d!\n", err);
        return 0;
    }
    return 1;
}

int single_send(KRSOCKET sock, const void* buf, int n) {
    if (n < 1) return 0;
    const char* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the process. send may take just part of the data, so the rest is offered
        // again from sent.
        ssize_t r = send(sock, p + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // An error or the send time-out: the framing is broken either way.
        return 0;
    }
    return 1;
}

int single_recive_raw(KRSOCKET sock, int n, void* buf) {
    if (n < 0) return 0;
    ssize_t r = recv(sock, buf, static_cast<size_t>(n), 0);
    return r == n ? 1 : 0;
}

int single_recive_timeout(KRSOCKET sock, int n, void* buf, int ms) {
    single_set_recive_timeout(sock, ms);
    int result = single_recive_raw(sock, n, buf);
    single_set_recive_timeout(sock, 0);
    return result;
}

int single_IsAddress(const char* text) {
    if (!text) {
        KRLOG("CKRSocket", 7, "single_IsAddress failed point is NULL!");
        return 0;
    }
    // Canonical form only: four decimal parts 0..255 without signs, blanks
    // or leading zeros, nothing after the last.
    const char* p = text;
    bool ok = true;
    for (int part = 0; part < 4 && ok; part++) {
        if (part > 0) {
            if (*p != '.') {
                ok = false;
                break;
            }
            p++;
        }
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        int value = 0;
        int digits = 0;
        const char* start = p;
        // Stopping at four digits keeps value at 9999 or less, so a long run of digits cannot
        // overflow it and still fails the digits > 3 test.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (digits > 3 || value > 255 || (digits > 1 && *start == '0')) ok = false;
    }
    if (ok && *p != '\0') ok = false;
    if (!ok) {
        KRLOG("CKRSocket", 7, "IP:%s is invalid!!", text);
        return 0;
    }
    return 1;
}

// Asks the resolver for IPv4 only and takes the first address it lists; the call may block while
// the name is looked up. An empty string means failure.
std::string single_ForUrlGetIp(const char* host) {
    if (!host || !*host) {
        KRLOG("CKRSocket", 7, "single_ForUrlGetIp failed point is NULL!");
        return std::string();
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        KRLOG("CKRSocket", 7, "single_ForUrlGetIp failed for url:%s!\n", host);
        return std::string();
    }
    std::string text;
    for (addrinfo* it = res; it; it = it->ai_next) {
        if (it->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) {
            text = buf;
            break;
        }
    }
    freeaddrinfo(res);
    if (text.empty()) KRLOG("CKRSocket", 7, "single_ForUrlGetIp failed for url:%s!\n", host);
    return text;
}

int single_ForUrlGetIp(const char* host, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    out[0] = '\0';
    std::string text = single_ForUrlGetIp(host);
    // Too small a buffer fails rather than cutting the address: 13 characters need an outSize of
    // 14. 16 bytes hold any IPv4 text.
    if (text.empty() || text.size() >= outSize) return 0;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

// The address comes in host order. 0 stands for failure and also for a socket not yet bound to one
// address.
uint32_t single_GetSockLocalIp(KRSOCKET sock) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohl(addr.sin_addr.s_addr);
}

void SetAvTcpDownMode(int flag) {
    IniWriteInt("Config", "AvTcpDownMode", flag & 0xFF);
}

bool GetAvTcpDownMode() {
    int mode = 0;
    IniReadInt("Config", "AvTcpDownMode", &mode, 0);
    return mode != 0;
}

// Reads the mode from the named file through its own KRIniFile, whereas GetAvTcpDownMode goes
// through IniReadInt. A null path gives false.
bool GetAvTcpDownModeOfFile(const char* iniPath) {
    if (!iniPath) return false;
    KRIniFile ini;
    ini.Load(iniPath);
    return ini.KRGetProfileInt("Config", "AvTcpDownMode", 0) != 0;
}
