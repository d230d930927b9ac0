/*
 * Sorts addresses into public and private, asks a whois server who owns an address, and picks
 * which of the machine's own addresses to use. A whois lookup runs from single_ParseWhois through
 * single_WhoisQuery, which resolves, connects, sends and reads under one deadline, to
 * ParseWhoisText, which works on the text alone. The export address comes from the environment or
 * from the route the kernel chooses. Host names and the whois port are settings behind one lock;
 * users copy them out and let go of the lock before touching the network.
 */
#include "KRSocketAddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRFile.h"
#include "KRLog.h"
#include "KRSocket.h"
#include "KRTiming.h"

int single_IsPublicIpNum(uint32_t ip) {
    const uint32_t a = ip >> 24, b = (ip >> 16) & 0xFF;
    if (a == 10 || a == 127) return 0;
    if (a == 192 && b == 168) return 0;
    if (a == 168 && b == 192) return 0;
    if (a == 169 && b == 254) return 0;
    if (a == 172 && b >= 16 && b <= 31) return 0;
    return 1;
}

int single_IsPublicIP(const char* ip) {
    if (!ip) {
        KRLOG("KRCOMMON", 7, "Param is invalid when call single_IsPublicIP!\n");
        return 0;
    }
    uint32_t num = 0;
    IPStrToNum(ip, &num);
    return single_IsPublicIpNum(num);
}

// ---- settings --------------------------------------------------------------

namespace {
// Guards the three settings below. It is held only for a copy or an assignment, so a slow lookup
// never blocks a setter.
std::mutex g_settingsLock;
std::string g_whoisHost = "whois.apnic.net";
// 0 means the port is looked up anew at each query.
unsigned short g_whoisPort = 0;
std::string g_exportHost = "www.example.com";

int64_t NowMs() {
    return static_cast<int64_t>(GetMsTick());
}

bool ValidDotted(const char* s, size_t len) {
    if (len == 0 || len > 15) return false;
    char buf[16];
    std::memcpy(buf, s, len);
    buf[len] = 0;
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    char back[16];
    inet_ntop(AF_INET, &a, back, sizeof(back));
    return std::strcmp(back, buf) == 0;
}

// Copies at most cap - 1 bytes of [b, e) and terminates.
void CopyBounded(char* dst, size_t cap, const char* b, const char* e) {
    // cap must be at least 1 and e must not lie before b, because both subtractions are unsigned
    // and would wrap.
    size_t n = static_cast<size_t>(e - b);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, b, n);
    dst[n] = 0;
}

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
}  // namespace

void SetWhoisServer(const char* host, unsigned short port) {
    std::lock_guard<std::mutex> lk(g_settingsLock);
    // Longer names are cut to 63 characters; null stores an empty name.
    g_whoisHost = host ? std::string(host).substr(0, 63) : std::string();
    g_whoisPort = port;
}

void SetExportProbeHost(const char* host) {
    std::lock_guard<std::mutex> lk(g_settingsLock);
    g_exportHost = host ? host : "";
}

// ---- whois -----------------------------------------------------------------

namespace {

// One asynchronous name lookup. Owned by two: the caller, and the
// completion notice that the resolver sends; the last to let go frees it,
// so a lookup given up at the deadline finishes on its own.
struct PendingLookup {
    // Kept inside the object because cb.ar_name points at its characters, which the resolver may
    // still read after the caller has given up.
    std::string host;
    addrinfo hints{};
    gaicb cb{};
    sigevent notice{};
    std::atomic<int> owners{2};

    // Gives up `count` shares. fetch_sub returns the value before the subtraction, so only the
    // call that takes the last shares sees its own count: from 2, a first Release sees 2 and
    // returns, the second sees 1 and frees. Release(p, 2) frees at once. p must not be touched
    // after the call.
    static void Release(PendingLookup* p, int count = 1) {
        if (p->owners.fetch_sub(count, std::memory_order_acq_rel) != count) return;
        if (p->cb.ar_result) freeaddrinfo(p->cb.ar_result);
        delete p;
    }
    static void Done(sigval v) { Release(static_cast<PendingLookup*>(v.sival_ptr)); }
};

}  // namespace

// Resolves `host` to an IPv4 address within `ms` milliseconds: 0 when done,
// else a getaddrinfo error (EAI_AGAIN when the time ran out).
static int ResolveWithin(const char* host, int ms, sockaddr_in* out) {
    in_addr dotted{};
    // Dotted text needs no resolver and no deadline. The port in `out` is left to the caller on
    // either path.
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        out->sin_family = AF_INET;
        out->sin_addr = dotted;
        return 0;
    }
    // On the heap, not the stack, since the resolver's notice can arrive after this function has
    // returned.
    auto* p = new PendingLookup;
    p->host = host;
    p->hints.ai_family = AF_INET;
    p->hints.ai_socktype = SOCK_STREAM;
    p->cb.ar_name = p->host.c_str();
    p->cb.ar_request = &p->hints;
    p->notice.sigev_notify = SIGEV_THREAD;
    p->notice.sigev_value.sival_ptr = p;
    p->notice.sigev_notify_function = &PendingLookup::Done;
    gaicb* list[1] = {&p->cb};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &p->notice);
    if (rc != 0) {
        PendingLookup::Release(p, 2);  // no notice will come
        return rc;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // gai_suspend can return early, for instance on a signal, so each round reads the state again
    // and recomputes the time left.
    while ((rc = gai_error(&p->cb)) == EAI_INPROGRESS) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        // Splits the rest into seconds and nanoseconds: 2500000000 ns becomes 2 s and 500000000
        // ns.
        const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        const gaicb* wait[1] = {&p->cb};
        gai_suspend(wait, 1, &ts);
    }
    if (rc == EAI_INPROGRESS) {
        // A lookup taken off the queue before it started sends no notice.
        PendingLookup::Release(p, gai_cancel(&p->cb) == EAI_CANCELED ? 2 : 1);
        return EAI_AGAIN;
    }
    // The address must be copied before Release, which may free the result list. The AF_INET hint
    // is what makes the cast to sockaddr_in valid.
    if (rc == 0 && p->cb.ar_result) {
        *out = *reinterpret_cast<sockaddr_in*>(p->cb.ar_result->ai_addr);
    } else if (rc == 0) {
        rc = EAI_NONAME;
    }
    PendingLookup::Release(p);
    return rc;
}

int single_WhoisQuery(const char* ip, char* out, size_t size) {
    // The smallest useful buffer holds one byte of answer and the terminating zero.
    if (!ip || !out || size < 2) return 0;
    out[0] = 0;
    std::string host;
    unsigned short port;
    {
        std::lock_guard<std::mutex> lk(g_settingsLock);
        host = g_whoisHost;
        port = g_whoisPort;
    }
    if (port == 0) {
        servent se{};
        servent* found = nullptr;
        char sbuf[1024];
        getservbyname_r("whois", "tcp", &se, sbuf, sizeof(sbuf), &found);
        // s_port is in network order; it is turned to host order here so that both sources of the
        // port fit the htons below.
        port = found ? ntohs(static_cast<uint16_t>(found->s_port)) : 43;
    }
    // One deadline covers all the steps: with a total of 5000 ms, a lookup that took 1200 ms would
    // leave 3800 ms for connecting, sending and reading together.
    const int64_t deadline = NowMs() + KRGetTiming().whoisTotalMs;
    auto left = [&]() -> int {
        int64_t l = deadline - NowMs();
        // Never negative, because poll takes a negative time-out as "wait forever".
        return l > 0 ? static_cast<int>(l) : 0;
    };

    sockaddr_in sa{};
    const int gai = ResolveWithin(host.c_str(), left(), &sa);
    if (gai != 0) {
        KRLOG("CKRSocket", 1, "error %d getting server address\n", gai);
        return 0;
    }
    sa.sin_port = htons(port);

    // Non-blocking, so that connect, send and recv return at once and the waiting is done in poll,
    // where the deadline applies.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        KRLOG("CKRSocket", 1, "error %d creating a socket; %s\n", errno, std::strerror(errno));
        return 0;
    }
    PreciseSleep(10);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pf{fd, POLLOUT, 0};
        // Writable only means that the attempt has ended; SO_ERROR then tells whether it
        // succeeded.
        rc = ::poll(&pf, 1, left()) == 1 ? 0 : -1;
        int err = 0;
        socklen_t el = sizeof(err);
        if (rc == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)) {
            errno = err;
            rc = -1;
        } else if (rc != 0) {
            errno = ETIMEDOUT;
        }
    }
    if (rc != 0) {
        KRLOG("CKRSocket", 1, "error %d connect a socket; %s\n", errno, std::strerror(errno));
        ::close(fd);
        return 0;
    }

    // The query line, cut at its first line end, then CR LF and the zero byte.
    std::string query(ip, std::strcspn(ip, "\r\n"));
    query += "\r\n";
    query.push_back('\0');
    PreciseSleep(10);
    size_t sent = 0;
    while (sent < query.size()) {
        // send may take only part of the query, hence the offset. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, query.data() + sent, query.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, left()) == 1) continue;
            errno = ETIMEDOUT;
        }
        KRLOG("CKRSocket", 1, "send Error:Id=%d, String->%s\n", errno, std::strerror(errno));
        ::close(fd);
        return 0;
    }

    size_t got = 0;
    bool readError = false;
    // Reads until the server closes, the buffer is full or the deadline passes. One byte stays
    // reserved for the terminator, and an answer that is too long is cut without an error.
    while (got < size - 1) {
        pollfd pf{fd, POLLIN, 0};
        int pr = ::poll(&pf, 1, left());
        if (pr <= 0) {
            errno = pr == 0 ? ETIMEDOUT : errno;
            readError = true;
            break;
        }
        size_t want = size - 1 - got;
        if (want > 1024) want = 1024;
        ssize_t n = ::recv(fd, out + got, want, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            readError = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    out[got] = 0;
    ::close(fd);
    if (readError) {
        KRLOG("CKRSocket", 1, "Read Error(%d):%s\n", errno, std::strerror(errno));
        // After a time-out or a read error, a partial answer still counts if at least one byte
        // came.
        return got > 0 ? 1 : 0;
    }
    // An answer that ended normally needs at least 10 characters before its first zero byte.
    return std::strlen(out) >= 10 ? 1 : 0;
}

// Works on zero-terminated text without any network access. The text outputs are emptied first and
// then filled step by step, so start, end and area may hold values even when 0 is returned;
// netType is written only on success.
int ParseWhoisText(const char* text, char* start, char* end, uint8_t* netType, char* name, char* area) {
    if (!text || !start || !end || !netType || !name || !area) return 0;
    start[0] = end[0] = name[0] = area[0] = 0;

    // "inetnum: A - B": both must be canonical dotted addresses, A <= B.
    const char* p = std::strstr(text, "inetnum:");
    if (!p) return 0;
    p = SkipBlanks(p + 8);
    const char* a = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '-' && *p != '\r' && *p != '\n') ++p;
    if (!ValidDotted(a, static_cast<size_t>(p - a))) return 0;
    CopyBounded(start, 16, a, p);
    p = SkipBlanks(p);
    if (*p != '-') return 0;
    p = SkipBlanks(p + 1);
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    if (!ValidDotted(b, static_cast<size_t>(p - b))) return 0;
    CopyBounded(end, 16, b, p);
    uint32_t s = 0, e = 0;
    IPStrToNum(start, &s);
    IPStrToNum(end, &e);
    if (s > e) return 0;

    // Area: between the first and the second "address:", first line only.
    const char* ad = std::strstr(text, "address:");
    if (ad) {
        const char* from = SkipBlanks(ad + 8);
        const char* next = std::strstr(from, "address:");
        // With only one "address:" the area stays empty, and parsing goes on.
        if (next) {
            const char* cut = from;
            while (cut < next && *cut != '\r' && *cut != '\n') ++cut;
            CopyBounded(area, 48, from, cut);
        }
    }

    // The order of this table decides, not the order in the text: if an answer holds several of
    // these names, the first one listed here wins.
    static const struct {
        const char* maint;
        uint8_t type;
    } kMaint[] = {{"MAINT-CHINANET", 1}, {"MAINT-CNCGROUP", 2}, {"MAINT-CN-CMCC", 3}, {"MAINT-CNNIC", 4}};
    for (const auto& m : kMaint) {
        if (std::strstr(text, m.maint)) {
            *netType = m.type;
            std::snprintf(name, 48, "%s", m.maint);
            return 1;
        }
    }
    // Without a known maintainer the operator is taken from "netname:", with type 0. The value
    // ends at the line end or at "descr:", whichever comes first, and an empty value fails the
    // parse.
    const char* nn = std::strstr(text, "netname:");
    if (!nn) return 0;
    const char* from = SkipBlanks(nn + 8);
    const char* descr = std::strstr(from, "descr:");
    const char* cut = from;
    while (*cut && *cut != '\r' && *cut != '\n' && (!descr || cut < descr)) ++cut;
    if (cut == from) return 0;
    CopyBounded(name, 48, from, cut);
    *netType = 0;
    return 1;
}

int single_ParseWhois(const char* ip, char* start, char* end, uint8_t* netType, char* name, char* area) {
    // Too large for a thread's stack, so it lives on the heap; a failed allocation ends in 0
    // rather than an exception. When the query fails, the outputs are left untouched.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[KR_WHOIS_ANSWER_MAX]);
    if (!buf) return 0;
    if (!single_WhoisQuery(ip, buf.get(), KR_WHOIS_ANSWER_MAX)) return 0;
    if (!ParseWhoisText(buf.get(), start, end, netType, name, area)) {
        KRLOG("CKRSocket", 1, "whois answer for %s does not parse!\n", ip);
        return 0;
    }
    return 1;
}

// ---- local address choices ----------------------------------------------

std::string single_GetExportIp() {
    // One answer for every program on this host, and a fixed one for set-ups
    // (tests on a second loopback address) where the route tells nothing.
    if (const char* forced = getenv("TAVREN_EXPORT_IP"); forced && *forced) {
        in_addr a{};
        if (inet_pton(AF_INET, forced, &a) == 1) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof(text));
            return text;
        }
        KRLOG("CKRSocket", 6, "TAVREN_EXPORT_IP %s is no IPv4 address, ignored!\n", forced);
    }
    std::string host;
    {
        std::lock_guard<std::mutex> lk(g_settingsLock);
        host = g_exportHost;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    const std::string resolved = single_ForUrlGetIp(host.c_str());
    if (resolved.empty()) {
        ::close(fd);
        return std::string();
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(20000);
    inet_pton(AF_INET, resolved.c_str(), &sa.sin_addr);
    // Connecting a datagram socket only picks the route; nothing is sent.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        KRLOG("CKRSocket", 7, "Get Export IP address failed when connect %s!\n", host.c_str());
        char def[128];
        // Second try, for when the probe host cannot be routed to: the built-in domain server
        // serves as the destination instead.
        GetBuiltinDomainServer(def, nullptr);
        sa.sin_addr.s_addr = 0;
        inet_pton(AF_INET, def, &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            KRLOG("CKRSocket", 7, "Get Export IP address failed when connect Domain server!\n");
            ::close(fd);
            return std::string();
        }
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // After connect the socket is bound to the source address of the chosen route, which is the
    // answer wanted.
    int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(fd);
    if (rc != 0) return std::string();
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return text;
}

// Compares only the network types of the two addresses; area and name are fetched because the call
// needs somewhere to put them. Both lookups get the same assumed type.
int single_IsSameNetType(uint32_t ip1, uint32_t ip2) {
    const uint8_t assumed = KR_NETTYPE_TELECOM;
    uint32_t area = 0;
    uint8_t t1 = 0, t2 = 0;
    char name[64];
    g_IpFile.GetIPOwnerInfor(ip1, &area, &t1, name, &assumed);
    g_IpFile.GetIPOwnerInfor(ip2, &area, &t2, name, &assumed);
    return t1 == t2 ? 1 : 0;
}

// Takes the first local address, in table order, whose network type matches the server's. If none
// matches, the last entry is used: with three addresses, table[2]. An empty table gives
// 0xFFFFFFFF, the same value that as an argument asks for the first entry.
uint32_t single_GetLocalIpByServer(uint32_t serverIp) {
    uint32_t table[64];
    int n = single_GetLocalIpTable(table, 64);
    if (n <= 0) return 0xFFFFFFFFu;
    if (serverIp == 0xFFFFFFFFu) return table[0];
    for (int i = 0; i < n; ++i)
        if (single_IsSameNetType(table[i], serverIp)) return table[i];
    return table[n - 1];
}
