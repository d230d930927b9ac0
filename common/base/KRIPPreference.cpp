/*
 * Sends one UDP probe to each of a set of IPv4 servers, tallies their replies, and picks a server
 * by weighted score. A test object owns a socket, a worker thread and per-server arrays: StartTest
 * fills them and starts the worker, Run sends and counts, and WaitPreferenceEnd waits for the
 * event, joins the worker and then copies the tallies out. The arrays have no lock, so that join
 * is what orders the worker's writes before the owner's reads. single_OptimizeChooseIp runs two
 * tests at once on neighbouring ports, adds their tallies and ranks the servers.
 */
#include "KRIPPreference.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLittleEndian.h"
#include "KRLog.h"
#include "KRTiming.h"

using krle::Get32;
using krle::Put16;
using krle::Put32;

CKRIPPreference::CKRIPPreference(int instance) : m_thread("IPPreference") {
    std::snprintf(m_szName, sizeof(m_szName), "CKRIPPreference_%d", instance);
    m_bConstructorSuccess = m_krEvent.create() == 1;
}

CKRIPPreference::~CKRIPPreference() {
    // Goes first because the worker still uses the socket, the arrays and the event that the next
    // two steps release.
    m_thread.Close();
    Cleanup();
    m_krEvent.close();
}

// Takes the descriptor out of the atomic before closing it, so a repeated call finds 0 and closes
// nothing. The pointers are nulled for the same reason: StartTest calls this before a run and the
// destructor calls it again.
void CKRIPPreference::Cleanup() {
    int fd = m_fdSocket.exchange(0);
    if (fd > 0) ::close(fd);
    delete[] m_punIPS;
    delete[] m_punRecCount;
    delete[] m_punRecOOOE;
    delete[] m_punTimeSum;
    m_punIPS = m_punRecCount = m_punRecOOOE = m_punTimeSum = nullptr;
}

int CKRIPPreference::StartTest(uint32_t port, const uint32_t* ips, uint32_t count, uint32_t timeoutMs) {
    if (!m_bConstructorSuccess) {
        KRLOG(m_szName, 6, "m_bConstructorSuccess == FALSE m_krEvent create failed\n");
        return 0;
    }
    // A descriptor above 0 marks a test that WaitPreferenceEnd has not finished yet; going on
    // would free arrays its worker is using.
    if (m_fdSocket.load() > 0) {
        KRLOG(m_szName, 6, "m_fdSocket != NULL\n");
        return 0;
    }
    if (!ips || count == 0) {
        KRLOG(m_szName, 6, "parameter  is invaild , m_punIPS=%d, m_unSize=%d\n", ips ? 1 : 0, count);
        return 0;
    }
    // Frees the arrays of the previous test, which outlive WaitPreferenceEnd because that closes
    // just the socket.
    Cleanup();
    m_punIPS = new uint32_t[count];
    std::copy(ips, ips + count, m_punIPS);
    // The empty parentheses zero the counters, which Run depends on since it adds to them without
    // setting a start value.
    m_punRecCount = new uint32_t[count]();
    m_punRecOOOE = new uint32_t[count]();
    m_punTimeSum = new uint32_t[count]();
    m_unSize = count;
    m_unPort = port;
    m_unTimeOut = timeoutMs;
    m_unLastTime = 0;
    m_bIPPreferenceSuccess = false;
    m_bStop = false;
    KRLOG(m_szName, 0, "m_unPort = %d, m_punIPS=%d, m_unSize=%d, m_unTimeOut =%d\n", port, 1, count,
          timeoutMs);
    m_peer = sockaddr_in{};
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(static_cast<uint16_t>(port));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KRLOG(m_szName, 6, "socket create failed:%s\n", std::strerror(errno));
        return 0;
    }
    m_fdSocket = fd;
    // Has to come before the thread starts, or the post of a worker that ends quickly could be
    // wiped and the owner would wait in vain.
    m_krEvent.reset();
    if (!m_thread.Start(&CKRIPPreference::ThreadProc, &CKRIPPreference::CloseProc, this)) {
        KRLOG(m_szName, 6, "CreateThread failed\n");
        // Back to 0, or the next StartTest would take this failed one for a running test.
        m_fdSocket = 0;
        ::close(fd);
        return 0;
    }
    return 1;
}

int CKRIPPreference::ThreadProc(void* user) {
    static_cast<CKRIPPreference*>(user)->Run();
    return 0;
}

// Wakes a worker blocked in its receive; close() would not.
void CKRIPPreference::CloseProc(void* user) {
    auto* self = static_cast<CKRIPPreference*>(user);
    // The flag is set before the shutdown, so a worker woken by it finds the flag up at its first
    // check after the receive.
    self->m_bStop = true;
    const int fd = self->m_fdSocket.load();
    if (fd > 0) ::shutdown(fd, SHUT_RDWR);
}

void CKRIPPreference::Run() {
    const int fd = m_fdSocket.load();
    // Only the address at offset 12 differs between servers, so the other fields are filled in
    // once and the bytes not set stay zero.
    uint8_t probe[32] = {0};
    Put16(probe + 0, 0x029D);
    Put16(probe + 4, 86);
    Put16(probe + 6, 1);
    Put32(probe + 8, 0x20);
    Put32(probe + 16, 1);
    Put32(probe + 24, GetSynVersionNumber());
    // Taken once before the first send: all reply times count from here, so for a server late in
    // the list they include the sends ahead of it.
    const uint32_t sendTick = GetMsTick();
    // A zero address ends the list early; entries from there on get no probe.
    for (uint32_t i = 0; i < m_unSize && m_punIPS[i] != 0; ++i) {
        Put32(probe + 12, m_punIPS[i]);
        sockaddr_in to = m_peer;
        to.sin_addr.s_addr = htonl(m_punIPS[i]);
        if (::sendto(fd, probe, sizeof(probe), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
            0)
            KRLOG(m_szName, 6, "sendto. Error:%s port :=%d ", std::strerror(errno), m_unPort);
    }

    // One deadline for the whole test: datagrams that are ignored use it up
    // like silence does, so no sender can keep the test running.
    const uint32_t total = m_unFailLimit * m_unTimeOut;
    uint32_t fails = 0;
    while (!m_bStop) {
        // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 gives 32.
        const uint32_t spent = GetMsTick() - sendTick;
        if (spent >= total) {
            KRLOG(m_szName, 0, "recv Test fail times >= %d ms, goto end_thread \n", total);
            break;
        }
        // With a 2000 ms timeout and 3 allowed failures the total is 6000 ms, so after 5500 ms the
        // wait shrinks to 500. It must not be 0, which SO_RCVTIMEO takes as no timeout at all.
        const uint32_t wait = std::max<uint32_t>(1, std::min(m_unTimeOut, total - spent));
        timeval tv{static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
            KRLOG(m_szName, 6, "set recive out time error. Error:%s", std::strerror(errno));
            m_bIPPreferenceSuccess = false;
            // Posted on this way out too, so that the owner does not sit out its whole wait.
            m_krEvent.post();
            return;
        }
        uint8_t buf[32];
        // A datagram shorter than 20 bytes then gives pack index 0 at offset 16 instead of
        // leftover stack bytes.
        std::memset(buf, 0, sizeof(buf));
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (m_bStop) break;
        if (n < 0) {
            // Failures add up over the whole test; a reply in between does not set the count back.
            ++fails;
            KRLOG(m_szName, 0, "recv Test fail num = %d, GetLastError() = %d\n", fails, errno);
            if (fails >= m_unFailLimit) {
                KRLOG(m_szName, 0, "recv Test fail times >= %d ms, goto end_thread \n",
                      m_unFailLimit * m_unTimeOut);
                break;
            }
            continue;
        }
        // The list holds host order, so the sender's address is converted before comparing. The
        // first matching entry takes the reply, so a duplicate further down gets none.
        const uint32_t src = ntohl(from.sin_addr.s_addr);
        uint32_t idx = m_unSize;
        for (uint32_t i = 0; i < m_unSize; ++i)
            if (m_punIPS[i] == src) {
                idx = i;
                break;
            }
        if (idx == m_unSize) continue;
        char text[16];
        if (m_punRecCount[idx] >= 4) {
            KRLOG(m_szName, 0, "recv Test pack unAusableIps[%d] = %s  more than %d count", idx,
                  IPNumToStr(src, text), 4);
            continue;
        }
        // Adds the time since the sends, not since the previous reply: replies after 30, 32, 35
        // and 40 ms sum to 137. The last time kept below is this running sum for the server heard
        // last.
        m_punTimeSum[idx] += GetMsTick() - sendTick;
        m_unLastTime = m_punTimeSum[idx];
        const uint32_t packIndex = Get32(buf + 16);
        // The count before this reply is the index expected. Arrival in the order 0, 2, 1, 3
        // counts two packets out of order.
        if (packIndex != m_punRecCount[idx]) ++m_punRecOOOE[idx];
        ++m_punRecCount[idx];
        KRLOG(m_szName, 0,
              "recv Test pack unAusableIps[%d] = %s time'cost = %d, pack index = %d m_punRecOOOE[%d] = %d",
              idx, IPNumToStr(src, text), m_punTimeSum[idx], packIndex, idx, m_punRecOOOE[idx]);
        // The number of full servers can change just when one reaches four, so the scan runs only
        // then.
        if (m_punRecCount[idx] == 4) {
            uint32_t full = 0;
            for (uint32_t i = 0; i < m_unSize; ++i)
                if (m_punRecCount[i] >= 4) ++full;
            if (full == m_unSize) {
                KRLOG(m_szName, 0, "recv Test pack enough byCountSerRecFullIp = %d, goto end_thread", full);
                break;
            }
        }
    }
    // The socket stays open until the owner closes it after the wait.
    m_bIPPreferenceSuccess = true;
    m_krEvent.post();
    KRLOG(m_szName, 0, "pObject->m_krEvent.post()\n");
}

int CKRIPPreference::WaitPreferenceEnd(uint32_t* answers, uint32_t* outOfOrder, uint32_t* timeSums,
                                       uint32_t count, uint32_t* lastTime) {
    // The slack on top of the worker's own deadline lets a worker that runs into that deadline
    // still post in time.
    const uint32_t waitMs =
        m_unFailLimit * m_unTimeOut + static_cast<uint32_t>(KRGetTiming().rankWaitSlackMs);
    const bool ended = m_unSize > 0 && m_krEvent.waittime(waitMs);
    if (!ended && m_unSize > 0)
        KRLOG(m_szName, 0, "WaitPreferenceEnd  not get m_krEvent.post(), m_unTimeOut = %d", waitMs);
    // Wakes and joins the worker: the arrays and the socket are its until then.
    m_thread.Close();
    int ok = 0;
    if (ended) {
        // A mismatch is logged but does not change the result, which says whether the event came.
        if (count != m_unSize || !m_bIPPreferenceSuccess)
            KRLOG(m_szName, 6, "WaitPreferenceEnd unSize:%d != m_unSize:%d, m_bIPPreferenceSuccess = %d",
                  count, m_unSize, m_bIPPreferenceSuccess ? 1 : 0);
        ok = 1;
    }
    if (m_unSize > 0) {
        // Answers that came before the end count even when the wait ran out.
        const uint32_t n = std::min(count, m_unSize);
        if (answers) std::copy(m_punRecCount, m_punRecCount + n, answers);
        if (outOfOrder) std::copy(m_punRecOOOE, m_punRecOOOE + n, outOfOrder);
        if (timeSums) std::copy(m_punTimeSum, m_punTimeSum + n, timeSums);
    }
    if (lastTime) *lastTime = m_unLastTime;
    // Closed after the join, since the worker could otherwise go on with a number the system has
    // given to another file. The 0 also lets StartTest run again.
    int fd = m_fdSocket.exchange(0);
    if (fd > 0) ::close(fd);
    return ok;
}

int single_OptimizeChooseIp(const uint32_t* addrs, const uint32_t* netTypes, const uint32_t* areaIds,
                            uint8_t count, uint32_t* bestIp, uint32_t* avgTime, uint32_t ownNetType,
                            uint32_t ownAreaId, uint32_t testPort, uint8_t fromDomain) {
    int testMsgIp = 1;
    IniReadInt("Config", "TestMsgIp", &testMsgIp, 1);
    if (testMsgIp == 0) KRLOG("CKRSocket", 0, "Connectivity Test is disable.\n");
    if (testMsgIp == 0 || !addrs || !netTypes || !areaIds || count == 0) {
        KRLOG("CKRSocket", 6, "Connectivity Test ERROR nTestMsgIp = %d busableIpSize = %d.\n", testMsgIp,
              count);
        return -1;
    }
    const uint32_t N = count;
    const uint32_t timeout = static_cast<uint32_t>(KRGetTiming().rankRecvTimeoutMs);
    CKRIPPreference first(0), second(1);
    // Both tests start before either is waited for, so they overlap in time. One that fails to
    // start is tolerated as long as the other runs.
    const int s0 = first.StartTest(testPort, addrs, N, timeout);
    if (!s0) KRLOG("CKRSocket", 6, "ipPreFirst.StartTest Failed");
    const int s1 = second.StartTest(testPort + 1, addrs, N, timeout);
    if (!s0 && !s1) {
        KRLOG("CKRSocket", 6, "both ipPreFirst.StartTest and ipPreSecond.StartTest Failed");
        return -1;
    }
    std::vector<uint32_t> c0(N), o0(N), t0(N), c1(N), o1(N), t1(N);
    uint32_t last0 = 0, last1 = 0;
    const int w0 = first.WaitPreferenceEnd(c0.data(), o0.data(), t0.data(), N, &last0);
    if (!w0) KRLOG("CKRSocket", 6, "ipPreFirst WaitPreferenceEnd failed");
    const int w1 = second.WaitPreferenceEnd(c1.data(), o1.data(), t1.data(), N, &last1);
    if (!w0 && !w1) {
        KRLOG("CKRSocket", 6, "both ipPreFirst and ipPreSecond WaitPreferenceEnd failed");
        return -1;
    }

    std::vector<uint32_t> answers(N), oooe(N), avg(N);
    for (uint32_t i = 0; i < N; ++i) {
        answers[i] = c0[i] + c1[i];
        oooe[i] = o0[i] + o1[i];
        if (answers[i] > 0) {
            // Pools both tests: 2 answers summing to 60 ms and 4 summing to 180 ms give 240 / 6 =
            // 40.
            avg[i] = (t0[i] + t1[i]) / answers[i];
            KRLOG(
                "CKRSocket", 0,
                " recv Test pack time Total cost unOriginal[%d] = %d, unSerRecTimeCostTemp[%d] (average)= %d",
                i, t0[i] + t1[i], i, avg[i]);
        } else {
            // A last sum includes the elapsed time of the last reply, the longest of its test, so
            // this value ranks behind the real averages.
            avg[i] = std::max(last0, last1) + 10;
            KRLOG("CKRSocket", 0,
                  " no  test pack recv, Total cost unOriginal[%d] = 0, unSerRecTimeCostTemp[%d] (average)= 0",
                  i, i);
        }
    }

    // Dense ranking: the best distinct value gets N points, each next one a point less.
    auto rank = [N](const std::vector<uint32_t>& v, bool higherBetter) {
        std::vector<uint32_t> sorted(v);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        if (higherBetter) std::reverse(sorted.begin(), sorted.end());
        std::vector<int> pts(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // The place among the distinct values sets the points: with N = 3, answers of 8, 8 and
            // 5 score 3, 3 and 2.
            size_t pos = std::find(sorted.begin(), sorted.end(), v[i]) - sorted.begin();
            pts[i] = static_cast<int>(N) - static_cast<int>(pos);
        }
        return pts;
    };
    std::vector<int> recScore = rank(answers, true), timeScore = rank(avg, false),
                     oooeScore = rank(oooe, false);

    int bestWeight = 0;
    uint32_t bestIndex = 0;
    for (uint32_t i = 0; i < N; ++i) {
        // Without this a silent server would earn points for having no packet out of order.
        if (answers[i] == 0) recScore[i] = timeScore[i] = oooeScore[i] = 0;
        const int netScore = netTypes[i] == ownNetType ? static_cast<int>(N) : 0;
        const int areaScore = (areaIds[i] == ownAreaId && fromDomain) ? 8 : 0;
        // With N = 3, a server best in all three rankings and on the own network gets 180 + 30 +
        // 30 + 60 = 300. The other terms are multiples of 10, so the 8 for the area settles just
        // ties between them.
        const int weight =
            60 * recScore[i] + 10 * timeScore[i] + 10 * oooeScore[i] + 20 * netScore + areaScore;
        KRLOG("CKRSocket", 0,
              "nWeight = %d ,byServerRecConut[%d]:%d*%d, bySerTimeScore[%d]:%d*%d, byOOOEScore[%d]:%d*%d, "
              "byNetTypeScore[%d]:%d*%d, byNetAreaIdScore[%d]:%d*%d",
              weight, i, recScore[i], 60, i, timeScore[i], 10, i, oooeScore[i], 10, i, netScore, 20, i,
              areaScore, 1);
        // Strictly greater, so the earlier of two equal servers wins.
        if (weight > bestWeight) {
            bestWeight = weight;
            bestIndex = i;
        }
    }
    KRLOG("CKRSocket", 0, "nOptimizeChooseIndex = %d", bestIndex);
    // The winner is silent only when nobody answered: the server with the most answers has at
    // least 60 * N points, a silent one at most 20 * N + 8.
    if (answers[bestIndex] > 0) {
        if (bestIp) *bestIp = addrs[bestIndex];
        if (avgTime) *avgTime = avg[bestIndex];
    } else {
        KRLOG("CKRSocket", 6, " ips optimize err, chose no pack ip, drop it!!!");
    }
    if (bestIp && *bestIp != 0) return 0;
    if (avgTime) *avgTime = 32768;
    return -1;
}
