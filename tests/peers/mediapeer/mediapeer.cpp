// A media peer for the endpoint tests, written apart from the code under
// test: RTP with the FEC group extension, parity made with ISA-L in the same
// field (polynomial 0x11D) from the systematic Vandermonde matrix, block heads
// checked with zlib's CRC-32. It binds 127.0.0.1:P (audio) and P + 2 (video),
// sends to the endpoint at T and T + 2, and takes commands as datagrams on
// a control port printed in its READY line:
//
//   fec <s> <m>                      parity packets per group of 10 (0: none)
//   loss <s> <pct> <maxPerGroup>     seeded random drops, at most that many per
//                                    group of source and parity (-1: no limit)
//   drop <s> <seq,seq,...|->         drop these sequence numbers
//   reorder <s> <pct> <depth>        hold a packet back behind `depth` others
//   dup <s> <pct> | trunc <s> <pct> | alt <s> <pct> (send from a second port)
//   junk <s> <per second>            datagrams an RTP layer must refuse
//   feedback <s> <loss> <ms>         loss reports (ms 0: once, -1: stop)
//   echo <s> <0|1>                   send each received data block back
//   send <s> <count> <size> <us>     numbered blocks (size 0: varying) -> "SENT"
//   tick <s> <count> <ms>            keep-alive blocks, paced
//   stats <s> | mseq <s> | clear <s> | quit
//
// With --relay it is the media relay of the media-client tests instead (see
// the relay mode below).
#include <arpa/inet.h>
#include <isa-l/erasure_code.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KRTestNet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const uint8_t kMark[8] = {0xAA, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xAA};
const uint32_t kData = 0x9AC97DFDu, kFeedback = 0xDAC97CFEu, kKeepAlive = 0x4998E4B5u;
const int kGroup = 10;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

Bytes Numbered(uint32_t n, size_t len) {
    Bytes b(len < 4 ? 4 : len);
    PutLe32(b.data(), n);
    for (size_t i = 4; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n * 131 + i * 17);
    return b;
}

Bytes Head(uint32_t kind, uint32_t w8, uint32_t w12, std::mt19937& rng) {
    Bytes h(20);
    PutLe32(&h[4], kind);
    PutLe32(&h[8], w8);
    PutLe32(&h[12], w12);
    PutLe32(&h[16], rng() % 10001);
    PutLe32(&h[0], static_cast<uint32_t>(crc32(0L, &h[16], 4)));
    return h;
}

// Parity rows of the systematic code for k sources and m parities: the
// bottom of the Vandermonde matrix times the inverse of its top square.
const std::vector<uint8_t>& ParityRows(int k, int m) {
    static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
    auto it = cache.find({k, m});
    if (it != cache.end()) return it->second;
    const int n = k + m;
    std::vector<uint8_t> v(static_cast<size_t>(n * k));
    for (int c = 0; c < k; ++c) v[static_cast<size_t>(c)] = c == 0 ? 1 : 0;
    for (int r = 1; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            const int e = ((r - 1) * c) % 255;
            uint8_t x = 1;
            for (int i = 0; i < e; ++i) x = gf_mul(x, 2);
            v[static_cast<size_t>(r * k + c)] = x;
        }
    std::vector<uint8_t> top(v.begin(), v.begin() + k * k), inv(static_cast<size_t>(k * k));
    if (gf_invert_matrix(top.data(), inv.data(), k) != 0) std::abort();
    std::vector<uint8_t> rows(static_cast<size_t>(m * k));
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < k; ++c) {
            uint8_t acc = 0;
            for (int j = 0; j < k; ++j)
                acc ^= gf_mul(v[static_cast<size_t>((k + r) * k + j)], inv[static_cast<size_t>(j * k + c)]);
            rows[static_cast<size_t>(r * k + c)] = acc;
        }
    return cache[{k, m}] = rows;
}

std::vector<Bytes> Encode(const std::vector<Bytes>& units, int m, size_t len) {
    const int k = static_cast<int>(units.size());
    std::vector<Bytes> padded(units), parity(static_cast<size_t>(m), Bytes(len));
    std::vector<uint8_t*> src, dst;
    for (auto& u : padded) {
        u.resize(len, 0);
        src.push_back(u.data());
    }
    for (auto& p : parity) dst.push_back(p.data());
    std::vector<uint8_t> tables(static_cast<size_t>(32 * k * m));
    ec_init_tables(k, m, const_cast<uint8_t*>(ParityRows(k, m).data()), tables.data());
    ec_encode_data(static_cast<int>(len), k, m, tables.data(), src.data(), dst.data());
    return parity;
}

struct Held {
    Bytes d;
    int after;
};

struct Stream {
    int id = 0;
    int fd = -1, altFd = -1;
    uint16_t target = 0;
    uint32_t targetIp = INADDR_LOOPBACK;  // host order
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint8_t groupId = 0;
    std::vector<Bytes> units;  // current group's protected units
    uint32_t lastTs = 0;
    int m = 3;
    uint16_t blockCounter = 0;
    uint32_t nextNumber = 0;
    // impairment
    int lossPct = 0, maxLoss = -1, lossInGroup = 0, posInGroup = 0;
    std::set<uint16_t> dropSeqs;
    int reorderPct = 0, reorderDepth = 0, dupPct = 0, truncPct = 0, altPct = 0;
    std::deque<Held> held;
    double junkRate = 0;
    Clock::time_point nextJunk{};
    uint64_t junkSent = 0, txPackets = 0, dropped = 0;
    // feedback
    int fbLoss = 0, fbMs = -1;
    Clock::time_point nextFb{};
    bool echo = false;
    // send jobs
    int sendLeft = 0, sendSize = 0, sendUs = 0;
    uint32_t sendFirst = 0;
    Clock::time_point nextSend{};
    int tickLeft = 0, tickMs = 0;
    Clock::time_point nextTick{};
    // receive side
    uint64_t rxPackets = 0, rxBlocks = 0, rxGood = 0, rxBad = 0, rxFeedback = 0, parityOk = 0, parityBad = 0;
    int lastFb = -1, lastM = -1;
    uint16_t lastFrom = 0;
    std::vector<int> mSeq;
    std::map<uint8_t, std::map<int, Bytes>> rxUnits;  // group id -> index -> unit
    std::map<uint8_t, int> rxK;
    std::set<uint8_t> mRecorded;
    std::mt19937 rng;
};

int g_ctl = -1;
sockaddr_in g_ctlPeer{};
std::mt19937 g_headRng(1);

bool Chance(Stream& s, int pct) {
    return pct > 0 && static_cast<int>(s.rng() % 100) < pct;
}

void RawSend(Stream& s, const Bytes& d, bool alt) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.target);
    to.sin_addr.s_addr = htonl(s.targetIp);
    sendto(alt ? s.altFd : s.fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
}

void Emit(Stream& s, Bytes d, bool lastOfGroup) {
    const uint16_t seq = Be16(&d[2]);
    bool drop = s.dropSeqs.count(seq) > 0;
    if (!drop && Chance(s, s.lossPct) && (s.maxLoss < 0 || s.lossInGroup < s.maxLoss)) {
        drop = true;
        s.lossInGroup++;
    }
    if (lastOfGroup) s.lossInGroup = 0;
    if (drop) {
        s.dropped++;
        return;
    }
    if (Chance(s, s.truncPct)) d.resize(1 + s.rng() % (d.size() - 1));
    const bool alt = Chance(s, s.altPct);
    s.txPackets++;
    if (s.reorderDepth > 0 && Chance(s, s.reorderPct)) {
        s.held.push_back({d, s.reorderDepth});
    } else {
        RawSend(s, d, alt);
        if (Chance(s, s.dupPct)) RawSend(s, d, alt);
    }
    for (auto it = s.held.begin(); it != s.held.end();) {
        if (--it->after <= 0 || lastOfGroup) {
            RawSend(s, it->d, false);
            it = s.held.erase(it);
        } else {
            ++it;
        }
    }
}

Bytes RtpPacket(Stream& s, uint8_t pt, uint32_t ts, const uint8_t ext[3], const Bytes& payload) {
    Bytes d(20 + payload.size());
    d[0] = 0x90;
    d[1] = pt;
    PutBe16(&d[2], s.seq++);
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(s.ssrc >> (24 - 8 * i));
    d[13] = 18;
    d[15] = 1;
    d[16] = ext[0];
    d[17] = ext[1];
    d[18] = ext[2];
    std::memcpy(&d[20], payload.data(), payload.size());
    return d;
}

// One payload through the FEC groups: the source packet, then the group's
// parity packets after its tenth.
void SendPayload(Stream& s, const Bytes& payload) {
    if (s.units.empty()) s.groupId = static_cast<uint8_t>(s.groupId == 255 ? 1 : s.groupId + 1);
    const uint32_t ts = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    const uint8_t ext[3] = {s.groupId, kGroup, static_cast<uint8_t>(s.units.size())};
    Bytes d = RtpPacket(s, 97, ts, ext, payload);
    Bytes unit = d;
    unit.insert(unit.end(), kMark, kMark + 8);
    s.units.push_back(unit);
    s.lastTs = ts;
    const bool closes = static_cast<int>(s.units.size()) == kGroup;
    Emit(s, d, closes && s.m == 0);
    if (!closes) return;
    size_t len = 0;
    for (const auto& u : s.units) len = std::max(len, u.size());
    if (s.m > 0) {
        const std::vector<Bytes> parity = Encode(s.units, s.m, len);
        for (int i = 0; i < s.m; ++i) {
            Bytes p(7 + len);
            PutBe16(&p[0], static_cast<uint16_t>(len));
            PutBe16(&p[2], static_cast<uint16_t>(len));
            PutBe16(&p[4], static_cast<uint16_t>(len));
            p[6] = kGroup;
            std::memcpy(&p[7], parity[static_cast<size_t>(i)].data(), len);
            const uint8_t pext[3] = {s.groupId, static_cast<uint8_t>(s.m), static_cast<uint8_t>(i)};
            Emit(s, RtpPacket(s, 27, s.lastTs, pext, p), i == s.m - 1);
        }
    }
    s.units.clear();
}

void SendBlock(Stream& s, uint32_t kind, uint32_t w12, const Bytes& data) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    Bytes b = Head(kind, kind == kData ? (static_cast<uint32_t>(s.blockCounter++) << 16 | size) : 0, w12,
                   g_headRng);
    b.insert(b.end(), data.begin(), data.end());
    SendPayload(s, b);
}

void SendJunk(Stream& s) {
    Bytes d;
    switch (s.junkSent % 6) {
        case 0:
            d = {0x80, 97, 0, 1};
            break;
        case 1:
            d = Bytes(40, 0x40);
            break;  // version 1
        case 2:
            d = Bytes(40, 0xA0);
            d[1] = 97;
            break;  // padding bit
        case 3:
            d = Bytes(40, 0x80);
            d[1] = 96;
            break;  // payload type 96
        case 4:
            d = Bytes(3000, 0x80);
            d[1] = 0x55;
            break;
        default:
            d.clear();
            break;
    }
    RawSend(s, d, false);
    s.junkSent++;
}

// Compares a received parity with ISA-L's when all its group's sources came.
void CheckParity(Stream& s, const uint8_t* d, size_t n) {
    const uint8_t gid = d[16], m = d[17], idx = d[18];
    if (n < 27) return;
    const size_t len = Be16(&d[20]);
    const int k = d[26];
    if (s.mRecorded.insert(gid).second) {
        s.mSeq.push_back(m);
        s.lastM = m;
        if (s.mRecorded.size() > 200) s.mRecorded.erase(static_cast<uint8_t>(gid - 100));
    }
    auto it = s.rxUnits.find(gid);
    if (it == s.rxUnits.end() || static_cast<int>(it->second.size()) != k || n != 27 + len) return;
    std::vector<Bytes> units;
    for (auto& e : it->second) units.push_back(e.second);
    const std::vector<Bytes> parity = Encode(units, m, len);
    if (std::memcmp(parity[idx].data(), d + 27, len) == 0)
        s.parityOk++;
    else
        s.parityBad++;
}

void Receive(Stream& s, int fd) {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t r = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (r < 20 || buf[0] != 0x90 || Be16(&buf[12]) != 18) return;
    const size_t n = static_cast<size_t>(r);
    s.rxPackets++;
    s.lastFrom = ntohs(from.sin_port);
    const uint8_t pt = buf[1] & 0x7F, gid = buf[16], count = buf[17], idx = buf[18];
    if (pt == 27) {
        CheckParity(s, buf, n);
        return;
    }
    if (count) {
        Bytes unit(buf, buf + n);
        unit.insert(unit.end(), kMark, kMark + 8);
        auto& g = s.rxUnits[gid];
        if (idx == 0) g.clear();
        g[idx] = unit;
        if (s.rxUnits.size() > 64) s.rxUnits.erase(static_cast<uint8_t>(gid - 40));
    }
    if (n < 40 || Le32(&buf[20]) != static_cast<uint32_t>(crc32(0L, &buf[36], 4))) {
        s.rxBad++;
        return;
    }
    const uint32_t kind = Le32(&buf[24]), w12 = Le32(&buf[32]);
    if (kind == kFeedback) {
        s.rxFeedback++;
        s.lastFb = static_cast<int>(w12 >> 11);
        return;
    }
    if (kind != kData) return;
    const size_t size = w12 & 0x7FF;
    if (40 + size > n) {
        s.rxBad++;
        return;
    }
    Bytes data(buf + 40, buf + 40 + size);
    if (size == 4 && Le32(data.data()) == kKeepAlive) return;
    s.rxBlocks++;
    const uint32_t num = size >= 4 ? Le32(data.data()) : 0;
    if (data == Numbered(num, size)) s.rxGood++;
    if (s.echo) SendBlock(s, kData, 0x800u | static_cast<uint32_t>(size), data);
}

void Reply(const std::string& text) {
    sendto(g_ctl, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&g_ctlPeer), sizeof(g_ctlPeer));
}

void Command(Stream* streams, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string cmd;
    int sid = 0;
    in >> cmd >> sid;
    if (cmd == "quit") {
        *quit = true;
        Reply("OK");
        return;
    }
    if (sid < 0 || sid > 1) {
        Reply("ERR stream");
        return;
    }
    Stream& s = streams[sid];
    const auto now = Clock::now();
    int a = 0, b = 0, c = 0;
    if (cmd == "fec") {
        in >> s.m;
    } else if (cmd == "loss") {
        in >> s.lossPct >> s.maxLoss;
    } else if (cmd == "drop") {
        std::string list;
        in >> list;
        s.dropSeqs.clear();
        std::istringstream l(list);
        std::string item;
        while (std::getline(l, item, ','))
            if (item != "-" && !item.empty()) s.dropSeqs.insert(static_cast<uint16_t>(std::stoi(item)));
    } else if (cmd == "reorder") {
        in >> s.reorderPct >> s.reorderDepth;
    } else if (cmd == "dup") {
        in >> s.dupPct;
    } else if (cmd == "trunc") {
        in >> s.truncPct;
    } else if (cmd == "alt") {
        in >> s.altPct;
    } else if (cmd == "junk") {
        in >> s.junkRate;
        s.nextJunk = now;
    } else if (cmd == "feedback") {
        in >> s.fbLoss >> s.fbMs;
        s.nextFb = now;
    } else if (cmd == "echo") {
        in >> a;
        s.echo = a != 0;
    } else if (cmd == "send") {
        in >> a >> b >> c;
        s.sendLeft = a;
        s.sendSize = b;
        s.sendUs = c;
        s.sendFirst = s.nextNumber;
        s.nextSend = now;
        return;  // "SENT" follows when done
    } else if (cmd == "tick") {
        in >> s.tickLeft >> s.tickMs;
        s.nextTick = now;
        return;
    } else if (cmd == "stats") {
        std::ostringstream o;
        o << "STATS rx=" << s.rxPackets << " blocks=" << s.rxBlocks << " good=" << s.rxGood
          << " bad=" << s.rxBad << " fb=" << s.rxFeedback << " lastfb=" << s.lastFb << " pok=" << s.parityOk
          << " pbad=" << s.parityBad << " lastm=" << s.lastM << " tx=" << s.txPackets
          << " dropped=" << s.dropped << " junk=" << s.junkSent << " from=" << s.lastFrom
          << " next=" << s.nextNumber;
        Reply(o.str());
        return;
    } else if (cmd == "mseq") {
        std::ostringstream o;
        o << "MSEQ";
        for (int m : s.mSeq) o << ' ' << m;
        Reply(o.str());
        return;
    } else if (cmd == "clear") {
        s.mSeq.clear();
        s.rxBlocks = s.rxGood = s.rxBad = s.rxFeedback = s.parityOk = s.parityBad = 0;
    } else {
        Reply("ERR command");
        return;
    }
    Reply("OK");
}

void Timers(Stream& s, Clock::time_point now) {
    while (s.sendLeft > 0 && now >= s.nextSend) {
        const uint32_t n = s.nextNumber++;
        const size_t size = s.sendSize > 0 ? static_cast<size_t>(s.sendSize) : 50 + (n * 37) % 1200;
        SendBlock(s, kData, 0x800u | static_cast<uint32_t>(size), Numbered(n, size));
        s.nextSend += std::chrono::microseconds(s.sendUs);
        if (--s.sendLeft == 0) {
            std::ostringstream o;
            o << "SENT " << s.id << ' ' << s.sendFirst << ' ' << (s.nextNumber - s.sendFirst);
            Reply(o.str());
        }
    }
    while (s.tickLeft > 0 && now >= s.nextTick) {
        uint8_t w[4];
        PutLe32(w, kKeepAlive);
        SendBlock(s, kData, 0x800u | 4, Bytes(w, w + 4));
        s.nextTick += std::chrono::milliseconds(s.tickMs);
        if (--s.tickLeft == 0) Reply("TICKED " + std::to_string(s.id));
    }
    if (s.fbMs >= 0 && now >= s.nextFb) {
        SendBlock(s, kFeedback, static_cast<uint32_t>(s.fbLoss) << 11, {});
        if (s.fbMs == 0)
            s.fbMs = -1;
        else
            s.nextFb += std::chrono::milliseconds(s.fbMs);
    }
    if (s.junkRate > 0) {
        int burst = 0;
        while (now >= s.nextJunk && burst++ < 1000) {
            SendJunk(s);
            s.nextJunk += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / s.junkRate));
        }
        if (burst >= 1000) s.nextJunk = now;
    }
}

int Bind(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}


// ---------------------------------------------------------------- relay mode
//
//   mediapeer --relay P [--access V] [--addr IP]  (P even; 0 picks a free one)
//
// A media relay for the media-client tests on IP (127.0.0.1 unless given;
// its control port is always on 127.0.0.1): UDP audio on P,
// video on P + 2, TCP media channels on P. Clients are told apart by their
// address. It sends feedback blocks to every known client on both ports
// every 2 s, relays room audio (type 2) to the other clients, camera video
// (type 2) behind a one-seat room-video header (c = 1, the sender's uid,
// seat 0) and everything else unchanged. TCP channels open with a 28-byte
// request (kind at 16: 0xFC audio, 0xAB second audio, 0x1A video; the access
// value at 20, which names the client) answered with 0xCC, 0x88 or 0x2B at
// 16, then carry media
// packs behind 16-byte heads (0xFA12C3B7, 0, length, 0). Control datagrams
// (each answered by a line "OK <command>" on standard output):
//
//   access <value> <ip>            TCP requests with this access value are
//                                  the client at <ip> (the --access value
//                                  alone: the connection's own address)
//   nofb <0|1>                     withhold the feedback blocks
//   seat <uid> <n>                 that sender's camera video as seat n
//                                  (0 until told) of the room-video header
//   answer <ok|wrong|refuse|mute>  how TCP requests are answered
//   tcpdrop <a|e|v>                close the open channels of that kind
//   downtcp <0|1>                  send to clients over their TCP channels
//   packs <ip> <a|v> <file> <us>   send the packs of a file (u32 length, bytes,
//                                  ...) to one client, `us` apart
//   stats                          "STATS clients=N audio=A video=V tcp=T"
//   private <0|1>                  also send each camera pack on as private
//                                  video (type 1, the sender's uid at 16),
//                                  as a lesson room's server sends the
//                                  teacher's picture to its students
//   from <ip>                      "FROM <ip> audio=A video=V uid=U": the room
//                                  audio and camera packs that client sent
//                                  over UDP, and the sender id of its last one
//   quit
//
// Events go to standard output: "CLIENT <ip> <a|v> <port>", "TCPOPEN <kind>
// <ip>", "TCPCLOSED <kind> <ip>".

const uint32_t kTcpFlag = 0xFA12C3B7u;

struct TcpConn {
    int fd = -1;
    uint32_t ip = 0;
    uint8_t kind = 0;  // 0 while the request is awaited
    Bytes in;
};

struct RelayClient {
    uint32_t ip = 0;
    Stream audio, video;
    bool haveAudio = false, haveVideo = false;
    uint64_t sentAudio = 0, sentVideo = 0;  // its room audio and camera packs
    uint32_t lastUid = 0;
};

struct Relay {
    int audioFd = -1, videoFd = -1, listenFd = -1;
    uint32_t access = 0;
    bool noFeedback = false, downTcp = false, privateVideo = false;
    std::string answer = "ok";
    std::map<uint32_t, RelayClient> clients;
    std::map<uint32_t, uint32_t> accessIp;  // access value -> client address
    std::map<uint32_t, int> seats;          // sender uid -> seat of its picture
    std::vector<TcpConn> conns;
    uint64_t relayedAudio = 0, relayedVideo = 0, tcpPacks = 0;
    Clock::time_point nextFb{};
};

std::string IpText(uint32_t ip) {
    in_addr a{};
    a.s_addr = htonl(ip);
    return inet_ntoa(a);
}

RelayClient& ClientOf(Relay& r, uint32_t ip) {
    auto it = r.clients.find(ip);
    if (it != r.clients.end()) return it->second;
    RelayClient& c = r.clients[ip];
    c.ip = ip;
    Stream* ss[2] = {&c.audio, &c.video};
    for (int i = 0; i < 2; ++i) {
        ss[i]->id = i;
        ss[i]->fd = i == 0 ? r.audioFd : r.videoFd;
        ss[i]->altFd = ss[i]->fd;
        ss[i]->targetIp = ip;
        ss[i]->m = 2;
        ss[i]->rng.seed(ip * 31u + static_cast<unsigned>(i));
        ss[i]->ssrc = 0x7E1A0000u + (ip & 0xFF) * 2 + static_cast<uint32_t>(i);
    }
    return c;
}

TcpConn* TcpOf(Relay& r, uint32_t ip, uint8_t kind) {
    for (auto& c : r.conns)
        if (c.ip == ip && c.kind == kind && c.fd >= 0) return &c;
    return nullptr;
}

void TcpSend(TcpConn& c, const Bytes& pack) {
    Bytes f(16 + pack.size(), 0);
    PutLe32(&f[0], kTcpFlag);
    PutLe32(&f[8], static_cast<uint32_t>(pack.size()));
    std::memcpy(&f[16], pack.data(), pack.size());
    size_t off = 0;
    while (off < f.size()) {
        const ssize_t n = send(c.fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{c.fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// One pack to one client: over its TCP channel when asked to and open, else UDP.
void SendTo(Relay& r, RelayClient& c, bool video, const Bytes& pack) {
    if (r.downTcp) {
        TcpConn* t = TcpOf(r, c.ip, video ? 0x1A : 0xFC);
        if (t && pack.size() <= 1300) {
            TcpSend(*t, pack);
            return;
        }
    }
    Stream& s = video ? c.video : c.audio;
    if ((video ? c.haveVideo : c.haveAudio) && pack.size() <= 1288)
        SendBlock(s, kData, 0x800u | static_cast<uint32_t>(pack.size()), pack);
}

void RelayPack(Relay& r, uint32_t from, bool video, const Bytes& pack) {
    if (pack.size() < 56) return;
    const uint8_t type = pack[1] & 0x3F;
    Bytes out = pack;
    if (video && type == 2) {
        // The sender's picture as its seat (0 unless told) of a room whose
        // other seats are empty: c seats, their uids, values, the room value
        // and an empty text, padded to 4.
        const uint32_t uid = Le32(&pack[16]);
        const auto seat = r.seats.find(uid);
        const int n = seat == r.seats.end() ? 0 : seat->second;
        const int c = n + 1;
        Bytes head(static_cast<size_t>((14 + 5 * c + 3) & ~3), 0);
        head[0] = static_cast<uint8_t>(c);
        PutLe32(&head[12 + 4 * n], uid);
        out.assign(pack.begin(), pack.begin() + 56);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), pack.begin() + 56, pack.end());
    }
    Bytes priv;
    if (video && type == 2 && r.privateVideo) {
        priv = pack;
        priv[1] = static_cast<uint8_t>((pack[1] & 0xC0) | 1);
    }
    for (auto& e : r.clients) {
        if (e.first == from) continue;
        SendTo(r, e.second, video, out);
        (video ? r.relayedVideo : r.relayedAudio)++;
        if (!priv.empty()) SendTo(r, e.second, true, priv);
    }
}

void RelayReceive(Relay& r, int fd, bool video) {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t got = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 40 || buf[0] != 0x90 || Be16(&buf[12]) != 18 || (buf[1] & 0x7F) != 97) return;
    const uint32_t ip = ntohl(from.sin_addr.s_addr);
    RelayClient& c = ClientOf(r, ip);
    bool& have = video ? c.haveVideo : c.haveAudio;
    Stream& s = video ? c.video : c.audio;
    if (!have || s.target != ntohs(from.sin_port)) {
        have = true;
        s.target = ntohs(from.sin_port);
        // A new client hears from us at once, not at the next round.
        r.nextFb = Clock::now();
        std::printf("CLIENT %s %c %u\n", IpText(ip).c_str(), video ? 'v' : 'a', s.target);
        std::fflush(stdout);
    }
    if (Le32(&buf[20]) != static_cast<uint32_t>(crc32(0L, &buf[36], 4))) return;
    if (Le32(&buf[24]) != kData) return;
    const size_t size = Le32(&buf[32]) & 0x7FF;
    if (40 + size > static_cast<size_t>(got)) return;
    if (size >= 56 && (buf[41] & 0x3F) == 2) {
        (video ? c.sentVideo : c.sentAudio)++;
        c.lastUid = Le32(&buf[40 + 16]);
    }
    RelayPack(r, ip, video, Bytes(buf + 40, buf + 40 + size));
}

void CloseConn(TcpConn& c) {
    if (c.fd < 0) return;
    if (c.kind) {
        std::printf("TCPCLOSED %02X %s\n", c.kind, IpText(c.ip).c_str());
        std::fflush(stdout);
    }
    close(c.fd);
    c.fd = -1;
}

void TcpRead(Relay& r, TcpConn& c) {
    uint8_t buf[65536];
    const ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseConn(c);
        return;
    }
    if (n < 0) return;
    c.in.insert(c.in.end(), buf, buf + n);
    if (c.kind == 0) {
        if (c.in.size() < 28) return;
        const uint8_t kind = c.in[16];
        const uint32_t access = Le32(&c.in[20]);
        c.in.erase(c.in.begin(), c.in.begin() + 28);
        uint8_t ack = kind == 0xFC ? 0xCC : kind == 0xAB ? 0x88 : kind == 0x1A ? 0x2B : 0;
        auto bound = r.accessIp.find(access);
        if (bound != r.accessIp.end()) c.ip = bound->second;
        if (!ack || (access != r.access && bound == r.accessIp.end()) || r.answer == "refuse") {
            CloseConn(c);
            return;
        }
        if (r.answer == "mute") {
            c.kind = 0xFF;  // held open without an answer
            return;
        }
        if (r.answer == "wrong") ack = static_cast<uint8_t>(ack ^ 0x5A);
        Bytes a(28, 0);
        a[16] = ack;
        send(c.fd, a.data(), a.size(), MSG_NOSIGNAL);
        c.kind = kind;
        std::printf("TCPOPEN %02X %s\n", kind, IpText(c.ip).c_str());
        std::fflush(stdout);
    }
    while (c.kind != 0xFF && c.in.size() >= 16) {
        if (Le32(&c.in[0]) != kTcpFlag) {
            c.in.erase(c.in.begin());
            continue;
        }
        const size_t len = Le32(&c.in[8]);
        if (len > 1300) {
            c.in.erase(c.in.begin());
            continue;
        }
        if (c.in.size() < 16 + len) break;
        Bytes pack(c.in.begin() + 16, c.in.begin() + 16 + static_cast<long>(len));
        c.in.erase(c.in.begin(), c.in.begin() + 16 + static_cast<long>(len));
        r.tcpPacks++;
        ClientOf(r, c.ip);
        RelayPack(r, c.ip, c.kind == 0x1A, pack);
    }
}

bool ReadPacksFile(const std::string& path, std::vector<Bytes>* packs) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t l[4];
    while (std::fread(l, 4, 1, f) == 1) {
        Bytes b(Le32(l));
        if (!b.empty() && std::fread(b.data(), b.size(), 1, f) != 1) break;
        packs->push_back(std::move(b));
    }
    std::fclose(f);
    return true;
}

void RelayCommand(Relay& r, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "OK " + cmd;
    if (cmd == "quit") {
        *quit = true;
    } else if (cmd == "nofb") {
        int v = 0;
        in >> v;
        r.noFeedback = v != 0;
    } else if (cmd == "private") {
        int v = 0;
        in >> v;
        r.privateVideo = v != 0;
    } else if (cmd == "seat") {
        uint32_t uid = 0;
        int n = -1;
        in >> uid >> n;
        if (n >= 0 && n < 24) r.seats[uid] = n;
        else reply = "FAILED seat";
    } else if (cmd == "answer") {
        in >> r.answer;
    } else if (cmd == "access") {
        uint32_t v = 0;
        std::string ip;
        in >> v >> ip;
        in_addr a{};
        if (inet_aton(ip.c_str(), &a) != 0) r.accessIp[v] = ntohl(a.s_addr);
    } else if (cmd == "tcpdrop") {
        std::string k;
        in >> k;
        const uint8_t kind = k == "a" ? 0xFC : k == "e" ? 0xAB : 0x1A;
        for (auto& c : r.conns)
            if (c.kind == kind) CloseConn(c);
    } else if (cmd == "downtcp") {
        int v = 0;
        in >> v;
        r.downTcp = v != 0;
    } else if (cmd == "packs") {
        std::string ip, medium, path;
        int us = 0;
        in >> ip >> medium >> path >> us;
        std::vector<Bytes> packs;
        in_addr a{};
        if (!ReadPacksFile(path, &packs) || inet_aton(ip.c_str(), &a) == 0) {
            reply = "FAILED packs";
        } else {
            RelayClient& c = ClientOf(r, ntohl(a.s_addr));
            for (const auto& p : packs) {
                SendTo(r, c, medium == "v", p);
                if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
            }
            reply += " " + std::to_string(packs.size());
        }
    } else if (cmd == "stats") {
        int open = 0;
        for (auto& c : r.conns)
            if (c.fd >= 0 && c.kind && c.kind != 0xFF) ++open;
        std::ostringstream o;
        o << "STATS clients=" << r.clients.size() << " audio=" << r.relayedAudio << " video=" << r.relayedVideo
          << " tcp=" << open << " tcppacks=" << r.tcpPacks;
        reply = o.str();
    } else if (cmd == "from") {
        std::string ip;
        in >> ip;
        in_addr a{};
        if (inet_aton(ip.c_str(), &a) == 0) {
            reply = "FAILED from";
        } else {
            const auto it = r.clients.find(ntohl(a.s_addr));
            std::ostringstream o;
            o << "FROM " << ip << " audio=" << (it == r.clients.end() ? 0 : it->second.sentAudio)
              << " video=" << (it == r.clients.end() ? 0 : it->second.sentVideo)
              << " uid=" << (it == r.clients.end() ? 0 : it->second.lastUid);
            reply = o.str();
        }
    } else {
        reply = "FAILED " + cmd;
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
}

int BindTcp(uint16_t port, uint32_t ip) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int RelayMain(int port, uint32_t access, uint32_t ip) {
    Relay r;
    r.access = access;
    std::mt19937 pick(static_cast<unsigned>(getpid()));
    // Chosen below the ephemeral range: a relay restarted on its port must
    // not find it taken by some other test's outgoing socket.
    const int low = krtest::EphemeralPorts().lo;
    const unsigned pairs = static_cast<unsigned>((low > 20100 ? low : 32768) - 2 - 20000) / 2;
    for (int tries = 0; tries < 200; ++tries) {
        const int p = port > 0 ? port : static_cast<int>(20000 + 2 * (pick() % pairs));
        r.audioFd = Bind(static_cast<uint16_t>(p), ip);
        r.videoFd = r.audioFd >= 0 ? Bind(static_cast<uint16_t>(p + 2), ip) : -1;
        r.listenFd = r.videoFd >= 0 ? BindTcp(static_cast<uint16_t>(p), ip) : -1;
        if (r.listenFd >= 0) {
            port = p;
            break;
        }
        for (int* fd : {&r.audioFd, &r.videoFd})
            if (*fd >= 0) close(*fd);
        r.audioFd = r.videoFd = -1;
        if (port > 0) break;
    }
    if (r.listenFd < 0) {
        std::printf("FAILED bind %d\n", port);
        return 3;
    }
    g_ctl = Bind(0);
    std::printf("READY ctl=%u port=%d\n", PortOf(g_ctl), port);
    std::fflush(stdout);
    bool quit = false;
    while (!quit) {
        std::vector<pollfd> p = {{g_ctl, POLLIN, 0}, {r.audioFd, POLLIN, 0}, {r.videoFd, POLLIN, 0},
                                 {r.listenFd, POLLIN, 0}};
        for (auto& c : r.conns) p.push_back({c.fd, POLLIN, 0});
        poll(p.data(), p.size(), 20);
        if (p[0].revents & POLLIN) {
            char buf[1024];
            socklen_t l = sizeof(g_ctlPeer);
            const ssize_t n =
                recvfrom(g_ctl, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&g_ctlPeer), &l);
            if (n > 0) RelayCommand(r, std::string(buf, static_cast<size_t>(n)), &quit);
        }
        for (int i = 0; i < 256 && (p[1].revents & POLLIN); ++i) {
            pollfd q{r.audioFd, POLLIN, 0};
            if (poll(&q, 1, 0) != 1) break;
            RelayReceive(r, r.audioFd, false);
        }
        for (int i = 0; i < 256 && (p[2].revents & POLLIN); ++i) {
            pollfd q{r.videoFd, POLLIN, 0};
            if (poll(&q, 1, 0) != 1) break;
            RelayReceive(r, r.videoFd, true);
        }
        if (p[3].revents & POLLIN) {
            sockaddr_in a{};
            socklen_t l = sizeof(a);
            const int fd = accept4(r.listenFd, reinterpret_cast<sockaddr*>(&a), &l, SOCK_CLOEXEC);
            if (fd >= 0) {
                TcpConn c;
                c.fd = fd;
                c.ip = ntohl(a.sin_addr.s_addr);
                r.conns.push_back(std::move(c));
            }
        }
        const size_t known = p.size() - 4;
        for (size_t i = 0; i < known && i < r.conns.size(); ++i)
            if (r.conns[i].fd >= 0 && (p[4 + i].revents & (POLLIN | POLLHUP | POLLERR))) TcpRead(r, r.conns[i]);
        r.conns.erase(std::remove_if(r.conns.begin(), r.conns.end(), [](const TcpConn& c) { return c.fd < 0; }),
                      r.conns.end());
        const auto now = Clock::now();
        if (now >= r.nextFb) {
            r.nextFb = now + std::chrono::milliseconds(2000);
            if (!r.noFeedback)
                for (auto& e : r.clients) {
                    if (e.second.haveAudio) SendBlock(e.second.audio, kFeedback, 0, {});
                    if (e.second.haveVideo) SendBlock(e.second.video, kFeedback, 0, {});
                }
        }
    }
    for (auto& c : r.conns) CloseConn(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    int port = 0, target = 0;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--relay") {
            uint32_t access = 0;
            in_addr ip{htonl(INADDR_LOOPBACK)};
            for (int j = 1; j + 1 < argc; j += 2) {
                if (std::string(argv[j]) == "--access") access = static_cast<uint32_t>(std::strtoul(argv[j + 1], nullptr, 10));
                if (std::string(argv[j]) == "--addr" && inet_pton(AF_INET, argv[j + 1], &ip) != 1) return 2;
            }
            return RelayMain(std::atoi(argv[i + 1]), access, ntohl(ip.s_addr));
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--port") port = std::atoi(argv[i + 1]);
        if (k == "--target") target = std::atoi(argv[i + 1]);
        if (k == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (port <= 0 || port > 65533 || target <= 0 || target > 65533) {
        std::fprintf(stderr, "usage: mediapeer --port P --target T [--seed N]\n");
        return 2;
    }
    Stream streams[2];
    for (int i = 0; i < 2; ++i) {
        Stream& s = streams[i];
        s.id = i;
        s.fd = Bind(static_cast<uint16_t>(port + 2 * i));
        s.altFd = Bind(0);
        s.target = static_cast<uint16_t>(target + 2 * i);
        s.rng.seed(seed * 7919u + static_cast<unsigned>(i));
        s.ssrc = 0x5EED0000u + static_cast<uint32_t>(i);
        if (s.fd < 0 || s.altFd < 0) {
            std::printf("FAILED bind %d\n", port + 2 * i);
            return 3;
        }
    }
    g_ctl = Bind(0);
    std::printf("READY ctl=%u alt0=%u alt1=%u\n", PortOf(g_ctl), PortOf(streams[0].altFd),
                PortOf(streams[1].altFd));
    std::fflush(stdout);
    bool quit = false;
    while (!quit) {
        pollfd p[5] = {{g_ctl, POLLIN, 0},
                       {streams[0].fd, POLLIN, 0},
                       {streams[1].fd, POLLIN, 0},
                       {streams[0].altFd, POLLIN, 0},
                       {streams[1].altFd, POLLIN, 0}};
        timespec ts{0, 200000};  // 200 us: the pace of the send jobs
        ppoll(p, 5, &ts, nullptr);
        if (p[0].revents & POLLIN) {
            char buf[512];
            socklen_t l = sizeof(g_ctlPeer);
            const ssize_t n =
                recvfrom(g_ctl, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&g_ctlPeer), &l);
            if (n > 0) Command(streams, std::string(buf, static_cast<size_t>(n)), &quit);
        }
        for (int i = 0; i < 2; ++i) {
            for (int r = 0; r < 64 && (p[1 + i].revents & POLLIN); ++r) {
                pollfd q{streams[i].fd, POLLIN, 0};
                if (poll(&q, 1, 0) != 1) break;
                Receive(streams[i], streams[i].fd);
            }
            if (p[3 + i].revents & POLLIN) Receive(streams[i], streams[i].altFd);
        }
        const auto now = Clock::now();
        for (auto& s : streams) Timers(s, now);
    }
    return 0;
}
