/*
 * Asks two domain servers over UDP which message servers a client may use, and keeps the addresses
 * of those two servers. A configured pair and a built-in pair are shared by the process under one
 * mutex; at query time a configured text that is not an address gives way to its built-in
 * counterpart. The query copies both texts out first, so the lock is not held during the network
 * exchange. It then sends bursts to both servers over one socket, repeating after a time-out or a
 * reply that fails the checks. The caller's pointers are written only once a reply has been
 * accepted.
 */
#include "KRDomainServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "KRCommon.h"
#include "KRLittleEndian.h"
#include "KRLog.h"
#include "KRSocket.h"
#include "KRTiming.h"

namespace {
// Guards the four strings below. It is held just for the copy in or out.
std::mutex g_domainLock;
std::string g_builtinFirst = "127.0.0.1";
std::string g_builtinSecond = "127.0.0.1";
// A copy made at start-up: a later SetBuiltinDomainServers does not change it.
std::string g_strDefaultServer = g_builtinFirst;
std::string g_strDefaultServerSecond;
}  // namespace

// Cuts the text to 127 characters, so that it fits the getters' 128-byte buffers with its
// terminator: of 200 characters the first 127 stay. `src` must not be null, which the callers
// check.
static void CopyText(std::string& dst, const char* src) {
    dst = std::string(src).substr(0, 127);
}

// One of the two default servers, set or read under the lock.
static void SetServerText(std::string& dst, const char* ip) {
    // A null is logged and leaves the stored address as it was.
    if (!ip) {
        KRLOG("KRCOMMON", 7, "Param is invalid!\n");
        return;
    }
    std::lock_guard<std::mutex> lk(g_domainLock);
    CopyText(dst, ip);
}

static void GetServerText(const std::string& src, char* out) {
    if (!out) {
        KRLOG("KRCOMMON", 7, "Param is invalid!\n");
        return;
    }
    std::lock_guard<std::mutex> lk(g_domainLock);
    std::snprintf(out, 128, "%s", src.c_str());
}

void SetDefaultServer(const char* ip) {
    SetServerText(g_strDefaultServer, ip);
}

void GetDefaultServer(char* out) {
    GetServerText(g_strDefaultServer, out);
}

void SetDefaultServerSecond(const char* ip) {
    SetServerText(g_strDefaultServerSecond, ip);
}

void GetDefaultServerSecond(char* out) {
    GetServerText(g_strDefaultServerSecond, out);
}

// Both texts change under one lock, so a caller that reads both in one GetBuiltinDomainServer call
// gets a matching pair. A null leaves its text unchanged.
void SetBuiltinDomainServers(const char* first, const char* second) {
    std::lock_guard<std::mutex> lk(g_domainLock);
    if (first) CopyText(g_builtinFirst, first);
    if (second) CopyText(g_builtinSecond, second);
}

void GetBuiltinDomainServer(char* first, char* second) {
    std::lock_guard<std::mutex> lk(g_domainLock);
    if (first) std::snprintf(first, 128, "%s", g_builtinFirst.c_str());
    if (second) std::snprintf(second, 128, "%s", g_builtinSecond.c_str());
}

using krle::Get16;
using krle::Get32;
using krle::Put16;
using krle::Put32;

// Blocks the caller for the whole exchange. `roomId` goes both ways: its value is sent in the
// query and replaced from the reply. The output pointers may be null, but the three arrays are
// filled only when all three are given, and each needs room for KR_DOMAIN_MAX_SERVERS entries.
int single_GetUplinkServerIp(uint8_t kind, uint8_t userType, uint32_t* roomId, uint32_t* suggested,
                             uint32_t* channelId, uint32_t* ownNetType, uint32_t* ownAreaId, uint32_t* addrs,
                             uint32_t* netTypes, uint32_t* areaIds, int domainId) {
    // Every port derived from the id (n x 100 + 6000 up to n x 100 + 16001)
    // must fit 16 bits; a wrapped one would reach some other service.
    const long long lowest = 100LL * domainId + 6000, highest = 100LL * domainId + 16001;
    // Computed in long long, so that a huge id cannot overflow before the test. Id 495 gives 65501
    // as its highest port and passes; 496 gives 65601 and is refused. At the low end -59 gives 100
    // and passes, -60 gives 0 and is refused.
    if (lowest < 1 || highest > 65535) {
        KRLOG("CONNECT_SERVER", 6, "domain id %d gives no valid ports!\n", domainId);
        return -32768;
    }
    char ip1[128], ip2[128];
    GetDefaultServer(ip1);
    GetDefaultServerSecond(ip2);
    // Each address falls back on its own, so a configured server may be paired with a built-in
    // one.
    if (!single_IsAddress(ip1)) {
        KRLOG("CONNECT_SERVER", 1, "domain server ip1:%s is not a ipaddr,will use default!\n", ip1);
        GetBuiltinDomainServer(ip1, nullptr);
    }
    if (!single_IsAddress(ip2)) {
        KRLOG("CONNECT_SERVER", 1, "g_strDefaultServerSecond:%s is not a ipaddr!\n", ip2);
        GetBuiltinDomainServer(nullptr, ip2);
    }

    // Kind 10 stops here, before a socket exists, when the first local address equals one of the
    // two servers: the query would come back to this machine. Other entries of the table are not
    // compared.
    if (kind == 10) {
        uint32_t table[64];
        if (single_GetLocalIpTable(table, 64) > 0) {
            char first[16];
            IPNumToStr(table[0], first);
            if (std::strcmp(first, ip1) == 0 || std::strcmp(first, ip2) == 0) {
                KRLOG("CONNECT_SERVER", 0, "Connect Myself!\n");
                return -32768;
            }
        }
    }

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KRLOG("KRCOMMON", 7, "socket create failed when call single_GetUplinkServerIp!\n");
        return -32768;
    }
    int on = 1;
    // Without this option the kernel refuses a send to a broadcast address.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        KRLOG("KRCOMMON", 7, "setsockopt failed when call single_GetUplinkServerIp!\n");
        ::close(fd);
        return -32768;
    }

    // Domain id 2 gives port 6201. Kind 1 adds 0 to 48 in steps of 8, so its clients spread over
    // seven ports from 6201 to 6249. Both servers are asked on the same port.
    int port = 6001 + 100 * domainId;
    if (kind == 1) {
        // A generator of our own: the process-wide one belongs to others.
        std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(GetMsTick()));
        port += 8 * static_cast<int>(gen() % 7);
        KRLOG("CONNECT_SERVER", 0, "Connect domain server's %d port!\n", port);
    }

    // The fields are put at fixed offsets instead of through a struct, so padding cannot shift
    // them. Bytes 2-3 and 28-31 stay zero.
    uint8_t query[32] = {0};
    Put16(query + 0, 0x029B);
    Put16(query + 4, 37);
    Put16(query + 6, kind);
    Put32(query + 8, 0x20);
    Put32(query + 12, roomId ? *roomId : 0);
    Put32(query + 16, userType);
    Put32(query + 20, 1);
    Put32(query + 24, GetSynVersionNumber());

    sockaddr_in to[2]{};
    const char* texts[2] = {ip1, ip2};
    for (int i = 0; i < 2; ++i) {
        to[i].sin_family = AF_INET;
        to[i].sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, texts[i], &to[i].sin_addr);
    }

    // Read once, so that one exchange keeps the same gaps and time-outs throughout.
    const KRTimingProfile tp = KRGetTiming();
    int counter = 0;
    uint8_t reply[172];
    for (;;) {
        // UDP may drop a packet, so each server gets three copies. The first failed send ends the
        // call with -53, even when the other server was already reached.
        for (int s = 0; s < 2; ++s) {
            for (int k = 0; k < 3; ++k) {
                KRLOG("CONNECT_SERVER", 0, "Send UDP packet to domain server:%s!\n", texts[s]);
                if (::sendto(fd, query, sizeof(query), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to[s]),
                             sizeof(to[s])) != static_cast<ssize_t>(sizeof(query))) {
                    ::close(fd);
                    KRLOG("CONNECT_SERVER", 6, "Send UDP packet to domain server failed!\n");
                    return -53;
                }
                PreciseSleep(static_cast<unsigned>(tp.domainSendGapMs));
            }
        }
        // Split because the microsecond part must stay below one million: 2500 ms becomes 2 s and
        // 500000 us. A zero time-out would mean waiting without limit.
        timeval tv{tp.domainRecvTimeoutMs / 1000, (tp.domainRecvTimeoutMs % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
            KRLOG("CONNECT_SERVER", 6, "set recive out time error. Error:%s", std::strerror(errno));
            ::close(fd);
            return -32768;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // A short datagram fills only part of the buffer; clearing it keeps bytes of an earlier
        // reply out of the check and the log.
        std::memset(reply, 0, sizeof(reply));
        ssize_t n = ::recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            KRLOG("CONNECT_SERVER", 6,
                  "Recv UDP packet from domain server sin_port = %d = failed, retry...!\n", port);
            if (counter == 8) {
                ::close(fd);
                KRLOG("CONNECT_SERVER", 6, "Recv UDP packet from domain server failed 8 times, out!\n");
                return -52;
            }
            ++counter;
            continue;
        }
        KRLOG("CONNECT_SERVER", 0, "Recv UDP packet from domain server successed!\n");
        // Only a full reply from one of the two queried servers counts: anyone
        // else could steer the client to a server of its own.
        const bool fromQueried =
            from.sin_family == AF_INET && from.sin_port == to[0].sin_port &&
            (from.sin_addr.s_addr == to[0].sin_addr.s_addr || from.sin_addr.s_addr == to[1].sin_addr.s_addr);
        // The length test comes first, so the fields are compared only in a full reply. 168 bytes
        // reach exactly to the end of the last table read below (132 + 9 x 4). The reply must name
        // the request's kind plus 10000: kind 10 needs 10010.
        const bool valid = fromQueried && n >= KR_DOMAIN_REPLY_LEN && (Get16(reply) & 0x7F) == 24 &&
                           Get16(reply + 4) == kind + 10000 && Get16(reply + 6) != 0 &&
                           Get32(reply + 12) != 0xFFFFFFFFu;
        if (!valid) {
            if (counter == 5) {
                ::close(fd);
                KRLOG("CONNECT_SERVER", 6,
                      "Recv UDP packet from domain server is invalid, retry failed,out!\n");
                return -32768;
            }
            ++counter;
            KRLOG("CONNECT_SERVER", 6,
                  "Recv UDP packet from domain server is invalid: %d, %d, %d, %d, retry..!\n",
                  Get16(reply) & 0x7F, Get16(reply + 4), Get16(reply + 6), Get32(reply + 12));
            continue;
        }
        break;
    }
    ::close(fd);

    char text[16];
    if (suggested) *suggested = Get32(reply + 36);
    KRLOG("CONNECT_SERVER", 0, "My SerIP suggested by Domain is: %s\n", IPNumToStr(Get32(reply + 36), text));
    if (ownNetType) *ownNetType = Get32(reply + 52);
    if (ownAreaId) *ownAreaId = Get32(reply + 56);
    KRLOG("CONNECT_SERVER", 0, "MySelf Public NetType :%d NetAreaId = %d\n", Get32(reply + 52),
          Get32(reply + 56));
    if (addrs && netTypes && areaIds) {
        // Three parallel tables of nine entries start at 60, 96 and 132; entry 2 is read from 68,
        // 104 and 140. A zero address marks an unused slot: the caller's entry is left untouched
        // and later ones keep their index, so the arrays must be cleared beforehand and may have
        // gaps.
        for (int i = 0; i < KR_DOMAIN_MAX_SERVERS; ++i) {
            uint32_t a = Get32(reply + 60 + 4 * i);
            if (a == 0) continue;
            addrs[i] = a;
            netTypes[i] = Get32(reply + 96 + 4 * i);
            areaIds[i] = Get32(reply + 132 + 4 * i);
            KRLOG("CONNECT_SERVER", 0, "Usable SerIP(%d) is: %s type = %d AreaId = %d\n", i,
                  IPNumToStr(a, text), netTypes[i], areaIds[i]);
        }
    }
    // Written only on success, so a failed call leaves the caller's value for another try.
    if (roomId) *roomId = Get32(reply + 32);
    if (channelId) *channelId = Get32(reply + 40);
    return 0;
}
